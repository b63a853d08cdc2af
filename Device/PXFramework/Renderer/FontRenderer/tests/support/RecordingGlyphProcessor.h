// A glyph processor for tests: records every call of a run, accumulates the
// run's bounds as the OpenGL glyph atlas does (the union of each glyph's pen,
// ink top and bottom and whole-pixel advance, starting from the origin), and,
// when caching, answers later lookups of a character from the glyphs added
// before, so that a second run of the same text needs no FreeType glyph.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "Renderer/FontRenderer/GlyphProcessor.h"

namespace PX::FontTest {

class RecordingGlyphProcessor : public LGlyphProcessor {
 public:
  explicit RecordingGlyphProcessor(bool caching = false) : m_caching(caching) {}

  void BeginText(const ConstRCPtr<LFont>& font, std::int32_t flags) override;
  void EndText() override { ++ends; }
  std::int32_t LookupGlyph(SGlyphRecord& record) override;
  void AddGlyph(SGlyphRecord& record) override;
  SGlyphBounds GetBounds() override { return m_bounds; }

  // Every call since the last Clear.
  std::int32_t begins = 0;
  std::int32_t ends = 0;
  std::int32_t lookups = 0;
  std::int32_t flags = 0;
  std::vector<std::int32_t> needs;    // LookupGlyph's answers
  std::vector<SGlyphRecord> added;    // copies of the records given to AddGlyph
  std::int32_t rasterised = 0;        // records that came with a bitmap

  void Clear();

 private:
  bool m_caching;
  std::map<std::int32_t, SGlyphRecord> m_cache;  // by character
  SGlyphBounds m_bounds;
};

}  // namespace PX::FontTest
