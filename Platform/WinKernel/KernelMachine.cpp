#include "KernelMachine.h"

#include <atomic>

#include "Clock.h"
#include "Irql.h"
#include "KernelInternal.h"
#include "TimerDpc.h"
#include "WorkItem.h"

namespace WinKernel {
namespace {

thread_local long spinLocksHeld = 0;
std::atomic<long> spinLocksHeldEverywhere{0};

// Runs after each instant of virtual time on the advancing thread: wakes the
// waiters (their deadlines may have passed), then runs the queued DPCs, then
// the queued work items.
bool OnClockStep(void*) {
  NotifyDispatcher();
  bool worked = RunQueuedDpcs();
  worked = RunQueuedWorkItems() || worked;
  return worked;
}

struct Registration {
  Registration() { Clock::AddStepHook(&OnClockStep, nullptr); }
} registration;

}  // namespace

void NoteSpinLockAcquired() {
  ++spinLocksHeld;
  ++spinLocksHeldEverywhere;
}

void NoteSpinLockReleased() {
  --spinLocksHeld;
  --spinLocksHeldEverywhere;
}

long SpinLocksHeldByThisThread() { return spinLocksHeld; }

void AddSpinLockBalance(Balance& balance) { balance.spinLocksHeld += spinLocksHeldEverywhere.load(); }

int ReportSpinLockLeftovers() {
  const long held = spinLocksHeldEverywhere.exchange(0);
  spinLocksHeld = 0;
  if (held == 0) {
    return 0;
  }
  ReportViolation(Violation::SpinLockHeld, std::to_string(held) + " spin lock(s) still held at teardown");
  return 1;
}

void UseVirtualTime(Clock::Time start) {
  StopDpcThread();
  StopWorkerThreads();
  Clock::UseVirtualTime(start);
}

void UseRealTime(ULONG workerThreads) {
  Clock::UseRealTime();
  StartDpcThread();
  StartWorkerThreads(workerThreads == 0 ? 1 : workerThreads);
}

void RunPending() { Clock::AdvanceBy(0); }

void ResetMachine() {
  ClearFaults();
  ResetTimerResolution();
  SetVirtualWorkerCount(1);
  PauseWorkItems(false);
  ResetRegistry();
  Clock::SetAutoAdvance(true);
  Clock::SetPerformanceFrequency(10'000'000);
}

Balance CurrentBalance() {
  Balance balance;
  AddSpinLockBalance(balance);
  AddPoolBalance(balance);
  AddWorkItemBalance(balance);
  AddDpcAndTimerBalance(balance);
  AddRemoveLockBalance(balance);
  AddIrpBalance(balance);
  AddRegistryBalance(balance);
  return balance;
}

int CheckTeardown() {
  int reports = 0;
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    ReportViolation(Violation::IrqlMismatch,
                    "the test ended at IRQL " + std::to_string(KeGetCurrentIrql()) + " instead of PASSIVE_LEVEL");
    SetIrqlForStandIn(PASSIVE_LEVEL);
    ++reports;
  }
  reports += ReportSpinLockLeftovers();
  reports += ReportDpcAndTimerLeftovers();
  reports += ReportWorkItemLeftovers();
  reports += ReportRemoveLockLeftovers();
  reports += ReportIrpLeftovers();
  reports += ReportPoolLeftovers();
  reports += ReportRegistryLeftovers();
  return reports;
}


}  // namespace WinKernel
