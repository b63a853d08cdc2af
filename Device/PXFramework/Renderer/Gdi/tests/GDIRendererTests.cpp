/*
 * Checks what the renderer draws by reading pixels back from the window or from a context's back
 * surface, and how much work it does by the counters of GdiPlusTest. Drawing goes between
 * RenderStart and RenderFinish on one context; for a window context RenderFinish then presents the
 * dirty rectangles. Surfaces and cached bitmaps outlive a pass, so several tests run more than one
 * pass and depend on their order. The test bitmaps carry their own coordinates as colours, so a
 * wrong pixel also tells which source pixel it came from.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "Clock.h"
#include "GdiFixture.h"
#include "Renderer/Font.h"

namespace PX {
namespace {

using GdiTesting::Image;

class GDIRenderer : public GdiTesting::GdiRendererTest {
 protected:
  // A window context covering the whole window.
  RCPtr<LGDIRenderContextInfo> WindowContext() {
    RCPtr<LRenderContextInfo> context;
    EXPECT_EQ(renderer_->InitRenderContextInfo({0, 0, kWidth, kHeight}, window_, false, context), S_OK);
    // The tests need members of the derived type, such as the back surface. The cast gives null if
    // the context is of another type.
    return RCPtr<LGDIRenderContextInfo>(dynamic_cast<LGDIRenderContextInfo*>(context.Get()));
  }
  // Draws one bitmap into a fresh offscreen context of the destination's size.
  Image Drawn(const RCPtr<LBitmap>& bitmap, int width, int height, ResizeType resize) {
    RCPtr<LGDIRenderContextInfo> context = Offscreen(width, height);
    renderer_->RenderStart(context);
    renderer_->DrawBitmap(bitmap, {0, 0, width, height}, resize);
    renderer_->RenderFinish(context);
    return Back(context);
  }
  // The colour CoordinateCoded gives pixel (x, y): x in the green byte, y in the blue, alpha full,
  // as in Coded(5, 7) = 0xFF000507. Both must stay below 256, or one runs into the next byte.
  static std::uint32_t Coded(int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(x << 8 | y); }
};

TEST_F(GDIRenderer, OnlyTheDirtyRectanglesReachTheWindow) {
  RCPtr<LGDIRenderContextInfo> context = WindowContext();
  // Update rectangles are left, top, right, bottom, with the last two excluded, while FillRect
  // takes x, y, width, height. This one is 6 x 4 and the next 2 x 10, so 44 pixels are presented.
  context->GetUpdateRegion().AddRect({4, 4, 10, 8});
  context->GetUpdateRegion().AddRect({20, 30, 22, 40});
  renderer_->RenderStart(context);
  renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF204060), true);
  renderer_->RenderFinish(context);
  EXPECT_EQ(Window().Count(0xFF204060), 6 * 4 + 2 * 10);
  // The dirty region limits presenting, not drawing: the back surface has the whole fill.
  EXPECT_EQ(Back(context).Count(0xFF204060), kWidth * kHeight);

  RCPtr<LGDIRenderContextInfo> offscreen = Offscreen(kWidth, kHeight);
  offscreen->GetUpdateRegion().AddRect({0, 0, kWidth, kHeight});
  renderer_->RenderStart(offscreen);
  renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFFFFFFFF), true);
  renderer_->RenderFinish(offscreen);
  EXPECT_EQ(Window().Count(0xFFFFFFFF), 0) << "an offscreen-only context never presents";
}

TEST_F(GDIRenderer, SurfacesAreRemadeForANewSizeOrAWhollyDirtyViewport) {
  RCPtr<LGDIRenderContextInfo> context = Offscreen(20, 10);
  auto paint = [&] {
    renderer_->RenderStart(context);
    renderer_->FillRect({0, 0, 20, 10}, ColorT::FromARGB(0xFF00FF00), true);
    renderer_->RenderFinish(context);
  };
  // A pass that draws nothing, so what the back surface holds afterwards shows whether it was kept
  // or remade. The region is cleared last, or its rectangles would still be dirty in the next
  // case.
  auto frame = [&] {
    renderer_->RenderStart(context);
    renderer_->RenderFinish(context);
    context->GetUpdateRegion().Clear();
  };
  const struct {
    const char* name;
    std::function<void()> dirty;
    bool kept;
  } cases[] = {
      {"nothing dirty", [] {}, true},
      {"two rectangles covering the viewport",
       [&] {
         // Together the two cover all 20 x 10 pixels, yet the surface is kept: it takes a single
         // rectangle over the whole viewport to have it remade.
         context->GetUpdateRegion().AddRect({0, 0, 20, 5});
         context->GetUpdateRegion().AddRect({0, 5, 20, 10});
       },
       true},
      {"the whole viewport as one rectangle", [&] { context->GetUpdateRegion().AddRect({0, 0, 20, 10}); }, false},
  };
  for (const auto& c : cases) {
    paint();
    c.dirty();
    frame();
    EXPECT_EQ(Back(context).Count(0xFF00FF00), c.kept ? 200 : 0) << c.name;
  }
  paint();
  context->SetViewport({0, 0, 30, 5});
  frame();
  const Image resized = Back(context);
  // Checks both sides in one number: 30 * 100 + 5 = 3005.
  EXPECT_EQ(resized.width * 100 + resized.height, 3005);
  EXPECT_EQ(resized.Count(0), 150) << "remade and cleared";

  const struct {
    // Each side is limited by itself: -5 becomes 1 while the 3 beside it stays, and 5000 is cut to
    // 4096 while the 2 stays.
    int width, height, surfaceWidth, surfaceHeight;
  } sizes[] = {{0, 0, 1, 1}, {-5, 3, 1, 3}, {5000, 2, 4096, 2}};
  for (const auto& s : sizes) {
    RCPtr<LGDIRenderContextInfo> sized = Offscreen(s.width, s.height);
    int w = 0, h = 0;
    sized->GetBackSurface()->GetSize(w, h);
    EXPECT_EQ(w, s.surfaceWidth) << s.width;
    EXPECT_EQ(h, s.surfaceHeight) << s.height;
    sized->GetFrontSurface()->GetSize(w, h);
    EXPECT_EQ(w, s.surfaceWidth) << s.width;
  }
  // An offscreen target needs no window.
  RCPtr<LRenderContextInfo> windowless;
  ASSERT_EQ(renderer_->InitRenderContextInfo({0, 0, 8, 8}, nullptr, true, windowless), S_OK);
  renderer_->RenderStart(windowless);
  renderer_->FillRect({0, 0, 8, 8}, ColorT::FromARGB(0xFF123456), true);
  renderer_->RenderFinish(windowless);
  EXPECT_EQ(Back(RCPtr<LGDIRenderContextInfo>(dynamic_cast<LGDIRenderContextInfo*>(windowless.Get()))).Count(0xFF123456),
            64);
}

TEST_F(GDIRenderer, BlitContextScrollsOffscreenContentAndRefusesWindowContexts) {
  RCPtr<LGDIRenderContextInfo> context = Offscreen(4, 100);
  renderer_->RenderStart(context);
  // Row y gets y as its blue byte, so a row can be recognised after it has moved.
  for (int y = 0; y < 100; ++y) renderer_->FillRect({0, y, 4, 1}, ColorT::FromARGB(0xFF000000u | y), false);
  renderer_->RenderFinish(context);
  // Up by ten: row 0 now holds row 10 and row 89 holds row 99. Rows 90 to 99 have no source left
  // and read 0.
  EXPECT_EQ(renderer_->BlitContext(RCPtr<LRenderContextInfo>(context.Get()), {0, -10}), S_OK);
  const Image moved = Back(context);
  for (int y = 0; y < 100; ++y) {
    EXPECT_EQ(moved.At(2, y), y < 90 ? 0xFF000000u | (y + 10) : 0u) << y;
  }
  RCPtr<LGDIRenderContextInfo> onWindow = WindowContext();
  EXPECT_EQ(renderer_->BlitContext(RCPtr<LRenderContextInfo>(onWindow.Get()), {0, 1}), E_INVALIDARG);
  EXPECT_EQ(renderer_->BlitContextRect(RCPtr<LRenderContextInfo>(onWindow.Get()), {0, 0}, {0, 0, 1, 1}),
            E_INVALIDARG);

  // BlitContextRect copies a piece of an offscreen context under the clip.
  RCPtr<LGDIRenderContextInfo> target = Offscreen(10, 10);
  renderer_->RenderStart(target);
  // Copies 2 x 3 pixels from (1, 20) of the scrolled context to (5, 5) of the current one, target.
  // After the scroll row 20 holds colour 30, so the rows are 0x1E, 0x1F and 0x20, two pixels each.
  EXPECT_EQ(renderer_->BlitContextRect(RCPtr<LRenderContextInfo>(context.Get()), {5, 5}, {1, 20, 2, 3}), S_OK);
  renderer_->RenderFinish(target);
  const Image piece = Back(target);
  EXPECT_EQ(piece.Count(0xFF00001E) + piece.Count(0xFF00001F) + piece.Count(0xFF000020), 6);
  EXPECT_EQ(piece.At(5, 5), 0xFF00001Eu);
}

TEST_F(GDIRenderer, BitmapsStretchTileAndCentreEveryPixelFromItsSource) {
  RCPtr<LBitmap> source = CoordinateCoded(40, 40);
  // Starts at (5, 7) in its parent, so its own pixel (0, 0) is Coded(5, 7), and ignoring the
  // offset would give wrong colours.
  RCPtr<LBitmap> ten = source->CreateSubBitmap(5, 7, 10, 10);
  // Stretch: 1:1 exact; twice as wide repeats each column, half as high
  // shows the lower row of each pair (the centre falls on their edge).
  Image image = Drawn(ten, 10, 10, ResizeType::Stretch);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(image.At(x, y), Coded(5 + x, 7 + y)) << x << "," << y;
  // Destination row 0 has its centre at 0.5 * 2 = 1.0 in the source, which counts as row 1, hence
  // Coded(..., 7 + 1) for it.
  image = Drawn(ten, 20, 5, ResizeType::Stretch);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(image.At(x, y), Coded(5 + x / 2, 8 + y * 2)) << x << "," << y;
  // Tile: fewer than three tiles (repeated draws) and three or more (a
  // texture brush) give the same pixels; the last tiles are cut.
  for (int width : {25, 40}) {
    image = Drawn(ten, width, 10, ResizeType::Tile);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < width; ++x) ASSERT_EQ(image.At(x, y), Coded(5 + x % 10, 7 + y)) << width << ": " << x;
  }
  // Centre: a larger source shows its middle, cut equally on both sides.
  RCPtr<LBitmap> thirty = source->CreateSubBitmap(0, 0, 30, 30);
  // (30 - 20) / 2 = 5 source pixels are cut on each side.
  image = Drawn(thirty, 20, 20, ResizeType::Center);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(image.At(x, y), Coded(5 + x, 5 + y)) << x << "," << y;
  // An odd difference puts the source half a pixel off: each destination
  // pixel shows the source pixel under its centre, here one to the right
  // and below (11 into 10 drops the first row and column).
  RCPtr<LBitmap> eleven = source->CreateSubBitmap(0, 0, 11, 11);
  // The offset is (11 - 10) / 2 = 0.5, so destination pixel 0 has its centre at 0.5 + 0.5 = 1.0 in
  // the source and pixel 9 at 10.0.
  image = Drawn(eleven, 10, 10, ResizeType::Center);
  EXPECT_EQ(image.At(0, 0), Coded(1, 1));
  EXPECT_EQ(image.At(9, 9), Coded(10, 10));
}

// A small picture tiled over an area far larger than the surface: only
// what the clip shows is rendered, at the place the whole tiling puts it.
TEST_F(GDIRenderer, ATilingFarLargerThanTheClipCostsWhatShows) {
  RCPtr<LBitmap> source = CoordinateCoded(40, 40);
  RCPtr<LBitmap> ten = source->CreateSubBitmap(5, 7, 10, 10);
  RCPtr<LGDIRenderContextInfo> context = Offscreen(kWidth, kHeight);
  renderer_->RenderStart(context);
  renderer_->FillRect({0, 0, kWidth, kHeight}, ColorT::FromARGB(0xFF000000), true);
  // Read after the background fill and again before RenderFinish, so the difference counts the
  // tiled draw alone.
  const long pixels = GdiPlusTest::PixelsTaken();
  {
    // Shows 40 x 30 pixels from (4, 4), which becomes the origin.
    CAutoClip clip(RCPtr<LRenderer>(renderer_.Get()), ClipParams::Clip({4, 4, 40, 30}, {4, 4, 40, 30}));
    // Rendered whole this would be 25 million pixels. The position counts from the clip's origin,
    // so the tiling begins at surface (-9, -5).
    renderer_->DrawBitmap(ten, {-13, -9, 5000, 5000}, ResizeType::Tile);
  }
  EXPECT_LE(GdiPlusTest::PixelsTaken() - pixels, 2L * kWidth * kHeight);
  renderer_->RenderFinish(context);
  const Image image = Back(context);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const bool shown = x >= 4 && x < 44 && y >= 4 && y < 34;
      // For (4, 4) this gives lx = 13 and ly = 9, so tile pixel (3, 9) and Coded(8, 16).
      const int lx = x - 4 + 13, ly = y - 4 + 9;  // within the tiling
      ASSERT_EQ(image.At(x, y), shown ? Coded(5 + lx % 10, 7 + ly % 10) : 0xFF000000u) << x << "," << y;
    }
}

TEST_F(GDIRenderer, BitmapCacheRendersEachBitmapSizeAndResizeTypeOnce) {
  RCPtr<LBitmap> tile = CoordinateCoded(10, 10);
  RCPtr<LGDIRenderContextInfo> context = Offscreen(30, 10);
  // Each call is a pass of its own, so the single creation after two calls shows that the cache
  // lasts from one pass to the next.
  auto draw = [&](ResizeType resize) {
    renderer_->RenderStart(context);
    renderer_->DrawBitmap(tile, {0, 0, 30, 10}, resize);
    renderer_->RenderFinish(context);
    return Back(context);
  };
  draw(ResizeType::Stretch);
  draw(ResizeType::Stretch);
  EXPECT_EQ(GdiPlusTest::CachedBitmapsCreated(), 1);
  const Image tiled = draw(ResizeType::Tile);
  EXPECT_EQ(GdiPlusTest::CachedBitmapsCreated(), 2) << "another resize type is another picture";
  // Tiled, column 12 is column 2 of the second tile. Stretched threefold it would be column 4, as
  // 12.5 / 3 = 4.17.
  EXPECT_EQ(tiled.At(12, 3), Coded(2, 3)) << "tiled, not the stretched picture of the same size";

  // A resize type that is none: unscaled at its own size, an error at another.
  renderer_->RenderStart(context);
  // The resize type matters only when the sizes differ, so this passes, and 11 for 10 below does
  // not.
  EXPECT_NO_THROW(renderer_->DrawBitmap(tile, {0, 0, 10, 10}, static_cast<ResizeType>(3)));
  try {
    renderer_->DrawBitmap(tile, {0, 0, 11, 10}, static_cast<ResizeType>(3));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    // The message is compared whole, including the line number in its text, so that number must
    // not follow edits to the renderer's source.
    EXPECT_STREQ(e.what(),
                 "Invalid Argument : Invalid ResizeType passed to DrawBitmap. : PX::LGDIRenderer::DrawBitmap : "
                 "Renderer\\Gdi\\GDIRenderer : Line 553");
  }
  EXPECT_NO_THROW(renderer_->DrawBitmap(nullptr, {0, 0, 10, 10}, ResizeType::Stretch)) << "draws nothing";
  renderer_->RenderFinish(context);
  try {
    // The pass is over, so there is no current context to draw to. This error is a runtime_error,
    // which a handler for invalid_argument does not catch, nor the other way round.
    renderer_->DrawBitmap(tile, {0, 0, 10, 10}, ResizeType::Stretch);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Runtime Error : PX::LGDIRenderer::DrawBitmap : Renderer\\Gdi\\GDIRenderer : Line 562");
  }
}

TEST_F(GDIRenderer, BitmapCacheDropsWhatWasNotDrawnForFiveMinutes) {
  RCPtr<LBitmap> kept = CoordinateCoded(4, 4);
  RCPtr<LBitmap> idle = CoordinateCoded(5, 5);
  RCPtr<LGDIRenderContextInfo> context = Offscreen(8, 8);
  auto frame = [&](bool both) {
    renderer_->RenderStart(context);
    renderer_->DrawBitmap(kept, {0, 0, 4, 4}, ResizeType::Stretch);
    if (both) renderer_->DrawBitmap(idle, {0, 0, 5, 5}, ResizeType::Stretch);
    renderer_->RenderFinish(context);
  };
  frame(true);
  // A purge drops what was not drawn since the purge before, not what has reached a certain age:
  // idle was last drawn 300001 ms ago here and still stays.
  Clock::AdvanceBy(300001 * Clock::kMillisecond);
  frame(false);  // the first purge: both were drawn since the renderer was made
  // Only 200000 ms after the last purge, too soon for another.
  Clock::AdvanceBy(200000 * Clock::kMillisecond);
  frame(false);
  EXPECT_EQ(GdiPlusTest::CachedBitmapsCreated(), 2);
  Clock::AdvanceBy(100001 * Clock::kMillisecond);
  frame(false);  // more than five minutes after the last purge: purges again
  // The counter goes up on creation and not down on a drop, so 2 means that kept was not remade.
  // That idle is gone shows only when it is drawn again.
  EXPECT_EQ(GdiPlusTest::CachedBitmapsCreated(), 2);
  frame(true);
  EXPECT_EQ(GdiPlusTest::CachedBitmapsCreated(), 3) << "only the bitmap not drawn since was dropped";
}

TEST_F(GDIRenderer, CopyModeFillReplacesSurfacePixelsWithinTheSurfaceOnly) {
  RCPtr<LGDIRenderContextInfo> context = Offscreen(16, 8);
  renderer_->RenderStart(context);
  renderer_->FillRect({0, 0, 16, 8}, ColorT::FromARGB(0xFFFFFFFF), true);
  renderer_->PushState();
  renderer_->PushTranslation({5, 3});
  // Neither the translation nor this 1 x 1 clip affects the copying fill below. It takes its
  // rectangle in surface coordinates and writes alpha 0x80 as it is, without blending it into the
  // white.
  renderer_->PushClip({0, 0, 1, 1}, {0, 0, 1, 1}, nullptr, true);
  renderer_->FillRect({2, 1, 3, 2}, ColorT::FromARGB(0x80102030), false);
  renderer_->PopState();
  renderer_->PopState();
  renderer_->PopState();
  // Forgets the pixels set by the small fill, so the count below is of the huge one alone.
  GdiPlusTest::ResetCounts();
  // The right edge is -2000000000 + 2100000000 = 100000000 and the bottom 2000000006, both still
  // within a 32-bit int. Only rows 6 and 7 of the 16 x 8 surface are hit.
  renderer_->FillRect({-2000000000, 6, 2100000000, 2000000000}, ColorT::FromARGB(0xFF223344), false);
  renderer_->RenderFinish(context);
  EXPECT_EQ(GdiPlusTest::SetPixelCalls(), 16 * 2) << "only pixels on the surface are visited";
  const Image image = Back(context);
  int l, t, r, b;
  EXPECT_EQ(image.Count(0x80102030, &l, &t, &r, &b), 6) << "alpha and all, at surface coordinates";
  // Count gives bounds that include the last column and row, so 3 x 2 pixels from (2, 1) end at
  // (4, 2).
  EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{2, 1, 4, 2}));
  EXPECT_EQ(image.Count(0xFF223344), 32);
}

TEST_F(GDIRenderer, NestedClipsRestrictPixelsAndPoppingRestoresThem) {
  RCPtr<LGDIRenderContextInfo> context = Offscreen(40, 30);
  const ColorT red = ColorT::FromARGB(0xFFFF0000), blue = ColorT::FromARGB(0xFF0000FF);
  renderer_->RenderStart(context);
  renderer_->PushState();
  renderer_->PushClip({5, 5, 20, 20}, {5, 5, 20, 20}, nullptr, true);      // window (5, 5) to (25, 25)
  renderer_->PushClip({10, 10, 30, 30}, {10, 10, 30, 30}, nullptr, true);  // window (15, 15) to (25, 25)
  renderer_->FillRect({-100, -100, 300, 300}, red, true);
  renderer_->PopState();
  renderer_->FillRect({0, 0, 3, 3}, blue, true);  // at window (5, 5) again
  renderer_->PushClip({30, 30, 5, 5}, {30, 30, 5, 5}, nullptr, true);  // outside the clip: nothing visible
  // If an empty clip were taken for no clip, this would flood the surface and spoil the count of 9
  // blue pixels.
  renderer_->FillRect({-100, -100, 300, 300}, blue, true);
  renderer_->PopState();
  renderer_->PopState();
  renderer_->RenderFinish(context);
  const Image image = Back(context);
  int l, t, r, b;
  EXPECT_EQ(image.Count(0xFFFF0000, &l, &t, &r, &b), 100);
  EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{15, 15, 24, 24}));
  EXPECT_EQ(image.Count(0xFF0000FF, &l, &t, &r, &b), 9);
  EXPECT_EQ((std::vector<int>{l, t}), (std::vector<int>{5, 5}));
}

TEST_F(GDIRenderer, ShapesAreBuiltOnceWhileKeptAndUnchanged) {
  RCPtr<LGDIRenderContextInfo> context = Offscreen(20, 20);
  // A five-pointed star: under the alternate fill its centre stays empty.
  const PointT<float> star[] = {{10, 0}, {16, 19}, {0, 7}, {20, 7}, {4, 19}};
  PolylineT<float> shape;
  shape.SetPoints(star, 5);
  renderer_->RenderStart(context);
  renderer_->FillPolygon(shape, ColorT::FromARGB(0xFF00FF00), {0, 0}, {1, 1}, true);
  // The last argument asks for the built path to be kept with the shape, so this second fill
  // reuses it.
  renderer_->FillPolygon(shape, ColorT::FromARGB(0xFF00FF00), {0, 0}, {1, 1}, true);
  EXPECT_EQ(GdiPlusTest::PathsCreated(), 1);
  const Image filled = Back(context);
  // The outline crosses itself and runs round the centre twice, an even number, which the
  // alternate fill leaves out. (10, 4) lies in the top arm, enclosed once.
  EXPECT_EQ(filled.At(10, 10), 0u) << "the centre of the star";
  EXPECT_EQ(filled.At(10, 4), 0xFF00FF00u);
  shape.MarkChanged();
  renderer_->FillPolygon(shape, ColorT::FromARGB(0xFF00FF00), {0, 0}, {1, 1}, true);
  EXPECT_EQ(GdiPlusTest::PathsCreated(), 2) << "a changed shape is built again";
  // A second object with the same points, so the path kept for shape does not serve it. Two draws
  // with false add two paths: 2 + 2 = 4.
  PolylineT<float> open;
  open.SetPoints(star, 5);
  renderer_->DrawPolyline(open, ColorT::FromARGB(0xFF0000FF), {0, 0}, {1, 1}, false);
  renderer_->DrawPolyline(open, ColorT::FromARGB(0xFF0000FF), {0, 0}, {1, 1}, false);
  EXPECT_EQ(GdiPlusTest::PathsCreated(), 4) << "not kept: built for every draw";
  // Offset and scale: a two-point segment list scaled by 2 and moved by (1, 2).
  PolylineT<float> segments;
  const PointT<float> ends[] = {{0, 0}, {4, 0}, {9, 9}};  // the odd last point is no segment
  segments.SetPoints(ends, 3);
  // Copy mode, so it replaces the star before the red pixels are counted.
  renderer_->FillRect({0, 0, 20, 20}, ColorT(), false);
  renderer_->DrawLineSegments(segments, ColorT::FromARGB(0xFFFF0000), {1, 2}, {2, 2}, true);
  renderer_->RenderFinish(context);
  int l, t, r, b;
  // Scaled first, then moved, (0, 0) to (4, 0) becomes (1, 2) to (9, 2). The end point is not
  // drawn, which leaves x from 1 to 8.
  EXPECT_EQ(Back(context).Count(0xFFFF0000, &l, &t, &r, &b), 8);
  EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{1, 2, 8, 2}));
}

TEST_F(GDIRenderer, ColourRectListsAreScaledRoundedAndDrawnLastFirst) {
  RCPtr<LGDIRenderContextInfo> context = Offscreen(20, 10);
  ColorRectListT<float> list;
  list.AddRect({0.25f, 0, 2, 1}, 0xFFFF0000);  // drawn last: on top
  list.AddRect({1, 0, 2, 1}, 0xFF0000FF);      // (2, 0, 4, 3), mostly under the first
  // Set after the rectangles were added, the scale still applies to them.
  list.SetScale({2, 3});
  renderer_->RenderStart(context);
  renderer_->DrawColorRectList(list, {3, 1}, true);
  renderer_->RenderFinish(context);
  const Image image = Back(context);
  int l, t, r, b;
  EXPECT_EQ(image.Count(0xFFFF0000, &l, &t, &r, &b), 12);  // (0.5 -> 1, 0, 4, 3) moved by (3, 1)
  EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{4, 1, 7, 3}));
  // After the move blue covers x from 5 to 8 and red from 4 to 7, so column 8 is all that shows of
  // blue.
  EXPECT_EQ(image.Count(0xFF0000FF, &l, &t, &r, &b), 3);
  EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{8, 1, 8, 3}));
}

TEST_F(GDIRenderer, BadShapesAndSizesDrawNothingAndLeaveDrawingWorking) {
  RCPtr<LGDIRenderContextInfo> context = Offscreen(16, 16);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const PointT<float> broken[] = {{1, 1}, {nan, 5}, {9, 9}};
  PolylineT<float> withNaN, single, none;
  withNaN.SetPoints(broken, 3);
  // Takes only the first point, a valid one: one point makes no line. The third shape, none, gets
  // no points.
  single.SetPoints(broken, 1);
  RCPtr<LBitmap> bitmap = CoordinateCoded(4, 4);
  const ColorT white = ColorT::FromARGB(0xFFFFFFFF);
  renderer_->RenderStart(context);
  renderer_->DrawPolygon(withNaN, white, {0, 0}, {1, 1}, true);
  renderer_->FillPolygon(withNaN, white, {0, 0}, {nan, 2}, true);
  renderer_->DrawPolyline(single, white, {0, 0}, {1, 1}, true);
  renderer_->DrawLineSegments(none, white, {0, 0}, {1, 1}, true);
  renderer_->DrawLine({nan, 0}, {5, 5}, white, 1);
  renderer_->DrawLine({0, 0}, {5, 5}, white, nan);
  // Far larger than any surface: what shows of it is drawn, the first
  // source pixel (black) over the whole context.
  renderer_->DrawBitmap(bitmap, {0, 0, 100000, 100000}, ResizeType::Stretch);
  // Must follow the huge bitmap, which would paint over it. The outline includes the far edges, x
  // and y from 2 to 7, so it has 4 * 6 - 4 = 20 pixels.
  renderer_->DrawRect({2, 2, 5, 5}, white, -3);  // a pen thinner than a pixel draws one pixel wide
  renderer_->DrawBitmap(bitmap, {0, 0, 0, 5}, ResizeType::Stretch);
  renderer_->DrawBitmap(bitmap, {0, 0, -4, 4}, ResizeType::Tile);
  renderer_->DrawText(u"x", RCPtr<LFont>(new LFont(u"DejaVu Sans", nan, 0)), {0, 0}, white);
  renderer_->Translate({nan, 0});
  // Moves back by the translation now held. A NaN held there could not be undone this way, as a
  // sum with NaN is NaN again.
  renderer_->Translate({-renderer_->GetCurrentContext()->GetState().translation.x, 0});
  renderer_->RenderFinish(context);
  EXPECT_EQ(Back(context).Count(0xFFFFFFFF), 20) << "only the rectangle's outline";

  // A second pass on the same context shows that the calls above left nothing behind that stops
  // drawing.
  renderer_->RenderStart(context);
  renderer_->FillRect({0, 0, 16, 16}, ColorT::FromARGB(0xFF00FF00), true);
  renderer_->RenderFinish(context);
  EXPECT_EQ(Back(context).Count(0xFF00FF00), 256) << "drawing still works";
}

}  // namespace
}  // namespace PX
