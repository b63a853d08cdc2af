// A caller of the built libParlink.so for the service's tests and the probe:
// the library loaded from a path (LoadLibrary), its exports bound by the
// signatures of Parlink.h (GetProcAddress), and one operation per export.
// An operation answers -1 when the library did not load or lacks the export,
// else the export's result unchanged; IsDeviceConnected is true exactly when
// the export answers 0; RequestParamValue sends a one-entry list (an empty
// Variant for a null descriptor). The destructor calls PLNK_ReleaseAll and
// unloads the library.
#pragma once

#include <cstdint>

#include "Parlink.h"
#include "Windows.h"

namespace ParlinkTest {

class Client {
 public:
  explicit Client(const char* path);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  bool IsBound() const { return module_ != nullptr; }

  std::int32_t FindDevices(const GUID* filter, std::uint32_t filterCount, PX::Variant* devices);
  std::int32_t FindRemoteDevices(const GUID* filter, std::uint32_t filterCount, PX::Variant* devices,
                                 bool single);
  std::int32_t ConnectDevice(const PX::Variant* device, PX::PLNK_ValuesCallback callback, void* context);
  std::int32_t RequestParamRanges(const PX::Variant* device, const PX::ParamRanges* ranges);
  std::int32_t RequestParamValues(const PX::Variant* device, const PX::ParamDescriptors* descriptors);
  std::int32_t RequestParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor);
  std::int32_t GetParamRanges(const PX::Variant* device, const PX::ParamRanges* ranges, PX::ParamValues* values);
  std::int32_t GetParamValues(const PX::Variant* device, const PX::ParamDescriptors* descriptors,
                              PX::ParamValues* values);
  std::int32_t GetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor,
                             PX::Variant* value);
  std::int32_t SetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor,
                             const PX::Variant* value);
  std::int32_t SetParamValues(const PX::Variant* device, const PX::ParamValues* values);
  bool IsDeviceConnected(const PX::Variant* device);
  std::int32_t DisconnectDevice(const PX::Variant* device);
  std::int32_t GetDeviceInfo(const PX::Variant* device, PX::DeviceInfo* info);

 private:
  HMODULE module_ = nullptr;
  PX::PLNK_FindDevicesProc findDevices_ = nullptr;
  PX::PLNK_FindRemoteDevicesProc findRemoteDevices_ = nullptr;
  PX::PLNK_ConnectDeviceProc connectDevice_ = nullptr;
  PX::PLNK_RequestParamRangesProc requestParamRanges_ = nullptr;
  PX::PLNK_RequestParamValuesProc requestParamValues_ = nullptr;
  PX::PLNK_GetParamRangesProc getParamRanges_ = nullptr;
  PX::PLNK_GetParamValuesProc getParamValues_ = nullptr;
  PX::PLNK_GetParamValueProc getParamValue_ = nullptr;
  PX::PLNK_SetParamValueProc setParamValue_ = nullptr;
  PX::PLNK_SetParamValuesProc setParamValues_ = nullptr;
  PX::PLNK_DisconnectDeviceProc disconnectDevice_ = nullptr;
  PX::PLNK_IsDeviceConnectedProc isDeviceConnected_ = nullptr;
  PX::PLNK_GetDeviceInfoProc getDeviceInfo_ = nullptr;
  PX::PLNK_ReleaseAllProc releaseAll_ = nullptr;
};

}  // namespace ParlinkTest
