// Tessaro on an X display (the test command's Xvfb): its window, what it
// shows, a second start and the close. The screenshots are kept in
// TESSARO_TEST_ARTIFACTS (else the working folder).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>

#include "PanelTestSupport.h"
#include "XDriver.h"

namespace PanelTest {
namespace {

using namespace std::chrono_literals;

std::string ArtifactPath(const std::string& name) {
  const char* folder = std::getenv("TESSARO_TEST_ARTIFACTS");
  return (folder != nullptr && folder[0] != 0 ? std::string(folder) + "/" : std::string()) + name;
}

TEST(PanelOnScreen, OpensItsFixedWindowShowsTheDeviceViewAndStaysTheOnlyInstance) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == 0) {
    const char* required = std::getenv("TESSARO_X11_REQUIRED");
    if (required != nullptr && required[0] == '1') FAIL() << "no X display, but the test command started one";
    GTEST_SKIP() << "no X display (the test command starts Xvfb)";
  }
  ASSERT_TRUE(XDriver::Available());
  DataFolders folders;
  ProgramProcess first({}, false);
  ASSERT_TRUE(first.Started());
  XDriver::Driver driver;
  const unsigned long window = driver.FindByClass(Narrow(PX::GetWindowClassName()), 30s);
  ASSERT_NE(window, 0u) << "the panel's window did not appear";
  EXPECT_EQ(driver.Property(window, "WM_NAME"), "Corvane DJ");

  // The first frame may follow the mapping: the picture is awaited.
  Win32Window::Image image;
  std::set<std::uint32_t> colours;
  XDriver::PumpUntil(
      [&] {
        image = driver.Screenshot(window);
        colours.clear();
        for (int y = 0; y < image.height; y += 7) {
          for (int x = 0; x < image.width; x += 7) colours.insert(image.At(x, y));
        }
        return colours.size() >= 2;
      },
      10s);
  Win32Window::WritePng(image, ArtifactPath("panel-first-start.png"));
  EXPECT_EQ(image.width, 324);
  EXPECT_EQ(image.height, 200);
  // Not one plain fill: the device view's looks are drawn.
  EXPECT_GE(colours.size(), 2u) << "the device view's picture is not on the screen";

  ProgramProcess second({"-second"}, false);
  int code = 0;
  ASSERT_TRUE(second.WaitForExit(code));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(first.Running());
  Win32Window::WritePng(driver.Screenshot(window), ArtifactPath("panel-after-second-start.png"));

  driver.AskToClose(window);
  ASSERT_TRUE(first.WaitForExit(code));
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace PanelTest
