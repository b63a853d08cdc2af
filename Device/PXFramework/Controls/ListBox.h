// The framework's scrolling list of text items.
//
// The list keeps one record per item (its data object, whose ToString is
// the item's text, a selection value and two look flags) apart from the
// controls that show them: a small window of rows (LListBoxItem), cloned
// from the skin's "templateItem" child as "ItemControl1", "ItemControl2"
// ..., stacked in the visible area. Row k always shows item topIndex + k;
// scrolling moves topIndex by whole rows and rebinds the rows, so a list of
// thousands of items owns only the rows that fill its view. Rows are made
// when the list grows taller or items arrive, never by scrolling, and are
// never removed.
//
//   RCPtr<LListBox> list = ...;                     // "Framework.ListBox"
//   list->InsertItem(list->GetItemCount(), LWrapperStringable<>::CreateAsTaggable(u"48000"));
//   list->SelectItems(0, -1, true);                 // NID_SELECTION_CHANGE
//
// Widths are kept incrementally: an insertion or a data change measures one
// item; the whole list is measured again only when an item as wide as the
// widest changes or goes. SetItemCount, RemoveAllItems and
// LoadItemsFromStringTable batch their updates (bulkUpdate) to the end: the
// list is laid out and its rows shown once per batch, not once per item.
//
// Selection (ListBoxSelection.cpp): an item is selected when its value is
// >= 0.5; anchor and caret are the first and last index of the latest
// selection operation. In drop-down mode (the list of a combo box) the row
// under the pointer follows the held button or the hover, a release over a
// row activates it and hides the list, and NID_SELECTION_CHANGE is never
// sent: the owner learns the choice from NID_ITEM_ACTIVATED and the caret.
//
// Notifications sent: "NID_SELECTION_CHANGE" and "NID_ITEM_ACTIVATED" (no
// payload), "NID_ITEM_DOUBLE_CLICKED", and "NID_ITEM_HOVER_CONDITION_CHANGE"
// and "NID_ITEM_LEFT_DRAG_CONDITION_CHANGE" with an LItemConditionsParam
// (value1: the row's look index, value2: its hover flag).
//
// Threads: user-interface thread only; notifications are delivered before
// the sending call returns.
#pragma once

#include <cstdint>
#include <vector>

#include "ControlBase/ScrollView.h"
#include "Controls/ListBoxItem.h"
#include "ControlBase/StringTable.h"
#include "Notification/NotificationLevel.h"

namespace PX {

inline constexpr char16_t kNidSelectionChange[] = u"NID_SELECTION_CHANGE";
inline constexpr char16_t kNidItemActivated[] = u"NID_ITEM_ACTIVATED";
inline constexpr char16_t kNidItemDoubleClicked[] = u"NID_ITEM_DOUBLE_CLICKED";
inline constexpr char16_t kNidItemHoverConditionChange[] = u"NID_ITEM_HOVER_CONDITION_CHANGE";
inline constexpr char16_t kNidItemLeftDragConditionChange[] = u"NID_ITEM_LEFT_DRAG_CONDITION_CHANGE";

// One item of a list box.
struct ListItem {
  ConstRCPtr<LTaggableObject> data;
  double value = 0.0;  // selected when >= 0.5
  bool alternate = false;
  bool blank = false;
};

class LListBox : public LNotificationLevel<LListBox, LScrollView, HearsAlways> {
 public:
  // The most items a string table's "ITEM.n" entries make (numbers from 0).
  static constexpr std::int32_t kMaxTableItems = 4096;

  LListBox(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LListBox() override;

  // ---- Items (ListBox.cpp) ----

  virtual std::int32_t GetItemCount() const { return static_cast<std::int32_t>(m_items.size()); }
  // Appends items with no data or removes from the end until there are n;
  // n, or minus the count reached when it differs (a negative n counts as 0).
  virtual std::int32_t SetItemCount(std::int32_t count);
  // Inserts an unselected item; index, or E_INVALIDARG outside 0..count.
  std::int32_t InsertItem(std::int32_t index, const ConstRCPtr<LTaggableObject>& data);
  // The new count; E_INVALIDARG for an index not below the count.
  std::int32_t RemoveItem(std::int32_t index);
  // 0, or E_FAIL when a removal failed.
  PXRESULT RemoveAllItems();
  // 0 (nothing happens for an index out of range).
  PXRESULT SetItemData(std::int32_t index, const ConstRCPtr<LTaggableObject>& data);
  // The record, or a shared empty one for an index out of range.
  const ListItem& GetItemData(std::int32_t index) const;
  // The item's text; empty without data or out of range.
  WString GetItemText(std::int32_t index) const;
  // All four fields, keeping the selected count in step; 0, E_INVALIDARG
  // out of range.
  PXRESULT SetItem(std::int32_t index, const ConstRCPtr<LTaggableObject>& data, double value, bool alternate,
                   bool blank);
  bool SetItemAlternate(std::int32_t index, bool alternate);
  bool SetItemBlank(std::int32_t index, bool blank);
  bool IsItemAlternate(std::int32_t index) const;
  double GetItemValue(std::int32_t index) const;
  // Re-shows one item.
  void RefreshItem(std::int32_t index);
  // index - topIndex when the item is in the window, else -1.
  std::int32_t GetItemControlSlot(std::int32_t index) const;
  // topIndex + the row's window position; -1 for a control that is not a
  // row of this list.
  std::int32_t IndexOfItemControl(const LControl* control) const;
  std::int32_t FindItemControl(const LControl* control) const { return IndexOfItemControl(control); }
  // The row's rectangle (content coordinates); zeros when not in the window.
  RectT<double> GetItemRect(std::int32_t index) const;
  // 1 when the item is not in the window, else 0.
  PXRESULT SetItemHoverOverride(std::int32_t index, bool forced);
  PXRESULT SelectItemLook(std::int32_t index, std::int32_t look);
  // Stores the mode and copies it into every row.
  void SetDropDownMode(bool dropDown);
  bool IsDropDownMode() const { return m_dropDownMode; }
  // Items from the table's "ITEM.n" entries; E_INVALIDARG for null, else 0.
  PXRESULT LoadItemsFromStringTable(const RCPtr<LStringTable>& table);
  // Sorts by text, case-insensitively; anchor and caret follow their items.
  void SortItems();
  // Snaps the height, its minimum and maximum to whole rows (never below
  // one row and the borders).
  void FitHeightToItems();
  PXRESULT SetClientWidth(double width);
  PXRESULT SetClientHeight(double height);

  std::int32_t GetItemHeight() const { return m_itemHeight; }
  std::int32_t GetTopIndex() const { return m_topIndex; }
  std::int32_t GetWidestItemWidth() const { return m_widestItemWidth; }
  std::int32_t GetItemControlCount() const { return static_cast<std::int32_t>(m_itemControlIndices.size()); }
  // Row k of the window; null out of range.
  LListBoxItem* GetItemControl(std::int32_t slot) const;
  // The height of all items' rows.
  virtual std::int32_t GetContentHeight() const { return GetItemCount() * m_itemHeight; }
  // 0 for an index out of range or while there is no row.
  virtual std::int32_t GetItemWidth(std::int32_t index) const;

  // ---- Selection and input (ListBoxSelection.cpp) ----

  // first, or E_INVALIDARG when first is not below the count; last < 0
  // means first.
  std::int32_t SelectItems(std::int32_t first, std::int32_t last, bool exclusive);
  // 0; 1 when the item was not selected or the index is out of range.
  PXRESULT DeselectItem(std::int32_t index);
  void ClearSelection();
  PXRESULT SetItemValue(std::int32_t index, double value);
  const std::vector<std::uint32_t>& GetSelectedIndices();
  std::int32_t GetSelectedCount() const { return m_selectedCount; }
  // 0; E_INVALIDARG for an index not below the count.
  PXRESULT EnsureVisible(std::int32_t index);
  void ActivateItem(std::int32_t index);
  // From the last item to the first; -1 when none.
  std::int32_t FindItem(const WString& text, bool caseSensitive) const;
  // From after + 1 around to after; the selection's answer, -1 when none.
  std::int32_t FindAndSelectItem(const WString& text, std::int32_t after, bool caseSensitive);
  // The item under a point of the list's own coordinates, -1 for none.
  std::int32_t ItemIndexAtPoint(const PointT<LONG>& point) const;
  std::int32_t GetAnchorIndex() const { return m_anchorIndex; }
  std::int32_t GetCaretIndex() const { return m_caretIndex; }
  bool IsMultiSelect() const { return m_multiSelect; }

  // ---- Hooks for derived lists ----

  virtual void OnSelectionChanged() {}
  virtual void OnItemActivated() {}
  virtual bool IsItemSelectable(std::int32_t index) const {
    (void)index;
    return true;
  }

  // ---- LControl ----

  PXRESULT Initialize() override;
  PXRESULT ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) override;
  PXRESULT EndRectChange() override;
  void OnChildLayoutChanged(LControl* child) override;
  void OnChildRemoved(const RCPtr<LControl>& child, std::int32_t index) override;
  void OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) override;
  void OnScrollbarVisibilityChanged(std::int32_t axis) override;
  void OnConditionsChanged(std::uint32_t previous) override;
  void OnLeftUp(const RCPtr<LMouseButtonParam>& param) override;
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) override;
  PXRESULT OnKey(const RCPtr<LKeyParam>& param) override;
  PXRESULT ReleaseCircularReferences() override;

 protected:
  // Creates row number count + 1 from the template; the row, or null.
  virtual LListBoxItem* AddItemControl();
  // Shows item i in its row; 1 when the item is not in the window.
  virtual PXRESULT RefreshItemControl(std::int32_t index);
  void RefreshItemControlsFrom(std::int32_t index);
  virtual void SwapItems(std::int32_t a, std::int32_t b);
  // Whether activating the item leaves a drop-down list open and silent (it
  // opened something of its own); false in the base.
  virtual bool StaysOpenOnActivation(std::int32_t index) const {
    (void)index;
    return false;
  }
  ListItem& GetItem(std::int32_t index) { return m_items[static_cast<std::size_t>(index)]; }
  // A record added or taken away; derived lists keep their own in step.
  virtual void InsertItemRecord(std::int32_t index);
  virtual void RemoveItemRecord(std::int32_t index);
  // Creates rows until they cover the visible area.
  void FillViewport();
  PXRESULT UpdateClientExtent();
  void SetWidestItemWidth(std::int32_t width);
  void UpdateWidestItem();
  // The end of a batch (bulkUpdate cleared): the extent, the widest item,
  // a drop-down list's height, then the rows, once for the whole batch.
  void EndBulkUpdate();
  void SetTemplateItem(LListBoxItem& templateItem);
  void NotifySelectionChanged();
  void HandleItemClick(LListBoxItem& item, const LMouseButtonParam& param);

 private:
  // Subscribes the row callbacks and hands the row the list's settings.
  void AdoptRow(LListBoxItem& row);
  // DeselectItem without its notice: the caller sends it once its change is
  // whole. Says whether the item was selected.
  bool DeselectItemUnnoticed(std::int32_t index);
  // Takes one item away, the anchor and caret staying with their items;
  // says whether it was selected (the caller sends the notice).
  bool RemoveItemUnnoticed(std::int32_t index);
  bool TemplateExpands() const;
  bool HasFixedWidth() const;
  // Passes a key to a scroll bar child; whether there was one.
  bool PassKeyTo(LControl* bar, const RCPtr<LKeyParam>& key);
  std::int32_t StepRow(std::int32_t from, std::int32_t direction) const;
  double RowStep() const;

  PXRESULT OnItemMouseDown(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnItemLeftDragConditionChange(const RCPtr<LNotificationDistributor>& source,
                                         const RCPtr<LNotification>& notification);
  PXRESULT OnItemHoverConditionChange(const RCPtr<LNotificationDistributor>& source,
                                      const RCPtr<LNotification>& notification);
  void SendItemConditions(LListBoxItem& row, const char16_t* id);

  std::int32_t m_templateEmptyWidth = 0;
  std::int32_t m_widestItemWidth = 0;
  std::vector<ListItem> m_items;
  // Per item the measured width of its text (-1: not measured yet), so that
  // a search for the widest item measures nothing twice.
  mutable std::vector<std::int32_t> m_textWidths;
  std::vector<std::uint32_t> m_itemControlIndices;
  RCPtr<LControlDescriptor> m_templateDescriptor;
  std::int32_t m_anchorIndex = -1;
  std::int32_t m_caretIndex = -1;
  bool m_multiSelect = false;
  std::int32_t m_extendedSelection = 1;
  bool m_dropDownMode = false;
  bool m_sorted = false;
  std::int32_t m_itemHeight = 14;
  std::vector<std::uint32_t> m_selectedIndices;
  std::int32_t m_selectedCount = 0;
  std::int32_t m_itemDragThreshold = 1;
  std::int32_t m_topIndex = 0;
  bool m_filling = false;
  bool m_fillSuspended = false;
  bool m_templateMeasured = false;
  bool m_bulkUpdate = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LListBox, "class PX::LListBox");
