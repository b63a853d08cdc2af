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
// The library reads and fills the caller's objects in place, in the layouts
// that its header gives (Parlink.h: Variant, ParamDescriptor and the lists,
// DeviceInfo, the exports' signatures).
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

#include "Parlink.h"
#include "Utilities/Storage/StringT.h"
#include "WinDef.h"

namespace PX {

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
