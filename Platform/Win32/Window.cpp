// Window classes and windows: creation and destruction with the platform's
// messages, geometry, showing, enabling, texts, the pixel store.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Handles.h"
#include "TextEncoding.h"
#include "ProcessThreadsApi.h"
#include "UserInternal.h"
#include "Win32Test.h"
#include "WinError.h"

namespace Win32User {
namespace {

// The frame widths a style gives when a window manager draws frames, in
// pixels: a caption adds its height above the border.
struct FrameMetrics {
  LONG border;       // WS_BORDER alone
  LONG dialogFrame;  // WS_DLGFRAME, WS_CAPTION, WS_EX_DLGMODALFRAME
  LONG sizingFrame;  // WS_THICKFRAME
  LONG caption;
  LONG clientEdge;   // WS_EX_CLIENTEDGE
};
// Added up by FrameOf. A client area of 640 by 480 with WS_CAPTION and WS_THICKFRAME becomes a
// window of 656 by 519: 8 on each side, and 8 + 23 on top with 8 below.
constexpr FrameMetrics kFrames{.border = 1, .dialogFrame = 3, .sizingFrame = 8, .caption = 23, .clientEdge = 2};

// Outer size, frame included, that CreateWindowExW uses for a width of CW_USEDEFAULT.
constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;

// Unregistering a class leaves a null slot here, which a later registration may take. The other
// classes keep their index and so their atom; code that walks the list has to skip the nulls.
struct Classes {
  std::vector<std::shared_ptr<WindowClass>> list;  // an atom is 0xC000 + the index
};

// Three views of the same windows, changed together under UserLock: CreateWindowExW adds to them,
// RemoveLocked and ResetForTests take out. Children and message-only windows are in table and all,
// but not in topLevel.
struct Windows {
  std::unordered_map<HWND, std::shared_ptr<Window>> table;
  std::vector<std::shared_ptr<Window>> all;  // creation order
  std::vector<HWND> topLevel;                // top of the Z order first
  // Raised by 0x10 before each use, so the first handle is 0x10010, well clear of the desktop's
  // 0x1000. ResetForTests leaves it alone, so a handle from before a reset does not name a window
  // made after it.
  std::uintptr_t next = 0x10000;
};

// The simulated screen. The initializers are also the state ResetForTests goes back to, by
// assigning a fresh Screen.
struct Screen {
  int width = 1280;
  int height = 1024;
  RECT workArea{0, 0, 1280, 1024};
  int dpi = 96;
};

// Allocated on first use and not freed, like the two below, so the lists still exist for code that
// runs while the program's static objects are being destroyed.
Classes& TheClasses() {
  static auto* classes = new Classes;
  return *classes;
}
Windows& TheWindows() {
  static auto* windows = new Windows;
  return *windows;
}
Screen& TheScreen() {
  static auto* screen = new Screen;
  return *screen;
}

// Null when nothing displays the windows; each user tests for that. Being atomic, it can be read
// with or without UserLock.
std::atomic<Win32Window::Backend*> g_backend{nullptr};
// How many of the coming window creations are still to fail; set by FailWindowCreations, counted
// down by TakeCreationFailure.
std::atomic<int> g_failCreations{0};

// The desktop window: a handle of its own whose client area is the screen.
HWND const kDesktop = reinterpret_cast<HWND>(0x1000);

// Takes one failure from the count, if there is one. When another thread changes the count first,
// compare_exchange_weak reloads left and the loop tests it again, so the count does not drop below
// zero: with 2 left and three threads creating, exactly two get true.
bool TakeCreationFailure() {
  int left = g_failCreations.load();
  while (left > 0) {
    if (g_failCreations.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// Compares without regard to case for a to z only; other letters must match exactly. The test
// after the loop refuses a name that is merely the beginning of the other: "static" matches
// "STATIC", "stat" does not.
bool SameName(const std::u16string& a, LPCWSTR b) {
  if (b == nullptr) return false;
  size_t i = 0;
  for (; b[i] != 0; ++i) {
    if (i >= a.size()) return false;
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x -= 32;
    if (y >= u'a' && y <= u'z') y -= 32;
    if (x != y) return false;
  }
  return i == a.size();
}

// The class named (or by atom); null when none (lock held).
std::shared_ptr<WindowClass> FindClass(LPCWSTR name) {
  Classes& classes = TheClasses();
  if (name == nullptr) return nullptr;
  // A value that fits in 16 bits is an atom, not a pointer, and must not be read as a string. Atom
  // 0xC002 means slot 2; the result is null when that slot has been freed.
  if (IS_INTRESOURCE(name)) {
    const size_t atom = reinterpret_cast<ULONG_PTR>(name);
    // The lower bound is tested first, because the subtraction is unsigned and would wrap for a
    // smaller atom.
    if (atom < 0xC000 || atom - 0xC000 >= classes.list.size()) return nullptr;
    return classes.list[atom - 0xC000];
  }
  for (const auto& c : classes.list) {
    if (c && SameName(c->name, name)) return c;
  }
  return nullptr;
}

LRESULT StaticProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Puts "STATIC" into slot 0, atom 0xC000, once per process. The functions that call it do so
// before they take UserLock and before they touch the class list, so that slot is filled ahead of
// any program class; ResetForTests relies on this when it keeps just the first entry.
void RegisterSystemClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto statics = std::make_shared<WindowClass>();
    statics->name = u"STATIC";
    statics->proc = &StaticProc;
    TheClasses().list.push_back(statics);
  });
}

// Resizes the window's store to its client area, keeping the pixels that stay inside.
void ResizeStore(Window* window) {
  // A window smaller than its own frame can give a negative client size, which counts as 0 here.
  const int w = std::clamp<LONG>(window->ClientWidth(), 0, Win32Window::kMaxClientSize);
  const int h = std::clamp<LONG>(window->ClientHeight(), 0, Win32Window::kMaxClientSize);
  std::lock_guard guard(window->pixelLock);
  if (w == window->width && h == window->height) return;
  // Pixels outside the old area start as 0.
  std::vector<std::uint32_t> pixels(static_cast<size_t>(w) * h, 0);
  // Copied row by row, since a row starts at a different index when the width changes. From 4 by 3
  // to 6 by 2, old row 1 at index 4 goes to index 6, four pixels of it, and old row 2 is dropped.
  for (int y = 0; y < std::min(h, window->height); ++y) {
    std::memcpy(&pixels[static_cast<size_t>(y) * w], &window->pixels[static_cast<size_t>(y) * window->width],
                sizeof(std::uint32_t) * std::min(w, window->width));
  }
  window->pixels = std::move(pixels);
  window->width = w;
  window->height = h;
}

// Needs UserLock held, as ClientOrigin looks up the parents.
RECT ClientOnScreen(const Window* window) {
  const POINT origin = ClientOrigin(window);
  return RECT{origin.x, origin.y, origin.x + window->ClientWidth(), origin.y + window->ClientHeight()};
}

bool IsTopLevel(const Window* window) { return !window->IsChild(); }

// The descendants of a window, parents before their children (lock held).
void Descendants(Window* window, std::vector<HWND>* out) {
  for (HWND child : window->children) {
    out->push_back(child);
    if (Window* c = FindLocked(child)) Descendants(c, out);
  }
}

}  // namespace

// Guards the window and class lists, the input state and the windows' fields. It is a plain mutex,
// not a recursive one, so it must be released before a message is sent or another function that
// locks it is called: window procedures call back into this API. That is why the functions below
// work in short locked blocks and look the window up again after each message.
std::mutex& UserLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// The pointer is good only while UserLock is held. A window marked destroyed counts as missing,
// even if something still holds it.
Window* FindLocked(HWND hwnd) {
  Windows& w = TheWindows();
  auto it = w.table.find(hwnd);
  return it == w.table.end() || it->second->destroyed ? nullptr : it->second.get();
}

// Takes UserLock itself, so it must not be called with the lock held. The shared pointer keeps the
// Window object alive after RemoveLocked; its destroyed flag then tells that the window is gone.
std::shared_ptr<Window> FindShared(HWND hwnd) {
  std::lock_guard guard(UserLock());
  Windows& w = TheWindows();
  auto it = w.table.find(hwnd);
  return it == w.table.end() || it->second->destroyed ? nullptr : it->second;
}

// Takes one window out of all shared state; does nothing for an unknown handle. It sends no
// messages and leaves the children alone, so DestroyWindow calls it for each member of the family
// after the last message.
void RemoveLocked(HWND h) {
  Windows& t = TheWindows();
  auto found = t.table.find(h);
  if (found == t.table.end()) return;
  Window* w = found->second.get();
  ForgetWindowLocked(w);
  // Code that still holds a shared pointer, such as a PixelHold, learns from this flag that the
  // window is gone.
  w->destroyed = true;
  // When a whole family is removed, the parent goes first, so for its children this lookup finds
  // nothing and the step is skipped.
  if (Window* parent = w->IsChild() ? FindLocked(w->parent) : nullptr) std::erase(parent->children, h);
  if (!w->IsChild()) WithdrawWindowLocked(h);
  InputState& input = Input();
  // Clears the handle wherever it is still in use, so that input is not directed to a window that
  // no longer exists.
  if (input.active == h) input.active = nullptr;
  if (input.focus == h) input.focus = nullptr;
  if (input.capture == h) input.capture = nullptr;
  std::erase(t.topLevel, h);
  std::erase_if(t.all, [&](const std::shared_ptr<Window>& p) { return p.get() == w; });
  // Has to come last: this entry may be the last owner of the object w points to, and the steps
  // above still read it.
  t.table.erase(found);
}

// The live list, not a copy: hold UserLock for the whole walk and create or remove no window
// during it.
const std::vector<std::shared_ptr<Window>>& AllWindows() { return TheWindows().all; }
std::vector<HWND>& TopLevelOrder() { return TheWindows().topLevel; }

// Climbs while the window is a child. If a parent can't be found, the last window reached is
// returned, which may itself be a child; null gives null. An owner is not followed, as an owned
// window is top-level.
Window* TopLevelOf(Window* window) {
  while (window != nullptr && window->IsChild()) {
    Window* parent = FindLocked(window->parent);
    if (parent == nullptr) break;
    window = parent;
  }
  return window;
}

// The client area's corner on the screen (lock held). A child's rect is relative to its parent's
// client area, so the origins add up. A parent at (100, 50) with frame left 8 and top 31 has its
// origin at (108, 81); a frameless child at (10, 20) in it has (118, 101).
POINT ClientOrigin(const Window* window) {
  POINT origin{window->rect.left + window->frame.left, window->rect.top + window->frame.top};
  if (window->IsChild()) {
    if (const Window* parent = FindLocked(window->parent)) {
      const POINT p = ClientOrigin(parent);
      origin.x += p.x;
      origin.y += p.y;
    }
  }
  return origin;
}

// A window shows only if it and each parent up to the top-level window have their visible flag
// set. A child whose chain of parents is broken counts as hidden.
bool VisibleLocked(const Window* window) {
  while (window != nullptr) {
    if (!window->visible) return false;
    if (!window->IsChild()) return true;
    window = FindLocked(window->parent);
  }
  return false;
}

// The deepest visible child under a point given in window's client coordinates, or window itself
// when no child is hit. Children are stored with the top of the Z order first, so the first hit
// wins. A child is hit anywhere in its outer rectangle, frame included; right and bottom edges are
// outside.
Window* ChildAt(Window* window, POINT client) {
  for (HWND h : window->children) {
    Window* child = FindLocked(h);
    if (child == nullptr || !child->visible) continue;
    if (client.x >= child->rect.left && client.x < child->rect.right && client.y >= child->rect.top &&
        client.y < child->rect.bottom) {
      // Moves the point into the child's own client coordinates for the next level. On the child's
      // frame this can be negative.
      const POINT inner{client.x - child->rect.left - child->frame.left, client.y - child->rect.top - child->frame.top};
      return ChildAt(child, inner);
    }
  }
  return window;
}

// The frame widths for a style; the widest border kind wins and the client edge is added to it.
// CreateWindowExW, AdjustWindowRectEx and GetSystemMetrics draw on the same numbers, so a size
// computed by a program matches the window it gets.
RECT FrameOf(DWORD style, DWORD exStyle, bool child) {
  LONG side = 0;
  if (style & WS_THICKFRAME) {
    side = kFrames.sizingFrame;
  } else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME)) {
    side = kFrames.dialogFrame;
  } else if (style & WS_BORDER) {
    side = kFrames.border;
  }
  if (exStyle & WS_EX_CLIENTEDGE) side += kFrames.clientEdge;
  RECT frame{side, side, side, side};
  // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so the whole mask is compared;
  // testing for either bit would give a plain bordered window a caption.
  if ((style & WS_CAPTION) == WS_CAPTION) frame.top += kFrames.caption;
  // A backend can do away with the frames of top-level windows, and then the window and its client
  // area coincide. Children keep theirs.
  if (!child) {
    Win32Window::Backend* backend = g_backend.load();
    if (backend != nullptr && backend->FramesAreZero()) return RECT{0, 0, 0, 0};
  }
  return frame;
}

Win32Window::Backend* Backend() { return g_backend.load(); }

}  // namespace Win32User

using namespace Win32User;

ATOM RegisterClassW(const WNDCLASSW* wc) {
  // The name must be a real, non-empty string: an atom is refused here, though FindClass accepts
  // one. Extra bytes may be 0 to 40960.
  if (wc == nullptr || wc->lpfnWndProc == nullptr || wc->lpszClassName == nullptr ||
      (!IS_INTRESOURCE(wc->lpszClassName) && wc->lpszClassName[0] == 0) || IS_INTRESOURCE(wc->lpszClassName) ||
      wc->cbWndExtra < 0 || wc->cbWndExtra > 40 * 1024) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  RegisterSystemClasses();
  std::lock_guard guard(UserLock());
  // The search and the insertion happen under one lock, so two threads can't both register the
  // same name.
  if (FindClass(wc->lpszClassName) != nullptr) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<WindowClass>();
  c->name = wc->lpszClassName;
  c->style = wc->style;
  c->proc = wc->lpfnWndProc;
  c->wndExtra = wc->cbWndExtra;
  c->instance = wc->hInstance;
  c->icon = wc->hIcon;
  c->cursor = wc->hCursor;
  c->background = wc->hbrBackground;
  Classes& classes = TheClasses();
  // A freed slot is used before the list grows. With "STATIC" at 0xC000, the first class a program
  // registers gets atom 0xC001.
  for (size_t i = 0; i < classes.list.size(); ++i) {
    if (!classes.list[i]) {
      classes.list[i] = c;
      return static_cast<ATOM>(0xC000 + i);
    }
  }
  classes.list.push_back(c);
  return static_cast<ATOM>(0xC000 + classes.list.size() - 1);
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
  RegisterSystemClasses();
  std::lock_guard guard(UserLock());
  std::shared_ptr<WindowClass> c = FindClass(lpClassName);
  if (!c) return SetErrorAndFail(ERROR_CLASS_DOES_NOT_EXIST);
  // Classes are compared by identity, not by name. A window being destroyed still counts until
  // RemoveLocked has run.
  for (const auto& w : AllWindows()) {
    if (!w->destroyed && w->windowClass == c)
      return SetErrorAndFail(ERROR_ACCESS_DENIED);  // the class still has windows
  }
  // The slot is emptied, not erased, so that the atoms after it stay valid.
  for (auto& entry : TheClasses().list) {
    if (entry == c) entry.reset();
  }
  return TRUE;
}

// The name handed back is the caller's own lpClassName pointer, so it lives only as long as the
// caller's string, and it is an atom if an atom was passed. The class extra bytes are reported as
// 0.
BOOL GetClassInfoW(HINSTANCE, LPCWSTR lpClassName, WNDCLASSW* wc) {
  RegisterSystemClasses();
  std::lock_guard guard(UserLock());
  std::shared_ptr<WindowClass> c = FindClass(lpClassName);
  if (!c || wc == nullptr) return SetErrorAndFail(ERROR_CLASS_DOES_NOT_EXIST);
  *wc = WNDCLASSW{c->style, c->proc, 0, c->wndExtra, c->instance, c->icon, c->cursor, c->background, nullptr, lpClassName};
  return TRUE;
}

// Grows a client rectangle to the outer rectangle that a window of this style needs. The menu flag
// has no effect. With a caption and a sizing frame, {0, 0, 640, 480} becomes {-8, -31, 648, 488},
// unless the backend has no frames.
BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL, DWORD dwExStyle) {
  if (lpRect == nullptr) return SetErrorAndFail(ERROR_INVALID_PARAMETER);
  const RECT frame = FrameOf(dwStyle, dwExStyle, (dwStyle & WS_CHILD) != 0);
  lpRect->left -= frame.left;
  lpRect->top -= frame.top;
  lpRect->right += frame.right;
  lpRect->bottom += frame.bottom;
  return TRUE;
}

// Builds the Window and enters it in the lists under the lock, then sends the creation messages
// unlocked, with the handle already valid so that handlers can use it. The order is
// WM_GETMINMAXINFO (not for children), WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE,
// then showing. Any of these handlers may destroy the window, hence the IsWindow tests.
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int x, int y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  RegisterSystemClasses();
  // Ties the window to the calling thread; DestroyWindow refuses other threads by comparing this
  // queue.
  std::shared_ptr<ThreadQueue> queue = CurrentQueueShared();
  const bool child = (dwStyle & WS_CHILD) != 0;
  const bool messageOnly = hWndParent == HWND_MESSAGE;
  // HWND_MESSAGE is a marker, not a window, and would fail the parent lookup below.
  if (messageOnly) hWndParent = nullptr;
  // A default width replaces the height too, whatever was passed for it; likewise a default x sets
  // y to 0.
  if (nWidth == CW_USEDEFAULT) {
    nWidth = kDefaultWidth;
    nHeight = kDefaultHeight;
  }
  if (x == CW_USEDEFAULT) x = y = 0;
  auto window = std::make_shared<Window>();
  {
    std::lock_guard guard(UserLock());
    std::shared_ptr<WindowClass> c = FindClass(lpClassName);
    if (!c) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    Window* parent = hWndParent != nullptr ? FindLocked(hWndParent) : nullptr;
    // A child needs a parent; for other windows an owner is optional, but a handle that is given
    // must exist.
    if ((child && parent == nullptr) || (hWndParent != nullptr && parent == nullptr)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    if (!child && parent != nullptr) parent = TopLevelOf(parent);  // the owner is a top-level window
    window->windowClass = c;
    window->queue = queue;
    window->proc = c->proc;
    window->style = dwStyle & ~WS_VISIBLE;  // ShowWindow sets it below
    window->exStyle = dwExStyle;
    window->parent = parent != nullptr ? parent->handle : nullptr;
    // For a child, the menu argument carries its control ID.
    window->id = child ? reinterpret_cast<LONG_PTR>(hMenu) : 0;
    window->instance = hInstance;
    // Rounds the byte count up to whole slots: with 8-byte slots, 12 bytes give (12 + 7) / 8 = 2.
    window->extra.assign((c->wndExtra + sizeof(LONG_PTR) - 1) / sizeof(LONG_PTR), 0);
    window->text = lpWindowName != nullptr ? std::u16string(lpWindowName) : std::u16string();
    window->rect = RECT{x, y, x + std::max(nWidth, 0), y + std::max(nHeight, 0)};
    window->frame = FrameOf(dwStyle, dwExStyle, child);
    // The rectangle to go back to after maximizing; equal to rect while the window is in its
    // normal state.
    window->normal = window->rect;
    // The failure is taken last, so a creation refused for its class, parent or size does not use
    // one up.
    if (window->ClientWidth() > Win32Window::kMaxClientSize || window->ClientHeight() > Win32Window::kMaxClientSize ||
        TakeCreationFailure()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    Windows& t = TheWindows();
    // From here on other threads can find the window, so the fields above are filled in first.
    t.next += 0x10;
    window->handle = reinterpret_cast<HWND>(t.next);
    t.table.emplace(window->handle, window);
    t.all.push_back(window);
    if (child) {
      // A new window starts on top of its siblings, and the front of the list is the top.
      parent->children.insert(parent->children.begin(), window->handle);
    } else if (!messageOnly) {
      t.topLevel.insert(t.topLevel.begin(), window->handle);
    }
  }
  // Comes before the first message, so that a handler drawing during creation finds a store of the
  // right size.
  ResizeStore(window.get());
  HWND hwnd = window->handle;
  if (!child && !messageOnly) {
    if (Win32Window::Backend* backend = Backend()) {
      backend->WindowCreated(hwnd, window->windowClass->name);
      if (!window->text.empty()) backend->WindowTitled(hwnd, window->text);
    }
  }

  // The fields run height before width and y before x. Handlers see the position and size with the
  // defaults filled in, and a null parent for a message-only window.
  CREATESTRUCTW cs{lpParam, hInstance, hMenu, hWndParent, nHeight, nWidth, y, x, static_cast<LONG>(dwStyle),
                   lpWindowName, lpClassName, dwExStyle};
  if (!child) {
    MINMAXINFO info{};
    info.ptMaxSize = POINT{TheScreen().width, TheScreen().height};
    info.ptMaxTrackSize = info.ptMaxSize;
    CallProc(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  }
  if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    // The error is set after DestroyWindow, whose handlers could otherwise overwrite it.
    DestroyWindow(hwnd);
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  RECT calc = window->rect;
  CallProc(hwnd, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&calc));
  if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  if (!IsWindow(hwnd)) return nullptr;  // destroyed by its own creation messages
  LONG cw, ch;
  // Read again under the lock, because the creation handlers may have moved or resized the window.
  // The origin is relative to the parent's client area for a child and to the screen otherwise.
  POINT origin;
  {
    std::lock_guard guard(UserLock());
    cw = window->ClientWidth();
    ch = window->ClientHeight();
    origin = POINT{window->rect.left + window->frame.left, window->rect.top + window->frame.top};
  }
  CallProc(hwnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(cw, ch));
  CallProc(hwnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
  if ((dwStyle & WS_VISIBLE) && IsWindow(hwnd)) ShowWindow(hwnd, SW_SHOW);
  if (!IsWindow(hwnd)) return nullptr;
  // Done last, so that a window whose creation failed is not published.
  if (!child && !messageOnly) PublishWindow(hwnd, window->windowClass->name);
  return hwnd;
}

// Only the creating thread may destroy a window. Its owned windows go first; then it is hidden and
// gives up its input roles, the family gets WM_DESTROY from the parents down and WM_NCDESTROY from
// the children up, and at last everything is removed. The lock is free during each message, so the
// window is looked up again after the steps that may run handlers.
BOOL DestroyWindow(HWND hWnd) {
  std::vector<HWND> owned;
  {
    std::lock_guard guard(UserLock());
    Window* window = FindLocked(hWnd);
    if (window == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
    if (window->queue.get() != &CurrentQueue()) return SetErrorAndFail(ERROR_ACCESS_DENIED);
    // A handler that destroys the same window again gets TRUE at once, and the outer call finishes
    // the work.
    if (window->destroying) return TRUE;
    window->destroying = true;
    if (!window->IsChild()) {
      // Handles are gathered first, as each nested DestroyWindow takes the lock and changes the
      // list being walked. Owned windows of other threads are left out: destroying them from here
      // would be denied.
      for (const auto& w : AllWindows()) {
        if (!w->destroyed && !w->destroying && !w->IsChild() && w->parent == hWnd &&
            w->queue.get() == window->queue.get()) {
          owned.push_back(w->handle);
        }
      }
    }
  }
  for (HWND o : owned) DestroyWindow(o);

  // The handlers called on the way (an owned window's destruction, the loss
  // of the focus or the capture) may destroy the window's parent, which
  // takes the window with it: then there is nothing left to do.
  bool wasVisible = false;
  {
    std::lock_guard guard(UserLock());
    Window* window = FindLocked(hWnd);
    if (window == nullptr) return TRUE;
    wasVisible = window->visible;
    window->visible = false;
    window->style &= ~WS_VISIBLE;
  }
  // Called after the window is marked hidden and before the family is collected, since handlers it
  // runs may still change the children.
  WindowGoing(hWnd);
  Win32Window::Backend* backend = Backend();
  bool topLevel = false;
  std::vector<HWND> family{hWnd};
  {
    std::lock_guard guard(UserLock());
    Window* window = FindLocked(hWnd);
    if (window == nullptr) return TRUE;
    topLevel = IsTopLevel(window);
    Descendants(window, &family);
  }
  if (wasVisible && topLevel && backend != nullptr) backend->WindowShown(hWnd, false);
  // The windows stay in the tables through both rounds, so handlers can still read their texts,
  // sizes and user data. They disappear together afterwards.
  for (HWND h : family) CallProc(h, WM_DESTROY, 0, 0);
  for (auto it = family.rbegin(); it != family.rend(); ++it) CallProc(*it, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard guard(UserLock());
    for (HWND h : family) RemoveLocked(h);
  }
  if (topLevel && backend != nullptr) backend->WindowDestroyed(hWnd);
  return TRUE;
}

BOOL IsWindow(HWND hWnd) {
  // The desktop has no entry in the window table, so it is answered separately here and in the
  // geometry functions.
  if (hWnd == kDesktop) return TRUE;
  if (IsRemoteHandle(hWnd)) return RemoteIsWindow(hWnd);
  std::lock_guard guard(UserLock());
  return FindLocked(hWnd) != nullptr ? TRUE : FALSE;
}

// True for a child at any depth. The walk stops at the first top-level window, so an owned window
// is not a child of its owner, and a window is not its own child.
BOOL IsChild(HWND hWndParent, HWND hWnd) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  while (w != nullptr && w->IsChild()) {
    if (w->parent == hWndParent) return TRUE;
    w = FindLocked(w->parent);
  }
  return FALSE;
}

// The same field holds a child's parent and a top-level window's owner, so this returns either
// one.
HWND GetParent(HWND hWnd) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  return w != nullptr ? w->parent : nullptr;
}

HWND GetDesktopWindow() { return kDesktop; }

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId != nullptr) *lpdwProcessId = static_cast<DWORD>(getpid());
  return w->queue->threadId;
}

// Replaces one value and returns the old one. Since an old value may well be 0, success also
// clears the last error; a caller tells a failure by looking at that.
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR value) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  LONG_PTR old = 0;
  switch (nIndex) {
    case GWLP_WNDPROC:
      old = reinterpret_cast<LONG_PTR>(w->proc);
      if (value == 0) return SetErrorAndFail(ERROR_INVALID_PARAMETER);
      w->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<LONG_PTR>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      break;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      break;
    case GWL_STYLE:
      old = static_cast<LONG>(w->style);
      // Stores the bits and nothing else: the frame, the visible flag and the display stay as they
      // are. ShowWindow and EnableWindow change the state together with its bit.
      w->style = static_cast<DWORD>(value);
      break;
    case GWL_EXSTYLE:
      old = static_cast<LONG>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      break;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      break;
    default:
      // nIndex is a byte offset into the extra slots and has to fall on a slot boundary. With two
      // 8-byte slots, 0 and 8 are valid, while 4 and 16 give ERROR_INVALID_INDEX. The negative
      // test comes first because the arithmetic after it is unsigned.
      if (nIndex < 0 || nIndex % sizeof(LONG_PTR) != 0 ||
          static_cast<size_t>(nIndex) / sizeof(LONG_PTR) >= w->extra.size()) {
        return SetErrorAndFail(ERROR_INVALID_INDEX);
      }
      old = w->extra[nIndex / sizeof(LONG_PTR)];
      w->extra[nIndex / sizeof(LONG_PTR)] = value;
  }
  SetLastError(ERROR_SUCCESS);
  return old;
}

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  switch (nIndex) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent);
    case GWLP_ID: return w->id;
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWLP_USERDATA: return w->userData;
    default:
      if (nIndex < 0 || nIndex % sizeof(LONG_PTR) != 0 ||
          static_cast<size_t>(nIndex) / sizeof(LONG_PTR) >= w->extra.size()) {
        return SetErrorAndFail(ERROR_INVALID_INDEX);
      }
      return w->extra[nIndex / sizeof(LONG_PTR)];
  }
}

// The cursor belongs to the class, so the change reaches all windows of that class, not just hWnd.
ULONG_PTR SetClassLongPtrW(HWND hWnd, int nIndex, LONG_PTR value) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  if (nIndex != GCLP_HCURSOR) return SetErrorAndFail(ERROR_INVALID_INDEX);
  const auto old = reinterpret_cast<ULONG_PTR>(w->windowClass->cursor);
  w->windowClass->cursor = reinterpret_cast<HCURSOR>(value);
  return old;
}

ULONG_PTR GetClassLongPtrW(HWND hWnd, int nIndex) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  if (nIndex != GCLP_HCURSOR) return SetErrorAndFail(ERROR_INVALID_INDEX);
  return reinterpret_cast<ULONG_PTR>(w->windowClass->cursor);
}

// Goes through WM_SETTEXT, so the window's own procedure can act on the text or refuse it;
// DefaultText is what stores it. A null string is sent as an empty one.
BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
  if (!IsWindow(hWnd)) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString != nullptr ? lpString : u"")) ? TRUE
                                                                                                          : FALSE;
}

// nMaxCount includes the terminator, as for WM_GETTEXT. A null buffer or a count below 1 returns 0
// without a message.
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
  if (lpString == nullptr || nMaxCount <= 0) return 0;
  return static_cast<int>(SendMessageW(hWnd, WM_GETTEXT, nMaxCount, reinterpret_cast<LPARAM>(lpString)));
}

int GetWindowTextLengthW(HWND hWnd) { return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0)); }

namespace Win32User {

// DefWindowProcW's side of the window text (lock not held).
LRESULT DefaultText(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // A copy for the backend, which is called after the lock is released, when the window may
  // already be gone.
  std::u16string title;
  bool retitled = false;
  LRESULT result = 0;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hwnd);
    if (w == nullptr) return 0;
    if (message == WM_SETTEXT) {
      w->text = reinterpret_cast<LPCWSTR>(lParam) != nullptr ? reinterpret_cast<LPCWSTR>(lParam) : u"";
      title = w->text;
      retitled = !w->IsChild();
      result = TRUE;
    } else if (message == WM_GETTEXTLENGTH) {
      result = static_cast<LRESULT>(w->text.size());
    } else {  // WM_GETTEXT: wParam characters with the terminator
      auto* out = reinterpret_cast<LPWSTR>(lParam);
      if (out == nullptr || wParam == 0) return 0;
      // Leaves room for the terminator; the zero test above keeps wParam - 1 from wrapping. A text
      // of 10 characters read with wParam 5 gives 4 characters and a NUL, and returns 4.
      const size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      std::copy_n(w->text.data(), n, out);
      out[n] = 0;
      result = static_cast<LRESULT>(n);
    }
  }
  if (retitled) {
    if (Win32Window::Backend* backend = Backend()) backend->WindowTitled(hwnd, title);
  }
  return result;
}

}  // namespace Win32User

namespace Win32User {

// The topmost match wins. A null argument matches anything; class names are compared without case,
// titles exactly. Children and message-only windows are not in this order, so they are not found.
HWND FindLocalWindow(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  std::lock_guard guard(UserLock());
  for (HWND h : TopLevelOrder()) {
    Window* w = FindLocked(h);
    if (w == nullptr) continue;
    if (lpClassName != nullptr && !SameName(w->windowClass->name, lpClassName)) continue;
    if (lpWindowName != nullptr && w->text != lpWindowName) continue;
    return h;
  }
  return nullptr;
}

}  // namespace Win32User

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
  // This process's windows come first; others are searched only when none of them matches.
  if (HWND local = FindLocalWindow(lpClassName, lpWindowName)) return local;
  return FindRemoteWindow(lpClassName, lpWindowName);
}

// Null has to stay null in the converted call: a null title matches any window, an empty one only
// windows without a title.
HWND FindWindowA(LPCSTR lpClassName, LPCSTR lpWindowName) {
  const std::u16string cls = lpClassName != nullptr ? WinTypes::Utf8ToUtf16(lpClassName) : std::u16string();
  const std::u16string title = lpWindowName != nullptr ? WinTypes::Utf8ToUtf16(lpWindowName) : std::u16string();
  return FindWindowW(lpClassName != nullptr ? cls.c_str() : nullptr, lpWindowName != nullptr ? title.c_str() : nullptr);
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
  if (lpRect == nullptr) return SetErrorAndFail(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(UserLock());
  if (hWnd == kDesktop) {
    *lpRect = RECT{0, 0, TheScreen().width, TheScreen().height};
    return TRUE;
  }
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  *lpRect = RECT{0, 0, std::max<LONG>(w->ClientWidth(), 0), std::max<LONG>(w->ClientHeight(), 0)};
  return TRUE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  if (lpRect == nullptr) return SetErrorAndFail(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(UserLock());
  if (hWnd == kDesktop) {
    *lpRect = RECT{0, 0, TheScreen().width, TheScreen().height};
    return TRUE;
  }
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  // A child's rect is relative to its parent, so the screen position is worked out from the client
  // origin by taking the frame off again. For a top-level window this gives back rect itself.
  const POINT client = ClientOrigin(w);
  const LONG left = client.x - w->frame.left;
  const LONG top = client.y - w->frame.top;
  *lpRect = RECT{left, top, left + w->rect.right - w->rect.left, top + w->rect.bottom - w->rect.top};
  return TRUE;
}

BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
  if (lpPoint == nullptr) return FALSE;
  std::lock_guard guard(UserLock());
  // The desktop's client area is the screen, so the point is already right, here and in
  // ScreenToClient.
  if (hWnd == kDesktop) return TRUE;
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  const POINT origin = ClientOrigin(w);
  lpPoint->x += origin.x;
  lpPoint->y += origin.y;
  return TRUE;
}

BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
  if (lpPoint == nullptr) return FALSE;
  std::lock_guard guard(UserLock());
  if (hWnd == kDesktop) return TRUE;
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  const POINT origin = ClientOrigin(w);
  lpPoint->x -= origin.x;
  lpPoint->y -= origin.y;
  return TRUE;
}

// Top-level rectangles are screen coordinates, so the point is compared directly, from the top of
// the Z order down. Hidden and minimized windows let it through; in the first one hit, ChildAt
// finds the child. Null when no window is there.
HWND WindowFromPoint(POINT point) {
  std::lock_guard guard(UserLock());
  for (HWND h : TopLevelOrder()) {
    Window* w = FindLocked(h);
    if (w == nullptr || !w->visible || w->iconic) continue;
    if (point.x < w->rect.left || point.x >= w->rect.right || point.y < w->rect.top || point.y >= w->rect.bottom) {
      continue;
    }
    const POINT origin = ClientOrigin(w);
    return ChildAt(w, POINT{point.x - origin.x, point.y - origin.y})->handle;
  }
  return nullptr;
}

// Moving, sizing and ordering all end here, from MoveWindow, ShowWindow and SetWindowPlacement
// too. The window procedure may first edit the proposed position; the result is then stored under
// the lock, the pixel store fitted, the change announced to the window and the backend, and the
// window shown or activated.
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
  WINDOWPOS pos{hWnd, hWndInsertAfter, X, Y, cx, cy, uFlags};
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
    // Filling in the current values gives the handler real numbers and lets the code below treat
    // all cases alike.
    if (uFlags & SWP_NOMOVE) {
      pos.x = w->rect.left;
      pos.y = w->rect.top;
    }
    if (uFlags & SWP_NOSIZE) {
      pos.cx = w->rect.right - w->rect.left;
      pos.cy = w->rect.bottom - w->rect.top;
    }
  }
  pos.cx = std::max(pos.cx, 0);
  pos.cy = std::max(pos.cy, 0);
  if (uFlags & SWP_HIDEWINDOW) ShowWindow(hWnd, SW_HIDE);
  SendMessageW(hWnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos));
  // Repeated because the handler may have written a negative size.
  pos.cx = std::max(pos.cx, 0);
  pos.cy = std::max(pos.cy, 0);
  bool moved = false, sized = false, topLevel = false, visible = false;
  RECT client{};
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return FALSE;
    const RECT frame = w->frame;
    // Tested on the handler's final numbers, before anything is stored, so a refused size leaves
    // the old rectangle in place.
    if (pos.cx - frame.left - frame.right > Win32Window::kMaxClientSize ||
        pos.cy - frame.top - frame.bottom > Win32Window::kMaxClientSize) {
      return SetErrorAndFail(ERROR_INVALID_PARAMETER);
    }
    const RECT next{pos.x, pos.y, pos.x + pos.cx, pos.y + pos.cy};
    moved = next.left != w->rect.left || next.top != w->rect.top;
    sized = next.right - next.left != w->rect.right - w->rect.left ||
            next.bottom - next.top != w->rect.bottom - w->rect.top;
    w->rect = next;
    // Only a normal window's rectangle is remembered for restoring. ShowWindow sets zoomed before
    // it calls here to maximize, so that the screen-filling rectangle does not replace it.
    if (!w->iconic && !w->zoomed) w->normal = next;
    topLevel = !w->IsChild();
    if (!(uFlags & SWP_NOZORDER) && topLevel) {
      std::vector<HWND>& order = TopLevelOrder();
      if (hWndInsertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
      if (hWndInsertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
      if (hWndInsertAfter == HWND_TOP || hWndInsertAfter == HWND_TOPMOST) {
        std::erase(order, hWnd);
        order.insert(order.begin(), hWnd);
      } else if (hWndInsertAfter == HWND_BOTTOM) {
        std::erase(order, hWnd);
        order.push_back(hWnd);
      }
    }
    if (sized && !(uFlags & SWP_NOREDRAW)) InvalidateLocked(w, nullptr, true);
    client = ClientOnScreen(w);
    visible = w->visible;
  }
  if (sized) {
    // The pointer from the locked block can't be used any more; this one keeps the window alive
    // while its store changes. The store has its new size before WM_WINDOWPOSCHANGED, so handlers
    // can draw at once.
    std::shared_ptr<Window> w = FindShared(hWnd);
    if (w) ResizeStore(w.get());
  }
  SendMessageW(hWnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos));
  if ((moved || sized) && topLevel) {
    if (Win32Window::Backend* backend = Backend()) backend->WindowMoved(hWnd, client);
  }
  if (uFlags & SWP_SHOWWINDOW) {
    ShowWindow(hWnd, (uFlags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  } else if (topLevel && visible && !(uFlags & (SWP_NOACTIVATE | SWP_NOZORDER))) {
    Activate(hWnd, WA_ACTIVE);
  }
  return TRUE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
  return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | SWP_NOACTIVATE | (bRepaint ? 0 : SWP_NOREDRAW));
}

// Returns whether the window was visible before, not whether the call worked. The state is read
// once at the start; after each message the window is looked up again, since a handler may have
// destroyed it.
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
  if (IsRemoteHandle(hWnd)) return RemoteShowWindow(hWnd, nCmdShow);
  bool wasVisible, wasIconic, wasZoomed, topLevel, isActive;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
    wasVisible = w->visible;
    wasIconic = w->iconic;
    wasZoomed = w->zoomed;
    topLevel = !w->IsChild();
    isActive = Input().active == hWnd;
    // Recorded even if the command changes nothing, and read back by ShowCommand.
    w->showCommand = nCmdShow;
  }
  // Null for children too, so the single test below covers both cases: the backend hears of
  // top-level windows only.
  Win32Window::Backend* backend = topLevel ? Backend() : nullptr;
  if (nCmdShow == SW_HIDE) {
    if (!wasVisible) return FALSE;
    // Sent while the window is still visible; the flag is cleared afterwards.
    SendMessageW(hWnd, WM_SHOWWINDOW, FALSE, 0);
    {
      std::lock_guard guard(UserLock());
      if (Window* w = FindLocked(hWnd)) {
        w->visible = false;
        w->style &= ~WS_VISIBLE;
      }
    }
    if (backend != nullptr) backend->WindowShown(hWnd, false);
    if (isActive) WindowGoing(hWnd);
    return TRUE;
  }
  const bool minimize = nCmdShow == SW_MINIMIZE || nCmdShow == SW_SHOWMINIMIZED || nCmdShow == SW_SHOWMINNOACTIVE;
  const bool maximize = nCmdShow == SW_SHOWMAXIMIZED;
  // SW_SHOW, SW_SHOWNA and SW_SHOWNOACTIVATE are in none of these groups, so they show a window
  // without changing its minimized or maximized state.
  const bool restore = nCmdShow == SW_RESTORE || nCmdShow == SW_SHOWNORMAL;
  if (!wasVisible) {
    SendMessageW(hWnd, WM_SHOWWINDOW, TRUE, 0);
    {
      std::lock_guard guard(UserLock());
      if (Window* w = FindLocked(hWnd)) {
        w->visible = true;
        w->style |= WS_VISIBLE;
        InvalidateLocked(w, nullptr, true);
      }
    }
    if (backend != nullptr) backend->WindowShown(hWnd, true);
  }
  if (minimize && !wasIconic) {
    {
      std::lock_guard guard(UserLock());
      if (Window* w = FindLocked(hWnd)) {
        // Minimizing leaves rect and the zoomed flag alone; only this flag, the style and the
        // WM_SIZE message tell of it.
        w->iconic = true;
        w->style |= WS_MINIMIZE;
      }
    }
    SendMessageW(hWnd, WM_SIZE, SIZE_MINIMIZED, 0);
    if (isActive && nCmdShow != SW_SHOWMINIMIZED) WindowGoing(hWnd);
  } else if (maximize && !wasZoomed && topLevel) {
    RECT work = TheScreen().workArea;
    {
      std::lock_guard guard(UserLock());
      if (Window* w = FindLocked(hWnd)) {
        w->zoomed = true;
        w->iconic = false;
        w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
        // Saved before the move below overwrites rect; SetWindowPos itself skips this because
        // zoomed is already set.
        w->normal = w->rect;
      }
    }
    // WM_SIZE with SIZE_MAXIMIZED comes from the move's WM_WINDOWPOSCHANGED.
    SetWindowPos(hWnd, nullptr, work.left, work.top, work.right - work.left, work.bottom - work.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  } else if (restore && (wasIconic || wasZoomed)) {
    RECT normal{};
    {
      std::lock_guard guard(UserLock());
      if (Window* w = FindLocked(hWnd)) {
        // Both flags are cleared at once, so a window minimized from its maximized state goes
        // straight back to its normal rectangle.
        w->iconic = false;
        w->zoomed = false;
        w->style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
        normal = w->normal;
        InvalidateLocked(w, nullptr, true);
      }
    }
    // A maximized window has to be moved back. One that was only minimized kept its rectangle, so
    // SetWindowPos would see no change, and it is sent WM_SIZE directly.
    if (wasZoomed) {
      SetWindowPos(hWnd, nullptr, normal.left, normal.top, normal.right - normal.left, normal.bottom - normal.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    } else {
      RECT client{};
      GetClientRect(hWnd, &client);
      SendMessageW(hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    }
  }
  // Children are not activated. SW_SHOWMINIMIZED does activate, unlike SW_MINIMIZE and
  // SW_SHOWMINNOACTIVE.
  const bool activates = topLevel && nCmdShow != SW_SHOWNOACTIVATE && nCmdShow != SW_SHOWNA &&
                         nCmdShow != SW_SHOWMINNOACTIVE && nCmdShow != SW_MINIMIZE;
  if (activates) Activate(hWnd, WA_ACTIVE);
  return wasVisible ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND hWnd) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  return w != nullptr && VisibleLocked(w) ? TRUE : FALSE;
}

BOOL IsIconic(HWND hWnd) {
  if (IsRemoteHandle(hWnd)) return RemoteIsIconic(hWnd);
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  return w != nullptr && w->iconic ? TRUE : FALSE;
}

BOOL IsZoomed(HWND hWnd) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  return w != nullptr && w->zoomed ? TRUE : FALSE;
}

// Returns whether the window was disabled before the call.
BOOL EnableWindow(HWND hWnd, BOOL bEnable) {
  bool wasDisabled, loseFocus = false;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
    wasDisabled = (w->style & WS_DISABLED) != 0;
    // True when the window already is as asked: then there is no message and no change of focus.
    if (wasDisabled == !bEnable) return wasDisabled ? TRUE : FALSE;
    if (bEnable) {
      w->style &= ~WS_DISABLED;
    } else {
      w->style |= WS_DISABLED;
      // Climbs from the focused window to its top-level window. If w is on that path, the focus is
      // in w or inside it, and a disabled window must not keep it.
      for (Window* f = FindLocked(Input().focus); f != nullptr; f = f->IsChild() ? FindLocked(f->parent) : nullptr) {
        if (f == w) loseFocus = true;
        if (!f->IsChild()) break;
      }
    }
  }
  // Done after the lock is released and before WM_ENABLE, so the focus is gone by the time the
  // window hears that it is disabled.
  if (loseFocus) SetFocus(nullptr);
  SendMessageW(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
  return wasDisabled ? TRUE : FALSE;
}

// Looks at the window's own bit only, not at its parents; a missing window counts as disabled.
BOOL IsWindowEnabled(HWND hWnd) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  return w != nullptr && !(w->style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL GetWindowPlacement(HWND hWnd, WINDOWPLACEMENT* p) {
  // The caller has to set length before the call.
  if (p == nullptr || p->length != sizeof(WINDOWPLACEMENT)) return SetErrorAndFail(ERROR_INVALID_PARAMETER);
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  const RECT work = TheScreen().workArea;
  p->flags = 0;
  p->showCmd = w->iconic ? SW_SHOWMINIMIZED : w->zoomed ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  p->ptMinPosition = POINT{-1, -1};
  p->ptMaxPosition = POINT{-1, -1};
  const RECT n = (w->iconic || w->zoomed) ? w->normal : w->rect;
  // Placement coordinates count from the work area's corner, not the screen's. With a work area
  // starting at (0, 40), a window at (100, 90) is reported at (100, 50); SetWindowPlacement adds
  // the corner back.
  p->rcNormalPosition = RECT{n.left - work.left, n.top - work.top, n.right - work.left, n.bottom - work.top};
  return TRUE;
}

BOOL SetWindowPlacement(HWND hWnd, const WINDOWPLACEMENT* p) {
  if (p == nullptr || p->length != sizeof(WINDOWPLACEMENT)) return SetErrorAndFail(ERROR_INVALID_PARAMETER);
  RECT work;
  bool visible;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
    work = TheScreen().workArea;
    visible = w->visible;
  }
  const RECT& n = p->rcNormalPosition;
  // The position goes first, so that maximizing a normal window through the show command below
  // saves this rectangle as the one to restore.
  SetWindowPos(hWnd, nullptr, n.left + work.left, n.top + work.top, n.right - n.left, n.bottom - n.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  // Skipped only for a hidden window that is to stay hidden.
  if (visible || p->showCmd != SW_HIDE) ShowWindow(hWnd, static_cast<int>(p->showCmd));
  return TRUE;
}

int GetSystemMetrics(int nIndex) {
  std::lock_guard guard(UserLock());
  // Follows the backend as FrameOf does, so sizes a program adds up from these metrics agree with
  // its real frames.
  const bool zero = Backend() != nullptr && Backend()->FramesAreZero();
  switch (nIndex) {
    case SM_CXSCREEN: return TheScreen().width;
    case SM_CYSCREEN: return TheScreen().height;
    case SM_CXBORDER:
    case SM_CYBORDER: return zero ? 0 : kFrames.border;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return zero ? 0 : kFrames.dialogFrame;
    case SM_CXFRAME:
    case SM_CYFRAME: return zero ? 0 : kFrames.sizingFrame;
    case SM_CYCAPTION: return zero ? 0 : kFrames.caption;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
    default: return 0;
  }
}

int GetDeviceCaps(HDC hdc, int index) {
  if (!hdc) return 0;
  std::lock_guard guard(UserLock());
  return index == LOGPIXELSX || index == LOGPIXELSY ? TheScreen().dpi : 0;
}

namespace Win32User {

RECT WorkArea() {
  RegisterSystemClasses();
  std::lock_guard guard(UserLock());
  return TheScreen().workArea;
}

}  // namespace Win32User

namespace Win32Window {

// Locks the window's pixels until the destructor runs; store points straight into them and must
// not be used after that. FindShared has released the user lock by the time the pixel lock is
// taken. For a missing window nothing is locked and store keeps its initial state. The last value
// is the length of a row in bytes, 4 per pixel.
PixelHold::PixelHold(HWND hwnd, bool drawing) : window_(FindShared(hwnd)), drawing_(drawing) {
  if (window_) {
    window_->pixelLock.lock();
    store = PixelStore{window_->pixels.data(), window_->width, window_->height, window_->width * 4};
  }
}

namespace {

// A visible child's pixels to be laid over its top-level window's store:
// the child's client origin and the part of its client area that its
// parents let show (clip), both in the top-level window's client
// coordinates.
struct ChildOverlay {
  // Shared, because the pixels are copied after the user lock is released, when the window may
  // already have been removed.
  std::shared_ptr<Window> child;
  POINT origin;
  RECT clip;
};

// Finds the owner of a raw pointer so that it can outlive the lock; null once the window has been
// removed from the list.
std::shared_ptr<Window> SharedLocked(const Window* window) {
  for (const std::shared_ptr<Window>& w : AllWindows()) {
    if (w.get() == window) return w;
  }
  return nullptr;
}

// The window (when `self`) and its visible descendants, parents before
// their children, clipped to `clip` and to each parent's client area (lock
// held).
void CollectOverlays(Window* window, POINT topOrigin, RECT clip, bool self, std::vector<ChildOverlay>* out) {
  const POINT origin = ClientOrigin(window);
  // From screen to top-level client coordinates: an origin of (118, 101) under a top origin of
  // (108, 81) becomes (10, 20).
  const POINT at{origin.x - topOrigin.x, origin.y - topOrigin.y};
  const RECT client{at.x, at.y, at.x + window->ClientWidth(), at.y + window->ClientHeight()};
  clip = RECT{std::max(clip.left, client.left), std::max(clip.top, client.top), std::min(clip.right, client.right),
              std::min(clip.bottom, client.bottom)};
  // Nothing of this window shows, and its children can't show outside it, so the whole branch ends
  // here.
  if (clip.left >= clip.right || clip.top >= clip.bottom) return;
  if (self) {
    if (std::shared_ptr<Window> shared = SharedLocked(window)) out->push_back({shared, at, clip});
  }
  // The children lower in the Z order first, so that the upper ones end on top.
  for (auto it = window->children.rbegin(); it != window->children.rend(); ++it) {
    Window* child = FindLocked(*it);
    if (child != nullptr && child->visible) CollectOverlays(child, topOrigin, clip, true, out);
  }
}

// Copies each overlay's pixels into the top-level window's store. One pixel
// lock at a time (lock not held): the user lock is taken before a pixel
// lock elsewhere, never after.
void LayOver(Window& top, const std::vector<ChildOverlay>& overlays) {
  // Goes in the order collected, so later entries cover earlier ones. The child's pixels are
  // copied out first, so that its lock is released before the top-level window's is taken.
  for (const ChildOverlay& o : overlays) {
    std::vector<std::uint32_t> pixels;
    int width = 0;
    int height = 0;
    {
      std::lock_guard guard(o.child->pixelLock);
      pixels = o.child->pixels;
      width = o.child->width;
      height = o.child->height;
    }
    std::lock_guard guard(top.pixelLock);
    // Clipped again to the real size of both stores, as either window may have been resized since
    // the overlays were collected.
    const LONG left = std::max({o.clip.left, o.origin.x, LONG{0}});
    const LONG right = std::min({o.clip.right, o.origin.x + width, static_cast<LONG>(top.width)});
    const LONG upper = std::max({o.clip.top, o.origin.y, LONG{0}});
    const LONG lower = std::min({o.clip.bottom, o.origin.y + height, static_cast<LONG>(top.height)});
    for (LONG y = upper; y < lower; ++y) {
      for (LONG x = left; x < right; ++x) {
        // For a child 50 pixels wide at (10, 20), the target pixel (12, 21) comes from index 1 *
        // 50 + 2 = 52.
        top.pixels[static_cast<size_t>(y) * top.width + x] =
            pixels[static_cast<size_t>(y - o.origin.y) * width + (x - o.origin.x)];
      }
    }
  }
}

}  // namespace

// The display shows each top-level window's store; child windows keep
// stores of their own, laid over it here after every drawing: a child's
// drawing is copied into its top-level window's store, and a top-level
// window's drawing gets its visible children laid over it again (children
// cover their parent, as with clip-children).
PixelHold::~PixelHold() {
  if (!window_) return;
  // Released before UserLock is taken below, to keep the order of user lock first, pixel lock
  // second.
  window_->pixelLock.unlock();
  // A hold taken only for reading changed nothing, so there is nothing to lay over or announce.
  if (!drawing_) return;
  std::shared_ptr<Window> top;
  std::vector<ChildOverlay> overlays;
  {
    std::lock_guard guard(UserLock());
    if (window_->destroyed) return;
    Window* topLevel = TopLevelOf(window_.get());
    if (topLevel == nullptr || topLevel->destroyed) return;
    // Drawing in a hidden child stays in its own store; nothing on the display changes.
    if (window_->IsChild() && !VisibleLocked(window_.get())) return;
    top = window_->IsChild() ? SharedLocked(topLevel) : window_;
    if (top == nullptr) return;
    // A top-level window without children needs no overlays; its store is already what the display
    // shows.
    if (window_->IsChild() || !window_->children.empty()) {
      const POINT topOrigin = ClientOrigin(topLevel);
      const RECT all{0, 0, topLevel->ClientWidth(), topLevel->ClientHeight()};
      if (window_->IsChild()) {
        // Clipped by the parents on the way up.
        RECT clip = all;
        // Narrows the area by each parent between the child and the top-level window, which is
        // already covered by the starting rectangle.
        for (Window* p = FindLocked(window_->parent); p != nullptr && p != topLevel; p = FindLocked(p->parent)) {
          const POINT o = ClientOrigin(p);
          clip = RECT{std::max(clip.left, o.x - topOrigin.x), std::max(clip.top, o.y - topOrigin.y),
                      std::min(clip.right, o.x - topOrigin.x + p->ClientWidth()),
                      std::min(clip.bottom, o.y - topOrigin.y + p->ClientHeight())};
          if (!p->IsChild()) break;
        }
        CollectOverlays(window_.get(), topOrigin, clip, true, &overlays);
      } else {
        // The window itself is left out, since its pixels are already in the store; only the
        // children go over them.
        CollectOverlays(window_.get(), topOrigin, all, false, &overlays);
      }
    }
  }
  LayOver(*top, overlays);
  // Called with both locks released, and always for the top-level window, even when the drawing
  // was in a child.
  if (Backend* backend = Win32User::Backend()) backend->StoreChanged(top->handle);
}

// A copy, with its size read under the same lock so that they agree. A missing window gives an
// empty result and leaves width and height untouched. A top-level window's pixels include the
// children laid over them.
std::vector<std::uint32_t> ReadPixels(HWND hwnd, int* width, int* height) {
  std::shared_ptr<Window> window = FindShared(hwnd);
  if (!window) return {};
  std::lock_guard guard(window->pixelLock);
  if (width) *width = window->width;
  if (height) *height = window->height;
  return window->pixels;
}

int ShowCommand(HWND window) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(window);
  return w == nullptr ? SW_HIDE : w->showCommand;
}

void SetScreenDpi(int dpi) {
  std::lock_guard guard(UserLock());
  TheScreen().dpi = dpi;
}

// Changes only the numbers: windows are neither moved nor sent a message, and one already
// maximized keeps its size.
void SetScreen(int width, int height, RECT workArea) {
  std::lock_guard guard(UserLock());
  TheScreen().width = width;
  TheScreen().height = height;
  TheScreen().workArea = workArea;
}

// The pointer is not owned and must stay valid while it is set. Existing windows keep the frames
// they have, so a backend without frames should be set before windows are created.
void SetBackend(Backend* backend) { g_backend = backend; }

// Drops all windows and program classes without sending a message, so no window procedure runs. It
// cleans the calling thread's queue only, and it leaves the backend and the count of failures to
// come as they are.
void ResetForTests() {
  std::vector<HWND> gone;
  {
    std::lock_guard guard(UserLock());
    Windows& t = TheWindows();
    for (const auto& w : t.all) {
      // Gathered now, because the backend is called after the lock is released, when the lists are
      // already empty.
      if (!w->destroyed && !w->IsChild()) gone.push_back(w->handle);
      ForgetWindowLocked(w.get());
      w->destroyed = true;
    }
    t.table.clear();
    t.all.clear();
    t.topLevel.clear();
    WithdrawAllWindowsLocked();
    Classes& classes = TheClasses();
    // Only cuts the list down, so an empty one stays empty. Classes registered afterwards get
    // atoms from 0xC001 again.
    classes.list.resize(std::min<size_t>(classes.list.size(), 1));  // "STATIC" stays
    Input() = InputState{};
    ThreadQueue& q = CurrentQueue();
    while (!q.posted.empty()) q.posted.pop_front();
    while (!q.input.empty()) q.input.pop_front();
    q.quit = false;
    q.timers.clear();
    q.paintCount = 0;
    std::fill(std::begin(q.keyState), std::end(q.keyState), 0);
    q.lastKey = MSG{};
    TheScreen() = Screen{};
    ResetTranslation();
  }
  if (Backend* backend = g_backend.load()) {
    for (HWND h : gone) backend->WindowDestroyed(h);
  }
}

HCURSOR ClassCursor(HWND window) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(window);
  return w != nullptr ? w->windowClass->cursor : nullptr;
}

}  // namespace Win32Window

namespace Win32Test {

// Replaces what was left of an earlier count; 0 ends the failures. Each failing CreateWindowExW
// returns null with ERROR_NOT_ENOUGH_MEMORY before any message is sent.
void FailWindowCreations(int count) { g_failCreations = count; }

}  // namespace Win32Test
