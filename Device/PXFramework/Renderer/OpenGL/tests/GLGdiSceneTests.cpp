// The OpenGL and the GDI+ renderer draw the same scenes: fills, nested
// clips, translations, bitmaps stretched, tiled and centred, lists of
// coloured rectangles and filled polygons come out alike within two levels
// a channel. Lines and text differ by design (smoothed lines straddle pixel
// edges, text starts one row lower), so only their place is compared.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "GLFixture.h"
#include "Renderer/Gdi/GDIRenderer.h"

namespace PX {
namespace {

using GLTesting::Image;
using Scene = std::function<void(LRenderer&)>;

class GLGdiScenes : public GLTesting::GLRendererTest {
 protected:
  void SetUp() override {
    GLRendererTest::SetUp();
    gdiWindow_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr,
                                 nullptr);
  }
  void TearDown() override {
    DestroyWindow(gdiWindow_);
    GLRendererTest::TearDown();
  }

  // The scene on a black background, drawn by the GDI+ renderer.
  Image PaintGdi(const Scene& scene) {
    RCPtr<LGDIRenderer> gdi(new LGDIRenderer);
    RCPtr<LRenderContextInfo> context;
    EXPECT_EQ(gdi->InitRenderContextInfo({0, 0, kWidth, kHeight}, gdiWindow_, false, context), S_OK);
    context->GetUpdateRegion().AddRect({0, 0, kWidth, kHeight});
    gdi->RenderStart(context);
    gdi->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF000000), true);
    scene(*gdi);
    gdi->RenderFinish(context);
    Image image;
    image.pixels = Win32Window::ReadPixels(gdiWindow_, &image.width, &image.height);
    return image;
  }
  Image PaintGL(const Scene& scene) {
    return Paint([&] {
      renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF000000), true);
      scene(*renderer_);
    });
  }
  // Pixels whose colours differ by more than two levels.
  static int Differences(const Image& a, const Image& b) {
    int n = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) n += GLTesting::NearRGB(a.At(x, y), b.At(x, y)) ? 0 : 1;
    return n;
  }

  HWND gdiWindow_ = nullptr;
};

TEST_F(GLGdiScenes, FillsClipsBitmapsAndPolygonsMatch) {
  RCPtr<LBitmap> art = CoordinateCoded(24, 24);
  RCPtr<LBitmap> knob = art->CreateSubBitmap(4, 4, 12, 12);
  const PointT<float> star[] = {{20, 0}, {32, 38}, {0, 14}, {40, 14}, {8, 38}};
  const PointT<float> box[] = {{0, 0}, {10, 0}, {10, 6}, {0, 6}};
  // An L with a notch: concave, every edge on whole pixels.
  const PointT<float> ellPoints[] = {{0, 0}, {8, 0}, {8, 20}, {24, 20}, {24, 28}, {0, 28}};
  PolylineT<float> starShape, boxShape, ell;
  starShape.SetPoints(star, 5);
  ell.SetPoints(ellPoints, 6);
  boxShape.SetPoints(box, 4);
  ColorRectListT<float> meter;
  for (int i = 0; i < 6; ++i) meter.AddRect({0, 2.0f * i, 6, 1.5f}, i < 2 ? 0xFFFF4040 : 0xFF40FF40);

  const struct {
    const char* name;
    Scene scene;
    int edgePixels;  // pixels on slanted edges, where the two rasterisers may round apart
  } scenes[] = {
      {"NestedClipsAndTranslation",
       [&](LRenderer& r) {
         RCPtr<LRenderer> ref(&r);
         CAutoClip outer(ref, ClipParams::Clip({4, 4, 56, 40}, {4, 4, 56, 40}));
         r.FillRect({0, 0, 100, 100}, ColorT::FromARGB(0xFF202080), true);
         {
           CAutoClip middle(ref, ClipParams::Clip({8, 6, 50, 20}, {8, 6, 50, 20}));
           r.FillRect({0, 0, 100, 100}, ColorT::FromARGB(0xFF208020), true);
           CAutoClip inner(ref, ClipParams::Clip({30, 4, 40, 40}, {30, 4, 40, 40}));
           r.FillRect({-5, -5, 100, 100}, ColorT::FromARGB(0xC0FF4040), true);
         }
         CAutoClip moved(ref, ClipParams::Translation({10.5, 25.4}));
         r.FillRect({0, 0, 6, 6}, ColorT::FromARGB(0xFFFFFF00), true);
       },
       0},
      {"Bitmaps",
       [&](LRenderer& r) {
         r.DrawBitmap(knob, {2, 2, 12, 12}, ResizeType::Stretch);
         r.DrawBitmap(knob, {16, 2, 30, 16}, ResizeType::Tile);
         r.DrawBitmap(knob, {2, 20, 20, 20}, ResizeType::Center);
         RCPtr<LRenderer> ref(&r);
         CAutoClip clip(ref, ClipParams::Clip({30, 24, 20, 20}, {30, 24, 20, 20}));
         r.DrawBitmap(art, {-2, -2, 40, 40}, ResizeType::Tile);
       },
       0},
      {"AxisAlignedShapesAndRectangleLists",
       [&](LRenderer& r) {
         r.FillPolygon(ell, ColorT::FromARGB(0xFF4080FF), {2, 2}, {1, 1}, true);
         r.FillPolygon(boxShape, ColorT::FromARGB(0xFFFFFFFF), {44, 4}, {1.5f, 2}, true);
         r.DrawColorRectList(meter, {50, 24}, true);
         r.FillAndFrameRect({44, 40, 12, 6}, ColorT::FromARGB(0xFF808080), ColorT(), 1);
       },
       0},
      // The star's five points: 2 x 40 edge pixels at most.
      {"SlantedEdges", [&](LRenderer& r) { r.FillPolygon(starShape, ColorT::FromARGB(0xFF4080FF), {2, 2}, {1, 1}, true); },
       80},
  };
  for (const auto& s : scenes) {
    const Image gdi = PaintGdi(s.scene);
    const Image gl = PaintGL(s.scene);
    ASSERT_EQ(gl.width, gdi.width);
    EXPECT_LE(Differences(gdi, gl), s.edgePixels) << s.name << "\nGDI+:\n" << gdi.Picture() << "OpenGL:\n" << gl.Picture();
  }
}

// Bitmaps stretched to another size: the GL filters linearly where GDI+
// takes the nearest pixel, so colours may differ by a step of the picture,
// but an edge repeats the bitmap's own border: nothing of the clear colour
// or of a neighbouring region is blended in.
TEST_F(GLGdiScenes, StretchedBitmapsKeepTheirOwnEdges) {
  // 256 x 1, orange running from dark to light: one level a pixel in green.
  RCPtr<LBitmap> gradient = LBitmap::CreateFilledBitmap(256, 1, ColorT());
  for (int x = 0; x < 256; ++x) GdipBitmapSetPixel(gradient->GetHandle(), x, 0, 0xFFFF0000u | x / 2 << 8);
  // Grey between a red and a blue neighbour, cut out as a sub-bitmap.
  RCPtr<LBitmap> strip = LBitmap::CreateFilledBitmap(12, 4, ColorT());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 12; ++x)
      GdipBitmapSetPixel(strip->GetHandle(), x, y, x < 4 ? 0xFFFF0000u : x < 8 ? 0xFF808080u : 0xFF0000FFu);
  RCPtr<LBitmap> grey = strip->CreateSubBitmap(4, 0, 4, 4);
  const struct {
    const char* name;
    Scene scene;
    int tolerance;
  } cases[] = {
      {"whole, 1:1", [&](LRenderer& r) { r.DrawBitmap(strip, {2, 2, 12, 4}, ResizeType::Stretch); }, 2},
      {"whole, down to 50 x 16",
       [&](LRenderer& r) { r.DrawBitmap(gradient, {4, 4, 50, 16}, ResizeType::Stretch); }, 8},
      {"whole, up to 60 x 40", [&](LRenderer& r) { r.DrawBitmap(strip, {2, 2, 60, 40}, ResizeType::Stretch); }, 2},
      {"sub-bitmap, 1:1", [&](LRenderer& r) { r.DrawBitmap(grey, {6, 6, 4, 4}, ResizeType::Stretch); }, 2},
      {"sub-bitmap, up 4x", [&](LRenderer& r) { r.DrawBitmap(grey, {6, 6, 16, 16}, ResizeType::Stretch); }, 2},
      {"sub-bitmap, down to 2 x 3", [&](LRenderer& r) { r.DrawBitmap(grey, {6, 6, 2, 3}, ResizeType::Stretch); }, 2},
  };
  for (const auto& c : cases) {
    const Image gdi = PaintGdi(c.scene);
    const Image gl = PaintGL(c.scene);
    ASSERT_EQ(gl.width, gdi.width);
    int off = 0;
    std::string first;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (!GLTesting::NearRGB(gdi.At(x, y), gl.At(x, y), c.tolerance) && off++ == 0)
          first = std::to_string(x) + "," + std::to_string(y);
    EXPECT_EQ(off, 0) << c.name << ": first at " << first;
  }
}

// A nearly transparent red pixel beside an opaque blue one, stretched over
// black: filtering weighs the red by its coverage, so no pixel shows more
// red than the GDI+ drawing's nearest pixels do.
TEST_F(GLGdiScenes, FilteringDoesNotBleedTheColourOfTransparentPixels) {
  RCPtr<LBitmap> pair = LBitmap::CreateFilledBitmap(2, 1, ColorT());
  GdipBitmapSetPixel(pair->GetHandle(), 0, 0, 0xFF2040A0u);
  GdipBitmapSetPixel(pair->GetHandle(), 1, 0, 0x08FF0000u);
  const Scene scene = [&](LRenderer& r) { r.DrawBitmap(pair, {4, 4, 40, 8}, ResizeType::Stretch); };
  auto mostRed = [](const Image& image) {
    std::uint32_t most = 0;
    for (std::uint32_t p : image.pixels) most = std::max(most, p >> 16 & 0xFF);
    return most;
  };
  const std::uint32_t gdiRed = mostRed(PaintGdi(scene));
  EXPECT_LE(mostRed(PaintGL(scene)), gdiRed + 2);
}

// Both shapes drawn through the caches, one then copied over the other and
// drawn again: each renderer draws the copied geometry (20 x 20 pixels),
// not what it built for the shape before (4 x 4).
TEST_F(GLGdiScenes, AShapeCopiedOverAnotherIsDrawnAsTheCopy) {
  const ColorT white = ColorT::FromARGB(0xFFFFFFFF);
  const struct {
    const char* name;
    std::function<void(LRenderer&, bool copy)> scene;
  } cases[] = {
      {"a filled polygon",
       [&](LRenderer& r, bool copy) {
         const PointT<float> small[] = {{2, 2}, {6, 2}, {6, 6}, {2, 6}};
         const PointT<float> large[] = {{30, 10}, {50, 10}, {50, 30}, {30, 30}};
         PolylineT<float> target, source;
         target.SetPoints(small, 4);
         source.SetPoints(large, 4);
         r.FillPolygon(target, white, {0, 0}, {1, 1}, true);
         r.FillPolygon(source, white, {0, 0}, {1, 1}, true);
         r.FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF000000), true);
         if (copy) target = source;
         r.FillPolygon(copy ? target : source, white, {0, 0}, {1, 1}, true);
       }},
      {"a list of coloured rectangles",
       [&](LRenderer& r, bool copy) {
         ColorRectListT<float> target, source;
         target.AddRect({2, 2, 4, 4}, 0xFFFFFFFF);
         source.AddRect({30, 10, 20, 20}, 0xFFFFFFFF);
         r.DrawColorRectList(target, {0, 0}, true);
         r.DrawColorRectList(source, {0, 0}, true);
         r.FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF000000), true);
         if (copy) target = source;
         r.DrawColorRectList(copy ? target : source, {0, 0}, true);
       }},
  };
  for (const auto& c : cases) {
    const Image expected = PaintGL([&](LRenderer& r) { c.scene(r, false); });
    EXPECT_EQ(expected.Count(0xFFFFFFFF), 400) << c.name;
    EXPECT_EQ(Differences(PaintGL([&](LRenderer& r) { c.scene(r, true); }), expected), 0) << c.name << ", OpenGL";
    EXPECT_EQ(Differences(PaintGdi([&](LRenderer& r) { c.scene(r, true); }), expected), 0) << c.name << ", GDI+";
  }
}

// A character beyond the Basic Multilingual Plane is a surrogate pair of
// the text: each renderer measures and draws it as one character, as wide
// as the other renderer has it and with its ink in the same place.
TEST_F(GLGdiScenes, CharactersBeyondTheBasicPlaneMeasureAndDrawAlike) {
  RCPtr<LFont> font = LFont::Create(u"DejaVu Sans", 12, 0);
  const struct {
    const char* name;
    const char16_t* text;
  } cases[] = {
      {"letters of the basic plane", u"AB"},
      {"a mathematical sans-serif A", u"\U0001D5A0"},
      {"the same between letters", u"A\U0001D5A0B"},
  };
  // The columns holding ink, first and last.
  const auto inkColumns = [](const Image& image, int* first, int* last) {
    *first = kWidth, *last = -1;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if ((image.At(x, y) & 0xFF) > 0x60) *first = std::min(*first, x), *last = std::max(*last, x);
  };
  for (const auto& c : cases) {
    RCPtr<LGDIRenderer> gdi(new LGDIRenderer);
    const RectT<float> gdiBox = gdi->MeasureText(c.text, font);
    const RectT<float> glBox = renderer_->MeasureText(c.text, font);
    EXPECT_GT(gdiBox.width, 6.0f) << c.name;
    EXPECT_NEAR(glBox.width, gdiBox.width, 2.0f) << c.name;
    const Scene scene = [&](LRenderer& r) { r.DrawText(c.text, font, {4, 20}, ColorT::FromARGB(0xFFFFFFFF)); };
    int gdiFirst, gdiLast, glFirst, glLast;
    inkColumns(PaintGdi(scene), &gdiFirst, &gdiLast);
    inkColumns(PaintGL(scene), &glFirst, &glLast);
    ASSERT_GE(gdiLast, gdiFirst) << c.name;
    EXPECT_NEAR(glFirst, gdiFirst, 2) << c.name;
    EXPECT_NEAR(glLast, gdiLast, 2) << c.name;
  }
}

TEST_F(GLGdiScenes, LinesAndTextLandInTheSamePlaces) {
  RCPtr<LFont> font = LFont::Create(u"DejaVu Sans", 10, 0);
  const Scene scene = [&](LRenderer& r) {
    r.DrawLine({4, 6}, {40, 6}, ColorT::FromARGB(0xFFFFFFFF), 1);
    r.DrawRect({4, 12, 30, 10}, ColorT::FromARGB(0xFFFFFFFF), 1);
    r.DrawText(u"Gain", font, {6, 28}, ColorT::FromARGB(0xFFFFFFFF));
  };
  const Image gdi = PaintGdi(scene);
  const Image gl = PaintGL(scene);
  // Ink of each part: within two pixels of the other renderer's.
  const struct {
    int top;
    int bottom;
  } bands[] = {{3, 9}, {10, 25}, {26, 47}};
  for (const auto& band : bands) {
    int box[2][4];
    int i = 0;
    for (const Image* image : {&gdi, &gl}) {
      int l = kWidth, t = kHeight, r = -1, b = -1;
      for (int y = band.top; y <= band.bottom; ++y)
        for (int x = 0; x < kWidth; ++x)
          if ((image->At(x, y) & 0xFF) > 0x60) l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
      box[i][0] = l, box[i][1] = t, box[i][2] = r, box[i][3] = b;
      ++i;
    }
    ASSERT_GE(box[0][2], box[0][0]) << band.top;
    for (int e = 0; e < 4; ++e) EXPECT_NEAR(box[0][e], box[1][e], 2) << "band " << band.top << " edge " << e;
  }
}

}  // namespace
}  // namespace PX
