// The channel ring: layout and allocation, positions and spans, the guard
// mirror, writing through the converters and the gain matrix, silence.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ChannelRingBuffer.h"
#include "ContiguousAllocator.h"
#include "PoolAllocator.h"
#include "RoutingMatrix.h"
#include "SampleFormat.h"
#include "SampleModel.h"
#include "KernelTest.h"
#include "TestBufferAllocator.h"
#include "WinKernel.h"

namespace {

// Checks a ring of audio frames kept in one interleaved buffer per slot, each followed by a guard
// that repeats the slot's first frames so that a reader can run past the end without a break. The
// fixture sets up a layout, places the read and write positions, runs an operation, and compares
// samples, positions and guard with expected values. Positions matter throughout: a write is
// refused when it would reach the reader, and an unforced read when it would pass the writer. The
// tests go from allocation and positions through plain writes to format conversion, channel
// selection and gain mixing, with a random comparison against a byte model in between.
ChannelBlock Block(ULONG format, ULONG channels, ULONG skipMask = 0) { return {format, channels, 0, skipMask}; }

// Keeps the caller's pointer to the blocks, not a copy, so the block or array must outlive the
// layout's use. The remaining fields stay zero.
ChannelLayout Layout(const ChannelBlock* blocks, ULONG count) {
  ChannelLayout layout{};
  layout.blockCount = count;
  layout.blocks = blocks;
  return layout;
}

// Takes the channel count from the slot's frame size, so it suits slots of 4-byte samples. There
// is no bounds check, and frames from LengthFrames() on read the guard: with 2 channels, length
// 100 and guard 7, frame 106 channel 1 is the last sample, at byte 852 of 856.
LONG Sample32(const ChannelRingBuffer& ring, ULONG slot, ULONG frame, ULONG channel) {
  const ULONG channels = ring.SlotFrameBytes(slot) / 4;
  LONG value;
  std::memcpy(&value, ring.SlotBuffer(slot) + (static_cast<SIZE_T>(frame) * channels + channel) * 4, 4);
  return value;
}

// The guard mirror holds the same bytes as the head of every slot.
::testing::AssertionResult MirrorHolds(const ChannelRingBuffer& ring) {
  // A ring without slots passes, since the loop does not run. So does a ring without a guard,
  // since zero bytes are compared.
  for (ULONG s = 0; s < ring.SlotCount(); ++s) {
    const SIZE_T frameBytes = ring.SlotFrameBytes(s);
    const BYTE* buffer = ring.SlotBuffer(s);
    if (std::memcmp(buffer, buffer + ring.LengthFrames() * frameBytes, ring.GuardFrames() * frameBytes) != 0) {
      return ::testing::AssertionFailure() << "mirror of slot " << s << " differs from its head";
    }
  }
  return ::testing::AssertionSuccess();
}

// Fixture with one ring on a counting allocator. Its helpers use ASSERT inside void functions,
// which on failure leaves the helper but not the test body, so a test may go on with a ring that
// was not set up as asked.
class RingTest : public WinKernel::KernelTest {
 protected:
  // The kernel's teardown check runs before the members go: release first.
  void TearDown() override {
    ring.ResetLayout();
    WinKernel::KernelTest::TearDown();
  }
  // One SAMPLE_INT32_LE block of `channels` channels.
  void MakeRing(ULONG frames, ULONG guardRequest, ULONG channels = 1) {
    // Kept in a member so that a test can later describe a source with exactly the ring's own
    // layout, which is the whole-frame copy case.
    block_ = Block(SAMPLE_INT32_LE, channels);
    ASSERT_EQ(S_OK, ring.ConfigureLayout(frames, 1, &block_, guardRequest));
  }
  // Places both positions at `p`: the ring is empty there.
  void EmptyAt(ULONG p) {
    // The positions go back to 0 first, because CommitWrite measures its room against the current
    // read position. The write then comes before the read, as an unforced read may not pass the
    // writer. The ring holds one frame less than its length, so p must be below LengthFrames().
    ring.ResetPositions();
    ASSERT_GE(ring.CommitWrite(0, p), 0);
    ASSERT_GE(ring.AdvanceRead(p, false), 0);
  }
  // Read position `r`, write position `w`.
  void PlaceAt(ULONG r, ULONG w) {
    EmptyAt(r);
    const ULONG length = ring.LengthFrames();
    // The distance from r to w is taken modulo the length, and the length is added first so that
    // the unsigned difference cannot go below zero. For r = 7, w = 2 and length 10 it commits (2 +
    // 10 - 7) % 10 = 5 frames, which wrap from 7 to 2. With r equal to w it commits nothing.
    ASSERT_GE(ring.CommitWrite(r, (w + length - r) % length), 0);
    ASSERT_EQ(r, ring.ReadFrame());
    ASSERT_EQ(w, ring.WriteFrame());
  }
  // Writes mono 32-bit frames first, first + 1, ... at the write position.
  HRESULT WriteCounting(LONG first, ULONG frames) {
    // Needs a ring of one mono 32-bit slot: there is one source pointer and one LONG per frame. A
    // successful write also moves the write position; a refusal comes back as the HRESULT for the
    // test to check.
    std::vector<LONG> data(frames);
    for (ULONG i = 0; i < frames; ++i) {
      data[i] = first + static_cast<LONG>(i);
    }
    const void* sources[] = {data.data()};
    return ring.WriteFrames(sources, 0, frames);
  }

  // Declared before the ring, which holds its address: members are destroyed in reverse order, so
  // the allocator outlives the ring.
  TestBufferAllocator allocator;
  ChannelRingBuffer ring{&allocator, 1};
  ChannelBlock block_{};
};

// --- Layout and allocation ---

TEST_F(RingTest, GuardAndLengthFollowTheRequest) {
  struct Case {
    ULONG frames, guardRequest, length, guard;
  };
  const Case cases[] = {
      {0, 8, 0, 0},     {1, 8, 0, 0},    // length 0 or 1: an empty ring
      {100, 0, 100, 0}, {100, 1, 100, 0},  // a request of 0 or 1: no guard
      {100, 8, 100, 7}, {5, 100, 5, 4},    // request - 1, at most length - 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "frames " << c.frames << " guard request " << c.guardRequest);
    // A new ring for each case hides the fixture's and is destroyed at the end of the pass. Live()
    // can therefore be expected to be 0 for the empty cases.
    ChannelRingBuffer ring(&allocator, 1);
    const ChannelBlock stereo = Block(SAMPLE_INT32_LE, 2);
    ASSERT_EQ(S_OK, ring.ConfigureLayout(c.frames, 1, &stereo, c.guardRequest));
    EXPECT_EQ(c.length, ring.LengthFrames());
    EXPECT_EQ(c.guard, ring.GuardFrames());
    if (c.length == 0) {
      EXPECT_EQ(0u, ring.SlotCount());
      EXPECT_EQ(nullptr, ring.SlotBuffer(0));
      EXPECT_EQ(0u, allocator.Live());
    } else {
      EXPECT_EQ(1u, ring.SlotCount());
      EXPECT_EQ(8u, ring.SlotFrameBytes(0));
      // With alignment 1 nothing is rounded up: (100 + 7) x 8 = 856 bytes, and (5 + 4) x 8 = 72
      // for the shortest ring.
      EXPECT_EQ((c.length + c.guard) * 8u, ring.SlotAllocatedBytes(0));
    }
  }
}

TEST_F(RingTest, EmptyLayoutKeepsThePositions) {
  MakeRing(10, 4);
  PlaceAt(3, 7);
  // One frame always stays free, so a ring of length 1 could hold nothing and is laid out as
  // empty. The old positions 3 and 7 lie beyond such a ring, yet they are kept for a later layout.
  MakeRing(1, 4);
  EXPECT_EQ(3u, ring.ReadFrame());
  EXPECT_EQ(7u, ring.WriteFrame());
  MakeRing(10, 4);  // the same length again: the positions are still good
  EXPECT_EQ(3u, ring.ReadFrame());
  EXPECT_EQ(7u, ring.WriteFrame());
}

TEST_F(RingTest, ShorterLayoutDropsPositionsBeyondItsEnd) {
  MakeRing(100, 8);
  PlaceAt(60, 90);
  MakeRing(50, 8);
  // Both 60 and 90 lie past the new length of 50. Keeping them would put later accesses outside
  // the ring, so both return to 0 and the ring is empty, with 50 - 1 = 49 free frames.
  EXPECT_EQ(0u, ring.ReadFrame());
  EXPECT_EQ(0u, ring.WriteFrame());
  ULONG first = 0;
  ULONG second = 0;
  ring.GetWriteSpan(&first, &second);
  EXPECT_EQ(49u, first + second);
}

TEST_F(RingTest, SlotsRoundUpToTheAlignment) {
  ChannelRingBuffer aligned(&allocator, 4096);
  const ChannelBlock output = Block(SAMPLE_INT32_LE, 4);
  ASSERT_EQ(S_OK, aligned.ConfigureLayout(1668, 1, &output, 400));
  EXPECT_EQ(399u, aligned.GuardFrames());
  // (1668 + 399) x 16 = 33072 bytes, rounded up to 9 pages.
  EXPECT_EQ(9u * 4096u, aligned.SlotAllocatedBytes(0));
  // Frame 2066 is the last of the 1668 + 399 frames and channel 3 its last sample, so this reads
  // the very end of the guard.
  EXPECT_EQ(0, Sample32(aligned, 0, 1668 + 398, 3));  // cleared to the end
}

TEST_F(RingTest, SetSlotsReusesLargeEnoughBuffersAndReallocatesToGrow) {
  // Bytes per frame for each slot. SetSlots reads as many entries as the slot count passed with
  // it, so the calls below share this array.
  const ULONG bytes[] = {8, 2, 4};
  ASSERT_EQ(S_OK, ring.SetSlots(100, 2, bytes, 8));
  EXPECT_EQ(2, allocator.Allocations());
  BYTE* first = ring.SlotBuffer(0);
  // Fills the whole buffer with a nonzero pattern, so that the clearing by the next SetSlots can
  // be seen.
  std::memset(first, 0x55, ring.SlotAllocatedBytes(0));

  // Shorter: the buffers stay (with their larger size) and are cleared.
  ASSERT_EQ(S_OK, ring.SetSlots(50, 2, bytes, 8));
  EXPECT_EQ(2, allocator.Allocations());
  EXPECT_EQ(first, ring.SlotBuffer(0));
  // 50 frames need just (50 + 7) x 8 = 456 bytes, but the reused buffer still reports the (100 +
  // 7) x 8 it was allocated with.
  EXPECT_EQ(107u * 8u, ring.SlotAllocatedBytes(0));
  // Frame 106 lies beyond the 57 frames now in use. Finding zero there shows that the clearing
  // covers the whole allocation and not just the current length.
  EXPECT_EQ(0, Sample32(ring, 0, 106, 1));

  // Fewer slots: only the dropped one is freed.
  ASSERT_EQ(S_OK, ring.SetSlots(50, 1, bytes, 8));
  EXPECT_EQ(2, allocator.Allocations());
  EXPECT_EQ(1, allocator.Frees());
  EXPECT_EQ(nullptr, ring.SlotBuffer(1));

  // More slots, or a slot that needs more: every buffer is made anew.
  ASSERT_EQ(S_OK, ring.SetSlots(50, 3, bytes, 8));
  // Three new allocations on top of the first two: slot 0 is replaced as well, although its buffer
  // was large enough.
  EXPECT_EQ(5, allocator.Allocations());
  // Slot 0 now needs (200 + 7) x 8 = 1656 bytes and has 456, so all three buffers are replaced
  // again and the count goes from 5 to 8.
  ASSERT_EQ(S_OK, ring.SetSlots(200, 3, bytes, 8));
  EXPECT_EQ(8, allocator.Allocations());
  EXPECT_EQ(3u, allocator.Live());
  EXPECT_EQ(0, allocator.BadFrees());
}

TEST_F(RingTest, SetSlotsRefusesBadArgumentsAndChangesNothing) {
  const ULONG bytes[33] = {4};
  ASSERT_EQ(S_OK, ring.SetSlots(10, 1, bytes, 4));
  // Both the count of 33 slots and the missing frame sizes must be refused before anything is
  // released, since the 10-frame ring has to survive them.
  EXPECT_EQ(E_FAIL, ring.SetSlots(20, 33, bytes, 4));
  EXPECT_EQ(E_FAIL, ring.SetSlots(20, 1, nullptr, 4));
  EXPECT_EQ(10u, ring.LengthFrames());
  EXPECT_EQ(1u, ring.SlotCount());

  // A frame of 0 bytes counts as 1; no slots at all is one slot of 1 byte.
  const ULONG zero[] = {0};
  ASSERT_EQ(S_OK, ring.SetSlots(10, 1, zero, 4));
  EXPECT_EQ(1u, ring.SlotFrameBytes(0));
  ASSERT_EQ(S_OK, ring.SetSlots(10, 0, zero, 4));
  EXPECT_EQ(1u, ring.SlotCount());
}

TEST_F(RingTest, FailedAllocationLeavesAnEmptyRingAndNothingAllocated) {
  const ULONG bytes[] = {8, 8, 8};
  // Each of the three slot allocations fails in turn, so the cleanup is tried with none, one and
  // two new buffers already made.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(::testing::Message() << "allocation " << failing << " fails");
    // Starts each pass from a working one-slot ring, so the failing call also has an old buffer to
    // give up. Live() must reach 0 with that one included.
    ASSERT_EQ(S_OK, ring.SetSlots(20, 1, bytes, 4));
    allocator.FailAllocation(failing);
    EXPECT_EQ(E_OUTOFMEMORY, ring.SetSlots(100, 3, bytes, 4));
    EXPECT_EQ(0u, ring.SlotCount());
    EXPECT_EQ(0u, ring.LengthFrames());
    EXPECT_EQ(0u, ring.GuardFrames());
    EXPECT_EQ(0u, allocator.Live());
    for (ULONG s = 0; s < 3; ++s) {
      EXPECT_EQ(0u, ring.SlotAllocatedBytes(s));
    }
    // The length is now 0, so a free count taken modulo the length would divide by zero. The
    // answer must be 0.
    EXPECT_EQ(0u, ring.FreeFrames());
    // Switches the failure off again; otherwise the next pass could not build its starting ring.
    allocator.FailAllocation(0);
  }
  EXPECT_EQ(0, allocator.BadFrees());
}

TEST_F(RingTest, ChannelMapWithoutMemoryLeavesAnEmptyRing) {
  const ChannelBlock blocks[] = {Block(SAMPLE_INT32_LE, 4), Block(SAMPLE_INT16_LE, 2)};
  // The channel map comes from the kernel pool under this tag, while the slot buffers come from
  // the test allocator. Failing the tag therefore hits the map alone, and the checks below look at
  // both sources for leftovers.
  WinKernel::FailPoolAllocations(WinKernel::PoolTag("PcNw"));
  EXPECT_EQ(E_OUTOFMEMORY, ring.ConfigureLayout(64, 2, blocks, 8));
  EXPECT_EQ(0u, ring.SlotCount());
  EXPECT_EQ(0u, ring.LengthFrames());
  EXPECT_EQ(0u, ring.ChannelMapCount());
  EXPECT_EQ(0u, allocator.Live());
  EXPECT_EQ(0, WinKernel::LivePoolBlocks(WinKernel::PoolTag("PcNw")));
  // The next layout works again.
  ASSERT_EQ(S_OK, ring.ConfigureLayout(64, 2, blocks, 8));
  EXPECT_EQ(2u, ring.ChannelMapCount());
  EXPECT_EQ(1, WinKernel::LivePoolBlocks(WinKernel::PoolTag("PcNw")));
}

TEST_F(RingTest, PoolAndContiguousAllocatorsCarryTheirTag) {
  PoolAllocator pool(NonPagedPool, WinKernel::PoolTag("ASCC"));
  ContiguousAllocator contiguous(NonPagedPool, WinKernel::PoolTag("XiMw"));
  const ChannelBlock stereo = Block(SAMPLE_INT32_LE, 2);
  {
    // The inner scope destroys both rings before the last check, which expects no pool block to be
    // left under the client's tag.
    ChannelRingBuffer client(&pool, 1);
    ChannelRingBuffer output(&contiguous, 4096);
    ASSERT_EQ(S_OK, client.ConfigureLayout(100, 1, &stereo, 8));
    ASSERT_EQ(S_OK, output.ConfigureLayout(100, 1, &stereo, 8));
    EXPECT_EQ(1, WinKernel::LivePoolBlocks(WinKernel::PoolTag("ASCC")));
    EXPECT_EQ(0u, reinterpret_cast<ULONG_PTR>(output.SlotBuffer(0)) % 4096);
    // Fresh kernel memory is not zero: the layout clears it.
    EXPECT_EQ(0, Sample32(client, 0, 106, 1));
    EXPECT_EQ(0, Sample32(output, 0, 106, 1));

    WinKernel::FailCalls("MmAllocateContiguousMemorySpecifyCache");
    // The new layout must outgrow the old buffer, or no allocation would take place and nothing
    // could fail. 107 frames of 8 bytes fill 856 bytes, rounded up to one page of 4096, while 1007
    // frames need 8056 bytes and so a second page.
    EXPECT_EQ(E_OUTOFMEMORY, output.ConfigureLayout(1000, 1, &stereo, 8));
    EXPECT_EQ(0u, output.LengthFrames());
  }
  EXPECT_EQ(0, WinKernel::LivePoolBlocks(WinKernel::PoolTag("ASCC")));
}

TEST_F(RingTest, LayoutBuildsOneMapEntryPerActiveRun) {
  const ChannelBlock blocks[] = {
      Block(SAMPLE_INT32_LE, 8, 0x0C),  // channels 2 and 3 skipped
      Block(SAMPLE_INT16_LE, 2),
      Block(SAMPLE_INT32_LE, 1, 0x01),  // nothing active
  };
  ASSERT_EQ(S_OK, ring.ConfigureLayout(64, 3, blocks, 16));
  // The third block has no active channel but still gets a slot, so slot numbers match block
  // numbers. It is missing just from the channel map.
  EXPECT_EQ(3u, ring.SlotCount());
  EXPECT_EQ(32u, ring.SlotFrameBytes(0));
  EXPECT_EQ(4u, ring.SlotFrameBytes(1));
  EXPECT_EQ(4u, ring.SlotFrameBytes(2));
  ASSERT_EQ(3u, ring.ChannelMapCount());
  // Skip mask 0x0C has bits 2 and 3 set and splits the eight channels into two runs: 2 channels
  // from 0 and 4 channels from 4. Each entry carries the full frame width of 8, and the last
  // number is the slot.
  const ChannelMapEntry expected[] = {
      {SAMPLE_INT32_LE, 8, 0, 2, 0},
      {SAMPLE_INT32_LE, 8, 4, 4, 0},
      {SAMPLE_INT16_LE, 2, 0, 2, 1},
  };
  for (ULONG i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, std::memcmp(&expected[i], &ring.ChannelMap()[i], sizeof(ChannelMapEntry)));
  }
  // Sum of the active runs: 2 + 4 + 2.
  EXPECT_EQ(8u, ring.MappedChannels());

  std::vector<ChannelBlock> tooMany(33, Block(SAMPLE_INT32_LE, 1));
  EXPECT_EQ(E_FAIL, ring.ConfigureLayout(64, 33, tooMany.data(), 16));
  EXPECT_EQ(3u, ring.SlotCount());
}

// --- Positions, spans and refusals ---

TEST_F(RingTest, RingOfLengthLHoldsLMinusOneFrames) {
  MakeRing(10, 4);
  EXPECT_EQ(9u, ring.FreeFrames());
  // Ten frames in a ring of ten would bring the write position back onto the read position, and a
  // full ring would look like an empty one. Hence the limit of nine.
  EXPECT_EQ(E_INVALIDARG, ring.CommitWrite(0, 10));
  EXPECT_EQ(9, ring.CommitWrite(0, 9));
  EXPECT_EQ(0u, ring.FreeFrames());
  EXPECT_EQ(E_INVALIDARG, WriteCounting(1, 1));
  // Free frames counted from a position given by the caller (modulo L).
  EXPECT_EQ(9u, ring.FreeFrames(0));
  // With the reader at 0 and a start at 5, frames 5 to 8 are free and frame 9 is held back. 25 is
  // the same place, as 25 % 10 = 5.
  EXPECT_EQ(4u, ring.FreeFrames(5));
  EXPECT_EQ(4u, ring.FreeFrames(25));
}

TEST_F(RingTest, WriteSpanTable) {
  struct Case {
    ULONG read, write, first, second;
  };
  // The frame just before the read position is left out in every row. For an empty ring at 3 the
  // first part is frames 3 to 9 and the second frames 0 and 1, while frame 2 stays unused: 7 + 2 =
  // 9.
  const Case cases[] = {
      {0, 0, 9, 0},  // empty at 0: the last frame stays free
      {0, 5, 4, 0},  // read at 0
      {3, 3, 7, 2},  // empty elsewhere: to the end, then up to read - 1
      {3, 8, 2, 2},  // write after read
      {7, 2, 4, 0},  // write before read
      {3, 2, 0, 0},  // full
  };
  MakeRing(10, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "read " << c.read << " write " << c.write);
    PlaceAt(c.read, c.write);
    // Starts from a value that no row expects, so an output that is left unwritten shows up.
    ULONG first = 99;
    ULONG second = 99;
    EXPECT_EQ(c.write, ring.GetWriteSpan(&first, &second));
    EXPECT_EQ(c.first, first);
    EXPECT_EQ(c.second, second);
    EXPECT_EQ(first + second, ring.FreeFrames());
  }
}

TEST_F(RingTest, ReadableSpanAndPointerTable) {
  // Length 10, guard 4, one 32-bit channel.
  struct Case {
    ULONG read, write;
    bool noGuard, toFrameBeforeRead;
    ULONG span, second;
    ULONG secondStart;  // frame where the second part starts, when there is one
  };
  // For read 7, write 6 there are 9 readable frames. Three lie before the end and the guard
  // repeats frames 0 to 3, which gives 7 in one piece; the other two start at frame 4, since 0 to
  // 3 were already reached through the guard. With toFrameBeforeRead the write position does not
  // count, and the span covers length - 1 = 9 frames even when the ring is empty.
  const Case cases[] = {
      {3, 8, false, false, 5, 0, 0},  // one piece
      {4, 4, false, false, 0, 0, 0},  // nothing
      {7, 2, true, false, 3, 2, 0},   // wraps: two parts
      {7, 2, false, false, 5, 0, 0},  // wraps within the guard: one piece
      {7, 6, true, false, 3, 6, 0},   // full ring, two parts
      {7, 6, false, false, 7, 2, 4},  // the guard takes 4 frames, the rest from frame 4
      {4, 4, true, true, 6, 3, 0},    // up to the frame before read
      {4, 4, false, true, 9, 0, 0},
      {0, 5, false, true, 9, 0, 0},
  };
  MakeRing(10, 5);
  ASSERT_EQ(4u, ring.GuardFrames());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "read " << c.read << " write " << c.write << " noGuard " << c.noGuard
                                      << " beforeRead " << c.toFrameBeforeRead);
    PlaceAt(c.read, c.write);
    ULONG span = 99;
    ULONG second = 99;
    EXPECT_EQ(c.read, ring.GetReadableSpan(&span, &second, c.noGuard, c.toFrameBeforeRead));
    EXPECT_EQ(c.span, span);
    EXPECT_EQ(c.second, second);

    BYTE* pointer = nullptr;
    // A non-null start value proves that GetReadPointers itself writes null when there is no
    // second part.
    BYTE* secondPointer = reinterpret_cast<BYTE*>(1);
    SIZE_T bytes = 0;
    SIZE_T secondBytes = 0;
    ASSERT_EQ(S_OK, ring.GetReadPointers(0, c.read, &pointer, &bytes, &secondPointer, &secondBytes, c.noGuard,
                                         c.toFrameBeforeRead));
    EXPECT_EQ(ring.SlotBuffer(0) + c.read * 4, pointer);
    EXPECT_EQ(c.span * 4u, bytes);
    EXPECT_EQ(c.second * 4u, secondBytes);
    EXPECT_EQ(c.second == 0 ? nullptr : ring.SlotBuffer(0) + c.secondStart * 4, secondPointer);
  }
}

TEST_F(RingTest, RefusedOperationsLeaveThePositions) {
  MakeRing(10, 4);
  PlaceAt(2, 6);  // 4 readable, 5 free
  // The room is counted from the position passed in, not from the current write position. From 6
  // with the reader at 2 it is (10 + 2 - 6 - 1) % 10 = 5 frames, so 6 are refused.
  EXPECT_EQ(E_INVALIDARG, ring.CommitWrite(6, 6));
  EXPECT_EQ(E_INVALIDARG, ring.CommitWrite(1, 1));  // the frame before read is never free
  EXPECT_EQ(E_INVALIDARG, WriteCounting(0, 6));
  EXPECT_EQ(E_INVALIDARG, ring.AdvanceRead(5, false));
  EXPECT_EQ(2u, ring.ReadFrame());
  EXPECT_EQ(6u, ring.WriteFrame());

  EXPECT_EQ(6, ring.AdvanceRead(4, false));
  // A forced read ignores the writer: (6 + 7) % 10 = 3, where 4 readable frames would otherwise be
  // the limit.
  EXPECT_EQ(3, ring.AdvanceRead(7, true));  // forced past the writer, wrapping
  // 2^32 - 1 leaves 5 modulo 10, and 3 + 5 = 8. A plain 32-bit sum would overflow to 2 and give
  // the wrong position, so the count must be reduced or widened before it is added.
  EXPECT_EQ(8, ring.AdvanceRead(0xFFFFFFFF, true));  // (3 + 2^32 - 1) mod 10
}

TEST_F(RingTest, EmptyRingAnswersEverythingWithoutDividingByZero) {
  MakeRing(0, 8);
  ULONG first = 7;
  ULONG second = 7;
  EXPECT_EQ(0u, ring.FreeFrames());
  EXPECT_EQ(0u, ring.FreeFrames(12));
  ring.GetWriteSpan(&first, &second);
  EXPECT_EQ(0u, first + second);
  ring.GetReadableSpan(&first, &second, false, true);
  EXPECT_EQ(0u, first + second);
  // Committing zero frames succeeds even here and answers position 0, whatever position is passed;
  // a single frame is already too many.
  EXPECT_EQ(0, ring.CommitWrite(12, 0));
  EXPECT_EQ(E_INVALIDARG, ring.CommitWrite(12, 1));
  EXPECT_EQ(E_INVALIDARG, ring.AdvanceRead(3, false));
  EXPECT_EQ(0, ring.AdvanceRead(3, true));
  EXPECT_EQ(E_INVALIDARG, WriteCounting(0, 1));
  // With zero frames the source array is not needed, so null is accepted.
  EXPECT_EQ(S_OK, ring.WriteFrames(nullptr, 0, 0));
  BYTE* pointer = nullptr;
  EXPECT_EQ(E_INVALIDARG, ring.GetSlotPointer(0, 0, &pointer, nullptr, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, ring.GetReadPointers(0, 0, &pointer, nullptr, nullptr, nullptr, false, false));
  // There is no result to check: the call must simply return without a division by the zero length
  // or an access to a slot that does not exist.
  ring.FillSilence(0, 5);
}

TEST_F(RingTest, SlotPointerOfAPosition) {
  MakeRing(10, 4, 2);
  BYTE* pointer = nullptr;
  BYTE* start = nullptr;
  SIZE_T toEnd = 0;
  SIZE_T offset = 0;
  // Position 13 is taken modulo 10 to frame 3. The bytes to the end count the ring itself, (10 -
  // 3) x 8 = 56, without the 3 guard frames behind it.
  ASSERT_EQ(S_OK, ring.GetSlotPointer(0, 13, &pointer, &toEnd, &start, &offset));
  EXPECT_EQ(ring.SlotBuffer(0), start);
  EXPECT_EQ(24u, offset);  // frame 3 of 8 bytes
  EXPECT_EQ(start + 24, pointer);
  EXPECT_EQ(56u, toEnd);
  EXPECT_EQ(E_INVALIDARG, ring.GetSlotPointer(1, 0, &pointer, &toEnd, &start, &offset));
}

// --- The guard mirror ---

TEST_F(RingTest, WriteAcrossTheEndLandsAtBothEndsAndIsMirrored) {
  MakeRing(100, 8);
  ASSERT_EQ(7u, ring.GuardFrames());
  // Four frames fit before the end, 96 to 99, and the other six go to 0 to 5, which leaves the
  // write position at 6.
  EmptyAt(96);
  ASSERT_EQ(S_OK, WriteCounting(1000, 10));
  EXPECT_EQ(6u, ring.WriteFrame());
  for (ULONG i = 0; i < 4; ++i) {
    EXPECT_EQ(1000 + static_cast<LONG>(i), Sample32(ring, 0, 96 + i, 0));
  }
  for (ULONG i = 0; i < 6; ++i) {
    EXPECT_EQ(1004 + static_cast<LONG>(i), Sample32(ring, 0, i, 0));
    // Frames 0 to 5 lie within the 7 guard frames, so each must also appear 100 frames further on.
    EXPECT_EQ(1004 + static_cast<LONG>(i), Sample32(ring, 0, 100 + i, 0));
  }
  EXPECT_TRUE(MirrorHolds(ring));
  // All ten frames are readable in one piece through the mirror.
  ULONG span = 0;
  ULONG second = 0;
  ring.GetReadableSpan(&span, &second, false, false);
  EXPECT_EQ(10u, span);
  EXPECT_EQ(0u, second);
}

TEST_F(RingTest, SilenceKeepsTheMirrorAndTouchesOnlyItsFrames) {
  MakeRing(20, 9, 1);  // guard 8
  EmptyAt(0);
  // Fills the ring as far as it goes: frame f now holds f + 1, which is why the frames next to a
  // silenced region are expected to read 2, 6 and 17.
  ASSERT_EQ(S_OK, WriteCounting(1, 19));
  ASSERT_TRUE(MirrorHolds(ring));

  // Frames 2 to 4 are repeated in the guard at 22 to 24, so silence must clear both places or a
  // reader running past the end would still hear the old samples.
  ring.FillSilence(2, 3);  // inside the guard head
  EXPECT_TRUE(MirrorHolds(ring));
  EXPECT_EQ(2, Sample32(ring, 0, 1, 0));
  EXPECT_EQ(0, Sample32(ring, 0, 4, 0));
  EXPECT_EQ(6, Sample32(ring, 0, 5, 0));

  ring.FillSilence(17, 6);  // wraps: frames 17-19 and 0-2
  EXPECT_TRUE(MirrorHolds(ring));
  EXPECT_EQ(17, Sample32(ring, 0, 16, 0));
  EXPECT_EQ(0, Sample32(ring, 0, 19, 0));
  EXPECT_EQ(0, Sample32(ring, 0, 2, 0));
  EXPECT_EQ(6, Sample32(ring, 0, 5, 0));

  ring.FillSilence(20, 5);  // beyond the end: nothing
  ring.FillSilence(0, 1000);  // more than the ring: the ring once
  // 28 frames are the 20 of the ring and the 8 of the guard.
  for (ULONG f = 0; f < 28; ++f) {
    EXPECT_EQ(0, Sample32(ring, 0, f, 0)) << f;
  }
}

// Random sequences of operations against a plain model of the ring.
TEST_F(RingTest, RandomOperationsMatchAModelAndKeepTheMirror) {
  const ChannelBlock blocks[] = {Block(SAMPLE_INT32_LE, 2), Block(SAMPLE_INT16_LE, 1)};
  const ULONG frameBytes[] = {8, 2};
  // A new seed for every run; the trace puts it in the failure message, so a failing sequence can
  // be repeated by setting it here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  auto uniform = [&](ULONG low, ULONG high) { return std::uniform_int_distribution<ULONG>(low, high)(random); };

  for (int round = 0; round < 40; ++round) {
    const ULONG length = uniform(2, 50);
    // Runs from no guard at all to requests above the length, which are cut to length - 1.
    const ULONG guardRequest = uniform(0, length + 2);
    SCOPED_TRACE(::testing::Message() << "length " << length << " guard request " << guardRequest);
    ASSERT_EQ(S_OK, ring.ConfigureLayout(length, 2, blocks, guardRequest));
    // ConfigureLayout keeps positions that still fit the new length, while the model below starts
    // at 0, so they are reset explicitly.
    ring.ResetPositions();
    std::vector<std::vector<BYTE>> model(2);
    for (int s = 0; s < 2; ++s) {
      model[s].assign(length * frameBytes[s], 0);
    }
    ULONG read = 0;
    ULONG write = 0;
    // The free-frame rule of the model, with p below length. At length 10 and read 3 it gives 9
    // from p = 3 and 0 from p = 2, the frame before the reader.
    auto freeFrom = [&](ULONG p) { return (length + read - p - 1) % length; };

    for (int step = 0; step < 200; ++step) {
      const ULONG op = uniform(0, 3);
      // Reaches length + 1, so that refusals are drawn as well as successes.
      const ULONG n = uniform(0, length + 1);
      if (op == 0) {  // write whole frames
        std::vector<std::vector<BYTE>> data(2);
        const void* sources[2];
        for (int s = 0; s < 2; ++s) {
          // Three extra frames in front match the source offset passed to WriteFrames, and they
          // keep the buffers from being empty when n is 0.
          data[s].resize((n + 3) * frameBytes[s]);
          for (BYTE& b : data[s]) {
            b = static_cast<BYTE>(random());
          }
          sources[s] = data[s].data();
        }
        const HRESULT hr = ring.WriteFrames(sources, 3, n);
        if (n <= freeFrom(write)) {
          ASSERT_EQ(S_OK, hr);
          for (int s = 0; s < 2; ++s) {
            for (ULONG f = 0; f < n; ++f) {
              std::memcpy(&model[s][((write + f) % length) * frameBytes[s]], &data[s][(3 + f) * frameBytes[s]],
                          frameBytes[s]);
            }
          }
          write = (write + n) % length;
        } else {
          ASSERT_EQ(E_INVALIDARG, hr);
        }
      } else if (op == 1) {  // place the writer and commit
        // Up to three times the length, so the position often has to be reduced modulo the length
        // first.
        const ULONG p = uniform(0, 3 * length);
        const LONG result = ring.CommitWrite(p, n);
        if (n <= freeFrom(p % length)) {
          // Committing moves the position and writes no samples, so the model's bytes stay as they
          // are, and the ring's must too.
          write = (p % length + n) % length;
          ASSERT_EQ(static_cast<LONG>(write), result);
        } else {
          ASSERT_EQ(E_INVALIDARG, result);
        }
      } else if (op == 2) {  // read
        const bool force = uniform(0, 3) == 0;
        const LONG result = ring.AdvanceRead(n, force);
        if (force || n <= (write + length - read) % length) {
          read = (read + n) % length;
          ASSERT_EQ(static_cast<LONG>(read), result);
        } else {
          ASSERT_EQ(E_INVALIDARG, result);
        }
      } else {  // silence
        // Can equal the length, one past the last frame, where FillSilence must do nothing.
        const ULONG p = uniform(0, length);
        ring.FillSilence(p, n);
        if (p < length) {
          for (ULONG f = 0; f < std::min(n, length); ++f) {
            for (int s = 0; s < 2; ++s) {
              std::memset(&model[s][((p + f) % length) * frameBytes[s]], 0, frameBytes[s]);
            }
          }
        }
      }

      ASSERT_EQ(read, ring.ReadFrame()) << "step " << step;
      ASSERT_EQ(write, ring.WriteFrame()) << "step " << step;
      ASSERT_EQ(freeFrom(write), ring.FreeFrames());
      ASSERT_TRUE(MirrorHolds(ring)) << "step " << step << " op " << op;
      for (ULONG s = 0; s < 2; ++s) {
        // Compares the whole ring and not just the readable frames, so a write that strays into
        // unused frames is caught too.
        ASSERT_EQ(0, std::memcmp(model[s].data(), ring.SlotBuffer(s), model[s].size())) << "step " << step;
        // What the readers see: the readable frames in at most two pieces.
        BYTE* pointer = nullptr;
        BYTE* second = nullptr;
        SIZE_T bytes = 0;
        SIZE_T secondBytes = 0;
        ASSERT_EQ(S_OK, ring.GetReadPointers(s, read, &pointer, &bytes, &second, &secondBytes, false, false));
        // Joins the two pieces in reading order. The guard may lengthen the first piece, so the
        // split varies with the layout, but the joined bytes must be the readable frames once
        // each.
        std::vector<BYTE> seen(pointer, pointer + bytes);
        if (second != nullptr) {
          seen.insert(seen.end(), second, second + secondBytes);
        }
        const ULONG readable = (write + length - read) % length;
        ASSERT_EQ(readable * frameBytes[s], seen.size());
        for (ULONG f = 0; f < readable; ++f) {
          ASSERT_EQ(0, std::memcmp(&seen[f * frameBytes[s]], &model[s][((read + f) % length) * frameBytes[s]],
                                   frameBytes[s]));
        }
      }
    }
  }
}

// --- Writing channels through the converters ---

class RingChannelTest : public RingTest {
 protected:
  void SetUp() override {
    MakeRing(16, 5, 4);  // 4 channels of 32 bits, guard 4
    EmptyAt(13);         // the third frame of every write wraps
  }
  // Starting at 13 in a ring of 16, five frames land on 13, 14, 15, 0 and 1, so every full write
  // covers both ends and part of the 4-frame guard.
  static constexpr ULONG kFrames = 5;
};

TEST_F(RingChannelTest, InterleavedClientReachesTheChannelsFromTheFirstRingChannel) {
  // A 16-bit stereo client written at ring channels 2 and 3.
  const SHORT client[kFrames * 2] = {0x0100, -0x0100, 0x0200, -0x0200, 0x0300, -0x0300, 0x0400, -0x0400, 0x0500, -0x0500};
  const ChannelBlock clientBlock = Block(SAMPLE_INT16_LE, 2);
  const void* buffers[] = {client};
  // Ring channel 2 is the first target, and two channels are written without mixing. Channels 0
  // and 1 of the same frames must keep their zeros.
  ASSERT_EQ(S_OK, ring.WriteChannels(kFrames, false, 2, Layout(&clientBlock, 1), buffers, 0, 2, 0));
  EXPECT_EQ(2u, ring.WriteFrame());
  for (ULONG f = 0; f < kFrames; ++f) {
    const ULONG frame = (13 + f) % 16;
    EXPECT_EQ(0, Sample32(ring, 0, frame, 0));
    EXPECT_EQ(0, Sample32(ring, 0, frame, 1));
    // A 16-bit sample goes to the upper half of the 32-bit one: 0x0100 becomes 0x01000000, and the
    // sign is kept.
    EXPECT_EQ(client[2 * f] * 0x10000, Sample32(ring, 0, frame, 2));
    EXPECT_EQ(client[2 * f + 1] * 0x10000, Sample32(ring, 0, frame, 3));
  }
  EXPECT_TRUE(MirrorHolds(ring));
}

TEST_F(RingChannelTest, MixModeAddsAndSeparateBuffersSkipMissingOnes) {
  // One buffer per channel (the ASIO shape), channel 1's buffer missing,
  // mixed twice into the same region.
  const LONG left[kFrames] = {1, 2, 3, 4, 5};
  const LONG right[kFrames] = {10, 20, 30, 40, 50};
  const LONG third[kFrames] = {7, 7, 7, 7, 7};
  const ChannelBlock blocks[] = {Block(SAMPLE_INT32_LE, 1), Block(SAMPLE_INT32_LE, 1), Block(SAMPLE_INT32_LE, 1)};
  const void* buffers[] = {left, nullptr, third};
  ASSERT_EQ(S_OK, ring.WriteChannels(kFrames, true, 0, Layout(blocks, 3), buffers, 0, 3, 0));
  // The first write moved the position on to 2. Committing zero frames at 13 takes it back without
  // touching the samples, so that the second pass adds to the same frames.
  ASSERT_EQ(13, ring.CommitWrite(13, 0));
  const void* again[] = {left, right, third};
  ASSERT_EQ(S_OK, ring.WriteChannels(kFrames, true, 0, Layout(blocks, 3), again, 0, 3, 0));
  for (ULONG f = 0; f < kFrames; ++f) {
    const ULONG frame = (13 + f) % 16;
    EXPECT_EQ(2 * left[f], Sample32(ring, 0, frame, 0));
    // Channel 1 had no buffer in the first pass and so receives its samples once, while channels 0
    // and 2 hold theirs twice: the first frame reads 2, 10 and 14.
    EXPECT_EQ(right[f], Sample32(ring, 0, frame, 1));
    EXPECT_EQ(2 * third[f], Sample32(ring, 0, frame, 2));
    EXPECT_EQ(0, Sample32(ring, 0, frame, 3));
  }
}

TEST_F(RingChannelTest, SameLayoutCopiesWholeFramesFromTheSourceOffset) {
  std::vector<LONG> source(4 * (kFrames + 2));
  for (size_t i = 0; i < source.size(); ++i) {
    // Every sample has a different value, so a shifted frame or a swapped channel cannot pass.
    // With the offset of 2 frames the first one copied is source[8] = -16.
    source[i] = static_cast<LONG>(i) * 3 - 40;
  }
  const void* buffers[] = {source.data()};
  ASSERT_EQ(S_OK, ring.WriteChannels(kFrames, false, 0, Layout(&block_, 1), buffers, 0, 4, 2));
  for (ULONG f = 0; f < kFrames; ++f) {
    for (ULONG c = 0; c < 4; ++c) {
      EXPECT_EQ(source[(2 + f) * 4 + c], Sample32(ring, 0, (13 + f) % 16, c));
    }
  }
}

TEST_F(RingChannelTest, WritesThatDoNotFitOrDoNotMatchAreRefused) {
  const LONG data[64] = {};
  const ChannelBlock mono = Block(SAMPLE_INT32_LE, 1);
  const void* buffers[] = {data};
  // The layout is valid, but 16 frames are one more than the ring can hold. The write position
  // must stay at 13.
  EXPECT_EQ(E_INVALIDARG, ring.WriteChannels(16, false, 0, Layout(&mono, 1), buffers, 0, 1, 0));
  EXPECT_EQ(13u, ring.WriteFrame());

  struct Case {
    const char* what;
    ChannelSegment source, target;
    ULONG slot;
  };
  // Each row breaks one rule. In the wrapping row 0xFFFFFFFF + 2 comes to 1 in 32 bits, which
  // would slip under the limit of 4 channels if first channel and count were simply added.
  const Case cases[] = {
      {"channel counts differ", {SAMPLE_INT32_LE, 2, 0, 2}, {SAMPLE_INT32_LE, 4, 0, 1}, 0},
      {"source beyond its frame", {SAMPLE_INT32_LE, 2, 1, 2}, {SAMPLE_INT32_LE, 4, 0, 2}, 0},
      {"target beyond its frame", {SAMPLE_INT32_LE, 2, 0, 2}, {SAMPLE_INT32_LE, 4, 3, 2}, 0},
      {"first channel wraps", {SAMPLE_INT32_LE, 2, 0, 2}, {SAMPLE_INT32_LE, 4, 0xFFFFFFFF, 2}, 0},
      {"target is not the slot's frame", {SAMPLE_INT32_LE, 2, 0, 2}, {SAMPLE_INT32_LE, 8, 0, 2}, 0},
      {"no such slot", {SAMPLE_INT32_LE, 2, 0, 2}, {SAMPLE_INT32_LE, 4, 0, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Four frames would fit in the ring, so the refusal has to come from the segments or the slot.
    EXPECT_EQ(E_INVALIDARG, ring.WriteSegment(4, false, c.source, data, 0, c.slot, c.target));
  }
  EXPECT_EQ(E_INVALIDARG,
            ring.WriteSegment(4, false, {SAMPLE_INT32_LE, 2, 0, 2}, nullptr, 0, 0, {SAMPLE_INT32_LE, 4, 0, 2}));
  EXPECT_EQ(E_INVALIDARG,
            ring.WriteSegment(16, false, {SAMPLE_INT32_LE, 2, 0, 2}, data, 0, 0, {SAMPLE_INT32_LE, 4, 0, 2}));
  EXPECT_EQ(13u, ring.WriteFrame());
}

TEST_F(RingChannelTest, MatrixMixesEverySourceIntoEveryRingChannel) {
  // Two 32-bit sources; row 0 sends source 0 at one half to channels 0 and 1,
  // row 1 sends source 1 inverted to channel 3.
  RoutingMatrix matrix;
  ASSERT_TRUE(matrix.Create(2, 4));
  // 0x80000000 acts as one half here: a source sample of 100 is expected as 50 on both channels.
  const LONG64 row0[] = {0x80000000, 0x80000000, 0, 0};
  const LONG64 row1[] = {0, 0, 0, -RoutingMatrix::kUnityGain};
  ASSERT_EQ(S_OK, matrix.SetRowGains(0, row0, 0, 4));
  ASSERT_EQ(S_OK, matrix.SetRowGains(1, row1, 0, 4));

  const LONG source[kFrames * 2] = {100, 1, 200, 2, 300, 3, 400, 4, 500, 5};
  const ChannelBlock stereo = Block(SAMPLE_INT32_LE, 2);
  const void* buffers[] = {source};
  // The result is the new write position, (13 + 5) % 16 = 2, and not an HRESULT.
  EXPECT_EQ(2, ring.MixIntoRing(kFrames, Layout(&stereo, 1), buffers, matrix.RowPointers(), 2, 4));
  for (ULONG f = 0; f < kFrames; ++f) {
    const ULONG frame = (13 + f) % 16;
    EXPECT_EQ(source[2 * f] / 2, Sample32(ring, 0, frame, 0));
    EXPECT_EQ(source[2 * f] / 2, Sample32(ring, 0, frame, 1));
    EXPECT_EQ(0, Sample32(ring, 0, frame, 2));
    EXPECT_EQ(-source[2 * f + 1], Sample32(ring, 0, frame, 3));
  }
  EXPECT_TRUE(MirrorHolds(ring));

  // Only as many rows and columns as the caller has: source 1 and ring
  // channels 1-3 are passed over.
  EmptyAt(13);
  // Mixing adds to what the ring holds, so the first result has to be cleared. Otherwise channel 3
  // would still carry source 1.
  ring.FillSilence(0, 16);
  EXPECT_EQ(2, ring.MixIntoRing(kFrames, Layout(&stereo, 1), buffers, matrix.RowPointers(), 1, 1));
  for (ULONG f = 0; f < kFrames; ++f) {
    const ULONG frame = (13 + f) % 16;
    EXPECT_EQ(source[2 * f] / 2, Sample32(ring, 0, frame, 0));
    EXPECT_EQ(0, Sample32(ring, 0, frame, 1));
    EXPECT_EQ(0, Sample32(ring, 0, frame, 3));
  }

  EXPECT_EQ(E_INVALIDARG, ring.MixIntoRing(16, Layout(&stereo, 1), buffers, matrix.RowPointers(), 2, 4));
  EXPECT_EQ(E_INVALIDARG, ring.MixIntoRing(1, Layout(&stereo, 1), buffers, nullptr, 2, 4));
}

// Clients with one buffer per channel (16- or 32-bit) are mixed into the
// ring a frame at a time, plainly and through the gain matrix: the same
// samples as the model mixing channel by channel, over several chunks and
// across the ring's end, a second client adding to the first.
TEST_F(RingTest, ClientsWithOneBufferPerChannelMixLikeTheModel) {
  constexpr ULONG kLength = 300;
  // 200 frames from 250 run past the end at 300: the first 50 go to 250 to 299 and the rest to 0
  // to 149.
  constexpr ULONG kStart = 250;
  constexpr ULONG kMixFrames = 200;
  constexpr ULONG kOffset = 3;  // frames into the client's buffers
  MakeRing(kLength, 16, 4);
  RoutingMatrix matrix;
  ASSERT_TRUE(matrix.Create(4, 4));
  const LONG64 u = RoutingMatrix::kUnityGain;
  // Row i holds the gains of client channel i to each ring channel. The values mix exact unity,
  // zero, an inverted signal, fractions and the smallest step of 1, so both the plain and the
  // scaled way of adding are used.
  const LONG64 gains[4][4] = {{u, 0, u / 2, -u}, {0, u, 0x123456789LL, 1}, {u / 3, u / 3, u / 3, u / 3}, {u, u, u, u}};
  for (ULONG row = 0; row < 4; ++row) ASSERT_EQ(S_OK, matrix.SetRowGains(row, gains[row], 0, 4));

  uint32_t seed = 77;
  for (ULONG format : {SAMPLE_INT32_LE, SAMPLE_INT16_LE}) {
    for (bool throughMatrix : {false, true}) {
      SCOPED_TRACE(std::string(format == SAMPLE_INT32_LE ? "32-bit" : "16-bit") +
                   (throughMatrix ? ", matrix" : ", plain"));
      EmptyAt(kStart);
      // Clears what the previous format and path left behind, as both clients are added to the
      // ring's contents.
      ring.FillSilence(0, kLength);
      const ULONG bytes = static_cast<ULONG>(model::Bytes(format));
      const ChannelBlock blocks[] = {Block(format, 1), Block(format, 1), Block(format, 1), Block(format, 1)};
      std::vector<uint8_t> expected(kMixFrames * 16, 0);
      for (int client = 0; client < 2; ++client) {
        std::vector<std::vector<uint8_t>> planes;
        const void* buffers[4];
        for (ULONG c = 0; c < 4; ++c) {
          planes.push_back(model::Noise((kMixFrames + kOffset) * bytes, seed++));
          // Stays valid while planes grows: moving the inner vectors to a larger array keeps their
          // own storage in place.
          buffers[c] = planes[c].data();
        }
        // Takes the second client back to the first one's start, so that both are summed in the
        // same 200 frames.
        ring.CommitWrite(kStart, 0);
        if (throughMatrix) {
          // The matrix path reads the client's buffers from their start.
          ASSERT_GE(ring.MixIntoRing(kMixFrames, Layout(blocks, 4), buffers, matrix.RowPointers(), 4, 4), 0);
          for (ULONG i = 0; i < 4; ++i) {
            for (ULONG j = 0; j < 4; ++j) {
              // The model adds a unity gain without scaling and uses the gain variant for all
              // others. It steps 16 bytes per frame through expected, which is laid out as four
              // interleaved 32-bit channels.
              model::Convert(gains[i][j] == u ? model::Variant::Mix : model::Variant::MixGain, format,
                             planes[i].data(), bytes, SAMPLE_INT32_LE, &expected[j * 4], 16, kMixFrames,
                             gains[i][j]);
            }
          }
        } else {
          ASSERT_EQ(S_OK, ring.WriteChannels(kMixFrames, true, 0, Layout(blocks, 4), buffers, 0, 4, kOffset));
          for (ULONG c = 0; c < 4; ++c) {
            // The offset counts frames, so for the model it becomes 12 bytes with 32-bit samples
            // and 6 with 16-bit ones.
            model::Convert(model::Variant::Mix, format, planes[c].data() + kOffset * bytes, bytes, SAMPLE_INT32_LE,
                           &expected[c * 4], 16, kMixFrames, u);
          }
        }
      }
      for (ULONG f = 0; f < kMixFrames; ++f) {
        for (ULONG c = 0; c < 4; ++c) {
          LONG want;
          std::memcpy(&want, &expected[(f * 4 + c) * 4], 4);
          ASSERT_EQ(want, Sample32(ring, 0, (kStart + f) % kLength, c)) << "frame " << f << ", channel " << c;
        }
      }
      EXPECT_TRUE(MirrorHolds(ring));
    }
  }
}

}  // namespace
