// The main control and the device view in the program's own window, on the
// headless backend, with the real engine (no device service: the engine is
// offline). Device values are posted to the "application" centre as the
// engine posts them and delivered by the idle pass.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "ControlBase/SkinDescriptors.h"
#include "Controls/Button.h"
#include "Controls/Label.h"
#include "DeviceView.h"
#include "MainControl.h"
#include "RootModuleEngine.h"
#include "Win32Test.h"
#include "WinReg.h"
#include "support/PanelTestSupport.h"

namespace {

using PanelTest::Narrow;
using PX::ParamDescriptor;
using PX::RCPtr;
using PX::Variant;
using PX::WString;

Variant Int(std::int32_t v) {
  Variant out;
  out.SetInt32(v);
  return out;
}
Variant Bool(bool v) {
  Variant out;
  out.SetBool(v);
  return out;
}
Variant Text(const char* v) {
  Variant out;
  out.SetString(v);
  return out;
}

// A main control that records what it sends to the device and, for every
// value it routes, the id and the parameter marked as being applied. While
// a value of echoId is applied it offers back that value (an echo) and a
// change of otherId.
class RecordingMainControl : public PX::LMainControl {
 public:
  using PX::LMainControl::LMainControl;
  RCPtr<PX::LParameterizedModule> GetParamModule(std::int32_t id) override {
    routed.push_back({id, GetApplyingParam().id});
    if (id == echoId) {
      ParamChanged(GetApplyingParam(), Int(1));
      ParamChanged(ParamDescriptor(otherId), Int(2));
    }
    return PX::LMainControl::GetParamModule(id);
  }
  using PX::LParameterizedModule::GetParamModule;
  void SendParamValue(const ParamDescriptor& descriptor, const Variant&) override { sent.push_back(descriptor.id); }

  std::vector<std::pair<std::int32_t, std::int32_t>> routed;  // id, applying id
  std::vector<std::int32_t> sent;
  std::int32_t echoId = -100;
  std::int32_t otherId = -100;
};

RCPtr<PX::LControl> CreateRecordingMainControl(const RCPtr<PX::LControl>& parent,
                                               const RCPtr<PX::LControlDescriptor>& descriptor) {
  RCPtr<RecordingMainControl> control(new RecordingMainControl(parent, descriptor->GetName()));
  control->ApplyDescriptor(descriptor);
  control->CreateChildControls(descriptor);
  control->Initialize();
  control->OnLayout();
  control->SetCreated();
  return RCPtr<PX::LControl>(control.Get());
}

PX::LControlDescriptor* Child(PX::LControlDescriptor& parent, const char16_t* name) {
  for (std::uint32_t i = 0; i < parent.GetChildren().GetCount(); ++i) {
    PX::LControlDescriptor* child = parent.GetChildren().GetAt(i).Get();
    if (child != nullptr && child->GetName() == WString(name)) return child;
  }
  return nullptr;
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

class DevicePanel : public PanelTest::PanelFixture {
 protected:
  // The window with its content; alter may change the device view's skin
  // first.
  void Open(const std::function<void(PX::LControlDescriptor& view)>& alter = {}) {
    ASSERT_TRUE(Start());
    m_app = NewApplication();
    m_app->GetControlFactory()->RegisterControlCreateFunction(u"ControlPanel.MainControl", &CreateRecordingMainControl);
    ASSERT_EQ(m_app->RunApplicationStartup(), S_OK);
    if (alter) {
      RCPtr<PX::LControlDescriptor> main = m_app->GetControlFactory()->FindControlDescriptor(u"mainControl");
      ASSERT_NE(main, nullptr);
      PX::LControlDescriptor* view = Child(*main, u"viewDevice");
      ASSERT_NE(view, nullptr);
      alter(*view);
    }
    ASSERT_EQ(m_app->CreateMainWindow(m_app->GetRendererType()), S_OK);
    ASSERT_EQ(m_app->GetRootWindow(0)->LoadContentControl(u"mainControl"), S_OK);
    m_main = dynamic_cast<RecordingMainControl*>(m_app->GetRootWindow(0)->GetContentControl().Get());
    ASSERT_NE(m_main, nullptr);
    m_view = m_main->GetDeviceView();
    // The engine's announcement of its defaults.
    Deliver();
    m_main->routed.clear();
    m_main->sent.clear();
  }
  void TearDown() override {
    if (m_app != nullptr) {
      m_app->RunApplicationShutdown();
      m_app = nullptr;
    }
  }
  std::int32_t F() const { return m_app->GetRootModuleEngine()->GetFirstParamID(); }
  void Deliver() {
    for (int i = 0; i < 8 && m_app->ProcessNotifications(true); ++i) {
    }
  }
  void Post(const RCPtr<PX::LRefCountedObject>& payload) {
    PX::GetApplicationNotificationCenter()->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE", payload);
    Deliver();
  }
  void PostOne(std::int32_t id, const Variant& value, const Variant& qualifier = Variant()) {
    Post(RCPtr<PX::LRefCountedObject>(PX::ParamPair::Create(ParamDescriptor(id, qualifier), value).Get()));
  }
  void PostList(const std::vector<PX::ParamValue>& values) {
    PX::ParamValues list;
    list.SetFromArray(values.data(), static_cast<std::uint32_t>(values.size()));
    PostRaw(list);
  }
  void PostRaw(const Variant& list) {
    Post(RCPtr<PX::LRefCountedObject>(new PX::LWrapper<PX::ParamValues>(PX::ParamValues(list))));
  }
  std::string AttachedText() const { return Narrow(m_view->GetAttachedStateControl()->GetText()); }
  std::string StreamingText() const { return Narrow(m_view->GetStreamingStatusControl()->GetText()); }

  RCPtr<PX::LApplication> m_app;
  RecordingMainControl* m_main = nullptr;
  PX::LDeviceView* m_view = nullptr;
};

// ---- the main control ----

TEST_F(DevicePanel, RoutesEachValueByIdToTheModuleThatOwnsIt) {
  Open();
  ASSERT_NE(m_view, nullptr);
  const std::int32_t f = F();
  struct Case {
    std::int32_t id;
    bool empty;
    bool routed;  // reaches the module lookup
  };
  const std::vector<Case> cases = {
      {f, false, true},      {f + 1, false, true},  {f + 2, false, true}, {f + 5, false, true},
      {f + 8, false, true},  {f + 9, false, true},  {f + 10, false, true}, {f + 11, false, true},
      {-5, false, true},     {f + 5, true, false},  {f + 9, true, false},  {-8, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id - f);
    m_main->routed.clear();
    PostOne(c.id, c.empty ? Variant() : Int(1));
    ASSERT_EQ(m_main->routed.size(), c.routed ? 1u : 0u);
    if (c.routed) {
      EXPECT_EQ(m_main->routed[0], std::make_pair(c.id, c.id));
    }
    EXPECT_EQ(m_main->GetApplyingParam().id, -1);
  }
  // F + 9 is the streaming state; the others change nothing that shows.
  PostOne(f + 9, Bool(true));
  EXPECT_EQ(StreamingText(), "Streaming");
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");
  EXPECT_TRUE(m_main->sent.empty());
}

TEST_F(DevicePanel, AListIsAppliedInOrderEachValueWithItsOwnMark) {
  Open();
  const std::int32_t f = F();
  PostList({{ParamDescriptor(f + 9), Bool(true)}, {ParamDescriptor(f + 2), Int(512)}, {ParamDescriptor(f), Int(7)}});
  const std::vector<std::pair<std::int32_t, std::int32_t>> expected = {{f + 9, f + 9}, {f + 2, f + 2}, {f, f}};
  EXPECT_EQ(m_main->routed, expected);
  EXPECT_EQ(StreamingText(), "Streaming");
}

TEST_F(DevicePanel, TheEchoOfTheValueBeingAppliedIsNotSentBack) {
  Open();
  const std::int32_t f = F();
  m_main->echoId = f + 6;
  m_main->otherId = f + 4;
  PostOne(f + 6, Int(0));
  EXPECT_EQ(m_main->sent, std::vector<std::int32_t>{f + 4});
  // Outside an apply the same change goes to the device.
  m_main->ParamChanged(ParamDescriptor(f + 6), Int(0));
  EXPECT_EQ(m_main->sent, (std::vector<std::int32_t>{f + 4, f + 6}));
  // The same id with another qualifier is no echo.
  m_main->echoId = -100;
  m_main->sent.clear();
  m_main->ParamChanged(ParamDescriptor(-1, Int(3)), Int(0));
  EXPECT_EQ(m_main->sent, std::vector<std::int32_t>{-1});
}

TEST_F(DevicePanel, MalformedListsNeitherHangNorOverRead) {
  Open();
  const std::int32_t f = F();
  // A good record, then one whose length is 0, then one that would follow.
  PX::ParamValues one;
  const PX::ParamValue first{ParamDescriptor(f + 9), Bool(true)};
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
    Variant list;
    ASSERT_EQ(list.SetValue(10, data.data(), static_cast<std::uint32_t>(data.size())), 10);
    m_main->routed.clear();
    PostRaw(list);
    // The walk stops at the bad record: only the first value was applied.
    EXPECT_EQ(m_main->routed.size(), 1u);
  }
  // Payloads of another kind and lists that are not lists are ignored.
  m_main->routed.clear();
  Post(RCPtr<PX::LRefCountedObject>(new PX::LWrapper<PX::Variant>(Int(5))));
  PostRaw(Int(5));
  Post(nullptr);
  EXPECT_TRUE(m_main->routed.empty());
}

TEST_F(DevicePanel, HardwareAttachedShowsTheStateAndAnEmptyValueWithoutServiceEndsThePanelOnce) {
  Open();
  Win32Test::TakeMessageBoxes();
  PostOne(PX::kHardwareAttachedId, Bool(true));
  EXPECT_EQ(AttachedText(), "Hardware Connected");
  EXPECT_EQ(m_view->GetAttachedStateControl()->GetValue(), 1.0);
  PostOne(PX::kHardwareAttachedId, Bool(false));
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");
  EXPECT_EQ(m_view->GetAttachedStateControl()->GetValue(), 0.0);
  EXPECT_TRUE(Win32Test::TakeMessageBoxes().empty());
  EXPECT_FALSE(m_app->IsExiting());

  // Empty, twice in one list and once more: the engine has no service, so
  // its device list fails. One box, then the exit.
  PostList({{ParamDescriptor(PX::kHardwareAttachedId), Variant()}, {ParamDescriptor(PX::kHardwareAttachedId), Variant()}});
  PostOne(PX::kHardwareAttachedId, Variant());
  EXPECT_EQ(AttachedText(), "Hardware Not Connected");
  const std::vector<Win32Test::MessageBoxCall> boxes = Win32Test::TakeMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text,
            "This control panel must exit because the Driver Interface process was not found. If this error "
            "persists, you may need to reinstall the driver package.");
  EXPECT_EQ(boxes[0].type & 0xF0u, 0x10u);
  EXPECT_TRUE(m_app->IsExiting());
}

TEST_F(DevicePanel, TheDeviceTextIsHarmlessWhateverItHolds) {
  Open();
  for (const Variant& value : {Text("hello"), Int(3), Variant()}) PostOne(PX::kDeviceTextId, value);
  EXPECT_TRUE(m_main->routed.empty());
  EXPECT_FALSE(m_app->IsExiting());
}

TEST_F(DevicePanel, WithoutADeviceViewValuesAreDropped) {
  Open([](PX::LControlDescriptor& view) { view.SetName(u"viewSomethingElse"); });
  EXPECT_EQ(m_main->GetDeviceView(), nullptr);
  Win32Test::TakeMessageBoxes();
  PostOne(PX::kHardwareAttachedId, Variant());
  PostOne(F() + 9, Bool(true));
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
    PostOne(f + 9, Bool(on));
    EXPECT_EQ(StreamingText(), on ? "Streaming" : "Not Streaming");
    EXPECT_EQ(m_view->GetStreamingStatusControl()->GetValue(), on ? 1.0 : 0.0);
  }
  // Offsets 0, 1 and 10 are its own and change nothing; 5 is not.
  for (std::int32_t offset : {0, 1, 10}) EXPECT_EQ(m_view->SetParamValueChild(ParamDescriptor(f + offset), Int(1)), 0);
  try {
    m_view->SetParamValueChild(ParamDescriptor(f + 5), Int(1));
    FAIL() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Logic Error : PX::LDeviceView::SetParamValueChild : UI\\DeviceView : Line 174");
  }
}

TEST_F(DevicePanel, EachSupportClickOpensTheSupportPageOnce) {
  Open();
  Win32Test::TakeShellCalls();
  PX::LButton* support = m_view->GetSupportButton();
  for (int i = 0; i < 2; ++i) support->Notify(PX::LNotification::Create(u"NID_LEFT_CLICK"));
  const std::vector<Win32Test::ShellCall> calls = Win32Test::TakeShellCalls();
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
  PostOne(PX::kHardwareAttachedId, Bool(true));
  PostOne(F() + 9, Bool(true));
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
  PostOne(F() + 9, Bool(true));
  EXPECT_EQ(StreamingText(), "Streaming");
  PostOne(PX::kHardwareAttachedId, Bool(true));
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
