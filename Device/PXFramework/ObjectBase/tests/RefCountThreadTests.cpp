#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "ObjectBase/RefCountedObject.h"
#include "Probes.h"

namespace PX {
namespace {

using testing::LClient;
using testing::LifeRecord;
using testing::LProbe;
using testing::Registry;

constexpr int kThreads = 4;

TEST(RefCountThreads, CopiesMadeAndDroppedOnSeveralThreadsDestroyTheObjectOnce) {
  LifeRecord record;
  RCPtr<LProbe> shared(new LProbe(&record));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread gets its own smart pointer; only the object is shared.
    threads.emplace_back([copy = shared] {
      for (int i = 0; i < 20000; ++i) {
        RCPtr<LProbe> a = copy;
        ConstRCPtr<LProbe> b = a;
        RCPtr<LProbe> c;
        c = a;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(shared->GetRefCount(), 1);
  EXPECT_EQ(record.destroyed, 0);
  shared = nullptr;
  EXPECT_EQ(record.destroyed, 1);
}

// The last outside references of a client with registrations are dropped
// on two threads at the same moment: one of them must break the cycle, or
// the client and its registrations would never go.
TEST(RefCountThreads, ConcurrentLastReleasesStillBreakTheCycle) {
  constexpr int kRounds = 2000;
  LifeRecord record;
  Registry registry;
  for (int round = 0; round < kRounds; ++round) {
    auto* client = new LClient(&record);
    RCPtr<LClient> first(client);
    RCPtr<LClient> second(client);
    client->Subscribe(&registry);
    std::barrier start(2);
    std::thread other([&] {
      start.arrive_and_wait();
      second = nullptr;
    });
    start.arrive_and_wait();
    first = nullptr;
    other.join();
    ASSERT_EQ(record.destroyed, round + 1) << "client of round " << round << " kept alive by its registration";
  }
  EXPECT_EQ(record.cycleBreaks, kRounds);
  EXPECT_EQ(registry.GetCount(), 0u);
}

// Clients subscribe and are released on several threads at once, each
// with its own registries and one shared registry.
TEST(RefCountThreads, ClientsWithRegistrationsGoWhenTheirOwnersDropThem) {
  constexpr int kClients = 500;
  LifeRecord record;
  Registry shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Registry own;
      for (int i = 0; i < kClients; ++i) {
        RCPtr<LClient> client(new LClient(&record));
        client->Subscribe(&shared);
        client->Subscribe(&own);
        RCPtr<LClient> extra = client;
        extra = nullptr;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(record.destroyed, kThreads * kClients);
  EXPECT_EQ(record.cycleBreaks, kThreads * kClients);
  EXPECT_EQ(shared.GetCount(), 0u);
}

}  // namespace
}  // namespace PX
