/*
 * Tests the file helpers: cleaning names, creating folder chains, looking for files, listing a
 * folder by pattern and opening a document with the shell. The folder tests work on real files in
 * a temporary folder and check the disk as well as the result code. The shell is replaced by a
 * recorder that returns a chosen result and keeps the calls for later inspection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "System/FileUtilities.h"
#include "TempFolder.h"
#include "Win32Test.h"
#include "Windows.h"

namespace PX {
namespace {

TEST(FileUtilities, MakeValidFileNameReplacesEveryReservedCharacter) {
  // The second row lists the 15 reserved characters, each replaced by one underscore, so the
  // length stays the same. Spaces, dots, square brackets and accented letters are kept.
  struct {
    const char16_t* name;
    const char16_t* valid;
  } cases[] = {
      {u"a/b:c (1)", u"a_b_c _1_"},
      {u"\\/:*?\"<>|&;,^()", u"_______________"},
      {u"Plain name.ini", u"Plain name.ini"},
      {u"", u""},
      {u"\u00e9t\u00e9 [x]", u"\u00e9t\u00e9 [x]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeValidFileName(WString(c.name)), WString(c.valid));
  }
}

TEST(FileUtilities, EnsureDirectoryExistsCreatesEveryLevelOnce) {
  TempFolder temp;
  temp.WriteFile("file", "x");
  // S_FALSE means that the folder was there already, S_OK that something had to be created.
  EXPECT_EQ(EnsureDirectoryExists(temp.Path()), S_FALSE);
  EXPECT_EQ(EnsureDirectoryExists(temp / u"file"), E_FAIL);
  // Both kinds of separator in one path, and three levels of which none exists yet.
  const WString nested = temp / u"one\\two/three";
  EXPECT_EQ(EnsureDirectoryExists(nested), S_OK);
  EXPECT_TRUE(std::filesystem::is_directory(temp.Native("one/two/three")));
  EXPECT_EQ(EnsureDirectoryExists(nested), S_FALSE);
  EXPECT_EQ(EnsureDirectoryExists(temp / u"file\\below"), E_FAIL) << "a file is in the way";
}

TEST(FileUtilities, CreateDirectoryChainWithALastFileNameCreatesOnlyItsFolders) {
  TempFolder temp;
  // With true, the last part of the path is taken as a file name and is not created.
  EXPECT_TRUE(CreateDirectoryChain((temp / u"a\\b\\settings.ini").GetData(), true));
  EXPECT_TRUE(std::filesystem::is_directory(temp.Native("a/b")));
  EXPECT_FALSE(temp.Exists("a/b/settings.ini"));
  // A name without a folder part leaves nothing to create, which counts as success.
  EXPECT_TRUE(CreateDirectoryChain(u"bare-name", true));
  temp.WriteFile("blocker", "x");
  EXPECT_FALSE(CreateDirectoryChain((temp / u"blocker\\c\\file").GetData(), true));
  EXPECT_FALSE(CreateDirectoryChain((temp / u"blocker\\c").GetData(), false));
  EXPECT_FALSE(CreateDirectoryChain(nullptr, false));
}

TEST(FileUtilities, FileExistsOnlyForFiles) {
  TempFolder temp;
  temp.WriteFile("f", "");
  EXPECT_TRUE(FileExists(temp / u"f"));
  EXPECT_FALSE(FileExists(temp.Path()));
  EXPECT_FALSE(FileExists(temp / u"missing"));

  // A locked path that fills its whole buffer has no NUL: only its own text
  // names the file ("f", not "fg").
  temp.WriteFile("fg", "x");
  const WString path = temp / u"f";
  WString locked;
  const auto length = static_cast<std::size_t>(path.GetLength());
  // The buffer is exactly as long as the text, so code that looks for a terminator would run past
  // its end.
  std::copy_n(path.GetData(), length, locked.Lock(static_cast<std::int32_t>(length)));
  // Once "f" is gone the locked text names no file, while "fg" is still there to be found by
  // mistake.
  std::filesystem::remove(temp.Native("f"));
  EXPECT_FALSE(FileExists(locked));
}

TEST(FileUtilities, GetLongPathGivesThePathBackHereEvenWhenMissing) {
  TempFolder temp;
  temp.WriteFile("f", "");
  EXPECT_EQ(GetLongPath(temp / u"f"), temp / u"f");
  EXPECT_EQ(GetLongPath(temp / u"missing"), temp / u"missing");
}

std::vector<WString> Sorted(const StringArrayT<char16_t, char>& files) {
  std::vector<WString> out;
  for (std::uint32_t i = 0; i < files.GetCount(); ++i) {
    out.push_back(files.GetAt(i));
  }
  // The order in which a folder lists its files is not fixed, so lists are sorted before they are
  // compared. Capitals come first: "B.TTF" before "a.ttf".
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileUtilities, GetFilesInDirectoryListsMatchingFilesButNoFolders) {
  TempFolder temp;
  temp.WriteFile("a.ttf", "");
  temp.WriteFile("B.TTF", "");
  temp.WriteFile("c.otf", "");
  temp.WriteFile("noext", "");
  // A folder whose name matches the pattern, to show that the match alone is not enough.
  std::filesystem::create_directory(temp.Native("dir.ttf"));
  StringArrayT<char16_t, char> files;
  // An old entry that must be gone after the call: the list is replaced, not extended.
  files.AddItem(WString(u"stale"));

  // The result is the number of files found. "B.TTF" counts too, so the pattern ignores case.
  EXPECT_EQ(GetFilesInDirectory(temp.Path(), WString(u"*.ttf"), files), 2);
  EXPECT_EQ(Sorted(files), (std::vector<WString>{temp / u"B.TTF", temp / u"a.ttf"}));
  EXPECT_EQ(GetFilesInDirectory(temp.Path(), WString(u"*.*"), files), 4) << "every file, with or without a dot";
  EXPECT_EQ(GetFilesInDirectory(temp.Path(), WString(u"?.otf"), files), 1);
  EXPECT_EQ(GetFilesInDirectory(temp.Path(), WString(u"*.fon"), files), 0) << "no match is an empty list";
  EXPECT_EQ(files.GetCount(), 0u);
  // A missing folder gives an error code and not 0, which would mean that nothing matched.
  EXPECT_EQ(GetFilesInDirectory(temp / u"missing", WString(u"*"), files), E_NOTIMPL);
  EXPECT_EQ(GetFilesInDirectory(temp / u"a.ttf", WString(u"*"), files), E_NOTIMPL);
}

TEST(FileUtilities, OpenWithShellAsksTheShellToOpenAndMapsItsResult) {
  // Drops calls recorded earlier, so that the count below covers this test alone.
  Win32Test::TakeShellCalls();
  // Results above 32 mean success, so 32 and 33 test both sides of the limit. The largest value
  // must count as success too, which fails if the result is compared as a signed number.
  struct {
    ULONG_PTR shellResult;
    PXRESULT expected;
  } cases[] = {{42, S_OK}, {33, S_OK}, {32, E_FAIL}, {2, E_FAIL}, {0, E_FAIL}, {~ULONG_PTR{0}, S_OK}};
  for (const auto& c : cases) {
    Win32Test::SetShellResult(c.shellResult);
    EXPECT_EQ(OpenWithShell(WString(u"C:\\Manuals\\Tessaro.pdf")), c.expected) << c.shellResult;
  }
  // Leaves a successful result behind for tests that run later.
  Win32Test::SetShellResult(42);
  const auto calls = Win32Test::TakeShellCalls();
  ASSERT_EQ(calls.size(), std::size(cases));
  EXPECT_EQ(calls[0].window, nullptr);
  EXPECT_EQ(calls[0].operation, u"open");
  EXPECT_EQ(calls[0].file, u"C:\\Manuals\\Tessaro.pdf");
  EXPECT_EQ(calls[0].parameters, u"");
  EXPECT_EQ(calls[0].directory, u"");
  EXPECT_EQ(calls[0].show, SW_SHOWNORMAL);
}

}  // namespace
}  // namespace PX
