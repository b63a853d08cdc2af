/*
 * Converts samples between formats by way of one left-justified 32-bit value. Read and Write share
 * a table of byte positions, ConvertOne places the mixing or gain between them, and Convert
 * repeats that along two strides. Sums wrap modulo 2^32 and narrower destinations drop the low
 * bits, without saturation.
 */
#include "SampleModel.h"

#include <cstring>

#include "SampleFormat.h"

namespace model {

const ULONG kFormats[7] = {SAMPLE_INT16_LE, SAMPLE_INT24_LE, SAMPLE_INT32_LE,        SAMPLE_INT16_BE,
                           SAMPLE_INT24_BE, SAMPLE_INT24_BE_TAGGED, SAMPLE_INT24_BE_TAGGED2};

bool IsTagged(ULONG code) { return code == SAMPLE_INT24_BE_TAGGED || code == SAMPLE_INT24_BE_TAGGED2; }

std::size_t Bytes(ULONG code) {
  switch (code) {
    case SAMPLE_INT16_LE:
    case SAMPLE_INT16_BE: return 2;
    case SAMPLE_INT24_LE:
    case SAMPLE_INT24_BE: return 3;
    default: return 4;
  }
}

namespace {
// Significant bytes of a sample, most significant first, as offsets in memory.
struct Order {
  int count;
  int at[4];
};
Order OrderOf(ULONG code) {
  switch (code) {
    case SAMPLE_INT16_LE: return {2, {1, 0}};
    case SAMPLE_INT24_LE: return {3, {2, 1, 0}};
    case SAMPLE_INT32_LE: return {4, {3, 2, 1, 0}};
    case SAMPLE_INT16_BE: return {2, {0, 1}};
    case SAMPLE_INT24_BE: return {3, {0, 1, 2}};
    default: return {3, {1, 2, 3}};  // tagged: byte 0 is the tag
  }
}
}  // namespace

uint32_t Read(ULONG code, const uint8_t* p) {
  const Order o = OrderOf(code);
  uint32_t v = 0;
  for (int i = 0; i < o.count; ++i) {
    // The most significant byte goes to the top whatever the width: the 16-bit little-endian bytes
    // 34 12 (hex) read as 0x12340000.
    v |= static_cast<uint32_t>(p[o.at[i]]) << (24 - 8 * i);
  }
  return v;
}

void Write(ULONG code, uint8_t* p, uint32_t v, uint8_t tag) {
  const Order o = OrderOf(code);
  for (int i = 0; i < o.count; ++i) {
    p[o.at[i]] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  if (IsTagged(code)) {
    p[0] = tag;
  }
}

uint32_t ApplyGain(uint32_t x, int64_t gain) {
  const __int128 product = static_cast<__int128>(static_cast<int32_t>(x)) * gain;
  // Adding half of 2^32 before the shift rounds halves up on both sides of zero: with gain 2^31, x
  // = 1 gives 1 and x = -1 gives 0.
  const __int128 rounded = (product + (static_cast<__int128>(1) << 31)) >> 32;  // floor, arithmetic
  return static_cast<uint32_t>(static_cast<unsigned __int128>(rounded));
}

void ConvertOne(Variant variant, ULONG srcCode, const uint8_t* src, ULONG dstCode, uint8_t* dst, int64_t gain) {
  const uint32_t x = Read(srcCode, src);
  switch (variant) {
    case Variant::Copy:
      // Between two tagged formats all four bytes go across, so the source's tag survives.
      if (IsTagged(srcCode) && IsTagged(dstCode)) {
        std::memcpy(dst, src, 4);
      } else {
        Write(dstCode, dst, x, 0x40);
      }
      break;
    case Variant::Mix: {
      // These two sources leave the destination's tag as it was; the others set it to 0x40. For an
      // untagged destination Write ignores the value.
      const bool keepTag = srcCode == SAMPLE_INT16_BE || srcCode == SAMPLE_INT24_BE;
      Write(dstCode, dst, Read(dstCode, dst) + x, keepTag ? dst[0] : 0x40);
      break;
    }
    case Variant::CopyGain:
      // Zero gain clears the tag byte too, which Write would have set to 0x40.
      if (gain == 0) {
        std::memset(dst, 0, Bytes(dstCode));
      } else {
        Write(dstCode, dst, ApplyGain(x, gain), 0x40);
      }
      break;
    case Variant::MixGain:
      // With zero gain the destination stays untouched, tag included.
      if (gain != 0) {
        Write(dstCode, dst, Read(dstCode, dst) + ApplyGain(x, gain), 0x40);
      }
      break;
  }
}

void Convert(Variant variant, ULONG srcCode, const uint8_t* src, std::size_t srcStride, ULONG dstCode, uint8_t* dst,
             std::size_t dstStride, std::size_t frames, int64_t gain) {
  for (std::size_t k = 0; k < frames; ++k) {
    ConvertOne(variant, srcCode, src + k * srcStride, dstCode, dst + k * dstStride, gain);
  }
}

uint32_t Magnitude(uint32_t v) { return (v >> 31) != 0 ? ~v : v; }

std::vector<uint8_t> Noise(std::size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  // A xorshift state of zero would stay zero, so the + 1 makes seed 0 start from 1.
  uint32_t state = seed * 2654435761u + 1;
  for (auto& b : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<uint8_t>(state >> 24);
  }
  return out;
}

}  // namespace model
