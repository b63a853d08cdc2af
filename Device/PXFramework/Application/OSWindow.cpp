/*
 * Turns the native messages of one framework window into calls on its root window, and the root
 * window's requests back into Win32 calls. Input handlers translate coordinates, modifiers and
 * capture state, then dispatch through a local reference to the root window. A dispatch can close
 * the window and so delete this object, which is why handlers that go on afterwards put a Watch on
 * the stack and ask Gone() before they touch a member or call Default(). The native window must
 * exist before CreateRootWindow, and until a root window is set most handlers do little more than
 * the default processing. DestroyWindow is the common way out: it ends in PostNcDestroy, which
 * deletes the object.
 */
#include "Application/OSWindow.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/FrameworkApp.h"
#include "Application/KeyCode.h"
#include "ControlBase/Control.h"
#include "Notification/Notification.h"
#include "Notification/NotificationGlobals.h"
#include "Notification/NotificationParams.h"
#include "ObjectBase/Exception.h"
#include "WinUser.h"

namespace PX {

namespace {

constexpr LPARAM kKeyContextBit = 1 << 29;  // Alt held (bit 13 of the key flags)
constexpr LPARAM kKeyPreviousBit = 1 << 30;  // already down (bit 14 of the key flags)
// CS_DBLCLKS is what makes the system send the double-click messages handled below; without it the
// second press would arrive as a plain button-down. CS_OWNDC gives each window a device context of
// its own for its whole life.
constexpr UINT kClassStyles = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS | CS_OWNDC;
constexpr const char16_t* kGeneratedClassName = u"PXOSWindow";

// Built at the first call, so the name can be set or read during static initialization without
// depending on the order in which source files are initialized.
WString& ApplicationClassName() {
  static NoDestroy<WString> name;
  return name.Get();
}

// The cursor every framework window shows; one for the process.
HCURSOR g_currentCursor = nullptr;

// The high bit means held down. GetKeyState answers as of the message being handled, not of this
// instant, so the modifiers fit the key or click they are reported with.
bool Down(int virtualKey) { return (::GetKeyState(virtualKey) & 0x8000) != 0; }

// The macros keep the sign. With the mouse captured, a point left of the client area has a
// negative x: -5 must not turn into 65531.
POINT PointOf(LPARAM lParam) { return {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}; }

// Modifiers of a mouse message: its Shift and Ctrl flags, Alt from the key state.
std::uint32_t MouseModifiers(WPARAM flags) {
  // Windows passes Shift and Ctrl in the message's flags but has no flag there for Alt, hence the
  // separate look at the key state.
  return ((flags & MK_SHIFT) != 0 ? kModifierShift : 0u) | ((flags & MK_CONTROL) != 0 ? kModifierCtrl : 0u) |
         (Down(VK_MENU) ? kModifierAlt : 0u);
}

// Registers a class of the framework's windows unless it exists; false when that fails.
bool RegisterWindowClass(LPCWSTR name) {
  WNDCLASSW existing{};
  // Registering the same name twice fails, so the second and later windows stop here. A class that
  // already exists keeps the styles it was registered with.
  if (::GetClassInfoW(nullptr, name, &existing)) return true;
  WNDCLASSW wc{};
  wc.style = kClassStyles;
  wc.lpfnWndProc = &::DefWindowProcW;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  return ::RegisterClassW(&wc) != 0;
}

// A parent enabled again after a modal loop that kept the activation (the
// loop's window never took it) lost the keyboard when it was disabled: it
// has it back.
void GiveBackTheKeyboard(HWND parent) {
  // Both queries concern the calling thread. A focus that has already gone to some window is left
  // where it is.
  if (::GetActiveWindow() == parent && ::GetFocus() == nullptr) ::SetFocus(parent);
}

}  // namespace

// clang-format off
BEGIN_MESSAGE_MAP(OSWindow, CWnd)
  ON_MESSAGE(WM_PAINT, OnPaint)
  ON_MESSAGE(WM_KEYDOWN, OnKeyDown)
  ON_MESSAGE(WM_KEYUP, OnKeyUp)
  ON_MESSAGE(WM_SYSKEYDOWN, OnSysKeyDown)
  ON_MESSAGE(WM_SYSKEYUP, OnSysKeyUp)
  ON_MESSAGE(WM_CHAR, OnChar)
  ON_MESSAGE(WM_LBUTTONDOWN, OnLButtonDown)
  ON_MESSAGE(WM_LBUTTONUP, OnLButtonUp)
  ON_MESSAGE(WM_LBUTTONDBLCLK, OnLButtonDblClk)
  ON_MESSAGE(WM_MBUTTONDOWN, OnMButtonDown)
  ON_MESSAGE(WM_MBUTTONUP, OnMButtonUp)
  ON_MESSAGE(WM_MBUTTONDBLCLK, OnMButtonDblClk)
  ON_MESSAGE(WM_RBUTTONDOWN, OnRButtonDown)
  ON_MESSAGE(WM_RBUTTONUP, OnRButtonUp)
  ON_MESSAGE(WM_RBUTTONDBLCLK, OnRButtonDblClk)
  ON_MESSAGE(WM_NCLBUTTONDOWN, OnNcButtonDown)
  ON_MESSAGE(WM_NCMBUTTONDOWN, OnNcButtonDown)
  ON_MESSAGE(WM_NCRBUTTONDOWN, OnNcButtonDown)
  ON_MESSAGE(WM_SIZING, OnSizing)
  ON_MESSAGE(WM_SIZE, OnSize)
  ON_MESSAGE(WM_MOVE, OnMove)
  ON_MESSAGE(WM_CLOSE, OnClose)
  ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
  ON_MESSAGE(WM_MOUSEWHEEL, OnMouseWheel)
  ON_MESSAGE(WM_MOUSEHWHEEL, OnMouseHWheel)
  ON_MESSAGE(WM_CAPTURECHANGED, OnCaptureChanged)
  ON_MESSAGE(WM_KICKIDLE, OnKickIdle)
  ON_MESSAGE(WM_SETFOCUS, OnSetFocus)
  ON_MESSAGE(WM_KILLFOCUS, OnKillFocus)
  ON_MESSAGE(WM_SYSCOMMAND, OnSysCommand)
  ON_MESSAGE(WM_COPYDATA, OnCopyData)
  ON_MESSAGE(WM_DESTROYCLIPBOARD, OnDestroyClipboard)
  ON_MESSAGE(WM_RENDERFORMAT, OnRenderFormat)
  ON_MESSAGE(WM_RENDERALLFORMATS, OnRenderFormat)
  ON_MESSAGE(WM_DISPLAYCHANGE, OnDisplayChange)
  ON_MESSAGE(WM_POWERBROADCAST, OnPowerBroadcast)
END_MESSAGE_MAP()
// clang-format on

OSWindow::OSWindow() = default;

// Marks every Watch still on the stack first, so that handlers further up the call chain return
// without using members. The owner's pointer is cleared only if it still points here, since it may
// have been given another window meanwhile.
OSWindow::~OSWindow() {
  for (Watch* watch = m_watches; watch != nullptr; watch = watch->m_outer) watch->m_gone = true;
  if (m_owner != nullptr && *m_owner == this) *m_owner = nullptr;
  if (m_rootWindow != nullptr) {
    // The local reference keeps the root window alive after the application drops its own, so that
    // ForgetOSWindow can still be called on it.
    RCPtr<LRootWindow> root = m_rootWindow;
    if (TheFrameworkApp != nullptr) TheFrameworkApp->RemoveRootWindow(root);
    // Those who still hold the root window must not reach this object.
    root->ForgetOSWindow();
  }
  // The render context is let go before the renderer that set it up, and the root window, which
  // was built with that renderer, last.
  m_renderContext = nullptr;
  m_renderer = nullptr;
  m_rootWindow = nullptr;
}

// Set this before the first window is created: PreCreateWindow compares against the name, and
// DestroyWindow reads it again as the profile section.
void OSWindow::SetApplicationClassName(const WString& name) { ApplicationClassName() = name; }

// CWnd calls this as the last step of destroying the native window. The object must therefore come
// from new, and no caller may use it after a DestroyWindow that succeeded.
void OSWindow::PostNcDestroy() {
  // The window is gone: so is its object.
  delete this;
}

void OSWindow::ReleaseDC(HDC dc) { ::ReleaseDC(m_hWnd, dc); }

HDC OSWindow::GetDC() { return ::GetDC(m_hWnd); }

void OSWindow::Show(bool show) { CWnd::ShowWindow(show ? SW_SHOW : SW_HIDE); }

PXRESULT OSWindow::SetRootWindow(const RCPtr<LRenderer>& renderer) {
  m_renderer = renderer;
  // Starts as zeros because GetClientRect can return without writing to its argument.
  RectT<LONG> client{0, 0, 0, 0};
  GetClientRect(client);
  // Without a renderer no render context is made, and OnPaint then just validates the window.
  if (m_renderer != nullptr) m_renderer->InitRenderContextInfo(client, m_hWnd, false, m_renderContext);
  m_rootWindow = RCPtr<LRootWindow>(new LRootWindow(m_renderer, this));
  // Registration order matters: the root window at index 0 marks the main window, which
  // IsFirstRootWindow tests for.
  if (TheFrameworkApp != nullptr) TheFrameworkApp->AddRootWindow(m_rootWindow);
  return S_OK;
}

PXRESULT OSWindow::CreateRootWindow(std::int32_t rendererType) {
  RectT<LONG> client{0, 0, 0, 0};
  GetClientRect(client);
  // The renderer comes before the timer: if its creation throws, no timer has been started and no
  // root window is registered.
  RCPtr<LRenderer> renderer = LRenderer::Create(rendererType, client, m_hWnd);
  SetTimer(kIdleTimer, kIdleTimerPeriod, nullptr);
  return SetRootWindow(renderer);
}

// Picks the window class. A request for exactly the application's class name gets that class,
// registered on demand; any other request, or an empty application name, is redirected to the
// generated class. A failed registration throws in the first case and makes the creation fail with
// FALSE in the second.
BOOL OSWindow::PreCreateWindow(CREATESTRUCTW& cs) {
  if (!CWnd::PreCreateWindow(cs)) return FALSE;
  // Keeps drawing in this window from painting over sibling and child windows that overlap it.
  cs.style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  const WString& application = ApplicationClassName();
  if (cs.lpszClass != nullptr && !application.IsEmpty() && WString(cs.lpszClass) == application) {
    if (!RegisterWindowClass(cs.lpszClass)) {
      ThrowError<std::runtime_error>({"PX::OSWindow::PreCreateWindow", "Application\\OSWindow", 0},
                                     "the window class cannot be registered");
    }
  } else {
    if (!RegisterWindowClass(kGeneratedClassName)) return FALSE;
    cs.lpszClass = kGeneratedClassName;
  }
  return TRUE;
}

BOOL OSWindow::DestroyWindow() {
  // Done before the base call, because afterwards the handle and this object are gone. The parent
  // test leaves out owned and child windows, so just a main window without a parent stores its
  // placement.
  if (m_hWnd != nullptr && IsFirstRootWindow() && ::GetParent(m_hWnd) == nullptr) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    CWinApp* app = AfxGetApp();
    // The placement holds the restored rectangle along with the show state, so a window closed
    // while maximized still records its normal size.
    if (app != nullptr && GetWindowPlacement(&placement)) {
      app->WriteProfileBinary(ApplicationClassName().GetData(), u"WP", reinterpret_cast<LPBYTE>(&placement),
                              sizeof(placement));
    }
  }
  return CWnd::DestroyWindow();
}

void OSWindow::BeginModalState() { EnableWindow(FALSE); }

void OSWindow::EndModalState() { EnableWindow(TRUE); }

// False until SetRootWindow has run and while there is no application object. A true answer
// therefore also proves that TheFrameworkApp is not null, which OnPowerBroadcast relies on.
bool OSWindow::IsFirstRootWindow() const {
  return m_rootWindow != nullptr && TheFrameworkApp != nullptr && TheFrameworkApp->GetRootWindow(0) == m_rootWindow;
}

// Works from the live window rather than from system metrics. For a window from x 100 to 916 with
// an 800 wide client area starting at screen x 108, frame.x is 816 - 800 = 16 and offset.x is 108
// - 100 = 8.
void OSWindow::GetFrame(POINT& frame, POINT& offset) const {
  RECT window{};
  RECT client{};
  CWnd::GetWindowRect(&window);
  CWnd::GetClientRect(&client);
  POINT origin{0, 0};
  CWnd::ClientToScreen(&origin);
  frame = {(window.right - window.left) - (client.right - client.left),
           (window.bottom - window.top) - (client.bottom - client.top)};
  offset = {origin.x - window.left, origin.y - window.top};
}

// Takes the frame off, lets the root window limit the client size, then adds the frame again. With
// a 16 pixel frame, a proposed width of 316 is checked as 300; if the content raises that to 400,
// right becomes left + 416. On false the rectangle is untouched.
bool OSWindow::ConstrainSizingRect(RECT& windowRect) {
  if (m_rootWindow == nullptr) return false;
  POINT frame{};
  POINT offset{};
  GetFrame(frame, offset);
  PointT<LONG> size{(windowRect.right - windowRect.left) - frame.x, (windowRect.bottom - windowRect.top) - frame.y};
  if (!m_rootWindow->ConstrainClientSize(size)) return false;
  windowRect.right = windowRect.left + size.x + frame.x;
  windowRect.bottom = windowRect.top + size.y + frame.y;
  return true;
}

// ---- IWindowOSServices ----

PXRESULT OSWindow::SetTitle(const WString& title) {
  if (m_hWnd == nullptr) return E_FAIL;
  SetWindowText(title.GetData());
  return S_OK;
}

PXRESULT OSWindow::Invalidate() {
  CWnd::Invalidate(TRUE);
  return S_OK;
}

PXRESULT OSWindow::InvalidateRect(const RectT<LONG>& rect) {
  // RectT carries a size where RECT carries edges: x 10 with width 30 becomes left 10, right 40.
  const RECT r{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
  CWnd::InvalidateRect(&r, FALSE);
  return S_OK;
}

PXRESULT OSWindow::GetClientRect(RectT<LONG>& out) {
  RECT r{};
  CWnd::GetClientRect(&r);
  // An inverted rectangle leaves out as it was and still returns S_OK, so callers must initialize
  // what they pass in.
  if (r.right < r.left || r.bottom < r.top) return S_OK;
  out = {r.left, r.top, r.right - r.left, r.bottom - r.top};
  return S_OK;
}

PXRESULT OSWindow::ScreenToClient(PointT<LONG>& out, const PointT<LONG>& point) {
  POINT p{point.x, point.y};
  CWnd::ScreenToClient(&p);
  out = {p.x, p.y};
  return S_OK;
}

PXRESULT OSWindow::ClientToScreen(PointT<LONG>& out, const PointT<LONG>& point) {
  POINT p{point.x, point.y};
  CWnd::ClientToScreen(&p);
  out = {p.x, p.y};
  return S_OK;
}

// The position is relative to the present client origin, so {0, 0, w, h} resizes in place. With
// the client at screen x 108, an offset of 8 and a frame of 16, {0, 0, 800, h} puts the window at
// x 100 with a width of 816.
PXRESULT OSWindow::SetClientRect(const RectT<LONG>& rect) {
  POINT frame{};
  POINT offset{};
  GetFrame(frame, offset);
  POINT origin{0, 0};
  CWnd::ClientToScreen(&origin);
  SetWindowPos(nullptr, origin.x + rect.x - offset.x, origin.y + rect.y - offset.y, rect.width + frame.x,
               rect.height + frame.y, SWP_NOZORDER | SWP_NOACTIVATE);
  return S_OK;
}

// The result tells whether the window was visible before the call, not whether the call succeeded.
bool OSWindow::ShowWindow(std::int32_t command) { return CWnd::ShowWindow(command) != FALSE; }

// RDW_UPDATENOW has WM_PAINT handled before this returns, so the whole of OnPaint, with the
// controls' drawing, runs inside the call.
PXRESULT OSWindow::UpdateNow() {
  return RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW) ? S_OK : E_FAIL;
}

PXRESULT OSWindow::BringToTop() {
  if (m_hWnd == nullptr) return E_FAIL;
  BringWindowToTop();
  return S_OK;
}

PXRESULT OSWindow::SetTopMost(bool topMost) {
  if (m_hWnd == nullptr) return E_FAIL;
  // The zeros are ignored because of SWP_NOMOVE and SWP_NOSIZE; just the stacking order changes.
  SetWindowPos(topMost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return S_OK;
}

PXRESULT OSWindow::EndModal(std::int32_t result) {
  if (m_modal != 0) {
    // This merely asks the loop to end. The window stays until RunModalLoop has its result back
    // and destroys it, so the object still exists when this branch returns.
    EndModalLoop(result);
    m_modal = 0;
    return S_OK;
  }
  // Deletes this object.
  DestroyWindow();
  return S_OK;
}

// Disables the parent, runs the framework's loop and gives the parent back. On a normal return the
// window has been destroyed, either inside the loop or at the end here, so the caller must not use
// this object afterwards.
std::int32_t OSWindow::RunModalLoop() {
  m_modal = 1;
  HWND parent = ::GetParent(m_hWnd);
  // True only when this call is the one that disables the parent. A parent already disabled, say
  // by an outer modal loop, is not enabled again on the way out.
  const bool disableParent = parent != nullptr && parent != ::GetDesktopWindow() && ::IsWindowEnabled(parent);
  if (disableParent) ::EnableWindow(parent, FALSE);
  EnableWindow(TRUE);
  // Kept in a local because this object may be deleted inside the loop, and m_hWnd could not be
  // read then.
  const HWND window = m_hWnd;
  int result;
  {
    // An exception out of a handler inside the loop leaves the parent
    // enabled and the window no longer modal (when it is still there, its
    // object with it).
    struct Restore {
      OSWindow* self;
      HWND window, parent;
      bool enableParent;
      // Counting tells an exception out of this loop from one already in flight. Started normally
      // the count is 0 and becomes 1 on a throw; started during another unwinding it goes from 1
      // to 2. An equal count means a normal exit, which the code after the block handles.
      int exceptions = std::uncaught_exceptions();
      ~Restore() {
        if (std::uncaught_exceptions() == exceptions) return;
        if (::IsWindow(window)) self->m_modal = 0;
        if (enableParent && ::IsWindow(parent)) {
          ::EnableWindow(parent, TRUE);
          GiveBackTheKeyboard(parent);
        }
      }
    } const restore{this, window, parent, disableParent};
    // The dialog's focus moves are its own, also when it runs from inside
    // one (a receiver of a text's validation).
    const LControl::NestedLoopFocusMoves moves;
    // MLF_SHOWONIDLE leaves showing the window to the loop, when its queue first runs empty. After
    // this call nothing but locals may be used until the window is known to exist.
    result = CWnd::RunModalLoop(MLF_SHOWONIDLE);
  }
  // The handle is tested rather than a member, since the members may already be freed. Everything
  // in this branch works on locals.
  if (window != nullptr && !::IsWindow(window)) {
    // Destroyed in the loop (a WM_CLOSE): this object deleted itself with it.
    // The parent was still disabled when the window went, so the activation
    // passed it by: it takes it back unless another window took it.
    if (disableParent && ::IsWindow(parent)) {
      ::EnableWindow(parent, TRUE);
      if (::GetActiveWindow() == nullptr && ::IsWindowVisible(parent)) ::SetActiveWindow(parent);
      GiveBackTheKeyboard(parent);
    }
    return result;
  }
  m_modal = 0;
  // The parent is enabled while this window still exists. Were it still disabled at DestroyWindow,
  // the system would pass the activation to some other window.
  if (disableParent) {
    ::EnableWindow(parent, TRUE);
    if (::GetActiveWindow() == m_hWnd) ::SetActiveWindow(parent);
    GiveBackTheKeyboard(parent);
  }
  // Deletes this object.
  DestroyWindow();
  return result;
}

bool OSWindow::IsActive() {
  if (m_hWnd == nullptr) return false;
  HWND active = ::GetActiveWindow();
  if (active == m_hWnd) return true;
  // The main window also counts as active while the active window is its parent.
  return IsFirstRootWindow() && active != nullptr && ::GetParent(m_hWnd) == active;
}

bool OSWindow::HasFocus() { return m_hWnd != nullptr && ::GetFocus() == m_hWnd; }

PXRESULT OSWindow::SetFocus() {
  if (m_hWnd == nullptr) return E_FAIL;
  CWnd::SetFocus();
  return S_OK;
}

// Sets the class cursor as well as the current one: the system puts the class cursor back when the
// mouse moves, so ::SetCursor alone would not last. An unchanged cursor costs no system call, and
// the previous one is returned so that the caller can restore it.
HCURSOR OSWindow::SetCursor(HCURSOR cursor) {
  const HCURSOR previous = g_currentCursor;
  if (cursor != g_currentCursor) {
    if (m_hWnd != nullptr) ::SetClassLongPtrW(m_hWnd, GCLP_HCURSOR, reinterpret_cast<LONG_PTR>(cursor));
    ::SetCursor(cursor);
    g_currentCursor = cursor;
  }
  return previous;
}

PXRESULT OSWindow::GetMousePosition(PointT<LONG>& out) {
  // While the mouse is captured its messages all come here, so the stored point is in step with
  // the events the controls have seen. Otherwise the point may be out of date and the system is
  // asked.
  if (m_captured == 0) {
    POINT p{};
    ::GetCursorPos(&p);
    CWnd::ScreenToClient(&p);
    m_lastMouseX = p.x;
    m_lastMouseY = p.y;
  }
  out = {m_lastMouseX, m_lastMouseY};
  return S_OK;
}

std::uint32_t OSWindow::GetMouseButtons() {
  if (m_captured == 0) {
    // Bit by bit this is the same mask that ButtonDown and ButtonUp maintain, so the values 1, 2
    // and 4 have to agree with the button constants passed to them.
    m_mouseButtons = ((::GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0 ? 1u : 0u) |
                     ((::GetAsyncKeyState(VK_MBUTTON) & 0x8000) != 0 ? 2u : 0u) |
                     ((::GetAsyncKeyState(VK_RBUTTON) & 0x8000) != 0 ? 4u : 0u);
  }
  return m_mouseButtons;
}

PXRESULT OSWindow::NotifyTextEditing(std::int32_t editing, std::intptr_t extra) {
  (void)editing;
  (void)extra;
  return S_OK;
}

// ---- Messages ----

LRESULT OSWindow::OnPaint(WPARAM, LPARAM) {
  // Validating is needed even with nothing to draw: an update region left in place would bring
  // WM_PAINT back again and again.
  if (m_rootWindow == nullptr || m_renderer == nullptr || m_renderContext == nullptr) {
    ::ValidateRect(m_hWnd, nullptr);
    return 0;
  }
  // The rectangle is read before validation empties it. Validation comes before the drawing, so
  // that whatever a control invalidates while it draws causes another WM_PAINT instead of being
  // wiped out at the end.
  RECT update{};
  ::GetUpdateRect(m_hWnd, &update, FALSE);
  ::ValidateRect(m_hWnd, nullptr);
  // Held for the frame, and the dirty region is the frame's own: a control
  // may close the window while it draws, and this object goes with it.
  const Watch watch(*this);
  RCPtr<LRootWindow> root = m_rootWindow;
  RCPtr<LRenderer> renderer = m_renderer;
  RCPtr<LRenderContextInfo> context = m_renderContext;
  RectRegion dirty;
  root->TakeDirtyRegion(dirty);
  // The context's region is the framework's dirty area plus what the system asked for; through it
  // the renderer learns of both.
  RectRegion& target = context->GetUpdateRegion();
  target.Clear();
  target.Append(dirty);
  if (update.left < update.right && update.top < update.bottom) {
    target.AddRect({update.left, update.top, update.right, update.bottom});
  }
  renderer->RenderStart(context);
  const RectT<LONG>& viewport = context->GetViewport();
  EdgeRect only{};
  // One rectangle that equals the viewport means a whole frame, and the root window then paints
  // all of it. With an 800 by 600 viewport, an update of the full 800 by 600 takes this path; one
  // of 100 by 100 with little dirty has the root window paint the dirty region alone.
  if (target.GetRectCount() == 1 && target.GetBounds(only) && only.left == viewport.x && only.top == viewport.y &&
      only.right == viewport.x + viewport.width && only.bottom == viewport.y + viewport.height) {
    root->Paint(target);
  } else {
    root->Paint(dirty);
  }
  // The renderer's frame ends also when the window went meanwhile.
  renderer->RenderFinish(context);
  return 0;
}

// Builds a key code from the message and the modifier state and hands it to the root window. No
// member is used after the dispatch, so the callers need no Watch as long as they simply return.
void OSWindow::Key(UINT message, WPARAM virtualKey, LPARAM flags) {
  if (m_rootWindow == nullptr) return;
  const bool pressed = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
  const bool system = message == WM_SYSKEYDOWN || message == WM_SYSKEYUP;
  std::uint32_t modifiers = 0;
  if (Down(VK_SHIFT)) {
    modifiers |= kModifierShift | (Down(VK_LSHIFT) ? kModifierLeftShift : 0u) |
                 (Down(VK_RSHIFT) ? kModifierRightShift : 0u);
  }
  if (Down(VK_CONTROL)) {
    modifiers |= kModifierCtrl | (Down(VK_LCONTROL) ? kModifierLeftCtrl : 0u) |
                 (Down(VK_RCONTROL) ? kModifierRightCtrl : 0u);
  }
  if (Down(VK_LWIN)) modifiers |= kModifierCmd | kModifierLeftCmd;
  if (Down(VK_RWIN)) modifiers |= kModifierCmd | kModifierRightCmd;
  // Alt is taken from the message, not from the key state. F10 pressed alone arrives as a system
  // key with this bit clear, and so is not reported with Alt.
  if ((flags & kKeyContextBit) != 0) {
    modifiers |= kModifierAlt | (Down(VK_LMENU) ? kModifierLeftAlt : 0u) | (Down(VK_RMENU) ? kModifierRightAlt : 0u);
  }
  const std::uint32_t vk = static_cast<std::uint32_t>(virtualKey) & 0xFF;
  KeyCode code;
  if (vk != 0) {
    // A first press gives 0 and an auto-repeated one 1; a release gives 1 whatever its flags are.
    const std::uint8_t repeat = pressed ? ((flags & kKeyPreviousBit) != 0 ? 1 : 0) : 1;
    code = KeyCode::FromVirtualKey(vk, pressed, repeat, modifiers);
  } else {
    // Only modifiers: a normal key message only with Ctrl and Alt both held.
    if (!system && ((modifiers & kModifierCtrl) == 0 || (modifiers & kModifierAlt) == 0)) return;
    code = KeyCode::FromVirtualKey(0, pressed, 0, modifiers);
    code.repeat = 0;
  }
  RCPtr<LRootWindow> root = m_rootWindow;
  root->DispatchKey(LKeyParam::Create(code.code, code.sides, code.repeat, 1));
}

LRESULT OSWindow::OnKeyDown(WPARAM w, LPARAM l) {
  Key(WM_KEYDOWN, w, l);
  return 0;
}
LRESULT OSWindow::OnKeyUp(WPARAM w, LPARAM l) {
  Key(WM_KEYUP, w, l);
  return 0;
}
// The system keys are not passed to Default(), which would turn Alt+F4 into a close command and a
// lone Alt or F10 into menu mode.
LRESULT OSWindow::OnSysKeyDown(WPARAM w, LPARAM l) {
  Key(WM_SYSKEYDOWN, w, l);
  return 0;
}
LRESULT OSWindow::OnSysKeyUp(WPARAM w, LPARAM l) {
  Key(WM_SYSKEYUP, w, l);
  return 0;
}

LRESULT OSWindow::OnChar(WPARAM w, LPARAM l) {
  // Characters typed with a Windows key held are not sent to the controls; they go straight to the
  // default processing.
  if (m_rootWindow != nullptr && !Down(VK_LWIN) && !Down(VK_RWIN)) {
    const std::uint32_t modifiers = (Down(VK_SHIFT) ? kModifierShift : 0u) | (Down(VK_CONTROL) ? kModifierCtrl : 0u) |
                                    ((l & kKeyContextBit) != 0 ? kModifierAlt : 0u);
    const KeyCode code = KeyCode::FromCharacter(static_cast<char16_t>(w), modifiers);
    RCPtr<LRootWindow> root = m_rootWindow;
    const Watch watch(*this);
    root->DispatchKey(LKeyParam::Create(code.code, code.sides, 0, 1));
    if (watch.Gone()) return 0;
  }
  return Default();
}

// Common to presses and double clicks. The position and the button mask are stored before the
// dispatch, so a control that asks for them gets the values of this click. Nothing of the object
// is used after the dispatch; the calling handler's own Watch decides what follows.
void OSWindow::ButtonDown(std::int32_t button, std::int32_t kind, WPARAM flags, LPARAM point) {
  const POINT p = PointOf(point);
  m_lastMouseX = p.x;
  m_lastMouseY = p.y;
  if (m_rootWindow == nullptr || m_rootWindow->GetFocusControl() == nullptr) {
    // The focus gained reaches the controls, which may close the window.
    const Watch watch(*this);
    CWnd::SetFocus();
    if (watch.Gone()) return;
  }
  m_mouseButtons |= static_cast<std::uint32_t>(button);
  if (m_rootWindow == nullptr) return;
  // The press is counted even when OnMouseMove already holds the capture. With no capture yet, the
  // first press takes it and a second button pressed meanwhile only raises the count to 2.
  if (m_pressCount++ == 0 && m_captured == 0) {
    SetCapture();
    m_captured = 1;
  }
  RCPtr<LRootWindow> root = m_rootWindow;
  root->DispatchMouseButton(kind, button, MouseModifiers(flags), {p.x, p.y});
}

void OSWindow::ButtonUp(std::int32_t button, WPARAM flags, LPARAM point) {
  const POINT p = PointOf(point);
  // Cleared before the dispatch, so that the controls see the button as already up.
  m_mouseButtons &= ~static_cast<std::uint32_t>(button);
  m_lastMouseX = p.x;
  m_lastMouseY = p.y;
  if (m_rootWindow == nullptr) return;
  RCPtr<LRootWindow> root = m_rootWindow;
  POINT screen = p;
  CWnd::ClientToScreen(&screen);
  const bool elsewhere = ::WindowFromPoint(screen) != m_hWnd;
  // The last button came up over another window, the end of a drag out of this one, so the capture
  // has to go. The control gets its release before ReleaseCapture, whose WM_CAPTURECHANGED makes
  // OnCaptureChanged report a lost capture. A release over this window keeps the capture for
  // OnMouseMove to manage.
  if (elsewhere && m_mouseButtons == 0 && m_pressCount != 0) {
    m_pressCount = 0;
    m_captured = 0;
    root->DispatchMouseButton(LRootWindow::kMouseRelease, button, MouseModifiers(flags), {p.x, p.y});
    ::ReleaseCapture();
    return;
  }
  root->DispatchMouseButton(LRootWindow::kMouseRelease, button, MouseModifiers(flags), {p.x, p.y});
}

LRESULT OSWindow::OnLButtonDown(WPARAM w, LPARAM l) {
  // The Watch has to exist before the call that may delete this object. The ternary below then
  // avoids Default(), which uses the object. The other button handlers follow the same pattern.
  const Watch watch(*this);
  ButtonDown(kMouseButtonLeft, LRootWindow::kMousePress, w, l);
  return watch.Gone() ? 0 : Default();
}
LRESULT OSWindow::OnLButtonUp(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  ButtonUp(kMouseButtonLeft, w, l);
  return watch.Gone() ? 0 : Default();
}
LRESULT OSWindow::OnLButtonDblClk(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  // The second press of a double click arrives as this message in place of a button-down, so it
  // has to do all that a press does, capture included.
  ButtonDown(kMouseButtonLeft, LRootWindow::kMouseDoubleClick, w, l);
  return watch.Gone() ? 0 : Default();
}
LRESULT OSWindow::OnMButtonDown(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  ButtonDown(kMouseButtonMiddle, LRootWindow::kMousePress, w, l);
  return watch.Gone() ? 0 : Default();
}
LRESULT OSWindow::OnMButtonUp(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  ButtonUp(kMouseButtonMiddle, w, l);
  return watch.Gone() ? 0 : Default();
}
LRESULT OSWindow::OnMButtonDblClk(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  ButtonDown(kMouseButtonMiddle, LRootWindow::kMouseDoubleClick, w, l);
  return watch.Gone() ? 0 : Default();
}
LRESULT OSWindow::OnRButtonDown(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  ButtonDown(kMouseButtonRight, LRootWindow::kMousePress, w, l);
  return watch.Gone() ? 0 : Default();
}
LRESULT OSWindow::OnRButtonUp(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  ButtonUp(kMouseButtonRight, w, l);
  return watch.Gone() ? 0 : Default();
}
LRESULT OSWindow::OnRButtonDblClk(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  ButtonDown(kMouseButtonRight, LRootWindow::kMouseDoubleClick, w, l);
  return watch.Gone() ? 0 : Default();
}

// A press on the title bar or border gives the root window the same notice as a gained focus,
// before the system starts its own move, size or menu handling.
LRESULT OSWindow::OnNcButtonDown(WPARAM, LPARAM) {
  if (m_rootWindow != nullptr) {
    RCPtr<LRootWindow> root = m_rootWindow;
    const Watch watch(*this);
    root->OnNativeFocusGained();
    if (watch.Gone()) return 0;
  }
  return Default();
}

LRESULT OSWindow::OnSizing(WPARAM, LPARAM l) {
  RECT* rect = reinterpret_cast<RECT*>(l);
  // The rectangle belongs to the system's sizing operation: changing it in place is what limits
  // the drag.
  if (rect != nullptr) ConstrainSizingRect(*rect);
  return Default();
}

LRESULT OSWindow::OnSize(WPARAM w, LPARAM l) {
  if (m_rootWindow != nullptr) {
    const LONG width = LOWORD(l);
    const LONG height = HIWORD(l);
    // A minimized window reports a size of 0 by 0. Leaving it out spares the content a layout for
    // that size; the viewport below follows in each case.
    if (w == SIZE_RESTORED || w == SIZE_MAXIMIZED) {
      RCPtr<LRootWindow> root = m_rootWindow;
      const Watch watch(*this);
      root->OnNativeSize({width, height});
      root->SetFullRedraw();
      if (watch.Gone()) return 0;
    }
    if (m_renderContext != nullptr) m_renderContext->SetViewport({0, 0, width, height});
  }
  return Default();
}

LRESULT OSWindow::OnMove(WPARAM, LPARAM) {
  if (m_rootWindow != nullptr) {
    // Parts of a window beyond the work area may have lost their pixels. With a work area ending
    // at 1920, a right edge at 2000 sets the flag, and the next move redraws everything, even if
    // it brings the window back inside. A window still outside then sets the flag again.
    if (m_movedOutside != 0) {
      m_rootWindow->SetFullRedraw();
      m_movedOutside = 0;
    }
    RECT window{};
    CWnd::GetWindowRect(&window);
    const RectT<LONG> work = TheFrameworkApp != nullptr ? TheFrameworkApp->GetWorkArea() : RectT<LONG>{0, 0, 0, 0};
    if (window.left < work.x || window.top < work.y || window.right > work.x + work.width ||
        window.bottom > work.y + work.height) {
      m_movedOutside = 1;
    }
  }
  return Default();
}

LRESULT OSWindow::OnClose(WPARAM, LPARAM) {
  // Saves the placement and deletes this object.
  DestroyWindow();
  return 0;
}

LRESULT OSWindow::OnMouseMove(WPARAM w, LPARAM l) {
  const POINT p = PointOf(l);
  POINT screen = p;
  CWnd::ClientToScreen(&screen);
  RECT client{};
  CWnd::GetClientRect(&client);
  // Possible because the capture also delivers moves over this window's own title bar and border,
  // where client coordinates fall outside the client rectangle.
  const bool overFrame = ::WindowFromPoint(screen) == m_hWnd &&
                         (p.x < client.left || p.y < client.top || p.x >= client.right || p.y >= client.bottom);
  if (m_captured != 0) {
    // A held button keeps the capture, so a drag goes on outside the window. Without one, leaving
    // the client area ends it.
    const bool noButton = (w & (MK_LBUTTON | MK_MBUTTON | MK_RBUTTON)) == 0;
    if (noButton && (::WindowFromPoint(screen) != m_hWnd || overFrame)) {
      // The capture lost reaches the controls, which may close the window.
      m_captured = 0;
      const Watch watch(*this);
      ::ReleaseCapture();
      if (watch.Gone()) return 0;
    }
  } else {
    HWND foreground = ::GetForegroundWindow();
    HWND parent = ::GetParent(m_hWnd);
    // Captures on mere hovering, with no button down. Otherwise the moves would stop at the
    // window's edge and the controls would not learn that the pointer left them.
    if ((parent != nullptr && foreground == parent) || (foreground == m_hWnd && !overFrame)) {
      SetCapture();
      m_captured = 1;
    }
  }
  // Also reached when the capture has just been released: the outside point is still dispatched,
  // which lets the controls see the pointer leave.
  m_lastMouseX = p.x;
  m_lastMouseY = p.y;
  if (m_rootWindow != nullptr) {
    RCPtr<LRootWindow> root = m_rootWindow;
    const Watch watch(*this);
    root->DispatchMouseMove({p.x, p.y}, MouseModifiers(w));
    if (watch.Gone()) return 0;
  }
  return Default();
}

// Gathers wheel movement until a full step of 120 is reached. A fine wheel sending 40 three times
// gives one dispatch, at the third message. A single delta of 300 also gives one dispatch and
// leaves 60 for later, because the loops record that a step happened, not how many.
void OSWindow::Wheel(std::int32_t axis, WPARAM flags, LPARAM point) {
  const std::int32_t delta = GET_WHEEL_DELTA_WPARAM(flags);
  std::int32_t& accumulator = m_wheelAccumulator[axis];
  accumulator += delta;
  bool stepped = false;
  while (accumulator >= WHEEL_DELTA) {
    accumulator -= WHEEL_DELTA;
    stepped = true;
  }
  while (accumulator <= -WHEEL_DELTA) {
    accumulator += WHEEL_DELTA;
    stepped = true;
  }
  if (!stepped) return;
  // Wheel messages carry screen coordinates, unlike the button and move messages.
  POINT p = PointOf(point);
  CWnd::ScreenToClient(&p);
  m_lastMouseX = p.x;
  m_lastMouseY = p.y;
  if (m_rootWindow == nullptr) return;
  // The remainder stays between -119 and 119, so a step can only be completed by a delta of the
  // same sign, and that sign gives the direction. Vertical steps use 0 and 1, horizontal ones 2
  // and 3.
  const std::int32_t direction = axis == 0 ? (delta > 0 ? 1 : 0) : (delta > 0 ? 3 : 2);
  RCPtr<LRootWindow> root = m_rootWindow;
  root->DispatchMouseWheel({p.x, p.y}, MouseModifiers(LOWORD(flags)), direction);
}

LRESULT OSWindow::OnMouseWheel(WPARAM w, LPARAM l) {
  const Watch watch(*this);
  Wheel(0, w, l);
  return watch.Gone() ? 0 : Default();
}

LRESULT OSWindow::OnMouseHWheel(WPARAM w, LPARAM l) {
  // Nothing of this object is used after the dispatch, so no Watch is needed here.
  Wheel(1, w, l);
  return 0;
}

LRESULT OSWindow::OnCaptureChanged(WPARAM, LPARAM l) {
  // The parameter names the window that gains the capture. When it is this one, nothing was lost.
  // The state is reset before the root window hears of it, so a control that asks then gets fresh
  // values.
  if (reinterpret_cast<HWND>(l) != m_hWnd) {
    m_pressCount = 0;
    m_captured = 0;
    if (m_rootWindow != nullptr) {
      RCPtr<LRootWindow> root = m_rootWindow;
      root->OnCaptureLost();
    }
  }
  return 0;
}

LRESULT OSWindow::OnKickIdle(WPARAM, LPARAM l) {
  if (TheFrameworkApp == nullptr) return 0;
  const bool more = TheFrameworkApp->ProcessNotifications(l == 0);
  // The modal loop counts idle passes in the second parameter. Counts 0 and 1 ask for another pass
  // while notifications remain; from 2 on the answer is 0, so the loop waits for a message, which
  // the idle timer supplies.
  return more && l < 2 ? 1 : 0;
}

LRESULT OSWindow::OnSetFocus(WPARAM, LPARAM) {
  if (m_rootWindow != nullptr) {
    RCPtr<LRootWindow> root = m_rootWindow;
    const Watch watch(*this);
    root->OnNativeFocusGained();
    if (watch.Gone()) return 0;
  }
  return Default();
}

LRESULT OSWindow::OnKillFocus(WPARAM, LPARAM) {
  if (m_captured != 0) {
    // Cleared first, because ReleaseCapture sends WM_CAPTURECHANGED before it returns. The
    // controls thus hear of the lost capture before the lost focus.
    m_captured = 0;
    const Watch watch(*this);
    ::ReleaseCapture();
    if (watch.Gone()) return 0;
  }
  if (m_rootWindow != nullptr) {
    RCPtr<LRootWindow> root = m_rootWindow;
    const Watch watch(*this);
    root->OnNativeFocusLost();
    if (watch.Gone()) return 0;
  }
  return Default();
}

LRESULT OSWindow::OnSysCommand(WPARAM w, LPARAM) {
  // The system uses the low four bits of the command itself, so they are masked off before
  // comparing.
  if ((w & 0xFFF0) != SC_CLOSE) return Default();
  // The system never closes a window by itself.
  if (m_rootWindow == nullptr) return 0;
  // Closing the main window is put to the application as a posted request; for other windows the
  // root window decides. Neither path destroys the window here.
  if (IsFirstRootWindow()) {
    GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
  } else {
    RCPtr<LRootWindow> root = m_rootWindow;
    root->OnSystemClose();
  }
  return 0;
}

LRESULT OSWindow::OnCopyData(WPARAM, LPARAM l) {
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
  if (data == nullptr || data->dwData != kCommandLineData) return Default();
  // Any program may send this: the text is read within the block's size,
  // up to its first zero, whatever it holds.
  WString text;
  if (data->lpData != nullptr && data->cbData != 0) {
    const char* bytes = static_cast<const char*>(data->lpData);
    const void* zero = std::memchr(bytes, 0, data->cbData);
    // For the 7 bytes of "abc", a zero and "def" the length is 3; with no zero in the block it is
    // the block's full size.
    const std::size_t length = zero != nullptr ? static_cast<std::size_t>(static_cast<const char*>(zero) - bytes)
                                               : static_cast<std::size_t>(data->cbData);
    // The clamp keeps a block above 2 GB from becoming a negative length in the 32-bit argument.
    text.SetUTF8(bytes, static_cast<std::int32_t>(std::min<std::size_t>(length, 0x7FFFFFFF)));
  }
  // A disabled window, as during a modal loop over it, drops the command line rather than keeping
  // it for later.
  if (IsWindowEnabled() && TheFrameworkApp != nullptr) {
    const Watch watch(*this);
    TheFrameworkApp->ReceiveCommandLine(text);
    if (watch.Gone()) return 0;
  }
  return Default();
}

LRESULT OSWindow::OnDestroyClipboard(WPARAM, LPARAM) {
  // The system sends this message when the clipboard this window owned is emptied, so the data
  // held for it is no longer needed.
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetClipboard() != nullptr) {
    TheFrameworkApp->GetClipboard()->SetData(nullptr);
  }
  return 0;
}

LRESULT OSWindow::OnRenderFormat(WPARAM, LPARAM) { return 0; }

void OSWindow::InvalidateRootWindow() {
  if (m_rootWindow == nullptr) return;
  RCPtr<LRootWindow> root = m_rootWindow;
  const PointT<LONG> size = root->GetClientSize();
  root->InvalidateRect({0, 0, size.x, size.y});
}

LRESULT OSWindow::OnDisplayChange(WPARAM, LPARAM) {
  InvalidateRootWindow();
  return 1;
}

LRESULT OSWindow::OnPowerBroadcast(WPARAM w, LPARAM l) {
  LRESULT answer = 1;
  if (IsFirstRootWindow()) {
    const Watch watch(*this);
    // The first-root-window test has already ruled out a null application. The answer stays in a
    // local, so it can be returned even if the call deleted this object.
    answer = TheFrameworkApp->OnPowerBroadcast(this, static_cast<std::uint32_t>(w));
    (void)l;
    if (watch.Gone()) return answer;
  }
  InvalidateRootWindow();
  return answer;
}

}  // namespace PX
