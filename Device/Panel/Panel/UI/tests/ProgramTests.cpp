// Tessaro itself, started as a program (headless): one instance only, the
// command line of a second handed to the first, and the end of a run by
// the close command.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PanelTestSupport.h"

extern char** environ;

namespace PanelTest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);

// A Tessaro process; killed if still running when the object goes.
class Program {
 public:
  explicit Program(const std::vector<std::string>& arguments) {
    setenv("TESSARO_HEADLESS", "1", 1);
    std::vector<std::string> args{TESSARO_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, TESSARO_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  ~Program() {
    if (m_pid > 0 && !m_ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool Started() const { return m_pid > 0; }
  // Whether it ended (its exit code in code), taking messages of this
  // thread meanwhile; false when it still runs at the deadline.
  bool WaitForExit(int& code, bool pump = false) {
    const auto until = Clock::now() + kDeadline;
    while (Clock::now() < until) {
      if (pump) PumpMessages();
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_ended = true;
        code = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : 1000;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool Running() {
    int status = 0;
    return waitpid(m_pid, &status, WNOHANG) == 0;
  }
  static void PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }

 private:
  pid_t m_pid = -1;
  bool m_ended = false;
};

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

TEST(Program, ASecondInstanceBringsTheFirstForwardHandsItsCommandLineOverAndEnds) {
  DataFolders folders;
  // This test is the first instance: the mutex and an iconic main window.
  const PX::WString className = PX::GetWindowClassName();
  HANDLE mutex = CreateMutexW(nullptr, TRUE, (className + PX::WString(u"Prevent")).GetData());
  ASSERT_NE(mutex, nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = &FirstInstanceProc;
  wc.lpszClassName = className.GetData();
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND first = CreateWindowExW(0, className.GetData(), u"Corvane DJ", 0xCA0000, 10, 10, 330, 230, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  ShowWindow(first, SW_SHOWMINNOACTIVE);
  ASSERT_TRUE(IsIconic(first));

  Program second({"-x", "w\xc3\xb6rld"});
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

TEST(Program, OneInstanceRunsASecondEndsAndTheCloseCommandEndsTheFirst) {
  DataFolders folders;
  Program first({});
  ASSERT_TRUE(first.Started());
  const PX::WString className = PX::GetWindowClassName();
  HWND window = nullptr;
  const auto until = Clock::now() + kDeadline;
  while (window == nullptr && Clock::now() < until && first.Running()) {
    window = FindWindowW(className.GetData(), nullptr);
    if (window == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(window, nullptr) << "the first instance's window did not appear";

  Program second({"hello"});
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
