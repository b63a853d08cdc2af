// Kernel streaming (AVStream) for minidrivers: the device, filter factories,
// filters and pins, object bags, automation tables (properties and events),
// cancelable IRP queues, stream pointers, processing and reference clocks.
//
// How it runs here (see KsTest.h for driving it in tests):
// - KsInitializeDriver installs kernel streaming's dispatch routines and
//   AddDevice in the driver object, and its own unload routine in
//   DriverUnload (the minidriver may chain it).
// - AddDevice makes the functional device object (its extension starts with
//   the KSDEVICE_HEADER), the KSDEVICE, a filter factory for each filter
//   descriptor of the device descriptor (reference string: the descriptor's
//   ReferenceGuid as text), then calls Add. Plug-and-play requests reach the
//   device dispatch in the platform's order: Start after the lower stack
//   started, then Started = TRUE, the descriptor's factories' interfaces
//   enabled and PostStart run; Stop after which create items with
//   KSCREATE_ITEM_FREEONSTOP are removed; Remove (with a Stop first when the
//   device was still started) after which the factories and the device's bag
//   are freed; SurpriseRemoval at the IRQL it came at.
// - A user-mode open of a factory's interface runs the filter's Create in the
//   opener's thread (PASSIVE_LEVEL); a failed Create destroys the filter
//   without Close. Duplicate reference strings: the newest factory whose
//   create item is live wins. Closing runs Close, then frees the bag.
// - Pins: the format is checked against the pin's ranges, then SetDataFormat
//   (pin, NULL, NULL, range, NULL), then Create; a failed Create destroys the
//   pin without Close. Closing a pin that is not stopped steps it down first.
//   State changes step one state at a time; a failed step stops there.
//   A SET of KSPROPERTY_CONNECTION_DATAFORMAT matches the new format against
//   the pin's ranges, then calls SetDataFormat with the old format; when
//   that refuses, the old format stays.
//   Process returning STATUS_SUCCESS is called again while the leading edge
//   has data; STATUS_PENDING or an error waits for the next trigger.
// - Property requests (IOCTL_KS_PROPERTY): the request and the caller's data
//   buffer are copied into one kernel buffer for both GET and SET; the
//   handler sees the copies; Irp->IoStatus.Information bytes are copied back
//   at completion. Statuses: unknown set STATUS_PROPSET_NOT_FOUND, unknown
//   item or verb STATUS_NOT_FOUND, request shorter than the item's
//   MinProperty STATUS_INVALID_BUFFER_SIZE, data shorter than MinData
//   STATUS_BUFFER_TOO_SMALL (a GET with no data buffer: STATUS_BUFFER_OVERFLOW
//   with Information = MinData), node id out of range
//   STATUS_INVALID_DEVICE_REQUEST, a bad user address STATUS_ACCESS_VIOLATION.
// - Events: enabling references the caller's event handle and keeps an entry
//   on the filter or pin until disabled or the handle's file is cleaned up;
//   KsGenerateEvents (up to DISPATCH_LEVEL, spin locks may be held) sets the
//   event of every matching entry.
// - Failure injection (WinKernel::FailCalls): "KsCreateFilterFactory",
//   "KsAddItemToObjectBag", "KsFilterFactorySetDeviceClassesState",
//   "KsStreamPointerClone"; and the kernel's own sites (pool, MDL, mapping,
//   interfaces).
#pragma once

#include "Dispatcher.h"
#include "IoManager.h"
#include "KsMedia.h"
#include "KsTypes.h"
#include "NtStatus.h"
#include "ObjectManager.h"
#include "SpinLock.h"
#include "UserMemory.h"
#include "WinTypes.h"

using KSOBJECT_BAG = PVOID;
using KSDEVICE_HEADER = PVOID;
using KSOBJECT_HEADER = PVOID;
using PFNKSFREE = VOID (*)(PVOID Data);
using PLONGLONG = LONGLONG*;

struct _KSDEVICE;
struct _KSFILTERFACTORY;
struct _KSFILTER;
struct _KSPIN;
struct _KSSTREAM_POINTER;
struct _KSEVENT_ENTRY;
using PKSDEVICE = _KSDEVICE*;
using PKSFILTERFACTORY = _KSFILTERFACTORY*;
using PKSFILTER = _KSFILTER*;
using PKSPIN = _KSPIN*;
using PKSSTREAM_POINTER = _KSSTREAM_POINTER*;
using PKSEVENT_ENTRY = _KSEVENT_ENTRY*;
struct KSFILTER_DESCRIPTOR;
struct KSPIN_DESCRIPTOR_EX;

// --- Automation tables -----------------------------------------------------

using PFNKSHANDLER = NTSTATUS (*)(PIRP Irp, PKSIDENTIFIER Request, PVOID Data);

struct KSPROPERTY_VALUES;
struct KSPROPERTY_ITEM {
  ULONG PropertyId = {};
  PFNKSHANDLER GetPropertyHandler = {};
  ULONG MinProperty = {};
  ULONG MinData = {};
  PFNKSHANDLER SetPropertyHandler = {};
  const KSPROPERTY_VALUES* Values = {};
  ULONG RelationsCount = {};
  const KSPROPERTY* Relations = {};
  PFNKSHANDLER SupportHandler = {};
  ULONG SerializedSize = {};
};
struct KSFASTPROPERTY_ITEM;
struct KSPROPERTY_SET {
  const GUID* Set = {};
  ULONG PropertiesCount = {};
  const KSPROPERTY_ITEM* PropertyItem = {};
  ULONG FastIoCount = {};
  const KSFASTPROPERTY_ITEM* FastIoTable = {};
};

struct KSMETHOD_ITEM;
struct KSMETHOD_SET {
  const GUID* Set = {};
  ULONG MethodsCount = {};
  const KSMETHOD_ITEM* MethodItem = {};
  ULONG FastIoCount = {};
  const void* FastIoTable = {};
};

using PFNKSADDEVENT = NTSTATUS (*)(PIRP Irp, PKSEVENTDATA EventData, PKSEVENT_ENTRY EventEntry);
using PFNKSREMOVEEVENT = VOID (*)(PFILE_OBJECT FileObject, PKSEVENT_ENTRY EventEntry);
struct KSEVENT_ITEM {
  ULONG EventId = {};
  ULONG DataInput = {};  // bytes of KSEVENTDATA and what follows it that enabling needs
  ULONG ExtraEntryData = {};  // bytes the entry carries after itself for the minidriver
  PFNKSADDEVENT AddHandler = {};
  PFNKSREMOVEEVENT RemoveHandler = {};
  PFNKSHANDLER SupportHandler = {};
};
struct KSEVENT_SET {
  const GUID* Set = {};
  ULONG EventsCount = {};
  const KSEVENT_ITEM* EventItem = {};
};

struct KSAUTOMATION_TABLE {
  ULONG PropertySetsCount = {};
  ULONG PropertyItemSize = {};
  const KSPROPERTY_SET* PropertySets = {};
  ULONG MethodSetsCount = {};
  ULONG MethodItemSize = {};
  const KSMETHOD_SET* MethodSets = {};
  ULONG EventSetsCount = {};
  ULONG EventItemSize = {};
  const KSEVENT_SET* EventSets = {};
  PVOID Alignment = {};
};

// An enabled event. ExtraEntryData bytes follow it.
struct _KSEVENT_ENTRY {
  LIST_ENTRY ListEntry;
  PVOID Object;  // the filter or pin
  PVOID DpcItem;
  PKSEVENTDATA EventData;  // the kernel's copy
  ULONG NotificationType;
  const KSEVENT_SET* EventSet;
  const KSEVENT_ITEM* EventItem;
  PFILE_OBJECT FileObject;
  ULONG SemaphoreAdjustment;
  ULONG Reserved;
  ULONG Flags;
};
using KSEVENT_ENTRY = _KSEVENT_ENTRY;

// --- Device -----------------------------------------------------------------

struct CM_RESOURCE_LIST;
using PFNKSDEVICECREATE = NTSTATUS (*)(PKSDEVICE Device);
using PFNKSDEVICEPNPSTART = NTSTATUS (*)(PKSDEVICE Device, PIRP Irp, PCM_RESOURCE_LIST TranslatedResourceList,
                                         PCM_RESOURCE_LIST UntranslatedResourceList);
using PFNKSDEVICE = NTSTATUS (*)(PKSDEVICE Device);
using PFNKSDEVICEIRP = NTSTATUS (*)(PKSDEVICE Device, PIRP Irp);
using PFNKSDEVICEIRPVOID = VOID (*)(PKSDEVICE Device, PIRP Irp);
using PFNKSDEVICEQUERYCAPABILITIES = NTSTATUS (*)(PKSDEVICE Device, PIRP Irp, PDEVICE_CAPABILITIES Capabilities);
using PFNKSDEVICEQUERYPOWER = NTSTATUS (*)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE DeviceTo,
                                           DEVICE_POWER_STATE DeviceFrom, SYSTEM_POWER_STATE SystemTo,
                                           SYSTEM_POWER_STATE SystemFrom, POWER_ACTION Action);
using PFNKSDEVICESETPOWER = VOID (*)(PKSDEVICE Device, PIRP Irp, DEVICE_POWER_STATE To, DEVICE_POWER_STATE From);

struct KSDEVICE_DISPATCH {
  PFNKSDEVICECREATE Add = {};
  PFNKSDEVICEPNPSTART Start = {};
  PFNKSDEVICE PostStart = {};
  PFNKSDEVICEIRP QueryStop = {};
  PFNKSDEVICEIRPVOID CancelStop = {};
  PFNKSDEVICEIRPVOID Stop = {};
  PFNKSDEVICEIRP QueryRemove = {};
  PFNKSDEVICEIRPVOID CancelRemove = {};
  PFNKSDEVICEIRPVOID Remove = {};
  PFNKSDEVICEQUERYCAPABILITIES QueryCapabilities = {};
  PFNKSDEVICEIRPVOID SurpriseRemoval = {};
  PFNKSDEVICEQUERYPOWER QueryPower = {};
  PFNKSDEVICESETPOWER SetPower = {};
  PFNKSDEVICEIRP QueryInterface = {};
};

constexpr ULONG KSDEVICE_DESCRIPTOR_VERSION = 0x100;
struct KSDEVICE_DESCRIPTOR {
  const KSDEVICE_DISPATCH* Dispatch = {};
  ULONG FilterDescriptorsCount = {};
  const KSFILTER_DESCRIPTOR* const* FilterDescriptors = {};
  ULONG Version = {};
  ULONG Flags = {};
};

struct _KSDEVICE {
  const KSDEVICE_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  PDEVICE_OBJECT FunctionalDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDEVICE_OBJECT NextDeviceObject;
  BOOLEAN Started;
  SYSTEM_POWER_STATE SystemPowerState;
  DEVICE_POWER_STATE DevicePowerState;
};
using KSDEVICE = _KSDEVICE;

// --- Filters ----------------------------------------------------------------

struct KSPROCESSPIN_INDEXENTRY;
using PFNKSFILTERIRP = NTSTATUS (*)(PKSFILTER Filter, PIRP Irp);
using PFNKSFILTERPROCESS = NTSTATUS (*)(PKSFILTER Filter, KSPROCESSPIN_INDEXENTRY* ProcessPinsIndex);
using PFNKSFILTERVOID = NTSTATUS (*)(PKSFILTER Filter);
struct KSFILTER_DISPATCH {
  PFNKSFILTERIRP Create = {};
  PFNKSFILTERIRP Close = {};
  PFNKSFILTERPROCESS Process = {};
  PFNKSFILTERVOID Reset = {};
};

struct KSNODE_DESCRIPTOR {
  const KSAUTOMATION_TABLE* AutomationTable = {};
  const GUID* Type = {};
  const GUID* Name = {};
  PVOID Alignment = {};
};
constexpr ULONG KSFILTER_NODE = 0xFFFFFFFF;
struct KSTOPOLOGY_CONNECTION {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};

constexpr ULONG KSFILTER_DESCRIPTOR_VERSION = 0xFFFFFFFF;
constexpr ULONG KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING = 0x00000001;
constexpr ULONG KSFILTER_FLAG_CRITICAL_PROCESSING = 0x00000002;
constexpr ULONG KSFILTER_FLAG_HYPERCRITICAL_PROCESSING = 0x00000004;
constexpr ULONG KSFILTER_FLAG_RECEIVE_ZERO_LENGTH_SAMPLES = 0x00000008;
constexpr ULONG KSFILTER_FLAG_DENY_USERMODE_ACCESS = 0x80000000;

struct KSFILTER_DESCRIPTOR {
  const KSFILTER_DISPATCH* Dispatch = {};
  const KSAUTOMATION_TABLE* AutomationTable = {};
  ULONG Version = {};
  ULONG Flags = {};
  const GUID* ReferenceGuid = {};
  ULONG PinDescriptorsCount = {};
  ULONG PinDescriptorSize = {};
  const KSPIN_DESCRIPTOR_EX* PinDescriptors = {};
  ULONG CategoriesCount = {};
  const GUID* Categories = {};
  ULONG NodeDescriptorsCount = {};
  ULONG NodeDescriptorSize = {};
  const KSNODE_DESCRIPTOR* NodeDescriptors = {};
  ULONG ConnectionsCount = {};
  const KSTOPOLOGY_CONNECTION* Connections = {};
  const KSCOMPONENTID* ComponentId = {};
};

struct _KSFILTERFACTORY {
  const KSFILTER_DESCRIPTOR* FilterDescriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};
using KSFILTERFACTORY = _KSFILTERFACTORY;

struct _KSFILTER {
  const KSFILTER_DESCRIPTOR* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
};
using KSFILTER = _KSFILTER;

// --- Pins -------------------------------------------------------------------

struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE* Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  union {
    LONGLONG Reserved;
    struct {
      ULONG ConstrainedDataRangesCount;
      PKSDATARANGE* ConstrainedDataRanges;
    };
  };
};

using PFNKSINTERSECTHANDLEREX = NTSTATUS (*)(PVOID Context, PIRP Irp, PKSP_PIN Pin, PKSDATARANGE DataRange,
                                             PKSDATARANGE MatchingDataRange, ULONG DataBufferSize, PVOID Data,
                                             PULONG DataSize);
using PFNKSPINIRP = NTSTATUS (*)(PKSPIN Pin, PIRP Irp);
using PFNKSPIN = NTSTATUS (*)(PKSPIN Pin);
using PFNKSPINVOID = VOID (*)(PKSPIN Pin);
using PFNKSPINSETDATAFORMAT = NTSTATUS (*)(PKSPIN Pin, PKSDATAFORMAT OldFormat, PKSMULTIPLE_ITEM OldAttributeList,
                                           const KSDATARANGE* DataRange, const KSATTRIBUTE_LIST* AttributeRange);
using PFNKSPINSETDEVICESTATE = NTSTATUS (*)(PKSPIN Pin, KSSTATE ToState, KSSTATE FromState);
struct KSCLOCK_DISPATCH;
struct KSALLOCATOR_DISPATCH;
struct KSPIN_DISPATCH {
  PFNKSPINIRP Create = {};
  PFNKSPINIRP Close = {};
  PFNKSPIN Process = {};
  PFNKSPINVOID Reset = {};
  PFNKSPINSETDATAFORMAT SetDataFormat = {};
  PFNKSPINSETDEVICESTATE SetDeviceState = {};
  PFNKSPIN Connect = {};
  PFNKSPINVOID Disconnect = {};
  const KSCLOCK_DISPATCH* Clock = {};
  const KSALLOCATOR_DISPATCH* Allocator = {};
};

struct KS_FRAMING_RANGE {
  ULONG MinFrameSize;
  ULONG MaxFrameSize;
  ULONG Stepping;
};
struct KS_FRAMING_RANGE_WEIGHTED {
  KS_FRAMING_RANGE Range;
  ULONG InPlaceWeight;
  ULONG NotInPlaceWeight;
};
struct KS_COMPRESSION {
  ULONG RatioNumerator;
  ULONG RatioDenominator;
  ULONG RatioConstantMargin;
};
struct KS_FRAMING_ITEM {
  GUID MemoryType;
  GUID BusType;
  ULONG MemoryFlags;
  ULONG BusFlags;
  ULONG Flags;
  ULONG Frames;
  union {
    ULONG FileAlignment;
    LONG FramePitch;
  };
  ULONG MemoryTypeWeight;
  KS_FRAMING_RANGE PhysicalRange;
  KS_FRAMING_RANGE_WEIGHTED FramingRange;
};
struct KSALLOCATOR_FRAMING_EX {
  ULONG CountItems;
  ULONG PinFlags;
  KS_COMPRESSION OutputCompression;
  ULONG PinWeight;
  KS_FRAMING_ITEM FramingItem[1];
};
constexpr ULONG KSALLOCATOR_REQUIREMENTF_INPLACE_MODIFIER = 0x00000001;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_SYSTEM_MEMORY = 0x00000002;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_FRAME_INTEGRITY = 0x00000004;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_MUST_ALLOCATE = 0x00000008;
constexpr ULONG KSALLOCATOR_REQUIREMENTF_PREFERENCES_ONLY = 0x80000000;

constexpr ULONG KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING = KSFILTER_FLAG_DISPATCH_LEVEL_PROCESSING;
constexpr ULONG KSPIN_FLAG_CRITICAL_PROCESSING = KSFILTER_FLAG_CRITICAL_PROCESSING;
constexpr ULONG KSPIN_FLAG_HYPERCRITICAL_PROCESSING = KSFILTER_FLAG_HYPERCRITICAL_PROCESSING;
constexpr ULONG KSPIN_FLAG_ASYNCHRONOUS_PROCESSING = 0x00000008;
constexpr ULONG KSPIN_FLAG_DO_NOT_INITIATE_PROCESSING = 0x00000010;
constexpr ULONG KSPIN_FLAG_INITIATE_PROCESSING_ON_EVERY_ARRIVAL = 0x00000020;
constexpr ULONG KSPIN_FLAG_FRAMES_NOT_REQUIRED_FOR_PROCESSING = 0x00000040;
constexpr ULONG KSPIN_FLAG_ENFORCE_FIFO = 0x00000080;
constexpr ULONG KSPIN_FLAG_GENERATE_MAPPINGS = 0x00000100;
constexpr ULONG KSPIN_FLAG_DISTINCT_TRAILING_EDGE = 0x00000200;
constexpr ULONG KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY = 0x00010000;
constexpr ULONG KSPIN_FLAG_SPLITTER = 0x00020000;
constexpr ULONG KSPIN_FLAG_USE_STANDARD_TRANSPORT = 0x00040000;
constexpr ULONG KSPIN_FLAG_DO_NOT_USE_STANDARD_TRANSPORT = 0x00080000;
constexpr ULONG KSPIN_FLAG_FIXED_FORMAT = 0x00100000;
constexpr ULONG KSPIN_FLAG_GENERATE_EOS_EVENTS = 0x00200000;
constexpr ULONG KSPIN_FLAG_RENDERER = 0x00400000;
constexpr ULONG KSPIN_FLAG_DENY_USERMODE_ACCESS = 0x80000000;

struct KSPIN_DESCRIPTOR_EX {
  const KSPIN_DISPATCH* Dispatch = {};
  const KSAUTOMATION_TABLE* AutomationTable = {};
  KSPIN_DESCRIPTOR PinDescriptor = {};
  ULONG Flags = {};
  ULONG InstancesPossible = {};
  ULONG InstancesNecessary = {};
  const KSALLOCATOR_FRAMING_EX* AllocatorFraming = {};
  PFNKSINTERSECTHANDLEREX IntersectHandler = {};
};

struct _KSPIN {
  const KSPIN_DESCRIPTOR_EX* Descriptor;
  KSOBJECT_BAG Bag;
  PVOID Context;
  ULONG Id;
  KSPIN_COMMUNICATION Communication;
  BOOLEAN ConnectionIsExternal;
  KSPIN_INTERFACE ConnectionInterface;
  KSPIN_MEDIUM ConnectionMedium;
  KSPRIORITY ConnectionPriority;
  PKSDATAFORMAT ConnectionFormat;
  PKSMULTIPLE_ITEM AttributeList;
  ULONG StreamHeaderSize;
  KSPIN_DATAFLOW DataFlow;
  KSSTATE DeviceState;
  KSRESET ResetState;
  KSSTATE ClientState;
};
using KSPIN = _KSPIN;

// --- Stream pointers ----------------------------------------------------------

struct KSSTREAM_POINTER_OFFSET {
  PUCHAR Data;
  ULONG Count;
  ULONG Remaining;
};
using PKSSTREAM_POINTER_OFFSET = KSSTREAM_POINTER_OFFSET*;

struct _KSSTREAM_POINTER {
  PVOID Context;
  PKSPIN Pin;
  PKSSTREAM_HEADER StreamHeader;
  PKSSTREAM_POINTER_OFFSET Offset;
  KSSTREAM_POINTER_OFFSET OffsetIn;
  KSSTREAM_POINTER_OFFSET OffsetOut;
};
using KSSTREAM_POINTER = _KSSTREAM_POINTER;

enum KSSTREAM_POINTER_STATE { KSSTREAM_POINTER_STATE_UNLOCKED = 0, KSSTREAM_POINTER_STATE_LOCKED };
using PFNKSSTREAMPOINTER = VOID (*)(PKSSTREAM_POINTER StreamPointer);

// --- Reference clock ----------------------------------------------------------

// A pin's master clock, counted by AddRef/Release.
struct IKsReferenceClock {
  virtual NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  // 100-ns units.
  virtual LONGLONG GetTime() = 0;
  virtual LONGLONG GetPhysicalTime() = 0;
  virtual LONGLONG GetCorrelatedTime(PLONGLONG SystemTime) = 0;
  virtual LONGLONG GetCorrelatedPhysicalTime(PLONGLONG SystemTime) = 0;
  virtual NTSTATUS GetState(KSSTATE* State) = 0;

 protected:
  ~IKsReferenceClock() = default;
};
using PIKSREFERENCECLOCK = IKsReferenceClock*;

// --- Functions ----------------------------------------------------------------

NTSTATUS KsInitializeDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                            const KSDEVICE_DESCRIPTOR* Descriptor);
PKSDEVICE KsGetDeviceForDeviceObject(PDEVICE_OBJECT FunctionalDeviceObject);
void KsAcquireDevice(PKSDEVICE Device);
void KsReleaseDevice(PKSDEVICE Device);

constexpr ULONG KSCREATE_ITEM_SECURITYCHANGED = 0x00000001;
constexpr ULONG KSCREATE_ITEM_WILDCARD = 0x00000002;
constexpr ULONG KSCREATE_ITEM_NOPARAMETERS = 0x00000004;
constexpr ULONG KSCREATE_ITEM_FREEONSTOP = 0x00000008;
using PFNKSFILTERFACTORYPOWER = VOID (*)(PKSFILTERFACTORY FilterFactory, DEVICE_POWER_STATE State);

// PASSIVE_LEVEL. One device interface per category of the descriptor, with
// RefString as reference string; disabled until
// KsFilterFactorySetDeviceClassesState.
NTSTATUS KsCreateFilterFactory(PDEVICE_OBJECT DeviceObject, const KSFILTER_DESCRIPTOR* Descriptor, PWSTR RefString,
                               PVOID SecurityDescriptor, ULONG CreateItemFlags, PFNKSFILTERFACTORYPOWER SleepCallback,
                               PFNKSFILTERFACTORYPOWER WakeCallback, PKSFILTERFACTORY* FilterFactory);
NTSTATUS KsFilterFactorySetDeviceClassesState(PKSFILTERFACTORY FilterFactory, BOOLEAN NewState);
// The first category's symbolic link.
PUNICODE_STRING KsFilterFactoryGetSymbolicLink(PKSFILTERFACTORY FilterFactory);
// Removes the create items of the factory `Context` (its filters can no
// longer be opened; the factory stays a child of the device).
NTSTATUS KsFreeObjectCreateItemsByContext(KSDEVICE_HEADER Header, PVOID Context);
NTSTATUS KsDeleteFilterFactory(PKSFILTERFACTORY FilterFactory);

// Children in creation order: device → factories → filters → pins.
PVOID KsGetFirstChild(PVOID Object);
PVOID KsGetNextSibling(PVOID Object);
PVOID KsGetParent(PVOID Object);
PKSDEVICE KsGetDevice(PVOID Object);
PKSFILTERFACTORY KsFilterGetParentFilterFactory(PKSFILTER Filter);
PKSFILTER KsPinGetParentFilter(PKSPIN Pin);
PKSFILTER KsGetFilterFromIrp(PIRP Irp);
PKSPIN KsGetPinFromIrp(PIRP Irp);
void KsAcquireControl(PVOID Object);
void KsReleaseControl(PVOID Object);

NTSTATUS KsAddItemToObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, PFNKSFREE Free);
ULONG KsRemoveItemFromObjectBag(KSOBJECT_BAG ObjectBag, PVOID Item, BOOLEAN Free);

using PFNKSGENERATEEVENTCALLBACK = BOOLEAN (*)(PVOID Context, PKSEVENT_ENTRY EventEntry);
void KsGenerateEvents(PVOID Object, const GUID* EventSet, ULONG EventId, ULONG DataSize, PVOID Data,
                      PFNKSGENERATEEVENTCALLBACK CallBack, PVOID CallBackContext);

// Cancelable queues. The queue's spin lock is kept in DriverContext[3].
enum KSLIST_ENTRY_LOCATION { KsListEntryTail, KsListEntryHead };
enum KSIRP_REMOVAL_OPERATION {
  KsAcquireOnly,
  KsAcquireAndRemove,
  KsAcquireOnlySingleItem,
  KsAcquireAndRemoveOnlySingleItem,
};
void KsAddIrpToCancelableQueue(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock, PIRP Irp,
                               KSLIST_ENTRY_LOCATION ListLocation, PDRIVER_CANCEL DriverCancel);
PIRP KsRemoveIrpFromCancelableQueue(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock, KSLIST_ENTRY_LOCATION ListLocation,
                                    KSIRP_REMOVAL_OPERATION RemovalOperation);
void KsRemoveSpecificIrpFromCancelableQueue(PIRP Irp);
void KsReleaseIrpOnCancelableQueue(PIRP Irp, PDRIVER_CANCEL DriverCancel);
// Called with the cancel spin lock held: unlinks the IRP under its queue's
// lock, releases the cancel spin lock and completes the IRP with
// STATUS_CANCELLED.
void KsCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp);
void KsCancelIo(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock);

// Streaming.
PKSSTREAM_POINTER KsPinGetLeadingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State);
PKSSTREAM_POINTER KsPinGetTrailingEdgeStreamPointer(PKSPIN Pin, KSSTREAM_POINTER_STATE State);
NTSTATUS KsStreamPointerLock(PKSSTREAM_POINTER StreamPointer);
void KsStreamPointerUnlock(PKSSTREAM_POINTER StreamPointer, BOOLEAN Eject);
NTSTATUS KsStreamPointerAdvanceOffsets(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed, BOOLEAN Eject);
void KsStreamPointerAdvanceOffsetsAndUnlock(PKSSTREAM_POINTER StreamPointer, ULONG InUsed, ULONG OutUsed,
                                            BOOLEAN Eject);
NTSTATUS KsStreamPointerAdvance(PKSSTREAM_POINTER StreamPointer);
NTSTATUS KsStreamPointerClone(PKSSTREAM_POINTER StreamPointer, PFNKSSTREAMPOINTER CancelCallback, ULONG ContextSize,
                              PKSSTREAM_POINTER* CloneStreamPointer);
void KsStreamPointerDelete(PKSSTREAM_POINTER StreamPointer);
PKSSTREAM_POINTER KsPinGetFirstCloneStreamPointer(PKSPIN Pin);
PKSSTREAM_POINTER KsStreamPointerGetNextClone(PKSSTREAM_POINTER StreamPointer);
void KsStreamPointerSetStatusCode(PKSSTREAM_POINTER StreamPointer, NTSTATUS Status);
void KsPinAttemptProcessing(PKSPIN Pin, BOOLEAN Asynchronous);
NTSTATUS KsPinGetReferenceClockInterface(PKSPIN Pin, PIKSREFERENCECLOCK* Interface);
