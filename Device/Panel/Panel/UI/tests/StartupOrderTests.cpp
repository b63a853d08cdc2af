// The order in which the program's run drives its application class: the
// start, the main window and its content, the main loop and the shutdown,
// and where a failing or quiet start or a main window that cannot be made
// leave that order; the splash screen over that order. A probe
// application class logs each call.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Application/ApplicationNotificationCenter.h"
#include "Clock.h"
#include "GdiPlusTest.h"
#include "LibLoaderApi.h"
#include "PanelControls.h"
#include "PanelResources.h"
#include "PanelTestSupport.h"
#include "System/ResourceModule.h"
#include "Win32Test.h"

namespace PanelTest {
namespace {

using PX::PXRESULT;
using PX::RCPtr;
using PX::WString;

class ProbeApp;
using ProbeProgramBase = PX::MFCFrameworkApp<ProbeApp>;

// What a run is asked to do, and the log of its calls.
struct Script {
  PXRESULT startResult = S_OK;
  bool windowFails = false;
  std::vector<std::string> calls;
  // Run at the end of the application class's start-up, and as its main loop begins.
  std::function<void()> duringStartup;
  std::function<void()> inMainLoop;
};
Script* g_script = nullptr;

void Log(const std::string& call) { g_script->calls.push_back(call); }

bool MainWindowShown() {
  CWinApp* app = AfxGetApp();
  return app != nullptr && app->m_pMainWnd != nullptr && IsWindowVisible(app->m_pMainWnd->GetSafeHwnd());
}

// The panel's class as far as a run needs it, logging the calls of the run.
class ProbeApp : public PX::LApplicationBase<ProbeApp> {
 public:
  ProbeApp(const RCPtr<PX::LControlFactory>& factory, const RCPtr<PX::LStringTable>& strings,
           const WString& commandLine)
      : PX::LApplicationBase<ProbeApp>(factory, strings, commandLine) {}

  WString GetSettingsVersion() override { return WString(u"1_0_0"); }
  WString GetMainControlName() override { return WString(u"mainControl"); }
  WString GetFolder(std::int32_t folderId) override {
    if (folderId == 2 || folderId == 3) return Mfc()->GetFolder(folderId);
    return PX::LApplicationBase<ProbeApp>::GetFolder(folderId);
  }
  std::int32_t GetIniFile(std::int32_t) override { return 0; }
  std::int32_t GetRendererType() override {
    Log("GetRendererType");
    return PX::kRendererGdiPlus;
  }
  std::int32_t ParseCommandLine(const WString& commandLine) override {
    Log("ParseCommandLine " + Narrow(commandLine) +
        (ProbeProgramBase::CurrentApplication.Get() == this ? " (current)" : ""));
    return 0;
  }
  std::int32_t OnCommandLineAfterStart(const WString& commandLine) override {
    Log("OnCommandLineAfterStart " + Narrow(commandLine));
    return 0;
  }
  PXRESULT RunApplicationStartup() override {
    Log("RunApplicationStartup");
    const PXRESULT result = PX::LApplicationBase<ProbeApp>::RunApplicationStartup();
    if (FAILED(result)) return result;
    PX::RegisterPanelControlClasses(*GetControlFactory());
    if (g_script->duringStartup) g_script->duringStartup();
    return g_script->startResult;
  }
  PXRESULT CreateMainWindow(std::int32_t rendererType) override {
    Log("CreateMainWindow " + std::to_string(rendererType));
    if (g_script->windowFails) return E_FAIL;
    return PX::LApplicationBase<ProbeApp>::CreateMainWindow(rendererType);
  }
  bool RunMainLoop() override {
    Log(std::string("RunMainLoop") + (MainWindowShown() ? " (shown)" : ""));
    if (g_script->inMainLoop) g_script->inMainLoop();
    // The first idle pass of the loop takes the exit request.
    PX::GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
    return PX::LApplicationBase<ProbeApp>::RunMainLoop();
  }
  PXRESULT RunApplicationShutdown() override {
    Log("RunApplicationShutdown");
    return PX::LApplicationBase<ProbeApp>::RunApplicationShutdown();
  }
};

class ProbeProgram : public ProbeProgramBase {
 public:
  void CloseSplash() override {
    Log(std::string("CloseSplash") + (MainWindowShown() ? " (shown)" : ""));
    ProbeProgramBase::CloseSplash();
  }
};

struct Case {
  const char* name;
  PXRESULT startResult;
  bool windowFails;
  int exitCode;
  int boxes;
  std::vector<std::string> calls;
};

class RunOrder : public ::testing::TestWithParam<Case> {
 protected:
  RunOrder() { ResetProcessState(); }
  ~RunOrder() override { ResetProcessState(); }

  DataFolders m_folders;
  ProbeProgram m_program;
};

TEST_P(RunOrder, TheRunDrivesTheApplicationClassInItsOrder) {
  const Case& c = GetParam();
  Script script;
  script.startResult = c.startResult;
  script.windowFails = c.windowFails;
  g_script = &script;
  Win32Test::SetCommandLine(u"Tessaro -x");
  const int code = PX::FrameworkWinMain<ProbeApp>(m_program, nullptr, nullptr, GetCommandLineW(), SW_SHOW, -1);
  g_script = nullptr;

  EXPECT_EQ(code, c.exitCode);
  EXPECT_EQ(script.calls, c.calls);
  EXPECT_EQ(Win32Test::TakeMessageBoxes().size(), static_cast<std::size_t>(c.boxes));
  EXPECT_EQ(ProbeProgramBase::CurrentApplication, nullptr);
  EXPECT_EQ(PX::TheFrameworkApp, nullptr);
  EXPECT_EQ(Win32Test::TimerPeriodRequests(1), 0);
  EXPECT_EQ(m_program.m_pMainWnd, nullptr);
}

const std::vector<std::string> kStart = {"ParseCommandLine Tessaro -x (current)", "RunApplicationStartup"};

std::vector<std::string> Then(std::vector<std::string> calls, const std::vector<std::string>& more) {
  calls.insert(calls.end(), more.begin(), more.end());
  return calls;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, RunOrder,
    ::testing::Values(
        Case{"normal", S_OK, false, 1, 0,
             Then(kStart, {"OnCommandLineAfterStart Tessaro -x", "GetRendererType", "CreateMainWindow 1",
                           "CloseSplash (shown)", "RunMainLoop (shown)", "RunApplicationShutdown"})},
        Case{"quietStart", static_cast<PXRESULT>(0x8000A010), false, 1, 0,
             Then(kStart, {"CloseSplash", "RunApplicationShutdown"})},
        Case{"failedStart", E_FAIL, false, -1, 1, Then(kStart, {"CloseSplash", "RunApplicationShutdown"})},
        Case{"noMainWindow", S_OK, true, -1, 1,
             Then(kStart, {"OnCommandLineAfterStart Tessaro -x", "GetRendererType", "CreateMainWindow 1",
                           "CloseSplash", "RunApplicationShutdown"})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Waits (real time, at most 10 s) until the condition holds.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// With a splash picture among the resources (true) and with the shipped
// resources (false). On real time, as the program runs: the splash thread
// is waited for as it starts and ends.
class SplashScreen : public ::testing::TestWithParam<bool> {
 protected:
  SplashScreen() {
    Win32Test::UseOwnWindowFolder();
    ResetProcessState();
    Clock::UseRealTime();
  }
  ~SplashScreen() override {
    Clock::UseVirtualTime();
    Win32Resources::RemoveAll();
    ResetProcessState();
  }

  DataFolders m_folders;
  ProbeProgram m_program;
};

TEST_P(SplashScreen, ShowsWhileTheStartRunsWithItsBarAndIsGoneOnceTheMainWindowIsUp) {
  const bool picture = GetParam();
  if (picture) {
    const std::vector<std::uint32_t> pixels(160 * 90, 0xFF336699u);
    Win32Resources::Add(u"SPLASH_PNG", u"GDIPLUS", GdiPlusTest::EncodePng(160, 90, pixels.data(), 160 * 4));
  }
  Script script;
  HWND shown = nullptr;
  script.duringStartup = [&] {
    PX::SplashThread* splash = m_program.splash.get();
    if (!picture) {
      EXPECT_EQ(splash, nullptr);
      EXPECT_EQ(FindWindowW(u"SplashWnd", nullptr), nullptr);
      return;
    }
    ASSERT_NE(splash, nullptr);
    shown = splash->GetWindow();
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(IsWindowVisible(shown));
    RECT r{};
    GetWindowRect(shown, &r);
    EXPECT_EQ(r.right - r.left, 160);
    EXPECT_EQ(r.bottom - r.top, 90);
    // The bar comes with the animation, from 0 upwards.
    EXPECT_TRUE(WaitFor([&] { return splash->GetProgressBar() != nullptr; })) << "no bar";
  };
  script.inMainLoop = [&] {
    EXPECT_EQ(m_program.splash, nullptr);
    if (shown != nullptr) {
      EXPECT_FALSE(IsWindow(shown));
    }
    EXPECT_EQ(FindWindowW(u"SplashWnd", nullptr), nullptr);
  };
  g_script = &script;
  Win32Test::SetCommandLine(u"Tessaro");
  const int code = PX::FrameworkWinMain<ProbeApp>(m_program, nullptr, nullptr, GetCommandLineW(), SW_SHOW, -1);
  g_script = nullptr;
  EXPECT_EQ(code, 1);
  EXPECT_EQ(script.calls.back(), "RunApplicationShutdown");
  EXPECT_EQ(shown != nullptr, picture);
}

// The program started with an instance handle other than the running
// program's module, which alone has the resources: a second module of the
// program's own file (its version block is the program's). On real time,
// as the splash screen runs.
class ResourceModuleRun : public ::testing::Test {
 protected:
  ResourceModuleRun() {
    Win32Test::UseOwnWindowFolder();
    ResetProcessState();
    Clock::UseRealTime();
    char16_t path[1024] = {};
    GetModuleFileNameW(nullptr, path, 1024);
    m_path = path;
    Win32Test::AddTestModule(m_path, Win32Test::TestModule{});
    m_module = LoadLibraryW(m_path.c_str());
  }
  ~ResourceModuleRun() override {
    Clock::UseVirtualTime();
    Win32Resources::RemoveAll();
    if (m_module != nullptr) FreeLibrary(m_module);
    Win32Test::RemoveTestModule(m_path);
    ResetProcessState();
  }

  std::u16string m_path;
  HMODULE m_module = nullptr;
  DataFolders m_folders;
  ProbeProgram m_program;
};

TEST_F(ResourceModuleRun, TheSkinsAndTheSplashPictureComeFromTheInstancesModule) {
  ASSERT_NE(m_module, nullptr);
  ASSERT_NE(m_module, GetModuleHandleW(nullptr));
  Win32Resources::RemoveAll();
  for (const PanelResources::Entry& e : PanelResources::All()) {
    Win32Resources::Add(m_module, e.name, e.type, std::vector<std::uint8_t>(e.bytes, e.bytes + e.size));
  }
  const std::vector<std::uint32_t> pixels(120 * 80, 0xFF996633u);
  Win32Resources::Add(m_module, u"SPLASH_PNG", u"GDIPLUS", GdiPlusTest::EncodePng(120, 80, pixels.data(), 120 * 4));
  Script script;
  bool splashShown = false;
  script.duringStartup = [&] {
    EXPECT_EQ(PX::GetResourceModule(), m_module);
    PX::SplashThread* splash = m_program.splash.get();
    splashShown = splash != nullptr && splash->GetWindow() != nullptr;
  };
  g_script = &script;
  Win32Test::TakeMessageBoxes();
  Win32Test::SetCommandLine(u"Tessaro");
  const int code = PX::FrameworkWinMain<ProbeApp>(m_program, m_module, nullptr, GetCommandLineW(), SW_SHOW, -1);
  g_script = nullptr;
  EXPECT_TRUE(Win32Test::TakeMessageBoxes().empty()) << "the start-up failed";
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(splashShown);
  EXPECT_EQ(script.calls.back(), "RunApplicationShutdown");
}

INSTANTIATE_TEST_SUITE_P(Resources, SplashScreen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "withSplashPicture" : "shipped");
                         });

}  // namespace
}  // namespace PanelTest
