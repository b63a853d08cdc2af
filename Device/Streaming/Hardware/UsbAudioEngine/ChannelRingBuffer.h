// The ring in which audio waits between the USB transfers and the clients.
//
// One interleaved ring ("slot") per `ChannelBlock` of a `ChannelLayout`, all
// slots sharing one read and one write position. Behind the end of every slot
// lies a mirrored guard region: frames [lengthFrames, lengthFrames + guardFrames)
// always hold the same bytes as frames [0, guardFrames), so a reader or a
// converter can take a span that crosses the wrap in one piece.
//
//   slot i:  | 0 ... guard-1 | ....................... | L-1 | L ... L+guard-1 |
//              \___________________ mirrored by _________________/
//
// Positions are frame indices, 0 <= position < lengthFrames. One frame always
// stays empty, so a ring of L frames holds at most L - 1; a ring of length 0
// or 1 is empty and has no buffers.
//
// Owners: the audio stream router (output ring in physically contiguous
// memory, mix ring in pool) and every client audio stream (one ring in pool).
// Nothing here locks: the owner's spin lock guards every call. Configuration
// (`ConfigureLayout`, `SetSlots`, `ResetLayout`) allocates and runs at
// PASSIVE_LEVEL; everything else runs at up to DISPATCH_LEVEL and neither
// allocates nor fails on valid input.
//
// Status results are HRESULTs. The operations that return a position give a
// non-negative frame index on success and E_INVALIDARG when refused; a refused
// write or read leaves both positions unchanged.
#pragma once

#include "BufferAllocator.h"
#include "ChannelLayout.h"
#include "HResult.h"
#include "MixingLoops.h"
#include "WinTypes.h"

// One run of consecutive unmasked channels of one block of the ring's layout,
// in block order. The ring's channels are numbered through these runs.
struct ChannelMapEntry {
  ULONG formatCode;    // the block's sample format code
  ULONG channels;      // channels per frame of the block
  ULONG firstChannel;  // first channel of the run within the block
  ULONG runLength;     // channels in the run
  ULONG blockIndex;    // block (= slot) that holds the run
};
static_assert(sizeof(ChannelMapEntry) == 5 * sizeof(ULONG));

class ChannelRingBuffer {
 public:
  static constexpr ULONG kMaxSlots = 32;
  // Largest ring length: positions are returned as non-negative LONGs.
  static constexpr ULONG kMaxLengthFrames = 0x7FFFFFFF;

  // `allocator` provides the slot buffers and must outlive the ring;
  // `alignment` > 1 rounds every slot's size up to a multiple of it (bytes).
  ChannelRingBuffer(IBufferAllocator* allocator, ULONG alignment);
  ~ChannelRingBuffer();
  ChannelRingBuffer(const ChannelRingBuffer&) = delete;
  ChannelRingBuffer& operator=(const ChannelRingBuffer&) = delete;

  // --- Configuration (PASSIVE_LEVEL) ---

  // Lays the ring out for `blockCount` blocks (at most 32, else E_FAIL) of
  // `frames` frames plus a guard of min(frames, max(guardRequest, 1)) - 1
  // frames, and builds the channel map of the blocks' active runs (pool tag
  // "PcNw"). E_OUTOFMEMORY leaves the ring empty.
  HRESULT ConfigureLayout(ULONG frames, ULONG blockCount, const ChannelBlock* blocks, ULONG guardRequest);
  // Sizes `slotCount` slots (at least 1, at most 32) of the given frame bytes;
  // reuses buffers that are large enough and clears every slot to zero.
  // `frames` <= 1 frees everything and leaves the ring empty.
  HRESULT SetSlots(ULONG frames, ULONG slotCount, const ULONG* frameBytes, ULONG guardRequest);
  // Frees every buffer and forgets the layout and its channel map: the ring
  // is empty. Also used when the owner releases it.
  void ResetLayout();

  // --- Positions and spans ---

  // Free frames counted from `position` (taken modulo the length), or from
  // the write position when `position` is negative.
  ULONG FreeFrames(LONG position = -1) const;
  // The frames that can be written from the write position: `first` up to
  // the end of the ring (or the frame before the read position), `second`
  // from the start. Returns the write position.
  ULONG GetWriteSpan(ULONG* first, ULONG* second) const;
  // Where frame `position` of `slot` lies: the pointer, the bytes from it to
  // the ring's end (the guard not counted), the slot buffer's start and the
  // byte offset of the frame in it.
  HRESULT GetSlotPointer(ULONG slot, ULONG position, BYTE** pointer, SIZE_T* bytesToEnd, BYTE** bufferStart,
                         SIZE_T* byteOffset) const;
  // Places the write position at `position` + `frames` (modulo the length),
  // after `frames` frames were written from `position`, and refreshes the
  // guard mirror. Returns the new write position, or E_INVALIDARG when fewer
  // than `frames` frames are free from `position`.
  LONG CommitWrite(ULONG position, ULONG frames);

  // --- Writing (DISPATCH_LEVEL, owner's lock held) ---

  // Copies `frames` whole frames from one source per slot (null: that slot is
  // not written), starting `sourceFrameOffset` frames into each source, then
  // commits them.
  HRESULT WriteFrames(const void* const* sources, ULONG sourceFrameOffset, ULONG frames);
  // Writes (or, with `mix`, adds) `channelCount` channels of `source`,
  // starting at its channel `firstSourceChannel`, into the ring's channels
  // from `firstRingChannel` on (channels numbered through the channel map),
  // then commits `frames` frames. Null source buffers are passed over.
  HRESULT WriteChannels(ULONG frames, bool mix, ULONG firstRingChannel, const ChannelLayout& source,
                        const void* const* sourceBuffers, ULONG firstSourceChannel, ULONG channelCount,
                        ULONG sourceFrameOffset);
  // Converts (or mixes) one segment of a source buffer into a segment of
  // ring slot `slot` at the write position, wrapping to the slot's start.
  // Does not commit. Both segments must have the same channel count and lie
  // inside their frames; the ring segment must match the slot's block.
  HRESULT WriteSegment(ULONG frames, bool mix, const ChannelSegment& source, const void* sourceBuffer,
                       ULONG sourceFrameOffset, ULONG slot, const ChannelSegment& ringSegment);
  // Adds every unmasked channel of `source` into every ring channel through
  // the gain matrix `rows` (row = source channel counted over the layout,
  // column = ring channel counted over the map; sources beyond `rowCount`
  // and ring channels beyond `columnCount` are passed over), then commits
  // `frames` frames. The region must hold silence before the first source is
  // mixed in. Returns the new write position, or E_INVALIDARG.
  LONG MixIntoRing(ULONG frames, const ChannelLayout& source, const void* const* sourceBuffers,
                   const LONG64* const* rows, ULONG rowCount, ULONG columnCount);

  // --- Reading (DISPATCH_LEVEL, owner's lock held) ---

  // The readable frames from the read position: `span` in one piece (through
  // the guard mirror unless `noGuard`), `second` from the ring's start. They
  // end at the write position, or with `toFrameBeforeRead` at the frame
  // before the read position (the whole ring but one frame). Returns the
  // read position.
  ULONG GetReadableSpan(ULONG* span, ULONG* second, bool noGuard, bool toFrameBeforeRead) const;
  // As `GetReadableSpan`, taken from `position`, as pointers into `slot`:
  // the first part and, when there is one, the second part (null and 0
  // bytes otherwise).
  HRESULT GetReadPointers(ULONG slot, ULONG position, BYTE** pointer, SIZE_T* bytes, BYTE** secondPointer,
                          SIZE_T* secondBytes, bool noGuard, bool toFrameBeforeRead) const;
  // Copies `frames` frames from the read position of every slot that has a
  // destination in `destinations` (one buffer per slot, null: not copied),
  // to the start of that buffer, and moves the read position on by them.
  // E_INVALIDARG, nothing moved, when `frames` is not below the ring's
  // length or exceeds the readable frames.
  HRESULT ReadToChannels(void* const* destinations, ULONG frames);
  // Moves the read position on by `frames`. Unless `force`, fewer readable
  // frames than that gives E_INVALIDARG. Returns the new read position.
  LONG AdvanceRead(ULONG frames, bool force);

  // Fills `frames` frames (at most the ring's length) from `position` with
  // silence in every slot, wrapping to the start, and keeps the guard mirror.
  void FillSilence(ULONG position, ULONG frames);
  // Fills two regions of `slot`'s buffer with its silence pattern repeated
  // (the pattern continues from the first region into the second).
  void FillPattern(ULONG slot, BYTE* region, SIZE_T bytes, BYTE* second, SIZE_T secondBytes) const;

  // Empties the ring without touching its layout: read = write = 0.
  void ResetPositions() { readFrame_ = writeFrame_ = 0; }

  // --- State, for owners and tests ---
  ULONG SlotCount() const { return slotCount_; }
  ULONG LengthFrames() const { return lengthFrames_; }
  ULONG GuardFrames() const { return guardFrames_; }
  ULONG ReadFrame() const { return readFrame_; }
  ULONG WriteFrame() const { return writeFrame_; }
  ULONG SlotFrameBytes(ULONG slot) const { return slot < kMaxSlots ? slotFrameBytes_[slot] : 0; }
  SIZE_T SlotAllocatedBytes(ULONG slot) const { return slot < kMaxSlots ? slotAllocatedBytes_[slot] : 0; }
  BYTE* SlotBuffer(ULONG slot) const { return slot < slotCount_ ? slotBuffers_[slot] : nullptr; }
  ULONG BlockCount() const { return blockCount_; }
  const ChannelBlock* Blocks() const { return blocks_; }
  const ChannelMapEntry* ChannelMap() const { return channelMap_; }
  ULONG ChannelMapCount() const { return channelMapCount_; }
  // Channels counted over the channel map (the ring's routable channels).
  ULONG MappedChannels() const;

 private:
  // Client planes mixed into the ring a frame at a time: when source channels
  // [firstSourceChannel, + channelCount) are single-channel blocks of one
  // format with a buffer each and the ring is one block of 32-bit frames, the
  // planes are interleaved a chunk at a time on the stack and every chunk is
  // added to the ring as whole frames, through the gain matrix `rows` (over
  // `columnCount` ring channels) or, without rows, channel c into ring
  // channel c. Does not commit. False, with nothing written, when the shapes
  // do not apply.
  bool MixPlanes(ULONG frames, const ChannelLayout& source, const void* const* sourceBuffers,
                 ULONG firstSourceChannel, ULONG channelCount, ULONG sourceFrameOffset, const LONG64* const* rows,
                 ULONG columnCount);

  void FreeSlots(ULONG firstSlot);
  void FreeChannelMap();
  HRESULT BuildChannelMap();
  // Writes frames [first, first + count) of every slot to the guard mirror.
  void MirrorFrames(ULONG first, ULONG count);
  // Frames readable from `position` up to `end`, with the guard rule.
  void ReadableFrom(ULONG position, bool noGuard, bool toFrameBeforeRead, ULONG* span, ULONG* second) const;
  // Fills frames [first, first + count) of `slot` (and their mirror).
  void FillSlotFrames(ULONG slot, ULONG first, ULONG count);

  ULONG slotCount_ = 0;                        // slots in use, 0-32
  BYTE* slotBuffers_[kMaxSlots] = {};          // start of each slot's buffer
  ULONG_PTR slotAllocations_[kMaxSlots] = {};  // allocator handle of each buffer
  ULONG slotFrameBytes_[kMaxSlots];            // bytes per sample x channels; 1 when unused
  ULONG lengthFrames_ = 0;                     // 0 = empty ring
  SIZE_T slotAllocatedBytes_[kMaxSlots] = {};  // bytes allocated for each slot
  ULONG guardFrames_ = 0;                      // mirrored frames behind the end
  IBufferAllocator* allocator_;
  ULONG alignment_;                            // slot size rounding in bytes, when > 1
  ULONG writeFrame_ = 0;
  ULONG readFrame_ = 0;
  BYTE silencePattern_[2] = {0, 0};            // repeated by FillSilence
  ULONG blockCount_ = 0;
  ChannelBlock blocks_[kMaxSlots] = {};
  ChannelMapEntry* channelMap_ = nullptr;      // pool tag "PcNw"
  ULONG channelMapCount_ = 0;
};
