#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Notification/NotificationCenter.h"
#include "Notification/NotificationCenterManager.h"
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
