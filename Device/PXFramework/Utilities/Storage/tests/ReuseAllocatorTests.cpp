/*
 * Checks a pool that keeps freed blocks and hands them out again, through its block and free
 * counts and the addresses it returns. The tests allocate and free directly, then through a class
 * whose operator new and delete go to a static pool. Requests of another size are served from the
 * heap and must leave both counts as they were. Each test gives back what it took before it ends,
 * which matters most for the static pool, since that outlives the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Utilities/Storage/ReuseAllocator.h"

namespace PX {
namespace {

struct Payload {
  double x;
  std::int32_t flags;
};

// The alignment also pads the size: 24 bytes of values round up to 32, so neighbouring objects in
// an array stay on 16-byte boundaries.
struct alignas(16) WidePayload {
  double values[3];
};

TEST(ReuseAllocator, ReusesFreedBlocksLastInFirstOut) {
  ReuseAllocator<Payload, 4> pool(false);
  void* a = pool.Allocate(sizeof(Payload));
  void* b = pool.Allocate(sizeof(Payload));
  void* c = pool.Allocate(sizeof(Payload));
  EXPECT_EQ(pool.GetBlockCount(), 3u);
  pool.Free(a);
  pool.Free(b);
  EXPECT_EQ(pool.GetFreeCount(), 2u);
  // b was freed after a, so it comes back first.
  EXPECT_EQ(pool.Allocate(sizeof(Payload)), b);
  EXPECT_EQ(pool.Allocate(sizeof(Payload)), a);
  EXPECT_EQ(pool.GetFreeCount(), 0u);
  EXPECT_EQ(pool.GetBlockCount(), 3u);  // nothing new made while blocks were free
  void* d = pool.Allocate(sizeof(Payload));
  EXPECT_EQ(pool.GetBlockCount(), 4u);
  for (void* p : {a, b, c, d}) {
    pool.Free(p);
  }
  EXPECT_EQ(pool.GetFreeCount(), 4u);
}

TEST(ReuseAllocator, ObjectsAreAlignedForTheirType) {
  ReuseAllocator<Payload, 1> pool(false);
  ReuseAllocator<WidePayload, 4> widePool(true);
  std::vector<void*> blocks;
  std::vector<void*> wideBlocks;
  for (int i = 0; i < 20; ++i) {
    blocks.push_back(pool.Allocate(sizeof(Payload)));
    wideBlocks.push_back(widePool.Allocate(sizeof(WidePayload)));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks.back()) % 8, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wideBlocks.back()) % 16, 0u);
  }
  for (int i = 0; i < 20; ++i) {
    pool.Free(blocks[i]);
    widePool.Free(wideBlocks[i]);
  }
}

TEST(ReuseAllocator, OtherSizesGoToTheHeapAndLeaveThePoolAlone) {
  ReuseAllocator<Payload, 4> pool(false);
  void* pooled = pool.Allocate(sizeof(Payload));
  pool.Free(pooled);
  void* larger = pool.Allocate(sizeof(Payload) + 8);
  void* smaller = pool.Allocate(1);
  EXPECT_EQ(pool.GetBlockCount(), 1u);
  EXPECT_EQ(pool.GetFreeCount(), 1u);
  std::memset(larger, 0xAB, sizeof(Payload) + 8);  // the whole size is usable
  pool.Free(larger);
  pool.Free(smaller);
  pool.Free(nullptr);
  EXPECT_EQ(pool.GetBlockCount(), 1u);
  EXPECT_EQ(pool.GetFreeCount(), 1u);
  EXPECT_EQ(pool.Allocate(sizeof(Payload)), pooled);
  pool.Free(pooled);
}

// A pooled class, as the notification payloads are.
class PooledParam {
 public:
  // For a derived class the compiler passes the size of that class, so a LargerParam arrives here
  // with a size the pool does not serve itself.
  static void* operator new(std::size_t size) { return Pool().Allocate(size); }
  // Only the pointer arrives here, so Free has to tell pool blocks from heap blocks without being
  // given a size.
  static void operator delete(void* p) { Pool().Free(p); }
  static ReuseAllocator<PooledParam, 4>& Pool() {
    static ReuseAllocator<PooledParam, 4> pool(false);
    return pool;
  }
  // Virtual because a LargerParam is deleted through a PooledParam pointer.
  virtual ~PooledParam() = default;
  double value = 1.5;
};

class LargerParam : public PooledParam {
 public:
  double extra[4] = {};
};

TEST(ReuseAllocator, PooledClassesReuseTheirStorage) {
  auto* first = new PooledParam();
  auto* second = new PooledParam();
  delete first;
  auto* third = new PooledParam();
  EXPECT_EQ(third, first);
  const std::uint32_t blocks = PooledParam::Pool().GetBlockCount();
  PooledParam* derived = new LargerParam();  // another size: from the heap
  EXPECT_EQ(PooledParam::Pool().GetBlockCount(), blocks);
  delete derived;
  delete second;
  delete third;
  // With all three objects deleted, every block the pool made is free again, and the heap object
  // has added nothing.
  EXPECT_EQ(PooledParam::Pool().GetFreeCount(), PooledParam::Pool().GetBlockCount());
}

}  // namespace
}  // namespace PX
