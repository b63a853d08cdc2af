// Packed value lists and single records as they arrive from the device
// service library and the registry: any bytes, read as one record and as a
// list (nested lists to a few levels), through Variant and VariantEx.
//
// Checks: nothing is read outside the input (the sanitizers), the walk ends,
// the record checker and Unpack agree (and GetArrayItem, which also takes a
// block without bytes as an empty item), a list never counts more records than
// its bytes can hold, and a record in its canonical form packs back to the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Utilities/Storage/PackedRecord.h"
#include "Utilities/Storage/Variant.h"
#include "Utilities/Storage/VariantEx.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Reads every getter, so that each conversion runs on what was unpacked.
void Touch(const PX::Variant& v) {
  // Unsigned, so that the sum of any values wraps instead of overflowing.
  volatile std::uint64_t sink = 0;
  std::uint32_t size = 0;
  sink = sink + v.GetBool() + static_cast<std::uint64_t>(v.GetInt32()) + static_cast<std::uint64_t>(v.GetInt64());
  sink = sink + static_cast<std::uint64_t>(v.GetFloat() == 0) + static_cast<std::uint64_t>(v.GetDouble() == 0);
  const void* data = v.GetData(size);
  if (data != nullptr && size != 0) sink = sink + static_cast<const std::uint8_t*>(data)[size - 1];
  v.GetElements(size);
  if (const char* text = v.GetString()) sink = sink + std::strlen(text);
}

// A record that reads back as itself: anything but a borrowed block, an
// empty block, or a string with bytes after its first NUL.
bool IsCanonical(const PX::PackedRecord& r) {
  if (r.type == 6 || r.type == 7) return false;
  if (r.type == 8) return r.payloadSize != 0;
  if (r.type == 9) return std::memchr(r.payload, 0, r.payloadSize) == r.payload + r.payloadSize - 1;
  return true;
}

void CheckRepacks(const PX::Variant& item, const std::uint8_t* record, const PX::PackedRecord& r) {
  if (!IsCanonical(r)) return;
  PX::Variant list;
  list.SetPackedList(&item, 1);
  std::uint32_t size = 0;
  const void* bytes = list.GetData(size);
  Check(size == r.length);
  Check(std::memcmp(bytes, record, size) == 0);
}

template <class V>
void Walk(const PX::Variant& list, int depth) {
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(list.GetData(size));
  const std::uint32_t count = list.GetArrayCount();
  Check(count <= size / PX::kPackedHeaderSize);
  PX::PackedListReader reader(bytes, size);
  for (std::uint32_t i = 0; i <= count; ++i) {
    V item;
    const std::int32_t result = list.GetArrayItem(i, item);
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    const bool placed = reader.Next(offset, length);
    Check(placed == (i < count));
    if (!placed) {
      Check(result == -1 && item.GetType() == 0);
      continue;
    }
    PX::PackedRecord record;
    const PX::PackedRecordError error = PX::ReadPackedRecord(bytes + offset, size - offset, record);
    const bool sound = error == PX::PackedRecordError::None;
    // A block without bytes is an empty item of a list, though no value alone.
    Check((result == 0) == (sound || error == PX::PackedRecordError::EmptyBlock));
    if (!sound) {
      Check(item.GetType() == 0);
      continue;
    }
    Touch(item);
    CheckRepacks(item, bytes + offset, record);
    if (item.GetType() == PX::Variant::kPackedList && depth < 4) Walk<V>(item, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const auto n = static_cast<std::uint32_t>(size);

  PX::PackedRecord record;
  const bool sound = PX::ReadPackedRecord(data, n, record) == PX::PackedRecordError::None;
  PX::Variant single;
  single.SetString("before");
  const PX::PXRESULT unpacked = single.Unpack(data, n);
  Check((unpacked == S_OK) == sound);
  if (sound) {
    Touch(single);
    CheckRepacks(single, data, record);
  } else {
    Check(std::strcmp(single.GetString(), "before") == 0);
  }

  PX::Variant list;
  list.SetValue(PX::Variant::kPackedList, data, n);
  Walk<PX::Variant>(list, 0);
  Walk<PX::VariantEx>(list, 0);

  PX::VariantEx text;
  if (text.SetValue(PX::Variant::kString, data, n) == PX::Variant::kString) {
    Touch(text);
    text.ToString();
  }
  return 0;
}
