// A native window for tests: a client area, a pointer and buttons that the
// test sets, and a log of what the root window asked of it.
//
//   PX::FakeWindowOSServices os;                 // 320 x 200 at (100, 50), active
//   PX::RCPtr<PX::LRootWindow> root(new PX::LRootWindow(renderer, &os));
//   root->InvalidateRect({0, 0, 10, 10});
//   EXPECT_EQ(os.Log(), "InvalidateRect(0 0 10 10)");
//
// The log holds one line per call that changes something or that tests
// look for (titles, invalidation, client rectangles, focus, cursors, modal
// ends, text editing); queries are not logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Application/WindowOSServices.h"

namespace PX {

class FakeWindowOSServices : public IWindowOSServices {
 public:
  FakeWindowOSServices() = default;
  virtual ~FakeWindowOSServices() = default;

  PXRESULT SetTitle(const WString& title) override;
  PXRESULT Invalidate() override;
  PXRESULT InvalidateRect(const RectT<LONG>& rect) override;
  PXRESULT GetClientRect(RectT<LONG>& out) override;
  PXRESULT ScreenToClient(PointT<LONG>& out, const PointT<LONG>& point) override;
  PXRESULT ClientToScreen(PointT<LONG>& out, const PointT<LONG>& point) override;
  PXRESULT SetClientRect(const RectT<LONG>& rect) override;
  bool ShowWindow(std::int32_t command) override;
  PXRESULT UpdateNow() override;
  PXRESULT BringToTop() override;
  PXRESULT SetTopMost(bool topMost) override;
  PXRESULT EndModal(std::int32_t result) override;
  std::int32_t RunModalLoop() override { return modalResult; }
  bool IsModal() override { return modal; }
  bool IsActive() override { return active; }
  bool HasFocus() override { return focused; }
  PXRESULT SetFocus() override;
  HCURSOR SetCursor(HCURSOR cursor) override;
  PXRESULT GetMousePosition(PointT<LONG>& out) override;
  std::uint32_t GetMouseButtons() override { return buttons; }
  HWND GetHandle() override { return handle; }
  PXRESULT NotifyTextEditing(std::int32_t editing, std::intptr_t extra) override;

  // The calls logged since the last TakeLog, one per line.
  std::string TakeLog();
  const std::vector<std::string>& Calls() const { return m_calls; }

  // Screen position of the client origin and the client size.
  RectT<LONG> client{100, 50, 320, 200};
  PointT<LONG> mouse{0, 0};
  std::uint32_t buttons = 0;
  bool active = true;
  bool focused = true;
  bool modal = false;
  std::int32_t modalResult = 0;
  HCURSOR cursor = nullptr;
  HWND handle = nullptr;
  WString title;
  std::int32_t endModalCount = 0;
  std::int32_t lastEndModal = 0;

 private:
  void Log(const std::string& line) { m_calls.push_back(line); }
  std::vector<std::string> m_calls;
};

}  // namespace PX
