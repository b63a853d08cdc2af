// IRQL, spin locks, interlocked operations, dispatcher objects and waits.
#include <gtest/gtest.h>

#include "KernelTest.h"

namespace {

using WinKernel::KernelTest;
using WinKernel::Relative;
using WinKernel::Violation;
using WinKernel::ViolationCapture;

class Irql : public KernelTest {};

// Covers the two ways to take a lock from PASSIVE_LEVEL: the plain call, which hands the old level
// to the caller, and the queued one, which keeps it in the handle.
TEST_F(Irql, SpinLocksRaiseToDispatchAndRestoreTheCallersLevel) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_FALSE(KeTestSpinLock(&lock));
  KLOCK_QUEUE_HANDLE inner;
  KSPIN_LOCK second;
  KeInitializeSpinLock(&second);
  // The thread is already at DISPATCH_LEVEL under the first lock, so the AtDpcLevel form fits. The
  // inner lock is released first, and the level must stay raised until the outer one goes.
  KeAcquireInStackQueuedSpinLockAtDpcLevel(&second, &inner);
  KeReleaseInStackQueuedSpinLockFromDpcLevel(&inner);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_TRUE(KeTestSpinLock(&lock));

  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(WinKernel::CurrentBalance().spinLocksHeld, 1);
  KeReleaseInStackQueuedSpinLock(&handle);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(WinKernel::CurrentBalance().spinLocksHeld, 0);
}

TEST_F(Irql, MisusedSpinLocksAreReported) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  ViolationCapture capture;
  KIRQL old;
  // The level passed equals the current one, so the missing ownership is what this call gets
  // wrong.
  KeReleaseSpinLock(&lock, PASSIVE_LEVEL);  // not held
  EXPECT_TRUE(capture.Saw(Violation::SpinLockNotOwned));
  KeAcquireSpinLock(&lock, &old);
  KIRQL again;
  KeAcquireSpinLock(&lock, &again);  // recursion: reported, not hung
  EXPECT_TRUE(capture.Saw(Violation::SpinLockRecursion));
  // The second acquire started from DISPATCH_LEVEL, so restoring its saved level does not get back
  // to PASSIVE_LEVEL. Lowering to the level saved by the first acquire does, and the next step
  // depends on being there.
  KeReleaseSpinLock(&lock, again);
  KeLowerIrql(old);
  KeAcquireSpinLockAtDpcLevel(&lock);  // at PASSIVE_LEVEL
  EXPECT_TRUE(capture.Saw(Violation::IrqlMismatch));
  KeReleaseSpinLockFromDpcLevel(&lock);
}

TEST_F(Irql, RaisingBelowOrLoweringAboveTheCurrentLevelIsReported) {
  ViolationCapture capture;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KIRQL ignored;
  // APC_LEVEL is below DISPATCH_LEVEL, so this raise would really lower the level.
  KeRaiseIrql(APC_LEVEL, &ignored);
  EXPECT_EQ(capture.Count(Violation::IrqlMismatch), 1u);
  // The mirror case: a lower that would raise the level. The count goes from 1 to 2, so each
  // misuse adds one report.
  KeLowerIrql(HIGH_LEVEL);
  EXPECT_EQ(capture.Count(Violation::IrqlMismatch), 2u);
  // A proper lowering ends the test at the level where it began.
  KeLowerIrql(PASSIVE_LEVEL);
}

TEST_F(Irql, CallsAboveTheirHighestLevelAreReported) {
  // One forbidden call with the level it is made at. The loop raises and lowers the IRQL around
  // it, so the call itself holds just the misuse.
  struct Case {
    const char* name;
    KIRQL irql;
    void (*call)();
    Violation expected;
  };
  // Static, because a lambda that converts to a plain function pointer cannot capture locals.
  static KEVENT event;
  static KMUTEX mutex;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  KeInitializeMutex(&mutex, 0);
  const Case cases[] = {
      {"wait with a time-out at DISPATCH_LEVEL", DISPATCH_LEVEL,
       [] {
         LARGE_INTEGER t = Relative(Clock::kMillisecond);
         // The wait is reported but still comes back with a time-out, so a captured violation does
         // not hang the test.
         EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t), STATUS_TIMEOUT);
       },
       Violation::WaitAtRaisedIrql},
      {"kernel mutex at DISPATCH_LEVEL", DISPATCH_LEVEL,
       [] {
         // A zero time-out does not excuse a mutex: unlike a wait with a real time-out, it is the
         // kind of object that makes this wait a violation at DISPATCH_LEVEL.
         LARGE_INTEGER zero{};
         // Should the wait be granted in spite of the report, the mutex is given back, so that the
         // test does not end owning it.
         if (KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS) {
           KeReleaseMutex(&mutex, FALSE);
         }
       },
       Violation::WaitAtRaisedIrql},
      {"delay at DISPATCH_LEVEL", DISPATCH_LEVEL,
       [] {
         LARGE_INTEGER t = Relative(Clock::kMillisecond);
         KeDelayExecutionThread(KernelMode, FALSE, &t);
       },
       Violation::WaitAtRaisedIrql},
      {"paged pool at DISPATCH_LEVEL", DISPATCH_LEVEL,
       [] { EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, WinKernel::PoolTag("Test")), nullptr); },
       Violation::IrqlTooHigh},
      {"contiguous memory at APC_LEVEL", APC_LEVEL,
       [] {
         PHYSICAL_ADDRESS highest;
         highest.QuadPart = 0xFFFFFFFF;
         // Besides the report, the allocation is refused, so there is no block to free. The two
         // pool cases work the same way.
         EXPECT_EQ(MmAllocateContiguousMemory(4096, highest), nullptr);
       },
       Violation::IrqlTooHigh},
      {"PAGED_CODE at DISPATCH_LEVEL", DISPATCH_LEVEL, [] { PAGED_CODE(); }, Violation::IrqlTooHigh},
      {"non-paged pool above DISPATCH_LEVEL", HIGH_LEVEL,
       [] { EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, WinKernel::PoolTag("Test")), nullptr); },
       Violation::IrqlTooHigh},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps the reports of earlier cases out of the count, which
    // must be exactly one.
    ViolationCapture capture;
    KIRQL old;
    KeRaiseIrql(c.irql, &old);
    c.call();
    KeLowerIrql(old);
    EXPECT_EQ(capture.Count(c.expected), 1u) << c.name;
  }
}

// Increment and decrement return the new value, while the exchange, add, compare, or and and forms
// return the old one. Code that tests a result depends on which of the two it gets.
TEST(Interlocked, ReturnThePlatformsValues) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  // The caller sees that nothing was exchanged because the result, 12, differs from the comparand,
  // 11.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 12);  // no match: unchanged
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  // 1 | 6 stores 7 and returns the old 1; the next line stores 7 & 3 = 3 and returns 7.
  EXPECT_EQ(InterlockedOr(&v, 6), 1);
  EXPECT_EQ(InterlockedAnd(&v, 3), 7);
  EXPECT_EQ(v, 3);
  LONG64 w = -1;
  EXPECT_EQ(InterlockedIncrement64(&w), 0);
  int a = 0, b = 0;
  PVOID p = &a;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
  EXPECT_EQ(p, &b);
  EXPECT_EQ(InterlockedExchangePointer(&p, nullptr), &b);
}

class Waits : public KernelTest {};

TEST_F(Waits, NotificationEventStaysSignalledSynchronizationEventResetsOnWait) {
  KEVENT notification;
  KEVENT synchronization;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
  // KeSetEvent returns the previous state, so 0 says that the event was not yet signalled.
  EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE), 0);
  LARGE_INTEGER zero{};
  // Two waits in a row succeed because a wait does not use up a notification event.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  }
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  // The wait before this one reset the event as it succeeded, so the zero time-out expires.
  EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateEvent(&notification), 1);
  // Resetting also returns the state from before the call, here 1.
  EXPECT_EQ(KeResetEvent(&notification), 1);
  EXPECT_EQ(KeReadStateEvent(&notification), 0);
}

// The clock is virtual, so the times can be compared for equality, without a tolerance.
TEST_F(Waits, TimeOutEndsExactlyAtTheDeadlineOnVirtualTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  const Clock::Time start = Clock::Now();
  LARGE_INTEGER timeout = Relative(15 * Clock::kMillisecond);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  EXPECT_EQ(Clock::Now() - start, 15 * Clock::kMillisecond);

  LARGE_INTEGER absolute;
  KeQuerySystemTime(&absolute);
  // An absolute time-out is a point in system time, not a length. It is built 5 ms after the first
  // wait's end, so the total since the start is 15 + 5 = 20 ms.
  absolute.QuadPart += 5 * Clock::kMillisecond;
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
  EXPECT_EQ(Clock::Now() - start, 20 * Clock::kMillisecond);
}

// The event, timer and DPC live in one local struct, whose address is the DPC's context. The wait
// keeps that struct alive until the DPC has run.
TEST_F(Waits, WaitEndsWhenATimerDpcSignalsBeforeTheDeadline) {
  struct Context {
    KEVENT event;
    KTIMER timer;
    KDPC dpc;
  } c;
  KeInitializeEvent(&c.event, SynchronizationEvent, FALSE);
  KeInitializeTimer(&c.timer);
  KeInitializeDpc(
      &c.dpc, [](PKDPC, PVOID context, PVOID, PVOID) { KeSetEvent(&static_cast<Context*>(context)->event, 0, FALSE); },
      &c);
  const Clock::Time start = Clock::Now();
  KeSetTimer(&c.timer, Relative(3 * Clock::kMillisecond), &c.dpc);
  // Far longer than the 3 ms timer, so the elapsed time below tells a signalled wait from an
  // expired one.
  LARGE_INTEGER timeout = Relative(5 * Clock::kSecond);
  EXPECT_EQ(KeWaitForSingleObject(&c.event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_EQ(Clock::Now() - start, 3 * Clock::kMillisecond);
}

TEST_F(Waits, DelayAdvancesVirtualTime) {
  const Clock::Time start = Clock::Now();
  LARGE_INTEGER interval = Relative(100 * Clock::kMillisecond);
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
  EXPECT_EQ(Clock::Now() - start, 100 * Clock::kMillisecond);
}

TEST_F(Waits, KernelMutexIsReentrantForItsOwnerAndReportsReleaseByOthers) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  // Without a time-out a refused wait could not end, so the second call also shows that the owner
  // is let in at once.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // A free mutex reads 1 and each acquire takes one off: 1, 0, -1. A release returns the state
  // before it, so the two below return -1 and then 0, and the mutex is free again.
  EXPECT_EQ(KeReadStateMutex(&mutex), -1);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
  EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
  ViolationCapture capture;
  // One release more than there were acquires, so the thread no longer owns the mutex.
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_TRUE(capture.Saw(Violation::MutexNotOwned));
}

TEST_F(Waits, WaitAnyReportsTheIndexAndWaitAllTakesEveryObject) {
  KEVENT a;
  KEVENT b;
  KSEMAPHORE semaphore;
  KeInitializeEvent(&a, SynchronizationEvent, FALSE);
  KeInitializeEvent(&b, SynchronizationEvent, TRUE);
  KeInitializeSemaphore(&semaphore, 2, 2);
  PVOID objects[] = {&a, &b, &semaphore};
  LARGE_INTEGER zero{};
  // Only b and the semaphore are signalled, and the lower index wins. The wait takes b and resets
  // it, so the same call next reports index 2 and lowers the semaphore from 2 to 1.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_WAIT_1);
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_WAIT_0 + 2);
  // Neither a nor b is signalled now, so the set as a whole cannot be taken, although the
  // semaphore still has one left.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_TIMEOUT);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);  // a failed WaitAll takes nothing
  KeSetEvent(&a, 0, FALSE);
  KeSetEvent(&b, 0, FALSE);
  // With both events set again the wait succeeds and takes from all three objects at once, as the
  // three reads below show.
  EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&a), 0);
  EXPECT_EQ(KeReadStateEvent(&b), 0);
  EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
  // Returns the old count, 0, and fills the semaphore to its limit of 2, so that one more release
  // goes over it.
  EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 2, FALSE), 0);
  ViolationCapture capture;
  KeReleaseSemaphore(&semaphore, 0, 1, FALSE);  // beyond the limit
  EXPECT_TRUE(capture.Saw(Violation::BadParameter));
}

TEST_F(Waits, WaitingOnSomethingThatIsNotADispatcherObjectIsReported) {
  ViolationCapture capture;
  int notAnObject[8];
  // A fixed filling, so that the outcome does not hang on what the stack happened to hold.
  std::memset(notAnObject, 0x7F, sizeof(notAnObject));
  LARGE_INTEGER zero{};
  // The call must return an error instead of waiting on memory that has no signal state.
  EXPECT_EQ(KeWaitForSingleObject(notAnObject, Executive, KernelMode, FALSE, &zero), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(capture.Saw(Violation::BadParameter));
}

}  // namespace
