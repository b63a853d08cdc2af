// A recording window class for the window and message suites, on virtual
// time. A test that fails leaves a PNG of each window it registered beside
// its log (TESSARO_TEST_ARTIFACTS, else the working folder).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Clock.h"
#include "HeadlessInput.h"
#include "WinError.h"
#include "WinUser.h"
#include "Windows.h"
#include "WindowBackend.h"

namespace WindowTest {

// One message as the window procedure saw it, with the key state it read.
struct Seen {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  bool shiftDown;  // GetKeyState(VK_SHIFT) inside the handler
};

// The class "Recorder" (CS_DBLCLKS when asked) whose procedure appends every
// message to Log() and then hands it to DefWindowProcW.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A window of the recording class; tracked for the PNG on failure.
  HWND Make(DWORD style, int x, int y, int w, int h, HWND parent = nullptr, bool doubleClicks = false);
  // Handles every message queued now (PeekMessageW + TranslateMessage + DispatchMessageW).
  void Pump();
  std::vector<Seen>& Log();
  // The messages of the log, for one window (null: all), leaving out the
  // ones named in `ignore`.
  std::vector<UINT> Messages(HWND hwnd = nullptr, std::vector<UINT> ignore = {});
  std::vector<Seen> Take(HWND hwnd, UINT message);

  std::vector<HWND> windows_;
};

}  // namespace WindowTest
