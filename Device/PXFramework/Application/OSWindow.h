// The native top-level window behind a root window. It is a window of the
// application framework (CWnd) and the IWindowOSServices the root window
// and its controls use; it turns the window's messages into root-window
// calls (keys with their modifier sides and repeats, buttons with the
// native capture, the wheel with its remainder, size, move, close, data
// copied from another program, the clipboard's notice), creates the
// renderer and the 33 ms timer, runs modal loops and saves the main
// window's placement.
//
//   OSWindow* window = new OSWindow;
//   window->SetOwnerReference(&m_mainWindow);        // cleared when it deletes itself
//   window->CreateEx(0, className, u"Tessaro", WS_OVERLAPPEDWINDOW, x, y, w, h, nullptr, nullptr);
//   window->CreateRootWindow(rendererType);         // renderer, timer, root window
//
// Ownership: the object deletes itself when its window is destroyed (after
// WM_CLOSE, after EndModal outside a modal loop, after a modal loop). Who
// keeps a pointer to it registers it with SetOwnerReference, so that the
// pointer is cleared then; deleting the object (while its window exists)
// destroys the window without its handlers and clears the pointer too.
//
// Threads: the user-interface thread that made the window.
#pragma once

#include <cstdint>
#include <utility>

#include "Application/RootWindow.h"
#include "Application/WindowOSServices.h"
#include "Renderer/RenderContextInfo.h"
#include "Renderer/Renderer.h"
#include "Utilities/Graphics/RectRegion.h"
#include "afxwin.h"

namespace PX {

class OSWindow : public CWnd, public IWindowOSServices {
 public:
  // The identifier of WM_COPYDATA blocks that carry a command line.
  static constexpr ULONG_PTR kCommandLineData = 1125;
  // The timer that keeps the idle processing turning.
  static constexpr UINT_PTR kIdleTimer = 1;
  static constexpr UINT kIdleTimerPeriod = 33;

  OSWindow();
  ~OSWindow() override;

  // The class name the application's windows are registered under (its
  // main window's profile section too); empty: every window gets the
  // generated class.
  static void SetApplicationClassName(const WString& name);

  // Cleared (set to null) when this object goes; null: none.
  void SetOwnerReference(OSWindow** owner) { m_owner = owner; }

  virtual void ReleaseDC(HDC dc);
  virtual HDC GetDC();
  // Shown normally, or hidden.
  virtual void Show(bool show);
  // Takes the renderer, sets up its render context for the client area and
  // creates the root window, registered with the application. 0.
  virtual PXRESULT SetRootWindow(const RCPtr<LRenderer>& renderer);
  // The renderer of that type (0 OpenGL, 1 GDI+, 2 Direct3D 9), the idle
  // timer, then SetRootWindow. The renderer's errors reach the caller.
  virtual PXRESULT CreateRootWindow(std::int32_t rendererType);

  BOOL DestroyWindow() override;
  BOOL PreCreateWindow(CREATESTRUCTW& cs) override;
  void BeginModalState() override;
  void EndModalState() override;

  // Fits a proposed window rectangle (screen) to the content's limits,
  // moving its right and bottom edges; whether it changed.
  bool ConstrainSizingRect(RECT& windowRect);

  const RCPtr<LRootWindow>& GetRootWindow() const { return m_rootWindow; }
  const RCPtr<LRenderContextInfo>& GetRenderContext() const { return m_renderContext; }

  // ---- IWindowOSServices ----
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
  using CWnd::RunModalLoop;
  std::int32_t RunModalLoop() override;
  // The framework's loop, as the base runs it (the loop above is built on it).
  int RunModalLoop(DWORD flags) override { return CWnd::RunModalLoop(flags); }
  bool IsModal() override { return m_modal != 0; }
  bool IsActive() override;
  bool HasFocus() override;
  PXRESULT SetFocus() override;
  HCURSOR SetCursor(HCURSOR cursor) override;
  PXRESULT GetMousePosition(PointT<LONG>& out) override;
  std::uint32_t GetMouseButtons() override;
  HWND GetHandle() override { return m_hWnd; }
  PXRESULT NotifyTextEditing(std::int32_t editing, std::intptr_t extra) override;

 protected:
  void PostNcDestroy() override;

  LRESULT OnPaint(WPARAM, LPARAM);
  LRESULT OnKeyDown(WPARAM, LPARAM);
  LRESULT OnKeyUp(WPARAM, LPARAM);
  LRESULT OnSysKeyDown(WPARAM, LPARAM);
  LRESULT OnSysKeyUp(WPARAM, LPARAM);
  LRESULT OnChar(WPARAM, LPARAM);
  LRESULT OnLButtonDown(WPARAM, LPARAM);
  LRESULT OnLButtonUp(WPARAM, LPARAM);
  LRESULT OnLButtonDblClk(WPARAM, LPARAM);
  LRESULT OnMButtonDown(WPARAM, LPARAM);
  LRESULT OnMButtonUp(WPARAM, LPARAM);
  LRESULT OnMButtonDblClk(WPARAM, LPARAM);
  LRESULT OnRButtonDown(WPARAM, LPARAM);
  LRESULT OnRButtonUp(WPARAM, LPARAM);
  LRESULT OnRButtonDblClk(WPARAM, LPARAM);
  LRESULT OnNcButtonDown(WPARAM, LPARAM);
  LRESULT OnSizing(WPARAM, LPARAM);
  LRESULT OnSize(WPARAM, LPARAM);
  LRESULT OnMove(WPARAM, LPARAM);
  LRESULT OnClose(WPARAM, LPARAM);
  LRESULT OnMouseMove(WPARAM, LPARAM);
  LRESULT OnMouseWheel(WPARAM, LPARAM);
  LRESULT OnMouseHWheel(WPARAM, LPARAM);
  LRESULT OnCaptureChanged(WPARAM, LPARAM);
  LRESULT OnKickIdle(WPARAM, LPARAM);
  LRESULT OnSetFocus(WPARAM, LPARAM);
  LRESULT OnKillFocus(WPARAM, LPARAM);
  LRESULT OnSysCommand(WPARAM, LPARAM);
  LRESULT OnCopyData(WPARAM, LPARAM);
  LRESULT OnDestroyClipboard(WPARAM, LPARAM);
  LRESULT OnRenderFormat(WPARAM, LPARAM);
  LRESULT OnDisplayChange(WPARAM, LPARAM);
  LRESULT OnPowerBroadcast(WPARAM, LPARAM);

  DECLARE_MESSAGE_MAP()

 private:
  void Key(UINT message, WPARAM virtualKey, LPARAM flags);
  void ButtonDown(std::int32_t button, std::int32_t kind, WPARAM flags, LPARAM point);
  void ButtonUp(std::int32_t button, WPARAM flags, LPARAM point);
  void Wheel(std::int32_t axis, WPARAM flags, LPARAM point);
  void InvalidateRootWindow();
  // Whether this window hosts the application's first root window.
  bool IsFirstRootWindow() const;
  // The frame around the client area: window size minus client size, and
  // the client origin's offset from the window's corner.
  void GetFrame(POINT& frame, POINT& offset) const;

  // A handler's watch over this object while it calls out to the root
  // window: a control may close the window from there (a WM_CLOSE sent from
  // its draw or its click), and the object deletes itself with it; Gone()
  // then tells the handler to touch nothing of it on the way out.
  class Watch {
   public:
    explicit Watch(OSWindow& window) : m_window(window), m_outer(std::exchange(window.m_watches, this)) {}
    ~Watch() {
      if (!m_gone) m_window.m_watches = m_outer;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool Gone() const { return m_gone; }

   private:
    friend class OSWindow;
    OSWindow& m_window;
    Watch* m_outer;
    bool m_gone = false;
  };
  Watch* m_watches = nullptr;  // innermost first; the destructor marks them

  RCPtr<LRootWindow> m_rootWindow;
  RCPtr<LRenderer> m_renderer;
  RCPtr<LRenderContextInfo> m_renderContext;
  std::int32_t m_lastMouseX = 0;
  std::int32_t m_lastMouseY = 0;
  std::uint32_t m_mouseButtons = 0;
  std::uint32_t m_pressCount = 0;
  std::int32_t m_wheelAccumulator[2] = {0, 0};
  std::uint8_t m_captured = 0;
  std::uint8_t m_modal = 0;
  std::uint8_t m_movedOutside = 0;
  OSWindow** m_owner = nullptr;
};

}  // namespace PX
