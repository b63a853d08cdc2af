/*
 * Lets threads wait on events, mutexes, semaphores and timers, with the state of all of them under
 * one dispatcher lock. A wait tests its objects first; if it must sleep, it links itself on the
 * list of all waits and on each object, then sleeps on a condition kept by its thread. A
 * signalling call changes SignalState and collects the linked sleepers under the lock, and
 * notifies them after releasing it. Nothing is handed over by the signaller: a woken thread tests
 * again under the lock and takes the signal itself, so a wake that comes late or for nothing does
 * no harm.
 */
#include "Dispatcher.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <sstream>
#include <thread>

#include "Clock.h"
#include "KernelInternal.h"
#include "NtStatus.h"
#include "RealTimeTrace.h"

struct _KTHREAD {
  pid_t tid;  // the system's id of the thread, once it owned a kernel mutex (for the wait trace)
};

namespace {

// Its address is the thread's identity: KeGetCurrentThread returns it and a mutex stores it as its
// owner.
thread_local _KTHREAD thisThread;
// Counts a mutex once however often its owner has re-entered it, so a rise across a wait means a
// newly taken mutex.
thread_local long mutexesOwned = 0;
// This thread's SetMutexTakenHook.
thread_local std::function<void()> mutexTakenHook;

// Never destroyed: detached threads may still signal at exit.
Clock::PiMutex& dispatcherLock = *new Clock::PiMutex("the dispatcher lock");

// What a waiting thread sleeps on. A waker notifies it after releasing the
// dispatcher lock, when the wait may be over already: so a thread keeps its
// sleepers for its lifetime, one per depth of nested waits (a DPC or work
// item that its own advance of virtual time runs may wait in turn), and a
// late notification only makes a later wait look once more. Only a sleeper
// that goes away waits for the wakers still holding it.
struct Sleeper {
  Clock::PiCondition wake;
  std::atomic<int> wakers{0};  // Wakeups holding it outside the lock
  // With the wait trace on: when and by which thread it was last woken.
  std::atomic<std::int64_t> wokenAt{0};
  std::atomic<pid_t> wokenBy{0};

  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  ~Sleeper() {
    while (wakers.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }
};

struct ThreadSleepers {
  static constexpr int kDepth = 4;
  Sleeper sleepers[kDepth];
  int depth = 0;
};
thread_local ThreadSleepers threadSleepers;

// One wait of one thread, on its stack for as long as the wait lasts.
struct WaitContext {
  Sleeper* sleeper;
  LIST_ENTRY waiting;             // on allWaits; dispatcherLock
  ULONG blockCount = 0;           // blocks linked on objects; dispatcherLock
  KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
};

// The sleeper of a wait at the calling thread's current depth, for as long
// as the wait lasts; a wait nested deeper than the thread keeps has one of
// its own.
class SleeperFor {
 public:
  SleeperFor() {
    ThreadSleepers& own = threadSleepers;
    // Depths 0 to 3 use the thread's kept sleepers. A fifth nested wait allocates its own, whose
    // destructor then holds the thread until late wakers have let go of it.
    if (own.depth < ThreadSleepers::kDepth) {
      m_sleeper = &own.sleepers[own.depth];
    } else {
      m_extra = std::make_unique<Sleeper>();
      m_sleeper = m_extra.get();
    }
    ++own.depth;
  }
  ~SleeperFor() { --threadSleepers.depth; }
  SleeperFor(const SleeperFor&) = delete;
  SleeperFor& operator=(const SleeperFor&) = delete;
  Sleeper* Get() const { return m_sleeper; }

 private:
  Sleeper* m_sleeper;
  std::unique_ptr<Sleeper> m_extra;
};

// Every wait in progress; dispatcherLock.
LIST_ENTRY allWaits = {&allWaits, &allWaits};

void InsertTail(LIST_ENTRY* head, LIST_ENTRY* entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}

void Unlink(LIST_ENTRY* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  // Pointing the entry at itself makes a second unlink harmless, and is how a context is
  // recognised as already off the lists.
  entry->Flink = entry->Blink = entry;
}

WaitContext* ContextOf(LIST_ENTRY* waiting) {
  return reinterpret_cast<WaitContext*>(reinterpret_cast<char*>(waiting) - offsetof(WaitContext, waiting));
}

// Links `context` on allWaits and on each object; dispatcherLock held.
void Link(WaitContext& context, DISPATCHER_HEADER* const* objects, ULONG count) {
  InsertTail(&allWaits, &context.waiting);
  context.blockCount = 0;
  for (ULONG i = 0; i < count; ++i) {
    DISPATCHER_HEADER* object = objects[i];
    // A skipped null uses no block, so blockCount can be less than count; unlinking goes by
    // blockCount.
    if (object == nullptr) continue;
    // A header that was zeroed rather than initialized has no list yet.
    if (object->WaitListHead.Flink == nullptr) {
      object->WaitListHead.Flink = object->WaitListHead.Blink = &object->WaitListHead;
    }
    KWAIT_BLOCK& block = context.blocks[context.blockCount++];
    block.Waiter = &context;
    block.Object = object;
    InsertTail(&object->WaitListHead, &block.WaitListEntry);
  }
}

// Takes the wait off every list; dispatcherLock held.
void Unlink(WaitContext& context) {
  // A wait reported as hopeless has been unlinked before its report, and the normal end of the
  // wait comes here again.
  if (context.waiting.Flink == &context.waiting) return;
  Unlink(&context.waiting);
  for (ULONG i = 0; i < context.blockCount; ++i) Unlink(&context.blocks[i].WaitListEntry);
  context.blockCount = 0;
}

// The owner of a mutex passes even when SignalState is 0 or negative; without that, re-entering
// would deadlock the thread on itself.
bool IsSignalledFor(const DISPATCHER_HEADER* header, PKTHREAD thread) {
  if (header->Type == MutantObject) {
    const auto* mutant = reinterpret_cast<const KMUTANT*>(header);
    return header->SignalState > 0 || mutant->OwnerThread == thread;
  }
  return header->SignalState > 0;
}

// Takes what a satisfied wait takes from the object.
void Consume(DISPATCHER_HEADER* header, PKTHREAD thread) {
  // Notification events and timers reach the default case and stay signalled, so they go on
  // satisfying waits until something resets them.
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
        // Fetched once per thread, because it costs a system call; from then on the wait trace can
        // name this thread as an owner.
        if (thread->tid == 0) thread->tid = static_cast<pid_t>(::syscall(SYS_gettid));
        mutant->OwnerThread = thread;
        ++mutexesOwned;
      }
      // A free mutex stands at 1: the first take makes it 0, a second by the same owner -1.
      // KeReleaseMutex counts back up the same way.
      --header->SignalState;
      break;
    }
    default:
      break;
  }
}

// Checked before a header is used according to its type. Type 0 is a notification event, so a
// fully zeroed header is accepted as an unsignalled one, and Link gives it its list.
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

// The wait trace's notes for a wait that slept: on what, for whom, and how
// long from the waker's call until this thread ran again with the lock.
const char* WaitKind(DISPATCHER_HEADER* const* objects, ULONG count) {
  // The first non-null object names the whole wait, even when several of different kinds are
  // waited on.
  for (ULONG i = 0; i < count; ++i) {
    if (objects[i] == nullptr) continue;
    switch (objects[i]->Type) {
      case EventNotificationObject:
      case EventSynchronizationObject:
        return "waiting for an event's signal";
      case MutantObject:
        return "waiting for a kernel mutex";
      case SemaphoreObject:
        return "waiting for a semaphore";
      default:
        return "waiting for a timer";
    }
  }
  return "waiting for a user-mode object";
}

// The owner of the first kernel mutex among `objects` (0: none); dispatcherLock held.
pid_t MutexOwner(DISPATCHER_HEADER* const* objects, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    if (objects[i] != nullptr && objects[i]->Type == MutantObject) {
      const PKTHREAD owner = reinterpret_cast<const KMUTANT*>(objects[i])->OwnerThread;
      return owner != nullptr ? owner->tid : 0;
    }
  }
  return 0;
}

void NoteWaitEnded(Sleeper& sleeper, DISPATCHER_HEADER* const* objects, ULONG count, std::int64_t from, pid_t owner) {
  const std::int64_t now = Clock::Trace::Now();
  const std::int64_t wokenAt = sleeper.wokenAt.load(std::memory_order_relaxed);
  const pid_t wokenBy = sleeper.wokenBy.load(std::memory_order_relaxed);
  const char* kind = WaitKind(objects, count);
  // Sleepers are reused from wait to wait, so a stamp older than this wait's start belongs to an
  // earlier one and must not be taken for its wake.
  if (wokenAt < from || wokenAt > now) {  // woken by no signal of its own (a step of time, a time-out)
    Clock::Trace::NoteWait(kind, owner, from, now);
    return;
  }
  // Splits the time at the waker's call: a wait from 100, woken at 150 and running at 170, is
  // noted as 50 of waiting and 20 of waking up. For a mutex the waiting is put down to the thread
  // that owned it when the wait began.
  Clock::Trace::NoteWait(kind, owner != 0 ? owner : wokenBy, from, wokenAt);
  Clock::Trace::NoteWait("woken: from the waker's call until running with the dispatcher lock", wokenBy, wokenAt,
                         now);
}

// Common body of both KeWaitFor calls. It checks the arguments and IRQL, lets WaitOnObjects run
// the test under the dispatcher lock, and runs the mutex hook only after that lock is released.
NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout, const char* caller) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, std::string(caller) + ": bad object count");
    return STATUS_INVALID_PARAMETER;
  }
  std::array<DISPATCHER_HEADER*, MAXIMUM_WAIT_OBJECTS> headers;
  bool anyMutex = false;
  for (ULONG i = 0; i < count; ++i) {
    headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
    // All objects are checked before any is tested, so a bad one makes the call fail with no
    // signal taken from the others.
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
  // Two separate rules: a wait that may sleep must be below DISPATCH_LEVEL, and a mutex may not be
  // waited on above APC_LEVEL even with a zero time-out.
  if ((!poll && irql >= DISPATCH_LEVEL) || (anyMutex && irql > APC_LEVEL)) {
    WinKernel::ReportViolation(WinKernel::Violation::WaitAtRaisedIrql,
                               std::string(caller) + " at IRQL " + std::to_string(irql) +
                                   (anyMutex ? " on a kernel mutex" : " with a non-zero time-out"));
    deadline = Clock::Now();  // only test the state, rather than block a raised thread
  }

  struct Test {
    DISPATCHER_HEADER* const* headers;
    ULONG count;
    WAIT_TYPE waitType;
    PKTHREAD me;
    ULONG satisfiedIndex;
    bool operator()() {
      if (waitType == WaitAll) {
        // Nothing is consumed until every object has passed. Taking them one by one would lose
        // signals when a later object turns out not to be ready.
        for (ULONG i = 0; i < count; ++i) {
          if (!IsSignalledFor(headers[i], me)) return false;
        }
        for (ULONG i = 0; i < count; ++i) Consume(headers[i], me);
        return true;
      }
      // The lowest signalled index wins and only that object is consumed; with objects 1 and 2
      // signalled the wait returns STATUS_WAIT_0 + 1 and object 2 stays signalled.
      for (ULONG i = 0; i < count; ++i) {
        if (IsSignalledFor(headers[i], me)) {
          Consume(headers[i], me);
          satisfiedIndex = i;
          return true;
        }
      }
      return false;
    }
  } test{headers.data(), count, waitType, KeGetCurrentThread(), 0};
  // One pointer: the function keeps it without allocating.
  Test* testing = &test;
  // A reference and not a copy, because the index is written later, when the test succeeds inside
  // the wait.
  const ULONG& satisfiedIndex = test.satisfiedIndex;

  // Read before the wait so that re-entering a mutex this thread already owns, which leaves the
  // count unchanged, does not run the hook.
  const long ownedBefore = mutexesOwned;
  std::unique_lock lock(dispatcherLock);
  if (!WinKernel::WaitOnObjects(lock, headers.data(), count, deadline, [testing] { return (*testing)(); }, caller)) {
    return STATUS_TIMEOUT;
  }
  lock.unlock();
  if (mutexesOwned > ownedBefore && mutexTakenHook) {
    // Once: the hook may take kernel mutexes itself.
    const std::function<void()> hook = std::move(mutexTakenHook);
    mutexTakenHook = nullptr;
    hook();
  }
  return waitType == WaitAny ? static_cast<NTSTATUS>(STATUS_WAIT_0 + satisfiedIndex) : STATUS_SUCCESS;
}

}  // namespace

namespace WinKernel {

long MutexesOwnedByThisThread() { return mutexesOwned; }

Clock::PiMutex& DispatcherLock() { return dispatcherLock; }

void WakeAllWaiters() {
  // Contexts live on the stacks of the waiting threads and leave the list under this lock, so
  // holding it keeps each one valid during the walk.
  std::lock_guard lock(dispatcherLock);
  for (LIST_ENTRY* entry = allWaits.Flink; entry != &allWaits; entry = entry->Flink) {
    ContextOf(entry)->sleeper->wake.notify_one();
  }
}

void NotifyDispatcher() { WakeAllWaiters(); }

void Wakeups::Collect(const DISPATCHER_HEADER* object) {
  const LIST_ENTRY* head = &object->WaitListHead;
  // A zeroed header that nobody has waited on yet has no list, and so no one to wake.
  if (head->Flink == nullptr) return;
  for (LIST_ENTRY* entry = head->Flink; entry != head; entry = entry->Flink) {
    // The cast relies on WaitListEntry being the first member of the block. The sleeper is kept
    // instead of the context, since the wait may have returned, and its stack frame gone, by the
    // time Wake runs.
    Sleeper* sleeper = static_cast<WaitContext*>(reinterpret_cast<KWAIT_BLOCK*>(entry)->Waiter)->sleeper;
    // The hold is counted while the lock still keeps the wait linked, so the sleeper cannot be
    // destroyed before Wake reaches it. From the ninth wait on there is no room left, and those
    // are notified at once under the lock, which needs no hold.
    if (m_count < kHeld) {
      sleeper->wakers.fetch_add(1, std::memory_order_relaxed);
      m_waits[m_count++] = sleeper;
    } else {
      sleeper->wake.notify_one();
    }
  }
}

void Wakeups::Wake() {
  const bool tracing = m_count != 0 && Clock::Trace::Enabled();
  for (int i = 0; i < m_count; ++i) {
    auto* sleeper = static_cast<Sleeper*>(m_waits[i]);
    // Stamped before the notification, so that the woken thread can find who woke it and when.
    if (tracing) {
      sleeper->wokenBy.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
      sleeper->wokenAt.store(Clock::Trace::Now(), std::memory_order_relaxed);
    }
    sleeper->wake.notify_one();
    // Must be the last touch: once the count is zero the sleeper's destructor may finish. The
    // release order pairs with the acquire load there.
    sleeper->wakers.fetch_sub(1, std::memory_order_release);
  }
  m_count = 0;
}

bool WaitOnObjects(std::unique_lock<Clock::PiMutex>& lock, DISPATCHER_HEADER* const* objects, ULONG count,
                   Clock::Time deadline, const std::function<bool()>& satisfied, const char* caller) {
  // The lock is held from this test until the wait is linked, so a signal cannot slip in between
  // unseen. A wait that is satisfied at once links nothing.
  if (satisfied()) return true;
  const bool traced = Clock::Trace::Traced();
  const std::int64_t waitFrom = traced ? Clock::Trace::Now() : 0;
  // Read before sleeping, because after a successful wait the mutex names this thread as its
  // owner.
  const pid_t owner = traced ? MutexOwner(objects, count) : 0;
  const SleeperFor sleeper;
  WaitContext context;
  context.sleeper = sleeper.Get();
  Link(context, objects, count);
  WaitContext* waiting = &context;
  // Stays empty for a null caller, so such a wait has no report to make.
  std::function<void()> hopeless;
  if (caller != nullptr) {
    // Called with the lock released; the report may wait in turn.
    hopeless = [waiting, caller] {
      {
        // Taken off the lists before the report: should the handler leave by an exception, no list
        // is left pointing into this stack frame.
        std::lock_guard relock(dispatcherLock);
        Unlink(*waiting);
      }
      ReportViolation(Violation::WaitNeverSatisfied,
                      std::string(caller) + ": infinite wait on virtual time with nothing left to run");
    };
  }
  const bool result = Clock::WaitFor(lock, context.sleeper->wake, deadline, satisfied, hopeless);
  Unlink(context);
  if (traced) NoteWaitEnded(*context.sleeper, objects, count, waitFrom, owner);
  return result;
}

void WaitForSignal(std::unique_lock<Clock::PiMutex>& lock, DISPATCHER_HEADER* object,
                   const std::function<bool()>& satisfied) {
  if (satisfied()) return;
  const SleeperFor sleeper;
  WaitContext context;
  context.sleeper = sleeper.Get();
  Link(context, &object, 1);
  // The predicate is tested again after each wake, so a notification left over from an earlier use
  // of the sleeper only sends the thread back to sleep.
  context.sleeper->wake.wait(lock, satisfied);
  Unlink(context);
}

Clock::Time DeadlineFromTimeout(const LARGE_INTEGER* timeout) {
  if (timeout == nullptr) {
    return Clock::kNever;
  }
  const Clock::Time now = Clock::Now();
  const LONGLONG t = timeout->QuadPart;
  if (t < 0) {
    // INT64_MIN has no positive counterpart, so negating it would overflow; the largest interval
    // is used instead.
    const Clock::Time interval = t == INT64_MIN ? INT64_MAX : -t;
    // Compared by subtraction so that the sum is not formed when it would reach kNever. With now
    // at 500, a time-out of -300 gives 800.
    return interval >= Clock::kNever - now ? Clock::kNever : now + interval;
  }
  if (t == 0) {
    return now;
  }
  // An absolute system time is moved onto the machine clock, which counts from boot. One that lies
  // in the past becomes now: for boot time + 300, the deadline is 300 while now is 100, but 500
  // once now is 500.
  return std::max(now, t - kSystemTimeAtBoot);
}

bool WaitWithDeadline(std::unique_lock<Clock::PiMutex>& lock, Clock::Time deadline, const std::function<bool()>& satisfied,
                      const char* caller) {
  // With no objects linked, signalling an object does not wake this wait; the clock or
  // WakeAllWaiters has to make it look again.
  return WaitOnObjects(lock, nullptr, 0, deadline, satisfied, caller);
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
// Atomic so that KeSetEvent can compare it without a lock and pass straight on for events that
// have no hook.
std::atomic<PRKEVENT> hookedEvent{nullptr};  // written under eventHookLock
std::function<void()> eventHook;             // eventHookLock
}  // namespace

void WinKernel::SetMutexTakenHook(std::function<void()> whileHeld) { mutexTakenHook = std::move(whileHeld); }

void WinKernel::SetEventSetHook(PRKEVENT event, std::function<void()> beforeSignal) {
  std::lock_guard lock(eventHookLock);
  // Event and function change together under the lock, so a setter that checks under it sees a
  // matching pair.
  hookedEvent = event;
  eventHook = event != nullptr ? std::move(beforeSignal) : nullptr;
}

bool WinKernel::AllWaitedOnAndClear(PVOID const* objects, ULONG count) {
  std::lock_guard lock(dispatcherLock);
  for (ULONG i = 0; i < count; ++i) {
    const auto* header = static_cast<const DISPATCHER_HEADER*>(objects[i]);
    const LIST_ENTRY* head = &header->WaitListHead;
    // Fails for an object that is signalled, one whose list was never set up, and one whose list
    // is empty.
    if (header->SignalState > 0 || head->Flink == nullptr || head->Flink == head) return false;
  }
  return true;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KeSetEvent");
  if (Event == hookedEvent.load(std::memory_order_acquire)) {
    std::function<void()> hook;
    {
      std::lock_guard lock(eventHookLock);
      // Checked again because the hook may have been moved or removed since the first look. It is
      // copied and called after the lock is released, so the hook itself may set events or change
      // hooks.
      if (Event == hookedEvent) hook = eventHook;
    }
    if (hook) hook();
  }
  // Declared outside the locked block, so that its destructor, which wakes what is still held,
  // also runs with the lock released.
  WinKernel::Wakeups wakeups;
  LONG previous;
  {
    std::lock_guard lock(dispatcherLock);
    previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    // An event that was already signalled needs no new wake: the waits linked on it were woken
    // when it became signalled.
    if (previous <= 0) wakeups.Collect(&Event->Header);
  }
  wakeups.Wake();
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
  WinKernel::Wakeups wakeups;
  LONG previous;
  {
    std::lock_guard lock(dispatcherLock);
    if (Mutex->OwnerThread != KeGetCurrentThread() || Mutex->Header.SignalState > 0) {
      previous = Mutex->Header.SignalState;
      // Report outside the lock: the handler may do anything.
      dispatcherLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::MutexNotOwned,
                                 "KeReleaseMutex on mutex " + Address(Mutex) + " not owned by this thread");
      // Taken again because the lock_guard releases it on return; the state to return was read
      // before the lock was let go.
      dispatcherLock.lock();
      return previous;
    }
    // An owner that took the mutex twice goes from -1 to 0 and still holds it; the next release
    // reaches 1, which clears the owner and wakes the waits.
    previous = Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
      Mutex->OwnerThread = nullptr;
      --mutexesOwned;
      wakeups.Collect(&Mutex->Header);
    }
  }
  wakeups.Wake();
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
  WinKernel::Wakeups wakeups;
  LONG previous;
  {
    std::lock_guard lock(dispatcherLock);
    previous = Semaphore->Header.SignalState;
    // Written as a subtraction so that a large adjustment cannot overflow the sum. With a limit of
    // 10 and a count of 8, releasing 2 passes and releasing 3 is refused, as 8 > 7.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment) {
      dispatcherLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "KeReleaseSemaphore beyond the limit");
      dispatcherLock.lock();
      return previous;
    }
    Semaphore->Header.SignalState += Adjustment;
    // Wakes every linked wait even if only one unit was added; those that find the count used up
    // go back to sleep.
    wakeups.Collect(&Semaphore->Header);
  }
  wakeups.Wake();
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
  // The condition never holds, so other wakes cannot cut the delay short: it ends at the deadline.
  // Running into the deadline is the normal outcome, which is why the result is not looked at.
  WinKernel::WaitWithDeadline(lock, deadline, [] { return false; }, "KeDelayExecutionThread");
  return STATUS_SUCCESS;
}
