#include "DriverStandardProperties.h"

#include <initializer_list>
#include <vector>

namespace PX {

namespace {

Variant Int32(std::int32_t value) {
  Variant v;
  v.SetInt32(value);
  return v;
}

Variant Bool(bool value) {
  Variant v;
  v.SetBool(value);
  return v;
}

Variant Double(double value) {
  Variant v;
  v.SetDouble(value);
  return v;
}

Variant List(std::initializer_list<Variant> items) {
  const std::vector<Variant> records(items);
  Variant list;
  list.SetPackedList(records.data(), static_cast<std::uint32_t>(records.size()));
  return list;
}

// Index 0 is id 2 (relative to the root's first id).
Variant DriverStandardPropertiesDefault(std::int32_t index) {
  switch (index) {
    case 0:  // buffer size, frames
      return Int32(256);
    case 1:  // buffer-size range: minimum, maximum, step
      return List({Int32(64), Int32(4096), Int32(32)});
    case 2:  // sample rate, Hz
      return Double(44100.0);
    case 3:  // sample-rate list: two leading items, then the rates
      return List({Int32(0), Bool(false), Double(44100.0)});
    case 4:  // clock source: index into the list
      return Int32(0);
    case 5:  // clock-source list: one entry [type, second value]
      return List({List({Int32(DeviceValue::kInternal), Int32(DeviceValue::kSpdifCoaxial)})});
    default:  // clock status: valid
      return Bool(true);
  }
}

}  // namespace

const LeafDescription kDriverStandardPropertiesDescription = {
    .className = "PX::LDriverStandardProperties",
    .source = "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\DriverStandardProperties",
    .ownCount = ParamCountOf(ParamOwner::DriverStandardProperties),
    .offset = FirstParamOf(ParamOwner::DriverStandardProperties),
    .getLocalLine = 121,
    .defaultLine = 320,
    .makeDefault = &DriverStandardPropertiesDefault,
};

RCPtr<LDriverStandardProperties> LDriverStandardProperties::Create() {
  RCPtr<LDriverStandardProperties> module(new LDriverStandardProperties);
  module->CreateChildren();
  return module;
}

}  // namespace PX
