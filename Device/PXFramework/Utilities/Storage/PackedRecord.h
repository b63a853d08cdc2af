// The packed value record and the one checked reader of lists of them.
//
// A packed value list is a run of records without gaps; each record is one
// value in serialised form (all words little-endian, no alignment):
//
//   offset  width        field
//   0       u32          length: the whole record, payload + 12
//   4       u32          reserved, always 0
//   8       u32          type: the value's type code, 0 to 10 (see Variant.h)
//   12      length - 12  payload: 1 byte for a bool, 4 for an int32 or float,
//                        8 for an int64 or double, the bytes of a block, a
//                        UTF-8 text with its terminating zero, or a nested list
//
// Lists come from outside (the device service library, the registry), so
// nothing is read before it has been checked against the bytes actually
// there: the walk stops at a record whose length is below its header or runs
// past the list, and a record is read only when its header and payload are
// sound. Errors name the field at fault.
//
//   PX::PackedListReader reader(list, size);
//   PX::PackedRecord record;
//   while (reader.Next(record)) { ... record.type, record.payload ... }
//   if (reader.GetError() != PX::PackedRecordError::None) { /* malformed list */ }
#pragma once

#include <cstdint>

namespace PX {

inline constexpr std::uint32_t kPackedHeaderSize = 12;
// Type codes above this one are not defined.
inline constexpr std::uint32_t kLastPackedType = 10;

enum class PackedRecordError {
  None,
  TruncatedHeader,        // fewer than 12 bytes left for the header
  LengthBelowHeader,      // the length field is below 12
  LengthPastEnd,          // the length field runs past the bytes available
  ReservedNotZero,        // the reserved word is not 0
  UnknownType,            // the type field is above 10
  PayloadOnEmptyValue,    // a record of type 0 carries a payload
  NumberSizeMismatch,     // a bool, integer or floating payload of the wrong size
  StringWithoutTerminator, // a string payload without its terminating zero
  EmptyBlock              // a record of a block type (6, 7 or 8) without payload
};

// What is wrong, naming the field ("record length runs past the list").
const char* DescribePackedRecordError(PackedRecordError error);

// One record, as found in the list; payload points into the list.
struct PackedRecord {
  std::uint32_t length = 0;
  std::uint32_t type = 0;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payloadSize = 0;
};

// The length of the record at data, given available bytes from there:
// None when at least a header is there and its length lies within
// [12, available], else the error. Only the length is looked at.
PackedRecordError ReadPackedRecordLength(const void* data, std::uint32_t available, std::uint32_t& length);

// The record at data, fully checked: its length, the reserved word, the type,
// and a payload that fits the type (a number of exactly its size, a string
// with a zero inside it, no payload on an empty value, some payload on a
// block of types 6 to 8). The packer writes a 12-byte record for an empty
// owned block, so a reader of list items takes EmptyBlock as an empty value
// (Variant::UnpackItem); a list (type 10) may be empty and is checked
// when it is walked.
PackedRecordError ReadPackedRecord(const void* data, std::uint32_t available, PackedRecord& record);

// Walks the records of a list. Each step checks the record's length against
// the bytes left, so that a record that is too short or too long ends the
// walk (GetError tells why) instead of stalling or reading past the list.
// Next checks only the length; ReadPackedRecord at GetOffset checks the rest.
class PackedListReader {
 public:
  PackedListReader(const void* list, std::uint32_t size)
      : m_list(static_cast<const std::uint8_t*>(list)), m_size(list == nullptr ? 0 : size) {}

  // The next record's place: false at the end of the list or at a record
  // whose length does not fit.
  bool Next(std::uint32_t& offset, std::uint32_t& length);

  // The next record, fully checked (see ReadPackedRecord): false at the end of
  // the list or at the first malformed record.
  bool Next(PackedRecord& record);

  PackedRecordError GetError() const { return m_error; }
  // Offset of the record that Next looks at next.
  std::uint32_t GetOffset() const { return m_offset; }

 private:
  const std::uint8_t* m_list;
  std::uint32_t m_size;
  std::uint32_t m_offset = 0;
  PackedRecordError m_error = PackedRecordError::None;
};

// Number of records of a list whose lengths fit, up to the first that does not.
std::uint32_t CountPackedRecords(const void* list, std::uint32_t size);

}  // namespace PX
