// PeriodicTimer and ClockTimer on real time: DPCs on the DPC thread, ticks on
// the worker threads, timers destroyed while ticks are in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ClockTimer.h"
#include "KernelTest.h"
#include "PeriodicTimer.h"

namespace {

using WinKernel::KernelTest;

// A timer here needs an adapter that looks started: a functional device, an initialized remove
// lock and a run state of Started. SetUp builds these in link_, which outlives the timers a test
// body creates.
class RealTimeTimerTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    WinKernel::UseRealTime(2);
    driver_ = WinKernel::CreateDriverObject(u"\\Driver\\TimerTest");
    ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &link_.functionalDevice), STATUS_SUCCESS);
    IoInitializeRemoveLock(&link_.removeLock, WinKernel::PoolTag("EDXP"), 0, 1000);
    __atomic_store_n(&link_.runState, Started, __ATOMIC_SEQ_CST);
  }
  void TearDown() override {
    // Removal waits for every tick still holding the device.
    ASSERT_EQ(IoAcquireRemoveLock(&link_.removeLock, nullptr), STATUS_SUCCESS);
    // This call gives back the caller's own hold before it waits for the others, hence the acquire
    // just above. The device and driver can go only after the wait.
    IoReleaseRemoveLockAndWait(&link_.removeLock, nullptr);
    WinKernel::UseVirtualTime(KernelTest::kStartTime);
    IoDeleteDevice(link_.functionalDevice);
    WinKernel::DeleteDriverObject(driver_);
    KernelTest::TearDown();
  }

  PDRIVER_OBJECT driver_ = nullptr;
  AdapterLink link_{};
};

// Callbacks write here while the test thread reads, so the results are atomic. wrongIrql is set
// and not cleared again: one tick at a wrong level among many still fails the test.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<bool> wrongIrql{false};
  // Plain and without a default, so it must be set before Start, when no callback can be reading
  // it.
  KIRQL expected;
  static void Count(PVOID context) {
    auto* c = static_cast<Counter*>(context);
    if (KeGetCurrentIrql() != c->expected) c->wrongIrql = true;
    // Counted last, so a waiter that sees this call in the count also sees its IRQL verdict.
    ++c->calls;
  }
};

// Returns without a word after 10 seconds, so a dead timer fails the caller's own count check
// instead of hanging the run.
void WaitFor(const std::atomic<int>& calls, int atLeast) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls < atLeast && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(RealTimeTimerTest, PeriodicTimerCallsBackOnWorkersAtPassiveLevel) {
  Counter counter;
  counter.expected = PASSIVE_LEVEL;
  PeriodicTimer timer(&link_, 1, &Counter::Count, &counter);
  ASSERT_FALSE(timer.Start(0));
  WaitFor(counter.calls, 20);
  timer.Stop();
  EXPECT_GE(counter.calls, 20);
  EXPECT_FALSE(counter.wrongIrql);
}

TEST_F(RealTimeTimerTest, TimersDestroyedWithTicksInFlightAreNotTouchedAfterwards) {
  Counter counter;
  counter.expected = PASSIVE_LEVEL;
  for (int round = 0; round < 30; ++round) {
    auto* timer = new PeriodicTimer(&link_, 1, &Counter::Count, &counter);
    ASSERT_NE(timer, nullptr);
    timer->Start(0);
    // The pause goes from 1.5 to 2.4 ms in steps of 0.1 ms, three times over the 30 rounds, so
    // that deletion meets the ticks at different moments.
    std::this_thread::sleep_for(std::chrono::microseconds(1500 + 100 * (round % 10)));
    // There is no Stop first: the destructor alone has to deal with ticks still on their way.
    delete timer;
  }
  EXPECT_FALSE(counter.wrongIrql);
  EXPECT_EQ(WinKernel::LivePoolBlocks(PeriodicTimer::kWorkBlockTag), 0);
}

TEST_F(RealTimeTimerTest, ClockTimerCallsBackAtDispatchLevelAndNotAfterStop) {
  Counter counter;
  counter.expected = DISPATCH_LEVEL;
  ClockTimer clock;
  clock.Initialize(&link_, &Counter::Count, &counter);
  ASSERT_TRUE(clock.Start());
  WaitFor(counter.calls, 20);
  clock.Stop();  // at PASSIVE_LEVEL: no tick runs once it returns
  const int atStop = counter.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(counter.calls, atStop);
  EXPECT_GE(atStop, 20);
  EXPECT_FALSE(counter.wrongIrql);
}

}  // namespace
