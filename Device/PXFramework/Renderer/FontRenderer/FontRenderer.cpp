/*
 * Measures a text by running it through the subclass's RenderText with the second processor, then
 * widening the bounds that run left there to the font's line box. The bounds must be read before
 * another run resets them.
 */
#include "Renderer/FontRenderer/FontRenderer.h"

#include <algorithm>

namespace PX {

LFontRenderer::LFontRenderer(const RCPtr<LGlyphProcessor>& first, const RCPtr<LGlyphProcessor>& second)
    : m_first(first), m_second(second) {}

LFontRenderer::~LFontRenderer() = default;

RectT<float> LFontRenderer::MeasureText(const WString& text, const RCPtr<LFont>& font) {
  if (!font) {
    return RectT<float>();
  }
  const std::int32_t consumed = RenderText(text, font, m_second, 0, 0, LGlyphProcessor::kMeasureFlags);
  if (consumed == 0 && !text.IsEmpty()) {
    // Nothing ran: the processor's bounds are still those of an earlier text.
    return RectT<float>();
  }
  const SGlyphBounds bounds = GetBounds();
  const float ascent = static_cast<float>(font->GetAscent());
  const float descent = static_cast<float>(font->GetDescent());
  // Ascent is negative, so the smaller value is the higher edge: ink top -7 with ascent -12 gives
  // -12.
  const float top = std::min(bounds.top, ascent);
  return RectT<float>(bounds.left, top, bounds.right + 1.0f - bounds.left, std::max(bounds.bottom, descent) - top);
}

SGlyphBounds LFontRenderer::GetBounds() { return m_second ? m_second->GetBounds() : SGlyphBounds(); }

}  // namespace PX
