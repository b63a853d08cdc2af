#include "KernelMachine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "Clock.h"
#include "IoManager.h"
#include "Irql.h"
#include "KernelInternal.h"
#include "TimerDpc.h"
#include "WorkItem.h"

namespace WinKernel {
namespace {

// Spin locks held, counted by each thread on its own (no locked instruction
// on every lock) and summed over the threads for the balance at teardown. A
// thread registers its count the first time it takes a spin lock; a thread
// that ends takes its count out and leaves what it still held behind.
struct HeldCount {
  std::atomic<long> held{0};
  bool registered = false;
};
// Initial-exec, as the IRQL (Irql.cpp): counted on every spin lock.
__attribute__((tls_model("initial-exec"))) thread_local HeldCount heldCount;

// Never destroyed: a thread that ends after the program's exit began still
// takes its count out.
std::mutex& CountsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// Guarded by CountsLock().
std::vector<std::atomic<long>*>& Counts() {
  static auto* counts = new std::vector<std::atomic<long>*>;
  return *counts;
}
long departedHeld = 0;  // guarded by CountsLock()

class CountRegistration {
 public:
  explicit CountRegistration(std::atomic<long>* count) : count_(count) {
    std::lock_guard hold(CountsLock());
    Counts().push_back(count_);
  }
  ~CountRegistration() {
    std::lock_guard hold(CountsLock());
    auto& counts = Counts();
    counts.erase(std::remove(counts.begin(), counts.end(), count_), counts.end());
    departedHeld += count_->load(std::memory_order_relaxed);
  }
  CountRegistration(const CountRegistration&) = delete;
  CountRegistration& operator=(const CountRegistration&) = delete;

 private:
  std::atomic<long>* count_;
};

void RegisterHeldCount() {
  thread_local CountRegistration registration(&heldCount.held);
  heldCount.registered = true;
}

// Only the owning thread changes its count.
void AddHeld(long delta) {
  if (!heldCount.registered) RegisterHeldCount();
  heldCount.held.store(heldCount.held.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// Every thread's count and what ended threads left; with `clear`, all reset.
long HeldEverywhere(bool clear) {
  std::lock_guard hold(CountsLock());
  long total = departedHeld;
  for (std::atomic<long>* count : Counts()) {
    total += count->load(std::memory_order_relaxed);
    if (clear) count->store(0, std::memory_order_relaxed);
  }
  if (clear) departedHeld = 0;
  return total;
}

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

void NoteSpinLockAcquired() { AddHeld(1); }

void NoteSpinLockReleased() { AddHeld(-1); }

long SpinLocksHeldByThisThread() { return heldCount.held.load(std::memory_order_relaxed); }

void AddSpinLockBalance(Balance& balance) { balance.spinLocksHeld += HeldEverywhere(false); }

int ReportSpinLockLeftovers() {
  const long held = HeldEverywhere(true);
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
  SetEventSetHook(nullptr, nullptr);
  SetCancelSpinLockReleasedHook(nullptr);
  SetTimerFiringHook(nullptr, nullptr);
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
  AddObjectBalance(balance);
  AddUserMemoryBalance(balance);
  return balance;
}

std::mutex& TeardownCheckLock() {
  static std::mutex lock;
  return lock;
}

std::vector<int (*)()>& TeardownChecks() {
  static std::vector<int (*)()> checks;
  return checks;
}

void AddTeardownCheck(int (*check)()) {
  std::lock_guard lock(TeardownCheckLock());
  for (auto* c : TeardownChecks()) {
    if (c == check) return;
  }
  TeardownChecks().push_back(check);
}

int CheckTeardown() {
  int reports = 0;
  std::vector<int (*)()> checks;
  {
    std::lock_guard lock(TeardownCheckLock());
    checks = TeardownChecks();
  }
  for (auto* check : checks) {
    reports += check();
  }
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
  reports += ReportObjectLeftovers();
  reports += ReportUserMemoryLeftovers();
  return reports;
}


}  // namespace WinKernel
