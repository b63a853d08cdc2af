// Tessaro on an X display (the test command's Xvfb): its window, what it
// shows (the reviewed labels whole), a second start that changes nothing of
// the picture, and the close; and, in this process, a start with a splash
// picture held while the splash screen is on the display. The screenshots
// are kept in TESSARO_TEST_ARTIFACTS (else the working folder).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include "Application/ApplicationNotificationCenter.h"
#include "Clock.h"
#include "CommCtrl.h"
#include "GdiPlusTest.h"
#include "LibLoaderApi.h"
#include "PanelControls.h"
#include "PanelTestSupport.h"
#include "TextEncoding.h"
#include "Win32MessageBox.h"
#include "Win32Test.h"
#include "Win32X11.h"
#include "XDriver.h"
#include "DeviceServiceFixture.h"

namespace PanelTest {
namespace {

using namespace std::chrono_literals;

// The labels of the start-up picture a person reviewed, at their places in
// the window's client area (from the skin).
struct TextRegion {
  const char* name;
  int x, y, width, height;
};
constexpr TextRegion kTextRegions[] = {
    {"product name", 8, 4, 120, 22},         {"attached state", 8, 30, 200, 14},
    {"streaming status", 8, 44, 200, 14},    {"buffer-size caption", 14, 68, 200, 14},
    {"support link", 8, 174, 150, 16},       {"version caption", 180, 175, 50, 14},
    {"version number", 232, 175, 84, 14},
};

int Brightness(std::uint32_t argb) { return ((argb >> 16) & 0xff) + ((argb >> 8) & 0xff) + (argb & 0xff); }

// Rows of the region that hold text: pixels well brighter than the
// region's background (its top right corner; the texts are light on dark).
std::set<int> InkRows(const Win32Window::Image& image, const TextRegion& r) {
  const int background = Brightness(image.At(r.x + r.width - 1, r.y));
  std::set<int> rows;
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      if (Brightness(image.At(x, y)) > background + 150) rows.insert(y);
    }
  }
  return rows;
}

std::string ArtifactPath(const std::string& name) {
  const char* folder = std::getenv("TESSARO_TEST_ARTIFACTS");
  return (folder != nullptr && folder[0] != 0 ? std::string(folder) + "/" : std::string()) + name;
}

TEST(PanelOnScreen, OpensItsFixedWindowShowsTheDeviceViewAndStaysTheOnlyInstance) {
  XDRIVER_REQUIRE_DISPLAY();
  ASSERT_TRUE(XDriver::Available());
  DataFolders folders;
  ServiceForPrograms service(folders.Root());
  ASSERT_TRUE(service.Started());
  ProgramProcess first({}, false);
  ASSERT_TRUE(first.Started());
  XDriver::Driver driver;
  const unsigned long window = driver.FindByClass(Narrow(PX::GetWindowClassName()), 30s);
  ASSERT_NE(window, 0u) << "the panel's window did not appear";
  EXPECT_EQ(driver.Property(window, "WM_NAME"), "Corvane DJ");

  // The first frame may follow the mapping, and the device's values follow
  // the first frame: the picture is awaited until it holds for half a second.
  Win32Window::Image image;
  std::set<std::uint32_t> colours;
  Win32Window::Image held;
  auto heldSince = std::chrono::steady_clock::now();
  XDriver::PumpUntil(
      [&] {
        image = driver.Screenshot(window);
        colours.clear();
        for (int y = 0; y < image.height; y += 7) {
          for (int x = 0; x < image.width; x += 7) colours.insert(image.At(x, y));
        }
        if (image.rgba != held.rgba) {
          held = image;
          heldSince = std::chrono::steady_clock::now();
        }
        return colours.size() >= 2 && std::chrono::steady_clock::now() - heldSince >= 500ms;
      },
      10s);
  Win32Window::WritePng(image, ArtifactPath("panel-first-start.png"));
  EXPECT_EQ(image.width, 324);
  EXPECT_EQ(image.height, 200);
  // Not one plain fill: the device view's looks are drawn.
  EXPECT_GE(colours.size(), 2u) << "the device view's picture is not on the screen";

  // Each reviewed label shows its text whole: ink inside, none on its
  // bottom row (a text placed too low is cut there).
  for (const TextRegion& r : kTextRegions) {
    const std::set<int> rows = InkRows(image, r);
    EXPECT_FALSE(rows.empty()) << r.name << ": no text";
    EXPECT_EQ(rows.count(r.y + r.height - 1), 0u) << r.name << ": the text is cut at the bottom edge";
  }

  ProgramProcess second({"-second"}, false);
  int code = 0;
  ASSERT_TRUE(second.WaitForExit(code));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(first.Running());
  const Win32Window::Image after = driver.Screenshot(window);
  Win32Window::WritePng(after, ArtifactPath("panel-after-second-start.png"));
  // The first picture is the reference: a second start changes no region of it.
  ASSERT_EQ(after.width, image.width);
  ASSERT_EQ(after.height, image.height);
  for (const TextRegion& r : kTextRegions) {
    int changed = 0;
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) changed += after.At(x, y) != image.At(x, y) ? 1 : 0;
    }
    EXPECT_EQ(changed, 0) << r.name << " changed";
  }

  driver.AskToClose(window);
  ASSERT_TRUE(first.WaitForExit(code));
  EXPECT_EQ(code, 1);
}

// The program's run in this process with an application class of the
// panel's controls and no device engine, whose start-up and main loop call
// the test back.
std::function<void()> g_duringStartup;
std::function<void()> g_inMainLoop;

class SplashProbeApp : public PX::LApplicationBase<SplashProbeApp> {
 public:
  SplashProbeApp(const PX::RCPtr<PX::LControlFactory>& factory, const PX::RCPtr<PX::LStringTable>& strings,
                 const PX::WString& commandLine)
      : PX::LApplicationBase<SplashProbeApp>(factory, strings, commandLine) {}

  PX::WString GetSettingsVersion() override { return PX::WString(u"1_0_0"); }
  PX::WString GetMainControlName() override { return PX::WString(u"mainControl"); }
  PX::WString GetFolder(std::int32_t folderId) override {
    if (folderId == 2 || folderId == 3) return Mfc()->GetFolder(folderId);
    return PX::LApplicationBase<SplashProbeApp>::GetFolder(folderId);
  }
  std::int32_t GetIniFile(std::int32_t) override { return 0; }
  std::int32_t GetRendererType() override { return PX::kRendererGdiPlus; }
  PX::PXRESULT RunApplicationStartup() override {
    const PX::PXRESULT result = PX::LApplicationBase<SplashProbeApp>::RunApplicationStartup();
    if (FAILED(result)) return result;
    PX::RegisterPanelControlClasses(*GetControlFactory());
    if (g_duringStartup) g_duringStartup();
    return S_OK;
  }
  bool RunMainLoop() override {
    if (g_inMainLoop) g_inMainLoop();
    PX::GetApplicationNotificationCenter()->PostNotification(u"NID_APP_EXIT_REQ");
    return PX::LApplicationBase<SplashProbeApp>::RunMainLoop();
  }
};

// The splash picture: two fields and a white square, so that a picture
// placed or cut wrongly shows.
constexpr int kSplashWidth = 200;
constexpr int kSplashHeight = 120;
std::uint32_t SplashPixel(int x, int y) {
  if (x >= 30 && x < 50 && y >= 30 && y < 50) return 0xFFFFFFFFu;
  return x < kSplashWidth / 2 ? 0xFF2060A0u : 0xFFC04020u;
}

TEST(PanelOnScreen, ASplashPictureShowsWithItsBarWhileTheStartRunsAndGoesOnceTheMainWindowIsUp) {
  XDRIVER_REQUIRE_DISPLAY();
  ASSERT_TRUE(XDriver::Available());
  DataFolders folders;
  ResetProcessState();
  Clock::UseRealTime();
  Win32Window::ResetForTests();
  ASSERT_TRUE(Win32X11::Open());
  std::vector<std::uint32_t> pixels;
  for (int y = 0; y < kSplashHeight; ++y) {
    for (int x = 0; x < kSplashWidth; ++x) pixels.push_back(SplashPixel(x, y));
  }
  Win32Resources::Add(u"SPLASH_PNG", u"GDIPLUS",
                      GdiPlusTest::EncodePng(kSplashWidth, kSplashHeight, pixels.data(), kSplashWidth * 4));

  // What the screen should show with the bar set to 40: the picture, and
  // 4 pixels in from the sides, 20 above the bottom, the bar 16 high,
  // filled for 40 % of its width.
  constexpr int kPosition = 40;
  const RECT bar{4, kSplashHeight - 20, kSplashWidth - 4, kSplashHeight - 4};
  const int filled = (bar.right - bar.left) * kPosition / 100;
  Win32Window::Image expected;
  expected.width = kSplashWidth;
  expected.height = kSplashHeight;
  for (int y = 0; y < kSplashHeight; ++y) {
    for (int x = 0; x < kSplashWidth; ++x) {
      std::uint32_t argb = SplashPixel(x, y);
      if (x >= bar.left && x < bar.right && y >= bar.top && y < bar.bottom) {
        argb = x < bar.left + filled ? 0xFF3366CCu : 0xFFE0E0E0u;
      }
      expected.rgba.insert(expected.rgba.end(), {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                                                 static_cast<std::uint8_t>(argb), 0xFF});
    }
  }

  PX::MFCFrameworkApp<SplashProbeApp> program;
  XDriver::Driver driver;
  bool held = false;
  g_duringStartup = [&] {
    held = true;
    const unsigned long window = driver.FindByClass("SplashWnd", 20s);
    ASSERT_NE(window, 0u) << "no splash window on the display while the start runs";
    ASSERT_NE(program.splash, nullptr);
    program.splash->SetProgress(kPosition);
    const RECT all{0, 0, kSplashWidth, kSplashHeight};
    Win32Window::Image shot;
    XDriver::PumpUntil(
        [&] {
          shot = driver.Screenshot(window);
          return XDriver::CompareRegion(shot, expected, all, 8, "") == 0;
        },
        10s);
    Win32Window::WritePng(shot, ArtifactPath("splash-during-start.png"));
    EXPECT_EQ(shot.width, kSplashWidth);
    EXPECT_EQ(shot.height, kSplashHeight);
    EXPECT_EQ(XDriver::CompareRegion(shot, expected, RECT{0, 0, kSplashWidth, bar.top}, 8, "splash-picture"), 0)
        << "the picture";
    EXPECT_EQ(XDriver::CompareRegion(shot, expected, bar, 8, "splash-bar"), 0) << "the bar at " << kPosition;
  };
  bool splashGone = false;
  g_inMainLoop = [&] {
    EXPECT_NE(driver.FindByClass(Narrow(PX::GetWindowClassName()), 20s), 0u) << "the main window is not up";
    splashGone = XDriver::PumpUntil([&] { return driver.AllByClass("SplashWnd").empty(); }, 10s);
  };
  Win32Test::SetCommandLine(u"Tessaro");
  const int code = PX::FrameworkWinMain<SplashProbeApp>(program, nullptr, nullptr, GetCommandLineW(), SW_SHOW, -1);
  g_duringStartup = nullptr;
  g_inMainLoop = nullptr;
  Win32Resources::RemoveAll();
  ResetProcessState();
  Win32X11::Close();
  Clock::UseVirtualTime();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(held);
  EXPECT_TRUE(splashGone) << "the splash window is still there with the main window up";
}

// The panel's display goes while it runs (its server ends: a logout, a
// server restart, an ssh link dropped). The panel ends within 15 seconds
// with status 1, and so lets go of its single instance: a panel started
// then on the test's display comes up at once, as the only one.
TEST(PanelOnScreen, ItEndsWhenItsDisplayGoesAndTheNextStartComesUpAtOnce) {
  XDRIVER_REQUIRE_DISPLAY();
  ASSERT_TRUE(XDriver::Available());
  XDriver::PrivateServer own;
  ASSERT_FALSE(own.Name().empty()) << "no X server of the test's own could be started";
  DataFolders folders;
  ServiceForPrograms service(folders.Root());
  ASSERT_TRUE(service.Started());
  const std::string testDisplay = std::getenv("DISPLAY");
  setenv("DISPLAY", own.Name().c_str(), 1);
  const auto firstStarting = std::chrono::steady_clock::now();
  ProgramProcess first({}, false);
  unsigned long window = 0;
  {
    // Closed before its server goes.
    XDriver::Driver there;
    window = there.FindByClass(Narrow(PX::GetWindowClassName()), 30s);
  }
  const auto firstTook = std::chrono::steady_clock::now() - firstStarting;
  setenv("DISPLAY", testDisplay.c_str(), 1);
  ASSERT_TRUE(first.Started());
  ASSERT_NE(window, 0u) << "the panel's window did not appear on its display";

  own.Kill();
  const auto killed = std::chrono::steady_clock::now();
  int code = 0;
  ASSERT_TRUE(first.WaitForExit(code)) << "the panel did not end without its display";
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);
  EXPECT_EQ(code, 1);

  // The next start is given the first one's allowance, and must come up
  // about as fast as it did: waiting for the single instance to be handed
  // over would add 20 seconds.
  const auto nextStarting = std::chrono::steady_clock::now();
  ProgramProcess next({}, false);
  ASSERT_TRUE(next.Started());
  XDriver::Driver driver;
  const unsigned long shown = driver.FindByClass(Narrow(PX::GetWindowClassName()), 30s);
  ASSERT_NE(shown, 0u) << "the next start did not come up";
  EXPECT_LT(std::chrono::steady_clock::now() - nextStarting, firstTook + 10s) << "the next start did not come up at once";
  EXPECT_TRUE(next.Running());
  driver.AskToClose(shown);
  ASSERT_TRUE(next.WaitForExit(code));
  EXPECT_EQ(code, 1);
}

// Started while no device service runs: the panel cannot know whether the
// device is there. Its error box comes up over its window, drawn as it is
// drawn headless here, and Enter answers it; the panel then ends with 1.
TEST(PanelOnScreen, StartedWithoutTheServiceItShowsItsErrorBoxAndEndsOnceItIsAnswered) {
  XDRIVER_REQUIRE_DISPLAY();
  ASSERT_TRUE(XDriver::Available());
  DataFolders folders;
  ProgramProcess panel({}, false);
  ASSERT_TRUE(panel.Started());
  XDriver::Driver driver;
  const unsigned long box = driver.FindByClass("#32770", 30s);
  ASSERT_NE(box, 0u) << "no error box appeared";
  EXPECT_EQ(driver.Property(box, "WM_NAME"), "Error");
  EXPECT_NE(driver.FindByClass(Narrow(PX::GetWindowClassName()), 5s), 0u) << "the panel's window is up beneath it";

  const std::string text =
      "This control panel must exit because the Driver Interface process was not found. If this error persists, "
      "you may need to reinstall the driver package.";
  Win32Window::Image expected;
  ASSERT_TRUE(Win32MessageBox::Render(WinTypes::Utf8ToUtf16(text.c_str()), u"Error", MB_ICONERROR, &expected));
  const RECT whole{0, 0, expected.width, expected.height};
  Win32Window::Image shown;
  XDriver::PumpUntil(
      [&] {
        shown = driver.Screenshot(box);
        return shown.width == expected.width && shown.height == expected.height &&
               XDriver::CompareRegion(shown, expected, whole, 8, "") == 0;
      },
      10s);
  ASSERT_EQ(shown.width, expected.width);
  ASSERT_EQ(shown.height, expected.height);
  EXPECT_EQ(XDriver::CompareRegion(shown, expected, whole, 8, ArtifactPath("panel-no-service-box")), 0);
  Win32Window::WritePng(shown, ArtifactPath("panel-no-service-box.png"));
  EXPECT_TRUE(panel.Running()) << "the panel waits for its box";

  ASSERT_TRUE(XDriver::PumpUntil([&] { return driver.HasFocus(box); }, 10s)) << "the box has no keyboard";
  driver.Key(Keysym::Return, true);
  driver.Key(Keysym::Return, false);
  int code = 0;
  ASSERT_TRUE(panel.WaitForExit(code)) << "the panel did not end";
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace PanelTest
