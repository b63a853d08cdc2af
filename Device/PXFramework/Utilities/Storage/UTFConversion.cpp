#include "Utilities/Storage/UTFConversion.h"

#include <bit>

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(std::endian::native == std::endian::little, "the encoder stores a character's bytes as one word");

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

// Unit by unit, with every check: the end of the target, surrogates that
// stand alone or end the range.
UTFResult EncodeCarefully(const char16_t** sourceStart, const char16_t* sourceEnd, char** targetStart,
                          char* targetEnd, UTFMode mode) {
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

// Eight units of ASCII at p, as their eight bytes at out; false (nothing
// written) when any of them is not ASCII.
inline bool EncodeEightAscii(const char16_t* p, char* out) {
#if defined(__SSE2__)
  const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_and_si128(units, _mm_set1_epi16(static_cast<short>(0xFF80)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(units, units));
  return true;
#else
  std::uint64_t a;
  std::uint64_t b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 4, 8);
  if (((a | b) & 0xFF80FF80FF80FF80ull) != 0) return false;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(p[i]);
  return true;
#endif
}

}  // namespace

UTFResult ConvertUTF16toUTF8(const char16_t** sourceStart, const char16_t* sourceEnd,
                             char** targetStart, char* targetEnd, UTFMode mode) {
  const char16_t* source = *sourceStart;
  char* target = *targetStart;
  // While the target has room for three bytes a unit and one more, no unit
  // needs a check of the room: a unit of the basic plane takes three bytes at
  // most, and a surrogate pair four (one four-byte store) for its two units.
  // Within such a block ASCII goes eight units at a time; where eight are not
  // all ASCII, the next eight go unit by unit. A surrogate that stands alone,
  // and the last units before the target's end, go to the careful loop.
  for (;;) {
    const std::size_t units = static_cast<std::size_t>(sourceEnd - source);
    const std::size_t spare = static_cast<std::size_t>(targetEnd - target);
    const std::size_t room = spare > 0 ? (spare - 1) / 3 : 0;
    const std::size_t block = units < room ? units : room;
    if (block < 16) break;
    const char16_t* const blockEnd = source + block;
    bool alone = false;
    while (source < blockEnd && !alone) {
      if (blockEnd - source >= 8 && EncodeEightAscii(source, target)) {
        source += 8;
        target += 8;
        continue;
      }
      const char16_t* const stop = blockEnd - source > 8 ? source + 8 : blockEnd;
      while (source < stop) {
        const std::uint32_t c = *source;
        if (c < 0x80) {
          *target++ = static_cast<char>(c);
          ++source;
        } else if (c < 0x800) {
          target[0] = static_cast<char>(0xC0 | (c >> 6));
          target[1] = static_cast<char>(0x80 | (c & 0x3F));
          target += 2;
          ++source;
        } else if ((c & 0xF800) != 0xD800) {
          target[0] = static_cast<char>(0xE0 | (c >> 12));
          target[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          target[2] = static_cast<char>(0x80 | (c & 0x3F));
          target += 3;
          ++source;
        } else if (c <= kHighLast && blockEnd - source < 2) {
          break;  // a first half that ends the block: the next block starts with it
        } else if (c <= kHighLast && source[1] >= kLowFirst && source[1] <= kLowLast) {
          const std::uint32_t ch = ((c - kHighFirst) << 10) + (source[1] - kLowFirst) + 0x10000;
          const std::uint32_t bytes = (0xF0 | (ch >> 18)) | ((0x80 | ((ch >> 12) & 0x3F)) << 8) |
                                      ((0x80 | ((ch >> 6) & 0x3F)) << 16) | ((0x80 | (ch & 0x3F)) << 24);
          std::memcpy(target, &bytes, 4);
          target += 4;
          source += 2;
        } else {
          alone = true;
          break;
        }
      }
      if (source < stop && !alone) break;  // the first half at the block's end
    }
    if (alone) break;
  }
  *sourceStart = source;
  *targetStart = target;
  return EncodeCarefully(sourceStart, sourceEnd, targetStart, targetEnd, mode);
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
