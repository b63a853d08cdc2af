// The teardown check: each kind of leftover is reported and then forgotten.
#include <gtest/gtest.h>

#include "KernelTest.h"

namespace {

using WinKernel::PoolTag;
using WinKernel::Violation;
using WinKernel::ViolationCapture;

// Begins and ends the kernel test directly, while the test body itself calls CheckTeardown in
// between, with a leftover in place.
class Teardown : public ::testing::Test {
 protected:
  void SetUp() override { WinKernel::BeginKernelTest(); }
  void TearDown() override { WinKernel::EndKernelTest(); }
};

TEST_F(Teardown, EachLeftoverIsReportedOnceAndThenForgotten) {
  // leave is called to create one leftover and returns a second function, which runs after the
  // check to release what the test still holds.
  struct Case {
    const char* name;
    // Leaves something behind; returns what to clean up after the check.
    std::function<std::function<void()>()> leave;
    Violation expected;
  };
  // Static, so that the lambdas reach them without a capture and they still exist when the check
  // runs, after leave has returned.
  static KSPIN_LOCK spin;
  static IO_REMOVE_LOCK removeLock;
  static KTIMER timer;
  static KDPC dpc;
  const Case cases[] = {
      {"a spin lock held",
       [] {
         KeInitializeSpinLock(&spin);
         KIRQL old;
         KeAcquireSpinLock(&spin, &old);
         // A level left raised would be a second leftover, and the check must count exactly one.
         KeLowerIrql(old);  // only the lock is left over
         return std::function<void()>([] { KeInitializeSpinLock(&spin); });
       },
       Violation::SpinLockHeld},
      {"a remove-lock reference",
       [] {
         IoInitializeRemoveLock(&removeLock, PoolTag("EDXP"), 0, 0);
         IoAcquireRemoveLock(&removeLock, nullptr);
         return std::function<void()>([] {});
       },
       Violation::RemoveLockUnbalanced},
      {"a pool block",
       [] {
         void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, PoolTag("Leak"));
         // The report does not free the memory. The pointer is captured by value, because p is
         // gone once leave returns.
         return std::function<void()>([p] { ExFreePool(p); });
       },
       Violation::PoolLeak},
      {"a queued work item",
       [] {
         PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
         // The item is both queued and unfreed, yet counts as one leftover, reported as queued.
         // Nothing steps the clock before the check, so its routine does not run.
         IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
         return std::function<void()>([item] { IoFreeWorkItem(item); });
       },
       Violation::WorkItemQueued},
      {"a work item never freed",
       [] {
         PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
         return std::function<void()>([item] { IoFreeWorkItem(item); });
       },
       Violation::WorkItemLeak},
      {"a timer still set",
       [] {
         KeInitializeTimer(&timer);
         LARGE_INTEGER due;
         due.QuadPart = -Clock::kSecond;
         KeSetTimerEx(&timer, due, 1000, nullptr);
         return std::function<void()>([] {});
       },
       Violation::TimerArmed},
      {"a DPC still queued",
       [] {
         KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
         // Queued at PASSIVE_LEVEL, the DPC stays in the queue until pending work is run, so it is
         // still there for the check.
         KeInsertQueueDpc(&dpc, nullptr, nullptr);
         return std::function<void()>([] {});
       },
       Violation::DpcQueued},
      {"an IRP not freed",
       [] {
         PIRP irp = IoAllocateIrp(1, FALSE);
         return std::function<void()>([irp] { IoFreeIrp(irp); });
       },
       Violation::IrpOutstanding},
      {"a raised IRQL",
       [] {
         KIRQL old;
         KeRaiseIrql(DISPATCH_LEVEL, &old);
         // No clean-up lowers the level, so the check has to restore it itself for the second
         // check to find nothing.
         return std::function<void()>([] {});
       },
       Violation::IrqlMismatch},
  };
  for (const Case& c : cases) {
    auto cleanUp = c.leave();
    {
      // The capture ends with this block, before the clean-up, so a violation during clean-up is
      // not swallowed by it.
      ViolationCapture capture;
      EXPECT_EQ(WinKernel::CheckTeardown(), 1) << c.name;
      EXPECT_EQ(capture.Count(c.expected), 1u) << c.name;
      // Forgotten: a second check finds nothing.
      EXPECT_EQ(WinKernel::CheckTeardown(), 0) << c.name;
    }
    cleanUp();
    // Releasing something already forgotten must not upset the counts or be seen as a new
    // leftover.
    EXPECT_EQ(WinKernel::CheckTeardown(), 0) << c.name;
  }
}

TEST_F(Teardown, DefaultHandlerStopsTheMachine) {
  // The statement runs in a child process, so neither the handler change nor the stop touches the
  // other tests. Setting a null handler brings back the default one, whose message must match.
  EXPECT_DEATH(
      {
        WinKernel::SetViolationHandler(nullptr);
        WinKernel::ReportViolation(Violation::AssertionFailed, "x == y");
      },
      "kernel contract broken: AssertionFailed: x == y");
}

}  // namespace
