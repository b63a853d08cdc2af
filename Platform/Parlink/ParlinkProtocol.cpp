/*
 * Builds socket addresses and turns messages into packed value lists and back. EncodeMessage and
 * DecodeMessage share one layout, kind and sequence first and then up to four arguments, and both
 * refuse more than kMaxMessageSize bytes. EncodeMessage reports failure as an empty vector,
 * DecodeMessage as false.
 */
#include "ParlinkProtocol.h"

#include <cstddef>
#include <cstring>

#include "Utilities/Storage/PackedRecord.h"

namespace Parlink {

bool MakeSocketAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The name must be shorter than sun_path, which leaves room for the terminator of a file path.
  if (name.empty() || name.size() >= sizeof(address.sun_path)) {
    return false;
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool abstract = name[0] == '@';
  if (abstract) {
    address.sun_path[0] = 0;  // no file, and no terminator: the name is the bytes
  }
  // An abstract name is delimited by this length alone: "@abc" counts 4 bytes after the offset,
  // while the path "/tmp" counts 5 with its terminator.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return true;
}

PX::Variant Int32Value(std::int32_t value) {
  PX::Variant v;
  v.SetInt32(value);
  return v;
}

std::vector<std::uint8_t> EncodeMessage(MessageKind kind, std::int32_t sequence,
                                        std::initializer_list<const PX::Variant*> arguments) {
  const PX::Variant header[2] = {Int32Value(static_cast<std::int32_t>(kind)), Int32Value(sequence)};
  const PX::Variant* records[2 + kMaxArguments] = {&header[0], &header[1]};
  std::uint32_t count = 2;
  for (const PX::Variant* argument : arguments) {
    if (count == 2 + kMaxArguments) {
      return {};
    }
    records[count++] = argument;
  }
  PX::Variant list;
  list.SetPackedList(records, count);
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(list.GetData(size));
  if (bytes == nullptr || size > kMaxMessageSize) {
    return {};
  }
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

bool DecodeMessage(const void* data, std::size_t size, Message& message) {
  message = Message{};
  // The size is checked here, before it is narrowed to 32 bits for the reader.
  if (data == nullptr || size > kMaxMessageSize) {
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  PX::PackedListReader reader(bytes, static_cast<std::uint32_t>(size));
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  PX::Variant header[2];
  for (PX::Variant& word : header) {
    if (!reader.Next(offset, length) || word.UnpackItem(bytes + offset, length) != S_OK ||
        word.GetType() != PX::Variant::kInt32) {
      return false;
    }
  }
  message.kind = static_cast<MessageKind>(header[0].GetInt32());
  message.sequence = header[1].GetInt32();
  message.arguments.reserve(kMaxArguments);
  while (reader.Next(offset, length)) {
    if (message.arguments.size() == kMaxArguments) {
      return false;
    }
    if (message.arguments.emplace_back().UnpackItem(bytes + offset, length) != S_OK) {
      return false;
    }
  }
  // Next also returns false on a broken record, so the end counts only without an error and with
  // every byte consumed.
  return reader.GetError() == PX::PackedRecordError::None && reader.GetOffset() == size;
}

}  // namespace Parlink
