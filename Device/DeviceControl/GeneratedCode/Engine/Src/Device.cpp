/*
 * Routes every public id to one of three child modules and passes numbering and the two hooks on
 * to them, skipping a child that is null. Create makes the children before returning the device,
 * so a later SetFirstParamID can reach them. That call stores the first id from which
 * GetParamModule measures, so routing follows the latest numbering.
 */
#include "Device.h"

namespace PX {

namespace {

constexpr const char* kDeviceSource = "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\Device";

// Offsets of the children from the device's first id, and their id counts.
constexpr std::int32_t kVersionsOffset = FirstParamOf(ParamOwner::Versions);
constexpr std::int32_t kPropertiesOffset = FirstParamOf(ParamOwner::DriverStandardProperties);
constexpr std::int32_t kAudioStatusOffset = FirstParamOf(ParamOwner::AudioStatus);
constexpr std::uint32_t kDeviceIdCount = kPublicParamCount;
// The routing below takes the children in this order, each up to the next.
static_assert(kVersionsOffset == 0 && kPropertiesOffset == kVersionsOffset + ParamCountOf(ParamOwner::Versions) &&
              kAudioStatusOffset == kPropertiesOffset + ParamCountOf(ParamOwner::DriverStandardProperties) &&
              kDeviceIdCount == static_cast<std::uint32_t>(kAudioStatusOffset + ParamCountOf(ParamOwner::AudioStatus)));

}  // namespace

void IDevice::SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option) {
  LParameterizedModule::SetFirstParamID(parent, firstId, option);
  // The children get option 0 whatever option came in. With a first id of 100 they start at 100,
  // 102 and 109.
  if (const RCPtr<LVersions> versions = GetVersions()) versions->SetFirstParamID(this, firstId + kVersionsOffset, 0);
  if (const RCPtr<IDriverStandardProperties> properties = GetDriverStandardProperties()) {
    properties->SetFirstParamID(this, firstId + kPropertiesOffset, 0);
  }
  if (const RCPtr<LAudioStatus> status = GetAudioStatus()) status->SetFirstParamID(this, firstId + kAudioStatusOffset, 0);
}

RCPtr<LParameterizedModule> IDevice::GetParamModule(std::int32_t id) {
  // The unsigned difference lets one upper-bound test per child suffice: with first id 0, id -2
  // wraps to 4294967294 and matches no child, while id 5 lies between 2 and 9 and goes to the
  // properties module.
  const auto k = static_cast<std::uint32_t>(id - GetFirstParamID());
  RCPtr<LParameterizedModule> child;
  if (k < static_cast<std::uint32_t>(kPropertiesOffset)) {
    child = GetVersions();
  } else if (k < static_cast<std::uint32_t>(kAudioStatusOffset)) {
    child = GetDriverStandardProperties();
  } else if (k < kDeviceIdCount) {
    child = GetAudioStatus();
  }
  // The child is asked with the full id, not k, because modules compare ids with their own first
  // id.
  return child ? child->GetParamModule(id) : nullptr;
}

void IDevice::OnHardwareAttached() {
  if (const RCPtr<LVersions> versions = GetVersions()) versions->OnHardwareAttached();
  if (const RCPtr<IDriverStandardProperties> properties = GetDriverStandardProperties()) properties->OnHardwareAttached();
  if (const RCPtr<LAudioStatus> status = GetAudioStatus()) status->OnHardwareAttached();
}

void IDevice::OnModuleHook2() {
  if (const RCPtr<LVersions> versions = GetVersions()) versions->OnModuleHook2();
  if (const RCPtr<IDriverStandardProperties> properties = GetDriverStandardProperties()) properties->OnModuleHook2();
  if (const RCPtr<LAudioStatus> status = GetAudioStatus()) status->OnModuleHook2();
}

// The cast selects the non-const getter; without it the call would resolve to this overload again
// and recurse without end.
ConstRCPtr<IVersions> IDevice::GetVersions() const { return const_cast<IDevice*>(this)->GetVersions(); }

ConstRCPtr<IDriverStandardProperties> IDevice::GetDriverStandardProperties() const {
  return const_cast<IDevice*>(this)->GetDriverStandardProperties();
}

ConstRCPtr<IAudioStatus> IDevice::GetAudioStatus() const { return const_cast<IDevice*>(this)->GetAudioStatus(); }

RCPtr<LDevice> LDevice::Create() {
  RCPtr<LDevice> device(new LDevice);
  device->CreateChildren();
  return device;
}

void LDevice::SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option) {
  IDevice::SetFirstParamID(parent, firstId, option);
  // Needs the parent link and first id stored by the call above. The device must start at the
  // root's own first id, and by this point the children are already numbered.
  if (OffsetFromRoot() != 0) {
    leaf::ThrowInvalidFirstParamID("PX::LDevice", kDeviceSource);
  }
}

// A child's link to its parent is a plain pointer, set only on numbering, so holding the children
// here creates no reference cycle.
void LDevice::CreateChildren() {
  m_versions = LVersions::Create();
  m_properties = LDriverStandardProperties::Create();
  m_audioStatus = LAudioStatus::Create();
}

}  // namespace PX
