/*
 * Checks LBitmap through its public calls and through raw GDI+ pixel reads: tinting, sub-bitmaps,
 * the picture cache and error texts. Each test runs between a GDI+ startup and shutdown made by
 * the fixture, with an emptied Win32Resources table that the tests fill with PNG data of their
 * own. Expected pixels come from images painted with known ARGB values. Cached pictures live only
 * as long as a test holds a reference, so each test must let go of its bitmaps before it ends; the
 * teardown counts what is left.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "GdiPlusTest.h"
#include "System/ResourceModule.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Windows.h"

namespace PX {
namespace {

// std::exception promises only a C string; returning std::string makes EXPECT_EQ compare the
// characters instead of two pointers.
std::string MessageOf(const std::exception& e) { return e.what(); }

// Gives each test a running GDI+ and an empty resource table. The bitmaps are locals of the test
// body and so are released before TearDown runs, which the cache check and the shutdown there both
// rely on.
class Bitmaps : public testing::Test {
 protected:
  // GDI+ comes first, since no bitmap can be made without it. The ASSERT ends the set-up when
  // startup fails, and the test body is then not run.
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    GdiPlusTest::ResetCounts();
    Win32Resources::RemoveAll();
  }
  // Undoes the process-wide state a test may have changed, the resource module and the planned
  // GDI+ failures, so that the next test does not inherit it. The cache is counted before the
  // shutdown because GDI+ objects must be gone by the time GdiplusShutdown is called.
  void TearDown() override {
    SetResourceModule(nullptr);
    GdiPlusTest::ClearFailures();
    EXPECT_EQ(LBitmap::GetCacheCount(), 0u) << "cached bitmaps left over";
    GdiplusShutdown(token_);
  }

  // A root bitmap whose pixel (x, y) is the ARGB value given by f.
  template <class F>
  static RCPtr<LBitmap> Painted(int width, int height, F f) {
    // The fill only provides a bitmap of the right size; the loops then overwrite each pixel with
    // f(x, y).
    RCPtr<LBitmap> b = LBitmap::CreateFilledBitmap(width, height, ColorT());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) GdipBitmapSetPixel(b->GetHandle(), x, y, f(x, y));
    return b;
  }
  // Reads by the coordinates of the GDI+ bitmap itself: no region offset is added here, unlike
  // LBitmap::GetPixel on a sub-bitmap. When the read fails the expectation reports it and the
  // returned colour is 0.
  static ARGB At(const RCPtr<LBitmap>& b, int x, int y) {
    ARGB c = 0;
    EXPECT_EQ(GdipBitmapGetPixel(b->GetHandle(), x, y, &c), Ok);
    return c;
  }
  // Registers a w x h picture of one colour as a resource of type GDIPLUS. The name has to be in
  // the stored form, such as ARTWORK_PNG, which a lookup of "::Artwork.png" arrives at.
  static void AddPngResource(const std::u16string& name, int w, int h, ARGB colour) {
    // The cast makes the product a size_t before it is multiplied. Rows are packed without
    // padding, hence the stride of w * 4 bytes below.
    std::vector<std::uint32_t> pixels(static_cast<size_t>(w) * h, colour);
    Win32Resources::Add(name, u"GDIPLUS", GdiPlusTest::EncodePng(w, h, pixels.data(), w * 4));
  }
  // Only the colour is set; the colorizer's other fields keep their defaults, which the tests use
  // as a solid tint.
  static RCPtr<LColorizer> Solid(const ColorT& c) {
    RCPtr<LColorizer> z(new LColorizer);
    z->color = c;
    return z;
  }

  // Written by GdiplusStartup in SetUp and needed again by GdiplusShutdown in TearDown.
  ULONG_PTR token_ = 0;
};

TEST_F(Bitmaps, ColorizerBlendsUnpremultipliedChannelsAndKeepsAlpha) {
  const struct {
    ARGB in;
    ColorT colour;
    float modifier;
    ARGB out;
  } cases[] = {
      {0xFFFFFFFF, {1, 0, 0, 1}, 0.5f, 0xFFFF8080},           // halfway to red
      {0x40FFFFFF, {1, 0, 0, 1}, 0.5f, 0x40FF8080},           // the same on a nearly clear pixel
      {0x01336699, {0.2f, 0.4f, 0.6f, 1}, 0.0f, 0x01336699},  // modifier 0: unchanged
      {0xC0000000, {0.2f, 0.4f, 0.6f, 1}, 1.0f, 0xC0336699},  // opaque colour, modifier 1: replaced
      {0xFF646464, {1, 0, 0, 1}, 2.0f, 0xFFFF0000},           // a weight over 1 holds at 0 and 255
      {0xFF646464, {1, 1, 1, 0.5f}, 0.5f, 0xFF8B8B8B},        // colour alpha times modifier
  };
  // Two pixels side by side take the same input, so a loop that stops after the first pixel of a
  // row is noticed.
  for (const auto& c : cases) {
    RCPtr<LBitmap> b = Painted(2, 1, [&](int, int) { return c.in; });
    LBitmap::ApplyColorizer(b, Solid(c.colour), c.modifier);
    EXPECT_EQ(At(b, 0, 0), c.out) << std::hex << c.in << " x " << c.modifier;
    EXPECT_EQ(At(b, 1, 0), c.out);
  }
}

// A sub-bitmap shares the pixels of its root, so the tint is looked for in the root: columns 2 to
// 4 and rows 1 to 2 turn black, the rest stays white.
TEST_F(Bitmaps, ColorizingASubBitmapTintsOnlyItsRegion) {
  RCPtr<LBitmap> root = Painted(6, 4, [](int, int) { return 0xFFFFFFFFu; });
  RCPtr<LBitmap> sub = root->CreateSubBitmap(2, 1, 3, 2);
  LBitmap::ApplyColorizer(sub, Solid({0, 0, 0, 1}), 1.0f);
  int black = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      EXPECT_EQ(At(root, x, y), inside ? 0xFF000000u : 0xFFFFFFFFu) << x << "," << y;
      black += inside;
    }
  // 3 x 2 pixels. The count confirms that the inside condition above really selected the region.
  EXPECT_EQ(black, 6);
}

// Two ways for the lock to fail, each leaving its status in GetLastStatus and the pixels as they
// were; neither throws.
TEST_F(Bitmaps, ColorizerChangesNothingWhenThePixelsCannotBeLocked) {
  RCPtr<LBitmap> root = Painted(4, 4, [](int, int) { return 0xFF808080u; });
  // A skin region that lies partly outside its image, and a lock that fails.
  RCPtr<LBitmap> outside = root->CreateSubBitmap(2, 2, 5, 5);
  // The region starts at (2, 2) and is 5 x 5, so it would reach column and row 6 of an image that
  // ends at 3. The whole tint is refused, even for the part that lies inside.
  LBitmap::ApplyColorizer(outside, Solid({1, 0, 0, 1}), 1.0f);
  EXPECT_EQ(outside->GetLastStatus(), InvalidParameter);
  // Makes the LockBits call of the next tint fail with OutOfMemory, on a region that would
  // otherwise be valid.
  GdiPlusTest::FailNext("GdipBitmapLockBits", 1, OutOfMemory);
  LBitmap::ApplyColorizer(root, Solid({1, 0, 0, 1}), 1.0f);
  EXPECT_EQ(root->GetLastStatus(), OutOfMemory);
  // Both refused tints were aimed at this one image, so a partial write by either would show here.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(At(root, x, y), 0xFF808080u);
  RCPtr<LBitmapData> data = outside->GetBitmapData();  // the root's whole region
  EXPECT_EQ(data->GetWidth(), 4);
  // Pixel (3, 3) of the sub-bitmap is (5, 5) of the root, beyond its 4 x 4 pixels.
  EXPECT_EQ(outside->GetPixel(3, 3), ColorT()) << "outside the image: all zero";
}

// Each painted pixel holds its own position, x in the green byte and y in the blue one, so a
// colour that is read back tells which root pixel was reached.
TEST_F(Bitmaps, SubBitmapsAddTheirOffsetsAndKeepTheRootAlive) {
  RCPtr<LBitmap> sub;
  {
    // The root and the first sub-bitmap are released at the end of this block; from then on only
    // the reference inside sub keeps the pixels alive.
    RCPtr<LBitmap> root = Painted(8, 8, [](int x, int y) { return 0xFF000000u | (x << 8) | y; });
    RCPtr<LBitmap> first = root->CreateSubBitmap(1, 2, 6, 5);
    // The offsets add up: (1, 2) + (2, 1) = (3, 3) in the root, which is the region checked after
    // the block.
    sub = first->CreateSubBitmap(2, 1, 3, 3);
    EXPECT_EQ(sub->GetParent().Get(), root.Get()) << "the parent is always the root";
    // With a width of 0 the offset (10, 20) is ignored as well as the height; the result has the
    // region of first.
    RCPtr<LBitmap> whole = first->CreateSubBitmap(10, 20, 0, 5);
    EXPECT_EQ(whole->GetRegion(), (RectT<LONG>{1, 2, 6, 5})) << "no width: the whole region";
  }
  EXPECT_EQ(sub->GetRegion(), (RectT<LONG>{3, 3, 3, 3}));
  const ColorT c = sub->GetPixel(1, 2);  // root pixel (4, 5)
  EXPECT_EQ(c.GetARGB(), 0xFF000405u);
  // The data covers the whole root, so the addresses below take root coordinates, not those of the
  // sub-bitmap.
  RCPtr<LBitmapData> data = sub->GetBitmapData();
  EXPECT_EQ(data->GetWidth(), 8) << "a sub-bitmap's data is its parent's";
  // 8 pixels of 4 bytes, with no padding.
  EXPECT_EQ(data->GetStride(), 32);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->GetPixelAddress(4, 5));
  EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{5, 4, 0, 255})) << "B, G, R, A";
  // Column 8 is one past the last column of the 8-pixel row.
  EXPECT_EQ(data->GetPixelAddress(8, 0), nullptr);
}

// The cache does not count as a user: an entry lasts while someone outside holds the bitmap.
// Lookups fold the case and the spelling of a name to one entry, so the number of resource loads
// tells hits from misses.
TEST_F(Bitmaps, CacheLoadsAResourceOnceAndDropsItWithItsLastUser) {
  AddPngResource(u"ARTWORK_PNG", 3, 2, 0xFF112233);
  // The counter is compared by difference, so loads made before this test do not matter.
  const long loads = Win32Resources::Loads();
  RCPtr<LBitmap> a = LBitmap::GetCachedBitmap(u"::Artwork.png");
  RCPtr<LBitmap> b = LBitmap::GetCachedBitmap(u"::ARTWORK.PNG");
  ASSERT_TRUE(a);
  EXPECT_EQ(a.Get(), b.Get());
  // A path below the resource root, or the resource's own name, names the
  // same resource: the same entry.
  for (const char16_t* spelling :
       {u"::/Artwork.png", u"::\\artwork.PNG", u"::/\\ARTWORK.png", u"::Artwork_png", u"::ARTWORK PNG"}) {
    EXPECT_EQ(LBitmap::GetCachedBitmap(spelling).Get(), a.Get()) << WString(spelling).ToUTF8().GetData();
  }
  // Seven lookups so far, one load.
  EXPECT_EQ(Win32Resources::Loads() - loads, 1);
  EXPECT_EQ(a->GetRegion(), (RectT<LONG>{0, 0, 3, 2}));
  EXPECT_EQ(a->GetPixel(2, 1).GetARGB(), 0xFF112233u);
  EXPECT_EQ(LBitmap::GetCacheCount(), 1u);
  // Both references have to go; the entry would stay as long as either is held.
  b = nullptr;
  a = nullptr;
  EXPECT_EQ(LBitmap::GetCacheCount(), 0u) << "the last outside user took it out of the cache";
  a = LBitmap::GetCachedBitmap(u"::artwork.png");
  EXPECT_EQ(Win32Resources::Loads() - loads, 2) << "loaded anew";
  a = nullptr;

  // From here on no result is kept: each bitmap is released at the end of its own statement, so
  // the lookups find no earlier entry and each has to resolve its spelling by itself.
  AddPngResource(u"SPACE_NAME_PNG", 1, 1, 0xFF000000);
  EXPECT_TRUE(LBitmap::GetCachedBitmap(u"::space name.png")) << "'.' and ' ' become '_'";
  // A path below the resource root names the same resource.
  EXPECT_TRUE(LBitmap::GetCachedBitmap(u"::/Space Name.png"));
  EXPECT_TRUE(LBitmap::GetCachedBitmap(u"::\\space name.png"));
}

// Pictures are cached per resource module: after the module changes, a name
// finds the new module's picture, and the earlier module's comes back when
// it is set again, for as long as a user holds it.
TEST_F(Bitmaps, CacheKeepsThePicturesOfEachResourceModuleApart) {
  // Handles made from plain numbers; no module is loaded. They serve to tell the resource tables
  // apart.
  HMODULE skinA = reinterpret_cast<HMODULE>(std::uintptr_t{0x7A0000});
  HMODULE skinB = reinterpret_cast<HMODULE>(std::uintptr_t{0x7B0000});
  auto add = [](HMODULE module, ARGB colour) {
    std::vector<std::uint32_t> pixels(4, colour);
    Win32Resources::Add(module, u"ARTWORK_PNG", u"GDIPLUS", GdiPlusTest::EncodePng(2, 2, pixels.data(), 8));
  };
  add(skinA, 0xFF0000AA);
  add(skinB, 0xFF0000BB);
  add(nullptr, 0xFF000011);  // the program's own

  // The last step returns to the first module, so four lookups should give three pictures.
  const struct {
    HMODULE module;
    ARGB colour;
  } steps[] = {{skinA, 0xFF0000AA}, {skinB, 0xFF0000BB}, {nullptr, 0xFF000011}, {skinA, 0xFF0000AA}};
  std::vector<RCPtr<LBitmap>> held;
  for (const auto& step : steps) {
    // Takes effect on the lookups that follow; pictures already held are not changed.
    SetResourceModule(step.module);
    RCPtr<LBitmap> picture = LBitmap::GetCachedBitmap(u"::Artwork.png");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->GetPixel(1, 1).GetARGB(), step.colour) << std::hex << step.colour;
    EXPECT_EQ(LBitmap::GetCachedBitmap(u"::artwork_PNG").Get(), picture.Get()) << std::hex << step.colour;
    // Holding each picture keeps its entry cached. Without this the first module's picture would
    // be gone before the last step and would be loaded anew, and there would be nothing to
    // compare.
    held.push_back(picture);
  }
  SetResourceModule(nullptr);
  EXPECT_EQ(held[3].Get(), held[0].Get()) << "the first module's entry is found again";
  EXPECT_EQ(LBitmap::GetCacheCount(), 3u);
  held.clear();
  EXPECT_EQ(LBitmap::GetCacheCount(), 0u);
}

// A failed load leaves no entry behind, neither for a missing resource, nor for one whose bytes
// are no image, nor for a missing file. That is why the same path succeeds as soon as the file is
// there.
TEST_F(Bitmaps, MissingOrBrokenImagesAreNotCachedAndAreTriedAgain) {
  EXPECT_FALSE(LBitmap::GetCachedBitmap(u"::NoSuchResource.png"));
  Win32Resources::Add(u"BROKEN_PNG", u"GDIPLUS", {0x89, 'P', 'N', 'G', 1, 2, 3});
  Win32Resources::Add(u"EMPTY_PNG", u"GDIPLUS", {});
  EXPECT_FALSE(LBitmap::GetCachedBitmap(u"::Broken.png"));
  EXPECT_FALSE(LBitmap::GetCachedBitmap(u"::Empty.png"));
  const std::string missing = testing::TempDir() + "no-such-skin.png";
  // Widens character by character, which is right only for a temporary path of plain ASCII.
  std::u16string wide(missing.begin(), missing.end());
  EXPECT_FALSE(LBitmap::GetCachedBitmap(wide.c_str()));
  // The same file once it exists.
  std::vector<std::uint32_t> pixel(1, 0xFFABCDEF);
  const std::vector<std::uint8_t> png = GdiPlusTest::EncodePng(1, 1, pixel.data(), 4);
  FILE* f = std::fopen(missing.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(png.data(), 1, png.size(), f);
  std::fclose(f);
  // The very name that failed above; a remembered failure would return null here.
  RCPtr<LBitmap> loaded = LBitmap::GetCachedBitmap(wide.c_str());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->GetPixel(0, 0).GetARGB(), 0xFFABCDEFu);
  // Ends the last use, which takes the entry out of the cache before the count below.
  loaded = nullptr;
  std::remove(missing.c_str());
  EXPECT_EQ(LBitmap::GetCacheCount(), 0u);
}

// A part is made from an image, from a mask or from neither, and the size arguments count only in
// the last case. The error table then runs the calls that must throw and compares the whole
// message text.
TEST_F(Bitmaps, PartBitmapsAndTheirErrors) {
  RCPtr<LColorizer> red = Solid({1, 0, 0, 1});
  RCPtr<LBitmap> image = Painted(2, 2, [](int, int) { return 0xFFFFFFFFu; });
  RCPtr<LBitmap> mask = Painted(3, 1, [](int, int) { return 0x80000000u; });

  // The 5 x 4 given here is not used, because the image brings its own size of 2 x 2.
  RCPtr<LBitmap> part = LBitmap::CreateColorizedPartBitmap(red, 1.0f, 5, 4, image, nullptr);
  EXPECT_EQ(part->GetRegion(), (RectT<LONG>{0, 0, 2, 2})) << "a tinted copy of the image";
  EXPECT_EQ(At(part, 1, 1), 0xFFFF0000u);
  EXPECT_EQ(At(image, 1, 1), 0xFFFFFFFFu) << "the image itself stays";
  part = LBitmap::CreateColorizedPartBitmap(red, 1.0f, 5, 4, nullptr, mask);
  // The mask's black is replaced by the colour while its alpha 0x80 stays.
  EXPECT_EQ(At(part, 2, 0), 0x80FF0000u);
  part = LBitmap::CreateColorizedPartBitmap(red, 0.5f, 5, 4, nullptr, nullptr);
  EXPECT_EQ(part->GetRegion(), (RectT<LONG>{0, 0, 5, 4}));
  // 1 * 0.5 * 255 = 127.5, rounded to 128 or 0x80.
  EXPECT_EQ(At(part, 4, 3), 0x80FF0000u) << "filled with the colour, alpha times the modifier";

  RCPtr<LColorizer> gradient = Solid({1, 0, 0, 1});
  // The kind alone does not make it a gradient: while both colours are equal, ApplyColorizer takes
  // it. Changing the end colour to blue makes the gradient row of the table throw.
  gradient->colorType = LColorizer::kLinearGradient;
  gradient->endColor = gradient->color;
  EXPECT_NO_THROW(LBitmap::ApplyColorizer(image, gradient, 1.0f)) << "equal colours count as solid";
  gradient->endColor = {0, 0, 1, 1};

  // The calls are stored and run only in the loop below. They capture by reference, so they see
  // the gradient with its blue end colour, and the bitmaps must outlive the table. The messages
  // are compared to the last character, including the number at the end, so they have to change
  // together with the text in the implementation.
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } errors[] = {
      {"colorized size", [&] { LBitmap::CreateColorizedBitmap(red, 1, 0, 4); },
       "Runtime Error : PX::LBitmap::CreateColorizedBitmap : Utilities\\Graphics\\Bitmap : Line 290"},
      {"filled size", [&] { LBitmap::CreateFilledBitmap(3, -1, ColorT()); },
       "Runtime Error : PX::LBitmap::CreateFilledBitmap : Utilities\\Graphics\\Bitmap : Line 319"},
      {"gradient", [&] { LBitmap::CreateColorizedPartBitmap(gradient, 1, 5, 4, image, nullptr); },
       "Domain Error : PX::LBitmap::CreateGradientFilledBitmap : Utilities\\Graphics\\Bitmap : Line 354"},
      {"no colorizer", [&] { LBitmap::ApplyColorizer(image, nullptr, 1); },
       "Runtime Error : PX::LBitmap::ApplyColorizer : Utilities\\Graphics\\Bitmap : Line 366"},
      {"image and mask", [&] { LBitmap::CreateColorizedPartBitmap(red, 1, 5, 4, image, mask); },
       "Domain Error : PX::LBitmap::ApplyColorizer : Utilities\\Graphics\\Bitmap : Line 432"},
      {"source buffer",
       [&] {
         // Builds a buffer reference out of another bitmap's data. Letting go of inner leaves
         // source as this lambda's only hold on it. Passing a source buffer to the LBitmapData
         // constructor is what throws.
         RCPtr<LBitmapData> inner = image->GetBitmapData();
         RCPtr<LPixelBuffer<LONG>> source(inner.Get());
         inner = nullptr;
         LBitmapData data(mask, ImageLockModeRead, source);
       },
       "Domain Error : PX::LBitmapData::LBitmapData : Utilities\\Graphics\\Bitmap : Line 477"},
  };
  for (const auto& e : errors) {
    try {
      e.call();
      // Reached only when the call returned normally. ADD_FAILURE does not stop the loop, so the
      // remaining rows are still tried.
      ADD_FAILURE() << e.name << ": no error";
    } catch (const std::exception& thrown) {
      EXPECT_EQ(MessageOf(thrown), e.message) << e.name;
    }
  }
}

}  // namespace
}  // namespace PX
