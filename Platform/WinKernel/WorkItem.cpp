/*
 * Keeps work items in a FIFO and runs their routines either on worker threads or on the thread
 * that calls RunQueuedWorkItems. Both ways take an item with PopLocked under workLock, copy its
 * routine, device and context, release the lock and hand the copies to Run. The queue links,
 * counts and worker list are shared under workLock, while the nesting depth belongs to each
 * thread. At teardown the counts tell which items were left queued or never freed.
 */
#include "WorkItem.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "KernelInternal.h"
#include "SpinLock.h"

struct _IO_WORKITEM {
  LIST_ENTRY List;  // in the work queue while queued; guarded by workLock
  PIO_WORKITEM_ROUTINE Routine;
  PVOID Context;
  struct _DEVICE_OBJECT* DeviceObject;
  // True from IoQueueWorkItem until PopLocked takes the item. It is already false when the routine
  // runs, so a routine may queue or free its own item.
  bool Queued;
  // Holds kWorkItemMagic from allocation to free; queueing and freeing reject an item with another
  // value.
  ULONG Magic;
};

namespace {

constexpr ULONG kWorkItemMagic = 0x6B726F57;  // "Work"

// The work queue, FIFO; `workLock` guards it, the counts and the workers.
// DPCs queue work on the machine's time-critical threads, ordinary worker
// threads take it: the lock lends priority (PiMutex.h).
Clock::PiMutex workLock{"the work queue's lock"};
// Never destroyed, as the lock is not: a thread that outlives main may still
// wait on it, and destroying a condition variable with a sleeper hangs exit.
Clock::PiCondition& workChanged = *new Clock::PiCondition;
// An empty list points at itself, so linking and unlinking need no null checks.
LIST_ENTRY workQueue = {&workQueue, &workQueue};
long itemsQueued = 0;
long itemsRunning = 0;  // taken from the queue, routine not yet returned; guarded by workLock
long itemsAllocated = 0;
std::vector<std::thread> workers;
bool stopWorkers = false;
ULONG virtualWorkers = 1;
bool paused = false;

// How many routines are nested on this thread; RunQueuedWorkItems compares it with virtualWorkers.
thread_local long workDepth = 0;

// Call with workLock held. The item moves from itemsQueued to itemsRunning in one locked step, so
// WorkItemsPending never misses one between queue and routine. The caller owes the matching
// decrement of itemsRunning, which Run makes after the routine returns.
PIO_WORKITEM PopLocked() {
  if (workQueue.Flink == &workQueue) {
    return nullptr;
  }
  LIST_ENTRY* entry = workQueue.Flink;
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  auto* item = CONTAINING_RECORD(entry, IO_WORKITEM, List);
  item->Queued = false;
  --itemsQueued;
  ++itemsRunning;
  return item;
}

// Runs the routine at PASSIVE_LEVEL; the item may be freed by it, so only the
// values copied before are used.
void Run(PIO_WORKITEM_ROUTINE routine, struct _DEVICE_OBJECT* device, PVOID context) {
  const KIRQL irql = KeGetCurrentIrql();
  // The baseline is the count at entry, not zero, so only a change made by the routine is
  // reported.
  const long locks = WinKernel::SpinLocksHeldByThisThread();
  ++workDepth;
  routine(device, context);
  --workDepth;
  {
    std::lock_guard lock(workLock);
    --itemsRunning;
  }
  if (WinKernel::SpinLocksHeldByThisThread() != locks) {
    WinKernel::ReportViolation(WinKernel::Violation::SpinLockHeld, "a work item returned holding a spin lock");
  }
  if (KeGetCurrentIrql() != irql) {
    WinKernel::ReportViolation(WinKernel::Violation::IrqlMismatch,
                               "a work item returned at IRQL " + std::to_string(KeGetCurrentIrql()));
    // Restored after the report, so that one routine's wrong IRQL doesn't carry over to the next
    // item on this thread.
    WinKernel::SetIrqlForStandIn(irql);
  }
}

void WorkerMain() {
  std::unique_lock lock(workLock);
  for (;;) {
    if (PIO_WORKITEM item = PopLocked()) {
      const auto routine = item->Routine;
      const auto device = item->DeviceObject;
      const auto context = item->Context;
      lock.unlock();
      Run(routine, device, context);
      lock.lock();
      continue;
    }
    // Tested only once the queue is empty, so a stopping worker first drains what is queued.
    if (stopWorkers) {
      return;
    }
    workChanged.wait(lock);
  }
}

}  // namespace

PIO_WORKITEM IoAllocateWorkItem(struct _DEVICE_OBJECT* DeviceObject) {
  if (!WinKernel::RequireIrql(DISPATCH_LEVEL, "IoAllocateWorkItem") || WinKernel::ShouldFail("IoAllocateWorkItem")) {
    return nullptr;
  }
  auto* item = new IO_WORKITEM{};
  item->DeviceObject = DeviceObject;
  item->Magic = kWorkItemMagic;
  std::lock_guard lock(workLock);
  ++itemsAllocated;
  return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (IoWorkItem == nullptr || IoWorkItem->Magic != kWorkItemMagic) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "IoFreeWorkItem of something not a work item");
    return;
  }
  {
    std::lock_guard lock(workLock);
    if (IoWorkItem->Queued) {
      // The report is made with workLock released. It is taken again before returning because the
      // guard's destructor unlocks it.
      workLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::WorkItemQueued, "IoFreeWorkItem of a queued work item");
      workLock.lock();
      return;
    }
    --itemsAllocated;
  }
  IoWorkItem->Magic = 0;
  delete IoWorkItem;
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE, PVOID Context) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoQueueWorkItem");
  if (IoWorkItem == nullptr || IoWorkItem->Magic != kWorkItemMagic || WorkerRoutine == nullptr) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "IoQueueWorkItem with a bad work item or routine");
    return;
  }
  {
    std::lock_guard lock(workLock);
    if (IoWorkItem->Queued) {
      workLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::WorkItemQueued, "IoQueueWorkItem of an item already queued");
      workLock.lock();
      return;
    }
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    IoWorkItem->Queued = true;
    IoWorkItem->List.Flink = &workQueue;
    // Linked at the tail, while PopLocked takes from the head, which gives the FIFO order.
    IoWorkItem->List.Blink = workQueue.Blink;
    workQueue.Blink->Flink = &IoWorkItem->List;
    workQueue.Blink = &IoWorkItem->List;
    ++itemsQueued;
  }
  workChanged.notify_one();
}

namespace WinKernel {

long WorkItemDepthOfThisThread() { return workDepth; }

void SetVirtualWorkerCount(ULONG count) {
  std::lock_guard lock(workLock);
  // With 0 the depth test in RunQueuedWorkItems would hold even at depth 0 and nothing would ever
  // run, so 0 counts as 1.
  virtualWorkers = count == 0 ? 1 : count;
}

// Holds back RunQueuedWorkItems before its next item; a routine already running goes on.
void PauseWorkItems(bool pause) {
  std::lock_guard lock(workLock);
  paused = pause;
}

long WorkItemsQueued() {
  std::lock_guard lock(workLock);
  return itemsQueued;
}

long WorkItemsPending() {
  std::lock_guard lock(workLock);
  return itemsQueued + itemsRunning;
}

// Runs items on the calling thread until the queue is empty, and returns whether at least one ran.
// It does nothing above PASSIVE_LEVEL or while the thread owns a mutex.
bool RunQueuedWorkItems() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || MutexesOwnedByThisThread() > 0) {
    return false;
  }
  bool worked = false;
  for (;;) {
    PIO_WORKITEM_ROUTINE routine;
    struct _DEVICE_OBJECT* device;
    PVOID context;
    {
      std::lock_guard lock(workLock);
      // Nested calls stand for further workers. With virtualWorkers 1, a routine that gets here
      // again has depth 1 and takes nothing; with 2, it may run other items one level deeper.
      if (paused || workDepth >= static_cast<long>(virtualWorkers)) {
        break;
      }
      PIO_WORKITEM item = PopLocked();
      if (item == nullptr) {
        break;
      }
      routine = item->Routine;
      device = item->DeviceObject;
      context = item->Context;
    }
    Run(routine, device, context);
    worked = true;
    // What the routine queued for DISPATCH_LEVEL runs before the next item.
    RunQueuedDpcs();
  }
  return worked;
}

void StartWorkerThreads(ULONG count) {
  std::lock_guard lock(workLock);
  stopWorkers = false;
  // Only adds threads up to count; a smaller count leaves the existing ones running. New threads
  // wait for workLock until this returns.
  while (workers.size() < count) {
    workers.emplace_back(WorkerMain);
  }
}

void StopWorkerThreads() {
  std::vector<std::thread> stopping;
  {
    std::lock_guard lock(workLock);
    stopWorkers = true;
    // The threads are moved out so that the joins happen without workLock, which each worker needs
    // in order to finish.
    stopping.swap(workers);
  }
  workChanged.notify_all();
  for (auto& t : stopping) {
    t.join();
  }
}

// Adds to what the balance already holds instead of overwriting it.
void AddWorkItemBalance(Balance& balance) {
  std::lock_guard lock(workLock);
  balance.workItemsAllocated += itemsAllocated;
  balance.workItemsQueued += itemsQueued;
}

// Returns the number of reports made, 0 to 2, and resets the queue and the allocation count for
// what runs next.
int ReportWorkItemLeftovers() {
  long queued;
  long allocated;
  {
    std::lock_guard lock(workLock);
    queued = itemsQueued;
    allocated = itemsAllocated;
    // Forget them; their owners are gone with the test.
    while (PopLocked() != nullptr) {
      // Undoes the increment in PopLocked, since Run won't be called for this item.
      --itemsRunning;  // taken, never run
    }
    itemsAllocated = 0;
  }
  int reports = 0;
  if (queued > 0) {
    ReportViolation(Violation::WorkItemQueued, std::to_string(queued) + " work item(s) still queued at teardown");
    ++reports;
  }
  // A queued item is also an allocated one, so it is subtracted to avoid reporting it twice: with
  // 3 allocated and 1 queued, the reports say 1 queued and 2 never freed.
  if (allocated > queued) {
    ReportViolation(Violation::WorkItemLeak,
                    std::to_string(allocated - queued) + " work item(s) allocated and never freed");
    ++reports;
  }
  return reports;
}

}  // namespace WinKernel
