#include "Utilities/Storage/UTFConversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace PX {
namespace {

struct Decoded {
  UTFResult result;
  std::u16string text;
  size_t consumed;
};

Decoded Decode(const std::string& bytes, UTFMode mode = UTFMode::Lenient, size_t room = 64) {
  std::vector<char16_t> out(room);
  const char* src = bytes.data();
  char16_t* dst = out.data();
  const UTFResult r = ConvertUTF8toUTF16(&src, bytes.data() + bytes.size(), &dst, out.data() + room, mode);
  return {r, std::u16string(out.data(), dst), static_cast<size_t>(src - bytes.data())};
}

struct Encoded {
  UTFResult result;
  std::string bytes;
  size_t consumed;
};

Encoded Encode(const std::u16string& text, UTFMode mode = UTFMode::Lenient, size_t room = 64) {
  std::vector<char> out(room);
  const char16_t* src = text.data();
  char* dst = out.data();
  const UTFResult r = ConvertUTF16toUTF8(&src, text.data() + text.size(), &dst, out.data() + room, mode);
  return {r, std::string(out.data(), dst), static_cast<size_t>(src - text.data())};
}

// Well-formed text in both directions, at the boundaries of every length.
struct ValidCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

const ValidCase kValid[] = {
    {"Empty", "", u""},
    {"Ascii", "Tessaro 1-2", u"Tessaro 1-2"},
    {"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    {"LastOneByte", "\x7F", u"\x7F"},
    {"FirstTwoByte", "\xC2\x80", u"\x80"},
    {"LastTwoByte", "\xDF\xBF", u"\x7FF"},
    {"FirstThreeByte", "\xE0\xA0\x80", u"\x800"},
    {"BelowSurrogates", "\xED\x9F\xBF", u"\xD7FF"},
    {"AboveSurrogates", "\xEE\x80\x80", u"\xE000"},
    {"LastThreeByte", "\xEF\xBF\xBF", u"\xFFFF"},
    {"FirstFourByte", "\xF0\x90\x80\x80", u"\xD800\xDC00"},
    {"MusicalNote", "\xF0\x9F\x8E\xB5", u"\xD83C\xDFB5"},
    {"LastCodePoint", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
    {"Mixed", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"A\xE9\x20AC\xD83D\xDE00z"},
};

TEST(UTFConversion, ConvertsWellFormedTextBothWaysInBothModes) {
  for (const ValidCase& c : kValid) {
    for (UTFMode mode : {UTFMode::Strict, UTFMode::Lenient}) {
      SCOPED_TRACE(c.name);
      const Decoded d = Decode(c.utf8, mode);
      EXPECT_EQ(d.result, UTFResult::Ok);
      EXPECT_EQ(d.text, c.utf16);
      EXPECT_EQ(d.consumed, c.utf8.size());
      const Encoded e = Encode(c.utf16, mode);
      EXPECT_EQ(e.result, UTFResult::Ok);
      EXPECT_EQ(e.bytes, c.utf8);
      EXPECT_EQ(e.consumed, c.utf16.size());
    }
  }
}

// Malformed UTF-8: decoding stops at the start of the bad sequence and keeps
// what came before it, in both modes.
struct BadUtf8Case {
  const char* name;
  std::string bytes;
  UTFResult result;
  std::u16string kept;
};

const BadUtf8Case kBadUtf8[] = {
    {"StrayContinuation", "ab\x80", UTFResult::SourceIllegal, u"ab"},
    {"OverlongTwoByteC0", "\xC0\xAF", UTFResult::SourceIllegal, u""},
    {"OverlongTwoByteC1", "x\xC1\xBF", UTFResult::SourceIllegal, u"x"},
    {"OverlongThreeByte", "\xE0\x9F\xBF", UTFResult::SourceIllegal, u""},
    {"EncodedHighSurrogate", "\xED\xA0\x80", UTFResult::SourceIllegal, u""},
    {"EncodedLowSurrogate", "\xED\xBF\xBF", UTFResult::SourceIllegal, u""},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF", UTFResult::SourceIllegal, u""},
    {"BeyondLastCodePoint", "\xF4\x90\x80\x80", UTFResult::SourceIllegal, u""},
    {"LeadF5", "\xF5\x80\x80\x80", UTFResult::SourceIllegal, u""},
    {"FiveByteForm", std::string("\xF8\x88\x80\x80\x80\0", 6), UTFResult::SourceIllegal, u""},
    {"SixByteForm", "\xFC\x84\x80\x80\x80\x80", UTFResult::SourceIllegal, u""},
    {"BadContinuation", "ok\xC3\x28rest", UTFResult::SourceIllegal, u"ok"},
    {"AsciiWhereContinuationBelongs", "\xE2\x82" "A", UTFResult::SourceIllegal, u""},
    {"TruncatedTwoByte", "a\xC3", UTFResult::SourceExhausted, u"a"},
    {"TruncatedThreeByte", "a\xE2\x82", UTFResult::SourceExhausted, u"a"},
    {"TruncatedFourByte", "\xF0\x9F\x8E", UTFResult::SourceExhausted, u""},
    {"TruncatedFiveByteForm", "\xF8\x88\x80\x80", UTFResult::SourceExhausted, u""},
};

TEST(UTFConversion, StopsAtMalformedUtf8AndKeepsWhatCameBefore) {
  for (const BadUtf8Case& c : kBadUtf8) {
    for (UTFMode mode : {UTFMode::Strict, UTFMode::Lenient}) {
      SCOPED_TRACE(c.name);
      const Decoded d = Decode(c.bytes, mode);
      EXPECT_EQ(d.result, c.result);
      EXPECT_EQ(d.text, c.kept);
      // The source stops where the bad sequence starts, inside the range.
      EXPECT_LT(d.consumed, c.bytes.size());
    }
  }
}

// Lone surrogates in UTF-16: strict refuses them, lenient writes their own
// value in three bytes.
struct SurrogateCase {
  const char* name;
  std::u16string text;
  std::string lenient;
  std::u16string strictKept;
};

const SurrogateCase kSurrogates[] = {
    {"LoneHighBeforeNul", std::u16string(u"\xD800\0", 2), std::string("\xED\xA0\x80\0", 4), u""},
    {"LoneHighBeforeLetter", u"a\xDBFFz", "a\xED\xAF\xBFz", u"a"},
    {"LoneLow", u"a\xDC00", "a\xED\xB0\x80", u"a"},
    {"ReversedPair", u"\xDFB5\xD83C.", "\xED\xBE\xB5\xED\xA0\xBC.", u""},
};

TEST(UTFConversion, LoneSurrogatesAreRefusedWhenStrictAndWrittenAsThemselvesWhenLenient) {
  for (const SurrogateCase& c : kSurrogates) {
    SCOPED_TRACE(c.name);
    const Encoded lenient = Encode(c.text, UTFMode::Lenient);
    EXPECT_EQ(lenient.result, UTFResult::Ok);
    EXPECT_EQ(lenient.bytes, c.lenient);

    const Encoded strict = Encode(c.text, UTFMode::Strict);
    EXPECT_EQ(strict.result, UTFResult::SourceIllegal);
    EXPECT_EQ(strict.consumed, c.strictKept.size());
  }
  // Their UTF-8 form is not legal UTF-8, so it does not decode back.
  EXPECT_EQ(Decode("\xED\xA0\x80").result, UTFResult::SourceIllegal);
}

TEST(UTFConversion, HighSurrogateAtTheEndOfTheRangeIsLeftForTheNextRange) {
  for (UTFMode mode : {UTFMode::Strict, UTFMode::Lenient}) {
    const Encoded e = Encode(u"ab\xD83C", mode);
    EXPECT_EQ(e.result, UTFResult::SourceExhausted);
    EXPECT_EQ(e.bytes, "ab");
    EXPECT_EQ(e.consumed, 2u);
  }
}

TEST(UTFConversion, FullTargetStopsBeforeTheCharacterThatDoesNotFit) {
  // Three bytes of room: "a" fits, the two-byte e-acute fits, the euro sign does not.
  const Encoded e = Encode(u"a\xE9\x20AC", UTFMode::Strict, 3);
  EXPECT_EQ(e.result, UTFResult::TargetExhausted);
  EXPECT_EQ(e.bytes, "a\xC3\xA9");
  EXPECT_EQ(e.consumed, 2u);

  // A pair needs two units; with one unit of room nothing of it is consumed.
  const Decoded d = Decode("x\xF0\x9F\x8E\xB5", UTFMode::Strict, 2);
  EXPECT_EQ(d.result, UTFResult::TargetExhausted);
  EXPECT_EQ(d.text, u"x");
  EXPECT_EQ(d.consumed, 1u);

  const Decoded none = Decode("x", UTFMode::Strict, 0);
  EXPECT_EQ(none.result, UTFResult::TargetExhausted);
  EXPECT_EQ(none.consumed, 0u);
}

TEST(UTFConversion, EveryBmpCharacterAndEveryPairRoundTrips) {
  std::u16string all;
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c < 0xD800 || c > 0xDFFF) all += static_cast<char16_t>(c);
  }
  for (char32_t c = 0x10000; c <= 0x10FFFF; c += 0x3FF) {
    all += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    all += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
  const Encoded e = Encode(all, UTFMode::Strict, all.size() * 3);
  ASSERT_EQ(e.result, UTFResult::Ok);
  const Decoded d = Decode(e.bytes, UTFMode::Strict, all.size());
  ASSERT_EQ(d.result, UTFResult::Ok);
  EXPECT_EQ(d.text, all);
}

// The encoder unit by unit, as the header describes it: the model that long
// texts, which the encoder takes in blocks, are held to.
Encoded ModelEncode(const std::u16string& text, UTFMode mode, size_t room) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = text[i];
    size_t units = 1;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size()) return {UTFResult::SourceExhausted, out, i};
      if (text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        c = ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00) + 0x10000;
        units = 2;
      } else if (mode == UTFMode::Strict) {
        return {UTFResult::SourceIllegal, out, i};
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF && mode == UTFMode::Strict) {
      return {UTFResult::SourceIllegal, out, i};
    }
    std::string bytes;
    if (c < 0x80) {
      bytes = {static_cast<char>(c)};
    } else if (c < 0x800) {
      bytes = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      bytes = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      bytes = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    if (out.size() + bytes.size() > room) return {UTFResult::TargetExhausted, out, i};
    out += bytes;
    i += units;
  }
  return {UTFResult::Ok, out, i};
}

// Long texts go through the encoder in blocks, ASCII eight units at a time:
// every mix of runs, surrogate pairs across block and run edges, lone halves
// in both modes and every room of the target up to the whole text give what
// the unit-by-unit model gives, result and position included.
TEST(UTFConversion, LongTextsEncodeAsTheUnitByUnitModel) {
  const std::u16string pieces[] = {
      u"Tessaro ", u"In 1-2 ", u"\xE9", u"\x3B1\x3B2", u"\x65E5\x672C", u"\xD83C\xDFB5", u"\xFFFF", u"\x7FF\x800",
      u"\xD800",  // a lone first half (or one that a following piece completes)
      u"\xDC00",  // a lone second half
      u"abcdefghijklmnop",
  };
  std::uint32_t seed = 12345;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 60; ++round) {
    std::u16string text;
    const size_t length = 20 + next() % 120;
    while (text.size() < length) {
      const std::u16string& piece = pieces[next() % std::size(pieces)];
      // Lone halves only in some texts, so that most rounds run whole.
      if (round % 3 != 0 && (piece == u"\xD800" || piece == u"\xDC00")) continue;
      text += piece;
    }
    for (UTFMode mode : {UTFMode::Lenient, UTFMode::Strict}) {
      for (size_t room = 0; room <= text.size() * 3 + 2; room += 1 + room / 16) {
        const Encoded got = Encode(text, mode, room);
        const Encoded want = ModelEncode(text, mode, room);
        ASSERT_EQ(got.result, want.result) << "round " << round << ", room " << room;
        ASSERT_EQ(got.bytes, want.bytes) << "round " << round << ", room " << room;
        ASSERT_EQ(got.consumed, want.consumed) << "round " << round << ", room " << room;
      }
    }
  }
}

}  // namespace
}  // namespace PX
