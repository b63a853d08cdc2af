/*
 * Forwards each operation to a function looked up by name in a library loaded at run time. The
 * constructor resolves the addresses once and keeps them in typed fields; the operations pass
 * their arguments on through Call, which tests the address first. Hence a failed load and a single
 * absent export need no handling in the operations themselves. The addresses are usable only while
 * the module is loaded, which is as long as the Client lives.
 */
#include "ParlinkClient.h"

namespace ParlinkTest {

namespace {

// PROC is deduced from the field, so the cast takes on that field's signature. The compiler cannot
// check that name and field belong together: a wrong pair would call a function through a foreign
// signature.
template <class PROC>
void Find(HMODULE module, PROC& address, const char* name) {
  address = reinterpret_cast<PROC>(GetProcAddress(module, name));
}

// The export's result, or -1 when it is missing.
template <class PROC, class... ARGS>
std::int32_t Call(PROC address, ARGS... args) {
  // ARGS comes from what the caller passes, not from the export's parameters, so each argument
  // must convert implicitly to the parameter type.
  return address != nullptr ? address(args...) : -1;
}

}  // namespace

// A null path skips the load and leaves the module null. IsBound reports the load alone; it stays
// true when an export is absent.
Client::Client(const char* path) : module_(path != nullptr ? LoadLibraryA(path) : nullptr) {
  if (module_ == nullptr) return;
  Find(module_, findDevices_, "PLNK_FindDevices");
  Find(module_, findRemoteDevices_, "PLNK_FindRemoteDevices");
  Find(module_, connectDevice_, "PLNK_ConnectDevice");
  Find(module_, requestParamRanges_, "PLNK_RequestParamRanges");
  Find(module_, requestParamValues_, "PLNK_RequestParamValues");
  Find(module_, getParamRanges_, "PLNK_GetParamRanges");
  Find(module_, getParamValues_, "PLNK_GetParamValues");
  Find(module_, getParamValue_, "PLNK_GetParamValue");
  Find(module_, setParamValue_, "PLNK_SetParamValue");
  Find(module_, setParamValues_, "PLNK_SetParamValues");
  Find(module_, disconnectDevice_, "PLNK_DisconnectDevice");
  Find(module_, isDeviceConnected_, "PLNK_IsDeviceConnected");
  Find(module_, getDeviceInfo_, "PLNK_GetDeviceInfo");
  Find(module_, releaseAll_, "PLNK_ReleaseAll");
}

Client::~Client() {
  if (module_ == nullptr) return;
  // This has to run before FreeLibrary, since the address points into the library's code.
  if (releaseAll_ != nullptr) releaseAll_();
  FreeLibrary(module_);
}

std::int32_t Client::FindDevices(const GUID* filter, std::uint32_t filterCount, PX::Variant* devices) {
  return Call(findDevices_, filter, filterCount, devices);
}

std::int32_t Client::FindRemoteDevices(const GUID* filter, std::uint32_t filterCount, PX::Variant* devices,
                                       bool single) {
  return Call(findRemoteDevices_, filter, filterCount, devices, single);
}

std::int32_t Client::ConnectDevice(const PX::Variant* device, PX::PLNK_ValuesCallback callback, void* context) {
  // Neither pointer is stored here. A Recorder passed as the context must stay alive for as long
  // as callbacks can come.
  return Call(connectDevice_, device, callback, context);
}

std::int32_t Client::RequestParamRanges(const PX::Variant* device, const PX::ParamRanges* ranges) {
  return Call(requestParamRanges_, device, ranges);
}

std::int32_t Client::RequestParamValues(const PX::Variant* device, const PX::ParamDescriptors* descriptors) {
  return Call(requestParamValues_, device, descriptors);
}

std::int32_t Client::RequestParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor) {
  // The list lives on this stack frame, so it is valid just for the length of the call. A single
  // value has no export of its own and goes through the one for lists.
  PX::ParamDescriptors list;
  if (descriptor != nullptr) list.SetDescriptors(descriptor, 1);
  return Call(requestParamValues_, device, static_cast<const PX::ParamDescriptors*>(&list));
}

std::int32_t Client::GetParamRanges(const PX::Variant* device, const PX::ParamRanges* ranges,
                                    PX::ParamValues* values) {
  return Call(getParamRanges_, device, ranges, values);
}

std::int32_t Client::GetParamValues(const PX::Variant* device, const PX::ParamDescriptors* descriptors,
                                    PX::ParamValues* values) {
  return Call(getParamValues_, device, descriptors, values);
}

std::int32_t Client::GetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor,
                                   PX::Variant* value) {
  return Call(getParamValue_, device, descriptor, value);
}

std::int32_t Client::SetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor,
                                   const PX::Variant* value) {
  return Call(setParamValue_, device, descriptor, value);
}

std::int32_t Client::SetParamValues(const PX::Variant* device, const PX::ParamValues* values) {
  return Call(setParamValues_, device, values);
}

// Call's -1 for an absent export also compares unequal to 0, so a library that did not load reads
// as not connected.
bool Client::IsDeviceConnected(const PX::Variant* device) { return Call(isDeviceConnected_, device) == 0; }

std::int32_t Client::DisconnectDevice(const PX::Variant* device) { return Call(disconnectDevice_, device); }

std::int32_t Client::GetDeviceInfo(const PX::Variant* device, PX::DeviceInfo* info) {
  return Call(getDeviceInfo_, device, info);
}

}  // namespace ParlinkTest
