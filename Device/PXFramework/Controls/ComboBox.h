// The drop-down selector: a drop-down control whose child "listBox" (a
// list box in drop-down mode) holds the items, with an optional "textBox"
// that makes it editable. It keeps one selected index, shows the selected
// item's text as its own, opens the list below itself or above itself by
// the room in the window, and tells its owner of a new selection by
// "NID_SELECTION_CHANGE" (no payload; never for a change it made silently:
// clearing, the initial selection, a count that drops below the selection).
//
//   combo->SetItemCount(0);                                  // a refill
//   for (const WString& name : clocks) combo->AddItem(name);
//   combo->SetSelectedIndex(1);                              // NID_SELECTION_CHANGE
//
// A press opens the list and hands it the pointer, so that a press, a drag
// and a release over an item choose it in one gesture; Down and Return
// open, Escape closes (from the list too). "NID_DROPDOWN_OPENING" goes out
// before the list is placed.
//
// Create parameter INITIAL_SELECTED_INDEX: the item shown at start when the
// items come from the string table's "ITEM.n" entries (no notification).
//
// Looks: 0-3 closed (bit 1 focus, bit 2 hover), 4 open, 5 open and
// hovered, 6 disabled.
//
// The text box. The combo box forwards the text box's
// "NID_TEXTBOX_VALIDATING", "NID_TEXTBOX_VALIDATED" and
// "NID_TEXTBOX_TEXT_CHANGE" with their payloads, and closes the list when
// the text box takes the focus. A validated text selects the item of that
// text once ReadValidatedText can read it from the payload.
//
// Threads: user-interface thread only.
#pragma once

#include "Controls/DropDown.h"
#include "Controls/StandardControlIds.h"
#include "Controls/ListBox.h"
#include "Controls/TextBox.h"  // the text box's ids
#include "Notification/NotificationLevel.h"

namespace PX {

inline constexpr char16_t kNidDropdownOpening[] = u"NID_DROPDOWN_OPENING";

class LComboBox : public LNotificationLevel<LComboBox, LDropDownControl, HearsAlways> {
 public:
  // The list keeps this much room to the window's edge (pixels).
  static constexpr double kWindowMargin = 5;

  LComboBox(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LComboBox() override;

  // The new selected index: -1 without a list, for a negative index (the
  // list's selection is cleared) or for an index past the end (the list's
  // selection is kept). The item's text becomes the combo box's (and the
  // text box's); NID_SELECTION_CHANGE when the index changed.
  virtual std::int32_t SetSelectedIndex(std::int32_t index);
  std::int32_t GetSelectedIndex() const { return m_selectedIndex; }
  // The list's answer; a selection at or past the new count is cleared
  // silently; an open list is placed again. E_FAIL without a list.
  virtual PXRESULT SetItemCount(std::int32_t count);
  std::int32_t GetItemCount() const { return m_listBox != nullptr ? m_listBox->GetItemCount() : 0; }
  // The list's answer; the selected item's text is shown again as it is
  // (no search by text). E_INVALIDARG without a list, out of range or for
  // null data.
  PXRESULT SetItemData(std::int32_t index, const ConstRCPtr<LTaggableObject>& data);
  // The index, or the list's negative answer; E_INVALIDARG for null data,
  // E_FAIL without a list. A selection after it moves with its item; with
  // none, an item of the combo box's text becomes the selection.
  std::int32_t InsertItem(std::int32_t index, const ConstRCPtr<LTaggableObject>& data);
  std::int32_t AddItem(const WString& text);
  // The item's record; the shared empty one without a list or out of range.
  const ListItem& GetItemData(std::int32_t index) const;
  // Takes the text; when it changed, the item of that text (any case, the
  // last one) becomes the selection, or none (silently). 0 changed, 1 equal.
  PXRESULT SetText(const WString& text) override;
  // Selects the look of the state; 0.
  virtual PXRESULT UpdateLook();
  const RCPtr<LListBox>& GetListBox() const { return m_listBox; }
  // The "textBox" child, null without one.
  LControl* GetTextBox() const { return FindChild(u"textBox"); }

  bool IsDropDownOpen() const override;
  PXRESULT ShowDropDown(bool open) override;

  PXRESULT ApplyCreateParams() override;
  PXRESULT Initialize() override;
  // Closes the list and gives it its size limits; E_FAIL without a list.
  PXRESULT OnLayout() override;
  void OnConditionsChanged(std::uint32_t previous) override;
  PXRESULT OnKey(const RCPtr<LKeyParam>& param) override;
  // Keys the list or the text box left: Escape closes the list; nothing
  // goes on to the siblings or the hot keys.
  void RouteUnhandledKey(const RCPtr<LKeyParam>& key) override;
  void GetToolTipText(WString& out) const override;
  PXRESULT ReleaseCircularReferences() override;

 protected:
  // The look of the state: 0-3 closed (bit 1 focus, bit 2 hover), 4 open,
  // 5 open and hovered, 6 disabled.
  std::int32_t GetStateLookIndex() const;
  // The text a "NID_TEXTBOX_VALIDATED" payload carries; false when the
  // payload is not the text box's validation record (then no item is
  // looked up). The text box's class answers it.
  virtual bool ReadValidatedText(const RCPtr<LRefCountedObject>& payload, WString& text) const;

 private:
  void SubscribeTextBox(LControl& textBox);
  // The selected item's text on the combo box and its text box.
  void ShowText(const WString& text);

  PXRESULT OnListVisibilityChange(const RCPtr<LNotificationDistributor>& source,
                                  const RCPtr<LNotification>& notification);
  PXRESULT OnListItemActivated(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification);
  PXRESULT OnTextBoxForward(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnTextBoxValidated(const RCPtr<LNotificationDistributor>& source,
                              const RCPtr<LNotification>& notification);
  PXRESULT OnTextBoxFocus(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  RCPtr<LListBox> m_listBox;
  std::int32_t m_selectedIndex = -1;
  std::int32_t m_initialSelectedIndex = 0;
  // The last left press, in the combo box's own coordinates.
  PointT<double> m_pressPoint;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LComboBox, "class PX::LComboBox");
