// The X11 backend when its display goes while the program runs (the
// server ends, as at a logout or when an ssh link drops), on a server of
// each test's own: the program ends as a desktop program does, whichever
// of its threads meets the loss.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "Clock.h"
#include "GdiPlusFlat.h"
#include "Win32X11.h"
#include "Windows.h"
#include "XDriver.h"

namespace {

using namespace std::chrono_literals;

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// One drawing: the window's client area filled with the colour.
void Paint(HWND hwnd, ARGB colour) {
  GpGraphics* g = nullptr;
  if (GdipCreateFromHWND(hwnd, &g) != Ok) return;
  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(colour, &brush);
  GdipFillRectangleI(g, reinterpret_cast<GpBrush*>(brush), 0, 0, 4096, 4096);
  GdipDeleteBrush(reinterpret_cast<GpBrush*>(brush));
  GdipDeleteGraphics(g);  // the drawing ends: the window shows it
}

// The program ends with its reason on the standard error stream, status 1
// and its exit handlers run, whatever the thread that meets the loss was
// doing then. The process is given 15 seconds from the loss on; one that
// hangs is ended by its alarm.
struct LossCase {
  const char* name;
  // Meets the loss of the server, which it kills; does not return.
  void (*meet)(HWND window, XDriver::PrivateServer& server);
};

void DrawForever(HWND window) {
  for (ARGB colour = 0xFF000000;; colour ^= 0x00FFFFFF) Paint(window, colour);
}

// Ends the server; the program has 15 seconds from then on.
void EndServer(XDriver::PrivateServer& server) {
  alarm(15);
  server.Kill();
}

const LossCase kLossCases[] = {
    {"drawing",
     [](HWND window, XDriver::PrivateServer& server) {
       EndServer(server);
       DrawForever(window);
     }},
    {"pumping",
     [](HWND, XDriver::PrivateServer& server) {
       EndServer(server);
       for (;;) {
         MSG msg;
         while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
       }
     }},
    {"idle",
     [](HWND, XDriver::PrivateServer& server) {
       std::thread killer([&] { EndServer(server); });
       killer.detach();
       MSG msg;
       while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
     }},
    {"another thread drawing",
     [](HWND, XDriver::PrivateServer& server) {
       std::promise<HWND> shown;
       std::future<HWND> ready = shown.get_future();
       std::thread painter([&] {
         HWND own = CreateWindowExW(0, u"X11Plain", u"", WS_POPUP | WS_VISIBLE, 120, 0, 160, 120, nullptr, nullptr,
                                    nullptr, nullptr);
         Paint(own, 0xFF203040);
         shown.set_value(own);
         DrawForever(own);
       });
       // Pumped meanwhile: the painter's window is activated, which tells this thread's.
       XDriver::PumpUntil([&] { return ready.wait_for(0s) == std::future_status::ready; }, 10s);
       EndServer(server);
       painter.join();
     }},
};

class X11DisplayLost : public ::testing::TestWithParam<LossCase> {};

TEST_P(X11DisplayLost, EndsTheProgramWithItsReasonAndExitHandlers) {
  {
    XDriver::PrivateServer probe;
    if (probe.Name().empty()) {
      const char* required = std::getenv("TESSARO_X11_REQUIRED");
      if (required != nullptr && required[0] == '1') FAIL() << "no X server of the test's own could be started";
      GTEST_SKIP() << "no X server of the test's own (Xvfb) could be started";
    }
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const LossCase& c = GetParam();
  EXPECT_EXIT(
      {
        alarm(60);  // the start, on a busy machine
        XDriver::PrivateServer server;
        if (server.Name().empty() || !Win32X11::Open(server.Name().c_str())) std::_Exit(3);
        std::atexit([] { std::fputs("the exit handlers ran\n", stderr); });
        Clock::UseRealTime();
        WNDCLASSW wc{};
        wc.lpfnWndProc = &PlainProc;
        wc.lpszClassName = u"X11Plain";
        RegisterClassW(&wc);
        ULONG_PTR gdiplus = 0;
        GdiplusStartupInput input;
        GdiplusStartup(&gdiplus, &input, nullptr);
        HWND window = CreateWindowExW(0, u"X11Plain", u"", WS_POPUP | WS_VISIBLE, 0, 0, 100, 80, nullptr, nullptr,
                                      nullptr, nullptr);
        Paint(window, 0xFF102030);
        XDriver::PumpUntil([] { return false; }, 100ms);
        c.meet(window, server);
      },
      ::testing::ExitedWithCode(1), "the connection to the X display \":[0-9]+\" was lost(.|\n)*the exit handlers ran");
}

INSTANTIATE_TEST_SUITE_P(Table, X11DisplayLost, ::testing::ValuesIn(kLossCases),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) ch = ch == ' ' ? '_' : ch;
                           return name;
                         });

}  // namespace
