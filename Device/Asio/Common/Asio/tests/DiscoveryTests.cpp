/*
 * Checks how the ASIO driver object finds its devices, numbers their channels, takes their filters
 * and tells each device its private settings, all against a simulated machine. The tests follow
 * one order: describe devices with AddDevices, adjust them, Publish, then Create the driver, whose
 * creation already runs discovery. After that a test reads what the simulation recorded, such as
 * sent parameters, kernel requests and open handles. Destroy comes last because releasing the
 * driver has effects of its own that several tests count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "AsioComObject.h"
#include "KsAccess.h"
#include "RegistryHive.h"
#include "SimulatedDevices.h"
#include "Win32Test.h"

namespace {

using Discovery = SimulatedDevices;

int OpenedFilters(const FakeKsSystem& ks) { return ks.OpenHandles(); }

// The device path and the device channel of an ASIO input, as its channel
// request reaches a filter.
std::string InputOwner(AsioComObject* driver, LONG channel) {
  // The answer has the form "filter-1/in 2", so one string shows both which device was reached and
  // which number the channel has there. A channel that belongs to no device makes the request fail
  // and gives "none".
  char name[32];
  LONG group = 0;
  ULONG deviceChannel = 0;
  const KsTarget target = driver->ChannelTarget(true, channel, &deviceChannel);
  if (!KsGetAsioInputChannelInfo(target, deviceChannel, name, &group)) {
    return "none";
  }
  return name;
}

TEST_F(Discovery, TwoDevicesNumberTheirChannelsDeviceByDevice) {
  AddDevices(2);
  Publish();
  AsioComObject* driver = Create();
  EXPECT_EQ(driver->init(nullptr), ASIOTrue);
  EXPECT_EQ(Channels(driver), std::make_pair(12, 8));
  // Each simulated device has 6 inputs here, so driver channels 0 to 5 fall on filter-0 and 6 to
  // 11 on filter-1; channel 7, for example, is filter-1's input 1.
  for (LONG channel = 0; channel < 6; ++channel) {
    EXPECT_EQ(InputOwner(driver, channel), "filter-0/in " + std::to_string(channel));
    EXPECT_EQ(InputOwner(driver, channel + 6), "filter-1/in " + std::to_string(channel));
  }
  // Channel 12 is the first one past the end.
  EXPECT_EQ(InputOwner(driver, 12), "none");
  EXPECT_EQ(OpenedFilters(ks), 2);
  EXPECT_EQ(Connected(), (std::vector<std::string>{"SIM:TESSARO:0", "SIM:TESSARO:1"}));

  // -241 then -240, false, to every found device.
  const std::vector<SentParam> sent = Sent();
  // This has to be an ASSERT: the loop below runs to sent.size() and indexes the four entries of
  // expected, so a longer list would read past them.
  ASSERT_EQ(sent.size(), 4u);
  const std::pair<std::string, std::int32_t> expected[] = {
      {"SIM:TESSARO:0", -241}, {"SIM:TESSARO:1", -241}, {"SIM:TESSARO:0", -240}, {"SIM:TESSARO:1", -240}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].device, expected[i].first) << i;
    EXPECT_EQ(sent[i].id, expected[i].second) << i;
    EXPECT_EQ(sent[i].value.GetType(), PX::Variant::kBool) << i;
    EXPECT_FALSE(sent[i].value.GetBool()) << i;
  }
  // Destruction sends a setting again only if it is not false already, which is why the count
  // stays at 4 here. Compare the test of private settings, where both are true at the end.
  Destroy(driver);
  EXPECT_EQ(Sent().size(), 4u) << "both were false already: nothing more is sent";
  EXPECT_EQ(OpenedFilters(ks), 0);
  EXPECT_EQ(ReleaseAllCalls(), 4) << "each record's binder lets the library go";
}

TEST_F(Discovery, EveryDeviceIsSetToTheMastersRate) {
  AddDevices(2);
  Publish();
  AsioComObject* driver = Create();
  ASIOSampleRate rate = 0;
  EXPECT_EQ(driver->getSampleRate(&rate), ASE_OK);
  EXPECT_EQ(rate, 44100.0);
  int rateSets = 0;
  for (const FakeKsRequest& request : ks.Requests()) {
    // A KSPROPERTY starts with a 16-byte set GUID, followed by the Id at offset 16 and the Flags
    // at offset 20. The flags are compared whole, so only plain set requests count, not the
    // queries for the same property.
    if (ReadU32(request.request, 16) == 4 && ReadU32(request.request, 20) == KSPROPERTY_TYPE_SET) {
      EXPECT_EQ(ReadU32(request.data, 0), 44100u) << request.path;
      ++rateSets;
    }
  }
  // One set request per device, the master included.
  EXPECT_EQ(rateSets, 2);
  ASIOClockSource clocks[2] = {};
  AsioLong count = 2;
  EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(clocks[0].name, "Internal");
  Destroy(driver);
}

TEST_F(Discovery, ClockSourcesAreCopiedAsFarAsTheHostHasRoomAndCounted) {
  clockSources = 3;
  AddDevices(1);
  Publish();
  AsioComObject* driver = Create();
  ASIOClockSource clocks[2] = {};
  AsioLong count = 2;
  EXPECT_EQ(driver->getClockSources(clocks, &count), ASE_OK);
  // The count returned is the number of sources that exist, not the number copied: 3 are reported
  // though the host's array took 2.
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(clocks[1].name, "External");

  // A count beyond the list's 12 records copies no more than the list holds.
  clockSources = 1000;
  ASIOClockSource many[20] = {};
  // A marker just behind the twelfth record. If the driver copied by the host's room of 20 or by
  // the reported 1000, it would overwrite the -7.
  many[12].index = -7;
  count = 20;
  EXPECT_EQ(driver->getClockSources(many, &count), ASE_OK);
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(many[11].index, 11);
  EXPECT_EQ(many[12].index, -7);
  Destroy(driver);
}

TEST_F(Discovery, OnlyTheFirstFourDevicesAreUsed) {
  AddDevices(5);
  Publish();
  AsioComObject* driver = Create();
  // Four devices with 6 inputs and 4 outputs each; the fifth adds nothing.
  EXPECT_EQ(Channels(driver), std::make_pair(24, 16));
  EXPECT_EQ(Connected().size(), 4u);
  // The fifth device must not even be asked anything, so every recorded request is checked, not
  // just the resulting counts.
  for (const FakeKsRequest& request : ks.Requests()) {
    EXPECT_NE(request.path, "filter-4");
  }
  Destroy(driver);
}

TEST_F(Discovery, ADeviceWithoutChannelsIsReleasedAndNotConnected) {
  AddDevices(2);
  // Changes to a device come before Publish, so that discovery in Create already meets a device
  // with no channels.
  devices[0].inputs = 0;
  devices[0].outputs = 0;
  Publish();
  AsioComObject* driver = Create();
  EXPECT_EQ(driver->init(nullptr), ASIOTrue);
  EXPECT_EQ(Channels(driver).first, 6);
  // The skipped device leaves no gap: numbering starts at the first device that is kept.
  EXPECT_EQ(InputOwner(driver, 0), "filter-1/in 0") << "the second device is the master";
  EXPECT_EQ(Connected(), std::vector<std::string>{"SIM:TESSARO:1"});
  EXPECT_EQ(OpenedFilters(ks), 1);
  Destroy(driver);
}

TEST_F(Discovery, ChannelCountsBeyondTheKernelsBufferListsAreCut) {
  AddDevices(4);
  for (SimulatedDevice& device : devices) {
    device.inputs = 1000;
    // This value would be -1 if read as signed, and adding it up over four devices would wrap
    // around, so each device's count has to be cut before it is summed.
    device.outputs = 0xFFFFFFFF;
  }
  Publish();
  AsioComObject* driver = Create();
  // Each device is cut to 20 channels, making 80 for four. Input 79 is then 3 * 20 + 19, the last
  // input of filter-3.
  EXPECT_EQ(Channels(driver), std::make_pair(80, 80));
  EXPECT_EQ(InputOwner(driver, 79), "filter-3/in 19");
  Destroy(driver);
}

TEST_F(Discovery, TheControlFilterIsHeldExclusivelyUntilTheDriverIsReleased) {
  AddDevices(1);
  Publish();
  AsioComObject* first = Create();
  EXPECT_EQ(first->init(nullptr), ASIOTrue);
  AsioComObject* second = Create();
  EXPECT_EQ(second->init(nullptr), ASIOFalse) << "the device is in use";
  char message[128] = {};
  second->getErrorMessage(message);
  EXPECT_STREQ(message, "No hardware found or already in use!");
  // One connection from each of the two driver objects, both still alive at this point.
  EXPECT_EQ(Connected().size(), 2u) << "a device that did not open is still connected";
  Destroy(second);
  Destroy(first);

  AsioComObject* third = Create();
  EXPECT_EQ(third->init(nullptr), ASIOTrue) << "free again once released";
  Destroy(third);
}

struct FailureCase {
  const char* what;
  // An empty function means that no device is added at all, which differs from a function that
  // leaves the device unchanged.
  std::function<void(SimulatedDevice&)> device;  // before the machine is set up
  bool library;
  int messageBoxes;
};

TEST_F(Discovery, EveryFailureLeavesADriverThatSaysNoHardwareAndHoldsNothing) {
  const auto none = [](SimulatedDevice&) {};
  const FailureCase cases[] = {
      {"no service library", none, false, 0},
      {"no device", nullptr, true, 0},
      {"no registered path", [](SimulatedDevice& d) { d.registered = false; }, true, 0},
      {"the library cannot describe the device", [](SimulatedDevice& d) { d.describable = false; }, true, 0},
      {"gone between discovery and open", [](SimulatedDevice& d) { d.filter = false; }, true, 0},
      {"a device refuses the rate", [](SimulatedDevice& d) { d.refusesRate = true; }, true, 1},
      {"no working driver", [](SimulatedDevice& d) { d.version = 0; }, true, 0},
      {"the master cannot tell its rate", [](SimulatedDevice& d) { d.rateUnknown = true; }, true, 0},
      {"the master's rate never settles", [](SimulatedDevice& d) { d.rateUnsettled = true; }, true, 0},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one fixture, so what the previous case left must be cleared first. Removing
    // filter-0 is enough, since a case adds at most one device.
    Registry::Reset();
    ks.RemoveFilter("filter-0");
    devices.clear();
    if (c.device) {
      AddDevices(1);
      c.device(devices[0]);
    }
    Publish();
    // The library has to be gone before Create, because discovery happens there.
    if (!c.library) {
      RemoveLibrary();
    }
    AsioComObject* driver = Create();
    EXPECT_EQ(OpenedFilters(ks), 0) << "an unusable driver holds no filter";
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    char message[128] = {};
    driver->getErrorMessage(message);
    EXPECT_STREQ(message, "No hardware found or already in use!");
    // Taken after both Create and init, so a box shown by either one is counted. Only the refused
    // rate shows one; the other failures are reported through getErrorMessage alone.
    const auto boxes = Win32Test::TakeMessageBoxes();
    ASSERT_EQ(static_cast<int>(boxes.size()), c.messageBoxes);
    if (!boxes.empty()) {
      EXPECT_EQ(boxes[0].text,
                "The ASIO sample rate is not supported by one of the interfaces!\nPlease check your sync settings "
                "in the Control Panel.");
      EXPECT_EQ(boxes[0].caption, "Pellam ASIO driver");
      EXPECT_EQ(boxes[0].owner, nullptr);
      EXPECT_EQ(boxes[0].type, MB_OK);
    }
    // A driver that failed to initialise is still released like any other, and must leave no
    // filter, registry key or library reference behind.
    Destroy(driver);
    EXPECT_EQ(OpenedFilters(ks), 0);
    EXPECT_EQ(Win32Test::OpenRegistryKeys(), 0);
    EXPECT_EQ(Win32Test::LoadedModuleCount(u"C:\\Sim\\Parlink.dll"), 0);
  }
}

TEST_F(Discovery, PrivateSettingsGoToEveryFoundDeviceOnlyWhenTheyChange) {
  AddDevices(2);
  devices[1].filter = false;  // found, not opened: still told
  Publish();
  AsioComObject* driver = Create();
  const std::size_t afterDiscovery = Sent().size();
  ASSERT_EQ(afterDiscovery, 4u);
  // Discovery left both settings false. Of these four calls the second repeats true and the third
  // repeats false, so only the first and the last send, each to two devices: 4 new entries.
  driver->SendParam240(true);
  driver->SendParam240(true);
  driver->SendParam241(false);
  driver->SendParam241(true);
  const std::vector<SentParam> sent = Sent();
  ASSERT_EQ(sent.size(), afterDiscovery + 4);
  const std::pair<std::string, std::int32_t> expected[] = {
      {"SIM:TESSARO:0", -240}, {"SIM:TESSARO:1", -240}, {"SIM:TESSARO:0", -241}, {"SIM:TESSARO:1", -241}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sent[afterDiscovery + i].device, expected[i].first);
    EXPECT_EQ(sent[afterDiscovery + i].id, expected[i].second);
    EXPECT_TRUE(sent[afterDiscovery + i].value.GetBool());
  }
  Destroy(driver);
  EXPECT_EQ(Sent().size(), afterDiscovery + 8) << "destruction sends both as false again";
}

TEST_F(Discovery, MonitorGainsGoToTheDeviceThatOwnsTheInput) {
  AddDevices(2);
  Publish();
  AsioComObject* driver = Create();
  const std::size_t before = Sent().size();
  // Input 8 lies past the first device's 6 inputs, so it goes to the second device as its channel
  // 8 - 6 = 2.
  EXPECT_EQ(driver->SendMonitorGains(-3.0, -6.5, 8), ASE_SUCCESS);
  std::vector<SentParam> sent = Sent();
  ASSERT_EQ(sent.size(), before + 1);
  const SentParam& gains = sent.back();
  EXPECT_EQ(gains.device, "SIM:TESSARO:1");
  EXPECT_EQ(gains.id, -242);
  EXPECT_EQ(gains.type, PX::Variant::kBorrowedElements);
  // Two 8-byte doubles, a 4-byte channel at offset 16 and 4 more bytes, which round the block up
  // to a multiple of 8. The fields are copied out with memcpy because the byte buffer promises no
  // alignment for a double.
  ASSERT_EQ(gains.block.size(), 24u);
  double left = 0;
  double right = 0;
  std::int32_t channel = -1;
  std::memcpy(&left, gains.block.data(), 8);
  std::memcpy(&right, gains.block.data() + 8, 8);
  std::memcpy(&channel, gains.block.data() + 16, 4);
  EXPECT_EQ(left, -3.0);
  EXPECT_EQ(right, -6.5);
  EXPECT_EQ(channel, 2) << "the channel's number within its device";

  // An input that no device owns (all inputs, or past the channels) goes nowhere.
  for (LONG input : {-1, 12, 80, 1000}) {
    // The call still reports success, so only the unchanged number of sent parameters shows that
    // nothing went out.
    EXPECT_EQ(driver->SendMonitorGains(0.0, 0.0, input), ASE_SUCCESS) << input;
  }
  EXPECT_EQ(Sent().size(), before + 1);
  Destroy(driver);
}

TEST_F(Discovery, TheDevicesKeyIsNamedByItsTwoKeysInHexadecimal) {
  PX::DeviceInfo info{};
  // The bytes 00 to 0F and F0 to FF show that each byte becomes two upper-case digits, with its
  // leading zero kept, in array order.
  for (std::uint8_t i = 0; i < 16; ++i) {
    info.deviceKey[i] = i;
    info.instanceKey[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"Software\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}"
                            u"\\000102030405060708090A0B0C0D0E0F\\Instances\\F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF",
                            0, nullptr, 0, Win32Registry::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::u16string path = u"\\\\?\\usb#vid_1234&pid_0001#tessaro";
  // The size is in bytes and includes the terminator, hence one more character and two bytes for
  // each.
  RegSetValueExW(key, u"LastPath", 0, Win32Registry::REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                 static_cast<DWORD>((path.size() + 1) * 2));
  char read[260];
  EXPECT_EQ(AsioComObject::ReadDevicePath(info, read), ERROR_SUCCESS);
  EXPECT_STREQ(read, "\\\\?\\usb#vid_1234&pid_0001#tessaro");

  // A value that fills its 260 bytes without ending is no path.
  const std::u16string endless(130, u'x');
  // 130 characters of 2 bytes fill the 260 bytes exactly, leaving no room for a terminator.
  RegSetValueExW(key, u"LastPath", 0, Win32Registry::REG_SZ, reinterpret_cast<const BYTE*>(endless.data()), 260);
  EXPECT_NE(AsioComObject::ReadDevicePath(info, read), ERROR_SUCCESS);
  // The buffer still held the path from the first read, so this also shows that a failure empties
  // it.
  EXPECT_STREQ(read, "");
  RegCloseKey(key);
}

}  // namespace
