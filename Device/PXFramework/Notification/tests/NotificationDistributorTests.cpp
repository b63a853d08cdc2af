/*
 * Drives clients of a distributor through registration, delivery and release, and checks the
 * results, the reference counts and the objects destroyed. Recorders write an entry such as
 * "C:NID_VALUE_CHANGE" to a shared log before their onReceive hook runs, so the order of the log
 * is the order of the calls. Later registrations stand higher in an id's pool and delivery walks
 * downwards, hence C, B, A. The reentry tests use the hook to change registrations or to start
 * another delivery while one is running. Client and distributor hold each other through a
 * registration, so the tests end by unsubscribing or by dropping the outside references.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"
#include "NotificationProbes.h"

namespace PX {
namespace {

using testing::DeliveryLog;
using testing::LProbeDistributor;
using testing::LRecorder;

using Strings = std::vector<std::string>;

// A distributor and three clients registered for "NID_VALUE_CHANGE" in the
// order A, B, C, which are therefore called C, B, A.
class ThreeClients : public ::testing::Test {
 protected:
  // Registering in this order puts A at pool position 0, B at 1 and C at 2, the same indexes as in
  // clients. If a registration fails, the fatal assertion here keeps the test body from running.
  void SetUp() override {
    for (const char* name : {"A", "B", "C"}) {
      RCPtr<LRecorder> client(new LRecorder(name, &log));
      ASSERT_NE(client->Subscribe(source, u"NID_VALUE_CHANGE"), nullptr);
      clients.push_back(client);
    }
  }
  // Ends the mutual references between clients and source. A client that its test has already
  // unsubscribed is no problem, as UnsubscribeAll then returns 0.
  void TearDown() override {
    for (auto& c : clients) c->UnsubscribeAll();
  }

  // Makes a new notification for each call, so a receiver that calls Send during a delivery does
  // not send the running one again.
  PXRESULT Send() { return source->Notify(LNotification::Create(u"NID_VALUE_CHANGE")); }
  LRecorder& Client(int i) { return *clients[static_cast<std::size_t>(i)]; }

  // Declared before clients and so destroyed after them: the recorders keep its address and count
  // their own destruction in it.
  DeliveryLog log;
  RCPtr<LNotificationDistributor> source{new LNotificationDistributor};
  std::vector<RCPtr<LRecorder>> clients;
};

TEST_F(ThreeClients, TheLastRegisteredIsCalledFirst) {
  EXPECT_EQ(Send(), S_OK);
  EXPECT_EQ(log.entries, (Strings{"C:NID_VALUE_CHANGE", "B:NID_VALUE_CHANGE", "A:NID_VALUE_CHANGE"}));
}

// Changes made by a receiver while the delivery runs. Each row: who acts
// (index, 0 = A), on whom, what it does, and who is called.
struct ReentryCase {
  const char* what;
  int actor;
  // Not used when subscribeNew is true, as the actor then registers the newcomer D.
  int target;
  bool subscribeNew;
  // First letters of the log entries, in the order of the calls.
  Strings called;
};

class DeliveryReentry : public ThreeClients, public ::testing::WithParamInterface<ReentryCase> {};

// The actor's hook changes the pool in the middle of a delivery, and the log then shows whether
// any remaining client was skipped or called twice.
TEST_P(DeliveryReentry, KeepsTheRestOfTheDelivery) {
  const ReentryCase& c = GetParam();
  RCPtr<LRecorder> late(new LRecorder("D", &log));
  LRecorder& target = Client(c.target);
  Client(c.actor).onReceive = [&](LRecorder& self, const RCPtr<LNotificationDistributor>& from,
                                  const RCPtr<LNotification>&) {
    // The hook acts once. Otherwise the second delivery below would make the actor subscribe D
    // again.
    self.onReceive = nullptr;
    if (c.subscribeNew) {
      late->Subscribe(from, u"NID_VALUE_CHANGE");
    } else {
      EXPECT_EQ(target.Unsubscribe(from, u"NID_VALUE_CHANGE"), S_OK);
    }
  };
  EXPECT_EQ(Send(), S_OK);
  Strings names;
  // "C:NID_VALUE_CHANGE" becomes "C".
  for (auto& e : log.entries) names.push_back(e.substr(0, 1));
  EXPECT_EQ(names, c.called) << c.what;
  if (c.subscribeNew) {
    // The next delivery reaches the newcomer first.
    log.entries.clear();
    Send();
    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries.front(), "D:NID_VALUE_CHANGE");
    late->UnsubscribeAll();
  }
}

// A removal moves the clients above it down by one, and the running position has to follow. When C
// at 2 removes A at 0, B drops to 0 and the position to 1, so B is still next. When B at 1 removes
// itself, C drops to 1, the position stays and A at 0 follows, without a second call to C. A
// newcomer lands at 3, above the walk, and is left out of this delivery.
INSTANTIATE_TEST_SUITE_P(
    Table, DeliveryReentry,
    ::testing::Values(ReentryCase{"B unsubscribes itself", 1, 1, false, {"C", "B", "A"}},
                      ReentryCase{"C unsubscribes A, not yet called", 2, 0, false, {"C", "B"}},
                      ReentryCase{"B unsubscribes C, already called", 1, 2, false, {"C", "B", "A"}},
                      ReentryCase{"A unsubscribes B and C", 0, 1, false, {"C", "B", "A"}},
                      ReentryCase{"C subscribes a newcomer", 2, 0, true, {"C", "B", "A"}}));

TEST_F(ThreeClients, NestedDeliveryOfTheSameIdLetsTheOuterOneFinish) {
  // B delivers the same id again; the inner delivery reaches everybody and
  // the outer one still goes on to A. (One position per running delivery.)
  Client(1).onReceive = [&](LRecorder& self, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    // Must come before Send: the inner delivery reaches B again and would otherwise recurse
    // without end.
    self.onReceive = nullptr;
    Send();
  };
  Send();
  Strings names;
  for (auto& e : log.entries) names.push_back(e.substr(0, 1));
  // C and B come from the outer delivery, C, B, A from the inner one, and the last A from the
  // outer one again.
  EXPECT_EQ(names, (Strings{"C", "B", "C", "B", "A", "A"}));
}

// Two deliveries stand at different positions of the same pool when a client below both is
// removed, so both positions have to be corrected.
TEST_F(ThreeClients, NestedDeliveryThatRemovesAClientBelowBothPositions) {
  Client(1).onReceive = [&](LRecorder& self, const RCPtr<LNotificationDistributor>& from,
                            const RCPtr<LNotification>&) {
    self.onReceive = nullptr;
    // Set only when B runs, after the outer delivery has passed C, so it fires in the inner
    // delivery.
    Client(2).onReceive = [&](LRecorder& inner, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
      inner.onReceive = nullptr;
      // The outer delivery stands at 1 and the inner one at 2. With A gone from 0, B moves to 0
      // and C to 1, and the positions become 0 and 1. The inner delivery goes on to B, and the
      // outer one has nobody left.
      Client(0).Unsubscribe(from, u"NID_VALUE_CHANGE");
    };
    Send();
  };
  Send();
  Strings names;
  for (auto& e : log.entries) names.push_back(e.substr(0, 1));
  EXPECT_EQ(names, (Strings{"C", "B", "C", "B"}));
}

// Pins the difference between E_INVALIDARG for null arguments, 1 for calls that find nothing to
// do, and E_FAIL for a flag query without a registration.
TEST(LNotificationDistributor, Results) {
  DeliveryLog log;
  RCPtr<LNotificationDistributor> source(new LNotificationDistributor);
  EXPECT_EQ(source->Notify(nullptr), E_INVALIDARG);
  EXPECT_EQ(source->Notify(LNotification::Create(u"NID_VALUE_CHANGE")), 1);  // no pool
  RCPtr<LRecorder> a(new LRecorder("A", &log));
  a->Subscribe(source, u"NID_VALUE_CHANGE");
  a->Unsubscribe(source, GetNotificationID(u"NID_VALUE_CHANGE"));
  EXPECT_EQ(source->Notify(LNotification::Create(u"NID_VALUE_CHANGE")), 1);  // empty pool
  EXPECT_TRUE(log.entries.empty());

  EXPECT_EQ(source->RegisterClient(nullptr, u"NID_VALUE_CHANGE", 0), E_INVALIDARG);
  EXPECT_EQ(source->RegisterClient(a, u"", 0), 1);
  EXPECT_EQ(source->UnregisterClient(a, nullptr), E_INVALIDARG);
  EXPECT_EQ(source->UnregisterClient(a, u"NID_VALUE_CHANGE"), 1);
  EXPECT_EQ(source->UnregisterClientFromAll(nullptr), E_INVALIDARG);
  // An arbitrary non-zero start value: still finding 7 afterwards shows that a failed query leaves
  // the output alone.
  std::uint32_t flags = 7;
  EXPECT_EQ(source->GetClientFlags(a.Get(), u"NID_VALUE_CHANGE", flags), E_FAIL);
  EXPECT_EQ(source->GetClientFlags(a.Get(), u"NID_NEVER_SUBSCRIBED", flags), E_FAIL);
  EXPECT_EQ(flags, 7u);

  EXPECT_EQ(a->Subscribe(nullptr, u"NID_VALUE_CHANGE"), nullptr);
  EXPECT_EQ(a->Subscribe(source, nullptr), nullptr);
  EXPECT_EQ(a->Unsubscribe(source, u"NID_VALUE_CHANGE"), 1);  // no registrations at all
  // Registers again, so the following results are those of a client that does have a registration:
  // null arguments give E_INVALIDARG, an id it never subscribed to gives 1.
  a->Subscribe(source, u"NID_VALUE_CHANGE");
  EXPECT_EQ(a->Unsubscribe(nullptr, u"NID_VALUE_CHANGE"), E_INVALIDARG);
  EXPECT_EQ(a->Unsubscribe(source, nullptr), E_INVALIDARG);
  EXPECT_EQ(a->Unsubscribe(source, u"NID_MOUSE_UP"), 1);
  EXPECT_EQ(a->Unsubscribe(source, u"NID_VALUE_CHANGE"), S_OK);
}

TEST(LNotificationDistributor, SubscribingTwiceCountsOnceAndReplacesTheFlags) {
  DeliveryLog log;
  RCPtr<LNotificationDistributor> source(new LNotificationDistributor);
  RCPtr<LRecorder> a(new LRecorder("A", &log));
  const NotificationID id = a->Subscribe(source, u"NID_SET_STATUS_TEXT", 0);
  // Ids are interned, so the same name gives the same pointer and can be compared directly.
  EXPECT_EQ(a->Subscribe(source, u"NID_SET_STATUS_TEXT", kNotifyLatestOnly), id);
  EXPECT_EQ(a->GetRegistrationCount(), 1);
  EXPECT_EQ(source->GetRegistrationCount(), 1);
  // One, not two: the repeated subscription must not take another reference, or a single
  // Unsubscribe could not balance it.
  EXPECT_EQ(a->GetCircularRefCount(), 1);
  std::uint32_t flags = 0;
  EXPECT_EQ(source->GetClientFlags(a.Get(), u"NID_SET_STATUS_TEXT", flags), S_OK);
  EXPECT_EQ(flags, kNotifyLatestOnly);
  EXPECT_EQ(source->FindClientPool(id)->GetFlagsUnion(), kNotifyLatestOnly);
  // Latest-only: nothing from a synchronous delivery.
  EXPECT_EQ(source->Notify(LNotification::Create(u"NID_SET_STATUS_TEXT")), S_OK);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(a->Unsubscribe(source, id), S_OK);
  EXPECT_EQ(a->GetRegistrationCount(), 0);
  EXPECT_FALSE(source->IsClientRegistered(a.Get()));
}

TEST(LNotificationDistributor, ReferenceBookkeepingIsExact) {
  DeliveryLog log;
  // The list of active distributors is shared by the whole process, so the test measures the
  // change and not an absolute count.
  const std::uint32_t activeBefore = LNotificationDistributor::GetActiveDistributorCount();
  RCPtr<LNotificationDistributor> one(new LNotificationDistributor);
  RCPtr<LNotificationDistributor> two(new LNotificationDistributor);
  RCPtr<LRecorder> a(new LRecorder("A", &log));
  a->Subscribe(one, u"NID_MOUSE_DOWN");
  a->Subscribe(one, u"NID_MOUSE_UP");
  a->Subscribe(two, u"NID_MOUSE_UP");
  // Client: one outside reference plus one per registration, all circular.
  EXPECT_EQ(a->GetRefCount(), 1 + 3);
  EXPECT_EQ(a->GetCircularRefCount(), 3);
  // Distributor: one outside, one per registration, one for the active list.
  EXPECT_EQ(one->GetRefCount(), 1 + 2 + 1);
  EXPECT_EQ(one->GetCircularRefCount(), 2 + 1);
  EXPECT_EQ(two->GetRefCount(), 1 + 1 + 1);
  EXPECT_EQ(LNotificationDistributor::GetActiveDistributorCount(), activeBefore + 2);

  // Returns the number of registrations removed: two at one and one at two.
  EXPECT_EQ(a->UnsubscribeAll(), 3);
  EXPECT_EQ(a->GetRegistrationCount(), 0);
  EXPECT_EQ(a->GetRefCount(), 1);
  EXPECT_EQ(a->GetCircularRefCount(), 0);
  // From 4 back to 1: two registrations are gone, and with the last of them the active list's
  // reference.
  EXPECT_EQ(one->GetRefCount(), 1);
  EXPECT_EQ(one->GetCircularRefCount(), 0);
  EXPECT_EQ(two->GetRefCount(), 1);
  EXPECT_EQ(LNotificationDistributor::GetActiveDistributorCount(), activeBefore);
  EXPECT_EQ(a->UnsubscribeAll(), 0);
}

// Leaving the inner scope takes the client from 4 references to 3. All of these are circular, so
// the client gives up its registrations and is destroyed, while both distributors live on with
// their outside reference.
TEST(LNotificationDistributor, ReleasingASubscribedClientBreaksTheCycle) {
  DeliveryLog log;
  int distributorsGone = 0;
  RCPtr<LNotificationDistributor> one(new LProbeDistributor(&distributorsGone));
  RCPtr<LNotificationDistributor> two(new LProbeDistributor(&distributorsGone));
  {
    RCPtr<LRecorder> a(new LRecorder("A", &log));
    a->Subscribe(one, u"NID_MOUSE_DOWN");
    a->Subscribe(one, u"NID_MOUSE_UP");
    a->Subscribe(two, u"NID_MOUSE_UP");
  }
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(one->GetRefCount(), 1);
  EXPECT_EQ(one->GetCircularRefCount(), 0);
  EXPECT_EQ(two->GetRefCount(), 1);
  one = nullptr;
  two = nullptr;
  EXPECT_EQ(distributorsGone, 2);
}

TEST(LNotificationDistributor, ReleasingTheLastReferencesToBothSidesFreesEverything) {
  // The distributor's outside reference goes first: the client's registration
  // keeps it alive until the client goes too.
  DeliveryLog log;
  int distributorsGone = 0;
  RCPtr<LNotificationDistributor> source(new LProbeDistributor(&distributorsGone));
  RCPtr<LRecorder> a(new LRecorder("A", &log));
  a->Subscribe(source, u"NID_MOUSE_DOWN");
  source = nullptr;
  // Two references are left, the registration's and the active list's. Though both are circular,
  // the distributor must survive while a client is registered.
  EXPECT_EQ(distributorsGone, 0);
  // Leaves the client with only its circular reference. It unregisters, and that releases the
  // distributor as well.
  a = nullptr;
  EXPECT_EQ(log.destroyed, 1);
  EXPECT_EQ(distributorsGone, 1);
}

TEST(LNotificationDistributor, UnsubscribeAllClientsEmptiesEveryPool) {
  DeliveryLog log;
  int distributorsGone = 0;
  RCPtr<LNotificationDistributor> source(new LProbeDistributor(&distributorsGone));
  RCPtr<LRecorder> a(new LRecorder("A", &log));
  RCPtr<LRecorder> b(new LRecorder("B", &log));
  a->Subscribe(source, u"NID_MOUSE_DOWN");
  b->Subscribe(source, u"NID_MOUSE_DOWN");
  b->Subscribe(source, u"NID_MOUSE_UP");
  // Clears both sides of each registration. The distributor falls from 5 references (outside,
  // three registrations, active list) to 1.
  EXPECT_EQ(source->UnsubscribeAllClients(), S_OK);
  EXPECT_EQ(source->GetRegistrationCount(), 0);
  EXPECT_EQ(a->GetRegistrationCount(), 0);
  EXPECT_EQ(b->GetRegistrationCount(), 0);
  EXPECT_EQ(source->GetRefCount(), 1);
  EXPECT_EQ(a->GetRefCount(), 1);
  source = nullptr;
  EXPECT_EQ(distributorsGone, 1);
}

// Calls the pool directly, one position at a time. The returned value is where the caller stands
// after the receiver's changes, so its next client is one below it.
TEST(LNotificationClientPool, NotifyClientReportsThePositionAfterTheCall) {
  DeliveryLog log;
  RCPtr<LNotificationDistributor> source(new LNotificationDistributor);
  std::vector<RCPtr<LRecorder>> c;
  for (const char* name : {"A", "B", "C"}) {
    c.emplace_back(new LRecorder(name, &log));
    c.back()->Subscribe(source, u"NID_SIBLING_KEY");
  }
  auto pool = source->FindClientPool(GetNotificationID(u"NID_SIBLING_KEY"));
  ASSERT_TRUE(pool);
  RCPtr<LNotification> n = LNotification::Create(u"NID_SIBLING_KEY");
  // Position 1 is B, and nothing changes during the call, so 1 comes back.
  EXPECT_EQ(pool->NotifyClient(source, 1, n), 1);
  // C, called at 2, removes A (below it) and itself: the position moves to 1.
  c[2]->onReceive = [&](LRecorder& self, const RCPtr<LNotificationDistributor>& from, const RCPtr<LNotification>&) {
    c[0]->Unsubscribe(from, u"NID_SIBLING_KEY");
    self.Unsubscribe(from, u"NID_SIBLING_KEY");
  };
  // Removing A moves C from 2 to 1, and removing C itself leaves the position at 1. The next step
  // down is then B, now at 0.
  EXPECT_EQ(pool->NotifyClient(source, 2, n), 1);
  // Only B is left, so 5 is past the end: the position comes back unchanged and nobody is called.
  EXPECT_EQ(pool->NotifyClient(source, 5, n), 5);
  EXPECT_EQ(log.entries, (Strings{"B:NID_SIBLING_KEY", "C:NID_SIBLING_KEY"}));
  for (auto& r : c) r->UnsubscribeAll();
}

// No registration is made here, so the recorder needs no UnsubscribeAll at the end.
TEST(NotifyReceiver, HandsTheNotificationToOneReceiverWithoutSource) {
  DeliveryLog log;
  RCPtr<LRecorder> a(new LRecorder("A", &log));
  bool sawNullSource = false;
  a->onReceive = [&](LRecorder&, const RCPtr<LNotificationDistributor>& from, const RCPtr<LNotification>&) {
    // The flag starts as false, so it also proves that the hook ran.
    sawNullSource = !from;
  };
  EXPECT_EQ(NotifyReceiver(a, u"NID_SIMULATE_CLICK"), S_OK);
  EXPECT_TRUE(sawNullSource);
  EXPECT_EQ(log.entries, Strings{"A:NID_SIMULATE_CLICK"});
  EXPECT_EQ(NotifyReceiver(nullptr, u"NID_SIMULATE_CLICK"), E_INVALIDARG);
  EXPECT_EQ(NotifyReceiver(a, u""), E_INVALIDARG);
}

// The exact counts after the throw show that references taken for the delivery are given back
// during unwinding. One left over would keep the objects alive for good.
TEST(LNotificationDistributor, AReceiverThatThrowsLeavesNothingHeld) {
  DeliveryLog log;
  RCPtr<LNotificationDistributor> source(new LNotificationDistributor);
  RCPtr<LRecorder> a(new LRecorder("A", &log));
  a->Subscribe(source, u"NID_MOUSE_DOWN");
  a->onReceive = [](LRecorder&, const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    throw std::runtime_error("receiver failed");
  };
  RCPtr<LNotification> n = LNotification::Create(u"NID_MOUSE_DOWN");
  EXPECT_THROW(source->Notify(n), std::runtime_error);
  EXPECT_EQ(n->GetRefCount(), 1);
  EXPECT_EQ(a->GetRefCount(), 2);       // outside + registration
  EXPECT_EQ(source->GetRefCount(), 3);  // outside + registration + active list
  // The pool's delivery state is clean: the next delivery reaches everybody.
  a->onReceive = nullptr;
  EXPECT_EQ(source->Notify(n), S_OK);
  a->UnsubscribeAll();
}

}  // namespace
}  // namespace PX
