// The messages between libParlink.so and the device service.
//
// One message is one datagram of a SOCK_SEQPACKET Unix-domain socket, at
// most kMaxMessageSize bytes, and its bytes are one packed value list
// (PackedRecord.h):
//
//   [int32 kind][int32 sequence][argument]...
//
// A request carries a sequence number of the client's choice; its reply
// (kind Reply) carries the same number, then the int32 result, then the
// outputs. A notice (kind Values) has sequence 0 and carries a device id and
// a ParamValues list. Arguments by kind:
//
//   kind               arguments                         reply outputs
//   FindDevices        filter (bytes: 16 per GUID)       device ids (list)
//   FindRemoteDevices  filter                            device ids (list)
//   Connect            device                            -
//   Disconnect         device                            -
//   IsConnected        device                            -
//   GetDeviceInfo      device                            info (bytes, 256)
//   GetValue           device, ParamDescriptors (one)    value
//   GetValues          device, ParamDescriptors          ParamValues
//   GetRanges          device, ParamRanges               ParamValues
//   RequestValues      device, ParamDescriptors          - (then a Values notice)
//   RequestRanges      device, ParamRanges               - (then a Values notice)
//   SetValues          device, ParamValues               -
//
// Messages come from another process: DecodeMessage checks every record
// (the foundation's checked reader) and reads nested lists as bytes, never
// recursing into them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "Utilities/Storage/Variant.h"

namespace Parlink {

inline constexpr std::size_t kMaxMessageSize = 64 * 1024;
// Arguments a message may carry after its kind and sequence.
inline constexpr std::size_t kMaxArguments = 4;

enum class MessageKind : std::int32_t {
  FindDevices = 1,
  FindRemoteDevices = 2,
  Connect = 3,
  Disconnect = 4,
  IsConnected = 5,
  GetDeviceInfo = 6,
  GetValue = 7,
  GetValues = 8,
  GetRanges = 9,
  RequestValues = 10,
  RequestRanges = 11,
  SetValues = 12,
  Reply = 100,
  Values = 101,
};

struct Message {
  MessageKind kind = MessageKind::Reply;
  std::int32_t sequence = 0;
  std::vector<PX::Variant> arguments;
};

// The bytes of a message; empty when they would exceed kMaxMessageSize.
std::vector<std::uint8_t> EncodeMessage(MessageKind kind, std::int32_t sequence,
                                        std::initializer_list<const PX::Variant*> arguments);

// A message from bytes: false when they are not a sound list that starts with
// two int32 records and holds at most kMaxArguments arguments after them.
// The kind is not checked against the known ones.
bool DecodeMessage(const void* data, std::size_t size, Message& message);

// The socket address of a service address: a name that starts with '@' is
// an abstract socket, any other a file path. False when it is empty or too
// long.
bool MakeSocketAddress(const std::string& name, sockaddr_un& address, socklen_t& length);

// An int32 Variant.
PX::Variant Int32Value(std::int32_t value);

}  // namespace Parlink
