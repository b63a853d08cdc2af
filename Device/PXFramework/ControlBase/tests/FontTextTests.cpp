// Text blocks: splitting at line feeds, word wrapping with a fixed-width
// measurer, line placement by the alignment factors, which changes drop the
// laid-out lines and which only their rectangles, and layout without any
// measurement renderer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlBase/FontText.h"
#include "Renderer/Testing/RecordingRenderer.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::Narrow;

// Kept at namespace scope because a measurement source is handed over as a plain function address
// and can carry no object of its own. SetUp fills it and TearDown empties it, so it holds a
// renderer just while a test of this fixture runs.
RCPtr<LRecordingRenderer> g_fontMeasurer;
RCPtr<LMeasurementRenderer> FontMeasurer() { return g_fontMeasurer.Get(); }

// Every character 7 pixels wide, lines 16 high.
class FontTexts : public ::testing::Test {
 protected:
  // The measurer gets its numbers before the sources lead to it, and the sources are in place
  // before the font is made, so whatever the font or a text measures comes from these values.
  void SetUp() override {
    g_fontMeasurer = new LRecordingRenderer;
    g_fontMeasurer->SetCharWidth(7);
    g_fontMeasurer->SetFontMetrics(16, -12, 4);
    previousText_ = LFontText::SetMeasurementRendererSource(&FontMeasurer);
    previousFont_ = LFont::SetMeasurementRendererSource(&FontMeasurer);
    font_ = new LFont(u"Test Sans", 9, 0);
  }
  void TearDown() override {
    // Both sources go back before the renderer is let go; the other way round FontMeasurer would
    // hand out null while still installed.
    LFontText::SetMeasurementRendererSource(previousText_);
    LFont::SetMeasurementRendererSource(previousFont_);
    g_fontMeasurer = nullptr;
  }

  static std::vector<std::string> Lines(LFontText& text) {
    std::vector<std::string> out;
    // Asking for the line count lays the text out if its lines were dropped, so a test may call
    // this straight after a change.
    for (std::int32_t i = 0; i < text.GetLineCount(); ++i) out.push_back(Narrow(text.GetLine(i)));
    return out;
  }

  RCPtr<LFont> font_;
  LFontText::MeasurementRendererSource previousText_ = nullptr;
  LFont::MeasurementRendererSource previousFont_ = nullptr;
};

// A line feed ends a line instead of opening another: "a\n" is one line and "\n\n" two empty ones,
// while "" still yields one. A carriage return is an ordinary character and stays at the end of
// its line.
TEST_F(FontTexts, SplitAtLineFeedsOnly) {
  const struct {
    const char16_t* text;
    std::vector<std::string> lines;
  } cases[] = {
      {u"", {""}},
      {u"plain", {"plain"}},
      {u"a\n\nb", {"a", "", "b"}},
      {u"a\n", {"a"}},
      {u"\n", {""}},
      {u"\n\n", {"", ""}},
      {u"a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<WString> lines;
    LFontText::SplitLines(c.text, lines);
    std::vector<std::string> texts;
    for (const WString& l : lines) texts.push_back(Narrow(l));
    EXPECT_EQ(texts, c.lines) << Narrow(c.text);
  }
}

// At 7 pixels a character, "well-known" is 70 wide: in 50 it breaks after the hyphen ("well-" is
// 35), in 80 it stays whole and the break moves to the space.
TEST_F(FontTexts, WrapAtTheLastSpaceOrHyphenThatFitsAndNeverInsideAWord) {
  const struct {
    const char16_t* text;
    std::int32_t width;
    std::vector<std::string> lines;
  } cases[] = {
      {u"one two three", 60, {"one two", "three"}},   // 49 fits, 91 does not
      {u"extraordinary", 40, {"extraordinary"}},      // one word overflows whole
      {u"well-known word", 50, {"well-", "known", "word"}},
      {u"well-known word", 80, {"well-known", "word"}},
      {u"ab cd", 35, {"ab", "cd"}},                   // the whole text must be narrower than the width
      {u"abcde fg", 35, {"abcde", "fg"}},             // a prefix as wide as the width fits
      {u"one  two", 30, {"one ", "two"}},             // the blank before the break stays, the rest are dropped
      {u"a\n\nb c", 100, {"a", "", "b c"}},
      {u"", 10, {""}},
  };
  for (const auto& c : cases) {
    LFontText text(c.text, font_);
    text.SetWrap(true);
    text.SetArea(c.width, 100);
    EXPECT_EQ(Lines(text), c.lines) << Narrow(c.text) << " in " << c.width;
  }
}

TEST_F(FontTexts, PlaceLinesByTheAlignmentFactors) {
  // Takes effect although SetUp chose 7, because the text is measured at its first query, further
  // down.
  g_fontMeasurer->SetCharWidth(8);
  LFontText text(u"abcde\nx\ny", font_);
  text.SetArea(100, 60);
  text.SetAlignment(0.5f, 1.0f);
  ASSERT_EQ(text.GetLineCount(), 3);
  // 40 wide in 100 starts at 30; three lines of 16 in 60 start at 12.
  EXPECT_EQ(text.GetLineRect(0), (RectT<float>{30, 12, 40, 16}));
  // Each line is aligned by its own width: (100 - 8) / 2 = 46. Its top is the block's 12 plus two
  // lines of 16.
  EXPECT_EQ(text.GetLineRect(2), (RectT<float>{46, 44, 8, 16}));
  // An index past the last line gives an empty rectangle, not an error.
  EXPECT_EQ(text.GetLineRect(3), RectT<float>());
  // The bounds are the far corner of the placed text, not its size: 30 + 40 and 12 + 3 * 16.
  EXPECT_EQ(text.GetTextBounds(), (PointT<LONG>{70, 60}));
}

TEST_F(FontTexts, EmptyTextIsOneEmptyLineOfOneLineHeight) {
  LFontText text(u"", font_);
  EXPECT_EQ(text.GetLineCount(), 1);
  EXPECT_EQ(text.GetLineRect(0), (RectT<float>{0, 0, 0, 16}));
  EXPECT_EQ(text.GetTextHeight(100), 16);
  EXPECT_EQ(text.GetTextWidth(), 0);
}

TEST_F(FontTexts, MeasureTheWidestParagraphUnwrappedAndTheHeightAtAWidth) {
  LFontText text(u"one two three\nfour", font_);
  text.SetWrap(true);
  // Thirteen characters of 7. Wrapping is on, but the width is taken as if it were off.
  EXPECT_EQ(text.GetTextWidth(), 91);
  g_fontMeasurer->SetCharWidth(6.5f);
  EXPECT_EQ(text.GetTextWidth(), 85);  // 84.5 + 0.99, truncated
  g_fontMeasurer->SetCharWidth(7);
  // At 60 the first paragraph wraps into "one two" and "three", and "four" adds the third line.
  EXPECT_EQ(text.GetTextHeight(60), 3 * 16);
  EXPECT_FALSE(text.HasLines()) << "the height is measured aside";
  text.SetWrap(false);
  EXPECT_EQ(text.GetTextHeight(60), 2 * 16);
}

TEST_F(FontTexts, DropLinesOnTextFontWrapAndAreaButOnlyRectanglesOnAlignment) {
  const struct {
    const char* change;
    // The lambdas capture nothing, so they fit a plain function pointer; the fixture's font has to
    // come in as an argument.
    void (*apply)(LFontText&, const RCPtr<LFont>&);
    // What must still be there right after the change, before any query lays the text out again.
    bool lines;
    bool rects;
  } cases[] = {
      {"same text", [](LFontText& t, const RCPtr<LFont>&) { EXPECT_EQ(t.SetText(u"one two"), 0); }, true, true},
      {"other text", [](LFontText& t, const RCPtr<LFont>&) { EXPECT_EQ(t.SetText(u"one"), 1); }, false, false},
      {"equal font", [](LFontText& t, const RCPtr<LFont>& f) {
         EXPECT_EQ(t.SetFont(RCPtr<LFont>(new LFont(f->GetFaceName(), f->GetSize(), f->GetStyle()))), 0);
       }, true, true},
      {"other font", [](LFontText& t, const RCPtr<LFont>&) {
         EXPECT_EQ(t.SetFont(RCPtr<LFont>(new LFont(u"Other", 9, 0))), 1);
       }, false, false},
      {"no font", [](LFontText& t, const RCPtr<LFont>&) { EXPECT_EQ(t.SetFont(nullptr), 1); }, false, false},
      {"wrap", [](LFontText& t, const RCPtr<LFont>&) { EXPECT_TRUE(t.SetWrap(true)); }, false, false},
      {"same wrap", [](LFontText& t, const RCPtr<LFont>&) { EXPECT_FALSE(t.SetWrap(false)); }, true, true},
      {"area", [](LFontText& t, const RCPtr<LFont>&) { t.SetArea(81, 40); }, false, false},
      {"same area", [](LFontText& t, const RCPtr<LFont>&) { t.SetArea(80, 40); }, true, true},
      {"alignment", [](LFontText& t, const RCPtr<LFont>&) { t.SetAlignment(0.5f, 0); }, true, false},
      {"same alignment", [](LFontText& t, const RCPtr<LFont>&) { t.SetAlignment(0, 0); }, true, true},
  };
  for (const auto& c : cases) {
    LFontText text(u"one two", font_);
    text.SetArea(80, 40);
    // Lays the text out first; otherwise there would be nothing for the change to drop.
    text.GetLineCount();
    // Forgets the measuring of that first layout, so the calls counted below belong to the change
    // and the query after it.
    g_fontMeasurer->ClearCalls();
    c.apply(text, font_);
    EXPECT_EQ(text.HasLines(), c.lines) << c.change;
    EXPECT_EQ(text.HasLineRects(), c.rects) << c.change;
    text.GetLineCount();
    // Losing just the rectangles costs a measurement too: the alignment case keeps its lines but
    // must measure again to place them.
    EXPECT_EQ(g_fontMeasurer->CallsNamed("MeasureText").empty(), c.lines && c.rects)
        << c.change << ": a query measures again only what was dropped";
  }
}

TEST_F(FontTexts, LayOutWithoutARendererAndAgainOnceThereIsOne) {
  // TearDown puts back the source saved in SetUp, so the test may replace it freely.
  LFontText::SetMeasurementRendererSource(nullptr);
  LFontText text(u"one two three", font_);
  text.SetWrap(true);
  text.SetArea(60, 40);
  ASSERT_EQ(text.GetLineCount(), 1) << "nothing measures wider than the area";
  EXPECT_EQ(text.GetLineRect(0).width, 0);
  EXPECT_EQ(text.GetTextWidth(), 0);
  // Nothing on the text itself changes here. The layout made without a renderer must therefore not
  // be kept as final, or the next query would still answer one line of width 0.
  LFontText::SetMeasurementRendererSource(&FontMeasurer);
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"one two", "three"}));
  EXPECT_EQ(text.GetLineRect(0).width, 49);
}

}  // namespace
}  // namespace PX
