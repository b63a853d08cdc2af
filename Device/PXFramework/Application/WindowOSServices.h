// The operating-system window behind a root window, as the root window and
// its controls use it. The platform's window class implements it; tests use
// a fake (Application/Testing/FakeWindowOSServices.h).
//
//   RectT<LONG> client;
//   os->GetClientRect(client);                  // {0, 0, width, height}
//   PointT<LONG> origin;
//   os->ClientToScreen(origin, {0, 0});         // the client area's screen position
//
// Rectangles are {x, y, width, height} in client pixels unless said
// otherwise. Results are 0 unless said otherwise.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ObjectBase/Exception.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"
#include "Windows.h"

namespace PX {

class IWindowOSServices {
 public:
  // E_FAIL while the native window does not exist.
  virtual PXRESULT SetTitle(const WString& title) = 0;
  // The whole window, background erased.
  virtual PXRESULT Invalidate() = 0;
  // Without erasing.
  virtual PXRESULT InvalidateRect(const RectT<LONG>& rect) = 0;
  // {0, 0, width, height}; out stays as it was when the native rectangle is inverted.
  virtual PXRESULT GetClientRect(RectT<LONG>& out) = 0;
  virtual PXRESULT ScreenToClient(PointT<LONG>& out, const PointT<LONG>& point) = 0;
  virtual PXRESULT ClientToScreen(PointT<LONG>& out, const PointT<LONG>& point) = 0;
  // Moves and sizes the window so that its client area is rect, given in
  // client coordinates of the current client origin.
  virtual PXRESULT SetClientRect(const RectT<LONG>& rect) = 0;
  // Whether the window was visible.
  virtual bool ShowWindow(std::int32_t command) = 0;
  // Redraws at once; E_FAIL when the system refuses.
  virtual PXRESULT UpdateNow() = 0;
  virtual PXRESULT BringToTop() = 0;
  virtual PXRESULT SetTopMost(bool topMost) = 0;
  // Ends the window's modal loop with result, or destroys a window that runs none.
  virtual PXRESULT EndModal(std::int32_t result) = 0;
  // The modal result.
  virtual std::int32_t RunModalLoop() = 0;
  virtual bool IsModal() = 0;
  virtual bool IsActive() = 0;
  virtual bool HasFocus() = 0;
  virtual PXRESULT SetFocus() = 0;
  // The previous cursor.
  virtual HCURSOR SetCursor(HCURSOR cursor) = 0;
  // In client coordinates.
  virtual PXRESULT GetMousePosition(PointT<LONG>& out) = 0;
  // Bits 1 left, 2 middle, 4 right.
  virtual std::uint32_t GetMouseButtons() = 0;
  virtual HWND GetHandle() = 0;
  virtual PXRESULT NotifyTextEditing(std::int32_t editing, std::intptr_t extra) = 0;

 protected:
  ~IWindowOSServices() = default;
};

}  // namespace PX
