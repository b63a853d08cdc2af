// Whether another thread of this process is asleep in the kernel (on a lock,
// an event or a join), for tests that must know a thread has reached the
// wait they hold it at before they check what it has not done yet. Linux
// only: the thread's state is read from /proc.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

// The calling thread's id, as /proc names it.
inline pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True while thread `tid` sleeps (S) or waits uninterruptibly (D).
inline bool ThreadAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the name may hold spaces and parentheses
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state == 'S' || state == 'D';
}

// Waits, up to 10 seconds, until the thread whose id `tid` holds (0 until
// the thread has set it) sleeps, or `over()` is true (the thread went past
// its wait); false on the deadline.
template <typename Over>
bool WaitUntilAsleep(const std::atomic<pid_t>& tid, Over over) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!over() && (tid == 0 || !ThreadAsleep(tid))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits, up to 10 seconds, until thread `tid` has ended; false on the deadline.
inline bool WaitUntilGone(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::ifstream("/proc/self/task/" + std::to_string(tid) + "/stat").good()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}
