// Presenting a window's pixel store on an X screen ($DISPLAY, e.g. Xvfb):
// a 324x200 and a 1280x800 frame, whole and one 16x16 rectangle (goals:
// 324x200 whole under 1 ms, a small rectangle under 0.2 ms), and a frame in
// which nothing changed (goal: no X traffic, only the comparison).
// Counter x_requests: the requests made of the server per frame.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "Clock.h"
#include "Win32X11.h"
#include "Windows.h"

namespace {

HWND Window(int width, int height) {
  static const bool open = [] {
    Clock::UseRealTime();
    WNDCLASSW wc{};
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = u"PresentBench";
    RegisterClassW(&wc);
    return Win32X11::OpenIfWanted();
  }();
  if (!open) return nullptr;
  return CreateWindowExW(0, u"PresentBench", u"", WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr, nullptr,
                         nullptr, nullptr);
}

// args: width, height, side of the changed square (0: the whole frame, -1: nothing)
void Present(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int side = static_cast<int>(state.range(2));
  HWND w = Window(width, height);
  if (w == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  std::uint32_t colour = 0xFF000000;
  const unsigned long requests = Win32X11::RequestsMade();
  for (auto _ : state) {
    Win32Window::PixelHold hold(w);  // its end puts what changed on screen
    const Win32Window::PixelStore& s = hold.store;
    colour = (colour + 0x010203) | 0xFF000000;
    const int cx = side == 0 ? s.width : side;
    const int cy = side == 0 ? s.height : side;
    for (int y = 0; y < cy && side != -1; ++y) {
      for (int x = 0; x < cx; ++x) s.pixels[static_cast<size_t>(y + (s.height - cy) / 2) * s.width + x + (s.width - cx) / 2] = colour;
    }
  }
  state.counters["x_requests"] =
      benchmark::Counter(static_cast<double>(Win32X11::RequestsMade() - requests), benchmark::Counter::kAvgIterations);
  DestroyWindow(w);
}
BENCHMARK(Present)
    ->ArgNames({"width", "height", "square"})
    ->Args({324, 200, 0})
    ->Args({324, 200, 16})
    ->Args({324, 200, -1})
    ->Args({1280, 800, 0})
    ->Args({1280, 800, 16})
    ->Args({1280, 800, -1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
