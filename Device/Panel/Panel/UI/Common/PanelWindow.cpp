/*
 * Hosts one LRootWindow in a native window: it creates the window, its renderer and render
 * context, and passes paint, size and mouse messages on to the root. CreateEx has to succeed
 * before CreateRootWindow, because the renderer is built on the window handle. Messages that
 * arrive while no root exists are answered without one. Closing goes through the application's
 * exit request first, and destroying the window saves its placement and then releases the root,
 * context and renderer. Most of the remaining methods wrap window calls and return E_FAIL when
 * there is no window handle.
 */
#include "PanelWindow.h"

#include <cstring>
#include <string>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/FrameworkApp.h"
#include "Notification/NotificationCenter.h"
#include "StartupSupport.h"
#include "Utilities/Graphics/RectRegion.h"

namespace PX {

namespace {

constexpr UINT_PTR kFrameTimer = 1;
constexpr UINT kFrameMilliseconds = 33;

// A name that is already known is left as it is. No background brush is set, so Windows erases
// nothing itself and the client area's pixels come from the renderer.
void RegisterWindowClass(LPCWSTR name) {
  WNDCLASSW existing{};
  if (GetClassInfoW(nullptr, name, &existing)) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = &AfxWndProc;
  wc.lpszClassName = name;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&wc);
}

// The GET_ macros keep the sign: a low word of 0xFFFF gives x = -1, not 65535, as happens left of
// or above the client area.
PointT<LONG> PointOf(LPARAM lParam) { return {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)}; }

}  // namespace

BEGIN_MESSAGE_MAP(PanelWindow, CWnd)
ON_MESSAGE(WM_PAINT, OnPaint)
ON_MESSAGE(WM_CLOSE, OnClose)
ON_MESSAGE(WM_DESTROY, OnDestroy)
ON_MESSAGE(WM_SIZE, OnSize)
ON_MESSAGE(WM_COPYDATA, OnCopyData)
ON_MESSAGE(WM_TIMER, OnTimer)
ON_MESSAGE(WM_MOUSEMOVE, OnMouseMove)
ON_MESSAGE(WM_LBUTTONDOWN, OnLButtonDown)
ON_MESSAGE(WM_LBUTTONUP, OnLButtonUp)
END_MESSAGE_MAP()

PanelWindow::~PanelWindow() {
  // Destroying the window here, while the object is still a PanelWindow, lets WM_DESTROY reach
  // OnDestroy. The release below then finds no root, and matters only when there was no window
  // left to destroy.
  if (m_hWnd != nullptr) DestroyWindow();
  ReleaseRootWindow();
}

BOOL PanelWindow::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                           int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) {
  RegisterWindowClass(lpszClassName);
  if (!CWnd::CreateEx(dwExStyle, lpszClassName, lpszWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent, nIDorHMenu,
                      lpParam)) {
    return FALSE;
  }
  // One tick about every 33 ms, roughly 30 a second, until OnDestroy stops it.
  SetTimer(kFrameTimer, kFrameMilliseconds, nullptr);
  return TRUE;
}

PXRESULT PanelWindow::CreateRootWindow(std::int32_t rendererType) {
  if (m_hWnd == nullptr || TheFrameworkApp == nullptr) return E_FAIL;
  RECT client{};
  CWnd::GetClientRect(&client);
  const RectT<LONG> rect{0, 0, client.right - client.left, client.bottom - client.top};
  m_renderer = LRenderer::Create(rendererType, rect, m_hWnd);
  if (m_renderer == nullptr) return E_FAIL;
  const PXRESULT context = m_renderer->InitRenderContextInfo(rect, m_hWnd, false, m_context);
  if (FAILED(context)) return context;
  // The application gets its own reference to the root, so ReleaseRootWindow has to take it out
  // again.
  m_root = RCPtr<LRootWindow>(new LRootWindow(m_renderer, this));
  TheFrameworkApp->AddRootWindow(m_root);
  return S_OK;
}

// The limits apply to the client area, while rect is the outer window, so the frame is subtracted
// first and added back after. With a 16 by 39 frame, a 416 by 339 rect is tested as 400 by 300; if
// the root makes that 500 by 300, the rect becomes 516 by 339. Left and top stay, right and bottom
// move.
void PanelWindow::ConstrainSizingRect(RECT& rect) {
  if (m_root == nullptr || m_hWnd == nullptr) return;
  // The frame around the client area.
  RECT frame{0, 0, 0, 0};
  AdjustWindowRectEx(&frame, GetStyle(), FALSE, GetExStyle());
  const LONG frameWidth = frame.right - frame.left;
  const LONG frameHeight = frame.bottom - frame.top;
  PointT<LONG> size{rect.right - rect.left - frameWidth, rect.bottom - rect.top - frameHeight};
  if (m_root->ConstrainClientSize(size)) {
    rect.right = rect.left + size.x + frameWidth;
    rect.bottom = rect.top + size.y + frameHeight;
  }
}

void PanelWindow::ReleaseRootWindow() {
  if (m_root == nullptr) return;
  // The local reference keeps the root alive through both calls below, even after the application
  // drops its own.
  RCPtr<LRootWindow> root = std::move(m_root);
  if (TheFrameworkApp != nullptr) TheFrameworkApp->RemoveRootWindow(root);
  root->ReleaseCircularReferences();
  m_context = nullptr;
  m_renderer = nullptr;
}

LRESULT PanelWindow::OnPaint(WPARAM, LPARAM) {
  PAINTSTRUCT paint{};
  // BeginPaint and EndPaint run even with nothing to draw: without them the update region stays
  // invalid and Windows keeps sending WM_PAINT.
  BeginPaint(m_hWnd, &paint);
  if (m_root != nullptr && m_renderer != nullptr && m_context != nullptr) {
    RectRegion region;
    // What the root marked dirty and what Windows asks for go into one region, which both the
    // context and the root's Paint receive.
    m_root->TakeDirtyRegion(region);
    region.AddRect({paint.rcPaint.left, paint.rcPaint.top, paint.rcPaint.right, paint.rcPaint.bottom});
    m_context->GetUpdateRegion().Append(region);
    m_renderer->RenderStart(m_context);
    m_root->Paint(region);
    m_renderer->RenderFinish(m_context);
  }
  EndPaint(m_hWnd, &paint);
  return 0;
}

LRESULT PanelWindow::OnClose(WPARAM, LPARAM) {
  if (TheFrameworkApp != nullptr && !TheFrameworkApp->IsExiting()) {
    // Until the application is exiting, a close is only a request: returning 0 keeps the window
    // open. Once it is exiting, the default handling destroys the window.
    GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
    return 0;
  }
  return Default();
}

LRESULT PanelWindow::OnDestroy(WPARAM, LPARAM) {
  KillTimer(kFrameTimer);
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  // The handle is still valid during WM_DESTROY, so the placement can be read here. It is stored
  // under the window class name, so windows of the same class share one entry.
  if (CWinApp* app = AfxGetApp(); app != nullptr && GetWindowPlacement(&placement)) {
    app->WriteProfileBinary(GetWindowClassName().GetData(), u"WP", reinterpret_cast<LPBYTE>(&placement),
                            sizeof placement);
  }
  ReleaseRootWindow();
  return Default();
}

LRESULT PanelWindow::OnSize(WPARAM, LPARAM lParam) {
  const LONG width = LOWORD(static_cast<ULONG_PTR>(lParam));
  const LONG height = HIWORD(static_cast<ULONG_PTR>(lParam));
  if (m_context != nullptr) m_context->SetViewport({0, 0, width, height});
  // A size that arrives before the root exists is not lost, since CreateRootWindow reads the
  // client area itself.
  if (m_root != nullptr) m_root->OnNativeSize({width, height});
  return Default();
}

LRESULT PanelWindow::OnCopyData(WPARAM, LPARAM lParam) {
  const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  // FALSE tells the sender that the block was not taken.
  if (copy == nullptr || copy->dwData != kCommandLineCopyId || TheFrameworkApp == nullptr) return FALSE;
  // The text is the sender's: it ends at its zero or at the block's end,
  // whichever comes first.
  const char* bytes = static_cast<const char*>(copy->lpData);
  std::string text;
  if (bytes != nullptr && copy->cbData != 0) {
    const void* zero = std::memchr(bytes, 0, copy->cbData);
    // A block of 5 bytes "ab", zero, "cd" gives "ab"; one without a zero is taken whole, and the
    // string adds the terminator that the conversion below needs.
    text.assign(bytes, zero != nullptr ? static_cast<const char*>(zero) - bytes : copy->cbData);
  }
  TheFrameworkApp->ReceiveCommandLine(WString(NString(text.c_str())));
  return TRUE;
}

LRESULT PanelWindow::OnTimer(WPARAM wParam, LPARAM) {
  if (wParam == kFrameTimer) return 0;
  return Default();
}

LRESULT PanelWindow::OnMouseMove(WPARAM, LPARAM lParam) {
  if (m_root != nullptr) m_root->DispatchMouseMove(PointOf(lParam), GetKeyModifiers());
  return 0;
}

LRESULT PanelWindow::OnLButtonDown(WPARAM, LPARAM lParam) {
  if (m_root != nullptr) m_root->DispatchMouseButton(0, 1, GetKeyModifiers(), PointOf(lParam));
  return 0;
}

LRESULT PanelWindow::OnLButtonUp(WPARAM, LPARAM lParam) {
  if (m_root != nullptr) m_root->DispatchMouseButton(1, 1, GetKeyModifiers(), PointOf(lParam));
  return 0;
}

PXRESULT PanelWindow::SetTitle(const WString& title) {
  if (m_hWnd == nullptr) return E_FAIL;
  SetWindowText(title.GetData());
  return S_OK;
}

PXRESULT PanelWindow::Invalidate() {
  if (m_hWnd == nullptr) return E_FAIL;
  CWnd::Invalidate(TRUE);
  return S_OK;
}

PXRESULT PanelWindow::InvalidateRect(const RectT<LONG>& rect) {
  if (m_hWnd == nullptr) return E_FAIL;
  // From position and size to edges: {10, 20, 100, 50} becomes 10, 20, 110, 70, with right and
  // bottom exclusive.
  const RECT r{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
  CWnd::InvalidateRect(&r, FALSE);
  return S_OK;
}

PXRESULT PanelWindow::GetClientRect(RectT<LONG>& out) {
  if (m_hWnd == nullptr) return E_FAIL;
  RECT r{};
  CWnd::GetClientRect(&r);
  // An inverted rectangle leaves out untouched but still returns S_OK.
  if (r.right < r.left || r.bottom < r.top) return S_OK;
  out = {0, 0, r.right - r.left, r.bottom - r.top};
  return S_OK;
}

PXRESULT PanelWindow::ScreenToClient(PointT<LONG>& out, const PointT<LONG>& point) {
  // The point is copied before out is written, so both arguments may be the same object.
  POINT p{point.x, point.y};
  if (m_hWnd == nullptr) return E_FAIL;
  CWnd::ScreenToClient(&p);
  out = {p.x, p.y};
  return S_OK;
}

PXRESULT PanelWindow::ClientToScreen(PointT<LONG>& out, const PointT<LONG>& point) {
  POINT p{point.x, point.y};
  if (m_hWnd == nullptr) return E_FAIL;
  CWnd::ClientToScreen(&p);
  out = {p.x, p.y};
  return S_OK;
}

// The rect is relative to the present client origin, so {0, 0, w, h} resizes without moving the
// client area. With that origin at 100, 100 on screen, {0, 0, 400, 300} becomes 100, 100, 500,
// 400, and is then widened by the frame because MoveWindow takes the outer rectangle.
PXRESULT PanelWindow::SetClientRect(const RectT<LONG>& rect) {
  if (m_hWnd == nullptr) return E_FAIL;
  POINT origin{0, 0};
  CWnd::ClientToScreen(&origin);
  RECT r{origin.x + rect.x, origin.y + rect.y, origin.x + rect.x + rect.width, origin.y + rect.y + rect.height};
  AdjustWindowRectEx(&r, GetStyle(), FALSE, GetExStyle());
  MoveWindow(r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
  return S_OK;
}

bool PanelWindow::ShowWindow(std::int32_t command) { return m_hWnd != nullptr && CWnd::ShowWindow(command) != FALSE; }

PXRESULT PanelWindow::UpdateNow() {
  if (m_hWnd == nullptr) return E_FAIL;
  // RDW_UPDATENOW makes OnPaint run for the whole client area before this call returns.
  return RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW) ? S_OK : E_FAIL;
}

PXRESULT PanelWindow::BringToTop() {
  if (m_hWnd == nullptr) return E_FAIL;
  return CWnd::BringWindowToTop() ? S_OK : E_FAIL;
}

PXRESULT PanelWindow::SetTopMost(bool topMost) {
  if (m_hWnd == nullptr) return E_FAIL;
  return SetWindowPos(topMost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE) ? S_OK : E_FAIL;
}

PXRESULT PanelWindow::EndModal(std::int32_t result) {
  if (m_hWnd == nullptr) return E_FAIL;
  // A modal window only leaves its loop, and result becomes what RunModalLoop returns. Otherwise
  // the window is destroyed and result goes unused.
  if (IsModal()) {
    EndModalLoop(result);
  } else {
    DestroyWindow();
  }
  return S_OK;
}

std::int32_t PanelWindow::RunModalLoop() { return CWnd::RunModalLoop(0); }

bool PanelWindow::IsActive() { return m_hWnd != nullptr && GetActiveWindow() == m_hWnd; }

bool PanelWindow::HasFocus() { return m_hWnd != nullptr && GetFocus() == m_hWnd; }

PXRESULT PanelWindow::SetFocus() {
  if (m_hWnd == nullptr) return E_FAIL;
  CWnd::SetFocus();
  return S_OK;
}

// Returns the cursor recorded by the previous call, not the one on screen. Null is recorded as
// null but shows the arrow.
HCURSOR PanelWindow::SetCursor(HCURSOR cursor) {
  const HCURSOR previous = m_cursor;
  m_cursor = cursor;
  ::SetCursor(cursor != nullptr ? cursor : LoadCursorW(nullptr, IDC_ARROW));
  return previous;
}

PXRESULT PanelWindow::GetMousePosition(PointT<LONG>& out) {
  POINT p{};
  if (m_hWnd == nullptr || !GetCursorPos(&p)) return E_FAIL;
  CWnd::ScreenToClient(&p);
  out = {p.x, p.y};
  return S_OK;
}

// Bits: 1 left, 2 middle, 4 right, so left and right together give 5. GetKeyState follows the
// messages this thread has taken from its queue, so the answer matches the message being handled.
std::uint32_t PanelWindow::GetMouseButtons() {
  auto down = [](int key) { return (GetKeyState(key) & 0x8000) != 0; };
  return (down(VK_LBUTTON) ? 1u : 0u) | (down(VK_MBUTTON) ? 2u : 0u) | (down(VK_RBUTTON) ? 4u : 0u);
}

PXRESULT PanelWindow::NotifyTextEditing(std::int32_t, std::intptr_t) { return S_OK; }

}  // namespace PX
