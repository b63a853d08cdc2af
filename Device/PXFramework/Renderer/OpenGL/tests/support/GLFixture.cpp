/*
 * Gives each test an OpenGL renderer on a popup window and reads the window's pixels back to be
 * judged. SetUp creates the window and renderer and points font measurement at that renderer
 * through g_measurer; TearDown takes this apart again and checks that no GL context is left.
 * WindowContext supplies the context a frame is started with, and Window returns what the frame
 * left behind. NearRGB and the Image methods compare those pixels by colour alone.
 */
#include "GLFixture.h"

#include <cstdlib>

#include "Clock.h"
#include "Win32Test.h"
#include "GdiPlusFlat.h"
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "Renderer/OpenGL/GLGlyphRenderer.h"

namespace PX::GLTesting {

namespace {

// Fonts learn their metrics from the renderer under test.
RCPtr<LMeasurementRenderer> g_measurer;
RCPtr<LMeasurementRenderer> Measurer() { return g_measurer; }

}  // namespace

bool NearRGB(std::uint32_t a, std::uint32_t b, int tolerance) {
  // The shifts pick blue, green and red. Alpha is left out, so 0x00FF0000 and 0xFFFF0000 count as
  // equal.
  for (int shift : {0, 8, 16}) {
    const int ca = static_cast<int>((a >> shift) & 0xFF);
    const int cb = static_cast<int>((b >> shift) & 0xFF);
    if (std::abs(ca - cb) > tolerance) return false;
  }
  return true;
}

int Image::Count(std::uint32_t c, int tolerance, int* left, int* top, int* right, int* bottom) const {
  // The box starts inside out, so the first match sets all four sides; with no match it stays at
  // left = width and right = -1.
  int n = 0, l = width, t = height, r = -1, b = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!NearRGB(At(x, y), c, tolerance)) continue;
      ++n;
      l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
    }
  }
  if (left) *left = l;
  if (top) *top = t;
  if (right) *right = r;
  if (bottom) *bottom = b;
  return n;
}

void GLRendererTest::SetUp() {
  Clock::UseVirtualTime();
  WglTest::Reset();
  Win32Test::TakeMessageBoxes();
  GdiplusStartupInput input;
  ASSERT_EQ(GdiplusStartup(&gdiplus_, &input, nullptr), Ok);
  window_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window_, nullptr);
  renderer_ = MakeRenderer(window_);
  // Filled before the source is installed, so a font that asks for its metrics finds a renderer.
  g_measurer = renderer_;
  previousSource_ = LFont::SetMeasurementRendererSource(&Measurer);
}

void GLRendererTest::TearDown() {
  LFont::SetMeasurementRendererSource(previousSource_);
  // Both references to the renderer are dropped while its window still exists, and before the
  // context count below is checked.
  g_measurer = nullptr;
  renderer_ = nullptr;
  DestroyWindow(window_);
  EXPECT_EQ(WglTest::LiveContexts(), 0);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  WglTest::Reset();
  GdiplusShutdown(gdiplus_);
}

std::string Image::Picture() const {
  std::string out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = At(x, y);
      out += (p & 0xFFFFFF) == 0 ? '.' : ((p & 0xFFFFFF) == 0xFFFFFF ? '#' : '+');
    }
    out += '\n';
  }
  return out;
}

RCPtr<LGLRenderer> GLRendererTest::MakeRenderer(HWND window) {
  RCPtr<LGlyphProcessor> glyphs(new LGLGlyphRenderer);
  RCPtr<LFontRenderer> fonts(new LFreetypeFontRenderer(glyphs, glyphs));
  return RCPtr<LGLRenderer>(new LGLRenderer(fonts, window));
}

RCPtr<LRenderContextInfo> GLRendererTest::WindowContext() {
  RCPtr<LRenderContextInfo> context;
  EXPECT_EQ(renderer_->InitRenderContextInfo({0, 0, kWidth, kHeight}, window_, false, context), S_OK);
  wglMakeCurrent(nullptr, nullptr);
  return context;
}

Image GLRendererTest::Window() const {
  Image image;
  image.pixels = WglTest::ReadWindowPixels(window_, &image.width, &image.height);
  return image;
}

RCPtr<LBitmap> GLRendererTest::CoordinateCoded(int width, int height) {
  // For example, pixel (3, 5) is 0xFF000305. Rows from 256 on would spill into the green byte and
  // collide with other columns.
  RCPtr<LBitmap> b = LBitmap::CreateFilledBitmap(width, height, ColorT());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      GdipBitmapSetPixel(b->GetHandle(), x, y, 0xFF000000u | static_cast<std::uint32_t>(x << 8 | y));
  return b;
}

}  // namespace PX::GLTesting
