// A list box whose rows carry a check box and, optionally, an icon.
//
// Every item keeps a checked flag and an icon of its own besides the list
// box's fields; every row is an LCheckedListBoxItem whose child "checkBox"
// (a button) shows the item's check state and icon. A click on a row's
// check box selects the row and reports the item and the check box's value
// to the owner:
//   - "NID_ITEM_CHECK_CHANGE" while checkBoxAutoValue is set (the default):
//     the check box toggles itself, and the list takes the new state;
//   - "NID_ITEM_CHECKBOX_CLICKED" otherwise: the check box keeps its value
//     and the owner decides (SetItemChecked).
// Both carry an LIndexedDataWithValueParam (data null, the item index, the
// check box's value). Binding rows to other items (scrolling, insertions,
// sorting) writes the check boxes silently: it never reports a change.
//
//   RCPtr<LCheckedListBox> list = ...;        // "Framework.CheckedListBox"
//   list->SetItemCount(3);
//   list->SetItemChecked(1, true);
//   bool on = list->IsItemChecked(1);
//
// Icons: when the list is exactly an LCheckedListBox (not a derived list)
// and the fourth look of its look list carries bitmaps, those bitmaps are
// the icons of all items, item i showing icons[i mod n], and the check
// boxes become plain icon displays that let the pointer through to the row
// ("Framework.ListBoxWithIcons").
//
// A row template without a "checkBox" child makes rows that show no check
// box and report nothing; the list still keeps its items' check states.
//
// Threads: user-interface thread only; notifications are delivered before
// the sending call returns.
#pragma once

#include <cstdint>
#include <vector>

#include "Controls/Button.h"
#include "Controls/ListBox.h"
#include "Controls/ListBoxItem.h"
#include "Notification/NotificationLevel.h"
#include "Utilities/Graphics/Bitmap.h"

namespace PX {

inline constexpr char16_t kNidItemCheckChange[] = u"NID_ITEM_CHECK_CHANGE";
inline constexpr char16_t kNidItemCheckboxClicked[] = u"NID_ITEM_CHECKBOX_CLICKED";

class LCheckedListBoxItem : public LNotificationLevel<LCheckedListBoxItem, LListBoxItem, HearsAlways> {
 public:
  LCheckedListBoxItem(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LCheckedListBoxItem() override;

  // The handler and the check box's hover callback; the check box takes no
  // focus and shows the row's tooltip. The base's result.
  PXRESULT Initialize() override;

  // Selects the row's look exclusively; with mirrorLooks the check box gets
  // the same look once the row is built. Whether the row's look was set.
  virtual bool SelectRowLook(std::int32_t look, bool exclusive);
  // The check box's SelectLook once the row is built, else 1; 1 without a
  // check box.
  PXRESULT SelectCheckBoxLook(std::int32_t look, bool exclusive);
  void SetChecked(bool checked);
  void SetCheckBoxVisible(bool visible);
  // The bitmap over the client area of every look of the check box (null
  // takes it away).
  void SetCheckBoxIcon(const RCPtr<LBitmap>& bitmap);
  // The "checkBox" child; null without one.
  LButton* GetCheckBox() const;

  bool mirrorLooks = false;

 private:
  friend class LCheckedListBox;

  PXRESULT OnCheckBoxHoverChange(const RCPtr<LNotificationDistributor>& source,
                                 const RCPtr<LNotification>& notification);

  // The owning list's callback on the check box: none, its value change
  // or its click.
  enum class CheckCallback { kNone, kValueChange, kClick };
  CheckCallback m_checkCallback = CheckCallback::kNone;
};

class LCheckedListBox : public LNotificationLevel<LCheckedListBox, LListBox, HearsAlways> {
 public:
  // One item: the list box's record with its check state and icon.
  struct ItemState : ListItem {
    bool checked = false;
    RCPtr<LBitmap> icon;
  };

  LCheckedListBox(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LCheckedListBox() override;

  PXRESULT Initialize() override;

  // The list box's, then the checked count is counted again.
  std::int32_t SetItemCount(std::int32_t count) override;
  // A copy of the item's record (index below the count).
  ItemState GetItemState(std::int32_t index) const;
  // false out of range.
  bool IsItemChecked(std::int32_t index) const;
  // Nothing out of range or when unchanged; else stored and shown.
  void SetItemChecked(std::int32_t index, bool checked);
  // The item's own icon (shown while the list has no shared icons);
  // nothing out of range.
  void SetItemIcon(std::int32_t index, const RCPtr<LBitmap>& icon);
  // The shared null bitmap out of range; the record's icon without shared
  // icons, else icons[index mod their number].
  const RCPtr<LBitmap>& GetItemIcon(std::int32_t index) const;
  void UpdateCheckedCount();
  std::int32_t GetCheckedCount() const { return m_checkedCount; }
  const std::vector<RCPtr<LBitmap>>& GetIcons() const { return m_icons; }
  // Stored and written into every row's check box.
  void SetCheckBoxesPassThrough(bool passThrough);
  bool GetCheckBoxesPassThrough() const { return m_checkBoxPassThrough; }
  // Row k of the window; null out of range.
  LCheckedListBoxItem* GetItemControl(std::int32_t slot) const;

  // Read by rows made after the change.
  bool mirrorLooks = false;
  bool checkBoxAutoValue = true;

 protected:
  LListBoxItem* AddItemControl() override;
  PXRESULT RefreshItemControl(std::int32_t index) override;
  void SwapItems(std::int32_t a, std::int32_t b) override;
  void InsertItemRecord(std::int32_t index) override;
  void RemoveItemRecord(std::int32_t index) override;

 private:
  struct CheckState {
    bool checked = false;
    RCPtr<LBitmap> icon;
  };

  // The check box's value change (auto value) or click; the row's item
  // takes the state, is selected, and the owner hears of it.
  PXRESULT OnItemCheckValueChange(const RCPtr<LNotificationDistributor>& source,
                                  const RCPtr<LNotification>& notification);
  PXRESULT OnItemCheckBoxClicked(const RCPtr<LNotificationDistributor>& source,
                                 const RCPtr<LNotification>& notification);
  PXRESULT ReportCheckBox(const RCPtr<LNotificationDistributor>& source, bool autoValue);
  // Writes the check box of a row without hearing its value change.
  void ShowCheckBox(LCheckedListBoxItem& row, double value, const RCPtr<LBitmap>& icon, bool visible);

  // In step with the list box's records.
  std::vector<CheckState> m_checks;
  bool m_checkBoxPassThrough = false;
  std::int32_t m_checkedCount = 0;
  std::vector<RCPtr<LBitmap>> m_icons;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LCheckedListBoxItem, "class PX::LCheckedListBoxItem");
PX_DEFINE_TYPE_NAME(PX::LCheckedListBox, "class PX::LCheckedListBox");
