// Layout, positions, reading and silence of the channel ring. The writing
// operations, which go through the converters, are in ChannelRingBufferWrite.cpp.
#include "ChannelRingBuffer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "WinKernel.h"

namespace {

// Pool tag of the channel map: "PcNw", the driver's objects and tables.
constexpr ULONG kChannelMapTag = MAKEFOURCC('P', 'c', 'N', 'w');

// The low two bits of the format code hold the sample size less one, so codes ending in binary 00,
// 01, 10 and 11 give 1, 2, 3 and 4 bytes.
ULONG BytesPerSample(ULONG formatCode) { return (formatCode & 3) + 1; }

// (a - b) modulo `length`, for positions below `length`.
ULONG Distance(ULONG from, ULONG to, ULONG length) {
  // Counts forward from `from` to `to`: in a ring of 8 frames, 6 to 2 gives 8 - 6 + 2 = 4. Equal
  // positions give 0, which is why a full ring must keep one frame empty to differ from an empty
  // one.
  return to >= from ? to - from : length - from + to;
}

}  // namespace

ChannelRingBuffer::ChannelRingBuffer(IBufferAllocator* allocator, ULONG alignment)
    : allocator_(allocator), alignment_(alignment) {
  // A frame size is never zero, even for a slot not in use; SetSlots keeps the same rule by
  // turning a zero size into 1.
  std::fill(std::begin(slotFrameBytes_), std::end(slotFrameBytes_), 1u);
}

// The slots go back through the allocator here, so the allocator object must outlive the ring.
ChannelRingBuffer::~ChannelRingBuffer() {
  FreeSlots(0);
  FreeChannelMap();
}

// Releases the slots from `firstSlot` up and clears their records, so a second call finds nothing
// to free. The slot count and length are left alone; the caller must set them to match.
void ChannelRingBuffer::FreeSlots(ULONG firstSlot) {
  for (ULONG i = firstSlot; i < kMaxSlots; ++i) {
    if (slotBuffers_[i] != nullptr && allocator_ != nullptr) {
      allocator_->Free(slotBuffers_[i], slotAllocations_[i]);
    }
    slotBuffers_[i] = nullptr;
    slotAllocations_[i] = 0;
    slotAllocatedBytes_[i] = 0;
  }
}

void ChannelRingBuffer::FreeChannelMap() {
  if (channelMap_ != nullptr) {
    ExFreePoolWithTag(channelMap_, kChannelMapTag);
  }
  channelMap_ = nullptr;
  channelMapCount_ = 0;
}

// Sets the slots' sizes and memory. Bad arguments are refused before anything changes, but a
// failed allocation leaves the ring empty, because the old slots are gone by then. A length of 0
// or 1 frame empties the ring on purpose: with one frame always kept free, it could hold nothing.
HRESULT ChannelRingBuffer::SetSlots(ULONG frames, ULONG slotCount, const ULONG* frameBytes, ULONG guardRequest) {
  const ULONG n = std::max(slotCount, 1u);
  if (n > kMaxSlots || frameBytes == nullptr) {
    return E_FAIL;
  }
  if (frames > kMaxLengthFrames) {
    return E_INVALIDARG;
  }
  ULONG bytes[kMaxSlots];
  for (ULONG i = 0; i < n; ++i) {
    // A caller with no slots at all (slotCount 0) has no entry to read.
    bytes[i] = (i < slotCount && frameBytes[i] != 0) ? frameBytes[i] : 1;
  }

  if (frames <= 1) {
    FreeSlots(0);
    std::fill(std::begin(slotFrameBytes_), std::end(slotFrameBytes_), 1u);
    slotCount_ = 0;
    lengthFrames_ = 0;
    guardFrames_ = 0;
    return S_OK;
  }

  // Slots beyond the new count are released even when the remaining ones keep their memory.
  if (n < slotCount_) {
    FreeSlots(n);
  }

  // The guard is one frame less than requested and always shorter than the ring, so the mirror
  // never needs more than the ring holds. For 8 frames, a request of 4 gives 3, a request of 100
  // gives 7, and 0 or 1 gives none.
  const ULONG guard = std::min(frames, std::max(guardRequest, 1u)) - 1;
  ULONG64 needed[kMaxSlots];
  bool reallocate = n > slotCount_;
  for (ULONG i = 0; i < n; ++i) {
    // Below 2^31 frames of below 2^32 bytes: no 64-bit overflow.
    ULONG64 size = (static_cast<ULONG64>(frames) + guard) * bytes[i];
    // Rounds up to a multiple of the alignment: 100 bytes at alignment 64 become 128.
    if (alignment_ > 1) {
      size = (size + alignment_ - 1) / alignment_ * alignment_;
    }
    needed[i] = size;
    // Memory that is already large enough is kept, so a smaller or equal layout does not go to the
    // allocator.
    if (i < slotCount_ && size > slotAllocatedBytes_[i]) {
      reallocate = true;
    }
  }

  // One slot that is too small replaces them all. The old memory is freed before the new is
  // requested, so pointers taken from the ring earlier become invalid here.
  if (reallocate) {
    FreeSlots(0);
    for (ULONG i = 0; i < n; ++i) {
      void* buffer = nullptr;
      ULONG_PTR handle = 0;
      if (allocator_ != nullptr && needed[i] <= static_cast<ULONG64>(SIZE_MAX)) {
        buffer = allocator_->Allocate(static_cast<SIZE_T>(needed[i]), &handle);
      }
      if (buffer == nullptr) {
        slotAllocatedBytes_[i] = 0;
        const ULONG one = 1;
        // The zero-length path frees the slots obtained so far with their recorded handles and
        // leaves length, guard and slot count at zero.
        SetSlots(0, 1, &one, 0);
        return E_OUTOFMEMORY;
      }
      slotBuffers_[i] = static_cast<BYTE*>(buffer);
      slotAllocations_[i] = handle;
      slotAllocatedBytes_[i] = static_cast<SIZE_T>(needed[i]);
    }
  }

  slotCount_ = n;
  lengthFrames_ = frames;
  guardFrames_ = guard;
  for (ULONG i = 0; i < kMaxSlots; ++i) {
    slotFrameBytes_[i] = i < n ? bytes[i] : 1;
  }
  for (ULONG i = 0; i < n; ++i) {
    // Clearing the whole allocation covers the guard as well, so the mirror equals the head from
    // the start.
    std::memset(slotBuffers_[i], 0, slotAllocatedBytes_[i]);
  }
  // The positions are kept for a ring laid out again at the same length; a
  // position beyond a shorter ring would index past its end, so such a ring
  // starts empty.
  if (readFrame_ >= lengthFrames_ || writeFrame_ >= lengthFrames_) {
    readFrame_ = 0;
    writeFrame_ = 0;
  }
  return S_OK;
}

// Gives each block its own slot, with one sample of each of its channels per frame. Skipped
// channels still take up space in the frame; only the channel map leaves them out.
HRESULT ChannelRingBuffer::ConfigureLayout(ULONG frames, ULONG blockCount, const ChannelBlock* blocks,
                                           ULONG guardRequest) {
  if (blockCount > kMaxSlots || (blockCount > 0 && blocks == nullptr)) {
    return E_FAIL;
  }
  ULONG frameBytes[kMaxSlots];
  for (ULONG i = 0; i < blockCount; ++i) {
    frameBytes[i] = BytesPerSample(blocks[i].formatCode) * blocks[i].channels;
  }
  silencePattern_[0] = 0;
  silencePattern_[1] = 0;

  HRESULT hr = SetSlots(frames, blockCount, frameBytes, guardRequest);
  if (FAILED(hr)) {
    // Only a failed allocation has destroyed the slots, so only then are the blocks and the map
    // dropped too.
    if (hr == E_OUTOFMEMORY) {
      ResetLayout();
    }
    return hr;
  }
  for (ULONG i = 0; i < kMaxSlots; ++i) {
    blocks_[i] = i < blockCount ? blocks[i] : ChannelBlock{};
  }
  blockCount_ = blockCount;
  hr = BuildChannelMap();
  if (FAILED(hr)) {
    ResetLayout();
  }
  return hr;
}

// Lists the runs of routed channels, block by block, in one pool table. The first pass counts and
// the second fills, so both must walk the runs identically or the table would be overrun. With no
// runs the map stays null with a count of 0, which is a success.
HRESULT ChannelRingBuffer::BuildChannelMap() {
  FreeChannelMap();
  ULONG runs = 0;
  for (ULONG b = 0; b < blockCount_; ++b) {
    ULONG first = 0;
    ULONG length = 0;
    for (ULONG start = 0; FindActiveRun(blocks_[b], start, &first, &length); start = first + length) {
      ++runs;
    }
  }
  if (runs == 0) {
    return S_OK;
  }
  auto* map = static_cast<ChannelMapEntry*>(
      ExAllocatePoolWithTag(NonPagedPool, runs * sizeof(ChannelMapEntry), kChannelMapTag));
  if (map == nullptr) {
    return E_OUTOFMEMORY;
  }
  ULONG k = 0;
  for (ULONG b = 0; b < blockCount_; ++b) {
    ULONG first = 0;
    ULONG length = 0;
    for (ULONG start = 0; FindActiveRun(blocks_[b], start, &first, &length); start = first + length) {
      // The block index doubles as the slot index, since ConfigureLayout makes slot b from block
      // b.
      map[k++] = ChannelMapEntry{blocks_[b].formatCode, blocks_[b].channels, first, length, b};
    }
  }
  channelMap_ = map;
  channelMapCount_ = runs;
  return S_OK;
}

void ChannelRingBuffer::ResetLayout() {
  silencePattern_[0] = 0;
  silencePattern_[1] = 0;
  const ULONG one = 1;
  SetSlots(0, 1, &one, 0);
  // An empty ring has no layout either: nothing may map channels into it.
  FreeChannelMap();
  for (ChannelBlock& block : blocks_) {
    block = ChannelBlock{};
  }
  blockCount_ = 0;
}

ULONG ChannelRingBuffer::MappedChannels() const {
  ULONG total = 0;
  for (ULONG i = 0; i < channelMapCount_; ++i) {
    total += channelMap_[i].runLength;
  }
  return total;
}

// Frames that can be written from `position`, or from the write position when it is negative. With
// length 8, read position 2 and position 5, 3 frames are taken and 8 - 1 - 3 = 4 are free.
ULONG ChannelRingBuffer::FreeFrames(LONG position) const {
  if (lengthFrames_ == 0) {
    return 0;
  }
  const ULONG p = position < 0 ? writeFrame_ : static_cast<ULONG>(position) % lengthFrames_;
  // One frame always stays empty.
  return lengthFrames_ - 1 - Distance(readFrame_, p, lengthFrames_);
}

// Splits the free space into the part up to the ring's end and the part from its start. With
// length 8, write position 5 and read position 3, the parts are 3 and 2 frames.
ULONG ChannelRingBuffer::GetWriteSpan(ULONG* first, ULONG* second) const {
  ULONG f = 0;
  ULONG s = 0;
  if (lengthFrames_ != 0) {
    if (writeFrame_ < readFrame_) {
      f = readFrame_ - writeFrame_ - 1;
    } else if (readFrame_ > 0) {
      f = lengthFrames_ - writeFrame_;
      s = readFrame_ - 1;
    } else {
      // With the read position at 0, the frame to keep empty is the ring's last one, so the span
      // stops one short and nothing follows at the start.
      f = lengthFrames_ - writeFrame_ - 1;
    }
  }
  if (first != nullptr) {
    *first = f;
  }
  if (second != nullptr) {
    *second = s;
  }
  return writeFrame_;
}

HRESULT ChannelRingBuffer::GetSlotPointer(ULONG slot, ULONG position, BYTE** pointer, SIZE_T* bytesToEnd,
                                          BYTE** bufferStart, SIZE_T* byteOffset) const {
  if (slot >= slotCount_ || lengthFrames_ == 0) {
    return E_INVALIDARG;
  }
  const ULONG p = position % lengthFrames_;
  const SIZE_T frameBytes = slotFrameBytes_[slot];
  const SIZE_T offset = p * frameBytes;
  if (pointer != nullptr) {
    *pointer = slotBuffers_[slot] + offset;
  }
  // Counts to the ring's end only; the guard mirror behind it is not included.
  if (bytesToEnd != nullptr) {
    *bytesToEnd = (lengthFrames_ - p) * frameBytes;
  }
  if (bufferStart != nullptr) {
    *bufferStart = slotBuffers_[slot];
  }
  if (byteOffset != nullptr) {
    *byteOffset = offset;
  }
  return S_OK;
}

// Copies head frames to the same offsets behind the ring's end. `first + count` must not exceed
// the guard length, or the copy would run past the layout's guard area; CommitWrite limits both of
// its ranges to that.
void ChannelRingBuffer::MirrorFrames(ULONG first, ULONG count) {
  if (count == 0) {
    return;
  }
  for (ULONG i = 0; i < slotCount_; ++i) {
    const SIZE_T frameBytes = slotFrameBytes_[i];
    BYTE* buffer = slotBuffers_[i];
    std::memcpy(buffer + (static_cast<SIZE_T>(lengthFrames_) + first) * frameBytes, buffer + first * frameBytes,
                count * frameBytes);
  }
}

// Publishes frames already placed in the slots at `position` and returns the new write position,
// or a negative error code with nothing changed. Until this call the mirror does not yet show the
// new data.
LONG ChannelRingBuffer::CommitWrite(ULONG position, ULONG frames) {
  if (lengthFrames_ == 0) {
    return frames == 0 ? static_cast<LONG>(writeFrame_) : E_INVALIDARG;
  }
  const ULONG p = position % lengthFrames_;
  if (frames > FreeFrames(static_cast<LONG>(p))) {
    return E_INVALIDARG;
  }
  const ULONG end = p + frames;  // below 2 x 2^31: no overflow
  writeFrame_ = end % lengthFrames_;

  // Keep the mirror: the written frames that lie in the guard head, and
  // those that wrapped to the start.
  const ULONG head = p < guardFrames_ ? std::min(frames, guardFrames_ - p) : 0;
  // With length 8, guard 3, position 6 and 4 frames, the end is 10 and the write position becomes
  // 2, so frames 0 and 1 are copied to 8 and 9.
  const ULONG wrapped = end >= lengthFrames_ ? std::min(guardFrames_, writeFrame_) : 0;
  MirrorFrames(p, head);
  MirrorFrames(0, wrapped);
  return static_cast<LONG>(writeFrame_);
}

// Measures what can be read from `position`, which must be below the length, as a contiguous span
// and a rest at the ring's start. The end is the write position or, with `toFrameBeforeRead`, the
// frame before `position`, which gives the whole ring less one frame whatever has been written.
void ChannelRingBuffer::ReadableFrom(ULONG position, bool noGuard, bool toFrameBeforeRead, ULONG* span,
                                     ULONG* second) const {
  ULONG s = 0;
  ULONG t = 0;
  if (lengthFrames_ != 0) {
    const ULONG end = toFrameBeforeRead ? (position == 0 ? lengthFrames_ - 1 : position - 1) : writeFrame_;
    if (end > position) {
      s = end - position;
    } else if (end < position) {
      s = lengthFrames_ - position;
      t = end;
    }
    // The mirror continues the first span past the ring's end, so up to a guard's worth of frames
    // moves over from the second. With length 8, position 6, write position 2 and guard 1, spans
    // of 2 and 2 become 3 and 1.
    if (!noGuard) {
      const ULONG moved = std::min(guardFrames_, t);
      s += moved;
      t -= moved;
    }
  }
  *span = s;
  *second = t;
}

ULONG ChannelRingBuffer::GetReadableSpan(ULONG* span, ULONG* second, bool noGuard, bool toFrameBeforeRead) const {
  ULONG s = 0;
  ULONG t = 0;
  ReadableFrom(readFrame_, noGuard, toFrameBeforeRead, &s, &t);
  if (span != nullptr) {
    *span = s;
  }
  if (second != nullptr) {
    *second = t;
  }
  return readFrame_;
}

HRESULT ChannelRingBuffer::GetReadPointers(ULONG slot, ULONG position, BYTE** pointer, SIZE_T* bytes,
                                           BYTE** secondPointer, SIZE_T* secondBytes, bool noGuard,
                                           bool toFrameBeforeRead) const {
  if (slot >= slotCount_ || lengthFrames_ == 0) {
    return E_INVALIDARG;
  }
  const ULONG p = position % lengthFrames_;
  ULONG span = 0;
  ULONG second = 0;
  ReadableFrom(p, noGuard, toFrameBeforeRead, &span, &second);
  // The frames of the second part that the first one took through the mirror.
  ULONG unguarded = 0;
  ULONG unused = 0;
  ReadableFrom(p, true, toFrameBeforeRead, &unused, &unguarded);
  // The second part must start after the frames already reached through the mirror, or they would
  // be read twice. If the rest was 2 frames and the mirror took 1, the second pointer is at frame
  // 1.
  const ULONG viaMirror = unguarded - second;

  const SIZE_T frameBytes = slotFrameBytes_[slot];
  BYTE* buffer = slotBuffers_[slot];
  if (pointer != nullptr) {
    *pointer = buffer + p * frameBytes;
  }
  if (bytes != nullptr) {
    *bytes = span * frameBytes;
  }
  if (secondPointer != nullptr) {
    *secondPointer = second != 0 ? buffer + viaMirror * frameBytes : nullptr;
  }
  if (secondBytes != nullptr) {
    *secondBytes = second * frameBytes;
  }
  return S_OK;
}

// Without `force`, the read position cannot pass the write position. With it, the move is made
// regardless, and frames behind a passed write position count as readable again: length 8, write
// position 5 and a read position forced to 7 give 6.
LONG ChannelRingBuffer::AdvanceRead(ULONG frames, bool force) {
  if (lengthFrames_ == 0) {
    return (frames == 0 || force) ? static_cast<LONG>(readFrame_) : E_INVALIDARG;
  }
  const ULONG available = Distance(readFrame_, writeFrame_, lengthFrames_);
  if (!force && frames > available) {
    return E_INVALIDARG;
  }
  readFrame_ = static_cast<ULONG>((static_cast<ULONG64>(readFrame_) + frames) % lengthFrames_);
  return static_cast<LONG>(readFrame_);
}

HRESULT ChannelRingBuffer::ReadToChannels(void* const* destinations, ULONG frames) {
  // A request for 0 frames succeeds even on an empty ring, where this test is true because the
  // length is 0 as well.
  if (frames >= lengthFrames_ || frames > Distance(readFrame_, writeFrame_, lengthFrames_)) {
    return frames == 0 ? S_OK : E_INVALIDARG;
  }
  if (frames == 0) {
    return S_OK;
  }
  // The part up to the ring's end first, the rest from its start.
  const ULONG first = std::min(frames, lengthFrames_ - readFrame_);
  for (ULONG slot = 0; slot < slotCount_; ++slot) {
    // A slot without a destination is skipped, but its frames are still consumed, because all
    // slots share one read position.
    if (destinations == nullptr || destinations[slot] == nullptr || slotBuffers_[slot] == nullptr) {
      continue;
    }
    const SIZE_T frameBytes = slotFrameBytes_[slot];
    auto* to = static_cast<BYTE*>(destinations[slot]);
    RtlCopyMemory(to, slotBuffers_[slot] + readFrame_ * frameBytes, first * frameBytes);
    RtlCopyMemory(to + first * frameBytes, slotBuffers_[slot], (frames - first) * frameBytes);
  }
  readFrame_ = (readFrame_ + frames) % lengthFrames_;
  return S_OK;
}

// Writes the two alternating pattern bytes over one or two regions. The phase carries on from the
// first region into the second, so an odd byte count in the first does not break the alternation.
void ChannelRingBuffer::FillPattern(ULONG slot, BYTE* region, SIZE_T bytes, BYTE* second, SIZE_T secondBytes) const {
  UNREFERENCED_PARAMETER(slot);  // every slot repeats the ring's pattern
  const BYTE p0 = silencePattern_[0];
  const BYTE p1 = silencePattern_[1];
  SIZE_T phase = 0;
  auto fill = [&](BYTE* at, SIZE_T count) {
    if (at == nullptr || count == 0) {
      return;
    }
    if (p0 == p1) {
      std::memset(at, p0, count);
    } else {
      for (SIZE_T i = 0; i < count; ++i) {
        at[i] = ((phase + i) & 1) == 0 ? p0 : p1;
      }
    }
    phase += count;
  };
  fill(region, bytes);
  fill(second, secondBytes);
}

void ChannelRingBuffer::FillSlotFrames(ULONG slot, ULONG first, ULONG count) {
  const SIZE_T frameBytes = slotFrameBytes_[slot];
  BYTE* buffer = slotBuffers_[slot];
  // The filled frames that lie in the guard head are filled in the mirror
  // too, and only those: the mirror must go on equalling the head.
  BYTE* mirror = nullptr;
  SIZE_T mirrorBytes = 0;
  if (first < guardFrames_) {
    mirror = buffer + (static_cast<SIZE_T>(lengthFrames_) + first) * frameBytes;
    // With guard 3, first frame 1 and 5 frames to fill, only frames 1 and 2 have a mirror, so 2
    // frames are filled there.
    mirrorBytes = std::min(count, guardFrames_ - first) * frameBytes;
  }
  // Each region starts the pattern afresh at the same frame, so the mirror
  // gets the head's bytes.
  FillPattern(slot, buffer + first * frameBytes, count * frameBytes, nullptr, 0);
  FillPattern(slot, mirror, mirrorBytes, nullptr, 0);
}

// Overwrites ring content with the silence pattern without moving either position. An empty ring
// is covered by the first test, and a count above the length is cut to one full turn.
void ChannelRingBuffer::FillSilence(ULONG position, ULONG frames) {
  if (position >= lengthFrames_) {
    return;
  }
  const ULONG n = std::min(frames, lengthFrames_);
  const ULONG toEnd = std::min(n, lengthFrames_ - position);
  for (ULONG i = 0; i < slotCount_; ++i) {
    // With length 8, position 6 and 5 frames, this fills frames 6 and 7, and the next call fills 0
    // to 2. Without a wrap, the next call has a count of 0 and writes nothing.
    FillSlotFrames(i, position, toEnd);
    FillSlotFrames(i, 0, n - toEnd);
  }
}
