// A menu title: a control that drops down its popup menu (the child
// "popupMenu", an LPopupMenu) when pressed. Titles side by side under one
// parent make a menu bar: while one of them has its popup open, the
// pointer coming onto another moves the open popup there.
//
//   menuBar
//   +- titleFile        "File"       (LComboMenu)
//   |  +- popupMenu                  (hidden until the title is pressed)
//   +- titleEdit        "Edit"
//      +- popupMenu
//
// The popup opens at the x the skin gives it, moved left when it would
// pass the right edge of the top-level control (never past its left
// edge); its vertical place is the skin's. A press held while the popup
// opens becomes the popup's capture, so that press, drag and release over
// an item choose it in one gesture. Activating an item hides the popup
// (the title does it: the popup's own closing on activation is switched
// off); what the item does is the popup's menu's and target's business.
//
// Looks (4): 0 normal, 1 hovered, 2 popup open, 3 disabled.
// Skin class "Framework.ComboMenu". Without a "popupMenu" child the title
// is inert: it shows its looks and opens nothing.
//
// Threads: user-interface thread only.
#pragma once

#include "Controls/DropDown.h"
#include "Controls/PopupMenu.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LComboMenu : public LNotificationLevel<LComboMenu, LDropDownControl, HearsOnceCreated>, public IMenuDragTarget {
 public:
  LComboMenu(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

  // The "popupMenu" child as a popup menu; null when it is missing or of
  // another class.
  RCPtr<LPopupMenu> GetPopupMenu() const;
  // Where the popup opens when it fits: its x as laid out after creation
  // (and after each re-skin), in the title's coordinates.
  double GetPreferredPopupX() const { return m_preferredPopupX; }

  // Looks, the hand-over of an open popup between titles, the press point;
  // then the drop-down's opening on the press.
  void OnConditionsChanged(std::uint32_t previous) override;
  // The drop-down's creation, then the subscriptions to the popup (its
  // visibility and its item activation) and the popup's closing on
  // activation switched off. E_FAIL when the drop-down's failed; else 0.
  PXRESULT Initialize() override;
  // Records where the popup opens; 0.
  PXRESULT OnLayout() override;
  // The popup is laid out visible and has a size.
  bool IsDropDownOpen() const override;
  // Places (moved left to fit) and shows the popup with the focus and the
  // held press as its capture, or hides it; 0, E_FAIL without the popup.
  PXRESULT ShowDropDown(bool open) override;

  // A left drag leaving another title's popup over this title goes on here
  // (the capture, for the left button); BeginMouseCapture's result.
  PXRESULT TakeMenuDrag() override;


 private:
  // The look of the state: 3 disabled, 2 open, 1 hovered, 0.
  void UpdateLook();
  // Closes another title's open popup under the same parent and opens
  // this one's in its place.
  void TakeOverOpenPopup();

  PXRESULT OnPopupVisibilityChange(const RCPtr<LNotificationDistributor>& source,
                                   const RCPtr<LNotification>& notification);
  PXRESULT OnPopupItemActivated(const RCPtr<LNotificationDistributor>& source,
                                const RCPtr<LNotification>& notification);

  double m_preferredPopupX = 0;
  // The last left press, in the popup's coordinates.
  PointT<double> m_pressPoint;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LComboMenu, "class PX::LComboMenu");
