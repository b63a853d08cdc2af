#include "MidiClientSession.h"

#include <algorithm>
#include <cstring>

#include "KernelLocks.h"
#include "KsAdapter.h"
#include "KsGuids.h"
#include "MidiPin.h"
#include "PerfCounterTime.h"

namespace {

struct ConfigurationWork {
  PIO_WORKITEM item;
  MidiClientSession* session;
};

void Release(PMDL mdl) {
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

// A buffer of the caller's, described and locked for `operation`; null when
// it cannot be (too long, unmapped, not writable, no memory).
PMDL LockCallerBuffer(ULONG64 address, ULONG length, LOCK_OPERATION operation) {
  PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(address), length, FALSE, FALSE, nullptr);
  if (mdl == nullptr) return nullptr;
  try {
    MmProbeAndLockPages(mdl, UserMode, operation);
  } catch (const KernelException&) {
    IoFreeMdl(mdl);
    return nullptr;
  }
  return mdl;
}

void WaitUntilZero(const std::atomic<LONG>& count) {
  while (count.load() > 0) {
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;  // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
}

}  // namespace

MidiClientSession::MidiClientSession(KsAdapter* adapter) : adapter_(adapter) {
  KeInitializeMutex(&mutex_, 0);
  KeInitializeSpinLock(&lock_);
  for (ULONG n = 0; n < kPorts; ++n) {
    readQueues_[n].Flink = readQueues_[n].Blink = &readQueues_[n];
    KeInitializeSpinLock(&readQueueLocks_[n]);
  }
}

MidiClientSession::~MidiClientSession() {
  ending_ = true;
  WaitUntilZero(pendingWork_);
  CloseAllPorts();
  if (adapter_ != nullptr) adapter_->RaiseControlEvent(KSEVENTSETID_DriverDevice);
  ReleaseNotifyEvent();
}

MidiPortManager* MidiClientSession::Ports() const { return adapter_ != nullptr ? adapter_->MidiPorts() : nullptr; }

// --- Port table ------------------------------------------------------------------

void MidiClientSession::CopyPortTable(bool force) {
  MidiPortManager* ports = Ports();
  if (ports == nullptr || (!force && tableKey_.load() != 0xFFFFFFFF)) return;
  table_ = ports->Configuration();
  tableKey_ = table_.key;
}

ULONG MidiClientSession::CountVirtual(bool input) const {
  const MidiPortGroup& group = input ? table_.deviceToHost : table_.hostToDevice;
  ULONG count = 0;
  for (ULONG i = 0; i < std::min(group.count, kMaxMidiPorts); ++i) count += group.identifiers[i] < 0 ? 1 : 0;
  return input ? std::min(count, kPorts) : count;
}

LONG MidiClientSession::TableIndex(bool input, ULONG n) const {
  const MidiPortGroup& group = input ? table_.deviceToHost : table_.hostToDevice;
  for (ULONG i = 0; i < std::min(group.count, kMaxMidiPorts); ++i) {
    if (group.identifiers[i] < 0 && n-- == 0) return static_cast<LONG>(i);
  }
  return -1;
}

ULONG MidiClientSession::GetOutputPortCount() {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  CopyPortTable(false);
  return CountVirtual(false);
}

ULONG MidiClientSession::GetInputPortCount() {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  CopyPortTable(false);
  return CountVirtual(true);
}

// --- Configuration changes --------------------------------------------------------

void MidiClientSession::ApplyConfigurationChange() {
  if (!configurationChanged_.exchange(false)) return;
  CloseAllPorts();
  CopyPortTable(true);
}

void MidiClientSession::QueueConfigurationWork() {
  // Counted before the end is looked at, so that the session's end waits for it.
  ++pendingWork_;
  if (ending_ || adapter_ == nullptr || workQueued_.exchange(true)) {
    --pendingWork_;
    return;
  }
  AdapterLink* link = adapter_->Link();
  auto* work = static_cast<ConfigurationWork*>(
      ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ConfigurationWork), KsAdapter::kWorkTag));
  const bool locked = work != nullptr && AcquireRemoveLock(link);
  PIO_WORKITEM item = locked ? IoAllocateWorkItem(link->functionalDevice) : nullptr;
  if (item == nullptr) {
    // The next request of the client closes the ports instead.
    if (locked) ReleaseRemoveLock(link);
    if (work != nullptr) ExFreePool(work);
    workQueued_ = false;
    --pendingWork_;
    return;
  }
  *work = {item, this};
  IoQueueWorkItem(item, &MidiClientSession::ConfigurationWorkItem, DelayedWorkQueue, work);
}

void MidiClientSession::ConfigurationWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<ConfigurationWork*>(context);
  MidiClientSession* self = work->session;
  AdapterLink* link = self->adapter_->Link();
  self->workQueued_ = false;
  {
    MutexHold hold(&self->mutex_);
    self->ApplyConfigurationChange();
  }
  IoFreeWorkItem(work->item);
  ExFreePool(work);
  --self->pendingWork_;  // the session may end from here on
  ReleaseRemoveLock(link);
}

void MidiClientSession::OnConfigurationChanged(MidiInPortStream* stream, ULONG key) {
  if (key != tableKey_.load()) {
    configurationChanged_ = true;
    QueueConfigurationWork();
  }
  stream->SetKey(tableKey_.load());
}

void MidiClientSession::OnConfigurationChanged(MidiOutPortStream* stream, ULONG key) {
  if (key != tableKey_.load()) {
    configurationChanged_ = true;
    QueueConfigurationWork();
  }
  stream->SetKey(tableKey_.load());
}

// --- Notify event -------------------------------------------------------------------

void MidiClientSession::SetNotifyEvent(ULONG64 handle) {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  {
    QueuedLock lock(&lock_);
    if (notifyHandle_ != 0) return;
  }
  PVOID object = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(handle), EVENT_MODIFY_STATE, *ExEventObjectType,
                                            UserMode, &object, nullptr))) {
    return;
  }
  QueuedLock lock(&lock_);
  notifyHandle_ = handle;
  notifyEvent_ = static_cast<PRKEVENT>(object);
}

void MidiClientSession::ReleaseNotifyEvent() {
  PAGED_CODE();
  PRKEVENT event = nullptr;
  {
    QueuedLock lock(&lock_);
    event = notifyEvent_;
    notifyEvent_ = nullptr;
    notifyHandle_ = 0;
  }
  if (event != nullptr) ObDereferenceObject(event);
}

void MidiClientSession::SignalNotify() {
  QueuedLock lock(&lock_);
  if (notifyEvent_ != nullptr) KeSetEvent(notifyEvent_, 8, FALSE);
}

// --- Opening and closing ---------------------------------------------------------------

NTSTATUS MidiClientSession::OpenOutputPort(ULONG n) {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  CopyPortTable(false);
  MidiPortManager* ports = Ports();
  if (n >= kPorts || n >= CountVirtual(false) || outputs_[n] != nullptr || ports == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  MidiOutPortStream* stream = ports->CreateOutputStream(this, static_cast<ULONG>(TableIndex(false, n)));
  if (stream == nullptr) return STATUS_UNSUCCESSFUL;
  QueuedLock lock(&lock_);
  outputs_[n] = stream;
  return STATUS_SUCCESS;
}

NTSTATUS MidiClientSession::OpenInputPort(ULONG n) {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  CopyPortTable(false);
  MidiPortManager* ports = Ports();
  if (n >= kPorts || n >= CountVirtual(true) || inputs_[n] != nullptr || ports == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  MidiInPortStream* stream = ports->CreateInputStream(this, static_cast<ULONG>(TableIndex(true, n)));
  if (stream == nullptr) return STATUS_UNSUCCESSFUL;
  {
    QueuedLock lock(&lock_);
    inputs_[n] = stream;
  }
  ports->SetInputStreamState(stream, true);
  return STATUS_SUCCESS;
}

void MidiClientSession::CloseOutputPort(ULONG n) {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  MidiPortManager* ports = Ports();
  if (n >= kPorts || outputs_[n] == nullptr || ports == nullptr) return;
  // The stream hands back the buffers it still refers to (OnOutputDone) as it goes.
  ports->DestroyOutputStream(outputs_[n]);
  WriteSlot held[kWriteSlots];
  {
    QueuedLock lock(&lock_);
    outputs_[n] = nullptr;
    std::copy(std::begin(writeSlots_[n]), std::end(writeSlots_[n]), held);
    std::fill(std::begin(writeSlots_[n]), std::end(writeSlots_[n]), WriteSlot{});
  }
  for (const WriteSlot& slot : held) {
    if (slot.mdl != nullptr) FinishWrite(slot);
  }
}

void MidiClientSession::CloseInputPort(ULONG n) {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  if (n >= kPorts || inputs_[n] == nullptr) return;
  MidiInPortStream* stream = inputs_[n];
  {
    QueuedLock lock(&lock_);
    inputs_[n] = nullptr;
  }
  if (MidiPortManager* ports = Ports(); ports != nullptr) ports->DestroyInputStream(stream);
  CompleteParkedRead(n, nullptr);
}

void MidiClientSession::CloseAllPorts() {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  for (ULONG n = 0; n < kPorts; ++n) CloseInputPort(n);
  for (ULONG n = 0; n < kPorts; ++n) CloseOutputPort(n);
}

ULONG MidiClientSession::OpenOutputMask() {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  ULONG mask = 0;
  for (ULONG n = 0; n < kPorts; ++n) mask |= outputs_[n] != nullptr ? 1u << n : 0;
  return mask;
}

ULONG MidiClientSession::OpenInputMask() {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  ULONG mask = 0;
  for (ULONG n = 0; n < kPorts; ++n) mask |= inputs_[n] != nullptr ? 1u << n : 0;
  return mask;
}

ULONG MidiClientSession::PendingInputMask() {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  ULONG mask = 0;
  for (ULONG n = 0; n < kPorts; ++n) mask |= inputs_[n] != nullptr && inputs_[n]->HasPendingEvent() ? 1u << n : 0;
  return mask;
}

// --- Reading ---------------------------------------------------------------------------

void MidiClientSession::ReadInto(MidiInPortStream* stream, PMDL mdl, ULONG length, MidiReadResult* result) {
  result->bytes = 0;
  auto* buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  if (buffer == nullptr) return;
  ULONGLONG timestamp = 0;
  bool isShort = false;
  const HRESULT read = stream->ReadEvent(&timestamp, buffer, length, &isShort);
  result->timestamp = timestamp;
  if (read >= 0) {
    result->bytes = static_cast<ULONG>(read);
    result->whole = isShort ? 1 : 0;
  }
}

NTSTATUS MidiClientSession::Read(PIRP irp, ULONG n, ULONG64 address, ULONG length, MidiReadResult* result) {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  if (n >= kPorts || inputs_[n] == nullptr || address == 0 || length == 0) return STATUS_UNSUCCESSFUL;
  {
    QueuedLock lock(&lock_);
    if (readBuffers_[n].mdl != nullptr) return STATUS_UNSUCCESSFUL;  // one READ parked per port
  }
  result->bytes = 0;
  const ULONG size = std::min(length, kMaxReadBytes);
  PMDL mdl = LockCallerBuffer(address, size, IoWriteAccess);
  if (mdl == nullptr) return STATUS_UNSUCCESSFUL;
  MidiInPortStream* stream = inputs_[n];
  if (stream->HasPendingEvent()) {
    ReadInto(stream, mdl, size, result);
    Release(mdl);
    irp->IoStatus.Information = sizeof(MidiReadResult);
    return STATUS_SUCCESS;
  }
  {
    QueuedLock lock(&lock_);
    readBuffers_[n] = {mdl, size};
  }
  irp->Tail.Overlay.DriverContext[0] = this;
  irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(n));
  IoMarkIrpPending(irp);
  KsAddIrpToCancelableQueue(&readQueues_[n], &readQueueLocks_[n], irp, KsListEntryTail, &MidiClientSession::CancelRead);
  // An event that reached the ring between the look and the parking found
  // no request: it is taken now.
  if (stream->HasPendingEvent()) CompleteParkedRead(n, stream);
  return STATUS_PENDING;
}

void MidiClientSession::CompleteParkedRead(ULONG n, MidiInPortStream* stream) {
  // Taken off the queue first: its cancel routine can no longer run, and
  // the read buffer is this request's.
  PIRP irp = KsRemoveIrpFromCancelableQueue(&readQueues_[n], &readQueueLocks_[n], KsListEntryHead, KsAcquireAndRemove);
  if (irp == nullptr) return;
  ReadBuffer buffer;
  {
    QueuedLock lock(&lock_);
    buffer = readBuffers_[n];
    readBuffers_[n] = {};
  }
  MidiReadResult result{};
  ULONG_PTR information = 0;
  if (stream != nullptr && buffer.mdl != nullptr) {
    ReadInto(stream, buffer.mdl, buffer.length, &result);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &result, sizeof(result));
    information = sizeof(result);
  }
  if (buffer.mdl != nullptr) Release(buffer.mdl);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void MidiClientSession::CancelRead(PDEVICE_OBJECT, PIRP irp) {
  auto* self = static_cast<MidiClientSession*>(irp->Tail.Overlay.DriverContext[0]);
  const auto n = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]));
  KsRemoveSpecificIrpFromCancelableQueue(irp);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  ReadBuffer buffer;
  {
    QueuedLock lock(&self->lock_);
    buffer = self->readBuffers_[n];
    self->readBuffers_[n] = {};
  }
  // Released, so that the port's next READ finds the slot free.
  if (buffer.mdl != nullptr) Release(buffer.mdl);
  irp->IoStatus.Status = STATUS_CANCELLED;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

LONG MidiClientSession::OnInputEvent(MidiInPortStream*, ULONGLONG, const UCHAR*, ULONG, bool) {
  return 1;  // every event waits in the stream's ring for a READ
}

void MidiClientSession::OnInputAvailable(MidiInPortStream* stream) {
  if (!stream->HasPendingEvent()) return;
  SignalNotify();
  LONG port = -1;
  {
    QueuedLock lock(&lock_);
    for (ULONG n = 0; n < kPorts && port < 0; ++n) port = inputs_[n] == stream ? static_cast<LONG>(n) : -1;
  }
  if (port >= 0) CompleteParkedRead(static_cast<ULONG>(port), stream);
}

// --- Writing ---------------------------------------------------------------------------

void MidiClientSession::FinishWrite(const WriteSlot& slot) {
  if (slot.mdl->ByteCount >= 1) slot.address[0] = static_cast<UCHAR>(~slot.address[0]);
  Release(slot.mdl);
}

NTSTATUS MidiClientSession::Write(ULONG n, ULONG64 address, ULONG length) {
  PAGED_CODE();
  MutexHold hold(&mutex_);
  ApplyConfigurationChange();
  if (n >= kPorts || outputs_[n] == nullptr) return STATUS_UNSUCCESSFUL;
  MidiOutPortStream* stream = outputs_[n];
  LONG slot = -1;
  {
    QueuedLock lock(&lock_);
    for (LONG s = kWriteSlots - 1; s >= 0 && slot < 0; --s) slot = writeSlots_[n][s].mdl == nullptr ? s : -1;
  }
  // Every slot holds a buffer the device has not sent yet: the client may
  // send the same bytes again later.
  if (slot < 0) return STATUS_INSUFFICIENT_RESOURCES;
  const LONGLONG time = static_cast<LONGLONG>(PerformanceCounter100ns());
  if (length == 0) {
    // Nothing to lock, keep or give back.
    return WriteStatus(stream, stream->Write(time, nullptr, 0));
  }
  PMDL mdl = LockCallerBuffer(address, length, IoModifyAccess);
  if (mdl == nullptr) return STATUS_UNSUCCESSFUL;
  auto* system = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  if (system == nullptr) {
    Release(mdl);
    return STATUS_UNSUCCESSFUL;
  }
  {
    QueuedLock lock(&lock_);
    writeSlots_[n][slot] = {mdl, system};
  }
  const HRESULT written = stream->Write(time, system, length);
  if (written != 1) {
    // Not kept: done with at once. Only a write sent from a copy is marked
    // done; the bytes of a refused one were not taken, and the client,
    // told so, may send them again.
    WriteSlot done{};
    {
      QueuedLock lock(&lock_);
      if (writeSlots_[n][slot].mdl == mdl) std::swap(done, writeSlots_[n][slot]);
    }
    if (done.mdl != nullptr) {
      if (SUCCEEDED(written)) {
        FinishWrite(done);
      } else {
        Release(done.mdl);
      }
    }
  }
  return WriteStatus(stream, written);
}

NTSTATUS MidiClientSession::WriteStatus(MidiOutPortStream* stream, HRESULT written) {
  // A stream that still writes under an older configuration key than the
  // port manager's missed the change (its owner hears of changes only while
  // it runs): the ports are closed and the table copied again, as for a
  // change it heard of, so that the client finds its ports closed and opens
  // them again instead of being refused for good.
  if (written == MidiRouter::kStaleKeyOrPort) {
    if (MidiPortManager* ports = Ports(); ports != nullptr && stream->Key() != ports->Configuration().key) {
      configurationChanged_ = true;
    }
  }
  return MidiOutPortStream::ClientStatus(written);
}

void MidiClientSession::OnOutputDone(MidiOutPortStream* stream, const UCHAR* buffer, bool) {
  // The slot is found before the buffer is touched: a buffer that is no
  // longer one of this port's held ones is not written.
  WriteSlot done{};
  {
    QueuedLock lock(&lock_);
    for (ULONG n = 0; n < kPorts && done.mdl == nullptr; ++n) {
      if (outputs_[n] != stream) continue;
      for (LONG s = kWriteSlots - 1; s >= 0; --s) {
        if (writeSlots_[n][s].mdl != nullptr && writeSlots_[n][s].address == buffer) {
          std::swap(done, writeSlots_[n][s]);
          break;
        }
      }
    }
  }
  if (done.mdl == nullptr) return;
  // Sent, or dropped unsent with its message (the port closed, a new table
  // came): either way the driver is done with the buffer, and the client,
  // which may wait for nothing else, is told so.
  FinishWrite(done);
  SignalNotify();
}
