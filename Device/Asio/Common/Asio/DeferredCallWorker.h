// Runs calls on a thread of its own, so that the caller need not wait for
// them: the driver sends a private setting to the device service this way,
// without blocking the host's thread on the service.
//
// Calls run one at a time and in the order they were queued. The worker has
// room for 16 queued calls, taken once at Start; a call that finds no room
// is not lost: it runs at once on the caller's thread, after every call
// queued before it. Stop ends the thread after the call under way and runs
// what is still queued on the stopping thread.
//
// Threads: Enqueue and RunNow from any thread; Start and Stop from the
// owner's thread, never from a queued call.
#pragma once

#include <array>
#include <atomic>
#include <mutex>

#include "WinTypes.h"

class DeferredCallWorker {
 public:
  using Function = void (*)(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d);
  static constexpr ULONG kCapacity = 16;
  // Enqueue's answer when the worker is not running.
  static constexpr int kNotRunning = 22;

  DeferredCallWorker() = default;
  ~DeferredCallWorker();
  DeferredCallWorker(const DeferredCallWorker&) = delete;
  DeferredCallWorker& operator=(const DeferredCallWorker&) = delete;

  // False, with nothing left behind, when the event or the thread cannot be made.
  bool Start();
  void Stop();
  bool Running() const { return m_thread != nullptr; }

  // Queues function(a, b, 0, 0): 0, or kNotRunning (nothing queued or run).
  int Enqueue(Function function, ULONG_PTR a, ULONG_PTR b);
  // Runs function(a, b, 0, 0) now on the caller's thread, after the calls
  // queued before it.
  void RunNow(Function function, ULONG_PTR a, ULONG_PTR b);

 private:
  struct Entry {
    Function function;
    ULONG_PTR arguments[4];
  };
  static DWORD Run(LPVOID worker);
  // Runs queued calls in order until none is left (or, `untilStopped`, the
  // worker is stopping). m_runLock is held.
  void RunQueued(bool untilStopped);

  std::mutex m_runLock;  // held while a call runs: one call at a time
  std::mutex m_lock;     // guards the queue below, never held during a call
  std::array<Entry, kCapacity> m_queue{};
  ULONG m_first = 0;  // the oldest queued entry
  ULONG m_queued = 0;
  HANDLE m_thread = nullptr;
  HANDLE m_wake = nullptr;  // auto-reset: set for each queued call and at Stop
  std::atomic<bool> m_stopping{false};
};
