// One message posted, taken and dispatched on its thread (goal: under
// 300 ns), and a send to another thread's window while that thread waits in
// GetMessageW (goal: under 20 us). Both report the heap allocations per
// message once warm (goal: none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "Clock.h"
#include "Windows.h"
#include "CountingNew.h"

namespace {

// Answers WM_USER with wParam + 1, so the measured messages, sent with wParam 1, return 2; every
// other message takes the default handling.
LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER) return static_cast<LRESULT>(wParam) + 1;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void RegisterOnce() {
  // The benchmark library may call a benchmark function several times, so the static's initialiser
  // keeps the clock switch and class registration to one run per process.
  static const bool registered = [] {
    Clock::UseRealTime();
    WNDCLASSW wc{};
    wc.lpfnWndProc = &Proc;
    wc.lpszClassName = u"Bench";
    return RegisterClassW(&wc) != 0;
  }();
  (void)registered;
}

void PostGetDispatch(benchmark::State& state) {
  RegisterOnce();
  HWND w = CreateWindowExW(0, u"Bench", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  MSG msg;
  for (int i = 0; i < 64; ++i) {  // warm the queue
    PostMessageW(w, WM_USER, 0, 0);
    GetMessageW(&msg, nullptr, 0, 0);
  }
  // Read after the warm-up, so that creating the window and the first messages do not count.
  const std::uint64_t before = BenchSupport::HeapAllocations();
  for (auto _ : state) {
    PostMessageW(w, WM_USER, 1, 0);
    GetMessageW(&msg, nullptr, 0, 0);
    benchmark::DoNotOptimize(DispatchMessageW(&msg));
  }
  state.counters["allocations/msg"] =
      static_cast<double>(BenchSupport::HeapAllocations() - before) / static_cast<double>(state.iterations());
  DestroyWindow(w);
}
BENCHMARK(PostGetDispatch);

void SendAcrossThreads(benchmark::State& state) {
  RegisterOnce();
  std::promise<HWND> made;
  std::promise<DWORD> id;
  std::thread ui([&] {
    HWND w = CreateWindowExW(0, u"Bench", u"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    // Set before the window's promise, so the id is ready once the main thread has the window.
    id.set_value(GetCurrentThreadId());
    made.set_value(w);
    // Sent messages are handled inside GetMessageW without it returning; WM_QUIT makes it return
    // 0, which ends the loop.
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    DestroyWindow(w);
  });
  HWND w = made.get_future().get();
  for (int i = 0; i < 64; ++i) SendMessageW(w, WM_USER, 0, 0);
  const std::uint64_t before = BenchSupport::HeapAllocations();
  for (auto _ : state) benchmark::DoNotOptimize(SendMessageW(w, WM_USER, 1, 0));
  state.counters["allocations/msg"] =
      static_cast<double>(BenchSupport::HeapAllocations() - before) / static_cast<double>(state.iterations());
  // Ends the loop so that the window is destroyed on the thread that made it; the join keeps the
  // captured promises alive until then.
  PostThreadMessageW(id.get_future().get(), WM_QUIT, 0, 0);
  ui.join();
}
// The sender sleeps while the other thread answers, which its CPU time would leave out.
BENCHMARK(SendAcrossThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
