// Device-control requests on filters and pins: property and event dispatch
// through the automation tables (the minidriver's, then kernel streaming's
// own pin and connection items), generating events, and the cancelable IRP
// queues.
#include <algorithm>
#include <cstring>

#include "KsInternal.h"
#include "NtStatus.h"
#include "Pool.h"

namespace Ks {
namespace {

// Blocks with kBufferTag are handed to the I/O manager, which frees them when the IRP completes
// (see BufferRequest). Blocks with kEventTag stay with this code until FreeEntry, or an enable
// that fails, frees them.
constexpr ULONG kBufferTag = WinKernel::PoolTag("KsPb");
constexpr ULONG kEventTag = WinKernel::PoolTag("KsEv");

// A pin has no filter descriptor of its own, so the lookup goes through the filter it belongs to.
// The kind decides which type self is cast to, so it has to be tested before the cast.
const KSFILTER_DESCRIPTOR* FilterDescriptorOf(Common* object) {
  if (object->kind == Kind::Filter) return static_cast<Filter*>(object->self)->shell.pub.Descriptor;
  return static_cast<Pin*>(object->self)->filter->shell.pub.Descriptor;
}

// Gives the minidriver's table for the object itself. The result may be null, which
// FindPropertySet and the set loop in EnableEvent both accept. Node requests do not use it:
// HandleProperty takes the table from the node descriptor instead.
const KSAUTOMATION_TABLE* TableOf(Common* object) {
  if (object->kind == Kind::Filter) return FilterDescriptorOf(object)->AutomationTable;
  return static_cast<Pin*>(object->self)->shell.pub.Descriptor->AutomationTable;
}

// The array is walked by the size the descriptor states, not by sizeof, since a minidriver may
// embed KSPIN_DESCRIPTOR_EX in a larger record; a size of 0 means the plain structure. The id
// comes from the caller, so one at or past the count gives null, and with 3 descriptors only the
// ids 0 to 2 give a pointer.
const KSPIN_DESCRIPTOR_EX* PinDescriptorAt(const KSFILTER_DESCRIPTOR* fd, ULONG id) {
  if (id >= fd->PinDescriptorsCount) return nullptr;
  const ULONG size = fd->PinDescriptorSize != 0 ? fd->PinDescriptorSize : sizeof(KSPIN_DESCRIPTOR_EX);
  return reinterpret_cast<const KSPIN_DESCRIPTOR_EX*>(reinterpret_cast<const char*>(fd->PinDescriptors) +
                                                      size_t{id} * size);
}

// --- Kernel streaming's own items -------------------------------------------

void SetDataSize(PIRP irp, ULONG size) { irp->IoStatus.Information = size; }

// For a set request this is the length of the value passed in, not of a result: property data
// travels in the output buffer in both directions. SetDataFormat relies on that.
ULONG OutputLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength; }

// Covers the request structure together with whatever follows it, such as the list of ranges
// GetDataIntersection reads.
ULONG InputLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength; }

// Reads PinId from the request, so an item whose handler calls this must state a MinProperty of at
// least sizeof(KSP_PIN); HandleProperty enforces it before the handler runs. Null means the filter
// has no such pin.
const KSPIN_DESCRIPTOR_EX* RequestedPin(PIRP irp, PKSIDENTIFIER request) {
  const PKSFILTER filter = KsGetFilterFromIrp(irp);
  return PinDescriptorAt(filter->Descriptor, reinterpret_cast<PKSP_PIN>(request)->PinId);
}

NTSTATUS GetPinCount(PIRP irp, PKSIDENTIFIER, PVOID data) {
  *static_cast<PULONG>(data) = KsGetFilterFromIrp(irp)->Descriptor->PinDescriptorsCount;
  return STATUS_SUCCESS;
}

NTSTATUS GetPinInstances(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  // The handler gets the public filter structure, while the instance counts live in the internal
  // object, reached through CommonOf.
  auto* filter = static_cast<Filter*>(CommonOf(KsGetFilterFromIrp(irp))->self);
  // The tree lock is held while the count is read. The index into instances is in range because
  // RequestedPin has already turned down a PinId past the descriptor count.
  std::lock_guard lock(TreeLock());
  *static_cast<KSPIN_CINSTANCES*>(data) = {pin->InstancesPossible,
                                           filter->instances[reinterpret_cast<PKSP_PIN>(request)->PinId]};
  return STATUS_SUCCESS;
}

NTSTATUS GetPinDataFlow(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  *static_cast<KSPIN_DATAFLOW*>(data) = pin->PinDescriptor.DataFlow;
  return STATUS_SUCCESS;
}

NTSTATUS GetPinCommunication(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  *static_cast<KSPIN_COMMUNICATION*>(data) = pin->PinDescriptor.Communication;
  return STATUS_SUCCESS;
}

// A KSMULTIPLE_ITEM of the pin's ranges, each 8-byte aligned.
NTSTATUS GetPinDataRanges(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  // First pass: only the total is computed. Padding goes in front of each range and none after the
  // last. With an 8-byte header and ranges of 68 and 64 bytes, size goes 8, 76, then 80 after
  // rounding, and ends at 144.
  ULONG size = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < pin->PinDescriptor.DataRangesCount; ++i) {
    size = (size + 7) & ~7u;
    size += pin->PinDescriptor.DataRanges[i]->FormatSize;
  }
  const ULONG space = OutputLength(irp);
  // An empty output buffer is a size query: the caller gets the total with a warning status and is
  // expected to call again with that much space. A buffer that is merely too short gets an error
  // and no size.
  if (space == 0) {
    SetDataSize(irp, size);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (space < size) return STATUS_BUFFER_TOO_SMALL;
  auto* bytes = static_cast<unsigned char*>(data);
  *reinterpret_cast<KSMULTIPLE_ITEM*>(bytes) = {size, pin->PinDescriptor.DataRangesCount};
  // Second pass: the rounding has to match the first pass exactly, since the space check and the
  // reported size both come from there.
  ULONG at = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < pin->PinDescriptor.DataRangesCount; ++i) {
    at = (at + 7) & ~7u;
    // Copies FormatSize bytes rather than sizeof(KSDATARANGE), so the format-specific part that
    // follows the common header goes along.
    std::memcpy(bytes + at, pin->PinDescriptor.DataRanges[i], pin->PinDescriptor.DataRanges[i]->FormatSize);
    at += pin->PinDescriptor.DataRanges[i]->FormatSize;
  }
  SetDataSize(irp, size);
  return STATUS_SUCCESS;
}

// Two ranges meet when major format, subformat and specifier each agree, an all-zero GUID on
// either side standing for any value. Sample sizes and the format-specific tail are not compared;
// narrowing those down is left to the intersect handler.
bool RangesMeet(const KSDATARANGE& a, const KSDATARANGE& b) {
  auto meet = [](const GUID& x, const GUID& y) { return x == GUID{} || y == GUID{} || x == y; };
  return meet(a.MajorFormat, b.MajorFormat) && meet(a.SubFormat, b.SubFormat) && meet(a.Specifier, b.Specifier);
}

// The caller's ranges, one after the other, against the pin's: the first
// that the intersect handler accepts gives the format.
NTSTATUS GetDataIntersection(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  const KSPIN_DESCRIPTOR_EX* pin = RequestedPin(irp, request);
  if (pin == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG inputLength = InputLength(irp);
  // The item table asks for the same minimum, but the subtraction from inputLength below depends
  // on it, so the handler keeps its own check next to it.
  if (inputLength < sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_BUFFER_SIZE;
  auto* bytes = reinterpret_cast<unsigned char*>(request);
  // The list lies directly behind the KSP_PIN in the kernel copy made by BufferRequest, so its
  // sizes cannot change between the checks here and their use.
  const auto* items = reinterpret_cast<KSMULTIPLE_ITEM*>(bytes + sizeof(KSP_PIN));
  if (items->Size < sizeof(KSMULTIPLE_ITEM) || items->Size > inputLength - sizeof(KSP_PIN)) {
    return STATUS_INVALID_BUFFER_SIZE;
  }
  const ULONG outputLength = OutputLength(irp);
  PKSFILTER filter = KsGetFilterFromIrp(irp);
  ULONG at = sizeof(KSMULTIPLE_ITEM);
  // Count is the caller's claim and is not trusted by itself: each step checks again that a whole
  // range lies inside items->Size, so too large a count ends with an error rather than a read past
  // the list.
  for (ULONG n = 0; n < items->Count; ++n) {
    at = (at + 7) & ~7u;
    // The comparison must come before the subtraction, which is unsigned. With Size 76 and a first
    // range of 66 bytes, at goes from 8 to 74 and rounds up to 80; 76 - 80 would wrap to a huge
    // number and pass the second test.
    if (at > items->Size || items->Size - at < sizeof(KSDATARANGE)) return STATUS_INVALID_BUFFER_SIZE;
    auto* range = reinterpret_cast<PKSDATARANGE>(reinterpret_cast<unsigned char*>(const_cast<KSMULTIPLE_ITEM*>(items)) + at);
    // The lower bound keeps the GUIDs inside the range and makes the loop advance; the upper bound
    // keeps at from going past items->Size, so adding FormatSize cannot overflow.
    if (range->FormatSize < sizeof(KSDATARANGE) || range->FormatSize > items->Size - at) {
      return STATUS_INVALID_BUFFER_SIZE;
    }
    for (ULONG i = 0; i < pin->PinDescriptor.DataRangesCount; ++i) {
      PKSDATARANGE mine = pin->PinDescriptor.DataRanges[i];
      if (!RangesMeet(*range, *mine)) continue;
      ULONG size = 0;
      NTSTATUS status;
      // For a size query the handler gets a null data pointer and a length of 0, and is to report
      // the size it needs through the last argument.
      if (pin->IntersectHandler != nullptr) {
        status = pin->IntersectHandler(filter, irp, reinterpret_cast<PKSP_PIN>(request), range, mine, outputLength,
                                       outputLength > 0 ? data : nullptr, &size);
      } else {
        // Without a handler the pin's own range is returned as it stands, with the same three
        // answers as GetPinDataRanges: the size for an empty buffer, an error for a short one,
        // otherwise the copy.
        size = mine->FormatSize;
        status = outputLength == 0 ? STATUS_BUFFER_OVERFLOW
                 : outputLength < size ? STATUS_BUFFER_TOO_SMALL
                                       : (std::memcpy(data, mine, size), STATUS_SUCCESS);
      }
      // Only STATUS_NO_MATCH moves the search on to the next of the pin's ranges, and then to the
      // caller's next one. Any other status, a size query's warning or an error included, ends the
      // search and becomes the answer.
      if (status == STATUS_NO_MATCH) continue;
      SetDataSize(irp, size);
      return status;
    }
    at += range->FormatSize;
  }
  return STATUS_NO_MATCH;
}

NTSTATUS GetComponentId(PIRP irp, PKSIDENTIFIER, PVOID data) {
  const KSCOMPONENTID* id = KsGetFilterFromIrp(irp)->Descriptor->ComponentId;
  // ComponentId is optional in the descriptor, so the property exists for every filter but may
  // have no value to return.
  if (id == nullptr) return STATUS_NOT_FOUND;
  *static_cast<KSCOMPONENTID*>(data) = *id;
  return STATUS_SUCCESS;
}

NTSTATUS GetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  auto* pin = static_cast<Pin*>(CommonOf(KsGetPinFromIrp(irp))->self);
  // The state changes under the queue lock (SetPinState), on another thread maybe.
  KIRQL irql;
  KeAcquireSpinLock(&pin->queueLock, &irql);
  const KSSTATE state = pin->shell.pub.DeviceState;
  KeReleaseSpinLock(&pin->queueLock, irql);
  *static_cast<KSSTATE*>(data) = state;
  return STATUS_SUCCESS;
}

NTSTATUS SetState(PIRP irp, PKSIDENTIFIER, PVOID data) {
  ULONG value;  // the caller's, read as a number before it is taken as a state
  std::memcpy(&value, data, sizeof(value));
  // KSSTATE_RUN is the highest state and value is unsigned, so one comparison rejects everything
  // that is not a state, including bit patterns that would be negative as an enum.
  if (value > KSSTATE_RUN) return STATUS_INVALID_PARAMETER;
  return SetPinState(static_cast<Pin*>(CommonOf(KsGetPinFromIrp(irp))->self), static_cast<KSSTATE>(value));
}

// Read under the control lock: a format set on another thread frees the one
// read here.
NTSTATUS GetDataFormat(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSPIN pin = KsGetPinFromIrp(irp);
  // The size is read under the same lock as the copy. Were it taken earlier, a format set in
  // between could leave a length that does not belong to the bytes being copied.
  KsAcquireControl(pin);
  const ULONG size = pin->ConnectionFormat->FormatSize;
  const ULONG space = OutputLength(irp);
  NTSTATUS status = STATUS_SUCCESS;
  if (space == 0) {
    status = STATUS_BUFFER_OVERFLOW;
  } else if (space < size) {
    status = STATUS_BUFFER_TOO_SMALL;
  } else {
    std::memcpy(data, pin->ConnectionFormat, size);
  }
  KsReleaseControl(pin);
  // On success the size is the number of bytes to copy back; with STATUS_BUFFER_OVERFLOW it tells
  // the caller how large a buffer to bring.
  if (status != STATUS_BUFFER_TOO_SMALL) SetDataSize(irp, size);
  return status;
}

// A new connection format: it must fall in one of the pin's ranges; the
// minidriver's SetDataFormat sees it as the connection format with the old
// one passed, and the old one stays when it refuses.
NTSTATUS SetDataFormat(PIRP irp, PKSIDENTIFIER, PVOID data) {
  PKSPIN ks = KsGetPinFromIrp(irp);
  auto* pin = static_cast<Pin*>(CommonOf(ks)->self);
  const ULONG length = OutputLength(irp);
  KSDATAFORMAT format;
  if (length < sizeof(format)) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(&format, data, sizeof(format));
  // FormatSize is the caller's figure and decides how many bytes are copied below, so it must
  // cover the common header and stay within the buffer. Bytes after FormatSize are ignored: with a
  // length of 100 and a FormatSize of 82, 82 bytes are kept.
  if (format.FormatSize < sizeof(KSDATAFORMAT) || format.FormatSize > length) return STATUS_INVALID_BUFFER_SIZE;
  // Matching needs only the common header, so a format that fits no range is turned down before
  // any lock is taken or the current format touched.
  const KSDATARANGE* range = MatchRange(*ks->Descriptor, format);
  if (range == nullptr) return STATUS_NO_MATCH;
  // A STOP lets the control lock go while it waits for processing under way:
  // the format changes only once that is over, never under a running Process.
  KeWaitForSingleObject(&pin->stateChange, Executive, KernelMode, FALSE, nullptr);
  KsAcquireControl(ks);
  // The old bytes move into a local, which keeps them alive for the dispatch call and makes
  // restoring them a plain move. On success they are freed at return, when ConnectionFormat has
  // long pointed at the new bytes.
  std::vector<unsigned char> old = std::move(pin->format);
  const auto* bytes = static_cast<const unsigned char*>(data);
  pin->format.assign(bytes, bytes + format.FormatSize);
  // ConnectionFormat must point into pin->format whenever the control lock is free. Each change of
  // the vector's storage therefore needs this assignment again, as in the refusal path below.
  ks->ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(pin->format.data());
  const KSPIN_DISPATCH* d = ks->Descriptor->Dispatch;
  // A pin without a SetDataFormat routine accepts any format that matched a range. The two null
  // arguments are the attribute lists, which are not supplied here.
  const NTSTATUS status = d != nullptr && d->SetDataFormat != nullptr
                              ? d->SetDataFormat(ks, reinterpret_cast<PKSDATAFORMAT>(old.data()), nullptr, range, nullptr)
                              : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) {
    pin->format = std::move(old);
    ks->ConnectionFormat = reinterpret_cast<PKSDATAFORMAT>(pin->format.data());
  }
  // Released in the reverse order of acquisition. Code that needs both must take stateChange first
  // and the control lock second, as above.
  KsReleaseControl(ks);
  KeReleaseMutex(&pin->stateChange, FALSE);
  return status;
}

// HandleProperty enforces MinProperty and MinData before calling a handler, which is why the
// fixed-size handlers write their result without looking at the length. A MinData of 0 marks
// results of variable size: a zero-length query then reaches the handler, which works out the size
// itself.
constexpr KSPROPERTY_ITEM kPinItems[] = {
    {.PropertyId = KSPROPERTY_PIN_CINSTANCES, .GetPropertyHandler = &GetPinInstances, .MinProperty = sizeof(KSP_PIN),
     .MinData = sizeof(KSPIN_CINSTANCES)},
    {.PropertyId = KSPROPERTY_PIN_CTYPES, .GetPropertyHandler = &GetPinCount, .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(ULONG)},
    {.PropertyId = KSPROPERTY_PIN_DATAFLOW, .GetPropertyHandler = &GetPinDataFlow, .MinProperty = sizeof(KSP_PIN),
     .MinData = sizeof(KSPIN_DATAFLOW)},
    {.PropertyId = KSPROPERTY_PIN_DATARANGES, .GetPropertyHandler = &GetPinDataRanges,
     .MinProperty = sizeof(KSP_PIN), .MinData = 0},
    {.PropertyId = KSPROPERTY_PIN_DATAINTERSECTION, .GetPropertyHandler = &GetDataIntersection,
     .MinProperty = sizeof(KSP_PIN) + sizeof(KSMULTIPLE_ITEM), .MinData = 0},
    {.PropertyId = KSPROPERTY_PIN_COMMUNICATION, .GetPropertyHandler = &GetPinCommunication,
     .MinProperty = sizeof(KSP_PIN), .MinData = sizeof(KSPIN_COMMUNICATION)},
};
constexpr KSPROPERTY_ITEM kGeneralItems[] = {
    {.PropertyId = KSPROPERTY_GENERAL_COMPONENTID, .GetPropertyHandler = &GetComponentId,
     .MinProperty = sizeof(KSPROPERTY), .MinData = sizeof(KSCOMPONENTID)},
};
// The data format has a MinData of 0 for the get handler's size query. The same number applies to
// a set, so SetDataFormat has to check the length itself. The state has a fixed size, and SetState
// relies on those bytes being present.
constexpr KSPROPERTY_ITEM kConnectionItems[] = {
    {.PropertyId = KSPROPERTY_CONNECTION_STATE, .GetPropertyHandler = &GetState, .MinProperty = sizeof(KSPROPERTY),
     .MinData = sizeof(KSSTATE), .SetPropertyHandler = &SetState},
    {.PropertyId = KSPROPERTY_CONNECTION_DATAFORMAT, .GetPropertyHandler = &GetDataFormat,
     .MinProperty = sizeof(KSPROPERTY), .MinData = 0, .SetPropertyHandler = &SetDataFormat},
};
const KSPROPERTY_SET kFilterSets[] = {
    {.Set = &KSPROPSETID_Pin, .PropertiesCount = std::size(kPinItems), .PropertyItem = kPinItems},
    {.Set = &KSPROPSETID_General, .PropertiesCount = std::size(kGeneralItems), .PropertyItem = kGeneralItems},
};
const KSPROPERTY_SET kPinSets[] = {
    {.Set = &KSPROPSETID_Connection, .PropertiesCount = std::size(kConnectionItems), .PropertyItem = kConnectionItems},
};
// Neither this table nor kPinTable lists event sets, and EnableEvent does not consult them: events
// come from the minidriver's table alone.
const KSAUTOMATION_TABLE kFilterTable = {.PropertySetsCount = std::size(kFilterSets),
                                         .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                         .PropertySets = kFilterSets};
const KSAUTOMATION_TABLE kPinTable = {.PropertySetsCount = std::size(kPinSets),
                                      .PropertyItemSize = sizeof(KSPROPERTY_ITEM),
                                      .PropertySets = kPinSets};

// A null table simply has no sets. That lets HandleProperty loop over its two slots without a test
// when an object has no automation table, or when a node request has cleared the second slot.
const KSPROPERTY_SET* FindPropertySet(const KSAUTOMATION_TABLE* table, const GUID& set) {
  if (table == nullptr) return nullptr;
  for (ULONG i = 0; i < table->PropertySetsCount; ++i) {
    if (table->PropertySets[i].Set != nullptr && *table->PropertySets[i].Set == set) return &table->PropertySets[i];
  }
  return nullptr;
}

// Call it only with the table the set was found in, because the item stride is stored there; 0
// means the plain KSPROPERTY_ITEM. The table itself is not tested for null.
const KSPROPERTY_ITEM* FindPropertyItem(const KSAUTOMATION_TABLE* table, const KSPROPERTY_SET* set, ULONG id) {
  const ULONG stride = table->PropertyItemSize != 0 ? table->PropertyItemSize : sizeof(KSPROPERTY_ITEM);
  for (ULONG i = 0; i < set->PropertiesCount; ++i) {
    const auto* item = reinterpret_cast<const KSPROPERTY_ITEM*>(reinterpret_cast<const char*>(set->PropertyItem) +
                                                                size_t{i} * stride);
    if (item->PropertyId == id) return item;
  }
  return nullptr;
}

// Copies the request and the data buffer into one kernel buffer, which the
// I/O manager copies back (Information bytes) at completion. A small request
// (the usual property) uses the IRP's own request buffer; a larger one a pool
// block that the I/O manager frees. The identifier (and node) already read
// stays what the handler sees.
NTSTATUS BufferRequest(PIRP irp, const KSNODEPROPERTY& head, ULONG headLength, PKSIDENTIFIER* request, PVOID* data) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  // The data comes first, at offset 0, because the copy back starts at the beginning of the system
  // buffer; the request follows at the next multiple of 8. With 20 bytes of output, dataSpace is
  // 24 and the request starts at offset 24. Widening to size_t first keeps the rounding of a
  // length near 4 GB from wrapping on a 64-bit build.
  const size_t dataSpace = (size_t{outputLength} + 7) & ~size_t{7};
  ULONG flags = IRP_BUFFERED_IO | (outputLength > 0 ? IRP_INPUT_OPERATION : 0);
  auto* buffer = static_cast<unsigned char*>(WinKernel::IrpRequestBuffer(irp, dataSpace + inputLength));
  if (buffer == nullptr) {
    buffer = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, dataSpace + inputLength, kBufferTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    flags |= IRP_DEALLOCATE_BUFFER;
  }
  // The buffer and its flags are attached to the IRP before anything is copied. If a copy below
  // then fails, the caller only has to complete the IRP, and a pool block is freed with it.
  irp->AssociatedIrp.SystemBuffer = buffer;
  irp->Flags |= flags;
  const void* input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
  if (irp->RequestorMode == UserMode) {
    // The user's memory may be unmapped at any moment, even after the probe in HandleProperty, so
    // each copy can still fail and is checked. The output buffer is copied in as well, since it
    // carries the value of a set request.
    if (!WinKernel::TryCopyFromUser(buffer + dataSpace, input, inputLength) ||
        !WinKernel::TryCopyFromUser(buffer, irp->UserBuffer, outputLength)) {
      return STATUS_ACCESS_VIOLATION;
    }
  } else {
    std::memcpy(buffer + dataSpace, input, inputLength);
    if (outputLength > 0) std::memcpy(buffer, irp->UserBuffer, outputLength);
  }
  // The input has just been read a second time, and the caller may have changed it since the
  // lookup. Writing the first reading over it makes the handler see the same set, id, flags and
  // node by which it was chosen.
  std::memcpy(buffer + dataSpace, &head, headLength);
  *request = reinterpret_cast<PKSIDENTIFIER>(buffer + dataSpace);
  *data = buffer;
  return STATUS_SUCCESS;
}

// A user caller's buffers are probed, and the request's identifier read and
// its item looked up, before anything is sized by the caller's lengths: a
// claim larger than the caller's memory, or for an item that does not
// exist, is answered without committing a buffer for it.
NTSTATUS HandleProperty(Common* object, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG inputLength = InputLength(irp);
  const ULONG outputLength = OutputLength(irp);
  if (inputLength < sizeof(KSPROPERTY)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  const void* input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
  KSNODEPROPERTY head{};
  // A plain KSPROPERTY is shorter than KSNODEPROPERTY, so only what was sent is read and the rest
  // of head stays zero. NodeId is used only after the topology branch has checked that the input
  // holds it.
  const ULONG headLength = std::min<ULONG>(inputLength, sizeof(head));
  if (irp->RequestorMode == UserMode) {
    if (!WinKernel::UserRangeAccessible(input, inputLength, false) ||
        !WinKernel::UserRangeAccessible(irp->UserBuffer, outputLength, false) ||
        !WinKernel::TryCopyFromUser(&head, input, headLength)) {
      return Complete(irp, STATUS_ACCESS_VIOLATION);
    }
  } else {
    std::memcpy(&head, input, headLength);
  }
  const KSIDENTIFIER& id = head.Property;

  const KSAUTOMATION_TABLE* tables[2] = {TableOf(object), object->kind == Kind::Filter ? &kFilterTable : &kPinTable};
  // The topology flag only says where to look. What remains is compared for equality, so a request
  // that combines get and set matches no verb, leaves handler null and is answered with
  // STATUS_NOT_FOUND.
  const ULONG verb = id.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
  if (id.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
    if (inputLength < sizeof(KSNODEPROPERTY)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
    const KSFILTER_DESCRIPTOR* fd = FilterDescriptorOf(object);
    const ULONG node = head.NodeId;
    if (node >= fd->NodeDescriptorsCount) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    const ULONG stride = fd->NodeDescriptorSize != 0 ? fd->NodeDescriptorSize : sizeof(KSNODE_DESCRIPTOR);
    tables[0] = reinterpret_cast<const KSNODE_DESCRIPTOR*>(reinterpret_cast<const char*>(fd->NodeDescriptors) +
                                                           size_t{node} * stride)
                    ->AutomationTable;
    // A node is answered from its own table alone; kernel streaming's filter and pin items do not
    // apply to it.
    tables[1] = nullptr;
  }
  // The minidriver's table first, then kernel streaming's own: a set both
  // have merges, the minidriver's items taking precedence.
  const KSPROPERTY_SET* set = nullptr;
  const KSPROPERTY_ITEM* item = nullptr;
  for (const KSAUTOMATION_TABLE* t : tables) {
    const KSPROPERTY_SET* found = FindPropertySet(t, id.Set);
    if (found == nullptr) continue;
    // Set is remembered even when the item is missing from it, so that an unknown set and an
    // unknown id in a known set get different answers below.
    set = found;
    // The first item found decides, whatever handlers it has. If the minidriver lists the
    // connection state with only a get handler, a set request ends with STATUS_NOT_FOUND and does
    // not fall through to SetState.
    if ((item = FindPropertyItem(t, found, id.Id)) != nullptr) break;
  }
  if (set == nullptr) return Complete(irp, STATUS_PROPSET_NOT_FOUND);
  if (item == nullptr) return Complete(irp, STATUS_NOT_FOUND);
  if (inputLength < item->MinProperty) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);

  PFNKSHANDLER handler = nullptr;
  if (verb == KSPROPERTY_TYPE_GET) {
    handler = item->GetPropertyHandler;
  } else if (verb == KSPROPERTY_TYPE_SET) {
    handler = item->SetPropertyHandler;
  } else if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
    handler = item->SupportHandler;
    // Without a support handler the answer is built from the handlers present: an access mask with
    // the get bit, the set bit or both. The lengths are checked first, so a size query needs no
    // buffer.
    if (handler == nullptr) {
      const ULONG access = (item->GetPropertyHandler != nullptr ? KSPROPERTY_TYPE_GET : 0) |
                           (item->SetPropertyHandler != nullptr ? KSPROPERTY_TYPE_SET : 0);
      if (outputLength == 0) return Complete(irp, STATUS_BUFFER_OVERFLOW, sizeof(ULONG));
      if (outputLength < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      PKSIDENTIFIER request = nullptr;
      PVOID data = nullptr;
      const NTSTATUS status = BufferRequest(irp, head, headLength, &request, &data);
      if (!NT_SUCCESS(status)) return Complete(irp, status);
      *static_cast<PULONG>(data) = access;
      return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
  }
  if (handler == nullptr) return Complete(irp, STATUS_NOT_FOUND);
  if (verb != KSPROPERTY_TYPE_BASICSUPPORT && outputLength < item->MinData) {
    // Only a get with an empty buffer counts as a size query. A set that brings too little data is
    // an error even when it brings none.
    if (verb == KSPROPERTY_TYPE_GET && outputLength == 0) {
      return Complete(irp, STATUS_BUFFER_OVERFLOW, item->MinData);
    }
    return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  }

  PKSIDENTIFIER request = nullptr;
  PVOID data = nullptr;
  NTSTATUS status = BufferRequest(irp, head, headLength, &request, &data);
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  if (verb == KSPROPERTY_TYPE_BASICSUPPORT) {
    irp->IoStatus.Information = 0;
    status = handler(irp, request, data);
    return Complete(irp, status, irp->IoStatus.Information);
  }
  // Presetting Information to MinData lets fixed-size get handlers such as GetPinDataFlow return
  // without stating a length. Handlers with a variable result overwrite it through SetDataSize.
  irp->IoStatus.Information = verb == KSPROPERTY_TYPE_GET ? item->MinData : 0;
  status = handler(irp, request, data);
  // A pending handler has taken over the IRP and may already have completed it on another thread,
  // so nothing here may touch the IRP after this point.
  if (status == STATUS_PENDING) return status;
  // A warning (STATUS_BUFFER_OVERFLOW) may report more than the buffer holds:
  // the size the caller needs. The copy back never exceeds the buffer.
  ULONG_PTR information = irp->IoStatus.Information;
  if (NT_SUCCESS(status) && information > outputLength) information = outputLength;
  return Complete(irp, status, NT_ERROR(status) ? 0 : information);
}

// --- Events -------------------------------------------------------------------

EventList& EventsOf(Common* object) {
  return object->kind == Kind::Filter ? static_cast<Filter*>(object->self)->events
                                      : static_cast<Pin*>(object->self)->events;
}

// The entry must already be off its list and no longer being added, and the list lock must not be
// held, because the minidriver's remove handler runs here. That handler comes first, while the
// entry and its event are still valid.
void FreeEntry(EventEntry* e) {
  if (e->entry->EventItem->RemoveHandler != nullptr) {
    e->entry->EventItem->RemoveHandler(e->entry->FileObject, e->entry);
  }
  ObDereferenceObject(e->event);
  ExFreePool(e);
  CountEventEntries(-1);
}

// The caller's request picks an item in the minidriver's table, and its KSEVENTDATA names the
// event object to signal. Until the entry exists, each failure completes the IRP with nothing to
// undo except the event reference. From the time it is listed, the adding and dropped flags, both
// guarded by the list lock, settle which thread frees it.
NTSTATUS EnableEvent(Common* object, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG inputLength = InputLength(irp);
  const ULONG outputLength = OutputLength(irp);
  if (inputLength < sizeof(KSEVENT)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  KSEVENT request;
  const bool user = irp->RequestorMode == UserMode;
  const bool is32 = user && IoIs32bitProcess(irp);
  // A 32-bit process on a 64-bit system passes a structure with 32-bit handles and a different
  // size, so both the length check and the read below depend on the caller's kind.
  const ULONG dataSize = is32 ? sizeof(KSEVENTDATA32) : sizeof(KSEVENTDATA);
  if (!WinKernel::TryCopyFromUser(&request, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(request))) {
    return Complete(irp, STATUS_ACCESS_VIOLATION);
  }
  const KSAUTOMATION_TABLE* table = TableOf(object);
  const KSEVENT_SET* set = nullptr;
  for (ULONG i = 0; table != nullptr && i < table->EventSetsCount; ++i) {
    if (table->EventSets[i].Set != nullptr && *table->EventSets[i].Set == request.Set) set = &table->EventSets[i];
  }
  if (set == nullptr) return Complete(irp, STATUS_PROPSET_NOT_FOUND);
  const ULONG stride = table->EventItemSize != 0 ? table->EventItemSize : sizeof(KSEVENT_ITEM);
  const KSEVENT_ITEM* item = nullptr;
  for (ULONG i = 0; i < set->EventsCount; ++i) {
    const auto* candidate = reinterpret_cast<const KSEVENT_ITEM*>(reinterpret_cast<const char*>(set->EventItem) +
                                                                  size_t{i} * stride);
    if (candidate->EventId == request.Id) item = candidate;
  }
  if (item == nullptr) return Complete(irp, STATUS_NOT_FOUND);
  // A support query asks only whether the event exists, which the lookup has just shown. It is
  // answered before the event data is looked at, so the caller need not supply any.
  if (request.Flags & KSEVENT_TYPE_BASICSUPPORT) return Complete(irp, STATUS_SUCCESS);
  if (!(request.Flags & (KSEVENT_TYPE_ENABLE | KSEVENT_TYPE_ONESHOT))) return Complete(irp, STATUS_INVALID_PARAMETER);
  if (outputLength < dataSize) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  KSEVENTDATA data{};
  if (is32) {
    KSEVENTDATA32 data32;
    if (!WinKernel::TryCopyFromUser(&data32, irp->UserBuffer, sizeof(data32))) {
      return Complete(irp, STATUS_ACCESS_VIOLATION);
    }
    data.NotificationType = data32.NotificationType;
    data.EventHandle.Event = reinterpret_cast<HANDLE>(WinKernel::FromUser32(data32.Event));
  } else if (user) {
    if (!WinKernel::TryCopyFromUser(&data, irp->UserBuffer, sizeof(data))) return Complete(irp, STATUS_ACCESS_VIOLATION);
  } else {
    std::memcpy(&data, irp->UserBuffer, sizeof(data));
  }
  // Signaling an event object is the only kind of notification KsGenerateEvents delivers, so other
  // types are refused here.
  if (data.NotificationType != KSEVENTF_EVENT_HANDLE) return Complete(irp, STATUS_INVALID_PARAMETER);
  PKEVENT event = nullptr;
  // The handle is checked against the requestor's mode and the right to set the event. The
  // reference keeps the event object alive even if the caller closes its handle; FreeEntry or the
  // failure paths below give it back.
  NTSTATUS status = ObReferenceObjectByHandle(data.EventHandle.Event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                              irp->RequestorMode, reinterpret_cast<PVOID*>(&event), nullptr);
  if (!NT_SUCCESS(status)) return Complete(irp, status);
  // One block holds the internal EventEntry, the KSEVENT_ENTRY the minidriver sees, and behind
  // that the extra bytes its item asks for. A single ExFreePool on the first part releases all
  // three.
  const size_t size = sizeof(EventEntry) + sizeof(KSEVENT_ENTRY) + item->ExtraEntryData;
  auto* e = static_cast<EventEntry*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kEventTag));
  if (e == nullptr) {
    ObDereferenceObject(event);
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  }
  std::memset(e, 0, size);
  e->event = event;
  // The address is kept only as a key: DisableEvent finds the entry by comparing it with the
  // pointer the caller passes there.
  e->userEventData = irp->UserBuffer;
  e->data = data;
  e->entry = reinterpret_cast<KSEVENT_ENTRY*>(e + 1);
  e->entry->Object = reinterpret_cast<char*>(object) + kPubOffset;
  e->entry->EventData = &e->data;
  e->entry->NotificationType = data.NotificationType;
  e->entry->EventSet = set;
  e->entry->EventItem = item;
  // The file object ties the entry to the handle it was enabled through, so a disable or cleanup
  // for one handle leaves the events of others alone.
  e->entry->FileObject = stack->FileObject;
  CountEventEntries(1);
  // Listed before the add handler runs: an event generated from then on,
  // by the handler itself or on another processor, finds the entry. A
  // disable or a cleanup on another thread meanwhile unlists it but leaves
  // it to this enable, whose handler still uses it.
  EventList& list = EventsOf(object);
  KIRQL irql;
  // Must be set before the entry becomes visible in the list. A disable that found it with adding
  // still false would free it while the add handler is using it.
  e->adding = true;
  KeAcquireSpinLock(&list.lock, &irql);
  list.entries.push_back(e);
  KeReleaseSpinLock(&list.lock, irql);
  status = item->AddHandler != nullptr ? item->AddHandler(irp, &e->data, e->entry) : STATUS_SUCCESS;
  bool dropped;
  KeAcquireSpinLock(&list.lock, &irql);
  e->adding = false;
  // Read in the same locked section that clears adding. From then on a disable either sees adding
  // false and frees the entry itself, or has already set dropped and left it to this thread; never
  // both.
  dropped = e->dropped;
  // Events are generated under the list's lock: once the entry is out of
  // the list, nothing signals through it any more.
  if (!NT_SUCCESS(status) && !dropped) std::erase(list.entries, e);
  KeReleaseSpinLock(&list.lock, irql);
  if (!NT_SUCCESS(status)) {
    // Never added: nothing for the remove handler.
    ObDereferenceObject(event);
    ExFreePool(e);
    CountEventEntries(-1);
    return Complete(irp, status);
  }
  if (dropped) FreeEntry(e);  // disabled while it was being added
  return Complete(irp, STATUS_SUCCESS);
}

// With no input, every event enabled through this file object is removed. Otherwise the input
// pointer itself is the key: it is compared with the address given at enable time and never read
// through.
NTSTATUS DisableEvent(Common* object, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG inputLength = InputLength(irp);
  if (inputLength == 0) {
    RemoveEventsOfFile(EventsOf(object), stack->FileObject);
    return Complete(irp, STATUS_SUCCESS);
  }
  const ULONG dataSize = IoIs32bitProcess(irp) ? sizeof(KSEVENTDATA32) : sizeof(KSEVENTDATA);
  if (inputLength < dataSize) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  const PVOID key = stack->Parameters.DeviceIoControl.Type3InputBuffer;
  EventList& list = EventsOf(object);
  EventEntry* found = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&list.lock, &irql);
  for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
    // The address alone is not enough, since two processes can use the same one; the file object
    // tells them apart.
    if ((*it)->userEventData == key && (*it)->entry->FileObject == stack->FileObject) {
      found = *it;
      list.entries.erase(it);
      found->dropped = found->adding;  // then its enable frees it
      break;
    }
  }
  // Worked out while the lock is still held: once it is released, the enabling thread may free a
  // dropped entry, so found can then only be compared with null unless it is ours.
  const bool ours = found != nullptr && !found->dropped;
  KeReleaseSpinLock(&list.lock, irql);
  if (found == nullptr) return Complete(irp, STATUS_UNSUCCESSFUL);
  if (ours) FreeEntry(found);
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS ResetState(Pin* pin, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG value;  // the caller's, read as a number before it is taken as a KSRESET
  if (InputLength(irp) < sizeof(KSRESET)) return Complete(irp, STATUS_INVALID_BUFFER_SIZE);
  if (!WinKernel::TryCopyFromUser(&value, stack->Parameters.DeviceIoControl.Type3InputBuffer, sizeof(value))) {
    return Complete(irp, STATUS_ACCESS_VIOLATION);
  }
  if (value != KSRESET_BEGIN && value != KSRESET_END) return Complete(irp, STATUS_INVALID_PARAMETER);
  const auto reset = static_cast<KSRESET>(value);
  // The reset state is set before the queue is flushed and before the minidriver's Reset routine
  // runs, so that routine finds the new value in the pin.
  pin->shell.pub.ResetState = reset;
  // Only the beginning of a reset empties the queue, ending what is in it with STATUS_CANCELLED.
  // The end of a reset just records the state and tells the minidriver.
  if (reset == KSRESET_BEGIN) FlushQueue(pin, STATUS_CANCELLED);
  const KSPIN_DISPATCH* d = pin->shell.pub.Descriptor->Dispatch;
  if (d != nullptr && d->Reset != nullptr) d->Reset(&pin->shell.pub);
  return Complete(irp, STATUS_SUCCESS);
}

}  // namespace

// Takes over the IRP: each branch completes it or passes it to a function that does so or leaves
// it pending. The caller must not complete it again, whatever status comes back.
NTSTATUS DeviceControl(Common* object, PIRP irp) {
  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  switch (code) {
    case IOCTL_KS_PROPERTY:
      return HandleProperty(object, irp);
    case IOCTL_KS_ENABLE_EVENT:
      return EnableEvent(object, irp);
    case IOCTL_KS_DISABLE_EVENT:
      return DisableEvent(object, irp);
    case IOCTL_KS_METHOD:
      // No method sets are handled, so a method request gets the answer for a set that does not
      // exist.
      return Complete(irp, STATUS_PROPSET_NOT_FOUND);
    case IOCTL_KS_WRITE_STREAM:
    case IOCTL_KS_READ_STREAM:
      // Streaming and reset apply to pins only. The kind must be checked before self is cast,
      // since for a filter it points to a different type.
      if (object->kind != Kind::Pin) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return SubmitFrames(static_cast<Pin*>(object->self), irp, code == IOCTL_KS_WRITE_STREAM);
    case IOCTL_KS_RESET_STATE:
      if (object->kind != Kind::Pin) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      return ResetState(static_cast<Pin*>(object->self), irp);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// A null file matches every entry and so empties the list. Entries whose add handler is still
// running are unlisted but only marked; the enable sees the mark and frees them.
void RemoveEventsOfFile(EventList& list, PFILE_OBJECT file) {
  // The entries are gathered under the lock and freed after it is released, because FreeEntry
  // calls the minidriver's remove handler, which must not run with the list lock held.
  std::vector<EventEntry*> removed;
  KIRQL irql;
  KeAcquireSpinLock(&list.lock, &irql);
  for (auto it = list.entries.begin(); it != list.entries.end();) {
    if (file == nullptr || (*it)->entry->FileObject == file) {
      if ((*it)->adding) {
        (*it)->dropped = true;  // its enable frees it
      } else {
        removed.push_back(*it);
      }
      it = list.entries.erase(it);
    } else {
      ++it;
    }
  }
  KeReleaseSpinLock(&list.lock, irql);
  for (EventEntry* e : removed) FreeEntry(e);
}

}  // namespace Ks

using namespace Ks;

// Signals each listed event with the given id, in one set or in any set when EventSet is null. The
// callback can veto single entries. It runs at DISPATCH_LEVEL with the list lock held, so it must
// not wait, nor generate, enable or disable events on the same object: the spin lock is not
// recursive.
void KsGenerateEvents(PVOID Object, const GUID* EventSet, ULONG EventId, ULONG, PVOID,
                      PFNKSGENERATEEVENTCALLBACK CallBack, PVOID CallBackContext) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KsGenerateEvents");
  Common* c = CommonOf(Object);
  // Objects that are neither filter nor pin have no event list, so the call does nothing for them.
  if (c == nullptr || (c->kind != Kind::Filter && c->kind != Kind::Pin)) return;
  EventList& list = EventsOf(c);
  KIRQL irql;
  KeAcquireSpinLock(&list.lock, &irql);
  for (EventEntry* e : list.entries) {
    if ((EventSet == nullptr || *e->entry->EventSet->Set == *EventSet) && e->entry->EventItem->EventId == EventId &&
        (CallBack == nullptr || CallBack(CallBackContext, e->entry))) {
      KeSetEvent(e->event, IO_NO_INCREMENT, FALSE);
    }
  }
  KeReleaseSpinLock(&list.lock, irql);
}

// --- Cancelable queues ----------------------------------------------------------

namespace {
// While an IRP is on a cancelable queue, the last DriverContext slot holds the address of the
// queue's lock. The cancel routine and the functions that take only an IRP find the lock there, so
// a driver must leave that slot alone.
PKSPIN_LOCK& QueueLockOf(PIRP irp) { return reinterpret_cast<PKSPIN_LOCK&>(irp->Tail.Overlay.DriverContext[3]); }

// An IRP whose creator has not yet moved it to a stack location has CurrentLocation one past
// StackCount and so no device; the cancel routine then gets null.
PDEVICE_OBJECT DeviceOfIrp(PIRP irp) {
  return irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
}
}  // namespace

void KsAddIrpToCancelableQueue(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock, PIRP Irp,
                               KSLIST_ENTRY_LOCATION ListLocation, PDRIVER_CANCEL DriverCancel) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KsAddIrpToCancelableQueue");
  const PDRIVER_CANCEL routine = DriverCancel != nullptr ? DriverCancel : &KsCancelRoutine;
  // Stored before the IRP is linked and given a cancel routine, because from that moment a cancel
  // on another processor may need the lock.
  QueueLockOf(Irp) = SpinLock;
  KIRQL irql;
  KeAcquireSpinLock(SpinLock, &irql);
  PLIST_ENTRY entry = &Irp->Tail.Overlay.ListEntry;
  if (ListLocation == KsListEntryHead) {
    entry->Flink = QueueHead->Flink;
    entry->Blink = QueueHead;
    QueueHead->Flink->Blink = entry;
    QueueHead->Flink = entry;
  } else {
    entry->Blink = QueueHead->Blink;
    entry->Flink = QueueHead;
    QueueHead->Blink->Flink = entry;
    QueueHead->Blink = entry;
  }
  IoSetCancelRoutine(Irp, routine);
  // The IRP may have been cancelled before it had a routine, in which case nobody else will call
  // it. Testing Cancel after installing the routine closes that gap. The exchange with null picks
  // a single winner: whoever gets the routine back must call it, so a cancel running at the same
  // time cannot call it too.
  const bool cancelledMeanwhile = Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr;
  KeReleaseSpinLock(SpinLock, irql);
  if (cancelledMeanwhile) {
    // The cancel routine expects the system cancel lock held and CancelIrql filled in, as
    // IoCancelIrp leaves them. It also takes the queue lock itself, so that one has to be released
    // first.
    IoAcquireCancelSpinLock(&Irp->CancelIrql);
    routine(DeviceOfIrp(Irp), Irp);
  }
}

// Walks from the chosen end and claims the first IRP whose cancel routine can still be taken off.
// A null return there means the IRP is being cancelled or was claimed earlier. With A being
// cancelled and B behind it, a walk from the head returns B, while the single-item operations look
// at A only and return null.
PIRP KsRemoveIrpFromCancelableQueue(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock, KSLIST_ENTRY_LOCATION ListLocation,
                                    KSIRP_REMOVAL_OPERATION RemovalOperation) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "KsRemoveIrpFromCancelableQueue");
  const bool remove = RemovalOperation == KsAcquireAndRemove || RemovalOperation == KsAcquireAndRemoveOnlySingleItem;
  const bool single = RemovalOperation == KsAcquireOnlySingleItem || RemovalOperation == KsAcquireAndRemoveOnlySingleItem;
  PIRP found = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(SpinLock, &irql);
  for (PLIST_ENTRY e = ListLocation == KsListEntryHead ? QueueHead->Flink : QueueHead->Blink; e != QueueHead;
       e = ListLocation == KsListEntryHead ? e->Flink : e->Blink) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
      found = irp;
      // Without removal the claimed IRP keeps its place but has no cancel routine, so later walks
      // pass over it. Its holder ends this with KsRemoveSpecificIrpFromCancelableQueue or
      // KsReleaseIrpOnCancelableQueue.
      if (remove) {
        e->Blink->Flink = e->Flink;
        e->Flink->Blink = e->Blink;
        // An entry linked to itself can be unlinked again with no effect on any queue.
        e->Flink = e->Blink = e;
      }
      break;
    }
    if (single) break;  // the first is being cancelled
  }
  KeReleaseSpinLock(SpinLock, irql);
  return found;
}

// For an IRP claimed earlier and left in the queue. The cancel routine is not touched here, so the
// caller must already have taken it off; otherwise a cancel could complete the IRP after it is
// removed.
void KsRemoveSpecificIrpFromCancelableQueue(PIRP Irp) {
  PKSPIN_LOCK lock = QueueLockOf(Irp);
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  PLIST_ENTRY e = &Irp->Tail.Overlay.ListEntry;
  e->Blink->Flink = e->Flink;
  e->Flink->Blink = e->Blink;
  e->Flink = e->Blink = e;
  KeReleaseSpinLock(lock, irql);
}

// Gives a claimed IRP back to the queue, at the place it never left, by making it cancelable
// again. A cancel that arrived while it was claimed found no routine to call and only left Cancel
// set, so it is carried out here, in the same way as when an IRP is added.
void KsReleaseIrpOnCancelableQueue(PIRP Irp, PDRIVER_CANCEL DriverCancel) {
  const PDRIVER_CANCEL routine = DriverCancel != nullptr ? DriverCancel : &KsCancelRoutine;
  PKSPIN_LOCK lock = QueueLockOf(Irp);
  KIRQL irql;
  KeAcquireSpinLock(lock, &irql);
  IoSetCancelRoutine(Irp, routine);
  const bool cancelledMeanwhile = Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr;
  KeReleaseSpinLock(lock, irql);
  if (cancelledMeanwhile) {
    IoAcquireCancelSpinLock(&Irp->CancelIrql);
    routine(DeviceOfIrp(Irp), Irp);
  }
}

void KsCancelRoutine(PDEVICE_OBJECT, PIRP Irp) {
  PKSPIN_LOCK lock = QueueLockOf(Irp);
  // The system cancel lock is held on entry, so the processor is already at DISPATCH_LEVEL and the
  // variant that leaves the IRQL alone is enough. The order is cancel lock first, queue lock
  // second; taking the cancel lock while holding a queue lock could deadlock against this.
  KeAcquireSpinLockAtDpcLevel(lock);
  PLIST_ENTRY e = &Irp->Tail.Overlay.ListEntry;
  e->Blink->Flink = e->Flink;
  e->Flink->Blink = e->Blink;
  e->Flink = e->Blink = e;
  KeReleaseSpinLockFromDpcLevel(lock);
  // CancelIrql is the level from before the cancel lock was taken, so this also lowers the IRQL.
  // It has to come before completion, after which the IRP no longer belongs to this routine.
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  Irp->IoStatus.Status = STATUS_CANCELLED;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// Cancels one IRP per round and starts again at the head, because the lock is released for the
// cancel routine and the list may change meanwhile. An IRP already handled has no routine left and
// is passed over, so the loop ends when a whole walk finds none to claim.
void KsCancelIo(PLIST_ENTRY QueueHead, PKSPIN_LOCK SpinLock) {
  for (;;) {
    PIRP victim = nullptr;
    PDRIVER_CANCEL routine = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(SpinLock, &irql);
    for (PLIST_ENTRY e = QueueHead->Flink; e != QueueHead; e = e->Flink) {
      PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
      // Set even on an IRP that someone else has claimed. That one is not completed here, but
      // KsReleaseIrpOnCancelableQueue sees the flag when it is given back and cancels it then.
      irp->Cancel = TRUE;
      if ((routine = IoSetCancelRoutine(irp, nullptr)) != nullptr) {
        victim = irp;
        break;
      }
    }
    KeReleaseSpinLock(SpinLock, irql);
    if (victim == nullptr) return;
    IoAcquireCancelSpinLock(&victim->CancelIrql);
    routine(DeviceOfIrp(victim), victim);
  }
}
