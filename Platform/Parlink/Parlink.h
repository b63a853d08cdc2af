// The device service's client library, libParlink.so, as the control panel
// and the ASIO driver load it at run time (LoadLibrary + GetProcAddress).
//
// This header is the library's interface for both sides: the layouts of what
// the exports read and fill in the caller's memory (PX::Variant and the
// parameter lists of ParamValues.h, DeviceInfo), the exports' signatures as
// a caller binds them (the PLNK_*Proc types) and the exports themselves.
// Every export answers 0 or a positive value for success and one of the
// negative results below for failure.
//
// Behind the exports: the library talks to the device service over a local
// (Unix-domain) socket whose address the service publishes in the registry
// (kServiceKey, value kAddressValue). With no service there is no device:
// the calls fail with PLNK_E_NO_SERVICE. Device identifiers are string
// Variants ("SIM:TESSARO:0"), compared by value.
//
// Callbacks (the ParamValues lists of connected devices) come on one thread
// of the library, in arrival order, never under a lock of the library, and
// never for a connection once PLNK_DisconnectDevice or PLNK_ReleaseAll has
// returned (when called from inside a callback, they return without waiting
// for that callback). Right after a connection the service reports the
// device's presence (id -2, bool); when the service goes away, every open
// connection hears an empty -2 once (the presence is no longer known), and
// is connected again when the service is back.
//
// PLNK_DisconnectDevice closes every connection of this process to the
// device; PLNK_ReleaseAll closes every connection of the process and stops
// the library's threads (a later call starts them again).
#pragma once

#include <cstdint>

#include "Guid.h"
#include "ParamValues.h"

namespace PX {

// What the library tells about a device (256 bytes; the bytes not named
// here belong to the library).
struct DeviceInfo {
  std::uint8_t deviceKey[16];    // with instanceKey, names the device's registry key
  std::uint8_t reserved1[136];
  std::uint8_t instanceKey[16];
  std::uint8_t reserved2[84];
  std::uint8_t available;        // non-zero while the device is there
  std::uint8_t reserved3[3];
};
static_assert(sizeof(DeviceInfo) == 256, "the block the library fills");

// Receives a ParamValues list for a connected device, on the library's
// thread. Must not block for long: the library's other deliveries wait.
using PLNK_ValuesCallback = void (*)(void* context, const Variant* device, const Variant* values);

// The exports, in the order they are looked up. All return a negative value
// for failure, except PLNK_ReleaseAll, whose result is ignored.
using PLNK_FindDevicesProc = std::int32_t (*)(const GUID* filter, std::uint32_t filterCount, Variant* devices);
using PLNK_FindRemoteDevicesProc = std::int32_t (*)(const GUID* filter, std::uint32_t filterCount,
                                                    Variant* devices, bool single);
using PLNK_ConnectDeviceProc = std::int32_t (*)(const Variant* device, PLNK_ValuesCallback callback,
                                                void* context);
using PLNK_RequestParamRangesProc = std::int32_t (*)(const Variant* device, const ParamRanges* ranges);
using PLNK_RequestParamValuesProc = std::int32_t (*)(const Variant* device, const ParamDescriptors* descriptors);
using PLNK_GetParamRangesProc = std::int32_t (*)(const Variant* device, const ParamRanges* ranges,
                                                 ParamValues* values);
using PLNK_GetParamValuesProc = std::int32_t (*)(const Variant* device, const ParamDescriptors* descriptors,
                                                 ParamValues* values);
using PLNK_GetParamValueProc = std::int32_t (*)(const Variant* device, const ParamDescriptor* descriptor,
                                                Variant* value);
using PLNK_SetParamValueProc = std::int32_t (*)(const Variant* device, const ParamDescriptor* descriptor,
                                                const Variant* value);
using PLNK_SetParamValuesProc = std::int32_t (*)(const Variant* device, const ParamValues* values);
using PLNK_DisconnectDeviceProc = std::int32_t (*)(const Variant* device);
using PLNK_IsDeviceConnectedProc = std::int32_t (*)(const Variant* device);
using PLNK_GetDeviceInfoProc = std::int32_t (*)(const Variant* device, DeviceInfo* info);
using PLNK_ReleaseAllProc = std::int32_t (*)();

}  // namespace PX

// Results besides 0.
inline constexpr std::int32_t PLNK_E_INVALID_ARGUMENT = -1;  // a null or malformed argument
inline constexpr std::int32_t PLNK_E_UNKNOWN_DEVICE = -2;
inline constexpr std::int32_t PLNK_E_NOT_CONNECTED = -3;
inline constexpr std::int32_t PLNK_E_UNKNOWN_PARAMETER = -4;  // unknown id, or a read-only one for a set
inline constexpr std::int32_t PLNK_E_VALUE_REFUSED = -5;      // the device cannot take the value
inline constexpr std::int32_t PLNK_E_DEVICE_FAILED = -6;      // the device did not answer
inline constexpr std::int32_t PLNK_E_NO_SERVICE = -7;         // no service, or it went away or did not answer

extern "C" {
std::int32_t PLNK_FindDevices(const GUID* filter, std::uint32_t filterCount, PX::Variant* devices);
// 0 when at least one device matches, 1 when none does.
std::int32_t PLNK_FindRemoteDevices(const GUID* filter, std::uint32_t filterCount, PX::Variant* devices,
                                    bool single);
std::int32_t PLNK_ConnectDevice(const PX::Variant* device, PX::PLNK_ValuesCallback callback, void* context);
std::int32_t PLNK_RequestParamRanges(const PX::Variant* device, const PX::ParamRanges* ranges);
std::int32_t PLNK_RequestParamValues(const PX::Variant* device, const PX::ParamDescriptors* descriptors);
std::int32_t PLNK_GetParamRanges(const PX::Variant* device, const PX::ParamRanges* ranges,
                                 PX::ParamValues* values);
std::int32_t PLNK_GetParamValues(const PX::Variant* device, const PX::ParamDescriptors* descriptors,
                                 PX::ParamValues* values);
std::int32_t PLNK_GetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor, PX::Variant* value);
std::int32_t PLNK_SetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor,
                                const PX::Variant* value);
std::int32_t PLNK_SetParamValues(const PX::Variant* device, const PX::ParamValues* values);
std::int32_t PLNK_DisconnectDevice(const PX::Variant* device);
// 0 while this process is connected to the device, 1 when it is not.
std::int32_t PLNK_IsDeviceConnected(const PX::Variant* device);
std::int32_t PLNK_GetDeviceInfo(const PX::Variant* device, PX::DeviceInfo* info);
std::int32_t PLNK_ReleaseAll();
}

namespace Parlink {

// Where the service publishes its socket address (REG_SZ; an address that
// starts with '@' names an abstract socket).
inline constexpr char16_t kServiceKey[] = u"System\\CurrentControlSet\\Services\\ParlinkService\\Parameters";
inline constexpr char16_t kAddressValue[] = u"Address";

}  // namespace Parlink
