// Writing into the channel ring: whole frames, channel runs through the
// converters, and the gain matrix. DISPATCH_LEVEL, owner's lock held; no
// allocation. Every write checks that it fits before it touches a byte.
#include <algorithm>
#include <cstring>

#include "ChannelRingBuffer.h"
#include "SampleConverters.h"
#include "SampleFormat.h"

namespace {

// Counts every channel of the block, masked ones too, since they occupy space in the interleaved
// frame. Four-byte samples in 2 channels give a stride of 8.
SIZE_T FrameBytesOf(const ChannelBlock& block) {
  return static_cast<SIZE_T>(SampleFormatBytes(block.formatCode)) * block.channels;
}

// Walks the unmasked channels of a layout, run by run, in block order.
class LayoutRunCursor {
 public:
  // A new cursor stands on an empty run, so Settle has to return true before Block, Channel or
  // Remaining mean anything.
  LayoutRunCursor(const ChannelBlock* blocks, ULONG blockCount) : blocks_(blocks), blockCount_(blockCount) {}

  // Moves onto a run with channels left; false when the layout is used up.
  bool Settle() {
    // An empty or used-up run has used_ == length_, which starts the search for the next one.
    // Leaving a block resets all three run fields, so the loop keeps going until a later block
    // yields a run or the blocks run out.
    while (used_ >= length_) {
      if (block_ >= blockCount_) {
        return false;
      }
      ULONG first = 0;
      ULONG length = 0;
      if (FindActiveRun(blocks_[block_], nextStart_, &first, &length) && length > 0) {
        first_ = first;
        length_ = length;
        used_ = 0;
        // The next search resumes right behind this run. With channel 2 of 6 masked, the runs are
        // 0-1 and then 3-5.
        nextStart_ = first + length;
      } else {
        ++block_;
        nextStart_ = 0;
        first_ = length_ = used_ = 0;
      }
    }
    return true;
  }
  // Crosses run and block borders. With runs of 2 and 3 channels, Skip(3) takes 2, settles on the
  // second run and takes 1 there. Skipping past the last channel is no error; the next Settle just
  // returns false.
  void Skip(ULONG channels) {
    while (channels > 0 && Settle()) {
      const ULONG take = std::min(channels, Remaining());
      used_ += take;
      channels -= take;
    }
  }
  // Does not settle, and `channels` must not exceed Remaining(), whose unsigned subtraction would
  // otherwise wrap.
  void Advance(ULONG channels) { used_ += channels; }
  ULONG Block() const { return block_; }
  ULONG Channel() const { return first_ + used_; }
  ULONG Remaining() const { return length_ - used_; }

 private:
  const ChannelBlock* blocks_;
  ULONG blockCount_;
  ULONG block_ = 0;
  ULONG nextStart_ = 0;
  ULONG first_ = 0;
  ULONG length_ = 0;
  ULONG used_ = 0;
};

// Walks the ring's channel map, run by run.
class MapRunCursor {
 public:
  MapRunCursor(const ChannelMapEntry* map, ULONG count) : map_(map), count_(count) {}

  // Must return true before Entry, Channel or Remaining is called, because at the end index_
  // equals count_ and would index behind the map.
  bool Settle() {
    while (index_ < count_ && used_ >= map_[index_].runLength) {
      ++index_;
      used_ = 0;
    }
    return index_ < count_;
  }
  void Skip(ULONG channels) {
    while (channels > 0 && Settle()) {
      const ULONG take = std::min(channels, Remaining());
      used_ += take;
      channels -= take;
    }
  }
  void Advance(ULONG channels) { used_ += channels; }
  const ChannelMapEntry& Entry() const { return map_[index_]; }
  ULONG Channel() const { return map_[index_].firstChannel + used_; }
  ULONG Remaining() const { return map_[index_].runLength - used_; }

 private:
  const ChannelMapEntry* map_;
  ULONG count_;
  ULONG index_ = 0;
  ULONG used_ = 0;
};

bool SameBlocks(const ChannelBlock& a, const ChannelBlock& b) {
  return a.formatCode == b.formatCode && a.channels == b.channels && a.reservedChannels == b.reservedChannels &&
         a.skipMask == b.skipMask;
}

// The segment lies inside its frame: first + count <= channels, without wrap.
bool SegmentInsideFrame(const ChannelSegment& s) {
  // The first test keeps the subtraction from wrapping. With 8 channels per frame and a count of
  // 2, the first channel may be at most 6; a sum would wrap for 0xFFFFFFFF and wrongly pass.
  return s.channelCount <= s.channelsPerFrame && s.firstChannel <= s.channelsPerFrame - s.channelCount;
}

}  // namespace

HRESULT ChannelRingBuffer::WriteFrames(const void* const* sources, ULONG sourceFrameOffset, ULONG frames) {
  if (frames == 0) {
    return S_OK;
  }
  ULONG first = 0;
  ULONG second = 0;
  const ULONG write = GetWriteSpan(&first, &second);
  // The two spans are added in 64 bits, as the copies below rely on `first` and `second` together
  // covering all `frames`.
  if (frames > FreeFrames() || static_cast<ULONG64>(first) + second < frames) {
    return E_INVALIDARG;
  }
  // Frames up to the ring's end; the rest goes to the slot's start. In an empty ring of 100 frames
  // with both positions at 90, writing 20 copies 10 frames to 90-99 and 10 to 0-9.
  const ULONG head = std::min(first, frames);
  for (ULONG i = 0; i < slotCount_; ++i) {
    // A slot passed over keeps its old bytes, yet its frames are committed with the others because
    // all slots share one write position.
    if (sources == nullptr || sources[i] == nullptr) {
      continue;
    }
    const SIZE_T frameBytes = slotFrameBytes_[i];
    const BYTE* source = static_cast<const BYTE*>(sources[i]) + static_cast<SIZE_T>(sourceFrameOffset) * frameBytes;
    std::memcpy(slotBuffers_[i] + write * frameBytes, source, head * frameBytes);
    // Copies zero bytes when the write does not reach the ring's end.
    std::memcpy(slotBuffers_[i], source + head * frameBytes, (frames - head) * frameBytes);
  }
  // The copies touch only the ring proper; the commit brings the guard mirror up to date as well
  // as moving the position. Its non-negative frame index is turned into S_OK.
  const LONG committed = CommitWrite(write, frames);
  return committed < 0 ? committed : S_OK;
}

HRESULT ChannelRingBuffer::WriteSegment(ULONG frames, bool mix, const ChannelSegment& source,
                                        const void* sourceBuffer, ULONG sourceFrameOffset, ULONG slot,
                                        const ChannelSegment& ringSegment) {
  // The ring segment's frame size has to equal the slot's, or the converter would step through the
  // slot with the wrong stride: 4-byte samples in 2 channels fit only a slot of 8 bytes per frame.
  if (slot >= slotCount_ || sourceBuffer == nullptr || source.channelCount != ringSegment.channelCount ||
      !SegmentInsideFrame(source) || !SegmentInsideFrame(ringSegment) ||
      static_cast<ULONG64>(SampleFormatBytes(ringSegment.formatCode)) * ringSegment.channelsPerFrame !=
          slotFrameBytes_[slot]) {
    return E_INVALIDARG;
  }
  if (frames == 0) {
    return S_OK;
  }
  ULONG first = 0;
  ULONG second = 0;
  // The write position is read but not moved, so successive calls can fill different channels of
  // the same frames before the caller commits once.
  const ULONG write = GetWriteSpan(&first, &second);
  if (frames > FreeFrames()) {
    return E_INVALIDARG;
  }
  const SIZE_T sourceStride = static_cast<SIZE_T>(SampleFormatBytes(source.formatCode)) * source.channelsPerFrame;
  const SIZE_T frameBytes = slotFrameBytes_[slot];
  const BYTE* from = static_cast<const BYTE*>(sourceBuffer) + static_cast<SIZE_T>(sourceFrameOffset) * sourceStride;
  const ULONG head = std::min(frames, first);
  HRESULT hr = ConvertSegment(head, mix ? 1 : 0, source, from, ringSegment, slotBuffers_[slot] + write * frameBytes,
                              nullptr);
  if (FAILED(hr)) {
    return hr;
  }
  // The wrapped part continues `head` frames into the source and lands at the slot's start; it has
  // zero frames when nothing wraps.
  return ConvertSegment(frames - head, mix ? 1 : 0, source, from + head * sourceStride, ringSegment,
                        slotBuffers_[slot], nullptr);
}

HRESULT ChannelRingBuffer::WriteChannels(ULONG frames, bool mix, ULONG firstRingChannel, const ChannelLayout& source,
                                         const void* const* sourceBuffers, ULONG firstSourceChannel,
                                         ULONG channelCount, ULONG sourceFrameOffset) {
  // Checked here for all paths, so that a request that does not fit is refused before the first
  // run is written.
  if (frames > FreeFrames() || (source.blockCount > 0 && source.blocks == nullptr)) {
    return E_INVALIDARG;
  }

  // Same layout on both sides, whole frames, no mixing: plain frame copies.
  bool whole = !mix && firstRingChannel == 0 && firstSourceChannel == 0 && source.blockCount == blockCount_ &&
               blockCount_ == slotCount_;
  ULONG64 sourceChannels = 0;
  for (ULONG b = 0; whole && b < source.blockCount; ++b) {
    whole = SameBlocks(source.blocks[b], blocks_[b]) && source.blocks[b].reservedChannels == 0;
    sourceChannels += source.blocks[b].channels;
  }
  // The copy moves entire frames, so it is taken only when the caller asks for as many channels as
  // the blocks hold in total.
  if (whole && sourceChannels == channelCount) {
    return WriteFrames(sourceBuffers, sourceFrameOffset, frames);
  }
  // MixPlanes adds source plane c to ring channel c, hence the condition that the ring channels
  // start at 0. Shapes it does not handle go on to the run-by-run path.
  if (mix && firstRingChannel == 0 &&
      MixPlanes(frames, source, sourceBuffers, firstSourceChannel, channelCount, sourceFrameOffset, nullptr, 0)) {
    const LONG committed = CommitWrite(writeFrame_, frames);
    return committed < 0 ? committed : S_OK;
  }

  LayoutRunCursor from(source.blocks, source.blockCount);
  MapRunCursor to(channelMap_, channelMapCount_);
  from.Skip(firstSourceChannel);
  to.Skip(firstRingChannel);
  ULONG remaining = channelCount;
  while (remaining > 0 && from.Settle() && to.Settle()) {
    // The longest stretch that is contiguous on both sides. Two stereo source blocks going into
    // one 4-channel ring run take two passes: ring channels 0-1, then 2-3.
    const ULONG run = std::min({remaining, from.Remaining(), to.Remaining()});
    const ChannelBlock& block = source.blocks[from.Block()];
    const ChannelMapEntry& entry = to.Entry();
    // Without a buffer nothing is written, but both cursors still advance, so the channels behind
    // it keep their places.
    const void* buffer = sourceBuffers != nullptr ? sourceBuffers[from.Block()] : nullptr;
    if (buffer != nullptr) {
      const ChannelSegment sourceSegment{block.formatCode, block.channels, from.Channel(), run};
      const ChannelSegment ringSegment{entry.formatCode, entry.channels, to.Channel(), run};
      const HRESULT hr =
          WriteSegment(frames, mix, sourceSegment, buffer, sourceFrameOffset, entry.blockIndex, ringSegment);
      // Returns without a commit: runs already written stay in frames that the write position has
      // not passed.
      if (FAILED(hr)) {
        return hr;
      }
    }
    from.Advance(run);
    to.Advance(run);
    remaining -= run;
  }
  // Also reached when either side ran out of channels first; the surplus channels are dropped and
  // the result is still success. writeFrame_ has not moved since the runs were written.
  const LONG committed = CommitWrite(writeFrame_, frames);
  return committed < 0 ? committed : S_OK;
}

LONG ChannelRingBuffer::MixIntoRing(ULONG frames, const ChannelLayout& source, const void* const* sourceBuffers,
                                    const LONG64* const* rows, ULONG rowCount, ULONG columnCount) {
  if (frames > FreeFrames() || rows == nullptr || (source.blockCount > 0 && source.blocks == nullptr)) {
    return E_INVALIDARG;
  }
  ULONG first = 0;
  ULONG second = 0;
  const ULONG write = GetWriteSpan(&first, &second);
  const ULONG head = std::min(frames, first);
  // In the shapes MixPlanes takes, each block is one channel, so the block count, capped at
  // rowCount, is also the number of matrix rows used.
  if (MixPlanes(frames, source, sourceBuffers, 0, std::min(source.blockCount, rowCount), 0, rows, columnCount)) {
    return CommitWrite(write, frames);
  }

  ULONG row = 0;
  for (ULONG b = 0; b < source.blockCount && row < rowCount; ++b) {
    const ChannelBlock& block = source.blocks[b];
    const BYTE* buffer = sourceBuffers != nullptr ? static_cast<const BYTE*>(sourceBuffers[b]) : nullptr;
    const SIZE_T sourceStride = FrameBytesOf(block);
    ULONG runFirst = 0;
    ULONG runLength = 0;
    for (ULONG start = 0; row < rowCount && FindActiveRun(block, start, &runFirst, &runLength);
         start = runFirst + runLength) {
      if (buffer != nullptr && frames > 0) {
        // The run is cut to the rows that exist: a run of 4 starting at row 6 of 8 mixes only 2
        // channels.
        const ChannelSegment sourceSegment{block.formatCode, block.channels, runFirst,
                                           std::min(runLength, rowCount - row)};
        ULONG column = 0;
        // Each source run is mixed into every ring run; `column` is the matrix column of the ring
        // run's first channel.
        for (ULONG m = 0; m < channelMapCount_ && column < columnCount; ++m) {
          const ChannelMapEntry& entry = channelMap_[m];
          const ChannelSegment ringSegment{entry.formatCode, entry.channels, entry.firstChannel,
                                           std::min(entry.runLength, columnCount - column)};
          const SIZE_T frameBytes = slotFrameBytes_[entry.blockIndex];
          BYTE* slot = slotBuffers_[entry.blockIndex];
          HRESULT hr = MixMatrixSegment(head, rows, sourceSegment, buffer, row, ringSegment, slot + write * frameBytes,
                                        column);
          if (SUCCEEDED(hr)) {
            hr = MixMatrixSegment(frames - head, rows, sourceSegment, buffer + head * sourceStride, row, ringSegment,
                                  slot, column);
          }
          if (FAILED(hr)) {
            return hr;
          }
          column += entry.runLength;
        }
      }
      // Advances even when the block has no buffer, because rows are numbered by the layout and
      // not by what is supplied.
      row += runLength;
    }
  }
  return CommitWrite(write, frames);
}

bool ChannelRingBuffer::MixPlanes(ULONG frames, const ChannelLayout& source, const void* const* sourceBuffers,
                                  ULONG firstSourceChannel, ULONG channelCount, ULONG sourceFrameOffset,
                                  const LONG64* const* rows, ULONG columnCount) {
  constexpr ULONG kMaxPlanes = 8;
  // Bounds the stack use at DISPATCH_LEVEL: 64 frames of 8 channels at 4 bytes make a 2048-byte
  // chunk.
  constexpr ULONG kChunkFrames = 64;
  if (slotCount_ != 1 || channelMapCount_ != 1 || sourceBuffers == nullptr || channelCount == 0 ||
      channelCount > kMaxPlanes || source.blockCount < firstSourceChannel + channelCount) {
    return false;
  }
  const ChannelMapEntry& entry = channelMap_[0];
  // Whole ring frames are mixed, so the one run must span the frame. Without rows the channel
  // counts must be equal; with rows the matrix needs a column for every ring channel.
  if (entry.formatCode != SAMPLE_INT32_LE || entry.firstChannel != 0 || entry.runLength != entry.channels ||
      (rows == nullptr ? channelCount != entry.channels : columnCount < entry.channels)) {
    return false;
  }
  // Every block up to the last used one is a single unmasked channel, so that
  // block b holds source channel b.
  const ULONG format = source.blocks[0].formatCode;
  // Starts at block 0 even when firstSourceChannel is higher, since an earlier masked or
  // multi-channel block would shift the numbering. Buffers are required only for the planes in
  // use.
  for (ULONG b = 0; b < firstSourceChannel + channelCount; ++b) {
    const ChannelBlock& block = source.blocks[b];
    if (block.channels != 1 || (block.skipMask & 1) != 0 || block.formatCode != format ||
        (b >= firstSourceChannel && sourceBuffers[b] == nullptr)) {
      return false;
    }
  }
  for (ULONG i = 0; rows != nullptr && i < channelCount; ++i) {
    if (rows[i] == nullptr) return false;
  }
  const InterleaveFn interleave = SelectInterleaver(format, SAMPLE_INT32_LE, channelCount);
  if (interleave == nullptr || frames > FreeFrames()) {
    return false;
  }

  ULONG first = 0;
  ULONG second = 0;
  const ULONG write = GetWriteSpan(&first, &second);
  const ULONG head = std::min(frames, first);
  const ULONG sampleBytes = SampleFormatBytes(format);
  const SIZE_T frameBytes = slotFrameBytes_[entry.blockIndex];
  BYTE* const slot = slotBuffers_[entry.blockIndex];
  // The chunk holds packed 32-bit frames whatever the planes' format, because the interleaver
  // converts while it interleaves.
  const ChannelSegment chunkSegment{SAMPLE_INT32_LE, channelCount, 0, channelCount};
  const ChannelSegment ringSegment{SAMPLE_INT32_LE, entry.channels, 0, entry.channels};
  // The matrix mixes through the frame mixer when there is one, chosen once.
  const FrameMixFn mixFrames =
      rows != nullptr ? SelectFrameMixer(SAMPLE_INT32_LE, SAMPLE_INT32_LE, channelCount, entry.channels) : nullptr;
  alignas(32) BYTE chunk[kChunkFrames * kMaxPlanes * 4];
  const void* planes[kMaxPlanes];
  // Chunks end at the ring's end too, so that each one lies in one piece.
  for (ULONG done = 0; done < frames;) {
    // With 150 frames and a head of 100, the chunks are 64 and 36 frames up to the ring's end,
    // then 50 from the slot's start.
    const ULONG limit = done < head ? head : frames;
    const ULONG n = std::min(kChunkFrames, limit - done);
    for (ULONG c = 0; c < channelCount; ++c) {
      // Each plane is a single channel, so its frame stride is one sample.
      planes[c] = static_cast<const BYTE*>(sourceBuffers[firstSourceChannel + c]) +
                  static_cast<SIZE_T>(sourceFrameOffset + done) * sampleBytes;
    }
    interleave(planes, chunk, n);
    BYTE* to = done < head ? slot + (write + done) * frameBytes : slot + (done - head) * frameBytes;
    if (mixFrames != nullptr) {
      mixFrames(n, rows, 0, chunk, channelCount * 4, to, static_cast<ULONG>(frameBytes));
    } else {
      // The slower route for a matrix without a frame mixer, or the direct route without rows,
      // where the argument 1 makes the converter add instead of overwrite.
      const HRESULT hr = rows != nullptr ? MixMatrixSegment(n, rows, chunkSegment, chunk, 0, ringSegment, to, 0)
                                         : ConvertSegment(n, 1, chunkSegment, chunk, ringSegment, to, nullptr);
      if (FAILED(hr)) {
        return false;
      }
    }
    done += n;
  }
  // The frames are mixed in but not yet readable; the caller commits them.
  return true;
}
