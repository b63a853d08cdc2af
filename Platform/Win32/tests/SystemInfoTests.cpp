/*
 * Checks the answers to questions about the system: the fonts folder, the version and the icon
 * title font, with the errors for bad arguments and for injected failures. The overrides, the
 * failure switches and the environment variable belong to the whole process, so a test puts back
 * what it changed before it ends.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Win32Test.h"
#include "Windows.h"

namespace {

std::u16string FontsFolder() {
  // Starts with a character no answer has, so a buffer left untouched is noticed.
  WCHAR path[MAX_PATH] = {u'?'};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_FONTS, reinterpret_cast<HANDLE>(-1), SHGFP_TYPE_DEFAULT, path), S_OK);
  return path;
}

TEST(SystemInfo, FontsFolderIsTheConfiguredOneThenTheEnvironmentsThenDejaVu) {
  Win32Test::SetFontsFolder(u"");
  ::unsetenv("PX_FONTS_DIR");
  EXPECT_EQ(FontsFolder(), u"/usr/share/fonts/truetype/dejavu");
  ::setenv("PX_FONTS_DIR", "/tmp/fonts here", 1);
  EXPECT_EQ(FontsFolder(), u"/tmp/fonts here");
  // Set while the environment variable still has its value, so this shows which of the two wins.
  Win32Test::SetFontsFolder(u"C:\\Windows\\Fonts");
  EXPECT_EQ(FontsFolder(), u"C:\\Windows\\Fonts");
  Win32Test::SetFontsFolder(u"");
  ::unsetenv("PX_FONTS_DIR");
}

TEST(SystemInfo, UnknownFoldersTooLongPathsAndInjectedFailuresFail) {
  WCHAR path[MAX_PATH];
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x0030, nullptr, SHGFP_TYPE_DEFAULT, path), E_FAIL);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_FONTS, nullptr, SHGFP_TYPE_DEFAULT, nullptr), E_INVALIDARG);
  // MAX_PATH characters leave no room for the terminator in a buffer of MAX_PATH.
  Win32Test::SetFontsFolder(std::u16string(MAX_PATH, u'x'));
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_FONTS, nullptr, SHGFP_TYPE_DEFAULT, path), E_FAIL);
  Win32Test::SetFontsFolder(u"");
  Win32Test::FailKnownFolders(true);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_FONTS, nullptr, SHGFP_TYPE_DEFAULT, path), E_FAIL);
  // The array was never initialised here, so the zero was written by a failing call.
  EXPECT_EQ(path[0], 0);
  Win32Test::FailKnownFolders(false);
}

TEST(SystemInfo, VersionFillsTheBasicAndTheExtendedRecordOnly) {
  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof(extended);
  // The size field tells the call which of the two records it was given.
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&extended)));
  EXPECT_EQ(extended.dwMajorVersion, 10u);
  EXPECT_EQ(extended.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(extended.wProductType, VER_NT_WORKSTATION);

  OSVERSIONINFOW basic{};
  basic.dwOSVersionInfoSize = sizeof(basic);
  EXPECT_TRUE(GetVersionExW(&basic));
  // Lies between the sizes of the basic record, 276, and the extended one, 284, and matches
  // neither.
  basic.dwOSVersionInfoSize = 280;
  EXPECT_FALSE(GetVersionExW(&basic));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  Win32Test::FailVersionQueries(true);
  extended.dwOSVersionInfoSize = sizeof(extended);
  EXPECT_FALSE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&extended)));
  Win32Test::FailVersionQueries(false);
}

TEST(SystemInfo, IconTitleFontIsDejaVuSansAtNinePointsUnlessATestSetsAnother) {
  LOGFONTW font{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof(font), &font, 0));
  EXPECT_EQ(std::u16string(font.lfFaceName), u"DejaVu Sans");
  // 9 points at 96 dots per inch are 9 * 96 / 72 = 12 pixels; the minus sign means character
  // height.
  EXPECT_EQ(font.lfHeight, -12);

  LOGFONTW other{};
  other.lfHeight = -16;
  other.lfItalic = 1;
  // Copies no terminator; the zeroed record supplies it.
  std::u16string(u"Other").copy(other.lfFaceName, 5);
  Win32Test::SetIconTitleFont(&other);
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof(font), &font, 0));
  EXPECT_EQ(std::u16string(font.lfFaceName), u"Other");
  Win32Test::SetIconTitleFont(nullptr);

  EXPECT_FALSE(SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof(font) - 1, &font, 0));
  EXPECT_FALSE(SystemParametersInfoW(0x1234, sizeof(font), &font, 0)) << "an action not known here";
  Win32Test::FailSystemParameters(true);
  EXPECT_FALSE(SystemParametersInfoW(SPI_GETICONTITLELOGFONT, sizeof(font), &font, 0));
  Win32Test::FailSystemParameters(false);
}

}  // namespace
