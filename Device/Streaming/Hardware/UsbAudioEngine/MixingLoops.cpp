// Runs at DISPATCH_LEVEL: no locks, no allocation.
#include "MixingLoops.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "SampleConverters.h"
#include "SampleFormat.h"

namespace {

// Skip masks cover the first 32 channels of a block.
constexpr ULONG kMaskedChannels = 32;

// Channels from 32 on have no mask bit and count as unmasked. The range test must come first:
// shifting a 32-bit value by 32 or more is undefined.
bool IsMasked(const ChannelBlock& block, ULONG channel) {
  return channel < kMaskedChannels && (block.skipMask & (1u << channel)) != 0;
}

// True when `channels` channels from the segment's first channel lie within
// its frame, and a frame's size in bytes fits the 32-bit stride.
bool SegmentHolds(const ChannelSegment& segment, ULONG channels) {
  // The order of the tests matters. The format is checked before its size is used as a divisor,
  // and firstChannel before the subtraction, which would otherwise wrap to a huge count. With 8
  // channels per frame and firstChannel 6, 2 channels fit and 3 are refused.
  return IsValidSampleFormat(segment.formatCode) && segment.channelsPerFrame != 0 &&
         segment.channelsPerFrame <= ULONG_MAX / SampleFormatBytes(segment.formatCode) &&
         segment.firstChannel <= segment.channelsPerFrame &&
         channels <= segment.channelsPerFrame - segment.firstChannel;
}

bool BlocksAreValid(const ChannelLayout& layout) {
  if (layout.blockCount != 0 && layout.blocks == nullptr) {
    return false;
  }
  for (ULONG b = 0; b < layout.blockCount; ++b) {
    const ChannelBlock& block = layout.blocks[b];
    // Keeps a block's frame size in bytes within 32 bits, as the strides computed later need.
    if (!IsValidSampleFormat(block.formatCode) || block.channels > ULONG_MAX / SampleFormatBytes(block.formatCode)) {
      return false;
    }
  }
  return true;
}

bool SameBlock(const ChannelBlock& a, const ChannelBlock& b) {
  return a.formatCode == b.formatCode && a.channels == b.channels && a.reservedChannels == b.reservedChannels &&
         a.skipMask == b.skipMask;
}

// Finds the next run of one layout from its cursor, moving to the next block
// at channel 0 when a block's runs are used up.
bool NextRun(const ChannelLayout& layout, ULONG* block, ULONG* channel, ULONG* runLength) {
  // The cursor is left on the run's first channel, not past it. The caller adds the channels it
  // has used; without that, the next call finds the same run again. Empty and fully masked blocks
  // are passed over.
  while (*block < layout.blockCount) {
    ULONG first = 0;
    if (FindActiveRun(layout.blocks[*block], *channel, &first, runLength)) {
      *channel = first;
      return true;
    }
    ++*block;
    *channel = 0;
  }
  return false;
}

// Places a cursor on the layout's channel `index`, counting unmasked channels
// through the blocks. False when the layout has fewer channels.
bool LocateChannel(const ChannelLayout& layout, ULONG index, ULONG* block, ULONG* channel) {
  *block = 0;
  *channel = 0;
  ULONG run = 0;
  // For blocks of 2 and 4 unmasked channels and index 3, the first run takes 2 and leaves index 1,
  // so the cursor ends on channel 1 of the second block.
  while (NextRun(layout, block, channel, &run)) {
    if (index < run) {
      *channel += index;
      return true;
    }
    index -= run;
    *channel += run;
  }
  return false;
}

// Largest frame that the frame converters handle.
constexpr ULONG kMaxFrameConverterChannels = 6;

bool HasMaskedChannel(const ChannelBlock& block) {
  const ULONG covered = block.channels < kMaskedChannels ? block.channels : kMaskedChannels;
  // A shift by 32 would be undefined, so full coverage has its own constant. For 6 channels the
  // bits are 0x3F, and mask bits beyond the block's channels are ignored.
  const ULONG bits = covered == kMaskedChannels ? 0xFFFFFFFFu : ((1u << covered) - 1u);
  return (block.skipMask & bits) != 0;
}

// The first `count` blocks are single unmasked channels of one format, each
// with both buffers present: the layout of an ASIO client's buffers.
bool AreSingleChannels(const ChannelLayout& layout, ULONG count, const void* const* buffers) {
  // Further blocks are allowed and ignored. The caller must pass a count above zero before it
  // relies on blocks[0].
  if (layout.blockCount < count) {
    return false;
  }
  for (ULONG b = 0; b < count; ++b) {
    const ChannelBlock& block = layout.blocks[b];
    if (block.channels != 1 || block.formatCode != layout.blocks[0].formatCode || HasMaskedChannel(block) ||
        buffers[b] == nullptr) {
      return false;
    }
  }
  return true;
}

// The capture and playback copies of whole interleaved frames to and from
// one buffer per channel, through a frame converter when there is one. The
// same bytes as the channel-by-channel path; false when it does not apply.
bool CopyThroughFrameConverter(ULONG frames, ULONG channelCount, const ChannelLayout& src,
                               const void* const* srcBuffers, ULONG firstSrcChannel, const ChannelLayout& dst,
                               void* const* dstBuffers, ULONG dstFrameOffset) {
  // Every false return comes before any byte is written, so the caller can still take the
  // channel-by-channel path.
  if (firstSrcChannel != 0 || channelCount == 0 || channelCount > kMaxFrameConverterChannels) {
    return false;
  }
  if (src.blockCount == 1 && src.blocks[0].channels == channelCount && !HasMaskedChannel(src.blocks[0]) &&
      srcBuffers[0] != nullptr &&
      AreSingleChannels(dst, channelCount, dstBuffers)) {
    const DeinterleaveFn convert = SelectDeinterleaver(src.blocks[0].formatCode, dst.blocks[0].formatCode, channelCount);
    if (convert == nullptr) {
      return false;
    }
    // Each destination buffer holds one channel, so the offset is in samples: with 4-byte samples,
    // frame 64 starts at byte 256. Only the destination is offset; the source is read from its
    // first frame.
    const SIZE_T offset = static_cast<SIZE_T>(dstFrameOffset) * SampleFormatBytes(dst.blocks[0].formatCode);
    void* planes[kMaxFrameConverterChannels];
    for (ULONG c = 0; c < channelCount; ++c) {
      planes[c] = static_cast<BYTE*>(dstBuffers[c]) + offset;
    }
    convert(srcBuffers[0], planes, frames);
    return true;
  }
  if (dst.blockCount == 1 && dst.blocks[0].channels == channelCount && !HasMaskedChannel(dst.blocks[0]) &&
      dstBuffers[0] != nullptr && AreSingleChannels(src, channelCount, srcBuffers)) {
    const InterleaveFn convert = SelectInterleaver(src.blocks[0].formatCode, dst.blocks[0].formatCode, channelCount);
    if (convert == nullptr) {
      return false;
    }
    // The destination is interleaved here, so a frame spans all channels: with 2 channels of 4
    // bytes, frame 64 starts at byte 512.
    const SIZE_T offset =
        static_cast<SIZE_T>(dstFrameOffset) * channelCount * SampleFormatBytes(dst.blocks[0].formatCode);
    convert(srcBuffers, static_cast<BYTE*>(dstBuffers[0]) + offset, frames);
    return true;
  }
  return false;
}

// dst[i] += src[i] for `count` 32-bit samples, modulo 2^32.
void AddSamples32(const BYTE* src, BYTE* dst, SIZE_T count) {
  // The samples are copied through memcpy because the buffers need not be 4-byte aligned, and
  // summed unsigned so that wrapping is defined.
  for (SIZE_T i = 0; i < count; ++i) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, dst + 4 * i, 4);
    std::memcpy(&b, src + 4 * i, 4);
    a += b;
    std::memcpy(dst + 4 * i, &a, 4);
  }
}

}  // namespace

// Converts src.channelCount channels; that count is also what the destination frame is checked
// against, while dst.channelCount only helps decide on the whole-frame shortcut. Null gains mean
// unity throughout; otherwise gains needs one entry per source channel, the first for
// src.firstChannel.
HRESULT ConvertSegment(ULONG frames, ULONG mix, const ChannelSegment& src, const void* srcBuffer,
                       const ChannelSegment& dst, void* dstBuffer, const LONGLONG* gains) {
  const ULONG channels = src.channelCount;
  // Checked before the empty case, so a null buffer fails even with no frames.
  if (srcBuffer == nullptr || dstBuffer == nullptr || !SegmentHolds(src, channels) || !SegmentHolds(dst, channels)) {
    return E_INVALIDARG;
  }
  if (frames == 0 || channels == 0) {
    return S_OK;
  }

  // Stays true for null gains, which keeps the per-channel gain loop at the end from reading a
  // null array.
  bool allUnity = true;
  if (gains != nullptr) {
    for (ULONG c = 0; c < channels; ++c) {
      allUnity = allUnity && gains[c] == kUnityGain;
    }
  }

  const ULONG srcBytes = SampleFormatBytes(src.formatCode);
  const ULONG dstBytes = SampleFormatBytes(dst.formatCode);
  const ULONG srcStride = src.channelsPerFrame * srcBytes;
  const ULONG dstStride = dst.channelsPerFrame * dstBytes;
  const BYTE* s = static_cast<const BYTE*>(srcBuffer) + static_cast<SIZE_T>(src.firstChannel) * srcBytes;
  BYTE* d = static_cast<BYTE*>(dstBuffer) + static_cast<SIZE_T>(dst.firstChannel) * dstBytes;

  if (allUnity) {
    // Whole frames of one format: one block move. Both frames must also be
    // the same size, or the move would overrun a narrower destination.
    const bool wholeFrames = src.formatCode == dst.formatCode && src.channelCount == src.channelsPerFrame &&
                             dst.channelCount == dst.channelsPerFrame && src.channelsPerFrame == dst.channelsPerFrame;
    if (wholeFrames && mix == 0) {
      std::memmove(d, s, static_cast<SIZE_T>(frames) * srcStride);
      return S_OK;
    }
    if (wholeFrames && src.formatCode == SAMPLE_INT32_LE) {
      // Whole 32-bit frames mixed: one pass of sums modulo 2^32 over all the
      // samples, the same as the mix converter run channel by channel.
      AddSamples32(s, d, static_cast<SIZE_T>(frames) * channels);
      return S_OK;
    }
    const SampleConverterFn convert = SelectConverter(src.formatCode, dst.formatCode, mix);
    for (ULONG c = 0; c < channels; ++c) {
      const HRESULT hr = convert(s + static_cast<SIZE_T>(c) * srcBytes, srcStride,
                                 d + static_cast<SIZE_T>(c) * dstBytes, dstStride, frames);
      // Channels converted before the failure stay written in the destination.
      if (FAILED(hr)) {
        return hr;
      }
    }
    return S_OK;
  }

  const SampleConverterFn plain = SelectConverter(src.formatCode, dst.formatCode, mix);
  const SampleGainConverterFn withGain = SelectGainConverter(src.formatCode, dst.formatCode, mix);
  // One gain other than unity brings the whole segment here, but unity channels still take the
  // plain converter: with gains of unity and half, channel 0 is converted plainly and channel 1
  // with its gain.
  for (ULONG c = 0; c < channels; ++c) {
    const BYTE* sc = s + static_cast<SIZE_T>(c) * srcBytes;
    BYTE* dc = d + static_cast<SIZE_T>(c) * dstBytes;
    const HRESULT hr = gains[c] == kUnityGain ? plain(sc, srcStride, dc, dstStride, frames)
                                              : withGain(sc, srcStride, dc, dstStride, frames, gains[c]);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// Skips masked channels from start, then extends the run to the next masked channel or the block's
// end. With 6 channels and mask 0x5, start 0 gives channel 1 with length 1, and start 2 gives
// channel 3 with length 3. A run must start below channel 32 but may reach past it. On false the
// outputs are untouched.
bool FindActiveRun(const ChannelBlock& block, ULONG start, ULONG* firstChannel, ULONG* runLength) {
  ULONG c = start;
  while (c < kMaskedChannels && c < block.channels && IsMasked(block, c)) {
    ++c;
  }
  if (c >= kMaskedChannels || c >= block.channels) {
    return false;
  }
  ULONG end = c + 1;
  while (end < block.channels && !IsMasked(block, end)) {
    ++end;
  }
  *firstChannel = c;
  *runLength = end - c;
  return true;
}

// Gives the longest stretch that is contiguous on both sides. For a source run of 2 and a
// destination run of 6 it is 2; once the caller has advanced both cursors by 2, the next call
// pairs the source's next run with the 4 destination channels left. On false a cursor may already
// have moved.
bool NextRunPair(const ChannelLayout& src, const ChannelLayout& dst, ULONG* srcBlock, ULONG* srcChannel,
                 ULONG* dstBlock, ULONG* dstChannel, ULONG* runLength) {
  ULONG srcRun = 0;
  ULONG dstRun = 0;
  if (!NextRun(src, srcBlock, srcChannel, &srcRun) || !NextRun(dst, dstBlock, dstChannel, &dstRun)) {
    return false;
  }
  *runLength = srcRun < dstRun ? srcRun : dstRun;
  return true;
}

// Tries the cheapest way first: block moves for identical layouts, then a frame converter, then
// run by run. dstFrameOffset shifts only the destination. When either layout runs out before
// channelCount channels are copied, the result is still S_OK.
HRESULT CopyLayoutToLayout(ULONG frames, ULONG channelCount, const ChannelLayout& src, const void* const* srcBuffers,
                           ULONG firstSrcChannel, const ChannelLayout& dst, void* const* dstBuffers,
                           ULONG dstFrameOffset) {
  if (frames == 0) {
    return S_OK;
  }
  if ((src.blockCount != 0 && srcBuffers == nullptr) || (dst.blockCount != 0 && dstBuffers == nullptr) ||
      !BlocksAreValid(src) || !BlocksAreValid(dst)) {
    return E_INVALIDARG;
  }

  // Identical layouts copied whole: one block move per block.
  bool identical = src.blockCount == dst.blockCount && firstSrcChannel == 0;
  // Summed in 64 bits, so that large 32-bit counts cannot wrap round to equal channelCount.
  ULONG64 totalChannels = 0;
  for (ULONG b = 0; identical && b < src.blockCount; ++b) {
    identical = SameBlock(src.blocks[b], dst.blocks[b]) && src.blocks[b].reservedChannels == 0;
    totalChannels += src.blocks[b].channels;
  }
  if (identical && totalChannels == channelCount) {
    for (ULONG b = 0; b < src.blockCount; ++b) {
      // A null buffer on either side leaves that block out without failing the copy.
      if (srcBuffers[b] == nullptr || dstBuffers[b] == nullptr) {
        continue;
      }
      const SIZE_T frameBytes = static_cast<SIZE_T>(src.blocks[b].channels) * SampleFormatBytes(src.blocks[b].formatCode);
      std::memmove(static_cast<BYTE*>(dstBuffers[b]) + dstFrameOffset * frameBytes, srcBuffers[b], frames * frameBytes);
    }
    return S_OK;
  }

  if (CopyThroughFrameConverter(frames, channelCount, src, srcBuffers, firstSrcChannel, dst, dstBuffers,
                                dstFrameOffset)) {
    return S_OK;
  }

  ULONG srcBlock = 0;
  ULONG srcChannel = 0;
  if (!LocateChannel(src, firstSrcChannel, &srcBlock, &srcChannel)) {
    return S_OK;  // the source has no such channel: nothing to copy
  }
  ULONG dstBlock = 0;
  ULONG dstChannel = 0;
  ULONG remaining = channelCount;
  ULONG run = 0;
  while (remaining != 0 && NextRunPair(src, dst, &srcBlock, &srcChannel, &dstBlock, &dstChannel, &run)) {
    // The last run is cut to what was asked for: 3 channels over runs of 2 are copied as 2 and
    // then 1.
    run = run < remaining ? run : remaining;
    const ChannelBlock& sb = src.blocks[srcBlock];
    const ChannelBlock& db = dst.blocks[dstBlock];
    // Channels without a buffer are not copied, but the cursors and remaining still advance past
    // them, so later channels keep their partners.
    if (srcBuffers[srcBlock] != nullptr && dstBuffers[dstBlock] != nullptr) {
      // The frame width is the whole block, masked channels included, so the stride steps over the
      // neighbours of the run.
      const ChannelSegment srcSegment = {sb.formatCode, sb.channels, srcChannel, run};
      const ChannelSegment dstSegment = {db.formatCode, db.channels, dstChannel, run};
      const SIZE_T offset = static_cast<SIZE_T>(dstFrameOffset) * db.channels * SampleFormatBytes(db.formatCode);
      const HRESULT hr = ConvertSegment(frames, 0, srcSegment, srcBuffers[srcBlock], dstSegment,
                                        static_cast<BYTE*>(dstBuffers[dstBlock]) + offset, nullptr);
      if (FAILED(hr)) {
        return hr;
      }
    }
    srcChannel += run;
    dstChannel += run;
    remaining -= run;
  }
  return S_OK;
}

// Mixes each source channel into each destination channel. The gain for source i and destination
// j, both counted from the segment's first channel, is rows[firstRow + i][firstColumn + j]: with
// firstRow 2 and firstColumn 4, source 1 into destination 1 uses rows[3][5]. The result is added
// to what the destination holds, so its content must be valid beforehand.
HRESULT MixMatrixSegment(ULONG frames, const LONGLONG* const* rows, const ChannelSegment& src, const void* srcBuffer,
                         ULONG firstRow, const ChannelSegment& dst, void* dstBuffer, ULONG firstColumn) {
  if (rows == nullptr || srcBuffer == nullptr || dstBuffer == nullptr || !SegmentHolds(src, src.channelCount) ||
      !SegmentHolds(dst, dst.channelCount)) {
    return E_INVALIDARG;
  }
  // The rows in use are checked before anything is written, so a null row leaves the destination
  // as it was. Rows outside the segment may be null.
  for (ULONG i = 0; i < src.channelCount; ++i) {
    if (rows[firstRow + i] == nullptr) {
      return E_INVALIDARG;
    }
  }
  if (frames == 0) {
    return S_OK;
  }
  const FrameMixFn mixFrames =
      SelectFrameMixer(src.formatCode, dst.formatCode, src.channelCount, dst.channelCount);
  if (mixFrames != nullptr) {
    // Offsets and strides are fixed at 4 bytes a sample, so SelectFrameMixer may return a mixer
    // only when both formats have that size. The row pointers are already shifted by firstRow, but
    // the column has to be applied inside each row and is passed on.
    mixFrames(frames, rows + firstRow, firstColumn,
              static_cast<const BYTE*>(srcBuffer) + static_cast<SIZE_T>(src.firstChannel) * 4,
              src.channelsPerFrame * 4, static_cast<BYTE*>(dstBuffer) + static_cast<SIZE_T>(dst.firstChannel) * 4,
              dst.channelsPerFrame * 4);
    return S_OK;
  }

  const SampleConverterFn plain = SelectConverter(src.formatCode, dst.formatCode, 1);
  const SampleGainConverterFn withGain = SelectGainConverter(src.formatCode, dst.formatCode, 1);
  const ULONG srcBytes = SampleFormatBytes(src.formatCode);
  const ULONG dstBytes = SampleFormatBytes(dst.formatCode);
  const ULONG srcStride = src.channelsPerFrame * srcBytes;
  const ULONG dstStride = dst.channelsPerFrame * dstBytes;
  const BYTE* s = static_cast<const BYTE*>(srcBuffer) + static_cast<SIZE_T>(src.firstChannel) * srcBytes;
  BYTE* d = static_cast<BYTE*>(dstBuffer) + static_cast<SIZE_T>(dst.firstChannel) * dstBytes;

  // Without a frame mixer the frames are walked once per channel pair: 8 sources into 2
  // destinations make 16 passes.
  for (ULONG i = 0; i < src.channelCount; ++i) {
    const LONGLONG* row = rows[firstRow + i] + firstColumn;
    const BYTE* si = s + static_cast<SIZE_T>(i) * srcBytes;
    for (ULONG j = 0; j < dst.channelCount; ++j) {
      BYTE* dj = d + static_cast<SIZE_T>(j) * dstBytes;
      const HRESULT hr = row[j] == kUnityGain ? plain(si, srcStride, dj, dstStride, frames)
                                              : withGain(si, srcStride, dj, dstStride, frames, row[j]);
      if (FAILED(hr)) {
        return hr;
      }
    }
  }
  return S_OK;
}

// peaks needs segment.channelCount entries, and peaks[0] belongs to the segment's first channel,
// not the frame's. With no frames the entries are left untouched.
HRESULT MeterSegment(ULONG frames, const ChannelSegment& segment, const void* buffer, ULONG* peaks) {
  if (buffer == nullptr || peaks == nullptr || !SegmentHolds(segment, segment.channelCount)) {
    return E_INVALIDARG;
  }
  if (frames == 0) {
    return S_OK;
  }
  if (segment.firstChannel == 0 && segment.channelCount == segment.channelsPerFrame) {
    // Whole frames: one pass over them for all channels.
    const FrameMeterFn frameMeter = SelectFrameMeter(segment.formatCode, segment.channelCount);
    // The frame meter is given no stride, so it suits only segments that fill their frames. When
    // there is none for this format and channel count, the loop below meters each channel
    // separately.
    if (frameMeter != nullptr) {
      frameMeter(buffer, frames, peaks);
      return S_OK;
    }
  }
  const PeakMeterFn meter = SelectPeakMeter(segment.formatCode);
  const ULONG bytes = SampleFormatBytes(segment.formatCode);
  const ULONG stride = segment.channelsPerFrame * bytes;
  const BYTE* s = static_cast<const BYTE*>(buffer) + static_cast<SIZE_T>(segment.firstChannel) * bytes;
  // For a segment of 2 channels from channel 2, frame channels 2 and 3 go to peaks[0] and
  // peaks[1].
  for (ULONG c = 0; c < segment.channelCount; ++c) {
    meter(s + static_cast<SIZE_T>(c) * bytes, stride, frames, &peaks[c]);
  }
  return S_OK;
}
