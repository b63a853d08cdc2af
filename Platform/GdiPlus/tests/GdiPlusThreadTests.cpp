#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "GdiPlusFlat.h"
#include "GdiPlusTest.h"

namespace {

// One thread copies and draws an image (a splash screen does) while another
// changes it, draws it and draws text: each object is used under its own
// guard, fonts under theirs.
TEST(GdiPlusThreads, AnImageIsClonedOnOneThreadWhileAnotherDrawsIt) {
  ULONG_PTR token = 0;
  GdiplusStartupInput input;
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  GpBitmap* shared = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(32, 32, 0, PixelFormat32bppARGB, nullptr, &shared), Ok);
  GpFontFamily* family = nullptr;
  ASSERT_EQ(GdipGetGenericFontFamilySansSerif(&family), Ok);
  std::atomic<int> failures{0};

  auto drawInto = [&](bool changeIt) {
    GpBitmap* target = nullptr;
    GpGraphics* g = nullptr;
    GpFont* font = nullptr;
    GpSolidFill* brush = nullptr;
    GdipCreateBitmapFromScan0(64, 64, 0, changeIt ? PixelFormat32bppPARGB : PixelFormat32bppARGB, nullptr, &target);
    GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(target), &g);
    GdipCreateFont(family, 10, 0, UnitPixel, &font);
    GdipCreateSolidFill(0xFF000000, &brush);
    for (int i = 0; i < 200; ++i) {
      if (changeIt) {
        GdipBitmapSetPixel(shared, i % 32, (i / 32) % 32, 0xFF000000u | i);
      } else {
        GpImage* copy = nullptr;
        if (GdipCloneImage(reinterpret_cast<GpImage*>(shared), &copy) != Ok) ++failures;
        UINT w = 0;
        GdipGetImageWidth(copy, &w);
        if (w != 32) ++failures;
        GdipDisposeImage(copy);
      }
      GdipDrawImageRectRect(g, reinterpret_cast<GpImage*>(shared), 0, 0, 64, 64, 0, 0, 32, 32, UnitPixel, nullptr,
                            nullptr, nullptr);
      const GpRectF at{2, 2, 0, 0};
      GdipDrawString(g, u"Splash", -1, font, &at, nullptr, brush);
    }
    GdipDeleteBrush(brush);
    GdipDeleteFont(font);
    GdipDeleteGraphics(g);
    GdipDisposeImage(reinterpret_cast<GpImage*>(target));
  };
  std::thread splash(drawInto, false);
  drawInto(true);
  splash.join();
  EXPECT_EQ(failures.load(), 0);
  GdipDisposeImage(reinterpret_cast<GpImage*>(shared));
  GdiplusShutdown(token);
}

// Readers take the generic sans-serif family, read its figures and make
// fonts of it, some keeping a family taken before, while another thread has
// the font folder read again and again: a family handed out is never changed
// or freed under its readers, and fonts of an earlier reading still lay text
// out.
TEST(GdiPlusThreads, TheGenericFamilyStaysWholeForItsReadersAcrossRescans) {
  ULONG_PTR token = 0;
  GdiplusStartupInput input;
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  GpFontFamily* early = nullptr;
  ASSERT_EQ(GdipGetGenericFontFamilySansSerif(&early), Ok);
  UINT16 earlyAscent = 0;
  ASSERT_EQ(GdipGetCellAscent(early, FontStyleRegular, &earlyAscent), Ok);
  ASSERT_GT(earlyAscent, 0);
  GpFont* earlyFont = nullptr;
  ASSERT_EQ(GdipCreateFont(early, 12, FontStyleRegular, UnitPixel, &earlyFont), Ok);

  std::atomic<bool> rescanning{true};
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  auto read = [&](bool keepEarly) {
    // Until the rescans are over, and at least a few rounds each.
    for (int round = 0; rescanning.load() || round < 20; ++round) {
      GpFontFamily* family = early;
      if (!keepEarly && GdipGetGenericFontFamilySansSerif(&family) != Ok) {
        ++failures;
        continue;
      }
      UINT16 ascent = 0, descent = 0, em = 0;
      if (GdipGetCellAscent(family, FontStyleRegular, &ascent) != Ok ||
          GdipGetCellDescent(family, FontStyleRegular, &descent) != Ok ||
          GdipGetEmHeight(family, FontStyleBold, &em) != Ok || ascent != earlyAscent || descent == 0 || em == 0) {
        ++failures;
      }
      GpFont* font = nullptr;
      if (GdipCreateFont(family, 11, FontStyleBold, UnitPixel, &font) != Ok) {
        ++failures;
      } else {
        REAL height = 0;
        if (GdipGetFontHeightGivenDPI(font, 96, &height) != Ok || !(height > 0)) ++failures;
        GdipDeleteFont(font);
      }
      if (!keepEarly) GdipDeleteFontFamily(family);
      ++reads;
    }
  };
  std::thread fresh(read, false);
  std::thread kept(read, true);
  for (int i = 0; i < 60; ++i) {
    GdiPlusTest::SetFontFolder("");
    GpFontFamily* family = nullptr;
    if (GdipGetGenericFontFamilySansSerif(&family) != Ok) ++failures;
  }
  rescanning.store(false);
  fresh.join();
  kept.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(reads.load(), 40);

  // A font made before the rescans draws text as it did.
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(64, 32, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
  GpGraphics* graphics = nullptr;
  ASSERT_EQ(GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(bitmap), &graphics), Ok);
  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(0xFF000000, &brush);
  const GpRectF at{2, 2, 0, 0};
  EXPECT_EQ(GdipDrawString(graphics, u"Gain", -1, earlyFont, &at, nullptr, brush), Ok);
  GdipDeleteGraphics(graphics);
  int ink = 0;
  for (INT y = 0; y < 32; ++y) {
    for (INT x = 0; x < 64; ++x) {
      ARGB pixel = 0;
      GdipBitmapGetPixel(bitmap, x, y, &pixel);
      ink += (pixel >> 24) != 0;
    }
  }
  EXPECT_GT(ink, 10);
  GdipDeleteBrush(brush);
  GdipDisposeImage(reinterpret_cast<GpImage*>(bitmap));
  GdipDeleteFont(earlyFont);
  GdiplusShutdown(token);
}

}  // namespace
