#include "ParamValues.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "DeviceParameters.h"
#include "Utilities/Storage/PackedRecord.h"

namespace PX {

namespace {

// The device's parameter table names its value types by the kinds that
// travel in the packed lists.
constexpr bool SameKind(ParamType type, Variant::Type kind) { return static_cast<std::int32_t>(type) == kind; }
static_assert(SameKind(ParamType::Empty, Variant::kEmpty) && SameKind(ParamType::Bool, Variant::kBool) &&
              SameKind(ParamType::Int32, Variant::kInt32) && SameKind(ParamType::Int64, Variant::kInt64) &&
              SameKind(ParamType::Double, Variant::kDouble) && SameKind(ParamType::Block, Variant::kBorrowedElements) &&
              SameKind(ParamType::Bytes, Variant::kBytes) && SameKind(ParamType::String, Variant::kString) &&
              SameKind(ParamType::List, Variant::kPackedList));

Variant Int32(std::int32_t value) {
  Variant v;
  v.SetInt32(value);
  return v;
}

// The records of a nested list into out[0..count): true only when the list
// is exactly count sound records, with nothing before, between or after.
bool ReadRecords(const Variant& list, Variant* out, std::uint32_t count) {
  if (list.GetType() != Variant::kPackedList) {
    return false;
  }
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(list.GetData(size));
  PackedListReader reader(bytes, size);
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!reader.Next(offset, length) || out[i].UnpackItem(bytes + offset, length) != S_OK) {
      return false;
    }
  }
  return reader.GetOffset() == size;
}

// Entry index of a list of entries, when the list has one.
bool ReadEntry(const Variant& list, std::uint32_t index, Variant& entry) {
  return list.GetType() == Variant::kPackedList && list.GetSize() > 4 && index < list.GetArrayCount() &&
         list.GetArrayItem(index, entry) == 0;
}

// Packs each item into its own nested list, then the lists into target.
template <class ITEM, class PACK>
std::int32_t FillList(Variant& target, const ITEM* items, std::uint32_t count, PACK pack) {
  if (items == nullptr || count == 0) {
    return kParamNoEntry;
  }
  const std::unique_ptr<Variant[]> entries(new Variant[count]);
  for (std::uint32_t i = 0; i < count; ++i) {
    pack(items[i], entries[i]);
  }
  target.SetPackedList(entries.get(), count);
  return 0;
}

}  // namespace

void ParamDescriptor::Pack(Variant& out) const {
  const Variant idRecord = Int32(id);
  const Variant* records[2] = {&idRecord, &qualifier};
  out.SetPackedList(records, 2);
}

void ParamRange::Pack(Variant& out) const {
  const Variant records[2] = {Int32(first), Int32(count)};
  out.SetPackedList(records, 2);
}

void PackParamValue(std::int32_t id, const Variant& qualifier, const Variant& value, Variant& out) {
  const Variant idRecord = Int32(id);
  const Variant* records[3] = {&value, &idRecord, &qualifier};
  out.SetPackedList(records, 3);
}

std::int32_t ParamDescriptors::SetDescriptors(const ParamDescriptor* items, std::uint32_t count) {
  return FillList(*this, items, count, [](const ParamDescriptor& d, Variant& out) { d.Pack(out); });
}

std::int32_t ParamDescriptors::GetDescriptor(std::uint32_t index, std::int32_t& id, Variant& qualifier) const {
  id = -1;
  qualifier.Clear();
  Variant entry;
  if (!ReadEntry(*this, index, entry)) {
    return kParamNoEntry;
  }
  Variant records[2];
  if (!ReadRecords(entry, records, 2)) {
    return kParamBadEntry;
  }
  id = records[0].GetInt32();
  qualifier.Assign(records[1]);
  return 0;
}

std::int32_t ParamDescriptors::SetFromRanges(const ParamRanges& ranges) {
  std::vector<ParamDescriptor> descriptors;
  const std::uint32_t count = ranges.GetArrayCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    ParamRange range;
    if (ranges.GetRange(i, range) != 0 || range.count <= 0) continue;
    for (std::int64_t id = range.first; id < std::int64_t{range.first} + range.count && id <= INT32_MAX; ++id) {
      descriptors.emplace_back(static_cast<std::int32_t>(id));
    }
  }
  return SetDescriptors(descriptors.data(), static_cast<std::uint32_t>(descriptors.size()));
}

void ParamValues::SetSingle(const ParamDescriptor& descriptor, const Variant& value) {
  Variant entry;
  PackParamValue(descriptor.id, descriptor.qualifier, value, entry);
  SetPackedList(&entry, 1);
}

std::int32_t ParamValues::SetFromArray(const ParamValue* items, std::uint32_t count) {
  return FillList(*this, items, count, [](const ParamValue& v, Variant& out) {
    PackParamValue(v.descriptor.id, v.descriptor.qualifier, v.value, out);
  });
}

std::int32_t ParamValues::GetParamValue(std::uint32_t index, Variant& value, std::int32_t& id,
                                        Variant& qualifier) const {
  value.Clear();
  id = -1;
  Variant entry;
  if (!ReadEntry(*this, index, entry)) {
    return kParamNoEntry;
  }
  // Three records in the entry's frame. A value or qualifier record that
  // cannot be read reads as empty and the entry's id is kept: the receiver
  // ignores an empty value of a known id, rather than announcing an entry
  // of no id. The id's record must read.
  if (entry.GetType() != Variant::kPackedList) {
    return kParamBadEntry;
  }
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(entry.GetData(size));
  PackedListReader reader(bytes, size);
  Variant records[3];
  bool read[3] = {};
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    if (!reader.Next(offset, length)) {
      return kParamBadEntry;
    }
    read[i] = records[i].UnpackItem(bytes + offset, length) == S_OK;
    if (!read[i]) records[i].Clear();
  }
  if (reader.GetOffset() != size || !read[1]) {
    return kParamBadEntry;
  }
  value.Assign(records[0]);
  id = records[1].GetInt32();
  qualifier.Assign(records[2]);
  return 0;
}

std::int32_t ParamRanges::SetRanges(const ParamRange* items, std::uint32_t count) {
  return FillList(*this, items, count, [](const ParamRange& r, Variant& out) { r.Pack(out); });
}

std::int32_t ParamRanges::GetRange(std::uint32_t index, ParamRange& range) const {
  Variant entry;
  if (!ReadEntry(*this, index, entry)) {
    range = ParamRange{-1, 0};
    return kParamNoEntry;
  }
  Variant records[2];
  if (!ReadRecords(entry, records, 2)) {
    return kParamBadEntry;
  }
  range = ParamRange{records[0].GetInt32(), records[1].GetInt32()};
  return 0;
}

}  // namespace PX
