/*
 * Checks that GetSystemFont turns the icon title font into a face name, a size in points and style
 * bits, and that a failed query leaves empty results. The faked settings outlive a test, so each
 * test puts back what it changed.
 */
#include <gtest/gtest.h>

#include "Application/SystemFont.h"
#include "Win32Test.h"

namespace PX {
namespace {

TEST(SystemFont, IsTheIconTitleFontInPointsWithItsStyleBits) {
  WString face;
  float size = -1;
  std::int32_t style = -1;
  ASSERT_EQ(GetSystemFont(face, size, style), S_OK);
  EXPECT_EQ(face, WString(u"DejaVu Sans"));
  EXPECT_EQ(size, 9.0f);
  EXPECT_EQ(style, 0);

  LOGFONTW heavy{};
  heavy.lfHeight = 16;  // a positive height counts the same
  heavy.lfWeight = 800;
  heavy.lfItalic = 1;
  heavy.lfStrikeOut = 1;
  std::u16string(u"Heavy").copy(heavy.lfFaceName, 5);
  Win32Test::SetIconTitleFont(&heavy);
  ASSERT_EQ(GetSystemFont(face, size, style), S_OK);
  EXPECT_EQ(face, WString(u"Heavy"));
  // At 96 dpi, 16 pixels are 16 * 72 / 96 = 12 points.
  EXPECT_EQ(size, 12.0f);
  // Bold, italic and strikeout; underline stays out.
  EXPECT_EQ(style, 1 | 2 | 8);
  Win32Test::SetIconTitleFont(nullptr);
}

TEST(SystemFont, AFailedQueryEmptiesTheResults) {
  Win32Test::FailSystemParameters(true);
  WString face(u"left over");
  float size = 5;
  std::int32_t style = 3;
  EXPECT_EQ(GetSystemFont(face, size, style), E_FAIL);
  Win32Test::FailSystemParameters(false);
  EXPECT_TRUE(face.IsEmpty());
  EXPECT_EQ(size, 0.0f);
  EXPECT_EQ(style, 0);
}

}  // namespace
}  // namespace PX
