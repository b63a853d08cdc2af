// Messages that a client sends to the device service: any bytes, taken as a
// whole message and, behind a sound kind and sequence, as its arguments.
//
// Checks: nothing is read outside the input (the sanitizers), the service
// answers every readable message with exactly one reply that carries its
// sequence number and a result, everything else it sends is a sound notice,
// and the device's values stay within what it accepts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "MemoryDevice.h"
#include "ParlinkService.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Collector : Parlink::ParlinkSender {
  std::vector<std::vector<std::uint8_t>> sent;
  void Send(Parlink::ClientId, std::vector<std::uint8_t> message) override { sent.push_back(std::move(message)); }
};

struct Machine {
  Parlink::ParlinkService service;
  std::shared_ptr<Parlink::MemoryDevice> device = std::make_shared<Parlink::MemoryDevice>(
      GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}});
  Collector collector;
  Parlink::ClientId client = 0;

  Machine() {
    service.SetSender(&collector);
    service.AddDevice(device);
    client = service.AddClient();
  }
};

void Send(Machine& machine, const std::uint8_t* data, std::size_t size) {
  machine.collector.sent.clear();
  Parlink::Message request;
  const bool readable = Parlink::DecodeMessage(data, size, request);
  Check(machine.service.Receive(machine.client, data, size) == readable);
  if (!readable) {
    Check(machine.collector.sent.empty());
    return;
  }
  // One reply with the request's number; every other message is a notice
  // (of the change the request made, or the answer to a request for values).
  int replies = 0;
  for (const std::vector<std::uint8_t>& sent : machine.collector.sent) {
    Parlink::Message message;
    Check(Parlink::DecodeMessage(sent.data(), sent.size(), message));
    if (message.kind == Parlink::MessageKind::Values) {
      Check(message.sequence == 0 && message.arguments.size() == 2);
      continue;
    }
    Check(message.kind == Parlink::MessageKind::Reply && message.sequence == request.sequence);
    Check(!message.arguments.empty() && message.arguments[0].GetType() == PX::Variant::kInt32);
    ++replies;
  }
  Check(replies == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Parlink::kMaxMessageSize) return 0;
  static Machine machine;
  Send(machine, data, size);

  // The same bytes as the arguments of a message of the kind named by the
  // first byte; the rest are records (or not).
  if (size >= 1) {
    const PX::Variant kind = Parlink::Int32Value(data[0] % 14);
    const PX::Variant sequence = Parlink::Int32Value(7);
    const PX::Variant* header[2] = {&kind, &sequence};
    PX::Variant list;
    list.SetPackedList(header, 2);
    std::uint32_t headerSize = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(list.GetData(headerSize));
    std::vector<std::uint8_t> message(bytes, bytes + headerSize);
    message.insert(message.end(), data + 1, data + size);
    if (message.size() <= Parlink::kMaxMessageSize) Send(machine, message.data(), message.size());
  }

  PX::Variant frames;
  Check(machine.device->GetValue(PX::ParamDescriptor(2), frames) == 0);
  Check(frames.GetInt32() >= 64 && frames.GetInt32() <= 4096 && frames.GetInt32() % 32 == 0);
  return 0;
}
