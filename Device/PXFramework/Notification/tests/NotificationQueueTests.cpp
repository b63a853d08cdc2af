/*
 * Checks how posted notifications are queued, drained and dropped, mostly through a notification
 * centre. A test subscribes recorders, posts, and calls Process, which delivers to the recorders;
 * they append "name:id" to a shared DeliveryLog, whose order is then compared. Process(true) also
 * sends NID_IDLE, and the result of Process says whether notifications are still waiting. Later
 * tests cover receivers that clear, shut down or throw in the middle of a drain, which thread
 * releases a payload, and the reference cycle between a queue and its posting receiver.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Notification/NotificationCenter.h"
#include "Notification/NotificationCenterManager.h"
#include "Notification/NotificationQueue.h"
#include "NotificationProbes.h"

namespace PX {
namespace {

using testing::DeliveryLog;
using testing::LRecorder;
using testing::NameOf;
using Strings = std::vector<std::string>;

// A centre of its own with a recording client subscribed to the ids a test
// uses; torn down by dropping the last reference, as at exit.
class CenterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    center = LNotificationCenter::Create(WString(u"test"));
    client = new LRecorder("N", &log);
  }
  // A registration can keep the recorder alive after client is cleared; releasing the centre then
  // ends the registration and the recorder with it.
  void TearDown() override {
    client = nullptr;
    center = nullptr;
  }

  // Declared first so that it is destroyed last: recorders hold a pointer to it and also record
  // their own destruction there.
  DeliveryLog log;
  RCPtr<LNotificationCenter> center;
  RCPtr<LRecorder> client;
};

TEST_F(CenterFixture, LatestOnlyClientSeesOnlyTheLastOfItsId) {
  RCPtr<LRecorder> latest(new LRecorder("L", &log));
  client->Subscribe(center, u"NID_SET_STATUS_TEXT");
  latest->Subscribe(center, u"NID_SET_STATUS_TEXT", kNotifyLatestOnly);
  std::vector<RCPtr<LNotification>> posted;
  for (int i = 0; i < 3; ++i) {
    posted.push_back(LNotification::Create(u"NID_SET_STATUS_TEXT"));
    ASSERT_EQ(center->Post(posted.back()), S_OK);
  }
  client->keep = true;
  latest->keep = true;
  EXPECT_FALSE(center->Process(false));
  ASSERT_EQ(client->kept.size(), 3u);
  // The ordinary client gets all three objects in posting order, while the latest-only one skips
  // posted[0] and posted[1] and gets just posted[2].
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client->kept[i].Get(), posted[i].Get());
  ASSERT_EQ(latest->kept.size(), 1u);
  EXPECT_EQ(latest->kept[0].Get(), posted[2].Get());
  // Delivered and no longer pending: the same object is not seen twice.
  client->kept.clear();
  latest->kept.clear();
  // Notify delivers directly, without the queue. The latest-only client ignores the object because
  // it is no longer its pending one.
  center->Notify(posted[2]);
  EXPECT_EQ(latest->kept.size(), 0u);
  latest->UnsubscribeAll();
}

TEST_F(CenterFixture, ANotificationStandsInOneQueueAtATime) {
  client->Subscribe(center, u"NID_VALUE_CHANGE");
  RCPtr<LNotification> n = LNotification::Create(u"NID_VALUE_CHANGE");
  EXPECT_EQ(center->Post(n), S_OK);
  EXPECT_TRUE(n->IsQueued());
  // The queued mark belongs to the notification, not to a queue, so a second post fails in this
  // centre and in any other until the first delivery is done.
  EXPECT_EQ(center->Post(n), E_INVALIDARG);
  RCPtr<LNotificationCenter> other = LNotificationCenter::Create(WString(u"other"));
  EXPECT_EQ(other->Post(n), E_INVALIDARG);
  EXPECT_EQ(center->Post(nullptr), E_INVALIDARG);
  center->Process(false);
  EXPECT_FALSE(n->IsQueued());
  EXPECT_EQ(center->Post(n), S_OK);
  center->Process(false);
  // Two entries for two accepted posts: the refused ones left nothing behind in the queue.
  EXPECT_EQ(log.entries, (Strings{"N:NID_VALUE_CHANGE", "N:NID_VALUE_CHANGE"}));
}

TEST_F(CenterFixture, DrainDeliversWhatWasQueuedWhenItBeganThenIdle) {
  client->Subscribe(center, u"NID_VALUE_CHANGE");
  client->Subscribe(center, u"NID_IDLE");
  int posts = 0;
  client->onReceive = [&](LRecorder&, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) {
    // The id is tested first, so posts counts only value changes. The first one (0 < 1) posts two
    // more notifications; the one delivered in the second drain (1 < 1) posts none, which ends the
    // chain.
    if (n->GetID() == GetNotificationID(u"NID_VALUE_CHANGE") && posts++ < 1) {
      EXPECT_EQ(center->PostNotification(u"NID_MOUSE_UP"), S_OK);
      EXPECT_EQ(center->PostNotification(u"NID_VALUE_CHANGE"), S_OK);
    }
  };
  client->Subscribe(center, u"NID_MOUSE_UP");
  center->PostNotification(u"NID_VALUE_CHANGE");
  center->PostNotification(u"NID_MOUSE_UP");
  // Two notifications are queued when the drain begins, and two more arrive during it. Only the
  // first two are delivered, idle follows, and true reports the two left for the next call.
  EXPECT_TRUE(center->Process(true));
  EXPECT_EQ(log.entries, (Strings{"N:NID_VALUE_CHANGE", "N:NID_MOUSE_UP", "N:NID_IDLE"}));
  log.entries.clear();
  EXPECT_FALSE(center->Process(true));
  EXPECT_EQ(log.entries, (Strings{"N:NID_MOUSE_UP", "N:NID_VALUE_CHANGE", "N:NID_IDLE"}));
}

TEST_F(CenterFixture, IdleOnAnEmptyQueue) {
  client->Subscribe(center, u"NID_IDLE");
  EXPECT_FALSE(center->Process(true));
  EXPECT_EQ(log.entries, Strings{"N:NID_IDLE"});
  log.entries.clear();
  // Without the idle request an empty queue delivers nothing at all.
  EXPECT_FALSE(center->Process(false));
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(CenterFixture, ANestedDrainOnlySendsIdle) {
  client->Subscribe(center, u"NID_VALUE_CHANGE");
  client->Subscribe(center, u"NID_IDLE");
  bool nested = false;
  client->onReceive = [&](LRecorder&, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) {
    if (!nested && n->GetID() == GetNotificationID(u"NID_VALUE_CHANGE")) {
      // Set before the nested call, so that the second value change does not start another nested
      // drain.
      nested = true;
      // A modal loop inside a receiver runs an idle pass.
      EXPECT_TRUE(center->Process(true));
    }
  };
  center->PostNotification(u"NID_VALUE_CHANGE");
  center->PostNotification(u"NID_VALUE_CHANGE");
  EXPECT_FALSE(center->Process(true));
  // The first idle comes from the nested call, between the two value changes; the second comes
  // from the outer drain once it has finished.
  EXPECT_EQ(log.entries,
            (Strings{"N:NID_VALUE_CHANGE", "N:NID_IDLE", "N:NID_VALUE_CHANGE", "N:NID_IDLE"}));
}

TEST_F(CenterFixture, MoreThanARingFullAreAllDeliveredInOrder) {
  client->Subscribe(center, u"NID_VALUE_CHANGE");
  std::vector<int> received;
  client->onReceive = [&](LRecorder&, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>& n) {
    received.push_back(RCPtr<LHolder<int>>(n->GetParameter())->GetValue());
  };
  constexpr int kCount = 1000;
  // Drained half-way once, so that the ring has wrapped before it grows.
  int next = 0;
  // These 200 are posted and drained to move the ring's start away from its first slot. The 800
  // that follow are posted without a drain, so growing has to keep the order of entries that may
  // wrap around the end.
  for (; next < 200; ++next) {
    RCPtr<LHolder<int>> value(new LHolder<int>);
    value->SetValue(next);
    center->PostNotification(u"NID_VALUE_CHANGE", RCPtr<LRefCountedObject>(value));
  }
  center->Process(false);
  for (; next < kCount; ++next) {
    RCPtr<LHolder<int>> value(new LHolder<int>);
    value->SetValue(next);
    center->PostNotification(u"NID_VALUE_CHANGE", RCPtr<LRefCountedObject>(value));
  }
  EXPECT_EQ(center->GetCount(), static_cast<std::uint32_t>(kCount - 200));
  EXPECT_FALSE(center->Process(false));
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  // An assertion rather than an expectation, so that one misplaced entry stops the loop instead of
  // reporting up to 1000 failures.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
}

// A receiver that clears or shuts down the queue it is being delivered from:
// the drain stops cleanly, nothing left marked as queued.
struct TeardownCase {
  // Printed with a failed expectation, to tell which case it was.
  const char* what;
  bool shutdown;
};
class DrainTeardown : public CenterFixture, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(DrainTeardown, StopsTheDrainWithoutTakingFromAnEmptyQueue) {
  client->Subscribe(center, u"NID_VALUE_CHANGE");
  client->Subscribe(center, u"NID_IDLE");
  std::vector<RCPtr<LNotification>> posted;
  for (int i = 0; i < 3; ++i) {
    posted.push_back(LNotification::Create(u"NID_VALUE_CHANGE"));
    center->Post(posted.back());
  }
  // Runs during the first of three deliveries, while two notifications are still queued. The drain
  // set out to deliver three, so it has to notice that the queue was emptied under it.
  client->onReceive = [&](LRecorder& self, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    self.onReceive = nullptr;
    if (GetParam().shutdown) {
      center->Shutdown();
    } else {
      EXPECT_FALSE(center->Clear());
    }
  };
  EXPECT_FALSE(center->Process(true));
  // Clearing leaves the centre working, so the drain still ends with idle. After a shutdown not
  // even idle is delivered.
  const Strings expected = GetParam().shutdown ? Strings{"N:NID_VALUE_CHANGE"}
                                               : Strings{"N:NID_VALUE_CHANGE", "N:NID_IDLE"};
  EXPECT_EQ(log.entries, expected) << GetParam().what;
  for (auto& n : posted) EXPECT_FALSE(n->IsQueued());
  if (GetParam().shutdown) {
    // A post after shutdown fails with E_FAIL, unlike the E_INVALIDARG given for a notification
    // that is already queued.
    EXPECT_EQ(center->Post(LNotification::Create(u"NID_VALUE_CHANGE")), E_FAIL);
    client->UnsubscribeAll();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DrainTeardown,
                         ::testing::Values(TeardownCase{"clear", false}, TeardownCase{"shutdown", true}));

TEST_F(CenterFixture, AThrowingReceiverLeavesNothingMarkedAndTheQueueDrainable) {
  client->Subscribe(center, u"NID_VALUE_CHANGE");
  RCPtr<LNotification> first = LNotification::Create(u"NID_VALUE_CHANGE");
  RCPtr<LNotification> second = LNotification::Create(u"NID_VALUE_CHANGE");
  center->Post(first);
  center->Post(second);
  client->onReceive = [](LRecorder& self, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    self.onReceive = nullptr;
    throw std::runtime_error("receiver failed");
  };
  // The exception passes through Process to its caller. By then first has left the queue, while
  // second is still in it.
  EXPECT_THROW(center->Process(false), std::runtime_error);
  EXPECT_FALSE(first->IsQueued());
  // first now stands behind second. The three log entries are the delivery that threw, which is
  // logged before the callback runs, then second, then first again.
  EXPECT_EQ(center->Post(first), S_OK);
  // The drain was left, not the queue: the next one delivers the rest.
  EXPECT_FALSE(center->Process(false));
  EXPECT_EQ(log.entries, (Strings{"N:NID_VALUE_CHANGE", "N:NID_VALUE_CHANGE", "N:NID_VALUE_CHANGE"}));
}

// A payload that notes the thread that released it.
class LThreadNotingParam : public virtual LRefCountedObject {
 public:
  explicit LThreadNotingParam(std::thread::id* releasedOn) : m_releasedOn(releasedOn) {}
  // Writes through a borrowed pointer, so the thread id it points to must outlive the payload.
  ~LThreadNotingParam() override { *m_releasedOn = std::this_thread::get_id(); }

 private:
  std::thread::id* m_releasedOn;
};

// A notification that leaves the queue undelivered (cleared, or left behind by
// a receiver that threw before the latest-only client was reached) stays
// pending for nobody: its payload goes there and then, on the UI thread, not
// later on the thread whose post replaces it; and that post still reaches the
// latest-only client.
struct UndeliveredCase {
  const char* what;
  bool receiverThrows;
};
class UndeliveredLatestOnly : public CenterFixture, public ::testing::WithParamInterface<UndeliveredCase> {};

TEST_P(UndeliveredLatestOnly, ReleasesItsPayloadOnTheUiThread) {
  RCPtr<LRecorder> latest(new LRecorder("L", &log));
  latest->Subscribe(center, u"NID_SET_STATUS_TEXT", kNotifyLatestOnly);
  // Registered last, so called first.
  client->Subscribe(center, u"NID_SET_STATUS_TEXT");
  if (GetParam().receiverThrows) {
    client->onReceive = [](LRecorder& self, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
      self.onReceive = nullptr;
      throw std::runtime_error("receiver failed");
    };
  }
  // A default-constructed id matches no running thread, so the comparison below also fails if the
  // payload was never released.
  std::thread::id releasedOn;
  ASSERT_EQ(center->PostNotification(u"NID_SET_STATUS_TEXT",
                                     RCPtr<LRefCountedObject>(new LThreadNotingParam(&releasedOn))),
            S_OK);
  if (GetParam().receiverThrows) {
    // The client throws before the latest-only recorder is reached, so the notification is out of
    // the queue without that recorder having seen it.
    EXPECT_THROW(center->Process(false), std::runtime_error);
  } else {
    EXPECT_FALSE(center->Clear());
  }
  EXPECT_EQ(releasedOn, std::this_thread::get_id()) << GetParam().what;

  // This post takes the place of the latest-only client's pending notification. If that still held
  // the payload, its destructor would run on the poster and overwrite releasedOn; the join makes
  // the value readable here without a race.
  std::thread poster([&] { EXPECT_EQ(center->PostNotification(u"NID_SET_STATUS_TEXT"), S_OK); });
  poster.join();
  EXPECT_EQ(releasedOn, std::this_thread::get_id()) << GetParam().what;
  log.entries.clear();
  EXPECT_FALSE(center->Process(false));
  // Both recorders get the worker's post, the later registered one first. The earlier, undelivered
  // notification does not turn up again.
  EXPECT_EQ(log.entries, (Strings{"N:NID_SET_STATUS_TEXT", "L:NID_SET_STATUS_TEXT"})) << GetParam().what;
  latest->UnsubscribeAll();
}

INSTANTIATE_TEST_SUITE_P(Table, UndeliveredLatestOnly,
                         ::testing::Values(UndeliveredCase{"cleared", false},
                                           UndeliveredCase{"receiver threw", true}));

TEST(LNotificationQueue, AThrowingReceiverDoesNotPoisonThePool) {
  // The notification being delivered when the receiver threw is recycled by
  // the drain; the next one made from the pool must post.
  const bool was = LNotification::IsPoolingEnabled();
  LNotification::SetPoolingEnabled(true);
  {
    // The inner scope releases the centre, the recorder and their notifications before the pooling
    // switch is changed again.
    DeliveryLog log;
    RCPtr<LNotificationCenter> center = LNotificationCenter::Create(WString(u"pool"));
    RCPtr<LRecorder> client(new LRecorder("N", &log));
    client->Subscribe(center, u"NID_VALUE_CHANGE");
    client->onReceive = [](LRecorder& self, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
      self.onReceive = nullptr;
      throw std::runtime_error("receiver failed");
    };
    center->PostNotification(u"NID_VALUE_CHANGE");
    EXPECT_THROW(center->Process(false), std::runtime_error);
    // Three posts in a row, so that a recycled notification still marked as queued would be
    // refused. With the delivery that threw, the log ends at four entries.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(center->PostNotification(u"NID_VALUE_CHANGE"), S_OK);
    }
    center->Process(false);
    EXPECT_EQ(log.entries.size(), 4u);
  }
  LNotification::SetPoolingEnabled(false);
  LNotification::SetPoolingEnabled(was);
}

TEST(LNotificationQueue, PostingReceiverQueuesACopyUntilShutdown) {
  DeliveryLog log;
  int destroyed = 0;  // outlives the recorder, which keeps the parameter to the end
  RCPtr<LNotificationQueue> queue(new LNotificationQueue);
  RCPtr<LNotificationDistributor> window(new LNotificationDistributor);
  RCPtr<LRecorder> client(new LRecorder("N", &log));
  client->Subscribe(window, u"NID_EDIT_COPY_REQ");
  EXPECT_EQ(queue->Post(LNotification::Create(u"NID_EDIT_COPY_REQ")), E_FAIL);  // no distributor yet
  EXPECT_EQ(queue->SetDistributor(window), S_OK);
  // The distributor can be set only once; even the same one is refused the second time.
  EXPECT_EQ(queue->SetDistributor(window), E_FAIL);

  RCPtr<LNotificationReceiver> poster = queue->GetPostingReceiver();
  RCPtr<LRefCountedObject> param(new testing::LCountedParam(&destroyed));
  RCPtr<LNotification> n = LNotification::Create(u"NID_EDIT_COPY_REQ", param);
  ASSERT_EQ(queue->Post(n), S_OK);
  // Delivered through the poster while it is queued itself: a copy goes in.
  EXPECT_EQ(poster->ReceiveNotification(nullptr, n), S_OK);
  // n itself and the copy made by the posting receiver, since n cannot stand in the queue twice.
  EXPECT_EQ(queue->GetCount(), 2u);
  EXPECT_EQ(poster->Unsubscribe(window, u"NID_EDIT_COPY_REQ"), E_FAIL);
  client->keep = true;
  queue->Process(false);
  ASSERT_EQ(client->kept.size(), 2u);
  // The copy is a separate notification but shares the parameter object with the original, so a
  // receiver that changes the parameter changes it for both.
  EXPECT_NE(client->kept[0].Get(), client->kept[1].Get());
  EXPECT_EQ(client->kept[1]->GetParameter().Get(), param.Get());

  // Left in the queue on purpose, to show that Shutdown drops what was not delivered.
  queue->Post(LNotification::Create(u"NID_EDIT_COPY_REQ"));
  queue->Shutdown();
  EXPECT_EQ(queue->GetCount(), 0u);
  EXPECT_FALSE(queue->GetPostingReceiver());
  EXPECT_EQ(queue->Post(LNotification::Create(u"NID_EDIT_COPY_REQ")), E_FAIL);
  // The receiver outlives the shutdown of its queue: it still answers S_OK but has nowhere to
  // post, so the count stays at 0.
  EXPECT_EQ(poster->ReceiveNotification(nullptr, n), S_OK);
  EXPECT_EQ(queue->GetCount(), 0u);
  EXPECT_EQ(queue->SetDistributor(window), E_FAIL);
  // Only the local reference remains and no circular one, so Shutdown has broken the cycle between
  // queue and posting receiver.
  EXPECT_EQ(queue->GetRefCount(), 1);
  EXPECT_EQ(queue->GetCircularRefCount(), 0);
  client->UnsubscribeAll();
}

TEST(LNotificationQueue, AQueueHeldOnlyByItsPostingReceiverGoes) {
  RCPtr<LNotificationReceiver> poster;
  {
    RCPtr<LNotificationQueue> queue(new LNotificationQueue);
    poster = queue->GetPostingReceiver();
    // The reference the posting receiver holds on its queue is counted separately as circular.
    // That is how the queue can tell, once the local pointer goes, that no outside owner is left.
    EXPECT_EQ(queue->GetCircularRefCount(), 1);
  }
  // The queue shut itself down; the receiver it handed out is cut loose.
  EXPECT_EQ(poster->ReceiveNotification(nullptr, LNotification::Create(u"NID_IDLE")), S_OK);
  // The test's own pointer is the last one; the queue has let go of its side too.
  EXPECT_EQ(poster->GetRefCount(), 1);
}

TEST(LNotificationCenter, ReleasingTheCentreUnsubscribesItsClientsAndDropsTheQueued) {
  DeliveryLog log;
  int paramsGone = 0;
  RCPtr<LRecorder> kept(new LRecorder("K", &log));
  {
    RCPtr<LNotificationCenter> center = LNotificationCenter::Create(WString(u"transient"));
    // The centre is its own distributor, so clients subscribe to it directly and the queue
    // delivers through it.
    EXPECT_EQ(center->GetDistributor().Get(), static_cast<LNotificationDistributor*>(center.Get()));
    RCPtr<LRecorder> owned(new LRecorder("O", &log));
    owned->Subscribe(center, u"NID_VALUE_CHANGE");
    kept->Subscribe(center, u"NID_VALUE_CHANGE");
    // Never drained: the parameter has to be destroyed with the queue, and the log has to stay
    // empty.
    center->PostNotification(u"NID_VALUE_CHANGE", RCPtr<LRefCountedObject>(new testing::LCountedParam(&paramsGone)));
    EXPECT_EQ(center->PostNotification(u""), E_INVALIDARG);
  }
  // The local pointer to "O" goes first, then the centre, which drops the registration that kept
  // "O" alive. "K" survives through the outer pointer, with no registration left.
  EXPECT_EQ(log.destroyed, 1);  // "O", held only by its registration
  EXPECT_EQ(paramsGone, 1);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(kept->GetRegistrationCount(), 0);
  EXPECT_EQ(kept->GetRefCount(), 1);
}

TEST(LNotificationCenterManager, CentresByNameAndDrainOrder) {
  RCPtr<LNotificationCenterManager> manager = LNotificationCenterManager::GetInstance();
  EXPECT_EQ(manager.Get(), LNotificationCenterManager::GetInstance().Get());
  RCPtr<LNotificationCenter> first = manager->GetCenter(WString(u"Alpha"));
  ASSERT_TRUE(first);
  EXPECT_EQ(manager->GetCenter(WString(u"Alpha")).Get(), first.Get());
  EXPECT_FALSE(manager->GetCenter(WString()));
  // Names are compared with case, and FindCenter gives an empty pointer for an unknown name, where
  // GetCenter makes the centre.
  EXPECT_FALSE(manager->FindCenter(WString(u"alpha")));
  EXPECT_EQ(manager->FindCenter(first->GetName()).Get(), first.Get());
  RCPtr<LNotificationCenter> second = manager->GetCenter(WString(u"Beta"));

  DeliveryLog log;
  RCPtr<LRecorder> a(new LRecorder("alpha", &log));
  RCPtr<LRecorder> b(new LRecorder("beta", &log));
  for (auto& [client, center] : {std::pair{a, first}, std::pair{b, second}}) {
    client->Subscribe(center, u"NID_VALUE_CHANGE");
    client->Subscribe(center, u"NID_IDLE");
    center->PostNotification(u"NID_VALUE_CHANGE");
  }
  // One centre's receiver posts into the other, already drained: it waits
  // for the next pass, and this pass says there is more to do.
  a->onReceive = [&](LRecorder& self, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    self.onReceive = nullptr;
    second->PostNotification(u"NID_VALUE_CHANGE");
  };
  // The centre made later is drained first, and each centre gets its idle before the next one
  // starts. Alpha's receiver then posts into Beta, whose turn is over, so this pass returns true.
  EXPECT_TRUE(manager->ProcessAll(true));
  EXPECT_EQ(log.entries, (Strings{"beta:NID_VALUE_CHANGE", "beta:NID_IDLE", "alpha:NID_VALUE_CHANGE",
                                  "alpha:NID_IDLE"}));
  log.entries.clear();
  EXPECT_FALSE(manager->ProcessAll(false));
  // Only the post left over from the pass before, and no idle, because ProcessAll was called with
  // false.
  EXPECT_EQ(log.entries, Strings{"beta:NID_VALUE_CHANGE"});
  // A registration keeps a recorder alive, and the recorders point to the local log, so they must
  // leave both centres before the test returns.
  a->UnsubscribeAll();
  b->UnsubscribeAll();
}

}  // namespace
}  // namespace PX
