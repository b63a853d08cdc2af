// The font index scans the fonts folder once per first renderer; the font
// renderer walks every label of a panel each time it is drawn or measured.
//
// Scan: the system's DejaVu folder, read by the index (headers and 'name'
// tables only) against FreeType opening every face for its family and style.
// Labels: about thirty labels of a control panel in two fonts, rasterised
// cold (a fresh glyph processor: every glyph loaded and rendered) and warm (a
// processor that already holds every glyph: none is rasterised, which the
// "rasterised" counter shows).
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <dirent.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "Win32Test.h"

namespace {

using namespace PX;

constexpr char16_t kDejaVuFolder[] = u"/usr/share/fonts/truetype/dejavu";

// Holds every glyph it is given, as the OpenGL glyph atlas does, and counts
// the glyphs that came rasterised.
class CachingProcessor : public LGlyphProcessor {
 public:
  void BeginText(const ConstRCPtr<LFont>& font, std::int32_t) override { m_font = font.Get(); }
  void EndText() override {}
  std::int32_t LookupGlyph(SGlyphRecord& record) override {
    const auto found = m_glyphs.find({m_font, record.character});
    if (found == m_glyphs.end()) {
      return kNeedBox | kNeedBitmap | 0x1;
    }
    record.glyphIndex = found->second.glyphIndex;
    record.box = found->second.box;
    record.advance = found->second.advance;
    return 0;
  }
  void AddGlyph(SGlyphRecord& record) override {
    if (record.bitmap) {
      ++rasterised;
      m_glyphs[{m_font, record.character}] = Cached{record.glyphIndex, record.box, record.advance};
    }
  }
  SGlyphBounds GetBounds() override { return {}; }

  std::int64_t rasterised = 0;

 private:
  struct Cached {
    std::uint32_t glyphIndex;
    SGlyphBox box;
    SGlyphAdvance advance;
  };
  const LFont* m_font = nullptr;
  std::map<std::pair<const LFont*, std::int32_t>, Cached> m_glyphs;
};

const std::vector<std::u16string>& PanelLabels() {
  static const std::vector<std::u16string> labels = {
      u"Tessaro Control Panel", u"Device", u"Connected", u"Streaming", u"Firmware 1.4.2", u"Driver 2.0.17",
      u"Sample rate", u"44100 Hz", u"48000 Hz", u"96000 Hz", u"Buffer size", u"256 samples", u"5.8 ms",
      u"Input latency", u"Output latency", u"Clock source", u"Internal", u"S/PDIF", u"Routing", u"Input 1/2",
      u"Input 3/4", u"Output 1/2", u"Output 3/4", u"Monitor", u"-12.5 dB", u"0.0 dB", u"MIDI In", u"MIDI Out",
      u"Safe mode", u"About",
  };
  return labels;
}

// One pass over the panel: every label in the normal or the bold font.
void DrawPanel(LFontRenderer& renderer, const RCPtr<LGlyphProcessor>& processor, const RCPtr<LFont>& normal,
               const RCPtr<LFont>& bold) {
  const std::vector<std::u16string>& labels = PanelLabels();
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const WString text(labels[i].c_str());
    benchmark::DoNotOptimize(
        renderer.RenderText(text, i % 5 == 0 ? bold : normal, processor, 0, 0, LGlyphProcessor::kDrawFlags));
  }
}

void BM_Scan_FontIndex(benchmark::State& state) {
  Win32Test::SetFontsFolder(kDejaVuFolder);
  for (auto _ : state) {
    LFontFileInfo::ScanFontsFolder();
  }
  state.counters["families"] = static_cast<double>(LFontFileInfo::GetCount());
  LFontFileInfo::Clear();
  Win32Test::SetFontsFolder(u"");
}
BENCHMARK(BM_Scan_FontIndex)->Unit(benchmark::kMicrosecond);

void BM_Scan_FreetypeFaces(benchmark::State& state) {
  FT_Library library = nullptr;
  FT_Init_FreeType(&library);
  const std::string folder = "/usr/share/fonts/truetype/dejavu";
  std::int64_t faces = 0;
  for (auto _ : state) {
    faces = 0;
    DIR* dir = ::opendir(folder.c_str());
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".ttf") != 0) continue;
      FT_Face face = nullptr;
      if (FT_New_Face(library, (folder + "/" + name).c_str(), 0, &face) == 0) {
        benchmark::DoNotOptimize(face->family_name);
        benchmark::DoNotOptimize(face->style_name);
        FT_Done_Face(face);
        ++faces;
      }
    }
    if (dir != nullptr) ::closedir(dir);
  }
  state.counters["files"] = static_cast<double>(faces);
  FT_Done_FreeType(library);
}
BENCHMARK(BM_Scan_FreetypeFaces)->Unit(benchmark::kMicrosecond);

void BM_PanelLabels(benchmark::State& state) {
  const bool warm = state.range(0) != 0;
  Win32Test::SetFontsFolder(kDejaVuFolder);
  RCPtr<CachingProcessor> glyphs(new CachingProcessor);
  RCPtr<LFontRenderer> renderer(new LFreetypeFontRenderer(glyphs, glyphs));
  const RCPtr<LFont> normal = LFont::Create(WString(u"DejaVu Sans"), 9.0f, 0);
  const RCPtr<LFont> bold = LFont::Create(WString(u"DejaVu Sans"), 9.0f, 1);
  std::int64_t rasterised = 0;
  std::int64_t passes = 0;
  for (auto _ : state) {
    RCPtr<CachingProcessor> processor = glyphs;
    if (!warm) {
      state.PauseTiming();
      processor = new CachingProcessor;
      state.ResumeTiming();
    } else if (passes == 0) {
      DrawPanel(*renderer, processor, normal, bold);  // fills the processor before the first timed pass
      processor->rasterised = 0;
    }
    DrawPanel(*renderer, processor, normal, bold);
    rasterised += processor->rasterised;
    processor->rasterised = 0;
    ++passes;
  }
  state.counters["labels"] = static_cast<double>(PanelLabels().size());
  state.counters["rasterised"] = static_cast<double>(rasterised) / static_cast<double>(passes);
  renderer = nullptr;
  Win32Test::SetFontsFolder(u"");
}
BENCHMARK(BM_PanelLabels)->Arg(0)->Arg(1)->ArgName("warm")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
