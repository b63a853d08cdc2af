// Reports of the device service library, which arrive on its own thread.

#include <gtest/gtest.h>

#include "AsioComObject.h"
#include "SimulatedDevices.h"

namespace {

// Fixture for reports about a device that another handle keeps open. Open is exclusive, so Create
// has to leave the last device out, and releasing `elsewhere` makes it available again.
class DeviceReports : public SimulatedDevices {
 protected:
  // A driver over `count` devices, the last of which another process holds
  // meanwhile (`elsewhere`).
  AsioComObject* CreateWithLastHeld(int count) {
    AddDevices(count);
    Publish();
    EXPECT_TRUE(elsewhere.Open(devices.back().path.c_str()));
    return Create();
  }

  KsDeviceHandle elsewhere;
};

TEST_F(DeviceReports, ADeviceHeldElsewhereJoinsWhenTheServiceReportsItPresent) {
  AsioComObject* driver = CreateWithLastHeld(2);
  EXPECT_EQ(Channels(driver).first, 6) << "the held device is left out";
  EXPECT_EQ(Connected().size(), 2u) << "and still connected";

  ReportPresent("SIM:TESSARO:1");
  // One device gives 6 inputs and 4 outputs, so 6 means only device 0 is active. Once device 1
  // joins, the pair is 2 * 6 = 12 and 2 * 4 = 8.
  EXPECT_EQ(Channels(driver).first, 6) << "still held: nothing opens";

  elsewhere.Release();
  ReportPresent("SIM:TESSARO:0");  // already active: ignored
  ReportPresent("SIM:TESSARO:1");
  EXPECT_EQ(Channels(driver), std::make_pair(12, 8));
  EXPECT_EQ(ks.OpenHandles(), 2);
  Destroy(driver);
  EXPECT_EQ(ks.OpenHandles(), 0);
}

TEST_F(DeviceReports, NoDeviceOpensAgainOnceTheDevicesAreClosed) {
  AsioComObject* driver = CreateWithLastHeld(2);
  // With the device free again, only the driver's own closed state can keep the report from
  // opening it.
  elsewhere.Release();
  driver->CloseDevices();
  ReportPresent("SIM:TESSARO:1");
  EXPECT_EQ(ks.OpenHandles(), 0) << "a closed driver stays closed";
  EXPECT_EQ(Channels(driver).first, 6);
  Destroy(driver);
}

TEST_F(DeviceReports, MalformedReportsAreIgnored) {
  AsioComObject* driver = CreateWithLastHeld(1);
  elsewhere.Release();
  PX::Variant device;
  device.SetString("SIM:TESSARO:0");
  PX::Variant notAList;
  notAList.SetInt32(-2);
  PX::Variant garbage;
  const std::uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 10, 0, 0, 0};
  garbage.SetValue(PX::Variant::kPackedList, bytes, sizeof(bytes));
  // One value is not a list at all and the other is marked as a packed list but holds unusable
  // bytes. The device is free by now, so zero open handles shows that neither report was acted on.
  for (const PX::Variant* values : {&notAList, &garbage}) {
    AsioComObject::OnValuesReceived(driver, &device, values);
  }
  AsioComObject::OnValuesReceived(nullptr, &device, &notAList);
  EXPECT_EQ(ks.OpenHandles(), 0);
  Destroy(driver);
}

}  // namespace
