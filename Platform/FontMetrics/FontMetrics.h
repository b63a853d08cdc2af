// The line metrics of a font face, read in one place so that no renderer of
// the system takes a damaged face's figures.
//
// A face's vertical figures live in three tables that disagree in damaged and
// in some real fonts: OS/2 (usWinAscent, usWinDescent: what the platform's
// own text uses), hhea (ascender, descender) and OS/2 again (sTypoAscender,
// sTypoDescender). Read takes the first set that a real font could have, in
// that order, then the head table's bounding box; a set is refused when a
// figure is negative, both are zero or one lies more than kMaxFigureEms em
// from the baseline. The result is always usable: ascent + descent > 0, and
// each within 16383 units, so that it fits FreeType's 16-bit face fields.
// The GDI+ stand-in lays text out on Read's figures; the FreeType text of
// the control panel keeps FreeType's own (Apply), which Read replaces only
// in a damaged face.
//
//   FT_Face face = ...;
//   const FontMetrics::LineMetrics m = FontMetrics::Read(face);
//   double lineHeight = pixelsPerEm * m.LineSpacing() / m.unitsPerEm;
//
// Threads: pure functions of the face; the caller serialises use of the face
// as FreeType requires.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

namespace FontMetrics {

// Figures further than this from the baseline (in em) are no real font's.
inline constexpr int kMaxFigureEms = 8;

// In font units (design units of the face).
struct LineMetrics {
  int unitsPerEm = 2048;
  int ascent = 0;   // above the baseline, >= 0
  int descent = 0;  // below the baseline, >= 0
  int LineSpacing() const { return ascent + descent; }
};

LineMetrics Read(FT_Face face);

// Leaves FreeType's own face figures (ascender, descender and height, which
// holds the line gap) as FreeType read them, unless no real font could have
// them (a figure negative or beyond kMaxFigureEms em, both zero, a height not
// above zero or a gap beyond kMaxFigureEms em): then makes them those of
// Read, with no gap, so that the size metrics FreeType computes from them
// follow suit.
void Apply(FT_Face face);

}  // namespace FontMetrics
