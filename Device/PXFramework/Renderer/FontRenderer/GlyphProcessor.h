// The receiver of the glyphs of a text run: the font renderer walks a text
// character by character and hands each glyph to a glyph processor, which
// caches, draws and measures it (the OpenGL renderer's glyph atlas is one).
//
// One run, as LFontRenderer::RenderText makes it:
//
//   processor->BeginText(font, flags);
//   for each character:
//     need = processor->LookupGlyph(record);   // 0: cached, record completed
//     ... the font renderer fills what need asks for ...
//     processor->AddGlyph(record);
//   processor->EndText();
//   processor->GetBounds();                    // what the run covered
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Renderer/Font.h"
#include "Utilities/Graphics/PixelBuffer.h"

namespace PX {

// Ink box of a glyph in whole pixels relative to the pen on the baseline;
// top is negative above the baseline.
struct SGlyphBox {
  std::int16_t left = 0;
  std::int16_t top = 0;
  std::int16_t right = 0;
  std::int16_t bottom = 0;
};

// Pen movement after a glyph, in 26.6 fixed point (1/64 pixel).
struct SGlyphAdvance {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One glyph of a text run.
struct SGlyphRecord {
  std::int32_t position = 0;   // characters consumed when the record was last completed
  std::int32_t character = 0;  // of the text: a code point (a surrogate pair joined), or a lone UTF-16 unit
  float penX = 0.0f;           // pen in pixels relative to the text origin on the baseline
  float penY = 0.0f;
  SGlyphBox box;
  SGlyphAdvance advance;
  std::uint32_t glyphIndex = 0;  // in the font; 0 when none
  RCPtr<LPixelBuffer<unsigned char>> bitmap;  // 8-bit coverage, box-sized; null when not rendered
};

// A size in whole pixels.
struct SGlyphSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Bounds of a text run relative to its origin on the baseline.
struct SGlyphBounds {
  float left = 0.0f;
  float top = 0.0f;
  float right = 0.0f;
  float bottom = 0.0f;
};

class LGlyphProcessor : public virtual LRefCountedObject {
 public:
  // What LookupGlyph asks of the font renderer.
  static constexpr std::int32_t kNeedBox = 0x2;
  static constexpr std::int32_t kNeedBitmap = 0x4;

  // Flags of a run.
  static constexpr std::int32_t kAccumulateBounds = 0x2;
  static constexpr std::int32_t kKeepTextureCurrent = 0x4;
  static constexpr std::int32_t kDraw = 0x8;
  static constexpr std::int32_t kMeasureFlags = 0x1 | kAccumulateBounds;
  static constexpr std::int32_t kDrawFlags = 0x1 | kAccumulateBounds | kKeepTextureCurrent | kDraw;

  // Starts a run in font; resets the bounds.
  virtual void BeginText(const ConstRCPtr<LFont>& font, std::int32_t flags) = 0;
  virtual void EndText() = 0;
  // 0 when the processor holds the record's character already and has filled
  // its glyph index, box and advance; otherwise the kNeed bits it wants.
  virtual std::int32_t LookupGlyph(SGlyphRecord& record) = 0;
  virtual void AddGlyph(SGlyphRecord& record) = 0;
  virtual SGlyphBounds GetBounds() = 0;
  // The largest coverage the processor can hold. A glyph whose ink box is
  // larger is not rasterised: it comes with its box and advance and without
  // a bitmap, so that a damaged or huge font costs no more than what can be
  // shown.
  virtual SGlyphSize GetMaxGlyphSize() { return {kMaxGlyphSide, kMaxGlyphSide}; }

  // Sides beyond this are not rasterised for any processor (a 1000-point
  // glyph of a real font is well within it).
  static constexpr std::int32_t kMaxGlyphSide = 4096;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGlyphProcessor, "class PX::LGlyphProcessor");
