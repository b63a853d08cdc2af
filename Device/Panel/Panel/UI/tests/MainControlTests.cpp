// The main control and the device view in the program's own window, on the
// headless backend, with the real engine against the device service's
// in-memory device: the device reports a value, the engine posts it to the
// "application" centre, and the idle pass delivers it. One test runs
// without the service, as the program does when the service is missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "Common/BufferSizePanel.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "ControlBase/SkinDescriptors.h"
#include "Controls/Button.h"
#include "Controls/ComboBox.h"
#include "Controls/Label.h"
#include "DeviceView.h"
#include "MainControl.h"
#include "RootModuleEngine.h"
#include "Win32Test.h"
#include "WinReg.h"
#include "support/DeviceServiceFixture.h"
#include "support/PanelTestSupport.h"

namespace {

using PanelTest::Bool;
using PanelTest::Int32;
using PanelTest::List;
using PanelTest::Narrow;
using PX::ParamDescriptor;
using PX::RCPtr;
using PX::Variant;
using PX::WString;

Variant Text(const char* v) {
  Variant out;
  out.SetString(v);
  return out;
}

PX::LControlDescriptor* Child(PX::LControlDescriptor& parent, const char16_t* name) {
  return PanelTest::ChildDescriptor(parent, name);
}

void SetRegistryString(const char16_t* path, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
}
void SetRegistryNumber(const char16_t* path, const char16_t* name, DWORD number) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
  RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(key);
}
constexpr const char16_t* kPackageKey = u"Software\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}";
constexpr const char16_t* kUninstallEntry = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{TESSARO-1}";

class DevicePanel : public PanelTest::DevicePanelFixture {
 protected:
  // The device reports a value by itself; returns once it is applied.
  void DeviceReports(std::int32_t id, const Variant& value) {
    memory->Update(id, value);
    Barrier();
  }
  // Posted to the "application" centre as the engine posts, and delivered.
  void Post(const RCPtr<PX::LRefCountedObject>& payload) {
    PX::GetApplicationNotificationCenter()->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE", payload);
    Drain();
  }
  void PostRaw(const Variant& list) {
    Post(RCPtr<PX::LRefCountedObject>(new PX::LWrapper<PX::ParamValues>(PX::ParamValues(list))));
  }
};

// Without the device service: the engine is offline.
class DevicePanelWithoutService : public PanelTest::DevicePanelFixture {
 protected:
  DevicePanelWithoutService() : PanelTest::DevicePanelFixture(false) {}
};

// ---- the main control ----

TEST_F(DevicePanel, RoutesEachValueByIdToTheModuleThatOwnsIt) {
  Open();
  ASSERT_NE(m_view, nullptr);
  const std::int32_t f = F();
  struct Case {
    std::int32_t id;  // from the device's first id
    Variant value;
    bool routed;  // reaches the module lookup
  };
  const std::vector<Case> cases = {
      {0, Text("2.0"), true},        {1, Text("2.01"), true},  {2, Int32(1024), true},
      {5, List({Int32(0), Int32(-1), PanelTest::Double(48000.0)}), true},
      {8, Int32(2), true},           {9, Bool(true), true},    {10, Bool(true), true},
      {11, Int32(1), true},          {-5, Int32(1), true},
      // Nobody owns these: an empty value is dropped before the look-up, the
      // device's text is for a status view this panel does not have.
      {-5, Variant(), false},        {-8, Text("hello"), false}, {-8, Int32(3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    m_main->routed.clear();
    DeviceReports(c.id, c.value);
    const std::int32_t id = c.id >= 0 ? f + c.id : c.id;
    if (c.routed) {
      EXPECT_EQ(m_main->routed, (std::vector<std::pair<std::int32_t, std::int32_t>>{{id, id}}));
    } else {
      EXPECT_TRUE(m_main->routed.empty());
    }
    EXPECT_EQ(m_main->GetApplyingParam().id, -1);
  }
  // What shows of them: the streaming state, the size, the rate mismatch.
  EXPECT_EQ(StreamingText(), "Streaming");
  EXPECT_EQ(Narrow(m_panel->GetBufferSizePanel()->GetValueLabel()->GetText()), "1024");
  EXPECT_TRUE(m_panel->GetClockRateMismatchLabel()->IsVisible(false));
  EXPECT_EQ(AttachedText(), "Hardware Connected");
  EXPECT_TRUE(m_main->sent.empty());
  EXPECT_TRUE(TakeSets().size() <= 1);  // at most the clock selected at start
}

TEST_F(DevicePanel, AListIsAppliedInOrderEachValueWithItsOwnMark) {
  Open();
  const std::int32_t f = F();
  // Three changes in one report: the engine posts them as one list.
  PX::ParamValues changes;
  const PX::ParamValue values[] = {{ParamDescriptor(9), Bool(true)}, {ParamDescriptor(2), Int32(1024)},
                                   {ParamDescriptor(0), Text("3.0")}};
  changes.SetFromArray(values, 3);
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(changes.GetData(size));
  memory->ReportRaw(std::vector<std::uint8_t>(bytes, bytes + size));
  Barrier();
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {{f + 9, f + 9}, {f + 2, f + 2}, {f, f}};
  EXPECT_EQ(m_main->routed, expected);
  EXPECT_EQ(StreamingText(), "Streaming");
}

TEST_F(DevicePanel, TheEchoOfTheValueBeingAppliedIsNotSentBack) {
  Open();
  const std::int32_t f = F();
  DeviceReports(7, List({List({Int32(0), Int32(0)}), List({Int32(0x73706466), Int32(0)})}));
  TakeSets();
  // While the device's clock is applied, the clock list's own selection
  // and an offered echo stay here; another parameter's change goes out.
  m_main->echoId = f + 6;
  m_main->otherId = f + 4;
  DeviceReports(6, Int32(1));
  EXPECT_EQ(m_panel->GetClockSourceComboBox()->GetSelectedIndex(), 1);
  EXPECT_EQ(m_main->sent, std::vector<std::int32_t>{f + 4});
  const std::vector<PX::ParamValue> sets = TakeSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].descriptor.id, 4);
  // Outside an apply the same change goes to the device.
  m_main->echoId = -100;
  m_main->ParamChanged(ParamDescriptor(f + 6), Int32(0));
  EXPECT_EQ(m_main->sent, (std::vector<std::int32_t>{f + 4, f + 6}));
  // The same id with another qualifier is no echo.
  m_main->sent.clear();
  m_main->ParamChanged(ParamDescriptor(-1, Int32(3)), Int32(0));
  EXPECT_EQ(m_main->sent, std::vector<std::int32_t>{-1});
}

TEST_F(DevicePanel, TheMarkOfTheValueBeingAppliedIsGivenBackOnEveryWayOut) {
  Open();
  const std::int32_t f = F();
  // A view that fails while its value is applied.
  std::int32_t markAfterInner = 0;
  m_main->onRoute = [&](std::int32_t id) {
    if (id == f + 2) throw std::runtime_error("the view failed");
    if (id == f + 4) {
      // An apply inside this one (a modal loop of a view's box) hands the
      // outer mark back when it ends.
      m_main->ApplyParamValue(ParamDescriptor(f + 8), Int32(1));
      markAfterInner = m_main->GetApplyingParam().id;
    }
  };
  EXPECT_THROW(m_main->ApplyParamValue(ParamDescriptor(f + 2), Int32(1024)), std::runtime_error);
  EXPECT_EQ(m_main->GetApplyingParam().id, -1);
  m_main->ApplyParamValue(ParamDescriptor(f + 4), PanelTest::Double(44100.0));
  EXPECT_EQ(markAfterInner, f + 4);
  EXPECT_EQ(m_main->GetApplyingParam().id, -1);
  m_main->onRoute = nullptr;
  // The user's next change of the id whose view failed reaches the device.
  m_main->ParamChanged(ParamDescriptor(f + 2), Int32(544));
  EXPECT_EQ(m_main->sent, std::vector<std::int32_t>{f + 2});
  const std::vector<PX::ParamValue> sets = TakeSets();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].descriptor.id, 2);
  EXPECT_EQ(sets[0].value.GetInt32(), 544);
}

TEST_F(DevicePanel, MalformedListsNeitherHangNorOverRead) {
  Open();
  const std::int32_t f = F();
  // A good record, then one whose length is 0 (or too short, or past the
  // end), then one that would follow: from the device through the engine,
  // and as a list posted to the main control itself.
  PX::ParamValues one;
  const PX::ParamValue first{ParamDescriptor(9), Bool(true)};
  one.SetFromArray(&first, 1);
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(one.GetData(size));
  for (std::uint32_t badLength : {0u, 4u, 11u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(badLength);
    std::vector<std::uint8_t> data(bytes, bytes + size);
    const std::uint8_t header[12] = {static_cast<std::uint8_t>(badLength), static_cast<std::uint8_t>(badLength >> 8),
                                     static_cast<std::uint8_t>(badLength >> 16),
                                     static_cast<std::uint8_t>(badLength >> 24), 0, 0, 0, 0, 10, 0, 0, 0};
    data.insert(data.end(), header, header + 12);
    data.insert(data.end(), bytes, bytes + size);
    m_main->routed.clear();
    memory->ReportRaw(data);
    Barrier();
    // The walk stops at the bad record: only the first value was applied
    // (once; the engine passes on only a change).
    EXPECT_LE(m_main->routed.size(), 1u);
    Variant list;
    ASSERT_EQ(list.SetValue(10, data.data(), static_cast<std::uint32_t>(data.size())), 10);
    m_main->routed.clear();
    PostRaw(list);
    EXPECT_EQ(m_main->routed, (std::vector<std::pair<std::int32_t, std::int32_t>>{{f + 9, f + 9}}));
  }
  EXPECT_EQ(StreamingText(), "Streaming");
  // Payloads of another kind and lists that are not lists are ignored.
  m_main->routed.clear();
  Post(RCPtr<PX::LRefCountedObject>(new PX::LWrapper<PX::Variant>(Int32(5))));
  PostRaw(Int32(5));
  Post(nullptr);
  EXPECT_TRUE(m_main->routed.empty());
}

TEST_F(DevicePanel, TheAttachedStateFollowsTheDeviceAndAnEmptyOneWithTheServiceThereChangesNothingElse) {
  Open();
  Win32Test::TakeMessageBoxes();
  EXPECT_EQ(AttachedText(), "Hardware Connected");
  EXPECT_EQ(m_view->GetAttachedStateControl()->GetValue(), 1.0);
  memory->SetAttached(false);
  Barrier();
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");
  EXPECT_EQ(m_view->GetAttachedStateControl()->GetValue(), 0.0);
  EXPECT_FALSE(m_panel->IsAttached());
  memory->SetAttached(true);
  Barrier();
  EXPECT_EQ(AttachedText(), "Hardware Connected");
  EXPECT_TRUE(m_panel->IsAttached());
  // No answer about the hardware: shown as not connected; the service is
  // there, so that is all.
  DeviceReports(kHardwareAttachedId, Variant());
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");
  EXPECT_TRUE(Win32Test::TakeMessageBoxes().empty());
  EXPECT_FALSE(m_app->IsExiting());
}

// Started without the service: the engine's first search fails, the
// device's presence is not known, and the panel shows its one box and asks
// to exit before it shows any device.
TEST_F(DevicePanelWithoutService, AStartWithoutTheServiceEndsThePanelWithItsBox) {
  Open();
  ASSERT_TRUE(DrainUntil([&] { return m_app->IsExiting(); })) << AttachedText();
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");
  const std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text,
            "This control panel must exit because the Driver Interface process was not found. If this error "
            "persists, you may need to reinstall the driver package.");
  EXPECT_EQ(boxes[0].type & 0xF0u, 0x10u);
}

TEST_F(DevicePanelWithoutService, AnEmptyAttachedStateWithoutTheServiceEndsThePanelOnce) {
  Open();
  Win32Test::TakeMessageBoxes();
  auto post = [&](const std::vector<PX::ParamValue>& values) {
    PX::ParamValues list;
    list.SetFromArray(values.data(), static_cast<std::uint32_t>(values.size()));
    PX::GetApplicationNotificationCenter()->PostNotification(
        u"NID_PARAM_MODULE_STATE_CHANGE",
        RCPtr<PX::LRefCountedObject>(new PX::LWrapper<PX::ParamValues>(PX::ParamValues(list))));
    Drain();
  };
  // The start's box was the one box: what the device view shows still
  // follows what arrives.
  post({{ParamDescriptor(kHardwareAttachedId), Bool(true)}});
  EXPECT_EQ(AttachedText(), "Hardware Connected");
  post({{ParamDescriptor(kHardwareAttachedId), Bool(false)}});
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");

  // Empty, twice in one list and once more: no second box.
  post({{ParamDescriptor(kHardwareAttachedId), Variant()}, {ParamDescriptor(kHardwareAttachedId), Variant()}});
  post({{ParamDescriptor(kHardwareAttachedId), Variant()}});
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");
  EXPECT_TRUE(Win32Test::TakeMessageBoxes().empty());
  EXPECT_TRUE(m_app->IsExiting());
}

// The service stops under the connected panel (device monitoring on): its
// library reports the presence as no longer known, the engine's device list
// fails, and the panel shows its one box and asks to exit.
TEST_F(DevicePanel, TheServiceStoppingUnderThePanelEndsItOnce) {
  Open();
  Win32Test::TakeMessageBoxes();
  ASSERT_EQ(AttachedText(), "Hardware Connected");
  StopService();
  ASSERT_TRUE(DrainUntil([&] { return m_app->IsExiting(); })) << AttachedText();
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");
  Drain();
  const std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].type & 0xF0u, 0x10u);
}

TEST_F(DevicePanel, WithoutADeviceViewValuesAreDropped) {
  Open([](PX::LControlDescriptor& view) { view.SetName(u"viewSomethingElse"); });
  EXPECT_EQ(m_main->GetDeviceView(), nullptr);
  Win32Test::TakeMessageBoxes();
  // It does not listen for the device: the values reach the engine and go
  // no further.
  memory->Update(kHardwareAttachedId, Variant());
  memory->Update(9, Bool(true));
  ASSERT_TRUE(DrainUntil([&] {
    Variant streaming;
    m_app->GetRootModuleEngine()->GetParamValue(ParamDescriptor(F() + 9), streaming);
    return streaming.GetBool();
  }));
  Drain();
  EXPECT_TRUE(m_main->routed.empty());
  EXPECT_TRUE(Win32Test::TakeMessageBoxes().empty());
  EXPECT_FALSE(m_app->IsExiting());
  EXPECT_TRUE(m_app->CanExit());
}

// ---- the device view ----

TEST_F(DevicePanel, TheShippedViewFindsItsChildrenAndTogglesStreaming) {
  Open();
  ASSERT_NE(m_view, nullptr);
  ASSERT_NE(m_view->GetStreamingStatusControl(), nullptr);
  ASSERT_NE(m_view->GetSupportButton(), nullptr);
  EXPECT_FALSE(m_view->GetStreamingStatusControl()->IsEnabled(false));
  EXPECT_FALSE(m_view->GetAttachedStateControl()->IsEnabled(false));
  EXPECT_NE(m_view->GetSupportButton()->GetCursor(), nullptr);
  EXPECT_EQ(m_view->GetSupportButton()->GetCursor(), PX::GetUICursor(PX::UI_CURSOR_HAND));
  EXPECT_EQ(Narrow(m_view->GetVersionNumberLabel()->GetText()), "N/A");
  const std::int32_t f = F();
  for (bool on : {true, false, true}) {
    DeviceReports(9, Bool(on));
    EXPECT_EQ(StreamingText(), on ? "Streaming" : "Not Streaming");
    EXPECT_EQ(m_view->GetStreamingStatusControl()->GetValue(), on ? 1.0 : 0.0);
  }
  // Offsets 0, 1 and 10 are its own and change nothing; 5 is not.
  for (std::int32_t offset : {0, 1, 10}) EXPECT_EQ(m_view->SetParamValueChild(ParamDescriptor(f + offset), Int32(1)), 0);
  try {
    m_view->SetParamValueChild(ParamDescriptor(f + 5), Int32(1));
    FAIL() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Logic Error : PX::LDeviceView::SetParamValueChild : UI\\DeviceView : Line 174");
  }
}

TEST_F(DevicePanel, EachSupportClickOpensTheSupportPageOnce) {
  Open();
  // No desktop opener on PATH: the address is asked for, no browser starts.
  const char* path = std::getenv("PATH");
  const std::string savedPath = path != nullptr ? path : "";
  setenv("PATH", "/nonexistent", 1);
  Win32Test::TakeShellCalls();
  PX::LButton* support = m_view->GetSupportButton();
  for (int i = 0; i < 2; ++i) support->Notify(PX::LNotification::Create(u"NID_LEFT_CLICK"));
  const std::vector<Win32Test::ShellCall> calls = Win32Test::TakeShellCalls();
  setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(Narrow(WString(call.file.c_str())), "https://www.corvanedj.example/support/tessaro");
    EXPECT_EQ(Narrow(WString(call.operation.c_str())), "open");
  }
  // The same notification from another control opens nothing.
  m_view->ReceiveNotification(RCPtr<PX::LNotificationDistributor>(m_view->GetVersionNumberLabel()),
                              PX::LNotification::Create(u"NID_LEFT_CLICK"));
  EXPECT_TRUE(Win32Test::TakeShellCalls().empty());
}

// Each required child missing in turn: the later ones stay unset, nothing
// that would use them breaks. One process per case (its own test).
class DeviceViewSkin : public DevicePanel, public ::testing::WithParamInterface<int> {};

TEST_P(DeviceViewSkin, AMissingChildStopsTheLookUpsThere) {
  static const char16_t* const kChildren[] = {u"panelDriverStandardProperties", u"labelProductName",
                                              u"labelStreamingStatus", u"labelAttachedState",
                                              u"labelVersionNumber", u"buttonSupport"};
  const int missing = GetParam();
  // The version is in the registry: it may only reach a label that was found.
  SetRegistryString(kPackageKey, u"ProductCode", u"{TESSARO-1}");
  SetRegistryString(kUninstallEntry, u"DisplayVersion", u"2.4.1");
  Open([&](PX::LControlDescriptor& view) {
    PX::LControlDescriptor* child = Child(view, kChildren[missing]);
    ASSERT_NE(child, nullptr);
    child->SetName(u"renamedAway");
  });
  ASSERT_NE(m_view, nullptr);
  EXPECT_EQ(m_view->GetStreamingStatusControl() != nullptr, missing > 2);
  EXPECT_EQ(m_view->GetAttachedStateControl() != nullptr, missing > 3);
  EXPECT_EQ(m_view->GetVersionNumberLabel() != nullptr, missing > 4);
  EXPECT_EQ(m_view->GetSupportButton() != nullptr, missing > 5);
  if (missing > 4) {
    EXPECT_EQ(Narrow(m_view->GetVersionNumberLabel()->GetText()), "2.4.1");
  }
  // The modules exist whatever the skin: values still find their way.
  EXPECT_NE(m_view->GetVersions(), nullptr);
  EXPECT_NE(m_view->GetAudioStatus(), nullptr);
  Win32Test::TakeShellCalls();
  DeviceReports(kHardwareAttachedId, Bool(true));
  DeviceReports(9, Bool(true));
  if (PX::LControl* label = m_view->FindChild(u"labelVersionNumber")) {
    label->Notify(PX::LNotification::Create(u"NID_LEFT_CLICK"));
  }
  EXPECT_TRUE(Win32Test::TakeShellCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(EachChild, DeviceViewSkin, ::testing::Range(0, 6));

TEST_F(DevicePanel, AStreamingButtonServesAsTheStreamingLabel) {
  Open([](PX::LControlDescriptor& view) {
    Child(view, u"labelStreamingStatus")->SetName(u"buttonStreamingStatus");
    Child(view, u"labelAttachedState")->SetName(u"buttonHardwareAttachedState");
  });
  ASSERT_NE(m_view->GetStreamingStatusControl(), nullptr);
  EXPECT_EQ(Narrow(m_view->GetStreamingStatusControl()->GetName()), "buttonStreamingStatus");
  EXPECT_EQ(Narrow(m_view->GetAttachedStateControl()->GetName()), "buttonHardwareAttachedState");
  ASSERT_NE(m_view->GetSupportButton(), nullptr);
  DeviceReports(9, Bool(true));
  EXPECT_EQ(StreamingText(), "Streaming");
  DeviceReports(kHardwareAttachedId, Bool(true));
  EXPECT_EQ(AttachedText(), "Hardware Connected");
}

// The version label from what the installer recorded.
struct RegistryCase {
  const char* name;
  std::function<void()> seed;
  const char* shown;
};

class InstalledVersion : public DevicePanel, public ::testing::WithParamInterface<int> {};

TEST_P(InstalledVersion, ShowsTheUninstallEntrysDisplayVersion) {
  static const std::vector<RegistryCase> kCases = {
      {"nothing recorded", [] {}, "N/A"},
      {"no product code", [] { SetRegistryString(kUninstallEntry, u"DisplayVersion", u"1.0"); }, "N/A"},
      {"product code not text",
       [] {
         SetRegistryNumber(kPackageKey, u"ProductCode", 7);
         SetRegistryString(kUninstallEntry, u"DisplayVersion", u"1.0");
       },
       "N/A"},
      {"no uninstall entry", [] { SetRegistryString(kPackageKey, u"ProductCode", u"{TESSARO-1}"); }, "N/A"},
      {"display version text",
       [] {
         SetRegistryString(kPackageKey, u"ProductCode", u"{TESSARO-1}");
         SetRegistryString(kUninstallEntry, u"DisplayVersion", u"3.1.0.12");
       },
       "3.1.0.12"},
      {"display version a number",
       [] {
         SetRegistryString(kPackageKey, u"ProductCode", u"{TESSARO-1}");
         SetRegistryNumber(kUninstallEntry, u"DisplayVersion", 0x03010000);
       },
       ""},
  };
  const RegistryCase& c = kCases[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  c.seed();
  Open();
  EXPECT_EQ(Narrow(m_view->GetVersionNumberLabel()->GetText()), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstalledVersion, ::testing::Range(0, 6));

}  // namespace
