#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Parlink.h"
#include "ParlinkFixture.h"
#include "Windows.h"

namespace ParlinkTest {
namespace {

class ParlinkProcessTest : public ServiceTest {};

// Two clients in processes of their own, connected at once: each hears the
// change that the other made.
TEST_F(ParlinkProcessTest, TwoClientProcessesShareTheDevice) {
  ChildProcess left({ProbePath(), "client", LibraryPath(), address, "2", "i:256", "-240"});
  ChildProcess right({ProbePath(), "client", LibraryPath(), address, "-240", "b:1", "2"});
  ASSERT_TRUE(left.Started() && right.Started());
  EXPECT_EQ(left.ReadLine(), "connected");
  EXPECT_EQ(right.ReadLine(), "connected");
  EXPECT_EQ(service.ConnectionCount(deviceId), 2u);
  left.WriteLine("go");
  right.WriteLine("go");
  for (ChildProcess* client : {&left, &right}) {
    client->ReadLine();
    client->ReadLine();
    EXPECT_EQ(client->ReadLine(), "done");
    EXPECT_EQ(client->Wait(), 0);
  }
  PX::Variant value;
  EXPECT_EQ(memory->GetValue(PX::ParamDescriptor(2), value), 0);
  EXPECT_EQ(value.GetInt32(), 256);
  EXPECT_EQ(memory->GetValue(PX::ParamDescriptor(-240), value), 0);
  EXPECT_TRUE(value.GetBool());
}

// The service's process is killed under a connected client: the client hears
// that the device's presence is not reported any more and nothing waits.
// When the service runs again, the client is connected again by itself and
// hears the device's changes.
TEST_F(ParlinkProcessTest, ServiceKilledUnderAConnectedClient) {
  StopServer();
  const std::string remote = UniqueAddress();
  ChildProcess host({ProbePath(), "serve", remote});
  ASSERT_TRUE(host.Started());
  ASSERT_EQ(host.ReadLine(), "ready");
  Parlink::PublishServiceAddress(remote);

  Recorder recorder;  // outlives the connections
  auto parlink = Bind();
  PX::Variant devices, device;
  ASSERT_EQ(parlink->FindDevices(nullptr, 0, &devices), 0);
  ASSERT_EQ(devices.GetArrayItem(0, device), 0);
  ASSERT_EQ(parlink->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  recorder.Take();

  host.Kill();
  host.Wait();
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(ValueOf(recorder.Take()[0], -2)->GetType(), PX::Variant::kEmpty) << "presence not reported";
  const PX::ParamDescriptor rate(4);
  PX::Variant value;
  EXPECT_EQ(parlink->GetParamValue(&device, &rate, &value), PLNK_E_NO_SERVICE);
  EXPECT_FALSE(parlink->IsDeviceConnected(&device));

  ChildProcess again({ProbePath(), "serve", remote});
  ASSERT_TRUE(again.Started());
  ASSERT_EQ(again.ReadLine(), "ready");
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(ValueOf(recorder.Take()[0], -2)->GetBool()) << "connected again";
  EXPECT_TRUE(parlink->IsDeviceConnected(&device));
  // Another client's change reaches it, and its own writes go through.
  ChildProcess other({ProbePath(), "client", LibraryPath(), remote, "2", "i:256", "2"});
  ASSERT_TRUE(other.Started());
  ASSERT_EQ(other.ReadLine(), "connected");
  other.WriteLine("go");
  EXPECT_EQ(other.ReadLine(), "saw 2");
  EXPECT_EQ(other.ReadLine(), "saw 2");
  EXPECT_EQ(other.ReadLine(), "done");
  EXPECT_EQ(other.Wait(), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_EQ(ValueOf(recorder.Take()[0], 2)->GetInt32(), 256);
  PX::Variant size;
  size.SetInt32(512);
  const PX::ParamDescriptor bufferSize(2);
  EXPECT_EQ(parlink->SetParamValue(&device, &bufferSize, &size), 0);
  EXPECT_EQ(parlink->DisconnectDevice(&device), 0);
}

// Processes of the service's user that each hold their share of idle
// connections, enough among them to take every slot.
class IdleCrowd {
 public:
  // Adds a process holding its share; false when it was not served.
  bool Add(const std::string& address) {
    m_processes.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        ProbePath(), "idle", address, std::to_string(Parlink::ParlinkSocketServer::kMaxClientsPerPeer)}));
    return m_processes.back()->Started() && m_processes.back()->ReadLine() == "ready";
  }
  ChildProcess& operator[](std::size_t i) { return *m_processes[i]; }
  // Which connections of process i the service closed ("closed 0 3").
  std::string Closed(std::size_t i) {
    m_processes[i]->WriteLine("closed");
    return m_processes[i]->ReadLine();
  }

 private:
  std::vector<std::unique_ptr<ChildProcess>> m_processes;
};

constexpr std::size_t kCrowd = Parlink::ParlinkSocketServer::kMaxClients / Parlink::ParlinkSocketServer::kMaxClientsPerPeer;

// Idle connections of several processes fill every slot; a newcomer (a
// driver in a process of its own) is still served, and room is made by
// closing the connections idle longest: neither the panel, which listens to
// its device and has been idle longer than any of them, nor a connection
// that spoke lately.
TEST_F(ParlinkProcessTest, IdleConnectionsOfSeveralProcessesKeepNoNewcomerOut) {
  Recorder recorder;  // outlives the connections
  auto panel = BindAndConnect(recorder);
  IdleCrowd crowd;
  for (std::size_t i = 0; i + 1 < kCrowd; ++i) ASSERT_TRUE(crowd.Add(address)) << "process " << i;
  crowd[0].WriteLine("poke 0");
  ASSERT_EQ(crowd[0].ReadLine(), "answered");
  ASSERT_TRUE(crowd.Add(address)) << "the process that fills the last slot";
  EXPECT_EQ(server->ClientCount(), Parlink::ParlinkSocketServer::kMaxClients);

  ChildProcess driver({ProbePath(), "client", LibraryPath(), address, "2", "i:256", "2"});
  ASSERT_TRUE(driver.Started());
  ASSERT_EQ(driver.ReadLine(), "connected");
  driver.WriteLine("go");
  EXPECT_EQ(driver.ReadLine(), "saw 2");
  EXPECT_EQ(driver.ReadLine(), "saw 2");
  EXPECT_EQ(driver.ReadLine(), "done");
  EXPECT_EQ(driver.Wait(), 0);

  // The two oldest idle connections went, the one that spoke stayed.
  EXPECT_EQ(crowd.Closed(0), "closed 1 2");
  for (std::size_t i = 1; i < kCrowd; ++i) EXPECT_EQ(crowd.Closed(i), "closed") << "process " << i;
  // The panel kept its connection: it heard the driver's change and never
  // lost the device's presence.
  ASSERT_TRUE(recorder.WaitFor(1));
  bool heardChange = false;
  for (const Received& received : recorder.Take()) {
    EXPECT_EQ(ValueOf(received, -2), nullptr) << "the panel's connection was closed";
    const PX::Variant* size = ValueOf(received, 2);
    heardChange = heardChange || (size != nullptr && size->GetInt32() == 256);
  }
  EXPECT_TRUE(heardChange);
  const PX::Variant device = DeviceId();
  EXPECT_TRUE(panel->IsDeviceConnected(&device));
}

// A client that only asked and then stayed idle is the one closed when the
// slots run out; its next calls are served on a new connection, without
// any failure seen by its caller.
TEST_F(ParlinkProcessTest, AClientWhoseIdleConnectionWasClosedIsServedAgain) {
  auto panel = Bind();
  PX::Variant devices;
  ASSERT_EQ(panel->FindDevices(nullptr, 0, &devices), 0);
  IdleCrowd crowd;
  for (std::size_t i = 0; i < kCrowd; ++i) ASSERT_TRUE(crowd.Add(address)) << "process " << i;
  EXPECT_EQ(server->ClientCount(), Parlink::ParlinkSocketServer::kMaxClients);

  ASSERT_EQ(panel->FindDevices(nullptr, 0, &devices), 0);
  Recorder recorder;
  PX::Variant device;
  ASSERT_EQ(devices.GetArrayItem(0, device), 0);
  ASSERT_EQ(panel->ConnectDevice(&device, &Recorder::OnValues, &recorder), 0);
  ASSERT_TRUE(recorder.WaitFor(1));
  EXPECT_TRUE(ValueOf(recorder.Take()[0], -2)->GetBool());
  EXPECT_EQ(crowd.Closed(0), "closed 0") << "its new connection took the slot of the oldest idle one";
  EXPECT_EQ(panel->DisconnectDevice(&device), 0);
}

}  // namespace
}  // namespace ParlinkTest
