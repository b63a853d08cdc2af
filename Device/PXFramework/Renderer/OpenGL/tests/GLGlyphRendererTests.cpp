// The glyph atlas: shelf packing, growth, oversized glyphs, and the warm
// paths of text drawn and measured through the OpenGL renderer.
#include <gtest/gtest.h>

#include <vector>

#include "GLFixture.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"

namespace PX {
namespace {

using LCachedFont = LGLGlyphRenderer::LCachedFont;

// A glyph picture of width x height bytes, all ink.
std::vector<unsigned char> Ink(int width, int height) { return std::vector<unsigned char>(width * height, 0xFF); }

TEST(GLGlyphAtlas, ShelvesFillLeftToRightAndTheAtlasGrowsToPowersOfTwo) {
  RCPtr<LCachedFont> atlas(new LCachedFont(RCPtr<LFont>(new LFont(u"DejaVu Sans", 9, 0))));
  EXPECT_EQ(atlas->GetAtlasHeight(), 16);  // the point size, to a power of two
  EXPECT_TRUE(atlas->IsDirty());

  struct Step {
    int width;
    int height;
    bool placed;
    int x;
    int y;
    int atlasHeight;
  } steps[] = {
      {300, 10, true, 1, 1, 16},    // on the first shelf
      {300, 10, true, 1, 13, 64},   // no room beside it: the next shelf, the atlas grows
      {0, 0, true, 303, 13, 64},    // a space takes its two border pixels
      {511, 4, false, 0, 0, 64},    // wider than the atlas with its border: not placed
      {510, 4, true, 1, 25, 64},    // exactly the atlas's width with its border
  };
  for (const Step& s : steps) {
    SCachedGlyph glyph;
    const std::vector<unsigned char> ink = Ink(s.width, s.height);
    EXPECT_EQ(atlas->Place(glyph, ink.data(), s.width, s.height, s.width), s.placed) << s.width;
    EXPECT_EQ(glyph.inAtlas, s.placed);
    if (s.placed) {
      EXPECT_EQ(glyph.atlasX, s.x) << s.width;
      EXPECT_EQ(glyph.atlasY, s.y) << s.width;
    }
    EXPECT_EQ(atlas->GetAtlasHeight(), s.atlasHeight) << s.width;
  }
  // The pictures landed inside their borders.
  const RCPtr<LPixelBuffer<unsigned char>>& pixels = atlas->GetPixels();
  EXPECT_EQ(*pixels->GetPixelAddress(1, 1), 0xFF);
  EXPECT_EQ(*pixels->GetPixelAddress(0, 1), 0);
  EXPECT_EQ(*pixels->GetPixelAddress(301, 1), 0);
  EXPECT_EQ(*pixels->GetPixelAddress(510, 25), 0xFF);
  EXPECT_EQ(*pixels->GetPixelAddress(511, 25), 0);
}

TEST(GLGlyphAtlas, AnAtlasNeverGrowsBeyondTheLargestTexture) {
  RCPtr<LCachedFont> atlas(new LCachedFont(RCPtr<LFont>(new LFont(u"DejaVu Sans", 9, 0))));
  const std::vector<unsigned char> ink = Ink(300, 1000);
  int placed = 0;
  for (int i = 0; i < 40; ++i) {
    SCachedGlyph glyph;
    placed += atlas->Place(glyph, ink.data(), 300, 1000, 300) ? 1 : 0;
  }
  EXPECT_LT(placed, 40);
  EXPECT_LE(atlas->GetAtlasHeight(), LGLTexture::kMaxTextureSize);
}

class GLGlyphs : public GLTesting::GLRendererTest {
 protected:
  LGLGlyphRenderer& Glyphs() {
    return *static_cast<LGLGlyphRenderer*>(renderer_->GetFontRenderer()->GetFirstProcessor().Get());
  }
  void Draw(const char16_t* text, const RCPtr<LFont>& font) {
    Paint([&] { renderer_->DrawText(text, font, {2, 2}, ColorT::FromARGB(0xFFFFFFFF)); });
  }
};

TEST_F(GLGlyphs, WarmTextRasterisesNothingAndMeasuringUploadsOnlyWhenNextDrawn) {
  RCPtr<LFont> font = LFont::Create(u"DejaVu Sans", 10, 0);
  Draw(u"Gain", font);
  const std::uint32_t cold = Glyphs().GetPlacedGlyphCount();
  EXPECT_EQ(cold, 4u);
  Draw(u"Gain", font);
  renderer_->MeasureText(u"Gain", font);
  EXPECT_EQ(Glyphs().GetPlacedGlyphCount(), cold);  // warm: nothing rasterised

  // Measuring new glyphs fills the atlas without uploading it.
  Glyphs().BeginText(font, 0);
  RCPtr<LCachedFont> atlas = Glyphs().GetCurrentFont();
  Glyphs().EndText();
  const std::uint32_t uploads = atlas->GetUploadCount();
  renderer_->MeasureText(u"Level", font);
  EXPECT_EQ(Glyphs().GetPlacedGlyphCount(), cold + 4);  // L, e, v, l (e is new, n and a were there)
  EXPECT_TRUE(atlas->IsDirty());
  EXPECT_EQ(atlas->GetUploadCount(), uploads);
  Draw(u"Level", font);  // one upload, at the start of the run
  EXPECT_EQ(atlas->GetUploadCount(), uploads + 1);
  EXPECT_FALSE(atlas->IsDirty());
}

TEST_F(GLGlyphs, ASeventeenthFontEvictsTheLeastRecentlyUsed) {
  std::vector<RCPtr<LFont>> fonts;
  for (int i = 0; i < 17; ++i) fonts.push_back(LFont::Create(u"DejaVu Sans", 8.0f + i, 0));
  for (const RCPtr<LFont>& font : fonts) renderer_->MeasureText(u"A", font);
  const std::uint32_t placed = Glyphs().GetPlacedGlyphCount();
  EXPECT_EQ(placed, 17u);
  renderer_->MeasureText(u"A", fonts[16]);  // still cached
  EXPECT_EQ(Glyphs().GetPlacedGlyphCount(), placed);
  renderer_->MeasureText(u"A", fonts[0]);  // evicted by the seventeenth
  EXPECT_EQ(Glyphs().GetPlacedGlyphCount(), placed + 1);
}

TEST_F(GLGlyphs, AnAtlasEvictedWhileNoGLContextIsCurrentIsDeletedInTheNextFrame) {
  std::vector<RCPtr<LFont>> fonts;
  for (int i = 0; i < 17; ++i) fonts.push_back(LFont::Create(u"DejaVu Sans", 8.0f + i, 0));
  for (int i = 0; i < 16; ++i) Draw(u"A", fonts[i]);
  auto textures = [&] { return WglTest::CountGLObjects(renderer_->GetGLContext()).textures; };
  EXPECT_EQ(textures(), 16);
  ASSERT_EQ(wglGetCurrentContext(), nullptr);
  renderer_->MeasureText(u"A", fonts[16]);  // evicts the first atlas outside a frame
  EXPECT_EQ(textures(), 16);
  Paint([] {});
  EXPECT_EQ(textures(), 15);
}

TEST_F(GLGlyphs, BoundsOfInkAboveTheBaselineStillReachTheBaseline) {
  RCPtr<LFont> font = LFont::Create(u"DejaVu Sans", 12, 0);
  renderer_->GetFontRenderer()->RenderText(u"''", font, renderer_->GetFontRenderer()->GetFirstProcessor(), 0, 0,
                                           LGlyphProcessor::kMeasureFlags);
  const SGlyphBounds bounds = Glyphs().GetBounds();
  EXPECT_LT(bounds.top, -5);
  EXPECT_GE(bounds.bottom, 0);
  EXPECT_LE(bounds.left, 0);
}

TEST_F(GLGlyphs, WithoutARunTheProcessorSkipsEveryGlyph) {
  SGlyphRecord record;
  record.character = u'A';
  EXPECT_EQ(Glyphs().LookupGlyph(record), 0);
  Glyphs().AddGlyph(record);  // nothing happens
  EXPECT_EQ(Glyphs().GetPlacedGlyphCount(), 0u);
}

}  // namespace
}  // namespace PX
