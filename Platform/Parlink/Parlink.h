// The device service's client library, libParlink.so, as the control panel
// and the ASIO driver load it at run time (LoadLibrary + GetProcAddress).
//
// The exports and the layouts of what they read and fill are those that the
// callers' binder declares (ParlinkInterface.h); this header declares the
// library's side of them. Every export answers 0 or a positive value for
// success and one of the negative results below for failure.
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

#include "ParlinkInterface.h"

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
