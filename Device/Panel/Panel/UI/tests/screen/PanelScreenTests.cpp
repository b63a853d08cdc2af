// Tessaro on an X display (the test command's Xvfb): its window, what it
// shows (the reviewed labels whole), a second start that changes nothing of
// the picture, and the close. The screenshots are kept in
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

}  // namespace
}  // namespace PanelTest
