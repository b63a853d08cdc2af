/*
 * Checks how fonts are shared, cached and measured. Fonts are created through LFont::Create, and
 * the tests compare object identity, unique IDs and the cache count to see when two requests meet
 * in one object and when it goes away. For metrics the fixture makes LFont ask a function that
 * returns g_measurer, so a test decides which recording renderer, if any, answers, and counts the
 * questions in its record.
 */
#include "Renderer/Font.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Renderer/Testing/RecordingRenderer.h"

namespace PX {
namespace {

// The application's measurement renderer, as the fonts reach it.
RCPtr<LRecordingRenderer> g_measurer;
// Reads the global on each call, so a test can swap or drop the renderer without registering the
// source again.
RCPtr<LMeasurementRenderer> CurrentMeasurer() { return g_measurer; }

// The source is global to LFont, so the fixture saves the previous one and puts it back.
// g_measurer is cleared too, so the next test starts with no renderer.
class FontTest : public ::testing::Test {
 protected:
  FontTest() : m_previous(LFont::SetMeasurementRendererSource(&CurrentMeasurer)) {}
  ~FontTest() override {
    LFont::SetMeasurementRendererSource(m_previous);
    g_measurer = nullptr;
  }

  // Counts only what the present renderer was asked; a replacement starts again at 0.
  std::size_t MetricQueries() const { return g_measurer ? g_measurer->CallsNamed("GetFontMetrics").size() : 0; }

 private:
  LFont::MeasurementRendererSource m_previous;
};

TEST_F(FontTest, OneObjectPerNameSizeAndStyle) {
  RCPtr<LFont> arial = LFont::Create(u"Arial", 9.0f, kFontStyleBold);
  struct Case {
    const char16_t* name;
    float size;
    std::int32_t style;
    bool same;
  };
  // Letter case in the name is ignored, but a trailing space, a missing letter, another size or
  // another style makes a different font.
  const Case cases[] = {
      {u"Arial", 9.0f, 1, true},
      {u"ARIAL", 9.0f, 1, true},
      {u"aRiAl", 9.0f, 1, true},
      {u"Arial", 9.5f, 1, false},
      {u"Arial", 9.0f, 0, false},
      {u"Arial ", 9.0f, 1, false},
      {u"Aria", 9.0f, 1, false},
  };
  for (const Case& c : cases) {
    RCPtr<LFont> font = LFont::Create(c.name, c.size, c.style);
    EXPECT_EQ(font == arial, c.same) << WString(c.name).ToUTF8().GetData() << " " << c.size << " " << c.style;
    EXPECT_EQ(*font == *arial, c.same);
  }
  EXPECT_EQ(arial->GetFaceName(), WString(u"Arial"));
  EXPECT_EQ(arial->GetSize(), 9.0f);
  EXPECT_EQ(arial->GetStyle(), kFontStyleBold);
}

TEST_F(FontTest, AFontLeavesTheCacheWithItsLastUser) {
  // Counts are taken relative to this value because the cache may already hold other fonts.
  const std::uint32_t cached = LFont::GetCacheCount();
  RCPtr<LFont> first = LFont::Create(u"DejaVu Sans", 11.0f, 0);
  RCPtr<LFont> second = LFont::Create(u"DejaVu Serif", 11.0f, 0);
  EXPECT_EQ(second->GetUniqueID(), first->GetUniqueID() + 1);
  EXPECT_EQ(LFont::GetUniqueID(*first), first->GetUniqueID());
  EXPECT_EQ(LFont::GetCacheCount(), cached + 2);

  const std::int32_t oldId = first->GetUniqueID();
  // A hit in another letter case adds a user to the first font, so dropping first alone must not
  // remove it.
  RCPtr<LFont> again = LFont::Create(u"dejavu sans", 11.0f, 0);
  first = nullptr;
  EXPECT_EQ(LFont::GetCacheCount(), cached + 2) << "a user is left";
  again = nullptr;
  EXPECT_EQ(LFont::GetCacheCount(), cached + 1);
  EXPECT_EQ(LFont::Find(u"DejaVu Sans", 11.0f, 0), -1);

  RCPtr<LFont> fresh = LFont::Create(u"DejaVu Sans", 11.0f, 0);
  // IDs are not reused: the font created anew gets a higher one than any before it here.
  EXPECT_GT(fresh->GetUniqueID(), second->GetUniqueID());
  EXPECT_NE(fresh->GetUniqueID(), oldId);
  EXPECT_EQ(fresh->GetRefCount(), 2);  // ours and the cache's
  EXPECT_EQ(fresh->GetCircularRefCount(), 1);
}

// A size that is not a number equals no size by comparison: such fonts must
// still be found again and leave the cache, or every Create adds one for good.
TEST_F(FontTest, FontsOfANaNSizeAreSharedAndReleased) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::uint32_t cached = LFont::GetCacheCount();
  RCPtr<LFont> a = LFont::Create(u"Broken", nan, 0);
  // Negating a NaN flips its sign bit, so comparing the bits of the size would not find the first
  // font either.
  RCPtr<LFont> b = LFont::Create(u"Broken", -nan, 0);
  EXPECT_EQ(a, b);
  // This temporary font is gone by the end of the statement, which is why the next count is only
  // one up.
  EXPECT_NE(LFont::Create(u"Broken", 0.0f, 0), a);
  EXPECT_EQ(LFont::GetCacheCount(), cached + 1);
  a = nullptr;
  b = nullptr;
  EXPECT_EQ(LFont::GetCacheCount(), cached);
}

TEST_F(FontTest, MetricsAreFetchedOnceFromTheMeasurementRenderer) {
  RCPtr<LFont> font = LFont::Create(u"Metrics", 9.0f, 0);
  // No renderer yet: nothing known, asked again next time.
  EXPECT_EQ(font->GetAscent(), 0);
  EXPECT_EQ(font->GetHeight(), -1);

  g_measurer = RCPtr<LRecordingRenderer>(new LRecordingRenderer);
  g_measurer->SetFontMetrics(-1, 0, 0);  // a renderer that cannot tell
  // The renderer was asked but wrote nothing, so the metrics stay unknown and the next getter asks
  // again. That makes two queries in all below.
  EXPECT_EQ(font->GetHeight(), -1);
  EXPECT_EQ(MetricQueries(), 1u);

  g_measurer->SetFontMetrics(15, -12, 3);
  EXPECT_EQ(font->GetAscent(), -12);  // the first getter fetches all three
  EXPECT_EQ(font->GetHeight(), 15);
  EXPECT_EQ(font->GetDescent(), 3);
  EXPECT_EQ(MetricQueries(), 2u);
  EXPECT_THAT(g_measurer->CallsNamed("GetFontMetrics"), ::testing::Contains("GetFontMetrics(Metrics 9 0)"));

  g_measurer = RCPtr<LRecordingRenderer>(new LRecordingRenderer);
  g_measurer->SetFontMetrics(40, -30, 10);
  EXPECT_EQ(font->GetHeight(), 15) << "metrics changed after they were known";
  EXPECT_EQ(MetricQueries(), 0u);
}

}  // namespace
}  // namespace PX
