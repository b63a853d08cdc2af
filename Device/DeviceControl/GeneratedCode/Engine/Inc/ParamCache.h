// The parameter cache: the current value of each public parameter of the
// device, kept for the root module.
//
// One slot per parameter, indexed by id minus the root's first id. A slot
// normally holds one Variant. A parameter that carries a qualifier in its
// descriptor keeps in its slot a ParamValues list of all its qualified
// values, sorted by id and qualifier, so that one parameter holds one value
// per qualifier:
//
//   RCPtr<LParamCache> cache(new LParamCache(11));
//   cache->Set(ParamDescriptor(2), bufferSize, true);       // 0 stored, 1 unchanged
//   cache->Set(ParamDescriptor(5, channel), gain, true);     // slot 5 becomes a list
//   cache->Get(ParamDescriptor(5, channel), out);            // 0 found, 1 absent
//
// The qualified lists and their order (ParamValues::SetQualifiedValue,
// VariantLess) are ParamValues.h's.
//
// Nothing throws: an index outside the slots is refused with -1; a slot that
// holds no list when a qualified access reaches it counts as a list with no
// entries (a qualified Set replaces it by a one-entry list).
//
// Threads: no lock of its own; the root module calls it under its lock.
#pragma once

#include <cstdint>
#include <memory>

#include "ObjectBase/RefCountedObject.h"
#include "ParamValues.h"

namespace PX {

class LParamCache : public virtual LRefCountedObject {
 public:
  explicit LParamCache(std::uint32_t count);

  // Stores value for {slot index, qualifier}: 0 stored, 1 unchanged, -1
  // refused (index out of range, or a qualified list that did not read).
  // With notify, a change calls OnSlotChanged.
  virtual std::int32_t Set(const ParamDescriptor& descriptor, const Variant& value, bool notify);
  // value = the value for {slot index, qualifier}, emptied first: 0 found, 1
  // absent (qualified), negative refused.
  virtual std::int32_t Get(const ParamDescriptor& descriptor, Variant& value);
  // Called by the root module once the defaults are in; nothing to do.
  virtual void Enable(bool) {}
  // Called with the new slot after a notified change; E_NOTIMPL (unused).
  virtual PXRESULT OnSlotChanged(std::uint32_t index, const Variant& slot);

  std::uint32_t GetCount() const { return m_count; }

 private:
  const std::uint32_t m_count;
  std::unique_ptr<Variant[]> m_slots;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LParamCache, "class PX::LParamCache");
