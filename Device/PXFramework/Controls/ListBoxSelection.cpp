// The list box's selection, scrolling into view, activation, keys and
// mouse: the ordinary list (a press selects) and the drop-down list (the
// row under the pointer follows the held button or the hover; a release
// over a row activates it and hides the list).
#include <algorithm>
#include <cmath>

#include "Application/RootWindow.h"
#include "ControlBase/ControlNotificationIds.h"
#include "Controls/DropDown.h"
#include "Controls/ScrollBar.h"
#include "Controls/ListBox.h"

namespace PX {

namespace {

// Key code words (press bit, virtual key, modifiers).
constexpr std::uint32_t kKeyUp = 0x20260000;
constexpr std::uint32_t kKeyShiftUp = 0x22260000;
constexpr std::uint32_t kKeyDown = 0x20280000;
constexpr std::uint32_t kKeyShiftDown = 0x22280000;
constexpr std::uint32_t kKeyLeft = 0x20250000;
constexpr std::uint32_t kKeyRight = 0x20270000;
constexpr std::uint32_t kKeyPageUp = 0x20210000;
constexpr std::uint32_t kKeyPageDown = 0x20220000;
constexpr std::uint32_t kKeyHome = 0x20240000;
constexpr std::uint32_t kKeyEnd = 0x20230000;
constexpr std::uint32_t kKeyReturn = 0x200D0000;

// Pointer modifier bits of a mouse parameter.
constexpr std::uint32_t kPointerCtrl = 0x1;
constexpr std::uint32_t kPointerShift = 0x8;

bool IsSelected(double value) { return value >= 0.5; }

LONG RoundToPixel(double v) { return static_cast<LONG>(std::lround(v)); }

}  // namespace

// ---- Selection ----

PXRESULT LListBox::SetItemValue(std::int32_t index, double value) {
  if (index < 0 || index >= GetItemCount()) return E_INVALIDARG;
  ListItem& item = m_items[static_cast<std::size_t>(index)];
  // The count moves only when the value crosses 0.5: 0.2 to 0.9 adds one, 0.9 to 0.6 changes
  // nothing. Anchor, caret and the notice are left to the callers, which may change many items in
  // one operation.
  if (IsSelected(item.value) != IsSelected(value)) m_selectedCount += IsSelected(value) ? 1 : -1;
  item.value = value;
  RefreshItemControl(index);
  return S_OK;
}

std::int32_t LListBox::SelectItems(std::int32_t first, std::int32_t last, bool exclusive) {
  const std::int32_t count = GetItemCount();
  if (first < 0 || first >= count) return E_INVALIDARG;
  if (last < 0) last = first;
  // A list may not say where last ends: keep it inside the list.
  last = std::min(last, count - 1);
  // The item is already selected and, for an exclusive request, is the only one. Nothing changes
  // then: no notice is sent, anchor and caret stay, and the item is only scrolled into view.
  if (first == last && IsSelected(m_items[static_cast<std::size_t>(first)].value) &&
      (!exclusive || m_selectedCount == 1)) {
    EnsureVisible(first);
    return first;
  }
  // Set before the notice goes out, so that listeners read the new anchor and caret. They keep the
  // direction of the request: first 7 and last 3 give anchor 7 and caret 3, while low and high
  // become 3 and 7.
  m_anchorIndex = first;
  m_caretIndex = last;
  const std::int32_t low = std::min(first, last), high = std::max(first, last);
  bool changed = false;
  if (exclusive) {
    // Goes through the whole list, because items outside the range must lose their selection. Only
    // items on the wrong side of 0.5 are written, which spares the others a refresh.
    for (std::int32_t i = count; i-- > 0;) {
      const bool inside = i >= low && i <= high;
      const bool selected = IsSelected(m_items[static_cast<std::size_t>(i)].value);
      if (inside != selected) {
        SetItemValue(i, inside ? 1.0 : 0.0);
        changed = true;
      }
    }
  } else {
    const std::int32_t step = last >= first ? 1 : -1;
    // Walks from first towards last in either direction. The end test follows the body so that
    // last itself is included.
    for (std::int32_t i = first;; i += step) {
      if (!IsSelected(m_items[static_cast<std::size_t>(i)].value)) {
        SetItemValue(i, 1.0);
        changed = true;
      }
      if (i == last) break;
    }
  }
  EnsureVisible(m_caretIndex);
  // One notice for the whole range, and none when every item already had the wanted state.
  if (changed) NotifySelectionChanged();
  return first;
}

PXRESULT LListBox::DeselectItem(std::int32_t index) {
  if (!DeselectItemUnnoticed(index)) return 1;
  NotifySelectionChanged();
  return S_OK;
}

bool LListBox::DeselectItemUnnoticed(std::int32_t index) {
  const std::int32_t count = GetItemCount();
  if (index < 0 || index >= count || !IsSelected(m_items[static_cast<std::size_t>(index)].value)) return false;
  // Neighbours beyond either end count as unselected, so index + 1 may be asked for at the last
  // item.
  auto selected = [&](std::int32_t i) {
    return i >= 0 && i < count && IsSelected(m_items[static_cast<std::size_t>(i)].value);
  };
  // Must come before the test below, because it lowers the selected count.
  SetItemValue(index, 0.0);
  if (m_selectedCount == 0) {
    m_anchorIndex = m_caretIndex = -1;
  } else if (index == m_caretIndex) {
    const bool anchorWasCaret = m_anchorIndex == m_caretIndex;
    // The caret moves to a selected neighbour, the following one first. With 3 to 5 selected,
    // anchor 3 and caret 5, deselecting 5 finds 6 unselected and puts the caret on 4. An anchor
    // that shared the caret's place moves along with it.
    if (selected(index + 1)) {
      m_caretIndex = index + 1;
      if (anchorWasCaret) m_anchorIndex = index + 1;
    } else if (index > 0 && selected(index - 1)) {
      m_caretIndex = index - 1;
      if (anchorWasCaret) m_anchorIndex = index - 1;
    } else {
      m_caretIndex = m_anchorIndex;
    }
  } else if (index == m_anchorIndex) {
    // The anchor looks for a neighbour in the same order and becomes -1 when neither is selected;
    // the caret stays where it is.
    m_anchorIndex = selected(index + 1) ? index + 1 : (index > 0 && selected(index - 1) ? index - 1 : -1);
  }
  return true;
}

void LListBox::ClearSelection() {
  bool changed = false;
  // Stops as soon as the count reaches 0, which relies on SetItemValue keeping it exact. Anchor
  // and caret are not touched.
  for (std::int32_t i = GetItemCount(); i-- > 0 && m_selectedCount > 0;) {
    if (IsSelected(m_items[static_cast<std::size_t>(i)].value)) {
      SetItemValue(i, 0.0);
      changed = true;
    }
  }
  if (changed) NotifySelectionChanged();
}

void LListBox::NotifySelectionChanged() {
  // The derived list's hook runs in both modes, and before the notification, so its own state is
  // current when listeners are called.
  OnSelectionChanged();
  if (!m_dropDownMode) Notify(LNotification::Create(kNidSelectionChange));
}

const std::vector<std::uint32_t>& LListBox::GetSelectedIndices() {
  // The result is a reference to a member that each call rebuilds. A caller that needs the indices
  // across another call must copy them.
  m_selectedIndices.clear();
  for (std::int32_t i = 0; i < GetItemCount(); ++i) {
    if (IsSelected(m_items[static_cast<std::size_t>(i)].value)) m_selectedIndices.push_back(static_cast<std::uint32_t>(i));
  }
  return m_selectedIndices;
}

// ---- Scrolling ----

double LListBox::RowStep() const {
  const double step = IsItemScrolling(1) ? GetScrollStep(1) : 0;
  // EnsureVisible multiplies by this value and OnScrollOffsetChanged divides by it, so both must
  // use the same step for top index and offset to agree.
  return step > 0 ? step : m_itemHeight;
}

PXRESULT LListBox::EnsureVisible(std::int32_t index) {
  const std::int32_t count = GetItemCount();
  if (index < 0 || index >= count) return E_INVALIDARG;
  const std::int32_t top = m_topIndex;
  // The view's bottom in content coordinates (where the rows are placed).
  const double bottom = GetScrollOffset().y + GetClientSizeRect().height;
  std::int32_t last = top;
  const LListBoxItem* first = GetItemControl(0);
  // Finds the last row shown whole. With rows of 14, a view of 45 and top index 2, the bottom is
  // 28 + 45 = 73; the rows end at 42, 56, 70 and 84, so items 2 to 4 are whole and shown is 3.
  if (first != nullptr && first->GetRect().y + first->GetRect().height < bottom) {
    for (std::int32_t k = 1; k < GetItemControlCount(); ++k) {
      const RectT<double>& r = GetItemControl(k)->GetRect();
      if (r.y + r.height <= bottom) ++last;
      if (r.y + r.height >= bottom) break;
    }
  }
  const std::int32_t shown = last - top + 1;
  if (index >= top && index <= last) return S_OK;
  // An item above becomes the top row, one below the last whole row: with 3 rows shown, item 7
  // gives top 5 and the view 5 to 7.
  std::int32_t newTop = index < top ? index : index - shown + 1;
  newTop = std::max(0, std::min(newTop, count - shown + 1));
  // The top index is not written here; OnScrollOffsetChanged derives it from the new offset.
  SetScrollOffset({GetScrollOffset().x, newTop * RowStep()});
  return S_OK;
}

void LListBox::OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
  // Sideways scrolling binds no rows anew, and neither does a vertical move that stays within the
  // same top row.
  if (newOffset.y != oldOffset.y) {
    const std::int32_t top = static_cast<std::int32_t>(std::trunc(newOffset.y / RowStep()));
    if (top != m_topIndex) {
      // Stored before the refresh, since the item each row shows is counted from the top index.
      m_topIndex = top;
      RefreshItemControlsFrom(top);
      // The row under a still pointer shows another item now: its hover
      // look is worked out again.
      LRootWindow* root = GetRootWindow();
      LControl* hover = root != nullptr ? root->GetHoverControl().Get() : nullptr;
      if (hover != nullptr && IndexOfItemControl(hover) >= 0) {
        RCPtr<LControl> hold(hover);
        hold->SetVisible(false);
        hold->SetVisible(true);
      }
    }
  }
  LScrollView::OnScrollOffsetChanged(oldOffset, newOffset);
}

// ---- Activation and search ----

void LListBox::ActivateItem(std::int32_t index) {
  if (index < 0 || index >= GetItemCount() || !IsItemSelectable(index)) return;
  // The hook and the listeners may drop the last reference to the list; this one keeps it alive to
  // the end of the call.
  RCPtr<LListBox> self(this);
  OnItemActivated();
  if (StaysOpenOnActivation(index)) return;
  // Hidden before the notification, so the owner already finds the list closed when it learns of
  // the choice.
  if (m_dropDownMode) SetVisible(false);
  if (GetParent() != nullptr) Notify(LNotification::Create(kNidItemActivated));
}

std::int32_t LListBox::FindItem(const WString& text, bool caseSensitive) const {
  const WString lower = caseSensitive ? WString() : text.ToLower();
  // Searching backwards means that the highest index wins among items with equal text. Items
  // without data never match, not even an empty text.
  for (std::int32_t i = GetItemCount(); i-- > 0;) {
    const ListItem& item = m_items[static_cast<std::size_t>(i)];
    if (item.data == nullptr) continue;
    const WString itemText = item.data->ToString();
    if (caseSensitive ? itemText == text : itemText.ToLower() == lower) return i;
  }
  return -1;
}

std::int32_t LListBox::FindAndSelectItem(const WString& text, std::int32_t after, bool caseSensitive) {
  const std::int32_t count = GetItemCount();
  if (after < -1 || after >= count) after = -1;
  const WString lower = caseSensitive ? WString() : text.ToLower();
  auto matches = [&](std::int32_t i) {
    const ListItem& item = m_items[static_cast<std::size_t>(i)];
    if (item.data == nullptr) return false;
    const WString itemText = item.data->ToString();
    return caseSensitive ? itemText == text : itemText.ToLower() == lower;
  };
  for (std::int32_t n = 0; n < count; ++n) {
    // Wraps around the end: with 5 items and after 3, the order is 4, 0, 1, 2, 3. The starting
    // item is tried last, so repeated calls step through equal texts.
    const std::int32_t i = (after + 1 + n) % count;
    if (matches(i)) return SelectItems(i, -1, true);
  }
  return -1;
}

std::int32_t LListBox::ItemIndexAtPoint(const PointT<LONG>& point) const {
  const RectT<double> client = GetClientRect(-1);
  const double x = point.x - client.x, y = point.y - client.y;
  if (x < 0 || y < 0 || x >= client.width || y >= client.height) return -1;
  // Rows are placed in content coordinates, so the scroll offset is added once the client origin
  // is taken off. With origin 2 and offset 28, a point at y 10 becomes 36 and falls in the row
  // from 28 to 42.
  const double cx = x + GetScrollOffset().x, cy = y + GetScrollOffset().y;
  for (std::int32_t k = GetItemControlCount(); k-- > 0;) {
    const RectT<double>& r = GetItemControl(k)->GetRect();
    if (cx >= r.x && cx < r.x + r.width && cy >= r.y && cy < r.y + r.height) {
      const std::int32_t index = m_topIndex + k;
      // Rows are never removed, so there can be more of them than items; one past the last item
      // counts as no item.
      return index < GetItemCount() ? index : -1;
    }
  }
  return -1;
}

// ---- Keys ----

std::int32_t LListBox::StepRow(std::int32_t from, std::int32_t direction) const {
  // Passes over items that cannot be selected. A start outside the list, or none selectable on the
  // way, gives -1.
  for (std::int32_t i = from; i >= 0 && i < GetItemCount(); i += direction) {
    if (IsItemSelectable(i)) return i;
  }
  return -1;
}

bool LListBox::PassKeyTo(LControl* bar, const RCPtr<LKeyParam>& key) {
  if (bar == nullptr) return false;
  RCPtr<LControl>(bar)->OnKeyDown(key);
  return true;
}

PXRESULT LListBox::OnKey(const RCPtr<LKeyParam>& param) {
  if (param == nullptr) return 1;
  RCPtr<LListBox> self(this);
  const std::uint32_t code = param->key[0];
  // The whole word is compared, modifiers included, so a combination not listed here falls to the
  // default and returns 1.
  switch (code) {
    case kKeyUp:
    case kKeyShiftUp:
    case kKeyDown:
    case kKeyShiftDown: {
      const bool up = code == kKeyUp || code == kKeyShiftUp;
      // Without a caret, Down starts at item 0 and Up does nothing.
      const std::int32_t from = up ? m_caretIndex - 1 : m_caretIndex + 1;
      const std::int32_t row = (up && m_caretIndex < 0) ? -1 : StepRow(from, up ? -1 : 1);
      // The key counts as handled even when there is no further item to go to.
      if (row < 0) return S_OK;
      const bool shift = code == kKeyShiftUp || code == kKeyShiftDown;
      if (shift && m_multiSelect && m_anchorIndex >= 0) {
        // Passing the anchor as first keeps it in place while the caret moves to the new row.
        // Without Shift, multiple selection or an anchor, the row becomes the only selected item.
        SelectItems(m_anchorIndex, row, false);
      } else {
        SelectItems(row, -1, true);
      }
      return S_OK;
    }
    case kKeyLeft:
    case kKeyRight:
      PassKeyTo(GetHorizontalBar().Get(), param);
      return S_OK;
    case kKeyPageUp:
    case kKeyPageDown:
      PassKeyTo(GetVerticalBar().Get(), param);
      return S_OK;
    case kKeyHome:
    case kKeyEnd:
      // Home and End go to both bars; a bar that does not exist is passed over.
      PassKeyTo(GetHorizontalBar().Get(), param);
      PassKeyTo(GetVerticalBar().Get(), param);
      return S_OK;
    case kKeyReturn:
      if (m_caretIndex >= 0) ActivateItem(m_caretIndex);
      return S_OK;
    default:
      return 1;
  }
}

// ---- Mouse ----

PXRESULT LListBox::OnItemMouseDown(const RCPtr<LNotificationDistributor>& source,
                                   const RCPtr<LNotification>& notification) {
  RCPtr<LListBoxItem> row(source);
  RCPtr<LMouseButtonParam> param(notification != nullptr ? notification->GetParameter() : nullptr);
  // A drop-down list ignores the press, because there the hover or drag selects and the release
  // activates.
  if (row == nullptr || param == nullptr || param->button != kMouseButtonLeft || m_dropDownMode) return 0;
  // The point arrives in the row's coordinates and is moved into the list's before the click is
  // handled.
  const PointT<double> here = MapPointFrom(*row, {static_cast<double>(param->x), static_cast<double>(param->y)});
  RCPtr<LMouseButtonParam> local = LMouseButtonParam::Create(param->button, {RoundToPixel(here.x), RoundToPixel(here.y)},
                                                             param->modifiers, param->doubleClick, param->buttons);
  HandleItemClick(*row, *local);
  return 0;
}

void LListBox::HandleItemClick(LListBoxItem& item, const LMouseButtonParam& param) {
  RCPtr<LListBox> self(this);
  const std::int32_t index = IndexOfItemControl(&item);
  if (index < 0) return;
  const bool ctrl = (param.modifiers & kPointerCtrl) != 0;
  const bool shift = (param.modifiers & kPointerShift) != 0;
  // Adds an unselected item to the selection, or takes a selected one out, leaving the others as
  // they are.
  auto toggle = [&] {
    if (item.GetValue() < 0.5) {
      SelectItems(index, index, false);
    } else {
      DeselectItem(index);
    }
  };
  if (!m_multiSelect) {
    SelectItems(index, index, true);
  } else if (m_extendedSelection == 1) {
    if (!ctrl && !shift) {
      SelectItems(index, index, true);
    } else if (shift && !ctrl) {
      m_caretIndex = index;
      SelectItems(m_anchorIndex, index, true);
    } else if (shift && ctrl) {
      // Set here as well because SelectItems returns early, without moving them, when the item is
      // already selected.
      m_anchorIndex = m_caretIndex = index;
      SelectItems(index, index, false);
    } else {
      toggle();
    }
  } else {
    // With any other value of m_extendedSelection the modifiers do not matter: each press toggles
    // the item.
    toggle();
  }
  // Sent after the selection has changed, so a listener finds the clicked item's new state.
  if (param.doubleClick != 0) Notify(LNotification::Create(kNidItemDoubleClicked));
}

void LListBox::OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) {
  LScrollView::OnMouseMoveHook(param);
  // The list holds the capture here because its rows pass theirs on in drop-down mode.
  if (!m_dropDownMode || param == nullptr || !HasCapture() || (GetDraggingButtons() & kMouseButtonLeft) == 0) return;
  RCPtr<LListBox> self(this);
  const std::int32_t index = ItemIndexAtPoint({param->x, param->y});
  // Dragging off the rows clears the selection; passing over an item that cannot be selected keeps
  // the previous one.
  if (index < 0) {
    ClearSelection();
  } else if (IsItemSelectable(index)) {
    SelectItems(index, -1, true);
  }
}

void LListBox::OnLeftUp(const RCPtr<LMouseButtonParam>& param) {
  LScrollView::OnLeftUp(param);
  if (!m_dropDownMode || param == nullptr) return;
  RCPtr<LListBox> self(this);
  const std::int32_t index = ItemIndexAtPoint({param->x, param->y});
  LControl* parent = GetParent();
  if (index >= 0 && parent != nullptr) {
    // For an item that cannot be selected ActivateItem does nothing, so the list stays open.
    ActivateItem(index);
    return;
  }
  if (dynamic_cast<LDropDownControl*>(parent) == nullptr) return;
  const PointT<double> there = parent->MapPointFrom(*this, {static_cast<double>(param->x), static_cast<double>(param->y)});
  const double x = std::round(there.x), y = std::round(there.y);
  // A release over no item hides the list only when it also lies outside the drop-down control
  // that owns it. A release on that control leaves the list open.
  if (x < 0 || y < 0 || x >= parent->GetRect().width || y >= parent->GetRect().height) SetVisible(false);
}

void LListBox::SendItemConditions(LListBoxItem& row, const char16_t* id) {
  // The row's conditions are sent on together with its item index and look, from the list itself,
  // so a listener needs to subscribe only to the list.
  const LConditionsParam& own = *row.GetConditionsParam();
  RCPtr<LItemConditionsParam> param(new LItemConditionsParam(own.previous, own.conditions, own.snapshot,
                                                             IndexOfItemControl(&row), row.GetActiveLookIndex(),
                                                             (own.conditions & kConditionHoverShown) != 0 ? 1 : 0));
  Notify(LNotification::Create(id, RCPtr<LRefCountedObject>(param)));
}

PXRESULT LListBox::OnItemHoverConditionChange(const RCPtr<LNotificationDistributor>& source,
                                              const RCPtr<LNotification>& notification) {
  (void)notification;
  RCPtr<LListBoxItem> row(source);
  if (row == nullptr || !row->IsEnabled(true)) return 0;
  RCPtr<LListBox> self(this);
  const LConditionsParam& conditions = *row->GetConditionsParam();
  // True only when hover was off before and is on now, so the end of a hover selects nothing.
  const bool began = (conditions.conditions & kConditionHoverShown) != 0 && (conditions.previous & kConditionHoverShown) == 0;
  if (m_dropDownMode && began) {
    const std::int32_t index = IndexOfItemControl(row.Get());
    // Selecting comes before the conditions are sent. The index is checked against the count
    // because spare rows may show no item.
    if (index >= 0 && index < GetItemCount() && IsItemSelectable(index)) SelectItems(index, -1, true);
  }
  SendItemConditions(*row, kNidItemHoverConditionChange);
  return 0;
}

PXRESULT LListBox::OnItemLeftDragConditionChange(const RCPtr<LNotificationDistributor>& source,
                                                 const RCPtr<LNotification>& notification) {
  (void)notification;
  RCPtr<LListBoxItem> row(source);
  if (row == nullptr || !row->IsEnabled(true)) return 0;
  SendItemConditions(*row, kNidItemLeftDragConditionChange);
  return 0;
}

// ---- Looks ----

void LListBox::OnConditionsChanged(std::uint32_t previous) {
  LScrollView::OnConditionsChanged(previous);
  const std::uint32_t changed = previous ^ GetConditions();
  // A drop-down list that opens gets the rows its open height shows.
  if ((changed & GetConditions() & kConditionVisible) != 0) FillViewport();
  if ((changed & (kConditionEnabled | kConditionHasFocus)) == 0 || GetLookCount() == 0) return;
  // Disabled takes precedence over focus. A skin with only two looks has no look 2, so a focused
  // list falls back to look 0.
  std::int32_t look = !IsEnabled(true) ? 1 : (HasFocus() ? 2 : 0);
  if (static_cast<std::uint32_t>(look) >= GetLookCount()) look = 0;
  SelectLook(look, true);
}

}  // namespace PX
