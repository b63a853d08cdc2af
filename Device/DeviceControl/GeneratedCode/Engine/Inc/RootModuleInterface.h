// The parameter modules of the device model and the interface of their root.
//
// The device's parameters form a tree of modules generated from one
// description of the device:
//
//   LRootModule                  (root: cache, device link; RootModule.h)
//    └ LDevice                   ids -          (Device.h)
//       ├ LVersions              ids 0-1        (Versions.h)
//       ├ LDriverStandardProperties  ids 2-8    (DriverStandardProperties.h)
//       └ LAudioStatus           ids 9-10       (AudioStatus.h)
//
// Ids are relative to the root's first parameter id (0 in the control
// panel). Modules hold no values: a value set or read in any module climbs
// the parent chain (SetParamValueChild / GetParamValueChild) to the root,
// which keeps it. A module only routes ids, checks that an id is its own and
// knows the generated default of each of its parameters.
//
// The panel's views build a mirror tree of their own on the same classes,
// with their main control as the root: everything here works for any root
// that implements the parent-facing operations (IRootModule).
//
// The ids, their value types and owners are the table of DeviceParameters.h.
// Private ids are negative and belong to no generated module; -256 to -129
// is the module-private range.
//
// Errors: an id routed to a module that does not own it is a programming
// error and throws Exception<std::logic_error>; an id that does not belong
// here is answered with -1.
//
// Threads: modules have no lock. The root module serialises every call that
// reaches its tree under its own lock; a mirror tree lives on the UI thread.
#pragma once

#include <cstdint>

#include "DeviceParameters.h"
#include "ObjectBase/RefCountedObject.h"
#include "ParamValues.h"

namespace PX {

class IDevice;
class LDeviceCommunicationInterface;

// The module-private id range.
inline constexpr std::int32_t kFirstPrivateModuleId = -256;
inline constexpr std::int32_t kLastPrivateModuleId = -129;

inline bool IsPrivateModuleId(std::int32_t id) { return id >= kFirstPrivateModuleId && id <= kLastPrivateModuleId; }

class LParameterizedModule : public virtual LRefCountedObject {
 public:
  // Stores parent (not referenced), first id and option.
  virtual void SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option);

  // The module that owns id, or null; the base answers itself for any id.
  virtual ConstRCPtr<LParameterizedModule> GetParamModule(std::int32_t id) const;
  virtual RCPtr<LParameterizedModule> GetParamModule(std::int32_t id);

  // Applies a value to one of the module's ids: -1 when the id is not
  // handled here, 1 when a private id was passed on but not stored, else
  // the root's store result. The base passes the value to the parent.
  virtual std::int32_t SetParamValueLocal(const ParamDescriptor& descriptor, const Variant& value, bool fromDevice);
  // The current value of one of the module's ids, read through the parent.
  virtual Variant GetParamValueLocal(const ParamDescriptor& descriptor);

  // A child's value on its way to the root; -1 / empty without a parent.
  virtual std::int32_t SetParamValueChild(const ParamDescriptor& descriptor, const Variant& value);
  virtual Variant GetParamValueChild(const ParamDescriptor& descriptor);

  // The generated default of an own id; the base has none (empty).
  virtual Variant GetParamValueDefault(std::int32_t id);

  virtual void OnHardwareAttached() {}
  virtual void OnModuleHook2() {}
  virtual std::int32_t ModuleStatus() { return 1; }
  // Passed to the parent's second entry; nothing without a parent.
  virtual void ForwardToParent(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
  virtual void ForwardToParent2(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);

  // Writes and reads of the root's store; E_FAIL / empty without a parent.
  virtual std::int32_t StoreParamValue(const ParamDescriptor& descriptor, const Variant& value);
  virtual Variant ReadParamValue(const ParamDescriptor& descriptor);

  LParameterizedModule* GetParent() const { return m_parent; }
  std::int32_t GetFirstParamID() const { return m_firstId; }
  std::int32_t GetOwnParamCount() const { return m_ownCount; }

  // Follows the parent links to the module without a parent.
  LParameterizedModule* FindRoot();

 protected:
  explicit LParameterizedModule(std::int32_t ownCount) : m_ownCount(ownCount) {}

  // Whether id is one of this module's own ids.
  bool OwnsId(std::int32_t id) const {
    return static_cast<std::uint32_t>(id - m_firstId) < static_cast<std::uint32_t>(m_ownCount);
  }

  // The first id relative to the root's, checked by the generated modules.
  std::int32_t OffsetFromRoot();

 private:
  LParameterizedModule* m_parent = nullptr;
  std::int32_t m_ownCount;
  std::int32_t m_firstId = 0;
  std::int32_t m_option = 0;
};

class IRootModule : public LParameterizedModule {
 public:
  // Hands one value to whoever announces changes (the engine).
  virtual void NotifyParamValue(const ParamDescriptor& descriptor, const Variant& value) = 0;
  // The link to the device; may be null for a mirror tree.
  virtual RCPtr<LDeviceCommunicationInterface> GetCommunicationInterface() = 0;
  virtual ConstRCPtr<LParameterizedModule> GetPrivateModule(std::int32_t id) const;
  // No private modules exist: always null.
  virtual RCPtr<LParameterizedModule> GetPrivateModule(std::int32_t id);
  virtual std::int32_t SetParamValue(const ParamDescriptor& descriptor, const Variant& value) = 0;
  virtual std::int32_t GetParamValue(const ParamDescriptor& descriptor, Variant& value) = 0;
  virtual ConstRCPtr<IDevice> GetDevice() const;
  virtual RCPtr<IDevice> GetDevice() = 0;

  using LParameterizedModule::GetParamModule;
  // The device module's answer for a public id; null otherwise.
  RCPtr<LParameterizedModule> GetParamModule(std::int32_t id) override;
  // Numbers the device module from the root's first id.
  void SetFirstParamID(LParameterizedModule* parent, std::int32_t firstId, std::int32_t option) override;
  void OnHardwareAttached() override;
  void OnModuleHook2() override;

 protected:
  IRootModule() : LParameterizedModule(0) {}
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LParameterizedModule, "class PX::LParameterizedModule");
PX_DEFINE_TYPE_NAME(PX::IRootModule, "class PX::IRootModule");
