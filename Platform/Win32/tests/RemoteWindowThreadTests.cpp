// Windows of another process: found by class, brought forward, restored and
// sent WM_COPYDATA; a window that is gone, a process that does not answer,
// a socket left by a killed process. The other process is WindowPeer.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "TextEncoding.h"
#include "Win32Test.h"
#include "Windows.h"

namespace {

using Steady = std::chrono::steady_clock;

// A WindowPeer process, its standard input and output held.
class Peer {
 public:
  Peer(const std::string& className, const char* mode) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execl(WINDOW_PEER, WINDOW_PEER, className.c_str(), mode, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
  }
  ~Peer() { End(); }

  // The next line the peer says, waiting at most `seconds` (empty when none
  // came). While waiting, this thread's messages are taken.
  std::string Line(int seconds = 10) {
    const auto deadline = Steady::now() + std::chrono::seconds(seconds);
    for (;;) {
      if (const size_t end = said_.find('\n'); end != std::string::npos) {
        std::string line = said_.substr(0, end);
        said_.erase(0, end + 1);
        return line;
      }
      if (Steady::now() >= deadline) return {};
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buffer[256];
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got <= 0) return {};
      said_.append(buffer, static_cast<size_t>(got));
    }
  }
  // The first line that starts with `prefix`, skipping others.
  std::string LineStarting(const std::string& prefix) {
    for (std::string line = Line(); !line.empty(); line = Line()) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return {};
  }
  void Tell(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = write(input_, text.data(), text.size());
  }
  void Kill() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    End();
  }
  // Ends the peer's input and waits for it; its exit status.
  int End() {
    if (pid_ <= 0) return status_;
    close(input_);
    close(output_);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = 0;
  std::string said_;
};

class RemoteWindows : public ::testing::Test {
 protected:
  // The other process keeps the machine's time: so do the waits here.
  void SetUp() override {
    Clock::UseRealTime();
    char folder[] = "/tmp/tessaro-remote-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    setenv("PX_WINDOW_DIR", folder_.c_str(), 1);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    className_ = std::string("Peer.") + info->name();
    wideClass_ = WinTypes::Utf8ToUtf16(className_.c_str());
  }
  void TearDown() override {
    Win32Test::SetRemoteWindowTimeout(0);
    for (const std::string& name : Sockets()) unlink((folder_ + "/" + name).c_str());
    rmdir(folder_.c_str());
    unsetenv("PX_WINDOW_DIR");
  }

  std::vector<std::string> Sockets() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder_.c_str())) {
      while (dirent* entry = readdir(dir)) {
        if (std::string(entry->d_name).rfind("tessaro-window-", 0) == 0) names.push_back(entry->d_name);
      }
      closedir(dir);
    }
    return names;
  }

  std::string folder_;
  std::string className_;
  std::u16string wideClass_;
};

// The hand-over of a second instance: the first one found by its class,
// brought forward from the task bar, and given the command line.
TEST_F(RemoteWindows, ASecondInstanceBringsTheFirstForwardAndHandsItsCommandLineOver) {
  Peer first(className_, "iconic");
  ASSERT_EQ(first.LineStarting("ready"), "ready");

  HWND window = FindWindowW(wideClass_.c_str(), nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindow(window));
  EXPECT_EQ(FindWindowW(wideClass_.c_str(), u"Peer"), window) << "the same handle each time";
  EXPECT_EQ(FindWindowW(wideClass_.c_str(), u"Other"), nullptr);
  EXPECT_EQ(GetLastActivePopup(window), window);

  ASSERT_TRUE(IsIconic(window));
  ShowWindow(window, SW_RESTORE);
  EXPECT_EQ(first.LineStarting("WM_SIZE"), "WM_SIZE 0") << "restored on its own thread";
  EXPECT_FALSE(IsIconic(window));
  EXPECT_TRUE(BringWindowToTop(window));
  EXPECT_EQ(first.LineStarting("WM_ACTIVATE"), "WM_ACTIVATE 1");

  const std::string commandLine = "\"/opt/Corvane/Tessaro\" /renderer_gdi \xc3\xa9";
  COPYDATASTRUCT copy{1125, static_cast<DWORD>(commandLine.size() + 1), const_cast<char*>(commandLine.c_str())};
  EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)),
            2000 + static_cast<LRESULT>(commandLine.size() + 1));
  std::string hex;
  for (const char c : commandLine) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    hex += two;
  }
  EXPECT_EQ(first.LineStarting("WM_COPYDATA"), "WM_COPYDATA 1125 " + hex + "00") << "the text and its zero";

  // The program's own messages carry their values; the platform's messages
  // whose parameters may point into this process do not travel at all.
  EXPECT_EQ(SendMessageW(window, WM_USER, 3, 4), 3004);
  SetLastError(0);
  EXPECT_EQ(SendMessageW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"x")), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(first.End(), 0);
}

TEST_F(RemoteWindows, AWindowThatIsGoneIsNoLongerFoundOrReached) {
  Peer peer(className_, "serve");
  ASSERT_EQ(peer.LineStarting("ready"), "ready");
  HWND window = FindWindowW(wideClass_.c_str(), nullptr);
  ASSERT_NE(window, nullptr);
  peer.Tell("destroy");
  ASSERT_EQ(peer.LineStarting("destroyed"), "destroyed");

  EXPECT_FALSE(IsWindow(window));
  COPYDATASTRUCT copy{1125, 1, const_cast<char*>("")};
  SetLastError(0);
  EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(ShowWindow(window, SW_RESTORE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(FindWindowW(wideClass_.c_str(), nullptr), nullptr);
  EXPECT_TRUE(Sockets().empty()) << "the class's last window took its socket with it";

  EXPECT_EQ(peer.End(), 0);
  EXPECT_EQ(FindWindowW(wideClass_.c_str(), nullptr), nullptr);
}

TEST_F(RemoteWindows, AProcessThatDoesNotTakeItsMessagesTimesTheCallerOut) {
  Peer peer(className_, "hang");
  ASSERT_EQ(peer.LineStarting("ready"), "ready");
  Win32Test::SetRemoteWindowTimeout(300);
  HWND window = FindWindowW(wideClass_.c_str(), nullptr);
  ASSERT_NE(window, nullptr) << "finding needs no message to be taken";

  COPYDATASTRUCT copy{1125, 1, const_cast<char*>("")};
  auto start = Steady::now();
  EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(300));

  // Meanwhile messages sent to the waiting thread are served: another thread's
  // send to a window of this one is answered before the time-out.
  struct Local {
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
      return message == WM_USER ? 5 : DefWindowProcW(hwnd, message, wParam, lParam);
    }
  };
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Local::Proc;
  wc.lpszClassName = u"RemoteWindows.Local";
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND local = CreateWindowExW(0, wc.lpszClassName, u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  Win32Test::SetRemoteWindowTimeout(60000);
  std::atomic<LRESULT> answer{0};
  // Its answer ends the wait below: the peer is killed, so the call fails.
  std::thread other([&] {
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(local, WM_USER, 0, 0, SMTO_NORMAL, 30000, &result) != 0) answer = static_cast<LRESULT>(result);
    peer.Kill();
  });
  EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE) << "the process ended without answering";
  other.join();
  EXPECT_EQ(answer.load(), 5);
  DestroyWindow(local);
  UnregisterClassW(wc.lpszClassName, nullptr);
}

TEST_F(RemoteWindows, SendMessageTimeoutWaitsNoLongerThanItsTimeOut) {
  Peer peer(className_, "hang");
  ASSERT_EQ(peer.LineStarting("ready"), "ready");
  HWND window = FindWindowW(wideClass_.c_str(), nullptr);
  ASSERT_NE(window, nullptr);
  COPYDATASTRUCT copy{1125, 1, const_cast<char*>("")};
  DWORD_PTR result = 99;
  const auto start = Steady::now();
  EXPECT_EQ(SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG, 100, &result), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  EXPECT_EQ(result, 99u);
  EXPECT_GE(Steady::now() - start, std::chrono::milliseconds(100));
  peer.Kill();
}

// A killed first instance leaves its socket; it is not taken for a window,
// and the next process with a window of the class takes its place.
TEST_F(RemoteWindows, ASocketLeftByAKilledProcessIsReplacedByTheNextWindowOfItsClass) {
  Peer killed(className_, "serve");
  ASSERT_EQ(killed.LineStarting("ready"), "ready");
  killed.Kill();
  ASSERT_EQ(Sockets().size(), 1u) << "left behind";
  SetLastError(0);
  EXPECT_EQ(FindWindowW(wideClass_.c_str(), nullptr), nullptr);

  struct Received {
    static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
      if (message == WM_COPYDATA) {
        const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        Text() = std::string(static_cast<const char*>(copy->lpData), copy->cbData);
        return 77;
      }
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    static std::string& Text() {
      static std::string text;
      return text;
    }
  };
  WNDCLASSW wc{};
  wc.lpfnWndProc = &Received::Proc;
  wc.lpszClassName = wideClass_.c_str();
  ASSERT_NE(RegisterClassW(&wc), 0);
  HWND mine = CreateWindowExW(0, wideClass_.c_str(), u"Mine", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(Sockets().size(), 1u);

  Peer sender(className_, "send");
  EXPECT_EQ(sender.LineStarting("sent"), "sent 77 0");
  EXPECT_EQ(Received::Text(), std::string("hello", 6));
  EXPECT_EQ(sender.End(), 0);

  DestroyWindow(mine);
  UnregisterClassW(wideClass_.c_str(), nullptr);
  EXPECT_TRUE(Sockets().empty());
}

}  // namespace
