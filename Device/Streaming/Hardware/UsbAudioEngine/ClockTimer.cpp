#include "ClockTimer.h"

void ClockTimer::Initialize(AdapterLink* deviceLink, ClockTimerCallback tickCallback, PVOID tickContext) {
  link = deviceLink;
  callback = tickCallback;
  context = tickContext;
  running = 0;
  KeInitializeTimer(&timer);
  KeInitializeDpc(&dpc, &ClockTimer::OnTimerDpc, this);
}

bool ClockTimer::Start() {
  if (!IsRunning()) {
    if (!AcquireRemoveLock(link)) {
      return false;
    }
    __atomic_store_n(&running, 1, __ATOMIC_RELEASE);
  }
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(kPeriodMs) * 10000;  // relative, 100 ns
  KeSetTimerEx(&timer, due, kPeriodMs, &dpc);
  return true;
}

bool ClockTimer::Stop() {
  if (!IsRunning()) {
    return false;
  }
  __atomic_store_n(&running, 0, __ATOMIC_RELEASE);
  const bool wasSet = KeCancelTimer(&timer) != FALSE;
  // A tick queued before the cancel would still read this timer.
  KeRemoveQueueDpc(&dpc);
  ReleaseRemoveLock(link);
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    KeFlushQueuedDpcs();  // and one running on another processor
  }
  return wasSet;
}

// DISPATCH_LEVEL. A tick that finds the timer stopped does nothing: its owner
// may be tearing down what the callback uses.
void ClockTimer::OnTimerDpc(PKDPC, PVOID deferredContext, PVOID, PVOID) {
  auto* self = static_cast<ClockTimer*>(deferredContext);
  if (!self->IsRunning() || !IsRunStateStarted(self->link) || !AcquireRemoveLock(self->link)) {
    return;
  }
  self->callback(self->context);
  ReleaseRemoveLock(self->link);
}
