// StreamingEngine: stream state, rate, work items and the path of every
// completed transfer to the router. See StreamingEngine.h.
#include "StreamingEngine.h"
#include "KernelLocks.h"

#include <algorithm>
#include <cstring>

#include "SampleFormat.h"
#include "UsbTransportPool.h"

namespace {

constexpr ULONGLONG kStopAfterStartMs = 100;
// A stop that waits and whose work item was skipped (a query-stop or
// query-remove in progress) or could not be queued is tried again after this.
constexpr ULONGLONG kStopRetryMs = 50;
constexpr LONGLONG k100nsPerMs = 10'000;
constexpr ULONG kRegistryDword = 4;  // REG_DWORD
// UAC2 clock source controls and the entity of the first clock source.
constexpr USHORT kClockValidControl = 0x0200;
constexpr ULONG kFirstClockSourceEntity = 0x29;
constexpr int kVendorResetPortCycles = 3;

void SleepMs(ULONGLONG milliseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * k100nsPerMs;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The engine whose transport this thread is starting: a transfer the bus
// refuses while it is being sent completes on this thread, inside the start.
thread_local const StreamingEngine* tStartingEngine = nullptr;

std::atomic<StreamingEngine::TestHook> gTestHook{nullptr};

void AtTestPoint(StreamingEngine::TestPoint point) {
  if (StreamingEngine::TestHook hook = gTestHook.load()) hook(point);
}

}  // namespace

void StreamingEngine::SetTestHook(TestHook hook) { gTestHook = hook; }

// A queued request (pool tag "Queu"); holds a remove-lock reference.
struct StreamingEngine::WorkBlock {
  StreamingEngine* engine;
  PIO_WORKITEM item;
  WorkKind kind;
  bool keep;
  ULONG argument1;
  ULONG argument2;
};

StreamingEngine::StreamingEngine() {
  KeInitializeSpinLock(&collectLock_);
  KeInitializeEvent(&tickDone_, NotificationEvent, TRUE);
  KeInitializeTimer(&stopTimer_);
  KeInitializeDpc(&stopDpc_, &StreamingEngine::OnStopTimerDpc, this);
}

StreamingEngine::~StreamingEngine() {
  // No DPC of the stop timer may run once the engine is gone.
  CancelStopTimer();
  KeFlushQueuedDpcs();
  FreeCollectTables();
  FreePacing();
  // No tick may run while the router's queues go.
  clockTimer_.Stop();
  MidiRouter::Destroy(midiRouter_);
}

void StreamingEngine::SetAdapterLink(AdapterLink* link) {
  link_ = link;
  transport_.SetAdapterLink(link);
  clockTimer_.Initialize(link, &StreamingEngine::OnClockTickThunk, this);
}

ULONGLONG StreamingEngine::NowMs() const { return KeQueryInterruptTime() / k100nsPerMs; }

ULONG StreamingEngine::PacketFramesOf(ULONG rateIndex) const {
  if (configuration_.rateCount == 0 || configuration_.packetFrames == nullptr) return 0;
  return configuration_.packetFrames[std::min(rateIndex, configuration_.rateCount - 1)];
}

NTSTATUS StreamingEngine::SetSafetyOffset(LONG milliseconds) {
  if (milliseconds < 0 || milliseconds > kMaxSafetyOffsetMs) return STATUS_INVALID_PARAMETER;
  transport_.SetSafetyOffset(milliseconds);
  return STATUS_SUCCESS;
}

void StreamingEngine::LoadSettings(ULONG type, const void* data, ULONG length) {
  LONG offset = kDefaultSafetyOffsetMs;
  if (type == kRegistryDword && data != nullptr && length >= sizeof(ULONG)) {
    ULONG value;
    std::memcpy(&value, data, sizeof(value));
    if (value <= static_cast<ULONG>(kMaxSafetyOffsetMs)) offset = static_cast<LONG>(value);
  }
  transport_.SetSafetyOffset(offset);
}

// ---------------------------------------------------------------------------
// Start and stop of the device.

NTSTATUS StreamingEngine::Start() {
  if (started_) return STATUS_SUCCESS;
  firstStart_ = true;
  NTSTATUS status = transport_.Initialize(&kStreamingSelection);
  if (NT_SUCCESS(status)) {
    status = CheckSampleSizes();
    // A stream the engine would misread is no start at all.
    if (!NT_SUCCESS(status)) transport_.ReleaseConfiguration();
  }
  started_ = NT_SUCCESS(status);
  // A clock that a device stop interrupted starts again, also one whose start
  // was still waiting for its work item.
  const auto wasRunning = [this] {
    const LONG state = clockState_.load();
    return state == kClockRunning || state == kClockStarting;
  };
  if (started_ && wasRunning() && KeGetCurrentIrql() < DISPATCH_LEVEL) {
    StateHold hold(this);
    if (wasRunning()) clockState_ = StartClock() == STATUS_SUCCESS ? kClockRunning : kClockStopped;
  }
  if (started_ && streaming_.load()) {
    restartNotify_ = true;
    if (!restartPending_.load() && !startPending_.load()) {
      if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        RequestStreamState(kStreamRestart, false);
      } else {
        StateHold hold(this);
        RestartLocked();
      }
    }
  }
  return status;
}

void StreamingEngine::Stop(bool dropQueuedSysEx) {
  StateHold hold(this);
  if (!started_) return;
  // A stop that waits for its time goes with this one: streaming is then
  // no longer wanted, and the next Start does not resume it.
  RequestStreamState(kStreamStop, true);
  CancelStopTimer();
  SetClockState(false, true);
  started_ = false;
  // Whatever the request answered, no transfer may outlive the configuration.
  transport_.StopStreaming();
  transport_.ReleaseConfiguration();
  // A removed device takes no more output: its writers get their
  // system-exclusive buffers back now rather than when they close.
  if (dropQueuedSysEx && midiRouter_ != nullptr) midiRouter_->FlushOutput();
}

// ---------------------------------------------------------------------------
// Stream state.

std::atomic<bool>* StreamingEngine::PendingFlag(WorkKind kind) {
  switch (kind) {
    case kWorkStop:
      return &stopPending_;
    case kWorkStart:
      return &startPending_;
    case kWorkRestart:
      return &restartPending_;
    case kWorkMidiIn:
      return &midiInRecoveryPending_;
    default:
      return nullptr;
  }
}

bool StreamingEngine::QueueWork(WorkKind kind, bool keep, ULONG argument1, ULONG argument2) {
  std::atomic<bool>* pending = PendingFlag(kind);
  if (link_ == nullptr || !AcquireRemoveLock(link_)) {
    if (pending) *pending = false;
    return false;
  }
  auto* block = static_cast<WorkBlock*>(PoolAllocate(sizeof(WorkBlock), kTagWorkItem));
  PIO_WORKITEM item = block ? IoAllocateWorkItem(link_->functionalDevice) : nullptr;
  if (item == nullptr) {
    // The request is dropped; a pending flag left set would refuse every later one.
    if (block) PoolFree(block, kTagWorkItem);
    if (pending) *pending = false;
    ReleaseRemoveLock(link_);
    return false;
  }
  *block = {.engine = this, .item = item, .kind = kind, .keep = keep, .argument1 = argument1, .argument2 = argument2};
  IoQueueWorkItem(item, &StreamingEngine::OnWorkItem, DelayedWorkQueue, block);
  return true;
}

// Work-item routine, PASSIVE_LEVEL on a system worker thread.
void StreamingEngine::OnWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* block = static_cast<WorkBlock*>(context);
  block->engine->RunWork(block);
}

void StreamingEngine::RunWork(WorkBlock* block) {
  std::atomic<bool>* pending = PendingFlag(block->kind);
  if (IsRunStateStarted(link_) && started_) {
    switch (block->kind) {
      case kWorkStop:
        CarryOutStop(block->keep);
        pending = nullptr;  // cleared before the stop was read, which a newer request may have set again
        break;
      case kWorkStart: {
        const ULONGLONG since = NowMs() - lastRateTick_;
        if (since < minStartInterval_) SleepMs(minStartInterval_ - since);
        startPending_ = false;
        // Asked already: a stop asked since stands.
        ChangeStreamState(kStreamStart, block->keep, startsAsked_.load());
        break;
      }
      case kWorkRestart:
        restartPending_ = false;
        restartDeferred_ = true;
        StateHold::RunDeferredRestart(this);
        break;
      case kWorkRate:
        SetSampleRate(block->argument1, block->argument2);
        break;
      case kWorkStreaming:
        CarryOutStreamingRequest();
        break;
      case kWorkClock:
        RunClockWork(block->argument1 != 0);
        break;
      case kWorkMidiIn:
        midiInRecoveryPending_ = false;
        RunMidiInRecovery();
        break;
    }
  } else if (block->kind == kWorkStop && started_) {
    // Skipped while a query-stop or query-remove is in progress, which may
    // still be cancelled: the stop that stands is not forgotten.
    stopPending_ = false;
    pending = nullptr;
    RetryDueStop();
  }
  // Whatever ran, the request is over: a flag left set would refuse the next one.
  if (pending) *pending = false;
  AdapterLink* link = link_;
  IoFreeWorkItem(block->item);
  PoolFree(block, kTagWorkItem);
  ReleaseRemoveLock(link);
}

StreamingEngine::StateHold::StateHold(StreamingEngine* engine) : engine_(engine) {
  KeWaitForSingleObject(&engine_->mutex_.mutex_, Executive, KernelMode, FALSE, nullptr);
}

StreamingEngine::StateHold::~StateHold() {
  KeReleaseMutex(&engine_->mutex_.mutex_, FALSE);
  RunDeferredRestart(engine_);
}

void StreamingEngine::StateHold::RunDeferredRestart(StreamingEngine* engine) {
  KMUTEX* mutex = &engine->mutex_.mutex_;
  while (engine->restartDeferred_.load()) {
    // Only a free mutex is taken: a holder (this thread too, in an outer
    // scope) runs the restart after its own last release, which comes after
    // the flag was set.
    if (KeReadStateMutex(mutex) != 1) return;
    LARGE_INTEGER now{};
    if (KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, &now) != STATUS_SUCCESS) return;
    if (engine->restartDeferred_.exchange(false)) engine->RequestStreamState(kStreamRestart, false);
    KeReleaseMutex(mutex, FALSE);
  }
}

LONG StreamingEngine::RequestStreamState(LONG kind, bool keep) {
  // A start asked after a stop that still waits (for its work item or its
  // time) wins over that stop.
  return ChangeStreamState(kind, keep, kind == kStreamStart ? ++startsAsked_ : startsAsked_.load());
}

LONG StreamingEngine::ChangeStreamState(LONG kind, bool keep, ULONGLONG startsAsked) {
  if (kind < kStreamStop || kind > kStreamRestart) return kRequestNotStarted;
  const bool dispatch = KeGetCurrentIrql() >= DISPATCH_LEVEL;
  if (!started_) return kRequestNotStarted;
  if (kind == kStreamRestart && restartPending_.load()) return kRequestAlreadyPending;
  // The stop stands for its work item, this one's or one pending already.
  if (kind == kStreamStop && dispatch && !keep && !startPending_.load()) MarkStopDue(startsAsked);
  if (kind == kStreamStop && stopPending_.load() && dispatch) return kRequestAlreadyPending;
  if (startPending_.load()) return kRequestNotStarted;

  if (dispatch || (kind == kStreamStart && NowMs() - lastRateTick_ < minStartInterval_)) {
    const WorkKind work = static_cast<WorkKind>(kind);
    std::atomic<bool>* pending = PendingFlag(work);
    if (pending->exchange(true)) return kRequestAlreadyPending;
    return QueueWork(work, keep) ? kRequestQueued : kRequestNotStarted;
  }

  StateHold hold(this);
  if (!started_) return kRequestNotStarted;
  // Streaming that is wanted but not running (kept over a device stop, or
  // waiting for its deferred start) is started, not answered as running.
  if (kind == kStreamStart && streaming_.load() && transport_.IsStreaming()) {
    lastStartTick_ = NowMs();
    return kRequestNothingToDo;
  }
  if (kind != kStreamStart && !streaming_.load()) {
    if (kind == kStreamStop) stopDue_ = 0;
    return kRequestNothingToDo;
  }
  if (kind == kStreamStop && !keep && NowMs() - lastStartTick_ < kStopAfterStartMs) {
    DeferStop(startsAsked);
    return kRequestTooSoon;
  }
  // A stop that waited for its time goes with this one, also with a stop
  // that keeps streaming wanted (the device's): it is wanted no longer.
  if (kind == kStreamStop && stopDue_.exchange(0) == startsAsked_.load()) keep = false;

  if (kind != kStreamStart) {
    transport_.StopStreaming();
    if (router_) router_->Reset(keep);
    if (!keep) streaming_ = false;
  }
  if (kind != kStreamStop) {
    const ULONG rate = router_ ? router_->CurrentRate() : transport_.NominalRate();
    const ULONG index = router_ ? router_->CurrentRateIndex() : 0;
    // A restart comes only after a run (one while not streaming was answered
    // above), also when its stop did not keep streaming wanted.
    const NTSTATUS status = StartStreaming(rate, PacketFramesOf(index), kind == kStreamRestart);
    if (NT_SUCCESS(status) && status != kStartDeferred) {
      streaming_ = true;
      lastStartTick_ = NowMs();
    }
  }
  return kRequestDone;
}

void StreamingEngine::MarkStopDue(ULONGLONG startsAsked) {
  ULONGLONG due = stopDue_.load();
  while (due < startsAsked && !stopDue_.compare_exchange_weak(due, startsAsked)) {
  }
}

void StreamingEngine::DeferStop(ULONGLONG startsAsked) {
  MarkStopDue(startsAsked);
  // A start asked since the stop was read wins over it: nothing waits.
  if (!StopDue()) return;
  const ULONGLONG since = NowMs() - lastStartTick_;
  ArmStopTimer(kStopAfterStartMs - std::min(since, kStopAfterStartMs));
}

void StreamingEngine::ArmStopTimer(ULONGLONG delayMs) {
  // Armed already: it fires at or before the time now due (a start only
  // moves that later), and the stop's work item defers it again if need be.
  if (stopTimerArmed_.exchange(true)) return;
  // Refused, the device is going: its stop takes the due stop along.
  if (link_ == nullptr || !AcquireRemoveLock(link_)) {
    stopTimerArmed_ = false;
    return;
  }
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(delayMs) * k100nsPerMs;
  KeSetTimer(&stopTimer_, due, &stopDpc_);
}

void StreamingEngine::RetryDueStop() {
  if (StopDue()) ArmStopTimer(kStopRetryMs);
}

void StreamingEngine::CancelStopTimer() {
  if (stopTimerArmed_.load() && KeCancelTimer(&stopTimer_)) {
    stopTimerArmed_ = false;
    ReleaseRemoveLock(link_);
  }
}

void StreamingEngine::OnStopTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* engine = static_cast<StreamingEngine*>(context);
  AdapterLink* link = engine->link_;
  engine->stopTimerArmed_ = false;
  // A stop's work item that is pending already reads the due stop once it runs.
  // One that cannot be queued (its flag is cleared then) is tried again later.
  if (engine->StopDue() && !engine->stopPending_.exchange(true) && !engine->QueueWork(kWorkStop, false)) {
    engine->RetryDueStop();
  }
  ReleaseRemoveLock(link);
}

void StreamingEngine::CarryOutStop(bool keep) {
  StateHold hold(this);
  // A stop asked at DISPATCH_LEVEL from here on queues a work item of its
  // own; one asked before set stopDue_ first, which is read below.
  stopPending_ = false;
  if (keep) {
    RequestStreamState(kStreamStop, true);
    return;
  }
  const ULONGLONG due = stopDue_.load();
  if (due != startsAsked_.load()) return;
  AtTestPoint(TestPoint::kDueStopRead);
  // Carried out, or, still too soon after a start, deferred again (unless a
  // start was asked since it was read).
  ChangeStreamState(kStreamStop, false, due);
}

LONG StreamingEngine::RestartLocked() {
  transport_.StopStreaming();
  if (router_) router_->Reset(false);
  const ULONG rate = router_ ? router_->CurrentRate() : transport_.NominalRate();
  const ULONG index = router_ ? router_->CurrentRateIndex() : 0;
  const NTSTATUS status = StartStreaming(rate, PacketFramesOf(index), streaming_.load());
  if (NT_SUCCESS(status) && status != kStartDeferred) {
    streaming_ = true;
    lastStartTick_ = NowMs();
  }
  return NT_SUCCESS(status) ? kRequestDone : kRequestNotStarted;
}

NTSTATUS StreamingEngine::StartStreaming(ULONG rate, ULONG, bool restartAfterRun) {
  if (!started_) return E_FAIL;
  if (transport_.IsStreaming()) return STATUS_SUCCESS;
  if (router_ == nullptr) return STATUS_UNSUCCESSFUL;
  router_->ResetPositions(restartAfterRun);
  router_->NotifyStreamingStarts();

  ULONG inputs = 0;
  ULONG outputs = 0;
  NTSTATUS status = transport_.SelectAndCountChannels(&kStreamingSelection, &inputs, &outputs);
  if (NT_SUCCESS(status) &&
      (inputs != configuration_.inputDeviceChannels || outputs != configuration_.outputDeviceChannels)) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (NT_SUCCESS(status)) status = CheckSampleSizes();
  if (!NT_SUCCESS(status)) {
    router_->Reset(false);
    return status;
  }

  if (rate != transport_.NominalRate() || firstStart_) {
    status = ApplyRate(rate);
    if (!NT_SUCCESS(status)) {
      router_->Reset(false);
      return status;
    }
    // The stream starts from a work item once the device took the rate.
    startPending_ = true;
    if (!QueueWork(kWorkStart, false)) {
      router_->Reset(false);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    return kStartDeferred;
  }

  const StreamingEngine* outer = tStartingEngine;
  tStartingEngine = this;
  errorWhileStarting_ = false;
  starting_ = true;
  status = transport_.StartStreaming(this);
  starting_ = false;
  tStartingEngine = outer;
  if (!NT_SUCCESS(status)) {
    // Nothing may keep running that the engine does not count as streaming.
    transport_.StopStreaming();
    router_->Reset(false);
    if (errorWhileStarting_) {
      // The stream fell behind the bus while it was starting (a loaded
      // machine; the error may come from this thread or from a completion
      // on another): it is still wanted, and the restart the error queued
      // (which may already wait for the mutex) starts it again with more
      // safety.
      streaming_ = true;
      return kStartDeferred;
    }
  }
  return status;
}

NTSTATUS StreamingEngine::CheckSampleSizes() const {
  if (!configured_) return STATUS_SUCCESS;
  for (ULONG i = 0; i < transport_.PipeCount(); ++i) {
    const PipeRecord* pipe = transport_.Pipe(i);
    if (!pipe->IsAudioData()) continue;
    const ChannelBlock* blocks = pipe->IsIn() ? configuration_.inputFormats : configuration_.outputFormats;
    const ULONG count = pipe->IsIn() ? configuration_.inputFormatCount : configuration_.outputFormatCount;
    // The block whose channels the pipe carries: the channels of the blocks
    // before it are those of the earlier interfaces of that direction.
    ULONG first = 0;
    ULONG block = 0;
    while (block < count && blocks != nullptr && first + blocks[block].channels <= pipe->channelOffset) {
      first += blocks[block].channels;
      ++block;
    }
    if (block == count || blocks == nullptr || pipe->format.subframeSize != SampleFormatBytes(blocks[block].formatCode)) {
      return STATUS_NOT_SUPPORTED;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS StreamingEngine::ApplyRate(ULONG rate) {
  NTSTATUS status = transport_.SetClockRate(rate);
  transport_.SetClockSelector(0);
  lastRateTick_ = NowMs();
  firstStart_ = false;
  return status;
}

NTSTATUS StreamingEngine::SetSampleRate(ULONG key, ULONG rateIndex) {
  if (key != configuration_.key) return STATUS_UNSUCCESSFUL;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    QueueWork(kWorkRate, false, key, rateIndex);
    return STATUS_SUCCESS;
  }
  StateHold hold(this);
  if (!started_ || externalClock_ || configuration_.rateCount == 0 || rateIndex >= configuration_.rateCount) {
    return STATUS_SUCCESS;
  }
  const ULONG rate = configuration_.rates[rateIndex];
  if (rate == transport_.NominalRate() && !firstStart_) return STATUS_SUCCESS;
  return ApplyRate(rate);
}

NTSTATUS StreamingEngine::RequestStreaming(ULONG value) {
  streamingAsked_ = value;
  // Streaming asked after a stop that still waits for its time wins over it.
  if (value != 0) ++startsAsked_;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    if (value == 0) stopQueued_ = true;
    return QueueWork(kWorkStreaming, false, value) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }
  CarryOutStreamingRequest();
  return STATUS_SUCCESS;
}

void StreamingEngine::CarryOutStreamingRequest() {
  StateHold hold(this);
  // The queued stop is taken before the request is read, and the request is
  // only read: a stop asked from DISPATCH_LEVEL after the look is left
  // standing, queued and flagged, for its own work item, and one asked
  // before it is the request read here or is carried out first.
  const bool stopQueued = stopQueued_.exchange(false);
  const ULONGLONG startsAsked = startsAsked_.load();
  const ULONG value = streamingAsked_.load();
  AtTestPoint(TestPoint::kStreamingRequestRead);
  if (value == 0) {
    // Too soon after the start, the stop waits for its time.
    ChangeStreamState(kStreamStop, false, startsAsked);
    return;
  }
  // A stop asked from DISPATCH_LEVEL whose work item is still to come is
  // carried out first: the streams that start now begin on emptied rings,
  // as after that stop, and never play over what the stopped ones left
  // unplayed. Its work item then finds streaming asked for. Too soon after
  // the last start, the stream asked for now goes on instead, and the stop
  // that was only asked before it does not wait for its time (it stands for
  // no count of starts), while one asked since stays standing.
  if (stopQueued && streaming_.load()) ChangeStreamState(kStreamStop, false, 0);
  if (!streaming_.load()) ChangeStreamState(kStreamStart, false, startsAsked);
}

void StreamingEngine::StreamError() {
  // Inside the engine's own start (a transfer refused as it was sent) the
  // transport cannot be stopped and started again on this thread: its start
  // is still under way on the stack. The restart runs from a work item.
  const bool starting = tStartingEngine == this;
  if (starting_.load()) errorWhileStarting_ = true;
  if (!started_ || restartPending_.load() || startPending_.load()) return;
  if (starting || KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    if (restartPending_.exchange(true)) return;
    QueueWork(kWorkRestart, false);
    return;
  }
  StateHold hold(this);
  RestartLocked();
}

// ---------------------------------------------------------------------------
// Configuration.

void StreamingEngine::FreeCollectTables() {
  for (auto& table : collectTables_) {
    if (table) PoolFree(table, kTagObject);
    table = nullptr;
  }
}

void StreamingEngine::OnConfigurationChanged(const StreamConfiguration& record) {
  if (configured_ && record.key == configuration_.key) return;
  if (started_) RequestStreamState(kStreamStop, false);
  configuration_ = record;
  configured_ = true;
  FreeCollectTables();
  inputBlockCount_ = 0;
  ULONG channels = 0;
  for (ULONG i = 0; i < record.inputFormatCount && record.inputFormats; ++i) {
    if (channels + record.inputFormats[i].channels > record.inputDeviceChannels) break;
    channels += record.inputFormats[i].channels;
    ++inputBlockCount_;
  }
  extraInputBlocks_ = record.inputFormatCount - inputBlockCount_;
  std::memset(collectSlots_, 0, sizeof(collectSlots_));
  // Only blocks of the device come from pipes of their own; loopback blocks
  // have none and are filled in by the router.
  if (record.inputDeviceChannels == 0 || inputBlockCount_ < 2) return;
  const ULONG entries = inputBlockCount_ + extraInputBlocks_;
  for (auto& table : collectTables_) {
    table = static_cast<const UCHAR**>(PoolAllocate(entries * sizeof(const UCHAR*), kTagObject));
    if (table == nullptr) {
      FreeCollectTables();
      return;
    }
    std::memset(table, 0, entries * sizeof(const UCHAR*));
  }
}

// ---------------------------------------------------------------------------
// Transport callbacks (DISPATCH_LEVEL).

PUCHAR StreamingEngine::FillOutput(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer, ULONG copyFlag,
                                   ULONG previousStartFrame, ULONG previousFrames) {
  if (router_ == nullptr) return buffer;
  return router_->FillOutputPacket(startFrame, frames, outputBlock, buffer, copyFlag, previousStartFrame,
                                   previousFrames);
}

void StreamingEngine::OutputDone(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer) {
  if (router_) router_->RemovePendingOutput(startFrame, frames, outputBlock, buffer);
}

void StreamingEngine::TransferComplete(ULONG startFrame, ULONG frames, ULONG channelOffset, const UCHAR* data,
                                       ULONG statusFlags, ULONG outFrames, LONG safetyOffsetMs) {
  if (router_ == nullptr) return;
  if (restartNotify_.exchange(false)) statusFlags |= kStatusRestarted;
  const ULONG lead = static_cast<ULONG>(std::max<LONG>(safetyOffsetMs, 0)) * PacketFramesOf(router_->CurrentRateIndex());
  LONG result;
  if (collectTables_[0] == nullptr) {
    // One entry per input block; loopback blocks after the device's are null.
    const UCHAR* inputs[kMaxInputBlocks] = {data};
    result = router_->ProcessPeriod(inputs, frames, statusFlags, outFrames, lead);
  } else {
    // One pipe per device input block: the period goes on once every one of
    // them reported its frame (loopback blocks stay null).
    const ULONG blocks = inputBlockCount_ + extraInputBlocks_;
    ULONG block = 0;
    for (ULONG first = 0; block < inputBlockCount_; ++block) {
      if (first == channelOffset) break;
      first += configuration_.inputFormats[block].channels;
    }
    if (block >= inputBlockCount_) return;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&collectLock_, &lock);
    ULONG slot = 4;
    for (ULONG i = 0; i < 4 && slot == 4; ++i) {
      if (collectSlots_[i].reported && collectSlots_[i].startFrame == startFrame) slot = i;
    }
    for (ULONG i = 0; i < 4 && slot == 4; ++i) {
      if (collectSlots_[i].reported == 0) slot = i;
    }
    if (slot == 4) {
      slot = 0;
      for (ULONG i = 1; i < 4; ++i) {
        if (collectSlots_[i].age < collectSlots_[slot].age) slot = i;
      }
      collectSlots_[slot].reported = 0;
    }
    CollectSlot& c = collectSlots_[slot];
    if (c.reported == 0) {
      c = {.startFrame = startFrame, .reported = 0, .flags = 0, .frames = frames, .outFrames = outFrames,
           .age = ++collectAge_};
      std::memset(collectTables_[slot], 0, blocks * sizeof(const UCHAR*));
    }
    collectTables_[slot][block] = data;
    c.reported |= 1u << block;
    c.flags |= statusFlags;
    const bool complete = c.reported == (inputBlockCount_ >= 32 ? ~0u : (1u << inputBlockCount_) - 1);
    const ULONG flags = c.flags;
    if (complete) c.reported = 0;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!complete) return;
    result = router_->ProcessPeriod(collectTables_[slot], frames, flags, outFrames, lead);
  }
  if (result < 0) RequestStreamState(kStreamStop, false);
}

// ---------------------------------------------------------------------------
// Device facts and class requests (PASSIVE_LEVEL).

NTSTATUS StreamingEngine::ClassRequestIn(const ClassRequest& request, PVOID data, ULONG* transferred) {
  return transport_.SendClassRequest(TransferDirection::In, request, data, transferred);
}

NTSTATUS StreamingEngine::ClassRequestOut(const ClassRequest& request, PVOID data) {
  return transport_.SendClassRequest(TransferDirection::Out, request, data);
}

NTSTATUS StreamingEngine::GetClockStatus(ULONG clockSourceIndex, bool* valid, ULONG* rate) {
  *valid = false;
  *rate = transport_.MeasuredRate();
  if (clockSourceIndex > 0xFF - kFirstClockSourceEntity) return STATUS_INVALID_PARAMETER;
  const USHORT index = static_cast<USHORT>(((kFirstClockSourceEntity + clockSourceIndex) << 8) | 1);
  UCHAR clockValid = 0;
  NTSTATUS status = transport_.SendAudioControlRequest(kClockValidControl, index, &clockValid, 1, false);
  if (!NT_SUCCESS(status) || clockValid == 0) return status;
  UCHAR bytes[4] = {};
  status = transport_.SendAudioControlRequest(kSamplingFrequencyControl, index, bytes, sizeof(bytes), false);
  if (!NT_SUCCESS(status)) return status;
  *valid = true;
  *rate = static_cast<ULONG>(bytes[0]) | (static_cast<ULONG>(bytes[1]) << 8) | (static_cast<ULONG>(bytes[2]) << 16) |
          (static_cast<ULONG>(bytes[3]) << 24);
  return STATUS_SUCCESS;
}

NTSTATUS StreamingEngine::SendVendorReset(USHORT value, USHORT index, bool cyclePort) {
  const ClassRequest request = {.request = 0, .value = value, .index = index != 0 ? index : USHORT{4}, .length = 0};
  NTSTATUS result = transport_.SendClassRequest(TransferDirection::Out, request, nullptr);
  if (cyclePort) {
    for (int i = 0; i < kVendorResetPortCycles; ++i) {
      const NTSTATUS status = transport_.CyclePort();
      if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
    }
  }
  return result;
}

NTSTATUS StreamingEngine::GetFirmwareVersion(bool decimalMajor, ULONG values[4]) {
  const ULONG bcd = transport_.GetDeviceRelease();
  const ULONG d3 = (bcd >> 12) & 0xF;
  const ULONG d2 = (bcd >> 8) & 0xF;
  const ULONG d1 = (bcd >> 4) & 0xF;
  const ULONG d0 = bcd & 0xF;
  if (decimalMajor) {
    values[0] = 10 * d3 + d2;
    values[1] = d1;
  } else {
    values[0] = d3;
    values[1] = 10 * d2 + d1;
  }
  values[2] = d0;
  values[3] = 0;
  return STATUS_SUCCESS;
}
