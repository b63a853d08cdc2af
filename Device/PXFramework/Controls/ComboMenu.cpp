/*
 * Opens, places and hides a title's popup menu, and passes an open popup from one title to a
 * sibling. Condition changes drive it: coming under the pointer may take over a sibling's open
 * popup, and a left press records its point before the base class opens the popup through
 * ShowDropDown. The popup's own notifications come back here to refresh the look or to hide it.
 * OnLayout stores the x that each opening starts from, so it has to run before the first one.
 */
#include "Controls/ComboMenu.h"

#include <algorithm>
#include <cmath>

#include "ControlBase/ControlNotificationIds.h"
#include "Controls/ListBox.h"  // NID_ITEM_ACTIVATED

namespace PX {

RCPtr<LPopupMenu> LComboMenu::GetPopupMenu() const {
  return RCPtr<LPopupMenu>(dynamic_cast<LPopupMenu*>(FindChild(u"popupMenu")));
}

PXRESULT LComboMenu::Initialize() {
  if (LDropDownControl::Initialize() < 0) return E_FAIL;
  const RCPtr<LPopupMenu> popup = GetPopupMenu();
  if (popup == nullptr) return S_OK;
  // The handler has to exist before the two subscriptions below go through m_handler.
  CreateHandler();
  const RCPtr<LNotificationDistributor> source(popup.Get());
  m_handler->Subscribe(&LComboMenu::OnPopupVisibilityChange, source, kNidVisibilityConditionChange);
  m_handler->Subscribe(&LComboMenu::OnPopupItemActivated, source, kNidItemActivated);
  // The title hides the popup itself; the popup must not close (destroy)
  // itself on activation, Escape or focus loss.
  popup->SetCloseOnActivate(false);
  return S_OK;
}

PXRESULT LComboMenu::OnLayout() {
  const RCPtr<LPopupMenu> popup = GetPopupMenu();
  // Recorded here because ShowDropDown writes a fitted x into this same layout field. Reading it
  // back at opening time would leave the popup shifted left even after the window had grown.
  if (popup != nullptr && popup->GetLayout() != nullptr) m_preferredPopupX = popup->GetLayout()->XPositionAbs;
  return LDropDownControl::OnLayout();
}

bool LComboMenu::IsDropDownOpen() const {
  const LControl* popup = FindChild(u"popupMenu");
  if (dynamic_cast<const LPopupMenu*>(popup) == nullptr || popup->GetLayout() == nullptr) return false;
  // A popup flagged visible but with no width or height counts as closed.
  return popup->GetLayout()->IsVisible && popup->GetRect().width > 0 && popup->GetRect().height > 0;
}

void LComboMenu::UpdateLook() {
  const std::uint32_t now = GetConditions();
  std::int32_t look;
  // Disabled wins over open, and open wins over hover.
  if ((now & kConditionEnabled) == 0) {
    look = 3;
  } else if (IsDropDownOpen()) {
    look = 2;
  } else {
    look = (now & kConditionHover) != 0 ? 1 : 0;
  }
  SelectLook(look, true);
}

PXRESULT LComboMenu::ShowDropDown(bool open) {
  RCPtr<LPopupMenu> popup = GetPopupMenu();
  if (popup == nullptr) return E_FAIL;
  // Holds the title through the visibility and focus calls below, whose handlers may release other
  // references to it.
  RCPtr<LComboMenu> self(this);
  LControl* top = GetTopLevelControl();
  if (open && popup->GetLayout() != nullptr) {
    // The popup's x is in the title's content coordinates; where x = 0 lies
    // in the top-level control follows from where the popup is now.
    const double origin = std::round(popup->GetRootPosition().x) - popup->GetLayout()->XPositionAbs -
                          std::round(top->GetRootPosition().x);
    const double width = popup->GetRect().width;
    const double topWidth = top->GetRect().width;
    double x = m_preferredPopupX;
    // With a top-level width of 800, origin 700, x 0 and a popup 200 wide, the right end would be
    // 900, so x becomes 600 - 700 = -100 and the popup starts at 600. A popup wider than the
    // top-level control starts at its left edge and runs past the right one.
    if (origin + x + width > topWidth) {
      // Moved left to end at the top-level control's right edge, never
      // before its left edge.
      x = std::max(0.0, topWidth - width) - origin;
    }
    if (x != popup->GetLayout()->XPositionAbs) {
      LayoutPositionSpec position;
      LayoutSizeSpec size;
      // The current position and size are read first, so that writing them back changes nothing
      // but Abs.
      popup->GetLayout()->GetAxis(0, position, size);
      position.Abs = x;
      popup->SetAxisLayout(0, position, size);
    }
  }
  popup->SetVisible(open);
  if (!open) {
    UpdateLook();
    return S_OK;
  }
  popup->MoveFocus(1);
  // Set directly, because UpdateLook would not choose look 2 for a popup that has no size.
  SelectLook(2, true);
  // A press still held goes on as the popup's capture: release over an item
  // chooses it.
  if ((GetPressedButtons() & kMouseButtonLeft) != 0) {
    popup->BeginMouseCapture(kMouseButtonLeft, {static_cast<LONG>(std::lround(m_pressPoint.x)),
                                                static_cast<LONG>(std::lround(m_pressPoint.y))});
  }
  return S_OK;
}

void LComboMenu::TakeOverOpenPopup() {
  const LControl* parent = GetParent();
  if (parent == nullptr) return;
  const LControl::ChildControlList& siblings = parent->GetChildren();
  // The search runs from the last sibling and ends at the first title found open. If that is this
  // title, nothing changes; if none is open, nothing opens, so hovering alone never starts a menu.
  for (std::uint32_t i = siblings.GetCount(); i-- > 0;) {
    LComboMenu* other = dynamic_cast<LComboMenu*>(siblings.GetAt(i).Get());
    if (other == nullptr || !other->IsDropDownOpen()) continue;
    if (other != this) {
      RCPtr<LComboMenu> previous(other);
      previous->ShowDropDown(false);
      ShowDropDown(true);
    }
    return;
  }
}

void LComboMenu::OnConditionsChanged(std::uint32_t previous) {
  RCPtr<LComboMenu> self(this);
  const std::uint32_t now = GetConditionsParam()->conditions;
  UpdateLook();
  // Only the change into hover counts; later condition changes while the pointer stays do not
  // repeat the search.
  if ((now & kConditionEnabled) != 0 && ((now ^ previous) & kConditionHover) != 0 && (now & kConditionHover) != 0) {
    TakeOverOpenPopup();
  }
  // The press point is taken before the press opens the popup, which
  // starts its capture there.
  if ((now & kConditionLeftPressed) != 0 && (previous & kConditionLeftPressed) == 0) {
    if (const RCPtr<LPopupMenu> popup = GetPopupMenu(); popup != nullptr) {
      // Makes the press relative to the title's corner: x 130 on a title at 100 gives 30.
      // MapPointFrom then takes it into the popup's coordinates.
      const PointT<double> own{GetPressPoint().x - GetRect().x, GetPressPoint().y - GetRect().y};
      m_pressPoint = popup->MapPointFrom(*this, own);
    }
  }
  LDropDownControl::OnConditionsChanged(previous);
}

PXRESULT LComboMenu::OnPopupVisibilityChange(const RCPtr<LNotificationDistributor>& source,
                                             const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  // Keeps the look right when something other than ShowDropDown shows or hides the popup.
  UpdateLook();
  return 0;
}

PXRESULT LComboMenu::OnPopupItemActivated(const RCPtr<LNotificationDistributor>& source,
                                          const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  RCPtr<LComboMenu> self(this);
  if (const RCPtr<LPopupMenu> popup = GetPopupMenu(); popup != nullptr) popup->SetVisible(false);
  UpdateLook();
  return 1;
}

PXRESULT LComboMenu::TakeMenuDrag() { return BeginMouseCapture(kMouseButtonLeft, {0, 0}); }

}  // namespace PX
