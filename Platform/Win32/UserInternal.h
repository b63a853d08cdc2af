// What the window, queue and input parts of the stand-in share. Not for
// callers.
//
// One lock (UserLock) guards the window table, the classes, every queue's
// contents and the input state. It is never held while a window procedure,
// a TIMERPROC or a backend runs: code that must call out copies what it
// needs, unlocks, calls, and locks again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Clock.h"
#include "Handles.h"
#include "WinUser.h"
#include "WindowBackend.h"

namespace Win32User {

std::mutex& UserLock();

// Sets the calling thread's last error and returns FALSE: how a failed call
// of the window and message functions ends.
inline BOOL SetErrorAndFail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A ring of values that grows by doubling and never shrinks, so that a queue
// in steady use allocates nothing.
template <class T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& at(size_t i) { return items_[(head_ + i) & (items_.size() - 1)]; }
  T& front() { return at(0); }
  void push_back(const T& value) {
    if (count_ == items_.size()) Grow();
    items_[(head_ + count_) & (items_.size() - 1)] = value;
    ++count_;
  }
  void pop_front() {
    items_[head_] = T{};
    head_ = (head_ + 1) & (items_.size() - 1);
    --count_;
  }
  // Removes the item at i, keeping the order of the others.
  void erase(size_t i) {
    for (size_t j = i; j + 1 < count_; ++j) at(j) = at(j + 1);
    at(count_ - 1) = T{};
    --count_;
  }
  template <class Predicate>
  void erase_if(Predicate drop) {
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (!drop(at(i))) {
        if (kept != i) at(kept) = at(i);
        ++kept;
      }
    }
    for (size_t i = kept; i < count_; ++i) at(i) = T{};
    count_ = kept;
  }

 private:
  void Grow() {
    std::vector<T> bigger(items_.empty() ? 16 : items_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(at(i));
    items_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<T> items_;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct ThreadQueue;

// A message sent to another thread's window, waiting for its answer.
struct SendRecord {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  bool taken = false;  // the receiver has begun handling it
  bool done = false;
  std::shared_ptr<ThreadQueue> sender;
};

// An input message as the translation made it, with what it changes of the
// key state of the thread that takes it.
struct InputRecord {
  enum class Kind : std::uint8_t { Message, Activate, Deactivate };
  Kind kind = Kind::Message;
  MSG msg{};
  // A pointer move that no window took when it came (outside every window,
  // nothing captured): it goes to msg.hwnd only if that window holds the
  // capture by the time the move is taken (a press queued before it takes
  // the capture), and is dropped otherwise.
  bool forCapture = false;
  // Key state changes (virtual key, new state: 0x80 down, 0x01 toggled).
  std::uint8_t keyCount = 0;
  std::uint8_t keys[4][2]{};
  // The characters a key press gives (UTF-16), for TranslateMessage.
  std::uint8_t charCount = 0;
  WCHAR chars[2]{};
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  Clock::Time period;
  Clock::Time due;
  TIMERPROC proc;
};

// A thread's queue. Fields guarded by UserLock.
struct ThreadQueue {
  DWORD threadId = 0;
  bool alive = true;
  std::condition_variable changed;
  Ring<MSG> posted;
  Ring<InputRecord> input;
  Ring<std::shared_ptr<SendRecord>> sent;
  bool quit = false;
  int quitCode = 0;
  std::vector<Timer> timers;
  UINT_PTR nextThreadTimer = 1;
  int paintCount = 0;  // windows of this thread whose update region is not empty
  std::uint8_t keyState[256]{};  // as of the last input message taken
  // The last key message taken and the characters it gives.
  MSG lastKey{};
  std::uint8_t lastCharCount = 0;
  WCHAR lastChars[2]{};
  DWORD messageTime = 0;
  POINT messagePos{};
  // A descriptor written to wake the thread while it polls a backend.
  int wakeFd = -1;
  bool polling = false;
  // Records this thread reuses for its sends (free when only the pool holds them).
  std::vector<std::shared_ptr<SendRecord>> sendPool;

  ~ThreadQueue();
  // Wakes the thread if it waits (lock held).
  void Wake();
};

// The calling thread's queue, made on first use.
ThreadQueue& CurrentQueue();
std::shared_ptr<ThreadQueue> CurrentQueueShared();
// The queue of a thread id, null when it has none (lock held).
std::shared_ptr<ThreadQueue> QueueOfThread(DWORD threadId);

struct WindowClass {
  std::u16string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int wndExtra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
};

}  // namespace Win32User

struct Win32Window::WindowState {
  // Fields guarded by UserLock, but for the pixels (pixelLock).
  HWND handle = nullptr;
  std::shared_ptr<Win32User::WindowClass> windowClass;
  std::shared_ptr<Win32User::ThreadQueue> queue;
  WNDPROC proc = nullptr;
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND parent = nullptr;  // a child's parent, a top-level window's owner
  std::vector<HWND> children;  // top of the Z order first
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  HINSTANCE instance = nullptr;
  std::vector<LONG_PTR> extra;
  std::u16string text;
  RECT rect{};    // the window, in its parent's client coordinates (the screen's for a top-level window)
  RECT frame{};   // the frame's widths: left, top, right, bottom
  RECT normal{};  // the restored rectangle, for placements
  bool visible = false;
  bool iconic = false;
  bool zoomed = false;
  bool destroying = false;
  bool destroyed = false;
  int showCommand = SW_HIDE;
  HWND lastActivePopup = nullptr;
  // The update region's bounding rectangle, in client coordinates.
  RECT update{};
  bool erase = false;
  bool internalPaint = false;

  std::mutex pixelLock;
  int width = 0;  // guarded by pixelLock, as are height and pixels
  int height = 0;
  std::vector<std::uint32_t> pixels;

  LONG ClientWidth() const { return rect.right - rect.left - frame.left - frame.right; }
  LONG ClientHeight() const { return rect.bottom - rect.top - frame.top - frame.bottom; }
  bool IsChild() const { return (style & WS_CHILD) != 0; }
};

namespace Win32User {

using Window = Win32Window::WindowState;

// The window of a handle, null when there is none (lock held).
Window* FindLocked(HWND hwnd);
std::shared_ptr<Window> FindShared(HWND hwnd);
// Takes a window out of the table and the input state, with what the
// queues hold for it (lock held).
void RemoveLocked(HWND hwnd);
// All windows (lock held), in creation order.
const std::vector<std::shared_ptr<Window>>& AllWindows();
// The top-level windows, top of the Z order first (lock held).
std::vector<HWND>& TopLevelOrder();
// The top-level window of a window (itself for a top-level one; lock held).
Window* TopLevelOf(Window* window);
// The client area's origin in screen coordinates (lock held).
POINT ClientOrigin(const Window* window);
// Whether the window and all its parents are visible (lock held).
bool VisibleLocked(const Window* window);
// The deepest visible child (or window) at a point in window's client coordinates (lock held).
Window* ChildAt(Window* window, POINT client);

// Calls a window's procedure on this thread (lock not held).
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Adds to the update region (client coordinates, null: all; lock held).
void InvalidateLocked(Window* window, const RECT* rect, bool erase);
void ValidateLocked(Window* window, const RECT* rect);
// Drops what the queues hold for a window that is going (lock held).
void ForgetWindowLocked(Window* window);
// Adds an input record to the queue of the thread that owns hwnd (lock held).
void PostInputLocked(ThreadQueue& queue, const InputRecord& record);
// Waits at most timeoutMs for a descriptor to be ready for `events`,
// serving meanwhile the messages other threads send to this one, as a
// send's wait does (lock not held). Poll's revents for the descriptor, 0
// when time ran out or only a sent message came.
short WaitServingSent(int fd, short events, int timeoutMs);

// Input state (InputState.cpp), lock held unless said.
struct InputState {
  HWND active = nullptr;
  HWND focus = nullptr;
  HWND capture = nullptr;
  HWND foreground = nullptr;
  POINT cursor{};
  HCURSOR currentCursor = nullptr;
  int cursorCount = 0;
  std::uint8_t asyncKeys[256]{};  // 0x80 down, 0x01 toggled: the keys now
};
InputState& Input();
// The activation sequence: deactivates the active window and activates
// `window` (may be null); sends the messages (lock not held).
void Activate(HWND window, WORD how);
// Activation the user asked for (a click, the display's keyboard focus) or a
// program brought forward (SetForegroundWindow): a disabled window passes it
// to its last active enabled popup, else it is dropped. Answers the window
// activated, null when dropped (lock not held).
HWND ActivateByInput(HWND window, WORD how);
// What a window going away leaves behind: focus, capture, activation (lock not held).
void WindowGoing(HWND hwnd);

// The work area (takes the lock).
RECT WorkArea();
// Forgets the translation's memory of earlier events (lock held).
void ResetTranslation();

// Frame widths of a style (lock not needed).
RECT FrameOf(DWORD style, DWORD exStyle, bool child);

// The backend, null for headless.
Win32Window::Backend* Backend();

// Windows seen from other processes (RemoteWindows.cpp). A top-level window
// of this process is published under its class's socket while it exists;
// a window of another process found through one is a handle of a range of
// its own, whose calls travel over that socket.
// A top-level window was made (lock not held).
void PublishWindow(HWND hwnd, const std::u16string& className);
// A top-level window is gone; every window is gone (lock held).
void WithdrawWindowLocked(HWND hwnd);
void WithdrawAllWindowsLocked();
// Whether the handle names a window of another process (no lock needed).
bool IsRemoteHandle(HWND hwnd);
// The first top-level window of this process of the class and title (either
// null: any), top of the Z order first (lock not held).
HWND FindLocalWindow(LPCWSTR className, LPCWSTR title);
// A window of another process published under the class, whose title is
// `title` when not null; null when there is none (lock not held).
HWND FindRemoteWindow(LPCWSTR className, LPCWSTR title);
// The calls on a window of another process (lock not held). A window that
// is gone fails with ERROR_INVALID_WINDOW_HANDLE, a process that does not
// answer within the time-out with ERROR_TIMEOUT.
BOOL RemoteIsWindow(HWND hwnd);
BOOL RemoteShowWindow(HWND hwnd, int command);
BOOL RemoteBringToTop(HWND hwnd, bool foreground);
BOOL RemoteIsIconic(HWND hwnd);
HWND RemoteLastActivePopup(HWND hwnd);
// *sent is false when the message did not arrive or had no answer in time
// (timeoutMs 0: the default time-out).
LRESULT RemoteSend(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs, bool* sent);

}  // namespace Win32User
