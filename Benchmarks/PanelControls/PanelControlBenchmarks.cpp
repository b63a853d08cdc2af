// The buffer-size panel (slider mode, the device's range {64, 4096, 32})
// and the sample-rate panel, made from the program's skin in a 324 x 200
// window drawn by the GDI+ renderer into its offscreen surface, headless:
//   - a full repaint: the whole window invalidated and painted;
//   - one slider step: the owner's next size shown (thumb and value label
//     move) and only the dirty region painted.
// Goals on 2 cores: the full repaint under 4 ms, the step under 1 ms.
// Counter "dirty_px": pixels of the region a step repaints.
#include <benchmark/benchmark.h>

#include "Application/RootWindow.h"
#include "Application/Testing/FakeWindowOSServices.h"
#include "Application/Testing/TestTree.h"
#include "Common/BufferSizePanel.h"
#include "Common/SampleRatePanel.h"
#include "Controls/Slider.h"
#include "PanelControlBench.h"
#include "Renderer/Gdi/GDIRenderContextInfo.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Utilities/Graphics/RectRegion.h"
#include "Windows.h"

namespace {

using namespace PX;

constexpr int kWidth = 324;
constexpr int kHeight = 200;

// A second window of the bench's application, drawn with GDI+.
struct GdiPanelWindow {
  explicit GdiPanelWindow(PanelTest::PanelControlBench& bench) {
    hwnd = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
    renderer = RCPtr<LRenderer>(new LGDIRenderer);
    renderer->InitRenderContextInfo({0, 0, kWidth, kHeight}, hwnd, true, context);
    os.client = {0, 0, kWidth, kHeight};
    root = RCPtr<LRootWindow>(new LRootWindow(renderer, &os));
    bench.window->app->AddRootWindow(root);
    content = MakeControl(nullptr, u"content", PlaceAt(0, 0, kWidth, kHeight), FlatLookList(0xFF202428));
    root->SetContentControl(content);
    buffer = RCPtr<LBufferSizePanel>(dynamic_cast<LBufferSizePanel*>(bench.CreateControlIn(content, u"panelBufferSize").Get()));
    rate = RCPtr<LSampleRatePanel>(dynamic_cast<LSampleRatePanel*>(bench.CreateControlIn(content, u"panelSampleRate").Get()));
    Variant items[3];
    items[0].SetInt32(64);
    items[1].SetInt32(4096);
    items[2].SetInt32(32);
    Variant range;
    range.SetPackedList(items, 3);
    buffer->SetRange(range);
    buffer->SetBufferSize(512);
    rate->SetVisible(true);
    Array<double> rates;
    rates.InsertItem(0, 44100.0);
    rates.InsertItem(1, 48000.0);
    rate->SetSampleRateList(rates, 1, true);
    Paint();
  }
  ~GdiPanelWindow() {
    buffer = nullptr;
    rate = nullptr;
    content = nullptr;
    root->SetContentControl(nullptr);
    TheFrameworkApp->RemoveRootWindow(root);
    root = nullptr;
    context = nullptr;
    renderer = nullptr;
    DestroyWindow(hwnd);
  }
  // Paints what is dirty; the pixels painted.
  double Paint() {
    RectRegion region;
    root->TakeDirtyRegion(region);
    double area = 0;
    for (const RegionNode* n = region.GetFirstNode(); n != nullptr; n = n->next) {
      area += static_cast<double>(n->right - n->left) * (n->bottom - n->top);
    }
    renderer->RenderStart(context);
    root->Paint(region);
    renderer->RenderFinish(context);
    return area;
  }

  // A pixel of the painted surface (ARGB).
  std::uint32_t PixelAt(int x, int y) const {
    auto* gdi = dynamic_cast<LGDIRenderContextInfo*>(context.Get());
    ARGB argb = 0;
    if (gdi != nullptr) GdipBitmapGetPixel(gdi->GetBackSurface()->GetBitmap(), x, y, &argb);
    return argb;
  }
  // Whether the first paint drew the content's face and the slider's thumb.
  bool Drawn() const {
    const PointT<double> thumb = buffer->GetSlider()->GetThumb()->GetRootPosition();
    return PixelAt(kWidth - 2, kHeight - 2) == 0xFF202428 &&
           PixelAt(static_cast<int>(thumb.x) + 6, static_cast<int>(thumb.y) + 6) != 0xFF202428;
  }

  HWND hwnd = nullptr;
  RCPtr<LRenderer> renderer;
  RCPtr<LRenderContextInfo> context;
  FakeWindowOSServices os;
  RCPtr<LRootWindow> root;
  RCPtr<LControl> content;
  RCPtr<LBufferSizePanel> buffer;
  RCPtr<LSampleRatePanel> rate;
};

void BM_PanelFullRepaint(benchmark::State& state) {
  PanelTest::PanelControlBench bench(kWidth, kHeight);
  GdiPanelWindow window(bench);
  if (!window.Drawn()) state.SkipWithError("the panel was not drawn");
  for (auto _ : state) {
    window.root->InvalidateRect({0, 0, kWidth, kHeight});
    benchmark::DoNotOptimize(window.Paint());
  }
  state.SetLabel("324 x 200, GDI+, buffer-size slider and sample-rate list");
}
BENCHMARK(BM_PanelFullRepaint)->Unit(benchmark::kMillisecond);

void BM_SliderStepRepaint(benchmark::State& state) {
  PanelTest::PanelControlBench bench(kWidth, kHeight);
  GdiPanelWindow window(bench);
  const std::uint32_t sizes[2] = {512, 544};
  std::uint32_t i = 0;
  double dirty = 0;
  for (auto _ : state) {
    window.buffer->SetBufferSize(sizes[++i & 1]);
    dirty = window.Paint();
  }
  state.counters["dirty_px"] = dirty;
  state.SetLabel("one index of {64, 4096, 32}: thumb and value label");
}
BENCHMARK(BM_SliderStepRepaint)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
