// The machine's one clock: everything that reads time or waits goes through it.
//
// Time is kept in 100-ns units since the machine started (the platform's
// interrupt time). The clock runs in one of two modes:
//
//   Virtual  time stands still until a thread advances it (AdvanceBy,
//            AdvanceTo). Every alarm due on the way runs in time order, on the
//            advancing thread; after each instant the step hooks run (the
//            kernel stand-in drains its DPCs and work items there). Tests use
//            this mode: a minute of streaming runs in well under a second and
//            the same way every time.
//   Real     time is the monotonic clock of this machine; a clock thread runs
//            the alarms when they fall due. Programs use this mode.
//
// Auto-advance (virtual mode only, on by default): a thread that waits with a
// deadline, while nothing else advances the clock, moves time itself to the
// next due alarm, so that a single-threaded test never hangs in a time-out.
// Turn it off when a test thread paces the clock and other threads wait.
//
// Example (a test):
//   Clock::UseVirtualTime();
//   Clock::Alarm alarm;
//   Clock::InitializeAlarm(&alarm, &OnAlarm, &state);
//   Clock::Schedule(&alarm, Clock::Now() + 5 * Clock::kMillisecond);
//   Clock::AdvanceBy(10 * Clock::kMillisecond);   // OnAlarm ran at 5 ms
//
// Thread safety: every function may be called from any thread. Alarm routines
// run without any lock of the clock held, so they may schedule, cancel and
// read the time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "WinTypes.h"

namespace Clock {

// 100-ns units since the machine started.
using Time = std::int64_t;
inline constexpr Time kMicrosecond = 10;
inline constexpr Time kMillisecond = 10'000;
inline constexpr Time kSecond = 10'000'000;
inline constexpr Time kNever = INT64_MAX;

enum class Mode { Virtual, Real };

struct Alarm;
// Called once when the alarm falls due: on the advancing thread (virtual) or
// the clock thread (real). May schedule this or any other alarm again.
using AlarmRoutine = void (*)(Alarm* alarm, void* context);

// A routine the clock calls at a given time. The owner keeps the alarm alive
// while it is scheduled: Cancel before freeing it. Only the clock touches the
// fields below `context`; they are guarded by the clock's lock.
struct Alarm {
  AlarmRoutine routine = nullptr;
  void* context = nullptr;

  Time due = 0;
  std::uint64_t order = 0;  // ties at one due time run in scheduling order
  Alarm* previous = nullptr;
  Alarm* next = nullptr;
  bool scheduled = false;
};

void InitializeAlarm(Alarm* alarm, AlarmRoutine routine, void* context);

// Switches to virtual time starting at `start`, or to real time. Alarms must
// not be scheduled across a switch: a scheduled alarm is a fault of the
// caller, and the switch drops it (after printing where it was due).
void UseVirtualTime(Time start = 0);
void UseRealTime();
Mode CurrentMode();
// Whether waiting threads move virtual time on themselves. Turning it off
// waits for a step of auto-advance under way on another thread: once it
// returns, only explicit advances move the clock.
void SetAutoAdvance(bool on);
bool AutoAdvance();

Time Now();

// Points at which a test may hold the thread that reaches them, to bring
// about an interleaving of a reading of the time with a switch of mode.
enum class TestPoint {
  kNowReadMode,        // inside Now(): the mode read, its time not yet
  kSwitchStoredTime,   // inside a switch, under the clock's lock: the new
                       // mode's time stored, the mode not yet
};
using TestHook = void (*)(TestPoint point);
// For the whole process; null for none. Now() pays one relaxed load for it.
void SetTestHook(TestHook hook);

// The performance counter: counts at PerformanceFrequency per second, derived
// from Now(). The frequency may be set to an odd value (e.g. 3579545) so that
// conversions to other units show their rounding.
std::int64_t PerformanceCounter();
std::int64_t PerformanceFrequency();
void SetPerformanceFrequency(std::int64_t countsPerSecond);

// Schedules `alarm` at absolute time `due` (a due time in the past runs at the
// next step). Returns true when the alarm was already scheduled and is moved.
bool Schedule(Alarm* alarm, Time due);
// Unschedules `alarm`. Returns true when it was scheduled. When its routine is
// running on another thread, waits for that routine to return first, so that
// the owner may free the alarm afterwards.
bool Cancel(Alarm* alarm);
bool IsScheduled(const Alarm* alarm);
// Due time of the earliest scheduled alarm, kNever when there is none.
Time NextDue();

// Virtual mode: moves time forward, running every alarm due up to and
// including `target` in time order and the step hooks after each instant. A
// target in the past runs only what is due now. Ignored in real mode.
void AdvanceTo(Time target);
void AdvanceBy(Time delta);

// One step of auto-advance, for waits: runs what is pending now or moves to
// min(next due alarm, limit). Returns false when there was nothing to do
// before `limit` (virtual mode only; always false in real mode).
bool AdvanceTowards(Time limit);
// AdvanceTowards for a waiting thread: only while auto-advance is on, decided
// with the step itself, so that a wait that saw it on before it was turned
// off does not move the clock after (false then).
bool AutoAdvanceTowards(Time limit);

// Blocks the calling thread until the clock reaches `deadline`.
void SleepUntil(Time deadline);

// Virtual mode: the earliest deadline, still ahead, of a thread blocked in
// SleepUntil (kNever when none), so that a test can move the clock to the
// wake-up of a thread that it paces. Waits on objects are not counted.
Time NextSleeperWakeUp();

// Step hooks run on the advancing thread after each instant of virtual time,
// and once more at the start of each advance. A hook returns true when it did
// any work. The kernel stand-in registers one that runs due DPCs, then queued
// work items. Hooks are registered once per process.
using StepHook = bool (*)(void* context);
void AddStepHook(StepHook hook, void* context);

// Real mode: the point on std::chrono::steady_clock at which the clock
// reaches `t`.
std::chrono::steady_clock::time_point RealTimePoint(Time t);

// The wait of every stand-in that blocks a thread on its own objects (kernel
// dispatcher objects, Win32 handles). Called with `lock` held, the lock that
// guards what `satisfied` reads; `changed` is notified whenever that may have
// changed, and on every step of virtual time. Returns true as soon as
// `satisfied()` holds, false once the clock reaches `deadline` (kNever: no
// time-out).
//   Real time: sleeps on `changed` until notified or due.
//   Virtual time: with auto-advance, moves the clock itself towards the
//   deadline (with the lock released) while that runs anything; otherwise
//   sleeps a little until another thread moves time or notifies.
// `hopeless` (optional) is for a wait without a deadline on virtual time that
// sees the clock stand still for ten real seconds: it is called with the lock
// released and the wait returns what `satisfied()` says then. Without it such
// a wait goes on.
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Time deadline,
             const std::function<bool()>& satisfied, const std::function<void()>& hopeless = nullptr);
// The same for the locks that lend priority (PiMutex.h).
class PiMutex;
class PiCondition;
bool WaitFor(std::unique_lock<PiMutex>& lock, PiCondition& changed, Time deadline,
             const std::function<bool()>& satisfied, const std::function<void()>& hopeless = nullptr);

}  // namespace Clock
