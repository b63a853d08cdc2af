// The font renderer over FreeType: faces and sizes come from FreeType's cache
// manager (at most 8 faces, 16 sizes and 4 MiB), faces are found through the
// system font index (FontFileInfo.h), and glyphs are loaded, measured and
// rasterised one character at a time.
//
//   PX::RCPtr<PX::LGlyphProcessor> glyphs = ...;    // the OpenGL glyph atlas
//   PX::RCPtr<PX::LFontRenderer> text(new PX::LFreetypeFontRenderer(glyphs, glyphs));
//   PX::RectT<float> box = text->MeasureText(u"Gain", PX::LFont::Create(u"DejaVu Sans", 9, 0));
//
// The FreeType library, the cache manager and the font index are shared by
// every renderer of the process: the first renderer scans the fonts folder
// and starts FreeType, the last one to go stops it and empties the index, so
// several windows may each own a renderer.
//
// Sizes are points at 96 pixels per inch. A font size that is not a number,
// not above 1/64 point or above kMaxPointSize cannot be looked up: metrics
// fail and nothing is rendered. Glyphs render in grey levels from 8 points
// up, monochrome below. Characters the face has no glyph for, and glyphs that
// fail to load or render, are skipped.
//
// Threads: user-interface thread only; the shared FreeType state is unlocked.
#pragma once

#include "Renderer/FontRenderer/FontRenderer.h"

namespace PX {

class LFreetypeFontRenderer : public LFontRenderer {
 public:
  // Largest size rendered, in points (1333 pixels).
  static constexpr float kMaxPointSize = LFont::kMaxPointSize;

  LFreetypeFontRenderer(const RCPtr<LGlyphProcessor>& first, const RCPtr<LGlyphProcessor>& second);
  ~LFreetypeFontRenderer() override;

  PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                          std::int32_t& descent) override;
  std::int32_t RenderText(const WString& text, const RCPtr<LFont>& font, const RCPtr<LGlyphProcessor>& processor,
                          std::int32_t start, std::int32_t limit, std::int32_t flags) override;

  // Renderers alive in the process (users of the shared FreeType state).
  static std::int32_t GetInstanceCount();
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LFreetypeFontRenderer, "class PX::LFreetypeFontRenderer");
