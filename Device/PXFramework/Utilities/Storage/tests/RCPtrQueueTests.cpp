/*
 * Checks a first-in, first-out queue of counted pointers kept in a ring with a read and a write
 * index. Equal indices mean empty, so one slot stays free: n slots hold n - 1 items, and an
 * Enqueue beyond that adds a slot. An access struct exposes slots and indices, so the tests can
 * check the layout as well as the order that Dequeue gives. The mutex belongs to the test and is
 * handed to the queue by pointer, which may be null.
 */
#include "Utilities/Storage/RCPtrQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "TrackedItem.h"

namespace PX {
namespace testing {

// Reads a queue's ring and indices.
struct RCPtrQueueAccess {
  // These helpers read the queue's members without taking its mutex, so they suit tests where no
  // other thread uses the queue.
  template <class Q>
  static std::uint32_t Capacity(const Q& q) {
    return q.m_ring.GetCount();
  }
  template <class Q>
  static std::uint32_t Read(const Q& q) {
    return q.m_read;
  }
  template <class Q>
  static std::uint32_t Write(const Q& q) {
    return q.m_write;
  }
  // Ids in slot order, -1 for a null slot.
  template <class Q>
  static std::vector<int> Slots(const Q& q) {
    std::vector<int> ids;
    for (std::uint32_t i = 0; i < q.m_ring.GetCount(); ++i) {
      const auto& slot = q.m_ring.GetAt(i);
      ids.push_back(slot ? slot->GetId() : -1);
    }
    return ids;
  }
};

}  // namespace testing

namespace {

using Access = testing::RCPtrQueueAccess;
using Item = LTrackedItem;

class RCPtrQueueTest : public ::testing::Test {
 protected:
  RCPtr<Item> Make(int id) { return RCPtr<Item>(new Item(id, &log)); }

  // Queues hold a pointer to this mutex; as a fixture member it outlives the queues local to a
  // test.
  Mutex lock;
  DestructionLog log;
};

// The two growth examples on a ring of four slots: the free slot opens at
// the read position and the items come out in order.
TEST_F(RCPtrQueueTest, GrowsByOneSlotAtTheReadPositionWhenFull) {
  struct Case {
    const char* name;
    int dequeuedFirst;  // pairs of enqueue + dequeue before filling
    std::vector<int> slotsBefore;
    std::vector<int> slotsAfter;
    std::uint32_t readAfter;
    std::uint32_t writeAfter;
  };
  // In the second row read is 2 and write 1 when the ring is full. A slot opens at index 2 and
  // moves items 1 and 2 up to 3 and 4, so read becomes 3; item 4 goes into slot 1 and write
  // becomes 2. In the first row the slot opens at 0, item 4 lands in slot 4, and write wraps from
  // 5 to 0.
  const std::vector<Case> cases = {
      {"write above read", 0, {1, 2, 3, -1}, {-1, 1, 2, 3, 4}, 1, 0},
      {"write below read", 2, {3, -1, 1, 2}, {3, 4, -1, 1, 2}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RCPtrQueue<Item, 4> queue(&lock, 4);
    for (int i = 0; i < c.dequeuedFirst; ++i) {
      // Each pair moves both indices forward by one and leaves a null slot behind, which is how
      // the second row gets its wrapped start.
      queue.Enqueue(Make(100 + i));
      queue.Dequeue();
    }
    for (int id = 1; id <= 3; ++id) queue.Enqueue(Make(id));
    EXPECT_EQ(Access::Slots(queue), c.slotsBefore);

    queue.Enqueue(Make(4));
    EXPECT_EQ(Access::Capacity(queue), 5u);
    EXPECT_EQ(Access::Slots(queue), c.slotsAfter);
    EXPECT_EQ(Access::Read(queue), c.readAfter);
    EXPECT_EQ(Access::Write(queue), c.writeAfter);
    EXPECT_EQ(queue.GetCount(), 4u);
    for (int id = 1; id <= 4; ++id) EXPECT_EQ(queue.Dequeue()->GetId(), id);
  }
}

TEST_F(RCPtrQueueTest, HoldsCapacityMinusOneBeforeGrowing) {
  RCPtrQueue<Item, 256> queue(&lock, 256);
  for (int i = 0; i < 255; ++i) queue.Enqueue(Make(i));
  EXPECT_EQ(Access::Capacity(queue), 256u);
  queue.Enqueue(Make(255));
  EXPECT_EQ(Access::Capacity(queue), 257u);
  EXPECT_EQ(queue.GetCount(), 256u);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(queue.Dequeue()->GetId(), i);
  EXPECT_EQ(queue.GetCount(), 0u);
  EXPECT_EQ(log.Count(), 256u);
}

TEST_F(RCPtrQueueTest, DequeueOnEmptyThrowsAndLeavesTheQueueWorking) {
  RCPtrQueue<Item, 256> queue(&lock, 256);
  queue.Enqueue(Make(1));
  // Moves both indices to 1, so the checks after the exception can tell unchanged indices from
  // reset ones.
  queue.Dequeue();
  try {
    queue.Dequeue();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Runtime Error : PX::RCPtrQueue<class PX::LTrackedItem,256>::Dequeue : "
                 "utilities\\Storage/RCPtrQueue : Line 104");
  }
  EXPECT_EQ(Access::Read(queue), 1u);
  EXPECT_EQ(Access::Write(queue), 1u);
  queue.Enqueue(Make(2));
  EXPECT_EQ(queue.Dequeue()->GetId(), 2);
}

TEST_F(RCPtrQueueTest, NullItemsCountAndComeOutNull) {
  // The queue is built without a mutex here.
  RCPtrQueue<Item, 256> queue(nullptr, 256);
  queue.Enqueue(RCPtr<Item>());
  queue.Enqueue(Make(1));
  // A null item takes a slot like any other, so the count has to come from the indices and not
  // from what the slots hold.
  EXPECT_EQ(queue.GetCount(), 2u);
  EXPECT_FALSE(queue.Dequeue());
  EXPECT_EQ(queue.Dequeue()->GetId(), 1);
}

// Capacity 0 and 1: no room for an item beside the free slot until the
// first Enqueue gives the ring two slots.
TEST_F(RCPtrQueueTest, TinyQueuesGrowToTwoSlotsAndKeepTheirItems) {
  for (std::uint32_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    RCPtrQueue<Item, 256> queue(&lock, capacity);
    EXPECT_EQ(queue.GetCount(), 0u);
    queue.Enqueue(Make(1));
    // Both start sizes end with two slots: the item in slot 0, write at 1 and slot 1 free.
    EXPECT_EQ(Access::Capacity(queue), 2u);
    EXPECT_EQ(Access::Slots(queue), (std::vector<int>{1, -1}));
    EXPECT_EQ(Access::Read(queue), 0u);
    EXPECT_EQ(Access::Write(queue), 1u);
    EXPECT_EQ(queue.GetCount(), 1u);
    queue.Enqueue(Make(2));
    queue.Enqueue(Make(3));
    EXPECT_EQ(queue.GetCount(), 3u);
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(queue.Dequeue()->GetId(), id);
  }
}

TEST_F(RCPtrQueueTest, DestroyingAQueueReleasesWhatItStillHolds) {
  {
    RCPtrQueue<Item, 4> queue(&lock, 4);
    // Four slots hold three items, so the last three Enqueue calls each grow the ring. The Dequeue
    // releases item 0, and the end of the scope releases the other five.
    for (int id = 0; id < 6; ++id) queue.Enqueue(Make(id));
    queue.Dequeue();
    EXPECT_EQ(log.Count(), 1u);
  }
  EXPECT_EQ(log.Count(), 6u);
}

// Random bursts of enqueues and dequeues, well past the capacity, against
// std::deque: same count and same items in the same order, nothing lost or
// released early.
TEST_F(RCPtrQueueTest, BehavesLikeADequeUnderBurstsPastItsCapacity) {
  for (std::uint32_t capacity : {0u, 1u, 2u, 3u, 256u}) {
    // The seed depends on the capacity and is printed on failure; std::mt19937 gives the same
    // sequence for the same seed, so a failing run can be repeated.
    const std::uint32_t seed = 0x5EED0000u + capacity;
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity << " seed " << seed);
    std::mt19937 random(seed);
    log.Clear();
    int next = 0;
    {
      // Even capacities run with the mutex and odd ones without, so both setups see the same kind
      // of load.
      RCPtrQueue<Item, 256> queue(capacity % 2 == 0 ? &lock : nullptr, capacity);
      std::deque<int> model;
      // Adding 300 lets a burst overrun even the ring of 256, with up to 555 items in one round.
      const std::uint32_t limit = capacity + 300;
      for (int round = 0; round < 60; ++round) {
        const std::uint32_t enqueues = random() % limit;
        for (std::uint32_t i = 0; i < enqueues; ++i) {
          queue.Enqueue(Make(next));
          model.push_back(next++);
        }
        ASSERT_EQ(queue.GetCount(), model.size());
        const std::uint32_t dequeues = random() % (limit + 1);
        // Stopping when the model is empty avoids the exception that Dequeue throws on an empty
        // queue.
        for (std::uint32_t i = 0; i < dequeues && !model.empty(); ++i) {
          ASSERT_EQ(queue.Dequeue()->GetId(), model.front());
          model.pop_front();
        }
        ASSERT_EQ(queue.GetCount(), model.size());
        // Every item made so far is either destroyed or still queued, so a lost, leaked or early
        // released item breaks the sum at once.
        ASSERT_EQ(log.Count() + model.size(), static_cast<std::size_t>(next));
      }
    }
    EXPECT_EQ(log.Count(), static_cast<std::size_t>(next));
  }
}

}  // namespace
}  // namespace PX
