// The panel's native top-level window: an MFC window that carries one root
// window (its renderer, its control tree) and answers the root window's
// IWindowOSServices.
//
//   PanelWindow* window = new PanelWindow;
//   window->CreateEx(0, GetWindowClassName().GetData(), u"Corvane DJ", style, x, y, w, h, nullptr, nullptr);
//   window->CreateRootWindow(rendererType);   // root window 0 of the application
//
// What it does with its messages: paints the root window's dirty region
// through the renderer; the close command asks the application to exit
// (NID_APP_EXIT_REQ) unless it is exiting already, when the window is
// destroyed; a command line handed over by another instance (WM_COPYDATA
// 1125) goes to the application; pointer input goes to the root window;
// a 33 ms timer keeps the idle passes going; on destruction the placement
// is saved in the profile ("WP" in the window-class name's section) and the
// root window leaves the application.
//
// Threads: the user-interface thread.
#pragma once

#include <cstdint>

#include "Application/RootWindow.h"
#include "Application/WindowOSServices.h"
#include "Renderer/RenderContextInfo.h"
#include "Renderer/Renderer.h"
#include "afxwin.h"

namespace PX {

class PanelWindow : public CWnd, public IWindowOSServices {
 public:
  PanelWindow() = default;
  ~PanelWindow() override;

  // Registers the window class of the name (once) before the window is made.
  BOOL CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam = nullptr) override;

  // The window's renderer of the type and root window, added to the
  // application; the result of LRenderer::Create's errors are thrown.
  PXRESULT CreateRootWindow(std::int32_t rendererType);
  // Bounds a window rectangle by the content's limits.
  void ConstrainSizingRect(RECT& rect);
  const RCPtr<LRootWindow>& GetRootWindow() const { return m_root; }

  // IWindowOSServices.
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
  std::int32_t RunModalLoop() override;
  bool IsModal() override { return (m_nFlags & WF_MODALLOOP) != 0; }
  bool IsActive() override;
  bool HasFocus() override;
  PXRESULT SetFocus() override;
  HCURSOR SetCursor(HCURSOR cursor) override;
  PXRESULT GetMousePosition(PointT<LONG>& out) override;
  std::uint32_t GetMouseButtons() override;
  HWND GetHandle() override { return m_hWnd; }
  PXRESULT NotifyTextEditing(std::int32_t editing, std::intptr_t extra) override;

 protected:
  LRESULT OnPaint(WPARAM, LPARAM);
  LRESULT OnClose(WPARAM, LPARAM);
  LRESULT OnDestroy(WPARAM, LPARAM);
  LRESULT OnSize(WPARAM, LPARAM);
  LRESULT OnCopyData(WPARAM, LPARAM);
  LRESULT OnTimer(WPARAM, LPARAM);
  LRESULT OnMouseMove(WPARAM, LPARAM);
  LRESULT OnLButtonDown(WPARAM, LPARAM);
  LRESULT OnLButtonUp(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void ReleaseRootWindow();

  RCPtr<LRootWindow> m_root;
  RCPtr<LRenderer> m_renderer;
  RCPtr<LRenderContextInfo> m_context;
  HCURSOR m_cursor = nullptr;
};

}  // namespace PX
