/*
 * Drives the clock on virtual time from a single thread and checks which alarms run, in what order
 * and at what time. Each test starts at 1000 s, schedules alarms whose routine appends a name and
 * the current time to a shared log, moves the time, then compares the log. The log has no lock:
 * the routines are expected to have finished on the testing thread by the time the call that moves
 * the clock returns.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "Clock.h"

namespace {

// Records the virtual time and the name of each alarm that ran.
struct Log {
  struct Entry {
    char name;
    Clock::Time at;
  };
  std::vector<Entry> entries;
};

struct NamedAlarm {
  Clock::Alarm alarm;
  char name;
  Log* log;
  // When set, the routine schedules this alarm `delay` after it ran.
  NamedAlarm* chained = nullptr;
  Clock::Time delay = 0;
};

// Logs first and chains afterwards, so a chained alarm due at once still comes later in the log.
// The new due time counts from the time this routine sees, not from where the advance will end.
void OnNamedAlarm(Clock::Alarm*, void* context) {
  auto* self = static_cast<NamedAlarm*>(context);
  self->log->entries.push_back({self->name, Clock::Now()});
  if (self->chained != nullptr) {
    Clock::Schedule(&self->chained->alarm, Clock::Now() + self->delay);
  }
}

class VirtualClock : public ::testing::Test {
 protected:
  // The start lies well above zero, which leaves room for due times before it; `t0_` must stay
  // equal to it.
  void SetUp() override { Clock::UseVirtualTime(1000 * Clock::kSecond); }
  void TearDown() override { Clock::UseVirtualTime(); }

  NamedAlarm& Make(char name) {
    // Each alarm is allocated on its own because the clock and the tests keep its address, which
    // must not change when the vector grows.
    alarms_.push_back(std::make_unique<NamedAlarm>());
    NamedAlarm& a = *alarms_.back();
    a.name = name;
    a.log = &log_;
    Clock::InitializeAlarm(&a.alarm, &OnNamedAlarm, &a);
    return a;
  }
  std::string Order() const {
    std::string s;
    for (const auto& e : log_.entries) s += e.name;
    return s;
  }

  Log log_;
  std::vector<std::unique_ptr<NamedAlarm>> alarms_;
  const Clock::Time t0_ = 1000 * Clock::kSecond;
};

TEST_F(VirtualClock, TimeStandsStillUntilAdvanced) {
  EXPECT_EQ(Clock::Now(), t0_);
  Clock::AdvanceBy(3 * Clock::kMillisecond);
  EXPECT_EQ(Clock::Now(), t0_ + 3 * Clock::kMillisecond);
  Clock::AdvanceTo(t0_);  // the past: time does not go back
  EXPECT_EQ(Clock::Now(), t0_ + 3 * Clock::kMillisecond);
}

TEST_F(VirtualClock, RunsDueAlarmsInTimeOrderThenSchedulingOrderAtTheirOwnTime) {
  auto& a = Make('a');
  auto& b = Make('b');
  auto& c = Make('c');
  auto& d = Make('d');
  // Scheduled in another order than they were made: c before b at +30 gives "acb", so neither
  // creation order nor name can decide the tie.
  Clock::Schedule(&c.alarm, t0_ + 30);
  Clock::Schedule(&a.alarm, t0_ + 10);
  Clock::Schedule(&b.alarm, t0_ + 30);  // same time as c, scheduled later
  Clock::Schedule(&d.alarm, t0_ + 50);
  Clock::AdvanceBy(40);
  EXPECT_EQ(Order(), "acb");
  ASSERT_EQ(log_.entries.size(), 3u);
  EXPECT_EQ(log_.entries[0].at, t0_ + 10);
  EXPECT_EQ(log_.entries[1].at, t0_ + 30);
  EXPECT_EQ(Clock::Now(), t0_ + 40);
  EXPECT_TRUE(Clock::IsScheduled(&d.alarm));
  EXPECT_EQ(Clock::NextDue(), t0_ + 50);
  // Still due at +50, and its memory goes with the fixture, so it is taken off the clock first.
  Clock::Cancel(&d.alarm);
}

TEST_F(VirtualClock, AlarmsScheduledByAlarmsRunInTheSameAdvanceWhenDue) {
  auto& a = Make('a');
  auto& b = Make('b');
  auto& c = Make('c');
  a.chained = &b;
  a.delay = 5;
  b.chained = &c;
  b.delay = 0;  // due at once: runs at the same instant, after b
  // One advance covers the chain: a at 10, b at 10 + 5 = 15, c at 15 + 0 = 15.
  Clock::Schedule(&a.alarm, t0_ + 10);
  Clock::AdvanceBy(100);
  EXPECT_EQ(Order(), "abc");
  EXPECT_EQ(log_.entries[1].at, t0_ + 15);
  EXPECT_EQ(log_.entries[2].at, t0_ + 15);
}

TEST_F(VirtualClock, PeriodicAlarmKeepsItsPeriodWithoutDrift) {
  auto& tick = Make('t');
  // The alarm reschedules itself. This works only if the time inside the routine is its own due
  // time; were it the advance's target, the second run would fall at 1001 ms, outside the advance.
  tick.chained = &tick;
  tick.delay = Clock::kMillisecond;
  Clock::Schedule(&tick.alarm, t0_ + Clock::kMillisecond);
  Clock::AdvanceBy(1000 * Clock::kMillisecond);
  ASSERT_EQ(log_.entries.size(), 1000u);
  for (size_t i = 0; i < log_.entries.size(); ++i) {
    ASSERT_EQ(log_.entries[i].at, t0_ + static_cast<Clock::Time>(i + 1) * Clock::kMillisecond);
  }
  // The run at exactly 1000 ms was included and scheduled one more for 1001 ms, which is what gets
  // cancelled.
  EXPECT_TRUE(Clock::Cancel(&tick.alarm));
}

TEST_F(VirtualClock, CancelAndRescheduleReportWhetherTheAlarmWasScheduled) {
  auto& a = Make('a');
  EXPECT_FALSE(Clock::Cancel(&a.alarm));
  EXPECT_FALSE(Clock::Schedule(&a.alarm, t0_ + 10));
  EXPECT_TRUE(Clock::Schedule(&a.alarm, t0_ + 20));  // moved
  // Stops at +15, past the old due time and before the new one, so an empty log shows that the
  // move left nothing behind at +10.
  Clock::AdvanceBy(15);
  EXPECT_EQ(Order(), "");
  EXPECT_TRUE(Clock::Cancel(&a.alarm));
  Clock::AdvanceBy(100);
  EXPECT_EQ(Order(), "");
  EXPECT_FALSE(Clock::IsScheduled(&a.alarm));
}

TEST_F(VirtualClock, AlarmCanCancelAnotherDueAtTheSameInstant) {
  struct Canceller {
    Clock::Alarm alarm;
    Clock::Alarm* victim;
  };
  auto& victim = Make('v');
  Canceller canceller;
  canceller.victim = &victim.alarm;
  Clock::InitializeAlarm(
      &canceller.alarm, [](Clock::Alarm*, void* c) { EXPECT_TRUE(Clock::Cancel(static_cast<Canceller*>(c)->victim)); },
      &canceller);
  // The canceller must be scheduled first, since ties run in scheduling order; the other way round
  // the victim would have run already and its cancel would return false.
  Clock::Schedule(&canceller.alarm, t0_ + 10);
  Clock::Schedule(&victim.alarm, t0_ + 10);
  Clock::AdvanceBy(20);
  EXPECT_EQ(Order(), "");
}

TEST_F(VirtualClock, AlarmDueInThePastRunsAtTheNextStepAtTheCurrentTime) {
  auto& a = Make('a');
  Clock::Schedule(&a.alarm, t0_ - 100);
  // Even a step of zero length runs what is overdue, and the routine sees the present time rather
  // than its due time.
  Clock::AdvanceBy(0);
  EXPECT_EQ(Order(), "a");
  EXPECT_EQ(log_.entries[0].at, t0_);
}

TEST_F(VirtualClock, PerformanceCounterFollowsTheClockAtItsFrequency) {
  struct Case {
    std::int64_t frequency;
    Clock::Time elapsed;
    std::int64_t counts;
  };
  // Counts are elapsed 100-ns ticks times frequency over 10,000,000: 7 ticks at 1 GHz give 700.
  const Case cases[] = {
      {10'000'000, Clock::kSecond, 10'000'000},
      {3'579'545, Clock::kSecond, 3'579'545},
      {3'579'545, Clock::kMillisecond, 3579},  // 3579.545 truncated
      {1'000'000'000, 7, 700},
  };
  for (const Case& c : cases) {
    Clock::SetPerformanceFrequency(c.frequency);
    const std::int64_t before = Clock::PerformanceCounter();
    Clock::AdvanceBy(c.elapsed);
    // Both readings are whole counts, so their difference may be one off, depending on the
    // fraction at the start.
    EXPECT_NEAR(Clock::PerformanceCounter() - before, c.counts, 1) << c.frequency;
    EXPECT_EQ(Clock::PerformanceFrequency(), c.frequency);
  }
  // The fixture sets only the time, so the test itself leaves the frequency at 10 MHz.
  Clock::SetPerformanceFrequency(10'000'000);
}

TEST_F(VirtualClock, LargeStartTimeDoesNotOverflowThePerformanceCounter) {
  // 2^60 times 3,579,545 is about 4.1e24, far beyond 64 bits, though the resulting count, about
  // 4.1e17, fits. Multiplying before dividing in 64 bits would fail here.
  Clock::UseVirtualTime(Clock::Time{1} << 60);
  Clock::SetPerformanceFrequency(3'579'545);
  EXPECT_GT(Clock::PerformanceCounter(), 0);
  Clock::SetPerformanceFrequency(10'000'000);
}

TEST_F(VirtualClock, SleepWithAutoAdvanceMovesTimeThroughDueAlarms) {
  auto& a = Make('a');
  Clock::Schedule(&a.alarm, t0_ + 5 * Clock::kMillisecond);
  // No other thread moves the clock, so the sleep has to do it, running the alarm at 5 ms on its
  // way to 10 ms.
  Clock::SleepUntil(t0_ + 10 * Clock::kMillisecond);
  EXPECT_EQ(Order(), "a");
  EXPECT_EQ(Clock::Now(), t0_ + 10 * Clock::kMillisecond);
}

TEST_F(VirtualClock, StepHooksRunAfterEachInstant) {
  // Static because the hook stays registered after the test ends and must not refer to a dead
  // stack frame.
  static std::vector<Clock::Time> hookTimes;
  static bool registered = false;
  // Limits the record to the one advance below; the hook may also be called for other steps.
  static bool recording = false;
  if (!registered) {
    Clock::AddStepHook(
        [](void*) {
          if (recording) hookTimes.push_back(Clock::Now());
          return false;
        },
        nullptr);
    registered = true;
  }
  auto& a = Make('a');
  auto& b = Make('b');
  Clock::Schedule(&a.alarm, t0_ + 10);
  Clock::Schedule(&b.alarm, t0_ + 20);
  recording = true;
  Clock::AdvanceBy(30);
  recording = false;
  // Once at the start, after each instant with alarms, and at the target.
  EXPECT_EQ(hookTimes, (std::vector<Clock::Time>{t0_, t0_ + 10, t0_ + 20, t0_ + 30}));
}

// A wait on virtual time moves the clock itself: to the alarm that satisfies
// it, or to its deadline when nothing does.
TEST_F(VirtualClock, WaitForAdvancesToWhatSatisfiesItOrToItsDeadline) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    Clock::Alarm alarm;
  } shared;
  Clock::InitializeAlarm(
      &shared.alarm,
      [](Clock::Alarm*, void* context) {
        auto* s = static_cast<Shared*>(context);
        // The waiting thread holds this mutex when it calls WaitFor, and the routine runs while
        // that call moves the clock. The wait must therefore let go of the mutex first, or this
        // line would deadlock.
        std::lock_guard hold(s->mutex);
        s->ready = true;
        s->changed.notify_all();
      },
      &shared);
  Clock::Schedule(&shared.alarm, t0_ + 5 * Clock::kMillisecond);
  std::unique_lock lock(shared.mutex);
  EXPECT_TRUE(Clock::WaitFor(lock, shared.changed, t0_ + 10 * Clock::kMillisecond, [&] { return shared.ready; }));
  EXPECT_EQ(Clock::Now(), t0_ + 5 * Clock::kMillisecond);

  // Counts from 5 ms, where the first wait ended, so the deadline is 8 ms after the start; the
  // same lock is used again, as the wait returns with it held.
  const Clock::Time deadline = Clock::Now() + 3 * Clock::kMillisecond;
  EXPECT_FALSE(Clock::WaitFor(lock, shared.changed, deadline, [] { return false; }));
  EXPECT_EQ(Clock::Now(), deadline);
}

}  // namespace
