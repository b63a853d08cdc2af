/*
 * Feeds hand-made FreeType bitmaps to CopyGlyphCoverage and checks the pixel buffer that comes
 * back. The first test runs a table of pixel modes and compares size and rows with the expected
 * 8-bit values. The second holds the refusals, where the result must be null, and shows the
 * narrowest row that is still accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Renderer/FontRenderer/GlyphCoverage.h"

namespace PX {
namespace {

struct Case {
  const char* what;
  unsigned char mode;
  unsigned width;
  unsigned rows;
  int pitch;
  unsigned short grays;
  std::vector<unsigned char> bytes;
  std::vector<std::vector<unsigned char>> expected;  // top row first
};

TEST(GlyphCoverage, EveryCoverageModeBecomesEightBitsTopRowFirst) {
  // Low-depth greys are stretched so that the highest level becomes 0xFF. Two-bit 0b00011011 holds
  // 0, 1, 2, 3, and times 0x55 gives 0, 0x55, 0xAA, 0xFF; four-bit levels 0, 15, 8 times 0x11 give
  // 0, 0xFF, 0x88. The 9s are padding or colour bytes that must not reach the result.
  const Case cases[] = {
      {"monochrome, most significant bit first", FT_PIXEL_MODE_MONO, 10, 2, 2, 2,
       {0b10100000, 0b01000000, 0b00000000, 0b11000000},
       {{0xFF, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF}, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}}},
      {"grey levels", FT_PIXEL_MODE_GRAY, 2, 2, 4, 256, {1, 2, 9, 9, 3, 4, 9, 9}, {{1, 2}, {3, 4}}},
      {"grey, bottom row stored first", FT_PIXEL_MODE_GRAY, 2, 2, -2, 256, {3, 4, 1, 2}, {{1, 2}, {3, 4}}},
      {"monochrome, bottom row stored first", FT_PIXEL_MODE_MONO, 2, 2, -1, 2, {0b01000000, 0b10000000},
       {{0xFF, 0}, {0, 0xFF}}},
      {"two-bit grey", FT_PIXEL_MODE_GRAY2, 5, 1, 2, 4, {0b00011011, 0b11000000}, {{0, 0x55, 0xAA, 0xFF, 0xFF}}},
      {"four-bit grey", FT_PIXEL_MODE_GRAY4, 3, 1, 2, 16, {0x0F, 0x80}, {{0, 0xFF, 0x88}}},
      {"colour glyphs give their alpha", FT_PIXEL_MODE_BGRA, 2, 1, 8, 256, {9, 9, 9, 0x40, 9, 9, 9, 0xFF},
       {{0x40, 0xFF}}},
      {"an empty glyph (a space)", FT_PIXEL_MODE_GRAY, 0, 0, 0, 256, {}, {}},
  };
  for (const Case& c : cases) {
    // FT_Bitmap takes a pointer to non-const bytes, so the const case is copied first.
    std::vector<unsigned char> bytes = c.bytes;
    FT_Bitmap bitmap{};
    bitmap.rows = c.rows;
    bitmap.width = c.width;
    bitmap.pitch = c.pitch;
    bitmap.buffer = bytes.empty() ? nullptr : bytes.data();
    bitmap.num_grays = c.grays;
    bitmap.pixel_mode = c.mode;
    const RCPtr<LPixelBuffer<unsigned char>> coverage = CopyGlyphCoverage(bitmap);
    // The empty glyph must also give a buffer, of size 0 x 0, not null.
    ASSERT_TRUE(coverage) << c.what;
    ASSERT_EQ(coverage->GetWidth(), static_cast<std::int32_t>(c.width)) << c.what;
    ASSERT_EQ(coverage->GetHeight(), static_cast<std::int32_t>(c.rows)) << c.what;
    for (std::size_t y = 0; y < c.expected.size(); ++y) {
      const std::vector<unsigned char> row(coverage->GetPixelAddress(0, static_cast<std::int32_t>(y)),
                                           coverage->GetPixelAddress(0, static_cast<std::int32_t>(y)) + c.width);
      EXPECT_EQ(row, c.expected[y]) << c.what << ", row " << y;
    }
  }
}

TEST(GlyphCoverage, SubpixelBitmapsAndTooNarrowRowsGiveNothing) {
  // Two rows of 18 bytes fit well within 64, so the refusals below turn on the mode alone.
  std::vector<unsigned char> bytes(64, 0x80);
  FT_Bitmap bitmap{};
  bitmap.rows = 2;
  bitmap.width = 6;
  bitmap.pitch = 18;
  bitmap.buffer = bytes.data();
  bitmap.num_grays = 256;
  for (unsigned char mode : {FT_PIXEL_MODE_LCD, FT_PIXEL_MODE_LCD_V, FT_PIXEL_MODE_NONE}) {
    bitmap.pixel_mode = mode;
    EXPECT_FALSE(CopyGlyphCoverage(bitmap)) << int(mode);
  }
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY4;  // six pixels need three bytes a row
  bitmap.pitch = 2;
  EXPECT_FALSE(CopyGlyphCoverage(bitmap));
  bitmap.pitch = 3;
  EXPECT_TRUE(CopyGlyphCoverage(bitmap));
}

}  // namespace
}  // namespace PX
