/*
 * Runs deferred procedure calls and kernel timers on top of Clock alarms. KeSetTimerEx schedules
 * an alarm; when it falls due, OnTimerAlarm signals the timer, wakes its waiters, schedules the
 * next period and queues the timer's DPC. Queued DPCs are popped under dpcLock and run without it,
 * either by the DPC thread or by whoever calls RunQueuedDpcs. Where the dispatcher lock and
 * timerLock are both held, the dispatcher lock is taken first.
 */
#include "TimerDpc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "KernelInternal.h"
#include "ThreadScheduling.h"
#include "SpinLock.h"

namespace {

// The DPC queue: an intrusive FIFO through KDPC::DpcListEntry. `dpcLock`
// guards it, `dpcsRunning` and the DPC thread's state.
// The DPC thread, the interrupt thread and ordinary threads all take it: it
// lends priority (PiMutex.h), as does `timerLock`.
Clock::PiMutex dpcLock{"the DPC queue's lock"};
// Never destroyed, as the lock is not: a thread that outlives main (one in
// KeFlushQueuedDpcs) may still wait on it, and destroying a condition
// variable with a sleeper hangs exit.
Clock::PiCondition& dpcChanged = *new Clock::PiCondition;
// The head points at itself when the queue is empty. Entries join at Blink and leave at Flink.
LIST_ENTRY dpcQueue = {&dpcQueue, &dpcQueue};
long dpcsQueued = 0;
// Counts DPCs popped but not yet finished, which KeFlushQueuedDpcs must wait for as well as the
// queued ones.
long dpcsRunning = 0;
std::thread dpcThread;
bool stopDpcThread = false;

// Timers set and not yet expired or cancelled; guarded by `timerLock`.
Clock::PiMutex timerLock{"the kernel timers' lock"};
// Holds bare pointers that the teardown report dereferences, so a KTIMER must outlive its entry
// here.
std::set<PKTIMER> armedTimers;

// ExSetTimerResolution's record; guarded by `timerLock`.
constexpr ULONG kDefaultResolution = 156250;
constexpr ULONG kFinestResolution = 5000;
WinKernel::TimerResolution resolution{false, kDefaultResolution, 0, 0};

// A copy of the DPC's fields taken under dpcLock, because the KDPC may be queued again with other
// arguments once it is off the list.
struct PoppedDpc {
  PKDPC dpc;
  PKDEFERRED_ROUTINE routine;
  PVOID context;
  PVOID argument1;
  PVOID argument2;
};

// The caller holds dpcLock. Returns false and leaves `out` untouched when the queue is empty.
bool PopDpcLocked(PoppedDpc* out) {
  if (dpcQueue.Flink == &dpcQueue) {
    return false;
  }
  LIST_ENTRY* entry = dpcQueue.Flink;
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  PKDPC dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
  // Marks the DPC as not queued before its routine runs, so the routine can queue the same DPC
  // again.
  dpc->DpcData = nullptr;
  *out = {dpc, dpc->DeferredRoutine, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2};
  --dpcsQueued;
  // Both counts change under one hold of the lock, so a flush never sees zero and zero while a DPC
  // is between the queue and its routine.
  ++dpcsRunning;
  return true;
}

// Runs one DPC at DISPATCH_LEVEL on this thread and checks that it returned
// as it was called.
void RunDpc(const PoppedDpc& d) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Compared with the count after the call, so only a change made by the routine itself is
  // reported.
  const long locks = WinKernel::SpinLocksHeldByThisThread();
  d.routine(d.dpc, d.context, d.argument1, d.argument2);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
    WinKernel::ReportViolation(WinKernel::Violation::IrqlMismatch,
                               "a DPC returned at IRQL " + std::to_string(KeGetCurrentIrql()));
    WinKernel::SetIrqlForStandIn(DISPATCH_LEVEL);
  }
  if (WinKernel::SpinLocksHeldByThisThread() != locks) {
    WinKernel::ReportViolation(WinKernel::Violation::SpinLockHeld, "a DPC returned holding a spin lock");
  }
  KeLowerIrql(old);
  {
    std::lock_guard lock(dpcLock);
    --dpcsRunning;
  }
  // Flushing threads and the DPC thread wait on the same condition, so all are woken and each
  // checks its own reason. The KDPC is not touched after its routine returns, since the routine
  // may have released it.
  dpcChanged.notify_all();
}

void DpcThreadMain() {
  Clock::RaiseThisThread(Clock::ThreadRole::Dpc);
  std::unique_lock lock(dpcLock);
  for (;;) {
    PoppedDpc d;
    if (PopDpcLocked(&d)) {
      // Released for the call because the routine may use KeInsertQueueDpc, and RunDpc itself
      // takes dpcLock to lower the count.
      lock.unlock();
      RunDpc(d);
      lock.lock();
      continue;
    }
    // Checked only once the queue is empty, so DPCs queued before the stop still run.
    if (stopDpcThread) {
      return;
    }
    dpcChanged.wait(lock);
  }
}

// SetTimerFiringHook's timer and routine.
std::mutex firingHookLock;
std::atomic<PKTIMER> hookedTimer{nullptr};  // written under firingHookLock
std::function<void()> firingHook;           // firingHookLock

// Other timers pay only for one atomic load. The hook is copied under the lock after a second
// check and called outside it, so it may itself call SetTimerFiringHook.
void RunFiringHook(PKTIMER timer) {
  if (hookedTimer.load(std::memory_order_acquire) != timer) {
    return;
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(firingHookLock);
    if (hookedTimer == timer) hook = firingHook;
  }
  if (hook) {
    hook();
  }
}

void OnTimerAlarm(Clock::Alarm* alarm, void* context) {
  auto* timer = static_cast<PKTIMER>(context);
  RunFiringHook(timer);
  PKDPC dpc;
  WinKernel::Wakeups wakeups;
  {
    std::lock_guard lock(WinKernel::DispatcherLock());
    // Set again since the clock took this firing (KeSetTimerEx schedules
    // under this lock): the new setting replaced the one that fell due, which
    // then signals nothing, queues no DPC and sets no next period, as if the
    // setting had come just before its due time.
    if (Clock::IsScheduled(alarm)) {
      return;
    }
    timer->Header.SignalState = 1;
    // Waiters are gathered under the dispatcher lock and woken after it is released, so they do
    // not wake straight into a held lock.
    wakeups.Collect(&timer->Header);
    dpc = timer->Dpc;
    if (timer->Period > 0) {
      // Counted from the due time, not from now, so lateness does not add up: due at 1000 ms with
      // a period of 10 ms, the next is 1010 ms even if this runs at 1004 ms.
      const Clock::Time next = alarm->due + static_cast<Clock::Time>(timer->Period) * Clock::kMillisecond;
      timer->DueTime.QuadPart = static_cast<ULONGLONG>(next);
      Clock::Schedule(alarm, next);
    } else {
      std::lock_guard timers(timerLock);
      armedTimers.erase(timer);
    }
  }
  wakeups.Wake();
  // Uses the pointer read under the dispatcher lock, as KeSetTimerEx may since have changed the
  // timer's. If the DPC is still queued from an earlier firing, the insert returns FALSE and the
  // two firings share one run.
  if (dpc != nullptr) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    KeInsertQueueDpc(dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now.u.LowPart)),
                     reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(now.u.HighPart))));
  }
}

}  // namespace

namespace WinKernel {

// Also runs DPCs that the routines queue meanwhile, and returns whether any ran. A call from
// inside a DPC is at DISPATCH_LEVEL and returns false, so DPCs do not nest.
bool RunQueuedDpcs() {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    return false;
  }
  bool worked = false;
  for (;;) {
    PoppedDpc d;
    {
      std::lock_guard lock(dpcLock);
      if (!PopDpcLocked(&d)) {
        break;
      }
    }
    RunDpc(d);
    worked = true;
  }
  return worked;
}

void StartDpcThread() {
  std::lock_guard lock(dpcLock);
  if (!dpcThread.joinable()) {
    stopDpcThread = false;
    dpcThread = std::thread(DpcThreadMain);
  }
}

void StopDpcThread() {
  std::thread thread;
  {
    std::lock_guard lock(dpcLock);
    stopDpcThread = true;
    // Moved out under the lock but joined without it: the DPC thread needs dpcLock to see the stop
    // flag and return. With no thread started, the moved value is not joinable and the join is
    // skipped.
    thread = std::move(dpcThread);
  }
  dpcChanged.notify_all();
  if (thread.joinable()) {
    thread.join();
  }
}

void AddDpcAndTimerBalance(Balance& balance) {
  {
    std::lock_guard lock(dpcLock);
    balance.dpcsQueued += dpcsQueued;
  }
  std::lock_guard lock(timerLock);
  balance.timersArmed += static_cast<long>(armedTimers.size());
}

int ReportDpcAndTimerLeftovers() {
  int reports = 0;
  long queued;
  {
    std::lock_guard lock(dpcLock);
    queued = dpcsQueued;
    // Forget them: their owners are gone with the test.
    dpcQueue.Flink = dpcQueue.Blink = &dpcQueue;
    dpcsQueued = 0;
  }
  if (queued > 0) {
    ReportViolation(Violation::DpcQueued, std::to_string(queued) + " DPC(s) still queued at teardown");
    ++reports;
  }
  std::set<PKTIMER> timers;
  {
    std::lock_guard lock(timerLock);
    // Takes the whole set at once, so cancelling and reporting happen without timerLock held.
    timers.swap(armedTimers);
  }
  for (PKTIMER timer : timers) {
    Clock::Cancel(&timer->Alarm);
    std::ostringstream text;
    text << "kernel timer " << static_cast<const void*>(timer) << " still set at teardown (period " << timer->Period
         << " ms)";
    ReportViolation(Violation::TimerArmed, text.str());
    ++reports;
  }
  return reports;
}

TimerResolution TimerResolutionState() {
  std::lock_guard lock(timerLock);
  return resolution;
}

// A null timer removes the hook.
void SetTimerFiringHook(PKTIMER timer, std::function<void()> beforeFiring) {
  std::lock_guard lock(firingHookLock);
  hookedTimer = timer;
  firingHook = timer != nullptr ? std::move(beforeFiring) : nullptr;
}

void ResetTimerResolution() {
  std::lock_guard lock(timerLock);
  resolution = TimerResolution{false, kDefaultResolution, 0, 0};
}

}  // namespace WinKernel

// Clears DpcData too, which marks the DPC as not queued, so it must not be called on one that is
// still in the queue.
void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  *Dpc = KDPC{};
  Dpc->Type = 19;  // the platform's DPC object type
  Dpc->Importance = MediumImportance;
  Dpc->DeferredRoutine = DeferredRoutine;
  Dpc->DeferredContext = DeferredContext;
}

void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
  KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
  Dpc->Type = 24;
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
  {
    std::lock_guard lock(dpcLock);
    // Already queued: the first call's arguments stay and the DPC runs once.
    if (Dpc->DpcData != nullptr) {
      return FALSE;
    }
    // Any non-null value means queued; the head's address serves as the mark.
    Dpc->DpcData = &dpcQueue;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Dpc->DpcListEntry.Flink = &dpcQueue;
    Dpc->DpcListEntry.Blink = dpcQueue.Blink;
    dpcQueue.Blink->Flink = &Dpc->DpcListEntry;
    dpcQueue.Blink = &Dpc->DpcListEntry;
    ++dpcsQueued;
  }
  dpcChanged.notify_all();
  return TRUE;
}

// Removes a DPC only while it waits in the queue. One already popped runs to its end, and FALSE is
// returned for it.
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
  std::lock_guard lock(dpcLock);
  if (Dpc->DpcData == nullptr) {
    return FALSE;
  }
  Dpc->DpcListEntry.Blink->Flink = Dpc->DpcListEntry.Flink;
  Dpc->DpcListEntry.Flink->Blink = Dpc->DpcListEntry.Blink;
  Dpc->DpcData = nullptr;
  --dpcsQueued;
  return TRUE;
}

void KeFlushQueuedDpcs() {
  if (!WinKernel::RequireIrql(PASSIVE_LEVEL, "KeFlushQueuedDpcs")) {
    return;
  }
  if (Clock::CurrentMode() == Clock::Mode::Virtual) {
    // On virtual time the caller runs the queue itself; the wait below then covers DPCs still
    // running on other threads.
    WinKernel::RunQueuedDpcs();
  }
  std::unique_lock lock(dpcLock);
  dpcChanged.wait(lock, [] { return dpcsQueued == 0 && dpcsRunning == 0; });
}

void KeInitializeTimer(PKTIMER Timer) { KeInitializeTimerEx(Timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
  *Timer = KTIMER{};
  Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
  Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
  Timer->Header.WaitListHead.Flink = Timer->Header.WaitListHead.Blink = &Timer->Header.WaitListHead;
  // The alarm keeps the timer's address as its context, so the KTIMER must stay where it was
  // initialized.
  Clock::InitializeAlarm(&Timer->Alarm, &OnTimerAlarm, Timer);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeSetTimerEx");
  if (Period < 0) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "KeSetTimerEx with a negative period");
    Period = 0;
  }
  const Clock::Time due = WinKernel::DeadlineFromTimeout(&DueTime);
  // Scheduled under the dispatcher lock, so that a firing the clock took
  // before sees the new setting whole (OnTimerAlarm).
  std::lock_guard lock(WinKernel::DispatcherLock());
  Timer->Header.SignalState = 0;
  Timer->Dpc = Dpc;
  Timer->Period = Period;
  Timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
  {
    std::lock_guard timers(timerLock);
    // Inserted before the alarm is scheduled and under the dispatcher lock, so a firing cannot
    // erase the entry before it exists. Setting a timer again keeps a single entry.
    armedTimers.insert(Timer);
  }
  return Clock::Schedule(&Timer->Alarm, due) ? TRUE : FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) { return KeSetTimerEx(Timer, DueTime, 0, Dpc); }

// Leaves the signal state alone, and a DPC that an earlier firing queued stays queued.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeCancelTimer");
  const bool wasSet = Clock::Cancel(&Timer->Alarm);
  std::lock_guard timers(timerLock);
  armedTimers.erase(Timer);
  return wasSet ? TRUE : FALSE;
}

// Only looks at the state: a synchronization timer's signal is not used up.
BOOLEAN KeReadStateTimer(PKTIMER Timer) {
  std::lock_guard lock(WinKernel::DispatcherLock());
  return Timer->Header.SignalState > 0 ? TRUE : FALSE;
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  if (PerformanceFrequency != nullptr) {
    PerformanceFrequency->QuadPart = Clock::PerformanceFrequency();
  }
  LARGE_INTEGER counter;
  counter.QuadPart = Clock::PerformanceCounter();
  return counter;
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(Clock::Now()); }

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
  CurrentTime->QuadPart = WinKernel::kSystemTimeAtBoot + Clock::Now();
}

// Whole ticks only: 10 days after boot is 8640000000000 units, which divided by 156250 gives
// 55296000.
void KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = Clock::Now() / KeQueryTimeIncrement(); }

// Stays at the default whatever ExSetTimerResolution sets, so the tick count does not jump when
// the resolution changes.
ULONG KeQueryTimeIncrement() { return kDefaultResolution; }

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
  std::lock_guard lock(timerLock);
  if (SetResolution) {
    ++resolution.setCalls;
    resolution.raised = true;
    // Smaller means finer: a request of 1000 becomes 5000, 10000 stays as it is, and 200000
    // becomes 156250.
    resolution.current = std::clamp(DesiredTime, kFinestResolution, kDefaultResolution);
  } else {
    ++resolution.clearCalls;
    resolution.raised = false;
    resolution.current = kDefaultResolution;
  }
  return resolution.current;
}
