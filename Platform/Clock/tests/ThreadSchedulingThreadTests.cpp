#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Clock.h"
#include "ThreadScheduling.h"

namespace {

struct Scheduling {
  int policy = 0;
  int priority = 0;
  int nice = 0;
  bool operator==(const Scheduling&) const = default;
};

Scheduling OfThisThread() {
  Scheduling s;
  sched_param param{};
  s.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  sched_getparam(0, &param);
  s.priority = param.sched_priority;
  errno = 0;
  s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  return s;
}

TEST(ThreadScheduling, VirtualTimeLeavesTheThreadAsItIs) {
  Clock::UseVirtualTime();
  const Scheduling before = OfThisThread();
  const Clock::ThreadScheduling taken = Clock::RaiseThisThread(Clock::ThreadRole::ProAudio);
  EXPECT_EQ(taken.policy, -1);
  EXPECT_EQ(OfThisThread(), before);
}

// On real time the thread gets what the process may give it (which depends
// on where the test runs), is never lowered, and is given back whole.
TEST(ThreadScheduling, RealTimeRaisesWhatItMayAndGivesItBack) {
  Clock::UseRealTime();
  const Scheduling before = OfThisThread();
  const Clock::ThreadScheduling taken = Clock::RaiseThisThread(Clock::ThreadRole::ProAudio);
  const Scheduling raised = OfThisThread();
  if (taken.policy < 0) {
    EXPECT_EQ(raised, before);
  } else if (raised.policy == SCHED_FIFO) {
    EXPECT_GE(raised.priority, 1);
  } else {
    EXPECT_LT(raised.nice, before.nice);
  }
  if (raised.policy == SCHED_FIFO) {
    // A thread the raised one starts is an ordinary thread again.
    Scheduling child;
    std::thread([&] { child = OfThisThread(); }).join();
    EXPECT_EQ(child.policy, SCHED_OTHER);
  }
  EXPECT_FALSE(Clock::SchedulingReport().empty());
  Clock::RestoreThisThread(taken);
  EXPECT_EQ(OfThisThread(), before);
  Clock::UseVirtualTime();
}

}  // namespace
