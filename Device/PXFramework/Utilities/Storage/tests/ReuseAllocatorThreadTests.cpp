/*
 * Runs four threads against one locked pool, each stamping its blocks and checking the stamp
 * before freeing them. After the joins, the counts show whether blocks were lost or made
 * needlessly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "Utilities/Storage/ReuseAllocator.h"

namespace PX {
namespace {

struct WorkerParams {
  std::uint64_t owner;
  std::uint64_t sequence;
};

// A pool built with its lock hands each block to one thread at a time.
TEST(ReuseAllocatorThreads, LockedPoolNeverHandsOneBlockToTwoThreads) {
  ReuseAllocator<WorkerParams, 1> pool(true);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, t] {
      std::vector<WorkerParams*> held;
      for (int i = 0; i < kRounds; ++i) {
        auto* params = static_cast<WorkerParams*>(pool.Allocate(sizeof(WorkerParams)));
        params->owner = static_cast<std::uint64_t>(t);
        params->sequence = static_cast<std::uint64_t>(i);
        held.push_back(params);
        if (held.size() == 8) {
          for (WorkerParams* p : held) {
            // A block also given to another thread would probably carry that thread's number. A
            // failed ASSERT leaves only this lambda, not the test.
            ASSERT_EQ(p->owner, static_cast<std::uint64_t>(t));
            pool.Free(p);
          }
          held.clear();
        }
      }
      for (WorkerParams* p : held) {
        pool.Free(p);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(pool.GetFreeCount(), pool.GetBlockCount());
  // Each thread holds at most 8 blocks at once, so 4 threads never need more than 32.
  EXPECT_LE(pool.GetBlockCount(), static_cast<std::uint32_t>(kThreads * 8));
}

}  // namespace
}  // namespace PX
