/*
 * Four threads use one LRegistryKey at the same time, opening a subkey, reading its value and
 * listing names. Mismatches are counted in an atomic and checked once after the threads are
 * joined, together with the number of handles still open.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RegistryHive.h"
#include "System/RegistryKey.h"
#include "Win32Test.h"

namespace PX {
namespace {

TEST(RegistryKeyThreads, OneKeyServesSeveralThreadsAndLeavesNoHandleOpen) {
  Registry::Reset();
  HKEY seed = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Panel\\Views", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &seed, nullptr),
            ERROR_SUCCESS);
  const char16_t text[] = u"Device";
  // sizeof counts bytes and includes the terminator: 7 characters, 14 bytes.
  RegSetValueExW(seed, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text));
  RegCloseKey(seed);

  auto key = LRegistryKey::Create(LRegistryKey::CurrentUser, WString(u"Software\\Panel"), 0);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto views = key->OpenSubKey(WString(u"Views"));
        VariantEx value;
        // The order matters: the value is looked at only if the subkey was opened and the read
        // succeeded.
        if (views == nullptr || views->GetValue(WString(u"Name"), value) != 0 ||
            std::string(value.GetString()) != "Device") {
          ++failures;
        }
        // A list of its own for each round, so that the key is the only object the threads share.
        StringArrayT<char16_t, char> names;
        if (key->GetSubKeyNames(names) != 0 || names.GetCount() != 1) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  // The seed handle was closed before the threads started, so 0 is expected here and not 1.
  EXPECT_EQ(Win32Test::OpenRegistryKeys(), 0);
}

}  // namespace
}  // namespace PX
