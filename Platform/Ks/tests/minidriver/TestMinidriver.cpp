/*
 * Implements a small Kernel Streaming minidriver that tests can steer and observe: one filter with
 * a property set and an event, a render pin and a capture pin. DriverEntry hands the constant
 * descriptor tables to KS, which then calls the handlers they name; the device, filter and pin
 * lifecycle handlers record their calls in a shared log. The functions at the end are the test's
 * side: they set switches the handlers read, and finish what handlers left open, such as queued
 * IRPs, cloned frames and held events. stateLock guards the list of open filters and the appends
 * to the log, while the hold switches are atomics because a handler spins on them until another
 * thread clears them.
 */
#include "TestMinidriver.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "Pool.h"

namespace TestMinidriver {
namespace {

constexpr ULONG kTag = WinKernel::PoolTag("TsMd");

// Per-filter state in nonpaged pool, as its spin lock requires. The filter's object bag owns it
// and releases it through FreeContext.
struct FilterContext {
  ULONG value;
  // Carries one object reference, taken in SetEvent; null until an event is set.
  PKEVENT held;  // item EVENT
  // IRPs parked by GetPending, until CompletePending or a cancellation takes them out.
  LIST_ENTRY pending;
  KSPIN_LOCK pendingLock;
};

std::vector<std::string> log;
std::mutex stateLock;
std::vector<PKSFILTER> openFilters;  // guarded by stateLock
std::vector<unsigned char> rendered;
// The open pin with Id 0, or null. One pointer is enough because kPins allows a single render
// instance.
PKSPIN renderPin = nullptr;
bool failFilterCreate = false;
bool raiseOnEnable = false;
// The KSSTATE value PinSetState refuses; -1 equals no state, so nothing is refused.
int failState = -1;
// Hold and wait switches work in pairs: the test sets the hold, the handler sets its wait flag
// when it starts to spin, and the test polls that flag, acts, then clears the hold.
std::atomic<bool> holdRender{false};
std::atomic<bool> renderWaits{false};
std::atomic<bool> holdCapture{false};
std::atomic<bool> captureWaits{false};
std::atomic<bool> holdEventAdd{false};
std::atomic<bool> eventAddWaits{false};
bool failEventAdd = false;
bool failStart = false;

// Takes stateLock, which is not recursive, so callers must not hold it. FilterCreate and
// FilterClose therefore note first and lock later.
void Note(const std::string& what) {
  std::lock_guard lock(stateLock);
  log.push_back(what);
}

FilterContext* ContextOf(PIRP irp) { return static_cast<FilterContext*>(KsGetFilterFromIrp(irp)->Context); }

// --- Device ---------------------------------------------------------------

NTSTATUS Add(PKSDEVICE) { Note("Add"); return STATUS_SUCCESS; }
// The call is noted before the switch is read, so a refused start shows in the log too.
NTSTATUS Start(PKSDEVICE, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) {
  Note("Start");
  return failStart ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}
NTSTATUS PostStart(PKSDEVICE) { Note("PostStart"); return STATUS_SUCCESS; }
NTSTATUS QueryStop(PKSDEVICE, PIRP) { Note("QueryStop"); return STATUS_SUCCESS; }
void CancelStop(PKSDEVICE, PIRP) { Note("CancelStop"); }
void Stop(PKSDEVICE, PIRP) { Note("Stop"); }
NTSTATUS QueryRemove(PKSDEVICE, PIRP) { Note("QueryRemove"); return STATUS_SUCCESS; }
void CancelRemove(PKSDEVICE, PIRP) { Note("CancelRemove"); }
void Remove(PKSDEVICE, PIRP) { Note("Remove"); }
NTSTATUS QueryCapabilities(PKSDEVICE, PIRP, PDEVICE_CAPABILITIES caps) {
  Note("QueryCapabilities");
  caps->SurpriseRemovalOK = 1;
  return STATUS_SUCCESS;
}
// The IRQL goes into the entry so a test can check it: at PASSIVE_LEVEL the text is
// "SurpriseRemoval@0".
void SurpriseRemoval(PKSDEVICE, PIRP) { Note("SurpriseRemoval@" + std::to_string(KeGetCurrentIrql())); }
// DEVICE_POWER_STATE counts from an unspecified state at 0, so D0 is 1 and the number is lowered
// by one: a value of 4 is logged as D3.
NTSTATUS QueryPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE, SYSTEM_POWER_STATE,
                    SYSTEM_POWER_STATE, POWER_ACTION) {
  Note("QueryPower D" + std::to_string(to - 1));
  return STATUS_SUCCESS;
}
// The log shows old then new, the reverse of the parameter order: to = 4 and from = 1 gives
// "SetPower D0->D3".
void SetPower(PKSDEVICE, PIRP, DEVICE_POWER_STATE to, DEVICE_POWER_STATE from) {
  Note("SetPower D" + std::to_string(from - 1) + "->D" + std::to_string(to - 1));
}

// --- Filter ---------------------------------------------------------------

void FreeContext(PVOID p) {
  // Runs from the object bag, or directly from FilterCreate when the bag refused the item.
  auto* c = static_cast<FilterContext*>(p);
  if (c->held != nullptr) ObDereferenceObject(c->held);
  ExFreePoolWithTag(c, kTag);
}

NTSTATUS FilterCreate(PKSFILTER filter, PIRP) {
  Note("FilterCreate");
  if (failFilterCreate) return STATUS_INSUFFICIENT_RESOURCES;
  auto* c = static_cast<FilterContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FilterContext), kTag));
  if (c == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(c, 0, sizeof(*c));
  // An empty list head points at itself. The zeroes from memset would not do, since PendingCount
  // follows Flink until it is back at the head.
  c->pending.Flink = c->pending.Blink = &c->pending;
  // An object bag may be changed only under the mutex of its object, here the filter's control
  // mutex.
  KsAcquireControl(filter);
  const NTSTATUS status = KsAddItemToObjectBag(filter->Bag, c, &FreeContext);
  KsReleaseControl(filter);
  if (!NT_SUCCESS(status)) {
    // The bag did not take ownership, so the context has to be freed here.
    FreeContext(c);
    return status;
  }
  // Set before the filter enters openFilters, because the test functions that walk that list use
  // Context without a null check.
  filter->Context = c;
  std::lock_guard lock(stateLock);
  openFilters.push_back(filter);
  return STATUS_SUCCESS;
}

NTSTATUS FilterClose(PKSFILTER filter, PIRP) {
  Note("FilterClose");
  std::lock_guard lock(stateLock);
  // From here on the test functions no longer find the filter. The context is not freed here; that
  // is the bag's job.
  std::erase(openFilters, filter);
  return STATUS_SUCCESS;
}

NTSTATUS GetValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<PULONG>(data) = ContextOf(irp)->value;
  return STATUS_SUCCESS;
}

NTSTATUS SetValue(PIRP irp, PKSIDENTIFIER, PVOID data) {
  ContextOf(irp)->value = *static_cast<PULONG>(data);
  return STATUS_SUCCESS;
}

NTSTATUS GetPending(PIRP irp, PKSIDENTIFIER, PVOID) {
  FilterContext* c = ContextOf(irp);
  // Must come before queueing: once in the queue, the IRP can be completed or cancelled by another
  // thread and may no longer be touched here.
  IoMarkIrpPending(irp);
  // With no cancel routine given, KS installs its own, which unlinks the IRP and completes it as
  // cancelled.
  KsAddIrpToCancelableQueue(&c->pending, &c->pendingLock, irp, KsListEntryTail, nullptr);
  return STATUS_PENDING;
}

NTSTATUS GetIndexed(PIRP, PKSIDENTIFIER request, PVOID data) {
  // The index follows the KSPROPERTY in the request; the item's MinProperty makes sure those four
  // bytes are there. Index 3 yields 30, index 4 is refused.
  const ULONG index = *reinterpret_cast<PULONG>(reinterpret_cast<PUCHAR>(request) + sizeof(KSPROPERTY));
  if (index >= 4) return STATUS_INVALID_PARAMETER;
  *static_cast<PULONG>(data) = index * 10;
  return STATUS_SUCCESS;
}

NTSTATUS SetEvent(PIRP irp, PKSIDENTIFIER, PVOID data) {
  HANDLE handle = IoIs32bitProcess(irp)
                      ? reinterpret_cast<HANDLE>(WinKernel::FromUser32(*static_cast<PULONG>(data)))
                      : *static_cast<PHANDLE>(data);
  PVOID event = nullptr;
  // Using the requestor's mode has a user-mode caller's handle checked for object type and access.
  // On failure the event held so far stays in place.
  const NTSTATUS status =
      ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, irp->RequestorMode, &event, nullptr);
  if (!NT_SUCCESS(status)) return status;
  FilterContext* c = ContextOf(irp);
  // The new reference is already taken when the old one is dropped, so setting the same event
  // twice leaves exactly one reference.
  if (c->held != nullptr) ObDereferenceObject(c->held);
  c->held = static_cast<PKEVENT>(event);
  return STATUS_SUCCESS;
}

// {pointer, ULONG length}: the pointer is 4 bytes from a 32-bit caller.
NTSTATUS SetBuffer(PIRP irp, PKSIDENTIFIER, PVOID data) {
  // The layout depends on the caller: the length lies at offset 4 after a 32-bit pointer and at
  // offset 8 after a 64-bit one.
  const bool is32 = IoIs32bitProcess(irp) != FALSE;
  auto* bytes = static_cast<PUCHAR>(data);
  PVOID address;
  ULONG length;
  if (is32) {
    ULONG p;
    std::memcpy(&p, bytes, 4);
    std::memcpy(&length, bytes + 4, 4);
    address = reinterpret_cast<PVOID>(WinKernel::FromUser32(p));
  } else {
    // The item's minimum is a 32-bit caller's; a 64-bit caller's length
    // lies past it.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength < 12) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(&address, bytes, 8);
    std::memcpy(&length, bytes + 8, 4);
  }
  PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
  if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  try {
    // Probes in the requestor's mode, so a bad user address raises an exception instead of being
    // written. No pages are locked in that case, and only the MDL is freed.
    MmProbeAndLockPages(mdl, irp->RequestorMode, IoWriteAccess);
  } catch (const KernelException& e) {
    IoFreeMdl(mdl);
    return e.Status();
  }
  // The fill goes through a system mapping of the locked pages, which can fail when resources are
  // short; the pages are then unlocked before the MDL is freed.
  PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
  if (system == nullptr) {
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(system, 0xA5, length);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  return STATUS_SUCCESS;
}

// KS checks MinProperty and MinData before it calls a handler, so handlers rely on these sizes. An
// item without a get or set handler does not support that direction.
const KSPROPERTY_ITEM kItems[] = {
    {.PropertyId = VALUE, .GetPropertyHandler = &GetValue, .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(ULONG), .SetPropertyHandler = &SetValue},
    {.PropertyId = PENDING, .GetPropertyHandler = &GetPending, .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(ULONG)},
    {.PropertyId = INDEXED, .GetPropertyHandler = &GetIndexed, .MinProperty = sizeof(KSPROPERTY) + sizeof(ULONG),
     .MinData = sizeof(ULONG)},
    {.PropertyId = EVENT, .MinProperty = sizeof(KSPROPERTY), .MinData = sizeof(ULONG), .SetPropertyHandler = &SetEvent},
    {.PropertyId = BUFFER, .MinProperty = sizeof(KSPROPERTY), .MinData = 8, .SetPropertyHandler = &SetBuffer},
};
const KSPROPERTY_SET kPropertySets[] = {
    {.Set = &TEST_PROPSETID, .PropertiesCount = std::size(kItems), .PropertyItem = kItems},
};
// The event's condition may hold already when a client enables it: the add
// handler then raises it at once.
NTSTATUS AddEvent(PIRP irp, PKSEVENTDATA, PKSEVENT_ENTRY entry) {
  if (holdEventAdd.load()) {
    // Raised only inside the handler, so a test that sees it true knows the add is in progress and
    // the entry is in use.
    eventAddWaits = true;
    while (holdEventAdd.load()) std::this_thread::yield();
    // The entry as the handler was given it, read after the wait.
    volatile ULONG type = entry->NotificationType;
    (void)type;
    eventAddWaits = false;
  }
  // Checked before raiseOnEnable, so with both switches set the add fails and no event is
  // generated.
  if (failEventAdd) return STATUS_INSUFFICIENT_RESOURCES;
  if (raiseOnEnable) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Runs at DISPATCH_LEVEL while the enable request is still in its add handler. Null data and
    // callback leave the set and id as the only filter on entries.
    KsGenerateEvents(KsGetFilterFromIrp(irp), &TEST_PROPSETID, 0, 0, nullptr, nullptr, nullptr);
    KeLowerIrql(old);
  }
  return STATUS_SUCCESS;
}

const KSEVENT_ITEM kEvents[] = {
    {.EventId = 0, .DataInput = sizeof(KSEVENTDATA), .AddHandler = &AddEvent},
};
const KSEVENT_SET kEventSets[] = {
    {.Set = &TEST_PROPSETID, .EventsCount = std::size(kEvents), .EventItem = kEvents},
};
const KSAUTOMATION_TABLE kFilterAutomation = {
    .PropertySetsCount = std::size(kPropertySets),
    .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
    .PropertySets = kPropertySets,
    .EventSetsCount = std::size(kEventSets),
    .EventItemSize = sizeof(KSEVENT_ITEM),
    .EventSets = kEventSets,
};

// --- Pins -----------------------------------------------------------------

NTSTATUS PinCreate(PKSPIN pin, PIRP) {
  Note("PinCreate " + std::to_string(pin->Id));
  // Pin ids are indexes into kPins, where 0 is the render pin.
  if (pin->Id == 0) renderPin = pin;
  return STATUS_SUCCESS;
}

NTSTATUS PinClose(PKSPIN pin, PIRP) {
  Note("PinClose " + std::to_string(pin->Id));
  if (pin == renderPin) renderPin = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS PinSetFormat(PKSPIN pin, PKSDATAFORMAT old, PKSMULTIPLE_ITEM, const KSDATARANGE*, const KSATTRIBUTE_LIST*) {
  Note(std::string("SetDataFormat ") + std::to_string(pin->Id) + (old == nullptr ? " first" : " again"));
  return STATUS_SUCCESS;
}

NTSTATUS PinSetState(PKSPIN pin, KSSTATE to, KSSTATE from) {
  // Noted before a possible refusal. Pause to run on the render pin reads "State 0 2->3".
  Note("State " + std::to_string(pin->Id) + " " + std::to_string(from) + "->" + std::to_string(to));
  if (static_cast<int>(to) == failState) return STATUS_UNSUCCESSFUL;
  // A refused stop has already returned, so the clones are deleted only when the stop succeeds.
  if (to == KSSTATE_STOP) {
    // The stream is gone: clones go with it.
    while (PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(pin)) KsStreamPointerDelete(clone);
  }
  return STATUS_SUCCESS;
}

// Render: each frame's data is taken, and the frame stays (cloned) until
// the "hardware" consumed it.
NTSTATUS ProcessRender(PKSPIN pin) {
  if (holdRender.load()) {
    // The connection format as Process read it, read again after the wait.
    const PKSDATAFORMAT format = pin->ConnectionFormat;
    renderWaits = true;
    while (holdRender.load()) std::this_thread::yield();
    // Reads through the pointer taken before the wait, so the format must stay allocated for as
    // long as Process runs, whatever the test did meanwhile.
    volatile ULONG size = format->FormatSize;
    (void)size;
    renderWaits = false;
  }
  // Null when no frame is queued; the loop is then skipped.
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  while (leading != nullptr) {
    rendered.insert(rendered.end(), leading->OffsetIn.Data, leading->OffsetIn.Data + leading->OffsetIn.Remaining);
    PKSSTREAM_POINTER clone = nullptr;
    // The clone keeps its reference on the frame after the leading edge moves on, so the frame
    // cannot complete until ConsumeRender or a stop deletes the clone.
    if (!NT_SUCCESS(KsStreamPointerClone(leading, nullptr, 0, &clone))) break;
    // Advancing past all remaining bytes moves to the next frame. STATUS_DEVICE_NOT_READY means
    // there is none and the pointer is no longer locked, so it must not be unlocked again.
    if (KsStreamPointerAdvanceOffsets(leading, leading->OffsetIn.Remaining, 0, FALSE) == STATUS_DEVICE_NOT_READY) {
      return STATUS_SUCCESS;
    }
  }
  // Reached with a pointer only when cloning failed, with the frame still locked. FALSE unlocks it
  // without ejecting it.
  if (leading != nullptr) KsStreamPointerUnlock(leading, FALSE);
  return STATUS_SUCCESS;
}

// Capture: every frame is filled with a running byte counter at once.
NTSTATUS ProcessCapture(PKSPIN pin) {
  // Continues across calls and pins, wraps from 255 to 0, and is not restarted by Reset; the first
  // byte of a run is therefore not fixed.
  static unsigned char counter = 0;
  PKSSTREAM_POINTER leading = KsPinGetLeadingEdgeStreamPointer(pin, KSSTREAM_POINTER_STATE_LOCKED);
  // Waits only with a frame locked, so the test acts while the driver owns one.
  if (leading != nullptr && holdCapture.load()) {
    captureWaits = true;
    while (holdCapture.load()) std::this_thread::yield();
    captureWaits = false;
  }
  while (leading != nullptr) {
    for (ULONG i = 0; i < leading->OffsetOut.Remaining; ++i) leading->OffsetOut.Data[i] = counter++;
    leading->StreamHeader->OptionsFlags |= KSSTREAM_HEADER_OPTIONSF_TIMEVALID;
    PIKSREFERENCECLOCK clock = nullptr;
    // Fails when the pin has no clock, and the time is then left alone. The interface comes with a
    // reference that must be released.
    if (NT_SUCCESS(KsPinGetReferenceClockInterface(pin, &clock))) {
      leading->StreamHeader->PresentationTime.Time = clock->GetTime();
      clock->Release();
    }
    // No clone is kept here, so a filled frame can complete as soon as the leading edge leaves it.
    if (KsStreamPointerAdvanceOffsets(leading, 0, leading->OffsetOut.Remaining, FALSE) == STATUS_DEVICE_NOT_READY) {
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

// 2 channels, 48 kHz, 16 bits.
NTSTATUS Intersect(PVOID, PIRP, PKSP_PIN, PKSDATARANGE callerRange, PKSDATARANGE, ULONG bufferSize, PVOID data,
                   PULONG dataSize) {
  // A caller may pass a plain KSDATARANGE; the size must be checked before the audio fields behind
  // it are read.
  if (callerRange->FormatSize < sizeof(KSDATARANGE_AUDIO)) return STATUS_NO_MATCH;
  const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(callerRange);
  // The bounds are inclusive: 44100 to 96000 matches, 8000 to 44100 does not. Channels and sample
  // bits are not compared.
  if (audio->MaximumSampleFrequency < 48000 || audio->MinimumSampleFrequency > 48000) return STATUS_NO_MATCH;
  *dataSize = sizeof(KSDATAFORMAT_WAVEFORMATEX);
  // A zero-size buffer is a query for the size, which is why dataSize is filled in before this
  // return.
  if (bufferSize == 0) return STATUS_BUFFER_OVERFLOW;
  if (bufferSize < *dataSize) return STATUS_BUFFER_TOO_SMALL;
  KSDATAFORMAT_WAVEFORMATEX format{};
  format.DataFormat = {sizeof(format), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                       KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  // The block size is 2 channels * 16 bits / 8 = 4 bytes, and the byte rate 48000 * 4 = 192000.
  format.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  std::memcpy(data, &format, sizeof(format));
  return STATUS_SUCCESS;
}

const KSDATARANGE_AUDIO kPcmRange = {
    .DataRange = {sizeof(KSDATARANGE_AUDIO), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX},
    .MaximumChannels = 2,
    .MinimumBitsPerSample = 16,
    .MaximumBitsPerSample = 16,
    .MinimumSampleFrequency = 48000,
    .MaximumSampleFrequency = 48000,
};
const PKSDATARANGE kRanges[] = {const_cast<PKSDATARANGE>(&kPcmRange.DataRange)};

const KSPIN_DISPATCH kRenderDispatch = {.Create = &PinCreate, .Close = &PinClose, .Process = &ProcessRender,
                                       .SetDataFormat = &PinSetFormat, .SetDeviceState = &PinSetState};
const KSPIN_DISPATCH kCaptureDispatch = {.Create = &PinCreate, .Close = &PinClose, .Process = &ProcessCapture,
                                        .SetDataFormat = &PinSetFormat, .SetDeviceState = &PinSetState};

KSPIN_DESCRIPTOR PinDescriptor(KSPIN_DATAFLOW flow) {
  KSPIN_DESCRIPTOR d{};
  d.DataRangesCount = std::size(kRanges);
  d.DataRanges = kRanges;
  d.DataFlow = flow;
  d.Communication = KSPIN_COMMUNICATION_SINK;
  d.Category = &KSCATEGORY_AUDIO;
  return d;
}

// The order gives the pin ids: 0 is render, 1 is capture. Both process only in the run state, so
// frames queued earlier wait; render may also be processed at DISPATCH_LEVEL.
const KSPIN_DESCRIPTOR_EX kPins[] = {
    {.Dispatch = &kRenderDispatch, .PinDescriptor = PinDescriptor(KSPIN_DATAFLOW_IN),
     .Flags = KSPIN_FLAG_DISPATCH_LEVEL_PROCESSING | KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, .InstancesPossible = 1,
     .IntersectHandler = &Intersect},
    {.Dispatch = &kCaptureDispatch, .PinDescriptor = PinDescriptor(KSPIN_DATAFLOW_OUT),
     .Flags = KSPIN_FLAG_PROCESS_IN_RUN_STATE_ONLY, .InstancesPossible = 2, .IntersectHandler = &Intersect},
};

// There is no filter-wide Process handler, so each pin processes its own frames.
const KSFILTER_DISPATCH kFilterDispatch = {.Create = &FilterCreate, .Close = &FilterClose};
const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_RENDER};
const KSFILTER_DESCRIPTOR kFilter = {
    .Dispatch = &kFilterDispatch,
    .AutomationTable = &kFilterAutomation,
    .Version = KSFILTER_DESCRIPTOR_VERSION,
    .ReferenceGuid = &TEST_FILTER_REFERENCE,
    .PinDescriptorsCount = std::size(kPins),
    .PinDescriptorSize = sizeof(KSPIN_DESCRIPTOR_EX),
    .PinDescriptors = kPins,
    .CategoriesCount = std::size(kCategories),
    .Categories = kCategories,
};
const KSFILTER_DESCRIPTOR* const kFilters[] = {&kFilter};
const KSDEVICE_DISPATCH kDeviceDispatch = {
    .Add = &Add, .Start = &Start, .PostStart = &PostStart, .QueryStop = &QueryStop, .CancelStop = &CancelStop,
    .Stop = &Stop, .QueryRemove = &QueryRemove, .CancelRemove = &CancelRemove, .Remove = &Remove,
    .QueryCapabilities = &QueryCapabilities, .SurpriseRemoval = &SurpriseRemoval, .QueryPower = &QueryPower,
    .SetPower = &SetPower,
};
const KSDEVICE_DESCRIPTOR kDevice = {.Dispatch = &kDeviceDispatch, .FilterDescriptorsCount = 1,
                                     .FilterDescriptors = kFilters, .Version = KSDEVICE_DESCRIPTOR_VERSION};

}  // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
  return KsInitializeDriver(DriverObject, RegistryPath, &kDevice);
}

// Clearing the hold switches also releases a handler that still spins; the handlers clear the wait
// flags themselves. Filters still open drop out of the list, and the test functions cannot reach
// them any more.
void Reset() {
  std::lock_guard lock(stateLock);
  log.clear();
  openFilters.clear();
  rendered.clear();
  renderPin = nullptr;
  failFilterCreate = false;
  failState = -1;
  raiseOnEnable = false;
  holdRender = false;
  holdCapture = false;
  holdEventAdd = false;
  failEventAdd = false;
  failStart = false;
}

std::vector<std::string>& Log() { return log; }

// Completes at most one parked IRP, the head of the first open filter's queue that has one, and
// returns false when there is none.
bool CompletePending(ULONG value) {
  std::vector<PKSFILTER> filters;
  {
    std::lock_guard lock(stateLock);
    // Works on a copy so that stateLock is free during completion, which may run code that ends in
    // Note or FilterClose.
    filters = openFilters;
  }
  for (PKSFILTER f : filters) {
    auto* c = static_cast<FilterContext*>(f->Context);
    // Taking the IRP out also disarms its cancellation, so it is completed once. Null means this
    // filter has nothing to give.
    PIRP irp = KsRemoveIrpFromCancelableQueue(&c->pending, &c->pendingLock, KsListEntryHead,
                                              KsAcquireAndRemoveOnlySingleItem);
    if (irp == nullptr) continue;
    *static_cast<PULONG>(irp->AssociatedIrp.SystemBuffer) = value;
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The number of bytes the I/O manager copies back to the caller from the system buffer.
    irp->IoStatus.Information = sizeof(ULONG);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
  }
  return false;
}

ULONG PendingCount() {
  std::lock_guard lock(stateLock);
  ULONG n = 0;
  for (PKSFILTER f : openFilters) {
    auto* c = static_cast<FilterContext*>(f->Context);
    for (PLIST_ENTRY e = c->pending.Flink; e != &c->pending; e = e->Flink) ++n;
  }
  return n;
}

void RaiseEvent(KIRQL irql) {
  std::vector<PKSFILTER> filters;
  {
    std::lock_guard lock(stateLock);
    // Copied before the IRQL goes up, since neither waiting on a mutex nor allocating memory
    // belongs at a raised level.
    filters = openFilters;
  }
  KIRQL old = PASSIVE_LEVEL;
  if (irql > PASSIVE_LEVEL) KeRaiseIrql(irql, &old);
  for (PKSFILTER f : filters) KsGenerateEvents(f, &TEST_PROPSETID, 0, 0, nullptr, nullptr, nullptr);
  if (irql > PASSIVE_LEVEL) KeLowerIrql(old);
}

void SignalHeldEvents() {
  // Held throughout, so a filter being closed waits in FilterClose and its context cannot go away
  // during the walk.
  std::lock_guard lock(stateLock);
  for (PKSFILTER f : openFilters) {
    auto* c = static_cast<FilterContext*>(f->Context);
    if (c->held != nullptr) KeSetEvent(c->held, IO_NO_INCREMENT, FALSE);
  }
}

// Plays the hardware: deleting a clone drops its hold on a frame. Returns how many were deleted,
// so a count of 3 with two clones left gives 2.
int ConsumeRender(int count) {
  int n = 0;
  while (n < count && renderPin != nullptr) {
    PKSSTREAM_POINTER clone = KsPinGetFirstCloneStreamPointer(renderPin);
    if (clone == nullptr) break;
    KsStreamPointerDelete(clone);
    ++n;
  }
  return n;
}

std::vector<unsigned char>& Rendered() { return rendered; }

void RaiseEventOnEnable(bool raise) { raiseOnEnable = raise; }

void FailFilterCreate(bool fail) { failFilterCreate = fail; }
// An empty optional turns the refusal off.
void FailStateChange(std::optional<KSSTATE> to) { failState = to ? static_cast<int>(*to) : -1; }
void HoldRenderProcessing(bool hold) { holdRender = hold; }
bool RenderProcessingWaits() { return renderWaits.load(); }
void HoldCaptureProcessing(bool hold) { holdCapture = hold; }
bool CaptureProcessingWaits() { return captureWaits.load(); }
void HoldEventAdd(bool hold) { holdEventAdd = hold; }
bool EventAddWaits() { return eventAddWaits.load(); }
void FailEventAdd(bool fail) { failEventAdd = fail; }
void FailStart(bool fail) { failStart = fail; }

}  // namespace TestMinidriver
