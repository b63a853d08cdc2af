/*
 * Exercises the reference-counted wide and narrow strings: how they share buffers, lock them for
 * direct writing, edit, compare, parse, format and convert between UTF-16 and UTF-8. Many checks
 * look past the text at the buffer's identity and size, because an unlocked string is expected to
 * hold its text and one NUL and nothing more. A lock gives the caller a writable pointer and a
 * capacity, and Unlock trims the buffer to the text again. The last test mixes these operations at
 * random and compares each step with a plain std::u16string.
 */
#include "Utilities/Storage/StringT.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>

namespace PX {
namespace {

// Copies GetLength() units instead of stopping at a NUL, so a length that is too long or too short
// shows up in the comparison.
std::u16string Text(const WString& s) { return std::u16string(s.GetData(), static_cast<size_t>(s.GetLength())); }
std::string RawBytes(const NString& s) { return std::string(s.GetData(), static_cast<size_t>(s.GetLength())); }
// The buffer size is in bytes and includes the NUL: "Tessaro" takes 16 bytes, which gives 8 units.
std::uint32_t Units(const WString& s) { return s.GetBuffer()->GetSize() / 2; }
// Gives the address only, to tell whether two strings share a buffer. It takes no reference of its
// own.
const LIBuffer* BufferOf(const WString& s) { return s.GetBuffer().Get(); }

// ---------------------------------------------------------------------------
// Sharing and the empty buffer

TEST(StringT, EveryEmptyStringSharesOneBufferAndEqualsNull) {
  WString byDefault;
  WString fromEmpty(u"");
  WString cleared(u"abc");
  cleared.Clear();
  WString unlocked(u"abc");
  // A NUL in the first unit empties the text while the string is locked. Unlock must then return
  // to the shared empty buffer instead of keeping a private one.
  unlocked.Lock(0)[0] = 0;
  unlocked.Unlock();
  for (const WString* s : {&fromEmpty, &cleared, &unlocked}) {
    EXPECT_EQ(BufferOf(*s), BufferOf(byDefault));
    EXPECT_TRUE(*s == static_cast<const char16_t*>(nullptr));
    EXPECT_TRUE(*s == u"");
    EXPECT_EQ(s->GetLength(), 0);
  }
  // The empty buffer holds just the NUL: two bytes in the wide form, one in the narrow form.
  EXPECT_EQ(byDefault.GetBuffer()->GetSize(), 2u);
  EXPECT_EQ(NString().GetBuffer()->GetSize(), 1u);
  EXPECT_FALSE(WString(u"a") == static_cast<const char16_t*>(nullptr));
}

TEST(StringT, CopiesShareTheBufferAndHoldExactlyTheText) {
  const WString a(u"Tessaro");
  const WString b(a);
  WString c;
  c = a;
  EXPECT_EQ(BufferOf(a), BufferOf(b));
  EXPECT_EQ(BufferOf(a), BufferOf(c));
  // The count is exactly a, b and c.
  EXPECT_EQ(a.GetBuffer()->GetRefCount(), 3);
  EXPECT_EQ(Units(a), 8u);
  // Building makes a new buffer and leaves the other holders alone.
  c.Append(u" 1");
  EXPECT_EQ(Text(a), u"Tessaro");
  EXPECT_EQ(Text(c), u"Tessaro 1");
  // c has moved to a buffer of its own, so the count falls from 3 to 2.
  EXPECT_EQ(a.GetBuffer()->GetRefCount(), 2);
}

// ---------------------------------------------------------------------------
// Locking

TEST(StringT, LockKeepsTheTextAndUnlockTrimsTheBufferToIt) {
  WString s(u"abc");
  const WString shared(s);
  char16_t* p = s.Lock(0);
  ASSERT_NE(p, nullptr);
  // Lock(0) asks for no extra room, so the capacity stays at three characters and the NUL.
  EXPECT_EQ(Units(s), 4u);
  EXPECT_EQ(std::u16string(p), u"abc");
  EXPECT_NE(BufferOf(s), BufferOf(shared));  // the shared buffer was copied first
  p[2] = 0;
  // While locked, the length follows what was written through the pointer, even before Unlock.
  EXPECT_EQ(s.GetLength(), 2);
  EXPECT_EQ(s.Unlock(), S_OK);
  EXPECT_EQ(s.GetLength(), 2);
  EXPECT_EQ(Units(s), 3u);
  EXPECT_EQ(Text(s), u"ab");
  EXPECT_EQ(Text(shared), u"abc");
}

TEST(StringT, LockAndUnlockReportMisuse) {
  WString s(u"abc");
  // Unlocking a string that is not locked is reported with S_FALSE and is not an error code.
  EXPECT_EQ(s.Unlock(), S_FALSE);
  EXPECT_EQ(s.Lock(-1), nullptr);
  ASSERT_NE(s.Lock(10), nullptr);
  // Locks do not nest: a second request is refused and the first lock stays in force.
  EXPECT_EQ(s.Lock(10), nullptr);
  EXPECT_TRUE(s.IsLocked());
  // A smaller lock cuts the text to fit its NUL.
  s.Unlock();
  // The capacity counts the NUL, so two units leave room for one character of "abc".
  char16_t* p = s.Lock(2);
  EXPECT_EQ(std::u16string(p), u"a");
}

TEST(StringT, CopyingALockedStringGivesAnIndependentCopy) {
  WString s(u"abc");
  char16_t* p = s.Lock(32);
  const WString copy(s);
  WString assigned(u"x");
  assigned = s;
  // Written after both copies were made. Had either shared the locked buffer, it would now read
  // "Xbc".
  p[0] = u'X';
  EXPECT_EQ(Text(copy), u"abc");
  EXPECT_EQ(Text(assigned), u"abc");
  EXPECT_EQ(Text(s), u"Xbc");
}

TEST(StringT, AssigningFromALockedStringGivesTheTextNotTheCapacity) {
  WString s;
  char16_t* p = s.Lock(100);
  p[0] = u'a';
  p[1] = u'b';
  p[2] = 0;
  p[3] = u'z';  // beyond the text: must not show up anywhere
  WString t(u"old");
  t = s;
  EXPECT_EQ(t.GetLength(), 2);
  // Two characters and the NUL, not the 100 units of the source's capacity.
  EXPECT_EQ(Units(t), 3u);
  EXPECT_FALSE(t.IsLocked());
  EXPECT_TRUE(t == u"ab");
  // The two buffers differ in size, 3 units against 100, so equality and order must look at the
  // text alone.
  EXPECT_TRUE(t == s);
  EXPECT_FALSE(t < s);
  EXPECT_FALSE(s < t);
  WString moved(u"old");
  // The temporary is itself a copy of the locked string, so it must already be cut to the two
  // characters before it is assigned.
  moved = WString(s);
  EXPECT_EQ(Text(moved), u"ab");
}

TEST(StringT, AppendWhileLockedKeepsTheLockPointerValidUntilTheCapacityIsExceeded) {
  WString s;
  char16_t* p = s.Lock(64);
  p[0] = u'a';
  p[1] = 0;
  s.Append(WString(u"bc"));
  s.Append(u'd');
  EXPECT_EQ(s.GetData(), p);
  EXPECT_EQ(Units(s), 64u);
  // Index 4 held the NUL after "abcd". Overwriting it means the text needs a new NUL at index 5.
  p[4] = u'e';  // still our buffer to write into
  p[5] = 0;
  EXPECT_EQ(Text(s), u"abcde");
  // Past the capacity the buffer grows and keeps the text.
  s.Append(WString(std::u16string(100, u'x').c_str()));
  // 5 units and 100 more do not fit in 64, so p must not be used from here on.
  EXPECT_EQ(s.GetLength(), 105);
  EXPECT_TRUE(s.IsLocked());
  s.Unlock();
  EXPECT_EQ(Units(s), 106u);
}

TEST(StringT, LockedStringsWriteInPlace) {
  WString s;
  char16_t* p = s.Lock(16);
  s = u"hello";
  EXPECT_EQ(s.GetData(), p);
  // Source and target overlap in the same buffer: units 1 to 3 of "hello" move down to the start.
  s.Assign(s.GetData() + 1, 3);  // from its own text
  EXPECT_EQ(Text(s), u"ell");
  s.SetUTF8("caf\xC3\xA9", kWholeText);
  EXPECT_EQ(s.GetData(), p);
  EXPECT_EQ(Text(s), u"caf\xE9");
  s.Clear();
  EXPECT_TRUE(s.IsLocked());
  // Clearing a locked string keeps its buffer and capacity, where an unlocked one goes back to the
  // shared empty buffer.
  EXPECT_EQ(Units(s), 16u);
  EXPECT_TRUE(s.IsEmpty());
}

// A writer may fill the whole locked capacity, its NUL included (as a platform
// call that fills a buffer to the brim does). The text is then the capacity
// long, and nothing reads past the buffer or beyond the text.
TEST(StringT, LockedTextFillingTheWholeBufferIsReadOnlyToItsEnd) {
  {
    WString s;
    char16_t* p = s.Lock(3);
    p[0] = u'x';
    p[1] = u'y';
    p[2] = u'z';
    // There is no NUL in the three units, so the search for the end has to stop at the capacity.
    EXPECT_EQ(s.GetLength(), 3);
    const WString copy(s);
    EXPECT_EQ(Text(copy), u"xyz");
    WString assigned(u"old");
    assigned = s;
    EXPECT_EQ(Text(assigned), u"xyz");
    WString intoLocked;
    // Here the target is locked as well, so the text is written into its existing 8 units, where
    // three characters and a NUL fit.
    intoLocked.Lock(8);
    intoLocked = s;
    EXPECT_EQ(Text(intoLocked), u"xyz");
    EXPECT_EQ(RawBytes(s.ToUTF8()), "xyz");
    EXPECT_EQ(RawBytes(NString(s)), "xyz");
  }
  {
    // The block behind a shrunk lock still holds the old text after the NUL
    // that the writer overwrites; the unlocked string must end at its length.
    WString s(u"abcdefgh");
    // The lock cuts the text to "ab" with its NUL at index 2, which is the unit the next line
    // overwrites.
    char16_t* p = s.Lock(3);
    p[2] = u'c';
    ASSERT_EQ(s.Unlock(), S_OK);
    EXPECT_EQ(Text(s), u"abc");
    // Three characters filled the locked capacity, so the unlocked buffer must be one unit larger
    // to hold the NUL.
    EXPECT_EQ(Units(s), 4u);
    EXPECT_EQ(s.GetData()[3], 0);
    EXPECT_EQ(RawBytes(s.ToUTF8()), "abc");
  }
}

// ---------------------------------------------------------------------------
// Positions

struct MidCase {
  const char16_t* text;
  // A negative start counts from the end of the text: -4 in "abcde" is index 1.
  std::int32_t start;
  // Unsigned, so the largest value stands for "to the end". Adding it to the start in 32 bits
  // would wrap: 3 + 0xFFFFFFFF gives 2.
  std::uint32_t count;
  const char16_t* expected;
};

TEST(StringT, MidClipsItsWindowToTheText) {
  // A window that begins before the text loses the part that lies outside. Start -7 becomes -2, so
  // two of the three units fall away and "a" is left; start -9 becomes -4 and nothing is left.
  const MidCase cases[] = {
      {u"abcde", 1, 3, u"bcd"},        {u"abcde", -4, 3, u"bcd"},     {u"abcde", -7, 3, u"a"},
      {u"abcde", 5, 1, u""},           {u"abcde", 3, 0xFFFFFFFF, u"de"}, {u"abcde", 0, 0, u""},
      {u"abcde", -9, 3, u""},          {u"abcde", INT32_MIN, 5, u""}, {u"", 0, 3, u""},
  };
  for (const MidCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " count " << c.count);
    EXPECT_EQ(Text(WString(c.text).Mid(c.start, c.count)), c.expected);
  }
  const WString s(u"abcde");
  // Without a count the window runs to the end of the text.
  EXPECT_EQ(Text(s.Mid(-2)), u"de");
  EXPECT_EQ(Text(s.Mid(7)), u"");
  EXPECT_EQ(Text(WString(u"abc").Left(10)), u"abc");
  EXPECT_EQ(Text(WString(u"abc").Left(0)), u"");
}

TEST(StringT, InsertChecksThePositionAndBuildsTheText) {
  struct Case {
    std::int32_t pos;
    const char16_t* s;
    PXRESULT result;
    const char16_t* expected;
  };
  // Positions from 0 up to and including the length are valid, so 3 appends to "abc". Negative
  // positions are refused here, unlike in Mid, and a refused insert leaves the text alone.
  const Case cases[] = {
      {4, u"d", E_INVALIDARG, u"abc"}, {-1, u"X", E_INVALIDARG, u"abc"}, {INT32_MIN, u"X", E_INVALIDARG, u"abc"},
      {3, u"d", S_OK, u"abcd"},        {0, u"x", S_OK, u"xabc"},         {1, u"XY", S_OK, u"aXYbc"},
      {2, u"", S_OK, u"abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pos);
    WString s(u"abc");
    EXPECT_EQ(s.Insert(c.pos, WString(c.s)), c.result);
    EXPECT_EQ(Text(s), c.expected);
    WString t(u"abc");
    EXPECT_EQ(t.Insert(c.pos, c.s), c.result);
    EXPECT_EQ(Text(t), c.expected);
  }
  WString s(u"abc");
  // The count limits how much of the source is read, so the Z is left out.
  EXPECT_EQ(s.Insert(1, u"XYZ", 2), S_OK);
  EXPECT_EQ(Text(s), u"aXYbc");
  // The position is valid, so it is the negative count that is refused.
  EXPECT_EQ(s.Insert(0, u"Q", -1), E_INVALIDARG);
  // Narrow input is read as UTF-8: the three bytes become one unit, placed at the very end of the
  // five-unit text.
  EXPECT_EQ(s.Insert(5, "\xE2\x82\xAC"), S_OK);
  EXPECT_EQ(Text(s), u"aXYbc\x20AC");
}

// ---------------------------------------------------------------------------
// Building

TEST(StringT, AppendAndConcatenation) {
  WString s(u"ab");
  // The source is the string's own buffer, so its text has to be read before that buffer is let
  // go.
  s.Append(s);
  EXPECT_EQ(Text(s), u"abab");
  s.Append('!');
  s.Append(static_cast<char>(0x80));  // not a character on its own
  s.Append(u'\x20AC');
  s.Append(WString());
  EXPECT_EQ(Text(s), u"abab!\x20AC");
  EXPECT_EQ(Text(WString(u"Out ") + WString(u"1")), u"Out 1");
  EXPECT_EQ(Text(WString(u"abcdefgh", 3)), u"abc");
  // A NUL inside the counted run ends the text, so the string never holds text beyond its first
  // NUL.
  EXPECT_EQ(Text(WString(u"ab\0cd", 5)), u"ab");
  EXPECT_EQ(Text(WString(u'x')), u"x");
  EXPECT_TRUE(WString(u'\0').IsEmpty());
}

TEST(StringT, ReplaceCharsAndCaseMapping) {
  WString path(u"a\\b/c:d");
  path.ReplaceChars(u"\\/:", u'_');
  EXPECT_EQ(Text(path), u"a_b_c_d");
  // A replacement of 0 would cut the text at the first match, so the call changes nothing.
  path.ReplaceChars(u"_", 0);
  EXPECT_EQ(Text(path), u"a_b_c_d");
  // The "C" locale maps A-Z only.
  EXPECT_EQ(Text(WString(u"Mixed \xC9t\xE9 Case").ToLower()), u"mixed \xC9t\xE9 case");
  EXPECT_EQ(Text(WString(u"Mixed \xC9t\xE9 Case").ToUpper()), u"MIXED \xC9T\xE9 CASE");
}

TEST(StringT, TrimRemovesTheSetAtEitherEnd) {
  struct Case {
    const char16_t* text;
    const char16_t* trim;
    const char16_t* left;
    const char16_t* right;
  };
  // The default set covers space, tab, CR and LF. Blanks between other characters stay.
  const Case cases[] = {
      {u" \t a b \r\n", u"a b", u"a b \r\n", u" \t a b"},
      {u"ab", u"ab", u"ab", u"ab"},
      {u"", u"", u"", u""},
      {u" \t\r\n", u"", u" \t\r\n", u""},  // TrimLeft keeps a text that is all blanks
  };
  for (const Case& c : cases) {
    const WString s(c.text);
    EXPECT_EQ(Text(s.Trim()), c.trim);
    EXPECT_EQ(Text(s.TrimLeft()), c.left);
    EXPECT_EQ(Text(s.TrimRight()), c.right);
  }
  EXPECT_EQ(Text(WString(u"--x--").Trim(u"-")), u"x");
}

// ---------------------------------------------------------------------------
// Comparison and parsing

TEST(StringT, OrderIsByUnsignedCodeUnit) {
  // U+1F600 is a pair starting D83D, below U+E000 in code units (not in code points).
  EXPECT_TRUE(WString(u"\xD83D\xDE00") < WString(u"\xE000"));
  // Checked the other way round as well, since a comparison that always said "less" would pass the
  // first line.
  EXPECT_FALSE(WString(u"\xE000") < WString(u"\xD83D\xDE00"));
  EXPECT_TRUE(WString(u"ab") < WString(u"abc"));
  EXPECT_TRUE(WString(u"B") < WString(u"a"));
  // Bytes compare as unsigned: 7A is below C3. As signed chars, C3 would be negative and the order
  // would turn round.
  EXPECT_TRUE(NString("z") < NString("\xC3\xA9"));
  const WString a(u"same");
  EXPECT_FALSE(a < a);
  EXPECT_TRUE(a == WString(u"same"));
  EXPECT_TRUE(a != WString(u"Same"));
  // A prefix is not equal, whichever side is the shorter one.
  EXPECT_FALSE(a == u"sam");
  EXPECT_FALSE(a == u"samey");
}

TEST(StringT, FindGivesTheFirstOccurrence) {
  const WString s(u"abcabc");
  EXPECT_EQ(s.Find(WString(u"bc")), 1);
  EXPECT_EQ(s.Find(WString(u"x")), -1);
  // An empty search text is found at the start, as with std::u16string::find.
  EXPECT_EQ(s.Find(WString()), 0);
  EXPECT_EQ(WString().Find(WString(u"a")), -1);
}

TEST(StringT, ToIntAndToDoubleReadTheLeadingNumber) {
  struct Case {
    const char16_t* text;
    std::int32_t i;
    double d;
  };
  // Leading blanks are skipped and reading stops at the first unit that does not fit, so "1.5e2x"
  // is 1 as an integer and 150 as a double. Integers out of range are held at INT_MAX or INT_MIN,
  // and a sign must stand directly before its digits.
  const Case cases[] = {
      {u"42", 42, 42.0},          {u"  -7x", -7, -7.0},           {u"+3", 3, 3.0},
      {u"abc", 0, 0.0},           {u"", 0, 0.0},                  {u"1.5e2x", 1, 150.0},
      {u"99999999999", INT_MAX, 99999999999.0},                   {u"-99999999999", INT_MIN, -99999999999.0},
      {u"\t\n12", 12, 12.0},      {u"- 5", 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(WString(c.text).ToUTF8().GetData()));
    EXPECT_EQ(WString(c.text).ToInt(), c.i);
    EXPECT_DOUBLE_EQ(WString(c.text).ToDouble(), c.d);
  }
}

// ---------------------------------------------------------------------------
// Formatting

TEST(StringT, NumberHelpers) {
  struct IntCase {
    std::int32_t value;
    // The number of digits after the point, not a rounding: 12345 with 2 is written as 123.45.
    // Zero or less writes no point.
    std::int32_t decimals;
    const char16_t* expected;
  };
  // A zero before the point is left out, but the sign is kept: -5 with 2 gives "-.05". INT_MIN is
  // included because its positive value does not fit in 32 bits.
  const IntCase ints[] = {
      {12345, 2, u"123.45"}, {5, 2, u".05"}, {12345, 0, u"12345"}, {12345, -1, u"12345"},
      {-42, 0, u"-42"},      {-5, 2, u"-.05"}, {0, 1, u".0"},       {INT_MIN, 0, u"-2147483648"},
  };
  for (const IntCase& c : ints) {
    EXPECT_EQ(Text(WString::IntToString(c.value, c.decimals)), c.expected);
  }
  EXPECT_EQ(Text(WString::UIntToString(4294967295u, 0)), u"4294967295");
  // Zeros fill up the places after the point, so 7 does not turn into ".7".
  EXPECT_EQ(Text(WString::UIntToString(7, 3)), u".007");
  EXPECT_EQ(Text(WString::DoubleToString(1.5, 2)), u"1.50");
  // A negative count falls back to six places, the usual printf default.
  EXPECT_EQ(Text(WString::DoubleToString(1.5, -1)), u"1.500000");
  // 2.5 is exact in binary, so this is a true tie, and it goes to the even digit.
  EXPECT_EQ(Text(WString::DoubleToString(2.5, 0)), u"2");
}

TEST(StringT, FormatUsesThePlatformDirectivesAndCutsAt16383Units) {
  EXPECT_EQ(Text(WString::Format(u"%s %s Stereo Out %d-%d", u"Corvane", u"Tessaro", 3, 4)),
            u"Corvane Tessaro Stereo Out 3-4");
  // In this wide format %s takes wide text and %S narrow text. The value is minus 2 to the 40th,
  // which would not survive being read as 32 bits.
  EXPECT_EQ(Text(WString::Format(u"%I64d/%S", std::int64_t{-1} << 40, "x")), u"-1099511627776/x");
  const std::u16string big(20000, u'x');
  const WString s = WString::Format(u"%s", big.c_str());
  EXPECT_EQ(s.GetLength(), 16383);
  // The cut text and its NUL make 16384 units.
  EXPECT_EQ(Units(s), 16384u);
}

// ---------------------------------------------------------------------------
// UTF-8

TEST(StringT, ConversionsThroughBuffers) {
  RCPtr<LIBuffer> out;
  // A lone high surrogate goes out as its own three bytes ...
  EXPECT_EQ(ConvertToUTF8(out, u"\xD800", -1), S_OK);
  EXPECT_EQ(std::string(static_cast<const char*>(out->GetData())), "\xED\xA0\x80");
  EXPECT_EQ(out->GetSize(), 4u);
  // ... which do not come back: the decoder refuses encoded surrogates.
  RCPtr<LIBuffer> back;
  EXPECT_EQ(ConvertFromUTF8(back, "\xED\xA0\x80", -1), E_FAIL);
  // On failure the caller still gets a usable buffer, here holding only the two-byte NUL.
  EXPECT_EQ(back->GetSize(), 2u);
  EXPECT_EQ(static_cast<const char16_t*>(back->GetData())[0], 0);

  EXPECT_EQ(ConvertFromUTF8(back, "\xF0\x9F\x8E\xB5", -1), S_OK);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(back->GetData())), u"\xD83C\xDFB5");
  // One character beyond U+FFFF takes two units, and with the NUL that makes 6 bytes.
  EXPECT_EQ(back->GetSize(), 6u);
  // The text before the bad sequence is kept even though the call reports E_FAIL.
  EXPECT_EQ(ConvertFromUTF8(back, "ok\xF8\x88\x80\x80\x80", -1), E_FAIL);
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(back->GetData())), u"ok");

  // An explicit length ending in a high surrogate stops before it.
  EXPECT_EQ(ConvertToUTF8(out, u"ab\xD83C\xDFB5", 3), E_FAIL);
  EXPECT_EQ(std::string(static_cast<const char*>(out->GetData())), "ab");
  // The result is cut to "ab" and its NUL, although the source run was three units long.
  EXPECT_EQ(out->GetSize(), 3u);

  EXPECT_EQ(ConvertToUTF8(out, nullptr, -1), S_OK);
  EXPECT_EQ(out.Get(), NString().GetBuffer().Get());
  // The NUL comes first, so the length of 5 must not lead the converter past the end of the
  // literal.
  EXPECT_EQ(ConvertFromUTF8(back, "", 5), S_OK);
  EXPECT_EQ(back.Get(), WString().GetBuffer().Get());
}

TEST(StringT, NarrowAndWideFormsConvert) {
  const WString wide(u"A\xE9\x20AC\xD83D\xDE00");
  const NString narrow = wide.ToUTF8();
  EXPECT_EQ(RawBytes(narrow), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The four characters take 1, 2, 3 and 4 bytes.
  EXPECT_EQ(narrow.GetLength(), 10);
  EXPECT_TRUE(WString(narrow) == wide);
  // C3 needs a continuation byte and "(" is not one, so the text ends before it.
  EXPECT_EQ(Text(WString("bad \xC3(")), u"bad ");
  EXPECT_EQ(RawBytes(NString(u"x")), "x");
}

// The lenient UTF-8 form, unit by unit: the reference for the converter's
// blocks of ASCII and its buffer sizing.
std::string LenientUtf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Both halves must be present in order. In D800 D800 DC00 the first unit stands alone and the
    // second pairs with the third.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83C DFB5 gives 0xF000 + 0x3B5 + 0x10000 = 0x1F3B5.
      c = ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00) + 0x10000;
      // The second half has been used, and without this step it would be written again as a lone
      // surrogate.
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Lone surrogates end up here too: D800 is written as ED A0 80.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

TEST(StringT, ToUTF8HoldsExactlyTheTextWhereverTheTextLeavesAscii) {
  // ASCII runs of every length around the converter's 16-unit blocks, then
  // one unit or pair of each width, then more ASCII or the end.
  const std::u16string tails[] = {u"\xE9", u"\x20AC", u"\xD83C\xDFB5", u"\xD800", u"\xDC00", u"\xD800\xD800\xDC00",
                                  u"\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9\xE9"};
  for (size_t ascii : {0u, 1u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    for (const std::u16string& tail : tails) {
      for (const std::u16string& after : {std::u16string(), std::u16string(u"xyz"), std::u16string(40, u'q')}) {
        std::u16string text(ascii, u'a');
        // Runs through the 90 characters from "!" to "z", so no NUL ends the text early and a
        // block copied to the wrong place changes the result.
        for (size_t i = 0; i < ascii; ++i) text[i] = static_cast<char16_t>(u'!' + i % 90);
        text += tail + after;
        SCOPED_TRACE(::testing::Message() << ascii << " ASCII units, then " << tail.size() << " units, then "
                                        << after.size());
        const NString narrow = WString(text.c_str()).ToUTF8();
        const std::string expected = LenientUtf8(text);
        EXPECT_EQ(RawBytes(narrow), expected);
        // The size cannot be taken from the unit count: the tail of seventeen E9 units alone needs
        // 34 bytes.
        EXPECT_EQ(narrow.GetBuffer()->GetSize(), expected.size() + 1) << "exactly the text and its NUL";
        EXPECT_EQ(narrow.GetData()[expected.size()], 0);
        RCPtr<LIBuffer> out;
        EXPECT_EQ(ConvertToUTF8(out, text.c_str(), -1), S_OK);
        EXPECT_EQ(std::string(static_cast<const char*>(out->GetData())), expected);
      }
    }
  }
  // All ASCII, of a length that fills whole blocks and one that does not.
  for (size_t units : {16u, 64u, 1000u}) {
    const std::u16string text(units, u'z');
    const NString narrow = WString(text.c_str()).ToUTF8();
    EXPECT_EQ(RawBytes(narrow), std::string(units, 'z'));
    EXPECT_EQ(narrow.GetBuffer()->GetSize(), units + 1);
  }
}

TEST(StringT, SetUTF8ReadsAtMostTheRun) {
  WString s(u"old");
  const char run[4] = {'a', 'b', 'c', 'd'};  // no NUL
  // The array has no NUL, so the count is all that keeps the read inside it.
  s.SetUTF8(run, 3);
  EXPECT_EQ(Text(s), u"abc");
  EXPECT_EQ(Units(s), 4u);
  s.SetUTF8("x\xE2\x82\xAC", kWholeText);
  EXPECT_EQ(Text(s), u"x\x20AC");
  s.SetUTF8(nullptr, 5);
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_EQ(BufferOf(s), BufferOf(WString()));
  // The very first byte is malformed, so there is nothing before it to keep.
  s.SetUTF8("\x80", kWholeText);
  EXPECT_TRUE(s.IsEmpty());
}

TEST(StringT, NarrowFromAByteBufferNeverChangesTheCallersBuffer) {
  RCPtr<LIBuffer> bytes = StringBuffer::Create(5, 0, false);
  std::memcpy(bytes->GetData(), "ab\0cd", 5);
  // The text ends at the NUL after "ab", so the string needs a 3-byte buffer of its own. Trimming
  // the one passed in would shrink it for its other holder.
  const NString cut(bytes);
  EXPECT_EQ(RawBytes(cut), "ab");
  EXPECT_EQ(cut.GetBuffer()->GetSize(), 3u);
  EXPECT_EQ(bytes->GetSize(), 5u);

  RCPtr<LIBuffer> unterminated = StringBuffer::Create(3, 0, false);
  std::memcpy(unterminated->GetData(), "xyz", 3);
  // All three bytes are text and leave no room for a NUL, so the string cannot use this buffer as
  // it is.
  EXPECT_EQ(RawBytes(NString(unterminated)), "xyz");
  EXPECT_EQ(unterminated->GetSize(), 3u);

  RCPtr<LIBuffer> exact = StringBuffer::Create(3, 0, false);
  std::memcpy(exact->GetData(), "hi", 3);
  // The copied bytes include the literal's NUL, so this buffer already has the exact form a string
  // keeps and is shared without copying.
  EXPECT_EQ(NString(exact).GetBuffer().Get(), exact.Get());
}

// ---------------------------------------------------------------------------
// Random sequences of operations against std::u16string

class StringModel {
 public:
  explicit StringModel(std::uint32_t seed) : m_rng(seed) {}

  std::u16string RandomText() {
    // The two halves of a pair are separate entries, so lone, reversed and complete pairs all turn
    // up. NUL is left out because it would end the WString but not the model.
    static constexpr char16_t kAlphabet[] = {u'a', u'b', u'Z', u' ', u'\xE9', u'\x20AC', u'\xD83D', u'\xDE00', u'\xFFFF'};
    std::u16string s(Pick(0, 6), u'a');
    // Pick includes both of its bounds, hence the - 1.
    for (char16_t& c : s) c = kAlphabet[Pick(0, std::size(kAlphabet) - 1)];
    return s;
  }
  std::int32_t Pick(std::int64_t lo, std::int64_t hi) {
    return static_cast<std::int32_t>(std::uniform_int_distribution<std::int64_t>(lo, hi)(m_rng));
  }

  static std::u16string Mid(const std::u16string& s, std::int64_t start, std::uint32_t count) {
    const auto length = static_cast<std::int64_t>(s.size());
    // Held in 64 bits so that a count of 0xFFFFFFFF stays positive and adding a negative start
    // cannot overflow.
    std::int64_t n = count;
    if (start < 0) {
      start += length;
      if (start < 0) {
        // Takes off the part of the window before the text: length 5, start -7 and count 3 give
        // start -2, so n becomes 1.
        n += start;
        start = 0;
      }
    }
    // substr throws when the start is beyond the end, so such windows are answered here. A count
    // that is too long is clipped by substr itself.
    if (n <= 0 || start >= length) return u"";
    return s.substr(static_cast<size_t>(start), static_cast<size_t>(n));
  }

 private:
  std::mt19937 m_rng;
};

TEST(StringT, RandomOperationsMatchAPlainStringModel) {
  // Every run takes a new seed. The trace prints it on failure, so the same sequence can be run
  // again by setting it here.
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  StringModel m(seed);
  WString s;
  std::u16string model;
  WString keep;  // an earlier copy that must never change
  std::u16string kept;
  for (int step = 0; step < 4000; ++step) {
    const int op = m.Pick(0, 10);
    const std::int32_t length = static_cast<std::int32_t>(model.size());
    switch (op) {
      case 0: {
        const std::u16string t = m.RandomText();
        s.Append(WString(t.c_str()));
        model += t;
        break;
      }
      case 1: {
        const std::u16string t = m.RandomText();
        // Reaches two positions beyond either end, so refused inserts are covered as well.
        const std::int32_t pos = m.Pick(-2, length + 2);
        const PXRESULT r = s.Insert(pos, WString(t.c_str()));
        if (pos >= 0 && pos <= length) {
          ASSERT_EQ(r, S_OK);
          model.insert(static_cast<size_t>(pos), t);
        } else {
          ASSERT_EQ(r, E_INVALIDARG);
        }
        break;
      }
      case 2: {
        const std::int32_t start = m.Pick(-length - 3, length + 3);
        const auto count = static_cast<std::uint32_t>(m.Pick(0, length + 3));
        // The source is also the target, so the result must be complete before the old text is
        // released.
        s = s.Mid(start, count);
        model = StringModel::Mid(model, start, count);
        break;
      }
      case 3: {
        const std::u16string t = m.RandomText();
        s = t.c_str();
        model = t;
        break;
      }
      case 4: {
        // Edit in place through a lock of some spare capacity.
        const std::int32_t extra = m.Pick(0, 8);
        // length + 1 is the smallest capacity that does not cut the text. The spare units decide
        // whether the append below fits.
        char16_t* p = s.Lock(length + 1 + extra);
        ASSERT_NE(p, nullptr);
        if (length > 0) {
          const std::int32_t at = m.Pick(0, length - 1);
          p[at] = u'#';
          model[static_cast<size_t>(at)] = u'#';
        }
        if (m.Pick(0, 1)) {
          const std::u16string t = m.RandomText();
          // Up to 6 units are added to a spare of 0 to 8, so some rounds outgrow the lock. p is
          // not used after this point.
          s.Append(WString(t.c_str()));
          model += t;
        }
        ASSERT_EQ(s.Unlock(), S_OK);
        ASSERT_EQ(Units(s), model.size() + 1);
        break;
      }
      case 5: {
        // The set is matched unit by unit, so the first half of a complete pair is replaced too
        // and its second half is left alone.
        const char16_t set[] = {u'a', u'\xD83D', 0};
        s.ReplaceChars(set, u'-');
        for (char16_t& c : model) {
          if (c == u'a' || c == u'\xD83D') c = u'-';
        }
        break;
      }
      case 6:
        // Both strings may share a buffer from here on, and the check of keep at the end of each
        // step shows whether a later edit reaches it.
        keep = s;
        kept = model;
        break;
      case 7:
        // Clearing only longer texts lets the string grow between clears.
        if (model.size() > 64) {
          s.Clear();
          model.clear();
        }
        break;
      case 8: {
        const WString t(m.RandomText().c_str());
        const std::u16string tm = Text(t);
        ASSERT_EQ(s < t, model < tm);
        ASSERT_EQ(s == t, model == tm);
        // When nothing is found, npos becomes -1 in the cast, which is what Find returns.
        ASSERT_EQ(s.Find(t), tm.empty() ? 0 : static_cast<std::int32_t>(model.find(tm)));
        break;
      }
      case 9: {
        // Through UTF-8 and back: whole as long as no lone surrogate is in the text.
        const WString back(s.ToUTF8());
        // A lone surrogate is encoded but refused on the way back, which cuts the text there, so
        // only well-formed texts are compared.
        bool wellFormed = true;
        for (size_t i = 0; i < model.size(); ++i) {
          const char16_t c = model[i];
          if (c >= 0xD800 && c <= 0xDBFF && i + 1 < model.size() && model[i + 1] >= 0xDC00 && model[i + 1] <= 0xDFFF) {
            ++i;
          } else if (c >= 0xD800 && c <= 0xDFFF) {
            wellFormed = false;
          }
        }
        if (wellFormed) {
          ASSERT_EQ(Text(back), model);
        }
        break;
      }
      default: {
        const std::int32_t n = m.Pick(-2, length + 2);
        s = s.Left(n);
        // A negative count leaves the whole text, and one beyond the length is clipped by substr.
        model = n < 0 ? model : model.substr(0, static_cast<size_t>(n));
        break;
      }
    }
    ASSERT_EQ(Text(s), model) << "step " << step << " op " << op;
    ASSERT_FALSE(s.IsLocked());
    // Whatever the operation was, the string must end up unlocked with a buffer of exactly its
    // text and the NUL.
    ASSERT_EQ(Units(s), model.size() + 1);
    ASSERT_EQ(Text(keep), kept);
  }
}

}  // namespace
}  // namespace PX
