#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Clock.h"
#include "DeviceCommunicationInterface.h"
#include "ModelFixture.h"
#include "RegistryHive.h"

namespace ModelTest {
namespace {

// Records the lists handed to it, in order; can hold a delivery up.
class Receiver : public PX::DeviceCommunicationReceiver {
 public:
  PX::PXRESULT Receive(const PX::ParamValues& values) override {
    std::unique_lock hold(lock);
    inside = true;
    changed.notify_all();
    changed.wait(hold, [&] { return !held; });
    for (std::uint32_t i = 0; i < values.GetArrayCount(); ++i) {
      PX::Variant value, qualifier;
      std::int32_t id = -1;
      values.GetParamValue(i, value, id, qualifier);
      received.push_back({PX::ParamDescriptor(id, qualifier), value});
    }
    inside = false;
    changed.notify_all();
    return 0;
  }
  PX::PXRESULT ReceiveReport(const PX::Variant&, std::int32_t, const PX::Variant&) override { return E_FAIL; }
  bool WaitFor(std::size_t count) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(10), [&] { return received.size() >= count; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<PX::ParamValue> received;
  bool held = false;
  bool inside = false;
};

using LinkTest = ModelTest;

TEST(DeviceCommunicationOffline, AnswersTheBuiltInIdsUntilALibraryIsBound) {
  Registry::Reset();
  auto link = PX::LDeviceCommunicationInterface::Create();
  struct Case {
    std::int32_t id;
    std::int32_t result;
    const char* text;
  };
  const Case cases[] = {{-9, 0, "Corvane DJ"}, {-10, 0, "Tessaro"}, {-8, -1, nullptr}, {4, E_FAIL, nullptr}};
  for (const Case& c : cases) {
    PX::Variant value;
    EXPECT_EQ(link->GetParamValue(PX::ParamDescriptor(c.id), value), c.result) << c.id;
    if (c.text != nullptr) {
      EXPECT_STREQ(value.GetString(), c.text) << c.id;
    }
  }
  PX::Variant attached;
  EXPECT_EQ(link->GetParamValue(PX::ParamDescriptor(-2), attached), 0);
  EXPECT_EQ(attached, Bool(true));
  PX::Array<PX::Variant> devices;
  devices.AddItem(Int32(1));
  EXPECT_EQ(link->FindDevices(PX::Array<GUID>(), devices), -1);
  EXPECT_EQ(devices.GetCount(), 0u);

  // Bound to no library (none installed, none beside the program): the
  // binder answers, not the built-in table.
  EXPECT_EQ(link->Bind(), 0);
  EXPECT_EQ(link->Bind(), 1);
  PX::Variant maker;
  EXPECT_EQ(link->GetParamValue(PX::ParamDescriptor(-9), maker), -1);
}

TEST(DeviceCommunicationOffline, RefusesWritesWithoutAReceiverAndTheAsioDriversIds) {
  Registry::Reset();
  auto link = PX::LDeviceCommunicationInterface::Create();
  EXPECT_EQ(link->SetParamValue(PX::ParamDescriptor(-8), Int32(1)), E_FAIL) << "no receiver";
  Receiver receiver;
  link->SetReceiver(&receiver);
  EXPECT_EQ(link->SetParamValue(PX::ParamDescriptor(-241), Bool(true)), E_FAIL);
  EXPECT_EQ(link->SetParamValue(PX::ParamDescriptor(-8), Int32(1)), -1);
  EXPECT_EQ(link->SetParamValue(PX::ParamDescriptor(4), Int32(1)), E_FAIL);
  EXPECT_TRUE(receiver.received.empty());
  link->SetReceiver(nullptr);
}

TEST_F(LinkTest, SearchesForAChangedDeviceListOnTheClock) {
  Clock::SetAutoAdvance(true);  // this thread's own 250 ms sleeps
  auto link = PX::LDeviceCommunicationInterface::Create();
  ASSERT_EQ(link->Bind(), 0);
  PX::Array<PX::Variant> devices;
  Clock::Time start = Clock::Now();
  EXPECT_EQ(link->WaitForDeviceListChange(PX::Array<GUID>(), devices, 1000), 0) << "empty before";
  EXPECT_EQ(devices.GetCount(), 1u);
  EXPECT_EQ(Clock::Now(), start);
  // Unchanged: queries at 0, 250, ..., 1000 ms.
  EXPECT_EQ(link->WaitForDeviceListChange(PX::Array<GUID>(), devices, 1000), 1);
  EXPECT_EQ(Clock::Now() - start, 1000 * Clock::kMillisecond);
  start = Clock::Now();
  EXPECT_EQ(link->WaitForDeviceListChange(PX::Array<GUID>(), devices, 0), 1);
  EXPECT_EQ(Clock::Now(), start);
  StopServer();
  EXPECT_EQ(link->WaitForDeviceListChange(PX::Array<GUID>(), devices, 0), E_FAIL);
  // The release waits for the link's worker thread to end. An auto-advanced
  // wait would give up at once and leave the link to its worker, which
  // would end it (and the library's connections with it) during the next
  // test: with the clock held, it waits for the thread.
  Clock::SetAutoAdvance(false);
  link = nullptr;
}

TEST_F(LinkTest, DeliversEveryReceivedListInOrderAndStopsOnRequest) {
  auto link = PX::LDeviceCommunicationInterface::Create();
  ASSERT_EQ(link->Bind(), 0);
  Receiver receiver;
  link->SetReceiver(&receiver);
  link->SetReceiverEnabled(true);
  ASSERT_EQ(link->ConnectDevice(DeviceId()), 0);
  ASSERT_TRUE(receiver.WaitFor(1));  // the presence notice
  // Hold the worker in a delivery while more than a queue's worth arrives.
  {
    std::lock_guard hold(receiver.lock);
    receiver.held = true;
  }
  memory->Update(10, Bool(false));
  {
    std::unique_lock hold(receiver.lock);
    ASSERT_TRUE(receiver.changed.wait_for(hold, std::chrono::seconds(10), [&] { return receiver.inside; }));
  }
  constexpr int kLists = 300;
  for (int i = 0; i < kLists; ++i) memory->Update(0, Int32(i));
  {
    std::lock_guard hold(receiver.lock);
    receiver.held = false;
  }
  receiver.changed.notify_all();
  ASSERT_TRUE(receiver.WaitFor(2 + kLists));
  {
    std::lock_guard hold(receiver.lock);
    for (int i = 0; i < kLists; ++i) ASSERT_EQ(receiver.received[2 + i].value, Int32(i)) << i;
  }

  // Switched off: nothing more arrives once the switch returned.
  link->SetReceiverEnabled(false);
  memory->Update(0, Int32(-1));
  PX::Variant device;
  EXPECT_EQ(link->DisconnectDevice(), 0);
  EXPECT_EQ(link->GetConnectedDevice(device), -3);
  EXPECT_EQ(device, DeviceId()) << "the last device stays known";
  std::lock_guard hold(receiver.lock);
  EXPECT_EQ(receiver.received.size(), 2u + kLists);
  link->SetReceiver(nullptr);
}

}  // namespace
}  // namespace ModelTest
