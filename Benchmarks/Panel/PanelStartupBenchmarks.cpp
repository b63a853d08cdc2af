// The control panel's start up to its first frame, as the program makes it
// after the process exists: the string tables (resources), the skin, the
// application class's start-up with the main window and its control tree
// (tree), and the first paint through GDI+. Headless, or on $DISPLAY (for
// instance Xvfb) unless TESSARO_HEADLESS is 1. Goals: the whole under
// 150 ms headless and under 300 ms under Xvfb, on 2 cores.
// Counters: each part's milliseconds per start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Application/ApplicationNotificationCenter.h"
#include "Clock.h"
#include "PanelResources.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "UI/Application.h"
#include "Win32X11.h"

namespace {

using Steady = std::chrono::steady_clock;

PX::MFCFrameworkApp<PX::LApplication> theApp;

double Ms(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool Prepare() {
  static const bool display = [] {
    Clock::UseRealTime();
    // A folder of its own for the settings and the profile.
    char pattern[] = "/tmp/panel-bench-XXXXXX";
    if (const char* root = mkdtemp(pattern)) {
      const std::string r = root;
      setenv("PX_COMMON_APPDATA", (r + "/common").c_str(), 1);
      setenv("PX_LOCAL_APPDATA", (r + "/local").c_str(), 1);
      setenv("PX_USER_HIVE", (r + "/user.hive").c_str(), 1);
    }
    const bool x11 = Win32X11::OpenIfWanted();
    PX::LGDIRenderer::Register();
    PanelResources::Register();
    AfxWinInit(nullptr, nullptr, GetCommandLineW(), SW_SHOW);
    ULONG_PTR token = 0;
    PX::StartGdiPlus(token);
    return x11;
  }();
  return display;
}

void StartToFirstFrame(benchmark::State& state) {
  const bool x11 = Prepare();
  state.SetLabel(x11 ? "X11" : "headless");
  double resources = 0;
  double skin = 0;
  double tree = 0;
  double paint = 0;
  for (auto _ : state) {
    const Steady::time_point t0 = Steady::now();
    PX::RCPtr<PX::LControlFactory> factory(new PX::LControlFactory(u"Corvane DJ Tessaro Control Panel"));
    factory->LoadStringTables(u"::FRAMEWORK_STRINGS", u"::APP_STRINGS", 0x0409);
    const Steady::time_point t1 = Steady::now();
    factory->LoadSkins(u"::APP_SKINS");
    const Steady::time_point t2 = Steady::now();
    theApp.controlFactory = factory;
    theApp.frameworkStrings = factory->GetFrameworkStringTable();
    PX::RCPtr<PX::LApplication> app(new PX::LApplication(factory, theApp.frameworkStrings, PX::WString(u"Tessaro")));
    app->RunApplicationStartup();
    app->CreateMainWindow(1);
    PX::RCPtr<PX::LRootWindow> root = app->GetRootWindow(0);
    if (root == nullptr || FAILED(root->LoadContentControl(u"mainControl"))) {
      state.SkipWithError("the main window or its content was not made");
      break;
    }
    const Steady::time_point t3 = Steady::now();
    app->GetMainWindow()->ShowWindow(SW_SHOW);
    app->GetMainWindow()->UpdateWindow();
    const Steady::time_point t4 = Steady::now();
    resources += Ms(t0, t1);
    skin += Ms(t1, t2);
    tree += Ms(t2, t3);
    paint += Ms(t3, t4);

    state.PauseTiming();
    app->GetMainWindow()->DestroyWindow();
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    app->RunApplicationShutdown();
    root = nullptr;
    app = nullptr;
    theApp.m_pMainWnd = nullptr;
    theApp.controlFactory = nullptr;
    theApp.frameworkStrings = nullptr;
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["resources_ms"] = resources / n;
    state.counters["skin_ms"] = skin / n;
    state.counters["tree_ms"] = tree / n;
    state.counters["first_paint_ms"] = paint / n;
    state.counters["total_ms"] = (resources + skin + tree + paint) / n;
  }
}
BENCHMARK(StartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
