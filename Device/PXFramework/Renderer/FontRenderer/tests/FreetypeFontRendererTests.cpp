/*
 * Runs LFreetypeFontRenderer on real DejaVu files and compares its glyph records, line metrics and
 * measurements with those that FreetypeReference gets from FreeType directly. A text goes through
 * RenderText, which finds the font's file through LFontFileInfo and hands the glyphs to a
 * RecordingGlyphProcessor. Creating the first renderer fills the font index and releasing the last
 * one empties it. Tests that need other files therefore release the fixture's renderer, write
 * their own folder and create a new one. They also point g_measuring at the new renderer, because
 * fonts ask it for their metrics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_TRUETYPE_TABLES_H

#include "FontFolder.h"
#include "FreetypeReference.h"
#include "RecordingGlyphProcessor.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "Renderer/FontRenderer/FreetypeFontRenderer.h"
#include "Renderer/Renderer.h"
#include "SyntheticFont.h"
#include "Win32Test.h"

namespace PX {
namespace {

using namespace FontTest;

// The reference opens these installed files, while the renderer works on the copies in the
// fixture's folder.
const std::string kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Fonts take their line metrics from the application's measurement renderer;
// here that is the font renderer under test.
LFontRenderer* g_measuring = nullptr;

// Passes the calls on to whichever renderer g_measuring names at that moment. The pointer is not
// checked, so a font may be measured only while a test has a renderer in place.
class MeasureThroughFontRenderer : public LMeasurementRenderer {
 public:
  PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                          std::int32_t& descent) override {
    return g_measuring->GetFontMetrics(font, height, ascent, descent);
  }
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override {
    return g_measuring->MeasureText(text, font);
  }
};

// Makes a new adapter on each call, which costs nothing in consistency because the adapter holds
// no state of its own.
RCPtr<LMeasurementRenderer> MeasurementRenderer() { return RCPtr<LMeasurementRenderer>(new MeasureThroughFontRenderer); }

// Gives each test the DejaVu folder, one renderer and a recording processor, and routes the
// metrics of LFont through that renderer. The renderer is released in TearDown at the latest, so
// that the next test starts with an empty index.
class FreetypeFontRendererTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files must be there before the renderer is created, since that is when they are indexed.
    folder.CopyDejaVu();
    renderer = new LFreetypeFontRenderer(glyphs, glyphs);
    g_measuring = renderer.Get();
    m_previousSource = LFont::SetMeasurementRendererSource(&MeasurementRenderer);
  }
  void TearDown() override {
    // The source goes back first, so that no font can reach the adapter once g_measuring is null.
    LFont::SetMeasurementRendererSource(m_previousSource);
    g_measuring = nullptr;
    renderer = nullptr;
    // A renderer still held somewhere would keep this test's index alive into the next test.
    EXPECT_EQ(LFreetypeFontRenderer::GetInstanceCount(), 0);
  }

  // Clears the recording first, so the counts and records afterwards belong to this run alone. A
  // limit of 0 means no limit.
  std::int32_t Render(const std::u16string& text, const RCPtr<LFont>& font, std::int32_t limit = 0) {
    glyphs->Clear();
    return renderer->RenderText(WString(text.c_str()), font, glyphs, 0, limit, LGlyphProcessor::kDrawFlags);
  }

  static RCPtr<LFont> Font(const char16_t* face, float size, std::int32_t style = 0) {
    return LFont::Create(WString(face), size, style);
  }

  FontFolder folder;
  RCPtr<RecordingGlyphProcessor> glyphs{new RecordingGlyphProcessor};
  RCPtr<LFontRenderer> renderer;

 private:
  // The source in place before SetUp, put back by TearDown.
  LFont::MeasurementRendererSource m_previousSource = nullptr;
};

TEST_F(FreetypeFontRendererTest, RecordsCarryFreeTypesGlyphsBoxesAdvancesAndKerning) {
  const RCPtr<LFont> font = Font(u"DejaVu Sans", 12.0f);
  ASSERT_EQ(LFontFileInfo::GetFileID(font), 0) << "the first family's regular face is face id 0";
  FreetypeReference reference(kSans, 12.0f);
  ASSERT_TRUE(reference.HasKerning());

  const std::u16string text = u"AV\uFFFFTo.";  // U+FFFF has no glyph
  // The result counts characters consumed, not glyphs drawn: 6 here, with 5 records, because
  // U+FFFF is skipped.
  ASSERT_EQ(Render(text, font), static_cast<std::int32_t>(text.size()));
  EXPECT_EQ(glyphs->begins, 1);
  EXPECT_EQ(glyphs->ends, 1);
  EXPECT_EQ(glyphs->flags, LGlyphProcessor::kDrawFlags);
  ASSERT_EQ(glyphs->added.size(), text.size() - 1);

  // Follows the pen the way the renderer must: kerning is added before a glyph is placed and the
  // advance after it.
  float pen = 0.0f;
  std::uint32_t previous = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const FreetypeReference::Glyph expected = reference.Load(text[i]);
    if (expected.index == 0) {
      continue;
    }
    const SGlyphRecord& record = glyphs->added[at++];
    if (previous != 0) {
      // A skipped character leaves previous alone, so 'T' is kerned against 'V' across the gap.
      pen += static_cast<float>(reference.Kerning(previous, expected.index));
    } else if (expected.box.xMin < 0) {
      // The first glyph has nothing to its left, so a box that starts at -1 moves the pen to 1 and
      // its ink begins at 0.
      pen -= static_cast<float>(expected.box.xMin);
    }
    SCOPED_TRACE(testing::Message() << "character " << i);
    EXPECT_EQ(record.character, text[i]);
    EXPECT_EQ(record.glyphIndex, expected.index);
    // The expected positions are 0, 1, 2, 4 and 5: 'T', right after the gap, gets 2, while 'o' and
    // '.' have their own indices.
    EXPECT_EQ(record.position, static_cast<std::int32_t>(i == 3 ? 2 : i));  // the skipped character did not count
    EXPECT_EQ(record.box.left, expected.box.xMin);
    // FreeType's y axis points up and the records' points down. A box from yMin -2 to yMax 9
    // becomes top -9 and bottom 2.
    EXPECT_EQ(record.box.top, -expected.box.yMax);
    EXPECT_EQ(record.box.right, expected.box.xMax);
    EXPECT_EQ(record.box.bottom, -expected.box.yMin);
    EXPECT_EQ(record.advance.x, expected.advance.x);
    EXPECT_EQ(record.penX, pen);
    ASSERT_TRUE(record.bitmap);
    EXPECT_EQ(record.bitmap->GetWidth(), expected.width);
    EXPECT_EQ(record.bitmap->GetHeight(), expected.rows);
    for (int y = 0; y < expected.rows; ++y) {
      for (int x = 0; x < expected.width; ++x) {
        ASSERT_EQ(*record.bitmap->GetPixelAddress(x, y), expected.coverage[static_cast<std::size_t>(y * expected.width + x)]);
      }
    }
    // Advances are in 64ths of a pixel.
    pen += static_cast<float>(expected.advance.x) / 64.0f;
    previous = expected.index;
  }
  // "AV" kerns together in this face.
  EXPECT_LT(reference.Kerning(reference.Load(u'A').index, reference.Load(u'V').index), 0);
}

TEST_F(FreetypeFontRendererTest, SmallSizesRenderMonochromeAndLargerOnesGreyLevels) {
  struct Case {
    float points;
    bool grey;
  };
  // The change lies between 7.5 points, which is 10 pixels an em at 96 dpi, and 8 points, which is
  // about 10.7.
  for (const Case& c : {Case{7.5f, false}, Case{8.0f, true}, Case{24.0f, true}}) {
    ASSERT_EQ(Render(u"Ag&", Font(u"DejaVu Sans", c.points)), 3);
    bool partial = false;
    for (const SGlyphRecord& record : glyphs->added) {
      for (std::int32_t y = 0; y < record.bitmap->GetHeight(); ++y) {
        for (std::int32_t x = 0; x < record.bitmap->GetWidth(); ++x) {
          const unsigned char value = *record.bitmap->GetPixelAddress(x, y);
          // A monochrome bitmap holds just 0 and 0xFF, so a single value in between shows grey
          // levels.
          partial = partial || (value != 0 && value != 0xFF);
        }
      }
    }
    EXPECT_EQ(partial, c.grey) << c.points << " points";
  }
}

TEST_F(FreetypeFontRendererTest, AFirstGlyphWithANegativeBearingMovesRightOnlyInAFaceWithKerning) {
  // 'j' starts one pixel left of the pen at 12 points.
  ASSERT_EQ(Render(u"j", Font(u"DejaVu Sans", 12.0f)), 1);
  ASSERT_EQ(glyphs->added.size(), 1u);
  ASSERT_LT(glyphs->added[0].box.left, 0);
  EXPECT_EQ(glyphs->added[0].penX, -glyphs->added[0].box.left);

  // The same face without its kerning table.
  renderer = nullptr;
  FontFolder plain;
  std::string sans = ReadDejaVu("DejaVuSans.ttf");
  const std::size_t kern = sans.find("kern");
  ASSERT_NE(kern, std::string::npos);
  // The directory of up to 32 tables ends at byte 524. A match further on would be glyph or table
  // data, and the replacement would damage it.
  ASSERT_LT(kern, 12 + 16 * 32u) << "the tag is in the table directory";
  // Renaming the tag hides the table from FreeType without moving a byte, so the other tables'
  // offsets still hold.
  sans.replace(kern, 4, "xern");
  plain.Write("DejaVuSans.ttf", sans);
  renderer = new LFreetypeFontRenderer(glyphs, glyphs);
  g_measuring = renderer.Get();
  ASSERT_EQ(Render(u"j", Font(u"DejaVu Sans", 12.0f)), 1);
  ASSERT_EQ(glyphs->added.size(), 1u);
  EXPECT_LT(glyphs->added[0].box.left, 0);
  EXPECT_EQ(glyphs->added[0].penX, 0.0f);
  // The fixture's renderer would outlive the local folder, which goes at the end of this test, so
  // it is released here.
  renderer = nullptr;
}

TEST_F(FreetypeFontRendererTest, MetricsAreFreeTypesAndNeverBelowTheNominalLineHeight) {
  for (float points : {6.0f, 9.0f, 12.0f, 20.5f}) {
    FreetypeReference reference(kSans, points);
    std::int32_t height = -1, ascent = 0, descent = 0;
    ASSERT_EQ(renderer->GetFontMetrics(Font(u"DejaVu Sans", points), height, ascent, descent), S_OK);
    // The metrics are in 64ths of a pixel and FreeType's ascender is positive; the renderer counts
    // downwards, so ascent comes out negative and descent positive.
    EXPECT_EQ(ascent, -(reference.Metrics().ascender >> 6)) << points;
    EXPECT_EQ(descent, -(reference.Metrics().descender >> 6)) << points;
    EXPECT_LT(ascent, 0);
    EXPECT_GT(descent, 0);
    // The nominal height is the point size at 96 dpi: 12 points give 16 pixels, and 20.5 give
    // 27.33, cut to 27.
    EXPECT_GE(height, static_cast<std::int32_t>(96.0f * points / 72.0f)) << points;
    EXPECT_GE(height, descent - ascent) << points;
  }
  std::int32_t height = -1, ascent = 0, descent = 0;
  ASSERT_EQ(renderer->GetFontMetrics(Font(u"DejaVu Sans", 12.0f), height, ascent, descent), S_OK);
  EXPECT_GE(height, 16);
}

// DejaVu Sans with some of its 16-bit fields changed.
struct DejaVuPatch {
  // The four-character tag of the table to change.
  const char* table;
  // Byte offset from the start of that table, not of the file.
  std::size_t field;
  std::uint16_t value;
};

std::string PatchedDejaVuSans(std::initializer_list<DejaVuPatch> patches) {
  std::string font = ReadDejaVu("DejaVuSans.ttf");
  for (const DejaVuPatch& p : patches) {
    std::size_t at = 0, length = 0;
    // Both bytes of the field must lie inside the table; otherwise the write would change whatever
    // follows it.
    if (!FindTable(font, p.table, at, length) || p.field + 2 > length) {
      // A fatal assertion cannot be used in a function that returns a value, so the failure is
      // recorded and the patch left out.
      ADD_FAILURE() << "DejaVu Sans has no field " << p.field << " in " << p.table;
      continue;
    }
    PutU16(font, at + p.field, p.value);
  }
  return font;
}

// Offsets of the line figures in their tables.
constexpr std::size_t kHheaAscender = 4, kHheaDescender = 6, kHheaLineGap = 8;
// Offsets in OS/2, where the descent is stored as a positive number, unlike the one in hhea.
constexpr std::size_t kWinAscent = 74, kWinDescent = 76;

// An initializer_list does not own its elements, so a case copied out of the test's array would
// not keep its patches alive.
struct LineFiguresCase {
  const char* name;
  std::initializer_list<DejaVuPatch> patches;
};

// Real fonts whose tables disagree: a line gap in hhea, OS/2's figures for
// the platform's own text unlike hhea's (and both). The renderer's metrics
// are those FreeType gives the same file opened apart.
TEST_F(FreetypeFontRendererTest, MetricsAreFreeTypesOwnWithTheLineGapWhereTheTablesDisagree) {
  // Negative fields are written as their 16-bit pattern: -400 becomes 65136.
  const LineFiguresCase cases[] = {
      {"a line gap", {{"hhea", kHheaLineGap, 600}}},
      {"win figures unlike hhea's", {{"OS/2", kWinAscent, 2500}, {"OS/2", kWinDescent, 900}}},
      {"both, and hhea's own figures changed",
       {{"hhea", kHheaAscender, 1700},
        {"hhea", kHheaDescender, static_cast<std::uint16_t>(-400)},
        {"hhea", kHheaLineGap, 300},
        {"OS/2", kWinAscent, 2500},
        {"OS/2", kWinDescent, 900}}},
  };
  renderer = nullptr;
  for (const LineFiguresCase& c : cases) {
    SCOPED_TRACE(c.name);
    FontFolder patched;
    patched.Write("DejaVuSans.ttf", PatchedDejaVuSans(c.patches));
    renderer = new LFreetypeFontRenderer(glyphs, glyphs);
    g_measuring = renderer.Get();
    for (float points : {9.0f, 12.0f, 20.0f}) {
      FreetypeReference apart(patched.NativePathOf("DejaVuSans.ttf"), points);
      const FT_Size_Metrics& m = apart.Metrics();
      const std::int32_t ascent = static_cast<std::int32_t>(-(m.ascender >> 6));
      const std::int32_t descent = static_cast<std::int32_t>(-(m.descender >> 6));
      // The largest of three figures wins: FreeType's own line height, the nominal height (12
      // pixels at 9 points) and the span from ascent to descent. Without the last, a line could be
      // lower than the glyphs it has to hold.
      const std::int32_t height = std::max({static_cast<std::int32_t>(m.height >> 6),
                                            static_cast<std::int32_t>(96.0f * points / 72.0f), descent - ascent});
      // What sets the case apart: a line gap, or the platform's figures not
      // FreeType's.
      const FT_Face face = apart.Face();
      const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
      ASSERT_NE(os2, nullptr);
      // Makes sure that the patches took effect; with tables that agree, the comparisons below
      // could not tell which figures the renderer used. The descender is negated because
      // usWinDescent is positive.
      ASSERT_TRUE(face->height != face->ascender - face->descender || os2->usWinAscent != face->ascender ||
                  os2->usWinDescent != -face->descender);
      std::int32_t gotHeight = -1, gotAscent = 0, gotDescent = 0;
      ASSERT_EQ(renderer->GetFontMetrics(Font(u"DejaVu Sans", points), gotHeight, gotAscent, gotDescent), S_OK);
      EXPECT_EQ(gotAscent, ascent) << points;
      EXPECT_EQ(gotDescent, descent) << points;
      EXPECT_EQ(gotHeight, height) << points;
    }
    renderer = nullptr;
  }
}

// A glyph may reach further than a few em (a ligature, an ornament): it is
// rasterised whole when the processor can hold it. Here DejaVu's '@' is made
// two 'W's 8000 units (3.9 em) apart, ink about 4.9 em across.
TEST_F(FreetypeFontRendererTest, AGlyphManyEmAcrossIsRasterisedWhenTheProcessorHoldsIt) {
  // Serves to find the glyph numbers of 'W' and '@'; these do not depend on the size.
  FreetypeReference reference(kSans, 9.0f);
  const std::uint32_t w = reference.Load(u'W').index;
  const std::uint32_t at = reference.Load(u'@').index;
  std::string font = ReadDejaVu("DejaVuSans.ttf");
  std::size_t glyph = 0, length = 0;
  ASSERT_TRUE(FindGlyph(font, at, glyph, length));
  // The replacement is 13 words, or 26 bytes. It must fit into the old outline, because the
  // glyph's place and length in the file stay as they are.
  ASSERT_GE(length, 26u);
  // A composite glyph: its header, then two components, each with word
  // arguments that are x and y offsets.
  const std::uint16_t words = 0x0001 | 0x0002;
  const std::uint16_t more = 0x0020;
  // 0xFFFF is a contour count of -1, which marks a composite. The next four words are the box,
  // xMin, yMin, xMax and yMax. Then come the components, each with flags, a glyph number and its
  // offsets: the first 'W' at 0, the second 8000 units to the right.
  const std::uint16_t composite[] = {0xFFFF, 0, 0, 10100, 1493,
                                     static_cast<std::uint16_t>(words | more), static_cast<std::uint16_t>(w), 0, 0,
                                     words, static_cast<std::uint16_t>(w), 8000, 0};
  for (std::size_t i = 0; i < std::size(composite); ++i) PutU16(font, glyph + 2 * i, composite[i]);

  renderer = nullptr;
  FontFolder wide;
  wide.Write("DejaVuSans.ttf", font);
  renderer = new LFreetypeFontRenderer(glyphs, glyphs);
  g_measuring = renderer.Get();
  ASSERT_EQ(Render(u"@", Font(u"DejaVu Sans", 9.0f)), 1);
  ASSERT_EQ(glyphs->added.size(), 1u);
  const SGlyphRecord& record = glyphs->added[0];
  const std::int32_t width = record.box.right - record.box.left;
  // About 4.9 em at 12 pixels is close to 59 pixels, against the 48 asked for here.
  EXPECT_GT(width, 4 * 12) << "more than four em at 12 pixels an em";
  ASSERT_TRUE(record.bitmap);
  ASSERT_EQ(record.bitmap->GetWidth(), width);
  // Ink at both ends: the two 'W's.
  auto inkInColumns = [&](std::int32_t from, std::int32_t to) {
    int ink = 0;
    for (std::int32_t y = 0; y < record.bitmap->GetHeight(); ++y)
      for (std::int32_t x = from; x < to; ++x) ink += *record.bitmap->GetPixelAddress(x, y) != 0;
    return ink;
  };
  // A bitmap cut off on the right, or drawn without its second component, could keep the width and
  // still have no ink in the last eight columns.
  EXPECT_GT(inkInColumns(0, 8), 0);
  EXPECT_GT(inkInColumns(width - 8, width), 0);
  renderer = nullptr;
}

// The processor still sees a begin and an end, so callers can rely on the pair even without
// glyphs.
TEST_F(FreetypeFontRendererTest, AnEmptyTextIsOneEmptyRun) {
  EXPECT_EQ(Render(u"", Font(u"DejaVu Sans", 9.0f)), 0);
  EXPECT_EQ(glyphs->begins, 1);
  EXPECT_EQ(glyphs->ends, 1);
  EXPECT_EQ(glyphs->lookups, 0);
}

TEST_F(FreetypeFontRendererTest, MeasuredTextSpansItsInkAndTheFontsLine) {
  const RCPtr<LFont> font = Font(u"DejaVu Sans", 12.0f);
  const RectT<float> quote = renderer->MeasureText(WString(u"'"), font);
  // Ink entirely above the baseline: the box still reaches the descent.
  EXPECT_EQ(quote.y, static_cast<float>(font->GetAscent()));
  EXPECT_EQ(quote.y + quote.height, static_cast<float>(font->GetDescent()));

  FreetypeReference reference(kSans, 12.0f);
  const RectT<float> word = renderer->MeasureText(WString(u"Wg"), font);
  const FreetypeReference::Glyph w = reference.Load(u'W');
  const FreetypeReference::Glyph g = reference.Load(u'g');
  // Each advance is cut to whole pixels before the sum, and the kerning of the pair is added
  // between them.
  const float advances = static_cast<float>((w.advance.x >> 6) + reference.Kerning(w.index, g.index) + (g.advance.x >> 6));
  EXPECT_EQ(word.x, 0.0f);
  // The measured width is one pixel more than the pen's travel.
  EXPECT_EQ(word.width, advances + 1.0f);
  // The lower edge is the deeper of the ink of 'g' and the font's descent; yMin is negated because
  // y grows downwards here.
  EXPECT_EQ(word.y + word.height, static_cast<float>(std::max<long>(-g.box.yMin, font->GetDescent())));
}

TEST_F(FreetypeFontRendererTest, EachFaceOfACollectionDrawsItsOwnStyle) {
  renderer = nullptr;
  FontFolder collection;
  collection.Write("DejaVuSans.ttc", BuildCollection({ReadDejaVu("DejaVuSans.ttf"), ReadDejaVu("DejaVuSans-Bold.ttf")}));
  renderer = new LFreetypeFontRenderer(glyphs, glyphs);
  g_measuring = renderer.Get();
  FreetypeReference regular(kSans, 20.0f);
  FreetypeReference bold(kSansBold, 20.0f);
  // If both faces had the same advance, the checks below would pass even with the wrong face of
  // the collection.
  ASSERT_NE(regular.Load(u'm').advance.x, bold.Load(u'm').advance.x);

  ASSERT_EQ(Render(u"m", Font(u"DejaVu Sans", 20.0f)), 1);
  EXPECT_EQ(glyphs->added.at(0).advance.x, regular.Load(u'm').advance.x);
  ASSERT_EQ(Render(u"m", Font(u"DejaVu Sans", 20.0f, kFontStyleBold)), 1);
  EXPECT_EQ(glyphs->added.at(0).advance.x, bold.Load(u'm').advance.x);
  renderer = nullptr;
}

// 300 points are 400 pixels an em, so box edges and advances far exceed what small sizes need;
// they must arrive without being cut.
TEST_F(FreetypeFontRendererTest, LargeGlyphsKeepTheirWholeBox) {
  const RCPtr<LFont> font = Font(u"DejaVu Sans", 300.0f);
  FreetypeReference reference(kSans, 300.0f);
  const FreetypeReference::Glyph expected = reference.Load(u'W');
  ASSERT_GT(expected.box.xMax, 127) << "beyond a signed byte";
  glyphs->Clear();
  ASSERT_EQ(renderer->RenderText(WString(u"W"), font, glyphs, 0, 0, LGlyphProcessor::kMeasureFlags), 1);
  const SGlyphRecord& record = glyphs->added.at(0);
  EXPECT_EQ(record.box.right, expected.box.xMax);
  EXPECT_EQ(record.box.top, -expected.box.yMax);
  EXPECT_EQ(record.advance.x, expected.advance.x);
}

TEST_F(FreetypeFontRendererTest, CachedGlyphsAreTakenFromTheProcessorAndLandWhereFreshOnesDid) {
  // This processor keeps the glyphs it is given, so a second run can find them again.
  RCPtr<RecordingGlyphProcessor> caching(new RecordingGlyphProcessor(true));
  const RCPtr<LFont> font = Font(u"DejaVu Sans", 10.0f);
  const WString text(u"Level: -12.5 dB, AVAV");
  ASSERT_EQ(renderer->RenderText(text, font, caching, 0, 0, LGlyphProcessor::kDrawFlags), text.GetLength());
  // Copied because Clear empties the recording; the cached glyphs survive it, as the count of 0
  // below shows.
  const std::vector<SGlyphRecord> cold = caching->added;
  caching->Clear();
  ASSERT_EQ(renderer->RenderText(text, font, caching, 0, 0, LGlyphProcessor::kDrawFlags), text.GetLength());
  EXPECT_EQ(caching->rasterised, 0);
  ASSERT_EQ(caching->added.size(), cold.size());
  for (std::size_t i = 0; i < cold.size(); ++i) {
    // Includes the kerning in "AVAV", so a cached glyph must move the pen just as a newly
    // rasterised one does.
    EXPECT_EQ(caching->added[i].penX, cold[i].penX) << i;
    EXPECT_EQ(caching->added[i].glyphIndex, cold[i].glyphIndex) << i;
  }
}

TEST_F(FreetypeFontRendererTest, APositiveLimitStopsBeforeTheFirstGlyphPastIt) {
  const RCPtr<LFont> font = Font(u"DejaVu Sans", 12.0f);
  ASSERT_EQ(Render(u"abcdefgh", font), 8);
  const std::vector<SGlyphRecord> all = glyphs->added;
  // The limit is the right edge of 'e' itself, so a glyph that ends on the limit is still drawn,
  // and 'f' is the first one past it.
  const std::int32_t limit = static_cast<std::int32_t>(all[4].penX) + all[4].box.right;  // 'e' just fits
  EXPECT_EQ(Render(u"abcdefgh", font, limit), 5);
  EXPECT_EQ(glyphs->added.size(), 5u);
}

TEST_F(FreetypeFontRendererTest, SizesThatCannotBeLookedUpFailWithoutTouchingTheProcessor) {
  // Not a number, zero, negative, far below a pixel, too large and infinite. NaN makes every
  // ordered comparison false, so a range check has to be phrased to refuse it.
  const float sizes[] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, -3.0f, 0.01f, 1001.0f,
                         std::numeric_limits<float>::infinity()};
  for (float size : sizes) {
    const RCPtr<LFont> font = Font(u"DejaVu Sans", size);
    std::int32_t height = 7, ascent = 7, descent = 7;
    EXPECT_EQ(renderer->GetFontMetrics(font, height, ascent, descent), E_FAIL) << size;
    // The three outputs started at 7 each, hence 21.
    EXPECT_EQ(height + ascent + descent, 21) << "outputs untouched";
    EXPECT_EQ(Render(u"abc", font), 0) << size;
    // None of the counters can be negative, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(glyphs->begins + glyphs->lookups + glyphs->ends, 0) << size;
  }
}

TEST_F(FreetypeFontRendererTest, AFailedMeasurementReportsNothingRatherThanTheTextBefore) {
  // A successful wide measurement comes first, so that a leftover extent would show up in the
  // failed one.
  const RectT<float> wide = renderer->MeasureText(WString(u"A rather wide text"), Font(u"DejaVu Sans", 12.0f));
  ASSERT_GT(wide.width, 50.0f);
  const RectT<float> failed = renderer->MeasureText(WString(u"x"), Font(u"DejaVu Sans", -1.0f));
  EXPECT_EQ(failed, RectT<float>());
}

TEST_F(FreetypeFontRendererTest, AFontFileFreeTypeCannotOpenFailsItsLookups) {
  renderer = nullptr;
  FontFolder broken;
  // The name reader accepts this file, so the family is indexed and the lookup by name succeeds.
  // The failure comes later, when FreeType opens the file, and is reported as E_FAIL instead of an
  // exception.
  broken.Write("broken.ttf", StyledFont(u"Broken", u"Regular"));  // names only, no glyphs
  renderer = new LFreetypeFontRenderer(glyphs, glyphs);
  g_measuring = renderer.Get();
  std::int32_t height = 0, ascent = 0, descent = 0;
  EXPECT_EQ(renderer->GetFontMetrics(Font(u"Broken", 12.0f), height, ascent, descent), E_FAIL);
  EXPECT_EQ(Render(u"abc", Font(u"Broken", 12.0f)), 0);
  EXPECT_EQ(glyphs->begins, 0);
  renderer = nullptr;
}

TEST_F(FreetypeFontRendererTest, AFontWithoutAnIndexedFamilyOrSystemFontThrows) {
  LOGFONTW system{};
  // Copies the 7 characters of a family that is not indexed, so the fallback fails as well; the
  // zeroed structure ends the name.
  std::u16string(u"Nowhere").copy(system.lfFaceName, 7);
  Win32Test::SetIconTitleFont(&system);
  std::int32_t height = 0, ascent = 0, descent = 0;
  try {
    renderer->GetFontMetrics(Font(u"Missing Family", 12.0f), height, ascent, descent);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Runtime Error : PX::LFontFileInfo::GetFileID : Renderer\\FontRenderer\\FontFileInfo : Line 464");
  }
  // Restores the default system font, DejaVu Sans, which is indexed here, so the same missing
  // family can now be drawn.
  Win32Test::SetIconTitleFont(nullptr);
  // An unknown family is drawn in the system font.
  EXPECT_EQ(Render(u"ab", Font(u"Missing Family", 12.0f)), 2);
  EXPECT_EQ(glyphs->added.size(), 2u);
}

TEST_F(FreetypeFontRendererTest, TwoRenderersShareFreeTypeAndTheLastOneStopsIt) {
  RCPtr<RecordingGlyphProcessor> otherGlyphs(new RecordingGlyphProcessor);
  RCPtr<LFontRenderer> other(new LFreetypeFontRenderer(otherGlyphs, otherGlyphs));
  EXPECT_EQ(LFreetypeFontRenderer::GetInstanceCount(), 2);
  const RCPtr<LFont> font = Font(u"DejaVu Serif", 11.0f);
  ASSERT_EQ(other->RenderText(WString(u"first"), font, otherGlyphs, 0, 0, LGlyphProcessor::kDrawFlags), 5);
  ASSERT_EQ(Render(u"second", font), 6);

  renderer = nullptr;  // the first one goes; the second keeps drawing
  // Must follow at once: the pointer does not own the renderer and would still name the one just
  // released.
  g_measuring = other.Get();
  EXPECT_EQ(LFreetypeFontRenderer::GetInstanceCount(), 1);
  EXPECT_GT(LFontFileInfo::GetCount(), 0u);
  otherGlyphs->Clear();
  ASSERT_EQ(other->RenderText(WString(u"third"), font, otherGlyphs, 0, 0, LGlyphProcessor::kDrawFlags), 5);
  // The glyphs were rasterised after the first renderer had gone, so FreeType was still running.
  EXPECT_EQ(otherGlyphs->rasterised, 5);

  other = nullptr;
  EXPECT_EQ(LFreetypeFontRenderer::GetInstanceCount(), 0);
  EXPECT_EQ(LFontFileInfo::GetCount(), 0u) << "the last renderer empties the index";
}

}  // namespace
}  // namespace PX
