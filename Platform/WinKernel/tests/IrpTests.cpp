// IRPs sent to a lower device object, their completion routines and
// cancellation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KernelTest.h"

namespace {

using WinKernel::KernelTest;
using WinKernel::Violation;
using WinKernel::ViolationCapture;

// Sends IRPs through a two-device stack and checks what the sender gets back: the returned status,
// completion routine calls, cancellation and misuse reports. NewIrp prepares an IRP for the lower
// device, IoCallDriver hands it to LowerDispatch, and that either completes it in place or parks
// it in the fixture's LowerDriver. A parked IRP ends in OnCancel, or in a test that takes it off
// the list, clears its cancel routine and completes it. The driver callbacks are plain functions
// without a context, so they find the LowerDriver through theLower, which SetUp must set before an
// IRP is sent.
constexpr ULONG kIoctlTest = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kIoctlBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A lower driver a test can steer: completes at once with `status`, or keeps
// the IRP pending (cancelable) until the test completes it.
struct LowerDriver {
  enum class Mode { CompleteAtOnce, Pend };
  Mode mode = Mode::CompleteAtOnce;
  NTSTATUS status = STATUS_SUCCESS;
  // Not owned: the test that allocated an IRP frees it. An entry has to go when its IRP is
  // completed, because tests take the IRP they just sent with back().
  std::vector<PIRP> pending;
  ULONG lastIoctl = 0;
};
LowerDriver* theLower = nullptr;

void OnCancel(PDEVICE_OBJECT, PIRP irp) {
  // A cancel routine is entered with the cancel spin lock held. It must be released, back to the
  // IRQL saved in the IRP, before IoCompleteRequest runs the sender's completion routine.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  std::erase(theLower->pending, irp);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS LowerDispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  theLower->lastIoctl = stack->Parameters.DeviceIoControl.IoControlCode;
  if (theLower->mode == LowerDriver::Mode::Pend) {
    // A dispatch routine that returns STATUS_PENDING must mark the IRP first; the mark later
    // reaches the sender as PendingReturned.
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, &OnCancel);
    theLower->pending.push_back(irp);
    return STATUS_PENDING;
  }
  if (stack->Parameters.DeviceIoControl.IoControlCode == kIoctlBuffered) {
    // With METHOD_BUFFERED the system buffer carries both input and output, so an input of 41 goes
    // back as 42. Information gives the number of bytes to copy out.
    auto* buffer = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    buffer[0] += 1;  // echo the input, plus one
    irp->IoStatus.Information = sizeof(ULONG);
  }
  irp->IoStatus.Status = theLower->status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  // Reads the status from theLower rather than from the IRP, which may already be freed once it is
  // completed.
  return theLower->status;
}

class Irps : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    theLower = &lower_;
    busDriver_ = WinKernel::CreateDriverObject(u"\\Driver\\TestBus");
    busDriver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &LowerDispatch;
    // NewIrp sends internal requests, while the request built by IoBuildDeviceIoControlRequest
    // arrives as an ordinary device control; both need the same handler.
    busDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &LowerDispatch;
    ASSERT_EQ(IoCreateDevice(busDriver_, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo_), STATUS_SUCCESS);
    functionDriver_ = WinKernel::CreateDriverObject(u"\\Driver\\Test");
    ASSERT_EQ(IoCreateDevice(functionDriver_, 64, nullptr, FILE_DEVICE_KS, 0, FALSE, &fdo_), STATUS_SUCCESS);
    // Returns the device that fdo_ now sits on, here pdo_. It is the target for IoCallDriver and
    // also what IoDetachDevice expects, so TearDown detaches it before deleting either device.
    lowerDevice_ = IoAttachDeviceToDeviceStack(fdo_, pdo_);
  }
  void TearDown() override {
    IoDetachDevice(lowerDevice_);
    IoDeleteDevice(fdo_);
    IoDeleteDevice(pdo_);
    WinKernel::DeleteDriverObject(functionDriver_);
    WinKernel::DeleteDriverObject(busDriver_);
    KernelTest::TearDown();
  }

  PIRP NewIrp() {
    // The lower device has a stack size of 1, so this allocates 2 locations: one for the lower
    // driver and one for the sender.
    PIRP irp = IoAllocateIrp(static_cast<CCHAR>(lowerDevice_->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);  // our own location, for our context
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = kIoctlTest;
    return irp;
  }

  LowerDriver lower_;
  PDRIVER_OBJECT busDriver_ = nullptr;
  PDRIVER_OBJECT functionDriver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
  PDEVICE_OBJECT lowerDevice_ = nullptr;
};

// Records its calls; returns `result`.
struct Completion {
  int calls = 0;
  NTSTATUS seenStatus = 0;
  KIRQL seenIrql = 0;
  // A non-null start value tells a routine that was called with a null device from one that was
  // never called.
  PDEVICE_OBJECT seenDevice = reinterpret_cast<PDEVICE_OBJECT>(1);
  // Stops completion at the sender's routine, so the IRP stays with the test, which can still read
  // it and must free or reuse it.
  NTSTATUS result = STATUS_MORE_PROCESSING_REQUIRED;
};

NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* c = static_cast<Completion*>(context);
  ++c->calls;
  c->seenStatus = irp->IoStatus.Status;
  c->seenIrql = KeGetCurrentIrql();
  c->seenDevice = device;
  return c->result;
}

TEST_F(Irps, AttachingGivesTheStackItsDepth) {
  EXPECT_EQ(lowerDevice_, pdo_);
  EXPECT_EQ(pdo_->AttachedDevice, fdo_);
  EXPECT_EQ(fdo_->StackSize, 2);
  EXPECT_EQ(busDriver_->DeviceObject, pdo_);
}

TEST_F(Irps, SynchronousCompletionCallsTheRoutineWhichKeepsTheIrp) {
  PIRP irp = NewIrp();
  Completion c;
  IoSetCompletionRoutine(irp, &OnComplete, &c, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(lowerDevice_, irp), STATUS_SUCCESS);
  EXPECT_EQ(lower_.lastIoctl, kIoctlTest);
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.seenStatus, STATUS_SUCCESS);
  EXPECT_EQ(c.seenDevice, nullptr);  // our location was set by us, above the allocation's own
  EXPECT_EQ(WinKernel::IrpsAllocated(), 1);
  // Reuse for a second round, as a pipe reuses its IRPs.
  IoReuseIrp(irp, STATUS_SUCCESS);
  // Reuse resets the IRP, so the sender's location, the major function and the completion routine
  // have to be set again before it is sent.
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  IoSetCompletionRoutine(irp, &OnComplete, &c, TRUE, TRUE, TRUE);
  lower_.status = STATUS_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(IoCallDriver(lowerDevice_, irp), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(c.calls, 2);
  EXPECT_EQ(c.seenStatus, STATUS_DEVICE_NOT_CONNECTED);
  IoFreeIrp(irp);
  EXPECT_EQ(WinKernel::IrpsAllocated(), 0);
}

TEST_F(Irps, InvokeFlagsSelectWhenTheRoutineRuns) {
  struct Case {
    BOOLEAN onSuccess, onError, onCancel;
    NTSTATUS status;
    bool cancel;
    int expectedCalls;
  };
  // Each row sets one flag or none against one outcome. For example, onError with
  // STATUS_UNSUCCESSFUL gives 1 call, while onSuccess with the same status gives 0.
  const Case cases[] = {
      {TRUE, FALSE, FALSE, STATUS_SUCCESS, false, 1},
      {FALSE, TRUE, FALSE, STATUS_SUCCESS, false, 0},
      {FALSE, TRUE, FALSE, STATUS_UNSUCCESSFUL, false, 1},
      {TRUE, FALSE, FALSE, STATUS_UNSUCCESSFUL, false, 0},
      {FALSE, FALSE, TRUE, STATUS_CANCELLED, true, 1},
      {FALSE, FALSE, FALSE, STATUS_CANCELLED, true, 0},
  };
  for (const Case& k : cases) {
    // Pending leaves time to cancel between sending and completion. Both branches below empty the
    // list, so back() is this round's IRP.
    lower_.mode = LowerDriver::Mode::Pend;
    PIRP irp = NewIrp();
    Completion c;
    IoSetCompletionRoutine(irp, &OnComplete, &c, k.onSuccess, k.onError, k.onCancel);
    EXPECT_EQ(IoCallDriver(lowerDevice_, irp), STATUS_PENDING);
    if (k.cancel) {
      // OnCancel completes the IRP inside this call, so the call count is final when it returns.
      EXPECT_TRUE(IoCancelIrp(irp));
    } else {
      PIRP pending = lower_.pending.back();
      lower_.pending.pop_back();
      IoSetCancelRoutine(pending, nullptr);
      pending->IoStatus.Status = k.status;
      IoCompleteRequest(pending, IO_NO_INCREMENT);
    }
    EXPECT_EQ(c.calls, k.expectedCalls) << "status " << std::hex << k.status;
    IoFreeIrp(irp);
  }
}

TEST_F(Irps, CompletionFromADpcRunsTheRoutineAtDispatchLevel) {
  lower_.mode = LowerDriver::Mode::Pend;
  PIRP irp = NewIrp();
  Completion c;
  IoSetCompletionRoutine(irp, &OnComplete, &c, TRUE, TRUE, TRUE);
  EXPECT_EQ(IoCallDriver(lowerDevice_, irp), STATUS_PENDING);
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID, PVOID, PVOID) {
        PIRP pending = theLower->pending.back();
        theLower->pending.pop_back();
        // The cancel routine has to be cleared before completion; completing with it still set
        // counts as misuse.
        IoSetCancelRoutine(pending, nullptr);
        pending->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(pending, IO_NO_INCREMENT);
      },
      nullptr);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // Runs the queued DPC now, and the completion routine inside it, which therefore sees the DPC's
  // DISPATCH_LEVEL.
  WinKernel::RunPending();
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.seenIrql, DISPATCH_LEVEL);
  EXPECT_TRUE(irp->PendingReturned);
  IoFreeIrp(irp);
}

TEST_F(Irps, CancelWithoutACancelRoutineOnlyMarksTheIrp) {
  PIRP irp = NewIrp();
  EXPECT_FALSE(IoCancelIrp(irp));
  EXPECT_TRUE(irp->Cancel);
  IoFreeIrp(irp);
}

TEST_F(Irps, BuiltRequestCompletesToItsEventAndCopiesTheBufferedOutput) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  ULONG in = 41;
  ULONG out = 0;
  PIRP irp = IoBuildDeviceIoControlRequest(kIoctlBuffered, lowerDevice_, &in, sizeof(in), &out, sizeof(out), FALSE,
                                           &event, &iosb);
  ASSERT_NE(irp, nullptr);
  // Completion does the rest before this returns: it copies 42 to out, fills iosb, sets the event
  // and frees the IRP, so the test must not touch irp afterwards.
  EXPECT_EQ(IoCallDriver(lowerDevice_, irp), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&event), 1);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, sizeof(ULONG));
  EXPECT_EQ(out, 42u);
  EXPECT_EQ(WinKernel::IrpsAllocated(), 0);  // freed by the I/O manager
}

TEST_F(Irps, MisuseIsReported) {
  ViolationCapture capture;
  PIRP irp = IoAllocateIrp(1, FALSE);
  IoSetNextIrpStackLocation(irp);  // uses the only location
  EXPECT_EQ(IoCallDriver(lowerDevice_, irp), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(capture.Count(Violation::IrpMisuse), 1u);
  IoFreeIrp(irp);
  EXPECT_EQ(capture.Count(Violation::IrpMisuse), 1u);

  lower_.mode = LowerDriver::Mode::Pend;
  PIRP pending = NewIrp();
  IoCallDriver(lowerDevice_, pending);
  // Free and reuse are each refused and reported, taking the count from 1 to 3. The IRP stays
  // intact, which the steps below depend on.
  IoFreeIrp(pending);  // the lower driver holds it
  IoReuseIrp(pending, STATUS_SUCCESS);
  EXPECT_EQ(capture.Count(Violation::IrpMisuse), 3u);
  pending->IoStatus.Status = STATUS_PENDING;  // and the cancel routine still set
  // Two faults in one call, a pending status and a cancel routine still set, take the count from 3
  // to 5.
  IoCompleteRequest(pending, IO_NO_INCREMENT);
  EXPECT_EQ(capture.Count(Violation::IrpMisuse), 5u);
  // The test completed the IRP itself, so the list still holds its pointer; drop it before the IRP
  // is freed.
  lower_.pending.clear();
  IoSetCancelRoutine(pending, nullptr);
  IoFreeIrp(pending);
}

// Freed IRPs are kept for the next allocation of their size, and each check
// holds for a kept one as for a freed one: a second free is reported, an IRP
// not freed is counted.
TEST_F(Irps, FreedIrpsAreReusedAndStillChecked) {
  ViolationCapture capture;
  for (int i = 0; i < 4; ++i) IoFreeIrp(NewIrp());  // the lookaside holds one of this size
  // Taken after the warm-up, so the hundred rounds below must leave it unchanged if each IRP comes
  // from the lookaside.
  const ULONGLONG taken = WinKernel::IrpBlocksTaken();
  for (int i = 0; i < 100; ++i) {
    PIRP irp = NewIrp();
    EXPECT_EQ(IoCallDriver(lowerDevice_, irp), STATUS_SUCCESS);
    IoFreeIrp(irp);
  }
  EXPECT_EQ(WinKernel::IrpBlocksTaken(), taken) << "no IRP came from the heap";
  EXPECT_EQ(WinKernel::IrpsAllocated(), 0);

  PIRP irp = NewIrp();
  IoFreeIrp(irp);
  EXPECT_EQ(capture.Count(Violation::IrpMisuse), 0u);
  IoFreeIrp(irp);
  EXPECT_EQ(capture.Count(Violation::IrpMisuse), 1u) << "a second free of a kept IRP";

  PIRP kept = NewIrp();  // from the lookaside: counted until freed, as any
  EXPECT_EQ(WinKernel::IrpsAllocated(), 1);
  IoFreeIrp(kept);
  EXPECT_EQ(WinKernel::IrpsAllocated(), 0);
  EXPECT_EQ(capture.Count(Violation::IrpMisuse), 1u);
}

// The IRP's request buffer: fresh for each request, refused when too small
// or for an IRP the I/O manager did not allocate.
TEST_F(Irps, TheRequestBufferFitsSmallRequestsOfOurIrpsOnly) {
  PIRP irp = NewIrp();
  auto* buffer = static_cast<unsigned char*>(WinKernel::IrpRequestBuffer(irp, 40));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(buffer) % 8, 0u);
  // Writes all 40 bytes, so the whole requested size has to be usable memory.
  std::memset(buffer, 0xA5, 40);
  EXPECT_EQ(WinKernel::IrpRequestBuffer(irp, 4096), nullptr);
  IoFreeIrp(irp);

  alignas(16) unsigned char own[1024] = {};
  // Offset 256 keeps the 16-byte alignment and leaves 768 bytes, which must hold an IRP with two
  // stack locations. The storage is the test's own, so it is not passed to IoFreeIrp.
  auto* mine = reinterpret_cast<PIRP>(own + 256);
  IoInitializeIrp(mine, IoSizeOfIrp(2), 2);
  EXPECT_EQ(WinKernel::IrpRequestBuffer(mine, 8), nullptr);
}

TEST_F(Irps, AllocationFailsWhenInjected) {
  WinKernel::FailCalls("IoAllocateIrp");
  EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
  WinKernel::FailCalls("IoSetCompletionRoutineEx");
  // The injected allocation failure was used up by the call above: NewIrp allocates again and uses
  // the result unchecked.
  PIRP irp = NewIrp();
  EXPECT_EQ(IoSetCompletionRoutineEx(fdo_, irp, &OnComplete, nullptr, TRUE, TRUE, TRUE),
            STATUS_INSUFFICIENT_RESOURCES);
  IoFreeIrp(irp);
}

}  // namespace
