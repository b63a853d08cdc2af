/*
 * Compares the selected sample conversion routines byte for byte with a reference model and with
 * literal bytes, and the peak meters with the model's magnitudes. In the model runs a destination
 * is filled with noise and copied, the model works on the copy, the routine works on the
 * destination, and the whole buffers must then agree. That way a byte that should have been left
 * alone counts as much as one that should have been written. Sample values are left-justified in
 * 32 bits, whatever the width of the format. Noise seeds are counted up from fixed starts, so each
 * case has its own.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "SampleConverters.h"
#include "SampleFormat.h"
#include "SampleModel.h"

namespace {

using model::Variant;

// Used only for failure messages; the return after the switch covers a value outside the four.
const char* Name(Variant v) {
  switch (v) {
    case Variant::Copy: return "copy";
    case Variant::Mix: return "mix";
    case Variant::CopyGain: return "copy with gain";
    case Variant::MixGain: return "mix with gain";
  }
  return "?";
}

// Left-justified values at the edges of the sample arithmetic.
constexpr uint32_t kEdgeSamples[] = {
    0x00000000, 0x00000001, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x7FFFFF80, 0x80010000,
    0x12345678, 0xABCD0000, 0x00018000, 0xFFFD0000, 0x7FFF0000, 0x00000100, 0xFFFFFF00,
};

// The fixed point has 32 fractional bits: one half is 0x80000000 and unity 0x100000000. The
// negative and extreme values check the signed 64-bit product, including what is lost at its top.
constexpr LONGLONG kGains[] = {
    0,                        // silence
    kUnityGain,               // through the gain routine all the same
    0x80000000LL,             // one half
    -kUnityGain,              // inverted
    3 * kUnityGain,           // wraps on loud samples
    0x80000001LL,             // just above one half: rounding
    1,                        // the smallest step
    -0x80000000LL,            // minus one half
    INT64_MAX,                // the product's top bits are dropped
    INT64_MIN,
};

// One channel of a converter, run over a source and destination laid out as
// interleaved frames (or packed single channels), compared byte for byte
// with the model: the channel's samples, the neighbouring channels, and the
// bytes past the end.
struct Shape {
  const char* name;
  // Counts are in samples, not bytes. The byte stride is channels times sample size, and the
  // channel gives the offset of the first sample: channel 1 of 3 in a 4-byte format starts at byte
  // 4 and steps by 12.
  ULONG srcChannels, srcChannel;  // frame width and channel of the source
  ULONG dstChannels, dstChannel;
};
constexpr Shape kShapes[] = {
    {"interleaved", 3, 1, 2, 0},
    {"packed", 1, 0, 1, 0},  // buffers end at the last sample: no read beyond it
};

// Runs one channel through both the model and the selected routine. It reports a mismatch with
// ASSERT, which leaves only this function, so the caller has to ask for fatal failures itself.
void RunConverterCase(const Shape& shape, ULONG srcCode, ULONG dstCode, Variant variant, LONGLONG gain,
                      uint32_t seed) {
  const std::size_t sb = model::Bytes(srcCode);
  const std::size_t db = model::Bytes(dstCode);
  // The 14 edge samples come first and 9 frames of plain noise follow, 23 in all.
  const std::size_t frames = std::size(kEdgeSamples) + 9;
  std::vector<uint8_t> src = model::Noise(frames * shape.srcChannels * sb, seed);
  for (std::size_t k = 0; k < std::size(kEdgeSamples); ++k) {
    uint8_t* p = &src[(k * shape.srcChannels + shape.srcChannel) * sb];
    // The last argument grows by 0x11 per frame up to 0xDD and never equals 0x40, so a tag copied
    // from the source can be told from one the routine writes itself.
    model::Write(srcCode, p, kEdgeSamples[k], static_cast<uint8_t>(0x11 * k));  // tags other than 0x40
  }
  std::vector<uint8_t> dst = model::Noise(frames * shape.dstChannels * db, seed + 1);
  // Copied before either side runs: mixing reads the old destination, and the channels beside the
  // converted one must come through unchanged.
  std::vector<uint8_t> expected = dst;

  const uint8_t* s = src.data() + shape.srcChannel * sb;
  model::Convert(variant, srcCode, s, shape.srcChannels * sb, dstCode, expected.data() + shape.dstChannel * db,
                 shape.dstChannels * db, frames, gain);

  // Exactly sized heap copies, so that a read or write past the channel's
  // last sample is caught by the address sanitizer.
  const ULONG srcStride = static_cast<ULONG>(shape.srcChannels * sb);
  const ULONG dstStride = static_cast<ULONG>(shape.dstChannels * db);
  const bool mix = variant == Variant::Mix || variant == Variant::MixGain;
  HRESULT hr = E_FAIL;
  // Only the gain variants take a gain argument. For the other two the gain given to this function
  // reaches the model and the failure message, not the routine.
  if (variant == Variant::Copy || variant == Variant::Mix) {
    const SampleConverterFn fn = SelectConverter(srcCode, dstCode, mix ? 1 : 0);
    ASSERT_NE(fn, nullptr);
    hr = fn(s, srcStride, dst.data() + shape.dstChannel * db, dstStride, static_cast<ULONG>(frames));
  } else {
    // Unity gain takes this path too, so it tests the gain routine and not the plain copy.
    const SampleGainConverterFn fn = SelectGainConverter(srcCode, dstCode, mix ? 1 : 0);
    ASSERT_NE(fn, nullptr);
    hr = fn(s, srcStride, dst.data() + shape.dstChannel * db, dstStride, static_cast<ULONG>(frames), gain);
  }
  EXPECT_EQ(hr, S_OK);
  // The whole buffer is compared, neighbouring channels included.
  ASSERT_EQ(dst, expected) << shape.name << std::hex << " 0x" << srcCode << " -> 0x" << dstCode << " "
                           << Name(variant) << " gain 0x" << gain;
}

TEST(SampleConverters, EveryPairAndVariantFollowsTheSampleModel) {
  uint32_t seed = 1;
  for (const Shape& shape : kShapes) {
    for (ULONG srcCode : model::kFormats) {
      for (ULONG dstCode : model::kFormats) {
        RunConverterCase(shape, srcCode, dstCode, Variant::Copy, kUnityGain, seed++);
        RunConverterCase(shape, srcCode, dstCode, Variant::Mix, kUnityGain, seed++);
        // Ten gains with two variants each, plus the plain copy and mix, make 22 runs for every
        // pair of formats in each shape.
        for (LONGLONG gain : kGains) {
          RunConverterCase(shape, srcCode, dstCode, Variant::CopyGain, gain, seed++);
          RunConverterCase(shape, srcCode, dstCode, Variant::MixGain, gain, seed++);
        }
        // Checked once per pair, after all its variants: they are reported together, and then the
        // test ends instead of repeating the failure for the pairs that follow.
        if (HasFatalFailure()) {
          return;
        }
      }
    }
  }
}

// The literal cases: bytes in, bytes out, through the selected converter.
struct LiteralCase {
  const char* what;
  ULONG srcCode, dstCode;
  Variant variant;
  LONGLONG gain;
  // dstBefore matters wherever old content is mixed in or a tag is kept. It must have room for as
  // many frames as src holds, since the frame count is taken from src.
  std::vector<uint8_t> src, dstBefore, dstAfter;
};

// The tag byte depends on the route. A plain copy between tagged formats carries the source's tag
// over, and a plain mix from 16-bit or 24-bit BE keeps the destination's. A plain mix from 16-bit
// LE or a tagged source writes 0x40, as do the gain variants at unity. With gain 0 a copy zeroes
// the tag and a mix leaves it.
TEST(SampleConverters, LiteralCases) {
  // Arithmetic wraps and rounds down. Mixing 0x7FFF with 0x7FFF gives 0xFFFE, stored as FE FF.
  // Half of 3 is 1.5 and becomes 1, half of -3 is -1.5 and becomes -2. Three times 0x6000 is
  // 0x12000, of which 16 bits keep 0x2000.
  const LiteralCase cases[] = {
      {"16-bit LE into tagged", SAMPLE_INT16_LE, SAMPLE_INT24_BE_TAGGED, Variant::Copy, 0,
       {0x34, 0x12, 0xCD, 0xAB, 0x01, 0x80},
       std::vector<uint8_t>(12, 0xEE),
       {0x40, 0x12, 0x34, 0x00, 0x40, 0xAB, 0xCD, 0x00, 0x40, 0x80, 0x01, 0x00}},
      {"32-bit narrowed to 16 truncates", SAMPLE_INT32_LE, SAMPLE_INT16_LE, Variant::Copy, 0,
       {0x80, 0xFF, 0xFF, 0x7F}, {0, 0}, {0xFF, 0x7F}},
      {"widening fills zeros", SAMPLE_INT16_LE, SAMPLE_INT32_LE, Variant::Copy, 0,
       {0x34, 0x12}, {9, 9, 9, 9}, {0x00, 0x00, 0x34, 0x12}},
      {"32-bit into 24-bit BE", SAMPLE_INT32_LE, SAMPLE_INT24_BE, Variant::Copy, 0,
       {0x78, 0x56, 0x34, 0x12}, {0, 0, 0}, {0x12, 0x34, 0x56}},
      {"mix wraps, no clipping", SAMPLE_INT16_LE, SAMPLE_INT16_LE, Variant::Mix, 0,
       {0xFF, 0x7F}, {0xFF, 0x7F}, {0xFE, 0xFF}},
      {"one half of 3 rounds to 1", SAMPLE_INT16_LE, SAMPLE_INT16_LE, Variant::CopyGain, 0x80000000LL,
       {0x03, 0x00}, {0x55, 0x55}, {0x01, 0x00}},
      {"one half of -3 gives -2", SAMPLE_INT16_LE, SAMPLE_INT16_LE, Variant::CopyGain, 0x80000000LL,
       {0xFD, 0xFF}, {0x55, 0x55}, {0xFE, 0xFF}},
      {"gain 3 wraps a loud sample", SAMPLE_INT16_LE, SAMPLE_INT16_LE, Variant::CopyGain, 3 * kUnityGain,
       {0x00, 0x60}, {0, 0}, {0x00, 0x20}},
      {"copy with gain 0 zeroes the tag", SAMPLE_INT16_LE, SAMPLE_INT24_BE_TAGGED2, Variant::CopyGain, 0,
       {0x34, 0x12}, {0x40, 1, 2, 3}, {0, 0, 0, 0}},
      {"mix with gain 0 changes nothing", SAMPLE_INT32_LE, SAMPLE_INT24_BE_TAGGED, Variant::MixGain, 0,
       {1, 2, 3, 4}, {0x77, 1, 2, 3}, {0x77, 1, 2, 3}},
      {"tagged to tagged copies the tag", SAMPLE_INT24_BE_TAGGED2, SAMPLE_INT24_BE_TAGGED, Variant::Copy, 0,
       {0x99, 1, 2, 3}, {0, 0, 0, 0}, {0x99, 1, 2, 3}},
      {"tagged copy with gain writes 0x40", SAMPLE_INT24_BE_TAGGED, SAMPLE_INT24_BE_TAGGED, Variant::CopyGain,
       kUnityGain, {0x99, 1, 2, 3}, {0, 0, 0, 0}, {0x40, 1, 2, 3}},
      {"mix from 16-bit BE keeps the tag", SAMPLE_INT16_BE, SAMPLE_INT24_BE_TAGGED, Variant::Mix, 0,
       {0x00, 0x01}, {0x77, 0x10, 0x00, 0x00}, {0x77, 0x10, 0x01, 0x00}},
      {"mix from 24-bit BE keeps the tag", SAMPLE_INT24_BE, SAMPLE_INT24_BE_TAGGED2, Variant::Mix, 0,
       {0x00, 0x00, 0x01}, {0x77, 0x10, 0x00, 0x00}, {0x77, 0x10, 0x00, 0x01}},
      {"mix from 16-bit LE writes 0x40", SAMPLE_INT16_LE, SAMPLE_INT24_BE_TAGGED, Variant::Mix, 0,
       {0x01, 0x00}, {0x77, 0x10, 0x00, 0x00}, {0x40, 0x10, 0x01, 0x00}},
      {"mix from tagged writes 0x40", SAMPLE_INT24_BE_TAGGED, SAMPLE_INT24_BE_TAGGED, Variant::Mix, 0,
       {0x99, 0x00, 0x00, 0x01}, {0x77, 0x10, 0x00, 0x00}, {0x40, 0x10, 0x00, 0x01}},
      {"mix with gain from 16-bit BE writes 0x40", SAMPLE_INT16_BE, SAMPLE_INT24_BE_TAGGED, Variant::MixGain,
       kUnityGain, {0x00, 0x01}, {0x77, 0x10, 0x00, 0x00}, {0x40, 0x10, 0x01, 0x00}},
  };
  for (const LiteralCase& c : cases) {
    std::vector<uint8_t> dst = c.dstBefore;
    const ULONG sb = static_cast<ULONG>(model::Bytes(c.srcCode));
    const ULONG db = static_cast<ULONG>(model::Bytes(c.dstCode));
    // Buffers are packed single channels, so the sample size is also the stride. The first case
    // has 6 bytes of 2 each, three frames; the others have one.
    const ULONG frames = static_cast<ULONG>(c.src.size() / sb);
    const bool mix = c.variant == Variant::Mix || c.variant == Variant::MixGain;
    if (c.variant == Variant::Copy || c.variant == Variant::Mix) {
      SelectConverter(c.srcCode, c.dstCode, mix)(c.src.data(), sb, dst.data(), db, frames);
    } else {
      SelectGainConverter(c.srcCode, c.dstCode, mix)(c.src.data(), sb, dst.data(), db, frames, c.gain);
    }
    EXPECT_EQ(dst, c.dstAfter) << c.what;
  }
}

TEST(SampleConverters, SelectionRefusesCodesOutsideTheSeven) {
  const ULONG bad[] = {0, 0x80000000, 0x80000004 & ~3u, 0x00000003, 0xC0000000, 0xC1000001, 0xFFFFFFFF, 0x40000003};
  for (ULONG code : bad) {
    // Each bad code is tried as source and as destination beside a valid partner, with and without
    // mixing, so neither side may rely on the other's check.
    for (ULONG mix : {0u, 1u}) {
      EXPECT_EQ(SelectConverter(code, SAMPLE_INT32_LE, mix), nullptr) << std::hex << code;
      EXPECT_EQ(SelectConverter(SAMPLE_INT32_LE, code, mix), nullptr) << std::hex << code;
      EXPECT_EQ(SelectGainConverter(code, SAMPLE_INT16_LE, mix), nullptr) << std::hex << code;
      EXPECT_EQ(SelectGainConverter(SAMPLE_INT16_LE, code, mix), nullptr) << std::hex << code;
    }
    EXPECT_EQ(SelectPeakMeter(code), nullptr) << std::hex << code;
  }
  for (ULONG a : model::kFormats) {
    EXPECT_NE(SelectPeakMeter(a), nullptr);
    for (ULONG b : model::kFormats) {
      // Copy and mix must be different routines for every pair. This also rules out that both are
      // null.
      EXPECT_NE(SelectConverter(a, b, 0), SelectConverter(a, b, 1));
      EXPECT_NE(SelectGainConverter(a, b, 0), nullptr);
    }
  }
}

// Comparing the function pointers shows that the two codes cannot differ in behaviour on these
// routes, without converting a sample.
TEST(SampleConverters, TheTwoTaggedCodesSelectTheSameRoutines) {
  for (ULONG other : model::kFormats) {
    for (ULONG mix : {0u, 1u}) {
      EXPECT_EQ(SelectConverter(SAMPLE_INT24_BE_TAGGED, other, mix), SelectConverter(SAMPLE_INT24_BE_TAGGED2, other, mix));
      EXPECT_EQ(SelectConverter(other, SAMPLE_INT24_BE_TAGGED, mix), SelectConverter(other, SAMPLE_INT24_BE_TAGGED2, mix));
      EXPECT_EQ(SelectGainConverter(other, SAMPLE_INT24_BE_TAGGED, mix),
                SelectGainConverter(other, SAMPLE_INT24_BE_TAGGED2, mix));
    }
  }
}

// The frame converters give the bytes of the copy converter, channel by
// channel, at every level of instructions and around their steps of 4, 8
// and 16 frames. Buffers are exactly sized: nothing is read or written
// beyond them.
TEST(SampleConverters, FrameConvertersMatchTheModelAtEverySimdLevel) {
  // Counts sit just below, at and above multiples of the step sizes, so both the wide steps and
  // the leftover frames get work. 46 is 2 x 16 + 8 + 4 + 2 and so leaves a remainder after each
  // step size.
  const ULONG frameCounts[] = {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 32, 33, 46};
  uint32_t seed = 40;
  // Both levels are held to the same expected bytes, so the choice of instructions may affect
  // speed but not results.
  for (SimdLevel level : {SimdLevel::Best, SimdLevel::Baseline}) {
    for (ULONG channels : {4u, 6u}) {
      for (ULONG client : {SAMPLE_INT16_LE, SAMPLE_INT32_LE}) {
        const DeinterleaveFn deinterleave = SelectDeinterleaver(SAMPLE_INT32_LE, client, channels, level);
        const InterleaveFn interleave = SelectInterleaver(client, SAMPLE_INT32_LE, channels, level);
        ASSERT_NE(deinterleave, nullptr);
        ASSERT_NE(interleave, nullptr);
        const std::size_t cb = model::Bytes(client);
        for (ULONG frames : frameCounts) {
          // Capture: interleaved 32-bit frames to one buffer per channel.
          const std::vector<uint8_t> frameData = model::Noise(frames * channels * 4, seed++);
          std::vector<std::vector<uint8_t>> planes, expectedPlanes;
          std::vector<void*> planePointers;
          for (ULONG c = 0; c < channels; ++c) {
            planes.push_back(model::Noise(frames * cb, seed++));
            // The expected plane starts from the same noise, so a sample that the routine skips
            // keeps its noise and shows up as a difference.
            expectedPlanes.push_back(planes.back());
            // The model has no frame routine here: each channel is converted alone, starting at
            // byte c * 4 and stepping over whole frames. With 6 channels the step is 24 bytes.
            model::Convert(Variant::Copy, SAMPLE_INT32_LE, &frameData[c * 4], channels * 4, client,
                           expectedPlanes.back().data(), cb, frames, 0);
          }
          for (auto& p : planes) planePointers.push_back(p.data());
          deinterleave(frameData.data(), planePointers.data(), frames);
          EXPECT_EQ(planes, expectedPlanes) << "deinterleave " << channels << " ch to " << std::hex << client
                                            << std::dec << ", " << frames << " frames, level "
                                            << static_cast<int>(level);

          // Playback: one buffer per channel to interleaved 32-bit frames.
          std::vector<uint8_t> out = model::Noise(frames * channels * 4, seed++);
          std::vector<uint8_t> expected = out;
          std::vector<const void*> sources;
          for (ULONG c = 0; c < channels; ++c) {
            model::Convert(Variant::Copy, client, expectedPlanes[c].data(), cb, SAMPLE_INT32_LE, &expected[c * 4],
                           channels * 4, frames, 0);
            // Playback is fed from the model's planes, not from those just written, so a fault in
            // deinterleaving can't upset the interleaving check.
            sources.push_back(expectedPlanes[c].data());
          }
          interleave(sources.data(), out.data(), frames);
          EXPECT_EQ(out, expected) << "interleave " << channels << " ch from " << std::hex << client << std::dec
                                   << ", " << frames << " frames, level " << static_cast<int>(level);
        }
      }
    }
  }
  // The refusals cover a 24-bit client format, a 16-bit device format and a channel count of 5.
  // The level is left to its default.
  EXPECT_EQ(SelectDeinterleaver(SAMPLE_INT32_LE, SAMPLE_INT24_LE, 6), nullptr);
  EXPECT_EQ(SelectDeinterleaver(SAMPLE_INT16_LE, SAMPLE_INT16_LE, 6), nullptr);
  EXPECT_EQ(SelectInterleaver(SAMPLE_INT32_LE, SAMPLE_INT32_LE, 5), nullptr);
}

// Peak meters over every layout: the magnitude rule and growth only.
TEST(SampleConverters, PeakMetersKeepTheLargestMagnitude) {
  for (ULONG code : model::kFormats) {
    const std::size_t b = model::Bytes(code);
    // A peak already held must survive quieter samples, so the meter is started from zero, from a
    // middle value and from 0x7FFFFFFF.
    for (uint32_t start : {0u, 0x50000000u, 0x7FFFFFFFu}) {
      std::vector<uint8_t> buf(std::size(kEdgeSamples) * 2 * b);
      uint32_t expected = start;
      for (std::size_t k = 0; k < std::size(kEdgeSamples); ++k) {
        model::Write(code, &buf[k * 2 * b], kEdgeSamples[k], 0xFF);
        model::Write(code, &buf[(k * 2 + 1) * b], 0x7FFFFFFF, 0xFF);  // the other channel: loud
        // The magnitude is taken from the sample as read back, not from the edge value, so the low
        // bits that a narrower format cannot hold are missing from the expectation too.
        const uint32_t m = model::Magnitude(model::Read(code, &buf[k * 2 * b]));
        expected = m > expected ? m : expected;
      }
      // peak is input and output at once: it brings the earlier maximum in, and the meter may only
      // raise it.
      ULONG peak = start;
      // The stride of two samples makes the meter look at the first channel of each pair.
      SelectPeakMeter(code)(buf.data(), static_cast<ULONG>(2 * b), static_cast<ULONG>(std::size(kEdgeSamples)), &peak);
      EXPECT_EQ(peak, expected) << std::hex << code << " from " << start;
    }
  }
}

}  // namespace
