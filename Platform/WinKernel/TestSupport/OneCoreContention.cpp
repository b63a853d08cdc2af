#include "OneCoreContention.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace WinKernel {
namespace {

using std::chrono::steady_clock;

pid_t ContendingThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::chrono::nanoseconds ThisThreadsProcessorTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool PinThisThreadTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

int MakeThisThreadFifo(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

void MakeOrdinary(pid_t tid) {
  sched_param param{};
  sched_setscheduler(tid, SCHED_OTHER, &param);
}

int FirstAllowedProcessor() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return -1;
}

template <class Condition>
bool WithinRealTime(steady_clock::duration limit, Condition condition) {
  const auto end = steady_clock::now() + limit;
  while (!condition()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

OneCoreContentionResult ContendOnOneCore(const std::function<void(const std::function<void()>& inside)>& hold,
                                         const std::function<void()>& take, steady_clock::duration deadline) {
  OneCoreContentionResult result;
  const int cpu = FirstAllowedProcessor();
  int fifoError = 0;
  bool pinned = false;
  std::thread([&] {
    fifoError = MakeThisThreadFifo(1);
    pinned = cpu >= 0 && PinThisThreadTo(cpu);
  }).join();
  if (fifoError != 0) {
    result.refused = std::string("this process may not run a thread in a real-time class (") +
                     std::strerror(fifoError) + ")";
    return result;
  }
  if (!pinned) {
    result.refused = "this process may not pin a thread to a processor";
    return result;
  }

  std::atomic<bool> holding{false};
  std::atomic<bool> busyRunning{false};
  std::atomic<bool> asked{false};
  std::atomic<bool> done{false};
  std::atomic<pid_t> busyId{0};
  std::atomic<pid_t> waiterId{0};
  steady_clock::time_point askedAt;  // the waiter's, read after it is joined
  steady_clock::time_point tookAt;

  std::thread holder([&] {
    PinThisThreadTo(cpu);
    hold([&] {
      holding = true;
      // Relaxed: under ThreadSanitizer an acquiring read of the flag takes
      // the runtime's lock for it, and a holder preempted inside that read
      // would keep the waiter's store of the flag waiting, a wait put down
      // to the lock under test.
      while (!asked.load(std::memory_order_relaxed)) {
      }
      const auto until = ThisThreadsProcessorTime() + kHolderWork;
      while (ThisThreadsProcessorTime() < until) {
      }
    });
  });
  const bool held = WithinRealTime(std::chrono::seconds(30), [&] { return holding.load(); });

  std::thread busy;
  if (held) {
    busy = std::thread([&] {
      busyId = ContendingThreadId();
      MakeThisThreadFifo(10);
      PinThisThreadTo(cpu);
      busyRunning = true;
      // Ends by itself too, should the test's thread share the processor.
      const auto end = steady_clock::now() + 4 * deadline;
      while (!done.load() && steady_clock::now() < end) {
      }
    });
    WithinRealTime(std::chrono::seconds(30), [&] { return busyRunning.load(); });
  }
  std::thread waiter;
  if (held) {
    waiter = std::thread([&] {
      waiterId = ContendingThreadId();
      MakeThisThreadFifo(20);
      PinThisThreadTo(cpu);
      askedAt = steady_clock::now();
      asked = true;
      take();
      tookAt = steady_clock::now();
      done = true;
    });
    if (!WithinRealTime(deadline + std::chrono::milliseconds(500), [&] { return done.load(); })) {
      // Late: lowered, so that the holder gets the processor and all ends.
      if (const pid_t id = waiterId.load()) MakeOrdinary(id);
      if (const pid_t id = busyId.load()) MakeOrdinary(id);
    }
    waiter.join();
    busy.join();
  } else {
    asked = true;  // the waiter never asked: the result says it did not get the lock
  }
  holder.join();
  if (held) {
    result.waited = tookAt - askedAt;
    result.tookInTime = result.waited <= deadline;
  }
  return result;
}

}  // namespace WinKernel
