#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Clock.h"
#include "Parlink.h"
#include "ParlinkFixture.h"
#include "ParlinkLibrary.h"

namespace ParlinkTest {
namespace {

using PX::ParamDescriptor;
using PX::ParamDescriptors;
using PX::ParamRange;
using PX::ParamRanges;
using PX::ParamValues;
using PX::Variant;

Variant Int32(std::int32_t value) {
  Variant v;
  v.SetInt32(value);
  return v;
}

Variant Double(double value) {
  Variant v;
  v.SetDouble(value);
  return v;
}

Variant Text(const char* text) {
  Variant v;
  v.SetString(text);
  return v;
}

class ParlinkServiceTest : public ServiceTest {};

TEST_F(ParlinkServiceTest, EveryExportAnswersAgainstALiveService) {
  Recorder recorder;  // outlives the connections
  auto parlink = Bind();
  const Variant device = DeviceId();

  Variant devices;
  EXPECT_EQ(parlink->FindDevices(nullptr, 0, &devices), 0);
  ASSERT_EQ(devices.GetArrayCount(), 1u);
  Variant found;
  devices.GetArrayItem(0, found);
  EXPECT_TRUE(found == device);
  EXPECT_EQ(parlink->FindRemoteDevices(nullptr, 0, &devices, true), 0);
  const GUID other = {1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(parlink->FindRemoteDevices(&other, 1, &devices, false), 1);
  EXPECT_EQ(devices.GetArrayCount(), 0u);

  PX::DeviceInfo info{};
  EXPECT_EQ(parlink->GetDeviceInfo(&device, &info), 0);
  EXPECT_EQ(info.available, 1);
  EXPECT_EQ(parlink->FindDevices(reinterpret_cast<const GUID*>(info.deviceKey), 1, &devices), 0);
  EXPECT_EQ(devices.GetArrayCount(), 1u);

  EXPECT_FALSE(parlink->IsDeviceConnected(&device));
  ASSERT_EQ(parlink->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);
  EXPECT_TRUE(parlink->IsDeviceConnected(&device));
  ASSERT_TRUE(recorder.WaitFor(1));
  const Received present = recorder.Take()[0];
  EXPECT_EQ(present.device, deviceId);
  ASSERT_NE(ValueOf(present, -2), nullptr);
  EXPECT_TRUE(ValueOf(present, -2)->GetBool());

  Variant value;
  const ParamDescriptor rate(4);
  EXPECT_EQ(parlink->GetParamValue(&device, &rate, &value), 0);
  EXPECT_EQ(value.GetDouble(), 44100.0);

  // Values set by a client come back to it as a change notice.
  const Variant newRate = Double(48000.0);
  EXPECT_EQ(parlink->SetParamValue(&device, &rate, &newRate), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  Received change = recorder.Take()[0];
  ASSERT_NE(ValueOf(change, 4), nullptr);
  EXPECT_EQ(ValueOf(change, 4)->GetDouble(), 48000.0);
  ASSERT_NE(ValueOf(change, 5), nullptr);  // the rate list's selection moves with it

  ParamValues several;
  const PX::ParamValue items[2] = {{ParamDescriptor(2), Int32(256)}, {ParamDescriptor(-8), Text("Left deck")}};
  several.SetFromArray(items, 2);
  EXPECT_EQ(parlink->SetParamValues(&device, &several), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  change = recorder.Take()[0];
  EXPECT_EQ(ValueOf(change, 2)->GetInt32(), 256);
  EXPECT_STREQ(ValueOf(change, -8)->GetString(), "Left deck");

  // Synchronous reads: by descriptors and by ranges (unknown ids left out).
  ParamDescriptors wanted;
  const ParamDescriptor ds[3] = {ParamDescriptor(2), ParamDescriptor(77), ParamDescriptor(-9)};
  wanted.SetDescriptors(ds, 3);
  ParamValues got;
  EXPECT_EQ(parlink->GetParamValues(&device, &wanted, &got), 0);
  EXPECT_EQ(got.GetArrayCount(), 2u);
  ParamRanges publicIds;
  const ParamRange all{0, 11};
  publicIds.SetRanges(&all, 1);
  EXPECT_EQ(parlink->GetParamRanges(&device, &publicIds, &got), 0);
  EXPECT_EQ(got.GetArrayCount(), 11u);

  // Requests answer through the callback.
  EXPECT_EQ(parlink->RequestParamRanges(&device, &publicIds), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(recorder.Take()[0].values.size(), 11u);
  const ParamDescriptor deviceText(-8);
  EXPECT_EQ(parlink->RequestParamValue(&device, &deviceText), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_STREQ(ValueOf(recorder.Take()[0], -8)->GetString(), "Left deck");

  EXPECT_EQ(parlink->DisconnectDevice(&device), 0);
  EXPECT_FALSE(parlink->IsDeviceConnected(&device));
  EXPECT_EQ(parlink->DisconnectDevice(&device), PLNK_E_NOT_CONNECTED);
  EXPECT_EQ(service.ConnectionCount(deviceId), 0u);
}

// The failures a caller can meet with a live service, each with its result.
TEST_F(ParlinkServiceTest, RefusedCallsAnswerTheirFailure) {
  Recorder recorder;  // outlives the connections
  auto parlink = Bind();
  const Variant device = DeviceId();
  const Variant stranger = Text("SIM:TESSARO:9");
  const Variant notAnId = Int32(0);
  const ParamDescriptor rate(4), buffer(2), version(0), unknown(1234);
  const Variant badRate = Double(12345.0), badBuffer = Int32(100), text = Text("x");
  Variant out;
  PX::DeviceInfo info{};
  struct Case {
    const char* name;
    std::function<std::int32_t()> call;
    std::int32_t result;
  };
  const std::vector<Case> cases = {
      {"unknown device", [&] { return parlink->GetParamValue(&stranger, &rate, &out); }, PLNK_E_UNKNOWN_DEVICE},
      {"id that is no string", [&] { return parlink->GetDeviceInfo(&notAnId, &info); }, PLNK_E_INVALID_ARGUMENT},
      {"null device", [&] { return parlink->GetParamValue(nullptr, &rate, &out); }, PLNK_E_INVALID_ARGUMENT},
      {"null output", [&] { return parlink->GetParamValue(&device, &rate, nullptr); }, PLNK_E_INVALID_ARGUMENT},
      {"null callback", [&] { return parlink->ConnectDevice(&device, nullptr, nullptr); }, PLNK_E_INVALID_ARGUMENT},
      {"unknown id", [&] { return parlink->GetParamValue(&device, &unknown, &out); }, PLNK_E_UNKNOWN_PARAMETER},
      {"read-only id", [&] { return parlink->SetParamValue(&device, &version, &text); }, PLNK_E_UNKNOWN_PARAMETER},
      {"rate the device cannot run", [&] { return parlink->SetParamValue(&device, &rate, &badRate); },
       PLNK_E_VALUE_REFUSED},
      {"buffer off its step", [&] { return parlink->SetParamValue(&device, &buffer, &badBuffer); },
       PLNK_E_VALUE_REFUSED},
      {"disconnect unconnected", [&] { return parlink->DisconnectDevice(&device); }, PLNK_E_NOT_CONNECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.result);
  }
  // A set that the device refuses changes nothing.
  EXPECT_EQ(parlink->GetParamValue(&device, &rate, &out), 0);
  EXPECT_EQ(out.GetDouble(), 44100.0);

  // Scripted failures reach the caller unchanged.
  memory->FailNext(Parlink::MemoryDevice::Operation::Set, PLNK_E_DEVICE_FAILED);
  const Variant goodRate = Double(48000.0);
  EXPECT_EQ(parlink->SetParamValue(&device, &rate, &goodRate), PLNK_E_DEVICE_FAILED);
  memory->FailNext(Parlink::MemoryDevice::Operation::Connect, PLNK_E_DEVICE_FAILED);
  EXPECT_EQ(parlink->ConnectDevice(&device, &Recorder::OnValues, &recorder), PLNK_E_DEVICE_FAILED);
  EXPECT_FALSE(parlink->IsDeviceConnected(&device));
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST_F(ParlinkServiceTest, WithoutAServiceEveryExportFindsNoDevice) {
  StopServer();
  Recorder recorder;  // outlives the connections
  auto parlink = Bind();
  const Variant device = DeviceId();
  Variant devices = Text("untouched");
  EXPECT_EQ(parlink->FindDevices(nullptr, 0, &devices), PLNK_E_NO_SERVICE);
  EXPECT_STREQ(devices.GetString(), "untouched");
  EXPECT_EQ(parlink->FindRemoteDevices(nullptr, 0, &devices, true), PLNK_E_NO_SERVICE);
  EXPECT_EQ(parlink->ConnectDevice(&device, &Recorder::OnValues, &recorder), PLNK_E_NO_SERVICE);
  const ParamDescriptor rate(4);
  Variant value;
  EXPECT_EQ(parlink->GetParamValue(&device, &rate, &value), PLNK_E_NO_SERVICE);
  EXPECT_EQ(parlink->SetParamValue(&device, &rate, &value), PLNK_E_NO_SERVICE);
  EXPECT_EQ(parlink->RequestParamValue(&device, &rate), PLNK_E_NO_SERVICE);
  EXPECT_FALSE(parlink->IsDeviceConnected(&device));
  PX::DeviceInfo info{};
  EXPECT_EQ(parlink->GetDeviceInfo(&device, &info), PLNK_E_NO_SERVICE);
  EXPECT_EQ(parlink->DisconnectDevice(&device), PLNK_E_NO_SERVICE);
  EXPECT_EQ(recorder.Count(), 0u);

  // A service that starts later is found.
  StartServer();
  EXPECT_EQ(parlink->FindDevices(nullptr, 0, &devices), 0);
  EXPECT_EQ(devices.GetArrayCount(), 1u);
}

// Changes made by the device reach the callback in the order it made them.
TEST_F(ParlinkServiceTest, ChangesReachTheCallbackInOrder) {
  Recorder recorder;  // outlives the connections
  auto parlink = BindAndConnect(recorder);
  const Variant device = DeviceId();

  constexpr int kChanges = 300;
  std::thread hardware([&] {
    for (int i = 1; i <= kChanges; ++i) memory->Update(8, Int32(i));
  });
  hardware.join();
  ASSERT_TRUE(recorder.WaitFor(kChanges));
  const std::vector<Received> received = recorder.Take();
  for (int i = 0; i < kChanges; ++i) {
    ASSERT_NE(ValueOf(received[i], 8), nullptr);
    EXPECT_EQ(ValueOf(received[i], 8)->GetInt32(), i + 1);
  }
}

// Neither DisconnectDevice nor ReleaseAll (run when the binder goes) returns
// while a callback of the connection runs, and none runs after they return.
TEST_F(ParlinkServiceTest, NoCallbackRunsOnceTheConnectionIsClosed) {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<int> calls{0};
  };
  const auto holding = [](void* context, const Variant*, const Variant*) {
    auto* g = static_cast<Gate*>(context);
    ++g->calls;
    std::unique_lock hold(g->lock);
    g->entered = true;
    g->changed.notify_all();
    g->changed.wait(hold, [&] { return g->release; });
  };
  const Variant device = DeviceId();
  for (const bool disconnect : {true, false}) {
    SCOPED_TRACE(disconnect ? "DisconnectDevice" : "ReleaseAll");
    Gate gate;
    auto parlink = Bind();
    ASSERT_EQ(parlink->ConnectDevice(&device, holding, &gate), 0);  // the presence notice holds on
    {
      std::unique_lock hold(gate.lock);
      ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(10), [&] { return gate.entered; }));
    }
    std::atomic<bool> returned{false};
    auto closing = std::async(std::launch::async, [&] {
      if (disconnect) {
        EXPECT_EQ(parlink->DisconnectDevice(&device), 0);
      } else {
        parlink.reset();
      }
      returned = true;
    });
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(returned);
    {
      std::lock_guard hold(gate.lock);
      gate.release = true;
      gate.changed.notify_all();
    }
    closing.get();
    if (disconnect) {
      EXPECT_EQ(service.ConnectionCount(deviceId), 0u);  // the service answered the disconnect
    } else {
      // A released library only shuts its socket: the service drops the
      // connection when its server sees the session end.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (service.ConnectionCount(deviceId) != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(service.ConnectionCount(deviceId), 0u);
    }
    memory->Update(8, Int32(6));
    parlink.reset();  // joins the library's threads
    EXPECT_EQ(gate.calls, 1);
  }
}

// A callback may call the library, and may disconnect its own device.
TEST_F(ParlinkServiceTest, CallbacksMayCallTheLibrary) {
  auto parlink = Bind();
  struct Context {
    ParlinkTest::Client* parlink;
    Variant device;
    std::promise<std::pair<std::int32_t, std::int32_t>> results;
    std::atomic<int> calls{0};
  } context{parlink.get(), DeviceId(), {}, {}};
  const auto callback = [](void* c, const Variant*, const Variant*) {
    auto* self = static_cast<Context*>(c);
    if (self->calls++ != 0) return;
    Variant value;
    const ParamDescriptor rate(4);
    const std::int32_t read = self->parlink->GetParamValue(&self->device, &rate, &value);
    self->results.set_value({read, self->parlink->DisconnectDevice(&self->device)});
  };
  auto results = context.results.get_future();
  ASSERT_EQ(parlink->ConnectDevice(&context.device, callback, &context), 0);
  ASSERT_EQ(results.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(results.get(), std::make_pair(0, 0));
  memory->Update(8, Int32(2));
  parlink.reset();
  EXPECT_EQ(context.calls, 1);
}

// Reports that the device makes late reach the client when the machine's
// clock gets there.
TEST_F(ParlinkServiceTest, LateReportsFollowTheMachineClock) {
  Recorder recorder;  // outlives the connections
  auto parlink = BindAndConnect(recorder);
  const Variant device = DeviceId();
  memory->SetReportDelay(5 * Clock::kMillisecond);
  const ParamDescriptor buffer(2);
  const Variant frames = Int32(128);
  EXPECT_EQ(parlink->SetParamValue(&device, &buffer, &frames), 0);
  Variant value;
  EXPECT_EQ(parlink->GetParamValue(&device, &buffer, &value), 0);  // set at once ...
  EXPECT_EQ(value.GetInt32(), 128);
  EXPECT_EQ(recorder.Count(), 0u);                                   // ... reported later
  Clock::AdvanceBy(4 * Clock::kMillisecond);
  EXPECT_EQ(parlink->GetParamValue(&device, &buffer, &value), 0);
  EXPECT_EQ(recorder.Count(), 0u);
  Clock::AdvanceBy(1 * Clock::kMillisecond);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(ValueOf(recorder.Take()[0], 2)->GetInt32(), 128);
}

std::vector<std::uint8_t> Bytes(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return out;
}

// Values lists from the device reach the callback byte for byte, however
// malformed: the receiver's checked reader refuses them, and the library and
// the connection carry on.
TEST_F(ParlinkServiceTest, MalformedValueListsReachTheCallbackAsTheyCame) {
  Recorder recorder;  // outlives the connections
  auto parlink = BindAndConnect(recorder);
  const Variant device = DeviceId();
  const std::vector<std::vector<std::uint8_t>> lists = {
      Bytes({0, 0, 10}),                                  // entry of length 0
      Bytes({0xFFFFFFF0u, 0, 10, 0}),                     // a length that wraps
      Bytes({40, 0, 10, 16, 0, 2, 4}),                    // an entry past the list
      Bytes({27, 0, 10, 15, 0, 9, 0x00636261}),           // a string without terminator (cut)
      Bytes({24, 0, 10, 12, 7, 0}),                       // a reserved word
      {1, 2, 3},                                          // no header
  };
  for (const auto& list : lists)
    memory->ReportRaw(list);
  ASSERT_TRUE(recorder.WaitFor(lists.size()));
  const std::vector<Received> received = recorder.Take();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].bytes, lists[i]);
    EXPECT_TRUE(received[i].values.empty());
  }
  EXPECT_TRUE(parlink->IsDeviceConnected(&device));
}

// A message from the service that cannot be read ends the session as if the
// service had gone; the next call starts a new one.
TEST_F(ParlinkServiceTest, AnUnreadableMessageEndsTheSession) {
  Recorder recorder;  // outlives the connections
  auto parlink = BindAndConnect(recorder);
  const Variant device = DeviceId();
  // The service's client that holds the device: the library's session.
  std::vector<Parlink::ClientId> holders;
  for (Parlink::ClientId client = 1; client <= 64; ++client) {
    if (service.HoldsConnections(client)) holders.push_back(client);
  }
  ASSERT_EQ(holders.size(), 1u);
  service.SendRaw(Bytes({16, 0, 2, 101, 0}));  // cut short
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(ValueOf(recorder.Take()[0], -2)->GetType(), Variant::kEmpty) << "presence not reported";
  // The session ended: the service let its client go (the reconnector
  // connects the device again on a new one).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service.HoldsConnections(holders[0]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(service.HoldsConnections(holders[0])) << "the session that read the message goes on";
  ASSERT_EQ(parlink->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);
  EXPECT_TRUE(parlink->IsDeviceConnected(&device));
}

TEST_F(ParlinkServiceTest, DeviceThatGoesAwayIsReported) {
  Recorder recorder;  // outlives the connections
  auto parlink = BindAndConnect(recorder);
  const Variant device = DeviceId();

  memory->SetAttached(false);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_FALSE(ValueOf(recorder.Take()[0], -2)->GetBool());
  PX::DeviceInfo info{};
  EXPECT_EQ(parlink->GetDeviceInfo(&device, &info), 0);
  EXPECT_EQ(info.available, 0);

  // Streaming when it vanishes: the last word is that it streams nothing.
  memory->SetAttached(true);
  Variant streaming;
  streaming.SetBool(true);
  memory->Update(9, streaming);
  ASSERT_TRUE(recorder.WaitFor(2));
  recorder.Take();
  memory->Vanish();
  ASSERT_TRUE(recorder.WaitFor(1));
  const Received gone = recorder.Take()[0];
  EXPECT_FALSE(ValueOf(gone, -2)->GetBool());
  ASSERT_NE(ValueOf(gone, 9), nullptr);
  EXPECT_FALSE(ValueOf(gone, 9)->GetBool());
  EXPECT_FALSE(parlink->IsDeviceConnected(&device));
  EXPECT_EQ(parlink->GetDeviceInfo(&device, &info), PLNK_E_UNKNOWN_DEVICE);
  Variant devices;
  EXPECT_EQ(parlink->FindRemoteDevices(nullptr, 0, &devices, false), 1);
}

// The service stops under a connected client: the client hears that the
// device's presence is no longer reported (an empty -2, not false), every
// call fails at once, and once the service is back the connection is made
// again by itself.
TEST_F(ParlinkServiceTest, ServiceThatStopsUnderAClient) {
  Recorder recorder;  // outlives the connections
  auto parlink = BindAndConnect(recorder);
  const Variant device = DeviceId();
  StopServer();
  ASSERT_TRUE(recorder.WaitFor(1));
  const std::vector<Received> gone = recorder.Take();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(ValueOf(gone[0], -2)->GetType(), Variant::kEmpty);
  const ParamDescriptor rate(4);
  Variant value;
  EXPECT_EQ(parlink->GetParamValue(&device, &rate, &value), PLNK_E_NO_SERVICE);
  EXPECT_FALSE(parlink->IsDeviceConnected(&device));

  StartServer();
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(ValueOf(recorder.Take()[0], -2)->GetBool()) << "the device is there again";
  EXPECT_TRUE(parlink->IsDeviceConnected(&device));
  EXPECT_EQ(parlink->GetParamValue(&device, &rate, &value), 0);
  Variant size;
  size.SetInt32(1024);
  memory->Update(2, size);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(ValueOf(recorder.Take()[0], 2)->GetInt32(), 1024) << "changes reach the connection again";
}

}  // namespace
}  // namespace ParlinkTest

namespace ParlinkTest {
namespace {

int RawClient(const std::string& name) {
  sockaddr_un where;
  socklen_t length = 0;
  EXPECT_TRUE(Parlink::MakeSocketAddress(name, where, length));
  const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&where), length), 0);
  return s;
}

// True when the service closes the socket (within ten seconds).
bool ClosedByService(int s) {
  pollfd fd{s, POLLIN, 0};
  char byte;
  return poll(&fd, 1, 10000) == 1 && recv(s, &byte, 1, 0) == 0;
}

class ParlinkServerTest : public ServiceTest {};

// Clients that break the protocol are dropped; the others are served on.
TEST_F(ParlinkServerTest, ClientsThatBreakTheProtocolAreDropped) {
  Recorder recorder;
  auto parlink = Bind();
  const PX::Variant device = DeviceId();
  ASSERT_EQ(parlink->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);

  const std::vector<std::vector<std::uint8_t>> messages = {
      {1, 2, 3},                                      // no record
      std::vector<std::uint8_t>(12, 0),               // an empty value, not a kind
      std::vector<std::uint8_t>(Parlink::kMaxMessageSize + 1, 0),  // too long
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.size());
    const int s = RawClient(address);
    ASSERT_EQ(send(s, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    EXPECT_TRUE(ClosedByService(s));
    close(s);
  }
  PX::Variant value;
  const PX::ParamDescriptor rate(4);
  EXPECT_EQ(parlink->GetParamValue(&device, &rate, &value), 0);
  EXPECT_TRUE(parlink->IsDeviceConnected(&device));
}

// A request of this client, encoded before any fork.
std::vector<std::uint8_t> FindDevicesRequest() {
  const PX::Variant none;
  return Parlink::EncodeMessage(Parlink::MessageKind::FindDevices, 1, {&none});
}

// Whether the client is answered (a reply within ten seconds) rather than
// closed.
bool Answered(int s, const std::vector<std::uint8_t>& request) {
  if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  pollfd fd{s, POLLIN, 0};
  std::uint8_t reply[512];
  return poll(&fd, 1, 10000) == 1 && recv(s, reply, sizeof(reply), 0) > 0;
}

// Runs `client` in a child process (as another peer of the service) and
// returns its exit status; the child makes system calls only.
template <class Client>
int InChild(Client client) {
  const pid_t child = fork();
  if (child == 0) _exit(client());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The service is its user's: a process of another user is closed as it
// connects, one of the same user is served.
TEST_F(ParlinkServerTest, OnlyProcessesOfTheServicesUserAreServed) {
  const std::vector<std::uint8_t> request = FindDevicesRequest();
  sockaddr_un where;
  socklen_t length = 0;
  ASSERT_TRUE(Parlink::MakeSocketAddress(address, where, length));
  const int s = RawClient(address);
  EXPECT_TRUE(Answered(s, request));
  close(s);
  if (geteuid() != 0) GTEST_SKIP() << "a client of another user needs the test to switch users";
  const int status = InChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    const int other = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (other < 0 || connect(other, reinterpret_cast<sockaddr*>(&where), length) != 0) return 3;
    return Answered(other, request) ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "1: served, 2-3: the child could not try";
}

// One process cannot take every slot: beyond its share it is closed, and
// another process is still served.
TEST_F(ParlinkServerTest, OneProcessHoldsABoundedShareOfTheConnections) {
  Recorder recorder;  // outlives the connections
  auto parlink = Bind();  // the library's connection counts in this process's share
  const PX::Variant device = DeviceId();
  ASSERT_EQ(parlink->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);
  std::vector<int> mine;
  for (std::size_t i = 1; i < Parlink::ParlinkSocketServer::kMaxClientsPerPeer + 1; ++i) {
    mine.push_back(RawClient(address));
  }
  EXPECT_TRUE(ClosedByService(mine.back())) << "one more than a process's share";
  const std::vector<std::uint8_t> request = FindDevicesRequest();
  sockaddr_un where;
  socklen_t length = 0;
  ASSERT_TRUE(Parlink::MakeSocketAddress(address, where, length));
  EXPECT_EQ(InChild([&] {
              const int other = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
              if (other < 0 || connect(other, reinterpret_cast<sockaddr*>(&where), length) != 0) return 2;
              return Answered(other, request) ? 0 : 1;
            }),
            0);
  for (int s : mine) close(s);
  EXPECT_TRUE(parlink->IsDeviceConnected(&device));
}

// A client that asks and never reads is let go once its answers waiting
// outgrow the bound in bytes, long before the bound in messages.
TEST_F(ParlinkServerTest, AClientThatDoesNotReadIsDroppedAtTheBoundOfQueuedBytes) {
  PX::Variant text;
  text.SetString(std::string(60000, 'x').c_str());
  memory->Update(-8, text);
  PX::Variant id;
  id.SetString(deviceId.c_str());
  ParamDescriptors deviceText;
  const ParamDescriptor d(-8);
  deviceText.SetDescriptors(&d, 1);
  const int s = RawClient(address);
  constexpr int kRequests = 40;  // 2.4 MB of answers, in fewer messages than the bound in messages
  for (int n = 1; n <= kRequests; ++n) {
    const std::vector<std::uint8_t> request =
        Parlink::EncodeMessage(Parlink::MessageKind::GetValue, n, {&id, &deviceText});
    ASSERT_EQ(send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  // The service lets the client go (closes its end) once the answers
  // waiting for it pass the bound; the test reads nothing meanwhile.
  pollfd fd{s, 0, 0};
  EXPECT_EQ(poll(&fd, 1, 10000), 1) << "the client that does not read is still served";
  EXPECT_TRUE(fd.revents & POLLHUP);
  close(s);
}

// A stand-in service that answers every request on a connection with
// result 0 and nothing else.
bool AnswerOne(int s) {
  std::vector<std::uint8_t> buffer(Parlink::kMaxMessageSize);
  pollfd fd{s, POLLIN, 0};
  if (poll(&fd, 1, 10000) != 1) return false;
  const ssize_t size = recv(s, buffer.data(), buffer.size(), 0);
  Parlink::Message request;
  if (size <= 0 || !Parlink::DecodeMessage(buffer.data(), static_cast<std::size_t>(size), request)) return false;
  const PX::Variant ok = Parlink::Int32Value(0);
  const std::vector<std::uint8_t> reply = Parlink::EncodeMessage(Parlink::MessageKind::Reply, request.sequence, {&ok});
  return send(s, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

// The service has closed the library's connection (as it does to make room
// for a newcomer) and the library's reader has not seen it yet; here the
// service stops reading, so that sends fail while the reader still waits.
// The next request is asked on a new connection instead of failing.
TEST_F(ParlinkServerTest, ARequestThatFindsItsConnectionClosedIsAskedOnANewOne) {
  StopServer();
  const std::string stand = UniqueAddress();
  sockaddr_un where;
  socklen_t length = 0;
  ASSERT_TRUE(Parlink::MakeSocketAddress(stand, where, length));
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), length), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  Parlink::PublishServiceAddress(stand);
  std::promise<void> stoppedReading;
  std::atomic<int> served{0};
  std::thread service([&] {
    std::vector<int> accepted;
    for (int round = 0; round < 2; ++round) {
      pollfd fd{listener, POLLIN, 0};
      if (poll(&fd, 1, 10000) != 1) break;
      accepted.push_back(accept(listener, nullptr, nullptr));
      if (!AnswerOne(accepted.back())) break;
      ++served;
      if (round == 0) {
        shutdown(accepted.back(), SHUT_RD);
        stoppedReading.set_value();
      }
    }
    for (int s : accepted) close(s);
  });
  {
    Parlink::Library library;
    const PX::Variant none;
    EXPECT_EQ(library.Call(Parlink::MessageKind::FindDevices, {&none}), 0);
    ASSERT_EQ(stoppedReading.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(library.Call(Parlink::MessageKind::FindDevices, {&none}), 0);
  }
  service.join();
  close(listener);
  EXPECT_EQ(served.load(), 2);
}

// A device that counts its reads.
// An empty owned block packs as a record without bytes; a message that
// carries one, alone or as the value of a ParamValues entry, stays readable.
TEST(ParlinkProtocolTest, AnEmptyByteBlockTravelsAsAnEmptyValue) {
  Variant id;
  id.SetString("device");
  Variant empty;
  empty.SetData(nullptr, 0);
  ParamValues values;
  values.SetSingle(ParamDescriptor(12), empty);
  const std::vector<std::uint8_t> bytes =
      Parlink::EncodeMessage(Parlink::MessageKind::SetValues, 9, {&id, &values, &empty});
  Parlink::Message message;
  ASSERT_TRUE(Parlink::DecodeMessage(bytes.data(), bytes.size(), message));
  ASSERT_EQ(message.arguments.size(), 3u);
  EXPECT_EQ(message.arguments[2].GetType(), Variant::kEmpty);
  ParamValues received;
  received.Assign(message.arguments[1]);
  Variant value;
  value.SetInt32(1);
  std::int32_t paramId = -1;
  Variant qualifier;
  EXPECT_EQ(received.GetParamValue(0, value, paramId, qualifier), 0);
  EXPECT_EQ(paramId, 12);
  EXPECT_EQ(value.GetType(), Variant::kEmpty);
}

class CountingDevice : public Parlink::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  std::int32_t GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) override {
    ++reads;
    return MemoryDevice::GetValue(descriptor, value);
  }
  std::atomic<long> reads{0};
};

// An answer that cannot fit in a message is refused before the work of
// making it is done.
TEST_F(ParlinkServerTest, AnAnswerTooLargeToSendIsRefusedBeforeTheWork) {
  auto counting = std::make_shared<CountingDevice>(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, GUID{});
  // Ranges of every id, as many as a request holds.
  std::vector<ParamRange> whole(1200, ParamRange{-300, 400});
  ParamRanges ranges;
  ranges.SetRanges(whole.data(), static_cast<std::uint32_t>(whole.size()));
  struct Capture : Parlink::ParlinkSender {
    void Send(Parlink::ClientId, std::vector<std::uint8_t> message) override { sent.push_back(std::move(message)); }
    std::vector<std::vector<std::uint8_t>> sent;
  } capture;
  Parlink::ParlinkService alone;
  PX::Variant aloneId;
  aloneId.SetString(alone.AddDevice(counting).c_str());
  alone.SetSender(&capture);
  const std::vector<std::uint8_t> toAlone =
      Parlink::EncodeMessage(Parlink::MessageKind::GetRanges, 7, {&aloneId, &ranges});
  ASSERT_FALSE(toAlone.empty());
  ASSERT_TRUE(alone.Receive(alone.AddClient(), toAlone.data(), toAlone.size()));
  ASSERT_EQ(capture.sent.size(), 1u);
  Parlink::Message reply;
  ASSERT_TRUE(Parlink::DecodeMessage(capture.sent[0].data(), capture.sent[0].size(), reply));
  EXPECT_EQ(reply.arguments[0].GetInt32(), PLNK_E_DEVICE_FAILED);
  const long ids = static_cast<long>(counting->GetIds().size());
  EXPECT_LE(counting->reads.load(), static_cast<long>(Parlink::kMaxMessageSize / 28) + ids)
      << "reads stop once the answer cannot fit";
  alone.SetSender(nullptr);
}

// A device that changes while the service answers a client's Connect: the
// step runs inside the device's Connect, or once the service has read the
// device's presence (-2) for the client's first notice.
// A device that changes while the service calls it without its lock: in its
// Connect, or once a value (readId) was read.
class ChangedInCallDevice : public Parlink::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  std::int32_t Connect() override {
    if (onConnect) onConnect();
    return MemoryDevice::Connect();
  }
  std::int32_t GetValue(const PX::ParamDescriptor& descriptor, Variant& value) override {
    const std::int32_t result = MemoryDevice::GetValue(descriptor, value);
    if (descriptor.id == readId && onRead) std::exchange(onRead, nullptr)();
    return result;
  }
  std::function<void()> onConnect;
  std::int32_t readId = -2;  // the presence
  std::function<void()> onRead;
};

// What a service sent, to whom.
struct CapturedSender : Parlink::ParlinkSender {
  void Send(Parlink::ClientId client, std::vector<std::uint8_t> message) override {
    sent.emplace_back(client, std::move(message));
  }
  std::vector<std::pair<Parlink::ClientId, std::vector<std::uint8_t>>> sent;
};

// A service of its own, serving one such device, and what it sent.
struct LoneService {
  LoneService() {
    service.SetSender(&capture);
    id = service.AddDevice(device);
  }
  ~LoneService() { service.SetSender(nullptr); }
  CapturedSender capture;
  Parlink::ParlinkService service;
  std::shared_ptr<ChangedInCallDevice> device =
      std::make_shared<ChangedInCallDevice>(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, GUID{});
  std::string id;
};

// The device goes (or is unplugged) while a client's Connect runs without
// the service's lock, in the device's Connect or after its presence was
// read: a client whose device went is answered that it is unknown, hears
// nothing more, and is not held; none hears "present" for a device that is
// not there.
TEST(ParlinkServiceConnectTest, AConnectAnsweredAsItsDeviceGoesLeavesNothingStale) {
  enum class Change { kRemoved, kVanished, kUnplugged };
  struct Case {
    const char* name;
    bool atPresence;  // after the presence read, else in the device's Connect
    Change change;
    std::int32_t reply;
  };
  const Case cases[] = {
      {"removed by the service in its Connect", false, Change::kRemoved, PLNK_E_UNKNOWN_DEVICE},
      {"vanished in its Connect", false, Change::kVanished, PLNK_E_UNKNOWN_DEVICE},
      {"removed by the service as its presence is read", true, Change::kRemoved, PLNK_E_UNKNOWN_DEVICE},
      {"vanished as its presence is read", true, Change::kVanished, PLNK_E_UNKNOWN_DEVICE},
      {"unplugged as its presence is read", true, Change::kUnplugged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoneService lone;
    const std::function<void()> change = [&] {
      switch (c.change) {
        case Change::kRemoved:
          lone.service.RemoveDevice(lone.id);
          break;
        case Change::kVanished:
          lone.device->Vanish();
          break;
        case Change::kUnplugged:
          lone.device->SetAttached(false);
          break;
      }
    };
    (c.atPresence ? lone.device->onRead : lone.device->onConnect) = change;
    const Parlink::ClientId client = lone.service.AddClient();
    const Variant idValue = Text(lone.id.c_str());
    const std::vector<std::uint8_t> connect = Parlink::EncodeMessage(Parlink::MessageKind::Connect, 1, {&idValue});
    ASSERT_TRUE(lone.service.Receive(client, connect.data(), connect.size()));

    // What the client heard, in order: its reply, and the presence it heard
    // last ("absent" from a device that went while it was held).
    std::size_t replyAt = lone.capture.sent.size();
    std::int32_t result = 1;
    std::optional<bool> present;
    for (std::size_t n = 0; n < lone.capture.sent.size(); ++n) {
      Parlink::Message message;
      const std::vector<std::uint8_t>& bytes = lone.capture.sent[n].second;
      ASSERT_TRUE(Parlink::DecodeMessage(bytes.data(), bytes.size(), message));
      if (message.kind == Parlink::MessageKind::Reply) {
        ASSERT_FALSE(message.arguments.empty());
        replyAt = n;
        result = message.arguments[0].GetInt32();
      } else if (message.kind == Parlink::MessageKind::Values && message.arguments.size() == 2) {
        const ParamValues values(message.arguments[1]);
        for (std::uint32_t i = 0; i < values.GetArrayCount(); ++i) {
          Variant value, qualifier;
          std::int32_t valueId = 0;
          if (values.GetParamValue(i, value, valueId, qualifier) == 0 && valueId == -2) present = value.GetBool();
        }
      }
    }
    ASSERT_LT(replyAt, lone.capture.sent.size()) << "the Connect was answered";
    EXPECT_EQ(result, c.reply);
    EXPECT_NE(present, std::optional<bool>(true)) << "the client heard last that a device not there is present";
    if (c.reply != 0) {
      EXPECT_EQ(replyAt + 1, lone.capture.sent.size()) << "nothing follows the answer that the device is unknown";
    }
    EXPECT_EQ(lone.service.ConnectionCount(lone.id), c.reply == 0 ? 1u : 0u);
    EXPECT_EQ(lone.service.HoldsConnections(client), c.reply == 0);
  }
}

// Another client sets a value while the service reads it for a client's
// request of values, without its lock: the set's notice goes out first, and
// the values read before it would follow. A client that holds the device
// heard the newer value and never hears the older one after it: its last
// view is the device's, and a value asked beside it that did not change
// still reaches it. A client that does not hold the device hears what it
// asked for as it was read; one whose device went meanwhile hears that it is
// unknown, and nothing more.
TEST(ParlinkServiceValuesTest, ValuesReadAsASetChangesThemNeverFollowTheSetsNotice) {
  struct Case {
    const char* name;
    bool holds;            // the asker is connected to the device
    bool alsoMaker;        // the maker name (-9, unchanged) is asked beside the buffer size
    bool removed;          // the device is removed rather than set
    std::int32_t reply;
    bool hearsOldSize;     // the asker hears the size as read, before the set
  };
  const Case cases[] = {
      {"the asker holds the device", true, false, false, 0, false},
      {"the asker holds the device and asks an unchanged value too", true, true, false, 0, false},
      {"the asker does not hold the device", false, false, false, 0, true},
      {"the device is removed as the values are read", true, false, true, PLNK_E_UNKNOWN_DEVICE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoneService lone;
    const Variant idValue = Text(lone.id.c_str());
    const Parlink::ClientId asker = lone.service.AddClient();
    const Parlink::ClientId setter = lone.service.AddClient();
    const auto send = [&](Parlink::ClientId client, Parlink::MessageKind kind, std::int32_t sequence,
                          std::initializer_list<const Variant*> arguments) {
      const std::vector<std::uint8_t> message = Parlink::EncodeMessage(kind, sequence, arguments);
      ASSERT_TRUE(lone.service.Receive(client, message.data(), message.size()));
    };
    if (c.holds) send(asker, Parlink::MessageKind::Connect, 1, {&idValue});
    Variant before;
    ASSERT_EQ(lone.device->GetValue(ParamDescriptor(2), before), 0);
    const std::int32_t newSize = before.GetInt32() == 256 ? 1024 : 256;
    lone.device->readId = 2;
    lone.device->onRead = [&] {
      if (c.removed) {
        lone.service.RemoveDevice(lone.id);
        return;
      }
      ParamValues set;
      set.SetSingle(ParamDescriptor(2), Int32(newSize));
      send(setter, Parlink::MessageKind::SetValues, 1, {&idValue, &set});
    };
    ParamDescriptors asked;
    const ParamDescriptor descriptors[] = {ParamDescriptor(2), ParamDescriptor(-9)};
    asked.SetDescriptors(descriptors, c.alsoMaker ? 2 : 1);
    const std::size_t start = lone.capture.sent.size();
    send(asker, Parlink::MessageKind::RequestValues, 2, {&idValue, &asked});

    // What the asker heard after its request: the reply, and its last view
    // of each value.
    std::optional<std::int32_t> result;
    std::size_t afterReply = 0;
    std::map<std::int32_t, Variant> view;
    std::optional<std::int32_t> firstSizeHeard;
    for (std::size_t n = start; n < lone.capture.sent.size(); ++n) {
      if (lone.capture.sent[n].first != asker) continue;
      Parlink::Message message;
      const std::vector<std::uint8_t>& bytes = lone.capture.sent[n].second;
      ASSERT_TRUE(Parlink::DecodeMessage(bytes.data(), bytes.size(), message));
      if (message.kind == Parlink::MessageKind::Reply && message.sequence == 2) {
        result = message.arguments.at(0).GetInt32();
      } else if (message.kind == Parlink::MessageKind::Values && message.arguments.size() == 2) {
        if (result.has_value()) ++afterReply;
        const ParamValues values(message.arguments[1]);
        for (std::uint32_t i = 0; i < values.GetArrayCount(); ++i) {
          Variant value, qualifier;
          std::int32_t valueId = 0;
          ASSERT_EQ(values.GetParamValue(i, value, valueId, qualifier), 0);
          if (valueId == 2 && !firstSizeHeard) firstSizeHeard = value.GetInt32();
          view[valueId] = value;
        }
      }
    }
    ASSERT_TRUE(result.has_value()) << "the request was answered";
    EXPECT_EQ(*result, c.reply);
    if (c.removed) {
      EXPECT_EQ(afterReply, 0u) << "nothing follows the answer that the device is unknown";
      continue;
    }
    Variant now;
    ASSERT_EQ(lone.device->GetValue(ParamDescriptor(2), now), 0);
    ASSERT_EQ(now.GetInt32(), newSize);
    ASSERT_EQ(view.count(2), 1u) << "the asker heard the buffer size";
    if (c.hearsOldSize) {
      EXPECT_EQ(view[2].GetInt32(), before.GetInt32()) << "the values asked for, as they were read";
    } else {
      EXPECT_EQ(view[2].GetInt32(), now.GetInt32()) << "the asker's last view is the device's (first heard "
                                                    << firstSizeHeard.value_or(0) << ")";
    }
    if (c.alsoMaker) {
      EXPECT_EQ(view.count(-9), 1u) << "the unchanged value asked beside it";
    }
  }
}

}  // namespace
}  // namespace ParlinkTest
