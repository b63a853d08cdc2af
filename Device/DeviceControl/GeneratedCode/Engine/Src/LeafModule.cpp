/*
 * Parameter handling shared by modules that a LeafDescription describes. Each function takes the
 * module along with its description, and the id checks turn a global id into a local index by
 * subtracting the module's first parameter id; the index must lie from 0 to ownCount - 1. A set
 * reports a bad id through its return code, while the getters' checks throw a logic_error carrying
 * the class name, source and line from the description.
 */
#include "LeafModule.h"

#include <string>

#include "DeviceCommunicationInterface.h"
#include "ObjectBase/Exception.h"

namespace PX {
namespace leaf {

namespace {

// Reported as the line of every FirstParamID error; the other errors take their line from the
// description.
constexpr int kFirstParamIdLine = 72;

std::string Function(const LeafDescription& description, const char* operation) {
  return std::string(description.className) + "::" + operation;
}

[[noreturn]] void ThrowModuleError(const LeafDescription& description, const char* operation, int line) {
  // A named string, so that the c_str pointer stays valid while the error is built.
  const std::string function = Function(description, operation);
  ThrowError<std::logic_error>({function.c_str(), description.source, line});
}

}  // namespace

void ThrowInvalidFirstParamID(const char* className, const char* source) {
  const std::string function = std::string(className) + "::SetFirstParamID";
  ThrowError<std::logic_error>({function.c_str(), source, kFirstParamIdLine}, "Invalid FirstParamID");
}

void SetFirstParamID(LParameterizedModule& module, const LeafDescription& description) {
  // Checks an id that is already set and changes nothing. With a root starting at 1000 and an
  // offset of 40, the module must start at 1040.
  if (module.GetFirstParamID() - module.FindRoot()->GetFirstParamID() != description.offset) {
    ThrowInvalidFirstParamID(description.className, description.source);
  }
}

std::int32_t SetParamValueLocal(LParameterizedModule& module, const LeafDescription& description,
                                const ParamDescriptor& descriptor, const Variant& value, bool fromDevice) {
  const std::int32_t id = descriptor.id;
  if (id >= 0) {
    // The unsigned cast lets one comparison reject both ends. With a first id of 100 and ownCount
    // 5, id 104 gives 4 and passes, while 99 gives -1, which wraps to 4294967295 and fails.
    const auto index = static_cast<std::uint32_t>(id - module.GetFirstParamID());
    return index < static_cast<std::uint32_t>(description.ownCount) ? kPassToBase
                                                                     : -1;
  }
  if (!IsPrivateModuleId(id)) {
    return -1;
  }
  // A value that came from the device is not sent back to it.
  if (!fromDevice) {
    // Only an LRootModule has a device link; a mirror tree's root has none.
    auto* root = dynamic_cast<IRootModule*>(module.FindRoot());
    const RCPtr<LDeviceCommunicationInterface> link = root != nullptr ? root->GetCommunicationInterface() : nullptr;
    if (link) {
      link->SetParamValue(descriptor, value);
    }
  }
  // The generated modules have no private parameters to translate it into.
  return 1;
}

void CheckGetParamValueLocal(const LParameterizedModule& module, const LeafDescription& description,
                             const ParamDescriptor& descriptor) {
  if (static_cast<std::uint32_t>(descriptor.id - module.GetFirstParamID()) >=
      static_cast<std::uint32_t>(description.ownCount)) {
    ThrowModuleError(description, "GetParamValueLocal", description.getLocalLine);
  }
}

Variant GetParamValueDefault(const LParameterizedModule& module, const LeafDescription& description, std::int32_t id) {
  const auto index = static_cast<std::uint32_t>(id - module.GetFirstParamID());
  if (index >= static_cast<std::uint32_t>(description.ownCount)) {
    ThrowModuleError(description, "GetParamValueDefault", description.defaultLine);
  }
  // makeDefault gets the local index, so the defaults do not depend on where the module's ids
  // start.
  return description.makeDefault(static_cast<std::int32_t>(index));
}

}  // namespace leaf
}  // namespace PX
