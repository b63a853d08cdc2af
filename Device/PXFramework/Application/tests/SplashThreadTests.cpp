// The splash screen's thread on virtual time: its window, the progress
// bar's steps of an animation, a position set during one, an animation of
// no duration, starting twice, stopping and starting again, and a start
// without an image.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Application/SplashThread.h"
#include "Clock.h"
#include "CommCtrl.h"
#include "Win32Test.h"

namespace PX {
namespace {

// Waits (real time, at most 10 s) until the condition holds.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

LRESULT Position(const SplashThread& splash) {
  HWND bar = splash.GetProgressBar();
  return bar != nullptr ? SendMessageW(bar, PBM_GETPOS, 0, 0) : -1;
}

class SplashThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&m_token, &input, nullptr), Ok);
    InitCommonControls();  // the program's start-up registers the bar's class
    Clock::UseVirtualTime();
    Clock::SetAutoAdvance(false);
    splash.SetImage(LBitmap::CreateFilledBitmap(200, 100, ColorT(0.2f, 0.4f, 0.6f, 1.0f)));
  }
  void TearDown() override {
    splash.Stop();
    Clock::SetAutoAdvance(true);
    Clock::UseRealTime();
    GdiplusShutdown(m_token);
  }
  SplashThread splash;

 private:
  ULONG_PTR m_token = 0;
};

TEST_F(SplashThreadTest, ShowsTheImagesSizeCentredInTheWorkAreaAndStartsOnce) {
  splash.Start();
  const HWND window = splash.GetWindow();
  ASSERT_NE(window, nullptr);
  RECT r{};
  GetWindowRect(window, &r);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  EXPECT_EQ(r.right - r.left, 200);
  EXPECT_EQ(r.bottom - r.top, 100);
  EXPECT_EQ(r.left, (work.left + work.right - 200) / 2);
  EXPECT_EQ(r.top, (work.top + work.bottom - 100) / 2);
  splash.Start();
  EXPECT_EQ(splash.GetWindow(), window);
  splash.Stop();
  EXPECT_FALSE(splash.IsRunning());
  EXPECT_FALSE(IsWindow(window));
  // Stopped, it has no image: a new one makes it start again.
  splash.SetImage(LBitmap::CreateFilledBitmap(50, 40, ColorT(1, 1, 1, 1)));
  splash.Start();
  ASSERT_NE(splash.GetWindow(), nullptr);
  GetWindowRect(splash.GetWindow(), &r);
  EXPECT_EQ(r.right - r.left, 50);
}

TEST_F(SplashThreadTest, AnAnimationStepsFourTimesASecondAndStopsShortByTheRounding) {
  splash.Start();
  splash.AnimateProgress(0, 100, 8);
  ASSERT_TRUE(WaitFor([&] { return Position(splash) == 0; }));
  for (int step = 1; step <= 32; ++step) {
    Clock::AdvanceBy(250 * Clock::kMillisecond);
    ASSERT_TRUE(WaitFor([&] { return Position(splash) == 3 * step; })) << step << ": " << Position(splash);
  }
  Clock::AdvanceBy(2000 * Clock::kMillisecond);
  splash.SetProgress(Position(splash) == 96 ? 97 : 0);  // a marker that the thread got this far
  ASSERT_TRUE(WaitFor([&] { return Position(splash) == 97; }));
}

TEST_F(SplashThreadTest, APositionSetDuringAnAnimationEndsIt) {
  splash.Start();
  splash.AnimateProgress(0, 100, 8);
  ASSERT_TRUE(WaitFor([&] { return Position(splash) == 0; }));
  Clock::AdvanceBy(250 * Clock::kMillisecond);
  ASSERT_TRUE(WaitFor([&] { return Position(splash) == 3; }));
  splash.SetProgress(50);
  ASSERT_TRUE(WaitFor([&] { return Position(splash) == 50; }));
  Clock::AdvanceBy(3000 * Clock::kMillisecond);
  splash.SetProgress(Position(splash) == 50 ? 51 : 0);
  ASSERT_TRUE(WaitFor([&] { return Position(splash) == 51; }));
}

TEST_F(SplashThreadTest, AnAnimationOfNoDurationSetsItsEndAtOnce) {
  splash.Start();
  splash.AnimateProgress(10, 90, 0);
  ASSERT_TRUE(WaitFor([&] { return Position(splash) == 90; }));
  splash.AnimateProgress(0, 100, -3);
  ASSERT_TRUE(WaitFor([&] { return Position(splash) == 100; }));
}

TEST(SplashThreadWithoutImage, StartsNoWindowAndSaysSo) {
  Clock::UseVirtualTime();  // the 5 s wait passes at once
  Win32Test::CaptureDebugOutput(true);
  {
    SplashThread splash;
    splash.Stop();  // nothing started: only the (absent) image goes
    splash.Start();
    EXPECT_EQ(splash.GetWindow(), nullptr);
    splash.Stop();
  }
  bool reported = false;
  for (const Win32Test::DebugMessage& m : Win32Test::TakeDebugOutput()) {
    reported = reported || m.text == u"Error starting SplashThread\n";
  }
  EXPECT_TRUE(reported);
  Win32Test::CaptureDebugOutput(false);
  Clock::UseRealTime();
}

}  // namespace
}  // namespace PX
