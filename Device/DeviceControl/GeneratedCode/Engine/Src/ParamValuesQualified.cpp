// Qualified values in a ParamValues list and their order (VariantLess).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ParamValues.h"

namespace PX {

namespace {

// Relies on the number kinds being contiguous in the enum, from kBool to kDouble.
bool IsNumberKind(std::int32_t type) { return type >= Variant::kBool && type <= Variant::kDouble; }

// Shorter first, then the first differing byte (unsigned).
bool QualifierBytesLess(const std::uint8_t* a, std::uint32_t aSize, const std::uint8_t* b, std::uint32_t bSize) {
  if (aSize != bSize) return aSize < bSize;
  // Two empty images may both have null data, which memcmp must not be given even for zero bytes.
  if (aSize == 0) return false;
  return std::memcmp(a, b, aSize) < 0;
}

// The bytes a value is compared by when nothing better applies: for a
// number its 8-byte payload field (the value's bytes, the rest zero), for a
// block, string or list its data.
std::vector<std::uint8_t> QualifierByteImage(const Variant& value) {
  std::uint32_t size = 0;
  const auto* data = static_cast<const std::uint8_t*>(value.GetData(size));
  std::vector<std::uint8_t> image = data != nullptr ? std::vector<std::uint8_t>(data, data + size)
                                                    : std::vector<std::uint8_t>();
  // Padding gives numbers of every width the same length, so against a block or string the length
  // usually decides: three bytes of data sort before any number.
  if (IsNumberKind(value.GetType())) image.resize(8, 0);
  return image;
}

std::uint8_t QualifierBoolByte(const Variant& value) {
  std::uint32_t size = 0;
  // Dereferenced unchecked, so the value must be a kBool. VariantLess calls this only when both
  // sides are.
  return *static_cast<const std::uint8_t*>(value.GetData(size));
}

bool QualifierDataLess(const Variant& a, const Variant& b) {
  std::uint32_t aSize = 0, bSize = 0;
  const auto* aData = static_cast<const std::uint8_t*>(a.GetData(aSize));
  const auto* bData = static_cast<const std::uint8_t*>(b.GetData(bSize));
  return QualifierBytesLess(aData, aData != nullptr ? aSize : 0, bData, bData != nullptr ? bSize : 0);
}

bool QualifierListLess(const Variant& a, const Variant& b) {
  const std::uint32_t aCount = a.GetArrayCount();
  const std::uint32_t bCount = b.GetArrayCount();
  for (std::uint32_t i = 0; i < std::min(aCount, bCount); ++i) {
    Variant aRecord, bRecord;
    a.GetArrayItem(i, aRecord);
    b.GetArrayItem(i, bRecord);
    // The first differing record decides, and nested lists recurse through VariantLess. When one
    // list is a prefix of the other, the shorter is less: [1, 2] comes before [1, 3], and [1]
    // before [1, 2].
    if (aRecord != bRecord) return VariantLess(aRecord, bRecord);
  }
  return aCount < bCount;
}

}  // namespace

bool VariantLess(const Variant& a, const Variant& b) {
  const std::int32_t type = a.GetType();
  if (type != b.GetType()) {
    if (type == Variant::kEmpty || b.GetType() == Variant::kEmpty) return type < b.GetType();
    // Numbers of different kinds compare by value: Int32 2 is less than Double 2.5. Int32 2 and
    // Double 2.0 are neither less nor greater, so not less does not mean equal here.
    if (IsNumberKind(type) && IsNumberKind(b.GetType())) return a.GetDouble() < b.GetDouble();
    const std::vector<std::uint8_t> aImage = QualifierByteImage(a);
    const std::vector<std::uint8_t> bImage = QualifierByteImage(b);
    return QualifierBytesLess(aImage.data(), static_cast<std::uint32_t>(aImage.size()), bImage.data(),
                     static_cast<std::uint32_t>(bImage.size()));
  }
  switch (type) {
    case Variant::kEmpty:
      return false;
    case Variant::kBool:
      return QualifierBoolByte(a) < QualifierBoolByte(b);
    case Variant::kInt32:
      return a.GetInt32() < b.GetInt32();
    case Variant::kInt64:
      return a.GetInt64() < b.GetInt64();
    case Variant::kFloat:
      return a.GetFloat() < b.GetFloat();
    case Variant::kDouble:
      return a.GetDouble() < b.GetDouble();
    case Variant::kPackedList:
      return QualifierListLess(a, b);
    default:  // blocks and strings: by their bytes, as owned bytes
      return QualifierDataLess(a, b);
  }
}

// Unpacks the whole list, changes or inserts one entry and packs it again. Returns 0 when the list
// changed, 1 when the entry already held this value, or the negative code of an entry that cannot
// be read, in which case the list is untouched.
std::int32_t ParamValues::SetQualifiedValue(const ParamDescriptor& descriptor, const Variant& value) {
  const std::uint32_t count = GetArrayCount();
  std::vector<ParamValue> entries(count);
  // For both match and insertAt, count means not found.
  std::uint32_t match = count;
  std::uint32_t insertAt = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    ParamValue& entry = entries[i];
    const std::int32_t result = GetParamValue(i, entry.value, entry.descriptor.id, entry.descriptor.qualifier);
    if (result < 0) return result;
    if (match == count && entry.descriptor.id == descriptor.id && entry.descriptor.qualifier == descriptor.qualifier) {
      if (entry.value == value) return 1;
      // The loop goes on after a match, so that every later entry is loaded for the repacking
      // below and an unreadable one still stops the change.
      match = i;
    }
    const bool sortsBefore = entry.descriptor.id < descriptor.id ||
                             (entry.descriptor.id == descriptor.id &&
                              VariantLess(entry.descriptor.qualifier, descriptor.qualifier));
    // The first entry that does not sort before the new one marks the place. With ids 3 and 7 and
    // no qualifiers, id 5 gets position 1, giving 3, 5, 7; id 9 finds no such entry and goes to
    // the end.
    if (insertAt == count && match == count && !sortsBefore) insertAt = i;
  }
  if (match != count) {
    // The entry keeps its place: a list that was not sorted gains no second
    // entry for the same (id, qualifier).
    entries[match].value = value;
  } else {
    entries.insert(entries.begin() + insertAt, ParamValue{descriptor, value});
  }
  // There is at least one entry by now, so SetFromArray cannot answer kParamNoEntry.
  SetFromArray(entries.data(), static_cast<std::uint32_t>(entries.size()));
  return 0;
}

// A linear search that does not rely on the list being sorted. An unreadable entry ahead of the
// match ends the search with its negative code.
std::int32_t ParamValues::FindQualifiedValue(const ParamDescriptor& descriptor, Variant& value) const {
  const std::uint32_t count = GetArrayCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::int32_t id = -1;
    Variant qualifier;
    const std::int32_t result = GetParamValue(i, value, id, qualifier);
    if (result < 0) {
      value.Clear();
      return result;
    }
    if (id == descriptor.id && qualifier == descriptor.qualifier) return 0;
  }
  // GetParamValue has left the last entry's value here; a miss must not hand it out.
  value.Clear();
  return 1;
}

}  // namespace PX
