// Values as the devices of the service report them: small makers for the
// Variant kinds of the parameter table (MemoryDevice.h).
#pragma once

#include <cstdint>
#include <vector>

#include "ParamValues.h"
#include "ParlinkProtocol.h"  // Int32Value

namespace Parlink {

inline PX::Variant BoolValue(bool value) {
  PX::Variant v;
  v.SetBool(value);
  return v;
}

inline PX::Variant DoubleValue(double value) {
  PX::Variant v;
  v.SetDouble(value);
  return v;
}

inline PX::Variant TextValue(const char* text) {
  PX::Variant v;
  v.SetString(text);
  return v;
}

inline PX::Variant ListValue(const std::vector<PX::Variant>& items) {
  PX::Variant v;
  v.SetPackedList(items.data(), static_cast<std::uint32_t>(items.size()));
  return v;
}

inline PX::ParamValues ValuesOf(const std::vector<PX::ParamValue>& values) {
  PX::ParamValues list;
  list.SetFromArray(values.data(), static_cast<std::uint32_t>(values.size()));
  return list;
}

}  // namespace Parlink
