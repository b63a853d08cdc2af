/*
 * Logs what the renderer asks for and hands over, and grows the run's bounds glyph by glyph.
 * BeginText resets the bounds, LookupGlyph decides what must be supplied, and AddGlyph stores the
 * record and, when caching, makes later lookups answerable.
 */
#include "RecordingGlyphProcessor.h"

#include <algorithm>

namespace PX::FontTest {

void RecordingGlyphProcessor::BeginText(const ConstRCPtr<LFont>&, std::int32_t runFlags) {
  ++begins;
  flags = runFlags;
  m_bounds = SGlyphBounds();
}

std::int32_t RecordingGlyphProcessor::LookupGlyph(SGlyphRecord& record) {
  ++lookups;
  std::int32_t need = kNeedBox | kNeedBitmap | 0x1;
  if (m_caching) {
    const auto found = m_cache.find(record.character);
    if (found != m_cache.end()) {
      record.glyphIndex = found->second.glyphIndex;
      record.box = found->second.box;
      record.advance = found->second.advance;
      need = 0;
    }
  }
  needs.push_back(need);
  return need;
}

void RecordingGlyphProcessor::AddGlyph(SGlyphRecord& record) {
  added.push_back(record);
  if (record.bitmap) {
    ++rasterised;
  }
  if (m_caching) {
    // The key is the character alone, and emplace keeps the first record stored for it.
    m_cache.emplace(record.character, record);
  }
  const float left = record.penX;
  const float top = record.penY + record.box.top;
  // The advance is 26.6, so 640 >> 6 gives 10 whole pixels.
  const float right = left + static_cast<float>(record.advance.x >> 6);
  const float bottom = top + static_cast<float>(record.box.bottom - record.box.top);
  m_bounds = SGlyphBounds{std::min(m_bounds.left, left), std::min(m_bounds.top, top), std::max(m_bounds.right, right),
                          std::max(m_bounds.bottom, bottom)};
}

// The cache survives, so a second run can be counted from zero while its lookups still hit.
void RecordingGlyphProcessor::Clear() {
  begins = ends = lookups = flags = rasterised = 0;
  needs.clear();
  added.clear();
}

}  // namespace PX::FontTest
