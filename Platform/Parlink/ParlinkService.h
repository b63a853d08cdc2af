// The device service: the devices of this machine, and the clients that
// reach them through libParlink.so.
//
// The service runs inside every process that hosts the simulated machine
// (tessaro-sim, test fixtures). This class is its transport-free half: it
// takes each message that a client sent (Receive), answers it, and pushes
// every change of a device to the clients connected to it, through a
// ParlinkSender (the socket server, ParlinkSocketServer.h, or a test's).
//
//   Parlink::ParlinkService service;
//   auto device = std::make_shared<Parlink::MemoryDevice>(deviceKey, instanceKey);
//   service.AddDevice(device);                       // "SIM:TESSARO:0"
//   Parlink::ParlinkSocketServer server(service);
//   server.Start("@tessaro-parlink");                // clients can connect now
//
// Messages come from other processes: each is checked (ParlinkProtocol.h)
// and a client whose message cannot be read is dropped; a message that is
// readable but wrong is answered with PLNK_E_INVALID_ARGUMENT.
//
// Threads: every operation may be called from any thread. One lock guards
// the devices and clients; devices are called without it, and messages are
// handed to the sender under it, so that each client receives its replies
// and notices in the order the service made them. A client's connection is
// recorded only when its device is still served after the device's Connect
// returned, and is answered 0 only when it is still held once the device's
// presence was read for its first notice: a device removed (or gone) in
// either moment answers PLNK_E_UNKNOWN_DEVICE and sends no presence. Values
// asked for (RequestParamValues, RequestParamRanges) are read without the
// lock too, and answered the same way when their device went meanwhile. A
// value read (the presence among them) while the device reported a newer one
// is left out of what is sent, when the client was connected to hear the
// newer one: a client never hears a value after a newer one of the same id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ParlinkDevice.h"
#include "ParlinkProtocol.h"

namespace Parlink {

using ClientId = std::uint64_t;

// Carries the service's messages to its clients.
class ParlinkSender {
 public:
  virtual ~ParlinkSender() = default;
  // Queues one message for the client; must not block or call the service.
  virtual void Send(ClientId client, std::vector<std::uint8_t> message) = 0;
};

class ParlinkService : private ParlinkDeviceListener {
 public:
  ParlinkService();
  ~ParlinkService() override;
  ParlinkService(const ParlinkService&) = delete;
  ParlinkService& operator=(const ParlinkService&) = delete;

  // Where messages go; null drops them.
  void SetSender(ParlinkSender* sender);

  // Serves a device under a new id ("SIM:TESSARO:<n>"), which is returned.
  std::string AddDevice(std::shared_ptr<ParlinkDevice> device);
  // Stops serving it, as if it vanished: its connected clients hear -2 false
  // (and 9 false, not streaming, when the device has that value).
  void RemoveDevice(const std::string& id);

  ClientId AddClient();
  // Forgets the client and its connections.
  void RemoveClient(ClientId client);

  // One message from a client. False when it is no readable message (the
  // transport then drops the client).
  bool Receive(ClientId client, const void* data, std::size_t size);

  // Clients connected to the device now.
  std::size_t ConnectionCount(const std::string& id);
  // Whether the client is connected to any device now.
  bool HoldsConnections(ClientId client);

  // Sends these bytes to every client as a message, whatever they hold.
  void SendRaw(const std::vector<std::uint8_t>& bytes);

  // Points at which a test may look at the service's work as it happens.
  // The hook runs with the service's lock held: it must not call the service.
  enum class TestPoint {
    kReplySent,  // the reply to a request of `kind` was handed to the sender
  };
  using TestHook = void (*)(TestPoint point, ClientId client, MessageKind kind);
  // For every service of the process; null for none.
  static void SetTestHook(TestHook hook);

 private:
  struct Device {
    std::string id;
    PX::Variant idValue;
    std::shared_ptr<ParlinkDevice> device;
    std::uint64_t reports = 0;  // the device's value reports so far
    std::map<std::int32_t, std::uint64_t> changedAt;  // each id's last report (1 for the first)
  };
  struct Client {
    std::map<std::string, std::uint64_t> connected;  // device id: its reports as the client connected
  };
  struct Answer {
    Answer(std::int32_t r) : result(r) {}  // NOLINT: a bare result converts
    Answer(std::int32_t r, const PX::Variant& out) : result(r), output(out) {}
    std::int32_t result;
    std::optional<PX::Variant> output;  // the reply's one output, on success
  };
  // Values read from a device without the lock (by a Connect, the
  // presence; by a request, the values asked for), to be looked at again as
  // they are sent.
  struct Snapshot {
    std::string id;
    std::shared_ptr<ParlinkDevice> device;
    std::uint64_t reports = 0;  // the device's, before the values were read
    bool connects = false;      // a Connect's: it answers 0 only while the client holds the device
  };

  void OnValuesChanged(ParlinkDevice& device, const PX::ParamValues& values) override;
  void OnDeviceGone(ParlinkDevice& device) override;

  // The request's answer, whether a Values notice follows it, and what the
  // notice's values were read from.
  Answer Handle(ClientId client, const Message& request, bool& notice, PX::ParamValues& noticeValues,
                std::optional<Snapshot>& snapshot);
  // The device's reports now, or false when it is not served; m_lock held.
  bool ReportsLocked(const std::string& id, const std::shared_ptr<ParlinkDevice>& device, std::uint64_t& reports);
  // Leaves out of values those the device reported anew since the snapshot
  // and the client heard (it held the device then); m_lock held.
  void DropOlderLocked(const Device& device, const Client& client, std::uint64_t reports, PX::ParamValues& values);
  Answer FindDevices(const Message& request, bool remote);
  // The device named by argument 0 of a request, or null.
  std::shared_ptr<ParlinkDevice> Find(const Message& request, std::string& id);
  // Values of the device's ids that the descriptors or ranges name.
  static std::int32_t Collect(ParlinkDevice& device, const PX::Variant& selection, bool ranges,
                              PX::ParamValues& values);
  void SendLocked(ClientId client, std::vector<std::uint8_t> message);

  std::mutex m_lock;
  ParlinkSender* m_sender = nullptr;
  std::vector<Device> m_devices;
  std::map<ClientId, Client> m_clients;
  ClientId m_nextClient = 1;
  int m_nextDevice = 0;
};

}  // namespace Parlink
