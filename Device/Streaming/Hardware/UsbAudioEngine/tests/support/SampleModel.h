// A plain, slow model of the sample arithmetic, written byte by byte from the
// format table, against which the converters and loops are checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "WinTypes.h"

namespace model {

enum class Variant { Copy, Mix, CopyGain, MixGain };

// The seven format codes, in table order.
extern const ULONG kFormats[7];

bool IsTagged(ULONG code);
std::size_t Bytes(ULONG code);

// The sample at p as a left-justified 32-bit value; the tag byte is ignored.
uint32_t Read(ULONG code, const uint8_t* p);
// Writes the top bits of v; a tagged sample gets `tag` in front.
void Write(ULONG code, uint8_t* p, uint32_t v, uint8_t tag);

// round(x * g / 2^32), halves up, as 32-bit two's complement, from the exact
// 128-bit product.
uint32_t ApplyGain(uint32_t x, int64_t gain);

// One sample of a converter of the given variant.
void ConvertOne(Variant variant, ULONG srcCode, const uint8_t* src, ULONG dstCode, uint8_t* dst, int64_t gain);

// A strided channel of `frames` samples.
void Convert(Variant variant, ULONG srcCode, const uint8_t* src, std::size_t srcStride, ULONG dstCode, uint8_t* dst,
             std::size_t dstStride, std::size_t frames, int64_t gain);

// Peak magnitude of a left-justified value: -1 gives 0, INT32_MIN 0x7FFFFFFF.
uint32_t Magnitude(uint32_t v);

// Deterministic bytes for buffers.
std::vector<uint8_t> Noise(std::size_t bytes, uint32_t seed);

}  // namespace model
