/*
 * Implements a tagged value that holds a number inline, points at a caller's memory, or owns a
 * heap block with bytes, a string or a packed list of further values. The type tag decides which
 * union member is live and whether the payload must be freed, so setters release the old payload
 * before they store a new tag. Raw input and unpacked records with a payload go through SetValue,
 * which checks sizes and copies. Pack flattens an array of values into one block of records, and
 * GetArrayItem walks that block and rebuilds one value from its record. The getters convert
 * without changing the value.
 */
#include "Utilities/Storage/Variant.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "Utilities/Storage/PackedRecord.h"

// Conversions of the getters, by the value's type:
//
//   getter      1 bool  2 int32   3 int64   4 float   5 double  6, 7, 8          9 string   10, 0
//   GetBool     byte!=0 !=0       !=0       !=0       !=0       6,7: data!=null  size > 1   10: size!=0
//                                           (NaN true)          8: size != 0
//   GetInt32    byte    value     low 32    rounded   rounded   first 4 bytes    size - 1   0
//   GetInt64    byte    widened   value     rounded*  rounded   first 8 bytes    size - 1   0
//   GetFloat    byte    converted converted value     converted GetInt32()       GetInt32() 0
//   GetDouble   byte    converted converted widened   value     GetInt64()       GetInt64() 0
//
// rounded: half away from zero, formed in double precision (* of a float:
// in float precision); out of range or NaN gives the most negative value.
// A block shorter than the integer it is read as gives 0.

namespace PX {

namespace {

constexpr std::uint32_t kHeader = kPackedHeaderSize;

std::int32_t RoundToInt32(double x) {
  // The half moves the value away from zero and the cast then truncates: 2.5 becomes 3.0 and gives
  // 3, -2.5 becomes -3.0 and gives -3.
  const double t = x < 0 ? x - 0.5 : x + 0.5;
  // Written as a negated range test so that NaN, which fails both comparisons, is caught too. The
  // lower bound lies one below the smallest integer because truncation still brings -2147483648.9
  // back into range.
  if (!(t > -2147483649.0 && t < 2147483648.0)) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(t);
}

std::int64_t RoundToInt64(double x) {
  const double t = x < 0 ? x - 0.5 : x + 0.5;
  // The lower bound is inclusive here: a double has no values between -2^63 and -2^63 - 1, so
  // there is no fraction to truncate as in the 32-bit version.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(t);
}

// Chosen by overload for a float argument. Without it floats would widen to the double version,
// and results could change from 2^23 upwards, where a float can no longer hold the added half.
std::int64_t RoundToInt64(float x) {
  const float t = x < 0 ? x - 0.5f : x + 0.5f;
  if (!(t >= -9223372036854775808.0f && t < 9223372036854775808.0f)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(t);
}

// double to float, with values beyond the float range going to infinity.
float Narrow(double x) {
  if (x > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (x < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  // NaN fails both comparisons above and stays NaN through this cast.
  return static_cast<float>(x);
}

// Reads the first bytes of a block as an integer in the machine's byte order and ignores the rest.
// A three-byte block read as a 32-bit integer gives 0. The memcpy is needed because a borrowed
// pointer may have no suitable alignment.
template <class I>
I ReadBlock(const void* data, std::uint64_t size) {
  I value = 0;
  if (data != nullptr && size >= sizeof(I)) {
    std::memcpy(&value, data, sizeof(I));
  }
  return value;
}

// Stores the low byte first whatever the machine's order or the alignment of the target; 0x0102
// becomes 02 01 00 00.
void WriteWord(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
  at[2] = static_cast<std::uint8_t>(value >> 16);
  at[3] = static_cast<std::uint8_t>(value >> 24);
}

// This pair lets Pack take either an array of values or an array of pointers. The pointer form
// dereferences directly, so null entries must be replaced beforehand, as SetPackedList does.
const Variant& ItemAt(const Variant* items, std::uint32_t i) { return items[i]; }
const Variant& ItemAt(const Variant* const* items, std::uint32_t i) { return *items[i]; }

}  // namespace

// Assign may free what this object holds, so the members must already describe an empty value when
// this body runs.
Variant::Variant(const Variant& other) { Assign(other); }

Variant::~Variant() { FreePayload(); }

// Ownership is judged from m_type, so the tag must still match the payload on entry and is reset
// last. Code that sets only a tag afterwards relies on the null pointer and zero size left here.
void Variant::FreePayload() {
  if (OwnsPayload() && m_payload.data != nullptr) {
    FreeData(m_payload.data);
  }
  m_payload.bits = 0;
  m_size = 0;
  m_type = kEmpty;
}

void Variant::Clear() { FreePayload(); }

// Blocks from here must be released through FreeData, which uses the matching array delete.
void* Variant::AllocateData(std::uint32_t size) { return new std::uint8_t[size]; }

void Variant::FreeData(void* data) { delete[] static_cast<std::uint8_t*>(data); }

// Takes ownership without copying. For an owning type the block must come from AllocateData, and
// it must not be the current payload, which is freed first.
void Variant::AdoptPayload(std::int32_t type, void* data, std::uint32_t size) {
  FreePayload();
  m_payload.data = data;
  m_size = size;
  m_type = type;
}

// The old payload goes before the copy is made, so data must not point into it; SetValue ensures
// this through Overlaps. A size of zero stores the tag alone, with a null pointer.
bool Variant::CopyPayload(std::int32_t type, const void* data, std::uint32_t size) {
  FreePayload();
  if (size == 0) {
    m_type = type;
    return true;
  }
  void* copy = AllocateData(size);
  if (copy == nullptr) {
    return false;
  }
  std::memcpy(copy, data, size);
  m_payload.data = copy;
  m_size = size;
  m_type = type;
  return true;
}

std::int32_t Variant::Assign(const Variant& other) {
  if (&other == this) {
    return m_type;
  }
  // Numbers and borrowed blocks are copied member by member. A copy of a borrowed value therefore
  // shares the pointer, and the caller's memory must outlive both.
  if (other.m_type >= kEmpty && other.m_type < kBytes) {
    FreePayload();
    m_payload = other.m_payload;
    m_size = other.m_size;
    m_type = other.m_type;
  } else if (other.OwnsPayload()) {
    CopyPayload(other.m_type, other.m_payload.data, static_cast<std::uint32_t>(other.m_size));
  } else {
    FreePayload();
  }
  return m_type;
}

// m_size stays 0 for the inline types; GetData derives their width from the tag instead.
void Variant::SetBool(bool value) {
  FreePayload();
  m_payload.byte = value ? 1 : 0;
  m_type = kBool;
}

void Variant::SetInt32(std::int32_t value) {
  FreePayload();
  m_payload.int32 = value;
  m_type = kInt32;
}

void Variant::SetDouble(double value) {
  FreePayload();
  m_payload.real = value;
  m_type = kDouble;
}

// The object itself is tested as well as its heap block, because GetData returns a pointer into
// the object for inline types. Addresses are compared as integers, since ordering pointers to
// unrelated objects is not specified.
bool Variant::Overlaps(const void* data) const {
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  if (at >= self && at < self + sizeof(*this)) {
    return true;
  }
  const auto payload = reinterpret_cast<std::uintptr_t>(m_payload.data);
  return OwnsPayload() && payload != 0 && at >= payload && at < payload + m_size;
}

// Returns the type actually stored, or kEmpty when the input is refused. The old value is gone by
// then, so a refused call leaves the value empty rather than unchanged.
std::int32_t Variant::SetValue(std::int32_t type, const void* data, std::uint32_t size) {
  if (data != nullptr && size != 0 && Overlaps(data)) {
    // The source is this value's own storage: copy it before it is freed.
    const std::vector<std::uint8_t> copy(static_cast<const std::uint8_t*>(data),
                                         static_cast<const std::uint8_t*>(data) + size);
    // The copy lies outside this value, so the nested call skips this branch and goes no deeper.
    return SetValue(type, copy.data(), size);
  }
  FreePayload();
  if (size != 0 && data == nullptr) {
    return kEmpty;
  }
  switch (type) {
    case kBool:
    case kInt32:
    case kInt64:
    case kFloat:
    case kDouble: {
      // Indexed by type, so the order must follow the type numbers 0 to 5. The size must match
      // exactly: an int32 given as 8 bytes is refused.
      static constexpr std::uint32_t kSizes[] = {0, 1, 4, 8, 4, 8};
      if (size != kSizes[type]) {
        return kEmpty;
      }
      std::memcpy(&m_payload, data, size);
      m_type = type;
      return type;
    }
    case kString: {
      const void* end = size != 0 ? std::memchr(data, 0, size) : nullptr;
      if (end == nullptr) {
        return kEmpty;
      }
      // The text ends at the first zero byte and what follows is dropped: the five bytes a, b, 0,
      // c, d give length 2 and a stored size of 3. Input with no zero byte was refused above.
      const auto length = static_cast<std::uint32_t>(static_cast<const char*>(end) - static_cast<const char*>(data));
      CopyPayload(kString, data, length + 1);
      return m_type;
    }
    case kBorrowedElements:
    case kBorrowedBlock:
    case kBytes:
      // Borrowed types arriving here are copied and stored as kBytes; only SetBorrowed keeps the
      // caller's pointer.
      CopyPayload(kBytes, data, size);
      return m_type;
    case kPackedList:
      CopyPayload(kPackedList, data, size);
      return m_type;
    default:
      return kEmpty;
  }
}

std::int32_t Variant::SetString(const char* text) {
  if (text == nullptr) {
    FreePayload();
    return kEmpty;
  }
  const std::size_t length = std::strlen(text);
  // The terminator is counted in a 32-bit size, so a length of 0xFFFFFFFF would wrap to 0 when one
  // is added.
  if (length >= 0xFFFFFFFFu) {
    throw Exception<std::bad_alloc>();
  }
  return SetValue(kString, text, static_cast<std::uint32_t>(length + 1));
}

std::int32_t Variant::SetData(const void* data, std::uint32_t size) { return SetValue(kBytes, data, size); }

// Keeps the pointer without copying or ever freeing it, so the memory must outlive this value and
// its copies. It must not lie in this value's own payload, which is released first.
std::int32_t Variant::SetBorrowed(std::int32_t type, const void* data, std::uint32_t size) {
  FreePayload();
  if ((type != kBorrowedElements && type != kBorrowedBlock) || (size != 0 && data == nullptr)) {
    return kEmpty;
  }
  m_payload.data = const_cast<void*>(data);
  m_size = size;
  m_type = type;
  return type;
}

// Works in two passes over the items: the first adds up the record sizes, the second writes the
// records into a single block of that size. Both passes must skip the same items, or the block and
// its contents would disagree.
template <class ITEM>
std::int32_t Variant::Pack(const ITEM* items, std::uint32_t count) {
  // Items that are this value itself are read from a copy, since this
  // value's payload goes first.
  for (std::uint32_t i = 0; i < count && items != nullptr; ++i) {
    if (&ItemAt(items, i) == this) {
      const Variant self(*this);
      Variant* copies = new Variant[count];
      for (std::uint32_t j = 0; j < count; ++j) {
        copies[j] = &ItemAt(items, j) == this ? self : ItemAt(items, j);
      }
      // None of the copies is this value, so the nested call finds no match and packs them
      // directly.
      const std::int32_t type = Pack(static_cast<const Variant*>(copies), count);
      delete[] copies;
      return type;
    }
  }
  FreePayload();
  // The tag is set early so that the returns below leave a valid empty list, with no block behind
  // it.
  m_type = kPackedList;
  if (count == 0 || items == nullptr) {
    return kPackedList;
  }
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = 0;
    const Variant& item = ItemAt(items, i);
    item.GetData(size);
    // An empty borrowed block gets no record, so the list can hold fewer items than count and
    // later ones move up. Other empty items still get a record consisting of a header alone.
    const bool emptyBorrowed = (item.m_type == kBorrowedElements || item.m_type == kBorrowedBlock) && size == 0;
    if (!emptyBorrowed) {
      total += std::uint64_t{size} + kHeader;
    }
  }
  // The sum is kept in 64 bits so that it can be compared before narrowing; the offsets and size
  // words below have only 32.
  if (total > 0xFFFFFFFFu) {
    throw Exception<std::bad_alloc>();
  }
  if (total == 0) {
    return kPackedList;
  }
  auto* list = static_cast<std::uint8_t*>(AllocateData(static_cast<std::uint32_t>(total)));
  if (list == nullptr) {
    m_type = kEmpty;
    return kEmpty;
  }
  std::uint32_t offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = 0;
    const Variant& item = ItemAt(items, i);
    const void* data = item.GetData(size);
    if ((item.m_type == kBorrowedElements || item.m_type == kBorrowedBlock) && size == 0) {
      continue;
    }
    // The first word holds the length of the whole record, header included, which is also the step
    // to the next one. An int32 item writes kHeader + 4.
    WriteWord(list + offset, size + kHeader);
    WriteWord(list + offset + 4, 0);
    // Borrowed items keep their own type number here, but SetValue turns those types into kBytes
    // when a record is unpacked.
    WriteWord(list + offset + 8, static_cast<std::uint32_t>(item.m_type));
    if (size != 0) {
      std::memcpy(list + offset + kHeader, data, size);
    }
    offset += size + kHeader;
  }
  m_payload.data = list;
  m_size = total;
  return kPackedList;
}

std::int32_t Variant::SetPackedList(const Variant* items, std::uint32_t count) { return Pack(items, count); }

std::int32_t Variant::SetPackedList(const Variant* const* items, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count && items != nullptr; ++i) {
    if (items[i] == nullptr) {
      // A missing item packs as an empty value.
      Variant* copies = new Variant[count];
      // Slots for null pointers stay as constructed, and Pack writes them as header-only records,
      // so a missing item still takes up a position.
      for (std::uint32_t j = 0; j < count; ++j) {
        if (items[j] != nullptr) copies[j] = *items[j];
      }
      const std::int32_t type = Pack(static_cast<const Variant*>(copies), count);
      delete[] copies;
      return type;
    }
  }
  return Pack(items, count);
}

std::uint32_t Variant::GetArrayCount() const {
  if (m_type != kPackedList) {
    return 0;
  }
  return CountPackedRecords(m_payload.data, static_cast<std::uint32_t>(m_size));
}

// Returns 0 on success and -1 when this is not a list, the index is past the end or the record
// cannot be unpacked. Records vary in length, so index 2 takes three steps from the start, and
// reading a whole list by index costs quadratic time.
std::int32_t Variant::GetArrayItem(std::uint32_t index, Variant& out) const {
  if (&out == this) {
    // Clearing out would free the very list being read, so the walk runs on a copy.
    const Variant copy(*this);
    return copy.GetArrayItem(index, out);
  }
  out.Clear();
  if (m_type != kPackedList) {
    return -1;
  }
  PackedListReader reader(m_payload.data, static_cast<std::uint32_t>(m_size));
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  for (std::uint32_t i = 0; i <= index; ++i) {
    if (!reader.Next(offset, length)) {
      return -1;
    }
  }
  return out.UnpackItem(PayloadData() + offset, length) == S_OK ? 0 : -1;
}

// A record that ReadPackedRecord refuses leaves this value untouched, whereas one that SetValue
// refuses leaves it empty.
PXRESULT Variant::Unpack(const void* data, std::uint32_t available) {
  PackedRecord record;
  if (ReadPackedRecord(data, available, record) != PackedRecordError::None) {
    return E_FAIL;
  }
  if (record.type == kEmpty) {
    FreePayload();
    return S_OK;
  }
  if (record.payloadSize == 0) {
    // Only a list may be empty here: ReadPackedRecord refuses the others.
    FreePayload();
    m_type = kPackedList;
    return S_OK;
  }
  return SetValue(static_cast<std::int32_t>(record.type), record.payload, record.payloadSize) != kEmpty ? S_OK
                                                                                                          : E_FAIL;
}

// Differs from Unpack in one case: a record reported as EmptyBlock succeeds and gives an empty
// value. An empty kBytes item in a list thus comes back as kEmpty, not as a failure.
PXRESULT Variant::UnpackItem(const void* data, std::uint32_t available) {
  const PXRESULT result = Unpack(data, available);
  if (result == S_OK) {
    return S_OK;
  }
  PackedRecord record;
  if (ReadPackedRecord(data, available, record) != PackedRecordError::EmptyBlock) {
    return result;
  }
  FreePayload();
  return S_OK;
}

bool Variant::GetBool() const {
  switch (m_type) {
    case kBool:
      return m_payload.byte != 0;
    case kInt32:
      return m_payload.int32 != 0;
    case kInt64:
      return m_payload.int64 != 0;
    case kFloat:
      return m_payload.single != 0;
    case kDouble:
      return m_payload.real != 0;
    case kBorrowedElements:
    case kBorrowedBlock:
      return m_payload.data != nullptr;
    case kBytes:
    case kPackedList:
      return m_size != 0;
    case kString:
      // The size counts the terminator, so "" has size 1 and is false, while "0" has size 2 and is
      // true.
      return m_size > 1;
    default:
      return false;
  }
}

std::int32_t Variant::GetInt32() const {
  switch (m_type) {
    case kBool:
      return m_payload.byte;
    case kInt32:
      return m_payload.int32;
    case kInt64:
      // Keeps the low half only: 0x100000005 gives 5.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(m_payload.int64));
    case kFloat:
      return RoundToInt32(static_cast<double>(m_payload.single));
    case kDouble:
      return RoundToInt32(m_payload.real);
    case kBorrowedElements:
    case kBorrowedBlock:
    case kBytes:
      return ReadBlock<std::int32_t>(m_payload.data, m_size);
    case kString:
      // A string yields its length, not the number it spells: "42" is stored with size 3 and gives
      // 2.
      return m_size != 0 ? static_cast<std::int32_t>(m_size - 1) : 0;
    default:
      return 0;
  }
}

std::int64_t Variant::GetInt64() const {
  switch (m_type) {
    case kBool:
      return m_payload.byte;
    case kInt32:
      return m_payload.int32;
    case kInt64:
      return m_payload.int64;
    case kFloat:
      return RoundToInt64(m_payload.single);
    case kDouble:
      return RoundToInt64(m_payload.real);
    case kBorrowedElements:
    case kBorrowedBlock:
    case kBytes:
      return ReadBlock<std::int64_t>(m_payload.data, m_size);
    case kString:
      return m_size != 0 ? static_cast<std::int64_t>(m_size - 1) : 0;
    default:
      return 0;
  }
}

float Variant::GetFloat() const {
  switch (m_type) {
    case kBool:
      return m_payload.byte;
    case kInt32:
      return static_cast<float>(m_payload.int32);
    case kInt64:
      return static_cast<float>(m_payload.int64);
    case kFloat:
      return m_payload.single;
    case kDouble:
      return Narrow(m_payload.real);
    case kBorrowedElements:
    case kBorrowedBlock:
    case kBytes:
    case kString:
      // Blocks are read as an integer and then converted, so four bytes that hold a float's bit
      // pattern do not give that float back.
      return static_cast<float>(GetInt32());
    default:
      return 0;
  }
}

double Variant::GetDouble() const {
  switch (m_type) {
    case kBool:
      return m_payload.byte;
    case kInt32:
      return m_payload.int32;
    case kInt64:
      return static_cast<double>(m_payload.int64);
    case kFloat:
      return m_payload.single;
    case kDouble:
      return m_payload.real;
    case kBorrowedElements:
    case kBorrowedBlock:
    case kBytes:
    case kString:
      // Goes through the 64-bit read, so a four-byte block gives 0 here although GetFloat uses its
      // contents.
      return static_cast<double>(GetInt64());
    default:
      return 0;
  }
}

// The pointer leads into this object or its payload and holds only until the value changes or is
// destroyed. For strings the size includes the terminator.
const void* Variant::GetData(std::uint32_t& size) const {
  switch (m_type) {
    case kBool:
      size = 1;
      return &m_payload;
    case kInt32:
    case kFloat:
      size = 4;
      return &m_payload;
    case kInt64:
    case kDouble:
      size = 8;
      return &m_payload;
    case kBorrowedElements:
    case kBorrowedBlock:
    case kBytes:
    case kString:
    case kPackedList:
      size = static_cast<std::uint32_t>(m_size);
      return m_payload.data;
    default:
      size = 0;
      return nullptr;
  }
}

const void* Variant::GetElements(std::uint32_t& count) const {
  switch (m_type) {
    case kBool:
    case kInt32:
    case kInt64:
    case kFloat:
    case kDouble:
      count = 1;
      return &m_payload;
    case kBorrowedElements:
    case kBytes:
    case kString:
      count = static_cast<std::uint32_t>(m_size);
      return m_payload.data;
    // Packed lists and kBorrowedBlock end up here and report no elements, though GetData does
    // return their bytes.
    default:
      count = 0;
      return nullptr;
  }
}

const char* Variant::GetString() const {
  return m_type == kString ? static_cast<const char*>(m_payload.data) : nullptr;
}

// Types must match first and nothing is converted, so a bool true differs from an int32 1.
// Floating values follow the usual rules: NaN differs from itself, and 0.0 equals -0.0.
bool Variant::operator==(const Variant& other) const {
  if (m_type != other.m_type) {
    return false;
  }
  switch (m_type) {
    case kEmpty:
      return true;
    case kBool:
      return m_payload.byte == other.m_payload.byte;
    case kInt32:
      return m_payload.int32 == other.m_payload.int32;
    case kInt64:
      return m_payload.int64 == other.m_payload.int64;
    case kFloat:
      return m_payload.single == other.m_payload.single;
    case kDouble:
      return m_payload.real == other.m_payload.real;
    case kBorrowedElements:
    case kBorrowedBlock:
      // Borrowed blocks are equal only when they refer to the same memory; equal contents at
      // different addresses do not count.
      return m_payload.data == other.m_payload.data && m_size == other.m_size;
    case kBytes:
    case kString:
    case kPackedList:
      // Equal sizes must be established before memcmp reads both blocks, and size 0 is settled
      // without it because the pointers may be null.
      return m_size == other.m_size &&
             (m_size == 0 || std::memcmp(m_payload.data, other.m_payload.data, m_size) == 0);
    default:
      return false;
  }
}

}  // namespace PX
