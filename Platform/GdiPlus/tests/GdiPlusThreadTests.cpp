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

}  // namespace
