/*
 * Carries parameter reads and writes up a tree of modules through their parent pointers, one level
 * per call, until a module answers for itself or the top is reached. There the calls end in a
 * failure code or an empty value. The root module works in the other direction: it passes id
 * lookups, the first id and hardware events down to its device, and does nothing or returns null
 * while it has none. SetFirstParamID makes the links, so it has to run before values or offsets
 * are asked for.
 */
#include "RootModuleInterface.h"

#include "Device.h"
#include "ObjectBase/Exception.h"

namespace PX {

namespace {

constexpr const char* kInterfaceSource = "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Inc\\RootModuleInterface";

}  // namespace

void LParameterizedModule::SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option) {
  m_parent = parent;
  m_firstId = firstId;
  m_option = option;
}

// Casts const away so that both overloads share the one lookup below.
ConstRCPtr<LParameterizedModule> LParameterizedModule::GetParamModule(std::int32_t id) const {
  return const_cast<LParameterizedModule*>(this)->GetParamModule(id);
}

RCPtr<LParameterizedModule> LParameterizedModule::GetParamModule(std::int32_t) { return RCPtr<LParameterizedModule>(this); }

// A module that owns no parameters may pass on private module ids only; any other id throws before
// the parent is reached. The bool has no effect here.
std::int32_t LParameterizedModule::SetParamValueLocal(const ParamDescriptor& descriptor, const Variant& value, bool) {
  if (m_ownCount == 0 && !IsPrivateModuleId(descriptor.id)) {
    ThrowError<std::logic_error>({"PX::LParameterizedModule::SetParamValueLocal", kInterfaceSource, 102});
  }
  // Enters the parent through its Child method, not its Local one, so the ownership check above
  // runs once and is not repeated on the way up.
  return m_parent != nullptr ? m_parent->SetParamValueChild(descriptor, value) : -1;
}

Variant LParameterizedModule::GetParamValueLocal(const ParamDescriptor& descriptor) {
  if (m_ownCount == 0 && !IsPrivateModuleId(descriptor.id)) {
    ThrowError<std::logic_error>({"PX::LParameterizedModule::GetParamValueLocal", kInterfaceSource, 116});
  }
  return m_parent != nullptr ? m_parent->GetParamValueChild(descriptor) : Variant();
}

std::int32_t LParameterizedModule::SetParamValueChild(const ParamDescriptor& descriptor, const Variant& value) {
  return m_parent != nullptr ? m_parent->SetParamValueChild(descriptor, value) : -1;
}

Variant LParameterizedModule::GetParamValueChild(const ParamDescriptor& descriptor) {
  return m_parent != nullptr ? m_parent->GetParamValueChild(descriptor) : Variant();
}

Variant LParameterizedModule::GetParamValueDefault(std::int32_t) { return Variant(); }

// Starts at the parent and so skips this module's own ForwardToParent2; without a parent the call
// is dropped.
void LParameterizedModule::ForwardToParent(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  if (m_parent != nullptr) m_parent->ForwardToParent2(a, b, c, d);
}

void LParameterizedModule::ForwardToParent2(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  if (m_parent != nullptr) m_parent->ForwardToParent2(a, b, c, d);
}

// The top answers E_FAIL here but -1 in SetParamValueChild, so callers should test for a negative
// result and not for one code.
std::int32_t LParameterizedModule::StoreParamValue(const ParamDescriptor& descriptor, const Variant& value) {
  return m_parent != nullptr ? m_parent->StoreParamValue(descriptor, value) : E_FAIL;
}

Variant LParameterizedModule::ReadParamValue(const ParamDescriptor& descriptor) {
  return m_parent != nullptr ? m_parent->ReadParamValue(descriptor) : Variant();
}

// Returns this module itself when it has no parent. The links must form no cycle, or the loop
// would not end.
LParameterizedModule* LParameterizedModule::FindRoot() {
  LParameterizedModule* module = this;
  while (module->m_parent != nullptr) module = module->m_parent;
  return module;
}

// With the root starting at 100 and this module at 104 the result is 4; for the root itself it is
// 0.
std::int32_t LParameterizedModule::OffsetFromRoot() { return m_firstId - FindRoot()->m_firstId; }

ConstRCPtr<LParameterizedModule> IRootModule::GetPrivateModule(std::int32_t id) const {
  return const_cast<IRootModule*>(this)->GetPrivateModule(id);
}

RCPtr<LParameterizedModule> IRootModule::GetPrivateModule(std::int32_t) { return nullptr; }

ConstRCPtr<IDevice> IRootModule::GetDevice() const { return const_cast<IRootModule*>(this)->GetDevice(); }

RCPtr<LParameterizedModule> IRootModule::GetParamModule(std::int32_t id) {
  const RCPtr<IDevice> device = GetDevice();
  // The unsigned cast checks both ends at once: with a first id of 100, id 99 gives -1, which
  // becomes 4294967295 and is refused, while id 100 gives 0.
  if (!device || static_cast<std::uint32_t>(id - GetFirstParamID()) >= kPublicParamCount) {
    return nullptr;
  }
  return device->GetParamModule(id);
}

void IRootModule::SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option) {
  LParameterizedModule::SetFirstParamID(parent, firstId, option);
  // Runs after the base call, so the root has its own first id before the device is numbered. The
  // device starts at the same id, with this module as parent and option 0 whatever the root was
  // given.
  if (const RCPtr<IDevice> device = GetDevice()) {
    device->SetFirstParamID(this, firstId, 0);
  }
}

void IRootModule::OnHardwareAttached() {
  if (const RCPtr<IDevice> device = GetDevice()) device->OnHardwareAttached();
}

void IRootModule::OnModuleHook2() {
  if (const RCPtr<IDevice> device = GetDevice()) device->OnModuleHook2();
}

}  // namespace PX
