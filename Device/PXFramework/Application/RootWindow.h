// The platform-neutral side of one top-level window: the control tree shown
// in it (its content control), the controls holding the keyboard focus, the
// mouse capture and the hover, the tooltip owner, the dirty region painted
// with the window's renderer, its own notification queue and hot keys.
// It reaches the native window only through IWindowOSServices.
//
//   PX::RCPtr<PX::LRootWindow> root(new PX::LRootWindow(renderer, osWindow));
//   PX::TheFrameworkApp->AddRootWindow(root);
//   root->LoadContentControl(u"mainControl");        // fills the client area
//   root->InvalidateRect({0, 0, 40, 20});             // later painted:
//   PX::RectRegion region;
//   root->TakeDirtyRegion(region);
//   renderer->RenderStart(context);
//   root->Paint(region);                              // the tree, then the unclipped controls
//   renderer->RenderFinish(context);
//
// Coordinates are client pixels of the native window, origin top left.
// Without a native window (none yet, or torn down) the client rectangle is
// the one last known (0, 0, 1024, 768 at first), the mouse is at (0, 0)
// with no button held, and the operations on the native window do nothing.
//
// Painting. The content control draws in pass 0; controls not clipped to
// their parents are collected instead and drawn afterwards, lowest Z_Order
// first (ties in the order collected), each at its parent's content origin
// and collecting its own unclipped descendants, drawn after it.
//
// Threads: user-interface thread only; other threads post to the window's
// queue (its posting receiver), drained by ProcessNotifications.
#pragma once

#include <cstdint>
#include <vector>

#include "Application/GlobalHotKeyManager.h"
#include "Application/WindowOSServices.h"
#include "ControlBase/Control.h"
#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationParams.h"
#include "Notification/NotificationQueue.h"
#include "Renderer/Renderer.h"
#include "Utilities/Graphics/RectRegion.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"

namespace PX {

class LRootWindow : public LNotificationDistributor, public LNotificationQueue {
 public:
  // The queue distributes through the window; the hot keys post into the queue.
  LRootWindow(const RCPtr<LRenderer>& renderer, IWindowOSServices* osWindow);
  ~LRootWindow() override;

  // ---- Content ----

  // The control under a point of the client area and the point in its
  // coordinates (out); with setHover it becomes the hover control (also
  // when none is found). Null without content.
  virtual RCPtr<LControl> HitTest(const PointT<LONG>& point, PointT<LONG>& out, bool setHover);
  // Installs the top-level control (null: none). Focus, hover, capture are
  // forgotten, the old content is closed and its hot keys dropped; the new
  // one's "GHK" entries are read, it is attached, made to fill the client
  // area and given the focus. 0.
  PXRESULT SetContentControl(const RCPtr<LControl>& control);
  // Creates the current skin's top-level control of that name through the
  // application's factory and installs it; an empty name installs none.
  PXRESULT LoadContentControl(const WString& name);
  const RCPtr<LControl>& GetContentControl() const { return m_content; }

  // ---- Client area ----

  // Position (screen coordinates of the client origin) and size, refreshed
  // from the native window.
  RectT<LONG> GetClientRect();
  PointT<LONG> GetClientSize();
  // Moves and sizes the window so that its client area is rect (position
  // in screen coordinates), then invalidates the content; nothing when it
  // already is, or without a native window.
  void SetClientRect(const RectT<LONG>& rect);
  // Bounds a proposed client size by the content's layout (its minima and
  // maxima), each side at least 1; whether it changed.
  bool ConstrainClientSize(PointT<LONG>& size);
  // The native window was resized: the content follows.
  void OnNativeSize(const PointT<LONG>& size);
  // The next paint redraws the whole client area.
  void SetFullRedraw() { m_fullRedraw = 1; }
  // Window title: the native window's, and the second receiver's (if any).
  void SetWindowTitle(const WString& title);
  // Also told the window title from now on; null: none.
  void SetTitleReceiver(void (*receiver)(LRootWindow& window, const WString& title)) { m_titleReceiver = receiver; }

  // ---- Invalidation and painting ----

  // Adds the part of rect inside the client area to the dirty region and
  // invalidates it in the native window; nothing for an empty part.
  void InvalidateRect(const RectT<LONG>& rect);
  // Invalidates everything and has the native window redraw at once.
  void RedrawNow();
  // Moves the dirty region (coalesced; the whole client area first after a
  // resize) into out and empties it.
  void TakeDirtyRegion(RectRegion& out);
  // Draws the content within region (window pixels), inside a frame the
  // caller brackets with RenderStart and RenderFinish. A context that
  // cannot draw now only has the native window invalidated.
  void Paint(const RectRegion& region);
  const RectRegion& GetDirtyRegion() const { return m_dirty; }

  // ---- Focus, capture, hover ----

  void SetFocusControl(const RCPtr<LControl>& control);
  // The focus control becomes the previous one; none has the focus.
  void ClearFocusControl();
  const RCPtr<LControl>& GetFocusControl() const { return m_focus; }
  const RCPtr<LControl>& GetPreviousFocusControl() const { return m_previousFocus; }
  // E_INVALIDARG for null; the previous holder, when another control, gets
  // EndMouseCapture. 0.
  PXRESULT SetCaptureControl(const RCPtr<LControl>& control);
  PXRESULT ReleaseCaptureControl();
  const RCPtr<LControl>& GetCaptureControl() const { return m_capture; }
  // The control under the pointer (during a capture only the capture
  // control may be); the tooltip owner follows. 0.
  PXRESULT SetHoverControl(const RCPtr<LControl>& control);
  const RCPtr<LControl>& GetHoverControl() const { return m_hover; }
  const RCPtr<LControl>& GetToolTipOwner() const { return m_toolTipOwner; }
  // A Tab that reached the top: the focus goes to the next window (the
  // previous with Shift), or round the content with one window, once the
  // focus holder lets it go (CanLoseFocus).
  void CycleWindowFocus(const RCPtr<LKeyParam>& key);
  void OnNativeFocusLost();
  void OnNativeFocusGained();
  void OnCaptureLost();

  // ---- Input (dispatched to exactly one control) ----

  void DispatchKey(const RCPtr<LKeyParam>& key);
  // The kinds of button event that DispatchMouseButton takes.
  enum MouseButtonEvent : std::int32_t {
    kMousePress = 0,
    kMouseRelease = 1,
    kMouseDoubleClick = 2,  // the second press of a double click
  };
  // kind: a MouseButtonEvent; button: kMouseButtonLeft, Middle or Right.
  void DispatchMouseButton(std::int32_t kind, std::int32_t button, std::uint32_t modifiers,
                           const PointT<LONG>& point);
  void DispatchMouseMove(const PointT<LONG>& point, std::uint32_t modifiers);
  // direction: 0 towards the user, 1 away, 2 and 3 horizontal.
  void DispatchMouseWheel(const PointT<LONG>& point, std::uint32_t modifiers, std::int32_t direction);
  std::uint32_t GetDoubleClickButtons() const { return m_doubleClickButtons; }

  // ---- Native window ----

  // Client coordinates; (0, 0) without a native window.
  PointT<LONG> GetMousePosition();
  // Bits 1 left, 2 middle, 4 right; 0 without a native window.
  std::uint32_t GetMouseButtons();
  // The previous cursor; 0 without a native window. Null shows the arrow.
  HCURSOR SetCursor(HCURSOR cursor);
  // The text box tells the native window when text editing starts and ends.
  void SetTextEditing(bool editing, LControl* control, std::intptr_t extra);
  // Closes the window at the next idle pass with result (the last request
  // wins). E_FAIL without a native window; else 0.
  PXRESULT RequestClose(std::int32_t result);
  // The native close command.
  void OnSystemClose();
  // Drains the window's queue (then NID_IDLE when idle) and carries out a
  // close request; whether work remains.
  bool ProcessNotifications(bool idle);

  const RCPtr<LRenderer>& GetRenderer() const { return m_renderer; }
  IWindowOSServices* GetOSWindow() const { return m_osWindow; }
  // The native window is going: nothing reaches it from now on.
  void ForgetOSWindow() { m_osWindow = nullptr; }
  const RCPtr<LGlobalHotKeyManager>& GetHotKeyManager() const { return m_hotKeys; }

  // Unsubscribes the distributor's clients, forgets the native window,
  // releases the content and shuts the queue down.
  PXRESULT ReleaseCircularReferences() override;

 private:
  void DrawOverlays(std::vector<RCPtr<LControl>>& collected, const RectRegion& region);

  RCPtr<LRenderer> m_renderer;
  IWindowOSServices* m_osWindow;
  std::int32_t m_clientX = 0;
  std::int32_t m_clientY = 0;
  std::int32_t m_clientWidth = 1024;
  std::int32_t m_clientHeight = 768;
  RCPtr<LControl> m_content;
  RectRegion m_dirty;
  std::uint8_t m_fullRedraw = 0;
  std::uint32_t m_doubleClickButtons = 0;
  RCPtr<LGlobalHotKeyManager> m_hotKeys;
  RCPtr<LControl> m_focus;
  RCPtr<LControl> m_previousFocus;
  RCPtr<LControl> m_hover;
  RCPtr<LControl> m_toolTipOwner;
  RCPtr<LControl> m_capture;
  std::int32_t m_closeRequested = 0;
  std::int32_t m_closeResult = 0;
  void (*m_titleReceiver)(LRootWindow& window, const WString& title) = nullptr;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LRootWindow, "class PX::LRootWindow");
