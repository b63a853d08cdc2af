// A control's conditions: the mask of its interactive state, the one update
// that announces its changes, the cursor that follows the hover, and the
// Enabled and IsVisible switches with their focus consequences.
#include <cstring>

#include "Application/Cursors.h"
#include "Application/RootWindow.h"
#include "ControlBase/Control.h"
#include "ControlBase/ControlNotificationIds.h"

namespace PX {

namespace {

// The specific notifications, in the order they are sent, with the bits
// whose change each announces.
struct ConditionNotification {
  // Sent through Notify with the same payload object as the general kNidConditionChange.
  const char16_t* id;
  // Several bits may share one entry: a change in either of them sends the notification, and
  // changes in both still send it once.
  std::uint32_t bits;
};

constexpr ConditionNotification kConditionNotifications[] = {
    {.id = kNidHasFocusConditionChange, .bits = LControl::kConditionHasFocus},
    {.id = kNidContainsFocusConditionChange, .bits = LControl::kConditionContainsFocus},
    // The hover as shown: a change of the pointer's hover alone that leaves
    // it shown (an override) announces nothing here.
    {.id = kNidHoverConditionChange, .bits = LControl::kConditionHoverShown},
    {.id = kNidCaptureConditionChange, .bits = LControl::kConditionCapture},
    {.id = kNidLeftDragConditionChange, .bits = LControl::kConditionLeftPressed | LControl::kConditionLeftDrag},
    {.id = kNidMiddleDragConditionChange, .bits = LControl::kConditionMiddlePressed | LControl::kConditionMiddleDrag},
    {.id = kNidRightDragConditionChange, .bits = LControl::kConditionRightPressed | LControl::kConditionRightDrag},
    {.id = kNidEnabledConditionChange, .bits = LControl::kConditionEnabled},
    {.id = kNidVisibilityConditionChange, .bits = LControl::kConditionVisible},
};

// The press point in the payload's 16 bytes: x, then y.
void StorePoint(LConditionsParam& param, const PointT<double>& point) {
  // Copied as raw bytes, so x and y keep full double precision whatever the element type of
  // snapshot; a reader has to copy them back the same way.
  std::memcpy(&param.snapshot[0], &point.x, sizeof(double));
  std::memcpy(&param.snapshot[1], &point.y, sizeof(double));
}

}  // namespace

// With recursive, walks up the parents and stops at the first disabled one; without it, the loop
// ends after this control. A control without a layout counts as enabled.
bool LControl::IsEnabled(bool recursive) const {
  for (const LControl* c = this; c != nullptr; c = recursive ? c->m_parent : nullptr) {
    if (c->m_layout != nullptr && !c->m_layout->IsEnabled) return false;
  }
  return true;
}

bool LControl::IsUsable() const { return IsVisible(true) && IsEnabled(true); }

// Builds the mask afresh from the fields and the parent chain, and records nothing;
// UpdateConditions compares it with the last recorded mask.
std::uint32_t LControl::GetConditions() const {
  // Pressed buttons start at bit 4 and dragged ones at bit 7, so the button masks must fit in
  // three bits. With both masks 1, this gives 0x10 | 0x80 = 0x90.
  std::uint32_t mask = m_pressedButtons << 4 | m_dragButtons << 7;
  if (m_hasFocus) mask |= kConditionHasFocus;
  if (m_containsFocus) mask |= kConditionContainsFocus;
  if (m_hoverState) mask |= kConditionHover;
  if (m_captureState) mask |= kConditionCapture;
  if (IsEnabled(true)) mask |= kConditionEnabled;
  if (IsVisible(true)) mask |= kConditionVisible;
  if (m_hoverState || m_forcedHover) mask |= kConditionHoverShown;
  return mask;
}

// Records the current mask without notifying, so the next UpdateConditions announces only what
// changes after this point.
void LControl::PrimeConditions() {
  m_conditionsParam->previous = m_conditionsParam->conditions;
  m_conditionsParam->conditions = GetConditions();
  StorePoint(*m_conditionsParam, m_pressPoint);
}

// Call this after changing any field that GetConditions reads. It compares the new mask with the
// recorded one and does nothing when they are equal.
void LControl::UpdateConditions() {
  const std::uint32_t now = GetConditions();
  LConditionsParam& param = *m_conditionsParam;
  if (now == param.conditions) {
    return;
  }
  // Subscribers may let go of the control while they hear about it.
  RCPtr<LControl> self(this);
  const std::uint32_t old = param.conditions;
  // The bits that differ: from 0x10 to 0x90 leaves 0x80, so only the entries holding that bit are
  // sent.
  const std::uint32_t changed = old ^ now;
  param.previous = old;
  // Recorded before anyone is told, so a nested call from a subscriber compares with this mask and
  // doesn't announce the same change again.
  param.conditions = now;
  StorePoint(param, m_pressPoint);

  auto began = [&](std::uint32_t bit) { return (changed & bit) != 0 && (now & bit) != 0; };
  auto ended = [&](std::uint32_t bit) { return (changed & bit) != 0 && (now & bit) == 0; };
  const bool hover = (now & kConditionHover) != 0;
  const bool capture = (now & kConditionCapture) != 0;
  LRootWindow* root = GetRootWindow();

  if (m_cursor != nullptr && root != nullptr) {
    // A capture puts off the cursor change: the previous cursor returns only when both hover and
    // capture are over, whichever ends last.
    if (began(kConditionHover) && !capture) {
      m_previousCursor = root->SetCursor(m_cursor);
    } else if ((ended(kConditionHover) && !capture) || (ended(kConditionCapture) && !hover)) {
      root->SetCursor(m_previousCursor);
    }
  }
  // The drag ends before the notifications and begins after them, so subscribers hear of either
  // change while no drag move is set up.
  if (m_dragMode != kDragModeNone && ended(kConditionLeftDrag)) {
    EndDragMove();
  }
  OnConditionsChanged(old);
  const RCPtr<LRefCountedObject> payload(m_conditionsParam);
  Notify(LNotification::Create(kNidConditionChange, payload));
  for (const ConditionNotification& n : kConditionNotifications) {
    if ((changed & n.bits) != 0) {
      Notify(LNotification::Create(n.id, payload));
    }
  }
  if (m_dragMode != kDragModeNone && began(kConditionLeftDrag)) {
    BeginDragMove();
  }
  // The hover leaves a control that disappears under the pointer, and
  // finds the control under the pointer after a capture ends elsewhere.
  if (root != nullptr && ((hover && ended(kConditionVisible) && !capture) || (ended(kConditionCapture) && !hover))) {
    PointT<LONG> local;
    root->HitTest(root->GetMousePosition(), local, true);
  }
  // Visibility is inherited, so the children's masks change with it. Going from last to first,
  // removing the child just visited doesn't shift those still to come.
  if ((changed & kConditionVisible) != 0) {
    for (std::uint32_t i = m_children.GetCount(); i-- > 0;) {
      RCPtr<LControl> child = m_children.GetAt(i);
      child->UpdateConditions();
    }
  }
}

// Changes only the shown hover, not the pointer's own, so the cursor stays as it is. While the
// pointer already hovers, the mask is unchanged and nothing is announced.
void LControl::SetHoverOverride(bool forced) {
  if (m_forcedHover == forced) {
    return;
  }
  m_forcedHover = forced;
  UpdateConditions();
}

void LControl::SetCursor(HCURSOR cursor) {
  if (cursor == m_cursor) {
    return;
  }
  const HCURSOR previous = m_cursor;
  m_cursor = cursor;
  LRootWindow* root = GetRootWindow();
  if (!m_hoverState || root == nullptr) {
    return;
  }
  const HCURSOR shown = root->SetCursor(cursor != nullptr ? cursor : GetUICursor(UI_CURSOR_ARROW));
  // Without an earlier cursor, the start of the hover saved none, so the replaced one is saved
  // now. Otherwise the saved one must stay, or this control's own cursor would be restored later.
  if (previous == nullptr) {
    m_previousCursor = shown;
  }
}

void LControl::SetEnabled(bool enabled) {
  if (m_layout == nullptr || m_layout->IsEnabled == enabled) {
    return;
  }
  RCPtr<LControl> self(this);
  // Set before the focus moves, so that IsEnabled already gives the new answer during the move.
  m_layout->IsEnabled = enabled;
  if (!enabled && (m_hasFocus || m_containsFocus) && m_parent != nullptr) {
    RCPtr<LControl> parent(m_parent);
    parent->MoveFocus(1);
  }
  if ((CanTakeFocus() || HasFocusableChild()) && m_parent != nullptr && m_parent->m_hasFocus) {
    MoveFocus(1);
  }
  UpdateConditions();
  InvalidateWhole();
  InvalidateUnclipped();
}

// Returns the effective visibility: false under a hidden ancestor even after SetVisible(true).
bool LControl::SetVisible(bool visible) {
  if (m_layout == nullptr) {
    m_layout = RCPtr<LLayoutDescriptor>(new LLayoutDescriptor);
  }
  if (m_layout->IsVisible != visible) {
    RCPtr<LControl> self(this);
    if (!visible) {
      // While they are still drawn.
      InvalidateWhole();
      if (m_unclippedDescendants > 0) InvalidateUnclipped();
    }
    m_layout->IsVisible = visible;
    if (visible) {
      if ((CanTakeFocus() || HasFocusableChild()) && m_parent != nullptr && m_parent->m_hasFocus) {
        MoveFocus(1);
      }
      InvalidateWhole();
      if (m_unclippedDescendants > 0) InvalidateUnclipped();
    } else if ((m_hasFocus || m_containsFocus) && m_parent != nullptr) {
      RCPtr<LControl> parent(m_parent);
      parent->MoveFocus(1);
    }
    UpdateConditions();
  }
  return IsVisible(true);
}

}  // namespace PX
