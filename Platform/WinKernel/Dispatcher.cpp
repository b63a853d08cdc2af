#include "Dispatcher.h"

#include <chrono>
#include <sstream>
#include <vector>

#include "Clock.h"
#include "KernelInternal.h"
#include "NtStatus.h"

struct _KTHREAD {
  char unused;
};

namespace {

thread_local _KTHREAD thisThread;
thread_local long mutexesOwned = 0;

// Never destroyed: detached threads may still signal at exit.
std::mutex& dispatcherLock = *new std::mutex;
std::condition_variable& dispatcherChanged = *new std::condition_variable;

bool IsSignalledFor(const DISPATCHER_HEADER* header, PKTHREAD thread) {
  if (header->Type == MutantObject) {
    const auto* mutant = reinterpret_cast<const KMUTANT*>(header);
    return header->SignalState > 0 || mutant->OwnerThread == thread;
  }
  return header->SignalState > 0;
}

// Takes what a satisfied wait takes from the object.
void Consume(DISPATCHER_HEADER* header, PKTHREAD thread) {
  switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
      header->SignalState = 0;
      break;
    case SemaphoreObject:
      --header->SignalState;
      break;
    case MutantObject: {
      auto* mutant = reinterpret_cast<KMUTANT*>(header);
      if (mutant->OwnerThread != thread) {
        mutant->OwnerThread = thread;
        ++mutexesOwned;
      }
      --header->SignalState;
      break;
    }
    default:
      break;
  }
}

bool IsKnownType(UCHAR type) {
  switch (type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
      return true;
    default:
      return false;
  }
}

std::string Address(const void* p) {
  std::ostringstream text;
  text << p;
  return text.str();
}

NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout, const char* caller) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, std::string(caller) + ": bad object count");
    return STATUS_INVALID_PARAMETER;
  }
  std::vector<DISPATCHER_HEADER*> headers(count);
  bool anyMutex = false;
  for (ULONG i = 0; i < count; ++i) {
    headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    if (headers[i] == nullptr || !IsKnownType(headers[i]->Type)) {
      WinKernel::ReportViolation(WinKernel::Violation::BadParameter,
                                 std::string(caller) + ": not a dispatcher object: " + Address(headers[i]));
      return STATUS_INVALID_PARAMETER;
    }
    anyMutex = anyMutex || headers[i]->Type == MutantObject;
  }

  const bool poll = timeout != nullptr && timeout->QuadPart == 0;
  Clock::Time deadline = WinKernel::DeadlineFromTimeout(timeout);
  const KIRQL irql = KeGetCurrentIrql();
  if ((!poll && irql >= DISPATCH_LEVEL) || (anyMutex && irql > APC_LEVEL)) {
    WinKernel::ReportViolation(WinKernel::Violation::WaitAtRaisedIrql,
                               std::string(caller) + " at IRQL " + std::to_string(irql) +
                                   (anyMutex ? " on a kernel mutex" : " with a non-zero time-out"));
    deadline = Clock::Now();  // only test the state, rather than block a raised thread
  }

  PKTHREAD me = KeGetCurrentThread();
  ULONG satisfiedIndex = 0;
  auto satisfied = [&] {
    if (waitType == WaitAll) {
      for (auto* h : headers) {
        if (!IsSignalledFor(h, me)) return false;
      }
      for (auto* h : headers) Consume(h, me);
      return true;
    }
    for (ULONG i = 0; i < count; ++i) {
      if (IsSignalledFor(headers[i], me)) {
        Consume(headers[i], me);
        satisfiedIndex = i;
        return true;
      }
    }
    return false;
  };

  std::unique_lock lock(dispatcherLock);
  if (!WinKernel::WaitWithDeadline(lock, deadline, satisfied, caller)) {
    return STATUS_TIMEOUT;
  }
  return waitType == WaitAny ? static_cast<NTSTATUS>(STATUS_WAIT_0 + satisfiedIndex) : STATUS_SUCCESS;
}

}  // namespace

namespace WinKernel {

long MutexesOwnedByThisThread() { return mutexesOwned; }

std::mutex& DispatcherLock() { return dispatcherLock; }
std::condition_variable& DispatcherChanged() { return dispatcherChanged; }

void NotifyDispatcher() {
  { std::lock_guard lock(dispatcherLock); }
  dispatcherChanged.notify_all();
}

Clock::Time DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) {
    return Clock::kNever;
  }
  const Clock::Time now = Clock::Now();
  const LONGLONG t = timeout->QuadPart;
  if (t < 0) {
    const Clock::Time interval = t == INT64_MIN ? INT64_MAX : -t;
    return interval >= Clock::kNever - now ? Clock::kNever : now + interval;
  }
  if (t == 0) {
    return now;
  }
  return std::max(now, t - kSystemTimeAtBoot);
}

bool WaitWithDeadline(std::unique_lock<std::mutex>& lock, Clock::Time deadline, const std::function<bool()>& satisfied,
                      const char* caller) {
  return Clock::WaitFor(lock, dispatcherChanged, deadline, satisfied, [caller] {
    ReportViolation(Violation::WaitNeverSatisfied,
                    std::string(caller) + ": infinite wait on virtual time with nothing left to run");
  });
}

}  // namespace WinKernel

PKTHREAD KeGetCurrentThread() { return &thisThread; }
PETHREAD PsGetCurrentThread() { return reinterpret_cast<PETHREAD>(&thisThread); }

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
  Event->Header = DISPATCHER_HEADER{};
  Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
  Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
  Event->Header.SignalState = State ? 1 : 0;
  Event->Header.WaitListHead.Flink = Event->Header.WaitListHead.Blink = &Event->Header.WaitListHead;
}

namespace {
std::mutex eventHookLock;
PRKEVENT hookedEvent = nullptr;     // eventHookLock
std::function<void()> eventHook;    // eventHookLock
}  // namespace

void WinKernel::SetEventSetHook(PRKEVENT event, std::function<void()> beforeSignal) {
  std::lock_guard lock(eventHookLock);
  hookedEvent = event;
  eventHook = event != nullptr ? std::move(beforeSignal) : nullptr;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeSetEvent");
  std::function<void()> hook;
  {
    std::lock_guard lock(eventHookLock);
    if (Event == hookedEvent) hook = eventHook;
  }
  if (hook) hook();
  LONG previous;
  {
    std::lock_guard lock(dispatcherLock);
    previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
  }
  dispatcherChanged.notify_all();
  return previous;
}

void KeClearEvent(PRKEVENT Event) {
  std::lock_guard lock(dispatcherLock);
  Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeResetEvent");
  std::lock_guard lock(dispatcherLock);
  const LONG previous = Event->Header.SignalState;
  Event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
  std::lock_guard lock(dispatcherLock);
  return Event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
  *Mutex = KMUTEX{};
  Mutex->Header.Type = MutantObject;
  Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
  Mutex->Header.SignalState = 1;
  Mutex->Header.WaitListHead.Flink = Mutex->Header.WaitListHead.Blink = &Mutex->Header.WaitListHead;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeReleaseMutex");
  LONG previous;
  {
    std::lock_guard lock(dispatcherLock);
    if (Mutex->OwnerThread != KeGetCurrentThread() || Mutex->Header.SignalState > 0) {
      previous = Mutex->Header.SignalState;
      // Report outside the lock: the handler may do anything.
      dispatcherLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::MutexNotOwned,
                                 "KeReleaseMutex on mutex " + Address(Mutex) + " not owned by this thread");
      dispatcherLock.lock();
      return previous;
    }
    previous = Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
      Mutex->OwnerThread = nullptr;
      --mutexesOwned;
    }
  }
  dispatcherChanged.notify_all();
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
  std::lock_guard lock(dispatcherLock);
  return Mutex->Header.SignalState;
}

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
  *Semaphore = KSEMAPHORE{};
  Semaphore->Header.Type = SemaphoreObject;
  Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(LONG);
  Semaphore->Header.SignalState = Count;
  Semaphore->Header.WaitListHead.Flink = Semaphore->Header.WaitListHead.Blink = &Semaphore->Header.WaitListHead;
  Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeReleaseSemaphore");
  LONG previous;
  {
    std::lock_guard lock(dispatcherLock);
    previous = Semaphore->Header.SignalState;
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
      dispatcherLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "KeReleaseSemaphore beyond the limit");
      dispatcherLock.lock();
      return previous;
    }
    Semaphore->Header.SignalState += Adjustment;
  }
  dispatcherChanged.notify_all();
  return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
  std::lock_guard lock(dispatcherLock);
  return Semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
  PVOID objects[1] = {Object};
  const NTSTATUS status = Wait(1, objects, WaitAny, Timeout, "KeWaitForSingleObject");
  return status == STATUS_WAIT_0 ? STATUS_SUCCESS : status;
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER Timeout, PKWAIT_BLOCK) {
  return Wait(Count, Object, WaitType, Timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
  const KIRQL irql = KeGetCurrentIrql();
  if (irql >= DISPATCH_LEVEL) {
    WinKernel::ReportViolation(WinKernel::Violation::WaitAtRaisedIrql,
                               "KeDelayExecutionThread at IRQL " + std::to_string(irql));
    return STATUS_SUCCESS;
  }
  const Clock::Time deadline = WinKernel::DeadlineFromTimeout(Interval);
  std::unique_lock lock(dispatcherLock);
  WinKernel::WaitWithDeadline(lock, deadline, [] { return false; }, "KeDelayExecutionThread");
  return STATUS_SUCCESS;
}
