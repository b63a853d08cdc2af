// The device's parameters: what the control panel and the ASIO driver read
// and set through the device service, and where each one lands.
//
// A parameter is an int32 id with a value (a Variant of the packed value
// list). Public ids 0 to 10 belong to the device model's generated modules
// and are numbered from the root module's first id (0 in the control
// panel); private ids are negative and belong to no generated module. The
// service answers each public id, and -244, from an item of the control
// filter's KSPROPSETID_DriverDevice or KSPROPSETID_DriverAsio set
// (DriverPropertySets.h), and keeps the other private ids itself.
//
// kDeviceParams is the table: one row per id, in the order the service
// reads the driver's items (the version first: a device that does not
// answer it is stopped or gone). Formats beyond the value type:
//
//   0, 1   "major.minor.build" of the driver (VERSION words 0, 1, 3) and of the
//          firmware (VERSION words 5, 6, 7)
//   3      [int32 min, int32 max, int32 step]; step -1: sizes double from min to max
//   5      [int32 selected index, int32 fixed index (-1 none), double rate...]:
//          SAMPLE_RATE_STATE, then SAMPLE_RATE_AT per rate, read until their
//          configuration keys agree
//   6      index into 7; a set keeps the first two words of CLOCK_SELECTION
//   7      [[int32 DeviceValue::ClockSourceType, int32 index]...], CLOCK_SOURCE_INFO per index
//   8      DriverClockState: 0 not locked, 1 locked, 2 locked at another rate
//   -2     empty: not reported
//   -4     set with an int64 token: the model hands [-4: [int64 token, bool
//          local]] straight back to its own receiver; never sent to the service
//   -242   24 bytes: ParamMonitorGains
//   -244   8 bytes: ParamLatencies
//
// Settable by: the panel sets 2, 4 and 6 (and -4, which stays in the
// model); the ASIO driver sends -240 to -242, which the panel's model
// refuses; the model may set -8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "DriverPropertySets.h"
#include "WinTypes.h"

enum DeviceParamId : std::int32_t {
  kDriverVersionId = 0,
  kFirmwareVersionId = 1,
  kBufferSizeId = 2,
  kBufferSizeRangeId = 3,
  kSampleRateId = 4,
  kSampleRateListId = 5,
  kClockSourceId = 6,
  kClockSourceListId = 7,
  kClockStatusId = 8,
  kStreamingId = 9,
  kEngineFlagId = 10,  // the model's second audio-status value
  kHardwareAttachedId = -2,
  kLoopBackId = -4,
  kDeviceTextId = -8,
  kMakerNameId = -9,
  kProductNameId = -10,
  kMonitorActiveId = -240,
  kMonitorRoutingId = -241,
  kMonitorGainsId = -242,
  kLatenciesId = -244,
};

// Number of public ids, from the root's first id on.
inline constexpr std::int32_t kPublicParamCount = 11;

// The value types: the Variant kinds of the packed value list.
enum class ParamType : std::uint32_t {
  Empty = 0,
  Bool = 1,
  Int32 = 2,
  Int64 = 3,
  Double = 5,
  Block = 6,   // borrowed bytes
  Bytes = 8,   // owned bytes
  String = 9,  // UTF-8
  List = 10,   // packed list of values
};

// Who owns an id: a generated module of the device model (public ids), or,
// for a private id, who answers it.
enum class ParamOwner {
  Versions,                  // LVersions
  DriverStandardProperties,  // LDriverStandardProperties
  AudioStatus,               // LAudioStatus
  Service,                   // the device service, from the driver or kept by it
  Model,                     // the device model's communication interface itself
  AsioDriver,                // sent by the ASIO driver only; kept by the service
};

// Who may set an id.
enum class ParamSetter {
  None,
  Panel,       // the control panel, through the device model
  Model,       // the device model itself
  AsioDriver,  // the ASIO driver
};

// An item of the control filter; set null: none.
struct DriverItem {
  const GUID* set;
  ULONG id;
};

struct DeviceParam {
  std::int32_t id;
  const char* name;
  ParamType type;
  ParamOwner owner;
  ParamSetter setter;
  DriverItem read;  // GET
  DriverItem write;  // SET
};

inline constexpr DriverItem kNoItem = {nullptr, 0};
inline constexpr DriverItem DeviceItem(KSPROPERTY_DRIVERDEVICE id) { return {&KSPROPSETID_DriverDevice, id}; }
inline constexpr DriverItem AsioItem(KSPROPERTY_DRIVERASIO id) { return {&KSPROPSETID_DriverAsio, id}; }

inline constexpr DeviceParam kDeviceParams[] = {
    {.id = kDriverVersionId, .name = "driver version", .type = ParamType::String, .owner = ParamOwner::Versions,
     .setter = ParamSetter::None, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_VERSION), .write = kNoItem},
    {.id = kFirmwareVersionId, .name = "firmware version", .type = ParamType::String, .owner = ParamOwner::Versions,
     .setter = ParamSetter::None, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_VERSION), .write = kNoItem},
    {.id = kBufferSizeId, .name = "buffer size", .type = ParamType::Int32,
     .owner = ParamOwner::DriverStandardProperties,
     .setter = ParamSetter::Panel, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE),
     .write = DeviceItem(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE)},
    {.id = kBufferSizeRangeId, .name = "buffer sizes (min, max, step)", .type = ParamType::List,
     .owner = ParamOwner::DriverStandardProperties,
     .setter = ParamSetter::None, .read = AsioItem(KSPROPERTY_DRIVERASIO_BUFFER_SIZES), .write = kNoItem},
    {.id = kSampleRateId, .name = "sample rate", .type = ParamType::Double,
     .owner = ParamOwner::DriverStandardProperties,
     .setter = ParamSetter::Panel, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE),
     .write = DeviceItem(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE)},
    {.id = kSampleRateListId, .name = "sample rates (selected, fixed, rates)", .type = ParamType::List,
     .owner = ParamOwner::DriverStandardProperties,
     .setter = ParamSetter::None, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_STATE), .write = kNoItem},
    {.id = kClockSourceId, .name = "clock source", .type = ParamType::Int32,
     .owner = ParamOwner::DriverStandardProperties,
     .setter = ParamSetter::Panel, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION),
     .write = DeviceItem(KSPROPERTY_DRIVERDEVICE_CLOCK_SELECTION)},
    {.id = kClockSourceListId, .name = "clock sources (type, index)", .type = ParamType::List,
     .owner = ParamOwner::DriverStandardProperties,
     .setter = ParamSetter::None, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_CLOCK_SOURCE_INFO), .write = kNoItem},
    {.id = kClockStatusId, .name = "clock state", .type = ParamType::Int32,
     .owner = ParamOwner::DriverStandardProperties,
     .setter = ParamSetter::None, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_CLOCK_STATE), .write = kNoItem},
    {.id = kStreamingId, .name = "streaming", .type = ParamType::Bool, .owner = ParamOwner::AudioStatus,
     .setter = ParamSetter::None, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_STREAMING), .write = kNoItem},
    {.id = kEngineFlagId, .name = "engine flag", .type = ParamType::Bool, .owner = ParamOwner::AudioStatus,
     .setter = ParamSetter::None, .read = DeviceItem(KSPROPERTY_DRIVERDEVICE_ENGINE_FLAG), .write = kNoItem},
    {.id = kLatenciesId, .name = "latencies (in, out frames)", .type = ParamType::Bytes, .owner = ParamOwner::Service,
     .setter = ParamSetter::None, .read = AsioItem(KSPROPERTY_DRIVERASIO_LATENCIES), .write = kNoItem},
    {.id = kHardwareAttachedId, .name = "hardware attached", .type = ParamType::Bool, .owner = ParamOwner::Service,
     .setter = ParamSetter::None, .read = kNoItem, .write = kNoItem},
    {.id = kLoopBackId, .name = "loop-back", .type = ParamType::List, .owner = ParamOwner::Model,
     .setter = ParamSetter::Panel, .read = kNoItem, .write = kNoItem},
    {.id = kDeviceTextId, .name = "device text", .type = ParamType::String, .owner = ParamOwner::Service,
     .setter = ParamSetter::Model, .read = kNoItem, .write = kNoItem},
    {.id = kMakerNameId, .name = "maker", .type = ParamType::String, .owner = ParamOwner::Service,
     .setter = ParamSetter::None, .read = kNoItem, .write = kNoItem},
    {.id = kProductNameId, .name = "product", .type = ParamType::String, .owner = ParamOwner::Service,
     .setter = ParamSetter::None, .read = kNoItem, .write = kNoItem},
    {.id = kMonitorActiveId, .name = "monitor active", .type = ParamType::Bool, .owner = ParamOwner::AsioDriver,
     .setter = ParamSetter::AsioDriver, .read = kNoItem, .write = kNoItem},
    {.id = kMonitorRoutingId, .name = "monitor routing", .type = ParamType::Bool, .owner = ParamOwner::AsioDriver,
     .setter = ParamSetter::AsioDriver, .read = kNoItem, .write = kNoItem},
    {.id = kMonitorGainsId, .name = "monitor gains", .type = ParamType::Block, .owner = ParamOwner::AsioDriver,
     .setter = ParamSetter::AsioDriver, .read = kNoItem, .write = kNoItem},
};

// The row of an id; null when it is no parameter.
constexpr const DeviceParam* FindDeviceParam(std::int32_t id) {
  for (const DeviceParam& param : kDeviceParams) {
    if (param.id == id) return &param;
  }
  return nullptr;
}

// Whether the service reads the id from the driver.
constexpr bool IsDriverParam(std::int32_t id) {
  const DeviceParam* param = FindDeviceParam(id);
  return param != nullptr && param->read.set != nullptr;
}

// The ids the service reads from the driver, in the table's order.
inline constexpr auto kDriverParamIds = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const DeviceParam& param : kDeviceParams) n += param.read.set != nullptr ? 1 : 0;
    return n;
  }();
  std::array<std::int32_t, count> ids{};
  std::size_t next = 0;
  for (const DeviceParam& param : kDeviceParams) {
    if (param.read.set != nullptr) ids[next++] = param.id;
  }
  return ids;
}();

// The first public id of a generated module and the number of its ids.
constexpr std::int32_t FirstParamOf(ParamOwner owner) {
  for (const DeviceParam& param : kDeviceParams) {
    if (param.owner == owner) return param.id;
  }
  return -1;
}
constexpr std::int32_t ParamCountOf(ParamOwner owner) {
  std::int32_t count = 0;
  for (const DeviceParam& param : kDeviceParams) {
    if (param.owner == owner) ++count;
  }
  return count;
}

// The public ids are 0 .. kPublicParamCount - 1, in order, each owned by a
// generated module, and each module's ids are one run.
constexpr bool PublicParamsInOrder() {
  for (std::int32_t id = 0; id < kPublicParamCount; ++id) {
    const DeviceParam& param = kDeviceParams[static_cast<std::size_t>(id)];
    if (param.id != id || param.owner > ParamOwner::AudioStatus) return false;
    if (id > FirstParamOf(param.owner) + ParamCountOf(param.owner) - 1) return false;
  }
  return true;
}
static_assert(PublicParamsInOrder());

namespace DeviceValue {

// 7: the kinds of clock source, four characters, the first in the most
// significant byte (0 for the internal clock).
enum ClockSourceType : std::int32_t {
  kInternal = 0,
  kSpdifCoaxial = 0x73706466,  // 'spdf'
  kSpdifOptical = 0x7370646F,  // 'spdo'
  kWordClock = 0x76697274,     // 'virt'
  kAdatOptical = 0x6164746F,   // 'adto'
  kAdat = 0x61647439,          // 'adt9'
  kAes = 0x61736275,           // 'asbu'
};

}  // namespace DeviceValue

// -244: input then output latency, in frames.
struct ParamLatencies {
  std::int32_t input;
  std::int32_t output;
};
static_assert(sizeof(ParamLatencies) == 8);

// -242: the monitor gains of an ASIO input.
struct ParamMonitorGains {
  double leftDb;
  double rightDb;
  std::int32_t channel;  // within the device
  std::int32_t unused;
};
static_assert(sizeof(ParamMonitorGains) == 24);
