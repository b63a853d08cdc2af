// The capture pin: the stream fills the scratch buffer one minimum period
// at a time; each filled period is copied into the cloned frames, oldest
// first, and a frame whose clone is full completes.
//
// The stream never writes into a frame itself, so a frame whose request is
// cancelled while it fills needs nothing but its clone deleted.
#include <algorithm>
#include <cstring>

#include "AudioPin.h"
#include "FilterContext.h"
#include "KsAdapter.h"

// --- Dispatch (kernel streaming) ----------------------------------------------

NTSTATUS CaptureAudioPin::Create(PKSPIN pin, PIRP) {
  PAGED_CODE();
  if (!IsDeviceReady(AdapterOf(pin))) return STATUS_INSUFFICIENT_RESOURCES;
  auto* self = new CaptureAudioPin(pin);
  if (NTSTATUS status = Register(self, pin); !NT_SUCCESS(status)) return status;
  // From here the pin's object bag deletes `self` when the create fails.
  return self->Initialize();
}

NTSTATUS CaptureAudioPin::Close(PKSPIN pin, PIRP) {
  PAGED_CODE();
  CaptureAudioPin* self = Of<CaptureAudioPin>(pin);
  self->RemoveStream();
  // Waits for a tick already queued: it must not find the pin gone.
  delete self->timer_;
  self->timer_ = nullptr;
  self->Detach();
  return STATUS_SUCCESS;
}

NTSTATUS CaptureAudioPin::Process(PKSPIN pin) { return Of<CaptureAudioPin>(pin)->ProcessFrames(); }

// --- Set-up ------------------------------------------------------------------------

CaptureAudioPin::~CaptureAudioPin() {
  RemoveStream();
  delete timer_;
  if (scratch_ != nullptr) ExFreePoolWithTag(scratch_, kTag);
}

NTSTATUS CaptureAudioPin::Initialize() {
  KsAdapter* adapter = Adapter();
  systemVersion_ = adapter->GetSystemVersion();
  if (NTSTATUS status = CopyWaveFormat(); !NT_SUCCESS(status)) return status;
  config_ = adapter->Device()->GetStreamConfiguration();
  // The scratch buffer holds the longest minimum period of any rate, in
  // 4-byte samples of every input channel.
  ULONG longest = GetMinBufferFrames();
  for (ULONG i = 0; i < config_.rateCount && config_.minBufferFrames != nullptr; ++i) {
    longest = std::max(longest, config_.minBufferFrames[i]);
  }
  scratchBytes_ = longest * std::max<ULONG>(config_.inputChannels, 1) * 4;
  scratch_ = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, scratchBytes_, kTag));
  if (scratch_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(scratch_, 0, scratchBytes_);
  timer_ = new PeriodicTimer(adapter->Link(), 1, &CaptureAudioPin::OnTimer, this);
  if (timer_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  return Attach();
}

// --- States (PASSIVE_LEVEL, the pin's control mutex held) -----------------------

NTSTATUS CaptureAudioPin::Pause() {
  StopTimer();
  // A stopped stream starts again only from a fresh set-up.
  const NTSTATUS status = ResetStream();
  ReleaseClones(ReturnedFrameStatus());
  return status;
}

NTSTATUS CaptureAudioPin::Run() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ProcessFrames();
  KeLowerIrql(old);
  return STATUS_SUCCESS;
}

void CaptureAudioPin::Stop() {
  StopTimer();
  StopStream();
  ReleaseClones(ReturnedFrameStatus());
}

NTSTATUS CaptureAudioPin::Acquire() {
  TakeClock();
  NTSTATUS status = LinkStream();
  if (!NT_SUCCESS(status)) {
    RemoveStream();
    ReleaseClock();
  }
  return status;
}

NTSTATUS CaptureAudioPin::LinkStream() {
  stream_.Initialize(this);
  Adapter()->StreamManager()->LinkStream(&stream_);
  linked_ = true;
  InterlockedExchange(&reconfigure_, 0);
  KsAdapter* adapter = Adapter();
  config_ = adapter->Device()->GetStreamConfiguration();
  if (config_.rateCount == 0 || config_.rates == nullptr) return STATUS_UNSUCCESSFUL;
  // The stream's own period sizes its ring: 5 ms at the highest rate. It
  // fills the scratch buffer one minimum period at a time.
  const ULONG ringPeriod = config_.rates[config_.rateCount - 1] * 5 / 1000;
  const ULONG bytesPerSample = (waveFormat_->Format.wBitsPerSample + 7) / 8;
  periodFrames_ = adapter->StreamManager()->GetMinPeriodFrames();
  if (periodFrames_ == 0 || ULONGLONG{periodFrames_} * BlockAlign() > scratchBytes_) return STATUS_UNSUCCESSFUL;
  const HRESULT hr = stream_.Configure(config_, std::max(ringPeriod, periodFrames_), bytesPerSample,
                                       waveFormat_->Format.nChannels, firstChannel_);
  return SUCCEEDED(hr) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CaptureAudioPin::ResetStream() {
  RemoveStream();
  return LinkStream();
}

void CaptureAudioPin::StopStream() {
  if (linked_) Adapter()->StreamManager()->SetStreamRunState(&stream_, false);
}

void CaptureAudioPin::RemoveStream() {
  if (!linked_) return;
  Adapter()->StreamManager()->RemoveBufferedStream(&stream_);
  linked_ = false;
}

void CaptureAudioPin::StopTimer() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  if (timer_ != nullptr) timer_->Stop();
  KeReleaseInStackQueuedSpinLock(&lock);
}

void CaptureAudioPin::ReleaseClones(NTSTATUS status) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  while (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin_)) {
    // What was not filled is not handed back as data.
    clone->StreamHeader->DataUsed = static_cast<CloneState*>(clone->Context)->filled;
    if (!NT_SUCCESS(status)) KsStreamPointerSetStatusCode(clone, status);
    KsStreamPointerDelete(clone);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
}

// --- Processing (DISPATCH_LEVEL) -------------------------------------------------

NTSTATUS CaptureAudioPin::ProcessFrames() {
  KsAdapter* adapter = Adapter();
  if (adapter == nullptr || adapter->RunState() > Started || adapter->IsRebuildPending()) {
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  if (!EnterProcessing()) return STATUS_PENDING;
  bool cloned;  // there are frames to fill
  {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&lock_, &lock);
    // Frames cloned before (the stream stopped under them) count as well.
    cloned = CloneFrames() || KsPinGetFirstCloneStreamPointer(pin_) != nullptr;
    // A reconfiguration waits for the timer's tick at PASSIVE_LEVEL.
    if (reconfigure_ != 0 && !timer_->IsRunning()) timer_->Start(0);
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  // The stream starts with the first frame; it is stopped only from the
  // manager's callbacks and the state changes, never while this runs.
  if (cloned && linked_ && reconfigure_ == 0 && !stream_.IsRunning()) {
    bufferPointer_[0] = scratch_;
    if (SUCCEEDED(stream_.ReadCapture(bufferPointer_, periodFrames_))) {
      adapter->StreamManager()->SetStreamRunState(&stream_, true);
    }
  }
  LeaveProcessing();
  return STATUS_SUCCESS;
}

bool CaptureAudioPin::CloneFrames() {
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin_, KSSTREAM_POINTER_STATE_LOCKED);
  if (leading == nullptr) {
    // Nothing to fill: keep attempting every millisecond.
    if (!timer_->IsRunning()) timer_->Start(0);
    return false;
  }
  timer_->Stop();
  const ULONG block = BlockAlign();
  bool cloned = false;
  NTSTATUS status;
  do {
    const ULONG size = leading->OffsetOut.Remaining;
    const ULONG capacity = size - size % block;  // whole sample frames only
    if (capacity > 0) {
      PKSSTREAM_POINTER clone = nullptr;
      if (!NT_SUCCESS(KsStreamPointerClone(leading, &CaptureAudioPin::OnCloneCancelled, sizeof(CloneState), &clone))) {
        break;  // tried again at the next attempt
      }
      *static_cast<CloneState*>(clone->Context) = {0, capacity};
      position_.WriteOffset += capacity;
      cloned = true;
    }
    status = KsStreamPointerAdvanceOffsets(leading, 0, capacity, TRUE);
  } while (status == STATUS_SUCCESS);
  KsStreamPointerUnlock(leading, FALSE);
  return cloned;
}

void CaptureAudioPin::Deliver(const UCHAR* data, ULONG bytes) {
  while (bytes > 0) {
    PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin_);
    if (clone == nullptr) {
      if (CloneFrames()) continue;
      droppedFrames_ += bytes / BlockAlign();
      InterlockedExchange(&gap_, 1);
      return;
    }
    auto* state = static_cast<CloneState*>(clone->Context);
    const ULONG n = std::min(bytes, state->capacity - state->filled);
    // The client learns of the gap from the frame after it, as kernel
    // streaming tells a capture client: its data does not follow on.
    if (gap_ != 0 && InterlockedExchange(&gap_, 0) != 0) {
      clone->StreamHeader->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    }
    std::memcpy(clone->OffsetOut.Data + state->filled, data, n);
    state->filled += n;
    data += n;
    bytes -= n;
    if (state->filled == state->capacity) CompleteClone(clone, *state);
  }
}

void CaptureAudioPin::CompleteClone(PKSSTREAM_POINTER clone, const CloneState& state) {
  PKSSTREAM_HEADER header = clone->StreamHeader;
  header->DataUsed = state.capacity;
  header->PresentationTime = {0, 1, 1};
  if (clock_ != nullptr) {
    const ULONG rate = waveFormat_->Format.nSamplesPerSec;
    header->PresentationTime.Time = ClockTime();
    header->Duration = rate != 0 ? LONGLONG{state.capacity / BlockAlign()} * 10'000'000 / rate : 0;
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;
  }
  position_.PlayOffset += state.capacity;
  KsStreamPointerDelete(clone);
}

// Kernel streaming cancels a frame's request: its clone goes with what was filled.
void CaptureAudioPin::OnCloneCancelled(PKSSTREAM_POINTER clone) {
  CaptureAudioPin* self = Of<CaptureAudioPin>(clone->Pin);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&self->lock_, &lock);
  if (self->HasClone(clone)) {
    clone->StreamHeader->DataUsed = static_cast<CloneState*>(clone->Context)->filled;
    KsStreamPointerDelete(clone);
  }
  KeReleaseInStackQueuedSpinLock(&lock);
}

// --- The stream's owner (DISPATCH_LEVEL, the manager's locks held) ----------------

void CaptureAudioPin::OnPeriod(AudioStream* stream) {
  if (stream != &stream_ || !stream_.IsRunning()) return;
  {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&lock_, &lock);
    Deliver(scratch_, std::min(stream_.Filled(), periodFrames_) * BlockAlign());
    if (KsPinGetFirstCloneStreamPointer(pin_) == nullptr && !timer_->IsRunning()) timer_->Start(0);
    bufferPointer_[0] = scratch_;
    stream_.ReadCapture(bufferPointer_, periodFrames_);
    RecordPeriodTime();
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  KsPinAttemptProcessing(pin_, TRUE);
}

// The configuration changed under the running stream: it stops here (the
// manager's run lock is released for this call) and is set up again at
// PASSIVE_LEVEL by the timer's next tick, then processing starts it again.
void CaptureAudioPin::OnFormatChanged(AudioStream* stream, ULONG) {
  if (stream != &stream_) return;
  Adapter()->StreamManager()->SetStreamRunState(&stream_, false);
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  InterlockedExchange(&reconfigure_, 1);
  if (!timer_->IsRunning()) timer_->Start(0);
  KeReleaseInStackQueuedSpinLock(&lock);
}

void CaptureAudioPin::OnStatus(AudioStream*, ULONG flags) {
  if (flags & AudioStreamRouter::kStatusRestarted) {
    // The device's input went on while the engine restarted; none of it came.
    InterlockedExchange(&restart_, 1);
    InterlockedExchange(&gap_, 1);
  }
  __atomic_fetch_or(&statusFlags_, flags & ~AudioStreamRouter::kStatusRestarted, __ATOMIC_RELAXED);
}

// --- The 1 ms timer (PASSIVE_LEVEL, a work item) -----------------------------------

void CaptureAudioPin::OnTimer(PVOID context) { static_cast<CaptureAudioPin*>(context)->Tick(); }

void CaptureAudioPin::Tick() {
  if (reconfigure_ != 0) {
    KsAcquireControl(pin_);
    const bool reset = reconfigure_ != 0 && linked_;
    if (reset) ResetStream();
    InterlockedExchange(&reconfigure_, 0);
    KsReleaseControl(pin_);
    if (reset) {
      // The frames it fills are cloned already: kernel streaming would not
      // call Process for them.
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      ProcessFrames();
      KeLowerIrql(old);
      return;
    }
  }
  KsPinAttemptProcessing(pin_, FALSE);
}
