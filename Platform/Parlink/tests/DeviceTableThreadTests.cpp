// The service's devices held to the table of the device parameters
// (kDeviceParams): the driver-backed device reads and sets each id through
// exactly the control-filter items its row names, and the in-memory device
// lets set exactly the ids the table gives a setter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ControlFilterDevice.h"
#include "DeviceParameters.h"
#include "DeviceValues.h"
#include "KsTest.h"
#include "MemoryDevice.h"
#include "Parlink.h"
#include "RecordingControlFilter.h"

namespace DeviceTableTest {
namespace {

using RecordingControlFilter::Request;

std::string ItemName(const GUID& set, ULONG id) {
  const char* name = set == KSPROPSETID_DriverDevice ? "device" : set == KSPROPSETID_DriverAsio ? "asio" : "other";
  return std::string(name) + " " + std::to_string(id);
}

// "device 5 GET, device 5 SET" for a failure message.
std::string Describe(const std::vector<Request>& requests) {
  std::string text;
  for (const Request& r : requests) {
    if (!text.empty()) text += ", ";
    text += ItemName(r.set, r.id) + (r.verb == KSPROPERTY_TYPE_SET ? " SET" : " GET");
  }
  return text.empty() ? "none" : text;
}

bool IsItem(const Request& request, const DriverItem& item) {
  return item.set != nullptr && request.set == *item.set && request.id == item.id;
}

// A value the device's own bounds take for each id it sets on the driver;
// for any other id, a value of the row's type.
PX::Variant ValueToSet(const DeviceParam& param) {
  switch (param.id) {
    case kBufferSizeId:
      return Parlink::Int32Value(256);
    case kSampleRateId:
      return Parlink::DoubleValue(48000.0);
    case kClockSourceId:
      return Parlink::Int32Value(0);
    default:
      return param.type == ParamType::String ? Parlink::TextValue("x") : Parlink::BoolValue(true);
  }
}

class ControlFilterDeviceItemsThreadTest : public Ks::KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    LoadDriver(&RecordingControlFilter::DriverEntry, u"RecordingControlFilter");
    PlugIn();
    device = std::make_unique<Parlink::ControlFilterDevice>(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}});
    ASSERT_FALSE(device->Path().empty()) << "the device follows the recording filter";
  }
  void TearDown() override {
    device.reset();
    KsTest::TearDown();
  }

  std::unique_ptr<Parlink::ControlFilterDevice> device;
};

TEST_F(ControlFilterDeviceItemsThreadTest, ReadsEachIdFromItsRowsReadItem) {
  for (const DeviceParam& param : kDeviceParams) {
    SCOPED_TRACE(param.name);
    RecordingControlFilter::TakeRequests();
    PX::Variant value;
    const std::int32_t result = device->GetValue(PX::ParamDescriptor(param.id), value);
    const std::vector<Request> requests = RecordingControlFilter::TakeRequests();
    if (param.read.set == nullptr) {
      EXPECT_TRUE(requests.empty()) << Describe(requests);
      continue;
    }
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(IsItem(requests[0], param.read)) << Describe(requests);
    for (const Request& r : requests) {
      // The rate list reads each rate of the state it read first.
      const bool rateOfTheList = param.id == kSampleRateListId && r.set == KSPROPSETID_DriverDevice &&
                                 r.id == KSPROPERTY_DRIVERDEVICE_SAMPLE_RATE_AT;
      EXPECT_TRUE((IsItem(r, param.read) || rateOfTheList) && r.verb == KSPROPERTY_TYPE_GET) << Describe(requests);
    }
  }
}

TEST_F(ControlFilterDeviceItemsThreadTest, SetsEachIdThroughItsRowsWriteItemOnly) {
  for (const DeviceParam& param : kDeviceParams) {
    if (param.read.set == nullptr) continue;  // kept by the service: nothing reaches the driver
    SCOPED_TRACE(param.name);
    RecordingControlFilter::TakeRequests();
    const std::int32_t result = device->SetValues({{PX::ParamDescriptor(param.id), ValueToSet(param)}});
    std::vector<Request> sets;
    for (const Request& r : RecordingControlFilter::TakeRequests()) {
      if (r.verb == KSPROPERTY_TYPE_SET) sets.push_back(r);
    }
    if (param.write.set == nullptr) {
      EXPECT_EQ(result, PLNK_E_UNKNOWN_PARAMETER);
      EXPECT_TRUE(sets.empty()) << Describe(sets);
    } else {
      EXPECT_EQ(result, 0);
      ASSERT_EQ(sets.size(), 1u) << Describe(sets);
      EXPECT_TRUE(IsItem(sets[0], param.write)) << Describe(sets);
    }
  }
}

// The in-memory device holds every id of the table but those the model
// keeps itself, and takes a set of an id exactly when the table names a
// setter for it.
TEST(MemoryDeviceTable, HoldsTheTablesIdsAndLetsSetWhatTheTableLetsSet) {
  Parlink::MemoryDevice memory(GUID{1, 0, 0, {}}, GUID{2, 0, 0, {}});
  std::vector<std::int32_t> expected;
  for (const DeviceParam& param : kDeviceParams) {
    if (param.owner != ParamOwner::Model) expected.push_back(param.id);
  }
  std::vector<std::int32_t> held = memory.GetIds();
  std::sort(expected.begin(), expected.end());
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, expected);

  for (const DeviceParam& param : kDeviceParams) {
    SCOPED_TRACE(param.name);
    PX::Variant current;
    if (memory.GetValue(PX::ParamDescriptor(param.id), current) != 0) continue;
    // Its own value, which the device's bounds take where it may be set.
    const std::int32_t result = memory.SetValues({{PX::ParamDescriptor(param.id), current}});
    EXPECT_EQ(result, param.setter == ParamSetter::None ? PLNK_E_UNKNOWN_PARAMETER : 0);
  }
}

}  // namespace
}  // namespace DeviceTableTest
