#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "Application/ApplicationNotificationCenter.h"
#include "Clock.h"
#include "ChildProcess.h"
#include "ModelFixture.h"
#include "Parlink.h"

namespace ModelTest {
namespace {

constexpr const char16_t* kState = u"NID_DEVICE_CONNECTION_STATE_CHANGE";
constexpr const char16_t* kDevices = u"NID_REMOTE_DEVICE_LIST_CHANGE";
constexpr const char16_t* kValues = u"NID_PARAM_MODULE_STATE_CHANGE";

using Engine = PX::LRootModuleEngine;

// The model once connected and holding the device's first report.
class ConnectedModel : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    StartEngine();
    // The device's buffer size (512) replaces the default (256).
    ASSERT_TRUE(DrainUntil([&] { return LastPosted(2) == Int32(512) && LastPosted(-8).GetType() != 0; }))
        << "posted " << listener->posted.size() << ", 2 is " << LastPosted(2).GetInt32() << ", -8 of type "
        << LastPosted(-8).GetType() << ", -2 of type " << LastPosted(-2).GetType() << ", connections "
        << service.ConnectionCount(deviceId);
    // The engine thread, started by the connection, waits out its first
    // pass (monitoring is off).
    ASSERT_TRUE(WaitForSleeper());
  }
};

TEST_F(ModelTest, WithoutADeviceOnlyTheDefaultsAreAnnounced) {
  service.RemoveDevice(deviceId);
  StartEngine();
  Drain();
  ASSERT_EQ(listener->posted.size(), 1u);
  const auto* list = listener->posted[0].List();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetArrayCount(), 11u);
  for (std::uint32_t i = 0; i < 11; ++i) {
    PX::Variant value, qualifier;
    std::int32_t id = -1;
    ASSERT_EQ(list->GetParamValue(i, value, id, qualifier), 0);
    EXPECT_EQ(id, static_cast<std::int32_t>(i));
  }
  EXPECT_EQ(LastPosted(2), Int32(256));
  EXPECT_EQ(engine->SetParamValue(PX::ParamDescriptor(2), Int32(128)), E_FAIL);
  Drain();
  EXPECT_EQ(listener->posted.size(), 1u) << "a refused write announces nothing";
}

// Started while the service is not there: the defaults, and the first
// switch-on's failed search reports the presence as not known (one empty
// -2) so that the views can tell; monitoring stays off. With the service
// there, nothing of the kind.
TEST_F(ModelTest, AFirstSearchThatFindsNoServiceReportsThePresenceAsNotKnown) {
  StopServer();
  StartEngine();
  Drain();
  ASSERT_EQ(listener->posted.size(), 1u) << "the defaults alone";
  EXPECT_LT(engine->SetActive(true), 0);
  Drain();
  ASSERT_EQ(listener->posted.size(), 2u);
  ASSERT_NE(listener->posted[1].Pair(), nullptr);
  EXPECT_EQ(listener->posted[1].Pair()->key.id, -2);
  EXPECT_EQ(listener->posted[1].Pair()->value.GetType(), PX::Variant::kEmpty);
  PX::Array<PX::Variant> devices;
  EXPECT_LT(engine->GetDeviceList(devices), 0);
  // Asked again: the same result, reported once.
  EXPECT_LT(engine->SetActive(true), 0);
  Drain();
  EXPECT_EQ(listener->posted.size(), 2u);
  StopEngine();

  StartServer();
  listener->posted.clear();
  StartEngine();
  EXPECT_EQ(engine->SetActive(true), 0);
  ASSERT_TRUE(DrainUntil([&] { return LastPosted(-2) == Bool(true); }));
  for (const Posted& p : listener->posted) {
    if (p.Pair() != nullptr && p.Pair()->key.id == -2) {
      EXPECT_EQ(p.Pair()->value, Bool(true));
    }
  }
}

TEST_F(ConnectedModel, ConnectsAndMirrorsTheDevice) {
  const auto& posted = listener->posted;
  ASSERT_GE(posted.size(), 2u);
  EXPECT_NE(posted[0].List(), nullptr) << "the defaults first";
  ASSERT_EQ(CountOf(kState), 1u);
  for (const Posted& p : posted) {
    if (p.id == kState) {
      EXPECT_EQ(p.Number(), Engine::kConnected);
    }
  }
  ASSERT_TRUE(DrainUntil([&] { return LastPosted(0).GetType() == PX::Variant::kString; }));
  EXPECT_STREQ(LastPosted(0).GetString(), "1.0.0");
  EXPECT_EQ(LastPosted(-2), Bool(true));

  PX::Variant value;
  EXPECT_EQ(engine->GetParamValue(PX::ParamDescriptor(2), value), 0);
  EXPECT_EQ(value, Int32(512));
  EXPECT_EQ(engine->GetParamValue(PX::ParamDescriptor(-10), value), 0);
  EXPECT_STREQ(value.GetString(), "Tessaro");
  EXPECT_EQ(engine->GetParamValue(PX::ParamDescriptor(11), value), E_FAIL);
}

TEST_F(ConnectedModel, ABufferSizeSetThroughTheModelReachesTheDevice) {
  listener->posted.clear();
  EXPECT_EQ(engine->SetParamValue(PX::ParamDescriptor(2), Int32(1024)), 0);
  Drain();
  ASSERT_EQ(listener->posted.size(), 1u) << "announced once, before the device confirms";
  EXPECT_EQ(LastPosted(2), Int32(1024));
  PX::Variant onDevice;
  memory->GetValue(PX::ParamDescriptor(2), onDevice);
  EXPECT_EQ(onDevice, Int32(1024));

  // A size the device refuses: announced, refused, and the connection is
  // looked at again (still there: no state change).
  EXPECT_EQ(engine->SetParamValue(PX::ParamDescriptor(2), Int32(100)), PLNK_E_VALUE_REFUSED);
  Drain();
  EXPECT_EQ(CountOf(kState), 0u);
}

TEST_F(ConnectedModel, AChangeByAnotherClientArrives) {
  // Another program (as the ASIO driver would be) sets the sample rate.
  ParlinkTest::ChildProcess other(
      {ParlinkTest::ProbePath(), "client", ParlinkTest::LibraryPath(), address, "4", "i:48000", "5"});
  ASSERT_TRUE(other.Started());
  ASSERT_EQ(other.ReadLine(), "connected");
  other.WriteLine("go");
  ASSERT_TRUE(DrainUntil([&] { return LastPosted(4) == Double(48000.0); }));
  PX::Variant list;
  engine->GetParamValue(PX::ParamDescriptor(5), list);
  PX::Variant selected;
  list.GetArrayItem(0, selected);
  EXPECT_EQ(selected, Int32(1)) << "the rate list came with it";
  other.CloseInput();
  other.Wait();
}

TEST_F(ConnectedModel, TheDeviceUnpluggedAndPluggedAgain) {
  memory->SetAttached(false);
  ASSERT_TRUE(DrainUntil([&] { return LastPosted(-2) == Bool(false); }));
  memory->SetAttached(true);
  ASSERT_TRUE(DrainUntil([&] { return LastPosted(-2) == Bool(true); }));
  memory->Update(9, Bool(true));
  ASSERT_TRUE(DrainUntil([&] { return LastPosted(9) == Bool(true); }));
}

// The service stops and comes back, with monitoring on. While it is gone the
// device's presence is not reported (an empty -2, not false) and the device
// list, which monitoring keeps, fails all the same: a list that the service
// can no longer confirm is not taken for a present service.
TEST_F(ConnectedModel, TheServiceGoneAndBack) {
  ASSERT_EQ(engine->SetActive(true), 0);
  PX::Array<PX::Variant> devices;
  ASSERT_EQ(engine->GetDeviceList(devices), 0);
  listener->posted.clear();
  StopServer();
  ASSERT_TRUE(DrainUntil([&] { return CountOf(kValues) > 0; }));
  const auto values = std::find_if(listener->posted.begin(), listener->posted.end(),
                                   [](const auto& p) { return p.id == kValues; });
  ASSERT_NE(values->Pair(), nullptr);
  EXPECT_EQ(values->Pair()->key.id, -2);
  EXPECT_EQ(values->Pair()->value.GetType(), PX::Variant::kEmpty);
  EXPECT_LT(engine->GetDeviceList(devices), 0);
  // A write now fails and the model notices that the device is gone.
  EXPECT_LT(engine->SetParamValue(PX::ParamDescriptor(2), Int32(256)), 0);
  Drain();
  ASSERT_EQ(CountOf(kState), 1u);
  EXPECT_EQ(listener->posted.back().Number(), Engine::kNotConnected);

  // The engine thread's searches fail while the service is away (without
  // spinning: each failed pass waits) and find the device when it is back.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(StepClock(), 1500);
  Drain();
  EXPECT_EQ(CountOf(kDevices), 0u);
  StartServer();
  for (int i = 0; i < 20 && CountOf(kDevices) == 0; ++i) {
    StepClock();
    Drain();
  }
  ASSERT_EQ(CountOf(kDevices), 1u);
  // The connected state follows the device list, on the engine's thread
  // (which may first sleep out a pass on the clock: the clock follows it);
  // the device's first report may be posted after it.
  auto lastState = [&] {
    for (auto p = listener->posted.rbegin(); p != listener->posted.rend(); ++p) {
      if (p->id == kState) return p->Number();
    }
    return std::int64_t{-1};
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lastState() != Engine::kConnected && std::chrono::steady_clock::now() < deadline) {
    if (Clock::NextSleeperWakeUp() != Clock::kNever) {
      StepClock();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Drain();
  }
  EXPECT_EQ(lastState(), Engine::kConnected) << "the connected state";
  devices.RemoveAll();
  EXPECT_EQ(engine->GetDeviceList(devices), 0);
  EXPECT_EQ(devices.GetCount(), 1u);
}

TEST_F(ConnectedModel, AMalformedReportLosesNothing) {
  // A list of three entries whose middle one is not a value record.
  auto entry = [](std::int32_t id, const PX::Variant& value) {
    PX::Variant packed;
    PX::PackParamValue(id, PX::Variant(), value, packed);
    return packed;
  };
  PX::Variant pair[2] = {Int32(1), Int32(2)};
  PX::Variant broken;
  broken.SetPackedList(pair, 2);
  const PX::Variant entries[3] = {entry(2, Int32(2048)), broken, entry(9, Bool(true))};
  PX::Variant list;
  list.SetPackedList(entries, 3);
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(list.GetData(size));
  memory->ReportRaw(std::vector<std::uint8_t>(bytes, bytes + size));
  memory->ReportRaw({1, 2, 3});  // not a list at all
  ASSERT_TRUE(DrainUntil([&] { return LastPosted(9) == Bool(true); }));
  EXPECT_EQ(LastPosted(2), Int32(2048));
  memory->Update(10, Bool(true));
  ASSERT_TRUE(DrainUntil([&] { return LastPosted(10) == Bool(true); }));
}

TEST_F(ConnectedModel, ValuesArePostedSinglyUpToTwoAndAsOneListAboveThat) {
  for (std::uint32_t count = 0; count <= 3; ++count) {
    listener->posted.clear();
    PX::Array<PX::ParamValue> values;
    for (std::uint32_t i = 0; i < count; ++i) values.AddItem({PX::ParamDescriptor(static_cast<std::int32_t>(i)), Int32(7)});
    engine->PostParamChanges(values);
    Drain();
    const std::size_t expected = count == 3 ? 1 : count;
    ASSERT_EQ(listener->posted.size(), expected) << count;
    for (const Posted& p : listener->posted) {
      EXPECT_EQ(p.id, kValues);
      EXPECT_TRUE(count == 3 ? p.List() != nullptr && p.List()->GetArrayCount() == 3 : p.Pair() != nullptr);
    }
  }
  // The pair's text is its id as unsigned decimal.
  EXPECT_EQ(PX::ParamDescriptorToString(PX::ParamDescriptor(-2)), PX::WString(u"4294967294"));
}

TEST_F(ConnectedModel, AChangeRequestNotificationSetsTheValue) {
  PX::GetApplicationNotificationCenter()->PostNotification(
      u"NID_PARAM_MODULE_CHANGE_REQ", PX::ParamPair::Create(PX::ParamDescriptor(2), Int32(2048)));
  // A payload of another kind is ignored.
  PX::GetApplicationNotificationCenter()->PostNotification(
      u"NID_PARAM_MODULE_CHANGE_REQ", PX::RCPtr<PX::LRefCountedObject>(new PX::LHolder<unsigned int>));
  Drain();
  PX::Variant onDevice;
  memory->GetValue(PX::ParamDescriptor(2), onDevice);
  EXPECT_EQ(onDevice, Int32(2048));
}

TEST_F(ConnectedModel, MonitoringPacesItsSearchesOnTheClock) {
  EXPECT_EQ(engine->SetActive(true), 0);
  EXPECT_EQ(engine->SetActive(true), 0) << "already on";
  // The pass that was sleeping with monitoring off ends first; the first
  // waiting pass finds the device at once.
  ASSERT_EQ(StepClock(), 1500);
  ASSERT_TRUE(DrainUntil([&] { return CountOf(kDevices) == 1; }));
  EXPECT_EQ(listener->posted.back().Number(), 1);
  listener->posted.clear();
  // Seven more waiting passes of six 250 ms polls, then a one-shot search
  // and a 1500 ms pause; the list does not change, so nothing is posted.
  for (int pass = 1; pass < 8; ++pass) {
    for (int poll = 0; poll < 6; ++poll) ASSERT_EQ(StepClock(), 250) << pass << " " << poll;
  }
  ASSERT_EQ(StepClock(), 1500);
  ASSERT_EQ(StepClock(), 250);
  Drain();
  EXPECT_EQ(CountOf(kDevices), 0u);

  // A device that appears is reported at the next poll.
  auto second = std::make_shared<Parlink::MemoryDevice>(GUID{}, GUID{});
  service.AddDevice(second);
  ASSERT_EQ(StepClock(), 250);
  ASSERT_TRUE(DrainUntil([&] { return CountOf(kDevices) == 1; }));
  EXPECT_EQ(listener->posted.back().Number(), 2);
  PX::Array<PX::Variant> devices;
  EXPECT_EQ(engine->GetDeviceList(devices), 0);
  EXPECT_EQ(devices.GetCount(), 2u);

  // Off and on again: the first search's result, no new search.
  EXPECT_EQ(engine->SetActive(false), 0);
  service.RemoveDevice(deviceId);
  EXPECT_EQ(engine->SetActive(true), 0);
}

}  // namespace
}  // namespace ModelTest
