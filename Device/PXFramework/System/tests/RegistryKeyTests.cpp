/*
 * Tests reading values and subkeys through LRegistryKey against a registry hive kept for the
 * tests. The fixture writes raw values through its own handle, and the key under test then reads
 * them back as variants: type 9 for text, 2 for a number, 8 for plain bytes and 0 for nothing. The
 * key opens and closes its handle within each call, so the fixture can count open handles at the
 * end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RegistryHive.h"
#include "System/RegistryKey.h"
#include "Utilities/Storage/PackedRecord.h"
#include "Win32Test.h"

namespace PX {
namespace {

// A fresh hive with HKLM\Software\Corvane; every test checks that no key
// handle stays open between calls.
class RegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Registry::Reset();
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Corvane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &m_key, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    // The fixture's own handle goes first, so a count above 0 means that a call under test left
    // one open.
    RegCloseKey(m_key);
    EXPECT_EQ(Win32Test::OpenRegistryKeys(), 0);
  }

  void Set(const char16_t* name, DWORD type, const std::vector<BYTE>& bytes) {
    // ASSERT_EQ returns from this helper only; the calling test goes on after a failure.
    ASSERT_EQ(RegSetValueExW(m_key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())), ERROR_SUCCESS);
  }
  void AddSubkey(const char16_t* path) {
    HKEY sub = nullptr;
    // A path such as "Displays\Left" creates both levels, and only the last one is opened and has
    // to be closed.
    ASSERT_EQ(RegCreateKeyExW(m_key, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_SUCCESS);
    RegCloseKey(sub);
  }

  HKEY m_key = nullptr;
};

std::vector<BYTE> Utf16Bytes(const std::u16string& text, size_t extraBytes = 0) {
  // Extra bytes keep the filler 0x41, so an odd byte that is wrongly read as text shows up in the
  // result.
  std::vector<BYTE> bytes(text.size() * 2 + extraBytes, 0x41);
  std::memcpy(bytes.data(), text.data(), text.size() * 2);
  return bytes;
}

std::vector<BYTE> Record(std::uint32_t type, const std::vector<BYTE>& payload) {
  std::vector<BYTE> bytes(kPackedHeaderSize + payload.size());
  // The first header field is the size of the whole record, header included. A record with a
  // payload of 4 bytes is 16 bytes long.
  const std::uint32_t header[3] = {static_cast<std::uint32_t>(bytes.size()), 0, type};
  std::memcpy(bytes.data(), header, sizeof(header));
  std::memcpy(bytes.data() + kPackedHeaderSize, payload.data(), payload.size());
  return bytes;
}

// Takes a copy and drops its last byte, while the header still states the full size: 16 stated, 15
// present.
std::vector<BYTE> Shortened(std::vector<BYTE> bytes) {
  bytes.pop_back();
  return bytes;
}

TEST_F(RegistryKeyTest, ValuesReadAsStringsOrPackedRecordsAndNeverAsLeftovers) {
  const std::vector<BYTE> five = {5, 0, 0, 0};
  // Text ends at the first NUL or at the last whole character: 7 bytes give 3 characters and a
  // single byte gives none. Binary and number types are tried as packed records first, whatever
  // the registry type says, and are handed over as plain bytes if the header does not fit.
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> bytes;
    PXRESULT result;
    std::int32_t variantType;
    std::string text;       // for type 9
    std::int32_t number;    // for type 2
    std::uint32_t size;     // for type 8
  } cases[] = {
      {"string with terminator", REG_SZ, Utf16Bytes(std::u16string(u"C:\\Program Files") + u'\0'), 0, 9,
       "C:\\Program Files", 0, 0},
      {"string without terminator", REG_SZ, Utf16Bytes(u"C:\\Program Files"), 0, 9, "C:\\Program Files", 0, 0},
      {"string with a NUL inside", REG_SZ, Utf16Bytes(std::u16string(u"ab\0cd", 5)), 0, 9, "ab", 0, 0},
      {"string of an odd byte count", REG_SZ, Utf16Bytes(u"abc", 1), 0, 9, "abc", 0, 0},
      {"empty string", REG_SZ, {}, 0, 9, "", 0, 0},
      {"one stray byte", REG_SZ, {0x41}, 0, 9, "", 0, 0},
      {"non-ASCII string", REG_SZ, Utf16Bytes(u"caf\u00e9"), 0, 9, "caf\xC3\xA9", 0, 0},
      {"number record", REG_BINARY, Record(2, five), 0, 2, "", 5, 0},
      {"string record", REG_BINARY, Record(9, {'h', 'i', 0}), 0, 9, "hi", 0, 0},
      {"record stored as a number type", REG_DWORD, Record(2, five), 0, 2, "", 5, 0},
      // Read, but no packed record: the bytes as they are, and no failure.
      {"plain number", REG_DWORD, five, 0, 8, "", 0, 4},
      {"plain bytes", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 0, 8, "", 0, 13},
      {"record cut short", REG_BINARY, Shortened(Record(2, five)), 0, 8, "", 0, 15},
      {"record of an unknown type", REG_BINARY, Record(11, five), 0, 8, "", 0, 16},
      {"no bytes", REG_BINARY, {}, 0, 8, "", 0, 0},
  };
  auto key = LRegistryKey::Create(LRegistryKey::LocalMachine, WString(u"Software\\Corvane"), 0);
  for (const Case& c : cases) {
    Set(u"Value", c.type, c.bytes);
    VariantEx value;
    value.SetInt32(77);  // a leftover that must not survive
    EXPECT_EQ(key->GetValue(WString(u"Value"), value), c.result) << c.what;
    // Stops the test on a wrong type, because the getter used below depends on it.
    ASSERT_EQ(value.GetType(), c.variantType) << c.what;
    if (c.variantType == 9) {
      EXPECT_EQ(std::string(value.GetString()), c.text) << c.what;
    } else if (c.variantType == 2) {
      EXPECT_EQ(value.GetInt32(), c.number) << c.what;
    } else {
      EXPECT_EQ(value.GetSize(), c.size) << c.what;
    }
  }
}

TEST_F(RegistryKeyTest, MissingKeysAndValuesFailWithAnEmptyValue) {
  // The rows are a missing value, a missing key, and two numbers that stand for no root. They must
  // all end the same way, with E_FAIL and an emptied variant.
  struct {
    std::int32_t root;
    const char16_t* path;
    const char16_t* name;
  } cases[] = {
      {LRegistryKey::LocalMachine, u"Software\\Corvane", u"Missing"},
      {LRegistryKey::LocalMachine, u"Software\\Nobody", u"Value"},
      {7, u"Software\\Corvane", u"Value"},
      {-1, u"", u"Value"},
  };
  Set(u"Value", REG_SZ, Utf16Bytes(u"x"));
  for (const auto& c : cases) {
    auto key = LRegistryKey::Create(c.root, WString(c.path), 0);
    VariantEx value;
    value.SetInt32(77);
    EXPECT_EQ(key->GetValue(WString(c.name), value), E_FAIL);
    EXPECT_EQ(value.GetType(), 0);
    StringArrayT<char16_t, char> names;
    // The first row names a key that exists, so listing its subkeys would succeed. The comparison
    // looks at the path only and so skips the row with root 7 too.
    if (std::u16string(c.path) != u"Software\\Corvane") {
      EXPECT_EQ(key->GetSubKeyNames(names), E_FAIL);
    }
  }
}

TEST_F(RegistryKeyTest, ALockedNameThatFillsItsBufferNamesOnlyItsOwnText) {
  Set(u"Value", REG_SZ, Utf16Bytes(u"right"));
  // A second value whose name starts with the same text, to be told apart by the length of the
  // name.
  Set(u"ValueAndMore", REG_SZ, Utf16Bytes(u"wrong"));
  WString name;
  std::memcpy(name.Lock(5), u"Value", 5 * sizeof(char16_t));  // no room for a NUL
  auto key = LRegistryKey::Create(LRegistryKey::LocalMachine, WString(u"Software\\Corvane"), 0);
  VariantEx value;
  ASSERT_EQ(key->GetValue(name, value), 0);
  EXPECT_EQ(std::string(value.GetString()), "right");
}

TEST_F(RegistryKeyTest, ViewFlagOpensTheSixtyFourBitViewAndIsInherited) {
  AddSubkey(u"Tessaro");
  auto key = LRegistryKey::Create(LRegistryKey::LocalMachine, WString(u"Software\\Corvane"), 1);
  VariantEx value;
  // The value does not exist and the result is ignored; the call only makes the key open itself,
  // so that the access it asked for can be checked.
  key->GetValue(WString(u"Anything"), value);
  // 0x20019 is KEY_READ, and the added 0x100 is KEY_WOW64_64KEY, which selects the 64-bit view.
  EXPECT_EQ(Win32Test::LastRegistryAccess(), 0x20119u);
  auto sub = key->OpenSubKey(WString(u"Tessaro"));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->GetViewFlag(), 1);
  EXPECT_EQ(sub->GetPath(), WString(u"Software\\Corvane\\Tessaro"));
  auto plain = LRegistryKey::Create(LRegistryKey::LocalMachine, WString(u"Software\\Corvane"), 0);
  plain->GetValue(WString(u"Anything"), value);
  EXPECT_EQ(Win32Test::LastRegistryAccess(), 0x20019u);
}

TEST_F(RegistryKeyTest, SubkeyNamesAndOpeningASubkeyByItsExactName) {
  AddSubkey(u"Tessaro");
  AddSubkey(u"Displays\\Left");
  // A key name may have up to 255 characters, so the buffer that receives it needs room for 256
  // with the terminator.
  AddSubkey(std::u16string(255, u'L').c_str());
  auto key = LRegistryKey::Create(LRegistryKey::LocalMachine, WString(u"Software\\Corvane"), 0);
  StringArrayT<char16_t, char> names;
  names.AddItem(WString(u"stale"));
  ASSERT_EQ(key->GetSubKeyNames(names), 0);
  // "Displays\Left" adds only "Displays" here, because just the direct subkeys are listed, and
  // "stale" must be gone.
  ASSERT_EQ(names.GetCount(), 3u);
  EXPECT_EQ(names.GetAt(0), WString(u"Displays"));
  EXPECT_EQ(names.GetAt(1), WString(std::u16string(255, u'L').c_str())) << "a name of the longest length";
  EXPECT_EQ(names.GetAt(2), WString(u"Tessaro"));

  // The registry itself ignores case, so this result comes from a comparison with the listed
  // names.
  EXPECT_EQ(key->OpenSubKey(WString(u"tessaro")), nullptr) << "names compare with case";
  EXPECT_EQ(key->OpenSubKey(WString(u"Missing")), nullptr);
  auto displays = key->OpenSubKey(WString(u"Displays"));
  ASSERT_NE(displays, nullptr);
  auto left = displays->OpenSubKey(WString(u"Left"));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->GetPath(), WString(u"Software\\Corvane\\Displays\\Left"));
  EXPECT_EQ(left->GetRoot(), LRegistryKey::LocalMachine);
  // A key without subkeys is a success with an empty list, unlike a key that cannot be opened.
  ASSERT_EQ(left->GetSubKeyNames(names), 0);
  EXPECT_EQ(names.GetCount(), 0u);

  // An empty path stands for the root itself.
  auto root = LRegistryKey::Create(LRegistryKey::LocalMachine, WString(), 0);
  auto software = root->OpenSubKey(WString(u"Software"));
  ASSERT_NE(software, nullptr);
  EXPECT_EQ(software->GetPath(), WString(u"Software")) << "no separator in front below a root";
  EXPECT_NE(software->OpenSubKey(WString(u"Corvane")), nullptr);
}

TEST_F(RegistryKeyTest, AKeyHoldsNoHandleBetweenCallsAndSeesLaterChanges) {
  auto key = LRegistryKey::Create(LRegistryKey::LocalMachine, WString(u"Software\\Corvane"), 0);
  VariantEx value;
  // The failed read must not be remembered: the same object finds the value once it has been
  // written.
  EXPECT_EQ(key->GetValue(WString(u"Late"), value), E_FAIL);
  EXPECT_EQ(Win32Test::OpenRegistryKeys(), 1) << "only the fixture's own key";
  Set(u"Late", REG_SZ, Utf16Bytes(u"now"));
  EXPECT_EQ(key->GetValue(WString(u"Late"), value), 0);
  EXPECT_EQ(std::string(value.GetString()), "now");
  EXPECT_EQ(Win32Test::OpenRegistryKeys(), 1);
}

}  // namespace
}  // namespace PX
