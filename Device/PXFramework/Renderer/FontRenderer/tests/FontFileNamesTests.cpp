/*
 * Checks how ReadFontFaceNames takes family and subfamily pairs from the bytes of a font or a
 * collection. The fonts are built in memory and then damaged or altered by overwriting header
 * fields at computed offsets, counting a 12-byte header and 16-byte table records. Most tests
 * compare the resulting list through Read, while the one on oversized counts watches how often the
 * source is asked for data.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Renderer/FontRenderer/FontFileNames.h"
#include "SyntheticFont.h"

namespace PX {
namespace {

using namespace FontTest;

// Holds the names as standard strings, so that whole lists compare with the defaulted equality,
// order and repeats included.
struct Found {
  std::int32_t face;
  std::u16string family;
  std::u16string subfamily;
  bool operator==(const Found&) const = default;
};

// Runs the reader over the whole string and copies its results in the order they were reported.
std::vector<Found> Read(const std::string& file) {
  LFontFileBytes bytes(file.data(), file.size());
  std::vector<SFontFaceName> names;
  ReadFontFaceNames(bytes, names);
  std::vector<Found> found;
  for (const SFontFaceName& n : names) {
    found.push_back(Found{n.faceIndex, n.family.GetData(), n.subfamily.GetData()});
  }
  return found;
}

// A source that counts the bytes asked of it.
class CountingSource : public LFontFileBytes {
 public:
  using LFontFileBytes::LFontFileBytes;
  // Adds one per call, whatever its size, before passing it on, so a read that fails counts too.
  bool Read(std::uint64_t offset, void* buffer, std::uint32_t count) override {
    ++reads;
    return LFontFileBytes::Read(offset, buffer, count);
  }
  int reads = 0;
};

struct NameCase {
  const char* what;
  std::vector<NameRecord> records;
  std::vector<Found> expected;
};

TEST(FontFileNames, TakesEnglishFamilyAndSubfamilyPairsOfEitherPlatform) {
  // Byte strings that contain zeros are given an explicit length, since a plain literal would end
  // at the first one. "\0E\0p\0" with length 5 is 'E', 'p' and half a unit, which is dropped.
  const std::vector<NameCase> cases = {
      {"Macintosh names, subfamily lower-cased",
       {MacName(kFamily, "Alpha"), MacName(kSubfamily, "Bold Italic")},
       {{0, u"Alpha", u"bold italic"}}},
      {"Windows names in UTF-16BE",
       {WinName(kFamily, u"Gr\u00fcn"), WinName(kSubfamily, u"Regular")},
       {{0, u"Gr\u00fcn", u"regular"}}},
      {"each platform repeats the pair",
       {MacName(kFamily, "Alpha"), MacName(kSubfamily, "Bold"), WinName(kFamily, u"Alpha"),
        WinName(kSubfamily, u"Bold")},
       {{0, u"Alpha", u"bold"}, {0, u"Alpha", u"bold"}}},
      {"other languages, platforms and name ids are passed over",
       {WinName(kFamily, u"German", 0x0407), NameRecord{0, 3, 0, kFamily, std::string("\0U", 2)},
        WinName(4, u"Full Name"), WinName(kFamily, u"Beta"), WinName(kSubfamily, u"Book")},
       {{0, u"Beta", u"book"}}},
      {"an empty name does not count; the first non-empty one is kept",
       {WinName(kFamily, u""), WinName(kFamily, u"Gamma"), WinName(kFamily, u"Later"),
        WinName(kSubfamily, u"Italic")},
       {{0, u"Gamma", u"italic"}}},
      {"a family without a subfamily gives nothing",
       {WinName(kFamily, u"Delta"), WinName(6, u"PostScript")},
       {}},
      {"an odd UTF-16 length drops the last byte",
       {NameRecord{3, 1, 0x0409, kFamily, std::string("\0E\0p\0", 5)}, WinName(kSubfamily, u"Bold")},
       {{0, u"Ep", u"bold"}}},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(Read(BuildFont(c.records)), c.expected) << c.what;
  }
}

TEST(FontFileNames, FindsTheNameTableByItsTagWithoutRegardToCase) {
  std::string font = BuildFont({WinName(kFamily, u"Upper"), WinName(kSubfamily, u"Bold")}, 3);
  // Three tables come first, so the 'name' record starts at 12 + 3 * 16 = 60.
  font.replace(12 + 3 * 16, 4, "NAME");
  EXPECT_EQ(Read(font), (std::vector<Found>{{0, u"Upper", u"bold"}}));
}

TEST(FontFileNames, AnEmptyTagEndsTheDirectory) {
  std::string font = BuildFont({WinName(kFamily, u"Hidden"), WinName(kSubfamily, u"Bold")}, 2);
  // Clearing the first byte is enough for the tag to count as empty. The 'name' record is the
  // third, so the reader stops before it.
  font[12 + 16] = '\0';  // the second table's tag
  EXPECT_TRUE(Read(font).empty());
}

TEST(FontFileNames, ReadsNoTableRecordPastTheDirectorysCount) {
  // A directory of one table ("tb00"); the 'name' record behind it is table
  // data as far as the directory says.
  std::string font = BuildFont({WinName(kFamily, u"Stray"), WinName(kSubfamily, u"Bold")}, 1);
  // Lowers the table count in the header from 2 to 1 and leaves the record itself in place.
  PutU16(font, 4, 1);
  EXPECT_TRUE(Read(font).empty());
}

TEST(FontFileNames, CollectionsNameEachFaceWithItsIndexInBothVersions) {
  const std::vector<std::string> faces = {StyledFont(u"Duo", u"Regular"), StyledFont(u"Duo", u"Bold")};
  // Repeated pairs are not merged, so a face of StyledFont is listed twice under its index.
  const std::vector<Found> expected = {
      {0, u"Duo", u"regular"}, {0, u"Duo", u"regular"}, {1, u"Duo", u"bold"}, {1, u"Duo", u"bold"}};
  EXPECT_EQ(Read(BuildCollection(faces, 0x00010000)), expected);
  EXPECT_EQ(Read(BuildCollection(faces, 0x00020000)), expected);
}

TEST(FontFileNames, TruncatedFilesGiveOnlyNamesTheyHoldInFull) {
  const std::string whole = BuildCollection({StyledFont(u"Cut", u"Regular"), StyledFont(u"Cut", u"Bold")});
  const std::vector<Found> all = Read(whole);
  // Tries each length from 0 to one byte short of the whole; what is read must be a leading part
  // of the full list.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    const std::vector<Found> part = Read(whole.substr(0, length));
    // Stops the test before the loop below could index past the end of the full list.
    ASSERT_LE(part.size(), all.size()) << length;
    for (std::size_t i = 0; i < part.size(); ++i) {
      EXPECT_EQ(part[i], all[i]) << "cut at " << length;
    }
  }
}

TEST(FontFileNames, CountsInTheFileAreBoundedByItsSize) {
  struct Case {
    const char* what;
    std::string file;
  };
  std::string hugeCollection = BuildCollection({StyledFont(u"Many", u"Bold")});
  // Byte 8 of a collection's header holds its number of faces.
  PutU32(hugeCollection, 8, 0xFFFFFFFF);
  std::string hugeDirectory = BuildFont({WinName(kFamily, u"Wide")}, 0);
  PutU16(hugeDirectory, 4, 0xFFFF);
  std::string hugeNameTable = BuildFont({WinName(kFamily, u"Long")});
  PutU16(hugeNameTable, 12 + 2 * 16 + 2, 0xFFFF);  // the 'name' table's record count
  std::string nameTableBeyondTheEnd = BuildFont({WinName(kFamily, u"Far")});
  // So close to 2^32 that adding 16 in 32 bits would wrap to 0, the start of the file; offsets
  // have to be summed in 64 bits.
  PutU32(nameTableBeyondTheEnd, 12 + 16 + 8, 0xFFFFFFF0);
  const Case cases[] = {
      {"a collection of 2^32 - 1 faces in a small file", hugeCollection},
      {"a directory of 65535 tables", hugeDirectory},
      {"a name table of 65535 records", hugeNameTable},
      {"a name table beyond the end of the file", nameTableBeyondTheEnd},
      {"an empty file", ""},
  };
  for (const Case& c : cases) {
    CountingSource source(c.file.data(), c.file.size());
    std::vector<SFontFaceName> names;
    ReadFontFaceNames(source, names);
    // A face costs an offset, its offset table, a directory block, a name
    // header, a block of name records and two texts: six reads at most.
    const std::size_t faces = c.file.size() / 4;
    EXPECT_LE(static_cast<std::size_t>(source.reads), 1 + 6 * faces) << c.what;
    EXPECT_LE(names.size(), 2u) << c.what;
  }
}

TEST(FontFileNames, NameTextsOutsideTheFileAreNotTaken) {
  std::string font = BuildFont({WinName(kFamily, u"Family"), WinName(kSubfamily, u"Bold")});
  const std::size_t table = 12 + 2 * 16 + 4;  // after the directory and the one four-byte table
  // The table starts at byte 48. Its header takes 6 bytes and the text offset is 10 bytes into the
  // first record, so byte 64 is changed. The subfamily stays readable, but without a family it
  // gives nothing.
  PutU16(font, table + 6 + 10, 0xFFF0);       // the family's text offset
  EXPECT_TRUE(Read(font).empty());
}

}  // namespace
}  // namespace PX
