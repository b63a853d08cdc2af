/*
 * Exercises the functions that copy, mix and meter runs of interleaved channels, and the search
 * that pairs channel runs between two layouts. The conversion tests fill source and destination
 * with seeded noise, apply the model to a copy of the destination one channel at a time, run the
 * real function, then compare whole buffers. A stray write to a neighbouring channel or to an
 * earlier frame therefore fails just as a wrong sample does. The refusal tests use the same
 * before-and-after comparison to show that nothing was written. Seeds and buffers are local to
 * each test, so the tests depend on no order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "MixingLoops.h"
#include "SampleConverters.h"
#include "SampleFormat.h"
#include "SampleModel.h"

namespace {

using model::Variant;
using Bytes = std::vector<uint8_t>;

// Size is bytes per sample times channels times frames: 32-bit, 6 channels, 37 frames gives 4 * 6
// * 37 = 888 bytes. Noise rather than zeros in a destination makes untouched bytes recognisable
// and gives a mix something to add to.
Bytes BufferFor(ULONG format, ULONG channelsPerFrame, ULONG frames, uint32_t seed) {
  return model::Noise(model::Bytes(format) * channelsPerFrame * frames, seed);
}

// ConvertSegment --------------------------------------------------------

struct SegmentCase {
  const char* what;
  ULONG frames;
  // Nonzero adds to what the destination holds; 0 overwrites it.
  ULONG mix;
  // Initialised as format, channels per frame, first channel, channel count: {SAMPLE_INT32_LE, 6,
  // 3, 2} means channels 3 and 4 of a 6-channel frame.
  ChannelSegment src;
  ChannelSegment dst;
  // Indexed by position in the segment, not in the frame: gains[0] belongs to channel
  // src.firstChannel.
  std::vector<LONGLONG> gains;  // empty: none
  bool blockMove;               // whole frames of one format copied: bytes unchanged
};

// Expected result of ConvertSegment from the model: channel c of the source
// into channel c of the destination, with its gain (unity: the plain variant).
Bytes ExpectedSegment(const SegmentCase& c, const Bytes& src, Bytes dst) {
  // The destination comes in by value, so the model works on a private copy and the caller's
  // buffer is still in its starting state for the real call.
  const std::size_t sb = model::Bytes(c.src.formatCode);
  const std::size_t db = model::Bytes(c.dst.formatCode);
  // The source's channel count drives the loop; the destination's count is not consulted.
  for (ULONG ch = 0; ch < c.src.channelCount; ++ch) {
    const LONGLONG g = c.gains.empty() ? kUnityGain : c.gains[ch];
    // Only a gain exactly equal to unity takes the plain variant. Zero and minus unity go through
    // the gain variants, so a copy with gain 0 writes silence instead of skipping the channel.
    const Variant v = g == kUnityGain ? (c.mix ? Variant::Mix : Variant::Copy) : (c.mix ? Variant::MixGain : Variant::CopyGain);
    // Start offset and stride are both in bytes. For 32-bit channels 3-4 of 6 into 16-bit channels
    // 1-2 of 4, the first pass reads from byte 12 in steps of 24 and writes from byte 2 in steps
    // of 8.
    model::Convert(v, c.src.formatCode, &src[(c.src.firstChannel + ch) * sb], c.src.channelsPerFrame * sb,
                   c.dst.formatCode, &dst[(c.dst.firstChannel + ch) * db], c.dst.channelsPerFrame * db, c.frames, g);
  }
  return dst;
}

// Runs the table through ConvertSegment and compares the complete destination, so channels outside
// the segment must keep their noise.
TEST(ConvertSegment, ConvertsEachChannelWithItsGain) {
  const LONGLONG half = 0x80000000LL;
  const SegmentCase cases[] = {
      {"no gains, 6-ch 32-bit into 2 of 4 16-bit", 37, 0, {SAMPLE_INT32_LE, 6, 3, 2}, {SAMPLE_INT16_LE, 4, 1, 2}, {}, false},
      {"all unity is the same as no gains", 37, 0, {SAMPLE_INT32_LE, 6, 3, 2}, {SAMPLE_INT16_LE, 4, 1, 2}, {kUnityGain, kUnityGain}, false},
      {"mixed gains pick per channel", 20, 0, {SAMPLE_INT24_LE, 3, 0, 3}, {SAMPLE_INT24_BE_TAGGED, 3, 0, 3}, {kUnityGain, 0, half}, false},
      {"mix with gains", 20, 1, {SAMPLE_INT16_BE, 2, 0, 2}, {SAMPLE_INT32_LE, 2, 0, 2}, {-kUnityGain, 0}, false},
      {"mix without gains", 20, 1, {SAMPLE_INT32_LE, 4, 0, 4}, {SAMPLE_INT32_LE, 4, 0, 4}, {}, false},
      {"gain 0 copy writes silence at the stride only", 9, 0, {SAMPLE_INT32_LE, 1, 0, 1}, {SAMPLE_INT24_BE_TAGGED, 5, 2, 1}, {0}, false},
      {"whole frames of one format: block move", 11, 0, {SAMPLE_INT24_BE_TAGGED, 2, 0, 2}, {SAMPLE_INT24_BE_TAGGED, 2, 0, 2}, {}, true},
      {"whole frames, unity gains: block move", 11, 0, {SAMPLE_INT24_LE, 3, 0, 3}, {SAMPLE_INT24_LE, 3, 0, 3}, {kUnityGain, kUnityGain, kUnityGain}, true},
      // Both segments cover whole frames of their own width, but the frames
      // differ: converted channel by channel, channels 2 and 3 untouched.
      {"whole frames of different widths", 11, 0, {SAMPLE_INT32_LE, 2, 0, 2}, {SAMPLE_INT32_LE, 4, 0, 4}, {}, false},
  };
  // Source and destination take successive seeds and so start with different noise; a call that
  // copied nothing would not match.
  uint32_t seed = 100;
  for (const SegmentCase& c : cases) {
    const Bytes src = BufferFor(c.src.formatCode, c.src.channelsPerFrame, c.frames, seed++);
    Bytes dst = BufferFor(c.dst.formatCode, c.dst.channelsPerFrame, c.frames, seed++);
    // A block move is expected to reproduce the source byte for byte, including bytes a sample
    // conversion might rewrite. This works only because such cases use the same format and whole
    // frames on both sides, which makes the two buffers equal in size.
    const Bytes expected = c.blockMove ? src : ExpectedSegment(c, src, dst);
    // An empty gain list is passed as a null pointer, while a list of unity gains is passed as an
    // array; the table expects the same result from both.
    const HRESULT hr = ConvertSegment(c.frames, c.mix, c.src, src.data(), c.dst, dst.data(),
                                      c.gains.empty() ? nullptr : c.gains.data());
    EXPECT_EQ(hr, S_OK) << c.what;
    EXPECT_EQ(dst, expected) << c.what;
  }
}

// Each row spoils one argument of an otherwise valid call. The range cases are off by one channel:
// first channel 1 plus 2 channels needs 3, but the frame has 2.
TEST(ConvertSegment, RefusesBadArgumentsAndLeavesTheDestination) {
  const ChannelSegment good = {SAMPLE_INT32_LE, 2, 0, 2};
  struct Case {
    const char* what;
    ChannelSegment src, dst;
    bool nullSource, nullDestination;
  };
  const Case cases[] = {
      {"unknown source format", {0x80000004 | 0x100, 2, 0, 2}, good, false, false},
      {"unknown destination format", good, {0xC2000003, 2, 0, 2}, false, false},
      {"source channels beyond the frame", {SAMPLE_INT32_LE, 2, 1, 2}, good, false, false},
      {"destination too narrow for the source's channels", good, {SAMPLE_INT32_LE, 2, 1, 2}, false, false},
      {"no channels per frame", {SAMPLE_INT32_LE, 0, 0, 0}, good, false, false},
      {"no source buffer", good, good, true, false},
      {"no destination buffer", good, good, false, true},
  };
  for (const Case& c : cases) {
    // The buffers are sized for the valid segment whatever format or channel count the case names.
    // That suffices because a refused call must return before it touches samples.
    const Bytes src = BufferFor(SAMPLE_INT32_LE, 2, 8, 1);
    Bytes dst = BufferFor(SAMPLE_INT32_LE, 2, 8, 2);
    const Bytes before = dst;
    EXPECT_EQ(ConvertSegment(8, 0, c.src, c.nullSource ? nullptr : src.data(), c.dst,
                             c.nullDestination ? nullptr : dst.data(), nullptr),
              E_INVALIDARG)
        << c.what;
    EXPECT_EQ(dst, before) << c.what;
  }
  // Zero frames: nothing happens, and it is not an error.
  const Bytes src = BufferFor(SAMPLE_INT32_LE, 2, 1, 3);
  Bytes dst = BufferFor(SAMPLE_INT32_LE, 2, 1, 4);
  const Bytes before = dst;
  // Mixing is requested here so that a frame processed by mistake would change the noise in the
  // destination.
  EXPECT_EQ(ConvertSegment(0, 1, good, src.data(), good, dst.data(), nullptr), S_OK);
  EXPECT_EQ(dst, before);
}

// FindActiveRun, NextRunPair -------------------------------------------

TEST(FindActiveRun, FindsRunsOfUnmaskedChannels) {
  // In the mask, a set bit skips the channel of that number: 0x0C skips channels 2 and 3. The
  // start is where the search begins, which may itself be a masked channel.
  struct Case {
    ULONG channels, mask, start;
    bool found;
    ULONG first, length;
  };
  // With 8 channels and mask 0x0C, starting at 0 gives channels 0-1. Starting at 2 or 3 lands on a
  // masked channel, so the run begins at 4 and has length 4. Starting at 5 is already inside that
  // run and gives only its remaining 3 channels.
  const Case cases[] = {
      {8, 0x0C, 0, true, 0, 2},
      {8, 0x0C, 2, true, 4, 4},
      {8, 0x0C, 3, true, 4, 4},
      {8, 0x0C, 5, true, 5, 3},
      {8, 0x0C, 8, false, 0, 0},
      {32, 0, 0, true, 0, 32},
      {32, 0, 31, true, 31, 1},
      {40, 0, 32, false, 0, 0},      // a start of 32 or more finds nothing
      {8, 0xFF, 0, false, 0, 0},     // everything masked
      {4, 0xFFFFFFF0, 0, true, 0, 4},  // mask bits at or above the count are ignored
      {0, 0, 0, false, 0, 0},
      {6, 0x01, 0, true, 1, 5},
  };
  for (const Case& c : cases) {
    const ChannelBlock block = {SAMPLE_INT32_LE, c.channels, 0, c.mask};
    // 99 matches no expected value, so a search that reports success without setting its outputs
    // is caught.
    ULONG first = 99;
    ULONG length = 99;
    const bool found = FindActiveRun(block, c.start, &first, &length);
    EXPECT_EQ(found, c.found) << c.channels << " ch, mask " << std::hex << c.mask << ", start " << std::dec << c.start;
    // The outputs are compared only when a run is both expected and reported; what they hold after
    // a failed search is not part of the check.
    if (found && c.found) {
      EXPECT_EQ(first, c.first) << c.channels << " ch, start " << c.start;
      EXPECT_EQ(length, c.length) << c.channels << " ch, start " << c.start;
    }
  }
}

// Walks the cursors the way a copy loop does. NextRunPair moves them past masked channels and
// used-up blocks and returns the shorter of the two runs; the caller then advances both channel
// positions by that length.
TEST(NextRunPair, PairsRunsAcrossBlocksAndStopsWhenALayoutIsUsedUp) {
  const ChannelBlock srcBlocks[] = {{SAMPLE_INT32_LE, 4, 0, 0x4}, {SAMPLE_INT16_LE, 0, 0, 0}, {SAMPLE_INT16_LE, 2, 0, 0}};
  const ChannelBlock dstBlocks[] = {{SAMPLE_INT32_LE, 3, 0, 0}, {SAMPLE_INT32_LE, 3, 0, 0}};
  const ChannelLayout src = {3, srcBlocks};
  const ChannelLayout dst = {2, dstBlocks};
  // Zero cursors start at the first channel of the first block. They are passed by address and
  // keep their values between calls.
  ULONG sb = 0, sc = 0, db = 0, dc = 0, run = 0;
  // Expected cursor positions and run lengths, step by step.
  const ULONG steps[][5] = {
      {0, 0, 0, 0, 2},  // src ch 0-1 (ch 2 masked) / dst 0-2
      {0, 3, 0, 2, 1},  // src ch 3 / dst ch 2
      {2, 0, 1, 0, 2},  // src block 1 is empty: block 2 / dst block 1
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(NextRunPair(src, dst, &sb, &sc, &db, &dc, &run));
    EXPECT_EQ((std::vector<ULONG>{sb, sc, db, dc, run}), (std::vector<ULONG>{s[0], s[1], s[2], s[3], s[4]}));
    // Without this advance the next call would find the same pair again. After the first step both
    // channels become 2; the source's channel 2 is masked, so the next call moves it to 3 while
    // the destination stays at 2.
    sc += run;
    dc += run;
  }
  // The source has now used both channels of its last block. The destination still has channel 2
  // of block 1 free, but a pair needs both sides.
  EXPECT_FALSE(NextRunPair(src, dst, &sb, &sc, &db, &dc, &run));
}

// CopyLayoutToLayout -----------------------------------------------------

// A layout with its buffers, filled with noise.
struct TestLayout {
  std::vector<ChannelBlock> blocks;
  std::vector<Bytes> buffers;
  // A missing buffer is still allocated and filled. Only Pointers() hides it, so the tests can
  // check that its bytes did not change.
  std::vector<bool> present;

  // The block at index i is filled from seed + i, so callers space their seeds wider than their
  // number of blocks. An empty missing list means that the buffers are all present; otherwise it
  // needs an entry for each block.
  TestLayout(std::vector<ChannelBlock> b, ULONG frames, uint32_t seed, std::vector<bool> missing = {})
      : blocks(std::move(b)) {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      buffers.push_back(BufferFor(blocks[i].formatCode, blocks[i].channels, frames, seed + static_cast<uint32_t>(i)));
      present.push_back(missing.empty() || !missing[i]);
    }
  }
  // The result points into this object's blocks, so it must not outlive the object.
  ChannelLayout Layout() const { return {static_cast<ULONG>(blocks.size()), blocks.data()}; }
  // The pointers refer to storage owned by this object and stay valid while the buffers are not
  // resized.
  std::vector<void*> Pointers() {
    std::vector<void*> p;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      p.push_back(present[i] ? buffers[i].data() : nullptr);
    }
    return p;
  }
  // Every unmasked channel, numbered through the blocks: (block, channel).
  std::vector<std::pair<std::size_t, ULONG>> Channels() const {
    // Masked channels get no number: 8 channels with mask 0x0C yield 0, 1, 4, 5, 6, 7. Channels in
    // a missing buffer are still listed, because they use up a place in the pairing.
    std::vector<std::pair<std::size_t, ULONG>> out;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      // The 32 limit matches the width of the mask and keeps the shift below in range.
      for (ULONG c = 0; c < blocks[b].channels && c < 32; ++c) {
        if ((blocks[b].skipMask >> c & 1) == 0) {
          out.emplace_back(b, c);
        }
      }
    }
    return out;
  }
};

struct LayoutCase {
  const char* what;
  std::vector<ChannelBlock> src, dst;
  // The first source channel and the count refer to unmasked channels numbered through the blocks
  // of the layout, not to positions in one frame. The destination offset is in frames, so its size
  // in bytes differs between blocks.
  ULONG channelCount, firstSrcChannel, dstFrameOffset;
  std::vector<bool> srcMissing, dstMissing;
};

TEST(CopyLayoutToLayout, PairsTheLayoutsChannelsInOrder) {
  const ChannelBlock in6 = {SAMPLE_INT32_LE, 6, 0, 0};
  const ChannelBlock mono32 = {SAMPLE_INT32_LE, 1, 0, 0};
  const ChannelBlock mono16 = {SAMPLE_INT16_LE, 1, 0, 0};
  const ChannelBlock mono24 = {SAMPLE_INT24_LE, 1, 0, 0};
  // In the case that starts inside the second block, block 0 supplies numbers 0 and 1, so source
  // channel 3 is channel 1 of block 1. In the masked case the source offers 0, 1, 4, 5, 6, 7 and
  // the destination offers 0 and 2 of its first block, then 0-3 of its second, which makes exactly
  // six pairs.
  const LayoutCase cases[] = {
      {"capture: interleaved to planar 16-bit", {in6}, {mono16, mono16, mono16, mono16, mono16, mono16}, 6, 0, 5, {}, {}},
      {"capture from channel 2, two channels", {in6}, {mono24, mono24}, 2, 2, 0, {}, {}},
      {"playback: planar to interleaved", {mono16, mono16, mono16, mono16}, {{SAMPLE_INT32_LE, 4, 0, 0}}, 4, 0, 3, {}, {}},
      {"masked channels are passed over on both sides",
       {{SAMPLE_INT32_LE, 8, 0, 0x0C}}, {{SAMPLE_INT24_BE, 3, 0, 0x2}, {SAMPLE_INT16_BE, 4, 0, 0}}, 6, 0, 1, {}, {}},
      {"first source channel inside the second block",
       {{SAMPLE_INT16_LE, 2, 0, 0}, {SAMPLE_INT32_LE, 3, 0, 0}}, {mono32, mono32}, 2, 3, 0, {}, {}},
      {"missing buffers are passed over", {in6}, {mono16, mono16, mono16}, 3, 0, 0, {}, {false, true, false}},
      {"missing buffer in a whole-frame capture", {in6}, {mono16, mono16, mono16, mono16, mono16, mono16}, 6, 0, 2, {},
       {false, false, false, false, true, false}},
      {"masked channel in a whole-frame capture", {{SAMPLE_INT32_LE, 4, 0, 0x4}}, {mono32, mono32, mono32, mono32}, 4, 0,
       0, {}, {}},
      {"more channels wanted than the destination has", {in6}, {mono32, mono32}, 6, 0, 0, {}, {}},
      {"first source channel beyond the layout", {in6}, {mono32}, 1, 6, 0, {}, {}},
      {"identical layouts, part of the channels", {in6}, {in6}, 5, 0, 2, {}, {}},
      {"identical layouts, whole: block move", {in6, mono16}, {in6, mono16}, 7, 0, 4, {}, {false, true}},
      {"identical blocks but a reserved channel", {{SAMPLE_INT32_LE, 2, 1, 0}}, {{SAMPLE_INT32_LE, 2, 1, 0}}, 2, 0, 1, {}, {}},
  };
  const ULONG frames = 13;
  uint32_t seed = 500;
  for (const LayoutCase& c : cases) {
    TestLayout src(c.src, frames, seed, c.srcMissing);
    seed += 10;
    // The extra frames lie before the copied ones, and the copy ends exactly at the end of the
    // buffer. The comparison therefore also checks that the frames before the offset are kept.
    ULONG dstFrames = frames + c.dstFrameOffset;
    TestLayout dst(c.dst, dstFrames, seed, c.dstMissing);
    seed += 10;

    // The model: the k-th wanted source channel into the k-th destination
    // channel, skipped where either buffer is missing.
    std::vector<Bytes> expected = dst.buffers;
    const auto srcChannels = src.Channels();
    const auto dstChannels = dst.Channels();
    for (std::size_t k = 0; k < c.channelCount; ++k) {
      const std::size_t sk = c.firstSrcChannel + k;
      // Running out of channels on either side ends the copy early and is still success: asking
      // for 6 channels with a 2-channel destination copies 2, and a first source channel beyond
      // the layout copies none.
      if (sk >= srcChannels.size() || k >= dstChannels.size()) {
        break;
      }
      const auto [sbk, sch] = srcChannels[sk];
      const auto [dbk, dch] = dstChannels[k];
      // A missing buffer uses up its pair rather than shifting later ones. With the second of
      // three mono buffers missing, source channels 0 and 2 are written and channel 1 is dropped.
      if (!src.present[sbk] || !dst.present[dbk]) {
        continue;
      }
      const ChannelBlock& sb = c.src[sbk];
      const ChannelBlock& db = c.dst[dbk];
      const std::size_t ss = model::Bytes(sb.formatCode) * sb.channels;
      const std::size_t ds = model::Bytes(db.formatCode) * db.channels;
      // The destination starts at the offset in whole frames plus the channel within the frame. In
      // the playback case a frame is 4 * 4 = 16 bytes, so with offset 3 channel 1 starts at byte
      // 48 + 4 = 52.
      model::Convert(Variant::Copy, sb.formatCode, &src.buffers[sbk][sch * model::Bytes(sb.formatCode)], ss,
                     db.formatCode, &expected[dbk][c.dstFrameOffset * ds + dch * model::Bytes(db.formatCode)], ds,
                     frames, 0);
    }

    const auto srcPointers = src.Pointers();
    const std::vector<const void*> srcConst(srcPointers.begin(), srcPointers.end());
    const auto dstPointers = dst.Pointers();
    EXPECT_EQ(CopyLayoutToLayout(frames, c.channelCount, src.Layout(), srcConst.data(), c.firstSrcChannel,
                                 dst.Layout(), dstPointers.data(), c.dstFrameOffset),
              S_OK)
        << c.what;
    // Compares the buffers hidden from the call as well, which must still hold their original
    // noise.
    EXPECT_EQ(dst.buffers, expected) << c.what;
  }
}

// The capture and playback shapes (one interleaved device block, one buffer
// per client channel) at frame counts around the frame converters' steps,
// compared with the model channel by channel.
TEST(CopyLayoutToLayout, WholeFrameCopiesToAndFromSingleChannelsMatchTheModel) {
  struct Case {
    ULONG channels;
    ULONG clientFormat;
    // True reads one device block into separate client buffers; false goes the other way.
    bool capture;
  };
  const Case cases[] = {
      {6, SAMPLE_INT32_LE, true},  {6, SAMPLE_INT16_LE, true},  {4, SAMPLE_INT32_LE, true},
      {4, SAMPLE_INT16_LE, true},  {6, SAMPLE_INT24_LE, true},  {2, SAMPLE_INT16_LE, true},
      {4, SAMPLE_INT32_LE, false}, {4, SAMPLE_INT16_LE, false}, {6, SAMPLE_INT32_LE, false},
      {6, SAMPLE_INT16_LE, false}, {4, SAMPLE_INT24_LE, false}, {3, SAMPLE_INT32_LE, false},
  };
  const ULONG frameCounts[] = {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 46};
  // A nonzero offset makes the destination start away from the beginning of its buffer.
  const ULONG offset = 3;
  uint32_t seed = 700;
  for (const Case& c : cases) {
    const std::vector<ChannelBlock> device = {{SAMPLE_INT32_LE, c.channels, 0, 0}};
    const std::vector<ChannelBlock> client(c.channels, ChannelBlock{c.clientFormat, 1, 0, 0});
    for (ULONG frames : frameCounts) {
      TestLayout src(c.capture ? device : client, frames, seed);
      TestLayout dst(c.capture ? client : device, frames + offset, seed + 50);
      // The source uses seeds from seed and the destination from seed + 50, with at most 6 blocks
      // each, so a step of 100 keeps the noise of different runs apart.
      seed += 100;
      std::vector<Bytes> expected = dst.buffers;
      for (ULONG ch = 0; ch < c.channels; ++ch) {
        // Block 0 can stand for the whole side because the client blocks share one format and the
        // device has a single block.
        const std::size_t sb = model::Bytes(src.blocks[0].formatCode);
        const std::size_t db = model::Bytes(dst.blocks[0].formatCode);
        if (c.capture) {
          model::Convert(Variant::Copy, SAMPLE_INT32_LE, &src.buffers[0][ch * sb], c.channels * sb, c.clientFormat,
                         &expected[ch][offset * db], db, frames, 0);
        } else {
          // The offset is counted in samples here: offset 3 with 4 channels puts channel 1 at
          // sample 13, which is byte 52.
          model::Convert(Variant::Copy, c.clientFormat, src.buffers[ch].data(), sb, SAMPLE_INT32_LE,
                         &expected[0][(offset * c.channels + ch) * db], c.channels * db, frames, 0);
        }
      }
      const auto sp = src.Pointers();
      const std::vector<const void*> s(sp.begin(), sp.end());
      const auto d = dst.Pointers();
      EXPECT_EQ(CopyLayoutToLayout(frames, c.channels, src.Layout(), s.data(), 0, dst.Layout(), d.data(), offset), S_OK);
      EXPECT_EQ(dst.buffers, expected) << c.channels << " channels, " << (c.capture ? "capture" : "playback")
                                       << ", format " << std::hex << c.clientFormat << std::dec << ", " << frames
                                       << " frames";
    }
  }
}

// The mask skips channel 1, yet that channel is expected to be copied too, because equal layouts
// taken whole are moved as complete frames. The channel-by-channel model would leave it out, so
// the expected bytes are built with a plain copy.
TEST(CopyLayoutToLayout, IdenticalLayoutsMoveWholeFramesMaskedChannelsIncluded) {
  const std::vector<ChannelBlock> blocks = {{SAMPLE_INT24_BE_TAGGED, 3, 0, 0x2}};
  TestLayout src(blocks, 10, 1);
  TestLayout dst(blocks, 12, 2);
  Bytes expected = dst.buffers[0];
  // A frame is three 4-byte samples, 12 bytes, so an offset of 2 frames starts at byte 24. The 10
  // source frames then fill the 12-frame destination to its end.
  std::copy(src.buffers[0].begin(), src.buffers[0].end(), expected.begin() + 2 * 12);
  const void* s = src.buffers[0].data();
  void* d = dst.buffers[0].data();
  const ChannelLayout layout = src.Layout();
  EXPECT_EQ(CopyLayoutToLayout(10, 3, layout, &s, 0, layout, &d, 2), S_OK);
  EXPECT_EQ(dst.buffers[0], expected);
}

// The first source block is valid and only the second has an unknown format. Checking formats
// while copying would already have written two channels, so the unchanged destination shows that
// the check comes first.
TEST(CopyLayoutToLayout, RefusesUnknownFormatsBeforeCopyingAnything) {
  TestLayout src({{SAMPLE_INT32_LE, 2, 0, 0}, {0x80000007, 1, 0, 0}}, 4, 1);
  TestLayout dst({{SAMPLE_INT16_LE, 3, 0, 0}}, 4, 2);
  const Bytes before = dst.buffers[0];
  const auto sp = src.Pointers();
  const std::vector<const void*> s(sp.begin(), sp.end());
  const auto d = dst.Pointers();
  EXPECT_EQ(CopyLayoutToLayout(4, 3, src.Layout(), s.data(), 0, dst.Layout(), d.data(), 0), E_INVALIDARG);
  EXPECT_EQ(dst.buffers[0], before);
  // Zero frames succeed even with the unknown format still in the layout.
  EXPECT_EQ(CopyLayoutToLayout(0, 3, src.Layout(), s.data(), 0, dst.Layout(), d.data(), 0), S_OK);
}

// MixMatrixSegment -------------------------------------------------------

struct MatrixCase {
  const char* what;
  ChannelSegment src, dst;
  // Matrix position of the segments' first channels: source channel i of the segment uses row
  // firstRow + i, destination channel j uses column firstColumn + j.
  ULONG firstRow, firstColumn;
};

TEST(MixMatrixSegment, AddsEverySourceIntoEveryDestinationWithItsGain) {
  // 4 x 5 matrix with unity, silence, halves, inversion and a wrapping gain.
  const LONGLONG u = kUnityGain;
  // Rows are sources and columns are destinations. The sub-matrix case starts at row 1, column 2,
  // so its first source uses gains 0x40000000, 0 and unity, and its second uses unity, 7 and 0.
  const std::vector<std::vector<LONGLONG>> matrix = {
      {u, 0, 0x80000000LL, -u, 3 * u},
      {0, u, 0x40000000LL, 0, u},
      {-0x80000000LL, u, u, 7, 0},
      {u, u, 0, 0x123456789LL, -3 * u},
  };
  // The mixer takes an array of row pointers. They point into the matrix, which must stay alive
  // and unresized while they are used.
  std::vector<const LONGLONG*> rows;
  for (const auto& r : matrix) rows.push_back(r.data());

  const MatrixCase cases[] = {
      {"device monitor mix, 32-bit", {SAMPLE_INT32_LE, 4, 0, 4}, {SAMPLE_INT32_LE, 5, 0, 5}, 0, 0},
      {"sub-matrix, mixed formats", {SAMPLE_INT16_LE, 3, 1, 2}, {SAMPLE_INT24_BE_TAGGED, 4, 1, 3}, 1, 2},
      {"narrow destination wraps at its width", {SAMPLE_INT24_LE, 4, 0, 4}, {SAMPLE_INT16_BE, 2, 0, 2}, 0, 3},
  };
  const ULONG frames = 17;
  uint32_t seed = 900;
  for (const MatrixCase& c : cases) {
    const Bytes src = BufferFor(c.src.formatCode, c.src.channelsPerFrame, frames, seed++);
    Bytes dst = BufferFor(c.dst.formatCode, c.dst.channelsPerFrame, frames, seed++);
    // Starts from the destination's noise because the mix adds to existing samples; each source
    // then accumulates on top of the previous ones.
    Bytes expected = dst;
    const std::size_t sb = model::Bytes(c.src.formatCode);
    const std::size_t db = model::Bytes(c.dst.formatCode);
    for (ULONG i = 0; i < c.src.channelCount; ++i) {
      for (ULONG j = 0; j < c.dst.channelCount; ++j) {
        const LONGLONG g = matrix[c.firstRow + i][c.firstColumn + j];
        model::Convert(g == u ? Variant::Mix : Variant::MixGain, c.src.formatCode,
                       &src[(c.src.firstChannel + i) * sb], c.src.channelsPerFrame * sb, c.dst.formatCode,
                       &expected[(c.dst.firstChannel + j) * db], c.dst.channelsPerFrame * db, frames, g);
      }
    }
    EXPECT_EQ(MixMatrixSegment(frames, rows.data(), c.src, src.data(), c.firstRow, c.dst, dst.data(), c.firstColumn),
              S_OK)
        << c.what;
    EXPECT_EQ(dst, expected) << c.what;
  }
}

// The device's shape, 32-bit into 4 of 32-bit, for every source count the
// frame mixer takes (and one beyond), at frame counts around its step of 2,
// with the source segment inside a wider frame and buffers exactly sized.
TEST(MixMatrixSegment, DeviceMixesMatchTheModelForEverySourceCount) {
  const LONGLONG u = kUnityGain;
  // Includes both signs, very small and very large factors, and INT64_MIN, so that wrapping in the
  // vector path is compared with the model.
  const LONGLONG pool[] = {u, 0, 0x80000000LL, -u, 3 * u, 0x123456789LL, -0x7FFFFFFFLL, 1, INT64_MIN, 0x180000000LL};
  std::vector<std::vector<LONGLONG>> matrix(10, std::vector<LONGLONG>(6));
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      // Steps through the ten gains with a different start for each row. Row 1, column 2 gives (7
      // + 6) % 10 = 3, which is minus unity; moving by 3 makes the six gains in a row distinct
      // entries.
      matrix[i][j] = pool[(i * 7 + j * 3) % std::size(pool)];
    }
  }
  std::vector<const LONGLONG*> rows;
  for (const auto& r : matrix) rows.push_back(r.data());

  uint32_t seed = 1200;
  // Nine sources starting at row 1 use rows 1-9, and four destinations starting at column 2 use
  // columns 2-5, so the 10 by 6 matrix is just large enough.
  for (ULONG sources = 1; sources <= 9; ++sources) {
    for (ULONG frames : {1u, 2u, 3u, 4u, 5u, 17u, 46u}) {
      const ChannelSegment src = {SAMPLE_INT32_LE, sources + 1, 1, sources};
      // Channel 0 of the 5-channel destination lies outside the segment and must keep its noise.
      const ChannelSegment dst = {SAMPLE_INT32_LE, 5, 1, 4};
      const ULONG firstRow = 1;
      const ULONG firstColumn = 2;
      // The source buffer ends at the segment's last sample.
      Bytes srcData = model::Noise((frames - 1) * src.channelsPerFrame * 4 + (1 + sources) * 4, seed++);
      Bytes dstData = BufferFor(SAMPLE_INT32_LE, 5, frames, seed++);
      Bytes expected = dstData;
      for (ULONG i = 0; i < sources; ++i) {
        for (ULONG j = 0; j < 4; ++j) {
          const LONGLONG g = matrix[firstRow + i][firstColumn + j];
          // The destination stride of 20 is 5 channels of 4 bytes.
          model::Convert(g == u ? Variant::Mix : Variant::MixGain, SAMPLE_INT32_LE, &srcData[(1 + i) * 4],
                         src.channelsPerFrame * 4, SAMPLE_INT32_LE, &expected[(1 + j) * 4], 20, frames, g);
        }
      }
      EXPECT_EQ(MixMatrixSegment(frames, rows.data(), src, srcData.data(), firstRow, dst, dstData.data(), firstColumn),
                S_OK);
      EXPECT_EQ(dstData, expected) << sources << " sources, " << frames << " frames";
    }
  }
}

TEST(MixMatrixSegment, RefusesBadArgumentsAndDoesNothingForZeroFrames) {
  const LONGLONG row[2] = {kUnityGain, kUnityGain};
  // The second row is null on purpose. The one-channel segment needs only row 0; the call with two
  // source channels reaches row 1 and must be refused.
  const LONGLONG* rows[2] = {row, nullptr};
  const ChannelSegment seg = {SAMPLE_INT32_LE, 2, 0, 1};
  const Bytes src = BufferFor(SAMPLE_INT32_LE, 2, 4, 1);
  Bytes dst = BufferFor(SAMPLE_INT32_LE, 2, 4, 2);
  const Bytes before = dst;
  EXPECT_EQ(MixMatrixSegment(4, nullptr, seg, src.data(), 0, seg, dst.data(), 0), E_INVALIDARG);
  EXPECT_EQ(MixMatrixSegment(4, rows, {SAMPLE_INT32_LE, 2, 0, 2}, src.data(), 0, seg, dst.data(), 0), E_INVALIDARG);
  EXPECT_EQ(MixMatrixSegment(4, rows, {0x80000000, 2, 0, 1}, src.data(), 0, seg, dst.data(), 0), E_INVALIDARG);
  EXPECT_EQ(MixMatrixSegment(4, rows, seg, nullptr, 0, seg, dst.data(), 0), E_INVALIDARG);
  EXPECT_EQ(MixMatrixSegment(0, rows, seg, src.data(), 0, seg, dst.data(), 0), S_OK);
  // One comparison at the end covers the four refused calls and the one with zero frames.
  EXPECT_EQ(dst, before);
}

// MeterSegment -----------------------------------------------------------

TEST(MeterSegment, PeaksOnlyGrowAndFollowTheMagnitudeRule) {
  struct Case {
    const char* what;
    ULONG format;
    std::vector<uint32_t> samples;  // left-justified, one channel
    ULONG peakBefore, peakAfter;
  };
  // A negative sample's magnitude is its bitwise complement, which avoids the overflow of negating
  // the lowest value: 0xC0000000 becomes 0x3FFFFFFF, 0x80000000 becomes 0x7FFFFFFF and 0xFFFFFFFF
  // becomes 0. A 16-bit sample is widened first, so the complement of 0xFFFE0000 is 0x0001FFFF,
  // with the low bits set.
  const Case cases[] = {
      {"quieter samples leave the peak", SAMPLE_INT32_LE, {0x10000000, 0xC0000000, 0x4FFFFFFF}, 0x50000000, 0x50000000},
      {"the most negative value is full scale", SAMPLE_INT32_LE, {0x80000000}, 0x50000000, 0x7FFFFFFF},
      {"-1 has magnitude 0", SAMPLE_INT32_LE, {0xFFFFFFFF}, 0, 0},
      {"16-bit -2 reads as 0xFFFE0000", SAMPLE_INT16_LE, {0xFFFE0000}, 0, 0x0001FFFF},
      {"tag byte ignored", SAMPLE_INT24_BE_TAGGED2, {0x12345600}, 0, 0x12345600},
      {"big-endian 24-bit", SAMPLE_INT24_BE, {0x00000100, 0x7FFFFF00}, 0x100, 0x7FFFFF00},
  };
  for (const Case& c : cases) {
    const std::size_t b = model::Bytes(c.format);
    // Two channels: the one measured and a loud neighbour that must not count.
    Bytes buf(c.samples.size() * 2 * b);
    for (std::size_t k = 0; k < c.samples.size(); ++k) {
      // Samples alternate between neighbour and measured channel, so frame k keeps its measured
      // sample at index 2k + 1.
      model::Write(c.format, &buf[(2 * k + 1) * b], c.samples[k], 0xFF);
      model::Write(c.format, &buf[2 * k * b], 0x80000000, 0xFF);
    }
    // Peaks are indexed from the segment's first channel: the segment starts at channel 1, but its
    // result goes to the first element passed. Element 0 is a guard that must not change.
    ULONG peaks[2] = {0xDEAD, c.peakBefore};
    EXPECT_EQ(MeterSegment(static_cast<ULONG>(c.samples.size()), {c.format, 2, 1, 1}, buf.data(), &peaks[1]), S_OK)
        << c.what;
    EXPECT_EQ(peaks[1], c.peakAfter) << c.what;
    EXPECT_EQ(peaks[0], 0xDEADu) << c.what;
  }
}

// Whole 32-bit frames are metered a frame at a time: the same peaks as the
// model, channel by channel, for every channel count and for frame counts on
// both sides of the vector steps, the extremes of the magnitude rule included.
TEST(MeterSegment, WholeFramesGiveThePeaksOfEachChannel) {
  uint32_t seed = 4100;
  for (ULONG channels = 1; channels <= 9; ++channels) {
    for (ULONG frames : {1u, 2u, 3u, 7u, 8u, 9u, 23u, 24u, 25u, 47u, 100u}) {
      Bytes buf = BufferFor(SAMPLE_INT32_LE, channels, frames, seed++);
      // Loud samples at the ends, where a vector step and the tail meet.
      model::Write(SAMPLE_INT32_LE, &buf[0], 0x80000000, 0);
      // With one channel and one frame this overwrites the sample written just above; both have
      // magnitude 0x7FFFFFFF, so the case remains valid.
      model::Write(SAMPLE_INT32_LE, &buf[buf.size() - 4], 0x7FFFFFFF, 0);
      std::vector<ULONG> peaks(channels);
      std::vector<ULONG> expected(channels);
      for (ULONG c = 0; c < channels; ++c) {
        // Every third channel starts with a high peak that quieter samples must not lower, while
        // the others start near zero and have to grow. Both arrays start equal because the meter
        // only raises existing values.
        peaks[c] = expected[c] = (c % 3 == 0) ? 0x60000000u : c;
        for (ULONG k = 0; k < frames; ++k) {
          const uint32_t m = model::Magnitude(model::Read(SAMPLE_INT32_LE, &buf[(k * channels + c) * 4]));
          expected[c] = std::max<ULONG>(expected[c], m);
        }
      }
      ASSERT_EQ(MeterSegment(frames, {SAMPLE_INT32_LE, channels, 0, channels}, buf.data(), peaks.data()), S_OK);
      EXPECT_EQ(peaks, expected) << channels << " channels, " << frames << " frames";
    }
  }
}

// Whole 32-bit frames mixed without gain are one pass of sums: the same bytes
// as the model's mix, channel by channel.
TEST(ConvertSegment, WholeThirtyTwoBitFramesMixAsTheModel) {
  uint32_t seed = 4200;
  for (ULONG channels : {1u, 4u, 6u}) {
    for (ULONG frames : {1u, 5u, 64u}) {
      const Bytes src = BufferFor(SAMPLE_INT32_LE, channels, frames, seed++);
      Bytes dst = BufferFor(SAMPLE_INT32_LE, channels, frames, seed++);
      // The model adds into a copy of the destination, so the expected bytes include the noise
      // that was already there.
      Bytes expected = dst;
      for (ULONG c = 0; c < channels; ++c) {
        model::Convert(Variant::Mix, SAMPLE_INT32_LE, &src[c * 4], channels * 4, SAMPLE_INT32_LE, &expected[c * 4],
                       channels * 4, frames, kUnityGain);
      }
      // The same segment describes both sides and covers the whole frame, the shape needed for the
      // single pass of sums.
      const ChannelSegment whole = {SAMPLE_INT32_LE, channels, 0, channels};
      ASSERT_EQ(ConvertSegment(frames, 1, whole, src.data(), whole, dst.data(), nullptr), S_OK);
      EXPECT_EQ(dst, expected) << channels << " channels, " << frames << " frames";
    }
  }
}

TEST(MeterSegment, RefusesAMissingBufferOrFormatWithoutTouchingThePeaks) {
  // Two different small values show whether either peak was overwritten or reset; the checks at
  // the end cover the three calls together.
  ULONG peaks[2] = {5, 6};
  const Bytes buf = BufferFor(SAMPLE_INT32_LE, 2, 3, 1);
  EXPECT_EQ(MeterSegment(3, {SAMPLE_INT32_LE, 2, 0, 2}, nullptr, peaks), E_INVALIDARG);
  EXPECT_EQ(MeterSegment(3, {0xC0000004, 2, 0, 2}, buf.data(), peaks), E_INVALIDARG);
  EXPECT_EQ(MeterSegment(0, {SAMPLE_INT32_LE, 2, 0, 2}, buf.data(), peaks), S_OK);
  EXPECT_EQ(peaks[0], 5u);
  EXPECT_EQ(peaks[1], 6u);
}

}  // namespace
