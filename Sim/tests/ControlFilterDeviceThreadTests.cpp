// The service's device backed by the kernel driver: the driver loaded into
// the simulated machine with the virtual Tessaro plugged in, the service
// reading and setting its values through the control filter, and a client
// reaching it through libParlink.so as the control panel does.

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AsioHost.h"
#include "DeviceValues.h"
#include "Driver.h"
#include "DriverService.h"
#include "DriverTest.h"
#include "ParlinkFixture.h"
#include "ParlinkInstall.h"
#include "ParlinkInterface.h"

namespace {

using Parlink::BoolValue;
using Parlink::Int32Value;

class DriverBackedService : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    served.Start();
  }

  // The service goes before the driver: its handle must be closed by then.
  void TearDown() override {
    client.reset();
    served.Stop();
    DriverTest::TearDown();
  }

  // Binds the library and connects, taking the first notice (presence).
  void Connect() {
    client = std::make_unique<PX::ParlinkInterface>(PX::LocateParlinkLibrary().GetData());
    ASSERT_TRUE(client->IsBound());
    ASSERT_EQ(client->ConnectDevice(&deviceId, &ParlinkTest::Recorder::OnValues, &recorder), 0);
    ASSERT_TRUE(recorder.WaitFor(1));
    const std::vector<ParlinkTest::Received> first = recorder.Take();
    ASSERT_NE(ParlinkTest::ValueOf(first[0], -2), nullptr);
    EXPECT_TRUE(ParlinkTest::ValueOf(first[0], -2)->GetBool());
  }

  PX::Variant Get(std::int32_t id) {
    PX::Variant value;
    const PX::ParamDescriptor descriptor(id);
    EXPECT_EQ(client->GetParamValue(&deviceId, &descriptor, &value), 0) << "id " << id;
    return value;
  }

  // Waits (real time, bounded) for a notice that carries id with `expected`;
  // the notices on the way are kept in `seen`.
  bool WaitForNotice(std::int32_t id, const PX::Variant& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (const ParlinkTest::Received& r : recorder.Take()) seen.push_back(r);
      for (const ParlinkTest::Received& r : seen) {
        const PX::Variant* value = ParlinkTest::ValueOf(r, id);
        if (value != nullptr && *value == expected) return true;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::seconds(0)) return false;
      recorder.WaitFor(1, std::chrono::duration_cast<std::chrono::milliseconds>(left));
    }
  }

  // A process of the test with the control filter open as the ASIO driver
  // opens it (shared with nobody).
  ControlClient OpenControl() {
    Ks::UserProcess& app = NewProcess(64);
    const HANDLE handle = app.Open(ControlPath());
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "the service keeps no one out";
    return ControlClient(app, handle);
  }

  DriverService served;
  Parlink::ParlinkService& service = served.service;
  std::shared_ptr<Parlink::ControlFilterDevice>& device = served.device;
  PX::Variant& deviceId = served.deviceId;
  ParlinkTest::Recorder recorder;
  std::vector<ParlinkTest::Received> seen;
  std::unique_ptr<PX::ParlinkInterface> client;
};

TEST_F(DriverBackedService, ReadsWhatTheDriverAnswers) {
  Connect();
  ControlClient control = OpenControl();
  // Numbers the driver answers with one word, and the type the service gives them.
  struct Case {
    std::int32_t id;
    ULONG item;
    PX::Variant::Type type;
  };
  const Case cases[] = {
      {2, 5, PX::Variant::kInt32},   // buffer size
      {4, 4, PX::Variant::kDouble},  // sample rate
      {8, 10, PX::Variant::kInt32},  // clock state
      {9, 9, PX::Variant::kBool},    // streaming
      {10, 18, PX::Variant::kBool},  // engine flag
  };
  for (const Case& c : cases) {
    ULONG word = 0;
    ASSERT_EQ(control.GetU32(c.item, &word), ERROR_SUCCESS) << c.id;
    const PX::Variant value = Get(c.id);
    EXPECT_EQ(value.GetType(), c.type) << c.id;
    EXPECT_EQ(c.type == PX::Variant::kDouble ? value.GetDouble() : static_cast<double>(value.GetInt32()),
              static_cast<double>(word))
        << c.id;
  }
  EXPECT_STREQ(Get(0).GetString(), "7.0.3504");
  EXPECT_TRUE(Get(-2).GetBool());
  EXPECT_STREQ(Get(-10).GetString(), "Tessaro");

  // The rate list: selected and fixed index, then every rate of the configuration.
  ULONG state[4] = {};
  ASSERT_EQ(control.Get(14, state, sizeof(state)), ERROR_SUCCESS);
  const PX::Variant rates = Get(5);
  ASSERT_EQ(rates.GetArrayCount(), 2 + state[1]);
  PX::Variant item;
  ASSERT_EQ(rates.GetArrayItem(0, item), 0);
  EXPECT_EQ(item.GetInt32(), static_cast<std::int32_t>(state[2]));
  for (ULONG i = 0; i < state[1]; ++i) {
    ULONG at[3] = {};
    ASSERT_EQ(control.Get(15, at, sizeof(at), i), ERROR_SUCCESS);
    ASSERT_EQ(rates.GetArrayItem(2 + i, item), 0);
    EXPECT_EQ(item.GetDouble(), static_cast<double>(at[2])) << "rate " << i;
  }
  // The one clock source, internal.
  const PX::Variant sources = Get(7);
  EXPECT_EQ(sources.GetArrayCount(), 1u);
  EXPECT_EQ(Get(6).GetInt32(), 0);

  // From the ASIO set: the buffer sizes (min, max, preferred, granularity)
  // and the latencies.
  ULONG sizes[4] = {};
  std::vector<UCHAR> bytes;
  ASSERT_EQ(control.Request(20, KSPROPERTY_TYPE_GET, nullptr, sizeof(sizes), &bytes, -1, nullptr,
                            KSPROPSETID_DriverAsio),
            ERROR_SUCCESS);
  std::memcpy(sizes, bytes.data(), sizeof(sizes));
  const PX::Variant range = Get(3);
  ASSERT_EQ(range.GetArrayCount(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(range.GetArrayItem(i, item), 0);
    EXPECT_EQ(item.GetInt32(), static_cast<std::int32_t>(sizes[i == 2 ? 3 : i])) << "buffer sizes " << i;
  }
  ASSERT_EQ(control.Request(19, KSPROPERTY_TYPE_GET, nullptr, 8, &bytes, -1, nullptr, KSPROPSETID_DriverAsio),
            ERROR_SUCCESS);
  std::uint32_t size = 0;
  const PX::Variant latencies = Get(-244);
  const void* data = latencies.GetData(size);
  ASSERT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(data, bytes.data(), 8), 0);

  // A list names only what the device has: an id it does not know is left out.
  PX::ParamValues values;
  PX::ParamDescriptor descriptors[] = {PX::ParamDescriptor(2), PX::ParamDescriptor(77)};
  PX::ParamDescriptors list;
  list.SetDescriptors(descriptors, 2);
  ASSERT_EQ(client->GetParamValues(&deviceId, &list, &values), 0);
  EXPECT_EQ(values.GetArrayCount(), 1u);
  control.Process().Close(control.Handle());
}

TEST_F(DriverBackedService, ABufferSizeSetReachesTheDriverAndComesBackAsAChange) {
  Connect();
  ControlClient control = OpenControl();
  const PX::ParamDescriptor bufferSize(2);
  const PX::Variant frames = Int32Value(256);
  ASSERT_EQ(client->SetParamValue(&deviceId, &bufferSize, &frames), 0);
  EXPECT_TRUE(WaitForNotice(2, frames));
  ULONG driverFrames = 0;
  ASSERT_EQ(control.GetU32(5, &driverFrames), ERROR_SUCCESS);
  EXPECT_EQ(driverFrames, 256u);
  // The service's session has no owner: the size is the driver-wide one, and
  // every ASIO session hears of it (status 0x10).
  ULONG asioStatus = 0;
  std::vector<UCHAR> bytes;
  ASSERT_EQ(control.Request(12, KSPROPERTY_TYPE_GET, nullptr, sizeof(asioStatus), &bytes, -1, nullptr,
                            KSPROPSETID_DriverAsio),
            ERROR_SUCCESS);
  std::memcpy(&asioStatus, bytes.data(), sizeof(asioStatus));
  EXPECT_EQ(asioStatus & 0x10, 0x10u);

  // Values the driver or the service refuse change nothing.
  struct Refused {
    std::int32_t id;
    PX::Variant value;
    std::int32_t result;
  };
  PX::Variant text;
  text.SetString("256");
  const Refused refused[] = {
      {2, Int32Value(100), -5},   // not a size the device takes
      {2, Int32Value(-256), -5},  // not a size at all
      {2, text, -5},         // not a number
      {4, Int32Value(12345), -5}, // a rate the device does not have
      {9, BoolValue(true), -4},   // read-only
  };
  for (const Refused& r : refused) {
    const PX::ParamDescriptor descriptor(r.id);
    EXPECT_EQ(client->SetParamValue(&deviceId, &descriptor, &r.value), r.result) << r.id;
  }
  ASSERT_EQ(control.GetU32(5, &driverFrames), ERROR_SUCCESS);
  EXPECT_EQ(driverFrames, 256u);
  EXPECT_EQ(Get(2).GetInt32(), 256);
  control.Process().Close(control.Handle());
}

// A buffer-size set costs the set and a read-back of what it can change,
// in one report: the driver's event for it does not read everything again.
TEST_F(DriverBackedService, ABufferSizeSetCostsAtMostThreeRequests) {
  Connect();
  const PX::ParamDescriptor bufferSize(2);
  std::uint64_t before = device->PropertyRequests();
  constexpr int kSets = 8;
  for (int n = 0; n < kSets; ++n) {
    const PX::Variant frames = Int32Value(n % 2 == 0 ? 256 : 512);
    ASSERT_EQ(client->SetParamValue(&deviceId, &bufferSize, &frames), 0);
    ASSERT_TRUE(WaitForNotice(2, frames)) << n;
    seen.clear();
  }
  // The device's thread has had the driver's events by now; a re-read it
  // started would show within this wait.
  std::uint64_t after = device->PropertyRequests();
  for (int settled = 0; settled < 50; ++settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    after = device->PropertyRequests();
  }
  EXPECT_LE(after - before, 3u * kSets);
}

TEST_F(DriverBackedService, AChangeMadeThroughAnotherHandleIsPushed) {
  Connect();
  ControlClient control = OpenControl();
  ASSERT_EQ(control.SetU32(5, 128), ERROR_SUCCESS);
  EXPECT_TRUE(WaitForNotice(2, Int32Value(128))) << "the driver's event on the service's handle";
  control.Process().Close(control.Handle());
}

// A client stream starting and stopping (which the driver signals to no
// one) shows at the service's next poll on the machine clock.
TEST_F(DriverBackedService, StreamingStartAndStopArePushed) {
  Connect();
  StartStreaming();
  AdvanceMs(500);
  EXPECT_TRUE(WaitForNotice(9, BoolValue(true)));
  StopStreaming();
  AdvanceMs(500);
  EXPECT_TRUE(WaitForNotice(9, BoolValue(false)));
}

TEST_F(DriverBackedService, UnplugAndReplugArePushedAsDetachAndAttach) {
  Connect();
  UnplugTessaroSurprise();
  EXPECT_TRUE(WaitForNotice(-2, BoolValue(false)));
  EXPECT_TRUE(device->Path().empty()) << "the handle is let go, so that the device can be removed";
  PX::DeviceInfo info{};
  ASSERT_EQ(client->GetDeviceInfo(&deviceId, &info), 0);
  EXPECT_EQ(info.available, 0);
  const PX::ParamDescriptor bufferSize(2);
  const PX::Variant frames = Int32Value(256);
  EXPECT_EQ(client->SetParamValue(&deviceId, &bufferSize, &frames), -6);
  EXPECT_EQ(Get(2).GetInt32(), 512) << "the last value read";

  WinKernel::SendPnp(Pdo(), IRP_MN_REMOVE_DEVICE);
  WinKernel::RunPending();
  Reattach();
  PlugTessaro();
  seen.clear();
  AdvanceMs(600);  // the service's poll finds the controller again
  EXPECT_TRUE(WaitForNotice(-2, BoolValue(true)));
  EXPECT_FALSE(device->Path().empty());
  EXPECT_EQ(client->SetParamValue(&deviceId, &bufferSize, &frames), 0);
  EXPECT_TRUE(WaitForNotice(2, frames));
}

// The controller leaves while a stream runs: the detach comes with "not
// streaming", which is what a read answers while it is away; back, it is
// reported streaming only once a stream runs again.
TEST_F(DriverBackedService, ADeviceThatLeavesWhileStreamingStreamsNothingUntilAStreamRunsAgain) {
  Connect();
  StartStreaming();
  AdvanceMs(500);
  ASSERT_TRUE(WaitForNotice(9, BoolValue(true)));
  seen.clear();

  UnplugTessaroSurprise();
  ASSERT_TRUE(WaitForNotice(-2, BoolValue(false)));
  // The last word on streaming that the client has heard, and when.
  const auto lastStreaming = [&]() -> std::pair<const PX::Variant*, std::size_t> {
    for (std::size_t i = seen.size(); i-- > 0;) {
      if (const PX::Variant* value = ParlinkTest::ValueOf(seen[i], 9)) return {value, i};
    }
    return {nullptr, 0};
  };
  std::size_t detach = 0;
  while (ParlinkTest::ValueOf(seen[detach], -2) == nullptr) ++detach;
  const auto [streaming, at] = lastStreaming();
  ASSERT_NE(streaming, nullptr) << "the detach says nothing of streaming";
  EXPECT_FALSE(streaming->GetBool());
  EXPECT_LE(at, detach) << "heard no later than the detach";
  EXPECT_FALSE(Get(9).GetBool());
  StopStreaming();

  WinKernel::SendPnp(Pdo(), IRP_MN_REMOVE_DEVICE);
  WinKernel::RunPending();
  Reattach();
  PlugTessaro();
  seen.clear();
  AdvanceMs(600);
  ASSERT_TRUE(WaitForNotice(-2, BoolValue(true)));
  const PX::Variant* back = lastStreaming().first;
  EXPECT_TRUE(back == nullptr || !back->GetBool()) << "no stream runs";
  EXPECT_FALSE(Get(9).GetBool());

  StartStreaming();
  AdvanceMs(500);
  EXPECT_TRUE(WaitForNotice(9, BoolValue(true)));
  EXPECT_TRUE(Get(9).GetBool());
}

// The ASIO driver opens the control filter shared with nobody; the service's
// handle does not keep it out, and the service goes on while it is open.
TEST_F(DriverBackedService, TheAsioDriverOpensTheDeviceWhileTheServiceRuns) {
  // The installer's part: where the driver finds the device's control filter.
  PX::DeviceInfo info{};
  ASSERT_EQ(device->GetInfo(info), 0);
  ASSERT_FALSE(device->Path().empty());
  ASSERT_TRUE(Parlink::InstallDevicePath(info, device->Path()));

  Ks::UserProcess& process = NewProcess(64, "asio-host");
  process.Run([&] {
    AsioHost host;
    EXPECT_TRUE(host.DeviceOpen());
    EXPECT_EQ(host.InputChannels(), 6u);
    EXPECT_EQ(service.ConnectionCount(deviceId.GetString()), 1u) << "the driver's own connection";

    // The service still reads and sets while the driver holds the filter.
    PX::Variant frames;
    EXPECT_EQ(device->GetValue(PX::ParamDescriptor(2), frames), 0);
    EXPECT_EQ(frames.GetInt32(), 512);
    EXPECT_EQ(device->SetValues({{PX::ParamDescriptor(2), Int32Value(1024)}}), 0);
    ULONG driverFrames = 0;
    EXPECT_TRUE(host.BufferSize(&driverFrames));
    EXPECT_EQ(driverFrames, 1024u);
  });
}

}  // namespace
