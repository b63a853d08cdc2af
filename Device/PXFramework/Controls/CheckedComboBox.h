// A combo box whose list has check boxes and item icons: its list
// ("listBox") is an LCheckedListBox. Besides the selection it shows the
// check state: its looks tell whether any item is checked, and an optional
// "checkBox" child (a button) shows the selected item's check state and
// icon. The list's "NID_ITEM_CHECK_CHANGE" is passed on from the combo box
// with the list's payload.
//
// Looks: the combo box's seven (0-3 closed, bit 1 focus, bit 2 hover; 4
// open, 5 open and hovered, 6 disabled) while nothing is checked, the same
// plus 7 while at least one item is checked.
//
// Icon mode (the list has shared icons): the check box only shows the
// icon and lets the pointer through, so a press on it opens the list.
//
// Threads: user-interface thread only.
#pragma once

#include "Controls/CheckedListBox.h"
#include "Controls/ComboBox.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LCheckedComboBox : public LNotificationLevel<LCheckedComboBox, LComboBox, HearsAlways> {
 public:
  LCheckedComboBox(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LCheckedComboBox() override;

  // E_FAIL when the combo box's own fails or the list is no checked list.
  PXRESULT Initialize() override;
  // The selected item's icon on the check box, then the combo box's.
  PXRESULT OnLayout() override;
  // The combo box's, then the look (the checked count may have changed).
  PXRESULT SetItemCount(std::int32_t count) override;
  // The check box takes the item's state and icon (no icon for an index out
  // of range, the value kept), then the combo box's.
  std::int32_t SetSelectedIndex(std::int32_t index) override;
  PXRESULT UpdateLook() override;
  PXRESULT ReleaseCircularReferences() override;

  // With a check box, that button lets the pointer through while set.
  void SetIconMode(bool iconMode);
  bool IsIconMode() const { return m_iconMode; }
  const RCPtr<LCheckedListBox>& GetCheckedListBox() const { return m_checkedListBox; }
  // The "checkBox" child; null without one.
  LButton* GetCheckBox() const;

 private:
  PXRESULT OnItemCheckChange(const RCPtr<LNotificationDistributor>& source,
                             const RCPtr<LNotification>& notification);
  // The bitmap over every look of the check box (null takes it away).
  void ShowIcon(const RCPtr<LBitmap>& icon);

  RCPtr<LCheckedListBox> m_checkedListBox;
  bool m_iconMode = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LCheckedComboBox, "class PX::LCheckedComboBox");
