/*
 * Checks how ColorT converts between float components, packed ARGB values and hex text. Packed
 * bytes are scaled to floats and back with rounding and clamping, and the text cases check which
 * components a text of a given length replaces. Unusable text, null included, leaves a colour as
 * it was.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Utilities/Graphics/ColorT.h"

namespace PX {
namespace {

TEST(ColorT, EveryByteSurvivesThePackedRoundTrip) {
  for (std::uint32_t v = 0; v < 256; ++v) {
    // Gives each channel another value: v = 1 packs to 0x01FE0107. Over the loop each of the four
    // channels takes all 256 values, since multiplying by the odd 7 modulo 256 repeats none.
    const std::uint32_t packed = (v << 24) | ((255 - v) << 16) | (v << 8) | ((v * 7) & 0xff);
    EXPECT_EQ(ColorT::FromARGB(packed).GetARGB(), packed) << v;
  }
}

TEST(ColorT, SetARGBMultipliesByTheByteStep) {
  ColorT c;
  c.SetARGB(0x80FF0000);
  // Compared exactly, so the conversion has to multiply by this float; dividing by 255 may differ
  // in the last bit.
  EXPECT_EQ(c.r, 255 * 0.003921569f);
  EXPECT_EQ(c.g, 0.0f);
  EXPECT_EQ(c.b, 0.0f);
  EXPECT_EQ(c.a, 128 * 0.003921569f);
  EXPECT_FLOAT_EQ(c.a, 0.5019608f);
}

TEST(ColorT, GetARGBRoundsHalfAwayAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    ColorT color;
    std::uint32_t expected;
  };
  // First row: 1.2 is held at 255, -0.1 at 0, and 0.5 * 255 = 127.5 rounds up to 0x80. NaN becomes
  // 0.
  const Case cases[] = {
      {{1.2f, -0.1f, 0.5f, 1.0f}, 0xFFFF0080},
      {{0.0f, 0.0f, 0.0f, 0.0f}, 0x00000000},
      {{1e30f, -1e30f, 0.0019f, 0.0021f}, 0x01FF0000},  // 0.4845 -> 0, 0.5355 -> 1
      {{nan, 1.0f, nan, 1.0f}, 0xFF00FF00},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.color.GetARGB(), c.expected) << std::hex << c.expected;
  }
}

// Hex texts: what each does to a colour that starts as 0x11223344.
TEST(ColorT, HexTextSetsTheComponentsItsLengthNames) {
  struct Case {
    const char* text;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"0xFF00FF00", 0xFF00FF00},
      {"0XFF00FF00", 0xFF00FF00},
      {"ff00ff00", 0xFF00FF00},
      {"80", 0x80223344},          // alpha only
      {"0x80", 0x80223344},
      {"A0B0C0", 0x11A0B0C0},      // colour only, alpha kept
      {"0xa0b0c0", 0x11A0B0C0},
      // Texts that are not 2, 6 or 8 hex digits change nothing.
      {"12345", 0x11223344},
      {"0x", 0x11223344},
      {"", 0x11223344},
      {"0x123456789", 0x11223344},
      {"zzzzzz", 0x11223344},
      {"12zz34", 0x11223344},
      {"-1", 0x11223344},
      {"+FF", 0x11223344},
      {" FFFFF", 0x11223344},
      {"0x0xFF", 0x11223344},
      {"FF00FF0 ", 0x11223344},
  };
  for (const Case& c : cases) {
    // Starts anew for each text, so a byte still holding its part of 0x11223344 was not touched.
    ColorT color = ColorT::FromARGB(0x11223344);
    color.SetFromHexString(c.text);
    EXPECT_EQ(color.GetARGB(), c.expected) << '"' << c.text << '"';
  }
  ColorT color = ColorT::FromARGB(0x11223344);
  color.SetFromHexString(nullptr);
  EXPECT_EQ(color.GetARGB(), 0x11223344u);
}

TEST(ColorT, TextConstructorStartsFromTransparentBlack) {
  EXPECT_EQ(ColorT("0xFFB4B4B4"), ColorT::FromARGB(0xFFB4B4B4));
  EXPECT_EQ(ColorT("B4B4B4").GetARGB(), 0x00B4B4B4u);  // six digits: alpha stays 0
  EXPECT_EQ(ColorT("nonsense"), ColorT());
  EXPECT_EQ(ColorT(nullptr), ColorT());
}

}  // namespace
}  // namespace PX
