#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <memory>
#include <chrono>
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

// Threads that read the time while the mode switches back and forth see
// each reading from a mode that was on during it, and never a mode before
// one they saw already: each switch carries the time on (real time from the
// virtual time, virtual time from a start ahead of the real time), and a
// reader sees the old mode with its time or the new mode with its own,
// never a mode with the time of another. Every reading is checked against
// a log of the switches: a virtual mode's time is its start; a real mode's
// is the monotonic clock during the reading plus its offset, which the
// switching thread measures once the switch returned.
class SwitchLog {
 public:
  static constexpr int kEntries = 4001;
  struct Entry {
    std::atomic<int> state{0};  // 1: begun (`begin`, `real`, `start` set); 2: done (offsets set)
    bool real = false;
    Clock::Time start = 0;       // a virtual mode's time
    Clock::Time offsetLow = 0;   // a real mode's offset lies in [offsetLow, offsetHigh]
    Clock::Time offsetHigh = 0;
    Clock::Time begin = 0;       // monotonic ticks before the switch began
  };

  static Clock::Time Ticks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
  }
  // The switching thread's.
  void Begin(int index, bool real, Clock::Time start) {
    Entry& e = entries_[index];
    e.real = real;
    e.start = start;
    e.begin = Ticks();
    e.state.store(1, std::memory_order_release);
    begun_.store(index, std::memory_order_release);
  }
  void Done(int index) {
    Entry& e = entries_[index];
    if (e.real) {
      const Clock::Time before = Ticks();
      const Clock::Time now = Clock::Now();
      const Clock::Time after = Ticks();
      e.offsetLow = now - after;
      e.offsetHigh = now - before;
    }
    e.state.store(2, std::memory_order_release);
  }
  int Begun() const { return begun_.load(std::memory_order_acquire); }

  // The first mode from `from` on that could have given `value` to a reading
  // between monotonic ticks `from` and `to`; -1 for none.
  int Match(int first, Clock::Time value, Clock::Time from, Clock::Time to) {
    const int last = Begun();
    for (int j = first; j <= last; ++j) {
      Entry& e = entries_[j];
      if (e.begin > to) break;  // began after the reading
      if (!e.real) {
        if (value == e.start) return j;
        continue;
      }
      while (e.state.load(std::memory_order_acquire) != 2) std::this_thread::yield();
      if (value >= e.offsetLow + from && value <= e.offsetHigh + to) return j;
    }
    return -1;
  }

 private:
  Entry entries_[kEntries];
  std::atomic<int> begun_{0};
};

TEST(ClockModeSwitch, EachReadingAcrossSwitchesComesFromAModeOnDuringItAndNeverAnEarlierOne) {
  constexpr int kReaders = 3;
  constexpr int kSwitches = (SwitchLog::kEntries - 1) / 2;
  auto log = std::make_unique<SwitchLog>();
  Clock::UseVirtualTime(0);
  log->Begin(0, false, 0);
  log->Done(0);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::mutex said;
  std::string failure;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int mode = 0;
      while (!stop.load(std::memory_order_relaxed) && !failed.load(std::memory_order_relaxed)) {
        const Clock::Time from = SwitchLog::Ticks();
        const Clock::Time now = Clock::Now();
        const Clock::Time to = SwitchLog::Ticks();
        const int seen = log->Match(mode, now, from, to);
        if (seen < 0) {
          if (!failed.exchange(true)) {
            std::lock_guard hold(said);
            failure = "a reading of " + std::to_string(now) + " after mode " + std::to_string(mode) +
                      " matches no mode on during it from there on (modes begun: " + std::to_string(log->Begun()) +
                      ")";
          }
          return;
        }
        mode = seen;
      }
    });
  }
  // At most a few seconds, which a slow build (a sanitizer's) spends on fewer switches.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < kSwitches && !failed && std::chrono::steady_clock::now() < end; ++i) {
    log->Begin(2 * i + 1, true, 0);
    Clock::UseRealTime();
    log->Done(2 * i + 1);
    const Clock::Time start = Clock::Now() + 1000 * Clock::kSecond;
    log->Begin(2 * i + 2, false, start);
    Clock::UseVirtualTime(start);
    log->Done(2 * i + 2);
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(failed) << failure;
  Clock::UseVirtualTime();
}

}  // namespace

namespace {

// A reading held between its reading of the mode and of that mode's time
// while the mode switches, and then again while the next switch has stored
// its time but not yet its mode: the reading gives the time of a mode that
// is on, never the time stored for a mode not yet on (for a reader that saw
// virtual time, real time 1000 s ahead; for one that saw real time, real
// time from a virtual start). The reader reads twice before that switch
// ends, and the switching thread reads the time there as the reference.
struct HeldReading {
  enum Phase : int { kArmed, kReaderHeld, kSwitching, kReaderGo, kReaderRead };
  static inline std::atomic<int> phase{kArmed};
  static inline std::atomic<bool> timedOut{false};
  static inline std::atomic<Clock::Time> reference{0};
  static inline thread_local bool onReader = false;

  // Waits for `wanted` for at most ten seconds; false (and timedOut) after.
  static bool WaitFor(int wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (phase.load() != wanted) {
      if (std::chrono::steady_clock::now() > end) {
        timedOut = true;
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

  static void Hook(Clock::TestPoint point) {
    if (point == Clock::TestPoint::kNowReadMode) {
      int armed = kArmed;
      if (onReader && phase.compare_exchange_strong(armed, kReaderHeld)) WaitFor(kReaderGo);
      return;
    }
    int switching = kSwitching;
    if (phase.load() != kSwitching) return;
    // Real time moves on by a microsecond past the switch's reading of the
    // monotonic clock, so that a real time read from here on differs from
    // the virtual time it went on from.
    const auto moved = std::chrono::steady_clock::now() + std::chrono::microseconds(1);
    while (std::chrono::steady_clock::now() < moved) {
    }
    if (!phase.compare_exchange_strong(switching, kReaderGo)) return;
    WaitFor(kReaderRead);
    reference = Clock::Now();
  }
};

TEST(ClockModeSwitch, AReadingHeldAcrossSwitchesNeverGivesTheTimeStoredForAModeNotYetOn) {
  struct Case {
    const char* name;
    bool startReal;  // the mode the reader sees first
  };
  const Case cases[] = {
      {"the reader saw virtual time", false},
      {"the reader saw real time", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.startReal) {
      Clock::UseRealTime();
    } else {
      Clock::UseVirtualTime(0);
    }
    HeldReading::phase = HeldReading::kArmed;
    HeldReading::timedOut = false;
    Clock::SetTestHook(&HeldReading::Hook);
    Clock::Time first = 0;
    Clock::Time second = 0;
    std::thread reader([&] {
      HeldReading::onReader = true;
      first = Clock::Now();
      second = Clock::Now();
      HeldReading::phase = HeldReading::kReaderRead;
    });
    if (HeldReading::WaitFor(HeldReading::kReaderHeld)) {
      // The switch the reader did not see, then the one whose time it may meet.
      const Clock::Time start = Clock::Now() + 1000 * Clock::kSecond;
      if (c.startReal) {
        Clock::UseVirtualTime(start);
        HeldReading::phase = HeldReading::kSwitching;
        Clock::UseRealTime();
      } else {
        Clock::UseRealTime();
        HeldReading::phase = HeldReading::kSwitching;
        Clock::UseVirtualTime(start);
      }
    }
    reader.join();
    Clock::SetTestHook(nullptr);
    ASSERT_FALSE(HeldReading::timedOut) << "the reader or the switch never reached its point";
    EXPECT_LE(first, HeldReading::reference.load()) << "a reading ahead of the mode on at its end";
    EXPECT_LE(first, second) << "time went back";
    EXPECT_LE(second, HeldReading::reference.load());
  }
  Clock::UseVirtualTime();
}

}  // namespace
