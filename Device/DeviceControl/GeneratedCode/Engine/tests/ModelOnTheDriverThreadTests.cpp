// The device model end to end on the simulated machine: the model, through
// libParlink.so and the device service, on the loaded driver's control
// filter and the virtual Tessaro.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Application/ApplicationNotificationCenter.h"
#include "Clock.h"
#include "Driver.h"
#include "DriverService.h"
#include "DriverTest.h"
#include "ModelFixture.h"
#include "Notification/NotificationCenterManager.h"

namespace ModelTest {
namespace {

class ModelOnTheDriver : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    served.Start();
    Drain();  // what an earlier test left in the process's centre
    listener = PX::RCPtr<Listener>(new Listener);
    const PX::RCPtr<PX::LNotificationDistributor> center(PX::GetApplicationNotificationCenter());
    for (const char16_t* id : {u"NID_DEVICE_CONNECTION_STATE_CHANGE", u"NID_PARAM_MODULE_STATE_CHANGE"}) {
      listener->Subscribe(center, id);
    }
    // The test paces the clock; the model's threads wait on it.
    Clock::SetAutoAdvance(false);
  }

  // The model, then the service (its handle on the filter), then the driver.
  void TearDown() override {
    if (engine != nullptr) ReleaseEngine(engine);
    Drain();
    listener->UnsubscribeAll();
    listener = nullptr;
    served.Stop();
    DriverTest::TearDown();
  }

  static void Drain() { PX::LNotificationCenterManager::GetInstance()->ProcessAll(false); }

  // Drains (as the UI thread at idle) until the model posted `expected` for id.
  bool DrainUntilPosted(std::int32_t id, const PX::Variant& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      Drain();
      if (LastPosted(listener->posted, id) == expected) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  DriverService served;
  PX::RCPtr<Listener> listener;
  PX::RCPtr<PX::LRootModuleEngine> engine;
};

TEST_F(ModelOnTheDriver, MirrorsTheDriverAndChangesItsBufferSize) {
  engine = PX::RCPtr<PX::LRootModuleEngine>(new PX::LRootModuleEngine);
  ASSERT_EQ(engine->Initialize(0), 0);
  PX::Variant version;
  version.SetString("7.0.3504");
  ASSERT_TRUE(DrainUntilPosted(0, version)) << "the driver's version";
  EXPECT_TRUE(DrainUntilPosted(2, Int32(512)));

  // A size set through the model reaches the driver.
  ASSERT_EQ(engine->SetParamValue(PX::ParamDescriptor(2), Int32(256)), 0);
  Ks::UserProcess& app = NewProcess(64);
  ControlClient control(app, app.Open(ControlPath()));
  ULONG frames = 0;
  ASSERT_EQ(control.GetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, &frames), ERROR_SUCCESS);
  EXPECT_EQ(frames, 256u);

  // A size set by another program (as the ASIO driver) comes back to the model.
  ASSERT_EQ(control.SetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, 1024), ERROR_SUCCESS);
  EXPECT_TRUE(DrainUntilPosted(2, Int32(1024)));

  // Unplugged: the model hears the device go.
  UnplugTessaroSurprise();
  EXPECT_TRUE(DrainUntilPosted(-2, Bool(false)));

  // A write the device refuses: the model comes back to the device's value.
  EXPECT_LT(engine->SetParamValue(PX::ParamDescriptor(2), Int32(256)), 0);
  EXPECT_TRUE(DrainUntilPosted(2, Int32(1024))) << "the refused 256 stays in the model";

  // Plugged in again: the model mirrors what the driver holds now.
  app.Close(control.Handle());
  UnplugTessaro();
  Reattach();
  PlugTessaro();
  Ks::UserProcess& later = NewProcess(64);
  ControlClient again(later, later.Open(ControlPath()));
  ASSERT_EQ(again.GetU32(KSPROPERTY_DRIVERDEVICE_BUFFER_SIZE, &frames), ERROR_SUCCESS);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LastPosted(listener->posted, -2) != Bool(true) && std::chrono::steady_clock::now() < deadline) {
    AdvanceMs(500);  // the service's poll finds the filter again
    Drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(DrainUntilPosted(-2, Bool(true)));
  EXPECT_TRUE(DrainUntilPosted(2, Int32(static_cast<std::int32_t>(frames))));
}

}  // namespace
}  // namespace ModelTest
