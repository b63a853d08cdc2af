/*
 * Checks the table that leads from a source and an id to a callback of its owner, and the scoped
 * object that disables one entry. Subscribing through a table records the callback and registers
 * the owner at the source; a delivery then enters the owner's ReceiveNotification, which
 * dispatches through its table. The two owner classes chain a table each, and a result of 0 passes
 * the notification on to the base level. Unsubscribe runs down the same chain, removing table
 * entries before the registration itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Notification/NotificationHandler.h"
#include "NotificationProbes.h"

namespace PX {

// A two-level owner in the way controls use their tables: the derived level
// asks its table first and the base level's only when that gave 0.
class LBaseOwner : public LNotificationClient {
 public:
  LBaseOwner() { baseTable = new LNotificationHandler<LBaseOwner>(this); }

  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& n) override {
    return enabled ? baseTable->Dispatch(source, n) : 0;
  }
  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& source, const char16_t* id) override {
    // The result is ignored because this level may have no entry for the id, and the registration
    // has to go all the same.
    baseTable->RemoveHandler(source, id);
    return LNotificationClient::Unsubscribe(source, id);
  }

  PXRESULT OnBase(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    calls.push_back("base");
    return 1;
  }

  bool enabled = true;
  std::vector<std::string> calls;
  RCPtr<LNotificationHandler<LBaseOwner>> baseTable;
};

class LDerivedOwner : public LBaseOwner {
 public:
  // A second table next to baseTable, typed for this class. Both serve the same client object.
  LDerivedOwner() { table = new LNotificationHandler<LDerivedOwner>(this); }

  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& n) override {
    const PXRESULT r = enabled ? table->Dispatch(source, n) : 0;
    // Any result other than 0 ends the search, so a callback that returns 1 hides the base level's
    // callback for the same key.
    return r != 0 ? r : LBaseOwner::ReceiveNotification(source, n);
  }
  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& source, const char16_t* id) override {
    table->RemoveHandler(source, id);
    return LBaseOwner::Unsubscribe(source, id);
  }

  PXRESULT OnFirst(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    calls.push_back("first");
    return derivedResult;
  }
  PXRESULT OnSecond(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    calls.push_back("second");
    return 1;
  }

  // Returned by OnFirst; a test sets it to 0 to let the base level run.
  PXRESULT derivedResult = 1;
  RCPtr<LNotificationHandler<LDerivedOwner>> table;
};

}  // namespace PX

// This registered name, not the C++ one, is what the disabler's exception message shows, so the
// text expected in DisablerWithoutAnEntryThrowsWithItsLine depends on it.
PX_DEFINE_TYPE_NAME(PX::LDerivedOwner, "class PX::LScrollView");

namespace PX {
namespace {

class HandlerTable : public ::testing::Test {
 protected:
  // Breaks the references between owner and distributors that a test leaves in place.
  void TearDown() override { owner->UnsubscribeAll(); }

  RCPtr<LDerivedOwner> owner{new LDerivedOwner};
  RCPtr<LNotificationDistributor> child{new LNotificationDistributor};
  RCPtr<LNotificationDistributor> other{new LNotificationDistributor};
};

// A second Subscribe with the same source and id succeeds but does not replace the callback, while
// the registration takes over the new flags.
TEST_F(HandlerTable, TheFirstCallbackForAKeyStays) {
  EXPECT_EQ(owner->table->Subscribe(&LDerivedOwner::OnFirst, child, u"NID_VALUE_CHANGE"), S_OK);
  EXPECT_EQ(owner->table->Subscribe(&LDerivedOwner::OnSecond, child, u"NID_VALUE_CHANGE", kNotifyLatestOnly), S_OK);
  EXPECT_EQ(owner->GetRegistrationCount(), 1);
  std::uint32_t flags = 0;
  child->GetClientFlags(owner.Get(), u"NID_VALUE_CHANGE", flags);
  EXPECT_EQ(flags, kNotifyLatestOnly);  // the flags were still replaced
  // Dispatches directly, because a latest-only client gets nothing from a synchronous Notify.
  EXPECT_EQ(owner->table->Dispatch(child, LNotification::Create(u"NID_VALUE_CHANGE")), 1);
  EXPECT_EQ(owner->calls, std::vector<std::string>{"first"});
}

// The source is part of the key. NotifyReceiver delivers with a null source and finds OnSecond, a
// delivery by child finds OnFirst, although the id is the same.
TEST_F(HandlerTable, SourcedAndSourcelessCallbacksAreKeptApart) {
  owner->table->Subscribe(&LDerivedOwner::OnFirst, child, u"NID_SIMULATE_CLICK");
  // Records a callback without registering the owner at a distributor.
  EXPECT_EQ(owner->table->RegisterCallback(&LDerivedOwner::OnSecond, u"NID_SIMULATE_CLICK"), S_OK);
  EXPECT_EQ(owner->table->RegisterCallback(&LDerivedOwner::OnSecond, u""), E_FAIL);
  NotifyReceiver(owner, u"NID_SIMULATE_CLICK");
  child->Notify(LNotification::Create(u"NID_SIMULATE_CLICK"));
  other->Notify(LNotification::Create(u"NID_SIMULATE_CLICK"));  // nobody subscribed there
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"second", "first"}));
  // A source the table does not know gives 0.
  EXPECT_EQ(owner->table->Dispatch(other, LNotification::Create(u"NID_SIMULATE_CLICK")), 0);
}

TEST_F(HandlerTable, ADerivedLevelThatGivesZeroLetsTheBaseLevelRun) {
  owner->table->Subscribe(&LDerivedOwner::OnFirst, child, u"NID_VALUE_CHANGE");
  // Both tables subscribe the same client for the same id, which counts as one registration. The
  // child therefore calls the owner once, and the chain in ReceiveNotification does the rest.
  owner->baseTable->Subscribe(&LBaseOwner::OnBase, child, u"NID_VALUE_CHANGE");
  for (PXRESULT derived : {0, 1}) {
    owner->calls.clear();
    owner->derivedResult = derived;
    child->Notify(LNotification::Create(u"NID_VALUE_CHANGE"));
    EXPECT_EQ(owner->calls, derived == 0 ? (std::vector<std::string>{"first", "base"})
                                         : (std::vector<std::string>{"first"}));
  }
}

TEST_F(HandlerTable, CallbacksMayComeFromABaseClass) {
  // C++ allows a base class's member function to be called on a derived object, so the entry can
  // stand in the derived table.
  owner->table->Subscribe(&LBaseOwner::OnBase, child, u"NID_MOUSE_UP");
  child->Notify(LNotification::Create(u"NID_MOUSE_UP"));
  EXPECT_EQ(owner->calls, std::vector<std::string>{"base"});
}

// Failed calls leave no entry behind. Subscribe insists on a source, unlike RegisterCallback, and
// Dispatch answers a null notification with 0, as if nothing had handled it.
TEST_F(HandlerTable, ResultsOfBadArguments) {
  EXPECT_EQ(owner->table->Subscribe(&LDerivedOwner::OnFirst, nullptr, u"NID_VALUE_CHANGE"), E_INVALIDARG);
  EXPECT_EQ(owner->table->Subscribe(&LDerivedOwner::OnFirst, child, u""), E_FAIL);
  EXPECT_EQ(owner->table->GetEntryCount(), 0u);
  EXPECT_EQ(owner->table->Dispatch(child, nullptr), 0);
  EXPECT_FALSE(owner->table->RemoveHandler(child, u"NID_VALUE_CHANGE"));
  LNotificationHandler<LDerivedOwner>::Callback callback;
  std::uint32_t flags = 0;
  EXPECT_EQ(owner->table->DisableCallback(child, u"NID_VALUE_CHANGE", callback, flags), E_FAIL);
}

TEST_F(HandlerTable, ACallbackMayRemoveItsOwnEntry) {
  owner->table->Subscribe(
      [](LDerivedOwner& self, const RCPtr<LNotificationDistributor>& from, const RCPtr<LNotification>& n) {
        // Removes the entry that holds this callback while it is still running. The lambda
        // captures nothing, and the fixture keeps the owner alive, so the next line can still use
        // self.
        self.Unsubscribe(from, n->GetID());
        self.calls.push_back("removed itself");
        return PXRESULT(1);
      },
      child, u"NID_VALUE_CHANGE");
  child->Notify(LNotification::Create(u"NID_VALUE_CHANGE"));
  child->Notify(LNotification::Create(u"NID_VALUE_CHANGE"));
  EXPECT_EQ(owner->calls, std::vector<std::string>{"removed itself"});
  EXPECT_EQ(owner->table->GetEntryCount(), 0u);
  EXPECT_EQ(owner->GetRegistrationCount(), 0);
}

TEST_F(HandlerTable, DisablerSilencesOneSourceForItsScopeAndRestoresTheFlags) {
  owner->table->Subscribe(&LDerivedOwner::OnFirst, child, u"NID_VALUE_CHANGE", kNotifyLatestOnly);
  // A second id at the same source, to show that the disabler touches only its own id.
  owner->table->Subscribe(&LDerivedOwner::OnSecond, child, u"NID_MOUSE_UP");
  RCPtr<LNotificationClient> earlier(new LNotificationClient);
  {
    CAutoNotificationDisabler<LDerivedOwner> quiet(owner->table, child, u"NID_VALUE_CHANGE");
    // A negative position means that the client is not in the pool.
    EXPECT_LT(child->FindClientPool(GetNotificationID(u"NID_VALUE_CHANGE"))->FindClient(owner.Get()), 0);
    EXPECT_TRUE(child->IsClientRegistered(owner.Get()));  // still for NID_MOUSE_UP
    EXPECT_EQ(owner->table->Dispatch(child, LNotification::Create(u"NID_VALUE_CHANGE")), 0);
    child->Notify(LNotification::Create(u"NID_VALUE_CHANGE"));
    EXPECT_TRUE(owner->calls.empty());
    // Another client subscribes meanwhile; the owner comes back above it.
    earlier->Subscribe(child, u"NID_VALUE_CHANGE");
  }
  std::uint32_t flags = 0;
  EXPECT_EQ(child->GetClientFlags(owner.Get(), u"NID_VALUE_CHANGE", flags), S_OK);
  EXPECT_EQ(flags, kNotifyLatestOnly);
  auto pool = child->FindClientPool(GetNotificationID(u"NID_VALUE_CHANGE"));
  // Coming back is a new registration and so takes the top position: earlier stands at 0 and the
  // owner at 1, which is the count of 2 less one. The owner is now called first.
  EXPECT_EQ(pool->FindClient(owner.Get()), pool->GetCount() - 1);
  EXPECT_EQ(owner->table->Dispatch(child, LNotification::Create(u"NID_VALUE_CHANGE")), 1);
  earlier->UnsubscribeAll();
}

TEST_F(HandlerTable, DisablerWithoutAnEntryThrowsWithItsLine) {
  std::string message;
  try {
    CAutoNotificationDisabler<LDerivedOwner> quiet(owner->table, child, u"NID_VALUE_CHANGE");
  } catch (const Exception<FailedResultException>& e) {
    message = e.what();
  }
  // The whole text is compared, and 80004005 is E_FAIL in hexadecimal. If nothing were thrown,
  // message would still be empty and the test would fail here.
  EXPECT_EQ(message,
            "Failed Result : PXRESULT = 80004005 : "
            "PX::CAutoNotificationDisabler<class PX::LScrollView>::CAutoNotificationDisabler : "
            "notification\\NotificationHandler : Line 247");
}

TEST_F(HandlerTable, DisablerWhoseOwnerIsNotRegisteredThrows) {
  // An entry recorded without a source: the owner is registered nowhere.
  owner->table->RegisterCallback(&LDerivedOwner::OnFirst, u"NID_SIBLING_KEY");
  // The entry exists this time, so finding it is not enough: the disabler also needs a
  // registration whose flags it can restore later.
  EXPECT_THROW(CAutoNotificationDisabler<LDerivedOwner>(owner->table, nullptr, u"NID_SIBLING_KEY"),
               Exception<FailedResultException>);
}

TEST(LNotificationHandler, DestroyingTheTableLeavesTheSubscriptionsToTheOwner) {
  RCPtr<LDerivedOwner> owner(new LDerivedOwner);
  RCPtr<LNotificationDistributor> child(new LNotificationDistributor);
  owner->table->Subscribe(&LDerivedOwner::OnFirst, child, u"NID_VALUE_CHANGE");
  // Registrations belong to the client, not to the table, so the count stays at 1. No notification
  // may be delivered to the owner after this, since its ReceiveNotification uses table without a
  // null check.
  owner->table = nullptr;
  EXPECT_EQ(owner->GetRegistrationCount(), 1);
  // The owner still breaks its cycles when it goes.
  owner = nullptr;
  // The owner had only its circular reference left and unregistered itself. That also took the
  // child off the active list, leaving the outside reference alone.
  EXPECT_EQ(child->GetRegistrationCount(), 0);
  EXPECT_EQ(child->GetRefCount(), 1);
}

}  // namespace
}  // namespace PX
