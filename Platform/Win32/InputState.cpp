// Activation, focus, capture, key state, the pointer and cursors.
#include <algorithm>
#include <map>

#include "Handles.h"
#include "LibLoaderApi.h"
#include "UserInternal.h"
#include "WinError.h"

namespace Win32User {
namespace {

// Whether hwnd is `root` or one of its descendants (lock held).
bool Within(HWND hwnd, HWND root) {
  // Climbs parent links but stops at the first top-level window, whose parent field holds its
  // owner instead: a dialog is not within the window that owns it.
  for (Window* w = FindLocked(hwnd); w != nullptr; w = w->IsChild() ? FindLocked(w->parent) : nullptr) {
    if (w->handle == root) return true;
    if (!w->IsChild()) break;
  }
  return false;
}

bool DisabledLocked(Window* w) {
  for (; w != nullptr; w = w->IsChild() ? FindLocked(w->parent) : nullptr) {
    if (w->style & WS_DISABLED) return true;
    if (!w->IsChild()) break;
  }
  return false;
}

// Handles made up for loaded cursors and icons; no image is kept with them. Entries are not
// removed, so the same module and number keep giving the same handle. Guarded by UserLock.
struct Cursors {
  // Handle to (module, number); a system cursor's module is null.
  std::map<HCURSOR, std::pair<HINSTANCE, int>> byHandle;
  std::map<std::pair<HINSTANCE, int>, HCURSOR> byNumber;
  // A module's icons by number: handles of the same range, never a cursor's.
  std::map<std::pair<HINSTANCE, int>, HICON> iconsByNumber;
  // Raised by 0x10 before use, so the first handle given out is 0x20010.
  std::uintptr_t next = 0x20000;
};

Cursors& TheCursors() {
  static auto* cursors = new Cursors;
  return *cursors;
}

// Whether a window `owner` owns, or one owned through its owned windows, is
// an enabled window not shown yet: a modal window its loop shows at its
// first idle pass (lock held).
bool OwnsWindowToCome(HWND owner) {
  // The list grows while it is walked, level by level, hence the index in place of an iterator. At
  // most 64 owners are looked at, which also ends the walk should ownership form a ring.
  std::vector<HWND> owners{owner};
  for (std::size_t i = 0; i < owners.size() && i < 64; ++i) {
    for (const auto& w : AllWindows()) {
      if (w->IsChild() || w->parent != owners[i] || w->destroying || w->destroyed) continue;
      if (!w->visible && !(w->style & WS_DISABLED)) return true;
      owners.push_back(w->handle);
    }
  }
  return false;
}

constexpr int kSystemCursors[] = {32512, 32513, 32514, 32515, 32516, 32642, 32643,
                                  32644, 32645, 32646, 32648, 32649, 32650, 32651};

}  // namespace

InputState& Input() {
  static auto* state = new InputState;
  return *state;
}

// State changes under the lock, and the messages go out after it is released, since the window
// procedures that get them may call back into these functions, move the focus or destroy windows.
// The focus is therefore read again afterwards. A null hwnd leaves no window active.
void Activate(HWND hwnd, WORD how) {
  HWND old;
  bool oldIconic = false, newIconic = false;
  {
    std::lock_guard guard(UserLock());
    InputState& input = Input();
    if (hwnd != nullptr) {
      Window* w = TopLevelOf(FindLocked(hwnd));
      if (w == nullptr) return;
      hwnd = w->handle;
      newIconic = w->iconic;
      std::vector<HWND>& order = TopLevelOrder();
      // Raising the window and noting it as its owner's last popup come before the check for an
      // unchanged active window, so both happen even when no message is sent.
      std::erase(order, hwnd);
      order.insert(order.begin(), hwnd);
      if (Window* owner = FindLocked(w->parent)) owner->lastActivePopup = hwnd;
    }
    old = input.active;
    if (old == hwnd) return;
    if (Window* o = FindLocked(old)) oldIconic = o->iconic;
    input.active = hwnd;
    input.foreground = hwnd;
  }
  // The old window is told first, then the new one; it may be gone by now, hence IsWindow. The
  // high word of WM_ACTIVATE's wParam tells whether the window is minimised.
  if (old != nullptr && IsWindow(old)) {
    SendMessageW(old, WM_NCACTIVATE, FALSE, 0);
    SendMessageW(old, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, oldIconic), reinterpret_cast<LPARAM>(hwnd));
  }
  if (hwnd != nullptr) {
    SendMessageW(hwnd, WM_NCACTIVATE, TRUE, 0);
    SendMessageW(hwnd, WM_ACTIVATE, MAKEWPARAM(how, newIconic), reinterpret_cast<LPARAM>(old));
  }
  // A focus left in a window that is no longer active goes.
  bool dropFocus;
  {
    // Read after the messages: a WM_ACTIVATE handler may already have put the focus inside the new
    // window, and then it stays.
    std::lock_guard guard(UserLock());
    const HWND focus = Input().focus;
    dropFocus = focus != nullptr && (hwnd == nullptr || !Within(focus, hwnd));
  }
  if (dropFocus) SetFocus(nullptr);
  if (Win32Window::Backend* backend = Backend()) backend->WindowActivated(hwnd);
}

// Returns the window chosen for activation, or null when no enabled one was found. With A disabled
// and owning B, also disabled, which owns C, a click on A activates C if C is enabled, both popups
// are visible and each is its owner's last active one.
HWND ActivateByInput(HWND hwnd, WORD how) {
  HWND target = nullptr;
  bool alreadyActive = false;
  {
    std::lock_guard guard(UserLock());
    Window* w = TopLevelOf(FindLocked(hwnd));
    // A disabled window (the owner of a modal window) is not activated: its
    // last active popup is, followed down while that one is disabled too (a
    // modal window that opened one of its own).
    for (int depth = 0; w != nullptr && (w->style & WS_DISABLED) && depth < 64; ++depth) {
      // The recorded popup can be out of date, so it counts if it is still owned by w, visible and
      // not being destroyed; otherwise the search ends with null.
      Window* popup = FindLocked(w->lastActivePopup);
      w = popup != nullptr && popup->parent == w->handle && popup->visible && !popup->destroying ? popup : nullptr;
    }
    if (w == nullptr || (w->style & WS_DISABLED)) return nullptr;
    target = w->handle;
    // Read before Activate, which returns early for the window already active and then tells the
    // backend nothing; the call below makes up for that.
    alreadyActive = Input().active == target;
  }
  Activate(target, how);
  if (alreadyActive && target != hwnd) {
    // The display gave the keyboard to the owner: it goes back to the modal window.
    if (Win32Window::Backend* backend = Backend()) backend->WindowActivated(target);
  }
  return target;
}

// Takes capture, activation and focus away from a window about to go. It has to run while the
// window and its children can still be found, as Within looks up each link by handle.
void WindowGoing(HWND hwnd) {
  HWND capture = nullptr, next = nullptr;
  bool focusGoes = false, wasActive = false;
  {
    std::lock_guard guard(UserLock());
    InputState& input = Input();
    if (input.capture != nullptr && Within(input.capture, hwnd)) capture = input.capture;
    focusGoes = input.focus != nullptr && Within(input.focus, hwnd);
    wasActive = input.active == hwnd;
    if (wasActive) {
      for (HWND h : TopLevelOrder()) {
        Window* w = FindLocked(h);
        if (h != hwnd && w != nullptr && w->visible && !w->iconic && !w->destroying && !(w->style & WS_DISABLED)) {
          next = h;
          break;
        }
      }
    }
  }
  if (capture != nullptr) ReleaseCapture();
  if (wasActive) Activate(next, WA_ACTIVE);
  if (focusGoes) {
    // Activate may have dropped this focus already, or a handler may have moved it elsewhere;
    // checking again keeps such a new focus from being cleared.
    bool stillThere;
    {
      std::lock_guard guard(UserLock());
      stillThere = Input().focus != nullptr && Within(Input().focus, hwnd);
    }
    if (stillThere) SetFocus(nullptr);
  }
}

}  // namespace Win32User

using namespace Win32User;

HWND SetActiveWindow(HWND hWnd) {
  HWND old;
  {
    std::lock_guard guard(UserLock());
    old = Input().active;
    if (hWnd != nullptr && FindLocked(hWnd) == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  Activate(hWnd, WA_ACTIVE);
  return old;
}

HWND GetActiveWindow() {
  std::lock_guard guard(UserLock());
  return Input().active;
}

BOOL SetForegroundWindow(HWND hWnd) {
  if (IsRemoteHandle(hWnd)) return RemoteBringToTop(hWnd, true);
  if (!IsWindow(hWnd)) return FALSE;
  // A window disabled under a message box or dialog of its own comes forward
  // with that box active, which has the keyboard.
  HWND target = ActivateByInput(hWnd, WA_ACTIVE);
  if (target == nullptr) {
    // Disabled under a modal window not shown yet: it comes forward, and
    // that window takes the activation when it shows.
    {
      std::lock_guard guard(UserLock());
      Window* top = TopLevelOf(FindLocked(hWnd));
      if (top == nullptr || !top->visible || !OwnsWindowToCome(top->handle)) return FALSE;
      target = top->handle;
    }
    // SWP_NOACTIVATE, as the window is disabled and must not take the activation from the one
    // still to come.
    SetWindowPos(target, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
  std::lock_guard guard(UserLock());
  Input().foreground = target;
  return TRUE;
}

HWND GetForegroundWindow() {
  std::lock_guard guard(UserLock());
  return Input().foreground;
}

BOOL BringWindowToTop(HWND hWnd) {
  if (IsRemoteHandle(hWnd)) return RemoteBringToTop(hWnd, false);
  return SetWindowPos(hWnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

HWND GetLastActivePopup(HWND hWnd) {
  if (IsRemoteHandle(hWnd)) return RemoteLastActivePopup(hWnd);
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return nullptr;
  Window* popup = FindLocked(w->lastActivePopup);
  return popup != nullptr && popup->parent == hWnd && popup->visible ? popup->handle : hWnd;
}

// Returns the window that had the focus before, or null on failure: an unknown handle sets the
// last error here, a disabled window does not. Asking for the window that has it already sends
// nothing.
HWND SetFocus(HWND hWnd) {
  HWND old;
  if (hWnd == nullptr) {
    {
      std::lock_guard guard(UserLock());
      old = Input().focus;
      Input().focus = nullptr;
    }
    if (old != nullptr) SendMessageW(old, WM_KILLFOCUS, 0, 0);
    return old;
  }
  HWND top;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    if (DisabledLocked(w)) return nullptr;
    if (Input().focus == hWnd) return hWnd;
    top = TopLevelOf(w)->handle;
    if (Input().active == top) top = nullptr;
  }
  if (top != nullptr) Activate(top, WA_ACTIVE);
  {
    std::lock_guard guard(UserLock());
    // Activate sent messages, and a handler may have set this very focus or destroyed hWnd; in
    // both cases there is nothing left to send.
    old = Input().focus;
    if (old == hWnd || FindLocked(hWnd) == nullptr) return old;
    Input().focus = hWnd;
  }
  if (old != nullptr) SendMessageW(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0);
  SendMessageW(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND GetFocus() {
  std::lock_guard guard(UserLock());
  return Input().focus;
}

HWND SetCapture(HWND hWnd) {
  HWND old;
  {
    std::lock_guard guard(UserLock());
    if (FindLocked(hWnd) == nullptr) return nullptr;
    old = Input().capture;
    Input().capture = hWnd;
  }
  if (old != nullptr && old != hWnd) SendMessageW(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hWnd));
  return old;
}

// Succeeds with no capture as well. The field is cleared before the message, so a handler that
// releases again sends no second one.
BOOL ReleaseCapture() {
  HWND old;
  {
    std::lock_guard guard(UserLock());
    old = Input().capture;
    Input().capture = nullptr;
  }
  if (old != nullptr) SendMessageW(old, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() {
  std::lock_guard guard(UserLock());
  return Input().capture;
}

// Reads the calling thread's own key table, while GetAsyncKeyState reads the shared one that input
// changes at once. State 0x81, down and toggled, gives 0xFF81, negative as a SHORT; 0x01 gives 1.
SHORT GetKeyState(int nVirtKey) {
  ThreadQueue& q = CurrentQueue();
  std::lock_guard guard(UserLock());
  const std::uint8_t state = q.keyState[nVirtKey & 0xFF];
  return static_cast<SHORT>(((state & 0x80) ? 0xFF80 : 0) | (state & 0x01));
}

SHORT GetAsyncKeyState(int vKey) {
  std::lock_guard guard(UserLock());
  return static_cast<SHORT>((Input().asyncKeys[vKey & 0xFF] & 0x80) ? 0x8000 : 0);
}

BOOL GetCursorPos(LPPOINT lpPoint) {
  if (lpPoint == nullptr) return FALSE;
  std::lock_guard guard(UserLock());
  *lpPoint = Input().cursor;
  return TRUE;
}

BOOL SetCursorPos(int X, int Y) {
  std::lock_guard guard(UserLock());
  Input().cursor = POINT{X, Y};
  return TRUE;
}

int ShowCursor(BOOL bShow) {
  std::lock_guard guard(UserLock());
  return bShow ? ++Input().cursorCount : --Input().cursorCount;
}

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
  if (hInstance == nullptr || lpIconName == nullptr || !IS_INTRESOURCE(lpIconName) ||
      (FindResourceW(hInstance, lpIconName, MAKEINTRESOURCEW(14)) == nullptr &&
       FindResourceW(hInstance, lpIconName, MAKEINTRESOURCEW(3)) == nullptr)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const int number = static_cast<int>(reinterpret_cast<ULONG_PTR>(lpIconName));
  std::lock_guard guard(UserLock());
  Cursors& cursors = TheCursors();
  const auto key = std::make_pair(hInstance, number);
  auto it = cursors.iconsByNumber.find(key);
  if (it != cursors.iconsByNumber.end()) return it->second;
  // The counter is shared with cursors so that the values differ. Icon handles do not enter
  // byHandle, so CursorNumber answers 0 for them.
  cursors.next += 0x10;
  auto handle = reinterpret_cast<HICON>(cursors.next);
  cursors.iconsByNumber.emplace(key, handle);
  return handle;
}

HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
  if (lpCursorName == nullptr || !IS_INTRESOURCE(lpCursorName)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  const int number = static_cast<int>(reinterpret_cast<ULONG_PTR>(lpCursorName));
  if (hInstance == nullptr) {
    if (std::find(std::begin(kSystemCursors), std::end(kSystemCursors), number) == std::end(kSystemCursors)) {
      SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
      return nullptr;
    }
  } else if (FindResourceW(hInstance, lpCursorName, MAKEINTRESOURCEW(12)) == nullptr &&
             FindResourceW(hInstance, lpCursorName, MAKEINTRESOURCEW(1)) == nullptr) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  std::lock_guard guard(UserLock());
  Cursors& cursors = TheCursors();
  const auto key = std::make_pair(hInstance, number);
  auto it = cursors.byNumber.find(key);
  if (it != cursors.byNumber.end()) return it->second;
  cursors.next += 0x10;
  auto handle = reinterpret_cast<HCURSOR>(cursors.next);
  cursors.byNumber.emplace(key, handle);
  cursors.byHandle.emplace(handle, key);
  return handle;
}

HCURSOR SetCursor(HCURSOR hCursor) {
  HCURSOR old;
  {
    std::lock_guard guard(UserLock());
    old = Input().currentCursor;
    Input().currentCursor = hCursor;
  }
  // The backend is called outside the lock, and not at all when the cursor stays the same;
  // CursorNumber, which turns such a handle back into its number, takes the lock itself.
  if (old != hCursor) {
    if (Win32Window::Backend* backend = Backend()) backend->CursorChanged(hCursor);
  }
  return old;
}

HCURSOR GetCursor() {
  std::lock_guard guard(UserLock());
  return Input().currentCursor;
}

UINT GetDoubleClickTime() { return 500; }

namespace Win32Window {

// Null, icon and unknown handles give 0 and leave *fromModule as it was, so a caller that reads it
// must set it first.
int CursorNumber(HCURSOR cursor, bool* fromModule) {
  std::lock_guard guard(UserLock());
  const Cursors& cursors = TheCursors();
  auto it = cursors.byHandle.find(cursor);
  if (it == cursors.byHandle.end()) return 0;
  if (fromModule != nullptr) *fromModule = it->second.first != nullptr;
  return it->second.second;
}

}  // namespace Win32Window
