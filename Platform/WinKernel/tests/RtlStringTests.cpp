/*
 * Exercises the bounded string routines and the counted UNICODE_STRING calls that WinKernel.h
 * provides, checking both the status and the text left in the buffer. Cch routines take sizes in
 * characters and Cb routines in bytes, and a UNICODE_STRING's Length and MaximumLength are in
 * bytes too, so with two-byte WCHARs many expected numbers are twice the character count. The
 * printf tests go through one variadic helper that hands back the text and passes the status out
 * through a pointer.
 */
#include <gtest/gtest.h>

#include <string>

#include "WinKernel.h"

namespace {

// The '#' filling makes an unterminated result visible, since the copy would then run on through
// the filler to the string's own terminator. With cch 0 the buffer still has one character, so
// data() points at real storage while the routine is told that there is no room.
std::u16string Printed(size_t cch, NTSTATUS* status, PCWSTR format, ...) {
  std::u16string buffer(cch == 0 ? 1 : cch, u'#');
  va_list args;
  va_start(args, format);
  *status = RtlStringCchVPrintfW(buffer.data(), cch, format, args);
  va_end(args);
  return std::u16string(buffer.c_str());
}

TEST(RtlPrintf, FormatsAsTheKernelDoes) {
  NTSTATUS status;
  UNICODE_STRING counted;
  RtlInitUnicodeString(&counted, u"Tessaro");
  // The buffer still holds all of "Tessaro", so %wZ has to stop after 6 / 2 = 3 characters by
  // Length, not at the terminator.
  counted.Length = 6;  // "Tes": counted, not terminated
  struct Case {
    std::u16string got;
    std::u16string expected;
  };
  // The calls share one status, which is not compared here; the text alone decides. In the width
  // case, %*d takes 3 as the width and then 7 as the value.
  const Case cases[] = {
      {Printed(64, &status, u"%s|%ws|%ls", u"a", u"b", u"c"), u"a|b|c"},
      {Printed(64, &status, u"%S|%hs", "narrow", "too"), u"narrow|too"},
      {Printed(64, &status, u"%d|%i|%u|%ld|%lu", -5, 6, 4000000000u, -7, 8u), u"-5|6|4000000000|-7|8"},
      {Printed(64, &status, u"%x|%X|%08X|%o", 0xabcu, 0xabcu, 0xbeefu, 8u), u"abc|ABC|0000BEEF|10"},
      {Printed(64, &status, u"[%5d][%-5d][%05d][%.2s][%*d]", 42, 42, -42, u"abc", 3, 7), u"[   42][42   ][-0042][ab][  7]"},
      {Printed(64, &status, u"%lld|%I64u|%zu", -1LL, 18446744073709551615ULL, size_t{9}),
       u"-1|18446744073709551615|9"},
      {Printed(64, &status, u"%c%C|%wZ|%%", u'\u00e9', 'x', &counted), u"\u00e9x|Tes|%"},
      {Printed(64, &status, u"%s", static_cast<PCWSTR>(nullptr)), u"(null)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(RtlPrintf, TruncatesTerminatesAndSaysSo) {
  NTSTATUS status;
  // Six characters hold five of text and the terminator.
  EXPECT_EQ(Printed(6, &status, u"%ws.%d", u"USB\\VID", 1), u"USB\\V");
  EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW);
  // Seven digits and the terminator fill the eight characters exactly, which is not an overflow.
  EXPECT_EQ(Printed(8, &status, u"%d", 1234567), u"1234567");
  EXPECT_EQ(status, STATUS_SUCCESS);
  Printed(0, &status, u"x");
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  WCHAR bytes[4];
  // The size is 8 bytes, so three digits and the terminator fit.
  EXPECT_EQ(RtlStringCbPrintfW(bytes, sizeof(bytes), u"%d", 12345), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(bytes), u"123");
  // The settings name of a USB location: 21 characters of the hardware id and
  // nine numbers, cut at 255 characters.
  WCHAR name[256];
  // The id alone is longer than the buffer, so the cut falls inside %ws and none of the numbers
  // appear.
  const std::u16string longId(300, u'X');
  EXPECT_EQ(RtlStringCchPrintfW(name, 256, u"%ws.%d.%d.%d.%d.%d.%d.%d.%d.%d", longId.c_str(), 0, 20, 0, 3, 1, 0, 0, 0,
                                0),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(name).size(), 255u);
}

TEST(RtlSafeStrings, CopyCatAndLengthStayInBounds) {
  WCHAR buffer[8];
  EXPECT_EQ(RtlStringCchCopyW(buffer, 8, u"Tessaro"), STATUS_SUCCESS);
  // "Tessaro" and its terminator already fill the buffer, so the append has no room and the old
  // text stays.
  EXPECT_EQ(RtlStringCchCatW(buffer, 8, u"!"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(buffer), u"Tessaro");
  size_t length = 0;
  EXPECT_EQ(RtlStringCchLengthW(buffer, 8, &length), STATUS_SUCCESS);
  EXPECT_EQ(length, 7u);
  // The terminator is the eighth character, so a search limited to seven does not find it.
  EXPECT_EQ(RtlStringCchLengthW(buffer, 7, &length), STATUS_INVALID_PARAMETER);
  // 6 bytes are 3 characters: "ab" and the terminator.
  EXPECT_EQ(RtlStringCbCopyW(buffer, 6, u"abc"), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::u16string(buffer), u"ab");
}

TEST(UnicodeStrings, CountedStringsKeepTheirBounds) {
  WCHAR storage[8];
  UNICODE_STRING s;
  RtlInitEmptyUnicodeString(&s, storage, sizeof(storage));
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"Tess"), STATUS_SUCCESS);
  // 8 of the 16 bytes are used and this needs 10 more. Unlike the Cch append, it adds no part of
  // the text, as the unchanged Length shows.
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"aro!!"), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(s.Length, 8);
  EXPECT_EQ(RtlAppendUnicodeToString(&s, u"aro"), STATUS_SUCCESS);
  EXPECT_EQ(s.Length, 14);
  UNICODE_STRING other;
  RtlInitUnicodeString(&other, u"TESSARO");
  EXPECT_TRUE(RtlEqualUnicodeString(&s, &other, TRUE));
  EXPECT_FALSE(RtlEqualUnicodeString(&s, &other, FALSE));
  // The strings first differ at 'e' against 'E', and the lower-case letter has the higher code.
  EXPECT_GT(RtlCompareUnicodeString(&s, &other, FALSE), 0);
  WCHAR small[4];
  UNICODE_STRING copy;
  RtlInitEmptyUnicodeString(&copy, small, sizeof(small));
  // The copy is cut to the 8 bytes of the target without an error. No terminator fits, so the
  // check below passes the length 4 explicitly.
  RtlCopyUnicodeString(&copy, &other);
  EXPECT_EQ(copy.Length, 8);
  EXPECT_EQ(std::u16string(copy.Buffer, 4), u"TESS");
  const UNICODE_STRING constant = RTL_CONSTANT_STRING(u"Name");
  EXPECT_EQ(constant.Length, 8);
  // The maximum counts the terminator, 5 * 2 bytes, while Length leaves it out.
  EXPECT_EQ(constant.MaximumLength, 10);
}

}  // namespace
