#include "AsioSession.h"

#include <algorithm>
#include <utility>

#include "KernelLocks.h"
#include "KsAdapter.h"

namespace {

constexpr ULONG kBytesPerSample = 4;  // the session's buffers hold 32-bit samples

ULONG DriverBufferSize() { return Globals().bufferSize.load(); }

std::atomic<AsioClientSession::TestHook> gTestHook{nullptr};

void AtTestPoint(AsioClientSession::TestPoint point) {
  if (AsioClientSession::TestHook hook = gTestHook.load()) hook(point);
}

}  // namespace

void AsioClientSession::SetTestHook(TestHook hook) { gTestHook = hook; }

AsioClientSession::AsioClientSession(KsAdapter* adapter) : adapter_(adapter) {
  KeInitializeMutex(&opLock_, 0);
  KeInitializeSpinLock(&halfLock_);
  KeInitializeSpinLock(&queueLock_);
  KeInitializeSpinLock(&parkLock_);
  notifications_.Flink = notifications_.Blink = &notifications_;
  configuration_.key = static_cast<ULONG>(-1);
}

AsioClientSession::~AsioClientSession() {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  while (CompleteNotification()) {
  }
  Stop();
  RaiseDeviceEvent();
  UnmapBuffers(false);
  UnmapBuffers(true);
  ReleaseBufferEvents();
  owner_ = nullptr;
  alternateHostMode_ = 0;
}

AudioStreamManager* AsioClientSession::Manager() const {
  return adapter_ != nullptr ? adapter_->StreamManager() : nullptr;
}

bool AsioClientSession::DeviceRuns() const {
  return adapter_ != nullptr && adapter_->RunState() == Started && adapter_->IsDeviceStarted();
}

void AsioClientSession::RaiseDeviceEvent() {
  if (adapter_ != nullptr) adapter_->RaiseControlEvent(KSEVENTSETID_DriverDevice);
}

// --- Buffers ---------------------------------------------------------------------

NTSTATUS AsioClientSession::MapInputBuffers(const AsioBufferRequest& table) { return MapBuffers(false, table); }
NTSTATUS AsioClientSession::MapOutputBuffers(const AsioBufferRequest& table) { return MapBuffers(true, table); }

NTSTATUS AsioClientSession::MapBuffers(bool outputs, const AsioBufferRequest& table) {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  PMDL* mdls = mdls_ + (outputs ? 2 * kAsioMaxChannels : 0);
  if (std::any_of(mdls, mdls + 2 * kAsioMaxChannels, [](PMDL mdl) { return mdl != nullptr; })) {
    return outputs ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
  // The smallest half mapped since both directions were last released bounds every period.
  const ULONG frames = table.halfBytes / kBytesPerSample;
  // A direction whose table named no buffer holds nothing locked, so a table
  // may come again while the stream runs: it copies whole periods (or
  // sub-periods across the half) into and out of whatever halves are mapped,
  // and halves smaller than that would be run past.
  if (running_ != 0 && stream_ != nullptr &&
      frames < std::max(SplitFrames(), stream_->PeriodFrames() * subPeriodCount_)) {
    return STATUS_UNSUCCESSFUL;
  }
  if (halfFrames_ == 0 || halfFrames_ > frames) halfFrames_ = frames;

  void* mapped[kAsioMaxChannels][2] = {};
  for (ULONG channel = 0; channel < kAsioMaxChannels; ++channel) {
    for (ULONG half = 0; half < 2; ++half) {
      const ULONG64 address = table.halves[channel][half];
      if (address == 0) continue;
      PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(address), table.halfBytes, FALSE, FALSE, nullptr);
      if (mdl == nullptr) continue;
      try {
        MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
      } catch (const KernelException&) {
        // The half is not the caller's writable memory: left unmapped.
        IoFreeMdl(mdl);
        continue;
      }
      void* system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
      if (system == nullptr) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        continue;
      }
      mdls[2 * channel + half] = mdl;
      mapped[channel][half] = system;
    }
  }
  {
    QueuedLock lock(&halfLock_);
    for (ULONG half = 0; half < 2; ++half) {
      void** addresses = outputs ? outputs_[half] : inputs_[half];
      for (ULONG channel = 0; channel < kAsioMaxChannels; ++channel) addresses[channel] = mapped[channel][half];
    }
  }
  AddReadyBits(outputs ? kOutputsMapped : kInputsMapped);
  return STATUS_SUCCESS;
}

NTSTATUS AsioClientSession::UnmapInputBuffers() {
  UnmapBuffers(false);
  return STATUS_SUCCESS;
}

NTSTATUS AsioClientSession::UnmapOutputBuffers() {
  UnmapBuffers(true);
  return STATUS_SUCCESS;
}

void AsioClientSession::UnmapBuffers(bool outputs) {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  // The stream goes first: once it is destroyed no period reads or writes
  // the halves, and only then are their pages unlocked.
  ClearReadyBits(outputs ? kOutputsMapped : kInputsMapped);
  {
    QueuedLock lock(&halfLock_);
    for (ULONG half = 0; half < 2; ++half) {
      void** addresses = outputs ? outputs_[half] : inputs_[half];
      std::fill(addresses, addresses + kSlots, nullptr);
    }
    std::fill(outputs ? subOutputs_ : subInputs_, (outputs ? subOutputs_ : subInputs_) + kSlots, nullptr);
  }
  PMDL* mdls = mdls_ + (outputs ? 2 * kAsioMaxChannels : 0);
  for (ULONG i = 0; i < 2 * kAsioMaxChannels; ++i) {
    if (mdls[i] == nullptr) continue;
    MmUnlockPages(mdls[i]);
    IoFreeMdl(mdls[i]);
    mdls[i] = nullptr;
  }
}

void AsioClientSession::AddReadyBits(ULONG bits) {
  readyBits_ |= bits;
  AudioStreamManager* manager = Manager();
  if ((readyBits_ & (kInputsMapped | kOutputsMapped)) != (kInputsMapped | kOutputsMapped) || stream_ != nullptr ||
      manager == nullptr) {
    return;
  }
  ClientAudioStream* stream = manager->CreateBufferedStream(this);
  if (stream == nullptr) return;
  {
    // HALF_DONE reads the pointer under halfLock_ alone: a late one of a
    // session whose buffers went and came again sees the old stream gone or
    // the new one whole.
    QueuedLock lock(&halfLock_);
    stream_ = stream;
  }
  AtTestPoint(TestPoint::kStreamStored);
  OnFormatChanged(stream, configuration_.key + 1);
}

void AsioClientSession::ClearReadyBits(ULONG bits) {
  constexpr ULONG kBoth = kInputsMapped | kOutputsMapped;
  const bool bothWere = (readyBits_ & kBoth) == kBoth;
  readyBits_ &= ~bits;
  if ((readyBits_ & kBoth) == 0) halfFrames_ = 0;
  if (bothWere && (readyBits_ & kBoth) != kBoth && stream_ != nullptr) {
    ClientAudioStream* stream = stream_;
    {
      QueuedLock lock(&halfLock_);
      stream_ = nullptr;
      running_ = 0;
    }
    // The manager stops the stream before it unlinks and frees it: no period
    // runs for it once this returns.
    Manager()->DestroyBufferedStream(stream);
  }
}

// --- Events ----------------------------------------------------------------------

NTSTATUS AsioClientSession::SetBufferEvents(ULONG64 handle0, ULONG64 handle1) {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  if (eventHandles_[0] != 0 || eventHandles_[1] != 0) return STATUS_SUCCESS;
  const ULONG64 handles[2] = {handle0, handle1};
  PRKEVENT referenced[2] = {};
  for (ULONG i = 0; i < 2; ++i) {
    if (handles[i] == 0) continue;
    PVOID object = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(handles[i]), EVENT_MODIFY_STATE,
                                             *ExEventObjectType, UserMode, &object, nullptr))) {
      referenced[i] = static_cast<PRKEVENT>(object);
    }
  }
  {
    QueuedLock lock(&halfLock_);
    for (ULONG i = 0; i < 2; ++i) {
      eventHandles_[i] = handles[i];
      events_[i] = referenced[i];
    }
  }
  AddReadyBits(kEventsRegistered);
  return STATUS_SUCCESS;
}

NTSTATUS AsioClientSession::ReleaseBufferEvents() {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  PRKEVENT released[2] = {};
  {
    // No period signals an event once it is out of the session.
    QueuedLock lock(&halfLock_);
    for (ULONG i = 0; i < 2; ++i) {
      released[i] = events_[i];
      events_[i] = nullptr;
      eventHandles_[i] = 0;
    }
  }
  for (PRKEVENT event : released) {
    if (event != nullptr) ObDereferenceObject(event);
  }
  ClearReadyBits(kEventsRegistered);
  return STATUS_SUCCESS;
}

// --- Buffer sizes ------------------------------------------------------------------

ULONG AsioClientSession::ReportedBufferSize() const {
  const ULONG own = bufferSize_.load();
  return owner_.load() != nullptr && own != 0 ? own : DriverBufferSize();
}

ULONG64 AsioClientSession::CurrentLatencies() const {
  UsbAudioDevice* device = adapter_ != nullptr ? adapter_->Device() : nullptr;
  ULONG in = 0;
  ULONG out = 0;
  if (device == nullptr ||
      !NT_SUCCESS(device->GetLatencies(Globals().sampleRate.load(), ReportedBufferSize(), &in, &out))) {
    return 0;
  }
  return ULONG64{in} << 32 | out;
}

ULONG AsioClientSession::SplitFrames() const { return std::min(ReportedBufferSize(), halfFrames_); }

ULONG AsioClientSession::PeriodFrames() const {
  const ULONG period = subPeriodCount_ <= 1 ? ReportedBufferSize() : SplitFrames() / subPeriodCount_;
  // Never more than a mapped half holds: a period is copied into and out of
  // every half whole.
  if (period == 0 || period > halfFrames_ || period > configuration_.maxBufferFrames) return 0;
  return period;
}

ULONG AsioClientSession::RoundBufferSize(ULONG frames) {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  UsbAudioDevice* device = adapter_ != nullptr ? adapter_->Device() : nullptr;
  if (device == nullptr || !device->IsStarted()) return 0;
  if (stream_ != nullptr && running_ != 0) {
    if (const ULONG own = bufferSize_.load(); own != 0) return own;
    return frames <= 1 ? 1 : 0;
  }
  // The configuration and the rate index read together.
  StreamConfiguration config;
  ULONG key = 0;
  ULONG index = 0;
  do {
    config = device->GetStreamConfiguration();
    index = device->GetCurrentRateIndex(&key);
  } while (config.key != key);
  if (config.minBufferFrames == nullptr || index >= config.rateCount) return 0;
  const ULONG minimum = config.minBufferFrames[index];
  ULONG maximum = config.maxBufferFrames;
  const auto step = static_cast<LONG>(device->GetBufferGranularity(index));
  if (stream_ != nullptr) maximum = std::min(maximum, halfFrames_);
  if (frames <= minimum) return minimum;
  if (frames >= maximum) return maximum;
  // A minimum of 0 never moves by doubling.
  if (minimum == 0) return 0;
  ULONG64 lower = minimum;
  for (ULONG64 candidate = minimum; candidate <= maximum;
       candidate = step > 0 ? candidate + static_cast<ULONG>(step) : candidate * 2) {
    if (candidate == frames) return frames;
    if (candidate > frames) {
      // A tie goes up.
      return frames - lower < candidate - frames ? static_cast<ULONG>(lower) : static_cast<ULONG>(candidate);
    }
    lower = candidate;
  }
  return 0;
}

NTSTATUS AsioClientSession::SetBufferSize(ULONG frames, bool byClient) {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  if (frames == 0 || RoundBufferSize(frames) != frames) return STATUS_UNSUCCESSFUL;
  if (owner_ == nullptr && frames != DriverBufferSize()) {
    Globals().bufferSize = frames;
    if (adapter_ != nullptr) adapter_->AddAsioStatus(kAsioStatusBufferSize, byClient ? this : nullptr);
  } else if (owner_ == nullptr || frames == bufferSize_) {
    return STATUS_SUCCESS;
  }
  bufferSize_ = frames;
  UpdateSubPeriods();
  RaiseDeviceEvent();
  return STATUS_SUCCESS;
}

void AsioClientSession::SetRequestedSampleRate(ULONG rate) {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  Globals().sampleRate = rate;
  if (running_ != 0 || RoundBufferSize(bufferSize_) == bufferSize_) return;
  const ULONG driverSize = DriverBufferSize();
  SetBufferSize(RoundBufferSize(driverSize) == driverSize ? driverSize : RoundBufferSize(bufferSize_), false);
}

void AsioClientSession::UpdateSubPeriods() {
  // A running stream keeps its split: its size cannot change while it runs.
  if (running_ != 0) return;
  ULONG count = 1;
  const ULONG preferred = configuration_.preferredBufferFrames;
  ULONG frames = ReportedBufferSize();
  if (preferred != 0) {
    while (frames > preferred) {
      count *= 2;
      frames /= 2;
    }
  }
  QueuedLock lock(&halfLock_);
  subPeriodCount_ = count;
  subPeriodIndex_ = count - 1;
}

void AsioClientSession::ComputeSubPeriodPointers() {
  if (subPeriodCount_ < 2) return;
  const SIZE_T offset = SIZE_T{SplitFrames() / subPeriodCount_} * subPeriodIndex_ * kBytesPerSample;
  for (ULONG channel = 0; channel < kSlots; ++channel) {
    void* input = inputs_[currentHalf_][channel];
    void* output = outputs_[currentHalf_][channel];
    subInputs_[channel] = input != nullptr ? static_cast<UCHAR*>(input) + offset : nullptr;
    subOutputs_[channel] = output != nullptr ? static_cast<UCHAR*>(output) + offset : nullptr;
  }
}

const void* const* AsioClientSession::CurrentOutputs() const {
  return subPeriodCount_ > 1 ? subOutputs_ : outputs_[currentHalf_];
}

void* const* AsioClientSession::CurrentInputs() const {
  return subPeriodCount_ > 1 ? subInputs_ : inputs_[currentHalf_];
}

// --- Running -------------------------------------------------------------------------

NTSTATUS AsioClientSession::Start() {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  // A START while the stream runs begins no new run: a restart the engine
  // asked for meanwhile is still carried out by its HALF_DONE.
  if (running_ == 0) ++hostRuns_;
  return StartStream();
}

NTSTATUS AsioClientSession::StartStream() {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  AudioStreamManager* manager = Manager();
  if (!DeviceRuns() || stream_ == nullptr || manager == nullptr) return STATUS_UNSUCCESSFUL;
  if (running_ != 0) return STATUS_SUCCESS;
  // A start by the host begins with nothing to tell it.
  status_ = 0;
  UpdateSubPeriods();
  // The split may have changed since the stream was configured: the stream
  // runs at the period that fits the halves now, or not at all.
  const ULONG period = PeriodFrames();
  if (period == 0) return STATUS_UNSUCCESSFUL;
  // A stream whose ring could not be made has no period: it is made again here.
  if (stream_->PeriodFrames() != period) {
    const HRESULT configured = stream_->Configure(configuration_, period, kBytesPerSample, 0, 0);
    if (configured == E_OUTOFMEMORY) return STATUS_INSUFFICIENT_RESOURCES;
    if (FAILED(configured)) return STATUS_UNSUCCESSFUL;
  }
  // The host reads the latencies before it starts: a change from these while
  // the session runs asks it to start again (a restart of our own, which
  // keeps what the host has not heard yet, does not change what it was told).
  startLatencies_ = CurrentLatencies();
  // Running before the first event: the host's buffer-switch thread may
  // answer it at once, and HalfDone does not wait for this request to end.
  running_ = 1;
  BeginHalves(false);
  if (FAILED(manager->SetStreamRunState(stream_, true))) {
    running_ = 0;
    return STATUS_UNSUCCESSFUL;
  }
  RaiseDeviceEvent();
  return STATUS_SUCCESS;
}

void AsioClientSession::BeginHalves(bool inputTorn) {
  {
    QueuedLock lock(&halfLock_);
    // Stopped since the caller looked (a configuration change stops it
    // under halfLock_ before it lays the stream's ring out again, outside
    // any lock of ours): neither the stream nor the wake the stop left for
    // the host is touched.
    if (running_ == 0) return;
    for (PRKEVENT event : events_) {
      if (event != nullptr) KeClearEvent(event);
    }
    currentHalf_ = 0;
    halfReady_[0] = 0;
    halfReady_[1] = 1;
    outputHandedOver_ = false;
    captureHeld_ = false;
    // After a restart of the engine's, half 0 holds what the engine
    // captured into it up to the restart and, past that, what the host read
    // there two halves before: its input is lost to the host, and its
    // report is refused for that, as for input written under the host.
    inputLost_[0] = inputTorn;
    inputLost_[1] = false;
    reportOwed_[0] = reportOwed_[1] = false;
    turnPassed_[0] = turnPassed_[1] = false;
    subPeriodIndex_ = subPeriodCount_ - 1;
    ComputeSubPeriodPointers();
  }
  position_ = 0;
  // The first period: half 1 becomes current, its output goes to the
  // engine and its event is set.
  NextPeriod(stream_);
}

void AsioClientSession::RestartRunningStream() {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  AudioStreamManager* manager = Manager();
  if (!DeviceRuns() || stream_ == nullptr || manager == nullptr || running_ == 0) return;
  // The stream begins again where it stands, as a stop and a start would
  // leave it, but without stopping and starting the device's streaming for
  // it (when it is the only stream): that waits for the device, and this
  // runs on the host's buffer-switch thread.
  if (manager->RestartStream(stream_) != S_OK) return;
  AtTestPoint(TestPoint::kStreamRestarted);
  // A configuration change may have stopped the stream since (from the
  // engine's period, which takes no opLock_) and be laying its ring out
  // afresh: BeginHalves then leaves it alone.
  BeginHalves(true);
  RaiseDeviceEvent();
}

void AsioClientSession::StopStream() {
  {
    // Under halfLock_, where HALF_DONE and the half bookkeeping look: once
    // this returns, none of them touches the stream, whose ring a
    // configuration change lays out again next, outside any lock.
    QueuedLock lock(&halfLock_);
    running_ = 0;
  }
  if (stream_ != nullptr && Manager() != nullptr) Manager()->SetStreamRunState(stream_, false);
}

NTSTATUS AsioClientSession::Stop() {
  PAGED_CODE();
  MutexHold hold(&opLock_);
  ++hostRuns_;
  if (!DeviceRuns() || stream_ == nullptr) return STATUS_UNSUCCESSFUL;
  StopStream();
  RaiseDeviceEvent();
  return STATUS_SUCCESS;
}

NTSTATUS AsioClientSession::HalfDone(ULONG half) {
  PAGED_CODE();
  // No opLock_: the buffer-switch thread must not wait for a client thread
  // of ordinary priority inside another request. The half bookkeeping is
  // halfLock_'s; the stream goes only after it is out of stream_ under it.
  const ULONG run = hostRuns_.load();
  if (adapter_ == nullptr || adapter_->RunState() != Started || half > 1 || running_ == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  AtTestPoint(TestPoint::kHalfDoneRunning);
  // The clock as the device's last check found it: an external clock is
  // checked every 750 ms on a worker (and on the control filter's request),
  // with control requests under the transport's control mutex, which
  // ordinary threads hold for rate and clock requests. The period path waits
  // for neither.
  UsbAudioDevice* device = adapter_->Device();
  const ULONG clock = device != nullptr ? device->GetClockState() : kClockNotValid;
  if (clock == kClockNotValid) AddStatus(kAsioStatusNotLocked);
  if (clock == kClockOtherRate) AddStatus(kAsioStatusOtherRate);
  // The engine raised its safety offset (after a late transfer): the loop
  // the host was told of is no longer the one it gets once it starts again.
  // Said once for each change.
  const ULONG64 latencies = CurrentLatencies();
  if (ULONG64 told = startLatencies_.load();
      latencies != told && startLatencies_.compare_exchange_strong(told, latencies)) {
    AddStatus(kAsioStatusResetWanted);
  }
  {
    QueuedLock lock(&halfLock_);
    // The stream may have gone (and another come) since the look above: a
    // stopped session's halves are left alone.
    ClientAudioStream* stream = stream_;
    const bool live = stream != nullptr && running_ != 0;
    // The half's turn came and went without its report, and the event that
    // asked for the half again when that turn ended is still set: the host
    // has not taken that ask yet, so this report answers the one before it.
    // Its output was meant for the slot that has passed and is not played
    // in a later one; the host's next report of the half brings that one's.
    // (A host that took the newer ask reports for the next turn, in time.)
    PRKEVENT ask = events_[half ^ 1];
    if (live && std::exchange(turnPassed_[half], false) && ask != nullptr && KeReadStateEvent(ask) != 0) {
      AddStatus(kAsioStatusOutputLate);
    } else if (halfReady_[half] == 0 && live) {
      if (static_cast<LONG>(half) == currentHalf_) {
        reportOwed_[half] = false;
        // The engine works on this half already: its output goes at once,
        // and the input it captured for it meanwhile goes in.
        if (!outputHandedOver_) {
          stream->SetOutputHalf(CurrentOutputs());
          outputHandedOver_ = true;
        }
        // A split half plays the host's output from its next sub-period on.
        if (subPeriodIndex_ + 1 < subPeriodCount_) halfReady_[half] = 1;
        stream->ReleaseCapture();
        captureHeld_ = false;
      } else {
        halfReady_[half] = 1;
      }
    }
    // Input went into this half under the host's reading: its report is
    // refused for that, whether the half is still current or the engine
    // has switched away from it meanwhile (the host may have taken the
    // status at its report of the other half, before it read this one).
    if (live && std::exchange(inputLost_[half], false)) {
      AddStatus(kAsioStatusCaptureOverflow);
    }
  }
  // A restart runs at the host's half 1, so that its half order stays
  // intact. It begins the stream again under opLock_, and so may wait for
  // another of the client's requests (the halves around it are lost to the
  // restart anyway), but never for the device. It runs in one hold, and only
  // in the run the look above found, which is the run it was asked in: a
  // STOP of the host's that came since (or while this waited for the lock)
  // stays a stop, and a START since began afresh already. A restart asked in
  // an earlier run is no restart of this one (its stream was placed afresh
  // at its START), and one asked in a later run is left for that run's
  // HALF_DONE.
  if (ULONG64 raised = RestartTag(run); half == 1 && restartPending_.compare_exchange_strong(raised, 0)) {
    AtTestPoint(TestPoint::kRestartTaken);
    MutexHold hold(&opLock_);
    if (hostRuns_.load() == run) RestartRunningStream();
  }
  return status_.load() != 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

ULONG64 AsioClientSession::Position() {
  PAGED_CODE();
  // No lock, as HalfDone: the stream's run state falls whenever stream_ goes.
  // Nothing is stored here: a START on another thread may zero the count and
  // run between the look and the answer, and its periods count from there.
  if (running_.load() == 0) {
    AtTestPoint(TestPoint::kPositionStopped);
    return 0;
  }
  return position_.load();
}

// --- The stream's calls (DISPATCH_LEVEL) ------------------------------------------------

void AsioClientSession::OnPeriod(AudioStream* base) {
  auto* stream = static_cast<ClientAudioStream*>(base);
  position_.fetch_add(stream->PeriodFrames());
  NextPeriod(stream);
}

void AsioClientSession::NextPeriod(ClientAudioStream* stream) {
  QueuedLock lock(&halfLock_);
  if (running_ == 0) return;
  const LONG held = currentHalf_;  // the half whose input the stream may hold
  bool switched = subPeriodCount_ <= 1;
  if (!switched) {
    if (++subPeriodIndex_ >= subPeriodCount_) {
      subPeriodIndex_ = 0;
      switched = true;
    }
  }
  if (switched) currentHalf_ ^= 1;
  ComputeSubPeriodPointers();
  const bool hostDone = halfReady_[currentHalf_] != 0;
  if (switched) {
    // A half whose turn ends before the host reported it for that turn: a
    // report of it still on its way is for a slot that has gone.
    if (std::exchange(reportOwed_[held], false)) turnPassed_[held] = true;
    reportOwed_[currentHalf_] = !hostDone;
  }
  if (hostDone) {
    stream->SetOutputHalf(CurrentOutputs());
    outputHandedOver_ = true;
    if (subPeriodIndex_ + 1 >= subPeriodCount_) halfReady_[currentHalf_] = 0;
  } else {
    // The host has not finished this half: the engine plays nothing of the
    // client for the period (and reports it late).
    stream->ClearOutputHalf();
    outputHandedOver_ = false;
  }
  // Input held for a half the host has still not reported goes into the
  // half now, under the host's reading: for the host that input is lost.
  // The status says so at once, and the host's report of that half, when it
  // comes, is refused for it too.
  if (captureHeld_) {
    AddStatus(kAsioStatusCaptureOverflow);
    inputLost_[held] = true;
  }
  captureHeld_ = switched && !hostDone;
  if (captureHeld_) {
    // The host may still be reading the half's input (it woke late, or the
    // bus served two periods at once): the period's input (with a split
    // half, its first sub-period's) waits in the stream until the host
    // reports the half done, at the latest until the next period.
    stream->HoldCapture(CurrentInputs());
  } else {
    stream->ReadCapture(CurrentInputs(), 0);
  }
  // Set under the lock: the event cannot be released meanwhile.
  if (switched && events_[currentHalf_] != nullptr) KeSetEvent(events_[currentHalf_], 8, FALSE);
}

void AsioClientSession::OnFormatChanged(AudioStream* base, ULONG newKey) {
  auto* stream = static_cast<ClientAudioStream*>(base);
  AudioStreamManager* manager = Manager();
  if (newKey == configuration_.key || manager == nullptr) return;
  const bool wasRunning = running_ != 0;
  if (wasRunning) StopStream();
  configuration_ = manager->Configuration();
  UpdateSubPeriods();
  // The session's buffers hold one 32-bit buffer per channel; the stream
  // addresses at most kSlots of them. Not configured (no ring, or no period
  // that fits), the stream stays stopped and START fails.
  const ULONG period = PeriodFrames();
  if (period != 0 && configuration_.inputChannels <= kSlots && configuration_.outputChannels <= kSlots) {
    stream->Configure(configuration_, period, kBytesPerSample, 0, 0);
  }
  if (!wasRunning) return;
  AtTestPoint(TestPoint::kFormatConfigured);
  // A host that was streaming is asked to start again (and hears of a
  // failure from that start). A stopped stream sets no half event: the
  // host's buffer-switch thread is woken here, so that its next HALF_DONE,
  // refused, reads the request.
  AddStatus(kAsioStatusResetWanted);
  QueuedLock lock(&halfLock_);
  if (PRKEVENT next = events_[currentHalf_ ^ 1]; next != nullptr) KeSetEvent(next, 8, FALSE);
}

void AsioClientSession::OnStatus(AudioStream*, ULONG flags) {
  // The stream runs (its manager holds it running through this call): the
  // run read here is the one the restart belongs to, or, with a STOP under
  // way, that STOP's, which no HALF_DONE takes either.
  if ((flags & kAsioRestartRequest) != 0) restartPending_ = RestartTag(hostRuns_.load());
  flags &= ~kAsioRestartRequest;
  if (flags != 0) AddStatus(flags);
}

// --- Notifications ---------------------------------------------------------------------

NTSTATUS AsioClientSession::ParkNotification(PIRP irp) {
  // parkLock_ keeps the count and the parking one step; the cancel routine
  // only ever shortens the queue.
  KIRQL irql;
  KeAcquireSpinLock(&parkLock_, &irql);
  ULONG parked = 0;
  {
    KIRQL queueIrql;
    KeAcquireSpinLock(&queueLock_, &queueIrql);
    for (PLIST_ENTRY e = notifications_.Flink; e != &notifications_ && parked < kMaxParkedNotifications; e = e->Flink) {
      ++parked;
    }
    KeReleaseSpinLock(&queueLock_, queueIrql);
  }
  if (parked >= kMaxParkedNotifications) {
    KeReleaseSpinLock(&parkLock_, irql);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoMarkIrpPending(irp);
  // Kernel streaming's cancel routine takes it out again when it is cancelled.
  KsAddIrpToCancelableQueue(&notifications_, &queueLock_, irp, KsListEntryTail, nullptr);
  KeReleaseSpinLock(&parkLock_, irql);
  return STATUS_PENDING;
}

bool AsioClientSession::CompleteNotification() {
  PIRP irp = KsRemoveIrpFromCancelableQueue(&notifications_, &queueLock_, KsListEntryHead, KsAcquireAndRemove);
  if (irp == nullptr) return false;
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return true;
}
