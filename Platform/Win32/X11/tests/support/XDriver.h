// A user at an X display, for the suites that run under Xvfb: finds a
// window by its window-class name, moves, clicks, drags and types through
// XTest on a connection of its own, and takes screenshots with XGetImage.
// Regions are compared with a tolerance, never against stored goldens; a
// mismatch writes the actual, expected and difference images as PNGs
// (TESSARO_TEST_ARTIFACTS, else the working folder).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "WindowBackend.h"

namespace XDriver {

// True when $DISPLAY names a server this driver could open.
bool Available();

// Whether $DISPLAY names a display, and if not whether the test command
// started one for the suite (TESSARO_X11_REQUIRED=1).
enum class DisplayState { kNamed, kMissing, kMissingButRequired };
DisplayState CheckDisplay();

class Driver {
 public:
  Driver();
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The top-level X window whose class is `className`, once it is viewable
  // (of several, the uppermost), other than those in `besides`; 0 when none
  // is by the deadline.
  unsigned long FindByClass(const std::string& className, std::chrono::milliseconds deadline,
                            const std::vector<unsigned long>& besides = {});
  // The top-level X windows whose class is `className` now, shown or not.
  std::vector<unsigned long> AllByClass(const std::string& className);
  // Waits until the window is viewable (true) or unmapped (false).
  bool WaitViewable(unsigned long window, bool viewable, std::chrono::milliseconds deadline);
  // Whether the window has the keyboard focus now.
  bool HasFocus(unsigned long window);
  std::string Property(unsigned long window, const char* name);

  // The window's top-left corner on the screen.
  POINT Origin(unsigned long window);

  // The pointer to a point of the screen; buttons 1-7; keys by keysym.
  void MoveTo(int x, int y);
  void Button(int button, bool press);
  void Click(int button = 1);
  // Presses at `from`, moves to `to` in `steps` motions, releases there.
  void Drag(POINT from, POINT to, int steps = 4, int button = 1);
  // False when the keyboard map has no key for the keysym.
  bool Key(std::uint32_t keysym, bool press);
  // Types ASCII text key by key, with Shift where the map needs it; false
  // when a character has no key.
  bool Type(const std::string& text);
  void Map(unsigned long window, bool map);
  // Places the window as a window manager or a user would.
  void MoveResize(unsigned long window, int x, int y, int width, int height);
  // What a window manager sends when the user closes the window.
  void AskToClose(unsigned long window);
  void Sync();

  // What the screen shows of the window now.
  Win32Window::Image Screenshot(unsigned long window);

 private:
  void* display_;
};

// An X server of a test's own (Xvfb on a display number it finds free),
// which the test may end as a session ends; stopped by its PID when the
// object goes. The program's own $DISPLAY is left alone.
class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // Its display name (":N"); empty when it did not come up within 20 s.
  const std::string& Name() const { return name_; }
  // Ends the server at once (SIGKILL), as a crash or a lost link would, and
  // waits for it.
  void Kill();

 private:
  int pid_ = -1;
  std::string name_;
};

// Pixels of `actual` and `expected` within the rectangle whose channels
// differ by more than `tolerance`; when there are any, the three images are
// written as <name>.actual.png, <name>.expected.png and <name>.diff.png
// (none with an empty name: a look while polling).
int CompareRegion(const Win32Window::Image& actual, const Win32Window::Image& expected, RECT region, int tolerance,
                  const std::string& name);

// Runs the thread's messages until `done` holds or the deadline passes.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline);

}  // namespace XDriver

// At the start of a test (or its fixture's SetUp) on an X display: without
// one the test fails where the test command started one, and is skipped
// elsewhere. Needs <gtest/gtest.h>.
#define XDRIVER_REQUIRE_DISPLAY()                                    \
  switch (XDriver::CheckDisplay()) {                                 \
    case XDriver::DisplayState::kMissingButRequired:                 \
      FAIL() << "no X display, but the test command started one";    \
    case XDriver::DisplayState::kMissing:                            \
      GTEST_SKIP() << "no X display (the test command starts Xvfb)"; \
    case XDriver::DisplayState::kNamed:                              \
      break;                                                         \
  }
