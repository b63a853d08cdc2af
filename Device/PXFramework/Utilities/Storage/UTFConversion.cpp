#include "Utilities/Storage/UTFConversion.h"

#include <cstdint>

namespace PX {
namespace {

constexpr char32_t kHighFirst = 0xD800;
constexpr char32_t kHighLast = 0xDBFF;
constexpr char32_t kLowFirst = 0xDC00;
constexpr char32_t kLowLast = 0xDFFF;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

// Continuation bytes that a lead byte announces. Leads F8..FF announce the five- and six-byte forms, which are never legal
// but still tell how far the sequence reaches.
constexpr int TrailingCount(std::uint8_t lead) {
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// What the bits of a sequence of n bytes add up to beyond the code point:
// the lead's marker bits and the 0x80 of every continuation byte.
constexpr char32_t kSequenceOffset[6] = {0x00000000, 0x00003080, 0x000E2080,
                                         0x03C82080, 0xFA082080, 0x82082080};

constexpr std::uint8_t kLeadMarker[5] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};  // by length

// The sequence [s, s + length) is well-formed UTF-8 for one code point.
bool IsLegalSequence(const std::uint8_t* s, int length) {
  if (length < 1 || length > 4) return false;
  for (int i = 1; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return false;
  }
  const std::uint8_t lead = s[0];
  if (length > 1) {
    const std::uint8_t second = s[1];
    switch (lead) {
      case 0xE0: if (second < 0xA0) return false; break;  // overlong three-byte form
      case 0xED: if (second > 0x9F) return false; break;  // encoded surrogate
      case 0xF0: if (second < 0x90) return false; break;  // overlong four-byte form
      case 0xF4: if (second > 0x8F) return false; break;  // beyond U+10FFFF
      default: break;
    }
  }
  if (lead >= 0x80 && lead < 0xC2) return false;  // stray continuation or overlong two-byte form
  return lead <= 0xF4;
}

}  // namespace

UTFResult ConvertUTF16toUTF8(const char16_t** sourceStart, const char16_t* sourceEnd,
                             char** targetStart, char* targetEnd, UTFMode mode) {
  UTFResult result = UTFResult::Ok;
  const char16_t* source = *sourceStart;
  char* target = *targetStart;
  while (source < sourceEnd) {
    if (*source < 0x80) {
      // Plain ASCII, the common case: one unit, one byte.
      if (target >= targetEnd) {
        result = UTFResult::TargetExhausted;
        break;
      }
      *target++ = static_cast<char>(*source++);
      continue;
    }
    const char16_t* const unitStart = source;
    char32_t ch = *source++;
    if (ch >= kHighFirst && ch <= kHighLast) {
      if (source == sourceEnd) {
        source = unitStart;  // the low half may follow in the caller's next range
        result = UTFResult::SourceExhausted;
        break;
      }
      const char32_t low = *source;
      if (low >= kLowFirst && low <= kLowLast) {
        ch = ((ch - kHighFirst) << 10) + (low - kLowFirst) + 0x10000;
        ++source;
      } else if (mode == UTFMode::Strict) {
        source = unitStart;
        result = UTFResult::SourceIllegal;
        break;
      }
    } else if (ch >= kLowFirst && ch <= kLowLast && mode == UTFMode::Strict) {
      source = unitStart;
      result = UTFResult::SourceIllegal;
      break;
    }

    const int length = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    if (targetEnd - target < length) {
      source = unitStart;
      result = UTFResult::TargetExhausted;
      break;
    }
    // Continuation bytes from the last to the first, six bits each.
    for (int i = length - 1; i > 0; --i) {
      target[i] = static_cast<char>(0x80 | (ch & 0x3F));
      ch >>= 6;
    }
    target[0] = static_cast<char>(kLeadMarker[length] | ch);
    target += length;
  }
  *sourceStart = source;
  *targetStart = target;
  return result;
}

UTFResult ConvertUTF8toUTF16(const char** sourceStart, const char* sourceEnd,
                             char16_t** targetStart, char16_t* targetEnd, UTFMode mode) {
  UTFResult result = UTFResult::Ok;
  const auto* source = reinterpret_cast<const std::uint8_t*>(*sourceStart);
  const auto* const end = reinterpret_cast<const std::uint8_t*>(sourceEnd);
  char16_t* target = *targetStart;
  while (source < end) {
    if (*source < 0x80) {
      // Plain ASCII, the common case: one byte, one unit.
      if (target >= targetEnd) {
        result = UTFResult::TargetExhausted;
        break;
      }
      *target++ = *source++;
      continue;
    }
    const int trailing = TrailingCount(*source);
    if (end - source <= trailing) {
      result = UTFResult::SourceExhausted;
      break;
    }
    if (!IsLegalSequence(source, trailing + 1)) {
      result = UTFResult::SourceIllegal;
      break;
    }
    char32_t ch = 0;
    for (int i = 0; i <= trailing; ++i) {
      ch = (ch << 6) + source[i];
    }
    ch -= kSequenceOffset[trailing];

    if (target >= targetEnd) {
      result = UTFResult::TargetExhausted;
      break;
    }
    if (ch <= 0xFFFF) {
      if (ch >= kHighFirst && ch <= kLowLast) {
        if (mode == UTFMode::Strict) {
          result = UTFResult::SourceIllegal;
          break;
        }
        ch = kReplacement;
      }
      *target++ = static_cast<char16_t>(ch);
    } else if (ch > kMaxCodePoint) {
      if (mode == UTFMode::Strict) {
        result = UTFResult::SourceIllegal;
        break;
      }
      *target++ = static_cast<char16_t>(kReplacement);
    } else {
      if (targetEnd - target < 2) {
        result = UTFResult::TargetExhausted;
        break;
      }
      ch -= 0x10000;
      *target++ = static_cast<char16_t>(kHighFirst + (ch >> 10));
      *target++ = static_cast<char16_t>(kLowFirst + (ch & 0x3FF));
    }
    source += trailing + 1;
  }
  *sourceStart = reinterpret_cast<const char*>(source);
  *targetStart = target;
  return result;
}

}  // namespace PX
