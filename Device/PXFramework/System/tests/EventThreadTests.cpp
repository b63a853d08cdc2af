/*
 * Tests events and suspended threads against a test clock that can be switched between virtual and
 * real time. With virtual time, a wait that times out moves the clock by its own length, so
 * time-outs are checked by exact numbers. Tests that need a wait to end by a real thread turn the
 * automatic advance off first. The clock settings outlive a test, which is why the fixture puts
 * them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Clock.h"
#include "System/Event.h"
#include "System/Thread.h"
#include "Win32Test.h"

namespace PX {
namespace {

class Events : public ::testing::Test {
 protected:
  void SetUp() override { Clock::UseVirtualTime(); }
  void TearDown() override {
    Clock::UseVirtualTime();
    // Some tests turn the automatic advance off; left that way, a later wait with a time-out would
    // have nothing to end it.
    Clock::SetAutoAdvance(true);
  }
};

// Starts `waiters` threads that each wait once on `event` without a limit,
// sets it `sets` times and counts the waiters released: once `expected` are
// (or after 10 s), and a little later, so that a wrongly released one shows.
int ReleasedBySets(Event& event, int waiters, int sets, int expected) {
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < waiters; ++i) {
    threads.emplace_back([&] {
      if (event.Wait(INFINITE) == WAIT_OBJECT_0) {
        ++released;
      }
    });
  }
  // A Set that comes before a thread has reached its Wait is not lost, because the event stays
  // signalled until a waiter takes it.
  for (int i = 0; i < sets; ++i) {
    event.Set();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (released.load() < expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Taken before the clean-up below, so that waiters released by the extra Sets are not counted.
  const int result = released.load();
  for (int i = released.load(); i < waiters; ++i) {
    event.Set();  // let the rest go so that the threads can be joined
  }
  for (auto& t : threads) {
    t.join();
  }
  return result;
}

TEST_F(Events, AutoResetSetReleasesExactlyOneOfTwoWaiters) {
  Event event(true);
  EXPECT_EQ(ReleasedBySets(event, 2, 1, 1), 1);
}

TEST_F(Events, ManualResetSetReleasesBothAndStaysSignalled) {
  Event event(false);
  EXPECT_EQ(ReleasedBySets(event, 2, 1, 2), 2);
  EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
}

TEST_F(Events, ZeroWaitOnUnsignalledEventTimesOutAtOnce) {
  Event event(true);
  // 0x102 is the number of WAIT_TIMEOUT, written out to pin the value itself.
  EXPECT_EQ(event.Wait(0), 0x102u);
  EXPECT_EQ(Clock::Now(), 0);
  EXPECT_TRUE(event.Set());
  EXPECT_EQ(event.Wait(0), 0u);
  // The successful wait before this one used up the signal, as the event resets itself.
  EXPECT_EQ(event.Wait(0), 0x102u);
}

TEST_F(Events, TimeOutRunsOnTheMachineClock) {
  auto event = LEvent::Create();
  EXPECT_EQ(event->Wait(750), WAIT_TIMEOUT);
  EXPECT_EQ(Clock::Now(), 750 * Clock::kMillisecond);

  Clock::UseRealTime();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event->Wait(30), WAIT_TIMEOUT);
  // One millisecond less than the wait, to allow for rounding between the two clocks.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

DWORD SetFlag(void* flag) {
  static_cast<std::atomic<bool>*>(flag)->store(true);
  return 0;
}

TEST_F(Events, ThreadRunsOnlyAfterResume) {
  Clock::SetAutoAdvance(false);  // waits below end by the thread, not the clock
  std::atomic<bool> ran{false};
  Thread thread(&SetFlag, &ran);
  ASSERT_TRUE(thread.IsValid());
  EXPECT_FALSE(thread.IsFinished());
  EXPECT_TRUE(thread.SetPriority(THREAD_PRIORITY_ABOVE_NORMAL));
  EXPECT_TRUE(thread.SetPriorityBoost(false));
  // Real time in which a thread that wrongly started at once would set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(thread.IsCurrent());
  EXPECT_TRUE(thread.Resume());
  EXPECT_TRUE(thread.WaitForExit(INFINITE));
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(thread.IsFinished());
}

TEST_F(Events, WaitForExitOfASuspendedThreadTimesOut) {
  std::atomic<bool> ran{false};
  Thread thread(&SetFlag, &ran);
  EXPECT_FALSE(thread.WaitForExit(100));
  EXPECT_EQ(Clock::Now(), 100 * Clock::kMillisecond);
  thread.Resume();
  // From here on only the end of the thread may end the wait.
  Clock::SetAutoAdvance(false);
  EXPECT_TRUE(thread.WaitForExit(INFINITE));
}

TEST_F(Events, ThreadThatCouldNotBeCreatedFailsQuietly) {
  std::atomic<bool> ran{false};
  Win32Test::FailThreadCreations(1);
  Thread thread(&SetFlag, &ran);
  EXPECT_FALSE(thread.IsValid());
  EXPECT_FALSE(thread.Resume());
  EXPECT_FALSE(thread.IsFinished());
  EXPECT_FALSE(thread.WaitForExit(0));
  EXPECT_FALSE(thread.SetPriority(THREAD_PRIORITY_NORMAL));
  EXPECT_FALSE(thread.SetPriorityBoost(true));
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace PX
