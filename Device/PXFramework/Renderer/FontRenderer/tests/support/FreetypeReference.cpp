/*
 * Wraps one FreeType library and one face, opened and sized in the constructor and released in
 * reverse order by the destructor. Load and Kerning then query that face directly, and both depend
 * on the size set there.
 */
#include "FreetypeReference.h"

#include FT_GLYPH_H

#include <stdexcept>

namespace PX::FontTest {

FreetypeReference::FreetypeReference(const std::string& path, float points, long face) {
  // Sizes are in 26.6 units: 12 points become 768, which at 96 pixels per inch is 16 pixels per
  // em.
  if (FT_Init_FreeType(&m_library) != 0 || FT_New_Face(m_library, path.c_str(), face, &m_face) != 0 ||
      FT_Set_Char_Size(m_face, 0, static_cast<FT_F26Dot6>(points * 64.0f), 96, 96) != 0) {
    throw std::runtime_error("FreeType cannot open " + path);
  }
}

FreetypeReference::~FreetypeReference() {
  if (m_face != nullptr) FT_Done_Face(m_face);
  if (m_library != nullptr) FT_Done_FreeType(m_library);
}

FreetypeReference::Glyph FreetypeReference::Load(char16_t character) {
  Glyph glyph{};
  glyph.index = FT_Get_Char_Index(m_face, character);
  // Index 0 is FreeType's missing glyph; the box, advance and coverage then stay empty.
  if (glyph.index == 0 || FT_Load_Glyph(m_face, glyph.index, FT_LOAD_DEFAULT) != 0) {
    return glyph;
  }
  FT_Glyph copy = nullptr;
  FT_Get_Glyph(m_face->glyph, &copy);
  // The box is taken before FT_Render_Glyph turns the slot's outline into a bitmap.
  FT_Glyph_Get_CBox(copy, FT_GLYPH_BBOX_PIXELS, &glyph.box);
  FT_Done_Glyph(copy);
  glyph.advance = m_face->glyph->advance;
  FT_Render_Glyph(m_face->glyph, FT_RENDER_MODE_NORMAL);
  const FT_Bitmap& bitmap = m_face->glyph->bitmap;
  glyph.width = static_cast<int>(bitmap.width);
  glyph.rows = static_cast<int>(bitmap.rows);
  for (unsigned y = 0; y < bitmap.rows; ++y) {
    const unsigned char* row = bitmap.buffer + static_cast<long>(y) * bitmap.pitch;
    glyph.coverage.insert(glyph.coverage.end(), row, row + bitmap.width);
  }
  return glyph;
}

long FreetypeReference::Kerning(std::uint32_t left, std::uint32_t right) {
  FT_Vector kerning{};
  FT_Get_Kerning(m_face, left, right, FT_KERNING_DEFAULT, &kerning);
  return kerning.x / 64;
}

}  // namespace PX::FontTest
