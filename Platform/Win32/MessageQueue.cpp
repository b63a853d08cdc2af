// The per-thread message queues: posting, sending across threads, retrieval
// in the platform's order, painting, timers and the default window
// procedure.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "Handles.h"
#include "ProcessThreadsApi.h"
#include "SynchApi.h"
#include "UserInternal.h"
#include "WinError.h"

namespace Win32User {

// Keeps one ThreadQueue per thread and moves messages through it: posts, sends, input, quit, paint
// needs and timers change queue state under UserLock and wake the owning thread. GetMessageW
// alternates Take, which picks the next message, with Wait, which sleeps until Available agrees
// that Take would find one. Sends to another thread's window travel as SendRecords that the
// receiver serves inside its own retrievals or waits. Window procedures run with UserLock
// released, because they call back into these functions and the mutex is not recursive.
LRESULT DefaultText(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

namespace {

// Thread id to queue, guarded by ThreadsLock (which may be taken inside
// UserLock, never the other way round).
std::map<DWORD, std::weak_ptr<ThreadQueue>>& Threads() {
  // Allocated once and not deleted, so a thread that ends late in the process's exit can still
  // erase its entry. The weak pointers keep no queue alive; QueueOfThread has to lock them and may
  // get null.
  static auto* threads = new std::map<DWORD, std::weak_ptr<ThreadQueue>>;
  return *threads;
}

std::mutex& ThreadsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Ends the thread's queue with the thread: the sends waiting for it are
// answered 0 and its windows are forgotten without messages (nothing is
// left to run their procedures).
struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (!queue) return;
    std::vector<HWND> shown;
    {
      std::lock_guard guard(UserLock());
      queue->alive = false;
      while (!queue->sent.empty()) {
        std::shared_ptr<SendRecord> record = queue->sent.front();
        queue->sent.pop_front();
        // Done without taken, and with the result still 0, is how SendAcross recognises a send
        // that its receiver never served; it then reports the message as not sent.
        record->done = true;
        if (record->sender) record->sender->Wake();
      }
      // The handles are gathered before anything is removed, so that the removals cannot disturb
      // the walk over AllWindows; each one is then looked up again, as it may have gone meanwhile.
      std::vector<HWND> mine;
      for (const auto& w : AllWindows()) {
        if (w->queue == queue && !w->destroyed) mine.push_back(w->handle);
      }
      for (HWND h : mine) {
        Window* w = FindLocked(h);
        if (w == nullptr) continue;
        if (!w->IsChild()) shown.push_back(h);
        RemoveLocked(h);
      }
    }
    {
      std::lock_guard guard(ThreadsLock());
      Threads().erase(queue->threadId);
    }
    // The display is told after both locks are released, and about the top-level windows alone:
    // children are left out of the list above.
    if (Win32Window::Backend* backend = Backend()) {
      for (HWND h : shown) backend->WindowDestroyed(h);
    }
  }
};

// Its destructor runs when the thread ends, which is what triggers the clean-up above. It also
// holds the reference that lets CurrentQueue hand out a plain reference.
thread_local QueueHolder t_queue;

// Milliseconds cut to 32 bits, so the value wraps to 0 after about 49.7 days; compare two of them
// by unsigned difference.
DWORD TickNow() { return static_cast<DWORD>(Clock::Now() / Clock::kMillisecond); }

// Both bounds 0 mean no filter, the convention of GetMessageW and PeekMessageW. Otherwise the
// range includes both ends, so low and high both WM_QUIT select that one message.
bool InRange(UINT message, UINT low, UINT high) {
  if (low == 0 && high == 0) return true;
  return message >= low && message <= high;
}

// Climbs from hwnd through its parents and stops at the first window that is not a child, so a
// popup does not count as lying inside another window. A window is not its own child; WindowPasses
// tests equality separately.
bool IsChildLocked(HWND parent, HWND hwnd) {
  for (Window* w = FindLocked(hwnd); w != nullptr && w->IsChild(); w = FindLocked(w->parent)) {
    if (w->parent == parent) return true;
  }
  return false;
}

// Whether a message for `target` passes a retrieval's window filter.
bool WindowPasses(HWND target, HWND filter) {
  if (filter == nullptr) return true;
  // The handle -1 asks for messages that belong to no window, such as those PostThreadMessageW
  // queues.
  if (filter == reinterpret_cast<HWND>(-1)) return target == nullptr;
  return target == filter || IsChildLocked(filter, target);
}

bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// Every change to update or internalPaint must compare this before and after and adjust the
// queue's paintCount when it flips. The count is what lets Take and Available skip the walk over
// all windows.
bool NeedsPaint(const Window* w) { return !Empty(w->update) || w->internalPaint; }

// Serves the oldest message sent to this thread (lock held in `lock`).
void ServeSent(std::unique_lock<std::mutex>& lock, ThreadQueue& q) {
  // The local reference keeps the record alive while the lock is released, even if the sender
  // times out in the meantime. Taken is set before unlocking, and the record has left the queue,
  // so a sender that runs out of time can no longer withdraw it.
  std::shared_ptr<SendRecord> record = q.sent.front();
  q.sent.pop_front();
  record->taken = true;
  lock.unlock();
  const LRESULT result = CallProc(record->hwnd, record->message, record->wParam, record->lParam);
  lock.lock();
  record->result = result;
  record->done = true;
  // The sender is null when it stopped waiting; the result is then stored but nobody is woken.
  if (record->sender) record->sender->Wake();
}

// The earliest due time of the thread's timers that pass the filter.
Clock::Time NextTimer(ThreadQueue& q, HWND filter, UINT low, UINT high) {
  if (!InRange(WM_TIMER, low, high)) return Clock::kNever;
  Clock::Time next = Clock::kNever;
  for (const Timer& t : q.timers) {
    if (WindowPasses(t.hwnd, filter)) next = std::min(next, t.due);
  }
  return next;
}

// A move kept for the capture window that no longer holds the capture: nobody
// takes it, and a retrieval drops it (lock held).
bool Unclaimed(const InputRecord& r) { return r.forCapture && Input().capture != r.msg.hwnd; }

// Whether a retrieval with these filters would find something (lock held).
bool Available(ThreadQueue& q, HWND filter, UINT low, UINT high) {
  if (!q.sent.empty()) return true;
  for (size_t i = 0; i < q.posted.size(); ++i) {
    const MSG& m = q.posted.at(i);
    if (WindowPasses(m.hwnd, filter) && InRange(m.message, low, high)) return true;
  }
  // As Take finds them: an activation only when no input waits before it
  // (input another retrieval would take), and nothing behind it.
  bool inputAhead = false;
  for (size_t i = 0; i < q.input.size(); ++i) {
    const InputRecord& r = q.input.at(i);
    if (r.kind != InputRecord::Kind::Message) {
      if (!inputAhead) return true;
      break;
    }
    if (Unclaimed(r)) continue;
    if (WindowPasses(r.msg.hwnd, filter) && InRange(r.msg.message, low, high)) return true;
    inputAhead = true;
  }
  if (q.quit && InRange(WM_QUIT, low, high)) return true;
  if (q.paintCount > 0 && InRange(WM_PAINT, low, high)) {
    for (const auto& w : AllWindows()) {
      if (w->queue.get() == &q && !w->destroyed && NeedsPaint(w.get()) && VisibleLocked(w.get()) &&
          WindowPasses(w->handle, filter)) {
        return true;
      }
    }
  }
  return NextTimer(q, filter, low, high) <= Clock::Now();
}

// Runs when an input message is removed, not when it arrives, so the thread's key state matches
// the messages it has processed so far. A peek that leaves the message queued leaves the key state
// alone too.
void ApplyKeys(ThreadQueue& q, const InputRecord& r) {
  for (int i = 0; i < r.keyCount; ++i) q.keyState[r.keys[i][0]] = r.keys[i][1];
}

bool IsMouseMessage(UINT m) { return m >= WM_MOUSEFIRST && m <= WM_MOUSELAST && m != WM_MOUSEWHEEL && m != WM_MOUSEHWHEEL; }

// Takes the next message in the platform's order into *out; false when there
// is none. Messages sent to the thread are served on the way (lock held in
// `lock`, released around every call out).
bool Take(std::unique_lock<std::mutex>& lock, ThreadQueue& q, MSG* out, HWND filter, UINT low, UINT high,
          bool remove) {
  // Starts again from the top after an activation, since the calls it makes run with the lock
  // released and may have sent, posted or destroyed anything. The order tried is sent, posted,
  // input, quit, paint, timers.
  for (;;) {
    while (!q.sent.empty()) ServeSent(lock, q);

    for (size_t i = 0; i < q.posted.size(); ++i) {
      const MSG m = q.posted.at(i);
      if (!WindowPasses(m.hwnd, filter) || !InRange(m.message, low, high)) continue;
      *out = m;
      if (remove) {
        if (i == 0) {
          q.posted.pop_front();
        } else {
          q.posted.erase(i);
        }
        // The time and position were stamped when the message was posted; GetMessageTime and
        // GetMessagePos report these, not the moment of retrieval.
        q.messageTime = m.time;
        q.messagePos = m.pt;
      }
      return true;
    }

    bool calledOut = false;
    for (size_t i = 0; i < q.input.size();) {
      // A copy, because the record is erased from the queue below while its fields are still
      // needed, in part with the lock released.
      const InputRecord r = q.input.at(i);
      if (r.kind != InputRecord::Kind::Message) {
        if (i != 0) break;  // activation waits for the input before it
        // An activation is consumed even by a peek that removes nothing: it is work to carry out
        // here, not a message to return.
        q.input.pop_front();
        const bool activate = r.kind == InputRecord::Kind::Activate;
        // Decided while the lock is still held: a deactivation for a window that has since stopped
        // being the active one is dropped, so that it cannot deactivate its successor.
        const bool deactivate = !activate && Input().active == r.msg.hwnd;
        lock.unlock();
        if (activate) ActivateByInput(r.msg.hwnd, static_cast<WORD>(r.msg.wParam));
        if (deactivate) Activate(nullptr, WA_INACTIVE);
        lock.lock();
        calledOut = true;
        break;
      }
      if (Unclaimed(r)) {
        // The index stays put, as the next record moves into this place. Dropping such moves also
        // lets an activation behind them reach the front, which the test for i above requires.
        q.input.erase(i);
        continue;
      }
      if (!WindowPasses(r.msg.hwnd, filter) || !InRange(r.msg.message, low, high)) {
        ++i;
        continue;
      }
      *out = r.msg;
      if (remove) {
        if (i == 0) {
          q.input.pop_front();
        } else {
          q.input.erase(i);
        }
        ApplyKeys(q, r);
        q.messageTime = r.msg.time;
        q.messagePos = r.msg.pt;
        // Remembers the key and the characters that came with it, so that TranslateMessage can
        // post those characters when the program passes this same message on.
        if (r.msg.message >= WM_KEYFIRST && r.msg.message <= WM_KEYLAST) {
          q.lastKey = r.msg;
          q.lastCharCount = r.charCount;
          std::copy_n(r.chars, 2, q.lastChars);
        }
        // The window gets the chance to set its cursor before the program sees the mouse message.
        // This is skipped while a window holds the capture, and IsMouseMessage leaves out the
        // wheel messages. *out is already filled, so whatever the procedure does cannot change the
        // message returned.
        if (IsMouseMessage(r.msg.message) && Input().capture == nullptr) {
          lock.unlock();
          CallProc(r.msg.hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(r.msg.hwnd), MAKELPARAM(HTCLIENT, r.msg.message));
          lock.lock();
        }
      }
      return true;
    }
    if (calledOut) continue;

    // Quit is a flag, not a queued message, so posted messages and input that pass the filter come
    // out first. Asking twice before a retrieval gives one WM_QUIT with the later code. A WM_QUIT
    // from PostThreadMessageW is an ordinary posted message and takes its turn among those.
    if (q.quit && InRange(WM_QUIT, low, high)) {
      *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, TickNow(), Input().cursor, 0};
      if (remove) q.quit = false;
      return true;
    }

    if (q.paintCount > 0 && InRange(WM_PAINT, low, high)) {
      for (const auto& w : AllWindows()) {
        // paintCount also includes hidden windows that need painting, hence the visibility test
        // here. Nothing is cleared even when remove is true: WM_PAINT comes back on each retrieval
        // until the window's update area is validated, as BeginPaint does.
        if (w->queue.get() == &q && !w->destroyed && NeedsPaint(w.get()) && VisibleLocked(w.get()) &&
            WindowPasses(w->handle, filter)) {
          *out = MSG{w->handle, WM_PAINT, 0, 0, TickNow(), Input().cursor, 0};
          return true;
        }
      }
    }

    const Clock::Time now = Clock::Now();
    Timer* due = nullptr;
    if (InRange(WM_TIMER, low, high)) {
      for (Timer& t : q.timers) {
        // The timer longest overdue wins; of two due at the same time, the one set first.
        if (t.due <= now && WindowPasses(t.hwnd, filter) && (due == nullptr || t.due < due->due)) due = &t;
      }
    }
    if (due != nullptr) {
      *out = MSG{due->hwnd, WM_TIMER, due->id, reinterpret_cast<LPARAM>(due->proc), TickNow(), Input().cursor, 0};
      if (remove) {
        // Keeps the timer's cadence; the periods missed meanwhile give no message of their own.
        const Clock::Time late = now - due->due;
        // Example: period 10, due at 100, now 125. Late is 25, so due moves by (25 / 10 + 1) * 10
        // = 30 to 130, the next beat after now. A timer that is exactly on time moves by one
        // period. SetTimer's lower limit keeps the period above zero.
        due->due += (late / due->period + 1) * due->period;
        q.messageTime = out->time;
      }
      return true;
    }
    return false;
  }
}

// Waits until a retrieval with these filters finds something (lock held).
void Wait(std::unique_lock<std::mutex>& lock, ThreadQueue& q, HWND filter, UINT low, UINT high) {
  Win32Window::Backend* backend = Backend();
  // Without a descriptor to poll, the thread sleeps on its queue's condition variable; with one,
  // it has to poll, so that display events and wake-ups from other threads both end the sleep.
  const int fd = backend != nullptr ? backend->EventDescriptor() : -1;
  if (fd < 0) {
    // The predicate refers to the filters through one reference, so that the
    // clock's std::function keeps it without a heap block.
    const struct {
      ThreadQueue& q;
      HWND filter;
      UINT low, high;
    } wanted{q, filter, low, high};
    const auto available = [&wanted] { return Available(wanted.q, wanted.filter, wanted.low, wanted.high); };
    while (!available()) {
      const Clock::Time deadline = NextTimer(q, filter, low, high);
      Clock::WaitFor(lock, q.changed, deadline, available);
    }
    return;
  }
  // A display: one poll over its connection, this thread's wake-up and the next timer.
  if (q.wakeFd < 0) q.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  for (;;) {
    // ReadEvents is called unlocked, here as in PeekMessageW. What it brought in is judged by
    // Available once the lock is held again.
    lock.unlock();
    backend->ReadEvents();
    lock.lock();
    if (Available(q, filter, low, high)) return;
    const Clock::Time deadline = NextTimer(q, filter, low, high);
    int timeout = -1;
    if (Clock::CurrentMode() == Clock::Mode::Virtual) {
      // Virtual time does not pass during a real poll, so the poll is kept short and the clock is
      // then moved towards the next timer below.
      timeout = 10;
    } else if (deadline != Clock::kNever) {
      const Clock::Time left = std::max<Clock::Time>(deadline - Clock::Now(), 0);
      // Rounded up to whole milliseconds: with a quarter of one left, a timeout of 0 would make
      // the loop spin until the timer is due. The cap of 60000 merely causes an extra pass, as the
      // loop computes the rest again.
      timeout = static_cast<int>(std::min<Clock::Time>((left + Clock::kMillisecond - 1) / Clock::kMillisecond, 60000));
    }
    // Set in the same locked stretch as the Available check. A Wake that comes between the unlock
    // and the poll therefore writes the descriptor, and the poll returns at once instead of
    // missing it.
    q.polling = true;
    lock.unlock();
    pollfd fds[2] = {{q.wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    poll(fds, 2, timeout);
    if (fds[0].revents & POLLIN) {
      // One read resets the eventfd's counter, however many wake-ups were written; left unread, it
      // would make every later poll return immediately.
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = read(q.wakeFd, &count, sizeof count);
    }
    if (Clock::CurrentMode() == Clock::Mode::Virtual && deadline != Clock::kNever) {
      Clock::AutoAdvanceTowards(deadline);
    }
    lock.lock();
    q.polling = false;
  }
}

// The send of a message to another thread's window, waiting until deadline.
// *sent is false when the window or its thread is gone or time ran out.
LRESULT SendAcross(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, Clock::Time deadline, bool* sent) {
  *sent = false;
  ThreadQueue& me = CurrentQueue();
  std::shared_ptr<ThreadQueue> self = CurrentQueueShared();
  std::unique_lock lock(UserLock());
  Window* target = FindLocked(hwnd);
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::shared_ptr<ThreadQueue> receiver = target->queue;
  // A send within the thread is a direct call, without the queue. Waiting here would never end,
  // since this thread would be waiting for itself.
  if (receiver.get() == &me) {
    lock.unlock();
    *sent = true;
    return CallProc(hwnd, message, wParam, lParam);
  }
  if (!receiver->alive) return 0;
  std::shared_ptr<SendRecord> record;
  // Records are reused to save allocations. A use count of 1 means that the pool alone holds it;
  // one still queued, or being served after its sender timed out, has more references and is
  // passed over.
  for (auto& r : me.sendPool) {
    if (r.use_count() == 1) {
      record = r;
      break;
    }
  }
  if (!record) {
    record = std::make_shared<SendRecord>();
    me.sendPool.push_back(record);
  }
  *record = SendRecord{hwnd, message, wParam, lParam, 0, false, false, self};
  receiver->sent.push_back(record);
  receiver->Wake();
  for (;;) {
    // The wait also ends when somebody sends to this thread, and that send is served at once.
    // Without this, two threads sending to each other would block for ever.
    const bool ready = Clock::WaitFor(lock, me.changed, deadline, [&] { return record->done || !me.sent.empty(); });
    if (record->done) break;
    if (ready) {
      ServeSent(lock, me);
      continue;
    }
    // Out of time: a message not yet taken is withdrawn.
    receiver->sent.erase_if([&](const std::shared_ptr<SendRecord>& r) { return r == record; });
    // Breaks the cycle from queue to pool to record and back to the queue, which would keep the
    // queue alive after its thread. It also stops a receiver that is still working on the message
    // from waking this thread.
    record->sender.reset();
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  record->sender.reset();
  *sent = receiver->alive || record->taken;
  return record->result;
}

}  // namespace

// Runs when the last reference goes. Windows and send records hold references too, so the queue
// may outlive its thread; the alive flag tells whether anyone still serves it.
ThreadQueue::~ThreadQueue() {
  if (wakeFd >= 0) close(wakeFd);
}

// Call with UserLock held, which guards polling. The condition variable reaches a thread sleeping
// in Clock::WaitFor, the descriptor one sleeping in poll; the descriptor is written only while a
// poll is announced.
void ThreadQueue::Wake() {
  changed.notify_all();
  if (polling && wakeFd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
  }
}

// The queue is made on a thread's first use of it. Until then QueueOfThread finds nothing, and
// PostThreadMessageW to that thread fails.
std::shared_ptr<ThreadQueue> CurrentQueueShared() {
  if (!t_queue.queue) {
    auto queue = std::make_shared<ThreadQueue>();
    queue->threadId = GetCurrentThreadId();
    std::lock_guard guard(ThreadsLock());
    Threads()[queue->threadId] = queue;
    t_queue.queue = queue;
  }
  return t_queue.queue;
}

ThreadQueue& CurrentQueue() { return *CurrentQueueShared(); }

std::shared_ptr<ThreadQueue> QueueOfThread(DWORD threadId) {
  std::lock_guard guard(ThreadsLock());
  auto it = Threads().find(threadId);
  return it == Threads().end() ? nullptr : it->second.lock();
}

// Call without UserLock: the procedure is read under the lock and run outside it. A window
// destroyed before the call gets no message and the result is 0, which is also how a send queued
// for a vanished window ends.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hwnd);
    if (w == nullptr) return 0;
    proc = w->proc;
  }
  return proc != nullptr ? proc(hwnd, message, wParam, lParam) : 0;
}

// Clips to the client area, then grows the single update rectangle to cover both: (0,0,10,10)
// joined with (20,20,30,30) gives (0,0,30,30). Once asked for, erasing stays asked for until it is
// validated or cancelled. An area that is empty after clipping changes nothing, not even the erase
// flag.
void InvalidateLocked(Window* w, const RECT* rect, bool erase) {
  RECT r{0, 0, std::max<LONG>(w->ClientWidth(), 0), std::max<LONG>(w->ClientHeight(), 0)};
  if (rect != nullptr) {
    r = RECT{std::max(r.left, rect->left), std::max(r.top, rect->top), std::min(r.right, rect->right),
             std::min(r.bottom, rect->bottom)};
  }
  if (Empty(r)) return;
  const bool wasPainting = NeedsPaint(w);
  if (Empty(w->update)) {
    w->update = r;
  } else {
    w->update = RECT{std::min(w->update.left, r.left), std::min(w->update.top, r.top),
                     std::max(w->update.right, r.right), std::max(w->update.bottom, r.bottom)};
  }
  w->erase = w->erase || erase;
  if (!wasPainting) {
    ++w->queue->paintCount;
    w->queue->Wake();
  }
}

void ValidateLocked(Window* w, const RECT* rect) {
  const bool wasPainting = NeedsPaint(w);
  RECT& u = w->update;
  if (rect == nullptr) {
    u = RECT{};
  } else if (!Empty(u)) {
    // The region is kept as a rectangle: a validated band across it trims it.
    const RECT& v = *rect;
    // Example: with an update area of (0,0,100,50), validating (0,0,100,20) spans the width and
    // covers the top, leaving (0,20,100,50). A rectangle in the middle or at a corner cannot be
    // cut out of a rectangle, so the area stays whole and too much is repainted rather than too
    // little.
    const bool acrossX = v.left <= u.left && v.right >= u.right;
    const bool acrossY = v.top <= u.top && v.bottom >= u.bottom;
    if (acrossX && acrossY) {
      u = RECT{};
    } else if (acrossX && v.top <= u.top && v.bottom > u.top) {
      u.top = v.bottom;
    } else if (acrossX && v.bottom >= u.bottom && v.top < u.bottom) {
      u.bottom = v.top;
    } else if (acrossY && v.left <= u.left && v.right > u.left) {
      u.left = v.right;
    } else if (acrossY && v.right >= u.right && v.left < u.right) {
      u.right = v.left;
    }
    if (Empty(u)) u = RECT{};
  }
  if (Empty(u)) {
    w->erase = false;
    // An internal paint request has no area, so validating a rectangle cannot answer it;
    // validating the whole window does.
    if (rect == nullptr) w->internalPaint = false;
  }
  if (wasPainting && !NeedsPaint(w)) --w->queue->paintCount;
}

// Call under UserLock while the window still has its queue. The paint count is lowered before the
// flags are cleared, because NeedsPaint would say no afterwards. Sends still queued for the window
// are left in place; CallProc answers them with 0.
void ForgetWindowLocked(Window* w) {
  HWND h = w->handle;
  ThreadQueue& q = *w->queue;
  if (NeedsPaint(w)) --q.paintCount;
  w->update = RECT{};
  w->internalPaint = false;
  q.posted.erase_if([h](const MSG& m) { return m.hwnd == h; });
  q.input.erase_if([h](const InputRecord& r) { return r.msg.hwnd == h; });
  std::erase_if(q.timers, [h](const Timer& t) { return t.hwnd == h; });
}

void PostInputLocked(ThreadQueue& queue, const InputRecord& record) {
  queue.input.push_back(record);
  queue.Wake();
}

// Waits for a caller's descriptor while still answering sends from other threads, which would
// otherwise block until the wait is over. Any Wake ends the poll, a posted message included, so a
// result of 0 may come before the timeout and the caller has to check its own condition again.
short WaitServingSent(int fd, short events, int timeoutMs) {
  ThreadQueue& q = CurrentQueue();
  std::unique_lock lock(UserLock());
  while (!q.sent.empty()) ServeSent(lock, q);
  if (q.wakeFd < 0) q.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // A send from now on writes the wake-up descriptor.
  q.polling = true;
  lock.unlock();
  pollfd fds[2] = {{fd, events, 0}, {q.wakeFd, POLLIN, 0}};
  poll(fds, q.wakeFd >= 0 ? 2 : 1, timeoutMs);
  if (fds[1].revents & POLLIN) {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = read(q.wakeFd, &count, sizeof count);
  }
  lock.lock();
  q.polling = false;
  while (!q.sent.empty()) ServeSent(lock, q);
  return fds[0].revents;
}

}  // namespace Win32User

using namespace Win32User;

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // A null window means the calling thread's own queue. The shared pointer is kept to the end of
  // the function, and otherwise the window's queue is used.
  std::shared_ptr<ThreadQueue> own = hWnd == nullptr ? CurrentQueueShared() : nullptr;
  std::lock_guard guard(UserLock());
  ThreadQueue* q = own.get();
  if (q == nullptr) {
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
    q = w->queue.get();
  }
  if (!q->alive) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  q->posted.push_back(MSG{hWnd, Msg, wParam, lParam, TickNow(), Input().cursor, 0});
  q->Wake();
  return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::lock_guard guard(UserLock());
  std::shared_ptr<ThreadQueue> q = QueueOfThread(idThread);
  if (!q || !q->alive) return SetErrorAndFail(ERROR_INVALID_THREAD_ID);
  q->posted.push_back(MSG{nullptr, Msg, wParam, lParam, TickNow(), Input().cursor, 0});
  q->Wake();
  return TRUE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  bool sent;
  if (IsRemoteHandle(hWnd)) return RemoteSend(hWnd, Msg, wParam, lParam, 0, &sent);
  return SendAcross(hWnd, Msg, wParam, lParam, Clock::kNever, &sent);
}

LRESULT SendMessageTimeoutW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam, UINT, UINT uTimeout,
                            PDWORD_PTR lpdwResult) {
  bool sent;
  // SendMessageW passes 0 to RemoteSend, having no time limit, so a requested limit of 0 is raised
  // to 1 to remain distinct. The flags argument is ignored.
  const LRESULT result = IsRemoteHandle(hWnd) ? RemoteSend(hWnd, Msg, wParam, lParam, std::max<UINT>(uTimeout, 1), &sent)
                                              : SendAcross(hWnd, Msg, wParam, lParam, Clock::Now() + Clock::Time{uTimeout} * Clock::kMillisecond, &sent);
  // A return of 0 means not delivered or out of time. The procedure's own result goes through
  // lpdwResult, so that an answer of 0 is not mistaken for failure.
  if (!sent) return 0;
  if (lpdwResult != nullptr) *lpdwResult = static_cast<DWORD_PTR>(result);
  return 1;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  // The failure value FALSE less 1 gives -1, GetMessageW's error result; 0 would read as WM_QUIT
  // and end the caller's loop.
  if (lpMsg == nullptr) return SetErrorAndFail(ERROR_INVALID_PARAMETER) - 1;
  if (hWnd != nullptr && hWnd != reinterpret_cast<HWND>(-1) && !IsWindow(hWnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  ThreadQueue& q = CurrentQueue();
  std::unique_lock lock(UserLock());
  for (;;) {
    if (Take(lock, q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
      return lpMsg->message == WM_QUIT ? FALSE : TRUE;
    }
    Wait(lock, q, hWnd, wMsgFilterMin, wMsgFilterMax);
  }
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (lpMsg == nullptr) return SetErrorAndFail(ERROR_INVALID_PARAMETER);
  ThreadQueue& q = CurrentQueue();
  // A loop that only peeks never enters Wait, so display events have to be read here or its input
  // would not arrive.
  if (Win32Window::Backend* backend = Backend(); backend != nullptr && backend->EventDescriptor() >= 0) {
    backend->ReadEvents();
  }
  std::unique_lock lock(UserLock());
  return Take(lock, q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL WaitMessage() {
  ThreadQueue& q = CurrentQueue();
  std::unique_lock lock(UserLock());
  while (!q.sent.empty()) ServeSent(lock, q);
  if (!Available(q, nullptr, 0, 0)) Wait(lock, q, nullptr, 0, 0);
  return TRUE;
}

void PostQuitMessage(int nExitCode) {
  ThreadQueue& q = CurrentQueue();
  std::lock_guard guard(UserLock());
  q.quit = true;
  q.quitCode = nExitCode;
  q.Wake();
}

DWORD GetMessageTime() {
  ThreadQueue& q = CurrentQueue();
  std::lock_guard guard(UserLock());
  return q.messageTime;
}

DWORD GetMessagePos() {
  ThreadQueue& q = CurrentQueue();
  std::lock_guard guard(UserLock());
  // Each coordinate is cut to 16 bits, so -1 is packed as 0xFFFF; callers must sign-extend both
  // halves on a desktop with negative coordinates.
  return static_cast<DWORD>(MAKELPARAM(q.messagePos.x, q.messagePos.y));
}

BOOL GetInputState() {
  ThreadQueue& q = CurrentQueue();
  std::lock_guard guard(UserLock());
  return q.input.empty() ? FALSE : TRUE;
}

BOOL TranslateMessage(const MSG* msg) {
  if (msg == nullptr) return FALSE;
  if (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN) {
    return msg->message == WM_KEYUP || msg->message == WM_SYSKEYUP ? TRUE : FALSE;
  }
  const UINT charMessage = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
  WCHAR chars[2]{};
  int count = 0;
  {
    ThreadQueue& q = CurrentQueue();
    std::lock_guard guard(UserLock());
    // All four fields must match the last key retrieved; then the characters delivered with that
    // key are used, which may be none or two.
    if (q.lastKey.hwnd == msg->hwnd && q.lastKey.message == msg->message && q.lastKey.wParam == msg->wParam &&
        q.lastKey.lParam == msg->lParam) {
      count = q.lastCharCount;
      std::copy_n(q.lastChars, 2, chars);
    } else {
      // A key message the program made itself: the characters of a plain layout.
      const int vk = static_cast<int>(msg->wParam);
      const bool shift = (q.keyState[VK_SHIFT] & 0x80) != 0;
      const bool control = (q.keyState[VK_CONTROL] & 0x80) != 0;
      if (vk >= 'A' && vk <= 'Z') {
        // Control with C gives 'C' - 'A' + 1 = 3; without it, adding 32 turns 'A' into 'a'. Shift
        // affects letters only, so a digit stays that digit.
        chars[0] = control ? static_cast<WCHAR>(vk - 'A' + 1) : static_cast<WCHAR>(shift ? vk : vk + 32);
      } else if ((vk >= '0' && vk <= '9') || vk == VK_SPACE || vk == VK_RETURN || vk == VK_BACK || vk == VK_TAB ||
                 vk == VK_ESCAPE) {
        chars[0] = static_cast<WCHAR>(vk);
      }
      count = chars[0] != 0 ? 1 : 0;
    }
  }
  // Posted after the lock is released, since PostMessageW takes it itself. The characters go
  // behind messages already posted, and Take returns posted messages before further input, so they
  // arrive ahead of the next key.
  for (int i = 0; i < count; ++i) PostMessageW(msg->hwnd, charMessage, chars[i], msg->lParam);
  return TRUE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr) return 0;
  if (msg->message == WM_TIMER && msg->lParam != 0) {
    // Only a procedure SetTimer took for this timer is called: a WM_TIMER
    // anyone may post carries any number there.
    const auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    bool registered = false;
    {
      ThreadQueue& q = CurrentQueue();
      std::lock_guard guard(UserLock());
      registered = std::any_of(q.timers.begin(), q.timers.end(), [&](const Timer& t) {
        return t.hwnd == msg->hwnd && t.id == msg->wParam && t.proc == proc;
      });
    }
    // When the timer was killed or given another procedure after its message was retrieved, the
    // message falls through to the window procedure instead.
    if (registered) {
      proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
      return 0;
    }
  }
  if (msg->hwnd == nullptr) return 0;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(msg->hwnd);
    // A window's procedure runs on the thread that owns it; a message for another thread's window
    // is dropped here rather than run on the wrong thread.
    if (w == nullptr || w->queue.get() != &CurrentQueue()) return 0;
  }
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
  ThreadQueue& me = CurrentQueue();
  std::lock_guard guard(UserLock());
  if (hWnd != nullptr) {
    Window* w = FindLocked(hWnd);
    if (w == nullptr || w->queue.get() != &me) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  }
  const Clock::Time period =
      Clock::Time{std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, 0x7FFFFFFF)} * Clock::kMillisecond;
  for (Timer& t : me.timers) {
    // Setting an existing timer again restarts its period instead of adding a second one. For
    // thread timers id 0 names none, so it always leads to a new timer.
    if (t.hwnd == hWnd && t.id == nIDEvent && (hWnd != nullptr || nIDEvent != 0)) {
      t.period = period;
      t.due = Clock::Now() + period;
      t.proc = lpTimerFunc;
      me.Wake();
      return hWnd != nullptr ? (nIDEvent != 0 ? nIDEvent : 1) : nIDEvent;
    }
  }
  UINT_PTR id = nIDEvent;
  if (hWnd == nullptr) {
    // A thread timer's id is made up, one no other thread timer has.
    for (;;) {
      id = me.nextThreadTimer++;
      if (id == 0) continue;
      if (std::none_of(me.timers.begin(), me.timers.end(),
                       [&](const Timer& t) { return t.hwnd == nullptr && t.id == id; })) {
        break;
      }
    }
  }
  me.timers.push_back(Timer{hWnd, id, period, Clock::Now() + period, lpTimerFunc});
  me.Wake();
  // 0 would mean failure, so a window timer with id 0 reports 1.
  return hWnd != nullptr ? (id != 0 ? id : 1) : id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
  ThreadQueue& me = CurrentQueue();
  std::lock_guard guard(UserLock());
  const size_t before = me.timers.size();
  std::erase_if(me.timers, [&](const Timer& t) { return t.hwnd == hWnd && t.id == uIDEvent; });
  return me.timers.size() != before ? TRUE : SetErrorAndFail(ERROR_INVALID_PARAMETER);
}

BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  InvalidateLocked(w, lpRect, bErase != FALSE);
  return TRUE;
}

BOOL ValidateRect(HWND hWnd, const RECT* lpRect) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
  ValidateLocked(w, lpRect);
  return TRUE;
}

BOOL GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL) {
  std::lock_guard guard(UserLock());
  Window* w = FindLocked(hWnd);
  if (w == nullptr) return FALSE;
  if (lpRect != nullptr) *lpRect = w->update;
  return Empty(w->update) ? FALSE : TRUE;
}

HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint) {
  if (lpPaint == nullptr) return nullptr;
  bool erase;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    *lpPaint = PAINTSTRUCT{};
    lpPaint->rcPaint = w->update;
    erase = w->erase;
    // Validated before any drawing, so that an invalidation made while the window paints is kept
    // and leads to another WM_PAINT.
    ValidateLocked(w, nullptr);
  }
  HDC dc = GetDC(hWnd);
  lpPaint->hdc = dc;
  // fErase tells the painter that the background still needs erasing: it is TRUE when erasing was
  // asked for and the WM_ERASEBKGND handler returned 0. The message is sent outside the lock.
  lpPaint->fErase = erase && SendMessageW(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0 ? TRUE : FALSE;
  return dc;
}

BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
  if (lpPaint != nullptr && lpPaint->hdc != nullptr) ReleaseDC(hWnd, lpPaint->hdc);
  return TRUE;
}

BOOL UpdateWindow(HWND hWnd) {
  bool paint;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
    paint = NeedsPaint(w) && VisibleLocked(w);
  }
  // Sent straight to the procedure, ahead of everything queued; a hidden window, or one with
  // nothing to paint, gets no message.
  if (paint) SendMessageW(hWnd, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags) {
  if (hrgnUpdate != nullptr) return SetErrorAndFail(ERROR_INVALID_PARAMETER);
  bool paint = false, eraseNow = false;
  {
    std::lock_guard guard(UserLock());
    Window* w = FindLocked(hWnd);
    if (w == nullptr) return SetErrorAndFail(ERROR_INVALID_WINDOW_HANDLE);
    if (flags & RDW_INVALIDATE) InvalidateLocked(w, lprcUpdate, (flags & RDW_ERASE) != 0);
    if (flags & RDW_INTERNALPAINT) {
      // Counted before the flag is set, while NeedsPaint still shows the old state; a window
      // already waiting to be painted must not be counted twice.
      if (!NeedsPaint(w)) ++w->queue->paintCount;
      w->internalPaint = true;
      w->queue->Wake();
    }
    if (flags & RDW_VALIDATE) ValidateLocked(w, lprcUpdate);
    if (flags & RDW_NOERASE) w->erase = false;
    if (flags & RDW_NOINTERNALPAINT) {
      const bool was = NeedsPaint(w);
      w->internalPaint = false;
      if (was && !NeedsPaint(w)) --w->queue->paintCount;
    }
    paint = (flags & RDW_UPDATENOW) && NeedsPaint(w) && VisibleLocked(w);
    eraseNow = (flags & RDW_ERASENOW) && w->erase;
  }
  // When a paint follows, erasing is left to BeginPaint. The window is looked up again after the
  // send because its procedure may have destroyed it.
  if (eraseNow && !paint) {
    HDC dc = GetDC(hWnd);
    SendMessageW(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    ReleaseDC(hWnd, dc);
    std::lock_guard guard(UserLock());
    if (Window* w = FindLocked(hWnd)) w->erase = false;
  }
  if (paint) SendMessageW(hWnd, WM_PAINT, 0, 0);
  return TRUE;
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_NCACTIVATE:
      return TRUE;
    case WM_NCHITTEST:
      return HTCLIENT;
    case WM_MOUSEACTIVATE:
      return MA_ACTIVATE;
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH:
      return DefaultText(hWnd, Msg, wParam, lParam);
    case WM_CLOSE:
      DestroyWindow(hWnd);
      return 0;
    case WM_SYSCOMMAND:
      // The system uses the low four bits of the command itself, so they are masked off before
      // comparing.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessageW(hWnd, WM_CLOSE, 0, 0); break;
        case SC_MINIMIZE: ShowWindow(hWnd, SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(hWnd, SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(hWnd, SW_RESTORE); break;
        default: break;
      }
      return 0;
    case WM_SYSKEYDOWN:
      // Bit 29 of lParam says that Alt was down. The command goes to the top-level window, so
      // Alt+F4 in a child closes the whole window, by way of SC_CLOSE, WM_CLOSE and then
      // DestroyWindow.
      if (wParam == static_cast<WPARAM>(VK_F4) && (lParam & (1 << 29))) {
        HWND top = hWnd;
        {
          std::lock_guard guard(UserLock());
          if (Window* w = TopLevelOf(FindLocked(hWnd))) top = w->handle;
        }
        PostMessageW(top, WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hWnd, &ps);
      EndPaint(hWnd, &ps);
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE && !IsIconic(hWnd)) SetFocus(hWnd);
      return 0;
    case WM_SETCURSOR:
      if (LOWORD(static_cast<ULONG_PTR>(lParam)) == HTCLIENT) {
        if (HCURSOR cursor = Win32Window::ClassCursor(hWnd)) {
          SetCursor(cursor);
          return TRUE;
        }
      }
      return FALSE;
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      RECT client{};
      POINT origin{};
      WPARAM type = SIZE_RESTORED;
      {
        std::lock_guard guard(UserLock());
        Window* w = FindLocked(hWnd);
        if (w == nullptr) return 0;
        client = RECT{0, 0, std::max<LONG>(w->ClientWidth(), 0), std::max<LONG>(w->ClientHeight(), 0)};
        origin = POINT{w->rect.left + w->frame.left, w->rect.top + w->frame.top};
        // Minimized is tested first, so a window that is both minimized and maximized reports
        // SIZE_MINIMIZED.
        type = w->iconic ? SIZE_MINIMIZED : w->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED;
      }
      // WM_MOVE and WM_SIZE come from here: a procedure that handles WM_WINDOWPOSCHANGED without
      // passing it on does not get them by this route. Without a WINDOWPOS both are sent.
      if (pos == nullptr || !(pos->flags & SWP_NOMOVE)) SendMessageW(hWnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
      if (pos == nullptr || !(pos->flags & SWP_NOSIZE)) {
        SendMessageW(hWnd, WM_SIZE, type, MAKELPARAM(client.right, client.bottom));
      }
      return 0;
    }
    default:
      return 0;
  }
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return lpPrevWndFunc != nullptr ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}
