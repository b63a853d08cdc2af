/*
 * Runs I/O request packets through device stacks in user space, with the bookkeeping that lets
 * misuse and leaks be reported. An IRP is allocated with a hidden header in front, sent down by
 * IoCallDriver one stack location at a time, and walked back up by IoCompleteRequest, which calls
 * completion routines and ends in FinishAtTop unless a routine takes the IRP back. The header
 * marks the IRP as in flight between those two calls, and IoFreeIrp and IoReuseIrp refuse it
 * during that time. One lock, irpLock, guards the list of live IRPs, the lookaside and the
 * counters; cancellation uses a separate spin lock.
 */
#include "IoManager.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "KernelInternal.h"
#include "NtStatus.h"
#include "Pool.h"
#include "ObjectManager.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSARO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARO_ASAN 1
#endif
#endif
#if defined(TESSARO_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Memory that nothing may touch until it is handed out again: an IRP in the
// lookaside, the unused part of an IRP's property buffer. Address-sanitised
// builds fault on any access; elsewhere a no-op.
void Poison(const void* p, size_t bytes) {
#if defined(TESSARO_ASAN)
  __asan_poison_memory_region(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}
void Unpoison(const void* p, size_t bytes) {
#if defined(TESSARO_ASAN)
  __asan_unpoison_memory_region(p, bytes);
#else
  (void)p;
  (void)bytes;
#endif
}

constexpr ULONG kIrpMagic = 0x20707249;  // "Irp "
constexpr ULONG kFreeIrpMagic = 0x65657246;  // "Free": in the lookaside
constexpr CSHORT kIoTypeIrp = 6;
constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeDriver = 4;

// In front of every IRP the stand-in allocates.
struct alignas(16) IrpHeader {
  ULONG magic;
  bool threaded;        // built by IoBuildDeviceIoControlRequest: freed at completion
  PVOID systemBuffer;   // METHOD_BUFFERED: copy of the input, then the output
  PVOID outputBuffer;   // where the output is copied at completion
  ULONG outputLength;
  bool counted;         // still in the list (false once reported at teardown)
  // Between the issuer's IoCallDriver and the completion walk passing back up
  // to the issuer's location: a lower driver holds the IRP.
  bool inFlight;
  CHAR sentFrom;        // the issuer's CurrentLocation at that IoCallDriver
  PEPROCESS process;    // the process whose request this is (null: the kernel's own)
  IrpHeader* previous;  // list of allocated IRPs, guarded by irpLock
  IrpHeader* next;      // (in the lookaside: the next free IRP of its size)
};

// Every IRP carries room for a small buffered request after its stack
// locations (WinKernel::IrpRequestBuffer), so that the requests of a
// streaming client need no pool block of their own.
constexpr size_t kRequestBufferBytes = 128;

// Freed IRPs of the usual stack sizes are kept for the next IoAllocateIrp of
// their size instead of going back to the heap: a request per half buffer
// then allocates nothing once running. A kept IRP is not counted as
// allocated; its header says it is free, so that a second IoFreeIrp of it is
// still reported, and sanitised builds fault on any other use of it.
constexpr int kLookasideStackSizes = 8;
constexpr int kLookasideDepth = 32;

Clock::PiMutex irpLock{"the IRP lookaside's lock"};
IrpHeader* allocatedIrps = nullptr;
long irpCount = 0;
IrpHeader* lookaside[kLookasideStackSizes + 1] = {};  // guarded by irpLock, by stack size
// Stays at or below kLookasideDepth for each size. Slot 0 is unused, because IoAllocateIrp refuses
// a stack size below 1.
int lookasideCount[kLookasideStackSizes + 1] = {};
ULONGLONG irpBlocksTaken = 0;  // IRPs that came from the heap (irpLock)
// Changed under irpLock, like the IRP counters, though devices are not kept in a list here.
long deviceCount = 0;

KSPIN_LOCK cancelSpinLock = 0;
// This thread's SetCancelSpinLockReleasedHook.
thread_local std::function<void()> cancelReleasedHook;

// The header sits directly before the IRP, so stepping back one IrpHeader finds it. The result
// means something only for a block laid out by IoAllocateIrp, which is why callers compare the
// magic first.
IrpHeader* HeaderOf(PIRP irp) { return reinterpret_cast<IrpHeader*>(irp) - 1; }

// Header, IRP with its stack locations and request buffer, rounded up to a multiple of 16 as
// aligned_alloc wants: a sum of 500 becomes 515 & ~15 = 512. Allocation and freeing must pass the
// same irpSize, or the poisoned range would not match the block.
size_t IrpBlockBytes(USHORT irpSize) {
  return (sizeof(IrpHeader) + irpSize + kRequestBufferBytes + 15) & ~size_t{15};
}

// Irp->Size covers the IRP and its stack locations but not this buffer, so the buffer begins right
// where Size ends. A changed Size would move the result, which IrpRequestBuffer checks for.
unsigned char* RequestBufferOf(PIRP irp) { return reinterpret_cast<unsigned char*>(irp) + irp->Size; }

// Only IRPs from IoAllocateIrp carry a header; others are not tracked.
bool IsOurs(PIRP irp) { return irp != nullptr && HeaderOf(irp)->magic == kIrpMagic; }

// The acquire load pairs with the release stores in IoCallDriver and IoCompleteRequest, which may
// run on different threads. An IRP without a header is reported as not in flight.
bool IsInFlight(PIRP irp) { return IsOurs(irp) && __atomic_load_n(&HeaderOf(irp)->inFlight, __ATOMIC_ACQUIRE); }

// Fills dispatch slots a driver leaves alone and also serves when IoCallDriver finds no usable
// entry. It returns the constant rather than reading the status back, because the IRP may already
// be freed once IoCompleteRequest returns.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Keeps a driver object, its extension and its name buffer in one allocation with one lifetime.
// `driver` must remain the first member, since DeleteDriverObject casts the driver pointer back to
// the holder.
struct DriverHolder {
  DRIVER_OBJECT driver;
  DRIVER_EXTENSION extension;
  std::vector<WCHAR> name;
};

// Completed to the top: what the I/O manager does for the IRP's issuer.
void FinishAtTop(PIRP irp) {
  IrpHeader* header = HeaderOf(irp);
  const bool ours = header->magic == kIrpMagic;
  if (ours && header->systemBuffer != nullptr) {
    // Information is what the driver says it wrote and outputLength is what the caller has room
    // for. With Information 200 and outputLength 64, 64 bytes are copied.
    const ULONG_PTR copy = std::min<ULONG_PTR>(irp->IoStatus.Information, header->outputLength);
    if (NT_SUCCESS(irp->IoStatus.Status) && header->outputBuffer != nullptr && copy > 0) {
      std::memcpy(header->outputBuffer, header->systemBuffer, copy);
    }
  }
  if (irp->UserIosb != nullptr) {
    *irp->UserIosb = irp->IoStatus;
  }
  // Read before the IRP can be freed below. The event is set last, so that a waiter waking up
  // finds the output and the status block already written and a threaded IRP already gone.
  PKEVENT event = irp->UserEvent;
  if (ours && header->threaded) {
    IoFreeIrp(irp);
  }
  if (event != nullptr) {
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  }
}

}  // namespace

// Allocates the device and its extension as one zeroed block and puts the device at the head of
// the driver's list. *DeviceObject is written only on success. The failures for a raised IRQL, an
// armed fault plan and an exhausted heap come before anything is linked or counted, so they need
// no undoing.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* DeviceObject) {
  if (!WinKernel::RequireIrql(PASSIVE_LEVEL, "IoCreateDevice")) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (WinKernel::ShouldFail("IoCreateDevice")) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Rounds the extension's start up to a 16-byte boundary so that it can hold any ordinarily
  // aligned type: a 100-byte device object would put it at offset 112.
  const size_t extensionOffset = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
  auto* memory = static_cast<char*>(std::calloc(1, extensionOffset + DeviceExtensionSize));
  if (memory == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  auto* device = reinterpret_cast<PDEVICE_OBJECT>(memory);
  device->Type = kIoTypeDevice;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  device->ReferenceCount = 0;
  device->DriverObject = DriverObject;
  device->DeviceExtension = DeviceExtensionSize > 0 ? memory + extensionOffset : nullptr;
  device->DeviceType = DeviceType;
  device->Characteristics = DeviceCharacteristics;
  device->Flags = DO_DEVICE_INITIALIZING;
  // A device alone needs one stack location; IoAttachDeviceToDeviceStack raises this when the
  // device is put on top of another.
  device->StackSize = 1;
  if (DriverObject != nullptr) {
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
  }
  {
    std::lock_guard lock(irpLock);
    ++deviceCount;
  }
  *DeviceObject = device;
  return STATUS_SUCCESS;
}

// Takes the device out of the interface and removal records and its driver's list, then frees it
// together with its extension. A device with another still attached above is reported but deleted
// all the same, if the violation handler returns.
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  WinKernel::RequireIrql(PASSIVE_LEVEL, "IoDeleteDevice");
  if (DeviceObject == nullptr || DeviceObject->Type != kIoTypeDevice) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "IoDeleteDevice of something not a device object");
    return;
  }
  if (DeviceObject->AttachedDevice != nullptr) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter,
                               "IoDeleteDevice of a device with another still attached above it");
  }
  WinKernel::ForgetDeviceInterfaces(DeviceObject);
  WinKernel::ForgetRemoval(DeviceObject);
  if (PDRIVER_OBJECT driver = DeviceObject->DriverObject) {
    // Walks the links rather than the devices, so that removing the first device rewrites
    // driver->DeviceObject without a special case.
    for (PDEVICE_OBJECT* link = &driver->DeviceObject; *link != nullptr; link = &(*link)->NextDevice) {
      if (*link == DeviceObject) {
        *link = DeviceObject->NextDevice;
        break;
      }
    }
  }
  {
    std::lock_guard lock(irpLock);
    --deviceCount;
  }
  DeviceObject->Type = 0;
  std::free(DeviceObject);
}

// Attaches above whatever is topmost now, which need not be TargetDevice, and returns that device:
// it is the one the source must forward IRPs to. StackSize grows by one per layer, so attaching to
// a lone device with StackSize 1 gives the source 2.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  PDEVICE_OBJECT top = TargetDevice;
  while (top->AttachedDevice != nullptr) {
    top = top->AttachedDevice;
  }
  top->AttachedDevice = SourceDevice;
  SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, not the device being
// removed from the top.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice) { TargetDevice->AttachedDevice = nullptr; }

USHORT IoSizeOfIrp(CCHAR StackSize) {
  return static_cast<USHORT>(sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION));
}

// Clears PacketSize bytes, the IRP and its locations, and leaves the header in front and the
// request buffer behind untouched. The IRP starts one past its last location: with StackSize 3,
// CurrentLocation is 4 and the first IoCallDriver moves it to 3. The lowest usable location is 1.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
  std::memset(Irp, 0, PacketSize);
  Irp->Type = kIoTypeIrp;
  Irp->Size = PacketSize;
  Irp->StackCount = StackSize;
  Irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
  Irp->ThreadListEntry.Flink = Irp->ThreadListEntry.Blink = &Irp->ThreadListEntry;
  Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

// Takes a block of the same stack size from the lookaside if there is one, otherwise from the
// heap, and gives both the same fresh header and zeroed IRP. Returns null above DISPATCH_LEVEL,
// for an armed fault plan, for a stack size below 1 and when the heap is exhausted.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
  if (!WinKernel::RequireIrql(DISPATCH_LEVEL, "IoAllocateIrp") || WinKernel::ShouldFail("IoAllocateIrp")) {
    return nullptr;
  }
  if (StackSize < 1) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "IoAllocateIrp with no stack location");
    return nullptr;
  }
  const USHORT size = IoSizeOfIrp(StackSize);
  IrpHeader* header = nullptr;
  {
    std::lock_guard lock(irpLock);
    const int slot = StackSize;
    if (slot <= kLookasideStackSizes && lookaside[slot] != nullptr) {
      header = lookaside[slot];
      // The whole block becomes accessible again here, before the header and IRP are rewritten
      // outside the lock.
      Unpoison(header, IrpBlockBytes(size));
      lookaside[slot] = header->next;
      --lookasideCount[slot];
    } else {
      ++irpBlocksTaken;
    }
  }
  // The heap is called without holding irpLock, so other threads are not held up by it.
  if (header == nullptr) {
    header = static_cast<IrpHeader*>(std::aligned_alloc(16, IrpBlockBytes(size)));
    if (header == nullptr) {
      return nullptr;
    }
  }
  *header = IrpHeader{};
  header->magic = kIrpMagic;
  header->counted = true;
  auto* irp = reinterpret_cast<PIRP>(header + 1);
  IoInitializeIrp(irp, size, StackSize);
  // The request buffer stays closed until IrpRequestBuffer opens as many bytes as were asked for.
  Poison(RequestBufferOf(irp), kRequestBufferBytes);
  std::lock_guard lock(irpLock);
  header->next = allocatedIrps;
  if (allocatedIrps != nullptr) {
    allocatedIrps->previous = header;
  }
  allocatedIrps = header;
  ++irpCount;
  return irp;
}

// Returns the IRP to its freshly allocated state so that its issuer can send it again. The header
// is not touched, so the process set by SetIrpIssuer survives. Only AllocationFlags is carried
// over inside the IRP; completion routines and stack parameters must be set anew.
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
  if (IsInFlight(Irp)) {
    WinKernel::ReportViolation(WinKernel::Violation::IrpMisuse,
                               "IoReuseIrp of IRP " + WinKernel::PointerText(Irp) + " that a lower driver still holds");
    return;
  }
  const UCHAR allocationFlags = Irp->AllocationFlags;
  IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
  Irp->AllocationFlags = allocationFlags;
  Irp->IoStatus.Status = Iostatus;
}

// Unlinks the IRP, frees its system buffer and either keeps the block in the lookaside or returns
// it to the heap. An IRP that is in flight or has no valid header is reported and left as it is. A
// second free of a kept IRP is caught because its magic is then kFreeIrpMagic.
void IoFreeIrp(PIRP Irp) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoFreeIrp");
  if (Irp == nullptr || HeaderOf(Irp)->magic != kIrpMagic) {
    WinKernel::ReportViolation(WinKernel::Violation::IrpMisuse, "IoFreeIrp of " + WinKernel::PointerText(Irp) +
                                                                    ", not an IRP from IoAllocateIrp");
    return;
  }
  if (IsInFlight(Irp)) {
    WinKernel::ReportViolation(WinKernel::Violation::IrpMisuse,
                               "IoFreeIrp of IRP " + WinKernel::PointerText(Irp) + " that a lower driver still holds");
    return;
  }
  IrpHeader* header = HeaderOf(Irp);
  // ReportIrpLeftovers has already taken uncounted IRPs off the list and reset the count, so
  // unlinking them again would make the count wrong.
  if (header->counted) {
    std::lock_guard lock(irpLock);
    if (header->previous != nullptr) {
      header->previous->next = header->next;
    } else if (allocatedIrps == header) {
      allocatedIrps = header->next;
    }
    if (header->next != nullptr) {
      header->next->previous = header->previous;
    }
    --irpCount;
  }
  std::free(header->systemBuffer);
  header->systemBuffer = nullptr;
  const int stackSize = Irp->StackCount;
  // The size the IRP was allocated with: a driver's IoInitializeIrp on it
  // may have changed Size, never the block.
  const size_t blockBytes = IrpBlockBytes(IoSizeOfIrp(static_cast<CCHAR>(stackSize)));
  {
    std::lock_guard lock(irpLock);
    // At most 32 blocks are kept per stack size, and only for sizes 1 to 8; others go back to the
    // heap.
    if (stackSize >= 1 && stackSize <= kLookasideStackSizes && lookasideCount[stackSize] < kLookasideDepth) {
      header->magic = kFreeIrpMagic;
      header->next = lookaside[stackSize];
      lookaside[stackSize] = header;
      ++lookasideCount[stackSize];
      // The header stays readable: its magic for the check of a second free,
      // its link for the lookaside (and the leak checker).
      Poison(header + 1, blockBytes - sizeof(IrpHeader));
      return;
    }
  }
  header->magic = 0;
  std::free(header);
}

// Builds an IRP whose next location already holds the control code and lengths, ready for
// IoCallDriver. The IRP belongs to the I/O manager from then on: FinishAtTop frees it, so the
// caller must look at IoStatusBlock and Event, not at the IRP, after sending it. Returns null when
// any allocation fails.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
  if (!WinKernel::RequireIrql(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest")) {
    return nullptr;
  }
  PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
  if (irp == nullptr) {
    return nullptr;
  }
  IrpHeader* header = HeaderOf(irp);
  header->threaded = true;
  irp->UserEvent = Event;
  irp->UserIosb = IoStatusBlock;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
  // The low two bits of a control code give its transfer method. For a buffered one, a single
  // block serves both directions: with 8 bytes of input and 32 of output it has 32 bytes, the
  // first 8 copied from the input and the rest zero. If both lengths are 0, SystemBuffer stays
  // null.
  if ((IoControlCode & 3) == METHOD_BUFFERED) {
    const ULONG length = std::max(InputBufferLength, OutputBufferLength);
    if (length > 0) {
      header->systemBuffer = std::calloc(1, length);
      if (header->systemBuffer == nullptr) {
        IoFreeIrp(irp);
        return nullptr;
      }
      if (InputBuffer != nullptr && InputBufferLength > 0) {
        std::memcpy(header->systemBuffer, InputBuffer, InputBufferLength);
      }
      header->outputBuffer = OutputBuffer;
      header->outputLength = OutputBufferLength;
    }
    irp->AssociatedIrp.SystemBuffer = header->systemBuffer;
  } else {
    // The other methods get the caller's own pointers, so nothing is copied here or at completion.
    next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    irp->UserBuffer = OutputBuffer;
  }
  return irp;
}

// Moves the IRP to its next stack location, records the target device there and calls that
// driver's routine for the major function. The return value is the routine's own; the IRP is not
// touched afterwards, because it may have been completed and freed by then.
NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoCallDriver");
  // Location 1 is the lowest, so an IRP already there has no room for another driver. This happens
  // when it was allocated with fewer locations than the device stack is deep.
  if (Irp->CurrentLocation <= 1) {
    WinKernel::ReportViolation(WinKernel::Violation::IrpMisuse,
                               "IoCallDriver with no stack location left in IRP " + WinKernel::PointerText(Irp));
    return STATUS_INVALID_PARAMETER;
  }
  if (DeviceObject == nullptr || DeviceObject->DriverObject == nullptr) {
    WinKernel::ReportViolation(WinKernel::Violation::BadParameter, "IoCallDriver to a device with no driver");
    return STATUS_INVALID_PARAMETER;
  }
  // Only the issuer's call records the starting point. If an IRP is sent at location 4 and the
  // first driver forwards it from 3 to 2, sentFrom remains 4, so the IRP counts as held until
  // completion climbs back to 4.
  if (IsOurs(Irp) && !IsInFlight(Irp)) {
    HeaderOf(Irp)->sentFrom = Irp->CurrentLocation;
    __atomic_store_n(&HeaderOf(Irp)->inFlight, true, __ATOMIC_RELEASE);
  }
  IoSetNextIrpStackLocation(Irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  stack->DeviceObject = DeviceObject;
  PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
  if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION || dispatch == nullptr) {
    dispatch = &InvalidDeviceRequest;
  }
  return dispatch(DeviceObject, Irp);
}

// Walks up from the current location, running the completion routines whose conditions match,
// until one returns STATUS_MORE_PROCESSING_REQUIRED or the top is passed. A status of
// STATUS_PENDING or a cancel routine still set is reported, but the walk goes on if the handler
// returns. An IRP already above its top location is reported and left alone.
void IoCompleteRequest(PIRP Irp, CCHAR) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoCompleteRequest");
  if (Irp->IoStatus.Status == STATUS_PENDING) {
    WinKernel::ReportViolation(WinKernel::Violation::IrpMisuse,
                               "IoCompleteRequest of IRP " + WinKernel::PointerText(Irp) + " with STATUS_PENDING");
  }
  if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE) != nullptr) {
    WinKernel::ReportViolation(WinKernel::Violation::IrpMisuse,
                               "IoCompleteRequest of IRP " + WinKernel::PointerText(Irp) + " with its cancel routine still set");
  }
  if (Irp->CurrentLocation > Irp->StackCount) {
    WinKernel::ReportViolation(WinKernel::Violation::IrpMisuse,
                               "IoCompleteRequest of IRP " + WinKernel::PointerText(Irp) + " that no driver holds");
    return;
  }
  while (Irp->CurrentLocation <= Irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    // The routine, context and flags are copied out because the location is wiped before the
    // routine runs. They were stored there by the driver above, so the routine is called with that
    // driver's location current.
    const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    const UCHAR control = stack->Control;
    std::memset(stack, 0, sizeof(*stack));
    IoSkipCurrentIrpStackLocation(Irp);
    // Cleared before the issuer's routine is called, since that routine may free or reuse the IRP,
    // which would be refused while it is marked in flight.
    if (IsOurs(Irp) && Irp->CurrentLocation >= HeaderOf(Irp)->sentFrom) {
      __atomic_store_n(&HeaderOf(Irp)->inFlight, false, __ATOMIC_RELEASE);
    }
    const bool success = NT_SUCCESS(Irp->IoStatus.Status);
    const bool invoke = routine != nullptr && ((success && (control & SL_INVOKE_ON_SUCCESS)) ||
                                               (!success && (control & SL_INVOKE_ON_ERROR)) ||
                                               (__atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL)));
    // A routine that runs must pass the pending mark on itself by calling IoMarkIrpPending. If
    // none runs, the walk does it, so that the mark still reaches the drivers above.
    if (invoke) {
      // The device is the one that set the routine. It is null when the routine was set by an
      // issuer with no stack location of its own.
      PDEVICE_OBJECT device =
          Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
      // Whoever the routine handed the IRP to owns it now and may already have freed it, so it
      // must not be touched after this.
      if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
        return;
      }
    } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
      IoMarkIrpPending(Irp);
    }
  }
  FinishAtTop(Irp);
}

void IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&cancelSpinLock, Irql); }

void IoReleaseCancelSpinLock(KIRQL Irql) {
  KeReleaseSpinLock(&cancelSpinLock, Irql);
  if (cancelReleasedHook) {
    // The hook is moved out and cleared before it runs, so it fires once and may itself take and
    // release the cancel lock or install another hook. It runs after the lock is released and only
    // on the thread that set it.
    const std::function<void()> hook = std::move(cancelReleasedHook);
    cancelReleasedHook = nullptr;
    hook();
  }
}

// Returns TRUE if a cancel routine was found and called, FALSE if there was none. With FALSE the
// IRP is only marked, and whoever holds it still has to complete it.
BOOLEAN IoCancelIrp(PIRP Irp) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoCancelIrp");
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Cancel is set before the routine is taken. A driver that sets its routine and then checks
  // Cancel therefore either sees the flag or has its routine found here; the opposite order could
  // miss both.
  __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  const PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
  if (routine == nullptr) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The cancel routine needs this level to release the lock, which was acquired here on its
  // behalf.
  Irp->CancelIrql = irql;
  PDEVICE_OBJECT device =
      Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
  routine(device, Irp);  // releases the cancel spin lock
  return TRUE;
}

// Unlike IoSetCompletionRoutine this can fail, when a fault plan is armed for it. The IRP's next
// location is then unchanged and the routine will not be called.
NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                  BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoSetCompletionRoutineEx");
  if (WinKernel::ShouldFail("IoSetCompletionRoutineEx")) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
  return STATUS_SUCCESS;
}

// Uses the process recorded in the header, because a driver may handle the IRP on a thread of
// another process. Without an IRP it asks about the current process; kernel-mode and untracked
// IRPs give FALSE.
BOOLEAN IoIs32bitProcess(PIRP Irp) {
  if (Irp == nullptr) {
    return WinKernel::Is32BitProcess(PsGetCurrentProcess()) ? TRUE : FALSE;
  }
  if (!IsOurs(Irp) || Irp->RequestorMode != UserMode) {
    return FALSE;
  }
  return WinKernel::Is32BitProcess(HeaderOf(Irp)->process) ? TRUE : FALSE;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  PDEVICE_OBJECT top = DeviceObject;
  while (top->AttachedDevice != nullptr) {
    top = top->AttachedDevice;
  }
  return top;
}

namespace WinKernel {

void SetIrpIssuer(PIRP irp, PEPROCESS process) {
  if (!IsOurs(irp)) {
    ReportViolation(Violation::IrpMisuse, "SetIrpIssuer of an IRP not from IoAllocateIrp");
    return;
  }
  HeaderOf(irp)->process = process;
}

namespace {

// Stops the completion walk so that the IRP stays with CallDriverAndWait, which reads its status
// and frees it. FinishAtTop is therefore not reached for such an IRP.
NTSTATUS SignalCaller(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Allocates one location more than the device stack needs and steps into it, giving the caller a
// current location like a driver's. For a device with StackSize 1 the IRP has 2 locations, the
// caller is at 2 and the device will get 1. The caller fills in the next location and passes the
// IRP to CallDriverAndWait.
PIRP AllocateIrpForCall(PDEVICE_OBJECT device) {
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + 1), FALSE);
  if (irp != nullptr) {
    IoSetNextIrpStackLocation(irp);
  }
  return irp;
}

// Sends the IRP, waits if the driver left it pending, and returns the final status from the IRP.
// It frees the IRP in the end, so the caller must not use it again.
NTSTATUS CallDriverAndWait(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR* information) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Read before sending, because completion wipes the stack location. Other major functions get 0,
  // so the buffered copy below copies nothing for them.
  const ULONG outputLength = next->MajorFunction == IRP_MJ_DEVICE_CONTROL ||
                                     next->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL
                                 ? next->Parameters.DeviceIoControl.OutputBufferLength
                                 : 0;
  // Lives on this stack frame, which is why the wait has no timeout: returning earlier would leave
  // SignalCaller with a dangling pointer.
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, &SignalCaller, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(device, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  const NTSTATUS status = irp->IoStatus.Status;
  if (information != nullptr) {
    *information = irp->IoStatus.Information;
  }
  // What a driver asked of the I/O manager for its buffered copy.
  if (irp->Flags & IRP_BUFFERED_IO) {
    // Tests for not being an error rather than for success, so a warning status still delivers its
    // data. The length is capped at the caller's output length.
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && irp->UserBuffer != nullptr) {
      std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer,
                  std::min<ULONG_PTR>(irp->IoStatus.Information, outputLength));
    }
    // Must follow the copy, which reads from this buffer.
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
      ExFreePool(irp->AssociatedIrp.SystemBuffer);
    }
  }
  IoFreeIrp(irp);
  return status;
}

void SetCancelSpinLockReleasedHook(std::function<void()> afterRelease) {
  cancelReleasedHook = std::move(afterRelease);
}

PEPROCESS IrpProcess(PIRP irp) { return IsOurs(irp) ? HeaderOf(irp)->process : nullptr; }

// A null name gives an empty one. Length leaves out the terminator and MaximumLength includes it:
// three characters count as 3 and 4 WCHARs. DriverName.Buffer points into the vector, which must
// not grow afterwards.
PDRIVER_OBJECT CreateDriverObject(const WCHAR* name) {
  auto* holder = new DriverHolder{};
  for (const WCHAR* c = name; c != nullptr && *c != 0; ++c) {
    holder->name.push_back(*c);
  }
  holder->name.push_back(0);
  PDRIVER_OBJECT driver = &holder->driver;
  driver->Type = kIoTypeDriver;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &holder->extension;
  holder->extension.DriverObject = driver;
  driver->DriverName.Buffer = holder->name.data();
  driver->DriverName.Length = static_cast<USHORT>((holder->name.size() - 1) * sizeof(WCHAR));
  driver->DriverName.MaximumLength = static_cast<USHORT>(holder->name.size() * sizeof(WCHAR));
  // With each slot filled, a request the driver does not handle is completed with an error instead
  // of being lost.
  for (auto& entry : driver->MajorFunction) {
    entry = &InvalidDeviceRequest;
  }
  return driver;
}

void DeleteDriverObject(PDRIVER_OBJECT driver) {
  if (driver == nullptr) {
    return;
  }
  if (driver->DeviceObject != nullptr) {
    ReportViolation(Violation::DeviceObjectLeak, "driver object deleted with device objects left");
  }
  delete reinterpret_cast<DriverHolder*>(driver);  // the driver object is the holder's first member
}

long IrpsAllocated() {
  std::lock_guard lock(irpLock);
  return irpCount;
}

ULONGLONG IrpBlocksTaken() {
  std::lock_guard lock(irpLock);
  return irpBlocksTaken;
}

// Lends the IRP's built-in buffer, which lives as long as the IRP and is never freed separately.
// Its contents are not cleared. Null means the caller needs a block of its own: for 0 bytes, for
// more than 128, for an untracked IRP or for one whose Size was changed.
PVOID IrpRequestBuffer(PIRP irp, size_t bytes) {
  if (!IsOurs(irp) || bytes == 0 || bytes > kRequestBufferBytes || irp->Size != IoSizeOfIrp(irp->StackCount)) {
    return nullptr;
  }
  unsigned char* buffer = RequestBufferOf(irp);
  // Closing the whole buffer first makes each call replace the last one: after a request for 40
  // bytes, the other 88 fault in sanitised builds even if an earlier request had opened them.
  Poison(buffer, kRequestBufferBytes);
  Unpoison(buffer, bytes);
  return buffer;
}

void AddIrpBalance(Balance& balance) {
  std::lock_guard lock(irpLock);
  balance.irpsAllocated += irpCount;
  balance.deviceObjects += deviceCount;
}

// Reports each IRP still allocated and, in a single report, the device objects not deleted, then
// starts the counts again from zero. The result counts reports: 3 IRPs and 2 devices give 4.
int ReportIrpLeftovers() {
  std::vector<std::string> lines;
  long devices;
  {
    std::lock_guard lock(irpLock);
    for (IrpHeader* h = allocatedIrps; h != nullptr; h = h->next) {
      auto* irp = reinterpret_cast<PIRP>(h + 1);
      lines.push_back("IRP " + WinKernel::PointerText(irp) + (h->inFlight ? " still held by a lower driver" : " allocated and not freed") +
                      " at teardown");
    }
    // Forget them; freeing them later is still accepted.
    for (IrpHeader* h = allocatedIrps; h != nullptr;) {
      IrpHeader* next = h->next;
      h->counted = false;
      h->previous = h->next = nullptr;
      h = next;
    }
    allocatedIrps = nullptr;
    irpCount = 0;
    devices = deviceCount;
    deviceCount = 0;
  }
  // Reported only after irpLock is released, since the handler is outside code that may call back
  // into functions taking that lock.
  for (const auto& line : lines) {
    ReportViolation(Violation::IrpOutstanding, line);
  }
  if (devices > 0) {
    ReportViolation(Violation::DeviceObjectLeak, std::to_string(devices) + " device object(s) not deleted at teardown");
  }
  return static_cast<int>(lines.size()) + (devices > 0 ? 1 : 0);
}

}  // namespace WinKernel
