// Reports of the device service library, which arrive on its own thread.

#include <gtest/gtest.h>

#include "AsioComObject.h"
#include "SimulatedDevices.h"

namespace {

using DeviceReports = SimulatedDevices;

TEST_F(DeviceReports, ADeviceHeldElsewhereJoinsWhenTheServiceReportsItPresent) {
  AddDevices(2);
  Publish();
  KsDeviceHandle elsewhere;
  ASSERT_TRUE(elsewhere.Open("filter-1"));
  AsioComObject* driver = Create();
  AsioLong inputs = 0;
  AsioLong outputs = 0;
  driver->getChannels(&inputs, &outputs);
  EXPECT_EQ(inputs, 6) << "the held device is left out";
  EXPECT_EQ(Connected().size(), 2u) << "and still connected";

  ReportPresent("SIM:TESSARO:1");
  driver->getChannels(&inputs, &outputs);
  EXPECT_EQ(inputs, 6) << "still held: nothing opens";

  elsewhere.Release();
  ReportPresent("SIM:TESSARO:0");  // already active: ignored
  ReportPresent("SIM:TESSARO:1");
  driver->getChannels(&inputs, &outputs);
  EXPECT_EQ(inputs, 12);
  EXPECT_EQ(outputs, 8);
  EXPECT_EQ(ks.OpenHandles(), 2);
  Destroy(driver);
  EXPECT_EQ(ks.OpenHandles(), 0);
}

TEST_F(DeviceReports, NoDeviceOpensAgainOnceTheDevicesAreClosed) {
  AddDevices(2);
  Publish();
  KsDeviceHandle elsewhere;
  ASSERT_TRUE(elsewhere.Open("filter-1"));
  AsioComObject* driver = Create();
  elsewhere.Release();
  driver->CloseDevices();
  ReportPresent("SIM:TESSARO:1");
  EXPECT_EQ(ks.OpenHandles(), 0) << "a closed driver stays closed";
  AsioLong inputs = 0;
  AsioLong outputs = 0;
  driver->getChannels(&inputs, &outputs);
  EXPECT_EQ(inputs, 6);
  Destroy(driver);
}

TEST_F(DeviceReports, MalformedReportsAreIgnored) {
  AddDevices(1);
  devices[0].registered = true;
  Publish();
  KsDeviceHandle elsewhere;
  ASSERT_TRUE(elsewhere.Open("filter-0"));
  AsioComObject* driver = Create();
  elsewhere.Release();
  PX::Variant device;
  device.SetString("SIM:TESSARO:0");
  PX::Variant notAList;
  notAList.SetInt32(-2);
  PX::Variant garbage;
  const std::uint8_t bytes[] = {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 10, 0, 0, 0};
  garbage.SetValue(PX::Variant::kPackedList, bytes, sizeof(bytes));
  for (const PX::Variant* values : {&notAList, &garbage}) {
    AsioComObject::OnValuesReceived(driver, &device, values);
  }
  AsioComObject::OnValuesReceived(nullptr, &device, &notAList);
  EXPECT_EQ(ks.OpenHandles(), 0);
  Destroy(driver);
}

}  // namespace
