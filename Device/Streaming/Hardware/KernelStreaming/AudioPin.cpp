// What the capture and render pins share: allocation, the connection's wave
// format, the filter's pin lists, the reference clock, the format checks,
// the position property and the dispatch tables.
#include "AudioPin.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "AudioFilter.h"
#include "FilterContext.h"
#include "KsAdapter.h"
#include "PerfCounterTime.h"

namespace {

constexpr ULONGLONG kUnitsPerSecond = 10'000'000;  // 100-ns units

// An intersection's answer: the format and its extensible wave format, with
// a DirectSound buffer description between them for the DSOUND specifier.
constexpr ULONG kWaveFormatBytes = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
// The extra 8 bytes are the two ULONGs that WaveFormatOffset skips, so a format built by
// IntersectFormat can be read back by ReadWaveFormat.
constexpr ULONG kDsoundFormatBytes = kWaveFormatBytes + 8;
static_assert(kWaveFormatBytes == 104 && kDsoundFormatBytes == 112);

// Where the wave format starts in a format of this specifier: after the
// KSDATAFORMAT, and for DirectSound after the buffer description's flags
// and control words.
ULONG WaveFormatOffset(const KSDATAFORMAT& format) {
  // The wave format starts at byte 64 for the WAVEFORMATEX specifier and at byte 72 for
  // DirectSound.
  return sizeof(KSDATAFORMAT) + (format.Specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? 2 * sizeof(ULONG) : 0);
}

// Copies the wave format of `format` into *out, reading nothing beyond its
// FormatSize: 18 bytes for PCM and the S/PDIF pass-through tags, 40 for an
// extensible one that says it has them. The bytes copied, or 0 when the
// format holds no wave format the pins know.
ULONG ReadWaveFormat(const KSDATAFORMAT* format, WAVEFORMATEXTENSIBLE* out) {
  *out = {};
  if (format->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX && format->Specifier != KSDATAFORMAT_SPECIFIER_DSOUND) {
    return 0;
  }
  const ULONG offset = WaveFormatOffset(*format);
  // The fixed 18 bytes must lie inside FormatSize before they are copied: at least 82 bytes in
  // all, or 90 for DirectSound.
  if (format->FormatSize < offset + sizeof(WAVEFORMATEX)) return 0;
  const auto* bytes = reinterpret_cast<const UCHAR*>(format) + offset;
  std::memcpy(&out->Format, bytes, sizeof(WAVEFORMATEX));
  switch (out->Format.wFormatTag) {
    case WAVE_FORMAT_PCM:
    case 0x0092:  // Dolby AC-3 over S/PDIF
    case 0x0164:  // WMA Pro over S/PDIF
      return sizeof(WAVEFORMATEX);
    case WAVE_FORMAT_EXTENSIBLE:
      // An extensible format must pass two tests: cbSize claims at least 22 extra bytes (40 - 18),
      // and FormatSize really covers them. A cbSize that claims more than the buffer holds is thus
      // refused rather than read.
      if (out->Format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) ||
          format->FormatSize < offset + sizeof(WAVEFORMATEXTENSIBLE)) {
        return 0;
      }
      std::memcpy(out, bytes, sizeof(WAVEFORMATEXTENSIBLE));
      return sizeof(WAVEFORMATEXTENSIBLE);
    default:
      return 0;
  }
}

// A PCM wave format whose fields agree with each other: channels, 16- or
// 32-bit containers (the device has no packed 24-bit path), the block of
// one sample per channel and the byte rate of that block.
bool IsConsistentPcm(const WAVEFORMATEXTENSIBLE& wave, ULONG bytes) {
  // For 48000 Hz stereo in 16 bits the block must be 2 * 2 = 4 bytes and the byte rate 4 * 48000 =
  // 192000.
  const WAVEFORMATEX& f = wave.Format;
  if (f.nChannels == 0 || (f.wBitsPerSample != 16 && f.wBitsPerSample != 32)) return false;
  if (f.nBlockAlign != f.nChannels * (f.wBitsPerSample / 8)) return false;
  // The product is taken in 64 bits, so a huge sample rate cannot wrap around to match a small
  // byte rate.
  if (f.nAvgBytesPerSec != ULONGLONG{f.nBlockAlign} * f.nSamplesPerSec) return false;
  if (f.wFormatTag == WAVE_FORMAT_PCM) return true;
  // The byte count proves that the extensible part was really read; otherwise SubFormat and the
  // valid bits would only be the zeros ReadWaveFormat starts from.
  return f.wFormatTag == WAVE_FORMAT_EXTENSIBLE && bytes == sizeof(WAVEFORMATEXTENSIBLE) &&
         wave.SubFormat == KSDATAFORMAT_SUBTYPE_PCM && wave.Samples.wValidBitsPerSample <= f.wBitsPerSample;
}

// The object bag's free callback. It needs the typed delete so that the destructor runs and the
// block returns to the pool under its own tag.
void FreeAudioPin(PVOID pin) { delete static_cast<AudioPin*>(pin); }

}  // namespace

// --- Allocation and set-up ---------------------------------------------------

void* AudioPin::operator new(size_t size) noexcept {
  // Being noexcept, a failed allocation makes the new expression yield null without running the
  // constructor; Register turns that null into a status.
  void* block = ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag);
  if (block != nullptr) std::memset(block, 0, size);
  return block;
}

void AudioPin::operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePoolWithTag(block, kTag);
}

AudioPin::AudioPin(PKSPIN pin) : pin_(pin) { KeInitializeSpinLock(&lock_); }

// Frees the wave format only. The list node and the reference clock are given back by Detach and
// ReleaseClock, which work through the filter and the clock interface.
AudioPin::~AudioPin() {
  if (waveFormat_ != nullptr) ExFreePoolWithTag(waveFormat_, kWaveFormatTag);
}

// Takes ownership of `self` whatever the outcome: the pin's bag owns it on success, and it is
// deleted on failure. The caller must not use the pointer after an error.
NTSTATUS AudioPin::Register(AudioPin* self, PKSPIN pin) {
  if (self == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The bag may only be changed while the filter control mutex is held.
  KsAcquireControl(pin);
  const NTSTATUS status = KsAddItemToObjectBag(pin->Bag, self, &FreeAudioPin);
  KsReleaseControl(pin);
  if (!NT_SUCCESS(status)) {
    delete self;
    return status;
  }
  // Set only once the bag owns the object, so a failed registration never leaves the context
  // pointing at freed memory.
  pin->Context = self;
  return STATUS_SUCCESS;
}

KsAdapter* AudioPin::Adapter() const { return AdapterOf(pin_); }

bool AudioPin::IsDeviceReady(KsAdapter* adapter) {
  // Needs exactly Started, while DeviceGone asks for a state beyond it. A device in a state below
  // Started is therefore neither ready nor gone.
  return adapter != nullptr && adapter->IsDeviceStarted() && !adapter->IsRebuildPending() &&
         adapter->RunState() == Started;
}

bool AudioPin::DeviceGone() const {
  KsAdapter* adapter = Adapter();
  return adapter == nullptr || adapter->RunState() > Started;
}

AudioFilterContext* AudioPin::FilterContext() const {
  PKSFILTER filter = KsPinGetParentFilter(pin_);
  return filter != nullptr ? static_cast<AudioFilterContext*>(filter->Context) : nullptr;
}

NTSTATUS AudioPin::CopyWaveFormat() {
  WAVEFORMATEXTENSIBLE wave;
  // Also the check for a missing connection format; nothing has been allocated or replaced at this
  // point.
  if (pin_->ConnectionFormat == nullptr || ReadWaveFormat(pin_->ConnectionFormat, &wave) == 0) return STATUS_NO_MATCH;
  auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WAVEFORMATEXTENSIBLE), kWaveFormatTag));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *copy = wave;
  // The old format is freed only after the new copy exists, so running out of memory leaves the
  // pin with the format it had.
  if (waveFormat_ != nullptr) ExFreePoolWithTag(waveFormat_, kWaveFormatTag);
  waveFormat_ = copy;
  return STATUS_SUCCESS;
}

// Puts the pin on its filter's list for its direction and takes the channel span from the
// factory's spec. On failure the lists and openPins are untouched and node_ is not set, so a later
// Detach does nothing.
NTSTATUS AudioPin::Attach() {
  AudioFilterContext* filter = FilterContext();
  PKSFILTERFACTORY factory = KsFilterGetParentFilterFactory(KsPinGetParentFilter(pin_));
  if (filter == nullptr || factory == nullptr || factory->Context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  const AudioFilterSpec& spec = static_cast<AudioFilterFactoryContext*>(factory->Context)->spec;
  firstChannel_ = spec.firstChannel;
  channelCount_ = spec.channelCount;
  // Allocated before the spin lock is taken, so the only work under the lock is linking, and no
  // failure has to be undone there.
  auto* node = static_cast<AudioPinNode*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(AudioPinNode), kTag));
  if (node == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  node->pin = this;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&filter->pinLock, &lock);
  // A reference to the list head itself, so the assignment below makes the new node the head.
  AudioPinNode*& list = IsCapture() ? filter->capturePins : filter->renderPins;
  node->next = list;
  list = node;
  ++filter->openPins;
  KeReleaseInStackQueuedSpinLock(&lock);
  node_ = node;
  return STATUS_SUCCESS;
}

void AudioPin::Detach() {
  AudioFilterContext* filter = FilterContext();
  // A null node_ means not attached. This keeps a second Detach, or one after a failed Attach,
  // from lowering openPins again.
  if (filter == nullptr || node_ == nullptr) return;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&filter->pinLock, &lock);
  // Walks the addresses of the links rather than the nodes, so removing the head is no special
  // case: with A, B, C and node_ at B, the link inside A is made to point to C.
  for (AudioPinNode** link = IsCapture() ? &filter->capturePins : &filter->renderPins; *link != nullptr;
       link = &(*link)->next) {
    if (*link == node_) {
      *link = node_->next;
      break;
    }
  }
  --filter->openPins;
  KeReleaseInStackQueuedSpinLock(&lock);
  // Freed after the lock is dropped; once unlinked, no walk of the list under pinLock can reach
  // it.
  ExFreePoolWithTag(node_, kTag);
  node_ = nullptr;
}

void AudioPin::TakeClock() {
  // Takes at most one reference, however often it is called. Having no clock is not an error: the
  // pointer stays null and ClockTime answers 0.
  if (clock_ == nullptr && !NT_SUCCESS(KsPinGetReferenceClockInterface(pin_, &clock_))) clock_ = nullptr;
}

void AudioPin::ReleaseClock() {
  if (clock_ != nullptr) clock_->Release();
  clock_ = nullptr;
}

LONGLONG AudioPin::ClockTime() { return clock_ != nullptr ? clock_->GetTime() : 0; }

void AudioPin::DeleteClones(NTSTATUS status) {
  // Asks for the first clone anew each time, because the one just handled is deleted and cannot be
  // used to step on.
  while (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin_)) {
    // The code must be set before the deletion, which may drop the last reference to the frame and
    // let its IRP complete.
    if (!NT_SUCCESS(status)) KsStreamPointerSetStatusCode(clone, status);
    KsStreamPointerDelete(clone);
  }
}

bool AudioPin::EnterProcessing() {
  // The count is raised before the state is read, while ChangeState lowers the state before
  // WaitForProcessing reads the count. Whichever comes first, either this call sees the new state
  // and backs out, or the waiter sees the count. Swapping the two steps would let processing slip
  // past a stop. After true, the count stays raised until the processing ends.
  InterlockedIncrement(&processing_);
  // Exchanging RUN for RUN changes nothing; it serves as an atomic read with a full barrier.
  if (InterlockedCompareExchange(&deviceState_, KSSTATE_RUN, KSSTATE_RUN) == KSSTATE_RUN) return true;
  InterlockedDecrement(&processing_);
  return false;
}

void AudioPin::WaitForProcessing() {
  PAGED_CODE();
  // Polls without a time limit, so it must not be called from work that is itself counted in
  // processing_, which would wait for itself.
  while (InterlockedCompareExchange(&processing_, 0, 0) != 0) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000;  // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
}

bool AudioPin::HasClone(PKSSTREAM_POINTER clone) const {
  // Compares addresses only and never reads through `clone`, so the caller may ask about a pointer
  // whose clone may already be deleted.
  for (PKSSTREAM_POINTER c = KsPinGetFirstCloneStreamPointer(pin_); c != nullptr; c = KsStreamPointerGetNextClone(c)) {
    if (c == clone) return true;
  }
  return false;
}

// --- Formats -----------------------------------------------------------------

NTSTATUS AudioPin::CheckFormat(PKSPIN pin, const KSDATAFORMAT* format, const KSDATARANGE* range) {
  KsAdapter* adapter = AdapterOf(pin);
  if (!IsDeviceReady(adapter)) return STATUS_INSUFFICIENT_RESOURCES;
  UsbAudioDevice* device = adapter->Device();
  // While this flag is set, every format is refused, PCM and pass-through alike.
  if (device->GetOptionFlag()) return STATUS_NO_MATCH;
  WAVEFORMATEXTENSIBLE wave;
  const ULONG bytes = ReadWaveFormat(format, &wave);
  // The range must be large enough for the audio fields before it is cast and read as
  // KSDATARANGE_AUDIO below.
  if (bytes == 0 || range == nullptr || range->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
      format->MajorFormat != KSDATAFORMAT_TYPE_AUDIO) {
    return STATUS_NO_MATCH;
  }
  const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
  const WAVEFORMATEX& f = wave.Format;

  if (format->SubFormat == KSDATAFORMAT_SUBTYPE_PCM && format->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) {
    if (!IsConsistentPcm(wave, bytes)) return STATUS_NO_MATCH;
    if (f.wBitsPerSample < audio->MinimumBitsPerSample || f.wBitsPerSample > audio->MaximumBitsPerSample ||
        f.nSamplesPerSec < audio->MinimumSampleFrequency || f.nSamplesPerSec > audio->MaximumSampleFrequency) {
      return STATUS_NO_MATCH;
    }
    // Stereo is taken on every range, other counts only when they equal the range's maximum: a
    // range of 8 channels takes 2 or 8, but not 6.
    if (f.nChannels != 2 && f.nChannels != audio->MaximumChannels) return STATUS_NO_MATCH;
    return device->IsSampleRateSupported(f.nSamplesPerSec) ? STATUS_SUCCESS : STATUS_NO_MATCH;
  }

  // Compressed pass-through over S/PDIF: 16-bit words in stereo frames, on a
  // render pin, and only while nothing else streams.
  const bool passThrough = format->SubFormat == KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF ||
                           format->SubFormat == KSDATAFORMAT_SUBTYPE_WMA_SPDIF;
  // KSPIN_DATAFLOW_IN is data flowing into the filter, hence a render pin. The block of 4 is two
  // 16-bit words, which at 48000 Hz makes 192000 bytes per second.
  if (passThrough && pin->DataFlow == KSPIN_DATAFLOW_IN && f.nBlockAlign == 4 && f.wBitsPerSample == 16 &&
      f.nChannels == 2 && f.nAvgBytesPerSec == ULONGLONG{f.nBlockAlign} * f.nSamplesPerSec &&
      !adapter->IsAsioStreamRunning() && !adapter->AnyAudioPinRunning()) {
    return STATUS_SUCCESS;
  }
  return STATUS_NO_MATCH;
}

NTSTATUS AudioPin::SetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, const KSDATARANGE* range) {
  PAGED_CODE();
  const NTSTATUS status = CheckFormat(pin, pin->ConnectionFormat, range);
  // Kernel streaming passes no old format when the pin is being created. The format is then only
  // checked, and its copy is left to CopyWaveFormat later.
  if (!NT_SUCCESS(status) || oldFormat == nullptr) return status;
  auto* self = Of(pin);
  if (self == nullptr) return STATUS_SUCCESS;
  // A pin in any other state keeps its present copy, which is replaced only at a stop.
  if (pin->DeviceState != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
  return self->CopyWaveFormat();
}

// --- Position ------------------------------------------------------------------

KSAUDIO_POSITION AudioPin::Position() {
  KLOCK_QUEUE_HANDLE lock;
  // The offsets and their time are read under one lock, so that the elapsed time below belongs to
  // these offsets.
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  KSAUDIO_POSITION position = position_;
  const ULONGLONG since = positionTime_;
  KeReleaseInStackQueuedSpinLock(&lock);
  // A capture pin whose device went away goes on moving at its byte rate, up
  // to what was queued.
  if (IsCapture() && DeviceGone() && waveFormat_ != nullptr) {
    const ULONGLONG now = PerformanceCounter100ns();
    // A time not later than the stored one counts as no time passed, instead of wrapping to a huge
    // unsigned value.
    const ULONGLONG elapsed = now > since ? now - since : 0;
    const ULONGLONG rate = waveFormat_->Format.nAvgBytesPerSec;
    // Whole seconds and the remainder are scaled separately to keep the products small. With
    // 15,000,000 units at 192000 bytes per second: 1 * 192000 + 5,000,000 * 192000 / 10,000,000 =
    // 288000 bytes.
    const ULONGLONG more = elapsed / kUnitsPerSecond * rate + elapsed % kUnitsPerSecond * rate / kUnitsPerSecond;
    const ULONGLONG room = position.WriteOffset > position.PlayOffset ? position.WriteOffset - position.PlayOffset : 0;
    // Moves the local copy only. position_ keeps its base, so repeated calls do not add the same
    // time twice.
    position.PlayOffset += std::min(more, room);
  }
  return position;
}

NTSTATUS AudioPin::StorePosition(const KSAUDIO_POSITION& position) {
  // Without a usable format the block is 1, which makes the rounding below a no-op and avoids
  // dividing by zero.
  const ULONG block = waveFormat_ != nullptr && waveFormat_->Format.nBlockAlign != 0 ? waveFormat_->Format.nBlockAlign : 1;
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  positionTime_ = PerformanceCounter100ns();
  position_.PlayOffset = position.PlayOffset;
  // Rounded down to whole blocks: with a block of 4, an offset of 1003 is stored as 1000. The play
  // offset is stored as given.
  position_.WriteOffset = position.WriteOffset - position.WriteOffset % block;
  KeReleaseInStackQueuedSpinLock(&lock);
  return STATUS_SUCCESS;
}

// Moves only the time from which Position counts on; the offsets stay as they are.
void AudioPin::RecordPeriodTime() { positionTime_ = PerformanceCounter100ns(); }

void AudioPin::ResetPosition() {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  // positionTime_ can stay, since with both offsets at 0 Position finds no room to move into.
  position_ = {};
  KeReleaseInStackQueuedSpinLock(&lock);
}

NTSTATUS AudioPin::GetPosition(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  // The context stays null until Register succeeds, so a request before that is refused here.
  if (pin == nullptr || pin->Context == nullptr) return STATUS_INVALID_PARAMETER_1;
  const KSAUDIO_POSITION position = Of(pin)->Position();
  std::memcpy(data, &position, sizeof(position));
  // Tells the I/O manager how many bytes to hand back to the caller.
  irp->IoStatus.Information = sizeof(position);
  return STATUS_SUCCESS;
}

NTSTATUS AudioPin::SetPosition(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  if (pin == nullptr || pin->Context == nullptr) return STATUS_INVALID_PARAMETER_1;
  KSAUDIO_POSITION position;
  std::memcpy(&position, data, sizeof(position));
  return Of(pin)->StorePosition(position);
}

// --- Tables --------------------------------------------------------------------

const KSAUTOMATION_TABLE& AudioPin::Automation() {
  // MinData makes kernel streaming refuse shorter buffers, which is why both handlers copy a whole
  // KSAUDIO_POSITION without checking a length. The tables are static because they are referred to
  // by address after this function returns.
  static const KSPROPERTY_ITEM items[] = {
      {.PropertyId = KSPROPERTY_AUDIO_POSITION, .GetPropertyHandler = &AudioPin::GetPosition,
       .MinProperty = sizeof(KSPROPERTY), .MinData = sizeof(KSAUDIO_POSITION),
       .SetPropertyHandler = &AudioPin::SetPosition},
  };
  static const KSPROPERTY_SET sets[] = {
      {.Set = &KSPROPSETID_Audio, .PropertiesCount = std::size(items), .PropertyItem = items},
  };
  static const KSAUTOMATION_TABLE table = {
      .PropertySetsCount = std::size(sets),
      .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
      .PropertySets = sets,
  };
  return table;
}

const KSPIN_DISPATCH& AudioPin::Dispatch(bool capture) {
  // The two tables differ only in Create, Close and Process; reset, format and state changes go
  // through the same AudioPin functions.
  static const KSPIN_DISPATCH captureDispatch = {
      .Create = &CaptureAudioPin::Create,
      .Close = &CaptureAudioPin::Close,
      .Process = &CaptureAudioPin::Process,
      .Reset = &AudioPin::Reset,
      .SetDataFormat = &AudioPin::SetDataFormatDispatch,
      .SetDeviceState = &AudioPin::SetState,
  };
  static const KSPIN_DISPATCH renderDispatch = {
      .Create = &RenderAudioPin::Create,
      .Close = &RenderAudioPin::Close,
      .Process = &RenderAudioPin::Process,
      .Reset = &AudioPin::Reset,
      .SetDataFormat = &AudioPin::SetDataFormatDispatch,
      .SetDeviceState = &AudioPin::SetState,
  };
  return capture ? captureDispatch : renderDispatch;
}

NTSTATUS AudioPin::SetDataFormatDispatch(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM,
                                         const KSDATARANGE* range, const KSATTRIBUTE_LIST*) {
  return SetDataFormat(pin, oldFormat, range);
}

NTSTATUS AudioPin::SetState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  return Of(pin)->ChangeState(to, from);
}

NTSTATUS AudioPin::ChangeState(KSSTATE to, KSSTATE from) {
  PAGED_CODE();
  // The states rise from STOP through ACQUIRE and PAUSE to RUN, so a smaller value is a step down.
  // The lower state is published first to turn new processing away, then processing already under
  // way is waited out, so that Pause and Stop run with none active.
  if (to < from) {
    InterlockedExchange(&deviceState_, to);
    WaitForProcessing();
  }
  NTSTATUS status = STATUS_SUCCESS;
  switch (to) {
    case KSSTATE_ACQUIRE:
      // Acquires only on the way up; coming down from PAUSE there is nothing to do.
      if (from == KSSTATE_STOP) status = Acquire();
      break;
    case KSSTATE_PAUSE:
      if (from == KSSTATE_RUN) status = Pause();
      break;
    case KSSTATE_RUN:
      // Published before Run, since processing that starts while Run is still working would
      // otherwise be turned away by EnterProcessing.
      InterlockedExchange(&deviceState_, to);
      status = Run();
      break;
    case KSSTATE_STOP:
      // Leaves `status` alone, so a stop reports success. The position is reset and the clock
      // released only after Stop has returned.
      Stop();
      ResetPosition();
      ReleaseClock();
      RemoveStream();
      break;
  }
  // A failed change goes back to the old state: when Run fails on the way from PAUSE, deviceState_
  // returns to PAUSE and EnterProcessing refuses again.
  InterlockedExchange(&deviceState_, NT_SUCCESS(status) ? to : from);
  return status;
}

// Kernel streaming flushes the queue itself; the clones on flushed frames
// go through their cancel callbacks. Nothing else is kept per frame.
void AudioPin::Reset(PKSPIN) {}

// --- Format intersection ------------------------------------------------------

// The format a streaming pin accepts within the caller's range; the pins'
// intersect handler, PASSIVE_LEVEL.
NTSTATUS AudioPin::IntersectFormat(PVOID context, PIRP, PKSP_PIN, PKSDATARANGE callerRange,
                                   PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize) {
  auto* filter = static_cast<PKSFILTER>(context);
  ULONG needed;
  // A range without a specifier asks for no wave format; the answer is the caller's own 64-byte
  // range header, copied back.
  if (callerRange->Specifier == KSDATAFORMAT_SPECIFIER_NONE) {
    needed = sizeof(KSDATARANGE);
  } else if (callerRange->MajorFormat == KSDATAFORMAT_TYPE_AUDIO && callerRange->SubFormat == KSDATAFORMAT_SUBTYPE_PCM) {
    needed = callerRange->Specifier == KSDATAFORMAT_SPECIFIER_DSOUND ? kDsoundFormatBytes : kWaveFormatBytes;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  *dataSize = needed;
  // An empty buffer is a size query: *dataSize already holds the bytes needed, and this status
  // tells the caller to come back with a buffer.
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < needed) return STATUS_BUFFER_TOO_SMALL;
  if (needed == sizeof(KSDATARANGE)) {
    std::memcpy(data, callerRange, sizeof(KSDATARANGE));
    return STATUS_SUCCESS;
  }
  KsAdapter* adapter = filter != nullptr ? AdapterOf(filter) : nullptr;
  if (adapter == nullptr || adapter->Device() == nullptr) return STATUS_NO_MATCH;
  // Both ranges must carry the audio fields before they are read.
  if (callerRange->FormatSize < sizeof(KSDATARANGE_AUDIO) || descriptorRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return STATUS_NO_MATCH;
  }
  const auto* caller = reinterpret_cast<const KSDATARANGE_AUDIO*>(callerRange);
  const auto* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(descriptorRange);
  UsbAudioDevice* device = adapter->Device();

  const ULONG low = std::max(caller->MinimumSampleFrequency, mine->MinimumSampleFrequency);
  const ULONG high = std::min(caller->MaximumSampleFrequency, mine->MaximumSampleFrequency);
  ULONG rate = device->GetCurrentSampleRate();
  if (adapter->IsSampleRateLocked()) {
    // With a locked rate the current one is the only possible answer, so it is not clamped, only
    // tested against the caller's limits.
    if (rate < caller->MinimumSampleFrequency || rate > caller->MaximumSampleFrequency) return STATUS_NO_MATCH;
  } else {
    // Must come before the clamp, whose result is undefined when low exceeds high.
    if (low > high) return STATUS_NO_MATCH;
    // Stays as near the current rate as the ranges allow: at 48000 Hz, a caller limited to 44100
    // gets 44100, provided the device supports it.
    rate = std::clamp(rate, low, high);
    if (!device->IsSampleRateSupported(rate)) return STATUS_NO_MATCH;
  }

  const ULONG smaller = std::min(caller->MaximumChannels, mine->MaximumChannels);
  // Stereo when the smaller maximum is 2, else the pin's full count: a pin of 8 channels against a
  // caller with no practical limit gives 8.
  const ULONG channels = smaller == 2 ? 2 : mine->MaximumChannels;
  // Mask 3 is front left and front right; 0 assigns the channels to no speakers.
  const ULONG mask = smaller == 2 ? 3 : 0;
  // nChannels is a 16-bit field, so a larger count would be cut off by the cast below.
  if (channels == 0 || channels > 0xFFFF) return STATUS_NO_MATCH;
  // Only the two container sizes are offered. A caller whose maximum is 24 bits leads to 32 here
  // and is then refused by the next test, as 32 exceeds 24.
  const ULONG bits = std::min(caller->MaximumBitsPerSample, mine->MaximumBitsPerSample) <= 16 ? 16 : 32;
  if (bits < caller->MinimumBitsPerSample || bits > caller->MaximumBitsPerSample ||
      bits < mine->MinimumBitsPerSample || bits > mine->MaximumBitsPerSample) {
    return STATUS_NO_MATCH;
  }
  // Bytes for one sample of each channel: 32 * 8 / 8 = 32 for eight channels in 32 bits.
  const ULONG blockAlign = bits * channels / 8;
  if (blockAlign > 0xFFFF) return STATUS_NO_MATCH;

  auto* out = static_cast<UCHAR*>(data);
  KSDATAFORMAT format = {needed, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM, callerRange->Specifier};
  std::memcpy(out, &format, sizeof(format));
  ULONG at = sizeof(format);
  if (needed == kDsoundFormatBytes) {
    const ULONG description[2] = {0, 0};  // DirectSound buffer flags and control
    std::memcpy(out + at, description, sizeof(description));
    at += sizeof(description);
  }
  WAVEFORMATEXTENSIBLE wave{};
  // The closing 22 is cbSize, the 40 bytes of the extensible format less the 18 of the basic one,
  // the least that ReadWaveFormat accepts for this tag.
  wave.Format = {WAVE_FORMAT_EXTENSIBLE, static_cast<USHORT>(channels), rate, rate * blockAlign,
                 static_cast<USHORT>(blockAlign), static_cast<USHORT>(bits), 22};
  // A 32-bit container carries 24 valid bits, which keeps within the limit IsConsistentPcm sets
  // when the format comes back with a connection.
  wave.Samples.wValidBitsPerSample = bits == 16 ? 16 : 24;
  wave.dwChannelMask = mask;
  wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  std::memcpy(out + at, &wave, sizeof(wave));
  return STATUS_SUCCESS;
}
