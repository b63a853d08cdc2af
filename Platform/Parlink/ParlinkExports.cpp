// The exports of libParlink.so: each checks its arguments and turns into one
// request to the service (ParlinkLibrary.h).
#include <cstring>
#include <type_traits>
#include <vector>

#include "Parlink.h"
#include "ParlinkLibrary.h"

// C linkage keeps the plain name that a lookup by string needs, and default visibility keeps the
// symbol exported even if the library is built with hidden symbols.
#define PLNK_EXPORT extern "C" __attribute__((visibility("default")))

using Parlink::MessageKind;
using Parlink::TheLibrary;

namespace {

// Filters travel as one block of GUIDs; a filter larger than a message can
// carry is refused.
constexpr std::uint32_t kMaxFilter = 1024;

std::int32_t Find(MessageKind kind, const GUID* filter, std::uint32_t filterCount, PX::Variant* devices) {
  // A null filter is accepted only with a count of 0. The upper limit is tested before the count
  // is multiplied by the GUID size below, so the product cannot overflow 32 bits.
  if (devices == nullptr || (filter == nullptr && filterCount != 0) || filterCount > kMaxFilter) {
    return PLNK_E_INVALID_ARGUMENT;
  }
  // Without a filter this stays a default Variant and is still sent, so the request has one
  // argument in both cases.
  PX::Variant guids;
  if (filterCount != 0) {
    guids.SetData(filter, filterCount * static_cast<std::uint32_t>(sizeof(GUID)));
  }
  std::vector<PX::Variant> outputs;
  const std::int32_t result = TheLibrary().Call(kind, {&guids}, &outputs);
  // Positive results count as success here: a search that answers 1 for no match still has to
  // bring a device list. A negative result leaves the caller's variant untouched.
  if (result >= 0) {
    if (outputs.empty()) return PLNK_E_NO_SERVICE;
    devices->Assign(outputs[0]);
  }
  return result;
}

// A call whose reply carries one output, copied into out on success.
std::int32_t CallForOutput(MessageKind kind, const PX::Variant* device, const PX::Variant& argument,
                           PX::Variant* out) {
  // Unlike Find, only 0 brings an output here; any other result is passed on and out is left
  // alone. A success without an output is reported as a service that did not answer.
  std::vector<PX::Variant> outputs;
  const std::int32_t result = TheLibrary().Call(kind, {device, &argument}, &outputs);
  if (result == 0) {
    if (outputs.empty()) return PLNK_E_NO_SERVICE;
    out->Assign(outputs[0]);
  }
  return result;
}

}  // namespace

PLNK_EXPORT std::int32_t PLNK_FindDevices(const GUID* filter, std::uint32_t filterCount, PX::Variant* devices) {
  // Both searches share Find and differ only in the message kind, so their argument rules stay the
  // same.
  return Find(MessageKind::FindDevices, filter, filterCount, devices);
}

PLNK_EXPORT std::int32_t PLNK_FindRemoteDevices(const GUID* filter, std::uint32_t filterCount, PX::Variant* devices,
                                                bool) {
  return Find(MessageKind::FindRemoteDevices, filter, filterCount, devices);
}

PLNK_EXPORT std::int32_t PLNK_ConnectDevice(const PX::Variant* device, PX::PLNK_ValuesCallback callback,
                                            void* context) {
  if (device == nullptr || callback == nullptr) return PLNK_E_INVALID_ARGUMENT;
  // The context is passed on unchecked, so a caller may give null. Connecting has its own library
  // method because the callback has to be kept with the connection.
  return TheLibrary().Connect(*device, callback, context);
}

PLNK_EXPORT std::int32_t PLNK_RequestParamRanges(const PX::Variant* device, const PX::ParamRanges* ranges) {
  if (device == nullptr || ranges == nullptr) return PLNK_E_INVALID_ARGUMENT;
  // No output vector is passed, so the caller learns only whether the request was accepted.
  return TheLibrary().Call(MessageKind::RequestRanges, {device, ranges});
}

PLNK_EXPORT std::int32_t PLNK_RequestParamValues(const PX::Variant* device,
                                                 const PX::ParamDescriptors* descriptors) {
  if (device == nullptr || descriptors == nullptr) return PLNK_E_INVALID_ARGUMENT;
  return TheLibrary().Call(MessageKind::RequestValues, {device, descriptors});
}

PLNK_EXPORT std::int32_t PLNK_GetParamRanges(const PX::Variant* device, const PX::ParamRanges* ranges,
                                             PX::ParamValues* values) {
  if (device == nullptr || ranges == nullptr || values == nullptr) return PLNK_E_INVALID_ARGUMENT;
  // The values list is itself a Variant, so the helper can assign the reply's output straight into
  // it.
  return CallForOutput(MessageKind::GetRanges, device, *ranges, values);
}

PLNK_EXPORT std::int32_t PLNK_GetParamValues(const PX::Variant* device, const PX::ParamDescriptors* descriptors,
                                             PX::ParamValues* values) {
  if (device == nullptr || descriptors == nullptr || values == nullptr) return PLNK_E_INVALID_ARGUMENT;
  return CallForOutput(MessageKind::GetValues, device, *descriptors, values);
}

PLNK_EXPORT std::int32_t PLNK_GetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor,
                                            PX::Variant* value) {
  if (device == nullptr || descriptor == nullptr || value == nullptr) return PLNK_E_INVALID_ARGUMENT;
  // The request takes a descriptor list, so the single descriptor is wrapped in a list of one. The
  // output is assigned to the caller's variant as it comes.
  PX::ParamDescriptors one;
  one.SetDescriptors(descriptor, 1);
  return CallForOutput(MessageKind::GetValue, device, one, value);
}

PLNK_EXPORT std::int32_t PLNK_SetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor,
                                            const PX::Variant* value) {
  if (device == nullptr || descriptor == nullptr || value == nullptr) return PLNK_E_INVALID_ARGUMENT;
  // A single set travels as a list of one under the same message kind as PLNK_SetParamValues, so
  // the service has one kind of set to handle.
  PX::ParamValues one;
  one.SetSingle(*descriptor, *value);
  return TheLibrary().Call(MessageKind::SetValues, {device, &one});
}

PLNK_EXPORT std::int32_t PLNK_SetParamValues(const PX::Variant* device, const PX::ParamValues* values) {
  if (device == nullptr || values == nullptr) return PLNK_E_INVALID_ARGUMENT;
  // The list is forwarded unopened; its entries are not checked on this side.
  return TheLibrary().Call(MessageKind::SetValues, {device, values});
}

PLNK_EXPORT std::int32_t PLNK_DisconnectDevice(const PX::Variant* device) {
  if (device == nullptr) return PLNK_E_INVALID_ARGUMENT;
  // Like connecting, this goes through the library object's own method instead of a plain Call.
  return TheLibrary().Disconnect(*device);
}

PLNK_EXPORT std::int32_t PLNK_IsDeviceConnected(const PX::Variant* device) {
  if (device == nullptr) return PLNK_E_INVALID_ARGUMENT;
  // The answers 0 for connected and 1 for not connected are the call's own result, returned
  // unchanged.
  return TheLibrary().Call(MessageKind::IsConnected, {device});
}

PLNK_EXPORT std::int32_t PLNK_GetDeviceInfo(const PX::Variant* device, PX::DeviceInfo* info) {
  if (device == nullptr || info == nullptr) return PLNK_E_INVALID_ARGUMENT;
  std::vector<PX::Variant> outputs;
  const std::int32_t result = TheLibrary().Call(MessageKind::GetDeviceInfo, {device}, &outputs);
  // Any result but 0, even a positive one, returns here before the caller's block is written.
  if (result != 0) return result;
  std::uint32_t size = 0;
  // The empty case is tested first, because outputs[0] does not exist when the reply carries
  // nothing.
  const void* bytes = outputs.empty() ? nullptr : outputs[0].GetData(size);
  // The block must be exactly 256 bytes: the copy below always reads that many, so a shorter reply
  // would be read past its end. On a mismatch info keeps its old contents.
  if (bytes == nullptr || size != sizeof(PX::DeviceInfo)) return PLNK_E_DEVICE_FAILED;
  std::memcpy(info, bytes, sizeof(PX::DeviceInfo));
  return 0;
}

PLNK_EXPORT std::int32_t PLNK_ReleaseAll() {
  TheLibrary().ReleaseAll();
  // ReleaseAll's outcome is not passed on; the constant 0 only fills the signature, as callers
  // ignore it.
  return 0;
}

// The exports are what the callers' binder looks them up as.
static_assert(std::is_same_v<decltype(&PLNK_FindDevices), PX::PLNK_FindDevicesProc>);
// A caller casts the looked-up address to the Proc type, which no compiler can check across the
// library boundary. These assertions turn a changed signature into a build error instead of a
// broken call at run time.
static_assert(std::is_same_v<decltype(&PLNK_FindRemoteDevices), PX::PLNK_FindRemoteDevicesProc>);
static_assert(std::is_same_v<decltype(&PLNK_ConnectDevice), PX::PLNK_ConnectDeviceProc>);
static_assert(std::is_same_v<decltype(&PLNK_RequestParamRanges), PX::PLNK_RequestParamRangesProc>);
static_assert(std::is_same_v<decltype(&PLNK_RequestParamValues), PX::PLNK_RequestParamValuesProc>);
static_assert(std::is_same_v<decltype(&PLNK_GetParamRanges), PX::PLNK_GetParamRangesProc>);
static_assert(std::is_same_v<decltype(&PLNK_GetParamValues), PX::PLNK_GetParamValuesProc>);
static_assert(std::is_same_v<decltype(&PLNK_GetParamValue), PX::PLNK_GetParamValueProc>);
static_assert(std::is_same_v<decltype(&PLNK_SetParamValue), PX::PLNK_SetParamValueProc>);
static_assert(std::is_same_v<decltype(&PLNK_SetParamValues), PX::PLNK_SetParamValuesProc>);
static_assert(std::is_same_v<decltype(&PLNK_DisconnectDevice), PX::PLNK_DisconnectDeviceProc>);
static_assert(std::is_same_v<decltype(&PLNK_IsDeviceConnected), PX::PLNK_IsDeviceConnectedProc>);
static_assert(std::is_same_v<decltype(&PLNK_GetDeviceInfo), PX::PLNK_GetDeviceInfoProc>);
static_assert(std::is_same_v<decltype(&PLNK_ReleaseAll), PX::PLNK_ReleaseAllProc>);
