// UsbTransport, streaming half: the isochronous URBs of the audio pipes and
// the feedback pipe.
//
// Every audio pipe keeps one URB a slot in flight, 1 ms each (urbCount_
// slots: the safety offset + 7, at most 15). The
// master pipe is the last audio IN pipe, else the last audio OUT pipe; the
// other pipes start on the master's first completion of each slot. All pipes
// share one schedule per slot: whichever pipe first completes a slot's URB of
// a generation computes the slot's next packets and start frame.
//
// Every transfer (IRP, URB and record) is made by StartStreaming, one per
// slot of each audio pipe and two for the feedback pipe, and is reused in
// place by its completion until the stream stops: the completion routines
// allocate nothing.
//
// Completion routines run at DISPATCH_LEVEL; StartStreaming and StopStreaming
// at PASSIVE_LEVEL with the engine mutex held.
#include <algorithm>
#include <cstring>
#include <new>

#include "KernelLocks.h"
#include "UsbTransport.h"
#include "UsbTransportPool.h"

namespace {

constexpr LONG kAdaptationStartMs = -5000;
constexpr LONG kAdaptationWindowMs = 300000;
constexpr LONG kStopTimeout100ns = 5 * 10'000'000LL;  // 5 s
constexpr ULONG kMaxFeedbackFailures = 10;
constexpr ULONG kMaxFeedbackRestarts = 12;
constexpr ULONG kFeedbackRearmFailures = 10000;
constexpr ULONG kFeedbackUrbLength = 164;  // one packet
constexpr ULONG kFeedbackTransfers = 2;    // feedback URBs in flight
constexpr ULONG kImplicitRingSize = 1024;
constexpr ULONG kImplicitWindow = 1023;  // entries in the running sum

// The transfer whose IoCallDriver runs on this thread: a completion that sees
// its own transfer here completed while it was still being submitted.
thread_local const IsoTransfer* tSubmitting = nullptr;

ULONG IsoUrbLength(ULONG packets) { return 152 + 12 * packets; }

// Frames are 32-bit USB frame numbers that wrap; differences are signed.
LONG FrameDiff(ULONG a, ULONG b) { return static_cast<LONG>(a - b); }

}  // namespace

// The frame number for completion routines, which may also run at
// PASSIVE_LEVEL when the stack completes a request inside IoCallDriver: the
// bus interface answers at any IRQL and sends nothing.
void UsbTransport::BusFrameNumber(ULONG* frame) const {
  *frame = 0;
  if (busInterfaceHeld_ && busInterface_.QueryBusTime != nullptr) {
    busInterface_.QueryBusTime(busInterface_.BusContext, frame);
  }
}

bool UsbTransport::IsFinalStatus(NTSTATUS status) {
  return status == STATUS_CANCELLED || status == STATUS_UNSUCCESSFUL || status == STATUS_ACCESS_VIOLATION ||
         status == static_cast<NTSTATUS>(USBD_STATUS_DEVICE_GONE) || status == STATUS_DEVICE_NOT_CONNECTED ||
         status == STATUS_NO_SUCH_DEVICE;
}

LONGLONG UsbTransport::CompletionTime100ns() const {
  LARGE_INTEGER frequency;
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  if (frequency.QuadPart <= 0) return 0;
  // Whole seconds and the remainder apart, so that the product cannot overflow.
  const LONGLONG seconds = counter.QuadPart / frequency.QuadPart;
  const LONGLONG rest = counter.QuadPart % frequency.QuadPart;
  return seconds * 10'000'000LL + rest * 10'000'000LL / frequency.QuadPart;
}

// ---------------------------------------------------------------------------
// Pipes and packet sizes.

PipeRecord* UsbTransport::FindMasterPipe() const {
  PipeRecord* lastIn = nullptr;
  PipeRecord* lastOut = nullptr;
  for (ULONG i = 0; i < pipeCount_; ++i) {
    PipeRecord* pipe = pipes_[i];
    if (!pipe->IsAudioData() || pipe->format.channels == 0) continue;
    (pipe->IsIn() ? lastIn : lastOut) = pipe;
  }
  return lastIn ? lastIn : lastOut;
}

PipeRecord* UsbTransport::FindFeedbackPipe() const {
  PipeRecord* last = nullptr;
  for (ULONG i = 0; i < pipeCount_; ++i) {
    if (pipes_[i]->IsFeedback() && pipes_[i]->IsIn()) last = pipes_[i];
  }
  return last;
}

bool UsbTransport::HasOutPipe() const {
  for (ULONG i = 0; i < pipeCount_; ++i) {
    if (pipes_[i]->IsAudioData() && !pipes_[i]->IsIn() && pipes_[i]->format.channels) return true;
  }
  return false;
}

ULONG UsbTransport::OutputBlockOf(const PipeRecord* pipe) const {
  return audioInterfaces_[kOut] >= 2 ? pipe->channelOffset / 2 : 0;
}

// c or c + 1 frames: the fraction is added per packet and wraps at packets a second.
ULONG UsbTransport::AccumulatorFrames(ULONG* accumulator) const {
  const ULONG c = measuredRate_ / packetsPerSecond_;
  *accumulator += fraction_;
  if (*accumulator >= packetsPerSecond_) {
    *accumulator -= packetsPerSecond_;
    return c + 1;
  }
  return c;
}

// Caller holds scheduleLock_.
ULONG UsbTransport::NextPacketFrames() {
  const ULONG c = measuredRate_ / packetsPerSecond_;
  const ULONG unread = implicitWrite_ - implicitRead_;
  if (IsStreaming() && unread > (highSpeed_ ? 7u : 0u)) {
    const ULONG recorded = implicitRing_[implicitRead_ % kImplicitRingSize];
    ++implicitRead_;
    if (highSpeed_) {
      if (recorded != 0) return (recorded + 2 < c || recorded > c + 2) ? c : recorded;
    } else {
      return recorded == 0 ? c : std::min(recorded, c + 2);
    }
  }
  return AccumulatorFrames(&packetAccumulator_);
}

// Caller holds scheduleLock_.
void UsbTransport::ComputeSlotPackets(SlotSchedule* slot) {
  const ULONG packets = packetsPerFrame_ * kMillisecondsPerUrb;
  // Whatever rate the device's packets suggest, no packet is larger than
  // StartStreaming found every pipe can carry.
  const ULONG largest = std::min<ULONG>(nominalRate_ / packetsPerSecond_ + 2, 255);
  ULONG frames = 0;
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG f = std::min(NextPacketFrames(), largest);
    slot->packetFrames[i] = static_cast<UCHAR>(f);
    frames += f;
  }
  slot->packetCount = packets;
  slot->frames = frames;
}

// ---------------------------------------------------------------------------
// Transfers.

IsoTransfer* UsbTransport::CreateTransfer(PipeRecord* pipe, ULONG slot) {
  void* memory = PoolAllocate(sizeof(IsoTransfer), kTagTransfer);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(IsoTransfer));
  IsoTransfer* transfer = new (memory) IsoTransfer();
  transfer->pipe = pipe;
  transfer->transport = this;
  transfer->slot = slot;
  transfer->startFrame = 0;
  transfer->asap = true;
  transfer->urbLength = pipe->IsFeedback() ? kFeedbackUrbLength : IsoUrbLength(maxPacketsPerUrb_);
  transfer->urb = static_cast<PURB>(PoolAllocate(std::max<ULONG>(transfer->urbLength, sizeof(URB)), kTagUrb));
  transfer->irp = IoAllocateIrp(static_cast<CCHAR>(link_->nextDevice->StackSize + 1), FALSE);
  if (transfer->urb == nullptr || transfer->irp == nullptr) {
    FreeTransfer(transfer);
    return nullptr;
  }
  return transfer;
}

void UsbTransport::FreeTransfer(IsoTransfer* transfer) {
  if (transfer->irp) IoFreeIrp(transfer->irp);
  if (transfer->urb) PoolFree(transfer->urb, kTagUrb);
  transfer->~IsoTransfer();
  PoolFree(transfer, kTagTransfer);
}

// Fills the URB of an audio transfer for the slot schedule it carries.
void UsbTransport::FillIsoUrb(IsoTransfer* transfer) {
  PipeRecord* pipe = transfer->pipe;
  UCHAR packetFrames[kMaxPacketsPerUrb];
  ULONG packets;
  {
    QueuedLock lock(&scheduleLock_);
    const SlotSchedule& slot = slots_[transfer->slot];
    packets = std::min(slot.packetCount, maxPacketsPerUrb_);
    std::memcpy(packetFrames, slot.packetFrames, packets);
    transfer->frames = slot.frames;
  }
  std::memset(transfer->urb, 0, transfer->urbLength);
  auto& iso = transfer->urb->UrbIsochronousTransfer;
  iso.Hdr.Length = static_cast<USHORT>(IsoUrbLength(packets));
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = pipe->info.PipeHandle;
  iso.NumberOfPackets = packets;
  if (transfer->asap) {
    iso.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  } else {
    iso.StartFrame = transfer->startFrame;
  }
  PUCHAR buffer = pipe->buffers[transfer->slot];
  const ULONG maxPacket = pipe->info.MaximumPacketSize;
  if (pipe->IsIn()) {
    iso.TransferFlags |= USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    iso.TransferBuffer = buffer;
    iso.TransferBufferLength = maxPacket * packets;
    for (ULONG i = 0; i < packets; ++i) {
      iso.IsoPacket[i].Offset = i * maxPacket;
      iso.IsoPacket[i].Length = 0;
    }
    return;
  }
  const ULONG bytesPerFrame = pipe->format.BytesPerFrame();
  PUCHAR data = buffer;
  if (transfer->firstPass) {
    std::memset(buffer, 0, static_cast<SIZE_T>(pipe->bytesPerUsbFrame) * kFramesPerTransferBuffer);
  } else if (client_ != nullptr) {
    if (!clientOutputStarted_.load()) {
      firstClientOutputFrame_ = transfer->startFrame;
      clientOutputStarted_ = true;
    }
    const ULONG64 previous =
        pipe->lastFill.exchange(static_cast<ULONG64>(transfer->startFrame) << 32 | transfer->frames);
    data = client_->FillOutput(transfer->startFrame, transfer->frames, OutputBlockOf(pipe), buffer, 0,
                               static_cast<ULONG>(previous >> 32), static_cast<ULONG>(previous));
    if (data == nullptr) {
      data = buffer;
      std::memset(buffer, 0, static_cast<SIZE_T>(transfer->frames) * bytesPerFrame);
    }
  }
  ULONG offset = 0;
  for (ULONG i = 0; i < packets; ++i) {
    iso.IsoPacket[i].Offset = offset;
    iso.IsoPacket[i].Length = packetFrames[i] * bytesPerFrame;
    offset += packetFrames[i] * bytesPerFrame;
  }
  iso.TransferBuffer = data;
  iso.TransferBufferLength = offset;
}

NTSTATUS UsbTransport::SubmitTransfer(IsoTransfer* transfer, PIO_COMPLETION_ROUTINE routine, bool alreadyCounted) {
  if (!AcquireRemoveLock(link_)) return STATUS_INSUFFICIENT_RESOURCES;
  // A pipe whose transfers had all ended (one failed early in the stream)
  // is busy again: its idle event is cleared, or a stop would take the pipe
  // for drained while this transfer is in the lower driver.
  if (!alreadyCounted) RaiseOutstanding(transfer->pipe);
  transfer->inFlight = true;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(transfer->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = transfer->urb;
  IoSetCompletionRoutine(transfer->irp, routine, transfer, TRUE, TRUE, TRUE);
  const IsoTransfer* previous = tSubmitting;
  tSubmitting = transfer;
  // A failing call is seen by the completion routine; the transfer may be
  // gone when IoCallDriver returns.
  IoCallDriver(link_->nextDevice, transfer->irp);
  tSubmitting = previous;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Start and stop.

NTSTATUS UsbTransport::StartStreaming(ITransportClient* client) {
  if (client == nullptr || link_ == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsStreaming()) return STATUS_SUCCESS;
  // A stream that ended on an error is drained before the next one starts.
  if (masterPipe_ != nullptr || feedbackPipe_ != nullptr) StopStreaming();
  PipeRecord* master = FindMasterPipe();
  if (master == nullptr || nominalRate_ == 0) return STATUS_UNSUCCESSFUL;

  // Every audio pipe must carry whole frames, and its packets the largest
  // packet the schedule makes (c + 2 frames), inside its transfer buffers.
  const ULONG c = nominalRate_ / packetsPerSecond_;
  for (ULONG i = 0; i < pipeCount_; ++i) {
    const PipeRecord* pipe = pipes_[i];
    if (!pipe->IsAudioData() || pipe->format.channels == 0) continue;
    const ULONG bytesPerFrame = pipe->format.BytesPerFrame();
    if (bytesPerFrame == 0 || pipe->buffers[0] == nullptr ||
        static_cast<ULONGLONG>(c + 2) * bytesPerFrame > pipe->info.MaximumPacketSize) {
      return STATUS_DEVICE_DATA_ERROR;
    }
  }

  // The state of a new stream.
  client_ = client;
  correction_ = -1;
  adaptationTimerMs_ = kAdaptationStartMs;
  windowMaximum_ = 1;
  packetAccumulator_ = 0;
  silenceAccumulator_ = 0;
  measuredRate_ = nominalRate_;
  fraction_ = nominalRate_ % packetsPerSecond_;
  implicitWrite_ = implicitRead_ = implicitSum_ = implicitCount_ = 0;
  usbFramesInFlight_ = 0;
  firstScheduledFrame_ = kNoFrame;
  totalFrames_ = 0;
  statusFlags_ = 0;
  clientOutputStarted_ = false;
  firstClientOutputFrame_ = 0;
  std::memset(slots_, 0, sizeof(slots_));
  urbCount_ = UrbsForSafetyOffset(safetyOffsetMs_);
  framesPerMs_ = nominalRate_ / 1000;

  // The pipes: nothing outstanding, no master yet, OUT buffers silent.
  for (ULONG i = 0; i < pipeCount_; ++i) {
    PipeRecord* pipe = pipes_[i];
    if (!pipe->IsAudioData() && !pipe->IsFeedback()) continue;
    pipe->outstanding = 0;
    pipe->master = false;
    KeClearEvent(&pipe->idle);
    pipe->lastSlot = -1;
    pipe->lastFill = 0;
    for (ULONG s = 0; s < kMaxSlots; ++s) {
      if (pipe->transfers[s]) FreeTransfer(pipe->transfers[s]);
      pipe->transfers[s] = nullptr;
      pipe->completions[s] = 0;
    }
    if (pipe->IsAudioData() && !pipe->IsIn()) {
      for (ULONG s = 0; s < urbCount_; ++s) {
        if (pipe->buffers[s]) {
          std::memset(pipe->buffers[s], 0, static_cast<SIZE_T>(pipe->bytesPerUsbFrame) * kFramesPerTransferBuffer);
        }
      }
    }
    ResetPipe(pipe);
  }
  explicitFeedbackValid_ = false;
  feedbackPipe_ = explicitFeedback_ ? FindFeedbackPipe() : nullptr;

  // The transfers of the other audio pipes and of the feedback pipe, which
  // their completions reuse for the whole stream.
  for (ULONG i = 0; i < pipeCount_; ++i) {
    PipeRecord* pipe = pipes_[i];
    const bool chained = pipe != master && pipe->IsAudioData() && pipe->format.channels != 0;
    const ULONG count = chained ? urbCount_ : pipe == feedbackPipe_ ? kFeedbackTransfers : 0;
    for (ULONG s = 0; s < count; ++s) {
      pipe->transfers[s] = CreateTransfer(pipe, s);
      if (pipe->transfers[s] == nullptr) {
        FreeIdleTransfers();
        feedbackPipe_ = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }

  // Explicit feedback: its two transfers start as soon as possible.
  NTSTATUS result = STATUS_SUCCESS;
  if (explicitFeedback_) {
    if (feedbackFailures_ > kFeedbackRearmFailures) restartCount_ = 0;
    feedbackFailures_ = 0;
    if (feedbackPipe_ != nullptr) {
      result = StartFeedback(feedbackPipe_);
    } else {
      result = STATUS_INVALID_PARAMETER;
    }
  }

  // The master's slots, each a URB on from the last, the first eight frames
  // ahead of the bus.
  master->master = true;
  masterPipe_ = master;
  ULONG frame = 0;
  GetCurrentFrameNumber(&frame);
  for (ULONG s = 0; s < urbCount_; ++s) {
    SlotSchedule& slot = slots_[s];
    slot.startFrame = frame + 8 + s * kMillisecondsPerUrb;
    {
      QueuedLock lock(&scheduleLock_);
      ComputeSlotPackets(&slot);
      usbFramesInFlight_ += kMillisecondsPerUrb;
      slot.history[0] = {slot.startFrame, slot.frames};
    }
    IsoTransfer* transfer = CreateTransfer(master, s);
    if (transfer == nullptr) {
      if (feedbackPipe_) StopPipe(feedbackPipe_);
      feedbackPipe_ = nullptr;
      FreeIdleTransfers();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    transfer->startFrame = slot.startFrame;
    transfer->asap = false;
    transfer->firstPass = 1;
    transfer->generation = 1;
    master->transfers[s] = transfer;
    FillIsoUrb(transfer);
  }

  // Every slot's URB goes out.
  statusFlags_ = 0;
  streaming_ = true;
  for (ULONG s = 0; s < urbCount_; ++s) {
    IsoTransfer* transfer = master->transfers[s];
    if (!NT_SUCCESS(SubmitTransfer(transfer, OnIsoTransferComplete, false))) {
      // The device is going away: what was sent drains, the rest is not sent.
      streaming_ = false;
      break;
    }
  }
  if (!IsStreaming()) {
    // A completion ended the stream while it was starting (a start frame
    // missed on a loaded machine, the device going away): what was sent is
    // drained here, so that no completion outlives a failed start.
    StopStreaming();
    if (NT_SUCCESS(result)) result = STATUS_UNSUCCESSFUL;
  }
  return result;
}

void UsbTransport::StopStreaming() {
  streaming_ = false;
  if (masterPipe_ != nullptr) StopPipe(masterPipe_);
  for (ULONG i = 0; i < pipeCount_; ++i) {
    PipeRecord* pipe = pipes_[i];
    if (pipe != masterPipe_ && pipe->IsAudioData()) StopPipe(pipe);
  }
  if (feedbackPipe_ != nullptr) StopPipe(feedbackPipe_);
  feedbackPipe_ = nullptr;
}

void UsbTransport::StopPipe(PipeRecord* pipe) {
  if (pipe->master) {
    QueuedLock lock(&cancelLock_);
    cancelOwner_ = KeGetCurrentThread();
    for (ULONG s = 0; s < kMaxSlots; ++s) {
      IsoTransfer* transfer = pipe->transfers[s];
      if (transfer != nullptr && transfer->irp != nullptr && transfer->inFlight) IoCancelIrp(transfer->irp);
    }
    cancelOwner_ = nullptr;
  } else if (pipe->IsFeedback()) {
    AbortPipe(pipe);
  }
  bool drained = true;
  if (pipe->outstanding.load() != 0) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kStopTimeout100ns;
    drained = KeWaitForSingleObject(&pipe->idle, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT;
  }
  if (drained) {
    // The completion that emptied the pipe did so under the cancel lock: once
    // the lock is free, no completion of this pipe touches the pipe or the
    // transport any more, and both may be freed.
    QueuedLock lock(&cancelLock_);
  }
  for (ULONG s = 0; s < kMaxSlots; ++s) {
    // Transfers that did not come back in time are forgotten, not freed:
    // the lower driver may still write them.
    if (drained && pipe->transfers[s]) FreeTransfer(pipe->transfers[s]);
    pipe->transfers[s] = nullptr;
  }
  if (pipe->master) {
    pipe->master = false;
    if (masterPipe_ == pipe) masterPipe_ = nullptr;
  }
}

// A start that failed: the transfers it made, none of them sent, go.
void UsbTransport::FreeIdleTransfers() {
  for (ULONG i = 0; i < pipeCount_; ++i) {
    for (IsoTransfer*& transfer : pipes_[i]->transfers) {
      if (transfer != nullptr) FreeTransfer(transfer);
      transfer = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// Completion.

void UsbTransport::EndStream(bool notify) {
  const bool was = streaming_.exchange(false);
  if (was && notify && client_ != nullptr) client_->StreamError();
}

// The schedule fell behind the bus: the stream restarts with one millisecond
// more of safety. The lateness adapts the offset only after the first seconds
// of a stream; without this, overloads that keep coming in them would meet
// the same offset again and again.
void UsbTransport::EndStreamBehind() {
  if (!streaming_.exchange(false)) return;
  {
    QueuedLock lock(&scheduleLock_);
    safetyOffsetMs_ = HeldSafetyOffset(safetyOffsetMs_ + 1);
  }
  if (client_ != nullptr) client_->StreamError();
}

// Caller holds the cancel lock.
void UsbTransport::DropOutstandingLocked(PipeRecord* pipe) {
  if (pipe->outstanding.fetch_sub(1) == 1) KeSetEvent(&pipe->idle, IO_NO_INCREMENT, FALSE);
}

// A completion's last use of the transport: once the pipe is idle, StopPipe
// may return and the transport be freed.
void UsbTransport::DropOutstanding(PipeRecord* pipe) {
  CancelLockHold hold(this);
  DropOutstandingLocked(pipe);
}

void UsbTransport::RaiseOutstanding(PipeRecord* pipe) {
  CancelLockHold hold(this);
  if (pipe->outstanding.fetch_add(1) == 0) KeClearEvent(&pipe->idle);
}

// The last completion of a transfer: no resubmission follows.
void UsbTransport::FinalCompletion(IsoTransfer* transfer) {
  PipeRecord* pipe = transfer->pipe;
  AdapterLink* link = link_;
  {
    CancelLockHold hold(this);
    transfer->inFlight = false;
    DropOutstandingLocked(pipe);
  }
  ReleaseRemoveLock(link);
}

void UsbTransport::NoteSlotCompletion(IsoTransfer* transfer) {
  PipeRecord* pipe = transfer->pipe;
  pipe->lastSlot.store(static_cast<LONG>(transfer->slot), std::memory_order_relaxed);
  ++pipe->completions[transfer->slot];
}

NTSTATUS UsbTransport::ProcessTransfer(IsoTransfer* transfer) {
  PipeRecord* pipe = transfer->pipe;
  auto& iso = transfer->urb->UrbIsochronousTransfer;
  const NTSTATUS irpStatus = transfer->irp->IoStatus.Status;
  const USBD_STATUS urbStatus = iso.Hdr.Status;
  const ULONG flag = pipe->IsIn() ? kStatusInEndpointError : kStatusOutEndpointError;
  const bool firstPass = transfer->firstPass != 0;

  // The status: a failed IRP flags its endpoint, a device that is gone ends
  // the stream.
  NTSTATUS result = irpStatus;
  if (!NT_SUCCESS(irpStatus)) {
    if (IsStreaming()) statusFlags_.fetch_or(flag);
    if (irpStatus == STATUS_NO_SUCH_DEVICE || irpStatus == STATUS_DEVICE_NOT_CONNECTED) {
      result = static_cast<NTSTATUS>(USBD_STATUS_DEVICE_GONE);
      EndStream(false);
    }
  }
  if (USBD_ERROR(urbStatus)) {
    if (urbStatus == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
    statusFlags_.fetch_or(flag);
    // The URB's status says more than the IRP's: a failed transfer is not a final one.
    result = static_cast<NTSTATUS>(urbStatus);
    if (urbStatus == USBD_STATUS_DEVICE_GONE) EndStream(false);
  }
  if (IsFinalStatus(result)) return result;

  // A refused start frame after the first pass ends the stream.
  if (!firstPass && (tSubmitting == transfer || urbStatus == USBD_STATUS_BAD_START_FRAME)) {
    EndStreamBehind();
    return STATUS_UNSUCCESSFUL;
  }
  if (!IsStreaming()) return result;

  // Lateness: how many frames after its last frame the URB's completion came,
  // counting the frame it came in.
  const ULONG urbFrames = std::max<ULONG>(iso.NumberOfPackets / packetsPerFrame_, 1);
  const ULONG start = iso.StartFrame;
  ULONG now = 0;
  BusFrameNumber(&now);
  const LONG behind = FrameDiff(now, start + urbFrames);  // frames since the URB's last frame ended
  const LONG lateness = behind + 1;
  // Two master completions can run at once: one that the bus refused while
  // it was being sent runs on the sending thread, beside those on the DPC
  // thread. The stream's correction, the frames in flight and the offset's
  // adaptation are therefore read and changed under the schedule lock.
  bool fellBehind = false;
  {
    QueuedLock lock(&scheduleLock_);
    fellBehind = AdaptToLatenessLocked(transfer, start, urbFrames, now, lateness);
  }
  if (fellBehind) {
    EndStreamBehind();
    return STATUS_UNSUCCESSFUL;
  }

  if (pipe->IsIn()) {
    ProcessIn(transfer);
  } else {
    ProcessOut(transfer);
  }
  return result;
}

// Caller holds scheduleLock_. Returns true when the schedule fell behind the bus.
bool UsbTransport::AdaptToLatenessLocked(const IsoTransfer* transfer, ULONG start, ULONG urbFrames, ULONG now,
                                         LONG lateness) {
  const PipeRecord* pipe = transfer->pipe;
  if (correction_ == -1) {
    // The first completion of the stream tells how late completions come. A
    // slot's next URB was planned one lap (the frames in flight) after this
    // one's start; coming `lateness` frames late, that lap would be eaten up.
    // Every slot's first resubmission therefore moves by the frames it came
    // late beyond the first, and by one lap more, which the completions of
    // the other slots, as late as this one, use up before theirs go out.
    if (safetyOffsetMs_ == 0) safetyOffsetMs_ = HeldSafetyOffset(lateness);
    correction_ = lateness <= 1 ? 0 : lateness - 1 + static_cast<LONG>(urbCount_);
  } else if (pipe->IsIn() || audioInterfaces_[kIn] == 0) {
    const ULONG next = start + usbFramesInFlight_ + (transfer->generation == 1 ? static_cast<ULONG>(correction_) : 0);
    if (FrameDiff(next, now + 2) < 0) return true;
    if (pipe->master) {
      adaptationTimerMs_ += static_cast<LONG>(urbFrames * kMillisecondsPerUrb);
      if (adaptationTimerMs_ >= 0) {
        if (lateness > safetyOffsetMs_) {
          safetyOffsetMs_ = HeldSafetyOffset(lateness);
          adaptationTimerMs_ = 0;
          windowMaximum_ = 1;
        } else {
          windowMaximum_ = std::max(windowMaximum_, lateness);
          if (adaptationTimerMs_ >= kAdaptationWindowMs) {
            if (windowMaximum_ < safetyOffsetMs_) safetyOffsetMs_ = windowMaximum_;
            adaptationTimerMs_ = 0;
            windowMaximum_ = 1;
          }
        }
      }
    }
  }
  return false;
}

void UsbTransport::ProcessOut(IsoTransfer* transfer) {
  PipeRecord* pipe = transfer->pipe;
  auto& iso = transfer->urb->UrbIsochronousTransfer;
  const bool firstPass = transfer->firstPass != 0;
  const ULONG bytesPerFrame = pipe->format.BytesPerFrame();
  ULONG frames = bytesPerFrame ? iso.TransferBufferLength / bytesPerFrame : 0;
  if (!firstPass && frames == 0) {
    statusFlags_.fetch_or(kStatusOutEndpointError);
    frames = transfer->frames;
  }
  const ULONG block = OutputBlockOf(pipe);
  if (pipe->master) {
    totalFrames_.fetch_add(frames, std::memory_order_relaxed);
    client_->TransferComplete(iso.StartFrame, frames, block, nullptr, statusFlags_.exchange(0), frames,
                              safetyOffsetMs_);
    if (firstPass) return;
  }
  // Only what FillOutput prepared is handed back, under the output block
  // that FillOutput was given for it.
  if (!firstPass) {
    client_->OutputDone(iso.StartFrame, frames, block, static_cast<PUCHAR>(iso.TransferBuffer));
  }
}

void UsbTransport::ProcessIn(IsoTransfer* transfer) {
  PipeRecord* pipe = transfer->pipe;
  auto& iso = transfer->urb->UrbIsochronousTransfer;
  const ULONG bytesPerFrame = pipe->format.BytesPerFrame();
  const ULONG maxPacket = pipe->info.MaximumPacketSize;
  const ULONG capacity = pipe->bytesPerUsbFrame * kFramesPerTransferBuffer;
  PUCHAR buffer = pipe->buffers[transfer->slot];
  const bool record = pipe->master && !explicitFeedbackValid_;
  const ULONG packets = std::min(iso.NumberOfPackets, maxPacketsPerUrb_);

  ULONG out = 0;  // bytes of packed frames
  ULONG captured = 0;
  bool replaced = false;
  USHORT received[kMaxPacketsPerUrb];  // frames each packet brought, for the implicit feedback
  for (ULONG i = 0; i < packets; ++i) {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
    ULONG length = packet.Length;
    if (USBD_ERROR(packet.Status)) {
      statusFlags_.fetch_or(kStatusInEndpointError);
      length = 0;
    }
    // Only what lies inside the packet's own slice of the buffer is read.
    if (packet.Offset >= capacity) length = 0;
    length = std::min({length, maxPacket, capacity - std::min(packet.Offset, capacity)});
    ULONG frames = length / bytesPerFrame;
    received[i] = static_cast<USHORT>(frames);
    if (frames == 0) {
      {
        // IN completions of two pipes, or two of the master, may run at once.
        QueuedLock lock(&scheduleLock_);
        frames = AccumulatorFrames(&silenceAccumulator_);
      }
      frames = std::min(frames, (capacity - out) / bytesPerFrame);
      std::memset(buffer + out, 0, frames * bytesPerFrame);
      replaced = true;
    } else {
      frames = std::min(frames, (capacity - out) / bytesPerFrame);
      if (out != packet.Offset) std::memmove(buffer + out, buffer + packet.Offset, frames * bytesPerFrame);
    }
    out += frames * bytesPerFrame;
    captured += frames;
  }
  if (replaced) statusFlags_.fetch_or(kStatusInEndpointError);
  if (record) {
    // The ring is read by whichever pipe schedules a slot, on any processor.
    QueuedLock lock(&scheduleLock_);
    for (ULONG i = 0; i < packets && implicitWrite_ - implicitRead_ < kImplicitRingSize; ++i) {
      implicitRing_[implicitWrite_ % kImplicitRingSize] = received[i];
      ++implicitWrite_;
      implicitSum_ += received[i];
      if (implicitCount_ < kImplicitWindow) {
        ++implicitCount_;
      } else {
        implicitSum_ -= implicitRing_[(implicitWrite_ - 1 - kImplicitWindow) % kImplicitRingSize];
      }
    }
    if (!replaced && implicitCount_ >= 4 * packetsPerFrame_) {
      measuredRate_ = static_cast<ULONG>(static_cast<ULONGLONG>(implicitSum_) * packetsPerSecond_ / implicitCount_);
      fraction_ = measuredRate_ % packetsPerSecond_;
    }
  }
  if (pipe->master) totalFrames_.fetch_add(captured, std::memory_order_relaxed);

  if (transfer->firstPass) return;
  ULONG outFrames = captured;
  if (HasOutPipe() && (!clientOutputStarted_.load() ||
                       static_cast<LONG>(iso.StartFrame - firstClientOutputFrame_.load()) < 0)) {
    // The OUT transfer of this slot was silence of the first pass: the
    // client's output has not begun to play.
    outFrames = 0;
  } else if (HasOutPipe()) {
    QueuedLock lock(&scheduleLock_);
    const SlotSchedule& slot = slots_[transfer->slot];
    outFrames = slot.history[0].startFrame == iso.StartFrame   ? slot.history[0].frames
                : slot.history[1].startFrame == iso.StartFrame ? slot.history[1].frames
                                                               : transfer->frames;
  }
  client_->TransferComplete(iso.StartFrame, captured, pipe->channelOffset, buffer, statusFlags_.exchange(0),
                            outFrames, safetyOffsetMs_);
}

void UsbTransport::ScheduleSlot(IsoTransfer* transfer) {
  QueuedLock lock(&scheduleLock_);
  SlotSchedule& slot = slots_[transfer->slot];
  if (transfer->generation > slot.generation) {
    // The first pipe to finish this generation schedules the slot's next URB.
    slot.generation = transfer->generation;
    const ULONG inFlightBefore = usbFramesInFlight_;
    const ULONG oldUsbFrames = slot.packetCount / packetsPerFrame_;
    ComputeSlotPackets(&slot);
    usbFramesInFlight_ += slot.packetCount / packetsPerFrame_ - oldUsbFrames;
    const ULONG start = transfer->urb->UrbIsochronousTransfer.StartFrame;
    if (firstScheduledFrame_ == kNoFrame) firstScheduledFrame_ = start;
    // The correction moves each slot once, when its first URB of the stream completes.
    slot.startFrame = start + inFlightBefore + (transfer->generation == 1 ? static_cast<ULONG>(correction_) : 0);
    slot.history[1] = slot.history[0];
    slot.history[0] = {slot.startFrame, slot.frames};
  }
}

NTSTATUS UsbTransport::OnIsoTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<IsoTransfer*>(context);
  return transfer->transport->CompleteMaster(irp, transfer);
}

NTSTATUS UsbTransport::OnIsoTransferCompleteChained(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<IsoTransfer*>(context);
  return transfer->transport->CompleteChained(irp, transfer);
}

NTSTATUS UsbTransport::OnFeedbackTransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* transfer = static_cast<IsoTransfer*>(context);
  return transfer->transport->CompleteFeedback(irp, transfer);
}

NTSTATUS UsbTransport::CompleteMaster(PIRP, IsoTransfer* transfer) {
  NoteSlotCompletion(transfer);
  lastCompletionTime_ = CompletionTime100ns();
  const NTSTATUS status = ProcessTransfer(transfer);
  if (IsFinalStatus(status) || !IsStreaming()) {
    FinalCompletion(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  ScheduleSlot(transfer);
  PipeRecord* master = transfer->pipe;
  ULONG nextStart;
  {
    QueuedLock lock(&scheduleLock_);
    nextStart = slots_[transfer->slot].startFrame;
  }
  if (transfer->firstPass == 1) {
    // The slot starts on every other audio pipe, one generation on.
    for (ULONG i = 0; i < pipeCount_; ++i) {
      PipeRecord* pipe = pipes_[i];
      if (pipe == master || !pipe->IsAudioData() || pipe->format.channels == 0) continue;
      IsoTransfer* chained = pipe->transfers[transfer->slot];
      chained->startFrame = nextStart;
      chained->asap = false;
      chained->generation = transfer->generation + 1;
      chained->firstPass = 1;
      FillIsoUrb(chained);
      if (!NT_SUCCESS(SubmitTransfer(chained, OnIsoTransferCompleteChained, false))) EndStream(false);
    }
    transfer->firstPass = 0;
  }
  // The IRP is made ready again under the cancel lock, so that a stop either
  // sees the stream ended here or cancels the IRP once it is whole again.
  bool resubmit;
  {
    CancelLockHold hold(this);
    resubmit = IsStreaming();
    if (resubmit) {
      transfer->startFrame = nextStart;
      transfer->asap = false;
      ++transfer->generation;
      IoReuseIrp(transfer->irp, STATUS_SUCCESS);
      FillIsoUrb(transfer);
    }
  }
  if (!resubmit) {
    FinalCompletion(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (NT_SUCCESS(SubmitTransfer(transfer, OnIsoTransferComplete, true))) {
    ReleaseRemoveLock(link_);  // the resubmitted IRP holds its own reference
  } else {
    FinalCompletion(transfer);
  }
  KeSetEvent(&completionEvent_, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbTransport::CompleteChained(PIRP, IsoTransfer* transfer) {
  // The transport may be gone once a resubmitted IRP has completed in turn.
  AdapterLink* link = link_;
  NoteSlotCompletion(transfer);
  const NTSTATUS status = ProcessTransfer(transfer);
  ScheduleSlot(transfer);
  const bool resubmit = IsStreaming() && !IsFinalStatus(status);
  if (resubmit) {
    {
      QueuedLock lock(&scheduleLock_);
      transfer->startFrame = slots_[transfer->slot].startFrame;
      transfer->asap = false;
    }
    ++transfer->generation;
    transfer->firstPass = 0;
    IoReuseIrp(transfer->irp, STATUS_SUCCESS);
    FillIsoUrb(transfer);
  }
  // The resubmitted IRP holds its own remove-lock reference and keeps the
  // pipe's count; a transfer that is not sent again ends here.
  if (resubmit && NT_SUCCESS(SubmitTransfer(transfer, OnIsoTransferCompleteChained, true))) {
    ReleaseRemoveLock(link);
  } else {
    FinalCompletion(transfer);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// Explicit feedback.

NTSTATUS UsbTransport::StartFeedback(PipeRecord* pipe) {
  pipe->lastFeedbackFrame = 0;
  pipe->feedbackScheduled = false;
  pipe->feedbackInterval = kFeedbackInterval;
  // A device that is going away refuses them; the master's URBs find out.
  for (ULONG s = 0; s < kFeedbackTransfers; ++s) SubmitFeedback(pipe->transfers[s], 0, true, false);
  return STATUS_SUCCESS;
}

// Fills the feedback URB for one packet at startFrame (or as soon as
// possible) and sends it; a transfer sent before is made ready again first.
NTSTATUS UsbTransport::SubmitFeedback(IsoTransfer* transfer, ULONG startFrame, bool asap, bool again) {
  PipeRecord* pipe = transfer->pipe;
  if (again) IoReuseIrp(transfer->irp, STATUS_SUCCESS);
  transfer->startFrame = startFrame;
  transfer->asap = asap;
  std::memset(transfer->urb, 0, transfer->urbLength);
  auto& iso = transfer->urb->UrbIsochronousTransfer;
  iso.Hdr.Length = static_cast<USHORT>(kFeedbackUrbLength);
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = pipe->info.PipeHandle;
  iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  if (asap) {
    iso.TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
  } else {
    iso.StartFrame = startFrame;
  }
  iso.TransferBuffer = transfer->feedback;
  iso.TransferBufferLength = sizeof(transfer->feedback);
  iso.NumberOfPackets = 1;
  iso.IsoPacket[0].Offset = 0;
  return SubmitTransfer(transfer, OnFeedbackTransferComplete, again);
}

NTSTATUS UsbTransport::CompleteFeedback(PIRP irp, IsoTransfer* transfer) {
  PipeRecord* pipe = transfer->pipe;
  // The transport may be gone once a resubmitted IRP has completed in turn.
  AdapterLink* link = link_;
  auto& iso = transfer->urb->UrbIsochronousTransfer;
  const NTSTATUS irpStatus = irp->IoStatus.Status;
  // As for the audio pipes, the URB's status decides: a failed packet is a
  // failure to count, not the end of the feedback.
  NTSTATUS status = irpStatus;
  if (USBD_ERROR(iso.Hdr.Status)) status = static_cast<NTSTATUS>(iso.Hdr.Status);
  if (irpStatus == STATUS_NO_SUCH_DEVICE || irpStatus == STATUS_DEVICE_NOT_CONNECTED) {
    status = static_cast<NTSTATUS>(USBD_STATUS_DEVICE_GONE);
  }
  if (iso.Hdr.Status == USBD_STATUS_CANCELED) status = STATUS_CANCELLED;

  bool accepted = false;
  if (NT_SUCCESS(status) && !USBD_ERROR(iso.IsoPacket[0].Status)) {
    const ULONG length = std::min<ULONG>(iso.IsoPacket[0].Length, sizeof(transfer->feedback));
    std::memcpy(pipe->feedback, transfer->feedback, sizeof(pipe->feedback));
    const UCHAR* v = transfer->feedback;
    const ULONGLONG rate = nominalRate_;
    ULONG measured = 0;
    if (length == 3) {
      // Full speed, 10.14 frames a millisecond.
      const ULONG value = UsbDescriptors::ReadLe24(v);
      const ULONG integer = (value >> 14) & 0x3FF;
      if (integer >= rate * 96 / 100000 && integer <= rate * 105 / 100000) {
        measured = integer * 1000 + (((value & 0x3FFF) * 1000) >> 14);
        accepted = true;
      }
    } else if (length == 4) {
      // High speed, 16.16 frames a microframe.
      const ULONG value = static_cast<ULONG>(v[0]) | (static_cast<ULONG>(v[1]) << 8) |
                          (static_cast<ULONG>(v[2]) << 16) | (static_cast<ULONG>(v[3]) << 24);
      const ULONG integer = value >> 16;
      if (integer >= rate * 96 / 800000 && integer <= rate * 105 / 800000) {
        measured = integer * 8000 + static_cast<ULONG>((static_cast<ULONGLONG>(value & 0xFFFF) * 8000) >> 16);
        accepted = true;
      }
    }
    if (accepted) {
      QueuedLock lock(&scheduleLock_);
      measuredRate_ = measured;
      fraction_ = measured % packetsPerSecond_;
    }
  }

  ULONG next = 0;
  bool scheduled = false;  // `next` holds the frame of the next feedback URB
  bool resubmit = IsStreaming() && !IsFinalStatus(status);
  if (accepted) {
    restartCount_ = 0;
    feedbackFailures_ = 0;
    explicitFeedbackValid_ = true;
    if (!pipe->feedbackScheduled) pipe->lastFeedbackFrame = iso.StartFrame;
    pipe->feedbackScheduled = true;
    next = pipe->lastFeedbackFrame + pipe->feedbackInterval;
    scheduled = true;
  } else if (IsStreaming()) {
    ++feedbackFailures_;
    const ULONGLONG firstScheduled = firstScheduledFrame_.load();
    const bool lateStart =
        firstScheduled != kNoFrame && FrameDiff(iso.StartFrame, static_cast<ULONG>(firstScheduled)) > 10;
    if (!pipe->feedbackScheduled && (feedbackFailures_ > kMaxFeedbackFailures || lateStart)) {
      explicitFeedbackValid_ = false;
      if (restartCount_ < kMaxFeedbackRestarts) {
        ++restartCount_;
        EndStream(true);
        resubmit = false;
      }
    } else if (pipe->feedbackScheduled) {
      next = pipe->lastFeedbackFrame + pipe->feedbackInterval;
      scheduled = true;
    }
  }
  if (scheduled) {
    // Never behind the bus: a schedule that fell behind starts again just ahead.
    ULONG now = 0;
    BusFrameNumber(&now);
    if (FrameDiff(next, now + 2) < 0) next = now + 2;
    pipe->lastFeedbackFrame = next;
  }
  // The resubmitted IRP holds its own remove-lock reference and keeps the
  // pipe's count; a transfer that is not sent again ends here.
  if (resubmit && NT_SUCCESS(SubmitFeedback(transfer, next, !scheduled, true))) {
    ReleaseRemoveLock(link);
  } else {
    FinalCompletion(transfer);
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}
