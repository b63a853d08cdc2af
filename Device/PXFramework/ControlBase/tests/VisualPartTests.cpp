// Visual parts: drawing colour and bitmap parts, the colour under a point
// for each resize type, the descriptor's cache and missing artwork.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Application/Testing/TestTree.h"
#include "ControlBase/Control.h"
#include "ControlBase/Look.h"
#include "ControlBase/SkinDescriptors.h"
#include "ControlBase/VisualPart.h"
#include "GdiPlusTest.h"
#include "LibLoaderApi.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "Windows.h"

namespace PX {
namespace {

// Each test runs between its own start and shutdown of GDI+. The parts and bitmaps are locals of
// the test body, so they are released before TearDown runs.
class VisualParts : public ::testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    Win32Resources::RemoveAll();
  }
  void TearDown() override {
    // The count is taken before GDI+ shuts down, since a bitmap still cached would outlive the
    // library that owns its handle. A part or descriptor leaked by a test shows up here.
    EXPECT_EQ(LBitmap::GetCacheCount(), 0u) << "cached bitmaps left over";
    Win32Resources::RemoveAll();
    GdiplusShutdown(token_);
  }

  // A bitmap whose pixel (x, y) is opaque with x in green and y in blue.
  static RCPtr<LBitmap> Coded(int width, int height) {
    // The fill only creates the bitmap; the loops then overwrite every pixel.
    RCPtr<LBitmap> b = LBitmap::CreateFilledBitmap(width, height, ColorT());
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) GdipBitmapSetPixel(b->GetHandle(), x, y, Code(x, y));
    }
    return b;
  }
  // Code(5, 3) is 0xFF000503, so a wrong pixel in a failure can be read back as its coordinates.
  // Both must stay below 256, or x would spill into red and y into green.
  static std::uint32_t Code(int x, int y) { return 0xFF000000u | static_cast<std::uint32_t>(x) << 8 | y; }

  // The colour type stays as the constructor leaves it; the gradient test changes it on the object
  // returned here.
  static RCPtr<LColorizer> Solid(std::uint32_t argb) {
    RCPtr<LColorizer> colorizer(new LColorizer);
    colorizer->color = ColorT::FromARGB(argb);
    return colorizer;
  }

  ULONG_PTR token_ = 0;
};

// The size comes before the resize type here as in the descriptor's call, but the order of the two
// differs from this helper's own parameters.
RCPtr<LVisualPart> ColourPart(const RCPtr<LColorizer>& colorizer, std::int32_t resize, int width, int height,
                              float alphaMod = 1.0f) {
  return LVisualPartDescriptor::CreateColourPart(u"part", colorizer, width, height, resize, alphaMod, nullptr);
}

TEST_F(VisualParts, DrawColourPartsFilledOrCentredAndNothingWithoutAlpha) {
  // The size 30.6 by 31.4 rounds to 31 by 31. Centring a part of 10 leaves 21, halved to a whole
  // 10, hence the rectangle at 10 10. An alpha factor of 0.5 turns 255 into 127.5, rounded to
  // 0x80. With a factor of 0 nothing reaches the renderer, yet Draw still returns S_OK.
  const struct {
    std::int32_t resize;
    float alphaMod;
    std::vector<std::string> calls;
  } cases[] = {
      {kResizeCenter, 1.0f, {"FillRect(10 10 10 10, #FF336699, blend)"}},
      {kResizeStretch, 1.0f, {"FillRect(0 0 31 31, #FF336699, blend)"}},
      {kResizeTile, 0.5f, {"FillRect(0 0 31 31, #80336699, blend)"}},
      {kResizeStretch, 0.0f, {}},
  };
  for (const auto& c : cases) {
    RCPtr<LRecordingRenderer> renderer(new LRecordingRenderer);
    RCPtr<LVisualPart> part = ColourPart(Solid(0xFF336699), c.resize, 10, 10, c.alphaMod);
    EXPECT_EQ(part->Draw(*renderer, 30.6f, 31.4f), S_OK);
    EXPECT_EQ(renderer->TakeCalls(), c.calls) << c.resize;
  }
}

TEST_F(VisualParts, AnswerTheColourOfAColourPartWhereItIsDrawn) {
  // In an area of 31 by 31 the part covers 10 to 19 in both directions, the same place Draw fills.
  // A point outside the part gets 0x00FFFFFF, white with no alpha.
  RCPtr<LVisualPart> centred = ColourPart(Solid(0xFF336699), kResizeCenter, 10, 10);
  EXPECT_EQ(centred->GetColorAtPointScaled(5, 5, 31, 31), 0x00FFFFFFu);  // the empty margin
  EXPECT_EQ(centred->GetColorAtPointScaled(15, 15, 31, 31), 0xFF336699u);
  EXPECT_EQ(centred->GetColorAtPointScaled(31, 15, 31, 31), 0x00FFFFFFu);
  // Without scaling the point is taken in the part's own size, so 9 is the last column and 10 is
  // already outside.
  EXPECT_EQ(centred->GetColorAtPoint(9, 9), 0xFF336699u);
  EXPECT_EQ(centred->GetColorAtPoint(10, 9), 0x00FFFFFFu);
  RCPtr<LVisualPart> clear = ColourPart(Solid(0xFF336699), kResizeStretch, 10, 10, 0.0f);
  // Only the alpha is compared, as the colour bits carry no meaning once it is 0.
  EXPECT_EQ(clear->GetColorAtPointScaled(3, 3, 20, 20) >> 24, 0u);
  // A part without extent tiles and stretches to nothing, without a division by zero.
  RCPtr<LVisualPart> empty = ColourPart(Solid(0xFF336699), kResizeTile, 0, 0);
  EXPECT_EQ(empty->GetColorAtPointScaled(3, 3, 20, 20), 0x00FFFFFFu);
  // One side of 0 is enough: the height of 4 does not give this part any colour.
  RCPtr<LVisualPart> flat = ColourPart(Solid(0xFF336699), kResizeStretch, 0, 4);
  EXPECT_EQ(flat->GetColorAtPointScaled(3, 3, 20, 20), 0x00FFFFFFu);
}

TEST_F(VisualParts, AnswerTheSourcePixelOfABitmapPartForEachResizeType) {
  // The part is 20 by 10. Tiled, x 25 is 5 in the second copy. Stretched to 40 by 20, (25, 7)
  // halves to (12, 3) after truncation. Stretched to 10 by 5, (3, 2) doubles to (6, 4). Centred in
  // 40 by 30 the margins are 10 and 10, so (25, 15) is (15, 5). The last two rows lie just
  // outside: x may be neither negative nor equal to the width.
  const struct {
    std::int32_t resize;
    float x, y, width, height;
    std::uint32_t expected;
  } cases[] = {
      {kResizeTile, 25, 3, 40, 10, Code(5, 3)},
      {kResizeTile, 39.6f, 9.7f, 40, 20, Code(0, 0)},       // (40.1, 10.2) truncated, modulo the part
      {kResizeStretch, 25, 7, 40, 20, Code(12, 3)},         // drawn larger: scaled down
      {kResizeStretch, 3, 2, 10, 5, Code(6, 4)},            // drawn smaller: first pixel of the block
      {kResizeStretch, 5, 5, 20, 10, Code(5, 5)},           // own size: the pixel itself
      {kResizeCenter, 25, 15, 40, 30, Code(15, 5)},
      {kResizeCenter, 5, 5, 40, 30, 0x00FFFFFF},
      {kResizeStretch, -1, 5, 40, 20, 0x00FFFFFF},
      {kResizeStretch, 40, 5, 40, 20, 0x00FFFFFF},
  };
  for (const auto& c : cases) {
    RCPtr<LVisualPart> part = LVisualPart::Create(u"p", Coded(20, 10), c.resize, nullptr, 1.0f, nullptr);
    // Create is given no size, so the part takes its width from the bitmap.
    EXPECT_EQ(part->GetWidth(), 20);
    EXPECT_EQ(part->GetColorAtPointScaled(c.x, c.y, c.width, c.height), c.expected)
        << c.resize << " at " << c.x << "," << c.y << " in " << c.width << "x" << c.height;
  }
}

TEST_F(VisualParts, ScanADownscaledBlockForTheFirstPixelWithAlpha) {
  RCPtr<LBitmap> bitmap = Coded(20, 10);
  // Drawn at half size, the point (3, 2) stands for the source block of columns 6 and 7 and rows 4
  // and 5. Clearing column 6 leaves (7, 4) as the first pixel with alpha.
  GdipBitmapSetPixel(bitmap->GetHandle(), 6, 4, 0x00000000);
  GdipBitmapSetPixel(bitmap->GetHandle(), 6, 5, 0x00000000);
  RCPtr<LVisualPart> part = LVisualPart::Create(u"p", bitmap, kResizeStretch, nullptr, 1.0f, nullptr);
  EXPECT_EQ(part->GetColorAtPointScaled(3, 2, 10, 5), Code(7, 4));
  // With column 7 cleared too, the whole block is transparent and so is the answer. The part
  // already exists at this point, so this also shows that it reads the bitmap's pixels at each
  // query and keeps no copy of them.
  for (int y = 4; y < 6; ++y) GdipBitmapSetPixel(bitmap->GetHandle(), 7, y, 0x00000000);
  EXPECT_EQ(part->GetColorAtPointScaled(3, 2, 10, 5) >> 24, 0u);
}

TEST_F(VisualParts, DrawBitmapPartsThroughTheRendererWithTheirResizeType) {
  RCPtr<LBitmap> bitmap = Coded(20, 10);
  RCPtr<LVisualPart> part = LVisualPart::Create(u"p", bitmap, kResizeTile, nullptr, 1.0f, nullptr);
  RCPtr<LRecordingRenderer> renderer(new LRecordingRenderer);
  // The width 39.5 rounds to 40, as with colour parts.
  part->Draw(*renderer, 39.5f, 10.0f);
  EXPECT_EQ(renderer->TakeCalls(), std::vector<std::string>{"DrawBitmap(bitmap, 0 0 40 10, 1)"});
  // A colorized bitmap part draws its tinted copy, made once.
  RCPtr<LVisualPart> tinted = LVisualPart::Create(u"t", bitmap, kResizeStretch, Solid(0xFFFF0000), 1.0f, nullptr);
  EXPECT_NE(tinted->GetBitmap().Get(), bitmap.Get());
  // The source pixel here is Code(0, 0), opaque black, so the red can only come from the tinted
  // copy.
  EXPECT_EQ(tinted->GetColorAtPoint(0, 0), 0xFFFF0000u);
}

TEST_F(VisualParts, ShareOnePartPerDescriptorWhileItIsUsedAndSkipMissingArtwork) {
  // This stands for "no image" wherever a descriptor takes an image reference.
  const LImageReference none;
  RCPtr<LVisualPartDescriptor> colour = LVisualPartDescriptor::MakeColorPart(u"c", kResizeStretch,
                                                                             Solid(0xFF00FF00), 4, 4, 1.0f, none);
  RCPtr<LVisualPart> first = colour->GetVisualPart();
  ASSERT_NE(first, nullptr);
  // While the first part is held, the descriptor hands out the same object and builds no second
  // one.
  EXPECT_EQ(colour->GetVisualPart().Get(), first.Get());
  first = nullptr;  // the last user: the cache goes with the part, and the next user builds it again
  // Only its existence is checked, since a rebuilt part may well land at the old address.
  EXPECT_NE(colour->GetVisualPart(), nullptr);

  // Artwork that is not there gives no part, and no error.
  const LImageReference missing{u"::MISSING.PNG", 0, 0, 4, 4};
  RCPtr<LVisualPartDescriptor> art = LVisualPartDescriptor::MakeBitmapPart(u"a", missing, kResizeStretch, nullptr, 4,
                                                                           4, 1.0f, none);
  EXPECT_EQ(art->GetVisualPart(), nullptr);

  // A resource image: the part is its region.
  std::vector<std::uint32_t> pixels(8 * 8, 0xFF112233);
  // The reference "::art.png" must find the resource ART_PNG, so its case does not matter and its
  // dot is read as an underscore. The last argument is the length of a row in bytes, 8 pixels of 4
  // bytes.
  Win32Resources::Add(u"ART_PNG", u"GDIPLUS", GdiPlusTest::EncodePng(8, 8, pixels.data(), 8 * 4));
  const LImageReference region{u"::art.png", 2, 2, 4, 3};
  RCPtr<LVisualPartDescriptor> cut = LVisualPartDescriptor::MakeBitmapPart(u"r", region, kResizeStretch, nullptr, 4,
                                                                           3, 1.0f, none);
  RCPtr<LVisualPart> part = cut->GetVisualPart();
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->GetWidth(), 4);
  EXPECT_EQ(part->GetHeight(), 3);
  // The point (3, 2) is the far corner of a region of 4 by 3. The image has one colour, so this
  // checks the extent of the part and not its offset.
  EXPECT_EQ(part->GetColorAtPoint(3, 2), 0xFF112233u);
}

// Parts this machine cannot colour raise the bitmap's error to whoever asks
// for them (a look being made, and so the control applying the skin), each
// time: nothing is cached. A control whose new skin has such a part keeps
// the looks it had.
TEST_F(VisualParts, APartThatCannotBeColouredRaisesItsErrorEachTime) {
  const LImageReference none;
  // The end colour only matters once the colour type is a linear gradient, so both are set on the
  // solid colorizer.
  RCPtr<LColorizer> gradient = Solid(0xFF000000);
  gradient->colorType = LColorizer::kLinearGradient;
  gradient->endColor = ColorT::FromARGB(0xFFFFFFFF);
  std::vector<std::uint32_t> pixels(8 * 8, 0xFF112233);
  Win32Resources::Add(u"ART_PNG", u"GDIPLUS", GdiPlusTest::EncodePng(8, 8, pixels.data(), 8 * 4));
  const LImageReference art{u"::art.png", 0, 0, 4, 4};
  // The messages are compared whole, so each row also tells which bitmap operation refused the
  // part: the gradient fill, or the colorizer applied together with a mask.
  const struct {
    const char* what;
    RCPtr<LVisualPartDescriptor> part;
    const char* error;
  } cases[] = {
      {"a gradient", LVisualPartDescriptor::MakeColorPart(u"g", kResizeStretch, gradient, 4, 4, 1.0f, none),
       "Domain Error : PX::LBitmap::CreateGradientFilledBitmap : Utilities\\Graphics\\Bitmap : Line 354"},
      {"an image and a mask",
       LVisualPartDescriptor::MakeBitmapPart(u"m", art, kResizeStretch, Solid(0xFFFF0000), 4, 4, 1.0f, art),
       "Domain Error : PX::LBitmap::ApplyColorizer : Utilities\\Graphics\\Bitmap : Line 432"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second round shows that the failure leaves nothing in the descriptor's cache: a stored
    // null or half-made part would be returned without an error.
    for (int time = 0; time < 2; ++time) {
      try {
        c.part->GetVisualPart();
        ADD_FAILURE() << "no error";
      } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }

  // The part on the edge of a look: the look is not made.
  RCPtr<LLookDescriptor> look(new LLookDescriptor(u"fade"));
  // cases[0] is the gradient. Adding its descriptor to a look raises nothing yet, because the part
  // is only built when a control applies the skin.
  look->AddNonClientPart(ConstRCPtr<LDockedPart>(new LDockedPart(cases[0].part.Get(), LDockedPart::Placement{})));
  RCPtr<LLookList> faded(new LLookList);
  faded->AddItem(look);
  RCPtr<LControl> control(new LControl(nullptr, u"c"));
  RCPtr<LControlDescriptor> plain(new LControlDescriptor(u"Test.Plain", u"c", nullptr));
  RCPtr<LSkinDescriptor> skin(new LSkinDescriptor(u"c"));
  skin->LookList = FlatLookList(0xFF808080);
  plain->SetSkin(skin);
  // A skin that works is applied first, so that there is a look which the failing one could
  // wrongly displace.
  ASSERT_EQ(control->ApplyDescriptor(plain), S_OK);
  // Holding the look keeps its address from being reused, so the comparison after the failure
  // really means the same object.
  RCPtr<LLook> before(control->GetLook(0));
  ASSERT_NE(before, nullptr);
  // Class and name match the first descriptor; only the skin differs, so the error can come from
  // nothing else.
  RCPtr<LControlDescriptor> broken(new LControlDescriptor(u"Test.Plain", u"c", nullptr));
  RCPtr<LSkinDescriptor> brokenSkin(new LSkinDescriptor(u"c"));
  brokenSkin->LookList = faded;
  broken->SetSkin(brokenSkin);
  EXPECT_THROW(control->ApplyDescriptor(broken), std::domain_error);
  // The look and the descriptor must both be the old ones. If just one had changed before the
  // error was raised, the control would show one skin and report another.
  EXPECT_EQ(control->GetLook(0), before.Get());
  EXPECT_EQ(control->GetDescriptor(), plain);
  Win32Resources::RemoveAll();
}

TEST_F(VisualParts, RaiseTheirErrorsForAPartWithoutBitmapOrColorizer) {
  // The constructor is called directly with neither bitmap nor colorizer, so the part has nothing
  // to draw or to read a colour from.
  RCPtr<LVisualPart> bare(new LVisualPart(u"bare", nullptr, kResizeStretch, nullptr, 4, 4, 1.0f, nullptr));
  RCPtr<LRecordingRenderer> renderer(new LRecordingRenderer);
  try {
    // The size is valid and the alpha is full, so Draw gets as far as looking for something to
    // draw. This error is a runtime_error, unlike the domain_error of a part that cannot be
    // coloured.
    bare->Draw(*renderer, 4, 4);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Runtime Error : PX::LVisualPart::Draw : ControlBase\\VisualPart.cpp : Line 218");
  }
  try {
    // The point lies inside the 4 by 4 part; outside it the answer could be the empty colour and
    // no error.
    bare->GetColorAtPoint(1, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Runtime Error : PX::LVisualPart::GetColorAtPoint : ControlBase\\VisualPart.cpp : Line 91");
  }
}

}  // namespace
}  // namespace PX
