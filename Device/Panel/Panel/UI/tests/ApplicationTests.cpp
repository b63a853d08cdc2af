// The panel's application class over the started application object:
// names, folders, the renderer choice from the settings file and the
// command line, time, the main window with its style, placement and exit.
// The fixture puts the process-wide state (the application object, the
// renderer-type cache, the platform's test switches) back for every test.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "Clock.h"
#include "MainControl.h"
#include "PanelControls.h"
#include "DeviceServiceFixture.h"
#include "PanelTestSupport.h"
#include "Win32Test.h"

namespace PanelTest {
namespace {

using PX::LApplication;
using PX::RCPtr;
using PX::WString;

class PanelApplication : public PanelFixture {};

// Show commands of a stored placement.
constexpr UINT kShowNormal = 1;
constexpr UINT kShowMinimized = 2;

TEST_F(PanelApplication, NamesComeFromTheVersionBlock) {
  ASSERT_TRUE(Start());
  RCPtr<LApplication> app = NewApplication();
  EXPECT_EQ(Narrow(app->GetCompanyName()), "Corvane DJ");
  EXPECT_EQ(Narrow(app->GetProductName()), "Corvane DJ Tessaro Control Panel");
  EXPECT_EQ(Narrow(app->GetApplicationName()), "Corvane DJ Tessaro Control Panel");
  EXPECT_EQ(Narrow(app->GetProductVersion()), "1.0.0.0");
  EXPECT_EQ(Narrow(app->GetSettingsVersion()), "1_0_0");
  EXPECT_EQ(Narrow(app->GetMainControlName()), "mainControl");
  PX::Version version(nullptr);
  EXPECT_EQ(Narrow(version.GetQueryPath(u"CompanyName")), "\\StringFileInfo\\000004b0\\CompanyName");
}

TEST_F(PanelApplication, AGermanUserWithOnlyTheNeutralBlockGetsTheNeutralNames) {
  Win32Test::SetLanguages(0x0407, 0x0407);
  PX::Version version(nullptr);
  EXPECT_EQ(version.GetLanguage(), 0x0000);
  EXPECT_EQ(version.GetCodePage(), 0x04b0);
  EXPECT_EQ(Narrow(version.GetCompanyName()), "Corvane DJ");
}

TEST_F(PanelApplication, WithoutAVersionBlockTheNamesRaiseTheVersionError) {
  ASSERT_TRUE(Start());
  RCPtr<LApplication> app = NewApplication();
  Win32Test::SetVersionBlock(nullptr);
  try {
    app->GetCompanyName();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    // The framework's own text, now that its table exists.
    EXPECT_EQ(std::string(error.what()),
              "Runtime Error : The application has encountered Error ID 902.  Please contact Pellam Technical "
              "Support. : PX::Version::Version : application\\Version : Line 143");
  }
  Win32Test::ResetVersionBlock();
}

TEST_F(PanelApplication, FoldersByIdAndTheErrorOfAnUnknownOne) {
  ASSERT_TRUE(Start());
  RCPtr<LApplication> app = NewApplication();
  char16_t program[520] = {};
  GetModuleFileNameW(nullptr, program, 520);
  const std::string programPath = Narrow(WString(program));
  EXPECT_EQ(Narrow(app->GetFolder(0)), programPath.substr(0, programPath.rfind('\\')));
  EXPECT_EQ(Narrow(app->GetFolder(1)), "::");
  const std::string suffix = "\\Corvane DJ\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}";
  const std::string common = Narrow(app->GetFolder(2));
  const std::string local = Narrow(app->GetFolder(3));
  EXPECT_TRUE(common.ends_with(suffix)) << common;
  EXPECT_TRUE(local.ends_with(suffix)) << local;
  EXPECT_TRUE(std::filesystem::is_directory(m_folders.Root() + "/common/Corvane DJ/{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}"));
  EXPECT_TRUE(std::filesystem::is_directory(m_folders.Root() + "/local/Corvane DJ/{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}"));
  EXPECT_TRUE(Narrow(app->GetFolder(4)).ends_with("documents")) << Narrow(app->GetFolder(4));
  for (std::int32_t id : {0, 1, 2, 3, 4}) EXPECT_FALSE(Narrow(app->GetFolder(id)).ends_with("\\")) << id;
  for (std::int32_t id : {5, -1}) {
    try {
      app->GetFolder(id);
      FAIL() << "no error for " << id;
    } catch (const std::out_of_range& error) {
      EXPECT_EQ(std::string(error.what()),
                "Out of Range : Unknown Path ID. : PX::MFCFrameworkApp<class LApplication>::GetFolder : "
                "Application/ApplicationBaseWin : Line 570");
    }
  }
}

TEST_F(PanelApplication, SettingsFilesOpenOnceAndOnlyForTheirIds) {
  ASSERT_TRUE(Start());
  RCPtr<LApplication> app = NewApplication();
  const std::int32_t machine = app->GetIniFile(0);
  const std::int32_t user = app->GetIniFile(1);
  EXPECT_NE(machine, 0);
  EXPECT_NE(user, 0);
  EXPECT_NE(machine, user);
  EXPECT_EQ(app->GetIniFile(0), machine);
  EXPECT_EQ(app->GetIniFile(2), 0);
  EXPECT_EQ(app->GetIniFile(-1), 0);
}

// Without the data folders no settings file is opened (not one at the root
// of the file system): the panel runs on its defaults, and opens the files
// once the folders are there.
TEST_F(PanelApplication, WithoutTheDataFoldersNoSettingsFileIsOpened) {
  ASSERT_TRUE(Start());
  RCPtr<LApplication> app = NewApplication();
  Win32Test::FailKnownFolders(true);
  EXPECT_EQ(app->GetIniFile(0), 0);
  EXPECT_EQ(app->GetIniFile(1), 0);
  LApplication::ForgetRendererType();
  EXPECT_EQ(app->GetRendererType(), PX::kRendererGdiPlus);
  Win32Test::FailKnownFolders(false);
  EXPECT_NE(app->GetIniFile(0), 0);
  EXPECT_NE(app->GetIniFile(1), 0);
}

// RendererType in AppSettings.ini (kAbsent: no key) and the type used.
constexpr int kAbsent = -1000;
class RendererTypeSetting : public PanelFixture, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(RendererTypeSetting, AValueThatNamesNoRendererMeansGdiPlus) {
  ASSERT_TRUE(Start());
  const auto [stored, used] = GetParam();
  if (stored != kAbsent) WriteAppSetting(u"RendererType", stored);
  RCPtr<LApplication> app = NewApplication();
  EXPECT_EQ(app->GetRendererType(), used);
  // Read once: a later change is seen by the next start only.
  WriteAppSetting(u"RendererType", used == 1 ? 0 : 1);
  EXPECT_EQ(app->GetRendererType(), used);
}

INSTANTIATE_TEST_SUITE_P(Values, RendererTypeSetting,
                         ::testing::Values(std::pair{kAbsent, 1}, std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 2},
                                           std::pair{3, 1}, std::pair{-5, 1}, std::pair{99, 1}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                           const int stored = info.param.first;
                           return stored == kAbsent ? std::string("absent")
                                                    : (stored < 0 ? "minus" + std::to_string(-stored)
                                                                  : std::to_string(stored));
                         });

// A command line and whether it sets RendererType to 1.
class RendererSwitch : public PanelFixture, public ::testing::WithParamInterface<std::pair<const char16_t*, bool>> {};

TEST_P(RendererSwitch, OnlyTheExactTokenAfterADashOrSlashCounts) {
  ASSERT_TRUE(Start());
  WriteAppSetting(u"RendererType", 0);
  RCPtr<LApplication> app = NewApplication();
  EXPECT_EQ(app->ParseCommandLine(WString(GetParam().first)), 0);
  EXPECT_EQ(ReadAppSetting(u"RendererType", -1), GetParam().second ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, RendererSwitch,
    ::testing::Values(std::pair{u"Tessaro /renderer_gdi", true}, std::pair{u"Tessaro -renderer_gdi", true},
                      std::pair{u"Tessaro -renderer_gdi -x", true}, std::pair{u"Tessaro --renderer_gdi", true},
                      std::pair{u"C:/a-renderer_gdi/b", true}, std::pair{u"Tessaro -RENDERER_GDI", false},
                      std::pair{u"Tessaro -renderer_gdix", false}, std::pair{u"Tessaro renderer_gdi", false},
                      std::pair{u"Tessaro -renderer_gd", false}, std::pair{u"", false}, std::pair{u"-", false}),
    [](const ::testing::TestParamInfo<std::pair<const char16_t*, bool>>& info) {
      return "line" + std::to_string(info.index);
    });

// The renderer switch with a machine settings file the library will not
// write (over its size limit): the value stays, and the debug output says the
// switch was not kept.
TEST_F(PanelApplication, ARendererSwitchTheSettingsRefuseIsReportedAsNotKept) {
  ASSERT_TRUE(Start());
  WriteAppSetting(u"RendererType", 0);
  std::string native = Narrow(m_program.GetFolder(2) + WString(u"\\AppSettings.ini"));
  for (char& c : native) c = c == '\\' ? '/' : c;
  std::ofstream(native, std::ios::app) << std::string(4 << 20, ';') << "\n";
  RCPtr<LApplication> app = NewApplication();
  Win32Test::CaptureDebugOutput(true);
  EXPECT_EQ(app->ParseCommandLine(WString(u"Tessaro /renderer_gdi")), 0);
  const std::vector<Win32Test::DebugMessage> said = Win32Test::TakeDebugOutput();
  Win32Test::CaptureDebugOutput(false);
  EXPECT_EQ(ReadAppSetting(u"RendererType", -1), 0);
  EXPECT_EQ(app->GetRendererType(), PX::kRendererOpenGL);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].narrow, "renderer_gdi: RendererType 1 is not kept: the machine settings refused it (-6)\n");
}

TEST_F(PanelApplication, TimeRunsFromTheObjectsBirthAcrossTheMillisecondWrap) {
  Clock::UseVirtualTime((0xFFFFFFFFll - 700) * Clock::kMillisecond);
  ASSERT_TRUE(Start());
  RCPtr<LApplication> app = NewApplication();
  Clock::AdvanceBy(1500 * Clock::kMillisecond);
  EXPECT_LT(app->GetTimeMilliseconds(), 1000u);  // wrapped
  EXPECT_DOUBLE_EQ(app->GetTime(), 1.5);
  Clock::AdvanceBy(1500 * Clock::kMillisecond);
  EXPECT_DOUBLE_EQ(app->GetTime(), 3.0);
}

// The date and time in UTC as eight numbers, the last the milliseconds,
// moving on with the machine clock.
TEST_F(PanelApplication, SystemTimeCarriesItsMilliseconds) {
  struct Case {
    const char* name;
    std::int64_t unixMs;     // the date set
    LONGLONG advanceMs;      // machine time passed since
    std::int32_t expected[8];  // year, month, day of week, day, hour, minute, second, ms
  };
  const Case cases[] = {
      {"as set", 1797263710789, 0, {2026, 12, 1, 14, 15, 55, 10, 789}},
      {"later in the next second", 1797263710789, 250, {2026, 12, 1, 14, 15, 55, 11, 39}},
      {"into a new year", 946684799999, 1, {2000, 1, 6, 1, 0, 0, 0, 0}},
      {"a leap day", 1709208000001, 0, {2024, 2, 4, 29, 12, 0, 0, 1}},
  };
  Clock::UseVirtualTime(0);
  ASSERT_TRUE(Start());
  RCPtr<LApplication> app = NewApplication();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Win32Test::SetSystemTime(c.unixMs);
    Clock::AdvanceBy(c.advanceMs * Clock::kMillisecond);
    std::int32_t out[8] = {};
    EXPECT_EQ(app->GetSystemTime(out), S_OK);
    EXPECT_EQ(std::vector<std::int32_t>(out, out + 8), std::vector<std::int32_t>(c.expected, c.expected + 8));
  }
  Win32Test::ClearSystemTime();
}

class MainWindow : public PanelFixture {
 protected:
  // Started, with the main window made and its content loaded.
  void Open() {
    ASSERT_TRUE(Start());
    m_app = NewApplication();
    ASSERT_EQ(m_app->RunApplicationStartup(), S_OK);
    ASSERT_EQ(m_app->CreateMainWindow(m_app->GetRendererType()), S_OK);
    ASSERT_NE(m_app->GetMainWindow(), nullptr);
    m_window = m_app->GetMainWindow()->GetSafeHwnd();
    ASSERT_NE(m_app->GetRootWindow(0), nullptr);
    ASSERT_EQ(m_app->GetRootWindow(0)->LoadContentControl(u"mainControl"), S_OK);
  }
  void TearDown() override {
    if (m_app != nullptr) {
      m_app->RunApplicationShutdown();
      m_app = nullptr;
    }
    EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
  }
  RECT WindowRect() const {
    RECT r{};
    GetWindowRect(m_window, &r);
    return r;
  }
  void StorePlacement(const WINDOWPLACEMENT& placement, UINT bytes) {
    std::vector<BYTE> data(bytes, 0);
    std::memcpy(data.data(), &placement, std::min<std::size_t>(bytes, sizeof placement));
    ASSERT_TRUE(m_program.WriteProfileBinary(PX::GetWindowClassName().GetData(), u"WP", data.data(), bytes));
  }

  RCPtr<LApplication> m_app;
  HWND m_window = nullptr;
};

TEST_F(MainWindow, IsTheFixedWindowOfTheMainControl) {
  Open();
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 1);
  // The native window clips its children and siblings on top of the style asked for.
  EXPECT_EQ(GetWindowLongPtrW(m_window, GWL_STYLE) & 0xFFFF0000, 0xCA0000 | WS_CLIPSIBLINGS | WS_CLIPCHILDREN);
  char16_t title[64] = {};
  GetWindowTextW(m_window, title, 64);
  EXPECT_EQ(Narrow(WString(title)), "Corvane DJ");
  EXPECT_EQ(FindWindowW(u"{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}_ControlPanel", nullptr), m_window);
  RECT client{};
  GetClientRect(m_window, &client);
  EXPECT_EQ(client.right - client.left, 324);
  EXPECT_EQ(client.bottom - client.top, 200);
  EXPECT_EQ(m_program.m_pMainWnd, m_app->GetMainWindow());
  // The five classes exist; the main control is the content.
  RCPtr<PX::LControl> content = m_app->GetRootWindow(0)->GetContentControl();
  ASSERT_NE(content, nullptr);
  EXPECT_NE(dynamic_cast<PX::LMainControl*>(content.Get()), nullptr);
  EXPECT_NE(content->FindChild(u"viewDevice"), nullptr);
  EXPECT_TRUE(m_app->CanExit());
  // Its icon is the program's icon resource 128.
  const HICON icon = m_app->GetApplicationIcon();
  EXPECT_NE(icon, nullptr);
  EXPECT_EQ(icon, LoadIconW(m_program.m_hInstance, MAKEINTRESOURCEW(128)));
}

TEST_F(MainWindow, TheExitRequestClosesTheWindowAndEndsThePump) {
  Open();
  PX::GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
  m_app->ProcessNotifications(true);
  EXPECT_TRUE(m_app->IsExiting());
  bool closed = false;
  bool quit = false;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      quit = true;
      continue;
    }
    if (msg.message == WM_CLOSE && msg.hwnd == m_window) closed = true;
    DispatchMessageW(&msg);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(quit);
  EXPECT_FALSE(IsWindow(m_window));
  EXPECT_EQ(m_app->GetRootWindowCount(), 0u);
  // The placement is kept for the next start.
  LPBYTE data = nullptr;
  UINT bytes = 0;
  EXPECT_TRUE(m_program.GetProfileBinary(PX::GetWindowClassName().GetData(), u"WP", &data, &bytes));
  EXPECT_EQ(bytes, sizeof(WINDOWPLACEMENT));
  delete[] data;
}

TEST_F(MainWindow, ClosedFromOutsideItsObjectGoesAndNoPointerToItIsLeft) {
  Open();
  SendMessageW(m_window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(m_window));
  EXPECT_EQ(m_app->GetMainWindow(), nullptr);
  EXPECT_EQ(m_program.m_pMainWnd, nullptr);
  EXPECT_EQ(m_app->GetRootWindowCount(), 0u);
  // No pump runs here: nothing is asked to quit.
  MSG msg;
  bool quit = false;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) quit = quit || msg.message == WM_QUIT;
  EXPECT_FALSE(quit);
}

TEST_F(MainWindow, WithoutTheMainControlTheWindowIsNotMade) {
  ASSERT_TRUE(Start());
  m_app = NewApplication();
  ASSERT_EQ(m_app->RunApplicationStartup(), S_OK);
  m_program.controlFactory->CurrentSkin = 99;  // no skin: no "mainControl"
  try {
    m_app->CreateMainWindow(1);
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Runtime Error : Null Pointer : Invalid Control Name : "
              "PX::LApplicationBase<class LApplication>::CreateMainWindow : Application/ApplicationBaseWin : Line 1234");
  }
  EXPECT_EQ(m_app->GetMainWindow(), nullptr);
  EXPECT_EQ(m_program.m_pMainWnd, nullptr);
}

// Counts the root window's NID_IDLE.
class IdleProbe : public PX::LNotificationClient {
 public:
  PX::PXRESULT ReceiveNotification(const RCPtr<PX::LNotificationDistributor>&,
                                   const RCPtr<PX::LNotification>& notification) override {
    if (notification != nullptr && notification->GetID() == PX::GetNotificationID(u"NID_IDLE")) ++idles;
    return S_OK;
  }
  int idles = 0;
};

TEST_F(MainWindow, OnlyThePumpsFirstIdleCallSendsIdleAndNoneWhileExiting) {
  // With the device service: without it the first idle pass would end the
  // run with its box.
  ServiceForPrograms service(m_folders.Root());
  ASSERT_TRUE(service.Started());
  Open();
  using Program = PX::MFCFrameworkApp<LApplication>;
  RCPtr<IdleProbe> probe(new IdleProbe);
  probe->Subscribe(RCPtr<PX::LNotificationDistributor>(m_app->GetRootWindow(0).Get()), u"NID_IDLE", 0);
  EXPECT_FALSE(m_program.OnIdle(0));  // no application yet
  EXPECT_EQ(probe->idles, 0);
  Program::CurrentApplication = m_app;
  m_program.OnIdle(0);
  EXPECT_EQ(probe->idles, 1);
  // The device model posts the service's notices into the application's
  // centre from the service's thread, at any time, also between these
  // calls; only this thread takes them out. A later call of the period asks
  // for more only while some wait, and never past the third.
  if (m_program.OnIdle(1)) {
    EXPECT_NE(PX::GetApplicationNotificationCenter()->GetCount(), 0u) << "more asked with nothing left to do";
  }
  EXPECT_FALSE(m_program.OnIdle(2));
  EXPECT_EQ(probe->idles, 1);
  m_program.OnIdle(0);  // the next idle period
  EXPECT_EQ(probe->idles, 2);
  PX::GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
  m_program.OnIdle(0);
  EXPECT_TRUE(m_app->IsExiting());
  EXPECT_FALSE(m_program.OnIdle(0));
  EXPECT_EQ(probe->idles, 3);
  probe->UnsubscribeAll();
  Program::CurrentApplication = nullptr;
}

struct PlacementCase;
void PrintTo(const PlacementCase& c, std::ostream* out);

// Where the window is expected: kFlush is flush with the desktop's right or
// bottom edge; kAnywhere only inside the desktop.
constexpr LONG kFlush = 10000;
constexpr LONG kAnywhere = -10000;

struct PlacementCase {
  const char* name;
  UINT bytes;       // of the stored block; 0: none stored
  POINT topLeft;    // of the stored window rectangle, which has the window's size
  bool huge;        // the stored rectangle is far larger than the desktop instead
  UINT show;        // the stored show command
  POINT expected;
};

void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.name; }

class PlacementRestore : public MainWindow, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(PlacementRestore, TheStoredPlacementIsUsedWhenWholeAndFitsTheScreen) {
  ASSERT_TRUE(Start());
  const PlacementCase& c = GetParam();
  RECT desktop{};
  GetClientRect(GetDesktopWindow(), &desktop);
  RECT frame{0, 0, 324, 200};
  AdjustWindowRectEx(&frame, 0xCA0000, FALSE, 0);
  const LONG width = frame.right - frame.left;
  const LONG height = frame.bottom - frame.top;
  if (c.bytes != 0) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    placement.showCmd = c.show;
    placement.rcNormalPosition = c.huge ? RECT{-10, -10, 20000, 20000}
                                        : RECT{c.topLeft.x, c.topLeft.y, c.topLeft.x + width, c.topLeft.y + height};
    StorePlacement(placement, c.bytes);
  }
  m_app = NewApplication();
  ASSERT_EQ(m_app->RunApplicationStartup(), S_OK);
  ASSERT_EQ(m_app->CreateMainWindow(1), S_OK);
  m_window = m_app->GetMainWindow()->GetSafeHwnd();
  ASSERT_EQ(m_app->GetRootWindow(0)->LoadContentControl(u"mainControl"), S_OK);
  const RECT r = WindowRect();
  EXPECT_FALSE(IsIconic(m_window));
  EXPECT_GE(r.left, desktop.left);
  EXPECT_GE(r.top, desktop.top);
  EXPECT_LE(r.right, desktop.right);
  EXPECT_LE(r.bottom, desktop.bottom);
  RECT client{};
  GetClientRect(m_window, &client);
  EXPECT_EQ(client.right, 324);
  EXPECT_EQ(client.bottom, 200);
  if (c.expected.x != kAnywhere) {
    EXPECT_EQ(r.left, c.expected.x == kFlush ? desktop.right - width : c.expected.x);
  }
  if (c.expected.y != kAnywhere) {
    EXPECT_EQ(r.top, c.expected.y == kFlush ? desktop.bottom - height : c.expected.y);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementRestore,
    ::testing::Values(
        PlacementCase{"none stored: the skin's position", 0, {}, false, kShowNormal, {100, 100}},
        PlacementCase{"whole", 44, {200, 150}, false, kShowNormal, {200, 150}},
        PlacementCase{"one byte short", 43, {200, 150}, false, kShowNormal, {100, 100}},
        PlacementCase{"one byte over", 45, {200, 150}, false, kShowNormal, {100, 100}},
        PlacementCase{"negative", 44, {-80, -40}, false, kShowNormal, {0, 0}},
        PlacementCase{"iconic", 44, {200, 150}, false, kShowMinimized, {200, 150}},
        PlacementCase{"off the right and bottom", 44, {1200, 980}, false, kShowNormal, {kFlush, kFlush}},
        PlacementCase{"larger than the desktop", 44, {}, true, kShowNormal, {kAnywhere, kAnywhere}}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != 0; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
      }
      return name;
    });

}  // namespace
}  // namespace PanelTest
