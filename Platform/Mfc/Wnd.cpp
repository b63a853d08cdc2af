// Window objects: attaching them to windows, the message map dispatch and
// the modal loop.
#include <mutex>
#include <unordered_map>

#include "afxwin.h"

namespace {

// The objects attached to windows, by window.
struct Attached {
  std::mutex lock;
  std::unordered_map<HWND, CWnd*> windows;
};

Attached& TheAttached() {
  static auto* attached = new Attached;  // windows may be destroyed during exit
  return *attached;
}

// The object whose CreateEx runs on this thread, for the messages of the
// window's creation.
thread_local CWnd* creating = nullptr;

// An owner enabled again after a modal loop that kept the activation (the
// loop's window never took it) lost the keyboard when it was disabled: it
// has it back.
void GiveBackTheKeyboard(HWND owner) {
  if (::GetActiveWindow() == owner && ::GetFocus() == nullptr) ::SetFocus(owner);
}

}  // namespace

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
  if (hWnd == nullptr) return nullptr;
  Attached& attached = TheAttached();
  std::lock_guard hold(attached.lock);
  const auto it = attached.windows.find(hWnd);
  return it != attached.windows.end() ? it->second : nullptr;
}

void CWnd::Attach(HWND hWnd, WNDPROC previous) {
  m_hWnd = hWnd;
  m_previousProc = previous;
  Attached& attached = TheAttached();
  std::lock_guard hold(attached.lock);
  attached.windows[hWnd] = this;
}

void CWnd::Detach() {
  if (m_hWnd == nullptr) return;
  {
    Attached& attached = TheAttached();
    std::lock_guard hold(attached.lock);
    attached.windows.erase(m_hWnd);
  }
  m_hWnd = nullptr;
}

CWnd::~CWnd() {
  // Dispatches still on the stack must not touch the object when they return.
  for (DispatchFrame* frame = m_frames; frame != nullptr; frame = frame->outer) frame->gone = true;
  HWND window = m_hWnd;
  if (window == nullptr) return;
  // The object's handlers are gone: the window's last messages go to the
  // procedure it had before.
  const WNDPROC previous = m_previousProc;
  Detach();
  if (::IsWindow(window)) {
    if (reinterpret_cast<WNDPROC>(::GetWindowLongPtrW(window, GWLP_WNDPROC)) == &AfxWndProc) {
      ::SetWindowLongPtrW(window, GWLP_WNDPROC,
                          reinterpret_cast<LONG_PTR>(previous != nullptr ? previous : &DefWindowProcW));
    }
    ::DestroyWindow(window);
  }
}

BOOL CWnd::PreCreateWindow(CREATESTRUCTW&) { return TRUE; }

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCWSTR lpszClassName, LPCWSTR lpszWindowName, DWORD dwStyle, int x, int y,
                    int nWidth, int nHeight, HWND hWndParent, HMENU nIDorHMenu, LPVOID lpParam) {
  if (m_hWnd != nullptr) return FALSE;
  CWinApp* app = AfxGetApp();
  CREATESTRUCTW cs{lpParam, app != nullptr ? app->m_hInstance : nullptr, nIDorHMenu, hWndParent, nHeight, nWidth,
                   y, x, static_cast<LONG>(dwStyle), lpszWindowName, lpszClassName, dwExStyle};
  if (!PreCreateWindow(cs)) return FALSE;
  CWnd* const outer = creating;
  creating = this;
  HWND window = ::CreateWindowExW(cs.dwExStyle, cs.lpszClass, cs.lpszName, static_cast<DWORD>(cs.style), cs.x,
                                  cs.y, cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
  creating = outer;
  if (window == nullptr) {
    Detach();  // a window that failed in WM_CREATE may have been attached
    return FALSE;
  }
  if (m_hWnd == nullptr) {
    // The class has a procedure of its own: subclass the window.
    const auto previous = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    Attach(window, previous);
  }
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  HWND window = m_hWnd;
  // The object may be gone when this returns (PostNcDestroy).
  return window != nullptr ? ::DestroyWindow(window) : FALSE;
}

void CWnd::PostNcDestroy() {}

const AFX_MSGMAP* CWnd::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

const AFX_MSGMAP* CWnd::GetMessageMap() const { return GetThisMessageMap(); }

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr; map = map->base != nullptr ? map->base() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* entry = map->entries; entry->handler != nullptr; ++entry) {
      if (entry->message == message) {
        return (this->*entry->handler)(wParam, lParam);
      }
    }
  }
  return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_previousProc != nullptr && m_previousProc != &AfxWndProc) {
    return ::CallWindowProcW(m_previousProc, m_hWnd, message, wParam, lParam);
  }
  return ::DefWindowProcW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() { return DefWindowProc(m_current.message, m_current.wParam, m_current.lParam); }

LRESULT CWnd::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
  // A handler may destroy the window, whose object may delete itself in a
  // nested dispatch: then nothing of it is used on the way out.
  DispatchFrame frame(*this);
  m_current = Current{message, wParam, lParam};
  const LRESULT result = WindowProc(message, wParam, lParam);
  if (frame.gone) return result;
  frame.Leave();
  if (message == WM_NCDESTROY) {
    // The window is gone: let the object go, then tell it (it may delete
    // itself, so nothing of it is used after).
    Detach();
    PostNcDestroy();
  }
  return result;
}

LRESULT AfxWndProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  CWnd* window = CWnd::FromHandlePermanent(hWnd);
  if (window == nullptr && creating != nullptr && creating->m_hWnd == nullptr) {
    window = creating;
    window->Attach(hWnd, &DefWindowProcW);
  }
  if (window == nullptr) return ::DefWindowProcW(hWnd, message, wParam, lParam);
  return window->Dispatch(message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// The modal loop.

BOOL CWnd::ContinueModal() { return (m_nFlags & WF_CONTINUEMODAL) != 0; }

void CWnd::EndModalLoop(int nResult) {
  m_nModalResult = nResult;
  if ((m_nFlags & WF_CONTINUEMODAL) != 0 && (m_nFlags & WF_MODALLOOP) != 0) {
    // The loop may be ended from its idle pass, after which it would wait
    // for a message: this one wakes it.
    PostMessage(WM_NULL);
  }
  m_nFlags &= ~WF_CONTINUEMODAL;
}

void CWnd::BeginModalState() {}

void CWnd::EndModalState() {}

int CWnd::RunModalLoop(DWORD dwFlags) {
  HWND window = m_hWnd;
  if (window == nullptr) return -1;
  HWND owner = ::GetParent(window);
  // A message handled in the loop may destroy the window (a WM_CLOSE from
  // any program, its owner going), and its object may delete itself then:
  // the loop ends with -1, touching nothing of the object that is gone.
  DispatchFrame frame(*this);
  // What the loop sets is undone on every way out: an exception out of a
  // handler of a message it dispatched leaves no flag set and no owner
  // disabled.
  struct Restore {
    CWnd* self;
    const DispatchFrame& frame;
    HWND owner;
    bool enableOwner = false;
    ~Restore() {
      if (!frame.gone) self->m_nFlags &= ~(WF_MODALLOOP | WF_CONTINUEMODAL);
      if (enableOwner && ::IsWindow(owner)) {
        ::EnableWindow(owner, TRUE);
        GiveBackTheKeyboard(owner);
      }
    }
  } restore{this, frame, owner};
  restore.enableOwner = owner != nullptr && ::IsWindowEnabled(owner);
  if (restore.enableOwner) ::EnableWindow(owner, FALSE);
  const auto windowGone = [&] { return frame.gone || !::IsWindow(window); };
  bool showOnIdle = (dwFlags & MLF_SHOWONIDLE) != 0 && (GetStyle() & WS_VISIBLE) == 0;
  const auto show = [&] {
    if (showOnIdle) {
      ShowWindow(SW_SHOWNORMAL);
      UpdateWindow();
      showOnIdle = false;
    }
  };
  bool idle = true;
  LONG idleCount = 0;
  m_nFlags |= WF_MODALLOOP | WF_CONTINUEMODAL;
  CWinApp* app = AfxGetApp();
  MSG msg{};
  int result = -1;
  bool quit = false;
  bool gone = false;
  for (;;) {
    while (idle && !::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      show();
      if ((dwFlags & MLF_NOIDLEMSG) == 0 && owner != nullptr && idleCount == 0) {
        ::SendMessageW(owner, WM_ENTERIDLE, MSGF_DIALOGBOX, reinterpret_cast<LPARAM>(window));
      }
      const bool kicked = (dwFlags & MLF_NOKICKIDLE) == 0 &&
                          ::SendMessageW(window, WM_KICKIDLE, MSGF_DIALOGBOX, static_cast<LPARAM>(idleCount++)) != 0;
      if (windowGone()) break;
      if (!kicked) idle = false;
    }
    if (windowGone()) {
      gone = true;
      break;
    }
    if (!::GetMessageW(&msg, nullptr, 0, 0)) {
      // The program is quitting: the outer pump must see the quit too.
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      quit = true;
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
    if (frame.gone) {
      gone = true;
      break;
    }
    if (!ContinueModal()) {
      result = m_nModalResult;
      break;
    }
    if (!::IsWindow(window)) {
      gone = true;
      break;
    }
    if (msg.message == WM_SYSTIMER || msg.message == WM_SYSKEYDOWN) show();
    if (app != nullptr ? app->IsIdleMessage(&msg) : msg.message != WM_PAINT && msg.message != WM_SYSTIMER) {
      idle = true;
      idleCount = 0;
    }
  }
  if (restore.enableOwner && ::IsWindow(owner)) {
    restore.enableOwner = false;
    ::EnableWindow(owner, TRUE);
    // A window destroyed in the loop went while its owner was disabled, so
    // the activation passed the owner by: it takes it back unless another
    // window took it.
    if (gone && ::GetActiveWindow() == nullptr && ::IsWindowVisible(owner)) ::SetActiveWindow(owner);
    GiveBackTheKeyboard(owner);
  }
  return quit || gone ? -1 : result;
}
