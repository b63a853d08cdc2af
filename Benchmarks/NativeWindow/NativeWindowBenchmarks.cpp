// The native window on the headless backend.
//
// NativeMouseMove: a WM_MOUSEMOVE sent to the window, through its message
// map and the root window's dispatch, to the move handler of the control
// under the pointer (a tree of 61 controls); the pointer alternates between
// two controls, so that the hover changes at every move. Goal: under 20 us
// per move.
//
// IdleWindow: a window whose tree changes nothing, its 33 ms timer running,
// pumped as the program pumps (messages, then idle passes until none asks
// for more) for 10 s of real time. Reports the process's CPU time as a
// share of one core and the frames drawn. Goal: under 0.5 % and no frame.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "Application/OSWindow.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "Application/Testing/TestTree.h"
#include "Clock.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "Windows.h"

namespace {

using namespace PX;

class CountingRenderer : public LRecordingRenderer {
 public:
  PXRESULT RenderStart(const RCPtr<LRenderContextInfo>& context) override {
    ++frames;
    return LRecordingRenderer::RenderStart(context);
  }
  static inline int frames = 0;
};

RCPtr<LRenderer> CreateCounting(const RectT<LONG>&, HWND) { return RCPtr<LRenderer>(new CountingRenderer); }

class MoveCounter : public LControl {
 public:
  using LControl::LControl;
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>&) override { ++moves; }
  static inline long moves = 0;
};

struct Scene {
  Scene() {
    Clock::UseRealTime();
    LRenderer::RegisterRendererType(kRendererGdiPlus, &CreateCounting);
    app = RCPtr<TestFrameworkApp>(new TestFrameworkApp(RCPtr<LControlFactory>(new LControlFactory(u"Bench"))));
    app->SetDefaultFontForTest(LFont::Create(u"DejaVu Sans", 9.0f, 0));
    window = new OSWindow;
    window->SetOwnerReference(&window);
    window->CreateEx(0, nullptr, u"Bench", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr);
    window->CreateRootWindow(kRendererGdiPlus);
    RCPtr<LControl> content = MakeControl(nullptr, u"content", nullptr, FlatLookList(0xFF202020));
    for (int row = 0; row < 6; ++row) {
      for (int column = 0; column < 10; ++column) {
        WString name(u"c");
        name.Append(WString(std::to_string(row * 10 + column).c_str()));
        RCPtr<LControl> c(new MoveCounter(content, name));
        RCPtr<LControlDescriptor> d(new LControlDescriptor(u"Bench.Counter", c->GetName(), nullptr));
        RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
        PlaceAt(column * 64, row * 80, 60, 76)(*layout);
        d->SetLayoutDescriptor(layout);
        RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(c->GetName()));
        skin->LookList = FlatLookList(0xFF808080);
        d->SetSkin(skin);
        c->ApplyDescriptor(d);
        c->Initialize();
        c->OnLayout();
      }
    }
    window->GetRootWindow()->SetContentControl(content);
    Pump();
  }
  ~Scene() {
    if (window != nullptr) window->DestroyWindow();
    app = nullptr;
  }
  void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    for (int n = 0; app->ProcessNotifications(n == 0) && n < 2; ++n) {
    }
  }
  RCPtr<TestFrameworkApp> app;
  OSWindow* window = nullptr;
};

void NativeMouseMove(benchmark::State& state) {
  Scene scene;
  const HWND hwnd = scene.window->GetHandle();
  const LPARAM a = MAKELPARAM(30, 40);
  const LPARAM b = MAKELPARAM(94, 40);
  bool flip = false;
  MoveCounter::moves = 0;
  for (auto _ : state) {
    SendMessageW(hwnd, WM_MOUSEMOVE, 0, flip ? a : b);
    flip = !flip;
  }
  state.counters["handler_calls_per_move"] =
      static_cast<double>(MoveCounter::moves) / static_cast<double>(state.iterations());
  ReleaseCapture();
}
BENCHMARK(NativeMouseMove);

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void IdleWindow(benchmark::State& state) {
  Scene scene;
  for (auto _ : state) {
    CountingRenderer::frames = 0;
    const double cpu0 = CpuSeconds();
    const DWORD start = GetTickCount();
    MSG msg;
    while (GetTickCount() - start < 10000) {
      // Waits for the next message (the timer's, every 33 ms).
      if (GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
      DispatchMessageW(&msg);
      for (int n = 0; scene.app->ProcessNotifications(n == 0) && n < 2; ++n) {
      }
    }
    const double cpu = CpuSeconds() - cpu0;
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / 10.0;
    state.counters["frames"] = CountingRenderer::frames;
  }
}
BENCHMARK(IdleWindow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
