// The requests this driver sends to the control filters of its devices: one
// wrapper per property item, and the time stamp of the host's time
// information.
//
// Each wrapper takes the control filter it talks to (a KsTarget: the
// device's KsDeviceHandle and the caller's pointer width) and what the item
// carries, builds its request on the stack for that width, sends it and
// returns whether it succeeded. A missing or closed handle fails without a
// system call; no wrapper retries. The items and their data sizes are the
// table kKsItems; the values they carry are below.
//
// Threads: any; the handle keeps itself open for the duration of a request.
// Allocates nothing.
#pragma once

#include <array>
#include <cstddef>

#include "Asio.h"
#include "AsioIds.h"
#include "DriverRecords.h"
#include "KsDeviceHandle.h"
#include "KsRequest.h"
#include "WinTypes.h"

// Value of the clock-sources item (AsioClockSources) in the host's record
// type, so that its sources reach the host as they are.
struct KsClockSourceList {
  ULONG count;
  ASIOClockSource sources[12];
};
static_assert(sizeof(KsClockSourceList) == sizeof(AsioClockSources) &&
              offsetof(KsClockSourceList, sources) == offsetof(AsioClockSources, sources) &&
              sizeof(ASIOClockSource) == sizeof(AsioClockSource));

enum class KsItem {
  DeviceDescription,
  DeviceVersion,
  GetDeviceSampleRate,
  SetDeviceSampleRate,
  GetDeviceBufferSize,
  SetDeviceBufferSize,
  DeviceNotifyEvent,
  DeviceReleaseNotifyEvent,
  DeviceClockState,
  DeviceSampleRateState,
  DeviceSampleRateAt,
  GetAsioClockSources,
  SetAsioClockSources,
  AsioInputBuffers,
  AsioOutputBuffers,
  AsioBufferEvents,
  AsioReleaseEvents,
  AsioReleaseInputBuffers,
  AsioReleaseOutputBuffers,
  AsioHalfDone,
  AsioStart,
  AsioStop,
  AsioStatus,
  AsioPosition,
  AsioInputChannelInfo,
  AsioOutputChannelInfo,
  AsioCanSampleRate,
  AsioLatencies,
  AsioBufferSizes,
  Count
};

struct KsItemInfo {
  KsItem item;
  const GUID* set;
  ULONG id;
  ULONG flags;     // KSPROPERTY_TYPE_GET or _SET
  ULONG dataSize;  // bytes of the value; 0: a buffer list, sized by the pointer width
  bool indexed;    // the request carries an index
};
// Item ids of the two property sets, with the sizes of their values.
inline constexpr std::array<KsItemInfo, static_cast<std::size_t>(KsItem::Count)> kKsItems = {{
    {.item = KsItem::DeviceDescription, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_DESCRIPTION, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(DriverDeviceDescription), .indexed = false},
    {.item = KsItem::DeviceVersion, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_VERSION, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(DriverVersionInfo), .indexed = false},
    {.item = KsItem::GetDeviceSampleRate, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, .flags = KSPROPERTY_TYPE_GET, .dataSize = 4, .indexed = false},
    {.item = KsItem::SetDeviceSampleRate, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::GetDeviceBufferSize, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, .flags = KSPROPERTY_TYPE_GET, .dataSize = 4, .indexed = false},
    {.item = KsItem::SetDeviceBufferSize, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::DeviceNotifyEvent, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, .flags = KSPROPERTY_TYPE_SET, .dataSize = 8, .indexed = false},
    {.item = KsItem::DeviceReleaseNotifyEvent, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_RELEASE_NOTIFY_EVENT, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::DeviceClockState, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_CLOCK_STATE, .flags = KSPROPERTY_TYPE_GET, .dataSize = 4, .indexed = false},
    {.item = KsItem::DeviceSampleRateState, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(DriverSampleRateState), .indexed = false},
    {.item = KsItem::DeviceSampleRateAt, .set = &KSPROPSETID_DriverDevice, .id = KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(DriverSampleRateAt), .indexed = true},
    {.item = KsItem::GetAsioClockSources, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_CLOCK_SOURCES, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(AsioClockSources), .indexed = false},
    {.item = KsItem::SetAsioClockSources, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_CLOCK_SOURCES, .flags = KSPROPERTY_TYPE_SET, .dataSize = sizeof(AsioClockSources), .indexed = false},
    {.item = KsItem::AsioInputBuffers, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_INPUT_BUFFERS, .flags = KSPROPERTY_TYPE_SET, .dataSize = 0, .indexed = false},
    {.item = KsItem::AsioOutputBuffers, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_OUTPUT_BUFFERS, .flags = KSPROPERTY_TYPE_SET, .dataSize = 0, .indexed = false},
    {.item = KsItem::AsioBufferEvents, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_BUFFER_EVENTS, .flags = KSPROPERTY_TYPE_SET, .dataSize = sizeof(AsioBufferEvents64), .indexed = false},
    {.item = KsItem::AsioReleaseEvents, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_RELEASE_EVENTS, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::AsioReleaseInputBuffers, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_RELEASE_INPUT_BUFFERS, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::AsioReleaseOutputBuffers, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_RELEASE_OUTPUT_BUFFERS, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::AsioHalfDone, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_HALF_DONE, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::AsioStart, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_START, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::AsioStop, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_STOP, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::AsioStatus, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_STATUS, .flags = KSPROPERTY_TYPE_GET, .dataSize = 4, .indexed = false},
    {.item = KsItem::AsioPosition, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_POSITION, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(AsioPosition), .indexed = false},
    {.item = KsItem::AsioInputChannelInfo, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_INPUT_CHANNEL_INFO, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(AsioChannelInfo), .indexed = true},
    {.item = KsItem::AsioOutputChannelInfo, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_OUTPUT_CHANNEL_INFO, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(AsioChannelInfo), .indexed = true},
    {.item = KsItem::AsioCanSampleRate, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_CAN_SAMPLE_RATE, .flags = KSPROPERTY_TYPE_SET, .dataSize = 4, .indexed = false},
    {.item = KsItem::AsioLatencies, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_LATENCIES, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(AsioLatencies), .indexed = false},
    {.item = KsItem::AsioBufferSizes, .set = &KSPROPSETID_DriverAsio, .id = KSPROPERTY_DRIVERASIO_BUFFER_SIZES, .flags = KSPROPERTY_TYPE_GET, .dataSize = sizeof(AsioBufferSizes), .indexed = false},
}};

constexpr bool KsItemsInEnumOrder() {
  for (std::size_t i = 0; i < kKsItems.size(); ++i) {
    if (kKsItems[i].item != static_cast<KsItem>(i)) {
      return false;
    }
  }
  return true;
}
static_assert(KsItemsInEnumOrder(), "kKsItems is indexed by KsItem");


// Bytes of an item's value for a caller of the given width.
ULONG KsDataSize(KsItem item, KsPointerWidth width);

// Sends one item's request with `data` as its value (dataSize must be the
// item's size for the width; anything else fails without a system call).
bool KsSendProperty(KsDeviceHandle& handle, KsPointerWidth width, KsItem item, void* data, ULONG dataSize,
                    ULONG index = 0);

// Reads a channel's information: on success name gets the low byte of each
// wide character up to the first zero (at most 31 characters and a zero) and
// *group the group number; on failure name is empty and *group unchanged.
bool KsGetChannelInfo(KsDeviceHandle& handle, KsPointerWidth width, bool input, ULONG deviceChannel, char name[32],
                      LONG* group);

// The control filter that a wrapper sends to.
struct KsTarget {
  KsDeviceHandle* handle;  // null: no such device, which fails as a closed handle does
  KsPointerWidth width;    // lays out the values that carry pointers or handles
};

// The wrappers.
bool KsGetDeviceDescription(KsTarget target, DriverDeviceDescription& description);
bool KsGetDeviceVersion(KsTarget target, ULONG words[9]);
bool KsGetDeviceSampleRate(KsTarget target, ULONG* hz);
bool KsSetDeviceSampleRate(KsTarget target, ULONG hz);
bool KsGetDeviceBufferSize(KsTarget target, ULONG* frames);
bool KsSetDeviceBufferSize(KsTarget target, ULONG frames);
bool KsSetDeviceNotifyEvent(KsTarget target, HANDLE event);
bool KsSetDeviceReleaseNotifyEvent(KsTarget target);
bool KsGetDeviceClockState(KsTarget target, ULONG* state);
bool KsGetDeviceSampleRateState(KsTarget target, ULONG words[4]);
bool KsGetDeviceSampleRateAt(KsTarget target, ULONG index, ULONG words[3]);
bool KsGetAsioClockSources(KsTarget target, KsClockSourceList& list);
bool KsSetAsioClockSources(KsTarget target, ULONG sourceIndex);
bool KsSetAsioInputBuffers(KsTarget target, const KsBufferHalves& halves, ULONG halfBytes);
bool KsSetAsioOutputBuffers(KsTarget target, const KsBufferHalves& halves, ULONG halfBytes);
bool KsSetAsioBufferEvents(KsTarget target, HANDLE half0, HANDLE half1);
bool KsSetAsioReleaseEvents(KsTarget target);
bool KsSetAsioReleaseInputBuffers(KsTarget target);
bool KsSetAsioReleaseOutputBuffers(KsTarget target);
bool KsSetAsioHalfDone(KsTarget target, ULONG half);
bool KsSetAsioStart(KsTarget target);
bool KsSetAsioStop(KsTarget target);
bool KsGetAsioStatus(KsTarget target, ULONG* status);
bool KsGetAsioPosition(KsTarget target, ULONG64* frames, ULONG64* nanoseconds);
// A channel of the target's device, numbered within that device. As
// KsGetChannelInfo; the name is empty also when the handle is null.
bool KsGetAsioInputChannelInfo(KsTarget target, ULONG deviceChannel, char name[32], LONG* group);
bool KsGetAsioOutputChannelInfo(KsTarget target, ULONG deviceChannel, char name[32], LONG* group);
bool KsSetAsioCanSampleRate(KsTarget target, ULONG hz);
bool KsGetAsioLatencies(KsTarget target, ULONG* input, ULONG* output);
bool KsGetAsioBufferSizes(KsTarget target, ULONG sizes[4]);

// The current system time in nanoseconds, from timeGetTime: whole
// milliseconds times 1000000, split into its high and low 32 bits.
void GetSystemTimeStamp(ASIOTimeStamp* stamp);
