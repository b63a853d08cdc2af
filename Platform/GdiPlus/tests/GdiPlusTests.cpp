/*
 * Exercises the GDI+ flat API against exact pixel values, status codes and object counts, from PNG
 * decoding through drawing and text to size limits and behaviour while the library is stopped. A
 * shared fixture starts GDI+ for each test and compares the number of live objects at the end with
 * the number at the start, so a test has to release what it makes. Image tests build PNG bytes in
 * memory and pass them through a stream to the decoder, while most drawing tests paint on a
 * Surface and read its pixels back. Tests that stop GDI+ themselves must start it again into
 * token_ before they end, because TearDown shuts that token down.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "GdiPlusFlat.h"
#include "GdiPlusTest.h"

namespace {

// Brackets each test with a start-up and a shutdown. A fatal failure in SetUp makes GoogleTest
// skip the test body, so tests can rely on a running library with fresh counts.
class GdiPlus : public testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    GdiPlusTest::ResetCounts();
    // Taken as a baseline instead of expecting zero, so objects leaked by an earlier test in the
    // same process fail that test and not this one.
    live_ = GdiPlusTest::LiveObjects();
  }
  void TearDown() override {
    // An injected failure that a test armed but did not use up would otherwise hit a call in a
    // later test.
    GdiPlusTest::ClearFailures();
    GdiplusShutdown(token_);
    // Locals of the test body, Surfaces among them, are destroyed before TearDown runs, so what
    // still counts here was really not released.
    EXPECT_EQ(GdiPlusTest::LiveObjects(), live_) << "objects left over";
  }

  // A w x h ARGB bitmap of its own pixels and a graphics on it, set up like
  // the renderer's surfaces (aliased, pixel centres at whole coordinates).
  struct Surface {
    // Both handles belong to the Surface and start out null; Make fills them in. There is no copy
    // protection, so pass it by reference: a copy would release the same handles twice.
    GpBitmap* bitmap = nullptr;
    GpGraphics* graphics = nullptr;
    ~Surface() {
      // The graphics goes first because it draws on the bitmap, which has to outlive it.
      GdipDeleteGraphics(graphics);
      GdipDisposeImage(reinterpret_cast<GpImage*>(bitmap));
    }
    // Uses EXPECT and not ASSERT because GoogleTest's fatal checks need a function that returns
    // void. If the read fails, the failure is recorded and 0 is returned, which looks like a clear
    // pixel.
    ARGB At(int x, int y) {
      ARGB c = 0;
      EXPECT_EQ(GdipBitmapGetPixel(bitmap, x, y, &c), Ok);
      return c;
    }
    // Pixels of colour c, and the bounds of their area (empty: right < left).
    int Count(ARGB c, int* l = nullptr, int* t = nullptr, int* r = nullptr, int* b = nullptr) {
      // The scan takes its size from the bitmap itself, so it suits a Surface of whatever size
      // Make was given. It reads pixel by pixel through At and matches the whole ARGB value, so a
      // blended edge pixel is not counted.
      UINT w = 0, h = 0;
      GdipGetImageWidth(reinterpret_cast<GpImage*>(bitmap), &w);
      GdipGetImageHeight(reinterpret_cast<GpImage*>(bitmap), &h);
      // The starting values lie outside the bitmap on the far side, so the first match replaces
      // all four. With no match they stay, giving left 1073741824 and right -1. Right and bottom
      // are the last matching column and row, not one past them.
      int n = 0, left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
      for (int y = 0; y < static_cast<int>(h); ++y) {
        for (int x = 0; x < static_cast<int>(w); ++x) {
          if (At(x, y) == c) {
            ++n;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x);
            bottom = std::max(bottom, y);
          }
        }
      }
      if (l) *l = left;
      if (t) *t = top;
      if (r) *r = right;
      if (b) *b = bottom;
      return n;
    }
  };
  // Returns void so that ASSERT can be used inside. The zero stride and null pixel pointer ask
  // GDI+ to allocate the pixels, and the Surface's destructor later releases both objects.
  // Expected pixel counts in the tests depend on the three modes set here: smoothing, for
  // instance, would blend edges into colours that Count does not match.
  void Make(Surface& s, int w, int h, PixelFormat format = PixelFormat32bppARGB) {
    ASSERT_EQ(GdipCreateBitmapFromScan0(w, h, 0, format, nullptr, &s.bitmap), Ok);
    ASSERT_EQ(GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(s.bitmap), &s.graphics), Ok);
    GdipSetSmoothingMode(s.graphics, SmoothingModeHighSpeed);
    GdipSetInterpolationMode(s.graphics, InterpolationModeNearestNeighbor);
    GdipSetPixelOffsetMode(s.graphics, PixelOffsetModeHighSpeed);
  }

  // Written by start-up and handed back at shutdown. Tests that restart GDI+ store the new token
  // here as well.
  ULONG_PTR token_ = 0;
  long live_ = 0;
};

// The last argument is the row length in bytes, four per pixel with no padding, so argb must hold
// w * h values in row order from the top.
std::vector<std::uint8_t> Png(int w, int h, const std::vector<std::uint32_t>& argb) {
  return GdiPlusTest::EncodePng(w, h, argb.data(), w * 4);
}

// Runs the bytes through a memory stream, the way an application would decode a resource. The
// caller owns the bitmap on success; the status is returned unchecked so that tests can expect a
// failure.
GpStatus Decode(const std::vector<std::uint8_t>& bytes, GpBitmap** bitmap) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
  // The empty case has no bytes to copy, and an empty vector's data pointer may be null, so both
  // the lock and the copy are skipped.
  if (!bytes.empty()) std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, which frees it on its last Release. That is why there is
  // no GlobalFree here.
  EXPECT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
  const GpStatus status = GdipCreateBitmapFromStream(stream, bitmap);
  stream->Release();
  return status;
}

// A PNG chunk with its length and CRC.
void AppendChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  // The length field counts the data alone, without the type or the CRC. The loop below writes it
  // most significant byte first, as PNG requires: 13 becomes 00 00 00 0D.
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  // Marks the place after the length, because a chunk's CRC covers its type and data but not its
  // length field.
  const size_t start = out.size();
  // Copies exactly four characters, leaving out the terminating zero, so type must be at least
  // four long.
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
}

// Colours under low alpha are the sensitive part: held premultiplied with 8 bits a channel,
// 0x40ABCDEF would come back with rounded colour values. Requiring equality for each pixel shows
// that decoding keeps the straight values.
TEST_F(GdiPlus, DecodesPngPixelsUnpremultipliedInBgraOrder) {
  // Opaque, half-transparent with colour, nearly transparent, fully clear.
  const std::vector<std::uint32_t> argb = {0xFF102030, 0x80FF8040, 0x01FFFFFF, 0x00000000,
                                           0xC0123456, 0x7F00FF00, 0xFE0000FF, 0x40ABCDEF};
  GpBitmap* b = nullptr;
  ASSERT_EQ(Decode(Png(4, 2, argb), &b), Ok);
  UINT w = 0, h = 0;
  GdipGetImageWidth(reinterpret_cast<GpImage*>(b), &w);
  GdipGetImageHeight(reinterpret_cast<GpImage*>(b), &h);
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(h, 2u);
  for (int i = 0; i < 8; ++i) {
    ARGB c = 0;
    ASSERT_EQ(GdipBitmapGetPixel(b, i % 4, i / 4, &c), Ok);
    EXPECT_EQ(c, argb[i]) << "pixel " << i;
  }
  BitmapData data{};
  // One row of two pixels starting at column 1, row 1. Its first pixel is index 1 * 4 + 1 = 5 of
  // argb, 0x7F00FF00, which lies in memory as 00 FF 00 7F, blue first and alpha last.
  const GpRect rect{1, 1, 2, 1};
  ASSERT_EQ(GdipBitmapLockBits(b, &rect, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
  EXPECT_EQ(data.Width, 2u);
  // The locked area is 8 bytes wide, yet the stride is 16, the full row of the 4-pixel bitmap.
  // Code walking the rows must step by Stride and not by Width * 4.
  EXPECT_EQ(data.Stride, 16);
  const auto* bytes = static_cast<const std::uint8_t*>(data.Scan0);
  EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{0x00, 0xFF, 0x00, 0x7F})) << "B, G, R, A";
  // A bitmap takes one lock at a time. The refused second call is given the same BitmapData, which
  // must still be good for the unlock that follows.
  EXPECT_EQ(GdipBitmapLockBits(b, &rect, ImageLockModeRead, PixelFormat32bppARGB, &data), WrongState);
  EXPECT_EQ(GdipBitmapUnlockBits(b, &data), Ok);
  GdipDisposeImage(reinterpret_cast<GpImage*>(b));
}

TEST_F(GdiPlus, RefusesBadImageDataWithAnError) {
  const std::vector<std::uint8_t> good = Png(3, 3, std::vector<std::uint32_t>(9, 0xFF00FF00));
  std::vector<std::uint8_t> badCrc = good;
  // Offset 29 is the 8-byte signature, then 4 bytes of length, 4 of type and 13 of IHDR data. The
  // CRC occupies bytes 29 to 32, so flipping the first of them leaves the header fields intact and
  // only the checksum wrong.
  badCrc[29] ^= 0xFF;  // inside IHDR's CRC
  // The closing IEND chunk takes 12 bytes, so dropping 20 also cuts 8 bytes from what comes before
  // it. Losing IEND alone would leave the pixel data complete.
  std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size()) - 20);
  std::vector<std::uint8_t> badSignature = good;
  badSignature[1] = 'Q';
  // A valid header that declares 1000000 x 1000000 pixels, and no data.
  std::vector<std::uint8_t> huge(good.begin(), good.begin() + 8);
  // 0x000F4240 is 1000000, given for width and then height. The 8 and 6 that follow mean 8 bits a
  // channel and RGBA colour. AppendChunk computes a correct CRC, so the size has to be the reason
  // for refusal.
  AppendChunk(huge, "IHDR", {0x00, 0x0F, 0x42, 0x40, 0x00, 0x0F, 0x42, 0x40, 8, 6, 0, 0, 0});
  AppendChunk(huge, "IEND", {});
  // 8000 x 8000 declared, within the size limits, with no data to fill it.
  std::vector<std::uint8_t> empty8000(good.begin(), good.begin() + 8);
  // 0x1F40 is 8000. At 4 bytes a pixel that makes 256000000 bytes, just under 256 MiB (268435456),
  // so a size check alone would let it through and the lack of data must be noticed instead.
  AppendChunk(empty8000, "IHDR", {0x00, 0x00, 0x1F, 0x40, 0x00, 0x00, 0x1F, 0x40, 8, 6, 0, 0, 0});
  AppendChunk(empty8000, "IEND", {});
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool sizeOnlyClaimed = false;  // refused before any pixel memory is taken
  } cases[] = {{"empty", {}},
               {"not an image", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0}},
               {"bad signature", badSignature},
               {"header CRC", badCrc},
               {"truncated data", truncated},
               {"1000000 squared", huge, true},
               {"8000 squared without data", empty8000, true}};
  for (const auto& c : cases) {
    // Starts as a non-null dummy so that the null check below proves the failed decode cleared the
    // out-parameter, and did not merely leave it alone.
    GpBitmap* b = reinterpret_cast<GpBitmap*>(1);
    // Read before the decode and compared after it. Equality shows that a small file claiming a
    // huge picture cannot make the decoder allocate for the claim. The other cases skip this
    // check, since they may fail after memory was taken.
    const long pixels = GdiPlusTest::PixelsTaken();
    EXPECT_NE(Decode(c.bytes, &b), Ok) << c.name;
    EXPECT_EQ(b, nullptr) << c.name;
    if (c.sizeOnlyClaimed) {
      EXPECT_EQ(GdiPlusTest::PixelsTaken(), pixels) << c.name << ": refused before taking pixel memory";
    }
  }
  GpBitmap* b = nullptr;
  // The unaltered bytes must decode, otherwise the refusals above could stem from a bad source
  // picture and not from the damage done to it.
  ASSERT_EQ(Decode(good, &b), Ok);
  GdipDisposeImage(reinterpret_cast<GpImage*>(b));
  EXPECT_EQ(GdipCreateBitmapFromFile(u"/nonexistent/x.png", &b), Win32Error);
}

// An outline reaches further than a fill of the same rectangle. Filling (2, 3, 5, 4) covers
// columns 2 to 6, while a pen of width 1 also marks column 7 and row 7. With width 3 the vertical
// edges cover columns 1 to 3 and 6 to 8 and the horizontal ones rows 2 to 4 and 6 to 8, leaving
// columns 4 and 5 of row 5 as the hole: 8 * 7 - 2 = 54 pixels.
TEST_F(GdiPlus, FillsAndOutlinesCoverWholePixelsAsThePlatformDoes) {
  struct Case {
    const char* name;
    float penWidth;  // 0: fill
    int count;       // pixels drawn
    int left, top, right, bottom;
  } cases[] = {
      {"fill (2, 3, 5, 4)", 0, 20, 2, 3, 6, 6},
      {"outline width 1: w + 1 columns", 1, 6 * 2 + 3 * 2, 2, 3, 7, 7},
      {"outline width 2", 2, 7 * 6 - 3 * 2, 1, 2, 7, 7},
      {"outline width 3: centred on the edge, a 2 x 1 hole", 3, 8 * 7 - 2, 1, 2, 8, 8},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each case starts on a new bitmap with no pixels from the
    // previous one.
    Surface s;
    Make(s, 12, 12);
    if (c.penWidth == 0) {
      GpSolidFill* brush = nullptr;
      GdipCreateSolidFill(0xFFFF0000, &brush);
      GdipFillRectangleI(s.graphics, brush, 2, 3, 5, 4);
      GdipDeleteBrush(brush);
    } else {
      GpPen* pen = nullptr;
      GdipCreatePen1(0xFFFF0000, c.penWidth, UnitWorld, &pen);
      GdipDrawRectangleI(s.graphics, pen, 2, 3, 5, 4);
      GdipDeletePen(pen);
    }
    int l, t, r, b;
    EXPECT_EQ(s.Count(0xFFFF0000, &l, &t, &r, &b), c.count) << c.name;
    // The count alone would accept a shape of the right area in the wrong place; the bounds pin
    // its position.
    EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{c.left, c.top, c.right, c.bottom})) << c.name;
  }
}

TEST_F(GdiPlus, ClipStaysInDevicePixelsWhenTheTransformMoves) {
  Surface s;
  Make(s, 20, 20);
  // The clip below is given in world coordinates and goes through this transform when it is set,
  // so the order of these three calls is what the test is about.
  GdipTranslateWorldTransform(s.graphics, 5, 5, MatrixOrderPrepend);
  GdipSetClipRect(s.graphics, 0, 0, 4, 3, CombineModeReplace);  // device (5, 5) to (9, 8)
  // Moves the world origin to device (7, 5) after the clip was set. If the clip were kept in world
  // units it would follow, and the leftmost drawn column would be 7 and not 5.
  GdipTranslateWorldTransform(s.graphics, 2, 0, MatrixOrderAppend);
  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(0xFF0000FF, &brush);
  // After both translations this spans device x from -3 to 37 and y from -5 to 35. It covers the
  // whole 20 x 20 bitmap, so what appears is shaped by the clip alone: 4 * 3 = 12 pixels.
  GdipFillRectangleI(s.graphics, brush, -10, -10, 40, 40);
  GdipDeleteBrush(brush);
  int l, t, r, b;
  EXPECT_EQ(s.Count(0xFF0000FF, &l, &t, &r, &b), 12);
  EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{5, 5, 8, 7}));
}

// With alpha 3, green 0x7F premultiplies to 1 and comes back as 85, and with alpha 0 the colour
// would vanish altogether. Filling pixel 3 must therefore not convert the rest of the row.
TEST_F(GdiPlus, DrawingOnAnArgbBitmapKeepsUntouchedPixelsExact) {
  Surface s;
  Make(s, 4, 1);
  // Values that a premultiplied round trip would change.
  GdipBitmapSetPixel(s.bitmap, 0, 0, 0x03FF7F01);
  GdipBitmapSetPixel(s.bitmap, 1, 0, 0x00123456);
  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(0xFF00FF00, &brush);
  GdipFillRectangleI(s.graphics, brush, 3, 0, 1, 1);
  GdipDeleteBrush(brush);
  EXPECT_EQ(s.At(0, 0), 0x03FF7F01u);
  EXPECT_EQ(s.At(1, 0), 0x00123456u);
  EXPECT_EQ(s.At(3, 0), 0xFF00FF00u);
}

TEST_F(GdiPlus, ImagesMapPixelEdgeToPixelEdge) {
  // Source pixel (x, y) is 0xFF00xxyy.
  Surface src;
  // Storing the coordinates in the colour means a wrong pixel in the result also tells which
  // source pixel it came from.
  Make(src, 4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) GdipBitmapSetPixel(src.bitmap, x, y, 0xFF000000u | (x << 8) | y);
  Surface dst;
  Make(dst, 8, 6, PixelFormat32bppPARGB);
  // Takes the 2 x 2 section at (1, 1) and stretches it over 8 x 6, so each source pixel becomes a
  // block 4 wide and 3 high. Destination (5, 4), for example, must show source (1 + 5 / 4, 1 + 4 /
  // 3) = (2, 2), that is 0xFF000202. The section has neighbours on its left, top and right, so a
  // shift by half a pixel would bring in a foreign colour or move a block edge.
  ASSERT_EQ(GdipDrawImageRectRect(dst.graphics, reinterpret_cast<GpImage*>(src.bitmap), 0, 0, 8, 6, 1, 1, 2, 2,
                                  UnitPixel, nullptr, nullptr, nullptr),
            Ok);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(dst.At(x, y), 0xFF000000u | ((1 + x / 4) << 8) | (1 + y / 3)) << x << "," << y;
}

TEST_F(GdiPlus, TextureBrushTilesFromTheWorldOrigin) {
  Surface src;
  Make(src, 3, 1);
  // Three distinct opaque colours, numbered by column, make a shifted or mirrored tile visible.
  for (int x = 0; x < 3; ++x) GdipBitmapSetPixel(src.bitmap, x, 0, 0xFF000000u | x);
  GpTexture* texture = nullptr;
  ASSERT_EQ(GdipCreateTextureIA(reinterpret_cast<GpImage*>(src.bitmap), nullptr, 0, 0, 3, 1, &texture), Ok);
  Surface dst;
  Make(dst, 8, 1);
  GdipFillRectangle(dst.graphics, texture, 0, 0, 8, 1);
  GdipDeleteBrush(texture);
  // The 3-pixel tile repeats without a gap and is cut off at the end: columns 6 and 7 show tile
  // pixels 0 and 1.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(dst.At(x, 0), 0xFF000000u | (x % 3)) << x;
}

TEST_F(GdiPlus, WindowGraphicsDrawsIntoTheWindowsPixels) {
  // A popup style without a border leaves the whole 6 x 4 window as drawing area, which gives the
  // 24 pixels checked below. STATIC is a system class, so none has to be registered.
  HWND window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 6, 4, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  GpGraphics* g = nullptr;
  ASSERT_EQ(GdipCreateFromHWND(window, &g), Ok);
  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(0xFF112233, &brush);
  GdipFillRectangleI(g, brush, 1, 1, 2, 2);
  GdipDeleteBrush(brush);
  GdipDeleteGraphics(g);
  const std::vector<std::uint32_t> pixels = Win32Window::ReadPixels(window);
  ASSERT_EQ(pixels.size(), 24u);
  int drawn = 0;
  for (std::uint32_t p : pixels) drawn += p == 0xFF112233;
  EXPECT_EQ(drawn, 4);
  // Row 1, column 1 in a row-major array 6 wide. It is the top left corner of the filled square,
  // so with the count of 4 it checks position as well as size.
  EXPECT_EQ(pixels[1 * 6 + 1], 0xFF112233u);
  DestroyWindow(window);
}

TEST_F(GdiPlus, MeasuredTextBoxHoldsTheDrawnInk) {
  GpFontFamily* family = nullptr;
  ASSERT_EQ(GdipCreateFontFamilyFromName(u"dejavu SANS", nullptr, &family), Ok) << "found without regard to case";
  UINT16 em = 0, ascent = 0, descent = 0;
  GdipGetEmHeight(family, 0, &em);
  GdipGetCellAscent(family, 0, &ascent);
  GdipGetCellDescent(family, 0, &descent);
  // These are font design units, and the em of 2048 is the scale for the other two. The height
  // check further down depends on them: 1901 + 483 = 2384 units at 12 pixels per em give 13.96875.
  EXPECT_EQ((std::vector<int>{em, ascent, descent}), (std::vector<int>{2048, 1901, 483}));
  GpFont* font = nullptr;
  ASSERT_EQ(GdipCreateFont(family, 12, FontStyleRegular, UnitPixel, &font), Ok);
  REAL height = 0;
  GdipGetFontHeightGivenDPI(font, 72, &height);
  EXPECT_FLOAT_EQ(height, 12.0f * 2384 / 2048);

  Surface s;
  Make(s, 80, 30);
  GpStringFormat* format = nullptr;
  GdipCreateStringFormat(0, LANG_NEUTRAL, &format);
  GdipSetStringFormatFlags(format, StringFormatFlagsMeasureTrailingSpaces);
  // The string has six characters, counting the space at the end, so this single range covers the
  // whole line.
  const CharacterRange all{0, 6};
  GdipSetStringFormatMeasurableCharacterRanges(format, 1, &all);
  GpRegion* region = nullptr;
  GdipCreateRegion(&region);
  // Large enough that the short line neither wraps nor gets trimmed, so the measured width is that
  // of the text.
  const GpRectF layout{0, 0, 9999, 9999};
  ASSERT_EQ(GdipMeasureCharacterRanges(s.graphics, u"Hig g ", 6, font, &layout, format, 1, &region), Ok);
  GpRectF withSpace{}, without{};
  GdipGetRegionBounds(region, s.graphics, &withSpace);
  // Clears the trailing-space flag and measures the same text into the same region again. The
  // first bounds were copied to withSpace beforehand because the second measurement replaces the
  // region's contents.
  GdipSetStringFormatFlags(format, 0);
  GdipMeasureCharacterRanges(s.graphics, u"Hig g ", 6, font, &layout, format, 1, &region);
  GdipGetRegionBounds(region, s.graphics, &without);
  EXPECT_GT(withSpace.Width, without.Width) << "the trailing space counts only when asked";

  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(0xFF000000, &brush);
  // A layout of zero width and height sets no limit in GDI+, so only the starting point (10, 5)
  // matters. The length of -1 in the call below means the string ends at its terminator.
  const GpRectF at{10, 5, 0, 0};
  ASSERT_EQ(GdipDrawString(s.graphics, u"Hig g ", -1, font, &at, nullptr, brush), Ok);
  GdipDeleteBrush(brush);
  int l = 0, t = 0, r = 0, b = 0, ink = 0;
  UINT w = 80, h = 30;
  // Count cannot be used here, since it matches one exact colour. A pixel is ink if its alpha is
  // not zero, which includes smoothed glyph edges; the bitmap starts out fully clear.
  l = t = 1 << 30;
  r = b = -1;
  for (int y = 0; y < static_cast<int>(h); ++y)
    for (int x = 0; x < static_cast<int>(w); ++x)
      if (s.At(x, y) >> 24) {
        ++ink;
        l = std::min(l, x), t = std::min(t, y), r = std::max(r, x), b = std::max(b, y);
      }
  // A floor on the ink, so that the bounds checks after it cannot pass on a blank bitmap or a
  // stray dot.
  EXPECT_GT(ink, 20);
  EXPECT_GE(l, 10);
  EXPECT_LT(r, 10 + withSpace.Width);
  EXPECT_GE(t, 5);
  EXPECT_LT(b, 5 + withSpace.Height);
  EXPECT_LT(r, 10 + without.Width) << "no ink in the trailing space";

  // Underlined: one more row of ink below the baseline, as long as the line.
  GpFont* underlined = nullptr;
  ASSERT_EQ(GdipCreateFont(family, 12, FontStyleUnderline, UnitPixel, &underlined), Ok);
  // A second blank surface, so that its ink can be compared with the plain text's, drawn at the
  // same point.
  Surface u;
  Make(u, 80, 30);
  GdipCreateSolidFill(0xFF000000, &brush);
  GdipDrawString(u.graphics, u"Hig g ", -1, underlined, &at, nullptr, brush);
  GdipDeleteBrush(brush);
  GdipDeleteFont(underlined);
  int underInk = 0, ul = 1 << 30, ur = -1;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 80; ++x)
      if (u.At(x, y) >> 24) ++underInk, ul = std::min(ul, x), ur = std::max(ur, x);
  EXPECT_GT(underInk, ink);
  // The underline begins at the layout origin, while the plain glyphs only had to start at or
  // after column 10.
  EXPECT_EQ(ul, 10);
  EXPECT_NEAR(ur + 1, 10 + withSpace.Width, 1.0) << "under the trailing space too";

  GdipDeleteRegion(region);
  GdipDeleteStringFormat(format);
  GdipDeleteFont(font);
  GdipDeleteFontFamily(family);
  // An unknown name must be reported, not replaced by a default face.
  EXPECT_EQ(GdipCreateFontFamilyFromName(u"No Such Face", nullptr, &family), FontFamilyNotFound);
}

// Large glyphs: the rendered glyphs kept between layouts stay within a
// bound of coverage bytes, not only of glyph count.
TEST_F(GdiPlus, KeptGlyphsAreBoundedByTheirBytes) {
  GpFontFamily* family = nullptr;
  ASSERT_EQ(GdipCreateFontFamilyFromName(u"DejaVu Sans", nullptr, &family), Ok);
  Surface s;
  Make(s, 480, 600);
  GpSolidFill* brush = nullptr;
  GdipCreateSolidFill(0xFF000000, &brush);
  const GpRectF at{0, 0, 0, 0};
  // Highest size seen after a draw. Looking only at the end would miss a peak that was evicted in
  // between.
  long most = 0;
  // 80 glyphs at each of three sizes, of about 250 x 330 pixels up to
  // 350 x 450: some 20 MB of coverage, each glyph drawn where it is seen.
  std::u16string letters = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789#%&@";
  // Adds 14 accented capitals to the 66 characters above, which makes the 80.
  for (char16_t c = u'\u00c0'; c < u'\u00ce'; ++c) letters += c;
  for (REAL size : {340.0f, 400.0f, 460.0f}) {
    GpFont* font = nullptr;
    ASSERT_EQ(GdipCreateFont(family, size, FontStyleRegular, UnitPixel, &font), Ok);
    for (char16_t c : letters) {
      // c is a single character without a terminator, so the length of 1 must be passed.
      ASSERT_EQ(GdipDrawString(s.graphics, &c, 1, font, &at, nullptr, brush), Ok);
      most = std::max(most, GdiPlusTest::CachedGlyphBytes());
    }
    GdipDeleteFont(font);
  }
  // Without this floor, a cache that kept nothing would pass the upper bound. It shows that glyphs
  // really are kept and that the test puts the limit under load.
  EXPECT_GT(most, 8L * 1024 * 1024);
  EXPECT_LE(most, 17L * 1024 * 1024) << "16 MiB kept, plus the glyphs of the line being drawn";

  // A glyph larger than any kept one is drawn where it is seen, and not kept.
  GpFont* huge = nullptr;
  ASSERT_EQ(GdipCreateFont(family, 1300, FontStyleRegular, UnitPixel, &huge), Ok);
  // The earlier letters left black pixels behind. Clearing to white lets the count below see the
  // block alone.
  ASSERT_EQ(GdipGraphicsClear(s.graphics, 0xFFFFFFFF), Ok);
  // Read right before the draw. Equality afterwards means the big glyph was neither added nor
  // pushed kept ones out.
  const long kept = GdiPlusTest::CachedGlyphBytes();
  ASSERT_EQ(GdipDrawString(s.graphics, u"\u2588", 1, huge, &at, nullptr, brush), Ok);
  EXPECT_EQ(GdiPlusTest::CachedGlyphBytes(), kept);
  // The surface has 480 * 600 = 288000 pixels and the block must cover more than 192000 of them,
  // so a glyph too large to keep is still painted.
  EXPECT_GT(s.Count(0xFF000000), 480 * 400) << "the visible part of a full block";
  GdipDeleteBrush(brush);
  GdipDeleteFont(huge);
  GdipDeleteFontFamily(family);
}

TEST_F(GdiPlus, CallsFailBeforeStartUpAndOnInjection) {
  // Ends the start-up made by SetUp, which leaves GDI+ stopped for the next call.
  GdiplusShutdown(token_);
  GpBitmap* b = nullptr;
  EXPECT_EQ(GdipCreateBitmapFromScan0(1, 1, 0, PixelFormat32bppARGB, nullptr, &b), GdiplusNotInitialized);
  GdiplusStartupInput input;
  ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
  // Arms exactly one failure: the next call returns the given status and the same call after it
  // succeeds, which shows that the injection wears off.
  GdiPlusTest::FailNext("GdipCreateBitmapFromScan0", 1, OutOfMemory);
  EXPECT_EQ(GdipCreateBitmapFromScan0(1, 1, 0, PixelFormat32bppARGB, nullptr, &b), OutOfMemory);
  EXPECT_EQ(GdipCreateBitmapFromScan0(1, 1, 0, PixelFormat32bppARGB, nullptr, &b), Ok);
  GdipDisposeImage(reinterpret_cast<GpImage*>(b));
  // Needs only 80000 bytes, so it is the width that is refused. The next case is 16384 * 16384 * 4
  // bytes, 1 GiB, and goes over the limit on memory.
  EXPECT_EQ(GdipCreateBitmapFromScan0(20000, 1, 0, PixelFormat32bppARGB, nullptr, &b), OutOfMemory);
  EXPECT_EQ(GdipCreateBitmapFromScan0(16384, 16384, 0, PixelFormat32bppARGB, nullptr, &b), OutOfMemory)
      << "over 256 MiB";
}

TEST_F(GdiPlus, CallsAfterTheEndAreRefusedAndRecordedWhileAReleaseStillFrees) {
  GpBitmap* b = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(4, 2, 0, PixelFormat32bppARGB, nullptr, &b), Ok);
  auto* image = reinterpret_cast<GpImage*>(b);
  HWND window = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 8, 8, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // A second start-up keeps GDI+ running past the end of the first.
  ULONG_PTR second = 0;
  GdiplusStartupInput input;
  ASSERT_EQ(GdiplusStartup(&second, &input, nullptr), Ok);
  // Shuts the first token down while the second is still open. Start-ups are counted, so the
  // library stops only at the last shutdown and the image stays usable until then.
  GdiplusShutdown(token_);
  ASSERT_TRUE(GdiPlusTest::Running());
  UINT width = 0;
  EXPECT_EQ(GdipGetImageWidth(image, &width), Ok);
  EXPECT_EQ(width, 4u);
  GdiplusShutdown(second);
  ASSERT_FALSE(GdiPlusTest::Running());

  // Taken after the stop, so the loop below can check that each refused call raises the count by
  // exactly one.
  const long before = GdiPlusTest::CallsWhileStopped();
  // Stays null because creating it is refused. Drawing with it must still answer
  // GdiplusNotInitialized, so the running check comes ahead of the argument checks.
  GpGraphics* graphics = nullptr;
  GpImage* clone = nullptr;
  const struct {
    const char* call;
    std::function<GpStatus()> run;
  } refused[] = {
      {"GdipGetImageWidth", [&] { return GdipGetImageWidth(image, &width); }},
      {"GdipCloneImage", [&] { return GdipCloneImage(image, &clone); }},
      {"GdipCreateFromHWND", [&] { return GdipCreateFromHWND(window, &graphics); }},
      {"GdipDrawImageRectRect",
       [&] {
         return GdipDrawImageRectRect(graphics, image, 0, 0, 4, 2, 0, 0, 4, 2, UnitPixel, nullptr, nullptr, nullptr);
       }},
  };
  long expected = before;
  for (const auto& r : refused) {
    EXPECT_EQ(r.run(), GdiplusNotInitialized) << r.call;
    EXPECT_EQ(GdiPlusTest::CallsWhileStopped(), ++expected) << r.call;
    EXPECT_EQ(GdiPlusTest::LastCallWhileStopped(), r.call);
  }
  EXPECT_EQ(clone, nullptr);
  EXPECT_EQ(graphics, nullptr);
  // The drop by one below belongs to the image alone, as the clone was refused and made nothing.
  const long live = GdiPlusTest::LiveObjects();
  EXPECT_EQ(GdipDisposeImage(image), Ok);
  EXPECT_EQ(GdiPlusTest::LiveObjects(), live - 1) << "a late release still frees";
  EXPECT_EQ(GdiPlusTest::CallsWhileStopped(), expected + 1);
  EXPECT_EQ(GdiPlusTest::LastCallWhileStopped(), "GdipDisposeImage");
  DestroyWindow(window);
  // Gives TearDown a valid token to shut down.
  ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
}

// While GDI+ is stopped every call on its objects is refused and recorded
// once, text, regions, paths, pens, brushes and fonts as much as images and
// graphics; a refused call that hands out an object leaves its out-parameter
// null, whatever it held; deletes are recorded and still free.
TEST_F(GdiPlus, EveryCallWhileStoppedIsRefusedOnceAndLeavesItsOutParameterNull) {
  // One object of each kind is made while GDI+ runs, because none can be made after the stop. Each
  // is released exactly once in the second table, which brings the live count back to SetUp's
  // baseline.
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(8, 8, 0, PixelFormat32bppARGB, nullptr, &bitmap), Ok);
  auto* image = reinterpret_cast<GpImage*>(bitmap);
  GpGraphics* graphics = nullptr;
  ASSERT_EQ(GdipGetImageGraphicsContext(image, &graphics), Ok);
  GpPath* path = nullptr;
  ASSERT_EQ(GdipCreatePath(FillModeAlternate, &path), Ok);
  GpMatrix* matrix = nullptr;
  ASSERT_EQ(GdipCreateMatrix(&matrix), Ok);
  GpPen* pen = nullptr;
  ASSERT_EQ(GdipCreatePen1(0xFF000000, 1, UnitWorld, &pen), Ok);
  GpSolidFill* solid = nullptr;
  ASSERT_EQ(GdipCreateSolidFill(0xFF000000, &solid), Ok);
  // A second name for the same object, not another one. It is released once, through this pointer.
  auto* brush = reinterpret_cast<GpBrush*>(solid);
  GpTexture* texture = nullptr;
  ASSERT_EQ(GdipCreateTextureIA(image, nullptr, 0, 0, 8, 8, &texture), Ok);
  GpFontFamily* family = nullptr;
  ASSERT_EQ(GdipGetGenericFontFamilySansSerif(&family), Ok);
  GpFont* font = nullptr;
  ASSERT_EQ(GdipCreateFont(family, 12, FontStyleRegular, UnitPixel, &font), Ok);
  GpStringFormat* format = nullptr;
  ASSERT_EQ(GdipCreateStringFormat(0, 0, &format), Ok);
  GpRegion* region = nullptr;
  ASSERT_EQ(GdipCreateRegion(&region), Ok);
  GdiplusShutdown(token_);
  ASSERT_FALSE(GdiPlusTest::Running());

  // What a refused call hands out is set to this first.
  auto held = [](auto*& out) { out = reinterpret_cast<std::remove_reference_t<decltype(out)>>(std::uintptr_t{0x10}); };
  // The arguments are valid ones, so being stopped is the only reason left for a call to be
  // refused.
  const GpPointF points[3] = {{0, 0}, {4, 0}, {0, 4}};
  const GpRectF box{0, 0, 8, 8};
  const CharacterRange range{0, 1};
  GpRegion* regions[1] = {region};
  REAL real = 0;
  INT count = 0;
  UINT16 metric = 0;
  GpRectF bounds{};
  REAL elements[6] = {};
  GpPath* newPath = nullptr;
  GpMatrix* newMatrix = nullptr;
  GpPen* newPen = nullptr;
  GpSolidFill* newSolid = nullptr;
  GpTexture* newTexture = nullptr;
  GpFontFamily* newFamily = nullptr;
  GpFont* newFont = nullptr;
  GpStringFormat* newFormat = nullptr;
  GpRegion* newRegion = nullptr;
  GpImage* newImage = nullptr;
  GpBitmap* newBitmap = nullptr;
  GpGraphics* newGraphics = nullptr;
  // The entries hold references to the locals above and run later in the loop. Where a call hands
  // out an object, the entry first puts a dummy in the out-parameter, and outCleared then looks
  // for null.
  const struct {
    const char* call;
    std::function<GpStatus()> run;
    std::function<bool()> outCleared;  // null: the call hands out no object
  } refused[] = {
      {"GdipCreatePath", [&] { held(newPath); return GdipCreatePath(FillModeAlternate, &newPath); },
       [&] { return newPath == nullptr; }},
      {"GdipClonePath", [&] { held(newPath); return GdipClonePath(path, &newPath); },
       [&] { return newPath == nullptr; }},
      {"GdipStartPathFigure", [&] { return GdipStartPathFigure(path); }, nullptr},
      {"GdipClosePathFigure", [&] { return GdipClosePathFigure(path); }, nullptr},
      {"GdipAddPathLine", [&] { return GdipAddPathLine(path, 0, 0, 4, 4); }, nullptr},
      {"GdipAddPathLine2", [&] { return GdipAddPathLine2(path, points, 3); }, nullptr},
      {"GdipAddPathPolygon", [&] { return GdipAddPathPolygon(path, points, 3); }, nullptr},
      {"GdipGetPointCount", [&] { return GdipGetPointCount(path, &count); }, nullptr},
      {"GdipTransformPath", [&] { return GdipTransformPath(path, matrix); }, nullptr},
      {"GdipCreateMatrix", [&] { held(newMatrix); return GdipCreateMatrix(&newMatrix); },
       [&] { return newMatrix == nullptr; }},
      {"GdipScaleMatrix", [&] { return GdipScaleMatrix(matrix, 2, 2, MatrixOrderAppend); }, nullptr},
      {"GdipTranslateMatrix", [&] { return GdipTranslateMatrix(matrix, 1, 1, MatrixOrderAppend); }, nullptr},
      {"GdipGetMatrixElements", [&] { return GdipGetMatrixElements(matrix, elements); }, nullptr},
      {"GdipCreatePen1", [&] { held(newPen); return GdipCreatePen1(0xFF000000, 1, UnitWorld, &newPen); },
       [&] { return newPen == nullptr; }},
      {"GdipCreateSolidFill", [&] { held(newSolid); return GdipCreateSolidFill(0xFF000000, &newSolid); },
       [&] { return newSolid == nullptr; }},
      {"GdipCreateTextureIA",
       [&] {
         held(newTexture);
         return GdipCreateTextureIA(image, nullptr, 0, 0, 8, 8, &newTexture);
       },
       [&] { return newTexture == nullptr; }},
      {"GdipCreateFontFamilyFromName",
       [&] {
         held(newFamily);
         return GdipCreateFontFamilyFromName(u"DejaVu Sans", nullptr, &newFamily);
       },
       [&] { return newFamily == nullptr; }},
      {"GdipGetGenericFontFamilySansSerif",
       [&] {
         // Set again although the previous entry uses the same variable. That entry left it null,
         // and without the dummy this check would pass even if the call did not touch it.
         held(newFamily);
         return GdipGetGenericFontFamilySansSerif(&newFamily);
       },
       [&] { return newFamily == nullptr; }},
      {"GdipCreateFont",
       [&] {
         held(newFont);
         return GdipCreateFont(family, 12, FontStyleRegular, UnitPixel, &newFont);
       },
       [&] { return newFont == nullptr; }},
      {"GdipGetFontSize", [&] { return GdipGetFontSize(font, &real); }, nullptr},
      {"GdipGetFontHeightGivenDPI", [&] { return GdipGetFontHeightGivenDPI(font, 96, &real); }, nullptr},
      {"GdipGetEmHeight", [&] { return GdipGetEmHeight(family, FontStyleRegular, &metric); }, nullptr},
      {"GdipGetCellAscent", [&] { return GdipGetCellAscent(family, FontStyleRegular, &metric); }, nullptr},
      {"GdipGetCellDescent", [&] { return GdipGetCellDescent(family, FontStyleRegular, &metric); }, nullptr},
      {"GdipGetLineSpacing", [&] { return GdipGetLineSpacing(family, FontStyleRegular, &metric); }, nullptr},
      {"GdipCreateStringFormat", [&] { held(newFormat); return GdipCreateStringFormat(0, 0, &newFormat); },
       [&] { return newFormat == nullptr; }},
      {"GdipSetStringFormatFlags", [&] { return GdipSetStringFormatFlags(format, 0); }, nullptr},
      {"GdipSetStringFormatTrimming", [&] { return GdipSetStringFormatTrimming(format, StringTrimmingNone); },
       nullptr},
      {"GdipSetStringFormatMeasurableCharacterRanges",
       [&] { return GdipSetStringFormatMeasurableCharacterRanges(format, 1, &range); }, nullptr},
      {"GdipCreateRegion", [&] { held(newRegion); return GdipCreateRegion(&newRegion); },
       [&] { return newRegion == nullptr; }},
      {"GdipGetRegionBounds", [&] { return GdipGetRegionBounds(region, graphics, &bounds); }, nullptr},
      {"GdipMeasureCharacterRanges",
       [&] { return GdipMeasureCharacterRanges(graphics, u"ab", 2, font, &box, format, 1, regions); }, nullptr},
      {"GdipDrawString", [&] { return GdipDrawString(graphics, u"ab", 2, font, &box, format, brush); }, nullptr},
      {"GdipFillRectangleI", [&] { return GdipFillRectangleI(graphics, brush, 0, 0, 4, 4); }, nullptr},
      {"GdipFillRectangle", [&] { return GdipFillRectangle(graphics, brush, 0, 0, 4, 4); }, nullptr},
      {"GdipDrawPath", [&] { return GdipDrawPath(graphics, pen, path); }, nullptr},
      {"GdipCloneImage", [&] { held(newImage); return GdipCloneImage(image, &newImage); },
       [&] { return newImage == nullptr; }},
      {"GdipCloneBitmapAreaI",
       [&] {
         held(newBitmap);
         return GdipCloneBitmapAreaI(0, 0, 4, 4, PixelFormat32bppARGB, bitmap, &newBitmap);
       },
       [&] { return newBitmap == nullptr; }},
      {"GdipCreateBitmapFromScan0",
       [&] {
         held(newBitmap);
         return GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat32bppARGB, nullptr, &newBitmap);
       },
       [&] { return newBitmap == nullptr; }},
      {"GdipGetImageGraphicsContext", [&] { held(newGraphics); return GdipGetImageGraphicsContext(image, &newGraphics); },
       [&] { return newGraphics == nullptr; }},
  };
  // Read before the loop and compared after it, so a call that returned the right status but still
  // created something would show up.
  const long live = GdiPlusTest::LiveObjects();
  long expected = GdiPlusTest::CallsWhileStopped();
  for (const auto& r : refused) {
    EXPECT_EQ(r.run(), GdiplusNotInitialized) << r.call;
    EXPECT_EQ(GdiPlusTest::CallsWhileStopped(), ++expected) << r.call << ": recorded once";
    EXPECT_EQ(GdiPlusTest::LastCallWhileStopped(), r.call);
    // An empty std::function tests as false, which skips the entries marked nullptr.
    if (r.outCleared) {
      EXPECT_TRUE(r.outCleared()) << r.call << ": the out-parameter keeps what it held";
    }
  }
  EXPECT_EQ(GdiPlusTest::LiveObjects(), live) << "nothing made";

  // Late releases are recorded and still free their objects.
  const struct {
    // Dependent objects go before what they were made from: the font before its family, and the
    // graphics before its image, which comes last.
    const char* call;
    std::function<GpStatus()> run;
  } released[] = {
      {"GdipDeleteRegion", [&] { return GdipDeleteRegion(region); }},
      {"GdipDeleteStringFormat", [&] { return GdipDeleteStringFormat(format); }},
      {"GdipDeleteFont", [&] { return GdipDeleteFont(font); }},
      {"GdipDeleteFontFamily", [&] { return GdipDeleteFontFamily(family); }},
      {"GdipDeleteBrush", [&] { return GdipDeleteBrush(reinterpret_cast<GpBrush*>(texture)); }},
      {"GdipDeleteBrush", [&] { return GdipDeleteBrush(brush); }},
      {"GdipDeletePen", [&] { return GdipDeletePen(pen); }},
      {"GdipDeleteMatrix", [&] { return GdipDeleteMatrix(matrix); }},
      {"GdipDeletePath", [&] { return GdipDeletePath(path); }},
      {"GdipDeleteGraphics", [&] { return GdipDeleteGraphics(graphics); }},
      {"GdipDisposeImage", [&] { return GdipDisposeImage(image); }},
  };
  for (const auto& r : released) {
    // Releases differ from other calls here: they return Ok even while stopped. They are still
    // recorded, so the expected count runs on from the first loop.
    EXPECT_EQ(r.run(), Ok) << r.call;
    EXPECT_EQ(GdiPlusTest::CallsWhileStopped(), ++expected) << r.call;
    EXPECT_EQ(GdiPlusTest::LastCallWhileStopped(), r.call);
  }
  GdiplusStartupInput input;
  // TearDown needs a running library and a current token; the one from SetUp was used up by the
  // shutdown above.
  ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
}

TEST_F(GdiPlus, CallerPixelMemoryIsHeldToTheSameLimits) {
  // Only 16 bytes, enough for the single accepted case of 2 x 2 pixels. The refused cases describe
  // other layouts, most far larger than this, so they must be turned down from their numbers
  // without touching the memory. The array outlives the bitmap made on it, which GDI+ requires for
  // caller memory.
  std::uint32_t pixels[4] = {};
  auto* scan0 = reinterpret_cast<BYTE*>(pixels);
  const struct {
    INT width, height, stride;
    GpStatus expected;
  } cases[] = {
      {2, 2, 8, Ok},
      {2, 2, 4, InvalidParameter},              // rows overlap
      {2, 2, 6, InvalidParameter},              // not whole pixels
      {0x40000000, 1, 16, InvalidParameter},    // width * 4 wraps to 0 in 32 bits
      {0x20000001, 1, 4, InvalidParameter},     // wraps to 4
      {20000, 1, 80000, OutOfMemory},           // wider than any bitmap made here
      {16384, 16384, 65536, OutOfMemory},       // over 256 MiB
  };
  for (const auto& c : cases) {
    GpBitmap* b = nullptr;
    EXPECT_EQ(GdipCreateBitmapFromScan0(c.width, c.height, c.stride, PixelFormat32bppARGB, scan0, &b), c.expected)
        << c.width << " x " << c.height << " stride " << c.stride;
    // Only the accepted case yields a bitmap. Disposing it releases the bitmap object, while the
    // pixels stay with the array.
    if (b) GdipDisposeImage(reinterpret_cast<GpImage*>(b));
  }
}

}  // namespace
