// The sample converters: small loops that copy or mix one channel from one
// sample format into another, with or without a gain.
//
// Every converter follows one sample model. A source sample is read as a
// signed 32-bit value with the sample's bits at the top (left-justified):
// 16-bit samples shifted left by 16, 24-bit samples (packed or tagged) by 8,
// 32-bit samples as they are. The destination is written as the top 16, 24 or
// 32 bits of such a value, in its own byte order. Narrowing therefore
// truncates towards minus infinity and widening fills the new low bits with
// zeros.
//
//   copy            destination = source value
//   mix             destination = destination value + source value, in 32-bit
//                   two's complement: a sum beyond full scale wraps around,
//                   nothing clips (narrower destinations wrap at their width)
//   copy/mix with gain
//                   the source value x times the gain g (signed 64-bit, 32
//                   fractional bits: 0x100000000 is unity), keeping the low 64
//                   bits p of the product; the value is (p >> 32) + bit 31 of p
//                   (rounded to nearest, halves up, wrapping on overflow), then
//                   copied or mixed as above. A gain of 0 makes the copy write
//                   all-zero samples (tag byte included) and the mix do nothing.
//
// Tag byte of a SAMPLE_INT24_BE_TAGGED(2) destination: 0x40, except that a
// copy without gain from a tagged source copies the four bytes as they are,
// a mix without gain from SAMPLE_INT16_BE or SAMPLE_INT24_BE leaves the tag as
// it was, and a copy with gain 0 writes 0.
//
// A converter processes `frames` samples of one channel, advancing each
// pointer by its stride (bytes) after every sample, and returns S_OK. Reads
// never touch a byte beyond the last sample of the channel. Callers: the
// mixing loops (MixingLoops.h), the ring buffers and the stream router, at
// DISPATCH_LEVEL; a converter takes no lock and allocates nothing.
#pragma once

#include "HResult.h"
#include "WinTypes.h"

// Unity gain: gains are signed 64-bit fixed point with 32 fractional bits
// (0x80000000 is one half, 0 silence, negative values invert).
constexpr LONGLONG kUnityGain = 0x100000000LL;

// A left-justified sample (two's complement in an unsigned word) times a
// gain: the low 64 bits p of the product, then (p >> 32) + bit 31 of p,
// wrapped to 32 bits. Done on unsigned words, as the product of a loud sample
// and a large gain overflows, which the model wants to wrap.
inline ULONG ScaleSample(ULONG sample, LONGLONG gain) {
  const ULONG64 wide = static_cast<ULONG64>(static_cast<LONGLONG>(static_cast<LONG>(sample)));
  const ULONG64 p = wide * static_cast<ULONG64>(gain);
  return static_cast<ULONG>(p >> 32) + static_cast<ULONG>((p >> 31) & 1u);
}

using SampleConverterFn = HRESULT (*)(const void* src, ULONG srcStride, void* dst, ULONG dstStride, ULONG frames);
using SampleGainConverterFn = HRESULT (*)(const void* src, ULONG srcStride, void* dst, ULONG dstStride, ULONG frames,
                                          LONGLONG gain);

// The copy converter (mix 0) or the mix converter (mix not 0) from `srcFormat`
// to `dstFormat`; nullptr when either code is not one of the seven.
SampleConverterFn SelectConverter(ULONG srcFormat, ULONG dstFormat, ULONG mix);

// The copy-with-gain or mix-with-gain converter of the pair; nullptr when
// either code is not one of the seven.
SampleGainConverterFn SelectGainConverter(ULONG srcFormat, ULONG dstFormat, ULONG mix);

// A peak meter: for each of `frames` samples (stride in bytes) it takes the
// left-justified value v, its magnitude m (v when v is not negative, else the
// bitwise complement of v: -1 gives 0, the most negative value 0x7FFFFFFF),
// and stores m in *peak when it is greater as an unsigned number. A peak only
// grows until its owner clears it.
using PeakMeterFn = void (*)(const void* src, ULONG srcStride, ULONG frames, ULONG* peak);

// The meter of the format's layout; nullptr for a code outside the seven.
PeakMeterFn SelectPeakMeter(ULONG format);

// Frame meter: the peak meter over whole frames of `channels` samples, the
// peak of channel c in peaks[c], all channels of a frame at once. The same
// peaks as the meter run channel by channel; it exists for SAMPLE_INT32_LE
// frames of 1 to 8 channels (nullptr otherwise).
using FrameMeterFn = void (*)(const void* src, ULONG frames, ULONG* peaks);
FrameMeterFn SelectFrameMeter(ULONG format, ULONG channels);

// Frame converters: the capture and playback paths' whole-frame copies
// between one interleaved buffer of `channels` channels and one buffer per
// channel, all channels of a frame at once. They give exactly the bytes of
// the copy converter run channel by channel, only faster; they exist for
// the device's SAMPLE_INT32_LE frames and the clients' 16- and 32-bit
// little-endian samples, at the channel counts the device uses (4 and 6).
//
// Deinterleaver: frame k of `src` to sample k of planes[c], c < channels.
// Interleaver:   sample k of planes[c] to channel c of frame k of `dst`.
using DeinterleaveFn = void (*)(const void* src, void* const* planes, ULONG frames);
using InterleaveFn = void (*)(const void* const* planes, void* dst, ULONG frames);

// Frame mixer: the device's 32-bit matrix mixes, all terms of a frame at
// once. Adds source channel i of every frame (i < the source channel count)
// into destination channel j (j < 4) with the gain rows[i][firstColumn + j],
// giving exactly the bytes of the mix converters run pair by pair (sums
// modulo 2^32 do not depend on their order). Strides in bytes; the pointers
// are at each frame's first channel of the segments.
using FrameMixFn = void (*)(ULONG frames, const LONGLONG* const* rows, ULONG firstColumn, const void* src,
                            ULONG srcStride, void* dst, ULONG dstStride);

// nullptr when there is no frame mixer for the formats and channel counts
// (SAMPLE_INT32_LE both sides, 1 to 8 sources, 4 destinations, AVX2).
FrameMixFn SelectFrameMixer(ULONG srcFormat, ULONG dstFormat, ULONG srcChannels, ULONG dstChannels);

// Which instructions the frame converters may use: the best that the
// processor has, or the x86-64 baseline (SSE2) only.
enum class SimdLevel { Best, Baseline };

// nullptr when there is no frame converter for the pair and channel count.
DeinterleaveFn SelectDeinterleaver(ULONG srcFormat, ULONG dstFormat, ULONG channels,
                                   SimdLevel level = SimdLevel::Best);
InterleaveFn SelectInterleaver(ULONG srcFormat, ULONG dstFormat, ULONG channels, SimdLevel level = SimdLevel::Best);
