/*
 * Starts the serve program as a child process, writes commands to its standard input and collects
 * its standard output line by line, and compares screenshots of the display with images rendered
 * in the test. A reader thread appends complete lines to a list that only grows, under a lock; the
 * waiting and counting calls search that list by index, so a test can hold several independent
 * positions in the same output.
 */
#include "ServeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

extern char** environ;

namespace SimScreen {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;

// The subfolder counts only when the variable is unset or empty; a folder given there is used as
// it is. The result ends in a slash, so callers append a file name prefix directly.
std::string Artifacts(const std::string& subfolder) {
  const char* folder = std::getenv("TESSARO_TEST_ARTIFACTS");
  std::string path = folder != nullptr && folder[0] != 0 ? std::string(folder)
                                                         : std::filesystem::current_path().string() + "/" + subfolder;
  std::filesystem::create_directories(path);
  return path + "/";
}

// Edges are summed first and then truncated: x 10.6 with width 20.6 gives left 10 and right 31,
// not 30.
RECT Region(const PX::LControl& control) {
  const PX::PointT<double> at = control.GetRootPosition();
  const auto& r = control.GetRect();
  return RECT{static_cast<LONG>(at.x), static_cast<LONG>(at.y), static_cast<LONG>(at.x + r.width),
              static_cast<LONG>(at.y + r.height)};
}

Win32Window::Image ExpectOnScreen(XDriver::Driver& driver, unsigned long window, const Win32Window::Image& expected,
                                  const std::vector<std::pair<std::string, RECT>>& regions, const std::string& path,
                                  const std::string& name) {
  Win32Window::Image actual;
  // Drawing in the other process lags behind, so screenshots are retaken until every region
  // matches or 20 s pass. A timeout is not reported here: the last screenshot falls through to the
  // checks below, which judge the same image that is saved.
  XDriver::PumpUntil(
      [&] {
        actual = driver.Screenshot(window);
        for (const auto& [what, region] : regions) {
          if (XDriver::CompareRegion(actual, expected, region, kTolerance, "") > 0) return false;
        }
        return true;
      },
      20s);
  Win32Window::WritePng(actual, path + ".png");
  Win32Window::WritePng(expected, path + ".headless.png");
  for (const auto& [what, region] : regions) {
    EXPECT_LE(XDriver::CompareRegion(actual, expected, region, kTolerance, path + "." + what), 0)
        << name << ": " << what;
  }
  return actual;
}

ServeProcess::ServeProcess(const std::string& folder, const std::string& errors) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies made by dup2 onto 0
  // and 1 stay open there.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args{TESSARO_SIM, "serve", "--folder", folder};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, TESSARO_SIM, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here, or the reader would never see the end of the output.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  reader_ = std::thread([this, fd = out[0]] {
    std::string pending;
    char buffer[512];
    // Until the end of the output, or the end of the process: a panel it
    // started may hold the output open after it.
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      // The stop flag is looked at only after 100 ms without output, so lines already in the pipe
      // are still collected.
      if (poll(&ready, 1, 100) == 0) {
        if (stop_) break;
        continue;
      }
      const ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(got));
      // One read may hold several lines or part of one; an unfinished tail waits in pending for
      // its newline.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::lock_guard hold(lock_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
    close(fd);
  });
}

ServeProcess::~ServeProcess() {
  if (in_ >= 0) close(in_);  // its input ends: it stops by itself
  int code = 0;
  if (pid_ > 0 && !ended_ && !WaitForExit(code)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
}

void ServeProcess::Send(const std::string& command) {
  const std::string line = command + "\n";
  ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

std::string ServeProcess::WaitFor(const std::string& text, std::size_t& from, std::chrono::milliseconds deadline) {
  return WaitForAny({text}, from, deadline);
}

// The position moves past each line searched, also when nothing matches: with a match at index 7
// it becomes 8, after a timeout it is the end of the list. An empty result means timeout; a
// deadline of 0 searches just what has already arrived.
std::string ServeProcess::WaitForAny(const std::vector<std::string>& texts, std::size_t& from,
                                     std::chrono::milliseconds deadline) {
  std::unique_lock hold(lock_);
  const auto until = Clock_::now() + deadline;
  for (;;) {
    for (; from < lines_.size(); ++from) {
      for (const std::string& text : texts) {
        if (lines_[from].find(text) != std::string::npos) return lines_[from++];
      }
    }
    if (changed_.wait_until(hold, until) == std::cv_status::timeout && from >= lines_.size()) return {};
  }
}

// Counts lines, not occurrences.
int ServeProcess::Count(const std::string& text, std::size_t from) {
  std::lock_guard hold(lock_);
  int count = 0;
  for (std::size_t i = from; i < lines_.size(); ++i) count += lines_[i].find(text) != std::string::npos ? 1 : 0;
  return count;
}

std::string ServeProcess::Last(const std::string& text) {
  std::lock_guard hold(lock_);
  for (auto line = lines_.rbegin(); line != lines_.rend(); ++line) {
    if (line->find(text) != std::string::npos) return *line;
  }
  return {};
}

std::size_t ServeProcess::Lines() {
  std::lock_guard hold(lock_);
  return lines_.size();
}

std::string ServeProcess::Report() {
  std::lock_guard hold(lock_);
  std::string all;
  for (const std::string& l : lines_) all += l + "\n";
  return all;
}

bool ServeProcess::WaitForExit(int& code) {
  const auto until = Clock_::now() + 30s;
  while (Clock_::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      // 1000 lies outside the exit codes 0 to 255, so death by a signal cannot pass for one.
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace SimScreen
