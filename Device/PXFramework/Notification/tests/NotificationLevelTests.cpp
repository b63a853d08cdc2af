// The class levels of notification receiving: each level's table exists
// from the owner's construction on, so that callbacks recorded before the
// owner's Initialize are kept and dispatched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Notification/NotificationLevel.h"

namespace PX {
namespace {

// Two levels as a control has them: a base level over the client and a
// derived level over it. Initialize makes sure of the tables, as the
// controls' Initialize does.
class LLevelProbeBase : public LNotificationLevel<LLevelProbeBase, LNotificationClient, HearsAlways> {
 public:
  PXRESULT OnBase(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    calls.push_back("base");
    return 1;
  }
  virtual void Initialize() { CreateHandler(); }
  LNotificationHandler<LLevelProbeBase>* BaseTable() const { return m_handler.Get(); }

  std::vector<std::string> calls;
};

class LLevelProbe : public LNotificationLevel<LLevelProbe, LLevelProbeBase, HearsAlways> {
 public:
  PXRESULT OnDerived(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&) {
    calls.push_back("derived");
    return 0;  // the base level runs too
  }
  void Initialize() override {
    LLevelProbeBase::Initialize();
    CreateHandler();
  }
  LNotificationHandler<LLevelProbe>* Table() const { return m_handler.Get(); }
};

TEST(NotificationLevel, EveryLevelHasItsTableFromConstructionAndInitializeKeepsWhatItHolds) {
  RCPtr<LLevelProbe> owner(new LLevelProbe);
  RCPtr<LNotificationDistributor> source(new LNotificationDistributor);
  ASSERT_NE(owner->Table(), nullptr);
  ASSERT_NE(owner->BaseTable(), nullptr);
  EXPECT_EQ(owner->Table()->GetOwner(), owner.Get());
  EXPECT_EQ(owner->BaseTable()->GetOwner(), owner.Get());
  // Subscribed before Initialize, through both levels.
  EXPECT_EQ(owner->Table()->Subscribe(&LLevelProbe::OnDerived, source, u"NID_VALUE_CHANGE"), S_OK);
  EXPECT_EQ(owner->BaseTable()->Subscribe(&LLevelProbeBase::OnBase, source, u"NID_VALUE_CHANGE"), S_OK);
  source->Notify(LNotification::Create(u"NID_VALUE_CHANGE"));
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"derived", "base"}));
  const LNotificationHandler<LLevelProbe>* table = owner->Table();
  owner->Initialize();
  EXPECT_EQ(owner->Table(), table);
  EXPECT_EQ(owner->Table()->GetEntryCount(), 1u);
  owner->calls.clear();
  source->Notify(LNotification::Create(u"NID_VALUE_CHANGE"));
  EXPECT_EQ(owner->calls, (std::vector<std::string>{"derived", "base"}));
  owner->UnsubscribeAll();
}

}  // namespace
}  // namespace PX
