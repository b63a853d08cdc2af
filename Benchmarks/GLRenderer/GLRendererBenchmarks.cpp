// The panel frame (Support/PanelScene.h) drawn by both renderers in one run,
// on llvmpipe with two threads for OpenGL:
//
//   GdiPanelFull / GLPanelFull        every control drawn and presented
//                                     (copied into the window's pixels);
//   GdiPanelPartial / GLPanelPartial  one control's rectangle drawn under its
//                                     clip and presented;
//   GLTextCold                        the 30 labels in a font new to the
//                                     glyph atlas (every glyph rasterised,
//                                     placed and uploaded);
//   GLTextWarm                        the same labels again.
//
//   CairoPanelFull                    the same frame drawn with cairo
//                                     directly, the yardstick of the
//                                     GDI+ renderer.
//
// Counters: goal_ms (the frame-time goal of the OpenGL runs), ratio_to_gdi
// (the OpenGL time over the GDI+ time of the same frame), ratio_to_cairo
// and goal_ratio (the GDI+ time over cairo's, and its goal),
// glyphs_per_frame (glyphs rasterised into the atlas per frame: 0 when
// warm), presented (1: after the OpenGL runs the window shows the frame).
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Clock.h"
#include "PanelScene.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"
#include "Renderer/OpenGL/GLRenderer.h"
#include "Windows.h"

namespace {

using namespace PX;
using PanelScene::kHeight;
using PanelScene::kWidth;

struct Machine {
  Machine() {
    Clock::UseVirtualTime();
    GdiplusStartupInput input;
    GdiplusStartup(&token, &input, nullptr);
    art = new PanelScene::Art;
    for (HWND* w : {&gdiWindow, &glWindow}) {
      *w = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
    }
    gl = LGLRenderer::CreateForWindow({0, 0, kWidth, kHeight}, glWindow);
    gl->InitRenderContextInfo({0, 0, kWidth, kHeight}, glWindow, false, glContext);
    wglMakeCurrent(nullptr, nullptr);
  }
  ULONG_PTR token = 0;
  PanelScene::Art* art = nullptr;
  HWND gdiWindow = nullptr;
  HWND glWindow = nullptr;
  RCPtr<LRenderer> gl;
  RCPtr<LRenderContextInfo> glContext;
  std::map<std::string, double> seconds;  // per frame, by run name
};

Machine& TheMachine() {
  static Machine* machine = new Machine;
  return *machine;
}

RectT<LONG> Dirty(bool partial) {
  return partial ? PanelScene::Controls()[23].bounds : RectT<LONG>{0, 0, kWidth, kHeight};
}

// Times frames (after a first one that fills the caches) and records the
// time per frame under name.
template <class Frame>
void TimeFrames(benchmark::State& state, const std::string& name, Frame frame) {
  frame();
  long frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    frame();
    ++frames;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  TheMachine().seconds[name] = frames ? elapsed / frames : 0;
}

// The panel frame drawn with cairo directly, as the GDI+ renderer draws it:
// pixel-aligned fills and frames, the skin parts stretched (nearest pixel)
// and tiled, the labels in the toy text API's DejaVu Sans at 8 points.
void CairoPanel(benchmark::State& state) {
  Machine& m = TheMachine();
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_surface_t* skin = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 128, 128);
  auto* pixels = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(skin));
  const int stride = cairo_image_surface_get_stride(skin) / 4;
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) GdipBitmapGetPixel(m.art->skin->GetHandle(), x, y, &pixels[y * stride + x]);
  cairo_surface_mark_dirty(skin);
  cairo_surface_t* face = cairo_surface_create_for_rectangle(skin, 0, 0, 64, 48);
  cairo_surface_t* strip = cairo_surface_create_for_rectangle(skin, 64, 64, 16, 8);
  cairo_t* cr = cairo_create(target);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 8.0 * 96 / 72);
  TimeFrames(state, "full-cairo", [&] {
    cairo_set_source_rgb(cr, 0x30 / 255.0, 0x34 / 255.0, 0x38 / 255.0);
    cairo_paint(cr);
    for (const PanelScene::Control& c : PanelScene::Controls()) {
      cairo_save(cr);
      cairo_rectangle(cr, c.bounds.x, c.bounds.y, c.bounds.width, c.bounds.height);
      cairo_clip(cr);
      cairo_translate(cr, c.bounds.x, c.bounds.y);
      cairo_rectangle(cr, 0, 0, c.bounds.width, c.bounds.height);
      cairo_set_source_rgb(cr, 0x50 / 255.0, 0x56 / 255.0, 0x5C / 255.0);
      cairo_fill(cr);
      cairo_rectangle(cr, 0.5, 0.5, c.bounds.width - 1, c.bounds.height - 1);
      cairo_set_source_rgb(cr, 0xB4 / 255.0, 0xB4 / 255.0, 0xB4 / 255.0);
      cairo_set_line_width(cr, 1);
      cairo_stroke(cr);
      cairo_save(cr);
      cairo_rectangle(cr, 4, 2, 52, 46);
      cairo_clip(cr);
      cairo_translate(cr, c.face.x, c.face.y);
      cairo_scale(cr, c.face.width / 64.0, c.face.height / 48.0);
      cairo_set_source_surface(cr, face, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
      cairo_rectangle(cr, 0, 0, 64, 48);
      cairo_fill(cr);
      cairo_restore(cr);
      cairo_set_source_surface(cr, strip, c.strip.x, c.strip.y);
      cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_REPEAT);
      cairo_rectangle(cr, c.strip.x, c.strip.y, c.strip.width, c.strip.height);
      cairo_fill(cr);
      cairo_restore(cr);
    }
    cairo_set_source_rgb(cr, 1, 1, 1);
    for (int i = 0; i < PanelScene::kLabels; ++i) {
      const RectT<LONG> lb = PanelScene::LabelBounds(i);
      cairo_save(cr);
      cairo_rectangle(cr, lb.x, lb.y, lb.width, lb.height);
      cairo_clip(cr);
      const std::string text(m.art->labels[i].begin(), m.art->labels[i].end());
      cairo_move_to(cr, lb.x + 2, lb.y + 2 + 8);
      cairo_show_text(cr, text.c_str());
      cairo_restore(cr);
    }
    cairo_surface_flush(target);
  });
  cairo_destroy(cr);
  cairo_surface_destroy(strip);
  cairo_surface_destroy(face);
  cairo_surface_destroy(skin);
  cairo_surface_destroy(target);
}

void GdiPanel(benchmark::State& state, bool partial) {
  Machine& m = TheMachine();
  RCPtr<LGDIRenderer> renderer(new LGDIRenderer);
  RCPtr<LRenderContextInfo> context;
  renderer->InitRenderContextInfo({0, 0, kWidth, kHeight}, m.gdiWindow, false, context);
  const RectT<LONG> dirty = Dirty(partial);
  TimeFrames(state, partial ? "partial-gdi" : "full-gdi", [&] {
    context->GetUpdateRegion().AddRect({dirty.x, dirty.y, dirty.x + dirty.width, dirty.y + dirty.height});
    renderer->RenderStart(context);
    PanelScene::Draw(*renderer, *m.art, dirty);
    renderer->RenderFinish(context);
    context->GetUpdateRegion().Clear();
  });
  if (!partial && m.seconds.count("full-cairo") && m.seconds["full-cairo"] > 0) {
    state.counters["ratio_to_cairo"] = m.seconds["full-gdi"] / m.seconds["full-cairo"];
    state.counters["goal_ratio"] = 1.5;
  }
}

void GLPanel(benchmark::State& state, bool partial) {
  Machine& m = TheMachine();
  const RectT<LONG> dirty = Dirty(partial);
  {
    Win32Window::PixelHold hold(m.glWindow);
    for (int y = 0; y < hold.store.height; ++y) {
      std::fill_n(hold.store.pixels + static_cast<size_t>(y) * (hold.store.stride / 4), hold.store.width, 0u);
    }
  }
  TimeFrames(state, partial ? "partial-gl" : "full-gl", [&] {
    m.gl->RenderStart(m.glContext);
    PanelScene::Draw(*m.gl, *m.art, dirty);
    // Presented as GDI+'s frame is: the swap reads the frame back into the
    // window's pixels.
    m.gl->RenderFinish(m.glContext);
  });
  // The window shows the frame: a pixel of the dirty rectangle is drawn.
  int width = 0;
  const std::vector<std::uint32_t> shown = Win32Window::ReadPixels(m.glWindow, &width);
  const size_t probe = static_cast<size_t>(dirty.y + 1) * static_cast<size_t>(width) + static_cast<size_t>(dirty.x + 1);
  const bool presented = probe < shown.size() && shown[probe] != 0;
  state.counters["presented"] = presented ? 1 : 0;
  if (!presented) state.SkipWithError("the frame did not reach the window");
  const std::string peer = partial ? "partial-gdi" : "full-gdi";
  const double mine = m.seconds[partial ? "partial-gl" : "full-gl"];
  state.counters["goal_ms"] = partial ? 2 : 5;
  if (m.seconds.count(peer) && m.seconds[peer] > 0) state.counters["ratio_to_gdi"] = mine / m.seconds[peer];
}

void GdiPanelFull(benchmark::State& state) { GdiPanel(state, false); }
void GLPanelFull(benchmark::State& state) { GLPanel(state, false); }
void GdiPanelPartial(benchmark::State& state) { GdiPanel(state, true); }
void GLPanelPartial(benchmark::State& state) { GLPanel(state, true); }

// The 30 labels in font, on the panel's label row.
void DrawLabels(LRenderer& renderer, const RCPtr<LFont>& font) {
  Machine& m = TheMachine();
  for (int i = 0; i < PanelScene::kLabels; ++i) {
    const RectT<LONG> lb = PanelScene::LabelBounds(i);
    renderer.DrawText(m.art->labels[i].c_str(), font, {lb.x + 2, lb.y + 2}, ColorT::FromARGB(0xFFFFFFFF));
  }
}

void GLText(benchmark::State& state, bool warm) {
  Machine& m = TheMachine();
  auto* glyphs = static_cast<LGLGlyphRenderer*>(
      static_cast<LGLRenderer*>(m.gl.Get())->GetFontRenderer()->GetFirstProcessor().Get());
  float size = 9.0f;
  RCPtr<LFont> font = LFont::Create(u"DejaVu Sans", size, 0);
  long frames = 0;
  const std::uint32_t placed = glyphs->GetPlacedGlyphCount();
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      size += 1.0f / 64;  // a font the atlas has not seen
      font = LFont::Create(u"DejaVu Sans", size, 0);
      state.ResumeTiming();
    }
    m.gl->RenderStart(m.glContext);
    DrawLabels(*m.gl, font);
    m.gl->RenderFinish(m.glContext);
    ++frames;
  }
  state.counters["glyphs_per_frame"] =
      frames ? static_cast<double>(glyphs->GetPlacedGlyphCount() - placed) / static_cast<double>(frames) : 0;
}

void GLTextCold(benchmark::State& state) { GLText(state, false); }
void GLTextWarm(benchmark::State& state) {
  // One frame first, so that the warm frames find every glyph.
  Machine& m = TheMachine();
  m.gl->RenderStart(m.glContext);
  DrawLabels(*m.gl, LFont::Create(u"DejaVu Sans", 9.0f, 0));
  m.gl->RenderFinish(m.glContext);
  GLText(state, true);
}

BENCHMARK(CairoPanel)->Name("CairoPanelFull")->Unit(benchmark::kMillisecond);
BENCHMARK(GdiPanelFull)->Unit(benchmark::kMillisecond);
BENCHMARK(GLPanelFull)->Unit(benchmark::kMillisecond);
BENCHMARK(GdiPanelPartial)->Unit(benchmark::kMillisecond);
BENCHMARK(GLPanelPartial)->Unit(benchmark::kMillisecond);
BENCHMARK(GLTextCold)->Unit(benchmark::kMillisecond);
BENCHMARK(GLTextWarm)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
