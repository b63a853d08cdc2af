// A table shown as a row of list boxes, one per column, each with an
// optional header button above it. The columns act as one list: a row
// selected, hovered or scrolled in one column is so in every column, and a
// click on a header sorts every row by that column's text, ascending and
// descending in turn.
//
//   buttonColumnHeader1   buttonColumnHeader2        (LButton, optional)
//   listboxNoScroll1      listboxNoScroll2   ...     (LListBox, row r of the
//   +--------------+      +--------------+           table is item r of each)
//   | b            |      | 2            |
//   | A            |      | 1            |
//
// Children are found by those names, numbered from 1 until the first that
// is missing or of another class. Row r of the table is item r of every
// column; the first column's item count is the row count. The table sends
// "NID_SELECTION_CHANGE", "NID_ITEM_ACTIVATED" and "NID_ITEM_DOUBLE_CLICKED"
// (no payload); the owner reads the selection from the columns.
//
// Sorting compares texts only, ignoring case ("10" before "9"); rows whose
// keys are equal end in no defined order. Each row keeps its data in every
// column, its selection and its alternate flag.
//
// Skin class "Framework.listbox2ColumnSortable". Threads: user-interface
// thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "ControlBase/Panel.h"
#include "Controls/ListBox.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LMultiColumnListBox : public LNotificationLevel<LMultiColumnListBox, LPanel, HearsOnceCreated> {
 public:
  LMultiColumnListBox(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

  PXRESULT ReleaseCircularReferences() override;
  // Every column follows the table's vertical offset.
  void OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) override;
  // The last column's change of layout changes the table's extent.
  void OnChildLayoutChanged(LControl* child) override;
  // Finds the columns and headers and listens to them. With headers: 1
  // when there are as many as columns, else 0; without: the base's result.
  PXRESULT Initialize() override;
  // Tab stop on the first column only, the row step, the columns' size
  // limits, the extent.
  PXRESULT OnLayout() override;
  // The rows' rectangle, which is the viewport that the table scrolls (the
  // content rectangle, GetContentRect): the first column's position, the
  // table's client width less the width of the vertical bar (or of the
  // corner) and the first column's client height. All 0 without columns.
  RectT<double> GetClientSizeRect() const override;

  // Sorts every row by the texts of a column; a column that does not exist
  // sorts nothing (E_INVALIDARG), else 0.
  virtual PXRESULT PerformSort(std::int32_t column);

  std::int32_t GetColumnCount() const { return static_cast<std::int32_t>(m_columns.size()); }
  std::int32_t GetHeaderCount() const { return static_cast<std::int32_t>(m_headers.size()); }
  // Null outside the columns.
  LListBox* GetColumn(std::int32_t index) const;
  std::int32_t GetHoveredRow() const { return m_hoveredRow; }
  // The text of a cell; empty outside the table.
  WString GetCellText(std::int32_t column, std::int32_t row) const;

 private:
  std::int32_t ColumnIndex(const LNotificationDistributor* source) const;
  std::int32_t RowCount() const;
  void UpdateTableExtent();
  PXRESULT OnColumnHover(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnColumnSelection(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnColumnActivated(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnColumnDoubleClicked(const RCPtr<LNotificationDistributor>& source,
                                 const RCPtr<LNotification>& notification);
  PXRESULT OnFirstColumnScrolled(const RCPtr<LNotificationDistributor>& source,
                                 const RCPtr<LNotification>& notification);
  PXRESULT OnFirstColumnExtent(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnHeaderClick(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  std::vector<RCPtr<LListBox>> m_columns;
  std::vector<RCPtr<LControl>> m_headers;
  std::vector<bool> m_sortAscending;
  std::int32_t m_hoveredRow = -1;
  // While the table changes its columns itself: their selection and scroll
  // reports are its own doing.
  bool m_mirroringSelection = false;
  bool m_scrollingColumns = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LMultiColumnListBox, "class PX::LMultiColumnListBox");
