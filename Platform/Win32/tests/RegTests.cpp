/*
 * Checks the registry functions of the Win32 API against the Registry hive behind them, with the
 * sizes and error codes they hand back. Tests start on a reset hive and make their keys through
 * CreateKey. They have to close the handles they get, because TearDown fails a test that leaves
 * one open.
 */
#include <gtest/gtest.h>

#include <string>

#include "RegistryHive.h"
#include "Win32Test.h"
#include "Windows.h"

namespace {

class Reg : public ::testing::Test {
 protected:
  void SetUp() override { Registry::Reset(); }
  void TearDown() override { EXPECT_EQ(Win32Test::OpenRegistryKeys(), 0) << "a key handle was left open"; }

  static HKEY CreateKey(HKEY root, const char16_t* path) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // EXPECT and not ASSERT, since ASSERT needs a void function; on failure key is returned as the
    // call left it. The caller closes the handle.
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    return key;
  }
};

TEST_F(Reg, UserModeKeysAreTheKernelsHiveKeys) {
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Corvane\\Tessaro");
  const DWORD version = 0x01020304;
  ASSERT_EQ(RegSetValueExW(key, u"Version", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&version), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);

  Registry::KeyId id = 0;
  // The hive is read directly, in other case than the path was written in, to show that
  // HKEY_LOCAL_MACHINE is Machine and that names match regardless of case.
  ASSERT_EQ(Registry::OpenKey(Registry::Root(), u"Machine\\SOFTWARE\\corvane\\Tessaro", &id), Registry::Status::Ok);
  Registry::Value value;
  ASSERT_EQ(Registry::QueryValue(id, u"version", &value), Registry::Status::Ok);
  EXPECT_EQ(value.type, REG_DWORD);
  ASSERT_EQ(value.data.size(), 4u);

  HKEY user = CreateKey(HKEY_CURRENT_USER, u"Software\\Panel");
  RegCloseKey(user);
  // HKEY_CURRENT_USER lies under User\.Default in the hive, and HKEY_CLASSES_ROOT, checked next,
  // under Machine\Software\Classes.
  EXPECT_EQ(Registry::OpenKey(Registry::Root(), u"User\\.Default\\Software\\Panel", &id), Registry::Status::Ok);
  HKEY classes = CreateKey(HKEY_CLASSES_ROOT, u"CLSID");
  RegCloseKey(classes);
  EXPECT_EQ(Registry::OpenKey(Registry::Root(), u"Machine\\Software\\Classes\\CLSID", &id), Registry::Status::Ok);
}

TEST_F(Reg, QueryTellsTheSizeFirstThenCopiesOnlyIntoABufferThatFits) {
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\Q");
  const char16_t text[] = u"C:\\Program Files";  // 16 units and the NUL
  ASSERT_EQ(RegSetValueExW(key, u"Dir", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
            ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  // With no buffer the call only reports the size, in bytes: 17 units with the NUL make 34.
  ASSERT_EQ(RegQueryValueExW(key, u"Dir", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, sizeof(text));
  BYTE small[8] = {};
  DWORD smallSize = sizeof(small);
  // 8 bytes are too few for 34: the call fails but puts the needed size in smallSize, so a caller
  // can retry.
  EXPECT_EQ(RegQueryValueExW(key, u"Dir", nullptr, &type, small, &smallSize), ERROR_MORE_DATA);
  EXPECT_EQ(smallSize, sizeof(text));
  char16_t back[32] = {};
  DWORD backSize = sizeof(back);
  ASSERT_EQ(RegQueryValueExW(key, u"Dir", nullptr, &type, reinterpret_cast<BYTE*>(back), &backSize), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(back), text);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, u"Dir", nullptr, &type, reinterpret_cast<BYTE*>(back), nullptr),
            ERROR_INVALID_PARAMETER);
  RegCloseKey(key);
}

TEST_F(Reg, AReadKeyRefusesWritesAndTheAccessAskedForIsRecorded) {
  // Closed at once because CreateKey opens with KEY_ALL_ACCESS, and the refusal below needs a
  // handle opened for reading.
  RegCloseKey(CreateKey(HKEY_LOCAL_MACHINE, u"Software\\R"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\R", 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
  // KEY_READ, 0x20019, with KEY_WOW64_64KEY, 0x0100: the flag is recorded too.
  EXPECT_EQ(Win32Test::LastRegistryAccess(), 0x20119u);
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(key, u"X", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Win32Test::OpenRegistryKeys(), 1);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // key still held the closed handle, so this shows that a failed open sets it to null.
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x1234), u"x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
}

TEST_F(Reg, SubkeysAreCountedAndEnumeratedByName) {
  HKEY key = CreateKey(HKEY_LOCAL_MACHINE, u"Software\\E");
  RegCloseKey(CreateKey(key, u"beta"));
  RegCloseKey(CreateKey(key, u"Alpha"));
  const std::u16string longName(255, u'n');
  RegCloseKey(CreateKey(key, longName.c_str()));
  DWORD subkeys = 0;
  DWORD longest = 0;
  char16_t className[260];
  DWORD classLength = 260;
  ASSERT_EQ(RegQueryInfoKeyW(key, className, &classLength, nullptr, &subkeys, &longest, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(longest, 255u);
  EXPECT_EQ(classLength, 0u);

  char16_t name[256];
  DWORD length = 256;
  // The order is by name: Alpha comes first though beta was made before it.
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Alpha");
  EXPECT_EQ(length, 5u);
  // The length goes in as room including the NUL and comes out without it, now 5, so it has to be
  // set again before the next call.
  length = 256;
  ASSERT_EQ(RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"beta");
  length = 255;
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA)
      << "255 characters and the NUL need 256";
  length = 256;
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(length, 255u);
  length = 256;
  EXPECT_EQ(RegEnumKeyExW(key, 3, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\E"), ERROR_ACCESS_DENIED) << "it has subkeys";
  // beta has no subkeys of its own, so it can go; its path is relative to key.
  EXPECT_EQ(RegDeleteKeyW(key, u"beta"), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
