// UsbTransport, MIDI half: the bulk or interrupt transfers of the MIDI pipes.
//
// MIDI IN: two reads stay pending while the MIDI transfers run; each
// completed read hands its bytes to the MIDI IN callback and is sent again.
// MIDI OUT: the clock tick packs 4-byte event packets into one pending
// transfer of the pipe's maximum packet size and sends it when fewer than 4
// bytes stay free, or at the end of the tick.
//
// Completions run at DISPATCH_LEVEL; start and stop at PASSIVE_LEVEL with the
// engine mutex held. Every IRP in flight holds a remove-lock reference, and
// the pipe's outstanding count, whose idle event is set by whoever brings
// it to 0 and cleared by whoever raises it from 0, both under the cancel
// lock: a completion's set can then never land after a new transfer's clear.
//
// A read that fails is sent again, up to kMaxMidiReadFailures failures in a
// row; one that still fails, or whose endpoint stalled, ends and asks for a
// recovery (the recovery callback, which must not block; once for the reads
// of one start): at PASSIVE_LEVEL the reads are stopped, the pipe reset and
// the reads started again. Only a
// cancel or a device that is gone ends a read without one. A read lost for
// good is counted in MidiInLost.
//
// Stop: under the cancel lock, the stop marks the MIDI transfers stopping and
// cancels every read that is out. A read is resubmitted under the same lock
// and only while the transfers are not stopping, so no read goes out again
// after the stop cancelled what it saw. The stop then waits for both pipes to
// be idle and takes the cancel lock once more: the completion that emptied a
// pipe did so under that lock, so once the stop has it no completion uses the
// pipe or the transport any more.
#include <algorithm>
#include <cstring>
#include <new>

#include "KernelLocks.h"
#include "UsbTransport.h"
#include "UsbTransportPool.h"

namespace {

constexpr LONGLONG kMidiOutDrain100ns = 10'000'000LL;  // 1 s
constexpr LONGLONG kMidiOutAbortRetry100ns = 100'000LL;  // 10 ms
// Reads restarted this long ago, that fail only now, worked meanwhile.
constexpr ULONGLONG kMidiInSettled100ns = 2'500'000ULL;  // 250 ms
constexpr ULONG kEventPacketBytes = 4;

bool IsBulkOrInterrupt(const PipeRecord* pipe) {
  return pipe->info.PipeType == UsbdPipeTypeBulk || pipe->info.PipeType == UsbdPipeTypeInterrupt;
}

bool IsMidiPipe(const PipeRecord* pipe) { return pipe->format.IsMidi() && IsBulkOrInterrupt(pipe); }

// What a read does after a completion that was not a success.
enum class ReadFailure {
  Retry,    // a bus error (transaction, CRC, babble), no resources: sent again while the count allows
  Stalled,  // the endpoint halted: only a reset of the pipe lets the reads go on
  Ended,    // cancelled (a stop or an abort), or the device is gone: the read ends
};

ReadFailure ClassifyReadFailure(NTSTATUS status, USBD_STATUS usbd) {
  if (status == STATUS_CANCELLED || status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED ||
      usbd == USBD_STATUS_DEVICE_GONE || usbd == USBD_STATUS_CANCELED) {
    return ReadFailure::Ended;
  }
  if (usbd == USBD_STATUS_STALL_PID || usbd == USBD_STATUS_ENDPOINT_HALTED) return ReadFailure::Stalled;
  return ReadFailure::Retry;
}

}  // namespace

PipeRecord* UsbTransport::MidiInPipe() const {
  for (ULONG i = 0; i < pipeCount_; ++i) {
    if (IsMidiPipe(pipes_[i]) && pipes_[i]->IsIn()) return pipes_[i];
  }
  return nullptr;
}

PipeRecord* UsbTransport::MidiOutPipe() const {
  PipeRecord* last = nullptr;
  for (ULONG i = 0; i < pipeCount_; ++i) {
    if (IsMidiPipe(pipes_[i]) && !pipes_[i]->IsIn()) last = pipes_[i];
  }
  return last;
}

void UsbTransport::SetMidiInData(MidiInDataCallback callback, PVOID context, MidiInRecoveryCallback recovery) {
  midiInContext_ = context;
  __atomic_store_n(&midiInRecovery_, recovery, __ATOMIC_RELEASE);
  __atomic_store_n(&midiInData_, callback, __ATOMIC_RELEASE);
}

LONG UsbTransport::MidiOutInFlight() const {
  const PipeRecord* pipe = pendingOut_ != nullptr ? pendingOut_->pipe : MidiOutPipe();
  return pipe != nullptr ? pipe->outstanding.load() : 0;
}

// ---------------------------------------------------------------------------
// Transfers.

BulkTransfer* UsbTransport::CreateBulkTransfer(PipeRecord* pipe) {
  void* memory = PoolAllocate(sizeof(BulkTransfer), kTagTransfer);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(BulkTransfer));
  auto* transfer = new (memory) BulkTransfer();
  transfer->pipe = pipe;
  transfer->transport = this;
  transfer->capacity = pipe->info.MaximumPacketSize;
  transfer->urb = static_cast<PURB>(PoolAllocate(std::max<SIZE_T>(kBulkUrbBytes, sizeof(URB)), kTagUrb));
  transfer->data = transfer->capacity != 0 ? static_cast<PUCHAR>(PoolAllocate(transfer->capacity, kTagData)) : nullptr;
  transfer->irp = IoAllocateIrp(static_cast<CCHAR>(link_->nextDevice->StackSize + 1), FALSE);
  if (transfer->urb == nullptr || transfer->data == nullptr || transfer->irp == nullptr) {
    FreeBulkTransfer(transfer);
    return nullptr;
  }
  return transfer;
}

void UsbTransport::FreeBulkTransfer(BulkTransfer* transfer) {
  if (transfer->irp) IoFreeIrp(transfer->irp);
  if (transfer->urb) PoolFree(transfer->urb, kTagUrb);
  if (transfer->data) PoolFree(transfer->data, kTagData);
  transfer->~BulkTransfer();
  PoolFree(transfer, kTagTransfer);
}

void UsbTransport::FillBulkUrb(BulkTransfer* transfer) {
  std::memset(transfer->urb, 0, kBulkUrbBytes);
  auto& bulk = transfer->urb->UrbBulkOrInterruptTransfer;
  bulk.Hdr.Length = static_cast<USHORT>(kBulkUrbBytes);
  bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  bulk.PipeHandle = transfer->pipe->info.PipeHandle;
  bulk.TransferBuffer = transfer->data;
  if (transfer->pipe->IsIn()) {
    bulk.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    bulk.TransferBufferLength = transfer->capacity;
  } else {
    bulk.TransferBufferLength = transfer->used;
  }
}

// The caller has counted the transfer in the pipe's outstanding count and
// holds a remove-lock reference for it; the completion routine gives both back.
void UsbTransport::SubmitBulk(BulkTransfer* transfer, PIO_COMPLETION_ROUTINE routine) {
  FillBulkUrb(transfer);
  IoReuseIrp(transfer->irp, STATUS_SUCCESS);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(transfer->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = transfer->urb;
  IoSetCompletionRoutine(transfer->irp, routine, transfer, TRUE, TRUE, TRUE);
  IoCallDriver(link_->nextDevice, transfer->irp);
}

// ---------------------------------------------------------------------------
// MIDI IN.

NTSTATUS UsbTransport::StartMidiInTransfers(PipeRecord* pipe, ULONG count) {
  if (pipe == nullptr || !pipe->IsIn() || !IsBulkOrInterrupt(pipe) || link_ == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  count = std::min<ULONG>(count, std::size(midiReads_));
  {
    QueuedLock lock(&cancelLock_);
    midiStopping_ = false;
    midiInRecoveryAsked_ = false;
  }
  // One count of our own keeps the idle event clear while the reads are made,
  // so that an early completion cannot signal an idle pipe in between.
  RaiseOutstanding(pipe);
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; i < count; ++i) {
    if (midiReads_[i] != nullptr) continue;
    BulkTransfer* transfer = CreateBulkTransfer(pipe);
    if (transfer == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    if (!AcquireRemoveLock(link_)) {
      FreeBulkTransfer(transfer);
      status = STATUS_DELETE_PENDING;
      break;
    }
    midiReads_[i] = transfer;
    RaiseOutstanding(pipe);
    SubmitBulk(transfer, &UsbTransport::OnBulkInComplete);
  }
  DropOutstanding(pipe);
  return status;
}

NTSTATUS UsbTransport::OnBulkInComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<BulkTransfer*>(context);
  return transfer->transport->CompleteBulkIn(irp, transfer);
}

NTSTATUS UsbTransport::CompleteBulkIn(PIRP irp, BulkTransfer* transfer) {
  const NTSTATUS status = irp->IoStatus.Status;
  bool resubmit = true;
  bool recover = false;
  if (NT_SUCCESS(status)) {
    transfer->failures = 0;
    midiInRestarts_.store(0, std::memory_order_relaxed);
    const ULONG bytes = std::min(transfer->urb->UrbBulkOrInterruptTransfer.TransferBufferLength, transfer->capacity);
    const MidiInDataCallback callback = __atomic_load_n(&midiInData_, __ATOMIC_ACQUIRE);
    if (callback != nullptr && bytes != 0) callback(midiInContext_, transfer->data, bytes);
  } else {
    switch (ClassifyReadFailure(status, transfer->urb->UrbHeader.Status)) {
      case ReadFailure::Retry:
        // A read that fails again and again would otherwise be sent forever:
        // past the count, a reset of the pipe and new reads are asked for.
        resubmit = ++transfer->failures < kMaxMidiReadFailures;
        recover = !resubmit;
        break;
      case ReadFailure::Stalled:
        resubmit = false;
        recover = true;
        break;
      case ReadFailure::Ended:
        resubmit = false;
        break;
    }
  }
  PipeRecord* pipe = transfer->pipe;
  AdapterLink* link = link_;
  // The stop cancels under the cancel lock what is out: the decision to send
  // the read again, and the sending, happen under it too. A cancel that
  // completes the read inline runs on the stopping thread, which holds the
  // lock already; so does a resubmission that completes at once. The owner
  // is read once the lock is held: before, another thread may be its owner,
  // and writing that back afterwards would hand the lock to a thread that
  // no longer holds it.
  {
    CancelLockHold hold(this);
    if (resubmit && !midiStopping_) {
      const PKTHREAD previousOwner = cancelOwner_.load();
      cancelOwner_ = KeGetCurrentThread();
      SubmitBulk(transfer, &UsbTransport::OnBulkInComplete);
      cancelOwner_ = previousOwner;
      return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (recover && !midiStopping_) {
      // The pipe is reset and the reads started again at PASSIVE_LEVEL. One
      // recovery restarts both reads: a stall that ends both asks for one.
      const MidiInRecoveryCallback callback = __atomic_load_n(&midiInRecovery_, __ATOMIC_ACQUIRE);
      if (callback != nullptr) {
        if (!midiInRecoveryAsked_) {
          midiInRecoveryAsked_ = true;
          callback(midiInContext_);
        }
      } else {
        midiInLost_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // The transfer stays in midiReads_ and is freed by the stop.
    __atomic_store_n(&transfer->ended, 1, __ATOMIC_RELEASE);
    // The transport may be gone once the pipe is idle and the lock free.
    DropOutstandingLocked(pipe);
  }
  ReleaseRemoveLock(link);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// PASSIVE_LEVEL, engine mutex held.
NTSTATUS UsbTransport::RestartMidiInTransfers() {
  PipeRecord* in = nullptr;
  for (BulkTransfer* read : midiReads_) {
    if (read != nullptr) in = read->pipe;
  }
  if (!midiRunning_ || in == nullptr) return STATUS_INVALID_DEVICE_STATE;
  // A pipe that fails right after every reset would be reset for ever. Reads
  // that stayed out a while since the last restart worked: a quiet input
  // whose endpoint stalls now and then starts its count again.
  const ULONGLONG now = KeQueryInterruptTime();
  if (now - midiInRestartTime_ >= kMidiInSettled100ns) midiInRestarts_.store(0, std::memory_order_relaxed);
  midiInRestartTime_ = now;
  if (midiInRestarts_.fetch_add(1, std::memory_order_relaxed) >= kMaxMidiInRestarts) {
    midiInLost_.fetch_add(1, std::memory_order_relaxed);
    return STATUS_UNSUCCESSFUL;
  }
  StopMidiInTransfers();
  NTSTATUS status = ResetPipe(in);
  if (NT_SUCCESS(status)) status = StartMidiInTransfers(in, static_cast<ULONG>(std::size(midiReads_)));
  if (!NT_SUCCESS(status)) midiInLost_.fetch_add(1, std::memory_order_relaxed);
  return status;
}

// ---------------------------------------------------------------------------
// MIDI OUT.

LONG UsbTransport::AppendMidiOutPacket(const UCHAR* packet, ULONG port) {
  if (port >= 16) return STATUS_INVALID_PARAMETER;
  if (pendingOut_ == nullptr) {
    PipeRecord* pipe = MidiOutPipe();
    if (pipe == nullptr || pipe->info.MaximumPacketSize < kEventPacketBytes) return STATUS_UNSUCCESSFUL;
    pendingOut_ = CreateBulkTransfer(pipe);
    if (pendingOut_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  BulkTransfer* transfer = pendingOut_;
  UCHAR* slot = transfer->data + transfer->used;
  slot[0] = static_cast<UCHAR>((packet[0] & 0x0F) | (port << 4));
  slot[1] = packet[1];
  slot[2] = packet[2];
  slot[3] = packet[3];
  transfer->used += kEventPacketBytes;
  if (transfer->capacity - transfer->used < kEventPacketBytes) {
    // A flush refused while the device goes away dropped the packets: not sent.
    const NTSTATUS status = FlushMidiOut();
    return NT_SUCCESS(status) ? 1 : status;
  }
  return 0;
}

NTSTATUS UsbTransport::FlushMidiOut() {
  BulkTransfer* transfer = pendingOut_;
  if (transfer == nullptr || transfer->used == 0) return STATUS_SUCCESS;
  pendingOut_ = nullptr;
  if (!AcquireRemoveLock(link_)) {
    // The device is going away: the packets are dropped with the transfer.
    FreeBulkTransfer(transfer);
    return STATUS_DELETE_PENDING;
  }
  RaiseOutstanding(transfer->pipe);
  SubmitBulk(transfer, &UsbTransport::OnMidiOutComplete);
  return STATUS_SUCCESS;
}

NTSTATUS UsbTransport::OnMidiOutComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<BulkTransfer*>(context);
  return transfer->transport->CompleteMidiOut(irp, transfer);
}

NTSTATUS UsbTransport::CompleteMidiOut(PIRP, BulkTransfer* transfer) {
  PipeRecord* pipe = transfer->pipe;
  AdapterLink* link = link_;
  FreeBulkTransfer(transfer);
  // The transport may be gone once the pipe is idle: only the link is used after.
  DropOutstanding(pipe);
  ReleaseRemoveLock(link);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// Stop.

// Takes the cancel lock once: a completion that emptied a pipe under it has
// let go of the pipe and the transport when this returns.
void UsbTransport::WaitForMidiCompletions() {
  QueuedLock lock(&cancelLock_);
}

// Cancels the reads, waits until every one has come back and frees them.
void UsbTransport::StopMidiInTransfers() {
  PipeRecord* in = nullptr;
  for (BulkTransfer* read : midiReads_) {
    if (read != nullptr) in = read->pipe;
  }
  {
    QueuedLock lock(&cancelLock_);
    cancelOwner_ = KeGetCurrentThread();
    midiStopping_ = true;
    for (BulkTransfer* read : midiReads_) {
      if (read != nullptr && __atomic_load_n(&read->ended, __ATOMIC_ACQUIRE) == 0) IoCancelIrp(read->irp);
    }
    cancelOwner_ = nullptr;
  }
  if (in == nullptr) return;
  KeWaitForSingleObject(&in->idle, Executive, KernelMode, FALSE, nullptr);
  WaitForMidiCompletions();
  for (BulkTransfer*& read : midiReads_) {
    if (read != nullptr) FreeBulkTransfer(read);
    read = nullptr;
  }
}

// An abort that went down brings back every transfer of the pipe, however
// late: each one's completion frees it and uses the transport, so the stop
// waits for the last of them. An abort that did not go down (no IRP, or the
// lower driver refused it) brings back nothing: it is sent again, a short
// wait apart, until one goes down or the transfers come back on their own.
// Once the device is gone its transfers come back without one.
void UsbTransport::AbortMidiOut(PipeRecord* out) {
  while (true) {
    if (!AcquireRemoveLock(link_)) break;  // the device is gone
    const NTSTATUS status = AbortPipe(out);
    ReleaseRemoveLock(link_);
    if (NT_SUCCESS(status) || status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED) break;
    LARGE_INTEGER retry;
    retry.QuadPart = -kMidiOutAbortRetry100ns;
    if (KeWaitForSingleObject(&out->idle, Executive, KernelMode, FALSE, &retry) != STATUS_TIMEOUT) return;
  }
  KeWaitForSingleObject(&out->idle, Executive, KernelMode, FALSE, nullptr);
}

void UsbTransport::StopMidiTransfers() {
  StopMidiInTransfers();
  // Packets still waiting for a tick's flush are dropped with the transfer.
  if (pendingOut_ != nullptr) {
    FreeBulkTransfer(pendingOut_);
    pendingOut_ = nullptr;
  }
  PipeRecord* out = MidiOutPipe();
  if (out != nullptr) {
    // A completion that brought the count to 0 may still be setting the idle
    // event: the cancel lock, taken after, waits for it.
    if (out->outstanding.load() != 0) {
      LARGE_INTEGER timeout;
      timeout.QuadPart = -kMidiOutDrain100ns;
      if (KeWaitForSingleObject(&out->idle, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        AbortMidiOut(out);
      }
    }
    WaitForMidiCompletions();
  }
  midiRunning_ = false;
  midiInRestarts_.store(0, std::memory_order_relaxed);
}
