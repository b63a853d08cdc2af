/*
 * Exercises raw byte buffers, both used directly and held through reference-counted pointers.
 * Tables of cases drive the first tests, which follow how size and capacity move apart as a buffer
 * is created, grown and shrunk. Further tests cover what survives a resize or a failed allocation,
 * and fills that must not leave the buffer. The last ones deal with copies, including the one made
 * when a buffer marked unshareable gets a second holder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Utilities/Storage/Buffer.h"

namespace PX {
namespace {

using MakeBuffer = RCPtr<LIBuffer> (*)(std::uint32_t, std::uint32_t, bool);

// Pairs a template instance with its printable name. Each instance is a different type, but their
// Create functions share one signature, so a single loop can run them all from a table.
struct BufferKind {
  const char* name;
  MakeBuffer make;
};
constexpr BufferKind k4_0{"<4,0>", &LBufferT<4, 0>::Create};
constexpr BufferKind k1_128{"<1,128>", &LBufferT<1, 128>::Create};
constexpr BufferKind k1_0{"<1,0>", &LBufferT<1, 0>::Create};
constexpr BufferKind k8_0{"<8,0>", &LBufferT<8, 0>::Create};
constexpr BufferKind k1024_1024{"<1024,1024>", &LBufferT<1024, 1024>::Create};
constexpr BufferKind k16_6400{"<16,6400>", &LBufferT<16, 6400>::Create};

// One step: Reallocate (keep) or Allocate (discard) to a size, and the
// capacity expected afterwards.
struct Step {
  bool keep;
  std::uint32_t size;
  std::uint32_t capacity;
};

// Growth rounds the size up to a multiple of the first template number. The block is kept while
// capacity minus size is at most the second number. With <16,6400>, 7000 rounds to 7008; shrinking
// to 608 leaves exactly 6400 spare and keeps it, while 607 leaves 6401 and drops to 608. The spare
// is measured from the unrounded size: with <1024,1024>, 2048 shrinks for size 1 although the
// rounded 1024 would be within the slack.
TEST(BufferT, CapacityFollowsTheGranuleAndShrinksOnlyPastTheSlack) {
  struct Case {
    BufferKind kind;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {k4_0, {{true, 5, 8}, {true, 2, 4}, {true, 4, 4}, {true, 0, 0}}},
      {k1_128, {{true, 10, 10}, {true, 20, 20}, {true, 200, 200}, {true, 100, 200}, {true, 50, 50}}},
      {k1_128, {{true, 100, 100}, {true, 0, 100}}},  // Reallocate(0) keeps the block within the slack
      {k1_0, {{true, 7, 7}, {true, 8, 8}, {true, 3, 3}, {false, 9, 9}, {false, 0, 0}}},
      {k8_0, {{true, 1, 8}, {true, 9, 16}, {true, 10, 16}, {true, 8, 8}, {true, 7, 8}}},
      {k1024_1024, {{true, 1, 1024}, {true, 1025, 2048}, {true, 1024, 2048}, {true, 1, 1024}, {true, 3000, 3072}, {true, 1000, 1024}}},
      {k16_6400, {{true, 16, 16}, {true, 7000, 7008}, {true, 608, 7008}, {true, 607, 608}}},
      {k4_0, {{false, 5, 8}, {false, 6, 8}, {false, 9, 12}, {false, 1, 4}}},
  };
  for (const Case& c : cases) {
    // Starts with neither size nor capacity, so the first step in each row is a first allocation.
    RCPtr<LIBuffer> buffer = c.kind.make(0, 0, false);
    for (const Step& step : c.steps) {
      const std::uint32_t result = step.keep ? buffer->Reallocate(step.size) : buffer->Allocate(step.size);
      EXPECT_EQ(result, step.size);
      EXPECT_EQ(buffer->GetSize(), step.size);
      EXPECT_EQ(buffer->GetCapacity(), step.capacity)
          << c.kind.name << (step.keep ? " Reallocate(" : " Allocate(") << step.size << ")";
      // The pointer is null exactly when the capacity is zero, not when the size is: <1,128>
      // reduced from 100 to 0 still has its block.
      EXPECT_EQ(buffer->GetData() == nullptr, step.capacity == 0);
    }
  }
}

// The requested capacity is a hint. <4,0> asked for 10 bytes in 64 gets 12, but 10 in 11 stays at
// 11, as 11 is enough and the rounded 12 would be no smaller. A capacity is therefore not always a
// multiple of the granule. A hint below the size, 5 for 10, is raised to fit.
TEST(BufferT, ConstructorKeepsAPreallocatedCapacityOnlyWithinTheSlack) {
  struct Case {
    BufferKind kind;
    std::uint32_t size;
    std::uint32_t capacity;
    std::uint32_t expectedCapacity;
  };
  const Case cases[] = {
      {k1_128, 0, 64, 64},  {k4_0, 0, 64, 0},     {k4_0, 10, 11, 11},    {k4_0, 10, 64, 12},
      {k1_128, 10, 5, 10},  {k1_0, 0, 0, 0},      {k1024_1024, 1, 0, 1024},
  };
  for (const Case& c : cases) {
    RCPtr<LIBuffer> buffer = c.kind.make(c.size, c.capacity, true);
    EXPECT_EQ(buffer->GetSize(), c.size);
    EXPECT_EQ(buffer->GetCapacity(), c.expectedCapacity) << c.kind.name << " (" << c.size << ", " << c.capacity << ")";
    const auto* bytes = static_cast<const std::uint8_t*>(buffer->GetData());
    // Only the bytes within the size are checked; spare capacity beyond them is left out.
    for (std::uint32_t i = 0; i < c.size; ++i) {
      ASSERT_EQ(bytes[i], 0) << "byte " << i << " not zero-filled";
    }
  }
}

TEST(BufferT, ReallocateKeepsTheContentsAndAllocateKeepsThemOnlyInTheSameBlock) {
  // Six bytes round to a capacity of 8, so growing to 13 needs 16 and shrinking to 3 drops to 4.
  // Both steps change the capacity, and the text must survive each.
  BufferT<4, 0> buffer(6, 0, false);
  std::memcpy(buffer.GetData(), "abcdef", 6);
  buffer.Reallocate(13);
  // Compares just the six old bytes, as nothing is expected of the ones gained by growing.
  EXPECT_EQ(std::memcmp(buffer.GetData(), "abcdef", 6), 0);
  buffer.Reallocate(3);
  EXPECT_EQ(std::memcmp(buffer.GetData(), "abc", 3), 0);
  buffer.Allocate(2);  // rounds to the same 4 bytes: the block stays
  EXPECT_EQ(buffer.GetCapacity(), 4u);
  EXPECT_EQ(std::memcmp(buffer.GetData(), "ab", 2), 0);
  EXPECT_EQ(buffer.GetTypedData(), buffer.GetData());
}

TEST(BufferT, SizeWhoseRoundedCapacityLeavesTheRangeThrowsAndKeepsTheBuffer) {
  BufferT<1024, 1024> buffer(10, 0, true);
  // Rounding 0xFFFFFF01 up to a multiple of 1024 gives 2 to the power 32, which wraps to 0 in 32
  // bits. Without a check the buffer would claim a huge size over no memory.
  EXPECT_THROW(buffer.Reallocate(0xFFFFFF01u), std::bad_alloc);
  EXPECT_THROW(buffer.Allocate(0xFFFFFFFFu), std::bad_alloc);
  EXPECT_EQ(buffer.GetSize(), 10u);
  EXPECT_EQ(buffer.GetCapacity(), 1024u);
  // Filling the whole buffer shows that the old block is still there and writable after both
  // failures.
  EXPECT_EQ(buffer.FillBytes(1, 0, -1), S_OK);
}

// An allocator whose heap runs dry on demand.
class DryAllocator final : public IAllocator {
 public:
  // Returns null as an exhausted heap would, leaving it to the buffer to turn that into an
  // exception.
  void* Alloc(std::uint32_t size) override { return dry ? nullptr : GetSystemAllocator().Alloc(size); }
  void* AllocZeroed(std::uint32_t count, std::uint32_t size) override {
    return dry ? nullptr : GetSystemAllocator().AllocZeroed(count, size);
  }
  void* Realloc(void* block, std::uint32_t size) override {
    return dry ? nullptr : GetSystemAllocator().Realloc(block, size);
  }
  // Works even when dry, so blocks obtained earlier can still be released.
  void Free(void* block) override { GetSystemAllocator().Free(block); }
  bool dry = false;
};
// A global, because the buffer takes its allocator as a function in the template arguments and has
// no place to pass an object.
DryAllocator g_dry;
IAllocator& GetDryAllocator() { return g_dry; }

TEST(BufferT, HeapWithoutMemoryThrowsBadAllocationAndLosesNothing) {
  g_dry.dry = false;
  BufferT<4, 0, 8, char*, &GetDryAllocator> buffer(4, 0, false);
  std::memcpy(buffer.GetData(), "keep", 4);
  // Set only after the buffer has its block, so that the resizes fail rather than the
  // construction.
  g_dry.dry = true;
  try {
    buffer.Reallocate(100);
    ADD_FAILURE() << "no exception";
  } catch (const ExceptionBase& e) {
    EXPECT_STREQ(e.What(), "bad allocation");
  }
  EXPECT_THROW(buffer.Allocate(100), std::bad_alloc);
  EXPECT_EQ(buffer.GetSize(), 4u);
  EXPECT_EQ(std::memcmp(buffer.GetData(), "keep", 4), 0);
  // The constructor has to throw as well, since one byte already needs a block.
  EXPECT_THROW((BufferT<4, 0, 8, char*, &GetDryAllocator>(1, 0, true)), std::bad_alloc);
  // Resets the shared allocator for whatever uses it next. The buffer is destroyed after this
  // line.
  g_dry.dry = false;
}

// Fills that reach past the size are refused and write nothing, also where
// offset + length would wrap in 32 bits (a write out of bounds would stop
// the sanitizer build).
TEST(BufferT, FillsStayInsideTheSize) {
  struct Case {
    bool words;
    std::uint32_t size;
    std::uint32_t offset;
    // Counts bytes for FillBytes but 16-bit units for FillWords, while the offset is in bytes for
    // both. -1 means up to the end of the buffer.
    std::int32_t length;
    PXRESULT result;
    const char* expected;  // the buffer afterwards ('.' untouched, 'v' value byte)
  };
  // For words, offset 1 and length 3 in 6 bytes would end at 1 + 2 * 3 = 7 and is refused as a
  // whole, not shortened. With length -1 an odd byte left at the end stays untouched: 5 bytes take
  // two units. An offset equal to the size is valid and writes nothing, but one past it is an
  // error even with -1.
  const Case cases[] = {
      {false, 6, 0, -1, S_OK, "vvvvvv"},
      {false, 6, 2, 3, S_OK, "..vvv."},
      {false, 6, 6, -1, S_OK, "......"},  // at the end: nothing to write
      {false, 6, 6, 0, S_OK, "......"},
      {false, 6, 7, -1, E_INVALIDARG, "......"},
      {false, 6, 4, 3, E_INVALIDARG, "......"},
      {false, 6, 0xFFFFFFFFu, 2, E_INVALIDARG, "......"},  // would wrap to 1
      {false, 6, 0xFFFFFFF0u, 0x7FFFFFFF, E_INVALIDARG, "......"},
      {false, 0, 0, -1, S_OK, ""},
      {true, 5, 0, -1, S_OK, "vvvv."},  // two whole units
      {true, 5, 1, -1, S_OK, ".vvvv"},  // odd offset
      {true, 6, 1, 2, S_OK, ".vvvv."},
      {true, 6, 1, 3, E_INVALIDARG, "......"},
      {true, 6, 7, -1, E_INVALIDARG, "......"},
      {true, 6, 0xFFFFFFFEu, 1, E_INVALIDARG, "......"},  // offset + 2 would wrap to 0
      {true, 6, 2, 0x7FFFFFFF, E_INVALIDARG, "......"},   // 2 * count wraps
      {true, 6, 6, -1, S_OK, "......"},
  };
  for (const Case& c : cases) {
    BufferT<1, 0> buffer(c.size, 0, false);
    // An empty buffer has a null pointer, which must not go to memset.
    if (c.size != 0) {
      std::memset(buffer.GetData(), '.', c.size);
    }
    // Both bytes of 0x7676 are 'v', so words and bytes share one notation for the expected
    // contents.
    const PXRESULT result =
        c.words ? buffer.FillWords(0x7676, c.offset, c.length) : buffer.FillBytes('v', c.offset, c.length);
    EXPECT_EQ(result, c.result) << (c.words ? "FillWords" : "FillBytes") << " offset " << c.offset << " length "
                                << c.length;
    const std::string contents(static_cast<const char*>(buffer.GetData()) ? static_cast<const char*>(buffer.GetData()) : "",
                               c.size);
    EXPECT_EQ(contents, c.expected);
  }
}

// The two bytes of 0x1234 differ, so a swapped order would show, which the 0x7676 above cannot
// reveal. The copy into units reads them in the machine's own byte order.
TEST(BufferT, FillWordsWritesTheUnitInMemoryOrder) {
  BufferT<1, 0> buffer(4, 0, true);
  ASSERT_EQ(buffer.FillWords(0x1234, 0, -1), S_OK);
  std::uint16_t units[2];
  std::memcpy(units, buffer.GetData(), 4);
  EXPECT_EQ(units[0], 0x1234);
  EXPECT_EQ(units[1], 0x1234);
}

// The size comes first, then the offset. Size 8 from offset 6 takes the four remaining bytes and
// adds four zeros. An offset at or beyond the end yields only zeros, even 0xFFFFFFFF, where adding
// the size would wrap to 3.
TEST(LBufferT, RangeCopyTakesTheBytesFromTheOffsetAndPadsWithZeros) {
  RCPtr<LIBuffer> source = LBufferT<1, 128>::Create(10, 0, false);
  std::memcpy(source->GetData(), "0123456789", 10);
  struct Case {
    std::uint32_t size;
    std::uint32_t offset;
    std::string expected;
  };
  const Case cases[] = {
      {8, 6, std::string("6789\0\0\0\0", 8)},
      {3, 2, "234"},
      {4, 10, std::string(4, '\0')},
      {4, 0xFFFFFFFFu, std::string(4, '\0')},
      {0, 3, ""},
      {10, 0, "0123456789"},
  };
  for (const Case& c : cases) {
    RCPtr<LIBuffer> copy = source->CreateRangeCopy(c.size, c.offset);
    ASSERT_EQ(copy->GetSize(), c.size);
    // Builds the string with an explicit length, because the padding zeros would otherwise end it
    // early.
    EXPECT_EQ(std::string(static_cast<const char*>(copy->GetData()) ? static_cast<const char*>(copy->GetData()) : "",
                          c.size),
              c.expected)
        << "(" << c.size << ", " << c.offset << ")";
    EXPECT_EQ(copy->GetRefCount(), 1);
  }
}

// A string holds its text through ConstRCPtr<LIBuffer>; locking it for
// writing marks the buffer unshareable, and a second holder then gets a copy.
TEST(LBufferT, SecondHolderOfALockedBufferGetsAnEqualPrivateCopy) {
  ConstRCPtr<LIBuffer> text = LBufferT<1, 128>::Create(5, 0, false);
  std::memcpy(text->GetData(), "hello", 5);
  // The holder gives only const access, so the mark has to be set through a cast.
  const_cast<LIBuffer*>(text.Get())->SetUnshareable(true);

  // Copying the holder is the moment of decision: the buffer is unshareable, so a new one is made
  // instead of adding a reference.
  ConstRCPtr<LIBuffer> other = text;
  ASSERT_NE(other.Get(), text.Get());
  EXPECT_EQ(text->GetRefCount(), 1);
  EXPECT_FALSE(text->IsShareable());
  EXPECT_EQ(other->GetRefCount(), 1);
  // The mark is not copied along; the new buffer can be shared at once.
  EXPECT_TRUE(other->IsShareable());
  EXPECT_EQ(other->GetSize(), 5u);
  EXPECT_EQ(std::memcmp(other->GetData(), "hello", 5), 0);

  const_cast<LIBuffer*>(text.Get())->SetUnshareable(false);
  ConstRCPtr<LIBuffer> shared = text;
  EXPECT_EQ(shared.Get(), text.Get());
  // Counts text and shared. The holder named other keeps its own buffer, since clearing the mark
  // does not rejoin copies already made.
  EXPECT_EQ(text->GetRefCount(), 2);

  // Covers copying a buffer that has no block at all. CreateCopy returns the base type, so the
  // result is converted back before its size is read.
  ConstRCPtr<LIBuffer> empty = LBufferT<1, 0>::Create(0, 0, true);
  RCPtr<LRefCountedObject> emptyCopy = empty->CreateCopy();
  EXPECT_EQ(RCPtr<LIBuffer>(emptyCopy)->GetSize(), 0u);
}

}  // namespace
}  // namespace PX
