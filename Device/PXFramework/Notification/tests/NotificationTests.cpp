/*
 * Checks how notification names are interned into ids and how LNotification objects are created,
 * released and recycled through the process-wide pool. Ids are compared as pointers, and NameOf
 * turns one back into text. The LNotification tests open a PoolingScope before creating anything,
 * because the expected pool counts hold only when the pool starts empty. The end of a payload is
 * seen through the counter that LCountedParam raises in its destructor.
 */
#include <gtest/gtest.h>

#include <string>

#include "Notification/Notification.h"
#include "NotificationProbes.h"

namespace PX {
namespace {

using testing::LCountedParam;
using testing::NameOf;

// Restores the process-wide pooling switch after a test.
class PoolingScope {
 public:
  // Switching off first empties the pool even if pooling was already on, so the test starts with a
  // pool count of 0. m_was is read before either call changes the setting.
  explicit PoolingScope(bool enabled) : m_was(LNotification::IsPoolingEnabled()) {
    LNotification::SetPoolingEnabled(false);
    LNotification::SetPoolingEnabled(enabled);
  }
  // Switching off first keeps objects pooled by the test from reaching the next one. Locals
  // declared after the scope are destroyed before it, so their notifications are released under
  // the test's own setting.
  ~PoolingScope() {
    LNotification::SetPoolingEnabled(false);
    LNotification::SetPoolingEnabled(m_was);
  }

 private:
  bool m_was;
};

TEST(NotificationID, InterningByContentAndByAddress) {
  const NotificationID idle = GetNotificationID(u"NID_IDLE");
  // Stops here on null, since two failed lookups would compare equal below and prove nothing.
  ASSERT_NE(idle, nullptr);
  // A second literal, and a copy in a buffer of our own, find the same entry.
  std::u16string copy = u"NID_IDLE";
  EXPECT_EQ(GetNotificationID(copy.c_str()), idle);
  EXPECT_EQ(GetNotificationID(u"NID_IDLE"), idle);
  // The id itself takes the address path and comes back unchanged.
  EXPECT_EQ(GetNotificationID(idle), idle);
  EXPECT_EQ(NameOf(idle), "NID_IDLE");
}

TEST(NotificationID, CaseMattersAndTheMisspeltIdIsItsOwn) {
  const NotificationID upper = GetNotificationID(u"NID_APP_EXIT_REQ");
  const NotificationID lower = GetNotificationID(u"nid_app_exit_req");
  EXPECT_NE(upper, lower);
  EXPECT_EQ(NameOf(lower), "nid_app_exit_req");
  EXPECT_NE(GetNotificationID(u"NID_VISIBLITY_CONDITION_CHANGE"),
            GetNotificationID(u"NID_VISIBILITY_CONDITION_CHANGE"));
}

TEST(NotificationID, NullAndEmptyNamesGiveNoId) {
  EXPECT_EQ(GetNotificationID(nullptr), nullptr);
  EXPECT_EQ(GetNotificationID(u""), nullptr);
  EXPECT_TRUE(GetNotificationName(nullptr).IsEmpty());
  // A pointer that is not an interned id has no name.
  std::u16string stranger = u"NID_NOT_INTERNED_BY_ADDRESS";
  EXPECT_TRUE(GetNotificationName(stranger.c_str()).IsEmpty());
  for (bool pooling : {false, true}) {
    PoolingScope scope(pooling);
    EXPECT_FALSE(LNotification::Create(nullptr)) << pooling;
    EXPECT_FALSE(LNotification::Create(u"")) << pooling;
  }
}

TEST(LNotification, CarriesIdAndParameter) {
  PoolingScope scope(false);
  int destroyed = 0;
  RCPtr<LRefCountedObject> param(new LCountedParam(&destroyed));
  RCPtr<LNotification> n = LNotification::Create(u"NID_VALUE_CHANGE", param);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->GetID(), GetNotificationID(u"NID_VALUE_CHANGE"));
  EXPECT_EQ(n->GetParameter().Get(), param.Get());
  EXPECT_FALSE(n->IsQueued());
  // One reference is param's own, the other is the notification's.
  EXPECT_EQ(param->GetRefCount(), 2);
}

TEST(LNotification, WithoutPoolingTheLastReleaseDestroysItAndItsParameter) {
  PoolingScope scope(false);
  int destroyed = 0;
  // The temporary payload pointer ends with this statement, leaving the notification as the
  // payload's only owner.
  RCPtr<LNotification> n = LNotification::Create(u"NID_VALUE_CHANGE", RCPtr<LRefCountedObject>(new LCountedParam(&destroyed)));
  n = nullptr;
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(LNotification::GetPoolCount(), 0u);
}

TEST(LNotification, PooledObjectIsReusedWithoutItsOldParameter) {
  PoolingScope scope(true);
  int destroyed = 0;
  RCPtr<LNotification> first =
      LNotification::Create(u"NID_MOUSE_MOVE", RCPtr<LRefCountedObject>(new LCountedParam(&destroyed)));
  // A plain address holds no reference, so the release below is the last one; it is only compared,
  // never dereferenced.
  const LNotification* address = first.Get();
  first = nullptr;
  // Recycled: the payload is gone at once, the object waits in the pool.
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(LNotification::GetPoolCount(), 1u);

  RCPtr<LNotification> second = LNotification::Create(u"NID_MOUSE_UP");
  EXPECT_EQ(second.Get(), address);
  EXPECT_EQ(second->GetID(), GetNotificationID(u"NID_MOUSE_UP"));
  EXPECT_FALSE(second->GetParameter());
  EXPECT_EQ(second->GetRefCount(), 1);
  EXPECT_EQ(LNotification::GetPoolCount(), 0u);
}

TEST(LNotification, PoolIsLastInFirstOutAndUnbounded) {
  PoolingScope scope(true);
  std::vector<RCPtr<LNotification>> live;
  std::vector<const LNotification*> addresses;
  for (int i = 0; i < 300; ++i) {
    live.push_back(LNotification::Create(u"NID_IDLE"));
    addresses.push_back(live.back().Get());
  }
  live.clear();  // released first to last
  EXPECT_EQ(LNotification::GetPoolCount(), 300u);
  // clear() released the 300th object last, so it is the first to be handed out again.
  EXPECT_EQ(LNotification::Create(u"NID_IDLE").Get(), addresses.back());
}

TEST(LNotification, TurningPoolingOffDestroysThePooledAndOnStartsEmpty) {
  PoolingScope scope(true);
  {
    // Both are alive at once, so b cannot reuse a's object and the closing brace leaves two in the
    // pool.
    RCPtr<LNotification> a = LNotification::Create(u"NID_IDLE");
    RCPtr<LNotification> b = LNotification::Create(u"NID_IDLE");
  }
  EXPECT_EQ(LNotification::GetPoolCount(), 2u);
  LNotification::SetPoolingEnabled(false);
  EXPECT_EQ(LNotification::GetPoolCount(), 0u);
  LNotification::SetPoolingEnabled(true);
  EXPECT_EQ(LNotification::GetPoolCount(), 0u);
  RCPtr<LNotification> fresh = LNotification::Create(u"NID_IDLE");
  EXPECT_EQ(fresh->GetRefCount(), 1);
}

TEST(LNotification, RecyclingClearsTheQueuedMark) {
  // A notification whose delivery from a queue was left by an exception keeps
  // its mark until its last reference goes; a pooled one must be postable.
  PoolingScope scope(true);
  RCPtr<LNotification> n = LNotification::Create(u"NID_IDLE");
  ASSERT_TRUE(n->TrySetQueued());
  // The mark is already set, so a second attempt is refused.
  EXPECT_FALSE(n->TrySetQueued());
  n = nullptr;
  // The pool held nothing before n was released, so this takes that same object and would show a
  // leftover mark.
  RCPtr<LNotification> again = LNotification::Create(u"NID_IDLE");
  EXPECT_FALSE(again->IsQueued());
}

}  // namespace
}  // namespace PX
