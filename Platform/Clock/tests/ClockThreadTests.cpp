#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Clock.h"

namespace {

class RealClock : public ::testing::Test {
 protected:
  void SetUp() override { Clock::UseRealTime(); }
  void TearDown() override { Clock::UseVirtualTime(); }
};

struct Flag {
  Clock::Alarm alarm;
  std::mutex mutex;
  std::condition_variable cv;
  int runs = 0;
  Clock::Time ranAt = 0;
};

void OnFlag(Clock::Alarm*, void* context) {
  auto* f = static_cast<Flag*>(context);
  std::lock_guard lock(f->mutex);
  ++f->runs;
  f->ranAt = Clock::Now();
  f->cv.notify_all();
}

TEST_F(RealClock, TimeMovesOnItsOwnAndAdvanceIsIgnored) {
  const auto steadyStart = std::chrono::steady_clock::now();
  const Clock::Time start = Clock::Now();
  Clock::AdvanceBy(Clock::kSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Clock::Time later = Clock::Now();
  const auto steadyElapsed = std::chrono::steady_clock::now() - steadyStart;
  EXPECT_GE(later - start, 5 * Clock::kMillisecond);
  // No more than the monotonic clock saw pass around it, however loaded the
  // machine: the advance added nothing. Compared in the clock's 100-ns
  // ticks, rounded up: each reading of the clock is truncated to a tick.
  const auto steadyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(steadyElapsed).count();
  EXPECT_LE(later - start, (steadyNs + 99) / 100);
}

TEST_F(RealClock, ClockThreadRunsAlarmWhenDue) {
  Flag f;
  Clock::InitializeAlarm(&f.alarm, &OnFlag, &f);
  const Clock::Time due = Clock::Now() + 10 * Clock::kMillisecond;
  Clock::Schedule(&f.alarm, due);
  std::unique_lock lock(f.mutex);
  ASSERT_TRUE(f.cv.wait_for(lock, std::chrono::seconds(5), [&] { return f.runs == 1; }));
  EXPECT_GE(f.ranAt, due);
}

TEST_F(RealClock, CancelledAlarmNeverRuns) {
  Flag f;
  Clock::InitializeAlarm(&f.alarm, &OnFlag, &f);
  Clock::Schedule(&f.alarm, Clock::Now() + 20 * Clock::kMillisecond);
  EXPECT_TRUE(Clock::Cancel(&f.alarm));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  std::lock_guard lock(f.mutex);
  EXPECT_EQ(f.runs, 0);
}

TEST_F(RealClock, CancelWaitsForARunningRoutineSoTheAlarmCanBeFreed) {
  struct Slow {
    Clock::Alarm alarm;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
  };
  auto slow = std::make_unique<Slow>();
  Clock::InitializeAlarm(
      &slow->alarm,
      [](Clock::Alarm*, void* c) {
        auto* s = static_cast<Slow*>(c);
        s->entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s->finished = true;
      },
      slow.get());
  Clock::Schedule(&slow->alarm, Clock::Now());
  while (!slow->entered) std::this_thread::yield();
  EXPECT_FALSE(Clock::Cancel(&slow->alarm));
  EXPECT_TRUE(slow->finished);
  slow.reset();  // safe: the clock no longer touches it
}

TEST_F(RealClock, SleepUntilWaitsForRealTime) {
  const Clock::Time start = Clock::Now();
  Clock::SleepUntil(start + 15 * Clock::kMillisecond);
  EXPECT_GE(Clock::Now() - start, 15 * Clock::kMillisecond);
}

TEST_F(RealClock, ManyAlarmsFromManyThreadsRunOnce) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::unique_ptr<Flag>> flags;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    flags.push_back(std::make_unique<Flag>());
    Clock::InitializeAlarm(&flags.back()->alarm, &OnFlag, flags.back().get());
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Clock::Schedule(&flags[t * kPerThread + i]->alarm, Clock::Now() + (i % 7) * Clock::kMillisecond);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& f : flags) {
    std::unique_lock lock(f->mutex);
    ASSERT_TRUE(f->cv.wait_for(lock, std::chrono::seconds(5), [&] { return f->runs == 1; }));
  }
}

TEST(VirtualClockThreads, SleeperWakesWhenAnotherThreadAdvancesPastItsDeadline) {
  Clock::UseVirtualTime();
  const Clock::Time t0 = Clock::Now();
  Clock::SetAutoAdvance(false);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Clock::SleepUntil(t0 + 10 * Clock::kMillisecond);
    woke = true;
  });
  Clock::AdvanceBy(9 * Clock::kMillisecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  Clock::AdvanceBy(1 * Clock::kMillisecond);
  sleeper.join();
  EXPECT_TRUE(woke);
  Clock::SetAutoAdvance(true);
}

// A thread that waits with auto-advance on may be about to step the clock
// when a test turns auto-advance off to pace the clock itself: once the
// switch returns, the clock moves only when the test moves it.
TEST(VirtualClockThreads, TurningAutoAdvanceOffStopsASleeperAboutToStepTheClock) {
  Clock::UseVirtualTime();
  for (int round = 0; round < 200; ++round) {
    Clock::SetAutoAdvance(true);
    const Clock::Time start = Clock::Now();
    const Clock::Time wake = start + 500 * Clock::kMillisecond;
    std::atomic<bool> sleeping{false};
    std::thread sleeper([&] {
      sleeping = true;
      Clock::SleepUntil(wake);
    });
    while (!sleeping) std::this_thread::yield();
    Clock::SetAutoAdvance(false);
    const Clock::Time paced = Clock::Now();
    // The sleeper either stepped before the switch or not at all.
    EXPECT_TRUE(paced == start || paced == wake) << "round " << round;
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    EXPECT_EQ(Clock::Now(), paced) << "the clock moved after auto-advance was turned off, round " << round;
    Clock::AdvanceTo(wake);
    sleeper.join();
  }
  Clock::SetAutoAdvance(true);
}

}  // namespace

namespace {

TEST(VirtualClockSleepers, ASleepingThreadIsSeenUntilItsWakeUp) {
  Clock::UseVirtualTime();
  Clock::SetAutoAdvance(false);
  EXPECT_EQ(Clock::NextSleeperWakeUp(), Clock::kNever);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Clock::SleepUntil(5 * Clock::kMillisecond);
    woke = true;
  });
  while (Clock::NextSleeperWakeUp() == Clock::kNever) std::this_thread::yield();
  EXPECT_EQ(Clock::NextSleeperWakeUp(), 5 * Clock::kMillisecond);
  Clock::AdvanceTo(Clock::NextSleeperWakeUp());
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(Clock::NextSleeperWakeUp(), Clock::kNever);
  Clock::SetAutoAdvance(true);
}

}  // namespace

namespace {

// Threads that read the time while the mode switches back and forth see it
// only move on: each switch carries the time on (real time from the virtual
// time, virtual time from a start ahead of the real time), and a reader sees
// the old mode with its time or the new mode with its own, never a mix.
TEST(ClockModeSwitch, TimeReadAcrossSwitchesNeverGoesBack) {
  constexpr int kReaders = 3;
  constexpr int kSwitches = 2000;
  Clock::UseVirtualTime(0);
  std::atomic<bool> stop{false};
  std::atomic<bool> wentBack{false};
  std::atomic<Clock::Time> backFrom{0};
  std::atomic<Clock::Time> backTo{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      Clock::Time last = Clock::Now();
      while (!stop.load(std::memory_order_relaxed)) {
        const Clock::Time now = Clock::Now();
        if (now < last && !wentBack.exchange(true)) {
          backFrom = last;
          backTo = now;
        }
        last = now;
      }
    });
  }
  // At most a few seconds, which a slow build (a sanitizer's) spends on fewer switches.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < kSwitches && !wentBack && std::chrono::steady_clock::now() < end; ++i) {
    Clock::UseRealTime();
    Clock::UseVirtualTime(Clock::Now() + 1000 * Clock::kSecond);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(wentBack) << "a reader saw " << backFrom.load() << " and then " << backTo.load();
  Clock::UseVirtualTime();
}

}  // namespace
