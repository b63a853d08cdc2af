// PeriodicTimer and ClockTimer on virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "ClockTimer.h"
#include "KernelTest.h"
#include "PeriodicTimer.h"

namespace {

using WinKernel::KernelTest;

// A started device: a functional device object, the remove lock ("EDXP",
// high watermark 1000) and the run state, as the device context keeps them.
class TimerTest : public KernelTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the kernel calls in between have it
    // in place.
    KernelTest::SetUp();
    driver_ = WinKernel::CreateDriverObject(u"\\Driver\\TimerTest");
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &link_.functionalDevice), STATUS_SUCCESS);
    IoInitializeRemoveLock(&link_.removeLock, WinKernel::PoolTag("EDXP"), 0, 1000);
    link_.runState = Started;
    // Expected tick times are measured from this moment, so the tests do not depend on where the
    // virtual clock begins.
    t0_ = Clock::Now();
  }
  void TearDown() override {
    IoDeleteDevice(link_.functionalDevice);
    WinKernel::DeleteDriverObject(driver_);
    KernelTest::TearDown();
  }

  // Outstanding acquisitions of the device's remove lock. A running timer holds one for its whole
  // run, and a queued PeriodicTimer tick holds one more until its routine has finished.
  long References() const { return WinKernel::RemoveLockReferences(&link_.removeLock); }
  long WorkBlocks() const { return WinKernel::LivePoolBlocks(PeriodicTimer::kWorkBlockTag); }

  // Begins removal the way the device context does, and waits for it.
  void RemoveDevice() {
    // IoReleaseRemoveLockAndWait gives up the caller's own acquisition, so one must be taken
    // first. It then blocks until the other holders have released, and later acquire attempts
    // fail.
    ASSERT_EQ(IoAcquireRemoveLock(&link_.removeLock, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&link_.removeLock, nullptr);
  }

  PDRIVER_OBJECT driver_ = nullptr;
  AdapterLink link_{};
  Clock::Time t0_ = 0;
};

// Records each callback: when, at which IRQL, how deep in work items.
struct Calls {
  struct Call {
    Clock::Time at;
    KIRQL irql;
  };
  std::vector<Call> calls;
  // Samples time and IRQL inside the callback, so the entries describe the context the timer
  // really called from. The context must be a live Calls; a null one is fine only where no tick
  // can fire.
  static void Record(PVOID context) {
    static_cast<Calls*>(context)->calls.push_back({Clock::Now(), KeGetCurrentIrql()});
  }
};

using PeriodicTimerTest = TimerTest;

TEST_F(PeriodicTimerTest, CallsBackEveryPeriodAtPassiveLevelFromAWorkItem) {
  Calls calls;
  PeriodicTimer timer(&link_, 750, &Calls::Record, &calls);
  // The return value tells whether the timer was already set, not whether the start succeeded.
  EXPECT_FALSE(timer.Start(0));  // not set before: the constructor's period
  EXPECT_EQ(References(), 1);
  // Advances 7500 ms, so ticks fall at 750, 1500 and so on up to 7500. The one due exactly at the
  // end of the span counts, which makes ten.
  Clock::AdvanceBy(10 * 750 * Clock::kMillisecond);
  ASSERT_EQ(calls.calls.size(), 10u);
  for (size_t i = 0; i < calls.calls.size(); ++i) {
    EXPECT_EQ(calls.calls[i].at, t0_ + static_cast<Clock::Time>(i + 1) * 750 * Clock::kMillisecond);
    EXPECT_EQ(calls.calls[i].irql, PASSIVE_LEVEL);
  }
  EXPECT_EQ(WorkBlocks(), 0);
  // The ten ticks have returned their own references; the one left belongs to the run and goes
  // with Stop.
  EXPECT_EQ(References(), 1);
  timer.Stop();
  EXPECT_EQ(References(), 0);
}

TEST_F(PeriodicTimerTest, RestartingOnlyChangesThePeriodAndTakesNoSecondReference) {
  Calls calls;
  PeriodicTimer timer(&link_, 750, &Calls::Record, &calls);
  timer.Start(0);
  EXPECT_TRUE(timer.Start(40));  // was set: re-armed
  EXPECT_EQ(timer.Period(), 40u);
  EXPECT_EQ(References(), 1);
  // At 40 ms, 400 ms holds ten ticks. Had the old 750 ms period stayed in force there would be
  // none.
  Clock::AdvanceBy(400 * Clock::kMillisecond);
  EXPECT_EQ(calls.calls.size(), 10u);
  timer.Stop();
  EXPECT_EQ(References(), 0);
  timer.Stop();  // stopping again releases nothing more
  EXPECT_EQ(References(), 0);
}

TEST_F(PeriodicTimerTest, StoppingATimerThatNeverStartedDoesNothing) {
  PeriodicTimer timer(&link_, 1, &Calls::Record, nullptr);
  timer.Stop();
  EXPECT_EQ(References(), 0);
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(PeriodicTimerTest, StartIsRefusedOnceRemovalBegan) {
  RemoveDevice();
  Calls calls;
  PeriodicTimer timer(&link_, 1, &Calls::Record, &calls);
  EXPECT_FALSE(timer.Start(0));
  // Start also returns false for an ordinary first start, so the refusal shows only in IsRunning
  // and in the count of armed timers.
  EXPECT_FALSE(timer.IsRunning());
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(WinKernel::CurrentBalance().timersArmed, 0);
}

TEST_F(PeriodicTimerTest, TicksWhileNotStartedAreDroppedButTheTimerKeepsRunning) {
  Calls calls;
  PeriodicTimer timer(&link_, 10, &Calls::Record, &calls);
  timer.Start(0);
  link_.runState = StopPending;
  Clock::AdvanceBy(100 * Clock::kMillisecond);
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(References(), 1);
  EXPECT_EQ(WorkBlocks(), 0);
  EXPECT_EQ(WinKernel::CurrentBalance().timersArmed, 1);
  link_.runState = Started;
  // The timer was never re-armed: the ticks at 110 and 120 ms get through simply because the run
  // state is Started again.
  Clock::AdvanceBy(20 * Clock::kMillisecond);
  EXPECT_EQ(calls.calls.size(), 2u);
  timer.Stop();
}

TEST_F(PeriodicTimerTest, ATickQueuedBeforeTheRunStateChangesSkipsTheCallback) {
  Calls calls;
  PeriodicTimer timer(&link_, 10, &Calls::Record, &calls);
  timer.Start(0);
  // Holding back work items opens the gap between the DPC, which still sees Started, and the
  // routine, which runs after the change. The routine therefore has to check the run state again.
  WinKernel::PauseWorkItems(true);
  Clock::AdvanceBy(10 * Clock::kMillisecond);  // the DPC queued a tick
  link_.runState = Stopped;
  WinKernel::PauseWorkItems(false);
  WinKernel::RunPending();
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(References(), 1);
  timer.Stop();
}

TEST_F(PeriodicTimerTest, ATickQueuedJustBeforeStopSkipsTheCallbackAndRemovalWaitsForIt) {
  Calls calls;
  PeriodicTimer timer(&link_, 10, &Calls::Record, &calls);
  timer.Start(0);
  WinKernel::PauseWorkItems(true);
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  EXPECT_EQ(WinKernel::WorkItemsQueued(), 1);
  EXPECT_EQ(References(), 2);  // the run's and the queued tick's
  timer.Stop();
  // Stop gives back the run's reference only. The queued tick keeps its own, and that is what
  // removal has to wait for.
  EXPECT_EQ(References(), 1);
  // Work items must flow again before the removal, because its wait ends only when the queued
  // routine has run and released.
  WinKernel::PauseWorkItems(false);
  RemoveDevice();  // returns once the tick's routine released
  EXPECT_EQ(WinKernel::WorkItemsQueued(), 0);
  EXPECT_EQ(WorkBlocks(), 0);
  EXPECT_EQ(References(), 0);
  // The run state is still Started here, so it is the Stop that made the routine skip the
  // callback.
  EXPECT_TRUE(calls.calls.empty());
}

TEST_F(PeriodicTimerTest, ATickWithoutMemoryIsSkippedAndTheNextOneWorks) {
  struct Case {
    const char* name;
    void (*fail)();
  };
  const Case cases[] = {
      {"no work block", [] { WinKernel::FailPoolAllocations(PeriodicTimer::kWorkBlockTag); }},
      {"no work item", [] { WinKernel::FailCalls("IoAllocateWorkItem"); }},
  };
  for (const Case& c : cases) {
    Calls calls;
    PeriodicTimer timer(&link_, 10, &Calls::Record, &calls);
    timer.Start(0);
    // Armed after Start, so the failure hits the tick at 10 ms. It is used up there, and the tick
    // at 20 ms succeeds.
    c.fail();
    Clock::AdvanceBy(10 * Clock::kMillisecond);
    EXPECT_TRUE(calls.calls.empty()) << c.name;
    EXPECT_EQ(References(), 1) << c.name;
    EXPECT_EQ(WorkBlocks(), 0) << c.name;
    Clock::AdvanceBy(10 * Clock::kMillisecond);
    EXPECT_EQ(calls.calls.size(), 1u) << c.name;
    timer.Stop();
    // The cases share one remove lock, so a reference leaked here would also upset the counts of
    // the next case.
    EXPECT_EQ(References(), 0) << c.name;
  }
}

TEST_F(PeriodicTimerTest, SetArgumentsTakesEffectAtTheNextTick) {
  Calls first;
  Calls second;
  PeriodicTimer timer(&link_, 5, &Calls::Record, &first);
  timer.Start(0);
  Clock::AdvanceBy(5 * Clock::kMillisecond);
  // The timer keeps running across the change: the tick at 5 ms went to the first recorder, those
  // at 10 and 15 ms go to the second.
  timer.SetArguments(&Calls::Record, &second);
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(second.calls.size(), 2u);
  timer.Stop();
}

TEST_F(PeriodicTimerTest, ACallbackLongerThanThePeriodOverlapsTheNextOne) {
  // The first callback occupies its worker while it sleeps, so a second worker is needed for the
  // next tick to overlap it.
  WinKernel::SetVirtualWorkerCount(2);
  struct Overlap {
    int depth = 0;
    int deepest = 0;
    int calls = 0;
  } o;
  PeriodicTimer timer(
      &link_, 10,
      [](PVOID context) {
        auto* x = static_cast<Overlap*>(context);
        ++x->calls;
        x->deepest = std::max(x->deepest, ++x->depth);
        // Only the first call sleeps, from 10 to 25 ms. The tick at 20 ms enters meanwhile, raises
        // depth to 2 and returns at once, so two calls are seen and the deepest nesting is 2.
        if (x->calls == 1) {
          LARGE_INTEGER interval;
          // A negative interval is relative to now; a positive one would be an absolute time.
          interval.QuadPart = -15 * Clock::kMillisecond;
          KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
        --x->depth;
      },
      &o);
  timer.Start(0);
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  timer.Stop();
  EXPECT_EQ(o.deepest, 2);
  EXPECT_EQ(o.calls, 2);
}

TEST_F(PeriodicTimerTest, StandAloneTimerLivesInPoolTaggedPcNw) {
  auto* timer = new PeriodicTimer(&link_, 1, &Calls::Record, nullptr);
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(WinKernel::LivePoolBlocks(PeriodicTimer::kPoolTag), 1);
  delete timer;
  EXPECT_EQ(WinKernel::LivePoolBlocks(PeriodicTimer::kPoolTag), 0);
  WinKernel::FailPoolAllocations(PeriodicTimer::kPoolTag);
  // A failed allocation must make the new expression yield null without running the constructor,
  // which C++ does only for an operator new that cannot throw.
  EXPECT_EQ(new PeriodicTimer(&link_, 1, &Calls::Record, nullptr), nullptr);
}

// Destroying a timer while one of its ticks is queued as a work item: the
// routine still runs, and must not find the timer's memory gone (run under
// AddressSanitizer). The destructor waits for it.
TEST_F(PeriodicTimerTest, DestroyingATimerWithATickQueuedWaitsForTheTick) {
  Calls calls;
  auto* timer = new PeriodicTimer(&link_, 10, &Calls::Record, &calls);
  timer->Start(0);
  WinKernel::PauseWorkItems(true);
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  ASSERT_EQ(WinKernel::WorkItemsQueued(), 1);
  timer->Stop();
  // Must come before the delete, since the destructor waits for the queued routine and would never
  // return while work items are paused.
  WinKernel::PauseWorkItems(false);
  delete timer;  // the device stays started: only the timer goes
  EXPECT_EQ(WinKernel::WorkItemsQueued(), 0);
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(References(), 0);
  EXPECT_EQ(WorkBlocks(), 0);
}

TEST_F(PeriodicTimerTest, DestroyingATimerWithItsDpcQueuedDropsTheDpc) {
  Calls calls;
  auto* timer = new PeriodicTimer(&link_, 10, &Calls::Record, &calls);
  timer->Start(0);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // the DPC expires but cannot run on this processor yet
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  KeLowerIrql(old);
  EXPECT_EQ(WinKernel::CurrentBalance().dpcsQueued, 1);
  // Deleted without a Stop, so the destructor itself has to end the run, take the DPC off the
  // queue and release the run's reference.
  delete timer;
  EXPECT_EQ(WinKernel::CurrentBalance().dpcsQueued, 0);
  // Would run a DPC left in the queue, which would then use the freed timer.
  WinKernel::RunPending();
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(References(), 0);
}

using ClockTimerTest = TimerTest;

TEST_F(ClockTimerTest, CallsBackEveryMillisecondAtDispatchLevel) {
  Calls calls;
  ClockTimer clock;
  clock.Initialize(&link_, &Calls::Record, &calls);
  // Here true means the clock started, unlike PeriodicTimer::Start, whose result tells whether the
  // timer was set before.
  EXPECT_TRUE(clock.Start());
  EXPECT_EQ(References(), 1);
  Clock::AdvanceBy(1000 * Clock::kMillisecond);
  ASSERT_EQ(calls.calls.size(), 1000u);
  EXPECT_EQ(calls.calls.front().at, t0_ + Clock::kMillisecond);
  EXPECT_EQ(calls.calls.back().at, t0_ + 1000 * Clock::kMillisecond);
  for (const auto& call : calls.calls) {
    // An assertion rather than an expectation, so a wrong level ends the test at the first tick
    // instead of reporting up to a thousand failures.
    ASSERT_EQ(call.irql, DISPATCH_LEVEL);
  }
  EXPECT_TRUE(clock.Stop());
  EXPECT_FALSE(clock.Stop());
  EXPECT_EQ(References(), 0);
}

TEST_F(ClockTimerTest, NoCallbackWhileNotStartedOrAfterStop) {
  Calls calls;
  ClockTimer clock;
  clock.Initialize(&link_, &Calls::Record, &calls);
  clock.Start();
  link_.runState = PoweredDown;
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  EXPECT_TRUE(calls.calls.empty());
  // Back to Started before the Stop, so that the late tick below can be turned away only because
  // the clock was stopped.
  link_.runState = Started;
  clock.Stop();
  // A tick already dispatched on another processor when Stop ran.
  ClockTimer::OnTimerDpc(&clock.dpc, &clock, nullptr, nullptr);
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(References(), 0);
}

TEST_F(ClockTimerTest, StopDropsATickQueuedBeforeIt) {
  Calls calls;
  ClockTimer clock;
  clock.Initialize(&link_, &Calls::Record, &calls);
  clock.Start();
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Clock::AdvanceBy(Clock::kMillisecond);  // expired, DPC queued, not run
  KeLowerIrql(old);
  EXPECT_TRUE(clock.Stop());
  // Gives a DPC left behind by Stop its chance to run, so the empty list shows that the tick was
  // really dropped.
  WinKernel::RunPending();
  EXPECT_TRUE(calls.calls.empty());
  EXPECT_EQ(WinKernel::CurrentBalance().dpcsQueued, 0);
}

TEST_F(ClockTimerTest, TicksAreRefusedWhileRemovalWaitsAndRemovalEndsWhenTheClockStops) {
  Calls calls;
  // Passes the clock to the DPC that stops it. It lives on the test's stack, which is long enough
  // because RemoveDevice does not return before that DPC has run.
  struct Stopper {
    ClockTimer* clock;
    KTIMER timer;
    KDPC dpc;
  };
  ClockTimer clock;
  clock.Initialize(&link_, &Calls::Record, &calls);
  ASSERT_TRUE(clock.Start());
  Clock::AdvanceBy(3 * Clock::kMillisecond);
  ASSERT_EQ(calls.calls.size(), 3u);
  // The engine stops its clock 5 ms into the removal, from a DPC.
  Stopper stopper{&clock, {}, {}};
  KeInitializeTimer(&stopper.timer);
  KeInitializeDpc(
      &stopper.dpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Stopper*>(c)->clock->Stop(); }, &stopper);
  LARGE_INTEGER due;
  due.QuadPart = -5 * Clock::kMillisecond;
  // Set before the removal, because RemoveDevice blocks this thread and the clock's run reference
  // would otherwise keep it waiting forever.
  KeSetTimer(&stopper.timer, due, &stopper.dpc);
  const Clock::Time removalStart = Clock::Now();
  RemoveDevice();
  EXPECT_EQ(calls.calls.size(), 3u);  // every tick during the removal was refused
  // The wait lasts until the Stop at 5 ms releases the run's reference; refused ticks do not end
  // it sooner.
  EXPECT_GE(Clock::Now() - removalStart, 5 * Clock::kMillisecond);
  EXPECT_FALSE(clock.Start());  // and the clock cannot start again
}

}  // namespace
