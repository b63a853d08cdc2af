/*
 * Checks the GUID text conversions, the severity tests on status codes and the UTF-16 and UTF-8
 * conversions against fixed values. The cases are tables or single expectations with no shared
 * state but one constant GUID, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "Guid.h"
#include "HResult.h"
#include "NtStatus.h"
#include "TextEncoding.h"

namespace {

TESSARO_DEFINE_GUID(kSystemGuid, 0x2F2C3859, 0x81C9, 0x466E, 0x88, 0xC2, 0x23, 0xEF, 0x72, 0xC9, 0xEE, 0x7D);

TEST(Guid, FormatsInRegistryForm) {
  EXPECT_EQ(WinTypes::GuidToString(kSystemGuid), "{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}");
}

TEST(Guid, ParsesWhatItFormatsAndRejectsOtherText) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The rejected texts each break one rule: a missing closing brace, a digit outside hexadecimal,
  // a wrong separator, and lengths that match neither form.
  const Case cases[] = {
      {"{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}", true},
      {"2f2c3859-81c9-466e-88c2-23ef72c9ee7d", true},
      {"{2F2C3859-81C9-466E-88C2-23EF72C9EE7D", false},
      {"{2F2C3859-81C9-466E-88C2-23EF72C9EE7G}", false},
      {"{2F2C3859+81C9-466E-88C2-23EF72C9EE7D}", false},
      {"", false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    const auto parsed = WinTypes::GuidFromString(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_TRUE(*parsed == kSystemGuid) << c.text;
    }
  }
}

TEST(Status, SeverityFollowsTheTopBits) {
  EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
  EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
  EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
  EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
  EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
  EXPECT_TRUE(NT_ERROR(STATUS_UNSUCCESSFUL));
  // Cast to ULONG because the constant itself is negative.
  EXPECT_EQ(static_cast<ULONG>(STATUS_INVALID_PARAMETER_1), 0xC00000EFu);
  EXPECT_TRUE(FAILED(E_INVALIDARG));
  EXPECT_FALSE(FAILED(S_FALSE));
  // 5 | 7 << 16 | 0x80000000 is 0x80070005.
  EXPECT_EQ(HRESULT_FROM_WIN32(5), E_ACCESSDENIED);
}

TEST(TextEncoding, ConvertsBothWaysAndReplacesBrokenSequences) {
  struct Case {
    const char16_t* wide;
    const char* narrow;
  };
  // These convert without loss either way and cover UTF-8 lengths of one to four bytes; the last
  // needs a surrogate pair.
  const Case exact[] = {
      {u"", ""},
      {u"Out 1", "Out 1"},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
  };
  for (const Case& c : exact) {
    EXPECT_EQ(WinTypes::Utf16ToUtf8(c.wide), c.narrow);
    EXPECT_EQ(WinTypes::Utf8ToUtf16(c.narrow), c.wide);
  }
  // A lone surrogate and a stray continuation byte each become U+FFFD.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0};
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xBD
  // escape.
  EXPECT_EQ(WinTypes::Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(WinTypes::Utf8ToUtf16("a\x80" "b"), u"a\uFFFDb");
  EXPECT_EQ(WinTypes::Utf16ToUtf8(nullptr), "");
  EXPECT_EQ(WinTypes::Utf8ToUtf16(nullptr), u"");
}

}  // namespace
