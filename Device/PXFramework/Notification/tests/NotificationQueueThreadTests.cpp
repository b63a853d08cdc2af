#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Notification/NotificationCenter.h"
#include "Notification/NotificationCenterManager.h"
#include "Notification/NotificationParams.h"
#include "NotificationProbes.h"

namespace PX {
namespace {

using testing::DeliveryLog;
using testing::LRecorder;

// Switches pooling on for a test and off again.
class PoolingOn {
 public:
  PoolingOn() { LNotification::SetPoolingEnabled(true); }
  ~PoolingOn() { LNotification::SetPoolingEnabled(false); }
};

// Three worker threads post numbered notifications into one centre while the
// UI thread drains it and keeps subscribing and unsubscribing other clients,
// latest-only ones among them (which makes every post walk the client pools).
// Every notification reaches the steady client exactly once, in each
// producer's order.
TEST(NotificationQueueThreads, ThreeProducersWhileTheUiThreadDrainsAndResubscribes) {
  PoolingOn pooling;
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  DeliveryLog log;
  RCPtr<LNotificationCenter> center = LNotificationCenterManager::GetInstance()->GetCenter(WString(u"application"));
  RCPtr<LRecorder> steady(new LRecorder("steady", &log));
  steady->Subscribe(center, u"NID_PARAM_MODULE_STATE_CHANGE");
  std::vector<int> next(kProducers, 0);
  int received = 0;
  bool inOrder = true;
  steady->onReceive = [&](LRecorder&, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) {
    RCPtr<LHolder<int>> value(n->GetParameter());
    const int producer = value->GetValue() / kPerProducer;
    const int sequence = value->GetValue() % kPerProducer;
    inOrder = inOrder && sequence == next[static_cast<std::size_t>(producer)];
    next[static_cast<std::size_t>(producer)] = sequence + 1;
    ++received;
  };
  log.entries.reserve(kProducers * kPerProducer + 100000);

  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        RCPtr<LHolder<int>> value(new LHolder<int>);
        value->SetValue(p * kPerProducer + i);
        ASSERT_EQ(center->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE", RCPtr<LRefCountedObject>(value)), S_OK);
      }
      running.fetch_sub(1);
    });
  }

  int latestOnlyDeliveries = 0;
  int passes = 0;
  while (running.load() > 0 || center->GetCount() != 0) {
    RCPtr<LRecorder> latest(new LRecorder("latest", &log));
    latest->onReceive = [&](LRecorder&, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
      ++latestOnlyDeliveries;
    };
    latest->Subscribe(center, u"NID_PARAM_MODULE_STATE_CHANGE", kNotifyLatestOnly);
    RCPtr<LRecorder> other(new LRecorder("other", &log));
    other->Subscribe(center, passes % 2 == 0 ? u"NID_DEVICE_CONNECTION_STATE_CHANGE" : u"NID_PARAM_MODULE_STATE_CHANGE");
    center->Process(true);
    other->UnsubscribeAll();
    latest = nullptr;  // unsubscribed by its release
    ++passes;
  }
  for (auto& t : producers) t.join();
  center->Process(false);

  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_TRUE(inOrder);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], kPerProducer);
  // A latest-only client gets at most one per drain.
  EXPECT_LE(latestOnlyDeliveries, passes);
  steady->UnsubscribeAll();
}

// The UI thread posts notifications carrying pooled payloads (whose pools
// take no lock) to a latest-only client and lets them leave the queue
// undelivered, by clearing it or through a receiver that throws, while a
// worker keeps posting the same id. What the worker's posts replace as the
// client's pending notification holds no payload the UI thread let go of, so
// no payload goes back to its pool on the worker; the client still gets the
// last one posted.
TEST(NotificationQueueThreads, UndeliveredPayloadsGoOnTheUiThread) {
  PoolingOn pooling;
  DeliveryLog log;
  RCPtr<LNotificationCenter> center = LNotificationCenter::Create(WString(u"status"));
  RCPtr<LRecorder> latest(new LRecorder("latest", &log));
  latest->Subscribe(center, u"NID_SET_STATUS_TEXT", kNotifyLatestOnly);
  // Registered last, so called before the latest-only client.
  RCPtr<LRecorder> thrower(new LRecorder("thrower", &log));
  thrower->Subscribe(center, u"NID_SET_STATUS_TEXT");
  bool throwNext = false;
  thrower->onReceive = [&](LRecorder&, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    if (throwNext) {
      throwNext = false;
      throw std::runtime_error("receiver failed");
    }
  };

  std::atomic<bool> done{false};
  std::thread worker([&] {
    while (!done.load()) {
      // The ring grows one slot at a time: keep it short.
      if (center->GetCount() > 32) {
        std::this_thread::yield();
        continue;
      }
      EXPECT_EQ(center->PostNotification(u"NID_SET_STATUS_TEXT"), S_OK);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(center->PostNotification(u"NID_SET_STATUS_TEXT",
                                       RCPtr<LRefCountedObject>(LValueParam::Create(0.5, i))),
              S_OK);
    if (i % 2 == 0) {
      center->Clear();
    } else {
      throwNext = true;
      try {
        center->Process(false);
      } catch (const std::runtime_error&) {
      }
    }
  }
  done.store(true);
  worker.join();

  center->Clear();
  log.entries.clear();
  latest->keep = true;
  center->PostNotification(u"NID_SET_STATUS_TEXT", RCPtr<LRefCountedObject>(LValueParam::Create(1.0, -1)));
  center->PostNotification(u"NID_SET_STATUS_TEXT", RCPtr<LRefCountedObject>(LValueParam::Create(1.0, -2)));
  EXPECT_FALSE(center->Process(false));
  ASSERT_EQ(latest->kept.size(), 1u);
  EXPECT_EQ(RCPtr<LValueParam>(latest->kept[0]->GetParameter())->value, -2);
  latest->kept.clear();
  latest->UnsubscribeAll();
  thrower->UnsubscribeAll();
}

// A payload that notes whether it was destroyed on the thread that made it.
class LThreadBoundParam : public LRefCountedObject {
 public:
  explicit LThreadBoundParam(std::atomic<int>* strays) : m_owner(std::this_thread::get_id()), m_strays(strays) {}
  ~LThreadBoundParam() override {
    if (std::this_thread::get_id() != m_owner) m_strays->fetch_add(1);
  }

 private:
  std::thread::id m_owner;
  std::atomic<int>* m_strays;
};

// One thread keeps recycling plain notifications while another takes them
// from the pool at once for payloads of its own: a notification handed to the
// pool is no longer the releasing thread's, so its new payload goes on the
// thread that made it, however the two threads interleave.
TEST(NotificationQueueThreads, APooledNotificationTakenByAnotherThreadKeepsItsPayloadThere) {
  PoolingOn pooling;
  std::atomic<int> strays{0};
  std::atomic<bool> done{false};
  std::atomic<int> recycled{0};
  std::thread recycler([&] {
    while (!done.load(std::memory_order_relaxed)) {
      RCPtr<LNotification> plain = LNotification::Create(u"NID_IDLE");
      plain = nullptr;
      recycled.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Both threads at work together for a while, however the machine
  // schedules them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < 20000 || recycled.load(std::memory_order_relaxed) < 20000; ++i) {
    RCPtr<LNotification> carrying =
        LNotification::Create(u"NID_IDLE", RCPtr<LRefCountedObject>(new LThreadBoundParam(&strays)));
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the recycling thread did not run";
      break;
    }
  }
  done.store(true);
  recycler.join();
  EXPECT_EQ(strays.load(), 0);
}

// Interning, creating and releasing from several threads at once, with
// pooling on: every thread sees the same ids and the pool stays consistent.
TEST(NotificationQueueThreads, InterningAndPoolingFromSeveralThreads) {
  PoolingOn pooling;
  constexpr int kThreads = 4;
  const char16_t* const names[] = {u"NID_MOUSE_DOWN", u"NID_MOUSE_UP", u"NID_THREAD_ONLY_A", u"NID_THREAD_ONLY_B"};
  std::vector<std::vector<NotificationID>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const char16_t* name = names[(i + t) % 4];
        RCPtr<LNotification> a = LNotification::Create(name);
        RCPtr<LNotification> b = LNotification::Create(name, RCPtr<LRefCountedObject>(a));
        if (i < 4) seen[static_cast<std::size_t>(t)].push_back(b->GetID());
        if (a->GetID() != b->GetID()) ADD_FAILURE() << "ids differ";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(seen[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)], GetNotificationID(names[(i + t) % 4]));
    }
  }
  EXPECT_LE(LNotification::GetPoolCount(), static_cast<std::uint32_t>(2 * kThreads));
}

}  // namespace
}  // namespace PX
