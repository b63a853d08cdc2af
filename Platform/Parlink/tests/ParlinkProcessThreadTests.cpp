#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ParlinkTest
