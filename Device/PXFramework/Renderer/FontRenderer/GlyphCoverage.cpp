/*
 * Turns a FreeType bitmap into a new one-byte-per-pixel buffer: mode and pitch are checked first,
 * then rows that are already 256-level grey are copied whole and others are converted pixel by
 * pixel.
 */
#include "Renderer/FontRenderer/GlyphCoverage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace PX {

namespace {

// Bits per pixel of the coverage modes.
std::int64_t BitsPerPixel(unsigned char mode) {
  switch (mode) {
    case FT_PIXEL_MODE_MONO: return 1;
    case FT_PIXEL_MODE_GRAY2: return 2;
    case FT_PIXEL_MODE_GRAY4: return 4;
    case FT_PIXEL_MODE_GRAY: return 8;
    case FT_PIXEL_MODE_BGRA: return 32;
    // Zero marks a mode that CopyGlyphCoverage refuses, so the default case of Coverage only sees
    // 8-bit grey.
    default: return 0;
  }
}

// Coverage of pixel x of a source row.
unsigned char Coverage(const unsigned char* row, std::uint32_t x, unsigned char mode, unsigned short grays) {
  switch (mode) {
    case FT_PIXEL_MODE_MONO: return (row[x >> 3] & (0x80 >> (x & 7))) != 0 ? 0xFF : 0;
    // The leftmost pixel sits in the high bits: x = 5 reads byte 1 shifted by 4, and a value of 2
    // becomes 0xAA.
    case FT_PIXEL_MODE_GRAY2: return static_cast<unsigned char>(((row[x >> 2] >> (6 - 2 * (x & 3))) & 0x3) * 0x55);
    case FT_PIXEL_MODE_GRAY4: return static_cast<unsigned char>(((row[x >> 1] >> (4 - 4 * (x & 1))) & 0xF) * 0x11);
    case FT_PIXEL_MODE_BGRA: return row[4 * x + 3];
    default:  // 8-bit grey of `grays` levels
      // With 5 levels, 2 gives 127 and 4 gives 255; larger values are capped so the result cannot
      // wrap.
      return grays == 256 || grays < 2 ? row[x] : static_cast<unsigned char>(std::min<unsigned>(row[x], grays - 1u) * 255u / (grays - 1u));
  }
}

}  // namespace

RCPtr<LPixelBuffer<unsigned char>> CopyGlyphCoverage(const FT_Bitmap& bitmap) {
  const std::int64_t bits = BitsPerPixel(bitmap.pixel_mode);
  const std::int64_t pitch = std::llabs(bitmap.pitch);
  // A mono row of 10 pixels needs 10 bits, so a pitch of 1 byte is refused and 2 passes.
  if (bits == 0 || (bitmap.rows > 0 && (bitmap.buffer == nullptr || pitch * 8 < bits * bitmap.width))) {
    return nullptr;
  }
  const auto width = static_cast<std::int32_t>(bitmap.width);
  const auto rows = static_cast<std::int32_t>(bitmap.rows);
  const bool gray = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY;
  // Grey keeps the source pitch as its stride because the memcpy below writes whole rows, padding
  // included.
  RCPtr<LPixelBuffer<unsigned char>> coverage(
      new LPixelBuffer<unsigned char>(width, rows, gray ? static_cast<std::int32_t>(pitch) : width, nullptr));
  for (std::int32_t y = 0; width > 0 && y < rows; ++y) {
    // Row y from the top: with a negative pitch the top row is stored last.
    const std::int64_t stored = bitmap.pitch >= 0 ? y : rows - 1 - y;
    const unsigned char* row = bitmap.buffer + stored * pitch;
    unsigned char* out = coverage->GetPixelAddress(0, y);
    if (gray && bitmap.num_grays == 256) {
      std::memcpy(out, row, static_cast<std::size_t>(pitch));
      continue;
    }
    for (std::int32_t x = 0; x < width; ++x) {
      out[x] = Coverage(row, static_cast<std::uint32_t>(x), bitmap.pixel_mode, bitmap.num_grays);
    }
  }
  return coverage;
}

}  // namespace PX
