// Twelve level meters fed at 30 Hz, as a mixer strip shows them: per frame
// every meter gets a new level, peak and clip count, and the regions they
// dirtied are painted with the GDI+ renderer into a window.
//
//   MetersFrame   one frame: the twelve updates and the repaint
//
// Goal: under 1 ms per frame, and no heap allocation in the updates.
// Counters: allocs_per_update (heap allocations in SetLevel, per meter and
// frame), allocs_per_frame (the whole frame, repaint included).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Application/Testing/TestFrameworkApp.h"
#include "Application/Testing/TestTree.h"
#include "Clock.h"
#include "Controls/FrameworkControlClasses.h"
#include "Controls/LevelMeter.h"
#include "CountingNew.h"
#include "Notification/Notification.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Windows.h"

namespace {

using namespace PX;

constexpr int kMeters = 12;
constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A vertical meter of 16 x 200: the mask from the top, the peak marker
// between its references, the clip light above.
RCPtr<LControlDescriptor> MeterDescriptor(int index) {
  auto node = [](LControlDescriptor* parent, const char16_t* controlClass, const std::u16string& name,
                 const LayoutSetup& place, std::uint32_t argb) {
    RCPtr<LControlDescriptor> d(new LControlDescriptor(controlClass, name.c_str(), parent));
    RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor);
    place(*layout);
    d->SetLayoutDescriptor(layout);
    RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(name.c_str()));
    skin->LookList = FlatLookList(argb);
    d->SetSkin(skin);
    if (parent != nullptr) parent->AddChild(d);
    return d;
  };
  const std::string n = "meter" + std::to_string(index);
  RCPtr<LControlDescriptor> meter = node(nullptr, u"Framework.LevelMeter", std::u16string(n.begin(), n.end()),
                                         PlaceAt(10 + 24 * index, 20, 16, 200), 0xFF20C040);
  node(meter.Get(), u"Bench.Plain", u"activeOverlay", PlaceAt(0, 0, 16, 0), 0xFF202020);
  node(meter.Get(), u"Bench.Plain", u"peakLo", PlaceAt(0, 198, 16, 2), 0xFFFFFF00);
  node(meter.Get(), u"Bench.Plain", u"peakHi", PlaceAt(0, 0, 16, 2), 0xFFFFFF00);
  node(meter.Get(), u"Bench.Plain", u"clipButton", PlaceAt(0, 0, 16, 6), 0xFFFF0000);
  return meter;
}

// The test window without its log: the native window's part of an
// invalidation costs nothing here.
class QuietWindow : public FakeWindowOSServices {
 public:
  PXRESULT Invalidate() override { return S_OK; }
  PXRESULT InvalidateRect(const RectT<LONG>& rect) override {
    (void)rect;
    return S_OK;
  }
};

struct Strip {
  Strip() {
    Clock::UseVirtualTime();
    GdiplusStartupInput input;
    GdiplusStartup(&token, &input, nullptr);
    window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
    LNotification::SetPoolingEnabled(true);
    factory = RCPtr<LControlFactory>(new LControlFactory(u"Bench"));
    RegisterFrameworkControlClasses(*factory);
    factory->RegisterControlCreateFunction(u"Bench.Plain", &CreatePlainControl);
    app = RCPtr<TestFrameworkApp>(new TestFrameworkApp(factory));
    os.client = {0, 0, kWidth, kHeight};
    renderer = RCPtr<LGDIRenderer>(new LGDIRenderer);
    renderer->InitRenderContextInfo({0, 0, kWidth, kHeight}, window, false, context);
    root = RCPtr<LRootWindow>(new LRootWindow(RCPtr<LRenderer>(renderer), &os));
    app->AddRootWindow(root);
    content = MakeControl(nullptr, u"content", PlaceAt(0, 0, kWidth, kHeight), FlatLookList(0xFF101010));
    root->SetContentControl(content);
    for (int i = 0; i < kMeters; ++i) {
      meters.push_back(RCPtr<LLevelMeter>(factory->CreateControl(MeterDescriptor(i), content)));
      meters.back()->SetClipLatching(i % 2 == 0);
    }
    Paint();
  }

  void Update(int frame) {
    for (int i = 0; i < kMeters; ++i) {
      const double level = 0.5 + 0.45 * std::sin(0.2 * frame + i);
      const double peak = std::min(1.0, level + 0.05);
      meters[static_cast<size_t>(i)]->SetLevel(level, peak, frame / 30 + i);
    }
  }

  void Paint() {
    region.Clear();
    root->TakeDirtyRegion(region);
    context->GetUpdateRegion().Append(region);
    renderer->RenderStart(context);
    root->Paint(region);
    renderer->RenderFinish(context);
    context->GetUpdateRegion().Clear();
  }

  ULONG_PTR token = 0;
  HWND window = nullptr;
  RCPtr<LControlFactory> factory;
  RCPtr<TestFrameworkApp> app;
  QuietWindow os;
  RCPtr<LGDIRenderer> renderer;
  RCPtr<LRenderContextInfo> context;
  RCPtr<LRootWindow> root;
  RCPtr<LControl> content;
  std::vector<RCPtr<LLevelMeter>> meters;
  RectRegion region;
};

Strip& TheStrip() {
  static Strip* strip = new Strip;
  return *strip;
}

void MetersFrame(benchmark::State& state) {
  Strip& strip = TheStrip();
  int frame = 0;
  // Warm: pools, the bitmap cache and the regions' storage reach their size.
  for (; frame < 60; ++frame) {
    strip.Update(frame);
    strip.Paint();
  }
  std::uint64_t updateAllocations = 0;
  const std::uint64_t before = BenchSupport::HeapAllocations();
  std::int64_t frames = 0;
  for (auto _ : state) {
    const std::uint64_t start = BenchSupport::HeapAllocations();
    strip.Update(frame++);
    updateAllocations += BenchSupport::HeapAllocations() - start;
    strip.Paint();
    ++frames;
  }
  if (frames > 0) {
    state.counters["allocs_per_update"] = static_cast<double>(updateAllocations) / (frames * kMeters);
    state.counters["allocs_per_frame"] = static_cast<double>(BenchSupport::HeapAllocations() - before) / frames;
  }
}

BENCHMARK(MetersFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
