// The text engine behind a renderer's font metrics, measuring and drawing:
// it resolves a font to a font file, measures it, and walks a text glyph by
// glyph, handing each glyph to a glyph processor (GlyphProcessor.h).
//
// A font renderer holds two glyph processors, given at construction (one
// object twice in the OpenGL renderer); measuring and bounds use the second.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Renderer/Font.h"
#include "Renderer/FontRenderer/GlyphProcessor.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LFontRenderer : public virtual LRefCountedObject {
 public:
  LFontRenderer(const RCPtr<LGlyphProcessor>& first, const RCPtr<LGlyphProcessor>& second);
  ~LFontRenderer() override;

  // The box of text in font relative to its origin on the baseline: its ink
  // and advances, and at least the font's ascent and descent (x, y, width,
  // height). A text that cannot be measured (the font's size or file cannot
  // be had) is (0, 0, 0, 0).
  virtual RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font);
  // Line height, ascent (negative) and descent in pixels; 0, or E_FAIL with
  // the outputs untouched.
  virtual PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                                  std::int32_t& descent) = 0;
  // Hands the glyphs of text to processor in one run with flags, records
  // counting characters from start. limit > 0 stops before the first glyph
  // whose ink would end right of limit pixels. Returns the characters
  // consumed: the text's length, 0 for an empty text and when nothing could
  // be drawn (the processor is then not called).
  virtual std::int32_t RenderText(const WString& text, const RCPtr<LFont>& font,
                                  const RCPtr<LGlyphProcessor>& processor, std::int32_t start, std::int32_t limit,
                                  std::int32_t flags) = 0;
  // The second processor's bounds, or all zero without one.
  virtual SGlyphBounds GetBounds();

  const RCPtr<LGlyphProcessor>& GetFirstProcessor() const { return m_first; }

 private:
  RCPtr<LGlyphProcessor> m_first;
  RCPtr<LGlyphProcessor> m_second;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LFontRenderer, "class PX::LFontRenderer");
