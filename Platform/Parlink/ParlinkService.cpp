/*
 * Answers client requests against the served devices and pushes device changes to the connected
 * clients. Receive decodes a message, lets Handle do the work, and sends the reply and any notice
 * under m_lock. Devices are called without that lock, so a Snapshot carries the device's report
 * count from before its values were read. OnValuesChanged raises the count and OnDeviceGone
 * removes the device, both under the lock, which is how Receive finds out that values went stale.
 * Functions ending in Locked need m_lock held, and since it is not recursive, nothing that takes
 * it may be called from them.
 */
#include "ParlinkService.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "DeviceParameters.h"
#include "Parlink.h"
#include "Utilities/Storage/PackedRecord.h"

namespace Parlink {

namespace {

PX::Variant Bool(bool value) {
  PX::Variant v;
  v.SetBool(value);
  return v;
}

// The argument at index, or an empty value when the message has fewer.
const PX::Variant& Argument(const Message& message, std::size_t index) {
  // Static, so that the returned reference outlives the call; the other branch refers into the
  // message and lasts only as long as it does.
  static const PX::Variant kNone;
  return index < message.arguments.size() ? message.arguments[index] : kNone;
}

// A device matches a filter of GUIDs (16 bytes each) when its class is one of
// them; an empty filter matches every device.
bool Matches(const PX::Variant& filter, const PX::DeviceInfo& info) {
  std::uint32_t size = 0;
  const auto* guids = static_cast<const std::uint8_t*>(filter.GetData(size));
  if (size == 0) {
    return true;
  }
  // Only whole GUIDs are compared: with 40 bytes, offsets 0 and 16 are tried and 32 is not, since
  // 48 exceeds 40.
  for (std::uint32_t offset = 0; offset + 16 <= size; offset += 16) {
    if (std::memcmp(guids + offset, info.deviceKey, 16) == 0) {
      return true;
    }
  }
  return false;
}

// Least bytes of a reply around a values list (kind, sequence, result, the
// list's header), and of one value record in it (its own header and the id's
// record), whatever the value: an answer is known not to fit from these.
constexpr std::size_t kMinReplyBytes = 4 * PX::kPackedHeaderSize + 12;
// The 4 is the int32 id; the 12 above is the three int32 payloads of kind, sequence and result.
// Collect adds the payload of each value itself.
constexpr std::size_t kMinValueRecordBytes = 2 * PX::kPackedHeaderSize + 4;

// Atomic because SetTestHook stores it without any lock while Receive may be loading it on another
// thread.
std::atomic<ParlinkService::TestHook> g_parlinkServiceTestHook{nullptr};

}  // namespace

ParlinkService::ParlinkService() = default;

// The devices are taken out under the lock but detached after it is released, because a device's
// callbacks take m_lock themselves. A report that arrives in between finds an empty list and sends
// nothing.
ParlinkService::~ParlinkService() {
  std::vector<Device> devices;
  {
    std::lock_guard hold(m_lock);
    devices.swap(m_devices);
    m_sender = nullptr;
  }
  for (Device& d : devices) d.device->SetListener(nullptr);
}

// Sends happen with m_lock held, so once this returns no call to the former sender is running or
// can start.
void ParlinkService::SetSender(ParlinkSender* sender) {
  std::lock_guard hold(m_lock);
  m_sender = sender;
}

std::string ParlinkService::AddDevice(std::shared_ptr<ParlinkDevice> device) {
  std::string id;
  {
    std::lock_guard hold(m_lock);
    // The number only grows, so an id is not given out again after its device was removed.
    id = "SIM:TESSARO:" + std::to_string(m_nextDevice++);
    Device entry{id, PX::Variant(), device, 0, {}};
    entry.idValue.SetString(id.c_str());
    m_devices.push_back(entry);
  }
  // The listener is set after the entry is in the list, since OnValuesChanged ignores a device it
  // does not find there, and outside the lock, since the callbacks take it.
  device->SetListener(this);
  return id;
}

// Copies the pointer under the lock and leaves the work to OnDeviceGone, which takes the lock
// itself. The copy keeps the device alive while its entry is erased. An unknown id does nothing.
void ParlinkService::RemoveDevice(const std::string& id) {
  std::shared_ptr<ParlinkDevice> device;
  {
    std::lock_guard hold(m_lock);
    for (const Device& d : m_devices) {
      if (d.id == id) device = d.device;
    }
  }
  if (device != nullptr) {
    OnDeviceGone(*device);
  }
}

ClientId ParlinkService::AddClient() {
  std::lock_guard hold(m_lock);
  const ClientId id = m_nextClient++;
  // Creates the empty entry that marks the client as known; without it a Connect is answered with
  // PLNK_E_NO_SERVICE and Receive sends no replies.
  m_clients[id];
  return id;
}

// A request of this client that is still being handled finishes, but Receive then finds no entry
// and sends nothing.
void ParlinkService::RemoveClient(ClientId client) {
  std::lock_guard hold(m_lock);
  m_clients.erase(client);
}

std::size_t ParlinkService::ConnectionCount(const std::string& id) {
  std::lock_guard hold(m_lock);
  std::size_t count = 0;
  // The map's count is 0 or 1 for an id, so the sum is the number of clients holding it.
  for (const auto& [_, c] : m_clients) count += c.connected.count(id);
  return count;
}

bool ParlinkService::HoldsConnections(ClientId client) {
  std::lock_guard hold(m_lock);
  auto it = m_clients.find(client);
  return it != m_clients.end() && !it->second.connected.empty();
}

void ParlinkService::SendRaw(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard hold(m_lock);
  for (const auto& [client, _] : m_clients) SendLocked(client, bytes);
}

void ParlinkService::SetTestHook(TestHook hook) { g_parlinkServiceTestHook = hook; }

// An empty message is EncodeMessage's sign of failure and is not sent. The message is taken by
// value so that it can be moved on to the sender.
void ParlinkService::SendLocked(ClientId client, std::vector<std::uint8_t> message) {
  if (m_sender != nullptr && !message.empty()) {
    m_sender->Send(client, std::move(message));
  }
}

// Handles one request from decoding to sending. The result only says whether the message was
// readable: a refused request still returns true, with the refusal in its reply.
bool ParlinkService::Receive(ClientId client, const void* data, std::size_t size) {
  Message request;
  if (!DecodeMessage(data, size, request)) {
    return false;
  }
  bool notice = false;
  PX::ParamValues noticeValues;
  std::optional<Snapshot> snapshot;
  // Called without the lock, because Handle takes it for short stretches and calls devices in
  // between.
  const Answer answer = Handle(client, request, notice, noticeValues, snapshot);

  const PX::Variant result = Int32Value(answer.result);
  std::vector<std::uint8_t> reply =
      answer.output.has_value() ? EncodeMessage(MessageKind::Reply, request.sequence, {&result, &*answer.output})
                                : EncodeMessage(MessageKind::Reply, request.sequence, {&result});
  if (reply.empty()) {
    // The answer does not fit in a message.
    const PX::Variant tooLarge = Int32Value(PLNK_E_DEVICE_FAILED);
    reply = EncodeMessage(MessageKind::Reply, request.sequence, {&tooLarge});
  }
  // Held until both reply and notice are handed over, so that no report or removal can come
  // between the check of the snapshot and the sending.
  std::lock_guard hold(m_lock);
  auto it = m_clients.find(client);
  if (it == m_clients.end()) {
    return true;
  }
  if (snapshot.has_value()) {
    // The values were read without the lock. A device removed or gone
    // since has dropped its connections and told them "absent": the request
    // is answered as one to a device gone, and nothing more is sent. A value
    // that the device reported anew since it was read has reached the client
    // already, newer than this one, when the client held the device.
    const auto served = std::find_if(m_devices.begin(), m_devices.end(), [&](const Device& d) {
      // A device that was removed and added again has a new id, so it does not match although the
      // pointer is the same.
      return d.id == snapshot->id && d.device == snapshot->device;
    });
    // Only a Connect needs the connection to be still there; a request for values is served to
    // clients that are not connected too. A Disconnect handled meanwhile also ends up here.
    if (served == m_devices.end() || (snapshot->connects && it->second.connected.count(snapshot->id) == 0)) {
      const PX::Variant unknown = Int32Value(PLNK_E_UNKNOWN_DEVICE);
      reply = EncodeMessage(MessageKind::Reply, request.sequence, {&unknown});
      notice = false;
    } else if (notice) {
      DropOlderLocked(*served, it->second, snapshot->reports, noticeValues);
      // When newer reports have replaced all the values read, an empty notice would tell the
      // client nothing, so none is sent.
      notice = noticeValues.GetArrayCount() != 0;
    }
  }
  // The reply goes first, so that a client knows the result of its request before the values that
  // follow from it.
  SendLocked(client, std::move(reply));
  // Loaded once into a local, so that a hook cleared by another thread cannot become null between
  // the test and the call.
  if (const TestHook hook = g_parlinkServiceTestHook.load()) hook(TestPoint::kReplySent, client, request.kind);
  if (notice) {
    // Argument 0 is the device id that the client sent, repeated so that it can tell whose values
    // these are.
    SendLocked(client, EncodeMessage(MessageKind::Values, 0, {&Argument(request, 0), &noticeValues}));
  }
  return true;
}

// Sets id only on a match. The shared pointer returned keeps the device usable after the lock is
// released, even if it is removed at that moment.
std::shared_ptr<ParlinkDevice> ParlinkService::Find(const Message& request, std::string& id) {
  const char* text = Argument(request, 0).GetString();
  if (text == nullptr) {
    return nullptr;
  }
  std::lock_guard hold(m_lock);
  for (const Device& d : m_devices) {
    if (d.id == text) {
      id = d.id;
      return d.device;
    }
  }
  return nullptr;
}

ParlinkService::Answer ParlinkService::FindDevices(const Message& request, bool remote) {
  const PX::Variant& filter = Argument(request, 0);
  std::uint32_t filterSize = 0;
  filter.GetData(filterSize);
  // A filter of 32 bytes is two GUIDs and passes; one of 20 bytes is refused.
  if ((filter.GetType() != PX::Variant::kEmpty && filter.GetType() != PX::Variant::kBytes) || filterSize % 16 != 0) {
    return {PLNK_E_INVALID_ARGUMENT};
  }
  std::vector<Device> devices;
  {
    std::lock_guard hold(m_lock);
    // Works on a copy, so that GetInfo is called without the lock and the devices stay alive
    // meanwhile.
    devices = m_devices;
  }
  std::vector<PX::Variant> ids;
  for (const Device& d : devices) {
    PX::DeviceInfo info{};
    // A device that cannot give its info is left out of the answer and does not fail the search.
    if (d.device->GetInfo(info) == 0 && Matches(filter, info)) {
      ids.push_back(d.idValue);
    }
  }
  PX::Variant list;
  list.SetPackedList(ids.data(), static_cast<std::uint32_t>(ids.size()));
  // A remote search that finds nothing answers 1, a local one 0; both carry the list, even when
  // empty.
  return {remote && ids.empty() ? 1 : 0, list};
}

// Reads the selected values one at a time and packs them at the end. It returns 0 or the first
// failure, and on failure values stays the empty list set at the start. An id selected twice is
// read and listed twice.
std::int32_t ParlinkService::Collect(ParlinkDevice& device, const PX::Variant& selection, bool ranges,
                                     PX::ParamValues& values) {
  values.SetPackedList(static_cast<const PX::Variant*>(nullptr), 0);
  if (selection.GetType() != PX::Variant::kPackedList && selection.GetType() != PX::Variant::kEmpty) {
    return PLNK_E_INVALID_ARGUMENT;
  }
  std::vector<PX::ParamValue> found;
  // The answer's least size so far: once it cannot fit in a message, the
  // rest of the work is not done.
  std::size_t least = kMinReplyBytes;
  // Returns 0 to go on and anything else to stop the whole collection.
  const auto add = [&](const PX::ParamDescriptor& descriptor) {
    PX::ParamValue v{descriptor, PX::Variant()};
    const std::int32_t result = device.GetValue(descriptor, v.value);
    if (result == 0) {
      std::uint32_t payload = 0;
      v.value.GetData(payload);
      least += kMinValueRecordBytes + payload;
      // Checked before the value is stored, which bounds the memory one request can take. If two
      // values of 40000 bytes are selected, the second takes the sum past 65536 and the work ends
      // there.
      if (least > kMaxMessageSize) return PLNK_E_DEVICE_FAILED;
      found.push_back(v);
    }
    // A parameter that the device does not know is skipped, so that one such id does not cost the
    // client the other values.
    return result == PLNK_E_UNKNOWN_PARAMETER ? 0 : result;
  };
  const std::uint32_t count = selection.GetArrayCount();
  const std::vector<std::int32_t> ids = ranges ? device.GetIds() : std::vector<std::int32_t>();
  // Only the list that fits the request is built from the selection; the other gets an empty value
  // and is not read.
  const PX::ParamRanges rangeList(ranges ? selection : PX::Variant());
  const PX::ParamDescriptors descriptorList(ranges ? PX::Variant() : selection);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ranges) {
      PX::ParamRange range;
      if (rangeList.GetRange(i, range) != 0) {
        return PLNK_E_INVALID_ARGUMENT;
      }
      // Walks the device's ids and not the numbers of the range, so a huge range costs no more
      // than a small one.
      for (std::int32_t id : ids) {
        // The difference is taken in 64 bits, as 2147483647 minus -1 would overflow 32. With first
        // 10 and count 3, the ids 10 to 12 give steps 0 to 2 and match; 13 gives 3 and does not.
        const std::int64_t step = std::int64_t{id} - range.first;
        if (step >= 0 && step < range.count) {
          if (const std::int32_t failure = add(PX::ParamDescriptor(id))) return failure;
        }
      }
    } else {
      PX::ParamDescriptor descriptor;
      if (descriptorList.GetDescriptor(i, descriptor.id, descriptor.qualifier) != 0) {
        return PLNK_E_INVALID_ARGUMENT;
      }
      if (const std::int32_t failure = add(descriptor)) return failure;
    }
  }
  if (!found.empty()) {
    values.SetFromArray(found.data(), static_cast<std::uint32_t>(found.size()));
  }
  return 0;
}

bool ParlinkService::ReportsLocked(const std::string& id, const std::shared_ptr<ParlinkDevice>& device,
                                   std::uint64_t& reports) {
  for (const Device& d : m_devices) {
    if (d.id == id && d.device == device) {
      reports = d.reports;
      return true;
    }
  }
  return false;
}

void ParlinkService::DropOlderLocked(const Device& device, const Client& client, std::uint64_t reports,
                                     PX::ParamValues& values) {
  const auto held = client.connected.find(device.id);
  // With equal counts nothing was reported since the read. A client without a connection heard no
  // reports, so nothing it gets can be older than what it has.
  if (device.reports == reports || held == client.connected.end()) return;
  // The reports that the client heard, and that came after the values were read.
  const std::uint64_t since = std::max(reports, held->second);
  std::vector<PX::ParamValue> kept;
  bool dropped = false;
  for (std::uint32_t i = 0; i < values.GetArrayCount(); ++i) {
    PX::ParamValue v;
    if (values.GetParamValue(i, v.value, v.descriptor.id, v.descriptor.qualifier) != 0) continue;
    const auto changed = device.changedAt.find(v.descriptor.id);
    if (changed != device.changedAt.end() && changed->second > since) {
      dropped = true;
    } else {
      kept.push_back(std::move(v));
    }
  }
  if (!dropped) return;
  if (kept.empty()) {
    values.SetPackedList(static_cast<const PX::Variant*>(nullptr), 0);
  } else {
    values.SetFromArray(kept.data(), static_cast<std::uint32_t>(kept.size()));
  }
}

ParlinkService::Answer ParlinkService::Handle(ClientId client, const Message& request, bool& notice,
                                              PX::ParamValues& noticeValues, std::optional<Snapshot>& snapshot) {
  // The searches name no device, so they are answered before argument 0 is looked up as a device
  // id.
  switch (request.kind) {
    case MessageKind::FindDevices:
      return FindDevices(request, false);
    case MessageKind::FindRemoteDevices:
      return FindDevices(request, true);
    default:
      break;
  }
  std::string id;
  const std::shared_ptr<ParlinkDevice> device = Find(request, id);
  if (device == nullptr) {
    // Find returns null for both cases; the argument's type tells an id that is not served from an
    // argument that is no id.
    return {Argument(request, 0).GetType() == PX::Variant::kString ? PLNK_E_UNKNOWN_DEVICE : PLNK_E_INVALID_ARGUMENT};
  }
  const PX::Variant& argument = Argument(request, 1);
  switch (request.kind) {
    case MessageKind::Connect: {
      if (const std::int32_t refused = device->Connect()) {
        return {refused};
      }
      {
        // The device was looked up, and connected, without the lock: one
        // removed meanwhile has told its clients already, and is not held.
        std::lock_guard hold(m_lock);
        const auto served = std::find_if(m_devices.begin(), m_devices.end(),
                                         [&](const Device& d) { return d.id == id && d.device == device; });
        if (served == m_devices.end()) {
          return {PLNK_E_UNKNOWN_DEVICE};
        }
        auto it = m_clients.find(client);
        if (it == m_clients.end()) {
          return {PLNK_E_NO_SERVICE};
        }
        // A client that holds the device already heard every report since
        // its first Connect.
        it->second.connected.emplace(id, served->reports);
        // The count is taken in the same locked step as the connection and before the presence is
        // read. A later report therefore both reaches the client and has a higher number, which
        // DropOlderLocked relies on.
        snapshot = Snapshot{id, device, served->reports, true};
      }
      PX::Variant present;
      if (device->GetValue(PX::ParamDescriptor(kHardwareAttachedId), present) != 0) {
        // A presence that cannot be read is told as absent, so the notice has a value either way.
        present = Bool(false);
      }
      noticeValues.SetSingle(PX::ParamDescriptor(kHardwareAttachedId), present);
      notice = true;
      return {0};
    }
    case MessageKind::Disconnect:
    case MessageKind::IsConnected: {
      std::lock_guard hold(m_lock);
      auto it = m_clients.find(client);
      const bool connected = it != m_clients.end() && it->second.connected.count(id) != 0;
      if (request.kind == MessageKind::IsConnected) {
        // Here 1 means not connected; it is an answer, not a failure.
        return {connected ? 0 : 1};
      }
      if (!connected) {
        return {PLNK_E_NOT_CONNECTED};
      }
      // Only the service's record goes; the device itself is not called.
      it->second.connected.erase(id);
      return {0};
    }
    case MessageKind::GetDeviceInfo: {
      PX::DeviceInfo info{};
      const std::int32_t result = device->GetInfo(info);
      PX::Variant bytes;
      bytes.SetData(&info, sizeof(info));
      return result == 0 ? Answer{result, bytes} : Answer{result};
    }
    case MessageKind::GetValue: {
      PX::ParamDescriptor descriptor;
      if (argument.GetArrayCount() != 1 ||
          PX::ParamDescriptors(argument).GetDescriptor(0, descriptor.id, descriptor.qualifier) != 0) {
        return {PLNK_E_INVALID_ARGUMENT};
      }
      PX::Variant value;
      const std::int32_t result = device->GetValue(descriptor, value);
      return result == 0 ? Answer{result, value} : Answer{result};
    }
    case MessageKind::GetValues:
    case MessageKind::GetRanges: {
      PX::ParamValues values;
      const std::int32_t result = Collect(*device, argument, request.kind == MessageKind::GetRanges, values);
      return result == 0 ? Answer{result, values} : Answer{result};
    }
    case MessageKind::RequestValues:
    case MessageKind::RequestRanges: {
      if (const std::int32_t refused = device->Request()) {
        return {refused};
      }
      std::uint64_t reports = 0;
      {
        std::lock_guard hold(m_lock);
        // The count must be read before Collect: a report that comes during the reading then
        // counts as newer than the values read.
        if (!ReportsLocked(id, device, reports)) return {PLNK_E_UNKNOWN_DEVICE};
      }
      const std::int32_t result =
          Collect(*device, argument, request.kind == MessageKind::RequestRanges, noticeValues);
      notice = result == 0 && noticeValues.GetSize() != 0;
      if (notice) snapshot = Snapshot{id, device, reports, false};
      // The reply carries the result alone; the values travel in the notice that Receive sends
      // after it.
      return {result};
    }
    case MessageKind::SetValues: {
      const PX::ParamValues list(argument);
      const std::uint32_t count = list.GetArrayCount();
      if (argument.GetType() != PX::Variant::kPackedList || count == 0) {
        return {PLNK_E_INVALID_ARGUMENT};
      }
      // All records are unpacked before the device is called, so a bad one at the end refuses the
      // request with nothing set.
      std::vector<PX::ParamValue> values(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        PX::ParamValue& v = values[i];
        if (list.GetParamValue(i, v.value, v.descriptor.id, v.descriptor.qualifier) != 0) {
          return {PLNK_E_INVALID_ARGUMENT};
        }
      }
      return {device->SetValues(values)};
    }
    // DecodeMessage lets unknown kinds through, and they are refused here, as are Reply and Values
    // when a client sends them.
    default:
      return {PLNK_E_INVALID_ARGUMENT};
  }
}

// Numbers each report of a device and passes it on to the clients that hold the device. The ids
// are unpacked before the lock is taken, which keeps the locked part short.
void ParlinkService::OnValuesChanged(ParlinkDevice& device, const PX::ParamValues& values) {
  std::vector<std::int32_t> ids;
  for (std::uint32_t i = 0; i < values.GetArrayCount(); ++i) {
    PX::Variant value, qualifier;
    std::int32_t id = 0;
    if (values.GetParamValue(i, value, id, qualifier) == 0) ids.push_back(id);
  }
  std::lock_guard hold(m_lock);
  for (Device& d : m_devices) {
    if (d.device.get() != &device) continue;
    // Counted even when no client is connected, since a value may be in the middle of being read.
    // If the first report has ids 4 and 7 and the second only 7, changedAt ends as 1 for 4 and 2
    // for 7.
    ++d.reports;
    for (const std::int32_t id : ids) d.changedAt[id] = d.reports;
    // Encoded once per device entry; each client gets its own copy, as SendLocked takes the
    // message by value.
    const std::vector<std::uint8_t> notice = EncodeMessage(MessageKind::Values, 0, {&d.idValue, &values});
    for (const auto& [client, c] : m_clients) {
      if (c.connected.count(d.id) != 0) SendLocked(client, notice);
    }
  }
}

// Withdraws a device, whether it vanished or RemoveDevice was called. The device is asked for its
// ids before the lock is taken. A second call for the same entry finds nothing and sends nothing.
void ParlinkService::OnDeviceGone(ParlinkDevice& device) {
  // Absent, and a device that has a streaming state streams nothing.
  std::vector<PX::ParamValue> last = {{PX::ParamDescriptor(kHardwareAttachedId), Bool(false)}};
  const std::vector<std::int32_t> ids = device.GetIds();
  if (std::find(ids.begin(), ids.end(), kStreamingId) != ids.end()) {
    last.push_back({PX::ParamDescriptor(kStreamingId), Bool(false)});
  }
  PX::ParamValues absent;
  absent.SetFromArray(last.data(), static_cast<std::uint32_t>(last.size()));
  std::shared_ptr<ParlinkDevice> gone;
  {
    std::lock_guard hold(m_lock);
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
      if (it->device.get() != &device) continue;
      const std::vector<std::uint8_t> notice = EncodeMessage(MessageKind::Values, 0, {&it->idValue, &absent});
      for (auto& [client, c] : m_clients) {
        // Erasing tests and ends the connection in one step, so each holder is told once. A
        // Connect still under way for this client then finds its connection gone in Receive.
        if (c.connected.erase(it->id) != 0) SendLocked(client, notice);
      }
      // Keeps the device alive past the erase, so that its listener can be cleared after the lock
      // is released.
      gone = it->device;
      m_devices.erase(it);
      // The erase invalidates the iterator, so the loop must end here.
      break;
    }
  }
  if (gone != nullptr) {
    gone->SetListener(nullptr);
  }
}

}  // namespace Parlink
