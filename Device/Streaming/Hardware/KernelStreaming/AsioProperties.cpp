// The handlers of KSPROPSETID_DriverAsio: each reads its request as the
// caller's bitness lays it out, checks what the item needs and hands the
// work to the handle's ASIO session. PASSIVE_LEVEL, in the requesting
// thread; kernel streaming has checked the request and data sizes against
// the item's minimums.
#include "AsioProperties.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "AsioSession.h"
#include "ControlRequest.h"
#include "PerfCounterTime.h"

namespace {

// The file object stands for the handle the request came through; the handlers pass it to SetOwner
// to mark whose session this is.
PFILE_OBJECT FileObjectOf(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

// The configuration and its current rate index, read until both belong to one configuration.
ULONG ConsistentRateIndex(UsbAudioDevice* device, StreamConfiguration* config) {
  // GetCurrentRateIndex fills the key with that of the configuration its index belongs to. If the
  // configuration changes from key 4 to key 5 between the two calls, the keys differ and both are
  // read again, so the index is never applied to another configuration's rate tables.
  ULONG key = 0;
  ULONG index = 0;
  do {
    *config = device->GetStreamConfiguration();
    index = device->GetCurrentRateIndex(&key);
  } while (config->key != key);
  return index;
}

// Declares r in the handler's own scope and returns from the handler when the lookup fails, so it
// must stand as a statement of its own, once per function and before any use of r. The needs
// argument decides what may be relied on afterwards: under Needs::Nothing, r.device can still be
// null.
#define FIND_OR_RETURN(needs)                                                  \
  ControlRequest r;                                                            \
  if (NTSTATUS found = FindControlRequest(irp, needs, &r); !NT_SUCCESS(found)) \
  return found

NTSTATUS GetClockSources(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Device);
  // Room for the whole record whatever the device writes of its list.
  alignas(8) UCHAR list[sizeof(AsioClockSources)] = {};
  r.device->GetClockSources(reinterpret_cast<ClockSourceList*>(list));
  auto* out = static_cast<AsioClockSources*>(data);
  std::memcpy(out, list, sizeof(AsioClockSources));
  // The device's count may exceed the entries this record has room for; capped, it never leads a
  // reader past the end of sources.
  out->count = std::min<ULONG>(out->count, std::size(out->sources));
  SetInformation(irp, sizeof(AsioClockSources));
  return STATUS_SUCCESS;
}

NTSTATUS SetClockSources(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Device);
  LONG index;
  // The index to select travels where the first source entry would stand, behind the count, and
  // not at the start of the data.
  std::memcpy(&index, static_cast<const UCHAR*>(data) + offsetof(AsioClockSources, sources), sizeof(index));
  return r.device->SetClockSource(index);
}

NTSTATUS GetStreamRunning(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Nothing);
  *static_cast<ULONG*>(data) = r.context->asio.IsStreamRunning() ? 1 : 0;
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}

// Serves both get and set: once the lookup succeeds, the answer is a plain failure and the data is
// left untouched.
NTSTATUS Reserved2(PIRP irp, PKSIDENTIFIER, PVOID) {
  FIND_OR_RETURN(Needs::Nothing);
  return STATUS_UNSUCCESSFUL;
}

// The caller's buffer table, addresses widened; false when a 64-bit table is short.
bool ReadBufferTable(PIRP irp, const void* data, AsioBufferRequest* table) {
  *table = {};
  if (IoIs32bitProcess(irp)) {
    AsioBufferTable32 in;
    std::memcpy(&in, data, sizeof(in));
    for (ULONG c = 0; c < kAsioMaxChannels; ++c) {
      for (ULONG h = 0; h < 2; ++h) {
        // Widened through LONG so that the top bit is carried up: 0x80001000 becomes
        // 0xFFFFFFFF80001000. An address of 0 stays 0, which the session takes as a half without a
        // buffer.
        table->halves[c][h] = static_cast<ULONG64>(static_cast<LONG64>(static_cast<LONG>(in.halves[c][h])));
      }
    }
    table->halfBytes = in.halfBytes;
    return true;
  }
  // The item's minimum covers only the 32-bit table, so the longer one has to be measured here
  // before it is copied.
  if (RequestDataBytes(irp) < kAsioBufferTable64MinBytes) return false;
  AsioBufferTable64 in{};
  // Only the bytes just checked are copied; anything of the structure beyond them stays zero from
  // its initialization.
  std::memcpy(&in, data, kAsioBufferTable64MinBytes);
  std::memcpy(table->halves, in.halves, sizeof(in.halves));
  table->halfBytes = in.halfBytes;
  return true;
}

NTSTATUS MapBuffers(PIRP irp, PVOID data, bool outputs) {
  FIND_OR_RETURN(Needs::Started);
  AsioBufferRequest table;
  // The table is read before the owner is set, so a short one leaves the session as it was.
  if (!ReadBufferTable(irp, data, &table)) return STATUS_BUFFER_TOO_SMALL;
  AsioClientSession& session = r.context->asio;
  // The owner comes before the mapping: the table that completes both directions makes the session
  // create its stream and size the periods by ReportedBufferSize, which uses the session's own
  // size only when there is an owner.
  session.SetOwner(FileObjectOf(irp));
  // A second table for a direction that still holds locked pages maps nothing: the session answers
  // success for outputs and failure for inputs.
  return outputs ? session.MapOutputBuffers(table) : session.MapInputBuffers(table);
}
NTSTATUS SetInputBuffers(PIRP irp, PKSIDENTIFIER, PVOID data) { return MapBuffers(irp, data, false); }
NTSTATUS SetOutputBuffers(PIRP irp, PKSIDENTIFIER, PVOID data) { return MapBuffers(irp, data, true); }

NTSTATUS SetBufferEvents(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Started);
  r.context->asio.SetOwner(FileObjectOf(irp));
  // The second handle lies at offset 8 in the 64-bit layout and at offset 4 in the 32-bit one. The
  // session keeps the first pair it was given: while either handle is registered, a further
  // request succeeds without replacing it.
  return r.context->asio.SetBufferEvents(CallerPointer(irp, data, 0, 0), CallerPointer(irp, data, 8, 4));
}

// Items whose data is ignored: one operation of the session. Those that
// release what the caller registered make the caller the owner first.
NTSTATUS CallSession(PIRP irp, NTSTATUS (AsioClientSession::*operation)(), bool owns = false) {
  FIND_OR_RETURN(Needs::Started);
  if (owns) r.context->asio.SetOwner(FileObjectOf(irp));
  return (r.context->asio.*operation)();
}
// The one item that passes true for owns.
NTSTATUS ReleaseEvents(PIRP irp, PKSIDENTIFIER, PVOID) {
  return CallSession(irp, &AsioClientSession::ReleaseBufferEvents, true);
}
// Releasing one direction while both are mapped also destroys the stream, before any page is
// unlocked; the same holds for the outputs.
NTSTATUS ReleaseInputBuffers(PIRP irp, PKSIDENTIFIER, PVOID) {
  return CallSession(irp, &AsioClientSession::UnmapInputBuffers);
}
NTSTATUS ReleaseOutputBuffers(PIRP irp, PKSIDENTIFIER, PVOID) {
  return CallSession(irp, &AsioClientSession::UnmapOutputBuffers);
}
// Fails until input and output tables have both been accepted, because only then does the session
// have a stream. Starting a running stream succeeds and changes nothing.
NTSTATUS Start(PIRP irp, PKSIDENTIFIER, PVOID) { return CallSession(irp, &AsioClientSession::Start); }
NTSTATUS Stop(PIRP irp, PKSIDENTIFIER, PVOID) { return CallSession(irp, &AsioClientSession::Stop); }

NTSTATUS HalfDone(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Started);
  // The value is the half just finished, 0 or 1; the session refuses anything higher. It also
  // answers with failure while status flags are set, even though the report itself was taken, and
  // the host then reads them with the status item.
  return r.context->asio.HalfDone(*static_cast<const ULONG*>(data));
}

NTSTATUS GetStatus(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Started);
  *static_cast<ULONG*>(data) = r.context->asio.TakeStatus();
  SetInformation(irp, sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS ParkWaitNotification(PIRP irp, PKSIDENTIFIER, PVOID) {
  FIND_OR_RETURN(Needs::Started);
  if (r.adapter->RunState() != Started) return STATUS_UNSUCCESSFUL;
  // Must come before the parking: once queued, the request may be completed or cancelled on
  // another thread, and this one may no longer touch it.
  SetInformation(irp, 0);
  // Normally returns STATUS_PENDING, leaving the request in the session's queue; when the queue is
  // full it fails at once.
  return r.context->asio.ParkNotification(irp);
}

NTSTATUS CompleteNotification(PIRP irp, PKSIDENTIFIER, PVOID) {
  FIND_OR_RETURN(Needs::Started);
  // Finishes the oldest parked request, if there is one. An empty queue is no error, so the result
  // is not looked at.
  r.context->asio.CompleteNotification();
  return STATUS_SUCCESS;
}

NTSTATUS GetPosition(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Started);
  // The braces evaluate left to right, so the time is taken just after the count. The count moves
  // by whole periods: three periods of 256 frames after a start read as 768, and a stopped stream
  // reads as 0.
  const AsioPosition position = {r.context->asio.Position(), PerformanceCounterNs()};
  std::memcpy(data, &position, sizeof(position));
  SetInformation(irp, sizeof(position));
  return STATUS_SUCCESS;
}

NTSTATUS GetChannelInfo(PIRP irp, PKSIDENTIFIER request, PVOID data, bool outputs) {
  FIND_OR_RETURN(Needs::Device);
  const StreamConfiguration config = r.device->GetStreamConfiguration();
  // The index follows the plain request, which is why the two channel items ask for kIndexed as
  // their minimum request size.
  const ULONG index = RequestIndex(request);
  const ULONG count = outputs ? config.outputChannels : config.inputChannels;
  // This check guards the name and type arrays below, which are indexed without any further test.
  if (index >= count) return STATUS_UNSUCCESSFUL;
  const WCHAR* const* names = outputs ? config.outputNames : config.inputNames;
  const ULONG* types = outputs ? config.outputGroupTypes : config.inputGroupTypes;
  AsioChannelInfo info{};
  // A device without names gives an empty name, and one without group types puts every channel in
  // group 0.
  const WCHAR* name = names != nullptr ? names[index] : nullptr;
  for (ULONG i = 0; name != nullptr && i < 32 && name[i] != 0; ++i) info.name[i] = name[i];
  // Channels of one run of equal group types share a number.
  for (ULONG i = 1; types != nullptr && i <= index; ++i) {
    // Counts the changes of type up to this channel. With types 1, 1, 2, 2, 1, channel 3 gets
    // group 1 and channel 4 gets group 2: a type that comes back later starts a new group.
    if (types[i] != types[i - 1]) ++info.group;
  }
  std::memcpy(data, &info, sizeof(info));
  SetInformation(irp, sizeof(info));
  return STATUS_SUCCESS;
}
NTSTATUS GetInputChannelInfo(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GetChannelInfo(irp, request, data, false);
}
NTSTATUS GetOutputChannelInfo(PIRP irp, PKSIDENTIFIER request, PVOID data) {
  return GetChannelInfo(irp, request, data, true);
}

NTSTATUS CanSampleRate(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Device);
  // The rate comes in as the data of a set request, and the status alone is the answer.
  return r.device->IsSampleRateSupported(*static_cast<const ULONG*>(data)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS GetAsioLatencies(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Nothing);
  AsioLatencies latencies{};
  NTSTATUS status = STATUS_SUCCESS;
  // Without a device the request still succeeds, with both latencies 0. With one, they are worked
  // out for the size this session reports, which may differ from the driver-wide one.
  if (r.device != nullptr) {
    status = r.device->GetLatencies(Globals().sampleRate.load(), r.context->asio.ReportedBufferSize(),
                                    &latencies.input, &latencies.output);
  }
  std::memcpy(data, &latencies, sizeof(latencies));
  SetInformation(irp, sizeof(latencies));
  return status;
}

NTSTATUS GetBufferSizes(PIRP irp, PKSIDENTIFIER, PVOID data) {
  FIND_OR_RETURN(Needs::Started);
  StreamConfiguration config;
  const ULONG index = ConsistentRateIndex(r.device, &config);
  // The index must lie inside the configuration's rate table before the minimum is read from it.
  if (config.minBufferFrames == nullptr || index >= config.rateCount) return STATUS_UNSUCCESSFUL;
  // The third value is the driver-wide size, not the session's own. The granularity is signed: the
  // session's rounding adds a positive step (64, 96, 128 for 32) and doubles for any other (64,
  // 128, 256).
  const AsioBufferSizes sizes = {config.minBufferFrames[index], config.maxBufferFrames, Globals().bufferSize.load(),
                                 static_cast<LONG>(r.device->GetBufferGranularity(index))};
  std::memcpy(data, &sizes, sizeof(sizes));
  SetInformation(irp, sizeof(sizes));
  return STATUS_SUCCESS;
}

#undef FIND_OR_RETURN

// Also the minimum for items that ignore their data, so their callers must still send four bytes.
constexpr ULONG kWord = sizeof(ULONG);

}  // namespace

// The handlers write whole records and read words without measuring the data again, so each
// MinData has to cover what its handlers touch. An item with a handler for one direction only
// cannot be used in the other.
const KSPROPERTY_ITEM kAsioPropertyItems[21] = {
    {.PropertyId = KSPROPERTY_DRIVERASIO_CLOCK_SOURCES, .GetPropertyHandler = &GetClockSources,
     .MinProperty = kRequest, .MinData = sizeof(AsioClockSources), .SetPropertyHandler = &SetClockSources},
    {.PropertyId = KSPROPERTY_DRIVERASIO_STREAM_RUNNING, .GetPropertyHandler = &GetStreamRunning,
     .MinProperty = kRequest, .MinData = kWord},
    {.PropertyId = KSPROPERTY_DRIVERASIO_RESERVED_2, .GetPropertyHandler = &Reserved2, .MinProperty = kRequest,
     .MinData = kWord, .SetPropertyHandler = &Reserved2},
    // The 32-bit table's size; a 64-bit caller's is checked by the handler.
    {.PropertyId = KSPROPERTY_DRIVERASIO_INPUT_BUFFERS, .MinProperty = kRequest, .MinData = sizeof(AsioBufferTable32),
     .SetPropertyHandler = &SetInputBuffers},
    {.PropertyId = KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS, .MinProperty = kRequest,
     .MinData = sizeof(AsioBufferTable32), .SetPropertyHandler = &SetOutputBuffers},
    {.PropertyId = KSPROPERTY_DRIVERASIO_BUFFER_EVENTS, .MinProperty = kRequest, .MinData = sizeof(AsioBufferEvents64),
     .SetPropertyHandler = &SetBufferEvents},
    {.PropertyId = KSPROPERTY_DRIVERASIO_RELEASE_EVENTS, .MinProperty = kRequest, .MinData = kWord,
     .SetPropertyHandler = &ReleaseEvents},
    {.PropertyId = KSPROPERTY_DRIVERASIO_RELEASE_INPUT_BUFFERS, .MinProperty = kRequest, .MinData = kWord,
     .SetPropertyHandler = &ReleaseInputBuffers},
    {.PropertyId = KSPROPERTY_DRIVERASIO_RELEASE_OUTPUT_BUFFERS, .MinProperty = kRequest, .MinData = kWord,
     .SetPropertyHandler = &ReleaseOutputBuffers},
    {.PropertyId = KSPROPERTY_DRIVERASIO_HALF_DONE, .MinProperty = kRequest, .MinData = kWord,
     .SetPropertyHandler = &HalfDone},
    {.PropertyId = KSPROPERTY_DRIVERASIO_START, .MinProperty = kRequest, .MinData = kWord,
     .SetPropertyHandler = &Start},
    {.PropertyId = KSPROPERTY_DRIVERASIO_STOP, .MinProperty = kRequest, .MinData = kWord,
     .SetPropertyHandler = &Stop},
    {.PropertyId = KSPROPERTY_DRIVERASIO_STATUS, .GetPropertyHandler = &GetStatus, .MinProperty = kRequest,
     .MinData = kWord},
    {.PropertyId = KSPROPERTY_DRIVERASIO_WAIT_NOTIFICATION, .GetPropertyHandler = &ParkWaitNotification,
     .MinProperty = kRequest, .MinData = kAsioWaitNotificationBytes},
    {.PropertyId = KSPROPERTY_DRIVERASIO_COMPLETE_NOTIFICATION, .MinProperty = kRequest, .MinData = kWord,
     .SetPropertyHandler = &CompleteNotification},
    {.PropertyId = KSPROPERTY_DRIVERASIO_POSITION, .GetPropertyHandler = &GetPosition, .MinProperty = kRequest,
     .MinData = sizeof(AsioPosition)},
    {.PropertyId = KSPROPERTY_DRIVERASIO_INPUT_CHANNEL_INFO, .GetPropertyHandler = &GetInputChannelInfo,
     .MinProperty = kIndexed, .MinData = sizeof(AsioChannelInfo)},
    {.PropertyId = KSPROPERTY_DRIVERASIO_OUTPUT_CHANNEL_INFO, .GetPropertyHandler = &GetOutputChannelInfo,
     .MinProperty = kIndexed, .MinData = sizeof(AsioChannelInfo)},
    {.PropertyId = KSPROPERTY_DRIVERASIO_CAN_SAMPLE_RATE, .MinProperty = kRequest, .MinData = kWord,
     .SetPropertyHandler = &CanSampleRate},
    {.PropertyId = KSPROPERTY_DRIVERASIO_LATENCIES, .GetPropertyHandler = &GetAsioLatencies, .MinProperty = kRequest,
     .MinData = sizeof(AsioLatencies)},
    {.PropertyId = KSPROPERTY_DRIVERASIO_BUFFER_SIZES, .GetPropertyHandler = &GetBufferSizes,
     .MinProperty = kRequest, .MinData = sizeof(AsioBufferSizes)},
};
