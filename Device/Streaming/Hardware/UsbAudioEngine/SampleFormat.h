// Sample format codes of the USB audio engine.
//
// A code is an unsigned 32-bit value: bits 0-1 hold the bytes per sample minus
// one, bit 31 is set in every code, bit 30 marks big-endian byte order and bit
// 24 marks the second tagged code. Every sample is a signed two's-complement
// integer; there is no floating-point format.
//
// Clients' buffers always carry a little-endian code (0x80000000 plus bytes per
// sample minus one); the device side takes its code from the
// StreamConfiguration (SAMPLE_INT32_LE for this product, both directions).
#pragma once

#include "WinTypes.h"

constexpr ULONG SAMPLE_INT16_LE = 0x80000001;  // 2 bytes, little-endian
constexpr ULONG SAMPLE_INT24_LE = 0x80000002;  // 3 bytes packed, low byte first
constexpr ULONG SAMPLE_INT32_LE = 0x80000003;  // 4 bytes, little-endian
constexpr ULONG SAMPLE_INT16_BE = 0xC0000001;  // 2 bytes, big-endian
constexpr ULONG SAMPLE_INT24_BE = 0xC0000002;  // 3 bytes packed, high byte first
// Four bytes: byte 0 a tag (written as 0x40, ignored when read), bytes 1-3 a
// 24-bit big-endian sample. The converters and meters treat the two tagged
// codes alike; only the ring buffers tell them apart.
constexpr ULONG SAMPLE_INT24_BE_TAGGED = 0xC0000003;
constexpr ULONG SAMPLE_INT24_BE_TAGGED2 = 0xC1000003;

// The tag byte that the converters write in front of a tagged sample.
constexpr BYTE kSampleTagByte = 0x40;

// True for the seven codes above, and only for them.
constexpr bool IsValidSampleFormat(ULONG code) {
  switch (code) {
    case SAMPLE_INT16_LE:
    case SAMPLE_INT24_LE:
    case SAMPLE_INT32_LE:
    case SAMPLE_INT16_BE:
    case SAMPLE_INT24_BE:
    case SAMPLE_INT24_BE_TAGGED:
    case SAMPLE_INT24_BE_TAGGED2:
      return true;
    default:
      return false;
  }
}

// Bytes one sample of the code occupies (1 to 4, from bits 0-1).
constexpr ULONG SampleFormatBytes(ULONG code) { return (code & 3u) + 1u; }

// The little-endian code that a client buffer with this many bytes per sample
// carries (2, 3 or 4).
constexpr ULONG ClientSampleFormat(ULONG bytesPerSample) { return 0x80000000u + (bytesPerSample - 1u); }
