// The binder of the device service library (Parlink).
//
// The control panel and the ASIO driver never talk to the device service
// directly: they load its client library at run time and call its fourteen
// exports through a ParlinkInterface, which holds the module handle and the
// export addresses and offers one virtual operation per export. Every
// operation returns -1 when the library did not load or lacks the export;
// otherwise it returns the export's result unchanged (negative for failure).
//
//   PX::ParlinkInterface parlink(PX::LocateParlinkLibrary().GetData());
//   PX::Variant devices;
//   if (parlink.FindDevices(nullptr, 0, &devices) >= 0) { ... records of devices ... }
//   parlink.ConnectDevice(&device, &OnValues, this);    // OnValues runs on the library's thread
//
// The library reads and fills the caller's objects in place, so Variant (see
// Variant.h), ParamDescriptor and DeviceInfo keep the layouts given here.
// Values arrive through the callback given at connection, as a ParamValues
// list, on a thread of the library; the pointers are valid only during the
// call, and the library promises no callback once DisconnectDevice or
// ReleaseAll has returned.
//
// Threads: the binder has no lock of its own and may be called from several
// threads; callers keep their own state consistent. The library calls back
// concurrently with any call.
//
// A binder is bound from construction until destruction, or never: a library
// that fails to load is not tried again.
#pragma once

#include <cstdint>

#include "Guid.h"
#include "ParamValues.h"
#include "Utilities/Storage/StringT.h"
#include "WinDef.h"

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

class ParlinkInterface {
 public:
  // Binds the library at path (the control panel's build: wide calls), or at
  // the default location for null: the running program's folder +
  // "Parlink.dll".
  explicit ParlinkInterface(const char16_t* path = nullptr);
  // The same for the ASIO driver's build (narrow calls).
  explicit ParlinkInterface(const char* path);
  ParlinkInterface(const ParlinkInterface&) = delete;
  ParlinkInterface& operator=(const ParlinkInterface&) = delete;

  // PLNK_ReleaseAll when present, then the library is unloaded.
  virtual ~ParlinkInterface();

  virtual std::int32_t FindDevices(const GUID* filter, std::uint32_t filterCount, Variant* devices);
  virtual std::int32_t FindRemoteDevices(const GUID* filter, std::uint32_t filterCount, Variant* devices,
                                         bool single);
  virtual std::int32_t ConnectDevice(const Variant* device, PLNK_ValuesCallback callback, void* context);
  virtual std::int32_t RequestParamRanges(const Variant* device, const ParamRanges* ranges);
  virtual std::int32_t RequestParamValues(const Variant* device, const ParamDescriptors* descriptors);
  // PLNK_RequestParamValues with a one-entry list; an empty Variant in place
  // of the list for a null descriptor.
  virtual std::int32_t RequestParamValue(const Variant* device, const ParamDescriptor* descriptor);
  virtual std::int32_t GetParamRanges(const Variant* device, const ParamRanges* ranges, ParamValues* values);
  virtual std::int32_t GetParamValues(const Variant* device, const ParamDescriptors* descriptors,
                                      ParamValues* values);
  virtual std::int32_t GetParamValue(const Variant* device, const ParamDescriptor* descriptor, Variant* value);
  virtual std::int32_t SetParamValue(const Variant* device, const ParamDescriptor* descriptor,
                                     const Variant* value);
  virtual std::int32_t SetParamValues(const Variant* device, const ParamValues* values);
  // True exactly when the export answers 0.
  virtual bool IsDeviceConnected(const Variant* device);
  virtual std::int32_t DisconnectDevice(const Variant* device);
  virtual std::int32_t GetDeviceInfo(const Variant* device, DeviceInfo* info);

  bool IsBound() const { return m_module != nullptr; }

 private:
  struct Exports {
    PLNK_FindDevicesProc findDevices = nullptr;
    PLNK_FindRemoteDevicesProc findRemoteDevices = nullptr;
    PLNK_ConnectDeviceProc connectDevice = nullptr;
    PLNK_RequestParamRangesProc requestParamRanges = nullptr;
    PLNK_RequestParamValuesProc requestParamValues = nullptr;
    PLNK_GetParamRangesProc getParamRanges = nullptr;
    PLNK_GetParamValuesProc getParamValues = nullptr;
    PLNK_GetParamValueProc getParamValue = nullptr;
    PLNK_SetParamValueProc setParamValue = nullptr;
    PLNK_SetParamValuesProc setParamValues = nullptr;
    PLNK_DisconnectDeviceProc disconnectDevice = nullptr;
    PLNK_IsDeviceConnectedProc isDeviceConnected = nullptr;
    PLNK_GetDeviceInfoProc getDeviceInfo = nullptr;
    PLNK_ReleaseAllProc releaseAll = nullptr;
  };

  void LookUpExports();

  HMODULE m_module = nullptr;
  Exports m_exports;
};

// The control panel's library path: under HKEY_LOCAL_MACHINE, the package
// key (ProductRegistry.h), the values SoftwarePath and DeviceInterfaceLib
// joined by "\"; empty when the
// key or either value is missing (the binder then uses its default).
WString LocateParlinkLibrary();

// The ASIO driver's library path: the same key and values, read in the
// process's native registry view, each value at most 260 bytes. Worked out
// on the first call and kept for the life of the process; null when the key
// or a value is missing or too long.
const char* GetParlinkPath();

}  // namespace PX
