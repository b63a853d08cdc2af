// The stand-in on real time and with several threads: DPCs on the DPC
// thread, work items on the workers, locks between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "KernelTest.h"

namespace {

using WinKernel::KernelTest;
using WinKernel::Relative;

class RealTime : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    WinKernel::UseRealTime(2);
  }
};

TEST_F(RealTime, PeriodicTimerDpcsRunOnTheDpcThreadAtDispatchLevel) {
  struct Context {
    KTIMER timer;
    KDPC dpc;
    KEVENT done;
    LONG ticks = 0;
    std::atomic<bool> wrongIrql{false};
    std::atomic<bool> onTestThread{false};
    std::thread::id testThread = std::this_thread::get_id();
  } c;
  KeInitializeTimer(&c.timer);
  KeInitializeEvent(&c.done, NotificationEvent, FALSE);
  KeInitializeDpc(
      &c.dpc,
      [](PKDPC, PVOID context, PVOID, PVOID) {
        auto* x = static_cast<Context*>(context);
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) x->wrongIrql = true;
        if (std::this_thread::get_id() == x->testThread) x->onTestThread = true;
        // InterlockedIncrement returns the new value, so exactly one tick sets the event although
        // the timer keeps firing.
        if (InterlockedIncrement(&x->ticks) == 10) KeSetEvent(&x->done, 0, FALSE);
      },
      &c);
  // First due after 1 ms, then every 1 ms: ten ticks need about 10 ms, and the 5 s limit leaves
  // room for a busy machine.
  KeSetTimerEx(&c.timer, Relative(Clock::kMillisecond), 1, &c.dpc);
  LARGE_INTEGER timeout = Relative(5 * Clock::kSecond);
  EXPECT_EQ(KeWaitForSingleObject(&c.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  EXPECT_TRUE(KeCancelTimer(&c.timer));
  // Cancelling the timer does not recall a DPC already queued or running. The flush waits for it,
  // so that it cannot touch c after the test returns.
  KeFlushQueuedDpcs();
  EXPECT_FALSE(c.wrongIrql);
  EXPECT_FALSE(c.onTestThread);
  EXPECT_GE(c.ticks, 10);
}

TEST_F(RealTime, WaitTimesOutAfterRealTime) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  const Clock::Time start = Clock::Now();
  LARGE_INTEGER timeout = Relative(20 * Clock::kMillisecond);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  // Checks a lower bound alone, since scheduling can delay the wake-up by an unknown amount.
  EXPECT_GE(Clock::Now() - start, 20 * Clock::kMillisecond);
}

TEST_F(RealTime, WorkItemsRunOnWorkersAndRemovalWaitsForThem) {
  constexpr int kItems = 20;
  struct Context {
    IO_REMOVE_LOCK lock;
    std::atomic<int> ran{0};
    std::atomic<bool> wrongIrql{false};
  } c;
  IoInitializeRemoveLock(&c.lock, WinKernel::PoolTag("EDXP"), 0, 1000);
  struct Item {
    Context* c;
    PIO_WORKITEM item;
  };
  // Sized once and never grown: each work item gets the address of its element as context, and a
  // reallocation would leave those pointers dangling.
  std::vector<Item> items(kItems);
  for (auto& it : items) {
    it = {&c, IoAllocateWorkItem(nullptr)};
    // Acquired before queueing, so the lock already counts the item however soon or late a worker
    // starts it.
    ASSERT_EQ(IoAcquireRemoveLock(&c.lock, nullptr), STATUS_SUCCESS);
    IoQueueWorkItem(
        it.item,
        [](PDEVICE_OBJECT, PVOID context) {
          auto* i = static_cast<Item*>(context);
          if (KeGetCurrentIrql() != PASSIVE_LEVEL) i->c->wrongIrql = true;
          LARGE_INTEGER pause = Relative(Clock::kMillisecond);
          KeDelayExecutionThread(KernelMode, FALSE, &pause);
          ++i->c->ran;
          IoFreeWorkItem(i->item);
          // Must be the routine's last step. After the last release the test thread may return and
          // destroy both c and items.
          IoReleaseRemoveLock(&i->c->lock, nullptr);
        },
        DelayedWorkQueue, &it);
  }
  // The call below gives up one acquisition of its own before it waits, so the test takes a 21st
  // and the wait then covers the 20 items.
  ASSERT_EQ(IoAcquireRemoveLock(&c.lock, nullptr), STATUS_SUCCESS);
  IoReleaseRemoveLockAndWait(&c.lock, nullptr);
  EXPECT_EQ(c.ran, kItems);
  EXPECT_FALSE(c.wrongIrql);
}

TEST_F(RealTime, SpinLocksAndKernelMutexesExcludeOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  KSPIN_LOCK spin;
  KeInitializeSpinLock(&spin);
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  // Plain counters on purpose: the locks alone protect them, so a failure to exclude shows as a
  // lost increment.
  long underSpin = 0;
  long underMutex = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&spin, &handle);
        ++underSpin;
        KeReleaseInStackQueuedSpinLock(&handle);
        // Taken after the spin lock is released, as a blocking wait is not allowed at
        // DISPATCH_LEVEL. Each thread gets here 2000 / 20 = 100 times, 400 in all.
        if (i % 20 == 0) {
          KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
          KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);  // re-entered by its owner
          ++underMutex;
          KeReleaseMutex(&mutex, FALSE);
          KeReleaseMutex(&mutex, FALSE);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(underSpin, kThreads * kRounds);
  EXPECT_EQ(underMutex, kThreads * kRounds / 20);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

class VirtualTimeThreads : public KernelTest {};

TEST_F(VirtualTimeThreads, AWaiterWakesWhenTheTestThreadAdvancesPastItsDeadline) {
  Clock::SetAutoAdvance(false);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  const Clock::Time start = Clock::Now();
  std::atomic<NTSTATUS> result{STATUS_PENDING};
  // An absolute deadline: the waiter may start after the clock moved.
  LARGE_INTEGER deadline;
  KeQuerySystemTime(&deadline);
  // A positive value is an absolute time, a negative one relative to now.
  deadline.QuadPart += 15 * Clock::kMillisecond;
  std::thread waiter([&] {
    LARGE_INTEGER timeout = deadline;
    result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
  });
  Clock::AdvanceBy(14 * Clock::kMillisecond);
  // Real time for the waiter to wake wrongly: the clock stands at 14 ms, 1 ms short of the
  // deadline.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result, STATUS_PENDING);
  Clock::AdvanceBy(Clock::kMillisecond);
  waiter.join();
  EXPECT_EQ(result, STATUS_TIMEOUT);
  EXPECT_EQ(Clock::Now() - start, 15 * Clock::kMillisecond);
}

TEST_F(VirtualTimeThreads, AnEventSetByAnotherThreadEndsTheWait) {
  Clock::SetAutoAdvance(false);
  KEVENT event;
  KeInitializeEvent(&event, SynchronizationEvent, FALSE);
  std::thread setter([&] {
    // Lets the test thread reach its wait first in the usual case. If the signal comes earlier,
    // the event stays set and the wait still succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KeSetEvent(&event, 0, FALSE);
  });
  LARGE_INTEGER timeout = Relative(Clock::kSecond);
  EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  setter.join();
}

// The test hook that tells a test pacing virtual time that a thread has taken
// every signal of the objects it waits on and sleeps on them again.
TEST_F(VirtualTimeThreads, AThreadIsSeenAsleepOnItsObjectsOnlyOnceItTookEverySignal) {
  Clock::SetAutoAdvance(false);
  KEVENT events[2];
  KeInitializeEvent(&events[0], SynchronizationEvent, FALSE);
  KeInitializeEvent(&events[1], SynchronizationEvent, FALSE);
  PVOID objects[2] = {&events[0], &events[1]};
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  // Polls against the steady clock because virtual time stands still here. The waiter counts a
  // signal before it sleeps again, so taken is up to date once the hook reports it asleep.
  auto asleep = [&](int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!WinKernel::AllWaitedOnAndClear(objects, 2)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return taken == expected;
  };
  EXPECT_FALSE(WinKernel::AllWaitedOnAndClear(objects, 2)) << "nobody waits yet";
  std::thread waiter([&] {
    while (!stop) {
      // WaitAny consumes one synchronization event per return, so two signals raise taken by 2,
      // from 1 to 3.
      KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
      ++taken;
    }
  });
  EXPECT_TRUE(asleep(0));
  KeSetEvent(&events[0], 0, FALSE);
  EXPECT_TRUE(!WinKernel::AllWaitedOnAndClear(objects, 2) || taken == 1) << "a signal not yet taken shows";
  EXPECT_TRUE(asleep(1));
  KeSetEvent(&events[1], 0, FALSE);
  KeSetEvent(&events[0], 0, FALSE);
  EXPECT_TRUE(asleep(3)) << "both signals taken, one after the other";
  // Set before the final signal: the waiter tests stop after it wakes, and in the other order it
  // could go back to sleep with nothing left to wake it.
  stop = true;
  KeSetEvent(&events[1], 0, FALSE);
  waiter.join();
  EXPECT_FALSE(WinKernel::AllWaitedOnAndClear(objects, 2)) << "nobody waits any more";
}

}  // namespace
