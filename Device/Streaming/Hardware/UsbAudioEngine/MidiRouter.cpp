// The MIDI router. Create and Destroy at PASSIVE_LEVEL; everything else at
// PASSIVE_LEVEL or DISPATCH_LEVEL.
#include "MidiRouter.h"

#include "KernelLocks.h"

#include <new>

// Routes timed MIDI output into one queue per port and relays calls between the engine, the queues
// and the attached port manager. Write checks key and port under lock_ and hands the bytes to the
// port's queue; reports about buffers and writer state go to the manager without taking lock_,
// because they can arrive while it is held. Input events pass straight to the manager. A null
// manager or engine is allowed for. Create builds the queues before the router is handed out, and
// Destroy needs all use to have ended.
MidiRouter::MidiRouter(IMidiRouterEngine* engine) : engine_(engine) { KeInitializeSpinLock(&lock_); }

NTSTATUS MidiRouter::Create(IMidiRouterEngine* engine, ULONG outputPorts, MidiRouter** router) {
  PAGED_CODE();
  *router = nullptr;
  if (outputPorts > kMaxMidiPorts) outputPorts = kMaxMidiPorts;  // a cable number has 4 bits
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(MidiRouter), kPoolTag);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  MidiRouter* r = new (memory) MidiRouter(engine);
  if (outputPorts > 0) {
    r->queues_ = static_cast<MidiOutPortQueue**>(
        ExAllocatePoolWithTag(NonPagedPool, outputPorts * sizeof(MidiOutPortQueue*), kPortArrayTag));
    if (r->queues_ == nullptr) {
      Destroy(r);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // queueCount_ goes up only after a queue is constructed, so Destroy frees exactly the queues
    // that exist: if the third allocation fails, the count is 2 and entries 0 and 1 are released.
    for (; r->queueCount_ < outputPorts; ++r->queueCount_) {
      void* q = ExAllocatePoolWithTag(NonPagedPool, sizeof(MidiOutPortQueue), kPoolTag);
      if (q == nullptr) {
        Destroy(r);
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      r->queues_[r->queueCount_] = new (q) MidiOutPortQueue(r, &r->pool_);
    }
  }
  *router = r;
  return STATUS_SUCCESS;
}

void MidiRouter::Destroy(MidiRouter* router) {
  PAGED_CODE();
  if (router == nullptr) return;
  router->~MidiRouter();
  ExFreePoolWithTag(router, kPoolTag);
}

MidiRouter::~MidiRouter() {
  // The queues go here, before the members are destroyed, because each was given a pointer to
  // pool_.
  for (ULONG i = 0; i < queueCount_; ++i) {
    queues_[i]->~MidiOutPortQueue();
    ExFreePoolWithTag(queues_[i], kPoolTag);
  }
  if (queues_ != nullptr) ExFreePoolWithTag(queues_, kPortArrayTag);
  queues_ = nullptr;
  queueCount_ = 0;
}

void MidiRouter::AttachPortManager(IMidiRouterPortManager* portManager) {
  QueuedLock hold(&lock_);
  __atomic_store_n(&portManager_, portManager, __ATOMIC_RELEASE);
}

void MidiRouter::KickClock() {
  if (engine_ != nullptr) engine_->SetMidiActive(0);
}

void MidiRouter::OnBufferPacked(PVOID writer, const UCHAR* buffer, bool dropped) {
  // The pointer is loaded once, so the null test and the call see the same manager.
  if (IMidiRouterPortManager* manager = PortManager(); manager != nullptr) {
    manager->OnBufferPacked(writer, buffer, dropped);
  }
}

MidiWriterState* MidiRouter::GetWriterState(PVOID writer) {
  IMidiRouterPortManager* manager = PortManager();
  return manager != nullptr ? manager->GetWriterState(writer) : nullptr;
}

void MidiRouter::AddPendingWrite(PVOID writer, LONG count, const UCHAR* buffer) {
  if (IMidiRouterPortManager* manager = PortManager(); manager != nullptr) {
    manager->AddPendingWrite(writer, count, buffer);
  }
}

LONG MidiRouter::DeliverInput(ULONG key, LONGLONG timestamp, ULONG port, const UCHAR* event) {
  IMidiRouterPortManager* manager = PortManager();
  return manager != nullptr ? manager->DeliverInput(key, timestamp, port, event) : -1;
}

bool MidiRouter::AnyStreamRunning() {
  IMidiRouterPortManager* manager = PortManager();
  return manager != nullptr && manager->AnyStreamRunning();
}

void MidiRouter::GetConfiguration(MidiConfiguration* record) {
  QueuedLock hold(&lock_);
  *record = config_;
}

HRESULT MidiRouter::Write(ULONG key, ULONG port, LONGLONG timestamp, const UCHAR* bytes, ULONG length,
                          PVOID writer) {
  QueuedLock hold(&lock_);
  HRESULT result = kStaleKeyOrPort;
  // The port must be within both the configuration and the queues: with 4 configured ports and 2
  // queues, port 3 is refused although configured.
  if (key == config_.key && port < config_.hostToDevice.count && port < queueCount_) {
    result = queues_[port]->Enqueue(timestamp, bytes, length, writer);
  }
  return result;
}

HRESULT MidiRouter::SetConfiguration(const MidiConfiguration& record) {
  if (engine_ != nullptr && engine_->IsClockActive()) return E_FAIL;
  QueuedLock hold(&lock_);
  config_ = record;
  // Both are told with lock_ still held, so no Write is checked against the new configuration
  // before they know it. Neither may call GetConfiguration or Write from here: the lock is not
  // recursive.
  if (IMidiRouterPortManager* manager = PortManager(); manager != nullptr) manager->OnConfigurationChanged(config_);
  if (engine_ != nullptr) engine_->OnMidiConfigurationChanged(config_);
  return S_OK;
}

void MidiRouter::FlushOutput() {
  QueuedLock hold(&lock_);
  for (ULONG i = 0; i < queueCount_; ++i) queues_[i]->FlushSysEx();
}

void MidiRouter::RemoveWriter(PVOID writer) {
  QueuedLock hold(&lock_);
  // The router does not record which ports a writer used, so it asks each queue.
  for (ULONG i = 0; i < queueCount_; ++i) queues_[i]->RemoveWriter(writer);
}
