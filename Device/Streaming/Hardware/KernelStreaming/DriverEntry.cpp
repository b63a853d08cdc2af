// Driver entry and the plug-and-play and power dispatch of the device.
//
// Kernel streaming serialises the plug-and-play routines; all of them but
// SurpriseRemoval and SetPower run at PASSIVE_LEVEL. Power transitions are
// serialised by the adapter's power mutex and run in a work item when they
// cannot run at once.
#include "Driver.h"

#include <iterator>

#include "ControlFilter.h"
#include "KsAdapter.h"

namespace {

PDRIVER_UNLOAD ksUnload = nullptr;

void DriverUnloadHook(PDRIVER_OBJECT driver) {
  PDRIVER_UNLOAD unload = ksUnload;
  ksUnload = nullptr;
  if (unload != nullptr) unload(driver);
}

NTSTATUS DispatchAdd(PKSDEVICE device) {
  PAGED_CODE();
  KsAdapter* adapter = KsAdapter::Create(device);
  if (adapter == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KsAcquireDevice(device);
  const NTSTATUS status = KsAddItemToObjectBag(device->Bag, adapter, &KsAdapter::Destroy);
  KsReleaseDevice(device);
  if (!NT_SUCCESS(status)) {
    KsAdapter::Destroy(adapter);
    return status;
  }
  device->Context = adapter;
  adapter->Initialize();
  return status;
}

// Holds the adapter's power mutex for a scope: the plug-and-play routines
// that start or stop the device and a power transition (which a work item
// may run) never run beside each other. The kernel mutex may be entered
// again by the thread that holds it.
class PowerMutexHold {
 public:
  explicit PowerMutexHold(KsAdapter* adapter) : mutex_(adapter->PowerMutex()) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~PowerMutexHold() { KeReleaseMutex(mutex_, FALSE); }
  PowerMutexHold(const PowerMutexHold&) = delete;
  PowerMutexHold& operator=(const PowerMutexHold&) = delete;

 private:
  PKMUTEX mutex_;
};

NTSTATUS DispatchStart(PKSDEVICE device, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  PAGED_CODE();
  KsAdapter* adapter = KsAdapter::FromDevice(device);
  PowerMutexHold hold(adapter);
  if (device->Started) {
    adapter->SetRunState(Started);
    return STATUS_SUCCESS;
  }
  UsbAudioDevice* usb = adapter->Device();
  if (usb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = usb->LoadSettings();
  if (NT_SUCCESS(status)) status = usb->Start();
  if (!NT_SUCCESS(status)) {
    // A start that failed leaves the device not started, as it found it.
    usb->Stop(kStopStartFailed);
    return status;
  }
  adapter->SetRunState(Started);
  adapter->BuildFilters();
  return status;
}

NTSTATUS DispatchPostStart(PKSDEVICE) { return STATUS_SUCCESS; }

NTSTATUS DispatchQueryPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE, DEVICE_POWER_STATE, SYSTEM_POWER_STATE,
                            SYSTEM_POWER_STATE, POWER_ACTION) {
  return STATUS_SUCCESS;
}

NTSTATUS DispatchQueryStop(PKSDEVICE device, PIRP) {
  KsAdapter::FromDevice(device)->SetRunState(StopPending);
  return STATUS_SUCCESS;
}

void DispatchCancelStop(PKSDEVICE device, PIRP) {
  KsAdapter* adapter = KsAdapter::FromDevice(device);
  if (adapter->RunState() == StopPending) adapter->SetRunState(static_cast<AdapterRunState>(adapter->PreviousRunState()));
}

NTSTATUS DispatchQueryRemove(PKSDEVICE device, PIRP) {
  KsAdapter::FromDevice(device)->SetRunState(RemovePending);
  return STATUS_SUCCESS;
}

void DispatchCancelRemove(PKSDEVICE device, PIRP) {
  KsAdapter* adapter = KsAdapter::FromDevice(device);
  if (adapter->RunState() == RemovePending) adapter->SetRunState(Started);
}

void DispatchStop(PKSDEVICE device, PIRP) {
  PAGED_CODE();
  KsAdapter* adapter = KsAdapter::FromDevice(device);
  PowerMutexHold hold(adapter);
  UsbAudioDevice* usb = adapter->Device();
  if (adapter->RunState() == SurpriseRemoved) {
    if (usb != nullptr) usb->Stop(kStopSurpriseRemoval);
    adapter->SetRunState(SurpriseStopped);
    adapter->SignalClientEvents();
  } else if (usb != nullptr) {
    usb->Stop(kStopPnp);
  }
  adapter->StopFilterFactories();
  adapter->SignalClientEvents();
  adapter->SetRunState(Stopped);
}

void DispatchRemove(PKSDEVICE device, PIRP) {
  PAGED_CODE();
  KsAdapter* adapter = KsAdapter::FromDevice(device);
  adapter->SetRunState(Removed);
  // Only an acquire that succeeded holds the reference the wait drops.
  if (AcquireRemoveLock(adapter->Link())) {
    IoReleaseRemoveLockAndWaitEx(&adapter->Link()->removeLock, nullptr, sizeof(IO_REMOVE_LOCK));
  }
}

NTSTATUS DispatchQueryCapabilities(PKSDEVICE, PIRP, PDEVICE_CAPABILITIES capabilities) {
  capabilities->SurpriseRemovalOK = TRUE;
  return STATUS_SUCCESS;
}

void DispatchSurpriseRemoval(PKSDEVICE device, PIRP) {
  KsAdapter* adapter = KsAdapter::FromDevice(device);
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    adapter->SetRunState(SurpriseRemoved);
    return;  // DispatchStop does the rest
  }
  PowerMutexHold hold(adapter);
  adapter->SetRunState(SurpriseRemoved);
  if (adapter->Device() != nullptr) adapter->Device()->Stop(kStopSurpriseRemoval);
  adapter->SetRunState(SurpriseStopped);
  adapter->SignalClientEvents();
}

// A stop or remove query is pending on a device that had powered down.
bool PoweredDownUnderQuery(KsAdapter* adapter) {
  const LONG state = adapter->RunState();
  return (state == StopPending || state == RemovePending) && adapter->PreviousRunState() == PoweredDown;
}

void PowerTransition(KsAdapter* adapter, bool up) {
  PAGED_CODE();
  PowerMutexHold hold(adapter);
  UsbAudioDevice* usb = adapter->Device();
  if (up) {
    // Only a device that powered down comes up again: one that plug and play
    // stopped, or that was removed, meanwhile stays as it is. A stop or remove
    // query that came while it was powered down may still be cancelled, so
    // the device comes up under it too.
    if (!PoweredDownUnderQuery(adapter) && adapter->RunState() != PoweredDown) return;
    NTSTATUS status = STATUS_SUCCESS;
    if (usb != nullptr) {
      usb->LoadSettings();
      status = usb->Start();
    }
    if (!NT_SUCCESS(status)) return;
    // A surprise removal at DISPATCH_LEVEL does not wait for the mutex: the
    // state it set stays.
    if (adapter->RunState() == PoweredDown) {
      adapter->SetRunState(Started);
    } else if (PoweredDownUnderQuery(adapter)) {
      // The query stays pending; its cancel returns to a started device.
      StoreRunState(&adapter->Link()->previousRunState, Started);
    }
  } else {
    if (usb != nullptr) usb->Stop(kStopPowerDown);
    // A device that plug and play stopped or removed keeps that state, and so
    // does one that a surprise removal at DISPATCH_LEVEL marked meanwhile.
    const LONG state = adapter->RunState();
    if (state == Started || state == StopPending || state == RemovePending) adapter->SetRunState(PoweredDown);
  }
}

struct PowerWork {
  PIO_WORKITEM item;
  KsAdapter* adapter;
  ULONG up;  // 1 up, 0 down
};

void PowerWorkItem(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<PowerWork*>(context);
  KsAdapter* adapter = work->adapter;
  PowerTransition(adapter, work->up != 0);
  --adapter->PendingPowerWork();
  IoFreeWorkItem(work->item);
  ExFreePool(work);
  ReleaseRemoveLock(adapter->Link());
}

void DispatchSetPower(PKSDEVICE device, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  KsAdapter* adapter = KsAdapter::FromDevice(device);
  bool up;
  if (from == PowerDeviceD0 && to != PowerDeviceD0) {
    up = false;
  } else if (from != PowerDeviceD0 && to == PowerDeviceD0) {
    up = true;
  } else {
    return;
  }
  if (KeGetCurrentIrql() == PASSIVE_LEVEL && adapter->PendingPowerWork().load() == 0) {
    PowerTransition(adapter, up);
    return;
  }
  if (!AcquireRemoveLock(adapter->Link())) return;
  auto* work = static_cast<PowerWork*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PowerWork), KsAdapter::kWorkTag));
  PIO_WORKITEM item = work != nullptr ? IoAllocateWorkItem(device->FunctionalDeviceObject) : nullptr;
  if (item == nullptr) {
    if (work != nullptr) ExFreePool(work);
    ReleaseRemoveLock(adapter->Link());
    return;
  }
  *work = {item, adapter, up ? 1u : 0u};
  ++adapter->PendingPowerWork();
  IoQueueWorkItem(item, &PowerWorkItem, DelayedWorkQueue, work);
}

const KSDEVICE_DISPATCH kDeviceDispatch = {
    .Add = &DispatchAdd,
    .Start = &DispatchStart,
    .PostStart = &DispatchPostStart,
    .QueryStop = &DispatchQueryStop,
    .CancelStop = &DispatchCancelStop,
    .Stop = &DispatchStop,
    .QueryRemove = &DispatchQueryRemove,
    .CancelRemove = &DispatchCancelRemove,
    .Remove = &DispatchRemove,
    .QueryCapabilities = &DispatchQueryCapabilities,
    .SurpriseRemoval = &DispatchSurpriseRemoval,
    .QueryPower = &DispatchQueryPower,
    .SetPower = &DispatchSetPower,
};

const KSFILTER_DESCRIPTOR* const kFilterDescriptors[] = {&kControlFilterDescriptor};

const KSDEVICE_DESCRIPTOR kDeviceDescriptor = {
    .Dispatch = &kDeviceDispatch,
    .FilterDescriptorsCount = std::size(kFilterDescriptors),
    .FilterDescriptors = kFilterDescriptors,
    .Version = KSDEVICE_DESCRIPTOR_VERSION,
};

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  // The driver-wide values start afresh at every load.
  Globals().bufferSize = 512;
  Globals().sampleRate = 44100;
  const NTSTATUS status = KsInitializeDriver(DriverObject, RegistryPath, &kDeviceDescriptor);
  if (NT_SUCCESS(status)) {
    ksUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = &DriverUnloadHook;
  }
  return status;
}
