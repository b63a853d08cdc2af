#include <gtest/gtest.h>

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
// on several threads at the same moment: one of them must break the cycle,
// or the client and its registrations would never go.
TEST(RefCountThreads, ConcurrentLastReleasesStillBreakTheCycle) {
  constexpr int kRounds = 3000;
  LifeRecord record;
  Registry registry;
  // Each round: the main thread sets the client up, every thread passes the
  // start line together and drops its reference, and all meet again at the
  // finish. Waiting threads sleep instead of spinning, so that on a loaded
  // machine the releasing threads are the ones that run.
  std::barrier start(kThreads + 1);
  std::barrier finish(kThreads + 1);
  std::vector<RCPtr<LClient>> holders(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        holders[t] = nullptr;
        finish.arrive_and_wait();
      }
    });
  }
  int kept = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto* client = new LClient(&record);
    for (RCPtr<LClient>& holder : holders) {
      holder = client;
    }
    client->Subscribe(&registry);
    start.arrive_and_wait();
    finish.arrive_and_wait();
    if (record.destroyed != r + 1 - kept) {
      ++kept;
    }
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(kept, 0) << "clients kept alive by their registrations";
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
