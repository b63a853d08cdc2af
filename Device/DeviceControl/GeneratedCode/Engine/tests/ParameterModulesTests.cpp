/*
 * Checks how parameter ids are shared out among a device's modules and how values travel between a
 * module and its root. Numbering comes first: SetFirstParamID on the top of the tree gives the
 * leaves ids 0 to 10, and routing, defaults and local access go by those numbers. The test of
 * climbing values puts the device under MirrorRoot, whose map shows what arrived; the others use a
 * device with no root. Misuse throws std::logic_error, whose text MessageOf brings back for
 * comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "Device.h"
#include "DeviceCommunicationInterface.h"
#include "ModelFixture.h"
#include "RootModuleInterface.h"

namespace PX {
namespace {

using ModelTest::Int32;

// The root of a mirror tree, as the panel's main control is: it keeps the
// values that reach it and has no device link.
class MirrorRoot : public IRootModule {
 public:
  static RCPtr<MirrorRoot> Create() {
    RCPtr<MirrorRoot> root(new MirrorRoot);
    // The device has to be in place before the numbering below, which is what gives its leaves
    // their ids: the test that uses this root does not number the device itself.
    root->m_device = LDevice::Create();
    root->SetFirstParamID(nullptr, 0, 0);
    return root;
  }
  std::int32_t SetParamValueChild(const ParamDescriptor& descriptor, const Variant& value) override {
    stored[descriptor.id] = value;
    return 0;
  }
  // Looking up an id that was not stored adds an empty entry for it, so such a read would change
  // the size of the map that the test counts.
  Variant GetParamValueChild(const ParamDescriptor& descriptor) override { return stored[descriptor.id]; }
  void NotifyParamValue(const ParamDescriptor&, const Variant&) override {}
  RCPtr<LDeviceCommunicationInterface> GetCommunicationInterface() override { return nullptr; }
  // Direct access fails here, so a 0 from a module's write shows that the value came in through
  // SetParamValueChild.
  std::int32_t SetParamValue(const ParamDescriptor&, const Variant&) override { return E_FAIL; }
  std::int32_t GetParamValue(const ParamDescriptor&, Variant&) override { return E_FAIL; }
  using IRootModule::GetDevice;
  RCPtr<IDevice> GetDevice() override { return m_device; }
  std::map<std::int32_t, Variant> stored;

 private:
  RCPtr<IDevice> m_device;
};

// Gives the text of a logic_error. Other exceptions pass through and fail the test, and a call
// that throws nothing yields a text that no expectation matches.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::logic_error& error) {
    return error.what();
  }
  return "no logic error";
}

TEST(ParameterModules, TheDeviceRoutesEachIdToItsLeaf) {
  RCPtr<LDevice> device = LDevice::Create();
  device->SetFirstParamID(nullptr, 0, 0);
  const LParameterizedModule* versions = device->GetVersions().Get();
  const LParameterizedModule* properties = device->GetDriverStandardProperties().Get();
  const LParameterizedModule* status = device->GetAudioStatus().Get();
  // Both ends of each leaf's range are tried, plus the ids just outside: versions has 0 and 1,
  // properties 2 to 8, audio status 9 and 10.
  const std::pair<std::int32_t, const LParameterizedModule*> cases[] = {
      {0, versions}, {1, versions}, {2, properties}, {8, properties}, {9, status},
      {10, status},  {11, nullptr}, {-1, nullptr},
  };
  for (const auto& [id, module] : cases) {
    EXPECT_EQ(device->GetParamModule(id).Get(), module) << id;
  }
  EXPECT_EQ(versions->GetFirstParamID(), 0);
  EXPECT_EQ(properties->GetFirstParamID(), 2);
  EXPECT_EQ(status->GetFirstParamID(), 9);
}

TEST(ParameterModules, ALeafNumberedAtTheWrongOffsetThrowsAfterStoringIt) {
  RCPtr<LDevice> device = LDevice::Create();
  device->SetFirstParamID(nullptr, 0, 0);
  RCPtr<LAudioStatus> status = device->GetAudioStatus();
  // 8 is the last id of the properties leaf; audio status has to start at 9.
  EXPECT_EQ(MessageOf([&] { status->SetFirstParamID(device.Get(), 8, 0); }),
            "Logic Error : Invalid FirstParamID : PX::LAudioStatus::SetFirstParamID : "
            "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\AudioStatus : Line 72");
  // The number is stored before it is checked, so a caller that catches the error is left with a
  // leaf numbered 8.
  EXPECT_EQ(status->GetFirstParamID(), 8);
}

TEST(ParameterModules, LeavesGiveTheGeneratedDefaults) {
  RCPtr<LDevice> device = LDevice::Create();
  device->SetFirstParamID(nullptr, 0, 0);
  // The module is used without a null check, so this may be called only with ids 0 to 10, for
  // which the device has a leaf.
  auto defaultOf = [&](std::int32_t id) { return device->GetParamModule(id)->GetParamValueDefault(id); };
  EXPECT_EQ(defaultOf(0).GetType(), Variant::kEmpty);
  EXPECT_EQ(defaultOf(1).GetType(), Variant::kEmpty);
  EXPECT_EQ(defaultOf(2), Int32(256));
  Variant range[3];
  for (std::uint32_t i = 0; i < 3; ++i) defaultOf(3).GetArrayItem(i, range[i]);
  EXPECT_EQ(range[0], Int32(64));
  EXPECT_EQ(range[1], Int32(4096));
  EXPECT_EQ(range[2], Int32(32));
  EXPECT_EQ(defaultOf(4).GetType(), Variant::kDouble);
  EXPECT_EQ(defaultOf(4).GetDouble(), 44100.0);
  Variant rates[3];
  for (std::uint32_t i = 0; i < 3; ++i) defaultOf(5).GetArrayItem(i, rates[i]);
  EXPECT_EQ(rates[1].GetType(), Variant::kBool);
  EXPECT_EQ(rates[2].GetDouble(), 44100.0);
  EXPECT_EQ(defaultOf(6), Int32(0));
  Variant entry, type, second;
  defaultOf(7).GetArrayItem(0, entry);
  entry.GetArrayItem(0, type);
  entry.GetArrayItem(1, second);
  EXPECT_EQ(defaultOf(7).GetArrayCount(), 1u);
  EXPECT_EQ(type, Int32(0));
  EXPECT_EQ(second, Int32(0x73706466));
  EXPECT_EQ(defaultOf(8).GetInt32(), 1);
  EXPECT_EQ(defaultOf(9).GetType(), Variant::kBool);
  EXPECT_FALSE(defaultOf(10).GetBool());
  // 9 is one past this leaf's range. The text is searched for a part, so its beginning is left
  // open.
  EXPECT_NE(MessageOf([&] { device->GetDriverStandardProperties()->GetParamValueDefault(9); })
                .find("PX::LDriverStandardProperties::GetParamValueDefault : "
                      "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Src\\DriverStandardProperties : Line 320"),
            std::string::npos);
}

TEST(ParameterModules, ValuesClimbToTheRootOfAnyTree) {
  RCPtr<MirrorRoot> root = MirrorRoot::Create();
  RCPtr<LDevice> device(root->GetDevice());
  RCPtr<LVersions> versions = device->GetVersions();

  // Three results are told apart in this test: -1 for an id that is not handled, 0 for a value
  // that reached the root, 1 for a private id passed on.
  EXPECT_EQ(versions->SetParamValueLocal(ParamDescriptor(2), Int32(5), true), -1) << "not its id";
  EXPECT_TRUE(root->stored.empty());
  EXPECT_EQ(versions->SetParamValueLocal(ParamDescriptor(1), Int32(5), true), 0);
  EXPECT_EQ(root->stored[1], Int32(5));
  EXPECT_EQ(versions->GetParamValueLocal(ParamDescriptor(1)), Int32(5));

  // Private ids: the module range is passed on (here to no link) and not
  // stored; other negative ids are not handled.
  EXPECT_EQ(versions->SetParamValueLocal(ParamDescriptor(-200), Int32(1), true), 1);
  EXPECT_EQ(versions->SetParamValueLocal(ParamDescriptor(-200), Int32(1), false), 1);
  EXPECT_EQ(versions->SetParamValueLocal(ParamDescriptor(-5), Int32(1), false), -1);
  // Still only id 1: neither the private ids nor the refused one left an entry.
  EXPECT_EQ(root->stored.size(), 1u);
}

TEST(ParameterModules, ReadingAnIdAModuleDoesNotOwnIsAProgrammingError) {
  RCPtr<LDevice> device = LDevice::Create();
  device->SetFirstParamID(nullptr, 0, 0);
  // Id 3 belongs to a leaf below the device, and a local read does not route down to it. A write
  // to a foreign id answers -1, but a read returns the value itself and has no result code to
  // give, so it throws.
  EXPECT_EQ(MessageOf([&] { device->GetParamValueLocal(ParamDescriptor(3)); }),
            "Logic Error : PX::LParameterizedModule::GetParamValueLocal : "
            "..\\..\\DeviceControl\\GeneratedCode\\Engine\\Inc\\RootModuleInterface : Line 116");
  EXPECT_NE(MessageOf([&] { device->GetVersions()->GetParamValueLocal(ParamDescriptor(2)); })
                .find("PX::LVersions::GetParamValueLocal"),
            std::string::npos);
}

}  // namespace
}  // namespace PX
