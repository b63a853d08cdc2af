// The typical panel frame (Support/PanelScene.h) at 640 x 480.
//
//   PanelFull      the whole client area dirty (surfaces remade, as a full
//                  invalidation does), every control drawn, all presented;
//   PanelPartial   one control's rectangle dirty: only what meets it drawn,
//                  under its clip, and only it presented;
//   CairoFull      the same scene drawn with cairo directly (bitmaps scaled
//                  once beforehand, as the renderer's cache does; text with
//                  cairo's own text calls) and copied to the window;
//   CairoPartial   the same under the one rectangle.
//
// Counters: cache_hits (percent of bitmap draws after the first frame that
// found their rendering cached), ratio_to_cairo on the renderer's runs
// (their time over the matching cairo run's, when that ran first).
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Clock.h"
#include "GdiPlusTest.h"
#include "PanelScene.h"
#include "Renderer/Font.h"
#include "Renderer/Gdi/GDIRenderer.h"
#include "Windows.h"

namespace {

using namespace PX;

using PanelScene::Control;
using PanelScene::Controls;
using PanelScene::kControls;
using PanelScene::kHeight;
using PanelScene::kLabels;
using PanelScene::kWidth;
using PanelScene::LabelBounds;
using PanelScene::Meets;

// Process-wide state both sides draw from.
struct Scene {
  Scene() {
    Clock::UseVirtualTime();
    GdiplusStartupInput input;
    // GDI+ must be started before Art is built below, as its bitmaps and fonts need a running
    // library.
    GdiplusStartup(&token, &input, nullptr);
    // WS_POPUP gives a window without caption or border, so its client area is the full kWidth x
    // kHeight.
    window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
    art = new PanelScene::Art;
    skin = art->skin;
    face = art->face;
    strip = art->strip;
    font = art->font;
    labels = art->labels;
  }
  ULONG_PTR token = 0;
  PanelScene::Art* art = nullptr;
  HWND window = nullptr;
  RCPtr<LBitmap> skin, face, strip;
  RCPtr<LFont> font;
  std::vector<std::u16string> labels;
  std::map<std::string, double> seconds;  // per iteration, by run name
};

Scene& TheScene() {
  // Built by whichever run comes first and never deleted, so no bitmap or font is released during
  // static destruction at exit.
  static Scene* scene = new Scene;
  return *scene;
}

// Stores this run's time and, when the peer already has a positive one, sets the counter: 3 ms
// against cairo's 2 ms gives 1.5. count() is asked first because operator[] would insert a zero
// entry. The library may call a benchmark several times while it settles the iteration count; each
// call overwrites the last.
void RecordRatio(benchmark::State& state, const std::string& name, const std::string& peer, double perIteration) {
  Scene& s = TheScene();
  s.seconds[name] = perIteration;
  if (s.seconds.count(peer) && s.seconds[peer] > 0) state.counters["ratio_to_cairo"] = perIteration / s.seconds[peer];
}

void Panel(benchmark::State& state, bool partial) {
  Scene& s = TheScene();
  RCPtr<LGDIRenderer> renderer(new LGDIRenderer);
  RCPtr<LRenderContextInfo> context;
  renderer->InitRenderContextInfo({0, 0, kWidth, kHeight}, s.window, false, context);
  // Cairo() picks the same control by the same index; change both together or the ratio compares
  // different work.
  const RectT<LONG> dirty = partial ? Controls()[23].bounds : RectT<LONG>{0, 0, kWidth, kHeight};
  auto frame = [&] {
    // The region takes edges while dirty holds a size: x 10 with width 60 becomes left 10, right
    // 70.
    context->GetUpdateRegion().AddRect({dirty.x, dirty.y, dirty.x + dirty.width, dirty.y + dirty.height});
    renderer->RenderStart(context);
    PanelScene::Draw(*renderer, *TheScene().art, dirty);
    renderer->RenderFinish(context);
    context->GetUpdateRegion().Clear();
  };
  frame();  // the first frame fills the bitmap cache
  // Reset after the warm-up frame, so that only bitmaps created during the timed frames count as
  // misses.
  GdiPlusTest::ResetCounts();
  // Two bitmap draws per control, its face and its strip. This is a fixed figure, not a measured
  // one, so it has to follow the scene if that changes.
  const long drawsPerFrame = partial ? 2 : 2 * kControls;
  long frames = 0;
  // Timed by hand beside the library's own timing, because RecordRatio needs the seconds per frame
  // inside this function.
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    frame();
    ++frames;
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long draws = drawsPerFrame * frames;
  // With 200 draws and 4 bitmaps created this gives 98; without frames it stays 0 rather than
  // dividing by zero.
  state.counters["cache_hits"] = draws ? 100.0 * (draws - GdiPlusTest::CachedBitmapsCreated()) / draws : 0;
  RecordRatio(state, partial ? "PanelPartial" : "PanelFull", partial ? "CairoPartial" : "CairoFull",
              frames ? elapsed / frames : 0);
}

void PanelFull(benchmark::State& state) { Panel(state, false); }
void PanelPartial(benchmark::State& state) { Panel(state, true); }

// The same scene with cairo: the skin parts scaled once at their drawn sizes.
void Cairo(benchmark::State& state, bool partial) {
  Scene& s = TheScene();
  // Renders one bitmap region into a new w x h surface, tiled or stretched. The caller owns the
  // result and destroys it.
  auto part = [&](const RCPtr<LBitmap>& bitmap, int w, int h, bool tile) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(out);
    const RectT<LONG>& reg = bitmap->GetRegion();
    cairo_surface_t* src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, reg.width, reg.height);
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(src));
    for (int y = 0; y < reg.height; ++y)
      for (int x = 0; x < reg.width; ++x) {
        ARGB c = 0;
        GdipBitmapGetPixel(bitmap->GetHandle(), reg.x + x, reg.y + y, &c);
        // The stride is in bytes and may exceed the row's width, hence the division by 4 to step
        // in 32-bit pixels.
        data[y * (cairo_image_surface_get_stride(src) / 4) + x] = c;
      }
    // Cairo has to be told that the pixels were written directly, not through its own calls.
    cairo_surface_mark_dirty(src);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(src);
    cairo_pattern_set_filter(p, CAIRO_FILTER_NEAREST);
    if (tile) {
      cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    } else {
      cairo_matrix_t m;
      // A pattern matrix maps from destination to source, so the scale is source over destination:
      // 24 pixels stretched to 48 need 0.5.
      cairo_matrix_init_scale(&m, static_cast<double>(reg.width) / w, static_cast<double>(reg.height) / h);
      cairo_pattern_set_matrix(p, &m);
    }
    cairo_set_source(cr, p);
    cairo_paint(cr);
    cairo_pattern_destroy(p);
    cairo_destroy(cr);
    cairo_surface_destroy(src);
    return out;
  };
  cairo_surface_t* face = part(s.face, 48, 32, false);
  cairo_surface_t* strip = part(s.strip, 52, 8, true);
  // Kept across frames, like a back buffer; a partial frame redraws only the dirty rectangle in
  // it.
  cairo_surface_t* back = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  const RectT<LONG> dirty = partial ? Controls()[23].bounds : RectT<LONG>{0, 0, kWidth, kHeight};
  // Splits 0xAARRGGBB into cairo's 0 to 1 channels: 0xFF303438 has red 48 / 255 and alpha 1.
  auto rgba = [](cairo_t* cr, std::uint32_t c) {
    cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                          (c >> 24) / 255.0);
  };
  auto frame = [&] {
    cairo_t* cr = cairo_create(back);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, dirty.x, dirty.y, dirty.width, dirty.height);
    cairo_clip(cr);
    rgba(cr, 0xFF303438);
    cairo_paint(cr);
    for (const Control& c : Controls()) {
      if (!Meets(c.bounds, dirty)) continue;
      // cairo_clip can only shrink the clip, so each control needs a save and restore to get back
      // to the dirty rectangle.
      cairo_save(cr);
      cairo_rectangle(cr, c.bounds.x, c.bounds.y, c.bounds.width, c.bounds.height);
      cairo_clip(cr);
      // The clip above is in client coordinates; from here on everything is relative to the
      // control's corner.
      cairo_translate(cr, c.bounds.x, c.bounds.y);
      rgba(cr, 0xFF50565C);
      cairo_rectangle(cr, 0, 0, c.bounds.width, c.bounds.height);
      cairo_fill(cr);
      rgba(cr, 0xFFB4B4B4);
      cairo_set_line_width(cr, 1);
      // The half-pixel offset centres the line on pixel centres, so the left edge covers exactly 0
      // to 1.
      cairo_rectangle(cr, 0.5, 0.5, c.bounds.width, c.bounds.height);
      cairo_stroke(cr);
      // The inner clip is for the face alone and must be gone before the strip is drawn.
      cairo_save(cr);
      cairo_rectangle(cr, 4, 2, 52, 46);
      cairo_clip(cr);
      cairo_set_source_surface(cr, face, c.face.x, c.face.y);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_set_source_surface(cr, strip, c.strip.x, c.strip.y);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // 8 points at 96 dpi, about 10.67 pixels.
    cairo_set_font_size(cr, 8 * 96.0 / 72.0);
    for (int i = 0; i < kLabels; ++i) {
      const RectT<LONG> lb = LabelBounds(i);
      if (!Meets(lb, dirty)) continue;
      cairo_save(cr);
      cairo_rectangle(cr, lb.x, lb.y, lb.width, lb.height);
      cairo_clip(cr);
      rgba(cr, 0xFFFFFFFF);
      // Cairo places text by its baseline, here 12 pixels below the label's top.
      cairo_move_to(cr, lb.x + 2, lb.y + 12);
      // Narrows each UTF-16 unit to one char, which is right for ASCII labels only.
      const std::string text(s.labels[i].begin(), s.labels[i].end());
      cairo_show_text(cr, text.c_str());
      cairo_restore(cr);
    }
    cairo_destroy(cr);
    // Present the dirty rectangle to the window.
    Win32Window::PixelHold hold(s.window);
    // Cairo neither copies nor owns these pixels, so target must be destroyed while hold is still
    // alive.
    cairo_surface_t* target = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(hold.store.pixels), CAIRO_FORMAT_ARGB32, hold.store.width,
        hold.store.height, hold.store.stride);
    cairo_t* present = cairo_create(target);
    cairo_rectangle(present, dirty.x, dirty.y, dirty.width, dirty.height);
    cairo_clip(present);
    cairo_set_source_surface(present, back, 0, 0);
    cairo_paint(present);
    cairo_destroy(present);
    cairo_surface_destroy(target);
  };
  // One untimed frame, as in Panel, keeps first-use costs such as font lookup out of the figures.
  frame();
  long frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    frame();
    ++frames;
  }
  // The names must match the peers Panel passes to RecordRatio; a 0 there counts as no result.
  TheScene().seconds[partial ? "CairoPartial" : "CairoFull"] =
      frames ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / frames : 0;
  cairo_surface_destroy(back);
  cairo_surface_destroy(face);
  cairo_surface_destroy(strip);
}

void CairoFull(benchmark::State& state) { Cairo(state, false); }
void CairoPartial(benchmark::State& state) { Cairo(state, true); }

// Benchmarks run in the order registered, so each cairo run precedes the renderer run that looks
// up its time. Filtering the cairo run out leaves ratio_to_cairo unset.
BENCHMARK(CairoFull)->Unit(benchmark::kMillisecond);
BENCHMARK(PanelFull)->Unit(benchmark::kMillisecond);
BENCHMARK(CairoPartial)->Unit(benchmark::kMillisecond);
BENCHMARK(PanelPartial)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
