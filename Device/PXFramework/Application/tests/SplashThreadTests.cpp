// The splash screen's thread on virtual time: its window, the progress
// bar's steps of an animation, a position set during one, an animation of
// no duration, starting twice, stopping and starting again, a start whose
// thread makes no window, a stop while the thread is busy, and a thread
// that ends after the program's GDI+.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Application/SplashThread.h"
#include "Clock.h"
#include "CommCtrl.h"
#include "GdiPlusTest.h"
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

bool SaidToDebugger(const std::vector<Win32Test::DebugMessage>& messages, const std::u16string& text) {
  for (const Win32Test::DebugMessage& m : messages) {
    if (m.text == text) return true;
  }
  return false;
}

// Runs `rescue` on a thread of its own after 10 s of real time unless it
// is destroyed first: what gets a test out of a wait that the code under
// test should not have made, so that the test fails instead of hanging.
class SplashRescue {
 public:
  explicit SplashRescue(std::function<void()> rescue)
      : m_rescue(std::move(rescue)), m_thread([this] {
          std::unique_lock<std::mutex> hold(m_lock);
          if (!m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_cancelled; })) {
            hold.unlock();
            m_rescue();
          }
        }) {}
  ~SplashRescue() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_cancelled = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  SplashRescue(const SplashRescue&) = delete;
  SplashRescue& operator=(const SplashRescue&) = delete;

 private:
  std::function<void()> m_rescue;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_cancelled = false;
  std::thread m_thread;
};

// The progress bar's window class, replaced while it lives by one that
// forwards everything to the real bar but holds the calling thread in the
// colour message until released: the splash thread is then busy.
class HeldBarClass {
 public:
  HeldBarClass() {
    if (GetClassInfoW(nullptr, PROGRESS_CLASSW, &m_real) == 0 || UnregisterClassW(PROGRESS_CLASSW, nullptr) == 0) {
      return;
    }
    s_current = this;
    WNDCLASSW held = m_real;
    held.lpfnWndProc = &HeldBarClass::Proc;
    held.lpszClassName = PROGRESS_CLASSW;
    m_installed = RegisterClassW(&held) != 0;
  }
  ~HeldBarClass() {
    Release();
    if (m_installed) UnregisterClassW(PROGRESS_CLASSW, nullptr);
    if (s_current == this) {
      m_real.lpszClassName = PROGRESS_CLASSW;
      RegisterClassW(&m_real);
      s_current = nullptr;
    }
  }
  HeldBarClass(const HeldBarClass&) = delete;
  HeldBarClass& operator=(const HeldBarClass&) = delete;

  bool Installed() const { return m_installed; }
  // Waits (real time, at most 10 s) until a thread is held.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_held; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_released = true;
    }
    m_changed.notify_all();
  }
  bool Released() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_released;
  }

 private:
  static LRESULT Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    HeldBarClass* self = s_current;
    if (message == PBM_SETBARCOLOR) {
      std::unique_lock<std::mutex> hold(self->m_lock);
      self->m_held = true;
      self->m_changed.notify_all();
      self->m_changed.wait(hold, [self] { return self->m_released; });
    }
    return CallWindowProcW(self->m_real.lpfnWndProc, window, message, wParam, lParam);
  }

  static inline HeldBarClass* s_current = nullptr;
  WNDCLASSW m_real{};
  bool m_installed = false;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
};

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
    EndGdiPlus();
  }
  // Starts the splash and holds its thread inside the bar's painting.
  void StartWithTheBarHeld(HeldBarClass& bar, HWND& window) {
    ASSERT_TRUE(bar.Installed());
    splash.Start();
    window = splash.GetWindow();
    ASSERT_NE(window, nullptr);
    splash.SetBarColor(0, 0x00030201);
    ASSERT_TRUE(bar.WaitUntilHeld());
  }
  // What the program does last: ends its GDI+.
  void EndGdiPlus() {
    if (m_token != 0) GdiplusShutdown(m_token);
    m_token = 0;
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
  // Behind the picture, the system's window colour.
  WNDCLASSW registered{};
  ASSERT_TRUE(GetClassInfoW(nullptr, u"SplashWnd", &registered));
  EXPECT_EQ(registered.hbrBackground, reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1)));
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

TEST_F(SplashThreadTest, AStartWhoseThreadMakesNoWindowReturnsWhenTheThreadEnds) {
  struct Row {
    const char* name;
    bool image;
    int failedWindows;
    std::u16string reason;  // what the thread says, if anything
  };
  const std::vector<Row> rows = {
      {"no image", false, 0, u""},
      {"no window", true, 1, u"Unable to create SplashWnd\n"},
  };
  Win32Test::CaptureDebugOutput(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SplashThread failing;
    if (row.image) failing.SetImage(LBitmap::CreateFilledBitmap(20, 10, ColorT(1, 0, 0, 1)));
    Win32Test::FailWindowCreations(row.failedWindows);
    // Time stands still unless the start's 5 s run out.
    const Clock::Time before = Clock::Now();
    {
      SplashRescue rescue([] { Clock::AdvanceBy(6 * Clock::kSecond); });
      failing.Start();
    }
    EXPECT_LT(Clock::Now() - before, 5 * Clock::kSecond) << "the start waited for its time-out";
    EXPECT_EQ(failing.GetWindow(), nullptr);
    failing.Stop();
    EXPECT_FALSE(failing.IsRunning());
    const std::vector<Win32Test::DebugMessage> said = Win32Test::TakeDebugOutput();
    EXPECT_TRUE(SaidToDebugger(said, u"Error starting SplashThread\n"));
    if (!row.reason.empty()) {
      EXPECT_TRUE(SaidToDebugger(said, row.reason));
    }
  }
  Win32Test::FailWindowCreations(0);
  Win32Test::CaptureDebugOutput(false);
}

TEST_F(SplashThreadTest, AStopWaitsOneSecondForABusyThreadThatThenEndsByItself) {
  HeldBarClass bar;
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartWithTheBarHeld(bar, window));
  const long objects = GdiPlusTest::LiveObjects();
  Win32Test::CaptureDebugOutput(true);
  Clock::SetAutoAdvance(true);  // the stop's second passes at once
  const Clock::Time before = Clock::Now();
  {
    SplashRescue rescue([&bar] { bar.Release(); });
    splash.Stop();
    EXPECT_FALSE(bar.Released()) << "the stop waited until the thread was free";
  }
  EXPECT_GE(Clock::Now() - before, 1000 * Clock::kMillisecond);
  Clock::SetAutoAdvance(false);
  EXPECT_FALSE(splash.IsRunning());
  EXPECT_EQ(splash.GetWindow(), nullptr);
  EXPECT_TRUE(SaidToDebugger(Win32Test::TakeDebugOutput(), u"SplashThread is late to end\n"));
  Win32Test::CaptureDebugOutput(false);
  // Free again, the thread takes the quit: its window goes, then its copy
  // of the picture, the last thing it holds.
  bar.Release();
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(window); }));
  EXPECT_TRUE(WaitFor([&] { return GdiPlusTest::LiveObjects() < objects; }));
}

TEST_F(SplashThreadTest, AThreadLaterThanTheProgramsEndOfGdiPlusFreesItsPictureWhileGdiPlusStillRuns) {
  HeldBarClass bar;
  HWND window = nullptr;
  ASSERT_NO_FATAL_FAILURE(StartWithTheBarHeld(bar, window));
  const long objects = GdiPlusTest::LiveObjects();
  Clock::SetAutoAdvance(true);  // the stop's second passes at once
  {
    SplashRescue rescue([&bar] { bar.Release(); });
    splash.Stop();
    EXPECT_FALSE(bar.Released()) << "the stop waited until the thread was free";
  }
  Clock::SetAutoAdvance(false);
  EndGdiPlus();
  const long stoppedCalls = GdiPlusTest::CallsWhileStopped();
  // Free again, the thread ends after the program's GDI+ did: its picture
  // goes, and GDI+ with it, and nothing of that came too late.
  bar.Release();
  EXPECT_TRUE(WaitFor([&] { return !IsWindow(window); }));
  EXPECT_TRUE(WaitFor([&] { return GdiPlusTest::LiveObjects() < objects; }));
  EXPECT_TRUE(WaitFor([] { return !GdiPlusTest::Running(); }));
  EXPECT_EQ(GdiPlusTest::CallsWhileStopped(), stoppedCalls)
      << GdiPlusTest::LastCallWhileStopped() << " reached GDI+ after its end";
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
