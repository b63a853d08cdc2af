#include "PnpManager.h"

#include <map>
#include <mutex>

#include "DeviceInterface.h"
#include "KernelInternal.h"
#include "NtStatus.h"
#include "WorkItem.h"

namespace {

std::mutex pdoLock;
std::map<PDEVICE_OBJECT, std::vector<std::u16string>> pdoHardwareIds;  // guarded by pdoLock
PDRIVER_OBJECT testBus = nullptr;                                       // guarded by pdoLock

// The test bus: PDOs complete what reaches them.
NTSTATUS BusDispatchPnp(PDEVICE_OBJECT, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_CAPABILITIES:
      Irp->IoStatus.Status = STATUS_SUCCESS;
      break;
    default:
      break;  // left as it came
  }
  const NTSTATUS status = Irp->IoStatus.Status;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS BusDispatchPower(PDEVICE_OBJECT, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT TestBus() {
  std::lock_guard lock(pdoLock);
  if (testBus == nullptr) {
    testBus = WinKernel::CreateDriverObject(u"\\Driver\\TestBus");
    testBus->MajorFunction[IRP_MJ_PNP] = &BusDispatchPnp;
    testBus->MajorFunction[IRP_MJ_POWER] = &BusDispatchPower;
  }
  return testBus;
}

class IrqlScope {
 public:
  explicit IrqlScope(KIRQL irql) : raised_(irql > KeGetCurrentIrql()) {
    if (raised_) KeRaiseIrql(irql, &old_);
  }
  ~IrqlScope() {
    if (raised_) KeLowerIrql(old_);
  }

 private:
  bool raised_;
  KIRQL old_ = PASSIVE_LEVEL;
};

NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, KIRQL irql, void (*fill)(PIO_STACK_LOCATION, void*),
              void* context) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
  PIRP irp = WinKernel::AllocateIrpForCall(top);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->MinorFunction = minor;
  if (fill != nullptr) fill(next, context);
  if (irql <= PASSIVE_LEVEL) {
    return WinKernel::CallDriverAndWait(top, irp);
  }
  // At raised IRQL the request cannot be waited for: the function driver must
  // complete it before returning, as a driver that handles it there does.
  NTSTATUS status;
  {
    IrqlScope raised(irql);
    status = WinKernel::CallDriverAndWait(top, irp);
  }
  return status;
}

// The removal of a device that left by surprise: the platform sends it once
// the last file open on the device's stack is closed, and so does this
// stand-in. By physical device object; an entry lives from the surprise
// removal until the removal is sent.
struct Removal {
  bool held = false;             // REMOVE asked for, waiting for the files to close
  bool queued = false;           // the last file closed: a work item sends it
  PDEVICE_OBJECT top = nullptr;  // the device the files are open on (while held)
};
std::mutex removalLock;
std::map<PDEVICE_OBJECT, Removal> removals;  // guarded by removalLock

LONG FilesOpen(PDEVICE_OBJECT device) { return __atomic_load_n(&device->ReferenceCount, __ATOMIC_SEQ_CST); }

void SendRemoval(PDEVICE_OBJECT pdo) {
  Send(pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, PASSIVE_LEVEL, nullptr, nullptr);
  WinKernel::DisableDeviceInterfaces(pdo);
}

// Whether a REMOVE for `pdo` waits (or goes on waiting) for its files; when
// not, the device's entry is forgotten and the caller sends it.
bool HoldRemoval(PDEVICE_OBJECT pdo) {
  std::lock_guard lock(removalLock);
  const auto it = removals.find(pdo);
  if (it == removals.end()) return false;
  if (it->second.held) return true;
  PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
  if (FilesOpen(top) == 0) {
    removals.erase(it);
    return false;
  }
  it->second.held = true;
  it->second.top = top;
  return true;
}

// The held removal goes, unless a file was opened again meanwhile. The entry
// stays (held) until the device is removed, so that RemovalHeld says false
// only once it is.
void SendHeldRemoval(PDEVICE_OBJECT pdo) {
  {
    std::lock_guard lock(removalLock);
    const auto it = removals.find(pdo);
    if (it == removals.end() || !it->second.held) return;
    it->second.queued = false;
    if (FilesOpen(it->second.top) != 0) return;
    it->second.queued = true;  // sending: no other worker sends it too
  }
  SendRemoval(pdo);
  std::lock_guard lock(removalLock);
  removals.erase(pdo);
}

void HeldRemovalWork(PDEVICE_OBJECT pdo, PVOID context) {
  IoFreeWorkItem(static_cast<PIO_WORKITEM>(context));
  SendHeldRemoval(pdo);
}

}  // namespace

namespace WinKernel {

void OnLastFileClosed(PDEVICE_OBJECT device) {
  PDEVICE_OBJECT pdo = nullptr;
  {
    std::lock_guard lock(removalLock);
    for (auto& [physical, removal] : removals) {
      if (removal.held && !removal.queued && removal.top == device) {
        removal.queued = true;
        pdo = physical;
        break;
      }
    }
  }
  if (pdo == nullptr) return;
  // Sent from a worker, as the platform sends it: the closing thread may be
  // anywhere in a driver (a completion, a close), where a removal must not run.
  if (PIO_WORKITEM item = IoAllocateWorkItem(pdo)) {
    IoQueueWorkItem(item, &HeldRemovalWork, DelayedWorkQueue, item);
    return;
  }
  SendHeldRemoval(pdo);
}

void ForgetRemoval(PDEVICE_OBJECT pdo) {
  std::lock_guard lock(removalLock);
  removals.erase(pdo);
}

bool RemovalHeld(PDEVICE_OBJECT pdo) {
  std::lock_guard lock(removalLock);
  const auto it = removals.find(pdo);
  return it != removals.end() && it->second.held;
}

PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& service, NTSTATUS* status) {
  RequireIrql(PASSIVE_LEVEL, "LoadDriver");
  PDRIVER_OBJECT driver = CreateDriverObject((u"\\Driver\\" + service).c_str());
  std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service;
  UNICODE_STRING registryPath{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                              static_cast<USHORT>((path.size() + 1) * sizeof(WCHAR)), path.data()};
  const NTSTATUS result = driverEntry(driver, &registryPath);
  if (status != nullptr) *status = result;
  if (!NT_SUCCESS(result)) {
    DeleteDriverObject(driver);
    return nullptr;
  }
  return driver;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
  if (driver == nullptr) return;
  if (driver->DriverUnload != nullptr) driver->DriverUnload(driver);
  DeleteDriverObject(driver);
}

PDEVICE_OBJECT CreateTestPdo(const std::u16string& instanceId, const std::vector<std::u16string>& hardwareIds) {
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(TestBus(), 0, nullptr, FILE_DEVICE_UNKNOWN, FILE_AUTOGENERATED_DEVICE_NAME, FALSE,
                                 &pdo))) {
    return nullptr;
  }
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  SetDeviceInstanceId(pdo, instanceId);
  std::lock_guard lock(pdoLock);
  pdoHardwareIds[pdo] = hardwareIds;
  return pdo;
}

void DeleteTestPdo(PDEVICE_OBJECT pdo) {
  if (pdo == nullptr) return;
  {
    std::lock_guard lock(pdoLock);
    pdoHardwareIds.erase(pdo);
  }
  IoDeleteDevice(pdo);
}

std::vector<std::u16string> TestPdoHardwareIds(PDEVICE_OBJECT pdo) {
  std::lock_guard lock(pdoLock);
  const auto it = pdoHardwareIds.find(pdo);
  return it == pdoHardwareIds.end() ? std::vector<std::u16string>{} : it->second;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  RequireIrql(PASSIVE_LEVEL, "AddDevice");
  if (driver->DriverExtension == nullptr || driver->DriverExtension->AddDevice == nullptr) {
    return STATUS_NOT_SUPPORTED;
  }
  return driver->DriverExtension->AddDevice(driver, pdo);
}

NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, KIRQL irql, PDEVICE_CAPABILITIES capabilities) {
  RequireIrql(PASSIVE_LEVEL, "SendPnp");
  if (minor == IRP_MN_REMOVE_DEVICE && HoldRemoval(pdo)) return STATUS_PENDING;
  if (minor == IRP_MN_SURPRISE_REMOVAL) {
    std::lock_guard lock(removalLock);
    removals.try_emplace(pdo);
  }
  DEVICE_CAPABILITIES defaults{};
  defaults.Size = sizeof(DEVICE_CAPABILITIES);
  defaults.Version = 1;
  defaults.Address = 0xFFFFFFFF;
  defaults.UINumber = 0xFFFFFFFF;
  PDEVICE_CAPABILITIES caps = capabilities != nullptr ? capabilities : &defaults;
  const NTSTATUS status = Send(
      pdo, IRP_MJ_PNP, minor, irql,
      [](PIO_STACK_LOCATION next, void* context) {
        if (next->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
          next->Parameters.DeviceCapabilities.Capabilities = static_cast<PDEVICE_CAPABILITIES>(context);
        }
      },
      caps);
  if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
    DisableDeviceInterfaces(pdo);
  }
  return status;
}

NTSTATUS SendDevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state, KIRQL irql) {
  RequireIrql(PASSIVE_LEVEL, "SendDevicePower");
  return Send(
      pdo, IRP_MJ_POWER, minor, irql,
      [](PIO_STACK_LOCATION next, void* context) {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State.DeviceState = *static_cast<DEVICE_POWER_STATE*>(context);
      },
      &state);
}

}  // namespace WinKernel
