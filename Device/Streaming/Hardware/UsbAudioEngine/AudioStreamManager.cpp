#include "AudioStreamManager.h"
#include "KernelLocks.h"

#include <algorithm>
#include <new>

#include "MixingLoops.h"
#include "SampleFormat.h"

namespace {

// Pool tag of the stream objects: "PcNw", the driver's objects and tables.
constexpr ULONG kStreamTag = MAKEFOURCC('P', 'c', 'N', 'w');

template <typename T>
T* NewStream() {
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(T), kStreamTag);
  return block == nullptr ? nullptr : new (block) T();
}

template <typename T>
void DeleteStream(T* stream) {
  stream->~T();
  ExFreePoolWithTag(stream, kStreamTag);
}

// Channels of a layout that carry routed audio.
ULONG UsableChannels(const ChannelLayout& layout) {
  ULONG total = 0;
  for (ULONG i = 0; i < layout.blockCount; ++i) {
    const ChannelBlock& b = layout.blocks[i];
    total += b.channels > b.reservedChannels ? b.channels - b.reservedChannels : 0;
  }
  return total;
}

}  // namespace

// --- ClientAudioStream ---

void ClientAudioStream::Initialize(IClientStreamOwner* owner) {
  KeInitializeSpinLock(&lock_);
  Reset(owner, kStreamMarker);
}

void ClientAudioStream::Reset(IClientStreamOwner* owner, ULONG marker) {
  key_ = -1;
  buffers_ = nullptr;
  period_ = 0;
  formatCode_ = 0;
  channelCount_ = 0;
  interleaved_ = 0;
  firstChannel_ = 0;
  position_ = -1;
  marker_ = marker;
  running_ = 0;
  ring_.ResetLayout();
  filled_ = kBeforeFirstBuffer;
  owner_ = owner;
  buffered_ = 0;
  outputBuffers_ = nullptr;
  renderState_ = kNoOutput;
  queued_ = 0;
  held_ = 0;
  mixed_ = {};
  awaitingRestart_ = 0;
}

HRESULT ClientAudioStream::Configure(const StreamConfiguration& config, ULONG periodFrames, ULONG bytesPerSample,
                                     ULONG interleavedChannels, ULONG firstChannel) {
  if (running_ != 0) {
    return E_FAIL;
  }
  // Only whole client periods that a ring can hold; channels inside the
  // configuration's inputs.
  const ULONG channels = interleavedChannels != 0 ? interleavedChannels : config.inputChannels;
  // Only 2, 3 and 4 bytes a sample name one of the sample formats.
  if (bytesPerSample < 2 || bytesPerSample > 4 || periodFrames == 0 ||
      periodFrames >= ChannelRingBuffer::kMaxLengthFrames || firstChannel > config.inputChannels ||
      channels > config.inputChannels - firstChannel ||
      (interleavedChannels == 0 && channels > kMaxClientBlocks)) {
    return E_INVALIDARG;
  }
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock_, &handle);
  key_ = static_cast<LONG>(config.key);
  captureLayout_ = InputLayout(config);
  formatCode_ = 0x80000000u + bytesPerSample - 1;
  period_ = periodFrames;
  interleaved_ = interleavedChannels != 0 ? 1 : 0;
  channelCount_ = channels;
  firstChannel_ = firstChannel;
  ULONG blocks = 0;
  if (interleaved_ != 0) {
    clientBlocks_[blocks++] = {formatCode_, channels, 0, 0};
  } else {
    for (; blocks < channels; ++blocks) {
      clientBlocks_[blocks] = {formatCode_, 1, 0, 0};
    }
  }
  clientLayout_ = {blocks, clientBlocks_};
  queued_ = 0;
  KeReleaseInStackQueuedSpinLock(&handle);
  // The ring is laid out outside the spin lock: it allocates. The stream is
  // stopped, so no period touches it meanwhile. No mirrored frames. A
  // buffered stream's ring also holds a held buffer's period.
  if (blocks == 0) {
    ring_.ResetLayout();
    return S_OK;
  }
  const HRESULT hr = ring_.ConfigureLayout(buffered_ != 0 ? 2 * periodFrames : periodFrames, blocks, clientBlocks_, 1);
  if (FAILED(hr)) {
    // Without its ring the stream takes no period: it cannot be started
    // (no period), and a period finds no configuration of its own (no key).
    KeAcquireInStackQueuedSpinLock(&lock_, &handle);
    period_ = 0;
    key_ = -1;
    KeReleaseInStackQueuedSpinLock(&handle);
  }
  return hr;
}

HRESULT ClientAudioStream::ReadCapture(void* const* buffers, ULONG newPeriod) {
  bool lost = false;
  const HRESULT result = ReadCaptureLocked(buffers, newPeriod, &lost);
  if (lost && owner_ != nullptr) {
    owner_->OnStatus(this, kStatusCaptureOverflow);
  }
  return result;
}

HRESULT ClientAudioStream::ReadCaptureLocked(void* const* buffers, ULONG newPeriod, bool* lost) {
  QueuedLock lock(&lock_);
  if (!IsFull()) {
    return E_FAIL;
  }
  *lost = !ReleaseCaptureLocked();
  if (newPeriod != 0) {
    period_ = newPeriod;
  }
  TakeClientBuffers(buffers);
  ULONG take = 0;
  if (channelCount_ != 0) {
    // The ring holds less than its length, one period of the configuration.
    take = std::min(GetQueuedFramesLocked(), period_);
    if (take != 0 && FAILED(ring_.ReadToChannels(buffers, take))) {
      take = 0;
    }
    queued_ = GetQueuedFramesLocked();
  } else {
    take = std::min(queued_, period_);
    queued_ -= take;
  }
  filled_ = take;
  return S_OK;
}

HRESULT ClientAudioStream::HoldCapture(void* const* buffers) {
  bool lost = false;
  const HRESULT result = HoldCaptureLocked(buffers, &lost);
  if (lost && owner_ != nullptr) {
    owner_->OnStatus(this, kStatusCaptureOverflow);
  }
  return result;
}

HRESULT ClientAudioStream::HoldCaptureLocked(void* const* buffers, bool* lost) {
  QueuedLock lock(&lock_);
  if (!IsFull()) {
    return E_FAIL;
  }
  *lost = !ReleaseCaptureLocked();
  TakeClientBuffers(buffers);
  // The frames queued already are the held buffer's first ones; they stay.
  filled_ = std::min(channelCount_ != 0 ? GetQueuedFramesLocked() : queued_, period_);
  if (channelCount_ == 0) {
    queued_ -= filled_;
  }
  held_ = channelCount_ != 0 ? 1 : 0;
  return S_OK;
}

void ClientAudioStream::ReleaseCapture() {
  bool lost = false;
  {
    QueuedLock lock(&lock_);
    lost = !ReleaseCaptureLocked();
  }
  if (lost && owner_ != nullptr) {
    owner_->OnStatus(this, kStatusCaptureOverflow);
  }
}

bool ClientAudioStream::ReleaseCaptureLocked() {
  if (held_ == 0) {
    return true;
  }
  held_ = 0;
  const ULONG kept = std::min(GetQueuedFramesLocked(), std::min(filled_, period_));
  bool read = true;
  if (kept != 0 && buffers_ != nullptr && FAILED(ring_.ReadToChannels(const_cast<void* const*>(buffers_), kept))) {
    // The held frames are lost to the buffer: dropped, so that the next
    // buffer does not get them a period late.
    ring_.AdvanceRead(kept, true);
    read = false;
  }
  GetQueuedFramesLocked();
  return read;
}

void ClientAudioStream::TakeClientBuffers(void* const* buffers) {
  if (buffers == nullptr) {
    buffers_ = nullptr;
    return;
  }
  std::copy(buffers, buffers + clientLayout_.blockCount, clientBuffers_);
  buffers_ = clientBuffers_;
}

ULONG ClientAudioStream::GetQueuedFramesLocked() {
  if (channelCount_ != 0) {
    const ULONG length = ring_.LengthFrames();
    queued_ = length == 0 ? 0 : (ring_.WriteFrame() + length - ring_.ReadFrame()) % length;
  }
  return queued_;
}

ULONG ClientAudioStream::GetQueuedFrames() {
  QueuedLock lock(&lock_);
  return GetQueuedFramesLocked();
}

LONG ClientAudioStream::WriteCapture(ULONG frames, const void* const* inputBuffers, ULONG key) {
  if (static_cast<LONG>(key) != key_ || inputBuffers == nullptr) {
    return E_FAIL;
  }
  if (frames == 0) {
    return 0;
  }
  if (channelCount_ != 0 && UsableChannels(captureLayout_) == 0) {
    return 1;
  }
  ULONG remaining = frames;
  bool full = false;
  bool overflow = false;
  {
    QueuedLock lock(&lock_);
    const ULONG missing = IsFull() ? 0 : period_ - filled_;
    ULONG taken = 0;
    if (missing > 0) {
      taken = std::min(remaining, missing);
      if (held_ != 0) {
        // The client still reads the buffer: the frames wait in the ring.
        // Only the frames kept count as captured; the buffer's rest fills
        // with the frames after the lost ones, once there is room.
        GetQueuedFramesLocked();
        const ULONG kept = std::min(taken, ring_.FreeFrames());
        overflow = kept < taken;
        if (kept > 0) {
          ring_.WriteChannels(kept, false, 0, captureLayout_, inputBuffers, firstChannel_, channelCount_, 0);
        }
        GetQueuedFramesLocked();
        filled_ += kept;
      } else {
        if (channelCount_ != 0 && buffers_ != nullptr) {
          CopyLayoutToLayout(taken, channelCount_, captureLayout_, inputBuffers, firstChannel_, clientLayout_,
                             const_cast<void* const*>(buffers_), filled_);
        }
        filled_ += taken;
      }
      remaining -= taken;
    }
    full = IsFull();
    if (full && remaining > 0) {
      if (channelCount_ != 0) {
        GetQueuedFramesLocked();
        const ULONG room = ring_.FreeFrames();
        if (room < remaining) {
          overflow = true;
          remaining = room;
        }
        if (remaining > 0) {
          ring_.WriteChannels(remaining, false, 0, captureLayout_, inputBuffers, firstChannel_, channelCount_, taken);
          GetQueuedFramesLocked();
        }
      } else {
        queued_ += remaining;
      }
    }
  }
  if (overflow) {
    owner_->OnStatus(this, kStatusCaptureOverflow);
  }
  if (full) {
    owner_->OnPeriod(this);
  }
  return static_cast<LONG>(frames);
}

void ClientAudioStream::SetOutputHalf(const void* const* buffers) {
  QueuedLock lock(&lock_);
  outputBuffers_ = buffers;
  renderState_ = kOutputReady;
}

void ClientAudioStream::ClearOutputHalf() {
  QueuedLock lock(&lock_);
  renderState_ = kNoOutput;
}

void ClientAudioStream::Release() { Reset(nullptr, 0); }

// --- AudioStreamManager ---

AudioStreamManager::AudioStreamManager(AudioStreamRouter* router) : router_(router) {
  KeInitializeSpinLock(&listLock_);
  KeInitializeSpinLock(&runLock_);
  KeInitializeSpinLock(&configLock_);
  const StreamConfiguration copy = router_->Configuration();
  {
    QueuedLock lock(&configLock_);
    config_ = copy;
  }
  router_->AttachManager(this);
}

AudioStreamManager::~AudioStreamManager() { router_->AttachManager(nullptr); }

ULONG AudioStreamManager::CurrentKey() {
  QueuedLock lock(&configLock_);
  return config_.key;
}

PinAudioStream* AudioStreamManager::AddPinStream(IClientStreamOwner* owner) {
  PinAudioStream* stream = NewStream<PinAudioStream>();
  if (stream == nullptr) {
    return nullptr;
  }
  KeInitializeSpinLock(&stream->lock_);
  stream->owner_ = owner;
  stream->marker_ = kStreamMarker;
  QueuedLock list(&listLock_);
  stream->next_ = pinStreams_;
  pinStreams_ = stream;
  return stream;
}

void AudioStreamManager::RemovePinStream(PinAudioStream* stream) {
  if (stream == nullptr) {
    return;
  }
  StopPinStream(stream);
  {
    QueuedLock list(&listLock_);
    for (PinAudioStream** link = &pinStreams_; *link != nullptr; link = &(*link)->next_) {
      if (*link == stream) {
        *link = stream->next_;
        break;
      }
    }
  }
  stream->marker_ = 0;
  DeleteStream(stream);
}

ClientAudioStream* AudioStreamManager::CreateBufferedStream(IClientStreamOwner* owner) {
  ClientAudioStream* stream = NewStream<ClientAudioStream>();
  if (stream == nullptr) {
    return nullptr;
  }
  stream->Initialize(owner);
  stream->buffered_ = 1;
  LinkStream(stream);
  return stream;
}

void AudioStreamManager::LinkStream(ClientAudioStream* stream) {
  QueuedLock list(&listLock_);
  stream->next_ = clientStreams_;
  clientStreams_ = stream;
}

void AudioStreamManager::UnlinkClient(ClientAudioStream* stream) {
  QueuedLock list(&listLock_);
  for (ClientAudioStream** link = &clientStreams_; *link != nullptr; link = &(*link)->next_) {
    if (*link == stream) {
      *link = stream->next_;
      stream->next_ = nullptr;
      return;
    }
  }
}

void AudioStreamManager::RemoveBufferedStream(ClientAudioStream* stream) {
  if (stream == nullptr) {
    return;
  }
  SetStreamRunState(stream, false);
  UnlinkClient(stream);
  stream->outputBuffers_ = nullptr;
  stream->renderState_ = ClientAudioStream::kNoOutput;
  stream->Release();
}

void AudioStreamManager::DestroyBufferedStream(ClientAudioStream* stream) {
  if (stream == nullptr) {
    return;
  }
  RemoveBufferedStream(stream);
  DeleteStream(stream);
}

HRESULT AudioStreamManager::SetStreamRunState(ClientAudioStream* stream, bool run) {
  if ((stream->running_ != 0) == run) {
    return 1;
  }
  if (run && stream->period_ < GetMinPeriodFrames()) {
    return E_FAIL;
  }
  LONG count = 0;
  {
    QueuedLock running(&runLock_);
    if ((stream->running_ != 0) == run) {
      return 1;
    }
    QueuedLock lock(&stream->lock_);
    stream->running_ = run ? 1 : 0;
    if (!run) ForgetClientBuffer(stream);
    runningCount_ += run ? 1 : -1;
    count = runningCount_;
  }
  if (run) {
    RequestStreamingMode(count == 1 ? 1 : 2);
  } else if (count == 0) {
    RequestStreamingMode(0);
  }
  return S_OK;
}

void AudioStreamManager::ForgetClientBuffer(ClientAudioStream* stream) {
  stream->ring_.ResetPositions();
  stream->ring_.FillSilence(0, stream->ring_.LengthFrames());
  // The owner's buffer of before the stop is forgotten: a new start
  // begins as the first one did, with the owner's next ReadCapture
  // taking the buffer the period after it fills.
  stream->filled_ = ClientAudioStream::kBeforeFirstBuffer;
  stream->held_ = 0;
  stream->position_ = -1;
  stream->queued_ = 0;
  stream->renderState_ = ClientAudioStream::kNoOutput;
  stream->awaitingRestart_ = 0;
}

HRESULT AudioStreamManager::RestartStream(ClientAudioStream* stream) {
  QueuedLock running(&runLock_);
  if (stream->running_ == 0) {
    return 1;
  }
  QueuedLock lock(&stream->lock_);
  ForgetClientBuffer(stream);
  return S_OK;
}

void AudioStreamManager::RequestStreamingMode(ULONG mode) {
  for (;;) {
    router_->SetStreamingMode(mode);
    LONG count = 0;
    {
      QueuedLock running(&runLock_);
      count = runningCount_;
    }
    if ((mode != 0) == (count != 0)) return;
    mode = count != 0 ? 1 : 0;
  }
}

HRESULT AudioStreamManager::StopPinStream(PinAudioStream* stream) {
  bool last = false;
  {
    // The period's pin fan-out reads and transfers the pin under listLock_:
    // once this returns, no period reads the pin's buffers any more.
    QueuedLock list(&listLock_);
    QueuedLock running(&runLock_);
    // No offer stays pending, whether or not the stream ran: a pending one
    // would refuse every offer after it.
    stream->pending_ = 0;
    if (stream->running_ == 0) {
      return 1;
    }
    stream->queued_ = 0;
    stream->position_ = -1;
    stream->running_ = 0;
    last = --runningCount_ == 0;
  }
  if (last) {
    RequestStreamingMode(0);
  }
  return S_OK;
}

void AudioStreamManager::PlacePinStream(PinAudioStream* stream, ULONG renderPosition) {
  stream->position_ = static_cast<LONG>(renderPosition);
  // As at the stream's start: its next transfer is due a minimum period
  // ahead of the render position.
  stream->queued_ = -static_cast<LONG>(GetMinPeriodFrames());
}

bool AudioStreamManager::PinStreamFellBehind(PinAudioStream* stream) {
  // The queued count is the stream's place less the render position, less
  // the minimum period it keeps in hand; the render position runs the lead
  // ahead of what the OUT pipe plays. Past that the pipe has played beyond
  // the stream's place, and a ring position that far behind reads as one
  // ahead of the pipe.
  const LONG64 behind = -static_cast<LONG64>(stream->queued_) - GetMinPeriodFrames();
  return behind > static_cast<LONG64>(router_->RenderLead());
}

LONG AudioStreamManager::TransferPinData(PinAudioStream* stream, LONG renderPosition, bool* wantsStreaming) {
  // The engine is asked to stream for a period (to place the stream) here,
  // or by the caller once it has let go of listLock_.
  const auto askToStream = [this, wantsStreaming] {
    if (wantsStreaming != nullptr) {
      *wantsStreaming = true;
    } else {
      router_->SetStreamingMode(2);
    }
  };
  // A stream that ran dry for longer than the lead is placed afresh rather
  // than written where the device has already played; the gap it left is
  // reported as late output.
  bool replace = stream->position_ >= 0 && PinStreamFellBehind(stream);
  if (replace) stream->owner_->OnStatus(stream, kStatusOutputLate);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (replace || stream->position_ < 0) {
      if (renderPosition < 0) {
        // Placed at the next period. A stream that was never placed needs
        // the device to stream for a period first.
        if (!replace) askToStream();
        stream->position_ = -1;
        return AudioStreamRouter::kStaleKey;
      }
      PlacePinStream(stream, static_cast<ULONG>(renderPosition));
      replace = false;
    }
    ULONG position = static_cast<ULONG>(stream->position_);
    const LONG result = router_->RenderClientBuffers(static_cast<ULONG>(stream->key_), &position, stream->buffers_,
                                                     stream->frames_, stream->formatCode_,
                                                     stream->interleaved_ != 0 ? stream->channelCount_ : 0,
                                                     stream->firstChannel_);
    if (result == AudioStreamRouter::kStaleKey) {
      // A stale key: the device must stream for a period to place the stream.
      askToStream();
      return AudioStreamRouter::kStaleKey;
    }
    if (result == AudioStreamRouter::kTooEarly) {
      // No room yet: the offer stays pending for a later period.
      return AudioStreamRouter::kStaleKey;
    }
    if (result == AudioStreamRouter::kTooLate) {
      // The device already plays there (after an overload, or a stall of
      // the client): the gap is reported, and the data, not played yet, is
      // placed afresh at the render position instead of being dropped. A
      // stream kept at its own place would stay as far behind for good.
      stream->owner_->OnStatus(stream, kStatusOutputLate);
      replace = true;
      continue;
    }
    stream->queued_ += static_cast<LONG>(stream->frames_);
    stream->pending_ = 0;
    stream->position_ = static_cast<LONG>(position);
    return result;
  }
  // Too late even at the render position: tried again at the next period.
  stream->position_ = -1;
  return AudioStreamRouter::kStaleKey;
}

void AudioStreamManager::UnplacePinStreams() {
  QueuedLock list(&listLock_);
  for (PinAudioStream* pin = pinStreams_; pin != nullptr; pin = pin->next_) {
    pin->position_ = -1;
    pin->queued_ = 0;
  }
}

LONG AudioStreamManager::ProcessPinStream(PinAudioStream* stream) {
  // Everything is decided in one hold of the locks; the engine is asked
  // only after they are free (a first start, or a period to place the
  // stream in), and a stop may come meanwhile: from the pin's request being
  // cancelled on another thread, or from within the engine's call.
  bool first = false;
  bool wantsStreaming = false;
  LONG result = AudioStreamRouter::kStaleKey;
  {
    // The period takes the pending offer and reads the running flag under
    // listLock_.
    QueuedLock list(&listLock_);
    if (stream->pending_ != 0) {
      return E_FAIL;
    }
    {
      QueuedLock running(&runLock_);
      if (stream->running_ == 0) {
        stream->position_ = -1;
        stream->queued_ = -static_cast<LONG>(GetMinPeriodFrames());
        stream->running_ = 1;
        first = ++runningCount_ == 1;
      }
    }
    if (stream->queued_ < 1) {
      result = TransferPinData(stream, -1, &wantsStreaming);
    }
    if (result == AudioStreamRouter::kStaleKey) {
      stream->pending_ = 1;
    }
  }
  if (!first && !wantsStreaming) {
    return result;
  }
  // A stream stopped since (its stop took the offer back) leaves the engine
  // streaming for nothing when it was the last one: the request is followed
  // by a stop then.
  if (first) {
    RequestStreamingMode(1);
  }
  if (wantsStreaming) {
    RequestStreamingMode(2);
  }
  return result;
}

ULONG AudioStreamManager::SetSampleRateIndex(ULONG* key, ULONG rateIndex) {
  if (IsStreaming()) {
    return router_->GetSampleRate(key, nullptr);
  }
  return router_->SetSampleRateIndex(key, rateIndex);
}

ULONG AudioStreamManager::GetMinPeriodFrames() {
  ULONG rateIndex = 0;
  router_->GetSampleRate(nullptr, &rateIndex);
  QueuedLock lock(&configLock_);
  if (config_.minBufferFrames == nullptr || rateIndex >= config_.rateCount) {
    return GetMinBufferFrames();
  }
  return config_.minBufferFrames[rateIndex];
}

StreamConfiguration AudioStreamManager::Configuration() {
  QueuedLock lock(&configLock_);
  return config_;
}

LONG AudioStreamManager::RunningCount() {
  QueuedLock running(&runLock_);
  return runningCount_;
}

bool AudioStreamManager::IsStreaming() { return RunningCount() != 0; }

void AudioStreamManager::OnConfigurationChanged(const StreamConfiguration& config) {
  {
    QueuedLock lock(&configLock_);
    config_ = config;
  }
  QueuedLock list(&listLock_);
  for (PinAudioStream* pin = pinStreams_; pin != nullptr; pin = pin->next_) {
    if (pin->running_ != 0 && pin->key_ != static_cast<LONG>(config.key)) {
      pin->position_ = -1;
      pin->queued_ = 0;
      pin->owner_->OnFormatChanged(pin, config.key);
    }
  }
  for (ClientAudioStream* client = clientStreams_; client != nullptr; client = client->next_) {
    if (client->running_ != 0 && client->key_ != static_cast<LONG>(config.key)) {
      client->position_ = -1;
      client->owner_->OnFormatChanged(client, config.key);
    }
  }
}

void AudioStreamManager::NotifyRateChanged(ULONG key, ULONG rate) {
  if (sink_ != nullptr) {
    sink_->OnRateChanged(key, rate);
  }
}

void AudioStreamManager::NotifySettingsChanged(ULONG flag) {
  if (flag != kStreamingStarts) {
    // The router emptied its rings: the pin streams' places went with them.
    // Nothing is written at a stale place until a period places them again.
    UnplacePinStreams();
  }
  if (sink_ != nullptr) {
    sink_->OnStreamSettingsChanged(flag);
  }
}

bool AudioStreamManager::RenderOutputHalf(ClientAudioStream* stream, ULONG key) {
  LONG result = AudioStreamRouter::kStaleKey;
  if (stream->position_ >= 0 && stream->outputBuffers_ != nullptr) {
    ULONG position = static_cast<ULONG>(stream->position_);
    result = router_->RenderClientBuffers(key, &position, stream->outputBuffers_, stream->period_,
                                          stream->formatCode_, stream->interleaved_ != 0 ? stream->channelCount_ : 0,
                                          stream->firstChannel_);
    stream->position_ = static_cast<LONG>(position);
    if (result == 0) stream->mixed_ = router_->MarkMixedEnd(position);
    // Too late: the region is already playing. Moving on by a period keeps
    // the stream exactly as far behind as the device moves on in that time
    // (after a restart or an overload, for good): it is placed afresh at the
    // next period's render position instead.
    if (result == AudioStreamRouter::kTooLate) stream->position_ = -1;
  }
  stream->renderState_ = ClientAudioStream::kOutputRendered;
  return result < 0;
}

LONG AudioStreamManager::OnPeriod(ULONG key, const void* const* inputBuffers, ULONG frames, ULONG renderPosition,
                                  ULONG statusFlags) {
  if (!IsStreaming() || key != CurrentKey()) {
    return -1;
  }
  LONG result = static_cast<LONG>(router_->GetSampleRate(nullptr, nullptr));
  if ((statusFlags & AudioStreamRouter::kStatusRestarted) != 0) {
    restartedPeriods_.fetch_add(1, std::memory_order_relaxed);
  }
  QueuedLock list(&listLock_);

  for (PinAudioStream* pin = pinStreams_; pin != nullptr; pin = pin->next_) {
    if (pin->running_ == 0) {
      continue;
    }
    pin->queued_ -= static_cast<LONG>(frames);
    if (pin->key_ != static_cast<LONG>(key)) {
      pin->position_ = -1;
      pin->queued_ = 0;
      pin->owner_->OnFormatChanged(pin, key);
      continue;
    }
    if ((statusFlags & AudioStreamRouter::kStatusRestarted) != 0) {
      // The restart emptied the rings: whatever the stream wrote is gone,
      // and its place means nothing any more. It is placed afresh here.
      pin->restart_ = 1;
      pin->position_ = -1;
      pin->queued_ = 0;
    }
    if (pin->pending_ != 0) {
      if (pin->position_ < 0) {
        PlacePinStream(pin, renderPosition);
        result = 1;
      }
      if (pin->queued_ > 0) {
        result = std::min(result, pin->queued_);
      } else if (TransferPinData(pin, static_cast<LONG>(renderPosition)) != AudioStreamRouter::kStaleKey) {
        pin->owner_->OnPeriod(pin);
      }
    }
  }

  KLOCK_QUEUE_HANDLE running;
  for (ClientAudioStream* client = clientStreams_; client != nullptr; client = client->next_) {
    KeAcquireInStackQueuedSpinLock(&runLock_, &running);
    if (client->running_ == 0) {
      KeReleaseInStackQueuedSpinLock(&running);
      continue;
    }
    if (client->key_ != static_cast<LONG>(key)) {
      client->position_ = -1;
      KeReleaseInStackQueuedSpinLock(&running);
      // The owner may stop its stream from here.
      client->owner_->OnFormatChanged(client, key);
      continue;
    }
    const bool buffered = client->buffered_ != 0;
    ULONG told = statusFlags;
    if (buffered && (statusFlags & AudioStreamRouter::kStatusRestarted) != 0) {
      // The restart emptied the rings and began them again: the stream's
      // place and what it mixed are of the run before (kept, its output
      // would play that much later than the loop its owner was told of).
      // Its owner, told below, begins it again (RestartStream), and it is
      // placed afresh then, at the render position, as a stream that starts.
      // Until then it places nothing: output mixed meanwhile would still be
      // ahead of that place, summed with the new. Its capture goes on, so
      // that the owner's halves still switch up to its restart. What a
      // placed stream mixed ahead of the device went with the rings,
      // unplayed: its owner hears of that output as late.
      if (client->position_ >= 0) told |= kStatusOutputLate;
      client->position_ = -1;
      client->mixed_ = {};
      client->awaitingRestart_ = 1;
    }
    if (!(buffered && client->position_ < 0) || client->awaitingRestart_ != 0) {
      if (told != 0) {
        client->owner_->OnStatus(client, told);
      }
      if (buffered) {
        bool late = false;
        {
          QueuedLock lock(&client->lock_);
          const ULONG missing = client->IsFull() ? 0 : client->period_ - client->filled_;
          if (missing <= frames) {
            if (client->renderState_ == ClientAudioStream::kOutputReady) {
              late = RenderOutputHalf(client, key);
            } else if (client->renderState_ == ClientAudioStream::kNoOutput) {
              // The client did not deliver in time: its period is skipped.
              const ULONG capacity = router_->Capacity();
              if (capacity != 0 && client->position_ >= 0) {
                client->position_ = static_cast<LONG>(
                    (static_cast<ULONG64>(client->position_) + client->period_) % capacity);
              }
              late = true;
            }
          }
        }
        if (late) {
          lateClientPeriods_.fetch_add(1, std::memory_order_relaxed);
          client->owner_->OnStatus(client, kStatusOutputLate);
        }
      }
      client->WriteCapture(frames, inputBuffers, key);
      // Frames until this stream next needs a period: what its buffer still
      // misses, or, with a full buffer, the period less what already waits.
      // A period shortened below what is queued would give a negative
      // count, which the router would take as a failure and stop the
      // device: at least one frame.
      LONG needed = 0;
      {
        QueuedLock lock(&client->lock_);
        if (!client->IsFull()) {
          needed = static_cast<LONG>(client->period_ - client->filled_);
        } else {
          const ULONG queued = client->GetQueuedFramesLocked();
          needed = queued < client->period_ ? static_cast<LONG>(client->period_ - queued) : 1;
        }
      }
      result = std::min(result, std::max<LONG>(needed, 1));
    } else {
      // Placed afresh (at its start, or after a late period): never over
      // its own frames still to play, which a restart of the stream on a
      // device that kept streaming leaves ahead of the render position.
      // Mixing there again would sum them with the new ones.
      client->position_ = static_cast<LONG>(router_->PlaceAfterMixed(renderPosition, client->mixed_));
    }
    if (buffered) {
      bool late = false;
      {
        QueuedLock lock(&client->lock_);
        if (client->renderState_ == ClientAudioStream::kOutputReady) {
          late = RenderOutputHalf(client, key);
        } else if (client->renderState_ == ClientAudioStream::kNoOutput) {
          result = 1;
        }
      }
      if (late) {
        lateClientPeriods_.fetch_add(1, std::memory_order_relaxed);
        client->owner_->OnStatus(client, kStatusOutputLate);
      }
    }
    KeReleaseInStackQueuedSpinLock(&running);
  }
  return result;
}
