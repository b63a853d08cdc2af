// The application object: the skin chosen at start-up, start-up failures,
// the exit request, the order of the idle passes, the main loop's error
// path, the end of the application, the clipboard's edit target, the
// status line and the measuring of texts.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "Application/Cursors.h"
#include "Application/RootWindow.h"
#include "Application/Testing/TestTree.h"
#include "ControlBase/FontText.h"
#include "Controls/Label.h"
#include "Controls/StatusBar.h"
#include "Notification/Notification.h"
#include "Notification/NotificationCenterManager.h"
#include "ObjectBase/WrapperStringable.h"
#include "Win32Test.h"
#include "Windows.h"

namespace PX {
namespace {

// A settings store holding one user ini file in memory.
class MemorySetstore : public LSetstore {
 public:
  // A wrong handle or a missing key is no error: value receives the default and the result is
  // still S_OK. A caller cannot tell a stored value from a default by the result.
  PXRESULT GetIniValueInt(std::int32_t handle, const WString& key, std::int32_t defaultValue,
                          std::int32_t& value) override {
    auto found = values.find(key);
    value = handle == kHandle && found != values.end() ? found->second : defaultValue;
    return S_OK;
  }
  // The handle is checked before the refusal, and both leave values untouched. A wrong handle is
  // thus E_FAIL even while a refusal is set.
  PXRESULT SetIniValueInt(std::int32_t handle, const WString& key, std::int32_t value) override {
    if (handle != kHandle) return E_FAIL;
    if (FAILED(refusal)) return refusal;
    values[key] = value;
    return S_OK;
  }
  // Must differ from 0, which StartupApp::GetIniFile returns for a file that is not open; reads
  // with 0 then get defaults and writes fail.
  static constexpr std::int32_t kHandle = 7;
  std::map<WString, std::int32_t> values;
  PXRESULT refusal = S_OK;  // what a write answers instead, when it fails
};

// The test application with a user ini file (when open), a class
// registration that can fail and a system font that can fail.
class StartupApp : public TestFrameworkApp {
 public:
  using TestFrameworkApp::TestFrameworkApp;
  // Only file 1 can be open. iniOpen is read at each call, so a test can set it after construction
  // but must do so before the startup that reads the skin.
  std::int32_t GetIniFile(std::int32_t fileId) override {
    return fileId == 1 && iniOpen ? MemorySetstore::kHandle : 0;
  }
  LSetstore& GetSetstore() override { return *setstore; }
  // The failure leaves the out parameters unwritten, so a caller must look at the result before
  // using them.
  PXRESULT GetSystemFont(WString& faceName, float& size, std::int32_t& style) override {
    if (systemFontFails) return E_FAIL;
    return TestFrameworkApp::GetSystemFont(faceName, size, style);
  }

  bool iniOpen = false;
  bool systemFontFails = false;
  PXRESULT registration = S_OK;
  // Public and owned by the application, so tests can put values in before startup and read back
  // what was written.
  RCPtr<MemorySetstore> setstore{new MemorySetstore};

 protected:
  // The row is set on success too, so a caller may use it only when the result is a failure.
  PXRESULT RegisterFrameworkControlClasses(std::size_t& failedRow) override {
    failedRow = 3;
    return registration;
  }
};

// A factory with count skins named "s0", "s1" ...
RCPtr<LControlFactory> FactoryWithSkins(int count) {
  // With count 0 the factory is returned without a load, which is how the tests get an application
  // that has no skins at all.
  RCPtr<LControlFactory> factory(new LControlFactory(u"Test"));
  if (count == 0) return factory;
  std::string xml = "<r><Skins>";
  // A count of 2 gives <Skin Name="s0"/><Skin Name="s1"/>, so the index of a skin is also the
  // number in its name.
  for (int i = 0; i < count; ++i) xml += "<Skin Name=\"s" + std::to_string(i) + "\"/>";
  xml += "</Skins></r>";
  // The bytes are stored as the resource TEST_SKINS, and LoadSkins below has to reach it through
  // the name "::test.skins". The count check then proves that it read this list and not another.
  Win32Resources::Add(u"TEST_SKINS", u"PXXML", std::vector<std::uint8_t>(xml.begin(), xml.end()));
  EXPECT_EQ(factory->LoadSkins(u"::test.skins"), S_OK);
  EXPECT_EQ(factory->GetSkins().GetCount(), static_cast<std::uint32_t>(count));
  return factory;
}

TEST(FrameworkAppStartup, TakesTheStoredSkinWithinTheSkinsThereAre) {
  // Each row gives the stored index and the number of skins, then the skin expected and the index
  // expected in the store afterwards. With 5 stored and 3 skins the last one, 3 - 1 = 2, is taken
  // and written back; a negative index becomes 0. Without skins startup fails and the store keeps
  // its 0. The most negative value is written as -2147483647 - 1 because its literal would not fit
  // an int.
  struct Case {
    const char* name;
    bool iniOpen;
    std::int32_t stored;  // -100: nothing stored
    int skins;
    PXRESULT result;
    std::int32_t current;
    std::int32_t written;  // -100: nothing written
  } cases[] = {
      {"no user ini", false, 2, 3, S_OK, 0, -100},
      {"nothing stored", true, -100, 3, S_OK, 0, 0},
      {"within", true, 1, 3, S_OK, 1, 1},
      {"beyond the last", true, 5, 3, S_OK, 2, 2},
      {"negative", true, -1, 3, S_OK, 0, 0},
      {"very negative", true, -2147483647 - 1, 1, S_OK, 0, 0},
      {"no skins", true, 0, 0, E_FAIL, 0, -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RCPtr<StartupApp> app(new StartupApp(FactoryWithSkins(c.skins)));
    app->iniOpen = c.iniOpen;
    // Put straight into the map, past the handle check, so the row without a user ini has a stored
    // 2 that startup cannot see.
    if (c.stored != -100) app->setstore->values[u"CurrentSkinIndex"] = c.stored;
    app->setstore->values.erase(u"Written");
    const bool hadStored = c.stored != -100;
    EXPECT_EQ(app->RunApplicationStartup(), c.result);
    EXPECT_EQ(app->GetControlFactory()->CurrentSkin, c.current);
    auto stored = app->setstore->values.find(u"CurrentSkinIndex");
    // Nothing written means one of two things: a value put in beforehand is unchanged, or the key
    // was never created.
    if (c.written == -100) {
      EXPECT_TRUE(hadStored ? stored->second == c.stored : stored == app->setstore->values.end());
    } else {
      ASSERT_NE(stored, app->setstore->values.end());
      EXPECT_EQ(stored->second, c.written);
    }
    if (c.result == S_OK) {
      EXPECT_NE(app->GetDefaultFont(), nullptr);
    }
    // Ends every case, the failing one included, so that the next row's application starts afresh.
    app->RunApplicationShutdown();
  }
}

// Each block holds one application and ends it before the next is made, as TheFrameworkApp names a
// single one for the process.
TEST(FrameworkAppStartup, AFailingRegistrationOrSystemFontFailsWithoutAThrow) {
  {
    RCPtr<StartupApp> app(new StartupApp(FactoryWithSkins(1)));
    // The cause is not passed on: startup turns E_OUTOFMEMORY into a plain E_FAIL.
    app->registration = E_OUTOFMEMORY;
    EXPECT_EQ(app->RunApplicationStartup(), E_FAIL);
  }
  {
    RCPtr<StartupApp> app(new StartupApp(FactoryWithSkins(1)));
    app->systemFontFails = true;
    EXPECT_EQ(app->RunApplicationStartup(), E_FAIL);
    // A failed system font leaves no default font behind, not a half-made one.
    EXPECT_EQ(app->GetDefaultFont(), nullptr);
    // The skin change alone throws the failed result.
    EXPECT_THROW(app->SetSkin(0), std::exception);
  }
  {
    RCPtr<StartupApp> app(new StartupApp(FactoryWithSkins(2)));
    EXPECT_EQ(app->RunApplicationStartup(), S_OK);
    EXPECT_TRUE(LNotification::IsPoolingEnabled());
    // With two skins only 0 and 1 are valid. An index asked for directly is refused, whereas one
    // read from the settings at startup is brought into range.
    EXPECT_EQ(app->SetSkin(2), E_FAIL);
    EXPECT_EQ(app->SetSkin(-1), E_FAIL);
    EXPECT_EQ(app->SetSkin(1), S_OK);
  }
}

// A skin the user settings refuse to keep (a file the library will not
// write) is shown for this run; the result and the debug output say that it
// was not kept, and the stored index stays what it was.
TEST(FrameworkAppStartup, ASkinTheSettingsRefuseIsShownAndReportedAsNotKept) {
  RCPtr<StartupApp> app(new StartupApp(FactoryWithSkins(3)));
  // Needed before startup, which then writes index 0 to the store; that is the 0 expected after
  // the refused change.
  app->iniOpen = true;
  ASSERT_EQ(app->RunApplicationStartup(), S_OK);
  // Switched on after startup, so the single message counted below can only come from SetSkin.
  Win32Test::CaptureDebugOutput(true);
  app->setstore->refusal = -6;
  // The result 1 is a success code that differs from S_OK: FAILED() is false for it, so only a
  // comparison with S_OK notices that the skin was not kept.
  EXPECT_EQ(app->SetSkin(2), 1);
  // The two indices part here: the factory's is the skin on show (2), the application's is the one
  // in the settings (0).
  EXPECT_EQ(app->GetControlFactory()->CurrentSkin, 2);
  EXPECT_EQ(app->GetCurrentSkinIndex(), 0);
  const std::vector<Win32Test::DebugMessage> said = Win32Test::TakeDebugOutput();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].narrow, "The skin 2 is not kept: the user settings refused it (-6)\n");
  app->setstore->refusal = S_OK;
  EXPECT_EQ(app->SetSkin(1), S_OK);
  EXPECT_EQ(app->GetCurrentSkinIndex(), 1);
  // A change that is kept says nothing, so the message marks the refusal alone.
  EXPECT_TRUE(Win32Test::TakeDebugOutput().empty());
  // Capturing is a setting of the whole process, so it is switched off for the tests that follow.
  Win32Test::CaptureDebugOutput(false);
  app->RunApplicationShutdown();
}

// A native window whose ending destroys it, as the platform's does: the root
// window leaves the application's list. Each ending is logged in one list.
class EndingWindow : public FakeWindowOSServices {
 public:
  // Keeps a reference to the caller's list, so the list has to be declared before the windows and
  // outlive them.
  EndingWindow(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
  PXRESULT EndModal(std::int32_t result) override {
    m_log.push_back(m_name + " " + std::to_string(result));
    // The window leaves the list while this object still holds its reference, which is dropped
    // only afterwards. The application may already be gone, hence the second check.
    if (root != nullptr && TheFrameworkApp != nullptr) TheFrameworkApp->RemoveRootWindow(root);
    // A second ending would be logged again but would find nothing to remove, so a window closed
    // twice shows up as an extra entry.
    root = nullptr;
    return S_OK;
  }
  RCPtr<LRootWindow> root;

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
};

TEST(FrameworkApp, AnExitRequestClosesTheLaterWindowsLastFirstAndLeavesTheFirst) {
  RCPtr<TestFrameworkApp> app(new TestFrameworkApp(FactoryWithSkins(0)));
  // Subscribed by hand, since this application is never started up.
  app->Subscribe(GetApplicationNotificationCenter(), u"NID_APP_EXIT_REQ");
  std::vector<std::string> log;
  EndingWindow os0("0", log), os1("1", log), os2("2", log);
  for (EndingWindow* os : {&os0, &os1, &os2}) {
    os->root = RCPtr<LRootWindow>(new LRootWindow(nullptr, os));
    app->AddRootWindow(os->root);
  }
  GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
  // Posting only queues the request. This one pass delivers it and also carries out the closes it
  // leads to.
  app->ProcessNotifications(true);
  EXPECT_TRUE(app->IsExiting());
  // Each entry is a window's name and its modal result: window 2 ends first with 0, then window 1
  // with 0. Going from the back keeps the indices of the windows still to be closed valid while
  // each ending shortens the list.
  EXPECT_EQ(log, (std::vector<std::string>{"2 0", "1 0"}));
  ASSERT_EQ(app->GetRootWindowCount(), 1u);
  EXPECT_EQ(app->GetRootWindow(0), os0.root);
  // The exit request left the first window open, so the test takes it out itself.
  app->RemoveRootWindow(os0.root);
  EXPECT_EQ(app->GetRootWindowCount(), 0u);
  app->UnsubscribeAll();
}

// A client that logs what it receives under its own name.
class Recorder : public LNotificationClient {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>&,
                               const RCPtr<LNotification>& notification) override {
    // Idle notifications are not logged, so the list holds just the deliveries the test posted.
    if (notification->GetID() == GetNotificationID(u"NID_IDLE")) return S_OK;
    m_log.push_back(m_name);
    // Posts one more notification from inside a delivery, then clears the pointer; otherwise each
    // delivery would queue another and the passes would never run dry.
    if (repost != nullptr) {
      repost->Post(LNotification::Create(u"NID_TEST"));
      repost = nullptr;
    }
    return S_OK;
  }
  // Not owned: the queue has to live until the delivery that uses it.
  LNotificationQueue* repost = nullptr;

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
};

TEST(FrameworkApp, AnIdlePassDrainsTheCentresThenTheRootWindowsLastFirst) {
  RCPtr<TestFrameworkApp> app(new TestFrameworkApp(FactoryWithSkins(0)));
  std::vector<std::string> log;
  FakeWindowOSServices os0, os1;
  // A null renderer will do, because nothing is painted in this test.
  RCPtr<LRootWindow> first(new LRootWindow(nullptr, &os0));
  RCPtr<LRootWindow> second(new LRootWindow(nullptr, &os1));
  app->AddRootWindow(first);
  app->AddRootWindow(second);
  RCPtr<Recorder> centre(new Recorder("centre", log));
  RCPtr<Recorder> window0(new Recorder("window 0", log));
  RCPtr<Recorder> window1(new Recorder("window 1", log));
  centre->Subscribe(GetApplicationNotificationCenter(), u"NID_TEST");
  window0->Subscribe(first, u"NID_TEST");
  window1->Subscribe(second, u"NID_TEST");
  // Posted in the opposite order of delivery.
  first->Post(LNotification::Create(u"NID_TEST"));
  second->Post(LNotification::Create(u"NID_TEST"));
  GetApplicationNotificationCenter()->PostNotification(u"NID_TEST");
  // False means that no work is left over; the same call below, with nothing posted, confirms it.
  EXPECT_FALSE(app->ProcessNotifications(true));
  // Windows are served from the highest index down, so window 1 comes before window 0 although it
  // was posted to later.
  EXPECT_EQ(log, (std::vector<std::string>{"centre", "window 1", "window 0"}));
  EXPECT_FALSE(app->ProcessNotifications(true));

  // Work posted during the pass is left for the next and reported.
  log.clear();
  window1->repost = second.Get();
  second->Post(LNotification::Create(u"NID_TEST"));
  // The pass delivers the posted notification, whose handler posts another to the same window.
  // That one is not taken up in this pass, and true asks for a further one.
  EXPECT_TRUE(app->ProcessNotifications(false));
  EXPECT_FALSE(app->ProcessNotifications(false));
  // One entry for each of the two passes; a pass that drained until empty would log the same, but
  // would have returned false above.
  EXPECT_EQ(log, (std::vector<std::string>{"window 1", "window 1"}));
  // The recorders unsubscribe while the centre and the windows they listen to still exist.
  centre->UnsubscribeAll();
  window0->UnsubscribeAll();
  window1->UnsubscribeAll();
  app->RemoveRootWindow(second);
  app->RemoveRootWindow(first);
}

TEST(FrameworkApp, AThrowInTheMessageLoopShowsOneStartupErrorAndEndsInTheExitRequest) {
  // Runs with and without a string table, as the error may come before there are any texts to
  // show.
  for (const bool withStrings : {true, false}) {
    RCPtr<LStringTable> strings;
    if (withStrings) {
      strings = RCPtr<LStringTable>(new LStringTable);
      strings->SetString(u"STARTUP_ERROR", u"Startup failed");
      strings->SetString(u"STARTUP_ERROR_CAPTION", u"Error");
    }
    RCPtr<TestFrameworkApp> app(new TestFrameworkApp(FactoryWithSkins(0), strings));
    app->Subscribe(GetApplicationNotificationCenter(), u"NID_APP_EXIT_REQ");
    std::vector<std::string> log;
    EndingWindow os0("0", log), os1("1", log);
    for (EndingWindow* os : {&os0, &os1}) {
      os->root = RCPtr<LRootWindow>(new LRootWindow(nullptr, os));
      app->AddRootWindow(os->root);
    }
    app->messageLoopThrows = true;
    // Returns normally: the throw is caught inside, turned into a message box and followed by the
    // exit request.
    app->RunMainLoop();
    ASSERT_EQ(app->messageBoxes.size(), 1u);
    // The fake notes each box as text|caption|type. Without strings both texts are empty, yet the
    // box is still shown.
    EXPECT_EQ(app->messageBoxes[0], withStrings ? "Startup failed|Error|16" : "||16");
    EXPECT_TRUE(app->IsExiting());
    // The last pass delivered the request and acted on the close it asked for.
    EXPECT_EQ(log, (std::vector<std::string>{"1 0"}));

    app->RemoveRootWindow(os0.root);
    app->UnsubscribeAll();
  }
  // The counter-case: a loop that ends without a throw shows no box and posts no exit request.
  RCPtr<TestFrameworkApp> app(new TestFrameworkApp(FactoryWithSkins(0)));
  app->Subscribe(GetApplicationNotificationCenter(), u"NID_APP_EXIT_REQ");
  app->RunMainLoop();
  EXPECT_TRUE(app->messageBoxes.empty());
  EXPECT_FALSE(app->IsExiting());
  app->UnsubscribeAll();
}

TEST(FrameworkApp, ItsEndSwitchesPoolingOffAndLetsTheCentresGo) {
  // Holding the old centre keeps its memory in use, so a new one cannot get the same address and
  // the comparison at the end is sound.
  RCPtr<LNotificationCenter> before;
  {
    RCPtr<StartupApp> app(new StartupApp(FactoryWithSkins(1)));
    ASSERT_EQ(app->RunApplicationStartup(), S_OK);
    EXPECT_EQ(TheFrameworkApp, app.Get());
    before = GetApplicationNotificationCenter();
    app->RunApplicationShutdown();
    // Shutdown lets go of the clipboard and the factory while the application itself is still
    // referenced, so code running after it must expect null from both.
    EXPECT_EQ(app->GetClipboard(), nullptr);
    EXPECT_EQ(app->GetControlFactory(), nullptr);
  }
  // Checked after the block, because it is the end of the application object that this expects to
  // clear the pointer.
  EXPECT_EQ(TheFrameworkApp, nullptr);
  EXPECT_FALSE(LNotification::IsPoolingEnabled());
  EXPECT_NE(GetApplicationNotificationCenter(), before);
}

// A control that is an edit target and records the edits it performs.
class EditProbe : public LControl {
 public:
  using LControl::LControl;
  bool IsEditTarget() const override { return true; }
  // Refuses one request number. The default of -1 matches none of the requests 0 to 3, so a fresh
  // probe accepts them all.
  bool CanPerformEdit(std::int32_t request) override { return request != refused; }
  PXRESULT PerformEdit(std::int32_t request) override {
    performed.push_back(request);
    return S_OK;
  }
  std::int32_t refused = -1;
  std::vector<std::int32_t> performed;
};

TEST(FrameworkApp, EditRequestsReachTheFocusControlsEditTargetOnly) {
  TestWindow window;
  ASSERT_EQ(window.app->GetClipboard()->Initialize(), S_OK);
  RCPtr<EditProbe> probe(new EditProbe(window.content, u"text"));
  RCPtr<LControl> list = MakeControl(window.content, u"list");
  // A plain control inside the probe: it is no edit target itself, which the second part of the
  // test relies on.
  RCPtr<LControl> inner = MakeControl(RCPtr<LControl>(probe.Get()), u"inner");
  const RCPtr<LNotificationCenter> centre = GetApplicationNotificationCenter();
  // Posts the four requests and delivers them in a single pass; performed then shows which of them
  // got through, and in what order.
  auto requestAll = [&] {
    for (const char16_t* id : {u"NID_EDIT_DELETE_REQ", u"NID_EDIT_CUT_REQ", u"NID_EDIT_COPY_REQ",
                               u"NID_EDIT_PASTE_REQ"}) {
      centre->PostNotification(id);
    }
    window.app->ProcessNotifications(false);
  };

  window.root->SetFocusControl(RCPtr<LControl>(probe.Get()));
  probe->refused = 1;
  requestAll();
  // Request 1 is missing because the probe's CanPerformEdit refused it: the clipboard asks before
  // it calls PerformEdit.
  EXPECT_EQ(probe->performed, (std::vector<std::int32_t>{0, 2, 3}));
  // The clipboard's own answer follows the focus target's, yes for 3 and no for the refused 1.
  EXPECT_TRUE(window.app->GetClipboard()->CanPerformEdit(3));
  EXPECT_FALSE(window.app->GetClipboard()->CanPerformEdit(1));

  // A child that is no edit target hands on to its parent's.
  probe->performed.clear();
  window.root->SetFocusControl(inner);
  requestAll();
  EXPECT_EQ(probe->performed, (std::vector<std::int32_t>{0, 2, 3}));

  // A list has the focus: nobody edits.
  probe->performed.clear();
  window.root->SetFocusControl(list);
  requestAll();
  EXPECT_TRUE(probe->performed.empty());
  EXPECT_FALSE(window.app->GetClipboard()->CanPerformEdit(0));
  // With no target the result is 1, not a failure code, so FAILED() does not report that nothing
  // was edited.
  EXPECT_EQ(window.app->GetClipboard()->PerformEditRequest(0), 1);

  // No active window: nobody edits.
  window.root->SetFocusControl(RCPtr<LControl>(probe.Get()));
  window.os.active = false;
  requestAll();
  EXPECT_TRUE(probe->performed.empty());
  window.os.active = true;
  window.root->ClearFocusControl();
}

TEST(FrameworkApp, TheClipboardIsOpenedForTheFirstRootWindow) {
  // The clipboard is shared by the whole process, so it is reset before and after to keep contents
  // and owner from leaking between tests.
  Win32Test::ResetClipboard();
  WNDCLASSW wc{};
  wc.lpfnWndProc = &DefWindowProcW;
  wc.lpszClassName = u"FrameworkAppTestWindow";
  RegisterClassW(&wc);
  // A real native window is needed because the system records a window handle as the clipboard's
  // owner. It is never shown.
  HWND native = CreateWindowExW(0, u"FrameworkAppTestWindow", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(native, nullptr);
  {
    TestWindow window;
    // The fake reports this handle as its own, which ties the first root window to the native one.
    window.os.handle = native;
    ASSERT_EQ(
        window.app->GetClipboard()->SetData(RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(u"44100"))),
        S_OK);
    // Ownership shows whose handle was used to open the clipboard; the block then ends the test
    // window before the native one is destroyed.
    EXPECT_EQ(GetClipboardOwner(), native);
  }
  DestroyWindow(native);
  Win32Test::ResetClipboard();
}

// A status bar in the window's content with its "label1", created as the
// factory does, and registered as the process's status bar while it lives.
class StatusLine {
 public:
  // The bar is made first since it is the label's parent, but the loop finishes the label before
  // the bar, so the child is ready when its parent is laid out. Registration comes last, when both
  // are complete.
  explicit StatusLine(TestWindow& window) : bar(new LStatusBar(window.content, u"status")) {
    bar->ApplyDescriptor(Descriptor(u"Framework.StatusBar", u"status"));
    label = RCPtr<LLabel>(new LLabel(RCPtr<LControl>(bar.Get()), u"label1"));
    label->ApplyDescriptor(Descriptor(u"Framework.Label", u"label1"));
    for (LControl* control : {static_cast<LControl*>(label.Get()), static_cast<LControl*>(bar.Get())}) {
      control->Initialize();
      control->OnLayout();
      control->SetCreated();
    }
    SetProcessStatusBar(bar);
  }
  ~StatusLine() { SetProcessStatusBar(nullptr); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Reads the label and not the bar, so tests check the text a user would see.
  std::string Shown() const { return label->GetText().ToUTF8().GetData(); }

  RCPtr<LStatusBar> bar;
  RCPtr<LLabel> label;

 private:
  // Builds by hand what a skin document would supply: a 200 x 16 layout and a flat look.
  static RCPtr<LControlDescriptor> Descriptor(const WString& className, const WString& name) {
    RCPtr<LControlDescriptor> descriptor(new LControlDescriptor(className, name, nullptr));
    RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
    // PlaceAt returns a function, which is applied here to the new layout.
    PlaceAt(0, 0, 200, 16)(*layout);
    descriptor->SetLayoutDescriptor(layout);
    RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name));
    skin->LookList = FlatLookList(0xFF303030);
    descriptor->SetSkin(skin);
    return descriptor;
  }
};

TEST(FrameworkAppStatusText, FailsWithoutAStatusBarOrWithoutAFirstRootWindow) {
  TestWindow window;
  ASSERT_EQ(window.app->GetStatusBar(), nullptr);
  EXPECT_EQ(window.app->SetStatusText(u"Busy", true), E_FAIL);
  EXPECT_EQ(window.app->SetStatusText(u"Busy", false), E_FAIL);
  EXPECT_EQ(window.app->ResetStatusText(true), E_FAIL);

  StatusLine line(window);
  // The bar is registered now, so the failures below come from the missing root window alone.
  window.app->RemoveRootWindow(window.root);
  EXPECT_EQ(window.app->SetStatusText(u"Busy", true), E_FAIL);
  EXPECT_EQ(window.app->SetStatusText(u"Busy", false), E_FAIL);
  EXPECT_EQ(window.app->ResetStatusText(false), E_FAIL);
  // Shows that the refused calls queued nothing: a text posted despite E_FAIL would appear in this
  // pass.
  window.app->ProcessNotifications(true);
  EXPECT_EQ(line.Shown(), "");
  // Restores the list as TestWindow set it up, before its destructor runs.
  window.app->AddRootWindow(window.root);
}

TEST(FrameworkAppStatusText, ShowsAtOnceWithARepaintOrAtTheNextIdlePass) {
  TestWindow window;
  StatusLine line(window);
  EXPECT_EQ(window.app->GetStatusBar(), line.bar);

  // Empties the log, so that an UpdateNow found later belongs to the call under test.
  window.os.TakeLog();
  EXPECT_EQ(window.app->SetStatusText(u"Loading", true), S_OK);
  EXPECT_EQ(line.Shown(), "Loading");
  EXPECT_NE(window.os.TakeLog().find("UpdateNow"), std::string::npos);

  EXPECT_EQ(window.app->SetStatusText(u"Ready", false), S_OK);
  // The posted text has not arrived yet; it replaces the old one only in the pass that follows.
  EXPECT_EQ(line.Shown(), "Loading");
  window.app->ProcessNotifications(true);
  EXPECT_EQ(line.Shown(), "Ready");

  // The bar's own text (its label has none here) comes back, posted or at once.
  EXPECT_EQ(window.app->ResetStatusText(false), S_OK);
  EXPECT_EQ(line.Shown(), "Ready");
  window.app->ProcessNotifications(true);
  EXPECT_EQ(line.Shown(), "");
  // Puts a text in place again, so that the empty label afterwards is the work of the immediate
  // reset.
  window.app->SetStatusText(u"Busy", true);
  EXPECT_EQ(window.app->ResetStatusText(true), S_OK);
  EXPECT_EQ(line.Shown(), "");
}

TEST(FrameworkAppStatusText, TheWaitCursorShowsItsTextWhileItLasts) {
  TestWindow window;
  StatusLine line(window);
  {
    CAutoWaitCursor wait(u"Loading Skin...");
    EXPECT_EQ(line.Shown(), "Loading Skin...");
  }
  // The guard's end brings back the bar's own text, which is empty here, along with the cursor.
  EXPECT_EQ(line.Shown(), "");
}

TEST(FrameworkApp, TextsAreMeasuredByTheFirstRootWindowsRenderer) {
  TestWindow window;  // its recording renderer: lines 12 high, 6 per character
  // A label's line of 14 high, centred: it lies wholly inside, not half a
  // line low as an unmeasured (0 high) line would.
  RCPtr<LFontText> text = LFontText::Create(u"Streaming", LFont::Create(u"Measured Face", 9.0f, 0));
  text->SetArea(200, 14);
  text->SetAlignment(1.0f, 0.5f);
  ASSERT_EQ(text->GetLineCount(), 1);
  const RectT<float> line = text->GetLineRect(0);
  // Half of the spare height: (14 - 12) * 0.5 = 1.
  EXPECT_EQ(line.y, 1.0f);
  EXPECT_EQ(line.height, 12.0f);
  // "Streaming" has 9 characters of 6 each, 54 in all; the right-aligned start below is then 200 -
  // 54 = 146.
  EXPECT_EQ(line.width, 54.0f);
  EXPECT_EQ(line.x, 146.0f);  // right-aligned by its measured width
}

}  // namespace
}  // namespace PX
