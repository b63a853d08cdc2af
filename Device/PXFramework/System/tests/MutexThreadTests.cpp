/*
 * Four threads raise a plain counter under a mutex that each of them enters twice, so a lock that
 * its owner cannot enter again would hang here.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "System/Mutex.h"

namespace PX {
namespace {

TEST(MutexThreads, OwnerEntersAgainAndOthersWaitUntilItLeavesEveryTime) {
  Mutex lock;
  long counter = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        CAutoLock outer(&lock);
        CAutoLock inner(&lock);  // the owner enters again
        ++counter;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  CAutoLock hold(&lock);
  // 4 threads times 10000 rounds; a lower number means that two threads were inside together.
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace PX
