#include "MidiPin.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "KernelLocks.h"
#include "KsAdapter.h"
#include "FilterContext.h"
#include "MidiFilter.h"
#include "PerfCounterTime.h"

namespace {

constexpr ULONG kMusicHeader = sizeof(KSMUSICFORMAT);
constexpr ULONG kDirectMusicHeader = sizeof(DMUS_EVENTHEADER);
constexpr ULONG kByteLimit = 256;
constexpr ULONG kOldByteLimit = 4;
constexpr ULONG kOldDataUsed = 20;  // a byte-stream frame's size before 0x06000000
constexpr ULONG kDirectMusicLimit = 44;
constexpr ULONG kByteStreamFramesPerPass = 8;
constexpr LONGLONG k100nsPerMs = 10000;

static_assert(kMusicHeader == 8);

// Adds without signed overflow: times come from the caller's frames.
LONGLONG AddTime(LONGLONG base, LONGLONG delta) {
  return static_cast<LONGLONG>(static_cast<ULONGLONG>(base) + static_cast<ULONGLONG>(delta));
}

struct FillWork {
  PIO_WORKITEM item;
  MidiPin* pin;
};

// A render frame whose IRP is cancelled keeps the clones of the events the
// stream still refers to: the frame completes once the stream gives them back.
void KeepRenderClone(PKSSTREAM_POINTER) {}

std::atomic<MidiPin::TestHook> testHook{nullptr};

void ReachTestPoint(MidiPin::TestPoint point, MidiPin* pin) {
  if (MidiPin::TestHook hook = testHook.load(std::memory_order_acquire); hook != nullptr) hook(point, pin);
}

// PASSIVE_LEVEL. Waits, a millisecond at a time, until nothing counted in
// `count` is under way; a test hears of a wait once, when it begins.
void WaitUntilNone(const std::atomic<LONG>& count, MidiPin* pin) {
  for (bool told = false; count.load() > 0; told = true) {
    if (!told) ReachTestPoint(MidiPin::TestPoint::kStateChangeWaits, pin);
    LARGE_INTEGER interval;
    interval.QuadPart = -k100nsPerMs;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
}

}  // namespace

void MidiPin::SetTestHook(TestHook hook) { testHook.store(hook, std::memory_order_release); }

// Counts a Process under way for as long as it runs.
class MidiPin::ProcessUse {
 public:
  explicit ProcessUse(MidiPin* pin) : pin_(pin) { pin_->processing_.fetch_add(1); }
  ~ProcessUse() { pin_->processing_.fetch_sub(1); }
  ProcessUse(const ProcessUse&) = delete;
  ProcessUse& operator=(const ProcessUse&) = delete;
  // Whether the Process may use the stream; read after the count went up,
  // so that a state change that closed it waits for this Process or is seen.
  bool Open() const { return pin_->processOpen_.load(); }

 private:
  MidiPin* pin_;
};

void MidiPin::CloseProcessing() {
  PAGED_CODE();
  processOpen_ = false;
  WaitUntilNone(processing_, this);
}

const KSPIN_DISPATCH MidiPin::kCaptureDispatch = {
    .Create = &MidiPin::CreateCapture,
    .Close = &MidiPin::Close,
    .Process = &MidiPin::ProcessCapture,
    .SetDataFormat = &MidiPin::SetDataFormat,
    .SetDeviceState = &MidiPin::SetCaptureState,
};
const KSPIN_DISPATCH MidiPin::kRenderDispatch = {
    .Create = &MidiPin::CreateRender,
    .Close = &MidiPin::Close,
    .Process = &MidiPin::ProcessRender,
    .SetDataFormat = &MidiPin::SetDataFormat,
    .SetDeviceState = &MidiPin::SetRenderState,
};

MidiPin::MidiPin(PKSPIN pin, KsAdapter* adapter, MidiFilterContext* filter, bool capture, Format format, ULONG port)
    : pin_(pin), adapter_(adapter), filter_(filter), capture_(capture), format_(format), port_(port) {
  KeInitializeSpinLock(&cloneLock_);
  systemVersion_ = adapter->GetSystemVersion();
  if (format == kDirectMusic) {
    byteLimit_ = kDirectMusicLimit;
    framesPerPass_ = 1;
  } else {
    byteLimit_ = systemVersion_ >= 0x06000000 ? kByteLimit : kOldByteLimit;
    framesPerPass_ = kByteStreamFramesPerPass;
  }
}

MidiPin::~MidiPin() {
  // A pin closes stopped; a stream left over (a failed step down) goes now,
  // once no fill reads it.
  stopping_ = true;
  WaitForFills();
  MidiPortManager* ports = adapter_->MidiPorts();
  if (MidiInPortStream* s = input_.exchange(nullptr); s != nullptr && ports != nullptr) ports->DestroyInputStream(s);
  if (MidiOutPortStream* s = output_.exchange(nullptr); s != nullptr && ports != nullptr) ports->DestroyOutputStream(s);
  DeleteClones(STATUS_CANCELLED);
  if (clock_ != nullptr) clock_->Release();
}

void MidiPin::Free(PVOID pin) {
  auto* self = static_cast<MidiPin*>(pin);
  self->~MidiPin();
  ExFreePool(self);
}

bool MidiPin::DeviceGone() const { return adapter_ == nullptr || adapter_->RunState() != Started; }

bool MidiPin::HasStream() const { return capture_ ? input_.load() != nullptr : output_.load() != nullptr; }

bool MidiPin::IsRunning() {
  if (capture_) {
    MidiInPortStream* s = input_.load();
    return s != nullptr && s->IsRunning();
  }
  MidiOutPortStream* s = output_.load();
  return s != nullptr && s->IsRunning();
}

// --- Creation and formats -----------------------------------------------------

NTSTATUS MidiPin::Create(PKSPIN pin, PIRP, bool capture) {
  PAGED_CODE();
  PKSFILTER filter = KsPinGetParentFilter(pin);
  auto* context = filter != nullptr ? static_cast<MidiFilterContext*>(filter->Context) : nullptr;
  KsAdapter* adapter = AdapterOf(pin);
  if (context == nullptr || adapter == nullptr || !adapter->IsDeviceStarted() || adapter->RunState() != Started ||
      adapter->MidiPorts() == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const LONG port = capture ? context->inputPort : context->outputPort;
  if (port < 0) return STATUS_INSUFFICIENT_RESOURCES;
  const Format format =
      pin->ConnectionFormat->SubFormat == KSDATAFORMAT_SUBTYPE_DIRECTMUSIC ? kDirectMusic : kByteStream;
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MidiPin), KsAdapter::kTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto* self = new (memory) MidiPin(pin, adapter, context, capture, format, static_cast<ULONG>(port));
  KsAcquireControl(pin);
  const NTSTATUS status = KsAddItemToObjectBag(pin->Bag, self, &MidiPin::Free);
  KsReleaseControl(pin);
  if (!NT_SUCCESS(status)) {
    Free(self);
    return status;
  }
  pin->Context = self;
  {
    QueuedLock hold(&context->pinLock);
    MidiPin** list = capture ? &context->capturePins : &context->renderPins;
    self->next_ = *list;
    *list = self;
    ++context->openPins;
  }
  if (!capture) adapter->Device()->RequestStreaming(1);
  return STATUS_SUCCESS;
}

NTSTATUS MidiPin::Close(PKSPIN pin, PIRP) {
  PAGED_CODE();
  MidiPin* self = From(pin);
  if (self == nullptr) return STATUS_SUCCESS;
  QueuedLock hold(&self->filter_->pinLock);
  for (MidiPin** link = self->capture_ ? &self->filter_->capturePins : &self->filter_->renderPins; *link != nullptr;
       link = &(*link)->next_) {
    if (*link == self) {
      *link = self->next_;
      --self->filter_->openPins;
      break;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS MidiPin::SetDataFormat(PKSPIN pin, PKSDATAFORMAT, PKSMULTIPLE_ITEM, const KSDATARANGE*,
                                const KSATTRIBUTE_LIST*) {
  const GUID& sub = pin->ConnectionFormat->SubFormat;
  return sub == KSDATAFORMAT_SUBTYPE_MIDI || sub == KSDATAFORMAT_SUBTYPE_DIRECTMUSIC ? STATUS_SUCCESS
                                                                                     : STATUS_NO_MATCH;
}

NTSTATUS MidiPin::IntersectFormat(PVOID, PIRP, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE, ULONG bufferSize,
                                  PVOID data, PULONG dataSize) {
  if (callerRange->Specifier != KSDATAFORMAT_SPECIFIER_NONE && callerRange->MajorFormat != KSDATAFORMAT_TYPE_MUSIC) {
    return STATUS_INVALID_PARAMETER;
  }
  *dataSize = sizeof(KSDATAFORMAT);
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < sizeof(KSDATAFORMAT)) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT format;
  std::memcpy(&format, callerRange, sizeof(format));
  format.FormatSize = sizeof(KSDATAFORMAT);  // only these bytes are given
  std::memcpy(data, &format, sizeof(format));
  return STATUS_SUCCESS;
}

// --- Clones --------------------------------------------------------------------

void MidiPin::DeleteClones(NTSTATUS status) {
  for (;;) {
    QueuedLock hold(&cloneLock_);
    PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin_);
    if (clone == nullptr) return;
    if (status != STATUS_SUCCESS) KsStreamPointerSetStatusCode(clone, status);
    KsStreamPointerDelete(clone);
  }
}

namespace {

// A cancelled capture frame's clone goes, unless a fill took it meanwhile
// (the clone is looked for by address among the pin's, never touched first).
void CancelCaptureClone(PKSSTREAM_POINTER clone);

}  // namespace

// --- Capture -------------------------------------------------------------------

NTSTATUS MidiPin::SetCaptureState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  PAGED_CODE();
  MidiPin* self = From(pin);
  MidiPortManager* ports = self->adapter_->MidiPorts();
  switch (to) {
    case KSSTATE_ACQUIRE:
      if (from == KSSTATE_STOP) {
        if (!NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &self->clock_))) self->clock_ = nullptr;
        self->stopping_ = false;
        MidiInPortStream* stream = ports != nullptr ? ports->CreateInputStream(self, self->port_) : nullptr;
        if (stream == nullptr) {
          if (self->clock_ != nullptr) self->clock_->Release();
          self->clock_ = nullptr;
          return STATUS_INSUFFICIENT_RESOURCES;
        }
        {
          QueuedLock hold(&self->cloneLock_);
          self->droppedSeen_ = 0;
        }
        self->input_ = stream;
      }
      return STATUS_SUCCESS;
    case KSSTATE_RUN:
      self->startTime_ = static_cast<LONGLONG>(PerformanceCounter100ns());
      if (ports != nullptr && self->input_.load() != nullptr) ports->SetInputStreamState(self->input_.load(), true);
      self->processOpen_ = true;
      return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
      if (from == KSSTATE_RUN) {
        self->CloseProcessing();
        if (ports != nullptr && self->input_.load() != nullptr) ports->SetInputStreamState(self->input_.load(), false);
      }
      return STATUS_SUCCESS;
    case KSSTATE_STOP: {
      self->stopping_ = true;
      self->CloseProcessing();
      MidiInPortStream* stream = nullptr;
      {
        QueuedLock hold(&self->filter_->pinLock);
        stream = self->input_.exchange(nullptr);
      }
      // A fill already under way may still read the stream: it ends first.
      // No new one starts (stopping_), and no callback comes once the stream
      // is destroyed.
      self->WaitForFills();
      if (stream != nullptr && ports != nullptr) ports->DestroyInputStream(stream);
      self->DeleteClones(self->DeviceGone() ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS);
      if (self->clock_ != nullptr) self->clock_->Release();
      self->clock_ = nullptr;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS MidiPin::ProcessCapture(PKSPIN pin) {
  MidiPin* self = From(pin);
  if (self->DeviceGone()) return STATUS_DEVICE_NOT_CONNECTED;
  const ProcessUse use(self);
  if (!use.Open()) return STATUS_PENDING;
  bool more = false;
  {
    QueuedLock hold(&self->cloneLock_);
    for (ULONG n = 0; n < kMaxClonesPerPass; ++n) {
      PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
      if (leading == nullptr) break;
      PKSSTREAM_POINTER clone = nullptr;
      if (!NT_SUCCESS(KsStreamPointerClone(leading, &CancelCaptureClone, 0, &clone))) {
        KsStreamPointerUnlock(leading, FALSE);
        break;
      }
      // STATUS_DEVICE_NOT_READY: no frame after this one, which is fine.
      const NTSTATUS advanced = KsStreamPointerAdvance(leading);
      KsStreamPointerUnlock(leading, FALSE);
      if (!NT_SUCCESS(advanced)) break;
      more = n + 1 == kMaxClonesPerPass;
    }
  }
  MidiInPortStream* stream = self->input_.load();
  if (stream != nullptr && stream->HasPendingEvent()) {
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
      self->FillCaptureFrames();
    } else {
      self->QueueFill();
    }
  }
  return more ? STATUS_SUCCESS : STATUS_PENDING;
}

MidiPin::Fill MidiPin::WriteOldestClone(const UCHAR* bytes, ULONGLONG timestamp, ULONG length, bool complete) {
  PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin_);
  if (clone == nullptr || !NT_SUCCESS(KsStreamPointerLock(clone))) return Fill::kNoEvent;
  PKSSTREAM_HEADER header = clone->StreamHeader;
  UCHAR* data = clone->OffsetOut.Data;
  const ULONG extent = data != nullptr ? clone->OffsetOut.Remaining : 0;
  // The payload the frame holds with its record header and the data used.
  const bool byteStream = format_ == kByteStream;
  const ULONG headerBytes = byteStream ? kMusicHeader : kDirectMusicHeader;
  ULONG room = 0;
  if (byteStream) {
    const ULONG minimum = systemVersion_ >= 0x06000000 ? kMusicHeader : kOldDataUsed;
    if (extent >= minimum) room = extent - kMusicHeader;
  } else if ((extent & ~7u) >= kDirectMusicHeader) {
    room = (extent & ~7u) - kDirectMusicHeader;  // (length + 27) & ~7 stays within the frame
  }
  const ULONG size = std::min(room, byteLimit_);
  ULONG count = 0;
  MidiInPortStream* stream = input_.load();
  ULONG dropped = droppedSeen_;  // the stream's count of messages lost before this one
  if (bytes != nullptr) {
    if (length > size) {  // left in the stream for a fill, which answers the frame
      KsStreamPointerUnlock(clone, FALSE);
      return Fill::kNoEvent;
    }
    std::memcpy(data + headerBytes, bytes, length);
    count = length;
    if (stream != nullptr) dropped = stream->EventsDropped();
  } else {
    bool isShort = false;
    const HRESULT read = stream != nullptr && size > 0
                             ? stream->ReadEvent(&timestamp, data + headerBytes, size, &isShort, &dropped)
                             : E_INVALIDARG;
    if (read == 0 || (read < 0 && read != E_INVALIDARG) || (stream == nullptr)) {
      KsStreamPointerUnlock(clone, FALSE);
      return Fill::kNoEvent;
    }
    if (read < 0) {
      // The waiting message does not fit this frame: it stays for the next.
      KsStreamPointerSetStatusCode(clone, STATUS_BUFFER_TOO_SMALL);
      KsStreamPointerUnlock(clone, FALSE);
      KsStreamPointerDelete(clone);
      return Fill::kTooSmall;
    }
    count = static_cast<ULONG>(read);
    complete = isShort;
  }
  ULONG used = 0;
  if (byteStream) {
    const ULONGLONG elapsed = timestamp > static_cast<ULONGLONG>(startTime_) ? timestamp - startTime_ : 0;
    const KSMUSICFORMAT record = {static_cast<ULONG>(std::min<ULONGLONG>(elapsed / k100nsPerMs, 0xFFFFFFFF)), count};
    std::memcpy(data, &record, sizeof(record));
    used = systemVersion_ >= 0x06000000 ? count + kMusicHeader : kOldDataUsed;
  } else {
    const DMUS_EVENTHEADER record = {count, 0, 0, complete ? DMUS_EVENT_STRUCTURED : 0u};
    std::memcpy(data, &record, sizeof(record));
    used = (count + 27) & ~7u;
  }
  header->DataUsed = used;
  LONGLONG time = 0;
  if (clock_ != nullptr) {
    time = clock_->GetTime();
  } else if (!byteStream) {
    time = static_cast<LONGLONG>(timestamp);
  }
  if (clock_ != nullptr || time != 0) {
    header->PresentationTime = {time, 1, 1};
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
  }
  // Messages were dropped before this one (the stream's ring ran full): the
  // client learns of the gap from the frame after it.
  if (dropped != droppedSeen_) {
    header->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY;
    droppedSeen_ = dropped;
  }
  KsStreamPointerUnlock(clone, FALSE);
  KsStreamPointerDelete(clone);  // completes the frame
  return Fill::kWritten;
}

void MidiPin::FillCaptureFrames() {
  // Asked for before busy_ is tried: a holder that lets busy_ go after this
  // ask failed to take it finds the ask and fills again.
  fillAgain_ = true;
  LONG idle = 0;
  if (!busy_.compare_exchange_strong(idle, 1)) return;
  fillAgain_ = false;  // this fill looks at the ring and the clones after every ask made so far
  MidiInPortStream* stream = input_.load();
  if (stream != nullptr) ReachTestPoint(TestPoint::kFillHasStream, this);
  const LONG before = stream != nullptr ? stream->EventsReceived() : 0;
  for (ULONG filled = 0; stream != nullptr && filled < framesPerPass_ && stream->HasPendingEvent(); ++filled) {
    QueuedLock hold(&cloneLock_);
    if (WriteOldestClone(nullptr, 0, 0, false) == Fill::kNoEvent) break;
  }
  bool clonesLeft;
  {
    QueuedLock hold(&cloneLock_);
    clonesLeft = KsPinGetFirstCloneStreamPointer(pin_) != nullptr;
  }
  if (stream != nullptr) ReachTestPoint(TestPoint::kFillEnds, this);
  busy_ = 0;
  // A frame that came after the clones were counted asked for a fill that
  // found this one busy: clonesLeft does not know of it.
  const bool askedAgain = fillAgain_.exchange(false);
  if (stream != nullptr &&
      (askedAgain || (clonesLeft && (stream->HasPendingEvent() || stream->EventsReceived() != before)))) {
    QueueFill();
  }
}

void MidiPin::QueueFill() {
  // Counted before the stop flag is read, so that a stop waits for it.
  ++pendingWork_;
  if (stopping_ || fillQueued_.exchange(true)) {
    --pendingWork_;
    return;
  }
  AdapterLink* link = adapter_->Link();
  auto* work = static_cast<FillWork*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FillWork), kWorkTag));
  const bool locked = work != nullptr && AcquireRemoveLock(link);
  PIO_WORKITEM item = locked ? IoAllocateWorkItem(link->functionalDevice) : nullptr;
  if (item == nullptr) {
    // Dropped: the next frame or event tries again.
    if (locked) ReleaseRemoveLock(link);
    if (work != nullptr) ExFreePool(work);
    fillQueued_ = false;
    --pendingWork_;
    return;
  }
  *work = {item, this};
  IoQueueWorkItem(item, &MidiPin::FillWorkItem, DelayedWorkQueue, work);
}

void MidiPin::FillWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<FillWork*>(context);
  MidiPin* self = work->pin;
  KsAdapter* adapter = self->adapter_;
  self->fillQueued_ = false;
  if (IsRunStateStarted(adapter->Link()) && !self->stopping_) self->FillCaptureFrames();
  IoFreeWorkItem(work->item);
  ExFreePool(work);
  --self->pendingWork_;  // the pin may go from here on
  ReleaseRemoveLock(adapter->Link());
}

void MidiPin::WaitForFills() { WaitUntilNone(pendingWork_, this); }

LONG MidiPin::OnInputEvent(MidiInPortStream* stream, ULONGLONG timestamp, const UCHAR* bytes, ULONG length,
                           bool complete) {
  if (length == 0 || stream != input_.load()) return 0;
  LONG idle = 0;
  if (!busy_.compare_exchange_strong(idle, 1)) return 1;  // a fill runs: the ring keeps it
  Fill result;
  {
    QueuedLock hold(&cloneLock_);
    result = WriteOldestClone(bytes, timestamp, length, complete);
  }
  busy_ = 0;
  if (fillAgain_.exchange(false)) QueueFill();
  return result == Fill::kWritten ? 0 : 1;
}

void MidiPin::OnInputAvailable(MidiInPortStream* stream) {
  if (stream != input_.load()) return;
  bool waiting;
  {
    QueuedLock hold(&cloneLock_);
    waiting = KsPinGetFirstCloneStreamPointer(pin_) != nullptr;
  }
  if (waiting) QueueFill();
}

void MidiPin::OnConfigurationChanged(MidiInPortStream* stream, ULONG) {
  if (adapter_ != nullptr && adapter_->MidiPorts() != nullptr) stream->SetKey(adapter_->MidiPorts()->Configuration().key);
}

namespace {

void CancelCaptureClone(PKSSTREAM_POINTER clone) {
  PKSPIN pin = clone->Pin;
  auto* self = static_cast<MidiPin*>(pin->Context);
  self->DeleteCloneIfListed(clone);
}

}  // namespace

void MidiPin::DeleteCloneIfListed(PKSSTREAM_POINTER clone) {
  QueuedLock hold(&cloneLock_);
  for (PKSSTREAM_POINTER c = KsPinGetFirstCloneStreamPointer(pin_); c != nullptr; c = KsStreamPointerGetNextClone(c)) {
    if (c == clone) {
      KsStreamPointerDelete(c);
      return;
    }
  }
}

// --- Render --------------------------------------------------------------------

NTSTATUS MidiPin::SetRenderState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  PAGED_CODE();
  MidiPin* self = From(pin);
  MidiPortManager* ports = self->adapter_->MidiPorts();
  switch (to) {
    case KSSTATE_ACQUIRE:
      if (from == KSSTATE_STOP) {
        MidiOutPortStream* stream = ports != nullptr ? ports->CreateOutputStream(self, self->port_) : nullptr;
        if (stream == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        self->output_ = stream;
      }
      return STATUS_SUCCESS;
    case KSSTATE_PAUSE:
      if (from == KSSTATE_RUN) {
        // A Process still writing would start the stream again.
        self->CloseProcessing();
        if (ports != nullptr && self->output_.load() != nullptr) ports->StopOutputStream(self->output_.load());
      }
      return STATUS_SUCCESS;
    case KSSTATE_RUN:
      self->processOpen_ = true;
      return STATUS_SUCCESS;
    case KSSTATE_STOP: {
      self->CloseProcessing();
      MidiOutPortStream* stream = nullptr;
      {
        QueuedLock hold(&self->filter_->pinLock);
        stream = self->output_.exchange(nullptr);
      }
      // The stream lets go of every buffer first, telling which messages it
      // dropped unsent (their frames fail); then the frames may complete.
      self->closingOutput_ = stream;
      if (stream != nullptr && ports != nullptr) ports->DestroyOutputStream(stream);
      self->closingOutput_ = nullptr;
      const bool gone = self->DeviceGone();
      self->DeleteClones(gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS);
      // Frames never written go unplayed, as a flush of the queue leaves them.
      const NTSTATUS unwritten = gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_CANCELLED;
      while (PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED)) {
        KsStreamPointerSetStatusCode(leading, unwritten);
        if (KsStreamPointerAdvance(leading) != STATUS_SUCCESS) {
          KsStreamPointerUnlock(leading, FALSE);
          break;
        }
        KsStreamPointerUnlock(leading, FALSE);
      }
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS MidiPin::WriteEvent(PKSSTREAM_POINTER leading, LONGLONG time, const UCHAR* bytes, ULONG length) {
  MidiOutPortStream* stream = output_.load();
  if (stream == nullptr) return STATUS_INVALID_DEVICE_STATE;
  PKSSTREAM_POINTER clone = nullptr;
  {
    QueuedLock hold(&cloneLock_);
    if (!NT_SUCCESS(KsStreamPointerClone(leading, &KeepRenderClone, sizeof(const UCHAR*), &clone))) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    *static_cast<const UCHAR**>(clone->Context) = bytes;
  }
  ReachTestPoint(TestPoint::kWriteEventHasStream, this);
  const HRESULT written = stream->Write(time, bytes, length);
  if (written != 1) {
    QueuedLock hold(&cloneLock_);
    KsStreamPointerDelete(clone);
  }
  return MidiOutPortStream::ClientStatus(written);
}

NTSTATUS MidiPin::ProcessRender(PKSPIN pin) {
  MidiPin* self = From(pin);
  if (self->DeviceGone()) return STATUS_DEVICE_NOT_CONNECTED;
  const ProcessUse use(self);
  for (;;) {
    // Looked at again for each frame: a state change waiting for this
    // Process waits for one frame, not for every frame queued.
    if (!use.Open()) return STATUS_PENDING;
    PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
    if (leading == nullptr) return STATUS_PENDING;
    const UCHAR* data = leading->OffsetIn.Data;
    const ULONG size = data != nullptr ? leading->OffsetIn.Remaining : 0;
    const LONGLONG presentation = leading->StreamHeader->PresentationTime.Time;
    const LONGLONG base = presentation != 0 ? presentation : static_cast<LONGLONG>(PerformanceCounter100ns());
    LONGLONG time = base;
    NTSTATUS status = STATUS_SUCCESS;
    auto note = [&](NTSTATUS s) {
      if (NT_SUCCESS(status) && !NT_SUCCESS(s)) status = s;
    };
    ULONG at = 0;
    const ULONG headerBytes = self->format_ == kByteStream ? kMusicHeader : kDirectMusicHeader;
    while (size - at >= headerBytes) {
      ULONG count;
      ULONGLONG step;
      if (self->format_ == kByteStream) {
        KSMUSICFORMAT record;
        std::memcpy(&record, data + at, sizeof(record));
        count = record.ByteCount;
        time = AddTime(time, static_cast<LONGLONG>(record.TimeDeltaMs) * k100nsPerMs);  // accumulates in the frame
        step = kMusicHeader + ((ULONGLONG{count} + 3) & ~ULONGLONG{3});
      } else {
        DMUS_EVENTHEADER record;
        std::memcpy(&record, data + at, sizeof(record));
        count = record.cbEvent;
        time = AddTime(base, record.rtDelta);
        step = (ULONGLONG{count} + 27) & ~ULONGLONG{7};
      }
      if (count > size - at - headerBytes) {
        note(STATUS_INVALID_PARAMETER);  // runs past the frame's data: the rest is not read
        at = size;
        break;
      }
      if (count > 0) note(self->WriteEvent(leading, time, data + at + headerBytes, count));
      at = step >= size - at ? size : at + static_cast<ULONG>(step);
    }
    if (at < size) note(STATUS_INVALID_PARAMETER);  // bytes too few for a record
    if (!NT_SUCCESS(status)) KsStreamPointerSetStatusCode(leading, status);
    KsStreamPointerAdvanceOffsetsAndUnlock(leading, size, 0, TRUE);
  }
}

void MidiPin::OnOutputDone(MidiOutPortStream* stream, const UCHAR* buffer, bool dropped) {
  // The stream a stop destroys hands its buffers back too, so that a message
  // it dropped fails its frame; the stop deletes the clones left.
  if (stream != output_.load() && stream != closingOutput_.load()) return;
  QueuedLock hold(&cloneLock_);
  for (PKSSTREAM_POINTER c = KsPinGetFirstCloneStreamPointer(pin_); c != nullptr; c = KsStreamPointerGetNextClone(c)) {
    if (*static_cast<const UCHAR* const*>(c->Context) == buffer) {
      // A message dropped unsent (the device stopped) fails its frame.
      if (dropped) KsStreamPointerSetStatusCode(c, STATUS_CANCELLED);
      KsStreamPointerDelete(c);  // completes the frame once its last event is done
      return;
    }
  }
}

void MidiPin::OnConfigurationChanged(MidiOutPortStream* stream, ULONG) {
  if (adapter_ != nullptr && adapter_->MidiPorts() != nullptr) stream->SetKey(adapter_->MidiPorts()->Configuration().key);
}
