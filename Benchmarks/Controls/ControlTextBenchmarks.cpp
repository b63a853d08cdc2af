// Label texts and hit colours of the control framework.
//
// BM_LabelLayoutCold: 40 labels laid out from new texts (split, measured and
// placed through the GDI+ renderer), as when a panel is first shown or its
// language changes. BM_LabelLayoutWarm: the same 40 asked again for their
// lines and sizes, as every paint and layout pass does; it must measure
// nothing (counter "measures" per iteration: 0).
//
// BM_ColorAtPointDownscaled: the colour under the mouse of a stretched
// bitmap part drawn at half its size and less, which scans a block of
// source pixels; it runs on every mouse move. Goal: under 2 us.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ControlBase/FontText.h"
#include "ControlBase/Look.h"
#include "ControlBase/VisualPart.h"
#include "GdiPlusTest.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Windows.h"

namespace {

using namespace PX;

// The GDI+ renderer's measuring, counted.
class CountingMeasurer : public LMeasurementRenderer {
 public:
  explicit CountingMeasurer(const RCPtr<LRenderer>& renderer) : m_renderer(renderer) {}
  PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                          std::int32_t& descent) override {
    return m_renderer->GetFontMetrics(font, height, ascent, descent);
  }
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override {
    ++measures;
    return m_renderer->MeasureText(text, font);
  }
  std::int64_t measures = 0;

 private:
  RCPtr<LRenderer> m_renderer;
};

struct Graphics {
  Graphics() {
    GdiplusStartupInput input;
    GdiplusStartup(&token, &input, nullptr);
    measurer = new CountingMeasurer(RCPtr<LRenderer>(new LGDIRenderer));
    LFontText::SetMeasurementRendererSource([]() -> RCPtr<LMeasurementRenderer> { return Get().measurer.Get(); });
    LFont::SetMeasurementRendererSource([]() -> RCPtr<LMeasurementRenderer> { return Get().measurer.Get(); });
  }
  static Graphics& Get() {
    static Graphics graphics;
    return graphics;
  }
  ULONG_PTR token = 0;
  RCPtr<CountingMeasurer> measurer;
};

// Forty labels of a panel: short names, some with two lines, some wrapping.
struct Labels {
  Labels() {
    RCPtr<LColorizer> ink(new LColorizer);
    ink->color = ColorT::FromARGB(0xFFF0F0F0);
    descriptor = new LLookDescriptor(u"label");
    descriptor->SetTextProperties(0, 2, 1, -2, 0.5f, 0, 1, 1, -1, 0.5f,
                                  LVisualPartDescriptor::MakeColorPart(u"ink", kResizeStretch, ink, 1, 1, 1.0f, {}));
    font = LFont::Create(u"DejaVu Sans", 8, 0);
    for (int i = 0; i < 40; ++i) {
      RCPtr<LLook> look = LLook::Create(descriptor.Get(), i % 4 == 3);
      look->SetSize(72, 28);
      look->SetFont(font);
      looks.push_back(look);
    }
  }
  void SetTexts(int generation) {
    for (size_t i = 0; i < looks.size(); ++i) {
      std::string text = "Input " + std::to_string(i) + (i % 5 == 0 ? "\nTrim" : "") +
                         (i % 4 == 3 ? " sample rate converter" : "") + " #" + std::to_string(generation);
      looks[i]->SetText(WString(text.c_str()));
    }
  }
  std::int64_t LayOut() {
    std::int64_t sum = 0;
    for (const RCPtr<LLook>& look : looks) {
      LFontText& text = *look->GetTextBlock();
      sum += text.GetLineCount() + text.GetTextBounds().x;
    }
    return sum;
  }
  RCPtr<LLookDescriptor> descriptor;
  RCPtr<LFont> font;
  std::vector<RCPtr<LLook>> looks;
};

void BM_LabelLayoutCold(benchmark::State& state) {
  Graphics& g = Graphics::Get();
  Labels labels;
  int generation = 0;
  std::int64_t measures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    labels.SetTexts(++generation);
    const std::int64_t before = g.measurer->measures;
    state.ResumeTiming();
    benchmark::DoNotOptimize(labels.LayOut());
    measures += g.measurer->measures - before;
  }
  state.counters["measures"] = benchmark::Counter(static_cast<double>(measures), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LabelLayoutCold)->Unit(benchmark::kMicrosecond);

void BM_LabelLayoutWarm(benchmark::State& state) {
  Graphics& g = Graphics::Get();
  Labels labels;
  labels.SetTexts(1);
  labels.LayOut();
  const std::int64_t before = g.measurer->measures;
  for (auto _ : state) benchmark::DoNotOptimize(labels.LayOut());
  state.counters["measures"] =
      benchmark::Counter(static_cast<double>(g.measurer->measures - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LabelLayoutWarm)->Unit(benchmark::kMicrosecond);

void BM_ColorAtPointDownscaled(benchmark::State& state) {
  Graphics::Get();
  // A 96 x 48 artwork, transparent but for a ring, drawn at 40 x 20 (scale
  // 2.4): each answer scans a block of up to 3 x 3 pixels.
  RCPtr<LBitmap> art = LBitmap::CreateFilledBitmap(96, 48, ColorT());
  for (int x = 0; x < 96; ++x) {
    GdipBitmapSetPixel(art->GetHandle(), x, 0, 0xFF808080);
    GdipBitmapSetPixel(art->GetHandle(), x, 47, 0xFF808080);
  }
  RCPtr<LVisualPart> part = LVisualPart::Create(u"meter", art, kResizeStretch, nullptr, 1.0f, nullptr);
  std::uint32_t sink = 0;
  float x = 0;
  for (auto _ : state) {
    sink ^= part->GetColorAtPointScaled(x, 9.5f, 40.0f, 20.0f);
    x = x >= 39.0f ? 0.0f : x + 0.75f;
  }
  benchmark::DoNotOptimize(sink);
}
BENCHMARK(BM_ColorAtPointDownscaled);

}  // namespace

BENCHMARK_MAIN();
