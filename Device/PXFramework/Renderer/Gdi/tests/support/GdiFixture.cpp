/*
 * Starts and stops GDI+ around each renderer test, reads pixels back and checks them against
 * stored PNG pictures. SetUp makes the window and the renderer that Offscreen and Window work on,
 * so these are usable only between SetUp and TearDown. Back reads the surface of a context from
 * Offscreen, while Window reads the window itself. Both return unpremultiplied ARGB, so either
 * result can go to Count, Ink or ExpectMatchesGolden, which compares exactly, without tolerance.
 */
#include "GdiFixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "Clock.h"

namespace PX::GdiTesting {

namespace {

// Divides each colour channel by alpha, the added a / 2 rounding to the nearest value. 0x80400000
// has alpha 128 and red 64, so red becomes (64 * 255 + 64) / 128 = 128 and the result is
// 0x80800000. Alpha 0 gives 0 whatever the colour bits hold, which also avoids a division by zero.
std::uint32_t Unpremultiply(std::uint32_t p) {
  const std::uint32_t a = p >> 24;
  if (a == 0 || a == 255) return a == 0 ? 0 : p;
  // A channel larger than its alpha would give more than 255 and spill into the channel above it,
  // hence the cap.
  auto div = [a](std::uint32_t c) { return std::min(255u, (c * 255 + a / 2) / a); };
  return (a << 24) | (div((p >> 16) & 0xff) << 16) | (div((p >> 8) & 0xff) << 8) | div(p & 0xff);
}

// A file that cannot be opened gives an empty vector, which ExpectMatchesGolden treats as a
// missing golden.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int Image::Count(std::uint32_t c, int* left, int* top, int* right, int* bottom) const {
  // The box starts inside out so that the first match sets all four edges. With no match, a 64 by
  // 48 image reports left 64, top 48, right -1, bottom -1.
  int n = 0, l = width, t = height, r = -1, b = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (At(x, y) != c) continue;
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

// Only alpha decides, so opaque black counts as ink. All four pointers must be given, unlike in
// Count.
int Image::Ink(int* left, int* top, int* right, int* bottom) const {
  int n = 0, l = width, t = height, r = -1, b = -1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((At(x, y) >> 24) == 0) continue;
      ++n;
      l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
    }
  }
  *left = l, *top = t, *right = r, *bottom = b;
  return n;
}

void GdiRendererTest::SetUp() {
  Clock::UseVirtualTime();
  GdiplusStartupInput input;
  ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
  GdiPlusTest::ResetCounts();
  window_ = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window_, nullptr);
  renderer_ = RCPtr<LGDIRenderer>(new LGDIRenderer);
}

void GdiRendererTest::TearDown() {
  // The renderer goes first, while its window and GDI+ still exist: GDI+ objects must not be
  // released after GdiplusShutdown.
  renderer_ = nullptr;
  DestroyWindow(window_);
  GdiPlusTest::ClearFailures();
  GdiplusShutdown(token_);
}

RCPtr<LGDIRenderContextInfo> GdiRendererTest::Offscreen(int width, int height) {
  RCPtr<LRenderContextInfo> context;
  EXPECT_EQ(renderer_->InitRenderContextInfo({0, 0, width, height}, window_, true, context), S_OK);
  return RCPtr<LGDIRenderContextInfo>(dynamic_cast<LGDIRenderContextInfo*>(context.Get()));
}

Image GdiRendererTest::Back(const RCPtr<LGDIRenderContextInfo>& context) {
  Image image;
  context->GetBackSurface()->GetSize(image.width, image.height);
  BitmapData data{};
  GpBitmap* bitmap = context->GetBackSurface()->GetBitmap();
  // Asking for 32bppARGB makes GDI+ hand out unpremultiplied pixels whatever format the bitmap
  // itself has.
  EXPECT_EQ(GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
  for (int y = 0; y < image.height; ++y) {
    // Rows are found through Stride, in bytes, because it need not equal width * 4.
    const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(data.Scan0) +
                                                             static_cast<std::ptrdiff_t>(y) * data.Stride);
    image.pixels.insert(image.pixels.end(), row, row + image.width);
  }
  GdipBitmapUnlockBits(bitmap, &data);
  return image;
}

Image GdiRendererTest::Window() const {
  Image image;
  image.pixels = Win32Window::ReadPixels(window_, &image.width, &image.height);
  for (std::uint32_t& p : image.pixels) p = Unpremultiply(p);
  return image;
}

// Pixel (3, 5) becomes 0xFF000305. The height must stay within 256, or y would run into the bits
// of x.
RCPtr<LBitmap> GdiRendererTest::CoordinateCoded(int width, int height) {
  RCPtr<LBitmap> b = LBitmap::CreateFilledBitmap(width, height, ColorT());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      GdipBitmapSetPixel(b->GetHandle(), x, y, 0xFF000000u | static_cast<std::uint32_t>(x << 8 | y));
  return b;
}

void GdiRendererTest::ExpectMatchesGolden(const Image& image, const std::string& name) {
  const std::string golden = std::string(TESSARO_GOLDEN_DIR) + "/" + name + ".png";
  const std::vector<std::uint8_t> actualPng =
      GdiPlusTest::EncodePng(image.width, image.height, image.pixels.data(), image.width * 4);
  // The variable only has to exist, even empty. The golden is then rewritten and nothing is
  // compared.
  if (std::getenv("UPDATE_GOLDENS")) {
    WriteFile(golden, actualPng);
    return;
  }
  // The golden decoded through the stand-in, so both sides are ARGB.
  const std::vector<std::uint8_t> bytes = ReadFile(golden);
  Image expected;
  if (!bytes.empty()) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(GlobalLock(block)));
    GlobalUnlock(block);
    IStream* stream = nullptr;
    // TRUE hands the memory block to the stream, so the Release below frees it too.
    CreateStreamOnHGlobal(block, TRUE, &stream);
    GpBitmap* decoded = nullptr;
    if (GdipCreateBitmapFromStream(stream, &decoded) == Ok) {
      UINT w = 0, h = 0;
      GdipGetImageWidth(reinterpret_cast<GpImage*>(decoded), &w);
      GdipGetImageHeight(reinterpret_cast<GpImage*>(decoded), &h);
      expected.width = static_cast<int>(w);
      expected.height = static_cast<int>(h);
      for (UINT y = 0; y < h; ++y)
        for (UINT x = 0; x < w; ++x) {
          ARGB c = 0;
          GdipBitmapGetPixel(decoded, static_cast<INT>(x), static_cast<INT>(y), &c);
          expected.pixels.push_back(c);
        }
      // The bitmap is disposed before its stream is released, since GDI+ may read from the stream
      // for as long as the bitmap lives.
      GdipDisposeImage(reinterpret_cast<GpImage*>(decoded));
    }
    stream->Release();
  }
  int differing = 0;
  // Starts as opaque black and stays so when the sizes differ, because the loop below is then
  // skipped.
  std::vector<std::uint32_t> diff(image.pixels.size(), 0xFF000000);
  const bool sameSize = expected.width == image.width && expected.height == image.height;
  for (size_t i = 0; sameSize && i < image.pixels.size(); ++i) {
    if (image.pixels[i] != expected.pixels[i]) {
      ++differing;
      diff[i] = 0xFFFF00FF;
    } else {
      // Equal pixels are shown dark, so the magenta ones stand out. Clearing each low bit keeps
      // the shift from carrying into the next channel, and no channel exceeds 0x3F: 0xFF becomes
      // 0x7F, then 0x3F.
      diff[i] = 0xFF000000 | ((image.pixels[i] & 0xFEFEFE) >> 1 & 0x3F3F3F);
    }
  }
  if (sameSize && differing == 0) return;
  const std::string out = std::string(TESSARO_GOLDEN_OUT_DIR) + "/" + name;
  WriteFile(out + ".actual.png", actualPng);
  WriteFile(out + ".diff.png", GdiPlusTest::EncodePng(image.width, image.height, diff.data(), image.width * 4));
  ADD_FAILURE() << name << ": " << (sameSize ? std::to_string(differing) + " pixels differ" : "no golden of this size")
                << "; see " << out << ".actual.png and .diff.png (UPDATE_GOLDENS=1 rewrites the golden)";
}

}  // namespace PX::GdiTesting
