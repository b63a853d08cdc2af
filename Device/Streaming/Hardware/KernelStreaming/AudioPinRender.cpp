// The render pin: processing offers the leading edge's frame to the pin
// stream, one submission at a time, each held by a clone of its frame until
// the manager has taken the data (at once, or at a later period).
#include <algorithm>

#include "AudioPin.h"
#include "FilterContext.h"
#include "KsAdapter.h"

namespace {

class PinLock {
 public:
  explicit PinLock(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireInStackQueuedSpinLock(lock_, &handle_); }
  ~PinLock() {
    if (held_) KeReleaseInStackQueuedSpinLock(&handle_);
  }
  void Release() {
    KeReleaseInStackQueuedSpinLock(&handle_);
    held_ = false;
  }
  void Acquire() {
    KeAcquireInStackQueuedSpinLock(lock_, &handle_);
    held_ = true;
  }

 private:
  KSPIN_LOCK* lock_;
  KLOCK_QUEUE_HANDLE handle_;
  bool held_ = true;
};

}  // namespace

// --- Dispatch (kernel streaming) ----------------------------------------------

NTSTATUS RenderAudioPin::Create(PKSPIN pin, PIRP) {
  PAGED_CODE();
  if (!IsDeviceReady(AdapterOf(pin))) return STATUS_INSUFFICIENT_RESOURCES;
  auto* self = new RenderAudioPin(pin);
  if (NTSTATUS status = Register(self, pin); !NT_SUCCESS(status)) return status;
  // From here the pin's object bag deletes `self` when the create fails.
  if (NTSTATUS status = self->CopyWaveFormat(); !NT_SUCCESS(status)) return status;
  // The second render pin of an S/PDIF filter carries compressed pass-through.
  self->passThrough_ = pin->Id == 1;
  return self->Attach();
}

NTSTATUS RenderAudioPin::Close(PKSPIN pin, PIRP) {
  PAGED_CODE();
  RenderAudioPin* self = Of<RenderAudioPin>(pin);
  self->StopStream();
  self->RemoveStream();
  self->Detach();
  return STATUS_SUCCESS;
}

NTSTATUS RenderAudioPin::Process(PKSPIN pin) { return Of<RenderAudioPin>(pin)->ProcessFrames(); }

bool RenderAudioPin::IsRunning() {
  PinLock lock(&lock_);
  return stream_ != nullptr && stream_->IsRunning();
}

void RenderAudioPin::SetFirstChannel(ULONG channel) {
  firstChannel_ = channel;
  PinLock lock(&lock_);
  if (stream_ != nullptr && waveFormat_ != nullptr && !stream_->IsRunning()) {
    stream_->SetFormat(static_cast<ULONG>(stream_->Key()), FormatCode(), waveFormat_->Format.nChannels, true, channel);
  }
}

// The sample format code of the wave format's containers: bytes - 1 in the
// low bits, little-endian.
ULONG RenderAudioPin::FormatCode() const { return 0x80000000u | ((waveFormat_->Format.wBitsPerSample - 1u) / 8u); }

// --- States (PASSIVE_LEVEL, the pin's control mutex held) -----------------------

NTSTATUS RenderAudioPin::Pause() {
  StopStream();
  return STATUS_SUCCESS;
}

NTSTATUS RenderAudioPin::Run() {
  const NTSTATUS status = SettleRate();
  KsPinAttemptProcessing(pin_, TRUE);
  return status;
}

void RenderAudioPin::Stop() {
  StopStream();
  {
    PinLock lock(&lock_);
    submitted_ = nullptr;
    withdrawn_ = false;
  }
  DeleteClones(ReturnedFrameStatus());
}

NTSTATUS RenderAudioPin::Acquire() {
  TakeClock();
  PinAudioStream* stream = Adapter()->StreamManager()->AddPinStream(this);
  if (stream == nullptr) {
    ReleaseClock();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  {
    PinLock lock(&lock_);
    stream_ = stream;
  }
  if (FAILED(Configure())) {
    RemoveStream();
    ReleaseClock();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

HRESULT RenderAudioPin::Configure() {
  KsAdapter* adapter = Adapter();
  // Compressed pass-through has the device to itself.
  if (passThrough_ && (adapter->IsAsioStreamRunning() || adapter->AnyAudioPinRunning())) return E_FAIL;
  config_ = adapter->Device()->GetStreamConfiguration();
  if (stream_->IsRunning() || config_.maxBufferFrames < 64) return E_FAIL;
  const ULONG channels = waveFormat_->Format.nChannels;
  if (ULONGLONG{firstChannel_} + channels > config_.outputChannels) return E_FAIL;
  stream_->SetFormat(config_.key, FormatCode(), channels, true, firstChannel_);
  return S_OK;
}

// The device takes the format's rate, unless another client streams at
// another one; the configuration copy follows the device's key.
NTSTATUS RenderAudioPin::SettleRate() {
  KsAdapter* adapter = Adapter();
  if (adapter == nullptr || adapter->Device() == nullptr) return STATUS_UNSUCCESSFUL;
  UsbAudioDevice* device = adapter->Device();
  const ULONG rate = waveFormat_->Format.nSamplesPerSec;
  ULONG index = 0;
  ULONG inForce = 0;
  bool settled = false;
  for (int attempt = 0; attempt < 8 && !settled; ++attempt) {
    ULONG key = 0;
    index = device->GetRateIndex(rate, &key);
    if (key == config_.key) {
      inForce = adapter->StreamManager()->SetSampleRateIndex(&key, index);
      settled = key == config_.key;
    }
    if (!settled) config_ = device->GetStreamConfiguration();
  }
  {
    PinLock lock(&lock_);
    if (stream_ != nullptr && !stream_->IsRunning()) {
      stream_->SetFormat(config_.key, FormatCode(), waveFormat_->Format.nChannels, true, firstChannel_);
    }
  }
  const bool ok = settled && index < config_.rateCount && config_.rates != nullptr && config_.rates[index] == rate &&
                  inForce == rate;
  return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// After this no period reads a submission's data; an outstanding one is
// offered again when processing resumes.
void RenderAudioPin::StopStream() {
  PinAudioStream* stream;
  {
    PinLock lock(&lock_);
    stream = stream_;
  }
  if (stream == nullptr) return;
  Adapter()->StreamManager()->StopPinStream(stream);
  PinLock lock(&lock_);
  if (submitted_ != nullptr) withdrawn_ = true;
}

void RenderAudioPin::RemoveStream() {
  PinAudioStream* stream;
  {
    PinLock lock(&lock_);
    stream = stream_;
    stream_ = nullptr;
  }
  if (stream != nullptr) Adapter()->StreamManager()->RemovePinStream(stream);
}

// --- Processing (DISPATCH_LEVEL) -------------------------------------------------

NTSTATUS RenderAudioPin::ProcessFrames() {
  KsAdapter* adapter = Adapter();
  if (adapter == nullptr || adapter->RunState() > Started || (adapter->IsRebuildPending() && !passThrough_) ||
      !EnterProcessing()) {
    return STATUS_PENDING;
  }
  const NTSTATUS status = stream_ != nullptr ? ProcessSubmissions() : STATUS_PENDING;
  LeaveProcessing();
  return status;
}

NTSTATUS RenderAudioPin::ProcessSubmissions() {
  KsAdapter* adapter = Adapter();
  AudioStreamManager* manager = adapter->StreamManager();
  PinAudioStream* stream = stream_;
  // A restart of the engine does not stop the stream: the manager places it
  // afresh at the first period after the restart (the emptied rings took
  // its place with them), and a stream stopped once the flag is seen (a
  // period or more later) would lose the submission it had on offer.
  PinLock lock(&lock_);
  if (submitted_ != nullptr && !withdrawn_) return STATUS_PENDING;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin_, KSSTREAM_POINTER_STATE_LOCKED);
  bool more = leading != nullptr;
  const ULONG block = BlockAlign();
  NTSTATUS result = STATUS_SUCCESS;
  for (;;) {
    if (submitted_ == nullptr) {
      if (!more) break;
      // Whole sample frames of the frame, at most the preferred buffer.
      const ULONG remaining = leading->OffsetIn.Remaining;
      const ULONG frames = std::min(remaining / block, config_.preferredBufferFrames);
      if (frames == 0) {
        more = KsStreamPointerAdvanceOffsets(leading, remaining, 0, TRUE) == STATUS_SUCCESS;
        continue;
      }
      PKSSTREAM_POINTER clone = nullptr;
      if (!NT_SUCCESS(KsStreamPointerClone(leading, &RenderAudioPin::OnCloneCancelled, 0, &clone))) break;
      submitted_ = clone;
      submittedBytes_ = frames * block;
      bufferPointer_[0] = leading->OffsetIn.Data;
      stream->SetTransfer(bufferPointer_, frames);
      position_.WriteOffset += submittedBytes_;
      more = KsStreamPointerAdvanceOffsets(leading, submittedBytes_, 0, FALSE) == STATUS_SUCCESS;
    }
    withdrawn_ = false;
    const ULONG mine = ++submission_;
    lock.Release();
    const LONG answer = manager->ProcessPinStream(stream);
    lock.Acquire();
    if (submission_ != mine || submitted_ == nullptr) continue;  // taken at a period meanwhile
    if (answer == AudioStreamRouter::kStaleKey) {
      result = STATUS_PENDING;  // taken at a later period: OnPeriod retires it
      break;
    }
    // Taken at once (or dropped as too late, which the status flags tell).
    Retire();
  }
  if (leading != nullptr) KsStreamPointerUnlock(leading, FALSE);
  return result;
}

void RenderAudioPin::Retire() {
  position_.PlayOffset += submittedBytes_;
  PKSSTREAM_POINTER clone = submitted_;
  submitted_ = nullptr;
  KsStreamPointerDelete(clone);
}

// Kernel streaming cancels a frame's request. A submission still on offer
// is withdrawn first, so that no period reads the frame's data any more.
void RenderAudioPin::OnCloneCancelled(PKSSTREAM_POINTER clone) {
  RenderAudioPin* self = Of<RenderAudioPin>(clone->Pin);
  bool offered;
  {
    PinLock lock(&self->lock_);
    offered = self->submitted_ == clone;
  }
  if (offered) self->StopStream();
  PinLock lock(&self->lock_);
  if (self->submitted_ == clone) {
    self->submitted_ = nullptr;
    self->withdrawn_ = false;
  }
  if (self->HasClone(clone)) KsStreamPointerDelete(clone);
}

// --- The stream's owner (DISPATCH_LEVEL, the manager's list lock held) -------------

// The pending submission was taken.
void RenderAudioPin::OnPeriod(AudioStream*) {
  {
    PinLock lock(&lock_);
    if (submitted_ != nullptr) Retire();
  }
  // The state is set from the pin's own dispatch on another processor.
  if (InterlockedCompareExchange(&deviceState_, KSSTATE_RUN, KSSTATE_RUN) == KSSTATE_RUN) {
    KsPinAttemptProcessing(pin_, TRUE);
  }
}

// The configuration changed under the running stream. The manager has
// already unplaced it, and it cannot be stopped from here: it takes the new
// key in place, so that its pending submission is placed at the next period.
void RenderAudioPin::OnFormatChanged(AudioStream* stream, ULONG newKey) {
  auto* pinStream = static_cast<PinAudioStream*>(stream);
  pinStream->SetFormat(newKey, FormatCode(), waveFormat_->Format.nChannels, true, firstChannel_);
}

void RenderAudioPin::OnStatus(AudioStream*, ULONG flags) { __atomic_fetch_or(&statusFlags_, flags, __ATOMIC_RELAXED); }
