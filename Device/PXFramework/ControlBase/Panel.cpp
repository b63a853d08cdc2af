/*
 * Decides where a key goes once it reaches the panel: to a child, to the siblings, to the parent
 * or to the application's hot keys. Tab handling walks the children through GetNextTabChild and
 * passes the key up when no child can take the focus. Other unused keys go through
 * RouteUnhandledKey. A key's route records the controls it has passed, and each level reads its
 * last entry as the place to go on from, so a panel must add itself before passing the key up.
 */
#include "ControlBase/Panel.h"

#include "Application/FrameworkApp.h"
#include "Application/GlobalHotKeyManager.h"
#include "Application/KeyCode.h"

namespace PX {

namespace {

// Null when the route is empty or its last entry is no control.
LControl* LastControlOfPath(const LKeyParam& key) {
  return key.route.empty() ? nullptr : dynamic_cast<LControl*>(key.route.back().Get());
}

}  // namespace

LPanel::~LPanel() { m_handler = nullptr; }

PXRESULT LPanel::Initialize() {
  const PXRESULT result = LScrollView::Initialize();
  if (FAILED(result) || GetParent() == nullptr) return result;
  CreateHandler();
  // The siblings' keys reach the children through the panel.
  const PXRESULT subscribed = m_handler->Subscribe(
      &LPanel::OnParentSiblingKey, RCPtr<LNotificationDistributor>(GetParent()), u"NID_SIBLING_KEY");
  if (FAILED(subscribed)) ThrowFailedResult(subscribed, {"PX::LPanel::Initialize", "Controls\\Panel.cpp", 37});
  return result;
}

PXRESULT LPanel::OnParentSiblingKey(const RCPtr<LNotificationDistributor>& source,
                                    const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LSiblingKeyParam> offer(notification != nullptr ? notification->GetParameter() : nullptr);
  if (offer == nullptr) return 1;
  RCPtr<LPanel> self(this);
  const RCPtr<LKeyParam> key = LKeyParam::Create(offer->key[0], offer->key[1], offer->key[2], 1);
  // The outcome is written into the offer; the callback itself returns 1 whether or not a child
  // used the key.
  offer->result = HandleSiblingKey(key);
  return 1;
}

LControl* LPanel::GetNextTabChild(LControl* current, bool backwards) const {
  LControl* candidate = LScrollView::GetNextTabChild(current, backwards);
  if (GetParent() == nullptr || candidate == nullptr) return candidate;
  // Going on from the last (back from the first) would wrap round: the
  // key leaves the panel instead.
  const std::int32_t from = GetChildIndex(current, kTabOrder);
  const std::int32_t to = GetChildIndex(candidate, kTabOrder);
  // With children at 0, 1 and 2, going forward from 2 brings candidate 0, and 0 <= 2 ends the
  // walk. A single child that gets itself back ends it too.
  if (backwards ? to >= from : to <= from) return nullptr;
  return candidate;
}

void LPanel::HandleTabKey(const RCPtr<LKeyParam>& key) {
  if (key == nullptr) return;
  RCPtr<LPanel> self(this);
  const std::uint32_t code = key->key[0];
  const bool backwards = (code & kKeyShift) != 0;
  // Ctrl+Tab: the panel moves no focus itself.
  if ((code & kKeyCtrl) == 0) {
    LControl* start = LastControlOfPath(*key);
    LControl* candidate = GetNextTabChild(start, backwards);
    // With a parent the walk ends on null; at the top level, where the order wraps, it ends on
    // coming back to start.
    while (candidate != nullptr && candidate != start) {
      if (candidate->CanTakeFocus() || candidate->HasFocusableChild()) {
        // The temporary reference holds the child while the focus change runs.
        RCPtr<LControl>(candidate)->MoveFocus(backwards ? 0 : 1);
        return;
      }
      // A start that went away (hidden, disabled) would never be met again.
      if (start != nullptr && (!start->IsVisible(true) || !start->IsEnabled(true)) && candidate != start) {
        start = candidate;
      }
      candidate = GetNextTabChild(candidate, backwards);
    }
  }
  // The parent's own search starts from the last control of the route, so this entry makes it go
  // on from the panel rather than from the child inside.
  key->route.push_back(RCPtr<LTaggableObject>(this));
  if (LControl* parent = GetParent()) RCPtr<LControl>(parent)->HandleTabKey(key);
}

void LPanel::RouteUnhandledKey(const RCPtr<LKeyParam>& key) {
  if (key == nullptr) return;
  RCPtr<LPanel> self(this);
  // A result of 1 means that no one used the key; any other result ends the routing here.
  if (HandleSiblingKey(key) != 1) return;
  if (LControl* parent = GetParent()) {
    key->route.push_back(RCPtr<LTaggableObject>(this));
    RCPtr<LControl>(parent)->RouteUnhandledKey(key);
    return;
  }
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetHotKeyManager() != nullptr) {
    TheFrameworkApp->GetHotKeyManager()->HandleKey({key->key[0], key->key[1], static_cast<std::uint8_t>(key->key[2])});
  }
}

}  // namespace PX
