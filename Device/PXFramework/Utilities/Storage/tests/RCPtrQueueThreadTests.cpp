#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TrackedItem.h"
#include "Utilities/Storage/RCPtrQueue.h"

namespace PX {
namespace {

// Several producers and one consumer on one queue under the owner's mutex:
// every item arrives once, each producer's items in their order, and the
// ring grows past its capacity while items are being taken out.
TEST(RCPtrQueueThreadTest, ProducersAndOneConsumerLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kItemsEach = 3000;
  Mutex lock;
  DestructionLog log;
  RCPtrQueue<LTrackedItem, 256> queue(&lock, 256);
  std::atomic<int> producing{kProducers};

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItemsEach; ++i) {
        queue.Enqueue(RCPtr<LTrackedItem>(new LTrackedItem(p * kItemsEach + i, &log)));
      }
      --producing;
    });
  }

  std::vector<int> lastSeen(kProducers, -1);
  int received = 0;
  bool ordered = true;
  while (producing.load() != 0 || queue.GetCount() != 0) {
    while (queue.GetCount() != 0) {
      const RCPtr<LTrackedItem> item = queue.Dequeue();
      const int producer = item->GetId() / kItemsEach;
      const int index = item->GetId() % kItemsEach;
      ordered = ordered && index == lastSeen[producer] + 1;
      lastSeen[producer] = index;
      ++received;
    }
    std::this_thread::yield();
  }
  for (std::thread& t : producers) t.join();

  EXPECT_TRUE(ordered);
  EXPECT_EQ(received, kProducers * kItemsEach);
  EXPECT_EQ(queue.GetCount(), 0u);
  EXPECT_EQ(log.Count(), static_cast<std::size_t>(kProducers * kItemsEach));
}

}  // namespace
}  // namespace PX
