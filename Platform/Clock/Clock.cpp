#include "Clock.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "PiMutex.h"
#include "ThreadScheduling.h"

namespace Clock {
namespace {

// The clock's state. `mutex` guards everything but the time (`mode`,
// `virtualNow`, `realOffset` and `frequency` are atomic, so that Now() takes
// no lock: every thread reads the time, the machine's time-critical ones on
// every period) and `advancing` (its own recursive mutex). The interrupt
// thread holds `mutex` while it looks for due alarms, and ordinary threads
// take it to schedule theirs: it lends priority.
//
// A switch of mode stores the new mode's field (`virtualNow` or
// `realOffset`), then the mode, then counts itself in `switches`. Now()
// reads the mode and its one field between two readings of `switches`, and
// reads again when a switch ended in between: it sees the old mode with its
// time or the new one with its own, never a mode with a field stored for
// another. It never waits for a switch under way.
struct State {
  PiMutex mutex{"the clock's lock"};
  // Notified when time moves, an alarm routine returns or the schedule
  // changes (the real-mode thread sleeps on it).
  PiCondition changed;
  std::atomic<Mode> mode{Mode::Virtual};
  bool autoAdvance = true;
  std::atomic<Time> virtualNow{0};
  std::atomic<std::int64_t> frequency{10'000'000};

  // Real mode: Now() = steady_clock::now() in 100-ns units + realOffset;
  // changes only with the mode.
  std::atomic<Time> realOffset{0};
  std::atomic<std::uint64_t> switches{0};  // switches of mode done
  std::thread realThread;
  bool stopRealThread = false;

  // Scheduled alarms, sorted by (due, order); an intrusive list, so that
  // scheduling allocates nothing.
  Alarm* head = nullptr;
  std::uint64_t nextOrder = 0;

  // The alarm whose routine is running, and on which thread.
  Alarm* running = nullptr;
  std::thread::id runningThread;

  // Registered once each and never removed: the advancing thread reads the
  // first hookCount of them without the lock and without a copy.
  static constexpr size_t kMaxHooks = 16;
  std::array<std::pair<StepHook, void*>, kMaxHooks> hooks{};
  std::atomic<size_t> hookCount{0};

  // Deadlines of the threads in SleepUntil (virtual mode), for tests that
  // pace a sleeping thread.
  std::multiset<Time> sleepers;

  // Held by the thread that advances virtual time; recursive because alarm
  // routines and hooks may wait, and a wait may auto-advance.
  std::recursive_mutex advancing;

  ~State() { StopRealThread(); }

  void StopRealThread() {
    std::thread thread;
    {
      std::lock_guard lock(mutex);
      stopRealThread = true;
      thread = std::move(realThread);
    }
    changed.notify_all();
    if (thread.joinable()) {
      thread.join();
    }
    std::lock_guard lock(mutex);
    stopRealThread = false;
  }
};

// Never destroyed: a thread that outlives main (one a test did not join)
// may still wait on the clock during exit. The real-time thread is stopped
// at exit as a destructor would.
State& TheClock() {
  static State* const state = [] {
    auto* made = new State;
    std::atexit([] { TheClock().StopRealThread(); });
    return made;
  }();
  return *state;
}

// steady_clock's time in 100-ns units (truncated).
Time SteadyTicks(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
}

Time RealNow(const State& s) {
  return SteadyTicks(std::chrono::steady_clock::now()) + s.realOffset.load(std::memory_order_acquire);
}

std::atomic<TestHook> g_testHook{nullptr};

void AtTestPoint(TestPoint point) {
  if (const TestHook hook = g_testHook.load(std::memory_order_relaxed)) [[unlikely]] {
    hook(point);
  }
}

Time NowOf(const State& s) {
  for (;;) {
    const std::uint64_t before = s.switches.load(std::memory_order_acquire);
    const Mode mode = s.mode.load(std::memory_order_acquire);
    AtTestPoint(TestPoint::kNowReadMode);
    const Time now = mode == Mode::Virtual ? s.virtualNow.load(std::memory_order_acquire) : RealNow(s);
    // The field was read with acquire: a value stored after a switch ended
    // makes that switch visible here.
    if (s.switches.load(std::memory_order_acquire) == before) return now;
  }
}

std::chrono::steady_clock::time_point RealTimePointLocked(const State& s, Time t) {
  // Far deadlines (kNever) are clamped to about 285 years of steady_clock,
  // which its nanosecond count still holds.
  constexpr Time kFarTicks = 9'000'000'000'000'000'000 / 100;
  Time ticks;
  if (__builtin_sub_overflow(t, s.realOffset.load(std::memory_order_acquire), &ticks) || ticks > kFarTicks) {
    ticks = kFarTicks;
  }
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks * 100));
}

void Unlink(State& s, Alarm* alarm) {
  if (alarm->previous != nullptr) {
    alarm->previous->next = alarm->next;
  } else {
    s.head = alarm->next;
  }
  if (alarm->next != nullptr) {
    alarm->next->previous = alarm->previous;
  }
  alarm->previous = alarm->next = nullptr;
  alarm->scheduled = false;
}

void Insert(State& s, Alarm* alarm) {
  Alarm* before = nullptr;
  Alarm* after = s.head;
  while (after != nullptr && after->due <= alarm->due) {
    before = after;
    after = after->next;
  }
  alarm->previous = before;
  alarm->next = after;
  if (before != nullptr) {
    before->next = alarm;
  } else {
    s.head = alarm;
  }
  if (after != nullptr) {
    after->previous = alarm;
  }
  alarm->scheduled = true;
}

// Runs the head alarm's routine with the lock released; the lock is held again
// on return.
void RunHead(State& s, std::unique_lock<PiMutex>& lock) {
  Alarm* alarm = s.head;
  Unlink(s, alarm);
  Alarm* outerRunning = std::exchange(s.running, alarm);
  const std::thread::id outerThread = std::exchange(s.runningThread, std::this_thread::get_id());
  lock.unlock();
  alarm->routine(alarm, alarm->context);
  lock.lock();
  s.running = outerRunning;
  s.runningThread = outerThread;
  s.changed.notify_all();
}

void DropScheduled(State& s) {
  while (s.head != nullptr) {
    std::fprintf(stderr, "Clock: alarm %p due at %lld dropped by a change of mode\n", static_cast<void*>(s.head),
                 static_cast<long long>(s.head->due));
    Unlink(s, s.head);
  }
}

void RealThreadMain(State* s) {
  // The alarms are the machine's interrupts.
  RaiseThisThread(ThreadRole::Interrupt);
  std::unique_lock lock(s->mutex);
  while (!s->stopRealThread) {
    if (s->head != nullptr && RealNow(*s) >= s->head->due) {
      RunHead(*s, lock);
      continue;
    }
    if (s->head != nullptr) {
      s->changed.wait_until(lock, RealTimePointLocked(*s, s->head->due));
    } else {
      s->changed.wait(lock);
    }
  }
}

bool RunHooks(State& s) {
  const size_t count = s.hookCount.load(std::memory_order_acquire);
  bool worked = false;
  for (size_t i = 0; i < count; ++i) {
    const auto& [hook, context] = s.hooks[i];
    worked = hook(context) || worked;
  }
  return worked;
}

}  // namespace

void InitializeAlarm(Alarm* alarm, AlarmRoutine routine, void* context) {
  *alarm = Alarm{};
  alarm->routine = routine;
  alarm->context = context;
}

void UseVirtualTime(Time start) {
  State& s = TheClock();
  s.StopRealThread();
  std::lock_guard lock(s.mutex);
  DropScheduled(s);
  s.virtualNow.store(start, std::memory_order_release);
  AtTestPoint(TestPoint::kSwitchStoredTime);
  s.mode.store(Mode::Virtual, std::memory_order_release);
  s.switches.fetch_add(1, std::memory_order_release);
}

void UseRealTime() {
  State& s = TheClock();
  s.StopRealThread();
  std::lock_guard lock(s.mutex);
  DropScheduled(s);
  // Real time goes on from the time now, of either mode.
  const Time from = NowOf(s);
  s.realOffset.store(from - SteadyTicks(std::chrono::steady_clock::now()), std::memory_order_release);
  AtTestPoint(TestPoint::kSwitchStoredTime);
  s.mode.store(Mode::Real, std::memory_order_release);
  s.switches.fetch_add(1, std::memory_order_release);
  s.realThread = std::thread(RealThreadMain, &s);
}

Mode CurrentMode() { return TheClock().mode.load(); }

void SetTestHook(TestHook hook) { g_testHook.store(hook, std::memory_order_release); }

void SetAutoAdvance(bool on) {
  State& s = TheClock();
  // A waiting thread decides to step under `advancing`: taking it here waits
  // for a step under way and orders the change before the next one.
  std::lock_guard advancing(s.advancing);
  std::lock_guard lock(s.mutex);
  s.autoAdvance = on;
}

bool AutoAdvance() {
  State& s = TheClock();
  std::lock_guard lock(s.mutex);
  return s.autoAdvance && s.mode == Mode::Virtual;
}

Time Now() { return NowOf(TheClock()); }

std::int64_t PerformanceFrequency() { return TheClock().frequency.load(); }

void SetPerformanceFrequency(std::int64_t countsPerSecond) {
  if (countsPerSecond > 0) {
    TheClock().frequency = countsPerSecond;
  }
}

std::int64_t PerformanceCounter() {
  const Time now = Now();
  const std::int64_t frequency = PerformanceFrequency();
  return static_cast<std::int64_t>(static_cast<__int128>(now) * frequency / kSecond);
}

bool Schedule(Alarm* alarm, Time due) {
  State& s = TheClock();
  bool wasScheduled;
  {
    std::lock_guard lock(s.mutex);
    wasScheduled = alarm->scheduled;
    if (wasScheduled) {
      Unlink(s, alarm);
    }
    alarm->due = due;
    alarm->order = s.nextOrder++;
    Insert(s, alarm);
  }
  s.changed.notify_all();
  return wasScheduled;
}

bool Cancel(Alarm* alarm) {
  State& s = TheClock();
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.running != alarm || s.runningThread == std::this_thread::get_id(); });
  if (!alarm->scheduled) {
    return false;
  }
  Unlink(s, alarm);
  return true;
}

bool IsScheduled(const Alarm* alarm) {
  State& s = TheClock();
  std::lock_guard lock(s.mutex);
  return alarm->scheduled;
}

Time NextDue() {
  State& s = TheClock();
  std::lock_guard lock(s.mutex);
  return s.head != nullptr ? s.head->due : kNever;
}

void AdvanceTo(Time target) {
  State& s = TheClock();
  if (CurrentMode() != Mode::Virtual) {
    return;
  }
  std::lock_guard advancing(s.advancing);
  RunHooks(s);
  for (;;) {
    std::unique_lock lock(s.mutex);
    if (s.head != nullptr && s.head->due <= target) {
      const Time instant = std::max(s.virtualNow.load(), s.head->due);
      s.virtualNow = instant;
      while (s.head != nullptr && s.head->due <= instant) {
        RunHead(s, lock);
      }
      lock.unlock();
      s.changed.notify_all();
      RunHooks(s);
      continue;
    }
    if (target > s.virtualNow.load()) {
      s.virtualNow = target;
    }
    lock.unlock();
    s.changed.notify_all();
    RunHooks(s);
    return;
  }
}

void AdvanceBy(Time delta) { AdvanceTo(Now() + std::max<Time>(delta, 0)); }

bool AdvanceTowards(Time limit) {
  State& s = TheClock();
  if (CurrentMode() != Mode::Virtual) {
    return false;
  }
  std::lock_guard advancing(s.advancing);
  if (RunHooks(s)) {
    return true;
  }
  const Time now = Now();
  const Time next = NextDue();
  if (next <= now) {
    AdvanceTo(now);
    return true;
  }
  if (limit <= now || (next == kNever && limit == kNever)) {
    return false;
  }
  AdvanceTo(std::min(next, limit));
  return true;
}

bool AutoAdvanceTowards(Time limit) {
  State& s = TheClock();
  std::lock_guard advancing(s.advancing);
  if (!AutoAdvance()) {
    return false;
  }
  return AdvanceTowards(limit);
}

void SleepUntil(Time deadline) {
  State& s = TheClock();
  if (CurrentMode() == Mode::Real) {
    std::this_thread::sleep_until(RealTimePoint(deadline));
    return;
  }
  struct Sleeper {
    State& s;
    std::multiset<Time>::iterator at;
    Sleeper(State& state, Time deadline) : s(state) {
      std::lock_guard lock(s.mutex);
      at = s.sleepers.insert(deadline);
    }
    ~Sleeper() {
      std::lock_guard lock(s.mutex);
      s.sleepers.erase(at);
    }
  } sleeper(s, deadline);
  while (Now() < deadline) {
    if (AutoAdvanceTowards(deadline)) {
      continue;
    }
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, std::chrono::milliseconds(50),
                       [&] { return s.virtualNow.load() >= deadline || s.mode != Mode::Virtual; });
    if (s.mode != Mode::Virtual) {
      return;
    }
  }
}

Time NextSleeperWakeUp() {
  State& s = TheClock();
  std::lock_guard lock(s.mutex);
  const Time now = s.virtualNow.load();
  const auto it = s.sleepers.upper_bound(now);
  return it != s.sleepers.end() ? *it : kNever;
}

void AddStepHook(StepHook hook, void* context) {
  State& s = TheClock();
  std::lock_guard lock(s.mutex);
  const size_t count = s.hookCount.load(std::memory_order_relaxed);
  if (count == State::kMaxHooks) {
    std::fprintf(stderr, "Clock::AddStepHook: more than %zu step hooks\n", State::kMaxHooks);
    std::abort();
  }
  s.hooks[count] = {hook, context};
  s.hookCount.store(count + 1, std::memory_order_release);
}

std::chrono::steady_clock::time_point RealTimePoint(Time t) { return RealTimePointLocked(TheClock(), t); }

namespace {

template <class Mutex, class Condition>
bool WaitOn(std::unique_lock<Mutex>& lock, Condition& changed, Time deadline, const std::function<bool()>& satisfied,
            const std::function<void()>& hopeless) {
  constexpr auto kHopelessWait = std::chrono::seconds(10);
  // The bound of a sleep on virtual time, which also covers a switch of mode
  // while the thread sleeps.
  constexpr auto kVirtualNap = std::chrono::milliseconds(10);
  auto lastProgress = std::chrono::steady_clock::now();
  Time lastSeen = Now();
  for (;;) {
    if (satisfied()) {
      return true;
    }
    if (deadline != kNever && Now() >= deadline) {
      return false;
    }
    if (CurrentMode() == Mode::Real) {
      if (deadline == kNever) {
        changed.wait(lock);
      } else {
        changed.wait_until(lock, RealTimePoint(deadline));
      }
      continue;
    }
    if (AutoAdvance()) {
      lock.unlock();
      const bool progressed = AutoAdvanceTowards(deadline);
      lock.lock();
      if (progressed) {
        lastProgress = std::chrono::steady_clock::now();
        continue;
      }
    }
    changed.wait_for(lock, kVirtualNap);
    if (Now() != lastSeen) {
      lastSeen = Now();
      lastProgress = std::chrono::steady_clock::now();
    } else if (hopeless && deadline == kNever && std::chrono::steady_clock::now() - lastProgress > kHopelessWait) {
      lock.unlock();
      hopeless();
      lock.lock();
      return satisfied();
    }
  }
}

}  // namespace

bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Time deadline,
             const std::function<bool()>& satisfied, const std::function<void()>& hopeless) {
  return WaitOn(lock, changed, deadline, satisfied, hopeless);
}

bool WaitFor(std::unique_lock<PiMutex>& lock, PiCondition& changed, Time deadline,
             const std::function<bool()>& satisfied, const std::function<void()>& hopeless) {
  return WaitOn(lock, changed, deadline, satisfied, hopeless);
}

}  // namespace Clock
