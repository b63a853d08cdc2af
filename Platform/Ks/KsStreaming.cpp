// Pins at work: state changes, the frame queue of stream reads and writes,
// stream pointers and clones, processing, reference clocks.
//
// Frames wait in the pin's queue in arrival order. The leading edge walks
// them; a frame completes once the leading edge has left it and no clone
// refers to it; a request (IRP) completes when its last frame does, with the
// headers copied back to the caller. Everything in the queue is guarded by
// the pin's queue spin lock; callbacks into the minidriver and completions
// run with it released.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "Clock.h"
#include "KsInternal.h"
#include "KsStandIn.h"
#include "NtStatus.h"

namespace Ks {
namespace {

constexpr int kProcessLoopGuard = 100000;

std::atomic<long> queuedFrames{0};
std::atomic<PIKSREFERENCECLOCK> defaultClock{nullptr};

class QueueLock {
 public:
  explicit QueueLock(Pin* pin) : pin_(pin) { KeAcquireSpinLock(&pin->queueLock, &irql_); }
  ~QueueLock() {
    if (held_) KeReleaseSpinLock(&pin_->queueLock, irql_);
  }
  void Release() {
    KeReleaseSpinLock(&pin_->queueLock, irql_);
    held_ = false;
  }

 private:
  Pin* pin_;
  KIRQL irql_;
  bool held_ = true;
};

bool IsRender(Pin* pin) { return pin->shell.pub.DataFlow == KSPIN_DATAFLOW_IN; }

ULONG FrameSize(Pin* pin, Frame* f) { return IsRender(pin) ? f->header.DataUsed : f->header.FrameExtent; }

// Fills the public stream pointer from its frame and offset.
void Describe(StreamPointer* sp) {
  KSSTREAM_POINTER& p = sp->pub;
  p.OffsetIn = {};
  p.OffsetOut = {};
  p.Offset = IsRender(sp->pin) ? &p.OffsetIn : &p.OffsetOut;
  if (sp->frame == nullptr) {
    p.StreamHeader = nullptr;
    return;
  }
  p.StreamHeader = &sp->frame->header;
  const ULONG size = FrameSize(sp->pin, sp->frame);
  const ULONG at = std::min(sp->offset, size);
  *p.Offset = {sp->frame->data != nullptr ? sp->frame->data + at : nullptr, size, size - at};
}

size_t IndexOf(Pin* pin, Frame* f) {
  return static_cast<size_t>(std::find(pin->queue.begin(), pin->queue.end(), f) - pin->queue.begin());
}

// Under the queue lock: the frame leaves the queue once passed and unreferenced;
// a request whose last frame left goes to `finished`.
void MaybeFinish(Pin* pin, Frame* f, std::vector<FrameRequest*>& finished) {
  if (f->done || !f->passed || f->references > 0) return;
  f->done = true;
  const size_t at = IndexOf(pin, f);
  if (at < pin->queue.size()) {
    pin->queue.erase(pin->queue.begin() + static_cast<ptrdiff_t>(at));
    if (at < pin->leading) --pin->leading;
  }
  --queuedFrames;
  FrameRequest* r = f->request;
  if (--r->outstanding == 0) {
    // Decided under the lock the cancel routine looks the request up under:
    // a routine already taken and not yet there completes the request itself.
    if (IoSetCancelRoutine(r->irp, nullptr) == nullptr && !r->cancelled) {
      r->awaitingCancel = true;
      return;
    }
    std::erase(pin->requests, r);
    finished.push_back(r);
  }
}

void CompleteRequests(std::vector<FrameRequest*>& finished) {
  for (FrameRequest* r : finished) {
    PIRP irp = r->irp;
    // The headers go back to the issuer's memory, whichever thread completes.
    WinKernel::CurrentProcessScope issuer(WinKernel::IrpProcess(irp));
    // Its cancel routine was cleared when it finished (MaybeFinish).
    NTSTATUS status = r->cancelled ? STATUS_CANCELLED : STATUS_SUCCESS;
    auto* out = static_cast<unsigned char*>(r->userHeaders);
    for (size_t i = 0; i < r->frames.size(); ++i) {
      Frame* f = r->frames[i];
      if (NT_SUCCESS(status) && !NT_SUCCESS(f->status)) status = f->status;
      if (r->is32) {
        KSSTREAM_HEADER32 h;
        WinKernel::TryCopyFromUser(&h, out + i * r->headerSize, sizeof(h));
        h.PresentationTime = f->header.PresentationTime;
        h.Duration = f->header.Duration;
        h.DataUsed = f->header.DataUsed;
        h.OptionsFlags = f->header.OptionsFlags;
        WinKernel::TryCopyToUser(out + i * r->headerSize, &h, sizeof(h));
      } else {
        KSSTREAM_HEADER h = f->header;
        h.Data = nullptr;
        KSSTREAM_HEADER user;
        WinKernel::TryCopyFromUser(&user, out + i * r->headerSize, sizeof(user));
        h.Data = user.Data;
        h.Size = user.Size;
        WinKernel::TryCopyToUser(out + i * r->headerSize, &h, sizeof(h));
      }
      if (f->mdl != nullptr) {
        MmUnlockPages(f->mdl);
        IoFreeMdl(f->mdl);
      }
      delete f;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? r->headerSize * r->frames.size() : 0;
    delete r;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  finished.clear();
}

// Under the queue lock: moves the stream pointer to the frame after its own.
NTSTATUS MoveToNext(StreamPointer* sp, std::vector<FrameRequest*>& finished) {
  Pin* pin = sp->pin;
  Frame* f = sp->frame;
  if (f == nullptr) return STATUS_DEVICE_NOT_READY;
  const size_t at = IndexOf(pin, f);
  Frame* next = at + 1 < pin->queue.size() ? pin->queue[at + 1] : nullptr;
  sp->offset = 0;
  if (sp->clone) {
    --f->references;
    if (next != nullptr) ++next->references;
    sp->frame = next;
    MaybeFinish(pin, f, finished);
  } else {
    f->passed = true;
    ++pin->leading;
    sp->frame = next;
    MaybeFinish(pin, f, finished);
  }
  Describe(sp);
  return next != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_NOT_READY;
}

StreamPointer* Impl(PKSSTREAM_POINTER sp) { return reinterpret_cast<StreamPointer*>(sp); }

bool CanProcess(Pin* pin) {
  const ULONG flags = pin->shell.pub.Descriptor->Flags;
  const KSSTATE state = pin->shell.pub.DeviceState;
  if (pin->closing) return false;
  if (flags & KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY ? state != KSSTATE_RUN : state < KSSTATE_PAUSE) return false;
  return (flags & KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING) || pin->leading < pin->queue.size();
}

void RunProcessing(Pin* pin) {
  const KSPIN_DISPATCH* d = pin->shell.pub.Descriptor->Dispatch;
  if (d == nullptr || d->Process == nullptr) return;
  const bool atDispatch = (pin->shell.pub.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) != 0;
  QueueLock lock(pin);
  if (pin->processing) {
    pin->again = true;
    return;
  }
  pin->processing = true;
  for (int round = 0;; ++round) {
    pin->again = false;
    if (!CanProcess(pin)) break;
    if (round == kProcessLoopGuard) {
      WinKernel::ReportViolation(WinKernel::Violation::AssertionFailed,
                                 "a pin's Process returned success without using its data, again and again");
      break;
    }
    lock.Release();
    KIRQL old = PASSIVE_LEVEL;
    const bool raise = atDispatch && KeGetCurrentIrql() < DISPATCH_LEVEL;
    if (raise) KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS status = d->Process(&pin->shell.pub);
    if (raise) KeLowerIrql(old);
    new (&lock) QueueLock(pin);
    // Pending and errors alike wait for the next trigger.
    if (status != STATUS_SUCCESS && !pin->again) break;
  }
  pin->processing = false;
}

// A queued attempt runs: it counts as running from the moment it is no
// longer queued until its last touch of the pin, so that a close waits for it.
void RunQueuedAttempt(Pin* pin) {
  {
    QueueLock lock(pin);
    pin->attemptQueued = false;
    ++pin->attemptsRunning;
  }
  RunProcessing(pin);
  QueueLock lock(pin);
  --pin->attemptsRunning;
}

VOID ProcessDpc(PKDPC, PVOID context, PVOID, PVOID) { RunQueuedAttempt(static_cast<Pin*>(context)); }

VOID ProcessWork(PDEVICE_OBJECT, PVOID context) { RunQueuedAttempt(static_cast<Pin*>(context)); }

void QueueAttempt(Pin* pin) {
  {
    QueueLock lock(pin);
    if (pin->attemptQueued || pin->closing) return;
    pin->attemptQueued = true;
  }
  if (pin->shell.pub.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) {
    KeInsertQueueDpc(&pin->dpc, nullptr, nullptr);
  } else {
    IoQueueWorkItem(pin->workItem, &ProcessWork, DelayedWorkQueue, pin);
  }
}

void Attempt(Pin* pin, bool asynchronous) {
  const bool atDispatch = (pin->shell.pub.Descriptor->Flags & KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING) != 0;
  if (asynchronous || (!atDispatch && KeGetCurrentIrql() > PASSIVE_LEVEL)) {
    QueueAttempt(pin);
  } else {
    RunProcessing(pin);
  }
}

// Queue lock held: drops a hold on a clone; frees it when it was deleted
// and this was the last hold. True when it was freed.
bool ReleaseHold(StreamPointer* c) {
  if (--c->holds > 0 || !c->deleted) return false;
  delete c;
  CountStreamPointers(-1);
  return true;
}

// Calls the cancel callback of every clone on a frame that `select` picks
// (each callback should delete its clone; one without a callback is
// deleted). A clone the minidriver deletes on another thread before its
// turn is passed over; the clones are held meanwhile, so that a callback
// never gets a freed one.
template <class Select>
void CancelClones(Pin* pin, Select select) {
  std::vector<StreamPointer*> victims;
  {
    QueueLock lock(pin);
    for (StreamPointer* c : pin->clones) {
      if (c->frame != nullptr && select(c->frame)) {
        ++c->holds;
        victims.push_back(c);
      }
    }
  }
  for (StreamPointer* c : victims) {
    bool gone;
    {
      QueueLock lock(pin);
      gone = c->deleted;
    }
    if (!gone) {
      if (c->cancelCallback != nullptr) {
        c->cancelCallback(&c->pub);
      } else {
        KsStreamPointerDelete(&c->pub);
      }
    }
    QueueLock lock(pin);
    ReleaseHold(c);
  }
}

// Drops the frames `select` picks that no stream pointer holds, with `status`.
template <class Select>
void DropFrames(Pin* pin, NTSTATUS status, Select select) {
  CancelClones(pin, select);
  std::vector<FrameRequest*> finished;
  {
    QueueLock lock(pin);
    std::vector<Frame*> frames(pin->queue.begin(), pin->queue.end());
    for (Frame* f : frames) {
      if (!select(f) || f->references > 0) continue;
      if (pin->leadingEdge.frame == f) {
        if (pin->leadingEdge.locked) continue;  // released when the processing unlocks it
        pin->leadingEdge.frame = nullptr;
      }
      if (NT_SUCCESS(f->status)) f->status = status;
      if (!f->passed) {
        f->passed = true;
        // The leading edge moves over it only if it is at or before it.
      }
      MaybeFinish(pin, f, finished);
    }
    pin->leading = std::min(pin->leading, pin->queue.size());
    while (pin->leading > 0 && !pin->queue[pin->leading - 1]->passed) --pin->leading;
  }
  CompleteRequests(finished);
}

// The request stays pending (listed, its IRP not completed) until this
// routine has looked it up, whatever completes its frames meanwhile
// (MaybeFinish): the IRP's context names it, and no later request.
VOID CancelFrames(PDEVICE_OBJECT, PIRP irp) {
  auto* pin = static_cast<Pin*>(irp->Tail.Overlay.DriverContext[1]);
  auto* request = static_cast<FrameRequest*>(irp->Tail.Overlay.DriverContext[0]);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  std::vector<FrameRequest*> finished;
  {
    QueueLock lock(pin);
    if (std::find(pin->requests.begin(), pin->requests.end(), request) == pin->requests.end()) return;
    if (request->awaitingCancel) {
      // Its frames are done: it completes as they went.
      std::erase(pin->requests, request);
      finished.push_back(request);
    } else {
      request->cancelled = true;
    }
  }
  if (!finished.empty()) {
    CompleteRequests(finished);
    return;
  }
  DropFrames(pin, STATUS_CANCELLED, [&](Frame* f) { return f->request == request; });
}

}  // namespace

void InitializeStreaming(Pin* pin) {
  KeInitializeDpc(&pin->dpc, &ProcessDpc, pin);
  pin->workItem = IoAllocateWorkItem(pin->filter->factory->device->shell.pub.FunctionalDeviceObject);
  pin->leadingEdge.pin = pin;
  pin->leadingEdge.pub.Pin = &pin->shell.pub;
  if (PIKSREFERENCECLOCK clock = defaultClock.load()) {
    clock->AddRef();
    pin->clock = clock;
  }
}

void ShutDownStreaming(Pin* pin) {
  {
    QueueLock lock(pin);
    pin->closing = true;
  }
  // A DPC already taken off the queue (running, or about to) still clears
  // attemptQueued itself.
  bool removed = KeRemoveQueueDpc(&pin->dpc);
  for (;;) {
    {
      QueueLock lock(pin);
      if (removed) pin->attemptQueued = false;
      removed = false;
      if (!pin->attemptQueued && !pin->processing && pin->attemptsRunning == 0) break;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000;  // 1 ms: the queued attempt runs meanwhile
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
  if (pin->workItem != nullptr) IoFreeWorkItem(pin->workItem);
  if (pin->clock != nullptr) pin->clock->Release();
}

NTSTATUS SetPinState(Pin* pin, KSSTATE target) {
  PAGED_CODE();
  PKSPIN ks = &pin->shell.pub;
  const KSPIN_DISPATCH* d = ks->Descriptor->Dispatch;
  KeWaitForSingleObject(&pin->stateChange, Executive, KernelMode, FALSE, nullptr);
  KsAcquireControl(ks);
  NTSTATUS status = STATUS_SUCCESS;
  while (ks->DeviceState != target) {
    const KSSTATE from = ks->DeviceState;
    const KSSTATE to = static_cast<KSSTATE>(from < target ? from + 1 : from - 1);
    if (d != nullptr && d->SetDeviceState != nullptr) {
      status = d->SetDeviceState(ks, to, from);
      if (!NT_SUCCESS(status)) break;
    }
    // Processing and submission read the state under the queue lock.
    QueueLock lock(pin);
    ks->DeviceState = to;
    ks->ClientState = to;
  }
  // The state this change reached decides, not one another thread's change
  // made after the control lock went: a stopped pin's queue is emptied
  // before any later change may run it again (they wait for stateChange).
  const KSSTATE reached = ks->DeviceState;
  if (reached == KSSTATE_STOP) {
    // No processing starts in STOP; one that began before must end first, or
    // the clones it makes after the flush would hold their frames in the
    // stopped pin. The wait has no bound (to give up would flush the queue
    // under a routine still using it); instead the filter's control lock is
    // let go meanwhile, so that a routine that takes long, never returns or
    // takes that lock itself holds up this change and the pin's next ones,
    // and no other request of the filter.
    const auto processing = [&] {
      QueueLock lock(pin);
      return pin->processing;
    };
    if (processing()) {
      KsReleaseControl(ks);
      while (processing()) {
        LARGE_INTEGER interval;
        interval.QuadPart = -1'000;  // 100 us
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
      }
      KsAcquireControl(ks);
    }
    FlushQueue(pin, STATUS_CANCELLED);
  }
  KsReleaseControl(ks);
  KeReleaseMutex(&pin->stateChange, FALSE);
  if (reached != KSSTATE_STOP && NT_SUCCESS(status) && reached >= KSSTATE_PAUSE) {
    Attempt(pin, false);
  }
  return status;
}

void FlushQueue(Pin* pin, NTSTATUS status) {
  DropFrames(pin, status, [](Frame*) { return true; });
}

NTSTATUS SubmitFrames(Pin* pin, PIRP irp, bool write) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // The state changes under the queue lock (SetPinState), on another thread maybe.
  const auto stopped = [&] { return pin->shell.pub.DeviceState == KSSTATE_STOP; };
  {
    QueueLock lock(pin);
    if (stopped()) {
      lock.Release();
      return Complete(irp, STATUS_INVALID_DEVICE_STATE);
    }
  }
  if ((write && IsRender(pin) == false) || (!write && IsRender(pin))) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  const bool user = irp->RequestorMode == UserMode;
  const bool is32 = user && IoIs32bitProcess(irp);
  const ULONG headerSize = is32 ? sizeof(KSSTREAM_HEADER32) : sizeof(KSSTREAM_HEADER);
  if (length < headerSize || length % headerSize != 0 || length / headerSize > 64) {
    return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  }
  auto* request = new FrameRequest{irp, pin, irp->UserBuffer, headerSize, length / headerSize, 0, false, is32, {}};
  auto fail = [&](NTSTATUS status) {
    for (Frame* f : request->frames) {
      if (f->mdl != nullptr) {
        if (f->mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(f->mdl);
        IoFreeMdl(f->mdl);
      }
      delete f;
    }
    delete request;
    return Complete(irp, status);
  };
  auto* headers = static_cast<unsigned char*>(irp->UserBuffer);
  for (ULONG i = 0; i < request->count; ++i) {
    KSSTREAM_HEADER h{};
    if (is32) {
      KSSTREAM_HEADER32 h32;
      if (!WinKernel::TryCopyFromUser(&h32, headers + i * headerSize, sizeof(h32))) return fail(STATUS_ACCESS_VIOLATION);
      h = {h32.Size, h32.TypeSpecificFlags, h32.PresentationTime, h32.Duration, h32.FrameExtent, h32.DataUsed,
           reinterpret_cast<PVOID>(WinKernel::FromUser32(h32.Data)), h32.OptionsFlags, 0};
    } else if (!WinKernel::TryCopyFromUser(&h, headers + i * headerSize, sizeof(h))) {
      return fail(STATUS_ACCESS_VIOLATION);
    }
    if (h.Size != headerSize || (write && h.DataUsed > h.FrameExtent)) return fail(STATUS_INVALID_PARAMETER);
    if (!write) h.DataUsed = 0;
    auto* f = new Frame{request, 0, h, nullptr, nullptr, 0, false, false, STATUS_SUCCESS};
    request->frames.push_back(f);
    if (h.FrameExtent > 0) {
      f->mdl = IoAllocateMdl(h.Data, h.FrameExtent, FALSE, FALSE, nullptr);
      if (f->mdl == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
      try {
        MmProbeAndLockPages(f->mdl, irp->RequestorMode, write ? IoReadAccess : IoWriteAccess);
      } catch (const KernelException& e) {
        return fail(e.Status());
      }
      f->data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(f->mdl, NormalPagePriority));
      if (f->data == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
    }
  }
  request->outstanding = request->count;
  irp->Tail.Overlay.DriverContext[0] = request;
  irp->Tail.Overlay.DriverContext[1] = pin;
  // The cancel routine is in place before the frames are in the queue: once
  // they are, processing on another processor may pass them and complete the
  // request at once, and its completion must find the routine to clear. A
  // cancel that came first leaves the frames out of the queue; one that comes
  // now waits in CancelFrames for the queue lock and finds the request queued.
  IoMarkIrpPending(irp);
  bool arrivedAtEmpty = false;
  bool cancelled = false;
  bool stoppedSince;
  {
    // Whether the pin takes the frames is decided in the same hold that
    // queues them: a STOP stores its state and empties the queue under this
    // lock, so a frame is either emptied by it or refused after it.
    QueueLock lock(pin);
    // A stop since the first look has flushed the queue already: frames put
    // in it now would wait on a stopped pin.
    stoppedSince = stopped();
    if (!stoppedSince) {
      IoSetCancelRoutine(irp, &CancelFrames);
      cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
    }
    if (!stoppedSince && !cancelled) {
      arrivedAtEmpty = pin->leading >= pin->queue.size();
      for (Frame* f : request->frames) pin->queue.push_back(f);
      queuedFrames += static_cast<long>(request->frames.size());
      pin->requests.push_back(request);
    }
  }
  if (stoppedSince || cancelled) {
    fail(stoppedSince ? STATUS_INVALID_DEVICE_STATE : STATUS_CANCELLED);
    return STATUS_PENDING;
  }
  if (arrivedAtEmpty && !(pin->shell.pub.Descriptor->Flags & KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING)) {
    Attempt(pin, false);
  }
  return STATUS_PENDING;
}

long QueuedFrames() { return queuedFrames.load(); }

void SetDefaultReferenceClock(PIKSREFERENCECLOCK clock) { defaultClock = clock; }

LONGLONG MachineReferenceClock::GetTime() { return Clock::Now(); }

LONGLONG MachineReferenceClock::GetCorrelatedTime(PLONGLONG SystemTime) {
  const LONGLONG now = Clock::Now();
  if (SystemTime != nullptr) *SystemTime = now;
  return now;
}

}  // namespace Ks

using namespace Ks;

PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State) {
  auto* pin = static_cast<Ks::Pin*>(CommonOf(Pin)->self);
  QueueLock lock(pin);
  StreamPointer* sp = &pin->leadingEdge;
  if (pin->leading >= pin->queue.size()) return nullptr;
  Frame* f = pin->queue[pin->leading];
  if (sp->frame != f) {
    sp->frame = f;
    sp->offset = f->offset;
  }
  sp->locked = State == KSSTREAM_POINTER_STATE_LOCKED;
  Describe(sp);
  return &sp->pub;
}

PKSSTREAM_POINTER KsPinGetTrailingEdgeStreamPointer(PKSPIN, KSSTREAM_POINTER_STATE) { return nullptr; }

NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER StreamPointer) {
  Ks::StreamPointer* sp = Impl(StreamPointer);
  QueueLock lock(sp->pin);
  if (sp->frame == nullptr) return STATUS_DEVICE_NOT_READY;
  sp->locked = true;
  Describe(sp);
  return STATUS_SUCCESS;
}

void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject) {
  Ks::StreamPointer* sp = Impl(StreamPointer);
  std::vector<FrameRequest*> finished;
  {
    QueueLock lock(sp->pin);
    if (Eject && sp->frame != nullptr) MoveToNext(sp, finished);
    sp->locked = false;
    if (!sp->clone && sp->frame != nullptr) sp->frame->offset = sp->offset;
  }
  CompleteRequests(finished);
}

NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed, BOOLEAN Eject) {
  Ks::StreamPointer* sp = Impl(StreamPointer);
  std::vector<FrameRequest*> finished;
  NTSTATUS status = STATUS_SUCCESS;
  {
    QueueLock lock(sp->pin);
    Frame* f = sp->frame;
    if (f == nullptr) return STATUS_DEVICE_NOT_READY;
    const ULONG size = FrameSize(sp->pin, f);
    const ULONG used = std::min(IsRender(sp->pin) ? InUsed : OutUsed, size - std::min(sp->offset, size));
    sp->offset += used;
    if (!IsRender(sp->pin)) f->header.DataUsed = std::max(f->header.DataUsed, sp->offset);
    if (!sp->clone) f->offset = sp->offset;
    if (sp->offset >= size || Eject) {
      status = MoveToNext(sp, finished);
    } else {
      Describe(sp);
    }
  }
  CompleteRequests(finished);
  return status;
}

void KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed,
                                            BOOLEAN Eject) {
  KsStreamPointerAdvanceOffsets(StreamPointer, InUsed, OutUsed, Eject);
  KsStreamPointerUnlock(StreamPointer, FALSE);
}

NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER StreamPointer) {
  Ks::StreamPointer* sp = Impl(StreamPointer);
  std::vector<FrameRequest*> finished;
  NTSTATUS status;
  {
    QueueLock lock(sp->pin);
    status = MoveToNext(sp, finished);
  }
  CompleteRequests(finished);
  return status;
}

NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER CancelCallback, ULONG ContextSize,
                              PKSSTREAM_POINTER* CloneStreamPointer) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KsStreamPointerClone");
  Ks::StreamPointer* sp = Impl(StreamPointer);
  if (WinKernel::ShouldFail("KsStreamPointerClone")) return STATUS_INSUFFICIENT_RESOURCES;
  auto* clone = new (std::nothrow) Ks::StreamPointer{};
  if (clone == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  {
    QueueLock lock(sp->pin);
    if (sp->frame == nullptr) {
      delete clone;
      return STATUS_DEVICE_NOT_READY;
    }
    clone->pin = sp->pin;
    clone->frame = sp->frame;
    clone->offset = sp->offset;
    clone->clone = true;
    clone->locked = sp->locked;
    clone->cancelCallback = CancelCallback;
    clone->context.assign(ContextSize, 0);
    clone->pub.Context = ContextSize > 0 ? clone->context.data() : nullptr;
    clone->pub.Pin = &sp->pin->shell.pub;
    ++sp->frame->references;
    sp->pin->clones.push_back(clone);
    Describe(clone);
  }
  CountStreamPointers(1);
  *CloneStreamPointer = &clone->pub;
  return STATUS_SUCCESS;
}

void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer) {
  Ks::StreamPointer* sp = Impl(StreamPointer);
  if (!sp->clone) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "KsStreamPointerDelete of the leading edge");
    return;
  }
  std::vector<FrameRequest*> finished;
  bool held;
  {
    QueueLock lock(sp->pin);
    if (sp->deleted) return;  // already, while a cancellation held it
    std::erase(sp->pin->clones, sp);
    if (Frame* f = sp->frame) {
      --f->references;
      MaybeFinish(sp->pin, f, finished);
    }
    sp->frame = nullptr;
    sp->deleted = true;
    held = sp->holds > 0;
  }
  if (!held) {
    delete sp;
    CountStreamPointers(-1);
  }
  CompleteRequests(finished);
}

PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN Pin) {
  auto* pin = static_cast<Ks::Pin*>(CommonOf(Pin)->self);
  QueueLock lock(pin);
  return pin->clones.empty() ? nullptr : &pin->clones.front()->pub;
}

PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER StreamPointer) {
  Ks::StreamPointer* sp = Impl(StreamPointer);
  QueueLock lock(sp->pin);
  auto& clones = sp->pin->clones;
  auto it = std::find(clones.begin(), clones.end(), sp);
  return it == clones.end() || it + 1 == clones.end() ? nullptr : &(*(it + 1))->pub;
}

void KsStreamPointerSetStatusCode(PKSSTREAM_POINTER StreamPointer, NTSTATUS Status) {
  Ks::StreamPointer* sp = Impl(StreamPointer);
  QueueLock lock(sp->pin);
  if (sp->frame != nullptr) sp->frame->status = Status;
}

void KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN Asynchronous) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KsPinAttemptProcessing");
  Attempt(static_cast<Ks::Pin*>(CommonOf(Pin)->self), Asynchronous != FALSE);
}

NTSTATUS KsPinGetReferenceClockInterface(PKSPIN Pin, PIKSREFERENCECLOCK* Interface) {
  auto* pin = static_cast<Ks::Pin*>(CommonOf(Pin)->self);
  if (pin->clock == nullptr) return STATUS_UNSUCCESSFUL;
  pin->clock->AddRef();
  *Interface = pin->clock;
  return STATUS_SUCCESS;
}

