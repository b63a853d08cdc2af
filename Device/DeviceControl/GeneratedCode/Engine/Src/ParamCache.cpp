/*
 * An array of values indexed by parameter id, its size fixed at construction. A slot holds a plain
 * value or, when set with a qualifier, a packed ParamValues list of qualified entries. Set answers
 * 0 for a change, 1 for an equal value and -1 for a refusal, and only a change reaches
 * OnSlotChanged.
 */
#include "ParamCache.h"

#include <cstdint>
#include <memory>

namespace PX {

LParamCache::LParamCache(std::uint32_t count) : m_count(count), m_slots(std::make_unique<Variant[]>(count)) {}

std::int32_t LParamCache::Set(const ParamDescriptor& descriptor, const Variant& value, bool notify) {
  // A negative id wraps to a large index and fails the bounds check.
  const auto index = static_cast<std::uint32_t>(descriptor.id);
  if (index >= m_count) return -1;
  Variant& slot = m_slots[index];
  if (descriptor.qualifier.GetType() == Variant::kEmpty) {
    if (slot == value) return 1;
    slot = value;
    if (notify) OnSlotChanged(index, slot);
    return 0;
  }
  ParamValues list(slot);
  const std::int32_t result = list.SetQualifiedValue(descriptor, value);
  if (result == 1) return 1;
  if (result < 0) return -1;
  // Written back only on a change; an unreadable list leaves the slot as it was.
  slot = list;
  if (notify) OnSlotChanged(index, slot);
  return 0;
}

std::int32_t LParamCache::Get(const ParamDescriptor& descriptor, Variant& value) {
  value.Clear();
  const auto index = static_cast<std::uint32_t>(descriptor.id);
  if (index >= m_count) return -1;
  if (descriptor.qualifier.GetType() == Variant::kEmpty) {
    value = m_slots[index];
    return 0;
  }
  return ParamValues(m_slots[index]).FindQualifiedValue(descriptor, value);
}

PXRESULT LParamCache::OnSlotChanged(std::uint32_t, const Variant&) { return E_NOTIMPL; }

}  // namespace PX
