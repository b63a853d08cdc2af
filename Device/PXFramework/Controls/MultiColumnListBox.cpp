/*
 * Makes a table out of list boxes standing side by side, one per column, with optional header
 * buttons that sort it. Initialize collects the columns and headers by numbered child names and
 * subscribes to their notifications; the other methods work on those lists. The first column sets
 * the row count, row height, scroll offset and content height for the whole table. Scrolling,
 * hover and selection that start in one column are copied to the others, and the flags
 * m_scrollingColumns and m_mirroringSelection keep the resulting notifications from starting
 * another round. PerformSort reorders the item data of the columns together, so that rows stay
 * whole.
 */
#include "Controls/MultiColumnListBox.h"

#include <algorithm>
#include <string>

#include "ControlBase/ControlNotificationIds.h"
#include "Controls/Button.h"

namespace PX {

namespace {

// Numbered("listboxNoScroll", 2) gives "listboxNoScroll2". Each char is widened on its own, which
// is correct for ASCII prefixes only.
WString Numbered(const char* prefix, std::int32_t n) {
  const std::string name = prefix + std::to_string(n);
  return WString(std::u16string(name.begin(), name.end()).c_str());
}

// Docked on y: the column or header stays put when the table scrolls.
void DockVertically(LControl& control) {
  if (control.GetLayout() == nullptr) return;
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  // Position and size are read first and written back together, so that only the docking changes.
  control.GetLayout()->GetAxis(1, position, size);
  position.Docked = true;
  control.SetAxisLayout(1, position, size);
}

// The key of a sort: the text in lower case, so that keys compare as the
// texts do when case is ignored.
std::u16string SortKey(const WString& text) {
  // Keys compare by UTF-16 code unit, not by number or locale: "10" sorts before "9" because '1'
  // is less than '9'.
  const WString lower = text.ToLower();
  return std::u16string(lower.GetData(), static_cast<size_t>(lower.GetLength()));
}

}  // namespace

// With the columns gone, RowCount gives 0 and GetColumn gives null, so a late notification finds
// nothing to work on.
PXRESULT LMultiColumnListBox::ReleaseCircularReferences() {
  m_columns.clear();
  m_headers.clear();
  return LPanel::ReleaseCircularReferences();
}

// The pointer is borrowed; m_columns holds the reference. Any index outside the columns gives
// null, which callers use as their range check.
LListBox* LMultiColumnListBox::GetColumn(std::int32_t index) const {
  return index >= 0 && index < GetColumnCount() ? m_columns[static_cast<size_t>(index)].Get() : nullptr;
}

std::int32_t LMultiColumnListBox::RowCount() const {
  return m_columns.empty() ? 0 : m_columns.front()->GetItemCount();
}

WString LMultiColumnListBox::GetCellText(std::int32_t column, std::int32_t row) const {
  const LListBox* list = GetColumn(column);
  // The row is checked against the first column's count, which stands for the whole table.
  if (list == nullptr || row < 0 || row >= RowCount()) return WString();
  return list->GetItemText(row);
}

std::int32_t LMultiColumnListBox::ColumnIndex(const LNotificationDistributor* source) const {
  for (size_t i = 0; i < m_columns.size(); ++i) {
    // Both sides are compared as LNotificationDistributor pointers, since a base class pointer can
    // differ in address from the pointer to the full object.
    if (static_cast<const LNotificationDistributor*>(m_columns[i].Get()) == source) return static_cast<std::int32_t>(i);
  }
  return -1;
}

PXRESULT LMultiColumnListBox::Initialize() {
  const PXRESULT base = LPanel::Initialize();
  CreateHandler();
  // Numbering starts at 1 and the first gap ends the search: with children 1, 2 and 4 the table
  // has two columns. A child of that name which is no LListBox ends it too.
  for (std::int32_t n = 1;; ++n) {
    RCPtr<LListBox> column(dynamic_cast<LListBox*>(FindChild(Numbered("listboxNoScroll", n))));
    if (column == nullptr) break;
    m_columns.push_back(column);
    const RCPtr<LNotificationDistributor> source(column.Get());
    m_handler->Subscribe(&LMultiColumnListBox::OnColumnHover, source, kNidItemHoverConditionChange);
    m_handler->Subscribe(&LMultiColumnListBox::OnColumnSelection, source, kNidSelectionChange);
    m_handler->Subscribe(&LMultiColumnListBox::OnColumnActivated, source, kNidItemActivated);
    m_handler->Subscribe(&LMultiColumnListBox::OnColumnDoubleClicked, source, kNidItemDoubleClicked);
    // Only the first column reports scrolling and extent, because it leads the others in both.
    if (n == 1) {
      m_handler->Subscribe(&LMultiColumnListBox::OnFirstColumnScrolled, source, kNidScrollOffsetChange);
      m_handler->Subscribe(&LMultiColumnListBox::OnFirstColumnExtent, source, u"NID_CLIENT_EXTENT_CHANGE");
    }
    DockVertically(*column);
  }
  for (std::int32_t n = 1;; ++n) {
    RCPtr<LControl> header(dynamic_cast<LButton*>(FindChild(Numbered("buttonColumnHeader", n))));
    if (header == nullptr) break;
    m_headers.push_back(header);
    m_handler->Subscribe(&LMultiColumnListBox::OnHeaderClick, RCPtr<LNotificationDistributor>(header.Get()),
                               kNidLeftClick);
    DockVertically(*header);
  }
  // One flag per column, true when its next sort is to be ascending. The size matches m_columns,
  // so an index that GetColumn accepts is valid here as well.
  m_sortAscending.assign(m_columns.size(), true);
  SetScrollbarPolicy(0, 0, 0);
  SetItemScrolling(1, true);
  if (m_headers.empty()) return base;
  // With headers present the result tells whether the counts agree: 3 columns with 3 headers give
  // 1, with 2 headers 0.
  return m_headers.size() == m_columns.size() ? 1 : 0;
}

PXRESULT LMultiColumnListBox::OnLayout() {
  RCPtr<LControl> self(this);
  // Starts at 1, so the first column alone is left able to take the keyboard focus for the table.
  for (size_t i = 1; i < m_columns.size(); ++i) m_columns[i]->SetNotFocusable(true);
  if (m_columns.empty()) return S_OK;
  const std::int32_t rowHeight = m_columns.front()->GetItemHeight();
  SetScrollStep(1, rowHeight);
  UpdateScrollbars();
  for (const RCPtr<LListBox>& column : m_columns) {
    // The limits are tested in the skin's descriptor, not in the live layout, because this method
    // changes the live one. A minimum height set here on an earlier pass would otherwise look like
    // the skin's own and no longer follow the row height.
    const LLayoutDescriptor* skin =
        column->GetDescriptor() != nullptr ? column->GetDescriptor()->GetLayout().Get() : nullptr;
    if (skin == nullptr || column->GetLayout() == nullptr) continue;
    LayoutLimitSpec minimum;
    LayoutLimitSpec maximum;
    if (skin->XMaxSizeAbs == 0) {
      // Both limits are read although only the maximum is replaced, since SetAxisSizeLimits writes
      // the pair.
      column->GetLayout()->GetAxisLimits(0, minimum, maximum);
      maximum = LayoutLimitSpec{};
      column->SetAxisSizeLimits(0, minimum, maximum);
    }
    if (skin->YMinSizeAbs == 0 || skin->YMaxSizeAbs == 0) {
      column->GetLayout()->GetAxisLimits(1, minimum, maximum);
      // Only limits the skin left at 0 are replaced: with a row height of 20, a skin minimum of 0
      // and a maximum of 300, the minimum becomes 20 and the maximum stays.
      if (skin->YMinSizeAbs == 0) minimum = LayoutLimitSpec{false, WString(), 0.0f, static_cast<double>(rowHeight)};
      if (skin->YMaxSizeAbs == 0) maximum = LayoutLimitSpec{};
      column->SetAxisSizeLimits(1, minimum, maximum);
    }
  }
  UpdateTableExtent();
  return S_OK;
}

RectT<double> LMultiColumnListBox::GetClientSizeRect() const {
  if (m_columns.empty()) return {0, 0, 0, 0};
  const LListBox& first = *m_columns.front();
  // The origin and height come from the first column, so the area above it, such as the headers,
  // does not count as room for rows.
  return {first.GetRect().x, first.GetRect().y, GetClientRect(-1).width - GetViewportSize().x,
          first.GetClientRect(-1).height};
}

void LMultiColumnListBox::UpdateTableExtent() {
  if (m_columns.empty()) return;
  const RectT<double>& last = m_columns.back()->GetRect();
  // The width is the right edge of the last column: x 200 and width 100 give 300. The height is
  // that of all rows, not just the visible ones.
  SetClientExtent({last.x + last.width, static_cast<double>(m_columns.front()->GetContentHeight())});
}

void LMultiColumnListBox::OnChildLayoutChanged(LControl* child) {
  // Only the last column matters here, as its right edge sets the table's width. Names are
  // numbered without gaps, so the column count is also its number.
  if (child != nullptr && !m_columns.empty() && child->GetName() == Numbered("listboxNoScroll", GetColumnCount())) {
    UpdateTableExtent();
  }
}

void LMultiColumnListBox::OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
  RCPtr<LControl> self(this);
  // Moving the first column makes it report a scroll, which OnFirstColumnScrolled would turn into
  // another SetScrollOffset on the table; the flag stops that. Each column keeps its own x.
  m_scrollingColumns = true;
  for (const RCPtr<LListBox>& column : m_columns) {
    column->SetScrollOffset({column->GetScrollOffset().x, newOffset.y});
  }
  LPanel::OnScrollOffsetChanged(oldOffset, newOffset);
  m_scrollingColumns = false;
}

PXRESULT LMultiColumnListBox::OnFirstColumnScrolled(const RCPtr<LNotificationDistributor>& source,
                                                    const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  // The opposite direction: when the first column scrolls by itself, the table takes over its
  // offset, and OnScrollOffsetChanged then brings the other columns along.
  if (!m_scrollingColumns && !m_columns.empty()) SetScrollOffset(m_columns.front()->GetScrollOffset());
  return 1;
}

PXRESULT LMultiColumnListBox::OnFirstColumnExtent(const RCPtr<LNotificationDistributor>& source,
                                                  const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  if (m_columns.empty()) return 1;
  // The row height can have changed along with the content, so the scroll step is renewed before
  // the scrollbars and the extent.
  SetScrollStep(1, m_columns.front()->GetItemHeight());
  UpdateScrollbars();
  UpdateTableExtent();
  return 1;
}

PXRESULT LMultiColumnListBox::OnColumnHover(const RCPtr<LNotificationDistributor>& source,
                                            const RCPtr<LNotification>& notification) {
  const std::int32_t from = ColumnIndex(source.Get());
  RCPtr<LItemConditionsParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  if (from < 0 || param == nullptr) return 1;
  RCPtr<LControl> self(this);
  const std::int32_t row = param->itemIndex;
  // A rise or fall is a change of the shown hover. When the pointer enters row 4 of column 0, that
  // report has both hover bits and the other columns get an override on row 4; their own reports
  // lack kConditionHover and end at the test below.
  const bool rose = (param->conditions & kConditionHoverShown) != 0 && (param->previous & kConditionHoverShown) == 0;
  const bool fell = (param->conditions & kConditionHoverShown) == 0 && (param->previous & kConditionHoverShown) != 0;
  // The pointer itself over the row: a hover the table forced elsewhere
  // is not passed back.
  const bool pointerOver = (param->conditions & kConditionHover) != 0;
  if (rose && !pointerOver) return 1;
  if (rose) m_hoveredRow = row;
  if (fell) m_hoveredRow = -1;
  for (std::int32_t j = 0; j < GetColumnCount(); ++j) {
    if (j == from) continue;
    const RCPtr<LListBox> column = m_columns[static_cast<size_t>(j)];
    if (rose || fell) {
      column->SetItemHoverOverride(row, rose);
    } else {
      // The shown hover did not change, so only the item's look is passed on to the same row of
      // the other columns.
      column->SelectItemLook(row, param->value1);
    }
  }
  return 1;
}

PXRESULT LMultiColumnListBox::OnColumnSelection(const RCPtr<LNotificationDistributor>& source,
                                                const RCPtr<LNotification>& notification) {
  (void)notification;
  const std::int32_t from = ColumnIndex(source.Get());
  // SelectItems and DeselectItem below make the other columns report selection changes of their
  // own, and those come back here while the flag is set.
  if (from < 0 || m_mirroringSelection) return 1;
  RCPtr<LControl> self(this);
  m_mirroringSelection = true;
  const LListBox& origin = *m_columns[static_cast<size_t>(from)];
  const std::int32_t rows = RowCount();
  for (std::int32_t j = 0; j < GetColumnCount(); ++j) {
    if (j == from) continue;
    const RCPtr<LListBox> column = m_columns[static_cast<size_t>(j)];
    for (std::int32_t r = 0; r < rows; ++r) {
      const bool selected = origin.GetItemValue(r) >= 0.5;
      // Rows that already agree are left alone. If the source has row 2 selected and another
      // column row 1, that column loses row 1 and gains row 2.
      if ((column->GetItemValue(r) >= 0.5) == selected) continue;
      if (selected) {
        column->SelectItems(r, -1, false);
      } else {
        column->DeselectItem(r);
      }
    }
  }
  // Cleared before Notify, so that a listener which changes the selection in turn has its change
  // mirrored too. By then the columns agree, and the table reports once for all of them.
  m_mirroringSelection = false;
  Notify(LNotification::Create(kNidSelectionChange));
  return 1;
}

PXRESULT LMultiColumnListBox::OnColumnActivated(const RCPtr<LNotificationDistributor>& source,
                                                const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  // Whichever column was activated, the table reports it as its own, so listeners need to
  // subscribe to the table only.
  Notify(LNotification::Create(kNidItemActivated));
  return 1;
}

PXRESULT LMultiColumnListBox::OnColumnDoubleClicked(const RCPtr<LNotificationDistributor>& source,
                                                    const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  Notify(LNotification::Create(kNidItemDoubleClicked));
  return 1;
}

PXRESULT LMultiColumnListBox::OnHeaderClick(const RCPtr<LNotificationDistributor>& source,
                                            const RCPtr<LNotification>& notification) {
  (void)notification;
  for (size_t i = 0; i < m_headers.size(); ++i) {
    // Headers and columns are both stored in the order of their numbers, so header i sorts column
    // i.
    if (static_cast<const LNotificationDistributor*>(m_headers[i].Get()) == source.Get()) {
      // A header without a column of its own sorts nothing.
      PerformSort(static_cast<std::int32_t>(i));
      break;
    }
  }
  return 1;
}

PXRESULT LMultiColumnListBox::PerformSort(std::int32_t column) {
  LListBox* keyColumn = GetColumn(column);
  if (keyColumn == nullptr) return E_INVALIDARG;
  RCPtr<LControl> self(this);
  const std::int32_t rows = RowCount();
  struct Record {
    std::int32_t row;
    std::u16string key;
  };
  std::vector<Record> records;
  std::vector<bool> alternate;
  std::vector<bool> selected;
  records.reserve(static_cast<size_t>(rows));
  for (std::int32_t r = 0; r < rows; ++r) {
    // Each key carries its old row number, which later leads to the data, shading and selection of
    // that row. All three are recorded before anything is changed.
    records.push_back({r, SortKey(keyColumn->GetItemText(r))});
    alternate.push_back(m_columns.front()->IsItemAlternate(r));
    selected.push_back(keyColumn->GetItemValue(r) >= 0.5);
  }
  // The columns' selection reports during the sort are the table's own.
  m_mirroringSelection = true;
  for (size_t j = m_columns.size(); j-- > 0;) m_columns[j]->ClearSelection();
  const bool ascending = m_sortAscending[static_cast<size_t>(column)];
  std::sort(records.begin(), records.end(), [ascending](const Record& a, const Record& b) {
    // Descending order swaps the operands; negating the comparison would make equal keys each
    // precede the other, which std::sort does not allow. Rows with equal keys may end up in any
    // order.
    return ascending ? a.key < b.key : b.key < a.key;
  });
  // Flipped for this column only, so a second sort on it runs the other way while the other
  // columns keep their direction.
  m_sortAscending[static_cast<size_t>(column)] = !ascending;
  for (size_t j = m_columns.size(); j-- > 0;) {
    const RCPtr<LListBox> list = m_columns[j];
    std::vector<ConstRCPtr<LTaggableObject>> data;
    data.reserve(static_cast<size_t>(rows));
    // All data is gathered before the first write, since SetItemData overwrites rows still needed.
    // For the keys b, a, c the records hold rows 1, 0, 2: row 0 receives data[1], and row 1 then
    // needs the old data[0].
    for (std::int32_t r = 0; r < rows; ++r) data.push_back(list->GetItemData(r).data);
    for (std::int32_t k = 0; k < rows && k < list->GetItemCount(); ++k) {
      list->SetItemData(k, data[static_cast<size_t>(records[static_cast<size_t>(k)].row)]);
    }
  }
  for (std::int32_t k = rows; k-- > 0;) {
    const std::int32_t old = records[static_cast<size_t>(k)].row;
    // The alternate look and the selection travel with the row's data: new row k takes them from
    // its old row. The selection is restored in each column directly, as mirroring is switched off
    // here.
    for (const RCPtr<LListBox>& list : m_columns) list->SetItemAlternate(k, alternate[static_cast<size_t>(old)]);
    if (selected[static_cast<size_t>(old)]) {
      for (const RCPtr<LListBox>& list : m_columns) list->SelectItems(k, -1, false);
    }
  }
  m_mirroringSelection = false;
  return S_OK;
}

}  // namespace PX
