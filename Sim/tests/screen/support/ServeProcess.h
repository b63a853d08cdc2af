// What the screen suites of tessaro-sim share: `tessaro-sim serve` as a
// process of their own, the folder their images are kept in, and the
// display compared with a headless rendering, region by region.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ControlBase/Control.h"
#include "XDriver.h"

namespace SimScreen {

// Channels may differ by this much when the same renderer draws both (room
// for rounding only), and no pixel of a region beyond it.
constexpr int kTolerance = 8;

// The folder images are kept in, with a trailing '/': TESSARO_TEST_ARTIFACTS,
// else `subfolder` of the working folder; made when missing.
std::string Artifacts(const std::string& subfolder);

// The control's rectangle in its window.
RECT Region(const PX::LControl& control);

// Waits (up to 20 s) until the window on the display shows `expected` in
// every region; then (or at the deadline) compares once more, each region
// expected alike (failures name `name` and the region), and keeps the
// screenshot as <path>.png, `expected` as <path>.headless.png and a
// differing region's images under <path>.<region>. Returns the screenshot.
Win32Window::Image ExpectOnScreen(XDriver::Driver& driver, unsigned long window, const Win32Window::Image& expected,
                                  const std::vector<std::pair<std::string, RECT>>& regions, const std::string& path,
                                  const std::string& name);

// tessaro-sim serve as a process of its own, until "quit", the end of its
// input or the end of the test: commands in, report lines out, read as
// they come. Its standard error goes to the file `errors`.
class ServeProcess {
 public:
  ServeProcess(const std::string& folder, const std::string& errors);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Send(const std::string& command);
  // The first line from line `from` on that holds `text`, waiting up to the
  // deadline; empty when none came. `from` moves past the line found.
  std::string WaitFor(const std::string& text, std::size_t& from,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // The same for the first line that holds any of the texts.
  std::string WaitForAny(const std::vector<std::string>& texts, std::size_t& from,
                         std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Lines from line `from` on that hold `text`, now.
  int Count(const std::string& text, std::size_t from);
  // The last line that holds `text`, or empty.
  std::string Last(const std::string& text);
  std::size_t Lines();
  // Every line so far, each ended by '\n'.
  std::string Report();
  // Waits up to 30 s for the process to end; its exit code, or 1000 when a
  // signal ended it.
  bool WaitForExit(int& code);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex lock_;  // guards lines_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace SimScreen
