// Drawing of the OpenGL renderer: rectangles, cached shapes, bitmaps, text
// and blits, read back from the window.
#include <GL/gl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "GLFixture.h"
#include "Renderer/OpenGL/GLTexture.h"

namespace PX {
namespace {

using GLTesting::Image;

class GLRendererDrawing : public GLTesting::GLRendererTest {
 protected:
  int Lists() const { return WglTest::CountGLObjects(renderer_->GetGLContext()).lists; }
  int Textures() const { return WglTest::CountGLObjects(renderer_->GetGLContext()).textures; }
  // The bitmap drawn onto a black window at (0, 0, width, height).
  Image Drawn(const RCPtr<LBitmap>& bitmap, LONG width, LONG height, ResizeType resize) {
    return Paint([&] {
      renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF000000), true);
      renderer_->DrawBitmap(bitmap, {0, 0, width, height}, resize);
    });
  }
};

TEST_F(GLRendererDrawing, EraseClearsTheTranslatedRectangleToTransparentBlackWhateverTheColourAndClip) {
  RCPtr<LRenderer> r(renderer_.Get());
  Image image = Paint([&] {
    renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFFFFFFFF), true);
    CAutoClip clip(r, ClipParams::Clip({10, 10, 4, 4}, {10, 10, 4, 4}));  // moves the origin to (10, 10)
    renderer_->FillRect({0, 0, 8, 6}, ColorT::FromARGB(0xFF00FF00), false);
  });
  int l, t, right, b;
  EXPECT_EQ(image.Count(0x00000000, 0, &l, &t, &right, &b), 8 * 6);
  EXPECT_EQ(l, 10);
  EXPECT_EQ(t, 10);
  EXPECT_EQ(right, 17);
  EXPECT_EQ(b, 15);
  EXPECT_EQ(image.At(10, 10) >> 24, 0u);
}

TEST_F(GLRendererDrawing, CachedShapesCompileOnceAndChangesOrUncachedDrawsDropTheirLists) {
  const PointT<float> points[] = {{2, 2}, {30, 2}, {30, 20}, {2, 20}};
  PolylineT<float> shape;
  shape.SetPoints(points, 4);
  const ColorT blue = ColorT::FromARGB(0xFF0000FF);
  Image image = Paint([&] {
    renderer_->FillPolygon(shape, blue, {0, 0}, {1, 1}, true);
    renderer_->FillPolygon(shape, blue, {0, 0}, {1, 1}, true);  // replayed
    EXPECT_EQ(Lists(), 1);
    renderer_->DrawPolygon(shape, blue, {0, 0}, {1, 1}, true);
    EXPECT_EQ(Lists(), 2);
    // A changed shape: its outline is compiled again and its fill dropped.
    shape.MarkChanged();
    renderer_->DrawPolygon(shape, blue, {0, 0}, {1, 1}, true);
    EXPECT_EQ(Lists(), 1);
    // The fill compiles again although the changed flag was cleared.
    renderer_->FillPolygon(shape, blue, {0, 0}, {1, 1}, true);
    EXPECT_EQ(Lists(), 2);
    // Drawn without the cache: no stale list of it stays.
    renderer_->FillPolygon(shape, blue, {0, 0}, {1, 1}, false);
    EXPECT_EQ(Lists(), 0);
    PolylineT<float> line;
    line.SetPoints(points, 4);
    renderer_->DrawPolyline(line, blue, {0, 30}, {1, 0.5f}, true);
    renderer_->DrawLineSegments(line, blue, {0, 30}, {1, 0.5f}, true);
    EXPECT_EQ(Lists(), 2);
  });
  EXPECT_EQ(image.Count(0xFF0000FF, 2), 28 * 18);  // the fill covers the outline's pixels inside
}

TEST_F(GLRendererDrawing, PolygonsFillByTheOddRuleAndOutlinesClose) {
  // A bow tie: two triangles meeting where the edges cross.
  const PointT<float> bowTie[] = {{0, 0}, {20, 20}, {20, 0}, {0, 20}};
  PolylineT<float> tie;
  tie.SetPoints(bowTie, 4);
  // A star drawn in one stroke: its centre is inside twice, so odd says out.
  const PointT<float> starPoints[] = {{20, 0}, {32, 38}, {0, 14}, {40, 14}, {8, 38}};
  PolylineT<float> star;
  star.SetPoints(starPoints, 5);
  Image image = Paint([&] {
    renderer_->FillPolygon(tie, ColorT::FromARGB(0xFFFF0000), {2, 2}, {1, 1}, false);
    renderer_->FillPolygon(star, ColorT::FromARGB(0xFF00FF00), {22, 6}, {1, 1}, false);
  });
  EXPECT_TRUE(GLTesting::NearRGB(image.At(2 + 3, 2 + 10), 0xFFFF0000));   // left triangle
  EXPECT_TRUE(GLTesting::NearRGB(image.At(2 + 17, 2 + 10), 0xFFFF0000));  // right triangle
  EXPECT_TRUE(GLTesting::NearRGB(image.At(2 + 10, 2 + 3), 0x00000000));   // above the crossing
  EXPECT_TRUE(GLTesting::NearRGB(image.At(22 + 20, 6 + 7), 0xFF00FF00));  // a point of the star
  EXPECT_TRUE(GLTesting::NearRGB(image.At(22 + 20, 6 + 20), 0x00000000)); // its centre

  // An outline of three points is closed back to the first.
  const PointT<float> corner[] = {{4, 4}, {40, 4}, {40, 40}};
  PolylineT<float> open;
  open.SetPoints(corner, 3);
  image = Paint([&] { renderer_->DrawPolygon(open, ColorT::FromARGB(0xFFFFFFFF), {0.5f, 0.5f}, {1, 1}, false); });
  EXPECT_GT(image.At(22, 22) & 0xFF, 200u);  // on the closing diagonal
}

TEST_F(GLRendererDrawing, BitmapsStretchTileAndCentreCutAtTheirDestination) {
  RCPtr<LBitmap> source = CoordinateCoded(40, 40);
  RCPtr<LBitmap> ten = source->CreateSubBitmap(5, 7, 10, 10);
  Image image = Drawn(ten, 10, 10, ResizeType::Stretch);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_TRUE(GLTesting::NearRGB(image.At(x, y), Coded(5 + x, 7 + y))) << x << "," << y;
  // Tile: 25 x 15 holds 3 columns of 2 rows, at 0, 10, 20 and 0, 10; the
  // last ones are cut at the destination.
  image = Drawn(ten, 25, 15, ResizeType::Tile);
  for (int y = 0; y < 15; ++y)
    for (int x = 0; x < 25; ++x)
      ASSERT_TRUE(GLTesting::NearRGB(image.At(x, y), Coded(5 + x % 10, 7 + y % 10))) << x << "," << y;
  EXPECT_EQ(image.At(25, 5) & 0xFFFFFF, 0u);
  EXPECT_EQ(image.At(5, 15) & 0xFFFFFF, 0u);
  // Centre: 10 in 15 starts at (2, 2); 30 in 20 shows its middle, cut.
  image = Drawn(ten, 15, 15, ResizeType::Center);
  EXPECT_TRUE(GLTesting::NearRGB(image.At(2, 2), Coded(5, 7)));
  EXPECT_EQ(image.At(1, 1) & 0xFFFFFF, 0u);
  RCPtr<LBitmap> thirty = source->CreateSubBitmap(0, 0, 30, 30);
  image = Drawn(thirty, 20, 20, ResizeType::Center);
  EXPECT_TRUE(GLTesting::NearRGB(image.At(0, 0), Coded(5, 5)));
  EXPECT_TRUE(GLTesting::NearRGB(image.At(19, 19), Coded(24, 24)));
  EXPECT_EQ(image.At(20, 20) & 0xFFFFFF, 0u);
}

TEST_F(GLRendererDrawing, SubBitmapsShareTheirRootsTextureWhichIsRebuiltWhenLost) {
  RCPtr<LBitmap> source = CoordinateCoded(32, 32);
  RCPtr<LBitmap> a = source->CreateSubBitmap(0, 0, 8, 8);
  RCPtr<LBitmap> b = source->CreateSubBitmap(8, 8, 8, 8);
  const std::uint32_t before = LGLTexture::GetCreationCount();
  Paint([&] {
    renderer_->DrawBitmap(a, {0, 0, 8, 8}, ResizeType::Stretch);
    renderer_->DrawBitmap(b, {8, 0, 8, 8}, ResizeType::Stretch);
    renderer_->DrawBitmap(source, {0, 8, 32, 32}, ResizeType::Stretch);
    EXPECT_EQ(Textures(), 1);
    // Deleted behind the cache's back: the next draw uploads it again.
    for (GLuint name = 1; name < 8; ++name) glDeleteTextures(1, &name);
    EXPECT_EQ(Textures(), 0);
    renderer_->DrawBitmap(a, {0, 0, 8, 8}, ResizeType::Stretch);
    EXPECT_EQ(Textures(), 1);
  });
  EXPECT_EQ(LGLTexture::GetCreationCount() - before, 2u);
}

TEST_F(GLRendererDrawing, DrawBitmapRefusesANullBitmapAndUnknownResizeTypes) {
  RCPtr<LBitmap> ten = CoordinateCoded(10, 10);
  Paint([&] {
    try {
      renderer_->DrawBitmap(nullptr, {0, 0, 10, 10}, ResizeType::Stretch);
      ADD_FAILURE();
    } catch (const ExceptionBase& e) {
      EXPECT_EQ(std::string(e.What()), "Failed Result : PXRESULT = 80070057 : PX::LGLRenderer::DrawBitmap : "
                          "Renderer\\OpenGL\\GLRenderer : Line 1102");
    }
    try {
      renderer_->DrawBitmap(ten, {0, 0, 20, 10}, static_cast<ResizeType>(7));
      ADD_FAILURE();
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Logic Error : Invalid ResizeType passed to DrawBitmap! : PX::LGLRenderer::DrawBitmap : "
                             "Renderer\\OpenGL\\GLRenderer : Line 1152");
    }
    // At the region's own size any type draws stretched.
    EXPECT_NO_THROW(renderer_->DrawBitmap(ten, {0, 0, 10, 10}, static_cast<ResizeType>(7)));
    // Empty regions and destinations, and a one-pixel picture over a large
    // area, stay cheap and draw nothing wrong.
    EXPECT_NO_THROW(renderer_->DrawBitmap(ten->CreateSubBitmap(0, 0, 0, 0), {0, 0, 10, 10}, ResizeType::Tile));
    renderer_->DrawBitmap(ten->CreateSubBitmap(3, 3, 1, 1), {0, 0, 1000000, 1000000}, ResizeType::Tile);
  });
  EXPECT_TRUE(GLTesting::NearRGB(Window().At(40, 40), Coded(3, 3)));
}

TEST_F(GLRendererDrawing, ColourRectListsScaleRoundAndDrawLastFirst) {
  ColorRectListT<float> list;
  list.AddRect({0, 0, 10, 10}, 0xFFFF0000);
  list.AddRect({5, 5, 10, 10}, 0xFF00FF00);  // drawn first, covered by the red
  list.SetScale({1.25f, 1.0f});
  Image image = Paint([&] { renderer_->DrawColorRectList(list, {2, 3}, true); });
  EXPECT_TRUE(GLTesting::NearRGB(image.At(2 + 7, 3 + 7), 0xFFFF0000));
  EXPECT_TRUE(GLTesting::NearRGB(image.At(2 + 14, 3 + 7), 0xFF00FF00));  // 5 * 1.25 + 10 * 1.25 -> 19
  EXPECT_TRUE(GLTesting::NearRGB(image.At(2 + 18, 3 + 14), 0xFF00FF00));
  EXPECT_EQ(image.At(2 + 19, 3 + 14) & 0xFFFFFF, 0u);
}

TEST_F(GLRendererDrawing, TextInkLiesInItsMeasuredBoxInTheCurrentColour) {
  RCPtr<LFont> font = LFont::Create(u"DejaVu Sans", 12, 0);
  std::int32_t height = 0, ascent = 0, descent = 0;
  ASSERT_EQ(renderer_->GetFontMetrics(font, height, ascent, descent), S_OK);
  const RectT<float> box = renderer_->MeasureText(u"Hig", font);
  Image image = Paint([&] {
    renderer_->DrawText(u"", font, {0, 0}, ColorT::FromARGB(0xFFFFFFFF));
    renderer_->DrawText(u"Hig", font, {10, 8}, ColorT::FromARGB(0xFFFFFF00));
  });
  int l, t, r, b;
  ASSERT_GT(image.Count(0xFFFFFF00, 2, &l, &t, &r, &b), 10);
  // The text's origin is the top of the line: the baseline is |ascent| below.
  const float baseline = 8.0f - static_cast<float>(ascent);
  EXPECT_GE(l, 10 + static_cast<int>(box.x));
  EXPECT_LE(r, 10 + static_cast<int>(box.x + box.width));
  EXPECT_GE(t, static_cast<int>(baseline + box.y));
  EXPECT_LE(b, static_cast<int>(baseline + box.y + box.height));
  EXPECT_EQ(image.Count(0xFFFFFFFF, 2), 0);  // nothing of the empty text
}

TEST_F(GLRendererDrawing, BlitsRefuseWindowContextsAndNeedAFrameToCopyInto) {
  RCPtr<LRenderContextInfo> window = WindowContext();
  RCPtr<LRenderContextInfo> offscreen;
  renderer_->InitRenderContextInfo({0, 0, 16, 16}, window_, true, offscreen);
  wglMakeCurrent(nullptr, nullptr);
  EXPECT_EQ(renderer_->BlitContext(nullptr, {0, 0}), E_INVALIDARG);
  EXPECT_EQ(renderer_->BlitContext(window, {0, 0}), E_INVALIDARG);
  EXPECT_EQ(renderer_->BlitContextRect(window, {0, 0}, {0, 0, 4, 4}), E_INVALIDARG);
  EXPECT_EQ(renderer_->BlitContextRect(offscreen, {0, 0}, {0, 0, 4, 4}), E_FAIL) << "no frame";
  EXPECT_EQ(renderer_->GetContextDepth(), 0u);
}

// Blits read an offscreen context's picture: a coordinate-coded picture is
// drawn into an offscreen context of a second window, then part of it is
// blitted into a frame of the first, which must look like the same part of
// the picture drawn there directly.
class GLRendererBlits : public GLRendererDrawing {
 protected:
  void SetUp() override {
    GLRendererDrawing::SetUp();
    other_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
    picture_ = CoordinateCoded(kSourceWidth, kSourceHeight);
  }
  void TearDown() override {
    source_ = nullptr;
    shown_ = nullptr;
    wglMakeCurrent(nullptr, nullptr);
    DestroyWindow(other_);
    GLRendererDrawing::TearDown();
  }
  // An offscreen context of the second window, smaller than the window, with
  // the picture at (0, 0).
  void PaintSource() {
    ASSERT_EQ(renderer_->InitRenderContextInfo({0, 0, kSourceWidth, kSourceHeight}, other_, true, source_), S_OK);
    renderer_->RenderStart(source_);
    renderer_->FillRect({0, 0, kSourceWidth, kSourceHeight}, ColorT(), false);
    renderer_->DrawBitmap(picture_, {0, 0, kSourceWidth, kSourceHeight}, ResizeType::Stretch);
    renderer_->RenderFinish(source_);
    wglMakeCurrent(nullptr, nullptr);
  }
  // The second window's pixels, shown by an empty frame of a window context
  // of its surface.
  Image ShowSourceSurface() {
    if (shown_ == nullptr) {
      EXPECT_EQ(renderer_->InitRenderContextInfo({0, 0, kWidth, kHeight}, other_, false, shown_), S_OK);
    }
    renderer_->RenderStart(shown_);
    renderer_->RenderFinish(shown_);
    Image image;
    image.pixels = WglTest::ReadWindowPixels(other_, &image.width, &image.height);
    return image;
  }
  // Pixels of a and b whose colours differ, with the first of them.
  static int Differences(const Image& a, const Image& b, std::string& first) {
    int n = 0;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        if (!GLTesting::NearRGB(a.At(x, y), b.At(x, y), 0) && n++ == 0)
          first = std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(a.At(x, y)) + " vs " +
                  std::to_string(b.At(x, y));
    return n;
  }

  static constexpr LONG kSourceWidth = 24;
  static constexpr LONG kSourceHeight = 20;
  HWND other_ = nullptr;
  RCPtr<LBitmap> picture_;
  RCPtr<LRenderContextInfo> source_;
  RCPtr<LRenderContextInfo> shown_;
};

TEST_F(GLRendererBlits, BlitContextRectCopiesThePartOfTheSourceToThePointUnderTheClip) {
  PaintSource();
  const struct {
    const char* name;
    PointT<LONG> point;
    RectT<LONG> part;
    RectT<double> clip;  // also moves the origin to its corner
  } cases[] = {
      {"whole source", {3, 5}, {0, 0, kSourceWidth, kSourceHeight}, {0, 0, kWidth, kHeight}},
      {"inner part", {20, 10}, {4, 2, 8, 6}, {0, 0, kWidth, kHeight}},
      {"bottom right corner", {40, 30}, {17, 13, 7, 7}, {0, 0, kWidth, kHeight}},
      {"partly off the window", {-3, -2}, {1, 1, 10, 10}, {0, 0, kWidth, kHeight}},
      {"translated and clipped", {2, 3}, {0, 0, 20, 16}, {10, 8, 12, 9}},
  };
  RCPtr<LRenderer> r(renderer_.Get());
  for (const auto& c : cases) {
    const Image expected = Paint([&] {
      CAutoClip clip(r, ClipParams::Clip(c.clip, c.clip));
      renderer_->DrawBitmap(picture_->CreateSubBitmap(c.part.x, c.part.y, c.part.width, c.part.height),
                            {c.point.x, c.point.y, c.part.width, c.part.height}, ResizeType::Stretch);
    });
    PXRESULT result = E_UNEXPECTED;
    const Image blitted = Paint([&] {
      CAutoClip clip(r, ClipParams::Clip(c.clip, c.clip));
      result = renderer_->BlitContextRect(source_, c.point, c.part);
    });
    EXPECT_EQ(result, S_OK) << c.name;
    ASSERT_LT(expected.Count(0xFF000000, 0), kWidth * kHeight) << c.name << " draws something";
    std::string first;
    EXPECT_EQ(Differences(expected, blitted, first), 0) << c.name << ", first at " << first;
  }
}

// BlitContext moves the source's own picture: a frame of the window that
// shares the source's surface shows the picture moved, and the rows and
// columns it uncovered as they were. Inside a frame of another window the
// blit leaves that frame current, drawing where it did.
TEST_F(GLRendererBlits, BlitContextMovesTheSourcesPictureOnItsSurface) {
  const struct {
    const char* name;
    PointT<LONG> offset;
  } cases[] = {{"up", {0, -6}}, {"down and left", {-5, 4}}, {"not at all", {0, 0}}};
  for (const auto& c : cases) {
    // The picture, and the picture moved, drawn directly on the surface;
    // then the picture moved by the blit.
    auto show = [&] { return ShowSourceSurface(); };
    PaintSource();
    const Image before = show();
    renderer_->RenderStart(source_);
    {
      RCPtr<LRenderer> r(renderer_.Get());
      CAutoClip clip(r, ClipParams::Clip({0, 0, kSourceWidth, kSourceHeight}, {0, 0, kSourceWidth, kSourceHeight}));
      renderer_->DrawBitmap(picture_, {c.offset.x, c.offset.y, kSourceWidth, kSourceHeight}, ResizeType::Stretch);
    }
    renderer_->RenderFinish(source_);
    const Image moved = show();

    PaintSource();
    // Inside a frame of the first window, which goes on afterwards.
    RCPtr<LRenderContextInfo> outer = WindowContext();
    renderer_->RenderStart(outer);
    renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT(), false);
    EXPECT_EQ(renderer_->BlitContext(source_, c.offset), S_OK) << c.name;
    EXPECT_EQ(renderer_->GetCurrentContext(), outer.Get());
    renderer_->FillRect({30, 20, 6, 4}, ColorT::FromARGB(0xFFFFFFFF), true);
    renderer_->RenderFinish(outer);
    int l, t, right, b;
    EXPECT_EQ(Window().Count(0xFFFFFFFF, 0, &l, &t, &right, &b), 6 * 4) << c.name << ": the outer frame";
    EXPECT_EQ(l, 30);
    EXPECT_EQ(t, 20);
    const Image blitted = show();

    // Inside the source's viewport: moved where the picture covers it, as
    // it was where it does not.
    for (int y = 0; y < kSourceHeight; ++y) {
      for (int x = 0; x < kSourceWidth; ++x) {
        const bool covered = x >= c.offset.x && x < c.offset.x + kSourceWidth && y >= c.offset.y &&
                             y < c.offset.y + kSourceHeight;
        const std::uint32_t want = covered ? moved.At(x, y) : before.At(x, y);
        if (!GLTesting::NearRGB(blitted.At(x, y), want, 0)) {
          ADD_FAILURE() << c.name << " at " << x << "," << y << ": " << blitted.At(x, y) << " vs " << want;
          x = kSourceWidth, y = kSourceHeight;
        }
      }
    }
  }
}

// A frame nested in a control's drawing starts from its own context's
// transform: inside a frame of the first window clipped and translated by
// (10, 8), a fill at (0, 0) of the source and the blits that move its
// picture leave the source's surface as they do without the outer frame.
TEST_F(GLRendererBlits, ANestedFrameDrawsAsItDoesWithoutTheOuterOne) {
  auto show = [&] { return ShowSourceSurface(); };
  const struct {
    const char* name;
    std::function<PXRESULT()> draw;
  } cases[] = {
      {"a fill at (0, 0)",
       [&] {
         renderer_->RenderStart(source_);
         renderer_->FillRect({0, 0, 7, 5}, ColorT::FromARGB(0xFFFFFFFF), true);
         renderer_->RenderFinish(source_);
         return PXRESULT{S_OK};
       }},
      {"a blit by (0, 0)", [&] { return renderer_->BlitContext(source_, {0, 0}); }},
      {"a blit by (-5, 4)", [&] { return renderer_->BlitContext(source_, {-5, 4}); }},
  };
  RCPtr<LRenderer> r(renderer_.Get());
  for (const auto& c : cases) {
    PaintSource();
    EXPECT_EQ(c.draw(), S_OK) << c.name;
    const Image alone = show();

    PaintSource();
    RCPtr<LRenderContextInfo> outer = WindowContext();
    renderer_->RenderStart(outer);
    PXRESULT result = E_UNEXPECTED;
    {
      CAutoClip clip(r, ClipParams::Clip({10, 8, 40, 30}, {10, 8, 40, 30}));
      result = c.draw();
    }
    EXPECT_EQ(renderer_->GetCurrentContext(), outer.Get()) << c.name;
    renderer_->RenderFinish(outer);
    EXPECT_EQ(result, S_OK) << c.name;
    const Image nested = show();
    std::string first;
    EXPECT_EQ(Differences(alone, nested, first), 0) << c.name << ", first at " << first;
  }
}

// A blit whose source's surface cannot be read (the GL context does not go
// there) says so, and the frame it was made in goes on.
TEST_F(GLRendererBlits, ABlitThatCannotReadItsSourceFails) {
  const struct {
    const char* name;
    std::function<PXRESULT()> blit;
  } cases[] = {
      {"BlitContextRect", [&] { return renderer_->BlitContextRect(source_, {1, 1}, {0, 0, 8, 8}); }},
      {"BlitContext", [&] { return renderer_->BlitContext(source_, {2, 0}); }},
  };
  for (const auto& c : cases) {
    PaintSource();
    RCPtr<LRenderContextInfo> outer = WindowContext();
    renderer_->RenderStart(outer);
    renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT(), false);
    WglTest::FailNext("wglMakeCurrent");
    EXPECT_EQ(c.blit(), E_FAIL) << c.name;
    EXPECT_EQ(renderer_->GetCurrentContext(), outer.Get()) << c.name;
    renderer_->FillRect({30, 20, 6, 4}, ColorT::FromARGB(0xFFFFFFFF), true);
    renderer_->RenderFinish(outer);
    EXPECT_EQ(Window().Count(0xFFFFFFFF, 0), 6 * 4) << c.name << ": the outer frame";
    WglTest::Reset();
  }
}

}  // namespace
}  // namespace PX
