/*
 * Checks FormatWide, a printf-style formatter that writes UTF-16 into a buffer of fixed capacity.
 * The Fmt helper formats into a roomy buffer and returns the text, so the tests for integers,
 * strings, floating point and special directives compare whole results. The last test calls
 * FormatWide directly with tiny buffers to pin down truncation and the returned length.
 */
#include "Utilities/Storage/WideFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace PX {
namespace {

// Arguments are taken by value, so arrays and literals decay to pointers before they are passed
// on. The returned count excludes the terminator, which is checked separately at that position.
template <typename... Args>
std::u16string Fmt(const char16_t* format, Args... args) {
  char16_t out[256];
  const size_t n = FormatWide(out, std::size(out), format, args...);
  EXPECT_EQ(out[n], u'\0');
  return std::u16string(out, n);
}

TEST(WideFormat, SizedIntegerDirectivesReadTheirArgumentWidth) {
  // Each value is followed by a marker that must still print, which it only
  // does when the directive took exactly the argument that was passed.
  EXPECT_EQ(Fmt(u"%I64d|%d", std::int64_t{-9000000000}, 7), u"-9000000000|7");
  EXPECT_EQ(Fmt(u"%I64u|%d", std::uint64_t{18446744073709551615u}, 7), u"18446744073709551615|7");
  EXPECT_EQ(Fmt(u"%I64X|%d", std::uint64_t{0xDEADBEEF00ull}, 7), u"DEADBEEF00|7");
  EXPECT_EQ(Fmt(u"%016I64x", std::uint64_t{0xABCull}), u"0000000000000abc");
  EXPECT_EQ(Fmt(u"%I32d|%d", std::int32_t{-5}, 7), u"-5|7");
  // The l prefix means 32 bits here, as on Windows, even on platforms where long has 64.
  EXPECT_EQ(Fmt(u"%ld|%lu|%d", std::int32_t{-1}, std::uint32_t{4000000000u}, 7), u"-1|4000000000|7");
  EXPECT_EQ(Fmt(u"%lld|%d", -3ll, 7), u"-3|7");
  EXPECT_EQ(Fmt(u"%Iu|%zu|%d", size_t{1} << 40, size_t{5}, 7), u"1099511627776|5|7");
  // The value is cut to the width of the directive: 70000 - 65536 = 4464 for 16 bits, and 300 -
  // 256 = 44 for 8 bits.
  EXPECT_EQ(Fmt(u"%hd|%hhu", 70000, 300), u"4464|44");
  EXPECT_EQ(Fmt(u"%u", 0xFFFFFFFFu), u"4294967295");
  EXPECT_EQ(Fmt(u"%x %X %o %#x", 255, 255, 8, 255), u"ff FF 10 0xff");
  EXPECT_EQ(Fmt(u"[%5d][%-5d][%05d][%+d][% d][%.3d]", 42, 42, 42, 42, 42, 7), u"[   42][42   ][00042][+42][ 42][007]");
  // Each star takes an int before the value itself, so the pairs are 4 and 1, 3 and 2, 2 and 3.
  EXPECT_EQ(Fmt(u"[%*d][%-*d][%.*d]", 4, 1, 3, 2, 2, 3), u"[   1][2  ][03]");
  // A negative width from a star means left alignment in the absolute width.
  EXPECT_EQ(Fmt(u"[%*d]", -4, 1), u"[1   ]");
}

TEST(WideFormat, StringsAndCharactersFollowTheWideConvention) {
  EXPECT_EQ(Fmt(u"%s %s Stereo Out %d-%d", u"Corvane", u"Tessaro", 1, 2), u"Corvane Tessaro Stereo Out 1-2");
  EXPECT_EQ(Fmt(u"%ls|%ws", u"a", u"b"), u"a|b");
  // Narrow text is decoded as UTF-8: the bytes C3 A9 become the single unit E9.
  EXPECT_EQ(Fmt(u"%S|%hs", "caf\xC3\xA9", "x"), u"caf\xE9|x");
  EXPECT_EQ(Fmt(u"%s", u"\xD83C\xDFB5"), u"\xD83C\xDFB5");
  EXPECT_EQ(Fmt(u"%c%c|%C|%hc", u'\x20AC', u'!', 'n', 'h'), u"\x20AC!|n|h");
  EXPECT_EQ(Fmt(u"[%6s][%-6s][%.2s]", u"abc", u"abc", u"abc"), u"[   abc][abc   ][ab]");
  EXPECT_EQ(Fmt(u"%s|%S", static_cast<const char16_t*>(nullptr), static_cast<const char*>(nullptr)), u"(null)|(null)");
  // A counted run without a terminator is read only as far as the precision.
  const char16_t run[3] = {u'x', u'y', u'z'};
  const char bytes[2] = {'p', 'q'};
  EXPECT_EQ(Fmt(u"%.3s|%.2S", run, bytes), u"xyz|pq");
}

TEST(WideFormat, FloatingPointAsTheFrameworkFormatsIt) {
  EXPECT_EQ(Fmt(u"%lf", 1.5), u"1.500000");
  EXPECT_EQ(Fmt(u"%.2lf", 1.5), u"1.50");
  // Exact ties go to the even digit: 2.5 prints as 2 and -1.25 as -1.2.
  EXPECT_EQ(Fmt(u"%.0f|%8.3f|%-8.1f|", 2.5, 3.14159, -1.25), u"2|   3.142|-1.2    |");
  EXPECT_EQ(Fmt(u"%e|%g|%G", 12345.678, 0.0001, 1e20), u"1.234568e+04|0.0001|1E+20");
  EXPECT_EQ(Fmt(u"%Lf|%d", 2.0L, 7), u"2.000000|7");
}

TEST(WideFormat, PercentPointerAndUnknownDirectives) {
  EXPECT_EQ(Fmt(u"100%%"), u"100%");
  EXPECT_EQ(Fmt(u"%p", reinterpret_cast<void*>(std::uintptr_t{0xABC})), u"0000000000000ABC");
  // An unknown directive is printed as it stands and takes no argument, so the 7 still reaches %d.
  EXPECT_EQ(Fmt(u"%y|%d", 7), u"%y|7");
  EXPECT_EQ(Fmt(u"tail %"), u"tail %");
  int ignored = 0;
  // The %n directive prints nothing and stores nothing, but it must consume its pointer so that 3
  // reaches %d.
  EXPECT_EQ(Fmt(u"a%nb%d", &ignored, 3), u"ab3");
  EXPECT_EQ(ignored, 0);
}

TEST(WideFormat, CutsLongOutputAtTheCapacityAndKeepsPairsWhole) {
  // Room for 5 units and the terminator. The result is the number of units written, not the length
  // the full text would have had, as snprintf would return.
  char16_t out[6];
  EXPECT_EQ(FormatWide(out, std::size(out), u"%s", u"abcdefgh"), 5u);
  EXPECT_EQ(std::u16string(out), u"abcde");
  // The pair would straddle the cut: neither half is written.
  EXPECT_EQ(FormatWide(out, std::size(out), u"abcd%s", u"\xD83C\xDFB5"), 4u);
  // Four units plus a pair would need 6, one more than fits, so the text ends at 4 although a unit
  // is still free.
  EXPECT_EQ(std::u16string(out), u"abcd");
  // With a capacity of 1 only the terminator fits.
  EXPECT_EQ(FormatWide(out, 1, u"abc"), 0u);
  EXPECT_EQ(out[0], u'\0');
  EXPECT_EQ(FormatWide(out, std::size(out), u"%d", 123456789), 5u);
  EXPECT_EQ(std::u16string(out), u"12345");
  // A huge width is cut, not written past the end.
  EXPECT_EQ(FormatWide(out, std::size(out), u"%99999d", 1), 5u);
  // With no capacity there is no room even for a terminator, so the null pointer must not be
  // written to.
  EXPECT_EQ(FormatWide(nullptr, 0, u"abc"), 0u);
}

}  // namespace
}  // namespace PX
