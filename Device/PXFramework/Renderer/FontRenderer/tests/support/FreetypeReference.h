// FreeType's own answers for one font file at one size, asked directly
// (no cache manager, no index), for checking the font renderer against.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <string>
#include <vector>

namespace PX::FontTest {

class FreetypeReference {
 public:
  // The file's face at points (96 pixels per inch).
  FreetypeReference(const std::string& path, float points, long face = 0);
  ~FreetypeReference();
  FreetypeReference(const FreetypeReference&) = delete;
  FreetypeReference& operator=(const FreetypeReference&) = delete;

  struct Glyph {
    std::uint32_t index;
    FT_BBox box;      // whole pixels, y up
    FT_Vector advance;  // 26.6
    int width;        // of the rendered bitmap
    int rows;
    std::vector<unsigned char> coverage;  // rows x width, 8-bit (rendered in grey)
  };
  Glyph Load(char16_t character);
  // Kerning from one glyph to the next, in whole pixels.
  long Kerning(std::uint32_t left, std::uint32_t right);
  bool HasKerning() const { return FT_HAS_KERNING(m_face); }
  const FT_Size_Metrics& Metrics() const { return m_face->size->metrics; }
  FT_Face Face() const { return m_face; }

 private:
  FT_Library m_library = nullptr;
  FT_Face m_face = nullptr;
};

}  // namespace PX::FontTest
