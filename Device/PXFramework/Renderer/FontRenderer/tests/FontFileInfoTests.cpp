/*
 * Checks the index of font families that LFontFileInfo builds from a folder of font files. The
 * tests write files through a FontFolder, call ScanFontsFolder, and then look fonts up by name and
 * style to see which file, face index and style slot they get. A file id is the record's position
 * times four plus the style, so ids hold until the next scan. The index is static state shared by
 * the tests, which is why a scan has to follow the writing and come before the lookups.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FontFolder.h"
#include "Renderer/FontRenderer/FontFileInfo.h"
#include "SyntheticFont.h"
#include "Win32Test.h"

namespace PX {
namespace {

using namespace FontTest;

// The font cache may hand back an object that an earlier call already resolved, so a test that
// needs a new search by name has to rescan first.
std::int32_t IdOf(const char16_t* face, std::int32_t style = 0) {
  return LFontFileInfo::GetFileID(LFont::Create(WString(face), 9.0f, style));
}

// Searches the records in index order and returns the first whose family matches exactly, or null
// when there is none. Callers that dereference the result directly rely on the scan having indexed
// that family.
RCPtr<LFontFileInfo> RecordOf(const char16_t* family) {
  for (std::uint32_t i = 0; i < LFontFileInfo::GetCount(); ++i) {
    if (LFontFileInfo::GetAt(i)->GetFamily() == WString(family)) {
      return LFontFileInfo::GetAt(i);
    }
  }
  return nullptr;
}

// Turns the exception of a failed lookup into its message so that it can be compared as text; an
// empty string means that the lookup succeeded.
std::string GetFileIdError(const char16_t* face) {
  try {
    IdOf(face);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(FontFileInfo, IndexesTheDejaVuFamiliesWithTheirRegularAndBoldFiles) {
  FontFolder folder;
  folder.CopyDejaVu();
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);

  // Sorted listing: .ttf files by name, so the families come in this order.
  ASSERT_EQ(LFontFileInfo::GetCount(), 3u);
  EXPECT_EQ(LFontFileInfo::GetAt(0)->GetFamily(), WString(u"DejaVu Sans"));
  EXPECT_EQ(LFontFileInfo::GetAt(1)->GetFamily(), WString(u"DejaVu Sans Mono"));
  EXPECT_EQ(LFontFileInfo::GetAt(2)->GetFamily(), WString(u"DejaVu Serif"));

  // DejaVu Serif is record 2 and bold is slot 1, so the id is 2 * 4 + 1 = 9.
  const std::int32_t bold = IdOf(u"DejaVu Serif", kFontStyleBold);
  EXPECT_EQ(bold, 2 * 4 + 1);
  EXPECT_EQ(LFontFileInfo::GetFilePath(bold), folder.PathOf("DejaVuSerif-Bold.ttf"));
  EXPECT_EQ(LFontFileInfo::GetFilePath(IdOf(u"DejaVu Sans")), folder.PathOf("DejaVuSans.ttf"));
  // Without an italic file, italic takes the regular file (after bold italic).
  EXPECT_EQ(LFontFileInfo::GetFilePath(IdOf(u"DejaVu Sans Mono", kFontStyleItalic)),
            folder.PathOf("DejaVuSansMono.ttf"));
}

// Scans one file per case and expects one filled slot out of four. The slots are read through the
// record and not through IdOf, because a lookup would fill an empty slot with a fallback.
TEST(FontFileInfo, SubfamiliesChooseTheSlotAfterLowerCasing) {
  struct Case {
    const char16_t* subfamily;
    LFontFileInfo::Style slot;
  };
  // "Bold Oblique" lands in the regular slot, so finding "bold" somewhere in the name is not
  // enough to choose the bold one.
  const Case cases[] = {
      {u"Regular", LFontFileInfo::kRegular}, {u"Normal", LFontFileInfo::kRegular},
      {u"Book", LFontFileInfo::kRegular},    {u"Oblique", LFontFileInfo::kRegular},
      {u"Bold", LFontFileInfo::kBold},       {u"BOLD", LFontFileInfo::kBold},
      {u"Italic", LFontFileInfo::kItalic},   {u"Bold Italic", LFontFileInfo::kBoldItalic},
      {u"Bold Oblique", LFontFileInfo::kRegular},
  };
  for (const Case& c : cases) {
    FontFolder folder;
    folder.Write("face.ttf", StyledFont(u"Slot", c.subfamily));
    ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
    const RCPtr<LFontFileInfo> record = RecordOf(u"Slot");
    // The narrow stream takes no char16_t text, so the length of the subfamily labels the failure.
    ASSERT_TRUE(record) << std::u16string(c.subfamily).size();
    // For "Bold" the path in slot 1 must be filled and those in slots 0, 2 and 3 empty.
    for (std::int32_t s = 0; s < LFontFileInfo::kStyles; ++s) {
      EXPECT_EQ(record->GetPath(LFontFileInfo::Style(s)).IsEmpty(), s != c.slot)
          << "subfamily #" << (&c - cases) << ", slot " << s;
    }
  }
}

// Both styles share one path, so the face index is all that tells them apart when the file is
// opened.
TEST(FontFileInfo, EachFaceOfACollectionKeepsItsIndexInTheFile) {
  FontFolder folder;
  folder.Write("duo.ttc", BuildCollection({StyledFont(u"Duo", u"Regular"), StyledFont(u"Duo", u"Bold")}));
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
  const std::int32_t regular = IdOf(u"Duo");
  const std::int32_t bold = IdOf(u"Duo", kFontStyleBold);
  EXPECT_EQ(LFontFileInfo::GetFilePath(regular), folder.PathOf("duo.ttc"));
  EXPECT_EQ(LFontFileInfo::GetFilePath(bold), folder.PathOf("duo.ttc"));
  EXPECT_EQ(LFontFileInfo::GetFaceIndex(regular), 0);
  EXPECT_EQ(LFontFileInfo::GetFaceIndex(bold), 1);
}

// Together the cases fix the fallback orders: regular tries bold, italic, bold italic; bold tries
// bold italic, regular, italic; italic tries bold italic, regular, bold; bold italic tries bold,
// italic, regular.
TEST(FontFileInfo, AnEmptySlotTakesTheFirstFilledOneInItsStylesOrderAndKeepsIt) {
  struct Case {
    std::vector<const char16_t*> files;  // subfamilies present
    std::int32_t style;
    const char16_t* chosen;
  };
  const Case cases[] = {
      {{u"Bold"}, 0, u"Bold"},
      {{u"Italic", u"Bold"}, 0, u"Bold"},
      {{u"Italic", u"Bold Italic"}, 0, u"Italic"},
      {{u"Regular", u"Italic"}, 1, u"Regular"},
      {{u"Regular", u"Bold Italic"}, 1, u"Bold Italic"},
      {{u"Regular", u"Bold"}, 2, u"Regular"},
      {{u"Bold", u"Bold Italic"}, 2, u"Bold Italic"},
      {{u"Regular", u"Italic"}, 3, u"Italic"},
      {{u"Regular", u"Bold", u"Italic"}, 3, u"Bold"},
  };
  for (const Case& c : cases) {
    FontFolder folder;
    std::vector<std::string> names;
    for (const char16_t* subfamily : c.files) {
      // The subfamilies are plain ASCII, so narrowing them character by character gives file names
      // such as "Bold Italic.ttf".
      const std::u16string s(subfamily);
      names.push_back(std::string(s.begin(), s.end()) + ".ttf");
      folder.Write(names.back().c_str(), StyledFont(u"Fallback", subfamily));
    }
    ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
    const std::int32_t id = IdOf(u"Fallback", c.style);
    const std::u16string chosen(c.chosen);
    const WString expected = folder.PathOf((std::string(chosen.begin(), chosen.end()) + ".ttf").c_str());
    // The id keeps the style that was asked for even when the file is of another style: with
    // Regular and Italic present, bold still gives slot 1, whose path is then "Regular.ttf".
    EXPECT_EQ(id % 4, c.style);
    EXPECT_EQ(LFontFileInfo::GetFilePath(id), expected) << "case #" << (&c - cases);
    // Holds only after the lookup above, which stores the fallback's path in the empty slot.
    EXPECT_EQ(RecordOf(u"Fallback")->GetPath(LFontFileInfo::Style(c.style)), expected);
  }
}

TEST(FontFileInfo, UnderlineAndStrikeOutKeepTheFamilysOwnFile) {
  FontFolder folder;
  folder.Write("a.ttf", StyledFont(u"Alpha", u"Regular"));
  folder.Write("a-bold.ttf", StyledFont(u"Alpha", u"Bold"));
  // Beta follows Alpha in the index, so an id that strayed past Alpha's four slots would name
  // Beta's file.
  folder.Write("b.ttf", StyledFont(u"Beta", u"Regular"));
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
  const std::int32_t boldUnderlined = IdOf(u"Alpha", kFontStyleBold | kFontStyleUnderline);
  const std::int32_t struckOut = IdOf(u"Alpha", kFontStyleBold | kFontStyleStrikeout);
  EXPECT_EQ(boldUnderlined, IdOf(u"Alpha", kFontStyleBold));
  EXPECT_EQ(struckOut, boldUnderlined);
  EXPECT_EQ(LFontFileInfo::GetFilePath(boldUnderlined), folder.PathOf("a-bold.ttf"));
}

TEST(FontFileInfo, TheResultDoesNotDependOnTheOrderFilesWereWrittenIn) {
  // Book, Oblique and Bold Oblique all fill the regular slot: the file listed
  // last wins, and the listing is sorted by name. A .ttc comes after every .ttf.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"Sans-BoldOblique.ttf", StyledFont(u"Sans", u"Bold Oblique")},
      {"Sans-Oblique.ttf", StyledFont(u"Sans", u"Oblique")},
      {"Sans.ttf", StyledFont(u"Sans", u"Book")},
      {"Serif.ttf", StyledFont(u"Serif", u"Regular")},
      {"Serif-Collection.ttc", BuildCollection({StyledFont(u"Serif", u"Regular")})},
  };
  for (bool reversed : {false, true}) {
    FontFolder folder;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // In the reversed pass i = 0 takes the fifth file and i = 4 the first.
      const auto& file = files[reversed ? files.size() - 1 - i : i];
      folder.Write(file.first, file.second);
    }
    ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
    EXPECT_EQ(RecordOf(u"Sans")->GetPath(LFontFileInfo::kRegular), folder.PathOf("Sans.ttf")) << reversed;
    EXPECT_EQ(RecordOf(u"Serif")->GetPath(LFontFileInfo::kRegular), folder.PathOf("Serif-Collection.ttc"))
        << reversed;
  }
}

TEST(FontFileInfo, BrokenAndForeignFilesContributeNothingAndTheScanGoesOn) {
  FontFolder folder;
  std::string brokenDirectory = StyledFont(u"Broken", u"Regular");
  PutU16(brokenDirectory, 4, 0xFFFF);            // more tables than the file holds
  // The 'name' record is the second in the directory: 12 bytes of header, 16 of the first record,
  // then 8 to the offset field, which makes byte 36.
  PutU32(brokenDirectory, 12 + 16 + 8, 0x7FFFFFF0);  // and 'name' far beyond its end
  folder.Write("a-broken.ttf", brokenDirectory);
  folder.Write("b-empty.ttf", "");
  folder.Write("c-text.ttf", "not a font at all, just some text in a file");
  // Sorts after the broken files, so it is indexed only if the scan carries on past them.
  folder.Write("d-good.ttf", StyledFont(u"Good", u"Regular"));
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
  ASSERT_EQ(LFontFileInfo::GetCount(), 1u);
  EXPECT_EQ(LFontFileInfo::GetAt(0)->GetFamily(), WString(u"Good"));
}

TEST(FontFileInfo, FaceNamesCompareWithCaseAndFallBackToTheSystemFont) {
  FontFolder folder;
  folder.Write("a.ttf", StyledFont(u"Alpha", u"Regular"));
  folder.Write("s.ttf", StyledFont(u"System Face", u"Regular"));
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
  LOGFONTW system{};
  system.lfHeight = -12;
  // Copies the 11 characters without a terminator; the zero-initialised structure supplies it.
  std::u16string(u"System Face").copy(system.lfFaceName, 11);
  Win32Test::SetIconTitleFont(&system);
  // "ALPHA" does not match "Alpha", so the system font's record, the second, is taken: id 4.
  EXPECT_EQ(IdOf(u"ALPHA"), 1 * 4);
  // The font cache matches names without case, so "Alpha" would be the font
  // object just resolved; a rescan forgets it.
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
  EXPECT_EQ(IdOf(u"Alpha"), 0 * 4);
  Win32Test::SetIconTitleFont(nullptr);  // "DejaVu Sans", not indexed here
  EXPECT_EQ(GetFileIdError(u"Gamma"),
            "Runtime Error : PX::LFontFileInfo::GetFileID : Renderer\\FontRenderer\\FontFileInfo : Line 464");
}

TEST(FontFileInfo, AFontObjectIsResolvedByNameOnlyOnce) {
  FontFolder folder;
  folder.Write("a.ttf", StyledFont(u"Alpha", u"Regular"));
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
  const RCPtr<LFont> font = LFont::Create(WString(u"Alpha"), 10.0f, 0);
  // This first lookup ties the font to its record, so it has to come before the index grows.
  EXPECT_EQ(LFontFileInfo::GetFileID(font), 0);
  // A later record of the same family would win a name search; the font keeps its record.
  LFontFileInfo::Add();
  EXPECT_EQ(LFontFileInfo::GetFileID(font), 0);
}

TEST(FontFileInfo, IdsOutsideTheRegistryNameNoFile) {
  FontFolder folder;
  folder.Write("a.ttf", StyledFont(u"Alpha", u"Regular"));
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
  // One record has ids 0 to 3; 4 and 7 are the ends of a second record that does not exist. In C++
  // -1 / 4 is 0, so a check of the record number alone would take -1 for the first record.
  for (std::int32_t id : {-1, -4, 4, 7, 0x7FFFFFFF}) {
    EXPECT_TRUE(LFontFileInfo::GetFilePath(id).IsEmpty()) << id;
    EXPECT_EQ(LFontFileInfo::GetFaceIndex(id), 0) << id;
  }
  EXPECT_FALSE(LFontFileInfo::GetFilePath(0).IsEmpty());
}

TEST(FontFileInfo, AScanWithoutAFontsFolderLeavesTheIndexEmpty) {
  FontFolder folder;
  // The family is also the default system font, so once the index is empty neither the name nor
  // the fallback can be found.
  folder.Write("a.ttf", StyledFont(u"DejaVu Sans", u"Regular"));
  ASSERT_EQ(LFontFileInfo::ScanFontsFolder(), S_OK);
  ASSERT_EQ(LFontFileInfo::GetCount(), 1u);

  // The first scan left a record behind, and a failed scan must drop it. The switch outlasts this
  // call, so it is turned back at once; an ASSERT in between could return and leave it on.
  Win32Test::FailKnownFolders(true);
  EXPECT_EQ(LFontFileInfo::ScanFontsFolder(), E_FAIL);
  Win32Test::FailKnownFolders(false);
  EXPECT_EQ(LFontFileInfo::GetCount(), 0u);
  EXPECT_NE(GetFileIdError(u"DejaVu Sans"), "");

  Win32Test::FailVersionQueries(true);
  EXPECT_EQ(LFontFileInfo::ScanFontsFolder(), E_FAIL);
  Win32Test::FailVersionQueries(false);

  Win32Test::SetFontsFolder((folder.Path() + WString(u"\\missing")).GetData());
  EXPECT_EQ(LFontFileInfo::ScanFontsFolder(), E_FAIL);
  EXPECT_EQ(LFontFileInfo::GetCount(), 0u);
}

}  // namespace
}  // namespace PX
