#include "PeriodicTimer.h"

PeriodicTimer::PeriodicTimer(AdapterLink* link, ULONG periodMs, PeriodicTimerCallback callback, PVOID context)
    : link_(link), period_(periodMs), callback_(callback), context_(context) {
  KeInitializeDpc(&dpc_, &PeriodicTimer::OnTimerDpc, this);
  KeInitializeTimer(&timer_);
  KeInitializeEvent(&idle_, NotificationEvent, TRUE);
  KeInitializeSpinLock(&tickLock_);
}

PeriodicTimer::~PeriodicTimer() {
  PAGED_CODE();
  Stop();
  // A DPC queued before the cancel, or running on another processor, still
  // reads this timer; so does every tick already queued as a work item.
  KeRemoveQueueDpc(&dpc_);
  KeFlushQueuedDpcs();
  // Waits on the event, not the count: the last tick touches the event after
  // its count reached 0. The event is set inside the tick lock, so taking the
  // lock once more waits until that tick has let go of the timer.
  KeWaitForSingleObject(&idle_, Executive, KernelMode, FALSE, nullptr);
  KIRQL irql;
  KeAcquireSpinLock(&tickLock_, &irql);
  KeReleaseSpinLock(&tickLock_, irql);
}

void* PeriodicTimer::operator new(std::size_t size) noexcept {
  return ExAllocatePoolWithTag(NonPagedPoolNx, size, kPoolTag);
}

void PeriodicTimer::operator delete(void* block) noexcept {
  if (block != nullptr) {
    ExFreePoolWithTag(block, kPoolTag);
  }
}

void PeriodicTimer::SetArguments(PeriodicTimerCallback callback, PVOID context) {
  callback_ = callback;
  context_ = context;
}

bool PeriodicTimer::Start(ULONG periodMs) {
  if (periodMs != 0) {
    period_ = periodMs;
  }
  if (!IsRunning()) {
    if (!AcquireRemoveLock(link_)) {
      return false;
    }
    __atomic_store_n(&running_, 1, __ATOMIC_RELEASE);
  }
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(period_) * 10000;  // relative, 100 ns
  return KeSetTimerEx(&timer_, due, static_cast<LONG>(period_), &dpc_) != FALSE;
}

void PeriodicTimer::Stop() {
  if (!IsRunning()) {
    return;
  }
  __atomic_store_n(&running_, 0, __ATOMIC_RELEASE);
  KeCancelTimer(&timer_);
  ReleaseRemoveLock(link_);
}

// The count and the event change together under the tick lock: a tick that
// finishes and one queued meanwhile must not leave the event set while a tick
// is still in flight (the destructor would free the timer under it).
void PeriodicTimer::TickQueued() {
  KIRQL irql;
  KeAcquireSpinLock(&tickLock_, &irql);
  if (++ticksInFlight_ == 1) {
    KeClearEvent(&idle_);
  }
  KeReleaseSpinLock(&tickLock_, irql);
}

void PeriodicTimer::TickFinished() {
  // The last touch of the timer: once the count is 0 and the lock is let go,
  // its owner may free it.
  KIRQL irql;
  KeAcquireSpinLock(&tickLock_, &irql);
  if (--ticksInFlight_ == 0) {
    KeSetEvent(&idle_, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&tickLock_, irql);
}

// DISPATCH_LEVEL. Must not wait. Drops the tick (the timer goes on) when the
// device is not started, is being removed, or there is no memory for it.
void PeriodicTimer::OnTimerDpc(PKDPC, PVOID deferredContext, PVOID, PVOID) {
  auto* self = static_cast<PeriodicTimer*>(deferredContext);
  AdapterLink* link = self->link_;
  if (!IsRunStateStarted(link) || !AcquireRemoveLock(link)) {
    return;
  }
  auto* block = static_cast<WorkBlock*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WorkBlock), kWorkBlockTag));
  if (block == nullptr) {
    ReleaseRemoveLock(link);
    return;
  }
  block->workItem = IoAllocateWorkItem(link->functionalDevice);
  block->timer = self;
  if (block->workItem == nullptr) {
    ExFreePoolWithTag(block, kWorkBlockTag);
    ReleaseRemoveLock(link);
    return;
  }
  self->TickQueued();
  IoQueueWorkItem(block->workItem, &PeriodicTimer::OnWorkItem, DelayedWorkQueue, block);
}

// PASSIVE_LEVEL on a system worker. Calls back only while the timer runs and
// the device is started; always releases what its DPC took.
void PeriodicTimer::OnWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* block = static_cast<WorkBlock*>(context);
  PeriodicTimer* self = block->timer;
  AdapterLink* link = self->link_;
  if (self->IsRunning() && IsRunStateStarted(link)) {
    self->callback_(self->context_);
  }
  IoFreeWorkItem(block->workItem);
  ExFreePoolWithTag(block, kWorkBlockTag);
  self->TickFinished();
  // The device context outlives this reference, so `link` is still valid.
  ReleaseRemoveLock(link);
}
