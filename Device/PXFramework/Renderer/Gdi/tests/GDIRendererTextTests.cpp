/*
 * Checks font metrics, measured text boxes and drawn ink against one another. GetFontMetrics gives
 * the line height with a negative ascent, MeasureText returns a box whose y is that ascent, and
 * DrawText places the top of the line, not the baseline, near the given position. The expected
 * numbers hold for a 96 dpi screen and the DejaVu fonts, so another font version or resolution can
 * change them.
 */
#include <gtest/gtest.h>

#include "GdiFixture.h"
#include "Renderer/Font.h"

namespace PX {
namespace {

using GdiTesting::Image;

class GDIRendererText : public GdiTesting::GdiRendererTest {};

TEST_F(GDIRendererText, MetricsRoundAwayFromZeroToWholePixels) {
  // DejaVu Sans: cell ascent 1901, descent 483, em 2048, line spacing 2384.
  const struct {
    float size;
    // Size 8 is 8 * 96 / 72 = 10.67 pixels per em. The ascent is 1901 / 2048 * 10.67 = 9.9, so
    // -10; the descent 2.52 becomes 3 and the height 12.42 becomes 13.
    std::int32_t height, ascent, descent;
  } cases[] = {{8, 13, -10, 3}, {9, 14, -12, 3}, {12, 19, -15, 4}, {15.5f, 25, -20, 5}};
  for (const auto& c : cases) {
    std::int32_t height = -1, ascent = 0, descent = 0;
    EXPECT_EQ(renderer_->GetFontMetrics(RCPtr<LFont>(new LFont(u"DejaVu Sans", c.size, 0)), height, ascent, descent),
              S_OK);
    EXPECT_EQ((std::vector<int>{height, ascent, descent}), (std::vector<int>{c.height, c.ascent, c.descent}))
        << c.size;
  }
  // A face the system does not know is measured as the family it is drawn with.
  std::int32_t height = -1, ascent = 0, descent = 0;
  renderer_->GetFontMetrics(RCPtr<LFont>(new LFont(u"No Such Face", 12, 0)), height, ascent, descent);
  EXPECT_EQ((std::vector<int>{height, ascent, descent}), (std::vector<int>{19, -15, 4}));
}

TEST_F(GDIRendererText, MeasureTextCountsTrailingSpacesAndScalesForTheScreen) {
  RCPtr<LFont> font(new LFont(u"DejaVu Sans", 9, 0));
  EXPECT_EQ(renderer_->MeasureText(u"", font), (RectT<float>{0, 0, 0, 0}));
  EXPECT_EQ(GdiPlusTest::FontsCreated(), 0) << "no font for an empty text";
  const RectT<float> word = renderer_->MeasureText(u"Gain", font);
  const RectT<float> spaced = renderer_->MeasureText(u"Gain  ", font);
  EXPECT_EQ(word.y, -12.0f) << "the ascent";
  EXPECT_EQ(word.height, 14.0f) << "the line height";
  EXPECT_GT(word.width, 20.0f);
  EXPECT_GT(spaced.width, word.width + 4.0f);

  // The resolution is taken when a renderer is made, so it can be set back before measuring, and
  // wide still scales by 96 / 120 = 0.8.
  Win32Window::SetScreenDpi(120);
  RCPtr<LGDIRenderer> wide(new LGDIRenderer);
  Win32Window::SetScreenDpi(96);
  const RectT<float> scaled = wide->MeasureText(u"Gain", font);
  EXPECT_EQ(scaled.width, static_cast<float>(static_cast<int>(0.8f * word.width + 3.0f + 0.5f)));
}

TEST_F(GDIRendererText, DrawnInkLiesInTheMeasuredBoxOneAboveThePosition) {
  RCPtr<LGDIRenderContextInfo> context = Offscreen(80, 40);
  const struct {
    const char* name;
    const char16_t* text;
    float size;
    std::int32_t style;
  } cases[] = {{"Hig gy", u"Hig gy", 9, 0}, {"WAV 0 bold", u"WAV 0", 12, 1}, {"bar", u"|", 15.5f, 0}};
  for (const auto& c : cases) {
    RCPtr<LFont> font(new LFont(u"DejaVu Sans", c.size, c.style));
    renderer_->RenderStart(context);
    // Copy mode removes the ink of the case before, as all cases share one context.
    renderer_->FillRect({0, 0, 80, 40}, ColorT(), false);
    renderer_->DrawText(c.text, font, {10, 20}, ColorT::FromARGB(0xFF0000FF));
    renderer_->RenderFinish(context);
    const RectT<float> box = renderer_->MeasureText(c.text, font);
    std::int32_t height = 0, ascent = 0, descent = 0;
    renderer_->GetFontMetrics(font, height, ascent, descent);
    int l, t, r, b;
    const Image image = Back(context);
    // Stops here without ink, since the bounds checked below would mean nothing.
    ASSERT_GT(image.Ink(&l, &t, &r, &b), 0) << c.name;
    EXPECT_GE(l, 10);
    EXPECT_LT(r, 10 + box.width);
    EXPECT_GE(t, 19) << "the line box starts one pixel above";
    EXPECT_LT(b, 19 + height);
    EXPECT_GT(image.Count(0xFF0000FF), 0) << "in the colour asked for";
  }
}

}  // namespace
}  // namespace PX
