/*
 * Checks the module loading calls against a real shared library, a registered test module and the
 * running executable. Failing calls are followed at once by GetLastError where the error code
 * matters, since a later call could replace it.
 */
#include <gtest/gtest.h>

#include <string>

#include "Win32Test.h"
#include "Windows.h"

namespace {

int Seven() { return 7; }

TEST(LibLoader, LoadsSharedObjectsAndFindsTheirExports) {
  HMODULE math = LoadLibraryW(u"libm.so.6");
  ASSERT_NE(math, nullptr);
  EXPECT_NE(GetProcAddress(math, "cos"), nullptr);
  EXPECT_EQ(GetProcAddress(math, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(math));
  // The first free used up the only reference, so the same handle is now invalid.
  EXPECT_FALSE(FreeLibrary(math));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  EXPECT_EQ(LoadLibraryW(u"\\no\\such\\folder\\Parlink.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryA(""), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(LibLoader, TestModulesAreCountedAndUnloadedOnTheLastFree) {
  int unloads = 0;
  const std::u16string path = u"\\test\\modules\\Fake.dll";
  Win32Test::AddTestModule(path, {{{"Seven", reinterpret_cast<void*>(&Seven)}}, [&] { ++unloads; }});
  HMODULE first = LoadLibraryW(path.c_str());
  // The same module named with forward slashes and narrow characters: it must yield the same
  // handle and raise the count to 2.
  HMODULE second = LoadLibraryA("/test/modules/Fake.dll");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(Win32Test::LoadedModuleCount(path), 2);
  auto seven = reinterpret_cast<int (*)()>(GetProcAddress(first, "Seven"));
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven(), 7);
  EXPECT_EQ(GetProcAddress(first, "Eight"), nullptr);

  WCHAR name[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(first, name, MAX_PATH), path.size());
  EXPECT_EQ(std::u16string(name), path);

  EXPECT_TRUE(FreeLibrary(first));
  // One of two references is left, so the unload callback must not have run yet.
  EXPECT_EQ(unloads, 0);
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(unloads, 1);
  EXPECT_EQ(Win32Test::LoadedModuleCount(path), 0);
  Win32Test::RemoveTestModule(path);
  EXPECT_EQ(LoadLibraryW(path.c_str()), nullptr);
}

TEST(LibLoader, ExecutablePathIsAPlatformPath) {
  WCHAR wide[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, wide, MAX_PATH);
  ASSERT_GT(length, 0u);
  const std::u16string path(wide, length);
  // Backslash is the only separator expected, so the part after the last one is the program's
  // name.
  EXPECT_EQ(path.substr(path.rfind(u'\\') + 1), u"LibLoaderTests");
  EXPECT_EQ(path.find(u'/'), std::u16string::npos);

  char narrow[8];
  // A path too long for the buffer is cut: the return value is the buffer size, 8, and the text is
  // 7 characters plus the terminating null.
  EXPECT_EQ(GetModuleFileNameA(nullptr, narrow, 8), 8u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(narrow).size(), 7u);
}

}  // namespace
