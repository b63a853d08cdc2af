// The panel's frame drawn by the GDI+ renderer in a program of its own
// (PanelFollower.cpp), on a real X server (Xvfb in the test command), driven
// through XTest and read back by screenshots. Skipped when no display is set.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "Win32X11.h"
#include "Windows.h"
#include "XDriver.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 10s;

class X11Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    XDRIVER_REQUIRE_DISPLAY();
    ASSERT_TRUE(XDriver::Available()) << "the display has no XTest or cannot be opened";
    Clock::UseRealTime();
    driver_ = std::make_unique<XDriver::Driver>();
  }

  std::unique_ptr<XDriver::Driver> driver_;
};

// The pointer follower, a program of its own (PanelFollower.cpp): started with
// the suite's display, stopped by its PID should it outlive the test.
class Program {
 public:
  Program(const char* path, std::vector<std::string> args) {
    std::vector<char*> argv{const_cast<char*>(path)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }
  // The exit status once it ended by the deadline; -1 when it did not.
  int WaitExit(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    do {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// Writes a screenshot where a person can look; says where.
std::string Saved(const Win32Window::Image& image, const std::string& name) {
  const char* folder = std::getenv("TESSARO_TEST_ARTIFACTS");
  const std::string path = (folder != nullptr ? std::string(folder) + "/" : std::string()) + name + ".png";
  return Win32Window::WritePng(image, path) ? path : "(not written)";
}

bool Near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) {
      return false;
    }
  }
  return true;
}

TEST_F(X11Windows, ThePanelFollowerMovesItsSquareWhereTheUserClicks) {
  Program follower(PANEL_FOLLOWER, {"300", "200"});
  ASSERT_TRUE(follower.Started());
  // A cold start loads fonts and builds the panel's art: slow under ASan.
  const unsigned long xid = driver_->FindByClass("TessaroPanelFollower", 60s);
  ASSERT_NE(xid, 0u);
  const POINT origin = driver_->Origin(xid);
  EXPECT_EQ(origin.x, 300);
  EXPECT_EQ(origin.y, 200);
  EXPECT_EQ(driver_->Property(xid, "_NET_WM_NAME"), "Panel follower");

  // The panel's frame: its background between the controls, a control's
  // frame and face, a label's white text somewhere in its box.
  constexpr std::uint32_t kBackground = 0xFF303438, kFrame = 0xFFB4B4B4, kRed = 0xFFFF0000;
  Win32Window::Image before;
  ASSERT_TRUE(XDriver::PumpUntil(
      [&] {
        before = driver_->Screenshot(xid);
        return Near(before.At(1, 1), kBackground, 2) && Near(before.At(64 + 2, 2 + 20), kFrame, 40);
      },
      kDeadline * 3))
      << "the panel's frame is drawn; the screen: " << Saved(before, "follower-start");
  bool text = false;
  for (int y = 424; y < 440 && !text; ++y) {
    for (int x = 4; x < 62 && !text; ++x) text = Near(before.At(x, y), 0xFFFFFFFF, 60);
  }
  EXPECT_TRUE(text) << "the first label";
  EXPECT_FALSE(Near(before.At(100, 100), kRed, 30));

  driver_->MoveTo(origin.x + 100, origin.y + 100);
  driver_->Click();
  Win32Window::Image first;
  ASSERT_TRUE(XDriver::PumpUntil(
      [&] {
        first = driver_->Screenshot(xid);
        return first.At(100, 100) == kRed;
      },
      kDeadline))
      << "the square comes to the pointer; the screen: " << Saved(first, "follower-first-click");
  driver_->MoveTo(origin.x + 400, origin.y + 300);
  driver_->Click();
  Win32Window::Image after;
  ASSERT_TRUE(XDriver::PumpUntil(
      [&] {
        after = driver_->Screenshot(xid);
        return after.At(400, 300) == kRed && after.At(100, 100) != kRed;
      },
      kDeadline))
      << "the square follows; the screen: " << Saved(after, "follower-second-click");
  EXPECT_EQ(XDriver::CompareRegion(after, before, RECT{85, 85, 115, 115}, 0, "follower-old-place"), 0)
      << "the panel is drawn again where the square was";
  EXPECT_EQ(XDriver::CompareRegion(after, before, RECT{0, 0, 380, 280}, 0, "follower-rest"), 0);

  // Dragged, the square follows to where the button is let go.
  driver_->Drag(POINT{origin.x + 400, origin.y + 300}, POINT{origin.x + 200, origin.y + 150});
  ASSERT_TRUE(XDriver::PumpUntil(
      [&] {
        after = driver_->Screenshot(xid);
        return after.At(200, 150) == kRed && after.At(400, 300) != kRed;
      },
      kDeadline))
      << "the square follows a drag; the screen: " << Saved(after, "follower-drag");

  driver_->AskToClose(xid);
  EXPECT_EQ(follower.WaitExit(kDeadline * 3), 0) << "closing the window ends the program";
}

}  // namespace
