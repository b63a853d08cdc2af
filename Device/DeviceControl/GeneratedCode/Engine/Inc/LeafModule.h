// What the generated leaf modules (LVersions, LDriverStandardProperties,
// LAudioStatus) share: a block of own ids at a fixed offset from the root's
// first id, routing of values to the root, the generated defaults and the
// errors that name the module.
//
// A leaf is described by one LeafDescription:
//
//   const LeafDescription kVersions = {
//       .className = "PX::LVersions", .source = "..\\..\\DeviceControl\\...\\Versions",
//       .ownCount = 2, .offset = 0, .getLocalLine = 96, .defaultLine = 224,
//       .makeDefault = &VersionsDefault};
//
// Threads: as every module, none of its own (see RootModuleInterface.h).
#pragma once

#include <cstdint>

#include "RootModuleInterface.h"

namespace PX {

struct LeafDescription {
  const char* className;   // qualified, for the error messages
  const char* source;      // the module's source path in the error messages
  std::int32_t ownCount;   // ids owned
  std::int32_t offset;     // first id minus the root's first id
  int getLocalLine;        // error lines of GetParamValueLocal
  int defaultLine;         //   and GetParamValueDefault
  Variant (*makeDefault)(std::int32_t index);  // index 0 to ownCount - 1
};

namespace leaf {

// What SetParamValueLocal answers for an own id: the base step follows.
inline constexpr std::int32_t kPassToBase = 0x7fffffff;

// The operations of a leaf over its description; the leaf classes forward
// to them.
void SetFirstParamID(LParameterizedModule& module, const LeafDescription& description);
std::int32_t SetParamValueLocal(LParameterizedModule& module, const LeafDescription& description,
                                const ParamDescriptor& descriptor, const Variant& value, bool fromDevice);
void CheckGetParamValueLocal(const LParameterizedModule& module, const LeafDescription& description,
                             const ParamDescriptor& descriptor);
Variant GetParamValueDefault(const LParameterizedModule& module, const LeafDescription& description,
                             std::int32_t id);

// Throws the "Invalid FirstParamID" error of a module.
[[noreturn]] void ThrowInvalidFirstParamID(const char* className, const char* source);

}  // namespace leaf

// A generated leaf over its interface class I (IVersions, ...), described by
// DESCRIPTION.
template <class I, const LeafDescription& DESCRIPTION>
class LLeafModule : public I {
 public:
  void SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option) override {
    I::SetFirstParamID(parent, firstId, option);
    leaf::SetFirstParamID(*this, DESCRIPTION);
  }

  std::int32_t SetParamValueLocal(const ParamDescriptor& descriptor, const Variant& value, bool fromDevice) override {
    const std::int32_t result = leaf::SetParamValueLocal(*this, DESCRIPTION, descriptor, value, fromDevice);
    if (result == leaf::kPassToBase) {
      return I::SetParamValueLocal(descriptor, value, fromDevice);
    }
    return result;
  }

  Variant GetParamValueLocal(const ParamDescriptor& descriptor) override {
    leaf::CheckGetParamValueLocal(*this, DESCRIPTION, descriptor);
    return I::GetParamValueLocal(descriptor);
  }

  Variant GetParamValueDefault(std::int32_t id) override { return leaf::GetParamValueDefault(*this, DESCRIPTION, id); }

  // A leaf has no children.
  virtual void CreateChildren() {}

 protected:
  LLeafModule() : I(DESCRIPTION.ownCount) {}
};

}  // namespace PX
