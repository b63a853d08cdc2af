// Tessaro itself, started as a program (headless): one instance only, the
// command line of a second handed to the first (also when the first does
// not answer, and once a first that was still starting shows its window),
// and the end of a run by the close command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/StartupSupport.h"
#include "DeviceServiceFixture.h"
#include "PanelTestSupport.h"

namespace PanelTest {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);
using Program = ProgramProcess;

// What the stand-in first instance's window received.
struct Received {
  ULONG_PTR wParam = 0;
  ULONG_PTR id = 0;
  std::string bytes;
};
std::vector<Received> g_received;

LRESULT FirstInstanceProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    g_received.push_back({wParam, copy->dwData, std::string(static_cast<const char*>(copy->lpData), copy->cbData)});
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// The first instance's main window, of the program's class (registered once
// per process).
HWND MakeFirstInstanceWindow(const PX::WString& className) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &FirstInstanceProc;
  wc.lpszClassName = className.GetData();
  if (RegisterClassW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  g_received.clear();
  return CreateWindowExW(0, className.GetData(), u"Corvane DJ", 0xCA0000, 10, 10, 330, 230, nullptr, nullptr,
                         nullptr, nullptr);
}

TEST(Program, ASecondInstanceBringsTheFirstForwardHandsItsCommandLineOverAndEnds) {
  DataFolders folders;
  // This test is the first instance: the mutex and an iconic main window.
  const PX::WString className = PX::GetWindowClassName();
  HANDLE mutex = CreateMutexW(nullptr, TRUE, (className + PX::WString(u"Prevent")).GetData());
  ASSERT_NE(mutex, nullptr);
  HWND first = MakeFirstInstanceWindow(className);
  ASSERT_NE(first, nullptr);
  ShowWindow(first, SW_SHOWMINNOACTIVE);
  ASSERT_TRUE(IsIconic(first));

  Program second({"-x", "w\xc3\xb6rld"}, true);
  ASSERT_TRUE(second.Started());
  int code = 0;
  ASSERT_TRUE(second.WaitForExit(code, true));
  Program::PumpMessages();
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(IsIconic(first));
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].wParam, 1125u);
  EXPECT_EQ(g_received[0].id, 1125u);
  const std::string& text = g_received[0].bytes;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\0');
  EXPECT_EQ(std::strlen(text.c_str()) + 1, text.size());
  EXPECT_TRUE(std::string(text.c_str()).ends_with(" -x w\xc3\xb6rld")) << text;
  EXPECT_NE(text.find("Tessaro"), std::string::npos) << text;
  DestroyWindow(first);
  CloseHandle(mutex);
}

TEST(Program, ASecondInstanceWhoseFirstDoesNotAnswerGivesUpWithinItsTimeOut) {
  DataFolders folders;
  // The first instance is this test, which takes no messages while the
  // second runs: the hand-over's send waits for its time-out. A time-out of
  // 5 seconds (the default) would take the second past the bound below.
  const PX::WString className = PX::GetWindowClassName();
  HANDLE mutex = CreateMutexW(nullptr, TRUE, (className + PX::WString(u"Prevent")).GetData());
  ASSERT_NE(mutex, nullptr);
  HWND first = MakeFirstInstanceWindow(className);
  ASSERT_NE(first, nullptr);

  setenv("PX_REMOTE_WINDOW_TIMEOUT_MS", "250", 1);
  const auto start = SteadyClock::now();
  Program second({"late"}, true);
  unsetenv("PX_REMOTE_WINDOW_TIMEOUT_MS");
  ASSERT_TRUE(second.Started());
  int code = 0;
  ASSERT_TRUE(second.WaitForExit(code, false));
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(code, -1);
  EXPECT_LT(took, std::chrono::milliseconds(4900));
  EXPECT_TRUE(g_received.empty());

  // The send was taken all the same: the text arrives once this instance
  // takes its messages again.
  const auto until = SteadyClock::now() + kDeadline;
  while (g_received.empty() && SteadyClock::now() < until) {
    Program::PumpMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_TRUE(std::string(g_received[0].bytes.c_str()).ends_with(" late")) << g_received[0].bytes;
  DestroyWindow(first);
  CloseHandle(mutex);
}

// How long a second start is watched, while the first still has no window,
// for running as a panel of its own: it would end at once without the
// service, and publish its window with it.
constexpr auto kWhileTheFirstStarts = std::chrono::seconds(2);

// Whether the program is still running, and no window of the panel's class
// is there, all through the time given.
bool WaitsWithoutAWindow(Program& program, std::chrono::milliseconds time) {
  const PX::WString className = PX::GetWindowClassName();
  const auto until = SteadyClock::now() + time;
  while (SteadyClock::now() < until) {
    if (!program.Running() || FindWindowW(className.GetData(), nullptr) != nullptr) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return program.Running();
}

TEST(Program, ASecondStartWhileTheFirstIsStartingWaitsForItsWindowAndHandsOver) {
  DataFolders folders;
  // This test is the first instance, still starting: the mutex, no window.
  const PX::WString className = PX::GetWindowClassName();
  HANDLE mutex = CreateMutexW(nullptr, TRUE, (className + PX::WString(u"Prevent")).GetData());
  ASSERT_NE(mutex, nullptr);
  Program second({"early"}, true);
  ASSERT_TRUE(second.Started());
  EXPECT_TRUE(WaitsWithoutAWindow(second, kWhileTheFirstStarts)) << "the second start ran as a panel of its own";
  // The first's window comes: the second hands its command line over.
  HWND first = MakeFirstInstanceWindow(className);
  ASSERT_NE(first, nullptr);
  int code = 0;
  ASSERT_TRUE(second.WaitForExit(code, true));
  Program::PumpMessages();
  EXPECT_EQ(code, -1);
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_TRUE(std::string(g_received[0].bytes.c_str()).ends_with(" early")) << g_received[0].bytes;
  DestroyWindow(first);
  CloseHandle(mutex);
}

// A first instance still starting (the mutex held, no window yet) that will
// end without a window, with the device service, so that a second start
// can carry on as the panel.
struct FirstThatEndsWhileStarting {
  FirstThatEndsWhileStarting() : service(folders.Root()) {}
  ~FirstThatEndsWhileStarting() { End(); }
  bool Started() const { return service.Started() && mutex != nullptr; }
  // The first ends without a window.
  void End() {
    if (mutex != nullptr) CloseHandle(std::exchange(mutex, nullptr));
  }

  DataFolders folders;
  ServiceForPrograms service;
  const PX::WString className = PX::GetWindowClassName();
  HANDLE mutex = CreateMutexW(nullptr, TRUE, (className + PX::WString(u"Prevent")).GetData());
};

TEST(Program, ASecondStartWhoseFirstEndsWhileStartingRunsAsTheFirst) {
  FirstThatEndsWhileStarting first;
  ASSERT_TRUE(first.Started());
  const PX::WString& className = first.className;
  Program second({}, true);
  ASSERT_TRUE(second.Started());
  EXPECT_TRUE(WaitsWithoutAWindow(second, kWhileTheFirstStarts)) << "the second start ran as a panel of its own";
  // The first ends without a window: the second is the panel now.
  first.End();
  HWND window = nullptr;
  const auto until = SteadyClock::now() + kDeadline;
  while (window == nullptr && SteadyClock::now() < until && second.Running()) {
    window = FindWindowW(className.GetData(), nullptr);
    if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(window, nullptr) << "the second did not carry on as the first";
  SendMessageW(window, WM_CLOSE, 0, 0);
  int code = 0;
  ASSERT_TRUE(second.WaitForExit(code));
  EXPECT_EQ(code, 1);
}

// Second starts wait side by side for a first that ends without a window:
// one of them carries on as the first, whichever looks first, and the
// others hand their command lines to it and end; never two panels. (Three
// of them: two already meet the fault, three meet it on nearly every run.)
TEST(Program, SecondStartsWhoseFirstEndsWhileStartingRunOnePanel) {
  FirstThatEndsWhileStarting first;
  ASSERT_TRUE(first.Started());
  const PX::WString& className = first.className;
  Program a({"a"}, true);
  Program b({"b"}, true);
  Program c({"c"}, true);
  Program* const starts[] = {&a, &b, &c};
  for (Program* start : starts) ASSERT_TRUE(start->Started());
  EXPECT_TRUE(WaitsWithoutAWindow(a, kWhileTheFirstStarts)) << "a second start ran as a panel of its own";
  first.End();
  const auto ended = SteadyClock::now();
  // All but one end, having handed their command lines over; that one is
  // the panel, with its window. More running once their wait for a window
  // is up would be more panels.
  const auto running = [&] {
    int count = 0;
    for (Program* start : starts) count += start->Running() ? 1 : 0;
    return count;
  };
  const auto until = ended + kDeadline;
  while (running() > 1 && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(SteadyClock::now() - ended, std::chrono::milliseconds(PX::kFirstInstanceWindowWaitMs / 2))
      << "the second starts waited for each other until their time was up";
  ASSERT_EQ(running(), 1);
  Program* panel = nullptr;
  for (Program* start : starts) {
    if (start->Running()) {
      panel = start;
      continue;
    }
    int code = 0;
    ASSERT_TRUE(start->WaitForExit(code));
    EXPECT_EQ(code, -1);
  }
  const HWND window = FindWindowW(className.GetData(), nullptr);
  ASSERT_NE(window, nullptr);
  SendMessageW(window, WM_CLOSE, 0, 0);
  int code = 0;
  ASSERT_TRUE(panel->WaitForExit(code));
  EXPECT_EQ(code, 1);
}

TEST(Program, OneInstanceRunsASecondEndsAndTheCloseCommandEndsTheFirst) {
  DataFolders folders;
  // With the device service: without it the first would end by itself.
  ServiceForPrograms service(folders.Root());
  ASSERT_TRUE(service.Started());
  Program first({}, true);
  ASSERT_TRUE(first.Started());
  const PX::WString className = PX::GetWindowClassName();
  HWND window = nullptr;
  const auto until = SteadyClock::now() + kDeadline;
  while (window == nullptr && SteadyClock::now() < until && first.Running()) {
    window = FindWindowW(className.GetData(), nullptr);
    if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(window, nullptr) << "the first instance's window did not appear";

  Program second({"hello"}, true);
  int code = 0;
  ASSERT_TRUE(second.WaitForExit(code));
  EXPECT_EQ(code, -1);
  EXPECT_TRUE(first.Running());

  SendMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(first.WaitForExit(code));
  EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace PanelTest
