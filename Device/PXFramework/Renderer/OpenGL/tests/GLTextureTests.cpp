// Texture sizes, alpha masks and uploads.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <vector>

#include "GLFixture.h"
#include "Renderer/OpenGL/GLTexture.h"

namespace PX {
namespace {

TEST(GLTextureSizes, SidesArePowersOfTwoUpToTheLargestTexture) {
  const struct {
    std::int32_t size;
    std::int32_t side;
  } cases[] = {{0, 0}, {-3, 0}, {1, 1}, {2, 2}, {3, 4}, {30, 32}, {100, 128}, {16384, 16384}, {16385, 16384},
               {20000, 16384}};
  for (const auto& c : cases) EXPECT_EQ(TextureSide(c.size), c.side) << c.size;
}

TEST(GLAlphaMask, BlackIsOpaqueWhiteTransparentAndOnlyZeroEmpty) {
  const struct {
    std::uint32_t argb;
    unsigned char alpha;
  } cases[] = {
      {0x00000000, 0},    // the only empty value
      {0xFF000000, 255},  // opaque black
      {0xFFFFFFFF, 0},    // opaque white
      {0x00000001, 255},  // a blue of 1: luminance 0.11 truncates to 0
      {0x00FF0000, 179},  // red: 255 - 76
      {0x80808080, 128},  // grey: 255 - 127 (128 x 1.0 falls just short)
  };
  std::vector<std::uint32_t> pixels;
  for (const auto& c : cases) pixels.push_back(c.argb);
  const SGLImage source = SGLImage::Borrow(reinterpret_cast<unsigned char*>(pixels.data()), 4 * 6, 4, 6, 1,
                                           GL_BGRA, GL_UNSIGNED_BYTE);
  const SGLImage mask = ToAlphaMask(source);
  EXPECT_EQ(mask.bytesPerPixel, 1);
  EXPECT_EQ(mask.stride, 8);  // rounded up to a multiple of 4
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(mask.data[i], cases[i].alpha) << i;
}

class GLTextures : public GLTesting::GLRendererTest {};

TEST_F(GLTextures, APictureFillsTheCornerOfItsPowerOfTwoTextureFromStridedRows) {
  // 100 x 30 pixels in rows of 104, coded by position.
  std::vector<std::uint32_t> rows(104 * 30, 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 100; ++x) rows[y * 104 + x] = Coded(x, y);
  RCPtr<LRenderContextInfo> context = WindowContext();
  renderer_->RenderStart(context);
  renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT(), false);
  RCPtr<LGLTexture> texture(new LGLTexture);
  texture->Create(SGLImage::Borrow(reinterpret_cast<unsigned char*>(rows.data()), 104 * 4, 4, 100, 30, GL_BGRA,
                                   GL_UNSIGNED_BYTE),
                  GL_RGBA8, 0, 1.0f);
  EXPECT_EQ(texture->GetTextureWidth(), 128);
  EXPECT_EQ(texture->GetTextureHeight(), 32);
  EXPECT_EQ(texture->GetImageWidth(), 100);
  glColor4f(1, 1, 1, 1);
  texture->Draw({40, 0, 100, 30}, {0, 0, 60, 30});  // the right edge at s = 100/128
  renderer_->RenderFinish(context);
  GLTesting::Image image = Window();
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_TRUE(GLTesting::NearRGB(image.At(x, y), Coded(40 + x, y))) << x << "," << y;
  EXPECT_EQ(image.At(60, 0) & 0xFFFFFF, 0u);
}

TEST_F(GLTextures, RepeatWrappingScalesThePictureToTheWholeTexture) {
  std::vector<std::uint32_t> pixels(3 * 3, 0xFFFF0000);
  RCPtr<LRenderContextInfo> context = WindowContext();
  renderer_->RenderStart(context);
  renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT(), false);  // a surface may come back with old pixels
  RCPtr<LGLTexture> texture(new LGLTexture);
  texture->Create(SGLImage::Borrow(reinterpret_cast<unsigned char*>(pixels.data()), 12, 4, 3, 3, GL_BGRA,
                                   GL_UNSIGNED_BYTE),
                  GL_RGBA8, LGLTexture::kRepeat | LGLTexture::kNearest, 1.0f);
  EXPECT_EQ(texture->GetImageWidth(), 4);  // scaled up to the texture
  glColor4f(1, 1, 1, 1);
  texture->Draw({0, 0, 4, 4}, {0, 0, 8, 8});
  renderer_->RenderFinish(context);
  EXPECT_EQ(Window().Count(0xFFFF0000), 64);
}

TEST_F(GLTextures, AnImageBeyondTheLargestTextureIsScaledIntoIt) {
  // 20000 x 2, red but for the last 2000 columns: the texture is 16384
  // wide and the picture scaled to fit, so its end is green.
  std::vector<std::uint32_t> pixels(20000 * 2, 0xFFFF0000);
  for (int y = 0; y < 2; ++y)
    for (int x = 18000; x < 20000; ++x) pixels[y * 20000 + x] = 0xFF00FF00;
  RCPtr<LRenderContextInfo> context = WindowContext();
  renderer_->RenderStart(context);
  renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT(), false);
  RCPtr<LGLTexture> texture(new LGLTexture);
  texture->Create(SGLImage::Borrow(reinterpret_cast<unsigned char*>(pixels.data()), 80000, 4, 20000, 2, GL_BGRA,
                                   GL_UNSIGNED_BYTE),
                  GL_RGBA8, 0, 1.0f);
  EXPECT_EQ(texture->GetTextureWidth(), 16384);
  glColor4f(1, 1, 1, 1);
  EXPECT_EQ(texture->GetImageWidth(), 16384);
  texture->Draw({16300, 0, 16384, 2}, {0, 0, 16, 2});
  renderer_->RenderFinish(context);
  EXPECT_EQ(Window().Count(0xFF00FF00, 8), 32);
}

}  // namespace
}  // namespace PX
