/*
 * Puts a device object above the port and sorts the requests that arrive there. Bulk and interrupt
 * transfers are parked in held_, pipe aborts are answered here, and the rest is passed down. A
 * parked IRP leaves through CompleteOldest, an abort or OnCancel, and all three end in Finish. Two
 * things decide who completes it: mutex_ guards the tables, and whoever clears the cancel routine
 * owns the IRP. IRPs are completed with mutex_ released, because a completion routine may submit
 * again and so come back to Submit.
 */
#include "HeldBulkLower.h"

#include <algorithm>

namespace {

// The device extension holds just a pointer to the C++ object, which the static callbacks use to
// find their way back.
HeldBulkLower* LowerOf(PDEVICE_OBJECT device) { return *static_cast<HeldBulkLower**>(device->DeviceExtension); }

}  // namespace

HeldBulkLower::HeldBulkLower(AdapterLink* link) : link_(link), port_(link->nextDevice) {
  driver_ = WinKernel::CreateDriverObject(u"\\Driver\\HeldBulkLower");
  driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &HeldBulkLower::Dispatch;
  IoCreateDevice(driver_, sizeof(HeldBulkLower*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
  *static_cast<HeldBulkLower**>(device_->DeviceExtension) = this;
  // One stack location more than the port, since IRPs pass through this device first.
  device_->StackSize = static_cast<CCHAR>(port_->StackSize + 1);
  KeInitializeTimer(&abortTimer_);
  KeInitializeDpc(&abortDpc_, &HeldBulkLower::OnAbortTimer, this);
}

// The transfers go first, while the device still exists. Whatever the stopped timer would have
// completed is still in aborted_, which CancelAll empties.
HeldBulkLower::~HeldBulkLower() {
  KeCancelTimer(&abortTimer_);
  CancelAll();
  Detach();
  IoDeleteDevice(device_);
  WinKernel::DeleteDriverObject(driver_);
}

void HeldBulkLower::SetSubmitHook(std::function<void(PIRP, bool)> hook) {
  std::lock_guard lock(mutex_);
  submitHook_ = std::move(hook);
}

NTSTATUS HeldBulkLower::Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  HeldBulkLower* self = LowerOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb != nullptr) {
    if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) return self->Submit(irp, urb);
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
      {
        std::lock_guard lock(self->mutex_);
        const USBD_PIPE_HANDLE pipe = urb->UrbPipeRequest.PipeHandle;
        for (auto it = self->held_.begin(); it != self->held_.end();) {
          // A null return means that a cancel has already claimed the IRP, so the entry stays for
          // OnCancel to remove.
          if (it->pipe == pipe && IoSetCancelRoutine(it->irp, nullptr) != nullptr) {
            self->aborted_.push_back(*it);
            it = self->held_.erase(it);
          } else {
            ++it;
          }
        }
      }
      // Without a delay the transfers complete before the abort request does; with one, the abort
      // succeeds first and they follow from the timer's DPC.
      if (self->abortDelay_ == 0) {
        self->CompleteAborted();
      } else {
        KeSetTimer(&self->abortTimer_, WinKernel::Relative(self->abortDelay_), &self->abortDpc_);
      }
      urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_SUCCESS;
    }
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(self->port_, irp);
}

NTSTATUS HeldBulkLower::Submit(PIRP irp, PURB urb) {
  const auto& bulk = urb->UrbBulkOrInterruptTransfer;
  const bool in = (bulk.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  (in ? inSubmissions : outSubmissions).fetch_add(1);
  // Marked before the IRP enters held_, as another thread may complete it from then on. The mark
  // also obliges this routine to return STATUS_PENDING.
  IoMarkIrpPending(irp);
  std::function<void(PIRP, bool)> hook;
  {
    std::lock_guard lock(mutex_);
    held_.push_back({irp, in, bulk.PipeHandle});
    submitting_.push_back(irp);
    IoSetCancelRoutine(irp, &HeldBulkLower::OnCancel);
    hook = submitHook_;
    changed_.notify_all();
  }
  // Called without mutex_, so the hook may itself complete or cancel this transfer. The IRP may
  // therefore be gone afterwards, and only its pointer value is used below.
  if (hook) hook(irp, in);
  {
    std::lock_guard lock(mutex_);
    submitting_.erase(std::find(submitting_.begin(), submitting_.end(), irp));
  }
  return STATUS_PENDING;
}

void HeldBulkLower::OnCancel(PDEVICE_OBJECT device, PIRP irp) {
  // Cancel routines are entered with the system cancel spin lock held and must release it.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  HeldBulkLower* self = LowerOf(device);
  {
    std::lock_guard lock(self->mutex_);
    if (std::find(self->submitting_.begin(), self->submitting_.end(), irp) != self->submitting_.end()) {
      self->cancelsDuringSubmission.fetch_add(1);
    }
    const auto it = std::find_if(self->held_.begin(), self->held_.end(), [&](const Transfer& h) { return h.irp == irp; });
    if (it == self->held_.end()) return;
    self->held_.erase(it);
    self->changed_.notify_all();
  }
  self->Finish(irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

void HeldBulkLower::Finish(PIRP irp, NTSTATUS status, USBD_STATUS usbd) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
  urb->UrbHeader.Status = usbd;
  // A failed transfer reports that no bytes were moved.
  if (!NT_SUCCESS(status)) urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

bool HeldBulkLower::CompleteOldest(bool in, NTSTATUS status, USBD_STATUS usbd, const UCHAR* bytes, ULONG length) {
  PIRP irp = nullptr;
  {
    std::lock_guard lock(mutex_);
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      // New transfers join at the back, so the first match is the oldest. One whose cancel routine
      // is already gone belongs to OnCancel and is passed over.
      if (it->in != in || IoSetCancelRoutine(it->irp, nullptr) == nullptr) continue;
      irp = it->irp;
      held_.erase(it);
      break;
    }
  }
  if (irp == nullptr) return false;
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  if (in && NT_SUCCESS(status)) {
    // Data beyond the buffer is cut off: 600 bytes offered to a 512-byte buffer deliver 512. A
    // successful OUT transfer keeps its full length.
    length = std::min(length, transfer.TransferBufferLength);
    if (length != 0) std::memcpy(transfer.TransferBuffer, bytes, length);
    transfer.TransferBufferLength = length;
  }
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Finish(irp, status, usbd);
  KeLowerIrql(old);
  return true;
}

// Satisfied by `count` or more transfers. Submit and OnCancel wake the waiter, which then counts
// again.
bool HeldBulkLower::WaitHeld(bool in, size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] {
    return static_cast<size_t>(std::count_if(held_.begin(), held_.end(), [&](const Transfer& h) { return h.in == in; })) >=
           count;
  });
}

size_t HeldBulkLower::Held(bool in) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(held_.begin(), held_.end(), [&](const Transfer& h) { return h.in == in; }));
}

// Swapping the list out under the lock means that each aborted transfer is completed once, even if
// the timer and CancelAll both get here.
void HeldBulkLower::CompleteAborted() {
  std::deque<Transfer> aborted;
  {
    std::lock_guard lock(mutex_);
    aborted.swap(aborted_);
  }
  for (const Transfer& h : aborted) Finish(h.irp, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

void HeldBulkLower::OnAbortTimer(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<HeldBulkLower*>(context)->CompleteAborted();
}

// Transfers already taken by an abort are no longer in held_, so they need the separate
// CompleteAborted call, raised to DISPATCH_LEVEL as in CompleteOldest.
void HeldBulkLower::CancelAll() {
  while (CompleteOldest(true, STATUS_CANCELLED, USBD_STATUS_CANCELED) ||
         CompleteOldest(false, STATUS_CANCELLED, USBD_STATUS_CANCELED)) {
  }
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  CompleteAborted();
  KeLowerIrql(old);
}
