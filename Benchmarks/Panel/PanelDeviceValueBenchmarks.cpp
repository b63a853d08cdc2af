// A value from the device on the control panel's screen: the in-memory
// device of the device service changes its buffer size, the service sends
// it over its socket, the service library's thread hands it to the engine,
// the engine posts it, and the panel's UI thread applies it at its idle
// pass and repaints. Headless, on real time, the service in this process.
//
//   Pumped       the UI thread runs the idle passes back to back: the cost
//                of the road itself.
//   MessageLoop  the UI thread waits for its messages as the program does;
//                the window's 33 ms timer wakes it, so the value waits for
//                the next tick. Goal: on screen within one tick (33 ms).
//
// Counters: mean and worst milliseconds from the device's change to the
// value shown (applied, then painted).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "Clock.h"
#include "Common/BufferSizePanel.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "Controls/Label.h"
#include "DeviceView.h"
#include "MainControl.h"
#include "MemoryDevice.h"
#include "PanelResources.h"
#include "ParlinkInstall.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "UI/Application.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr GUID kTessaroKey = {0x6b1b4a10, 0x3c55, 0x4d0e, {0x9a, 0x21, 0x5e, 0x0f, 0x11, 0x22, 0x33, 0x44}};
constexpr GUID kInstanceKey = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

PX::MFCFrameworkApp<PX::LApplication> theApp;

double Ms(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The service with the in-memory device, and the panel connected to it.
struct Scene {
  Parlink::ParlinkService service;
  std::shared_ptr<Parlink::MemoryDevice> memory;
  std::unique_ptr<Parlink::ParlinkSocketServer> server;
  PX::RCPtr<PX::LApplication> app;
  PX::LLabel* sizeLabel = nullptr;
  bool ready = false;

  Scene() {
    Clock::UseRealTime();
    char pattern[] = "/tmp/panel-bench-XXXXXX";
    if (const char* root = mkdtemp(pattern)) {
      const std::string r = root;
      setenv("PX_COMMON_APPDATA", (r + "/common").c_str(), 1);
      setenv("PX_LOCAL_APPDATA", (r + "/local").c_str(), 1);
      setenv("PX_USER_HIVE", (r + "/user.hive").c_str(), 1);
      setenv("PX_MUTEX_DIR", r.c_str(), 1);
      setenv("PX_WINDOW_DIR", r.c_str(), 1);
    }
    if (!Parlink::InstallLibrary(PARLINK_LIBRARY)) return;
    memory = std::make_shared<Parlink::MemoryDevice>(kTessaroKey, kInstanceKey);
    service.AddDevice(memory);
    server = std::make_unique<Parlink::ParlinkSocketServer>(service);
    if (!server->Start("@tessaro-panel-bench-" + std::to_string(getpid()))) return;

    PX::LGDIRenderer::Register();
    PanelResources::Register();
    AfxWinInit(nullptr, nullptr, GetCommandLineW(), SW_SHOW);
    if (!theApp.InitApplication() || !theApp.InitInstance()) return;
    app = PX::RCPtr<PX::LApplication>(
        new PX::LApplication(theApp.controlFactory, theApp.frameworkStrings, PX::WString(u"Tessaro")));
    if (app->RunApplicationStartup() != S_OK || app->CreateMainWindow(1) != S_OK ||
        FAILED(app->GetRootWindow(0)->LoadContentControl(u"mainControl"))) {
      return;
    }
    app->GetMainWindow()->ShowWindow(SW_SHOW);
    auto* main = dynamic_cast<PX::LMainControl*>(app->GetRootWindow(0)->GetContentControl().Get());
    PX::LDriverStandardPropertiesPanel* panel =
        main != nullptr && main->GetDeviceView() != nullptr ? main->GetDeviceView()->GetDriverStandardPropertiesPanel()
                                                            : nullptr;
    if (panel == nullptr || panel->GetBufferSizePanel() == nullptr) return;
    sizeLabel = panel->GetBufferSizePanel()->GetValueLabel();
    // The device's first values.
    ready = WaitFor(512, true) >= 0;
  }

  bool Shows(std::int32_t size) const {
    return sizeLabel != nullptr && sizeLabel->GetText() == PX::WString::IntToString(size, 0);
  }

  // Milliseconds until the label shows size, or -1 after a second.
  double WaitFor(std::int32_t size, bool pumped, Steady::time_point from = Steady::now()) {
    const Steady::time_point deadline = from + std::chrono::seconds(1);
    while (Steady::now() < deadline) {
      if (pumped) {
        app->ProcessNotifications(true);
      } else {
        // As the program's pump: the next message (a timer tick at the
        // latest), then the idle passes.
        MSG msg;
        if (GetMessageW(&msg, nullptr, 0, 0)) DispatchMessageW(&msg);
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        for (int i = 0; i < 8 && app->ProcessNotifications(true); ++i) {
        }
      }
      if (Shows(size)) return Ms(from, Steady::now());
    }
    return -1;
  }
};

Scene& TheScene() {
  static Scene* scene = new Scene;  // lives to the end of the process
  return *scene;
}

void DeviceValueOnScreen(benchmark::State& state, bool pumped) {
  Scene& scene = TheScene();
  if (!scene.ready) {
    state.SkipWithError("the panel did not show the device");
    return;
  }
  std::mt19937 random(7);
  std::int32_t size = 512;
  double applied = 0, worstApplied = 0, painted = 0, worstPainted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Any phase against the timer's ticks.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 33000));
    size = size == 512 ? 1024 : 512;
    state.ResumeTiming();
    const Steady::time_point from = Steady::now();
    scene.memory->Update(2, [&] {
      PX::Variant v;
      v.SetInt32(size);
      return v;
    }());
    const double ms = scene.WaitFor(size, pumped, from);
    if (ms < 0) {
      state.SkipWithError("the value did not arrive within a second");
      break;
    }
    scene.app->GetMainWindow()->UpdateWindow();
    const double paintMs = Ms(from, Steady::now());
    applied += ms;
    painted += paintMs;
    worstApplied = std::max(worstApplied, ms);
    worstPainted = std::max(worstPainted, paintMs);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["applied_ms"] = applied / n;
    state.counters["applied_worst_ms"] = worstApplied;
    state.counters["painted_ms"] = painted / n;
    state.counters["painted_worst_ms"] = worstPainted;
  }
}

void Pumped(benchmark::State& state) { DeviceValueOnScreen(state, true); }
void MessageLoop(benchmark::State& state) { DeviceValueOnScreen(state, false); }

BENCHMARK(Pumped)->Unit(benchmark::kMillisecond)->Iterations(100)->UseRealTime();
BENCHMARK(MessageLoop)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
