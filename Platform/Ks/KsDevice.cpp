// The device, its filter factories and object bags, navigation, and the
// dispatch routines kernel streaming installs in the minidriver's driver
// object (create, close, cleanup, device control, plug and play, power).
#include <atomic>
#include <new>
#include <string>

#include "DeviceInterface.h"
#include "Guid.h"
#include "KernelContract.h"
#include "KsInternal.h"
#include "NtStatus.h"
#include "Pool.h"
#include "RtlString.h"

namespace Ks {
namespace {

// The functional device object's extension: the device header first, as
// minidrivers expect.
struct FdoExtension {
  // Holds the Device pointer that KsAddDevice stores here. DeviceOf reads it back, which is how
  // the dispatch routines get from a device object to their state.
  KSDEVICE_HEADER header;
};

// Indexed by the numeric value of Kind. ReportKsLeftovers walks slots 1 to 4 and takes the names
// from a table in the same order, so a new or renumbered Kind needs a matching change to this
// size, that loop and kNames.
std::atomic<long> objectCounts[5];
std::atomic<long> streamPointerCount{0};
std::atomic<long> eventEntryCount{0};

const KSDEVICE_DESCRIPTOR* DescriptorOf(PDRIVER_OBJECT driver);

// Returns the number of reports made, not the number of objects left. With 2 filters and 1 clone
// stream pointer left over, it makes two reports and returns 2. Each counter is read with
// exchange(0), so a leftover is reported once and the next teardown starts from zero.
int ReportKsLeftovers() {
  static const char* const kNames[] = {"", "device", "filter factory", "filter", "pin"};
  int reports = 0;
  for (int k = 1; k <= 4; ++k) {
    const long n = objectCounts[k].exchange(0);
    if (n != 0) {
      WinKernel::ReportViolation(WinKernel::Violation::KsObjectLeak,
                                 std::to_string(n) + " " + kNames[k] + "(s) left at teardown");
      ++reports;
    }
  }
  if (const long n = streamPointerCount.exchange(0); n != 0) {
    WinKernel::ReportViolation(WinKernel::Violation::KsObjectLeak,
                               std::to_string(n) + " clone stream pointer(s) left at teardown");
    ++reports;
  }
  if (const long n = eventEntryCount.exchange(0); n != 0) {
    WinKernel::ReportViolation(WinKernel::Violation::KsObjectLeak,
                               std::to_string(n) + " enabled event(s) left at teardown");
    ++reports;
  }
  return reports;
}

void RegisterTeardownCheck() {
  // KsInitializeDriver comes here for each driver it sets up. The flag keeps a second driver from
  // adding the same check again.
  static std::once_flag once;
  std::call_once(once, [] { WinKernel::AddTeardownCheck(&ReportKsLeftovers); });
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager from completing the IRP any further, so ForwardAndWait can still read
  // its status after the wait and the caller can complete it later.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down the stack and waits for the lower drivers to finish it;
// the IRP stays this driver's to complete.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The stack location is copied rather than skipped because the completion routine set next goes
  // into the lower driver's location. After a skip it would overwrite this driver's own.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, &SignalEvent, &done, TRUE, TRUE, TRUE);
  // Any result other than STATUS_PENDING means that the completion routine has already run, so
  // there is nothing to wait for. The wait in the pending case also keeps the event, which lives
  // on this stack frame, valid until it has been signalled.
  if (IoCallDriver(lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

// Passes the IRP down for the lower drivers to complete.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp) {
  // The lower driver reuses this driver's stack location and no completion routine is set. Once
  // IoCallDriver is called the IRP is no longer ours, so callers use the returned status and do
  // not touch the IRP again.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

std::u16string GuidText(const GUID& guid) {
  const std::string text = WinTypes::GuidToString(guid);
  return std::u16string(text.begin(), text.end());
}

// Stops at the first link that fails and leaves the earlier ones switched. With three links and a
// failure on the second, the first has the new state and the third keeps its old one.
NTSTATUS SetFactoryInterfaces(Factory* factory, bool enable) {
  for (auto& link : factory->links) {
    const NTSTATUS status = IoSetDeviceInterfaceState(&link, enable ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

void PostStartWork(PDEVICE_OBJECT, PVOID context);
// Belongs to the queued work item: PostStartWork frees both the item and this context. The gate is
// shared with the Device, so an item that runs after the Device has been deleted still has a valid
// lock to take and finds a null device behind it.
struct PostStartContext {
  PIO_WORKITEM item;
  std::shared_ptr<PostStartGate> gate;
};

// The current start's post-start item runs nothing from now on; waits for
// its routine when it runs now.
void ClosePostStartGate(Device* device) {
  // No gate exists until a start has queued a post-start item.
  if (!device->postStart) return;
  // PostStartWork holds this lock for the whole of the minidriver's PostStart call, so acquiring
  // it is what waits for a running routine. Once device is null, a routine that gets the lock
  // later skips the call.
  std::lock_guard lock(device->postStart->lock);
  device->postStart->device = nullptr;
}

// Requests end in one of two ways: the IRP is completed here, after ForwardAndWait or a refusal,
// or it is handed on with PassDown. A branch must do exactly one of these, since a completed or
// passed-on IRP may not be used again.
NTSTATUS DispatchPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceOf(fdo);
  PKSDEVICE ks = &device->shell.pub;
  const KSDEVICE_DISPATCH* d = ks->Descriptor->Dispatch;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PDEVICE_OBJECT lower = ks->NextDeviceObject;
  NTSTATUS status = STATUS_SUCCESS;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // A start works from the bottom up. The lower drivers must have started before the
      // minidriver's Start can use the hardware, and if they fail Start is not called.
      status = ForwardAndWait(lower, irp);
      if (NT_SUCCESS(status) && d != nullptr && d->Start != nullptr) {
        status = d->Start(ks, irp, stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                          stack->Parameters.StartDevice.AllocatedResources);
      }
      if (NT_SUCCESS(status)) {
        ks->Started = TRUE;
        device->stopped = false;
        // The list is copied under TreeLock and walked after its release, so the lock is not held
        // while the interface state calls run.
        std::vector<Factory*> factories;
        {
          std::lock_guard lock(TreeLock());
          factories = device->factories;
        }
        for (Factory* f : factories) {
          // Factories that the minidriver created itself through KsCreateFilterFactory are left
          // alone here. It enables those with KsFilterFactorySetDeviceClassesState.
          if (f->fromDescriptor) SetFactoryInterfaces(f, true);
        }
        if (d != nullptr && d->PostStart != nullptr) {
          PIO_WORKITEM item = IoAllocateWorkItem(fdo);
          if (item != nullptr) {
            // A gate of this start's own: an item of an earlier start, still
            // queued, runs nothing (its start ended with a stop).
            device->postStart = std::make_shared<PostStartGate>();
            device->postStart->device = ks;
            // The context holds its own reference to the gate, so a later start can put a new gate
            // in device->postStart without disturbing this item.
            IoQueueWorkItem(item, &PostStartWork, DelayedWorkQueue, new PostStartContext{item, device->postStart});
          }
        }
      }
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      const PFNKSDEVICEIRP query = d == nullptr ? nullptr
                                   : stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? d->QueryStop
                                                                                       : d->QueryRemove;
      if (query != nullptr) status = query(ks, irp);
      // A refusal is completed here and the lower drivers do not see the query. Without a
      // callback, status is still STATUS_SUCCESS and the query goes on down.
      if (!NT_SUCCESS(status)) return Complete(irp, status);
      // Plug and play expects a driver that has handled the request to set its success status
      // before passing the IRP on.
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(lower, irp);
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE: {
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The lower drivers resume first, so the minidriver's cancel callback runs above a working
      // stack. That callback returns nothing, and the request is completed with success.
      ForwardAndWait(lower, irp);
      const PFNKSDEVICEIRPVOID cancel = d == nullptr ? nullptr
                                        : stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ? d->CancelStop
                                                                                             : d->CancelRemove;
      if (cancel != nullptr) cancel(ks, irp);
      return Complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_STOP_DEVICE: {
      // The start ends: its post-start routine, when under way, finishes
      // first; when still queued, it runs nothing.
      ClosePostStartGate(device);
      // The stopped flag pairs Stop with a start. After start, stop, remove, the stop branch calls
      // Stop and sets the flag, so the remove branch skips it. After start, remove, the remove
      // branch makes the call.
      if (!device->stopped && d != nullptr && d->Stop != nullptr) d->Stop(ks, irp);
      device->stopped = true;
      ks->Started = FALSE;
      {
        std::lock_guard lock(TreeLock());
        for (Factory* f : device->factories) {
          // Affects factories created with KSCREATE_ITEM_FREEONSTOP. The factory itself stays in
          // the device's list.
          if (f->createFlags & KSCREATE_ITEM_FREEONSTOP) f->createItemLive = false;
        }
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(lower, irp);
    }
    case IRP_MN_SURPRISE_REMOVAL: {
      // Set before the callback, so code reached from SurpriseRemoval already sees the device as
      // gone. Stop and the freeing of the device are left to the later IRP_MN_REMOVE_DEVICE.
      device->surpriseRemoved = true;
      if (d != nullptr && d->SurpriseRemoval != nullptr) d->SurpriseRemoval(ks, irp);
      ks->Started = FALSE;
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(lower, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
      // A post-start routine under way finishes first; one still queued
      // finds the device gone and runs nothing.
      ClosePostStartGate(device);
      if (!device->stopped && d != nullptr && d->Stop != nullptr) d->Stop(ks, irp);
      device->stopped = true;
      ks->Started = FALSE;
      if (d != nullptr && d->Remove != nullptr) d->Remove(ks, irp);
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The IRP goes down while the device is still attached, and from here on it is out of reach.
      // The saved status is what gets returned, whatever the cleanup below does.
      status = PassDown(lower, irp);
      bool open = false;
      {
        std::lock_guard lock(TreeLock());
        for (Factory* f : device->factories) open = open || !f->filters.empty();
      }
      // Open filters still lead back to their factory and this device, so nothing is freed while
      // one exists. The device then also stays in the object count that the teardown check reads.
      if (open) {
        WinKernel::ReportViolation(WinKernel::Violation::KsObjectLeak,
                                   "IRP_MN_REMOVE_DEVICE with filters still open: the device is kept");
        return status;
      }
      // DestroyFactory takes TreeLock itself and erases the factory from device->factories.
      // Walking a copy with the lock released avoids both a deadlock and invalid iterators.
      // Factories go in reverse order of creation.
      std::vector<Factory*> factories;
      {
        std::lock_guard lock(TreeLock());
        factories = device->factories;
      }
      for (auto it = factories.rbegin(); it != factories.rend(); ++it) DestroyFactory(*it);
      FreeBag(device->bag);
      device->shell.common.magic = 0;
      // Uses the local copy of the lower device taken on entry. The Device, and ks inside it, must
      // outlive the steps above, while the device object goes last because its extension holds the
      // Device pointer.
      IoDetachDevice(lower);
      delete device;
      CountObject(Kind::Device, -1);
      IoDeleteDevice(fdo);
      return status;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      status = ForwardAndWait(lower, irp);
      if (NT_SUCCESS(status) && d != nullptr && d->QueryCapabilities != nullptr) {
        status = d->QueryCapabilities(ks, irp, stack->Parameters.DeviceCapabilities.Capabilities);
      }
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_INTERFACE: {
      if (d != nullptr && d->QueryInterface != nullptr) {
        status = d->QueryInterface(ks, irp);
        // STATUS_NOT_SUPPORTED means the minidriver does not know the interface, so the status
        // already in the IRP is kept. Other results are recorded, and in both cases the IRP
        // continues down the stack.
        if (status != STATUS_NOT_SUPPORTED) {
          irp->IoStatus.Status = status;
        }
      }
      return PassDown(lower, irp);
    }
    default:
      // An unhandled request goes down with its status unchanged, as plug and play requires, so
      // the sender can tell that this driver did not act on it.
      return PassDown(lower, irp);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT fdo, PIRP irp) {
  Device* device = DeviceOf(fdo);
  PKSDEVICE ks = &device->shell.pub;
  const KSDEVICE_DISPATCH* d = ks->Descriptor->Dispatch;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.Power.Type == DevicePowerState) {
    const DEVICE_POWER_STATE to = stack->Parameters.Power.State.DeviceState;
    const DEVICE_POWER_STATE from = ks->DevicePowerState;
    // A failing QueryPower completes the IRP here and the lower drivers do not see the query.
    // DevicePowerState changes on a set request, not on a query.
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && d != nullptr && d->QueryPower != nullptr) {
      const NTSTATUS status = d->QueryPower(ks, irp, to, from, PowerSystemUnspecified, PowerSystemUnspecified,
                                            PowerActionNone);
      if (!NT_SUCCESS(status)) return Complete(irp, status);
    } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
      // The callback runs before the stored state changes, so it gets both ends of the move. Going
      // from D0 to D3 calls SetPower with D3 and then D0, and only afterwards does
      // DevicePowerState become D3.
      if (d != nullptr && d->SetPower != nullptr) d->SetPower(ks, irp, to, from);
      ks->DevicePowerState = to;
    }
  } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
    ks->SystemPowerState = stack->Parameters.Power.State.SystemState;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassDown(ks->NextDeviceObject, irp);
}

Common* FileObjectOf(PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  return file == nullptr ? nullptr : static_cast<Common*>(file->FsContext);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT fdo, PIRP irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  // An open with no related file object addresses the device itself and creates a filter. An open
  // relative to a filter's file object creates a pin on that filter. Opening relative to a pin is
  // refused below.
  if (file->RelatedFileObject == nullptr) {
    return CreateFilter(DeviceOf(fdo), irp);
  }
  auto* parent = static_cast<Common*>(file->RelatedFileObject->FsContext);
  if (parent == nullptr || parent->kind != Kind::Filter) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  return CreatePin(static_cast<Filter*>(parent->self), irp);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  Common* object = FileObjectOf(irp);
  // The FsContext pointer leads to the Common part, and kind must be tested before self is cast
  // because self carries no type. A file without an object is closed with success.
  if (object != nullptr && object->kind == Kind::Filter) {
    CloseFilter(static_cast<Filter*>(object->self), irp);
  } else if (object != nullptr && object->kind == Kind::Pin) {
    ClosePin(static_cast<Pin*>(object->self), irp);
  }
  return Complete(irp, STATUS_SUCCESS);
}

// Cleanup arrives when the last handle to the file is closed, close when the last reference is
// gone. Events enabled through this file are removed here, while the filter or pin stays alive
// until DispatchClose.
NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
  Common* object = FileObjectOf(irp);
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  if (object != nullptr && object->kind == Kind::Filter) {
    RemoveEventsOfFile(static_cast<Filter*>(object->self)->events, file);
  } else if (object != nullptr && object->kind == Kind::Pin) {
    RemoveEventsOfFile(static_cast<Pin*>(object->self)->events, file);
  }
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
  Common* object = FileObjectOf(irp);
  if (object == nullptr) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  return DeviceControl(object, irp);
}

NTSTATUS DispatchNotSupported(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_INVALID_DEVICE_REQUEST); }

// One minidriver per driver object: its device descriptor.
std::mutex descriptorLock;
// Stores the minidriver's pointer, which KsAddDevice also puts into the KSDEVICE. The descriptor
// must therefore stay valid for as long as its devices exist. KsUnload removes the entry.
std::vector<std::pair<PDRIVER_OBJECT, const KSDEVICE_DESCRIPTOR*>> descriptors;  // guarded by descriptorLock

const KSDEVICE_DESCRIPTOR* DescriptorOf(PDRIVER_OBJECT driver) {
  std::lock_guard lock(descriptorLock);
  for (auto& [d, descriptor] : descriptors) {
    if (d == driver) return descriptor;
  }
  return nullptr;
}

VOID KsUnload(PDRIVER_OBJECT driver) {
  std::lock_guard lock(descriptorLock);
  std::erase_if(descriptors, [&](const auto& entry) { return entry.first == driver; });
}

// Builds the device from the outside in: device object, Device state, attachment to the stack, one
// factory per filter descriptor, then the minidriver's Add. Failures once the device is attached
// go through undo, which takes these steps back.
NTSTATUS KsAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PAGED_CODE();
  const KSDEVICE_DESCRIPTOR* descriptor = DescriptorOf(driver);
  if (descriptor == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_KS,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  auto* device = new Device{};
  device->shell.common = Common{kMagic, Kind::Device, device};
  KeInitializeMutex(&device->mutex, 0);
  CountObject(Kind::Device, 1);
  PKSDEVICE ks = &device->shell.pub;
  ks->Descriptor = descriptor;
  ks->Bag = &device->bag;
  ks->FunctionalDeviceObject = fdo;
  ks->PhysicalDeviceObject = pdo;
  ks->SystemPowerState = PowerSystemWorking;
  ks->DevicePowerState = PowerDeviceD0;
  static_cast<FdoExtension*>(fdo->DeviceExtension)->header = device;
  ks->NextDeviceObject = IoAttachDeviceToDeviceStack(fdo, pdo);
  fdo->Flags |= DO_POWER_PAGABLE;
  // Needs the Device until the lower device has been detached, because ks lies inside it. The
  // factory list is copied since DestroyFactory erases from the original.
  auto undo = [&](NTSTATUS s) {
    std::vector<Factory*> factories = device->factories;
    for (auto it = factories.rbegin(); it != factories.rend(); ++it) DestroyFactory(*it);
    FreeBag(device->bag);
    IoDetachDevice(ks->NextDeviceObject);
    delete device;
    CountObject(Kind::Device, -1);
    IoDeleteDevice(fdo);
    return s;
  };
  for (ULONG i = 0; i < descriptor->FilterDescriptorsCount; ++i) {
    const KSFILTER_DESCRIPTOR* fd = descriptor->FilterDescriptors[i];
    std::u16string reference = fd->ReferenceGuid != nullptr ? GuidText(*fd->ReferenceGuid) : std::u16string();
    PKSFILTERFACTORY factory = nullptr;
    // A descriptor without a ReferenceGuid passes null, so its interfaces are registered without a
    // reference string rather than with an empty one.
    status = KsCreateFilterFactory(fdo, fd, reference.empty() ? nullptr : reference.data(), nullptr, 0, nullptr,
                                   nullptr, &factory);
    if (!NT_SUCCESS(status)) return undo(status);
    // Set here and not in KsCreateFilterFactory, so that a start can tell these factories from
    // those the minidriver makes itself.
    static_cast<Factory*>(CommonOf(factory)->self)->fromDescriptor = true;
  }
  if (descriptor->Dispatch != nullptr && descriptor->Dispatch->Add != nullptr) {
    // The descriptor's factories already exist at this point, so Add can reach them with
    // KsGetFirstChild and can create more. If it fails, the whole device is undone.
    status = descriptor->Dispatch->Add(ks);
    if (!NT_SUCCESS(status)) return undo(status);
  }
  // Cleared last because the I/O manager refuses opens while the flag is set. Nobody can open the
  // device half built.
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void PostStartWork(PDEVICE_OBJECT, PVOID context) {
  auto* post = static_cast<PostStartContext*>(context);
  {
    // Held across the PostStart call, which is what makes a stop or remove wait in
    // ClosePostStartGate until the routine returns.
    std::lock_guard lock(post->gate->lock);
    PKSDEVICE ks = post->gate->device;
    if (ks != nullptr && ks->Descriptor->Dispatch != nullptr && ks->Descriptor->Dispatch->PostStart != nullptr) {
      ks->Descriptor->Dispatch->PostStart(ks);
    }
  }
  IoFreeWorkItem(post->item);
  // This may drop the last reference to the gate and destroy its mutex, so the block above must
  // have released the lock first.
  delete post;
}

}  // namespace

// Guards the child lists of the object tree. The mutex is not recursive: release it before calling
// DestroyFactory, which takes it again.
std::mutex& TreeLock() {
  static std::mutex lock;
  return lock;
}

// Minidrivers hold pointers to the public part of an object. Stepping back kPubOffset bytes gives
// the Common in front of it, whose magic is then checked. Null returns null quietly, while a wrong
// magic is also reported.
Common* CommonOf(const void* pub) {
  if (pub == nullptr) return nullptr;
  auto* common = reinterpret_cast<Common*>(const_cast<char*>(static_cast<const char*>(pub)) - kPubOffset);
  if (common->magic != kMagic) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "not a kernel-streaming object");
    return nullptr;
  }
  return common;
}

Device* DeviceOf(PDEVICE_OBJECT fdo) {
  return static_cast<Device*>(static_cast<FdoExtension*>(fdo->DeviceExtension)->header);
}

void FreeBag(Bag& bag) {
  std::vector<std::pair<PVOID, PFNKSFREE>> items;
  {
    std::lock_guard lock(bag.lock);
    // Taking the items out first lets the free callbacks run without the bag's lock, so a callback
    // may itself use the bag. Items are freed last in, first out: A, B, C go as C, B, A. One added
    // without a callback goes to ExFreePool.
    items.swap(bag.items);
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->second != nullptr) {
      it->second(it->first);
    } else {
      ExFreePool(it->first);
    }
  }
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  // A pending IRP will be completed later by whoever holds it, so it must not be touched here.
  // Dispatch routines can thus pass on a callback's result unchecked.
  if (status == STATUS_PENDING) return status;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void CountObject(Kind kind, int delta) { objectCounts[static_cast<int>(kind)] += delta; }
void CountStreamPointers(int delta) { streamPointerCount += delta; }
void CountEventEntries(int delta) { eventEntryCount += delta; }

// The interfaces are disabled first, so that no new client finds the factory while it is taken
// apart. The caller must not hold TreeLock. Clearing magic before the delete ends the object's
// validity for CommonOf.
void DestroyFactory(Factory* factory) {
  SetFactoryInterfaces(factory, false);
  for (auto& link : factory->links) RtlFreeUnicodeString(&link);
  factory->links.clear();
  FreeBag(factory->bag);
  {
    std::lock_guard lock(TreeLock());
    std::erase(factory->device->factories, factory);
  }
  factory->shell.common.magic = 0;
  delete factory;
  CountObject(Kind::Factory, -1);
}

}  // namespace Ks

using namespace Ks;

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING, const KSDEVICE_DESCRIPTOR* Descriptor) {
  PAGED_CODE();
  if (DriverObject == nullptr || Descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  RegisterTeardownCheck();
  {
    std::lock_guard lock(descriptorLock);
    descriptors.emplace_back(DriverObject, Descriptor);
  }
  // Fills the whole table first, so a major function without an entry below is completed with an
  // error. The specific handlers must come after this loop or they would be overwritten.
  for (auto& entry : DriverObject->MajorFunction) entry = &DispatchNotSupported;
  DriverObject->MajorFunction[IRP_MJ_CREATE] = &DispatchCreate;
  DriverObject->MajorFunction[IRP_MJ_CLOSE] = &DispatchClose;
  DriverObject->MajorFunction[IRP_MJ_CLEANUP] = &DispatchCleanup;
  DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DispatchDeviceControl;
  DriverObject->MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
  DriverObject->MajorFunction[IRP_MJ_POWER] = &DispatchPower;
  DriverObject->DriverExtension->AddDevice = &KsAddDevice;
  DriverObject->DriverUnload = &KsUnload;
  return STATUS_SUCCESS;
}

PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject) {
  return &DeviceOf(FunctionalDeviceObject)->shell.pub;
}

// Takes the same mutex as KsAcquireControl does for the device or one of its factories. A kernel
// mutex can be taken again by the thread that owns it, and needs one release for each acquire.
void KsAcquireDevice(PKSDEVICE Device) {
  PAGED_CODE();
  auto* device = static_cast<Ks::Device*>(CommonOf(Device)->self);
  KeWaitForSingleObject(&device->mutex, Executive, KernelMode, FALSE, nullptr);
}

void KsReleaseDevice(PKSDEVICE Device) {
  auto* device = static_cast<Ks::Device*>(CommonOf(Device)->self);
  KeReleaseMutex(&device->mutex, FALSE);
}

// Registers one device interface per category and keeps the links in that order. The interfaces
// are not enabled here: a start does that for the descriptor's factories, and
// KsFilterFactorySetDeviceClassesState on request.
NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject, const KSFILTER_DESCRIPTOR* Descriptor, PWSTR RefString,
                               PVOID, ULONG CreateItemFlags, PFNKSFILTERFACTORYPOWER, PFNKSFILTERFACTORYPOWER,
                               PKSFILTERFACTORY* FilterFactory) {
  if (!WinKernel::RequireIrql(PASSIVE_LEVEL, "KsCreateFilterFactory")) return STATUS_INVALID_DEVICE_STATE;
  if (DeviceObject == nullptr || Descriptor == nullptr) return STATUS_INVALID_PARAMETER;
  if (WinKernel::ShouldFail("KsCreateFilterFactory")) return STATUS_INSUFFICIENT_RESOURCES;
  Device* device = DeviceOf(DeviceObject);
  auto* factory = new Factory{};
  factory->shell.common = Common{kMagic, Kind::Factory, factory};
  factory->shell.pub.FilterDescriptor = Descriptor;
  factory->shell.pub.Bag = &factory->bag;
  factory->device = device;
  factory->createFlags = CreateItemFlags;
  if (RefString != nullptr) factory->reference = RefString;
  CountObject(Kind::Factory, 1);
  UNICODE_STRING reference;
  RtlInitUnicodeString(&reference, RefString);
  for (ULONG i = 0; i < Descriptor->CategoriesCount; ++i) {
    UNICODE_STRING link{};
    const NTSTATUS status = IoRegisterDeviceInterface(device->shell.pub.PhysicalDeviceObject, &Descriptor->Categories[i],
                                                      RefString != nullptr ? &reference : nullptr, &link);
    // The factory is not in the device's list yet, so it is taken back by hand: the link strings
    // gathered so far are freed and the count is restored.
    if (!NT_SUCCESS(status)) {
      for (auto& l : factory->links) RtlFreeUnicodeString(&l);
      delete factory;
      CountObject(Kind::Factory, -1);
      return status;
    }
    factory->links.push_back(link);
  }
  {
    std::lock_guard lock(TreeLock());
    // Added last, so that a walk of the tree under TreeLock meets only factories whose links are
    // complete.
    device->factories.push_back(factory);
  }
  if (FilterFactory != nullptr) *FilterFactory = &factory->shell.pub;
  return STATUS_SUCCESS;
}

NTSTATUS KsDeleteFilterFactory(PKSFILTERFACTORY FilterFactory) {
  Common* c = CommonOf(FilterFactory);
  // The kind check must come before the cast, since CommonOf accepts any kind of object and self
  // is untyped.
  if (c == nullptr || c->kind != Kind::Factory) return STATUS_INVALID_PARAMETER;
  DestroyFactory(static_cast<Factory*>(c->self));
  return STATUS_SUCCESS;
}

NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY FilterFactory, BOOLEAN NewState) {
  if (!WinKernel::RequireIrql(PASSIVE_LEVEL, "KsFilterFactorySetDeviceClassesState")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (WinKernel::ShouldFail("KsFilterFactorySetDeviceClassesState")) return STATUS_INSUFFICIENT_RESOURCES;
  Common* c = CommonOf(FilterFactory);
  if (c == nullptr || c->kind != Kind::Factory) return STATUS_INVALID_PARAMETER;
  return SetFactoryInterfaces(static_cast<Factory*>(c->self), NewState != FALSE);
}

PUNICODE_STRING KsFilterFactoryGetSymbolicLink(PKSFILTERFACTORY FilterFactory) {
  Common* c = CommonOf(FilterFactory);
  if (c == nullptr || c->kind != Kind::Factory) return nullptr;
  auto* factory = static_cast<Factory*>(c->self);
  // Gives the link of the first category. The string belongs to the factory and is freed in
  // DestroyFactory, so the caller must not free it or keep it longer than the factory.
  return factory->links.empty() ? nullptr : &factory->links.front();
}

NTSTATUS KsFreeObjectCreateItemsByContext(KSDEVICE_HEADER Header, PVOID Context) {
  auto* device = static_cast<Device*>(Header);
  std::lock_guard lock(TreeLock());
  for (Factory* f : device->factories) {
    // The context that identifies a create item is the factory's public pointer. The match turns
    // the item off but leaves the factory in place.
    if (&f->shell.pub == Context) {
      f->createItemLive = false;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

PVOID KsGetFirstChild(PVOID Object) {
  Common* c = CommonOf(Object);
  if (c == nullptr) return nullptr;
  // Covers the lookup alone. It is released on return and does not keep the returned object alive.
  std::lock_guard lock(TreeLock());
  switch (c->kind) {
    case Kind::Device: {
      auto& v = static_cast<Device*>(c->self)->factories;
      return v.empty() ? nullptr : &v.front()->shell.pub;
    }
    case Kind::Factory: {
      auto& v = static_cast<Factory*>(c->self)->filters;
      return v.empty() ? nullptr : &v.front()->shell.pub;
    }
    case Kind::Filter: {
      auto& v = static_cast<Filter*>(c->self)->pins;
      return v.empty() ? nullptr : &v.front()->shell.pub;
    }
    default:
      return nullptr;
  }
}

namespace {
template <class T>
PVOID NextIn(const std::vector<T*>& v, const T* current) {
  // Written as i + 1 < size because size() - 1 would wrap around on an empty list. In A, B, C the
  // sibling of A is B, while for C the loop ends after B and the result is null. The caller holds
  // TreeLock.
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if (v[i] == current) return &v[i + 1]->shell.pub;
  }
  return nullptr;
}
}  // namespace

PVOID KsGetNextSibling(PVOID Object) {
  Common* c = CommonOf(Object);
  if (c == nullptr) return nullptr;
  std::lock_guard lock(TreeLock());
  switch (c->kind) {
    case Kind::Factory: {
      auto* f = static_cast<Factory*>(c->self);
      return NextIn(f->device->factories, f);
    }
    case Kind::Filter: {
      auto* f = static_cast<Filter*>(c->self);
      return NextIn(f->factory->filters, f);
    }
    case Kind::Pin: {
      auto* p = static_cast<Pin*>(c->self);
      return NextIn(p->filter->pins, p);
    }
    default:
      return nullptr;
  }
}

PVOID KsGetParent(PVOID Object) {
  Common* c = CommonOf(Object);
  if (c == nullptr) return nullptr;
  // Follows the upward pointers and reads no child list, so TreeLock is not taken. A device has no
  // parent and gives null.
  switch (c->kind) {
    case Kind::Factory: return &static_cast<Factory*>(c->self)->device->shell.pub;
    case Kind::Filter: return &static_cast<Filter*>(c->self)->factory->shell.pub;
    case Kind::Pin: return &static_cast<Pin*>(c->self)->filter->shell.pub;
    default: return nullptr;
  }
}

PKSDEVICE KsGetDevice(PVOID Object) {
  Common* c = CommonOf(Object);
  if (c == nullptr) return nullptr;
  switch (c->kind) {
    case Kind::Device: return &static_cast<Device*>(c->self)->shell.pub;
    case Kind::Factory: return &static_cast<Factory*>(c->self)->device->shell.pub;
    case Kind::Filter: return &static_cast<Filter*>(c->self)->factory->device->shell.pub;
    case Kind::Pin: return &static_cast<Pin*>(c->self)->filter->factory->device->shell.pub;
  }
  return nullptr;
}

PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER Filter) {
  return static_cast<PKSFILTERFACTORY>(KsGetParent(Filter));
}

PKSFILTER KsPinGetParentFilter(PKSPIN Pin) { return static_cast<PKSFILTER>(KsGetParent(Pin)); }

PKSFILTER KsGetFilterFromIrp(PIRP Irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  auto* c = file == nullptr ? nullptr : static_cast<Common*>(file->FsContext);
  // FsContext points at the Common itself and not at the public part, so CommonOf and its offset
  // do not apply. The magic is tested directly, and a mismatch gives null without a report. A
  // pin's file yields the filter that owns the pin.
  if (c == nullptr || c->magic != kMagic) return nullptr;
  if (c->kind == Kind::Filter) return &static_cast<Filter*>(c->self)->shell.pub;
  if (c->kind == Kind::Pin) return &static_cast<Pin*>(c->self)->filter->shell.pub;
  return nullptr;
}

PKSPIN KsGetPinFromIrp(PIRP Irp) {
  PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
  auto* c = file == nullptr ? nullptr : static_cast<Common*>(file->FsContext);
  if (c == nullptr || c->magic != kMagic || c->kind != Kind::Pin) return nullptr;
  return &static_cast<Pin*>(c->self)->shell.pub;
}

namespace {
// Factories share their device's mutex, so holding control of one factory also keeps out holders
// of its siblings and of the device. An invalid object gives null, which turns acquire and release
// into no-ops.
PKMUTEX ControlOf(PVOID Object) {
  Common* c = CommonOf(Object);
  if (c == nullptr) return nullptr;
  switch (c->kind) {
    case Kind::Device: return &static_cast<Device*>(c->self)->mutex;
    case Kind::Filter: return &static_cast<Filter*>(c->self)->control;
    case Kind::Pin: return &static_cast<Pin*>(c->self)->filter->control;  // a pin shares its filter's control
    case Kind::Factory: return &static_cast<Factory*>(c->self)->device->mutex;
  }
  return nullptr;
}
}  // namespace

void KsAcquireControl(PVOID Object) {
  PAGED_CODE();
  if (PKMUTEX m = ControlOf(Object)) KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr);
}

// Must run on the thread that acquired control, because a kernel mutex has an owner.
void KsReleaseControl(PVOID Object) {
  if (PKMUTEX m = ControlOf(Object)) KeReleaseMutex(m, FALSE);
}

NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free) {
  if (ObjectBag == nullptr || Item == nullptr) return STATUS_INVALID_PARAMETER;
  if (WinKernel::ShouldFail("KsAddItemToObjectBag")) return STATUS_INSUFFICIENT_RESOURCES;
  auto* bag = static_cast<Bag*>(ObjectBag);
  std::lock_guard lock(bag->lock);
  for (auto& [item, free] : bag->items) {
    // An item is held once, with the callback from its first add. Adding p with f and then p with
    // g succeeds both times, but the bag later frees p once, through f.
    if (item == Item) return STATUS_SUCCESS;
  }
  bag->items.emplace_back(Item, Free);
  return STATUS_SUCCESS;
}

// Returns 1 if the item was in the bag and 0 if not. With Free set to FALSE the item is just taken
// out, and the caller must free it from then on.
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free) {
  auto* bag = static_cast<Bag*>(ObjectBag);
  PFNKSFREE free = nullptr;
  {
    std::lock_guard lock(bag->lock);
    auto it = std::find_if(bag->items.begin(), bag->items.end(), [&](const auto& e) { return e.first == Item; });
    if (it == bag->items.end()) return 0;
    free = it->second;
    bag->items.erase(it);
  }
  // Runs after the lock is released, so the callback may use the same bag. As in FreeBag, an item
  // without a callback is returned to the pool.
  if (Free) {
    if (free != nullptr) {
      free(Item);
    } else {
      ExFreePool(Item);
    }
  }
  return 1;
}
