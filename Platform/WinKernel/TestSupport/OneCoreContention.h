// A lock contended on one processor between an ordinary holder and a
// real-time waiter, with a real-time thread of lower priority keeping that
// processor busy: the situation in which a lock that does not lend priority
// keeps the waiter waiting for as long as the busy thread runs (or, for a
// lock whose waiter spins, for good).
//
//   holder   ordinary, takes the lock and, once the waiter asked for it,
//            needs kHolderWork of processor time before it lets go
//   busy     SCHED_FIFO 10, spins until the waiter has the lock
//   waiter   SCHED_FIFO 20, takes the lock
//
// All three are pinned to one processor. Where the lock lends priority, the
// holder runs at the waiter's priority and lets go after about kHolderWork;
// where it does not, it only runs in what the kernel leaves ordinary threads
// beside real-time ones (a twentieth of each second), many times longer.
// Threads that do not let go by the deadline are lowered to ordinary
// scheduling, so the contention always ends.
//
// Where the process may not pin threads or run them in a real-time class,
// nothing runs and `refused` says why (the caller skips).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace WinKernel {

struct OneCoreContentionResult {
  std::string refused;  // non-empty: could not run, and why
  bool tookInTime = false;
  std::chrono::steady_clock::duration waited{};  // from the waiter's ask to its having the lock
};

inline constexpr std::chrono::milliseconds kHolderWork{200};

// `hold(inside)` runs on the holder thread: it takes the lock, calls
// `inside()` and lets go. `take()` runs on the waiter thread: it takes the
// lock and lets go. The waiter must have it within `deadline`.
OneCoreContentionResult ContendOnOneCore(const std::function<void(const std::function<void()>& inside)>& hold,
                                         const std::function<void()>& take,
                                         std::chrono::steady_clock::duration deadline = std::chrono::seconds(2));

}  // namespace WinKernel
