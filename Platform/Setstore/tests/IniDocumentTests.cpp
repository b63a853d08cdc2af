/*
 * Checks the ini document in memory, without a file on disk. Each test parses a text or starts
 * from an empty document, queries or edits it by key, and compares the answers or the text
 * Serialize gives back, in places parsing that text again to see that what was written reads the
 * same. Expected texts are compared byte for byte, so they also fix where an edit puts its lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "IniDocument.h"

namespace Setstore {
namespace {

using Strings = std::vector<std::string>;

constexpr char kSample[] =
    "; written by hand\n"
    "RendererType=0\n"
    "\n"
    "[Window\\Main]\n"
    "Title = \"  spaced  \"\n"
    "Recent[0]=first\n"
    "Recent[1]=second\n"
    "[Window]\n"
    "Count=2\n";

TEST(IniDocument, ReadsValuesSectionsArraysAndTheTreeOfNames) {
  const IniDocument doc = IniDocument::Parse(kSample);
  EXPECT_EQ(doc.Value("RendererType"), "0");
  EXPECT_EQ(doc.Value("rendertype"), std::nullopt);
  EXPECT_EQ(doc.Value("renderertype"), "0");  // names regardless of A-Z case
  EXPECT_EQ(doc.Value("Window\\Main\\Title"), "  spaced  ");
  EXPECT_EQ(doc.Value("WINDOW\\main\\title"), "  spaced  ");
  EXPECT_EQ(doc.Value("Window\\Count"), "2");
  EXPECT_EQ(doc.ArrayCount("Window\\Main\\Recent"), 2u);
  EXPECT_EQ(doc.ArrayItem("Window\\Main\\Recent", 1), "second");
  EXPECT_EQ(doc.ArrayItem("Window\\Main\\Recent", 2), std::nullopt);
  EXPECT_EQ(doc.Value("Window\\Main\\Recent"), std::nullopt);  // an array is not a value

  // Window's own entry Count is listed before its child section Main, although Main's header comes
  // first in the sample. Title and Recent keep the order of their lines, and Recent's two items
  // make one name.
  EXPECT_EQ(doc.Children(""), (Strings{"RendererType", "Window"}));
  EXPECT_EQ(doc.Children("Window"), (Strings{"Count", "Main"}));
  EXPECT_EQ(doc.Children("Window\\Main"), (Strings{"Title", "Recent"}));
  EXPECT_EQ(doc.Children("Nothing"), Strings{});

  for (const char* key : {"", "RendererType", "Window", "window\\main", "Window\\Main\\Recent"}) {
    EXPECT_TRUE(doc.Exists(key)) << key;
  }
  // Whole names must match, so a prefix such as Win is not found, nor is anything below an array
  // or a key with an empty part.
  for (const char* key : {"Win", "Window\\Mai", "Window\\Main\\Recent\\x", "Window\\\\Main", "\\Window"}) {
    EXPECT_FALSE(doc.Exists(key)) << key;
  }
}

TEST(IniDocument, WritesBackExactlyWhatItRead) {
  for (const char* text : {kSample, "", "a=1", "\xEF\xBB\xBF[S]\r\nx = 1\r\n; c\r\n", "junk\n\0\n[bad\nk=v\n"}) {
    const std::string bytes(text);
    std::string expected = bytes;
    // A missing last line break is the one difference allowed: "a=1" comes back as "a=1\n", while
    // an empty text stays empty. The byte order mark and the CRLF line ends must come back too.
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    EXPECT_EQ(IniDocument::Parse(bytes).Serialize(), expected);
  }
}

// Lines that cannot be read mean nothing, stay where they are through an
// edit, and do not hide what comes after them.
TEST(IniDocument, KeepsWhatItCannotReadThroughAnEdit) {
  const std::string longLine = "Long=" + std::string(kMaxLineBytes, 'x');
  const std::string text = std::string("Good=1\n") +
                           "no equals sign\n" +
                           std::string("Nul=a\0b\n", 8) +
                           "Bad=\xC3\x28\n" +      // invalid UTF-8
                           "Over=\xED\xA0\x80\n" + // an encoded surrogate
                           longLine + "\n" +
                           "x[00]=leading zero\n" +
                           "[Broken\n" +           // a header that cannot be read: its lines too
                           "Hidden=1\n" +
                           "[S]\n" +
                           "Dup=first\n" +
                           "Dup=second\n" +
                           "[s]\n" +
                           "Dup=third\n" +
                           "Other=2\n";
  IniDocument doc = IniDocument::Parse(text);
  EXPECT_EQ(doc.Value("Good"), "1");
  // Hidden=1 belongs to the unreadable header above it, so it must not turn up at the top level or
  // under a section named Broken.
  for (const char* key : {"Nul", "Bad", "Over", "Long", "Hidden", "Broken\\Hidden"}) {
    EXPECT_FALSE(doc.Exists(key)) << key;
  }
  EXPECT_EQ(doc.ArrayCount("x"), 0u);
  // The first of several equal names wins, also across the two spellings of S, and the edit below
  // changes that line alone.
  EXPECT_EQ(doc.Value("S\\Dup"), "first");
  EXPECT_EQ(doc.Value("S\\Other"), "2");  // a section that comes twice is one
  EXPECT_EQ(doc.Children(""), (Strings{"Good", "S"}));

  ASSERT_EQ(doc.SetValue("S\\Dup", "changed"), kOk);
  ASSERT_EQ(doc.SetValue("Hidden", "new"), kOk);
  std::string expected = text;
  expected.replace(expected.find("Dup=first"), 9, "Dup=changed");
  // The unreadable header ends the top level's lines, so the new Hidden goes right before it.
  // Placed after it, the line would be as unreachable as Hidden=1 and the last check would fail.
  expected.insert(expected.find("[Broken"), "Hidden=new\n");
  EXPECT_TRUE(doc.Serialize() == expected);  // (not printed: one line is 64 KiB)
  EXPECT_EQ(IniDocument::Parse(doc.Serialize()).Value("Hidden"), "new");
}

TEST(IniDocument, NewEntriesGoToTheirSectionAndNewSectionsToTheEnd) {
  IniDocument doc = IniDocument::Parse("; head\n[A]\nx=1\n\n[B]\ny=2\n");
  ASSERT_EQ(doc.SetValue("top", "t"), kOk);
  ASSERT_EQ(doc.SetValue("a\\z", "3"), kOk);  // the section as written: "A"
  ASSERT_EQ(doc.SetValue("C\\D\\w", "4"), kOk);
  ASSERT_EQ(doc.SetValue("B\\y", "5"), kOk);
  // The new top-level line must stand before [A], or it would belong to that section. z goes after
  // A's last entry but before the blank line, and the new section C\D gets a blank line and a
  // header at the end.
  EXPECT_EQ(doc.Serialize(), "; head\ntop=t\n[A]\nx=1\nz=3\n\n[B]\ny=5\n\n[C\\D]\nw=4\n");
}

TEST(IniDocument, ValuesSurviveTheRoundTripAsGiven) {
  const std::vector<std::string> values = {
      "", "plain", " lead", "trail\t", "\"quoted\"", "\"", "a=b=c", "; not a comment", "[x]", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xA7",
      std::string(kMaxValueBytes, 'v')};
  // Each value makes the trip as a plain value and as an array item. Quotes in a file wrap a
  // value, so one that has quotes of its own must come back with them.
  for (const std::string& value : values) {
    IniDocument doc;
    ASSERT_EQ(doc.SetValue("S\\k", value), kOk) << value;
    ASSERT_EQ(doc.SetArrayItem("S\\a", 0, value), kOk) << value;
    const IniDocument read = IniDocument::Parse(doc.Serialize());
    EXPECT_EQ(read.Value("S\\k"), value);
    EXPECT_EQ(read.ArrayItem("S\\a", 0), value);
  }
}

TEST(IniDocument, ArraysGrowShrinkAndCloseTheirGaps) {
  IniDocument doc = IniDocument::Parse("[S]\nL[2]=c\nL[0]=a\nk=1\n");
  EXPECT_EQ(doc.ArrayCount("S\\L"), 3u);
  EXPECT_EQ(doc.ArrayItem("S\\L", 1), "");  // a gap reads as empty
  ASSERT_EQ(doc.SetArrayItem("S\\L", 4, "e"), kOk);
  // Setting item 4 makes five lines: the gaps 1 and 3 are written out empty, and the lines come in
  // index order, above k=1.
  EXPECT_EQ(doc.Serialize(), "[S]\nL[0]=a\nL[1]=\nL[2]=c\nL[3]=\nL[4]=e\nk=1\n");
  ASSERT_EQ(doc.RemoveArrayItem("S\\L", 1), kOk);
  EXPECT_EQ(doc.ArrayItem("S\\L", 1), "c");
  // Removing item 1 left a, c, an empty item and e: four items, so index 4 is past the end.
  EXPECT_EQ(doc.RemoveArrayItem("S\\L", 4), kNotFound);
  ASSERT_EQ(doc.SetArrayCount("S\\L", 2), kOk);
  EXPECT_EQ(doc.Serialize(), "[S]\nL[0]=a\nL[1]=c\nk=1\n");
  ASSERT_EQ(doc.SetArrayCount("S\\L", 0), kOk);
  EXPECT_EQ(doc.Serialize(), "[S]\nk=1\n");
  EXPECT_EQ(doc.SetArrayCount("S\\L", kMaxArrayItems + 1), kTooLarge);
  // Indexes start at 0, so this one would need kMaxArrayItems + 1 items.
  EXPECT_EQ(doc.SetArrayItem("S\\L", kMaxArrayItems, "x"), kTooLarge);
}

TEST(IniDocument, RefusesKeysAndValuesTheFormatCannotHold) {
  IniDocument doc;
  for (const char* key : {"", "a=b", "a[1]", "[a]", "a\\", "\\a", "a\\\\b", " a", "a ", ";a", "#a", "a\tb",
                          "a\nb", "\xC3\x28"}) {
    EXPECT_EQ(doc.SetValue(key, "v"), kInvalidArgument) << key;
  }
  for (const char* value : {"a\nb", "a\rb", "\xFF"}) {
    EXPECT_EQ(doc.SetValue("k", value), kInvalidArgument) << value;
  }
  EXPECT_EQ(doc.SetValue("k", std::string(kMaxValueBytes + 1, 'v')), kTooLarge);
  EXPECT_EQ(doc.SetValue(std::string(kMaxKeyBytes + 1, 'k'), "v"), kTooLarge);
  // None of the refused edits may have left a line behind.
  EXPECT_EQ(doc.Serialize(), "");
}

// Every key an edit takes reads back from the file it wrote, up to the
// limit: at the top of the file, in a section, and as an array's items (whose
// "[index]" is no part of the key). Set again, the one line is changed.
TEST(IniDocument, AKeyAtTheLimitIsReadBackAndEditedInPlace) {
  const auto name = [](std::size_t bytes) { return std::string(bytes, 'k'); };
  const std::string section = "S\\Sub";  // five bytes, then the separator
  // The keys with a section reach the limit exactly: 5 bytes of section, 1 separator and
  // kMaxKeyBytes - 6 of name make kMaxKeyBytes.
  const struct {
    std::string key;
    bool array;
  } cases[] = {
      {name(kMaxKeyBytes), false},
      {name(kMaxKeyBytes - 1), false},
      {section + "\\" + name(kMaxKeyBytes - 6), false},
      {name(kMaxKeyBytes), true},
      {name(kMaxKeyBytes - 5), true},
      {section + "\\" + name(kMaxKeyBytes - 6), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.key.size()) + (c.array ? " bytes, array" : " bytes"));
    ASSERT_EQ(c.key.size() <= kMaxKeyBytes, true);
    IniDocument doc;
    for (int round = 0; round < 3; ++round) {
      const std::string value = "v" + std::to_string(round);
      ASSERT_EQ(c.array ? doc.SetArrayItem(c.key, 11, value) : doc.SetValue(c.key, value), kOk);
      doc = IniDocument::Parse(doc.Serialize());
      if (c.array) {
        EXPECT_EQ(doc.ArrayCount(c.key), 12u);
        EXPECT_EQ(doc.ArrayItem(c.key, 11), value);
      } else {
        EXPECT_EQ(doc.Value(c.key), value);
      }
    }
    const std::string text = doc.Serialize();
    // Index 11 makes 12 items, 0 to 11, so an array ends with 12 lines however many rounds ran. A
    // round that added a line instead of changing one would show here.
    const auto lines = std::count(text.begin(), text.end(), '\n');
    const long header = c.key.find('\\') != std::string::npos ? 1 : 0;
    EXPECT_EQ(lines, header + (c.array ? 12 : 1)) << "three sets, one line each";
  }
  IniDocument doc;
  EXPECT_EQ(doc.SetValue(name(kMaxKeyBytes + 1), "v"), kTooLarge);
  // 5 + 1 + (kMaxKeyBytes - 5) is one byte over, so the limit holds for the whole key, not for the
  // name alone.
  EXPECT_EQ(doc.SetArrayItem(section + "\\" + name(kMaxKeyBytes - 5), 0, "v"), kTooLarge);
  // A value holding a NUL would be a line the reader keeps unread.
  EXPECT_EQ(doc.SetValue("k", std::string("a\0b", 3)), kInvalidArgument);
}

TEST(IniDocument, AFileOverTheLimitIsReadUpToItAndNotEdited) {
  std::string text = "first=1\n";
  const std::string filler = "; " + std::string(254, 'f') + "\n";
  while (text.size() <= kMaxFileBytes) text += filler;
  // The loop ends only past kMaxFileBytes, so this line lies wholly beyond what is read.
  text += "last=1\n";
  IniDocument doc = IniDocument::Parse(text);
  EXPECT_TRUE(doc.IsTruncated());
  EXPECT_EQ(doc.Value("first"), "1");
  EXPECT_FALSE(doc.Exists("last"));
  // Refused even for a key that was read: writing the document back would lose what lies past the
  // limit.
  EXPECT_EQ(doc.SetValue("first", "2"), kTooLarge);
  EXPECT_EQ(doc.SetArrayCount("a", 1), kTooLarge);
}

}  // namespace
}  // namespace Setstore
