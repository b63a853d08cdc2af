// A scroll view that makes its children one unit of keyboard navigation:
// Tab moves the focus among the children and then leaves the panel instead
// of wrapping round (a top-level panel wraps), Ctrl+Tab leaves it at once,
// and a key nobody used is offered to the panel's siblings before it goes
// up. The panel hears its siblings' keys ("NID_SIBLING_KEY" from its
// parent) and offers them to its own children.
//
//   window                               Tab from C: no candidate inside P,
//   +-- X                                so P passes the key up and the
//   +-- P (panel) -- A, B, C             window moves the focus to Y;
//   +-- Y                                Shift+Tab from A goes to X.
//
// Notifications: the panel's callback table first, then the scroll view's
// and LControl's; a class derived from the panel puts its own in front.
// The panel's sibling-key callback answers every key it hears, so a panel's
// own local hot keys ("LHK") fire only while the panel itself has the
// focus, never from a sibling's key.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/ScrollView.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LPanel : public LNotificationLevel<LPanel, LScrollView, HearsOnceCreated> {
 public:
  LPanel(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LPanel() override;

  // The scroll view's, then (with a parent) the siblings' keys are heard.
  // Throws the failed subscription.
  PXRESULT Initialize() override;
  // As the base, but with a parent the order does not wrap round: null
  // where it would.
  LControl* GetNextTabChild(LControl* current, bool backwards) const override;
  void HandleTabKey(const RCPtr<LKeyParam>& key) override;
  // The children's sibling keys, then the parent (or, at the top, the
  // application's hot keys).
  void RouteUnhandledKey(const RCPtr<LKeyParam>& key) override;

 protected:
  const RCPtr<LNotificationHandler<LPanel>>& GetPanelHandler() const { return m_handler; }

 private:
  PXRESULT OnParentSiblingKey(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LPanel, "class PX::LPanel");
