// A rendered FreeType glyph bitmap as 8-bit coverage, top row first: 0 is
// no ink, 0xFF full ink, whatever the bitmap's pixel mode.
//
// Monochrome bits become 0 or 0xFF (stride = width); 8-bit grey is copied
// (stride = the bitmap's pitch); 2- and 4-bit grey are scaled to 0..0xFF;
// colour (BGRA) glyphs give their alpha. Bitmaps stored bottom row first
// (a negative pitch) come out top row first. Sub-pixel (LCD) bitmaps are not
// coverage: they give null, as does a bitmap whose pitch is too small for
// its width.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include "Utilities/Graphics/PixelBuffer.h"

namespace PX {

RCPtr<LPixelBuffer<unsigned char>> CopyGlyphCoverage(const FT_Bitmap& bitmap);

}  // namespace PX
