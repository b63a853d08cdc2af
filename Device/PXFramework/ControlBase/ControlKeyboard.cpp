// A control's keyboard focus and key routing: which controls may take the
// focus, how the focus enters a container and is given up, the tab order
// with its wrap-around and Ctrl+Tab, and the way of a key the focused
// control does not use: its own local hot keys, its siblings', the window's
// and then the application's hot keys.
//
// The focus chain: the control with the focus, and containsFocus on each of
// its ancestors up to the top-level control, agreeing with the root
// window's focus control.
//
// User-interface thread only. Each entry holds the control for its call.
#include <algorithm>
#include <climits>
#include <utility>

#include "Application/FrameworkApp.h"
#include "Application/GlobalHotKeyManager.h"
#include "Application/KeyCode.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlNotificationIds.h"

namespace PX {

namespace {

constexpr std::uint32_t kVirtualKeyTab = 9;

KeyCode CodeOf(const LKeyParam& key) { return {key.key[0], key.key[1], static_cast<std::uint8_t>(key.key[2])}; }

bool FromKeyboard(const LKeyParam& key) { return key.key[3] != 0; }

// Tab in its virtual-key form: virtual key 9, the press bit, not empty.
bool IsTab(const LKeyParam& key) {
  const std::uint32_t code = key.key[0];
  return (code & kKeyVirtualKeyMask) >> 16 == kVirtualKeyTab && (code & kKeyPress) != 0 && (code & kKeyEmpty) == 0;
}

LControl* LastOfPath(const LKeyParam& key) {
  return key.route.empty() ? nullptr : dynamic_cast<LControl*>(key.route.back().Get());
}

void AppendToPath(LKeyParam& key, LControl* control) { key.route.push_back(RCPtr<LTaggableObject>(control)); }

// The window's hot keys, then the application's when the window has no
// binding (only the application's without a window).
void OfferToHotKeys(LRootWindow* root, const KeyCode& code) {
  if (root != nullptr && root->GetHotKeyManager() != nullptr && root->GetHotKeyManager()->HandleKey(code) != 1) {
    return;
  }
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetHotKeyManager() != nullptr) {
    TheFrameworkApp->GetHotKeyManager()->HandleKey(code);
  }
}

}  // namespace

// ---- Focus predicates ----

bool LControl::IsNotFocusable(bool recursive) const {
  for (const LControl* c = this;; c = c->m_parent) {
    if (c->m_notFocusable) return true;
    if (!recursive || c->m_parent == nullptr || c->m_focusScope) return false;
  }
}

bool LControl::HasFocusableChild() const {
  if (m_notFocusable || !IsUsable()) {
    return false;
  }
  for (std::uint32_t i = m_children.GetCount(); i-- > 0;) {
    const LControl& child = *m_children.GetAt(i);
    if (child.CanTakeFocus() || child.HasFocusableChild()) return true;
  }
  return false;
}

bool LControl::CanTakeFocus() const {
  return !m_notFocusable && IsUsable() && !HasFocusableChild() &&
         (m_parent == nullptr || m_focusScope || !m_parent->IsNotFocusable(true));
}

LControl* LControl::GetNextTabChild(LControl* current, bool backwards) const {
  if (current == nullptr || current->m_parent != this) {
    return nullptr;
  }
  const std::int32_t count = static_cast<std::int32_t>(m_children.GetCount());
  const std::int32_t at = GetChildIndex(current, kTabOrder);
  for (std::int32_t step = 1; step < count; ++step) {
    const std::int32_t i = ((backwards ? at - step : at + step) % count + count) % count;
    LControl* child = m_children.GetAt(static_cast<std::uint32_t>(i), kTabOrder).Get();
    if (child->IsUsable()) return child;
  }
  return current->IsUsable() ? current : nullptr;
}

// The first (last) child in tab order that can take the focus or holds a
// control that can.
static LControl* FocusableChild(const LControl& parent, bool last) {
  const std::uint32_t count = parent.GetChildren().GetCount();
  if (count == 0) return nullptr;
  LControl* start = parent.GetChildren().GetAt(last ? count - 1 : 0, LControl::kTabOrder).Get();
  LControl* c = start;
  do {
    if (c->CanTakeFocus() || c->HasFocusableChild()) return c;
    c = parent.GetNextTabChild(c, last);
  } while (c != nullptr && c != start);
  return nullptr;
}

// The child that has or contains the focus (the last such in insertion order).
static LControl* FocusedChild(const LControl& parent) {
  for (std::uint32_t i = parent.GetChildren().GetCount(); i-- > 0;) {
    LControl* child = parent.GetChildren().GetAt(i).Get();
    if (child->HasFocus() || child->ContainsFocus()) return child;
  }
  return nullptr;
}

// ---- Moving the focus ----

namespace {

// The focus moves of the UI thread: the depth of MoveFocus calls under way,
// the number of the outermost one, and the last number given (numbers are
// never given twice, also across nested message loops).
thread_local std::uint32_t t_focusMoveDepth = 0;
thread_local std::uint64_t t_focusMoveCurrent = 0;
thread_local std::uint64_t t_focusMoveSerial = 0;

}  // namespace

LControl::FocusMoveScope::FocusMoveScope() {
  if (t_focusMoveDepth++ == 0) t_focusMoveCurrent = ++t_focusMoveSerial;
}

LControl::FocusMoveScope::~FocusMoveScope() { --t_focusMoveDepth; }

LControl::NestedLoopFocusMoves::NestedLoopFocusMoves()
    : m_outerDepth(std::exchange(t_focusMoveDepth, 0)), m_outerMove(std::exchange(t_focusMoveCurrent, 0)) {}

LControl::NestedLoopFocusMoves::~NestedLoopFocusMoves() {
  t_focusMoveDepth = m_outerDepth;
  t_focusMoveCurrent = m_outerMove;
}

std::uint64_t LControl::CurrentFocusMove() { return t_focusMoveDepth > 0 ? t_focusMoveCurrent : 0; }

// A control of no size is not visible; a closing one is hidden first.
bool LControl::CanHoldFocus() const { return IsUsable(); }

PXRESULT LControl::MoveFocus(std::int32_t direction) {
  const bool forward = direction != 0;
  RCPtr<LControl> self(this);
  const FocusMoveScope move;
  LRootWindow* root = GetRootWindow();
  if (!m_hasFocus && root != nullptr) {
    const RCPtr<LRootWindow> window(root);
    const RCPtr<LControl> holder = window->GetFocusControl();
    if (holder != nullptr && holder->CanHoldFocus()) {
      if (!holder->CanLoseFocus()) return E_FAIL;
      const RCPtr<LControl> now = window->GetFocusControl();
      if (now != nullptr && now.Get() != holder.Get()) return m_hasFocus ? S_OK : 1;
    }
    // The answer may have taken the control out of the window.
    root = GetRootWindow();
  }
  if (m_hasFocus && CanTakeFocus()) {
    return S_OK;
  }
  if (HasFocusableChild()) {
    if (m_containsFocus) {
      RCPtr<LControl> focused(FocusedChild(*this));
      if (focused == nullptr) return E_FAIL;
      if (focused->CanTakeFocus() || focused->HasFocusableChild()) return focused->MoveFocus(1);
    }
    RCPtr<LControl> next(FocusableChild(*this, !forward));
    return next != nullptr ? next->MoveFocus(1) : E_FAIL;
  }
  if (CanTakeFocus()) {
    PXRESULT result;
    if (m_containsFocus) {
      m_hasFocus = true;
      m_containsFocus = false;
      RCPtr<LControl> focused(FocusedChild(*this));
      result = focused != nullptr ? focused->KillFocus() : E_FAIL;
    } else {
      m_hasFocus = true;
      result = m_parent != nullptr ? (RCPtr<LControl>(m_parent)->OnChildFocused(this) ? 1 : 0) : 0;
    }
    if (root != nullptr) root->SetFocusControl(self);
    UpdateConditions();
    return result;
  }
  if (m_hasFocus) {
    return E_FAIL;
  }
  // The focus left a control that cannot hold it: the top-level control
  // places it anew. A top-level control that is itself in this state (its
  // only focusable control disabled or hidden) stops here instead of asking
  // itself again.
  RCPtr<LControl> top(GetTopLevelControl());
  if (top.Get() != this && (top->m_hasFocus || top->m_containsFocus)) {
    return top->MoveFocus(forward ? 1 : 0);
  }
  return 1;
}

bool LControl::OnChildFocused(LControl* child) {
  RCPtr<LControl> self(this);
  if (m_containsFocus) {
    // The focus moved inside this control: the previous holder lets go.
    for (std::uint32_t i = m_children.GetCount(); i-- > 0;) {
      RCPtr<LControl> other = m_children.GetAt(i);
      if (other.Get() != child && (other->m_hasFocus || other->m_containsFocus)) return other->KillFocus() == 1;
    }
    return false;
  }
  m_containsFocus = true;
  if (m_hasFocus) {
    m_hasFocus = false;
    UpdateConditions();
    return true;
  }
  bool result = true;
  if (m_parent != nullptr) {
    result = RCPtr<LControl>(m_parent)->OnChildFocused(this);
  }
  UpdateConditions();
  return result;
}

PXRESULT LControl::KillFocus() {
  RCPtr<LControl> self(this);
  if (m_hasFocus) {
    m_hasFocus = false;
    UpdateConditions();
    LRootWindow* root = GetRootWindow();
    if (root != nullptr && root->GetFocusControl().Get() == this) root->ClearFocusControl();
    return 1;
  }
  m_containsFocus = false;
  RCPtr<LControl> focused(FocusedChild(*this));
  const PXRESULT result = focused != nullptr ? focused->KillFocus() : 0;
  UpdateConditions();
  return result;
}

PXRESULT LControl::FocusNearestFocusable(LControl* child) {
  (void)child;
  RCPtr<LControl> self(this);
  if (!m_notFocusable && (m_parent == nullptr || m_focusScope || !m_parent->IsNotFocusable(true))) {
    MoveFocus(1);
  } else if (m_parent != nullptr) {
    RCPtr<LControl>(m_parent)->FocusNearestFocusable(this);
  }
  return S_OK;
}

PXRESULT LControl::SetNotFocusable(bool notFocusable) {
  const bool signAgrees = m_layout == nullptr || (m_layout->TabStop < 0) == notFocusable;
  if (m_notFocusable == notFocusable && signAgrees) {
    return 1;
  }
  RCPtr<LControl> self(this);
  m_notFocusable = notFocusable;
  if (!signAgrees) {
    m_layout->TabStop = m_layout->TabStop == 0 ? -1 : -m_layout->TabStop;
  }
  if (m_parent != nullptr) {
    m_parent->m_children.Touch();
  }
  // A control still being built takes no focus and has none to give up:
  // its create parameters set the flag before the control is whole.
  if (!m_created) {
    return S_OK;
  }
  if ((CanTakeFocus() || HasFocusableChild()) && m_parent != nullptr && m_parent->m_hasFocus) {
    MoveFocus(1);
  } else if (notFocusable && m_hasFocus && m_parent != nullptr) {
    RCPtr<LControl>(m_parent)->MoveFocus(1);
  }
  return S_OK;
}

// ---- Keys ----

PXRESULT LControl::OnKeyDown(const RCPtr<LKeyParam>& key) {
  if (key == nullptr || !IsUsable()) {
    return 1;
  }
  RCPtr<LControl> self(this);
  // The control's own local hot keys first.
  if (ApplyLocalHotKey(*key)) {
    return S_OK;
  }
  if (OnKey(key) != 1) {
    return S_OK;
  }
  AppendToPath(*key, this);
  LRootWindow* root = GetRootWindow();
  if (IsTab(*key)) {
    if (m_wantsTab) {
      return 1;
    }
    if (m_parent != nullptr) {
      RCPtr<LControl>(m_parent)->HandleTabKey(key);
    } else if (root != nullptr) {
      root->CycleWindowFocus(key);
    }
    return 1;
  }
  if (m_parent != nullptr) {
    RCPtr<LControl>(m_parent)->RouteUnhandledKey(key);
  } else {
    OfferToHotKeys(root, CodeOf(*key));
  }
  return 1;
}

bool LControl::ApplyLocalHotKey(const LKeyParam& key) {
  if (m_localHotKeys == nullptr) {
    return false;
  }
  // Offered to the control itself, as its siblings' keys are offered to it.
  const std::uint32_t code[3] = {key.key[0], key.key[1], key.key[2]};
  RCPtr<LSiblingKeyParam> param(new LSiblingKeyParam(code, RCPtr<LTaggableObject>(this)));
  ReceiveNotification(nullptr, LNotification::Create(kNidSiblingKey, RCPtr<LRefCountedObject>(param)));
  return param->result == 0;
}

void LControl::RouteUnhandledKey(const RCPtr<LKeyParam>& key) {
  RCPtr<LControl> self(this);
  if (HandleSiblingKey(key) != 1) {
    return;
  }
  OfferToHotKeys(GetRootWindow(), CodeOf(*key));
}

PXRESULT LControl::HandleSiblingKey(const RCPtr<LKeyParam>& key) {
  // The subscribers of NID_SIBLING_KEY: the children with local hot keys
  // (and whoever else listens).
  const RCPtr<LNotificationClientPool> pool = FindClientPool(GetNotificationID(kNidSiblingKey));
  if (pool == nullptr || pool->GetCount() == 0) {
    return 1;
  }
  std::vector<RCPtr<LNotificationReceiver>> subscribers;
  std::vector<LControl*> receivers;
  for (std::int32_t i = 0; i < pool->GetCount(); ++i) {
    subscribers.push_back(pool->GetAt(i)->GetClient());
    receivers.push_back(dynamic_cast<LControl*>(subscribers.back().Get()));
  }
  std::vector<std::int32_t> order;
  OrderSiblingKeyReceivers(key, receivers, order);
  LControl* sender = LastOfPath(*key);
  const std::uint32_t code[3] = {key->key[0], key->key[1], key->key[2]};
  RCPtr<LSiblingKeyParam> param(new LSiblingKeyParam(code, RCPtr<LTaggableObject>(sender)));
  const RCPtr<LNotification> notification = LNotification::Create(kNidSiblingKey, RCPtr<LRefCountedObject>(param));
  const RCPtr<LNotificationDistributor> source(this);
  for (std::size_t i = order.size(); i-- > 0;) {
    const std::size_t which = static_cast<std::size_t>(order[i]);
    if (which >= subscribers.size() || (receivers[which] != nullptr && receivers[which] == sender)) continue;
    // Found again: an earlier receiver may have changed the list.
    const std::int32_t index = pool->FindClient(subscribers[which].Get());
    if (index < 0) continue;
    pool->NotifyClient(source, index, notification);
    if (param->result == 0) return S_OK;
  }
  return 1;
}

void LControl::OrderSiblingKeyReceivers(const RCPtr<LKeyParam>& key, const std::vector<LControl*>& receivers,
                                        std::vector<std::int32_t>& order) const {
  struct Entry {
    std::int32_t key;
    std::int32_t index;
    bool focusable;
  };
  std::vector<Entry> entries;
  std::int32_t counter = INT32_MIN;
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::int32_t place = receivers[i] != nullptr ? GetChildIndex(receivers[i], kTabOrder) : -1;
    entries.push_back({place >= 0 ? place : counter++, static_cast<std::int32_t>(i),
                       receivers[i] != nullptr && !receivers[i]->m_notFocusable});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  auto firstFocusable = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.focusable; });
  for (auto e = entries.begin(); e != firstFocusable; ++e) order.push_back(e->index);
  const LControl* sender = LastOfPath(*key);
  const std::int32_t senderPlace = sender != nullptr ? GetChildIndex(sender, kTabOrder) : -1;
  for (auto e = firstFocusable; e != entries.end(); ++e) {
    if (e->key > senderPlace) order.push_back(e->index);
  }
  for (auto e = firstFocusable; e != entries.end(); ++e) {
    if (e->key <= senderPlace) order.push_back(e->index);
  }
}

void LControl::HandleTabKey(const RCPtr<LKeyParam>& key) {
  RCPtr<LControl> self(this);
  LRootWindow* root = GetRootWindow();
  auto leave = [&](const RCPtr<LKeyParam>& k) {
    AppendToPath(*k, this);
    if (m_parent != nullptr) {
      RCPtr<LControl>(m_parent)->HandleTabKey(k);
    } else if (root != nullptr) {
      root->CycleWindowFocus(k);
    }
  };
  const std::uint32_t code = key->key[0];
  if ((code & kKeyCtrl) != 0) {
    // Ctrl+Tab leaves the container: a derived Tab, not from the keyboard.
    RCPtr<LKeyParam> derived = LKeyParam::Create(kVirtualKeyTab | (code & kKeyShift), 0, 0, 0);
    derived->route = key->route;
    leave(derived);
    return;
  }
  const bool backwards = (code & kKeyShift) != 0;
  LControl* sender = LastOfPath(*key);
  LControl* stop = sender;
  LControl* next = GetNextTabChild(sender, backwards);
  while (next != nullptr && next != stop) {
    if (!FromKeyboard(*key)) {
      const std::int32_t from = GetChildIndex(sender, kTabOrder);
      const std::int32_t to = GetChildIndex(next, kTabOrder);
      if (backwards ? from <= to : from >= to) {
        leave(key);
        return;
      }
    }
    if (next->CanTakeFocus() || next->HasFocusableChild()) {
      RCPtr<LControl>(next)->MoveFocus(backwards ? 0 : 1);
      return;
    }
    if (stop != nullptr && !stop->IsUsable()) stop = next;
    next = GetNextTabChild(next, backwards);
  }
  if (FromKeyboard(*key)) {
    return;
  }
  leave(key);
}

}  // namespace PX
