/*
 * Checks and walks lists of length-prefixed records held in memory that may be malformed. The
 * length check comes first and the full check builds on it, so later reads stay within the bytes
 * available. PackedListReader applies either check at its current offset and advances by the
 * accepted length. Its first error sticks: the offset stays at the bad record and further calls
 * return false.
 */
#include "Utilities/Storage/PackedRecord.h"

#include <cstring>

#include "Utilities/Storage/Variant.h"

namespace PX {

// The header spells the last type code as a plain number; this stops the build if Variant's
// numbering moves away from it.
static_assert(kLastPackedType == Variant::kPackedList);

namespace {

// Assembled byte by byte because records have no alignment; the host's byte order does not matter.
// Bytes 10 01 00 00 (hex) give 0x110, 272.
std::uint32_t ReadWord(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// Payload size of the fixed-size types, 0 for the others.
std::uint32_t NumberSize(std::uint32_t type) {
  switch (type) {
    case Variant::kBool:
      return 1;
    case Variant::kInt32:
    case Variant::kFloat:
      return 4;
    case Variant::kInt64:
    case Variant::kDouble:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

const char* DescribePackedRecordError(PackedRecordError error) {
  switch (error) {
    case PackedRecordError::None:
      return "no error";
    case PackedRecordError::TruncatedHeader:
      return "record header cut off by the end of the list";
    case PackedRecordError::LengthBelowHeader:
      return "record length below the 12 bytes of its header";
    case PackedRecordError::LengthPastEnd:
      return "record length runs past the end of the list";
    case PackedRecordError::ReservedNotZero:
      return "record reserved word is not 0";
    case PackedRecordError::UnknownType:
      return "record type is not a value type";
    case PackedRecordError::PayloadOnEmptyValue:
      return "record of an empty value carries a payload";
    case PackedRecordError::NumberSizeMismatch:
      return "record payload size does not match its number type";
    case PackedRecordError::StringWithoutTerminator:
      return "record string payload has no terminating zero";
    case PackedRecordError::EmptyBlock:
      return "record of a block type carries no bytes";
  }
  return "unknown error";
}

PackedRecordError ReadPackedRecordLength(const void* data, std::uint32_t available, std::uint32_t& length) {
  length = 0;
  if (data == nullptr || available < kPackedHeaderSize) {
    return PackedRecordError::TruncatedHeader;
  }
  const std::uint32_t value = ReadWord(static_cast<const std::uint8_t*>(data));
  if (value < kPackedHeaderSize) {
    return PackedRecordError::LengthBelowHeader;
  }
  if (value > available) {
    return PackedRecordError::LengthPastEnd;
  }
  // An accepted length is at least 12, so a walk always advances, and at most available, so it
  // never passes the end.
  length = value;
  return PackedRecordError::None;
}

PackedRecordError ReadPackedRecord(const void* data, std::uint32_t available, PackedRecord& record) {
  record = PackedRecord{};
  std::uint32_t length = 0;
  const PackedRecordError error = ReadPackedRecordLength(data, available, length);
  if (error != PackedRecordError::None) {
    return error;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (ReadWord(bytes + 4) != 0) {
    return PackedRecordError::ReservedNotZero;
  }
  const std::uint32_t type = ReadWord(bytes + 8);
  if (type > kLastPackedType) {
    return PackedRecordError::UnknownType;
  }
  // Cannot wrap, since the length check has ensured at least 12. A length of 16 leaves 4 payload
  // bytes.
  const std::uint32_t payloadSize = length - kPackedHeaderSize;
  const std::uint8_t* payload = bytes + kPackedHeaderSize;
  if (type == Variant::kEmpty && payloadSize != 0) {
    return PackedRecordError::PayloadOnEmptyValue;
  }
  if (const std::uint32_t size = NumberSize(type); size != 0 && payloadSize != size) {
    return PackedRecordError::NumberSizeMismatch;
  }
  // An empty payload fails here too, since memchr over zero bytes finds nothing; bytes after the
  // first zero are accepted.
  if (type == Variant::kString && std::memchr(payload, 0, payloadSize) == nullptr) {
    return PackedRecordError::StringWithoutTerminator;
  }
  if (type >= Variant::kBorrowedElements && type <= Variant::kBytes && payloadSize == 0) {
    return PackedRecordError::EmptyBlock;
  }
  // Filled only once every check has passed; on an error the caller is left with the default
  // record.
  record.length = length;
  record.type = type;
  record.payload = payloadSize != 0 ? payload : nullptr;
  record.payloadSize = payloadSize;
  return PackedRecordError::None;
}

bool PackedListReader::Next(std::uint32_t& offset, std::uint32_t& length) {
  offset = m_offset;
  length = 0;
  if (m_error != PackedRecordError::None || m_offset >= m_size) {
    return false;
  }
  // With 30 bytes and a first record of 16, 14 remain; a second length of 16 gives LengthPastEnd
  // and the offset stays 16.
  m_error = ReadPackedRecordLength(m_list + m_offset, m_size - m_offset, length);
  if (m_error != PackedRecordError::None) {
    return false;
  }
  m_offset += length;
  return true;
}

bool PackedListReader::Next(PackedRecord& record) {
  record = PackedRecord{};
  if (m_error != PackedRecordError::None || m_offset >= m_size) {
    return false;
  }
  m_error = ReadPackedRecord(m_list + m_offset, m_size - m_offset, record);
  if (m_error != PackedRecordError::None) {
    return false;
  }
  m_offset += record.length;
  return true;
}

// Uses the length-only walk, so records with a bad type or payload count too; a null list gives 0.
std::uint32_t CountPackedRecords(const void* list, std::uint32_t size) {
  PackedListReader reader(list, size);
  std::uint32_t count = 0;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  while (reader.Next(offset, length)) {
    ++count;
  }
  return count;
}

}  // namespace PX
