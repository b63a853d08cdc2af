// The list box's items, rows and widths: the item records, the window of
// rows cloned from the template, the width bookkeeping, the items of the
// string table and sorting.
#include "Controls/ListBox.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "ControlBase/ControlFactory.h"
#include "ControlBase/ControlNotificationIds.h"
#include "ObjectBase/WrapperStringable.h"

namespace PX {

namespace {

// Used when the probe text leaves the template less than one pixel high. A height of at least 1
// matters: the scroll step is set to it and FitHeightToItems divides by it.
constexpr std::int32_t kDefaultItemHeight = 14;
constexpr char16_t kItemKeyPrefix[] = u"ITEM.";
// Must equal the number of characters in the prefix: the loader cuts this many off a key, so
// "ITEM.12" leaves "12".
constexpr std::int32_t kItemKeyPrefixLength = 5;
// A text as tall as any row text gets: capitals, descenders and a bar.
constexpr char16_t kHeightProbe[] = u"{WXyg|}";

// Halves go away from zero, so 13.5 becomes 14.
std::int32_t RoundToPixels(double v) { return static_cast<std::int32_t>(std::lround(v)); }

// One shared record stands in for every index outside the list, so that lookups can return a
// reference instead of failing. Its address stays valid for the life of the program.
const ListItem& EmptyItem() {
  static const ListItem empty;
  return empty;
}

// Null while there is no application object; callers test for it and then make no rows.
LControlFactory* Factory() { return TheFrameworkApp != nullptr ? TheFrameworkApp->GetControlFactory().Get() : nullptr; }

}  // namespace

LListBox::~LListBox() = default;

// ---- Creation ----

PXRESULT LListBox::Initialize() {
  // The handler is made even when the base class fails, and before any row exists, because
  // AdoptRow subscribes through it. From there the skin decides: a "templateItem" gives cloned
  // rows, otherwise the skin's own numbered rows are taken as they are.
  const PXRESULT result = LScrollView::Initialize();
  CreateHandler();
  if (result < 0) return result;
  SetScrollbarPolicy(0, 0, 0);
  RCPtr<LListBoxItem> templateItem(dynamic_cast<LListBoxItem*>(FindChild(u"templateItem")));
  if (templateItem != nullptr) {
    // Only the descriptor is kept, as the pattern for later clones. The control itself serves for
    // one measurement, so it has to be measured before it is closed.
    m_templateDescriptor = templateItem->GetDescriptor();
    SetTemplateItem(*templateItem);
    templateItem->Close();
    SetItemScrolling(1, true);
    SetScrollStep(1, m_itemHeight);
    UpdateScrollbars();
    // Items named in the string table are loaded before the last fill, which then makes the rows
    // for whatever the view still shows empty.
    RCPtr<LStringTable> table;
    GetStringTable(table);
    if (table != nullptr) LoadItemsFromStringTable(table);
    FillViewport();
    return result;
  }
  // The skin's own rows: "item1", "item2" ... up to the first missing one.
  std::int32_t found = 0;
  for (std::int32_t n = 1;; ++n) {
    RCPtr<LListBoxItem> row(dynamic_cast<LListBoxItem*>(FindChild(WString::Format(u"item%d", n))));
    if (row == nullptr) break;
    if (n == 1) SetTemplateItem(*row);
    // Row, record and slot grow together here: "item1" becomes slot 0 and item 0. The slot list
    // holds child indices, not pointers, so OnChildRemoved has to correct it when children go.
    m_itemControlIndices.push_back(static_cast<std::uint32_t>(GetChildIndex(row.Get())));
    InsertItemRecord(n - 1);
    // The skin's label becomes the item's data, so that later refreshes, which write the text from
    // the data, put the same label back.
    const WString label = row->GetText();
    SetItemData(n - 1, LWrapperStringable<>::CreateAsTaggable(label));
    AdoptRow(*row);
    found = n;
  }
  if (found > 0) {
    // Skin rows are not cloned, so their number is fixed by the skin; the extent and, in a
    // drop-down list, the height are settled once after the last one.
    RefreshItemControlsFrom(0);
    if (m_dropDownMode) SetClientHeight(GetContentHeight());
    UpdateClientExtent();
    if (m_sorted) SortItems();
  }
  return result;
}

// Shared by skin rows and clones, so both kinds report the mouse to the same handlers and start
// with the list's current drop-down mode and drag threshold.
void LListBox::AdoptRow(LListBoxItem& row) {
  const RCPtr<LNotificationDistributor> source(&row);
  m_handler->Subscribe(&LListBox::OnItemMouseDown, source, kNidMouseDown);
  m_handler->Subscribe(&LListBox::OnItemLeftDragConditionChange, source, kNidLeftDragConditionChange);
  m_handler->Subscribe(&LListBox::OnItemHoverConditionChange, source, kNidHoverConditionChange);
  row.SetDropDownMode(m_dropDownMode);
  row.SetDragThreshold(m_itemDragThreshold);
}

void LListBox::SetTemplateItem(LListBoxItem& templateItem) {
  // Measures a live row by changing its text and reading its rectangle. The extra reference keeps
  // the row in existence while those changes and the resizing of the list run.
  RCPtr<LListBoxItem> hold(&templateItem);
  // Shrunk to its borders and scroll bar while the template is measured.
  LayoutLimitSpec minimum, maximum;
  // The list's own limits are read first and put back at the end; without dropping the minimum in
  // between, the list could not shrink to the width wanted here.
  GetLayout()->GetAxisLimits(0, minimum, maximum);
  SetAxisSizeLimits(0, LayoutLimitSpec{}, maximum);
  SetClientWidth(GetRect().width - GetClientSizeRect().width);
  const double shrunkWidth = GetRect().width;

  const WString previous = templateItem.GetText();
  templateItem.SetText(WString());
  // The width with no text is the room a row needs besides its text. GetItemWidth adds a measured
  // text to it, so an item's width is known without laying out a row for it.
  m_templateEmptyWidth = RoundToPixels(templateItem.GetRect().width);
  templateItem.SetText(kHeightProbe);
  m_itemHeight = RoundToPixels(templateItem.GetRect().height);
  if (m_itemHeight < 1) m_itemHeight = kDefaultItemHeight;
  templateItem.SetText(previous);

  const RCPtr<LControlDescriptor>& templateDescriptor = templateItem.GetDescriptor();
  const RCPtr<LLayoutDescriptor> templateLayout =
      templateDescriptor != nullptr ? templateDescriptor->GetLayout() : RCPtr<LLayoutDescriptor>();
  // Where rows widen with their text and the list has no minimum of its own, the shrunk width
  // becomes the minimum: 23.7 gives 23. A minimum set elsewhere is left as it is.
  if (templateLayout != nullptr && templateLayout->TextOverflowXType == kTextOverflowExpand && minimum.Abs == 0) {
    minimum.Abs = std::trunc(shrunkWidth);
  }
  SetAxisSizeLimits(0, minimum, maximum);
  // Back to the skin's width, at the current position.
  const RCPtr<LControlDescriptor>& own = GetDescriptor();
  // Only the size comes from the skin's descriptor; the position is the present one, so a list
  // that was moved stays where it is.
  if (own != nullptr && own->GetLayout() != nullptr) {
    LayoutPositionSpec position, skinPosition;
    LayoutSizeSpec size, skinSize;
    GetLayout()->GetAxis(0, position, size);
    own->GetLayout()->GetAxis(0, skinPosition, skinSize);
    SetAxisLayout(0, position, skinSize);
  }
  if (m_dropDownMode) {
    const double nonClient = std::trunc(GetRect().height - GetClientRect(-1).height);
    SetClientHeight(m_itemHeight * std::max(GetItemCount(), 1) + nonClient);
  }
  // From here on FillViewport may make rows; before this it returns at once, since neither height
  // nor text room is known.
  m_templateMeasured = true;
  // Measured again in the row's font.
  std::fill(m_textWidths.begin(), m_textWidths.end(), -1);
}

PXRESULT LListBox::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  // Holds back FillViewport while the base class rebuilds the children and the new template is
  // measured. The layout changes on the way would otherwise ask for rows from a half-applied skin.
  m_fillSuspended = true;
  // A skin applied again brings its own template.
  m_templateDescriptor = nullptr;
  if (descriptor != nullptr) {
    // The template is looked up in the descriptor and not among the children, because rows are
    // cloned from descriptors. With no such child the member stays null and no rows are cloned.
    const auto& children = descriptor->GetChildren();
    for (std::uint32_t i = 0; i < children.GetCount(); ++i) {
      const RCPtr<LControlDescriptor>& child = children.GetAt(i);
      if (child != nullptr && child->GetName() == u"templateItem") m_templateDescriptor = child;
    }
  }
  const PXRESULT result = LScrollView::ApplyDescriptor(descriptor);
  // The new rows are measured on the new template, as at creation: their
  // height (and the scroll step of one row) and the room besides the text.
  if (IsCreated() && m_templateDescriptor != nullptr && Factory() != nullptr) {
    // A temporary control, made only to be measured and closed again below. The steps in between
    // repeat those of Initialize, so a new skin gives the same row height and scroll step as a
    // fresh list.
    const RCPtr<LControl> made = Factory()->CreateControl(m_templateDescriptor, RCPtr<LControl>(this));
    if (auto* templateItem = dynamic_cast<LListBoxItem*>(made.Get())) {
      SetTemplateItem(*templateItem);
      SetScrollStep(1, m_itemHeight);
      UpdateScrollbars();
    }
    if (made != nullptr) made->Close();
  }
  std::fill(m_textWidths.begin(), m_textWidths.end(), -1);
  // The order matters: filling is allowed again, missing rows are made, their contents are
  // written, and only then are widths compared, since measuring needs the font of the first row.
  m_fillSuspended = false;
  FillViewport();
  RefreshItemControlsFrom(m_topIndex);
  if (IsCreated()) UpdateWidestItem();
  return result;
}

// ---- Rows ----

LListBoxItem* LListBox::GetItemControl(std::int32_t slot) const {
  // Goes from slot to child index to control. A slot of -1 gives null, so the result of
  // GetItemControlSlot can be passed straight in and callers test only the pointer.
  if (slot < 0 || slot >= GetItemControlCount()) return nullptr;
  const std::uint32_t child = m_itemControlIndices[static_cast<std::size_t>(slot)];
  if (child >= GetChildren().GetCount()) return nullptr;
  return dynamic_cast<LListBoxItem*>(GetChildren().GetAt(child).Get());
}

LListBoxItem* LListBox::AddItemControl() {
  LControlFactory* factory = Factory();
  if (factory == nullptr || m_templateDescriptor == nullptr || m_templateDescriptor->GetLayout() == nullptr) {
    return nullptr;
  }
  const std::int32_t k = GetItemControlCount();
  // The layout is copied because the placement below differs for each row, while the template's
  // own must stay fit for the next clone.
  RCPtr<LLayoutDescriptor> layout(new LLayoutDescriptor(*m_templateDescriptor->GetLayout()));
  layout->YIsDocked = true;
  layout->YPlacementAnchor = 0;
  layout->YPositionAbs = 0;
  // Rows form a chain. The first sits at the top of the client area; each later one is placed at
  // the bottom edge of the row before it. With k = 2 the new row is "ItemControl3" and hangs on
  // "ItemControl2", so a row that moves takes the later ones along.
  if (k == 0) {
    layout->YPositionToControl = kPositionToClient;
    layout->YPositionToControlName = WString();
    layout->YPositionRel = 0;
  } else {
    layout->YPositionToControl = kPositionToNamed;
    layout->YPositionToControlName = WString::Format(u"ItemControl%d", k);
    layout->YPositionRel = 1;
  }
  // Clones clip their text even where the template expands: the list then widens itself through
  // SetWidestItemWidth, and the rows do not each take a width of their own.
  layout->TextOverflowXType = kTextOverflowClip;
  layout->IsVisible = true;
  RCPtr<LControlDescriptor> clone =
      factory->CloneControlDescriptor(m_templateDescriptor, layout, WString::Format(u"ItemControl%d", k + 1));
  // Rows show the list's tooltip.
  RCPtr<LStringTable> params(m_templateDescriptor->GetCreateParams() != nullptr
                                 ? new LStringTable(m_templateDescriptor->GetCreateParams()->GetMap())
                                 : new LStringTable);
  params->SetString(u"USE_PARENT_TOOLTIP", u"true");
  clone->SetCreateParams(ConstRCPtr<LStringTable>(params.Get()));
  RCPtr<LControl> created = factory->CreateControl(clone, RCPtr<LControl>(this));
  RCPtr<LListBoxItem> row(created);
  // A template that does not produce a list box item is closed again, so that no stray child is
  // left behind; FillViewport stops at the null.
  if (row == nullptr) {
    if (created != nullptr) created->Close();
    return nullptr;
  }
  const std::int32_t childIndex = GetChildIndex(row.Get());
  if (childIndex < 0) return nullptr;
  AdoptRow(*row);
  // The index has to be stored before the refresh, which finds the row through this list. Slot k
  // shows item m_topIndex + k.
  m_itemControlIndices.push_back(static_cast<std::uint32_t>(childIndex));
  RefreshItemControl(m_topIndex + k);
  return row.Get();
}

void LListBox::FillViewport() {
  // Adding a row changes the layout, which calls back into this method through
  // OnChildLayoutChanged; the first flag ends that recursion. The other tests hold rows back until
  // a template is known and measured.
  if (m_filling || m_fillSuspended || !m_templateMeasured || m_templateDescriptor == nullptr) return;
  m_filling = true;
  const RectT<double> client = GetClientRect(-1);
  // A closed drop-down list is as tall as all its items (thousands, from a
  // string table) and shows none of them: it gets no more rows than its
  // work area's height holds, and the rest when it opens. Every other list
  // fills its whole client area, which may reach past the work area (a list
  // scrolled inside an ancestor, a window taller than the screen).
  double seen = client.height;
  if (m_dropDownMode && !IsVisible(false)) {
    const double screen = TheFrameworkApp != nullptr ? TheFrameworkApp->GetWorkArea().height : 0.0;
    if (screen > 0) seen = std::min(seen, screen);
  }
  // The lower edge to be covered moves down with the scroll offset, so scrolling on can ask for
  // further rows. With rows 14 high, a view of 100 and no scrolling, seven rows reach 98 and an
  // eighth is added to reach 112. Rows already made are not taken away here.
  const double target = client.y + seen + GetScrollOffset().y;
  double bottom = 0;
  if (LListBoxItem* last = GetItemControl(GetItemControlCount() - 1)) bottom = last->GetRect().y + last->GetRect().height;
  while (bottom < target) {
    LListBoxItem* row = AddItemControl();
    if (row == nullptr) break;
    const double next = row->GetRect().y + row->GetRect().height;
    // A row without height would never fill the view.
    if (!(next > bottom)) break;
    bottom = next;
  }
  m_filling = false;
}

PXRESULT LListBox::RefreshItemControl(std::int32_t index) {
  // Writes one item into the row that shows it. Returns 1, which is no failure, when no row does.
  const std::int32_t slot = index - m_topIndex;
  LListBoxItem* row = GetItemControl(slot);
  if (row == nullptr) return 1;
  // Keeps the row in existence while the calls below run.
  RCPtr<LListBoxItem> hold(row);
  // A row past the last item is emptied and disabled instead of removed, so it is ready when an
  // item comes to fill it.
  const bool present = index >= 0 && index < GetItemCount();
  const ListItem& item = present ? m_items[static_cast<std::size_t>(index)] : EmptyItem();
  row->SetText(present ? GetItemText(index) : WString());
  row->SetValue(item.value);
  row->SetAlternate(item.alternate);
  row->SetEnabled(present);
  row->SetBlank(item.blank);
  return S_OK;
}

void LListBox::RefreshItemControlsFrom(std::int32_t index) {
  const std::int32_t end = m_topIndex + GetItemControlCount();
  // Starts at the first shown item at the earliest and runs to the last row, not to the last item,
  // so that rows left over after a removal are emptied too. A result of 1 does not end the loop,
  // only a negative one does.
  for (std::int32_t i = std::max(index, m_topIndex); i < end; ++i) {
    if (RefreshItemControl(i) < 0) break;
  }
}

void LListBox::RefreshItem(std::int32_t index) {
  if (LListBoxItem* row = GetItemControl(GetItemControlSlot(index))) row->SetText(GetItemText(index));
  RefreshItemControl(index);
  // A drop-down list is sized by its contents, so a changed item may change its height as well.
  if (m_dropDownMode) {
    UpdateClientExtent();
    SetClientHeight(GetContentHeight());
  }
}

std::int32_t LListBox::GetItemControlSlot(std::int32_t index) const {
  // With m_topIndex 10 and five rows, item 12 is in slot 2, while item 15 has no row and gives -1.
  const std::int32_t slot = index - m_topIndex;
  return slot >= 0 && slot < GetItemControlCount() ? slot : -1;
}

std::int32_t LListBox::IndexOfItemControl(const LControl* control) const {
  // The way back from a control to its item. The result can lie past the last item when the row is
  // one of the empty ones.
  if (control == nullptr) return -1;
  for (std::int32_t k = 0; k < GetItemControlCount(); ++k) {
    if (GetItemControl(k) == control) return m_topIndex + k;
  }
  return -1;
}

RectT<double> LListBox::GetItemRect(std::int32_t index) const {
  const LListBoxItem* row = GetItemControl(GetItemControlSlot(index));
  return row != nullptr ? row->GetRect() : RectT<double>();
}

PXRESULT LListBox::SetItemHoverOverride(std::int32_t index, bool forced) {
  LListBoxItem* row = GetItemControl(GetItemControlSlot(index));
  if (row == nullptr) return 1;
  row->SetHoverOverride(forced);
  return S_OK;
}

PXRESULT LListBox::SelectItemLook(std::int32_t index, std::int32_t look) {
  LListBoxItem* row = GetItemControl(GetItemControlSlot(index));
  if (row == nullptr) return 1;
  // A look the row does not have is ignored and still gives S_OK; 1 means only that the item has
  // no row.
  if (look >= 0 && static_cast<std::uint32_t>(look) < row->GetLookCount()) row->SelectLook(look, true);
  return S_OK;
}

void LListBox::SetDropDownMode(bool dropDown) {
  // Rows made later get the mode from AdoptRow, so only the present ones need telling.
  m_dropDownMode = dropDown;
  for (std::int32_t k = 0; k < GetItemControlCount(); ++k) {
    if (LListBoxItem* row = GetItemControl(k)) row->SetDropDownMode(dropDown);
  }
}

PXRESULT LListBox::EndRectChange() {
  // The base class settles the new rectangle first; a list that grew may then need more rows.
  const PXRESULT result = LScrollView::EndRectChange();
  FillViewport();
  return result;
}

void LListBox::OnChildLayoutChanged(LControl* child) {
  LScrollView::OnChildLayoutChanged(child);
  FillViewport();
}

void LListBox::OnChildRemoved(const RCPtr<LControl>& child, std::int32_t index) {
  // Every later child moved down one place, whatever went; a row that went
  // leaves the window.
  if (index >= 0) {
    // With rows at children 2, 3 and 4, the removal of child 3 first leaves 2 and 4, and the loop
    // below then makes that 2 and 3. Without the shift, slots would point at the wrong controls.
    const auto gone = std::find(m_itemControlIndices.begin(), m_itemControlIndices.end(),
                                static_cast<std::uint32_t>(index));
    if (gone != m_itemControlIndices.end() && dynamic_cast<LListBoxItem*>(child.Get()) != nullptr) {
      m_itemControlIndices.erase(gone);
    }
    for (std::uint32_t& entry : m_itemControlIndices) {
      if (entry > static_cast<std::uint32_t>(index)) --entry;
    }
  }
  LScrollView::OnChildRemoved(child, index);
}

// ---- Items ----

void LListBox::InsertItemRecord(std::int32_t index) {
  // Records and widths are two lists with one index, so they are inserted, removed and swapped
  // together. The index may equal the count, which appends; callers check the range.
  m_items.insert(m_items.begin() + index, ListItem{});
  m_textWidths.insert(m_textWidths.begin() + index, 0);  // no data: no text
}

void LListBox::RemoveItemRecord(std::int32_t index) {
  // A value of 0.5 or more counts as selected, the same limit as in SetItem. An item that leaves
  // while still selected has to leave the count too.
  if (m_items[static_cast<std::size_t>(index)].value >= 0.5) --m_selectedCount;
  m_items.erase(m_items.begin() + index);
  m_textWidths.erase(m_textWidths.begin() + index);
}

void LListBox::SwapItems(std::int32_t a, std::int32_t b) {
  // Rows are not refreshed here; SortItems does that once after its last swap.
  std::swap(m_items[static_cast<std::size_t>(a)], m_items[static_cast<std::size_t>(b)]);
  std::swap(m_textWidths[static_cast<std::size_t>(a)], m_textWidths[static_cast<std::size_t>(b)]);
}

const ListItem& LListBox::GetItemData(std::int32_t index) const {
  // The reference is good only until the items change, as an insertion or removal can move the
  // records.
  if (index < 0 || index >= GetItemCount()) return EmptyItem();
  return m_items[static_cast<std::size_t>(index)];
}

WString LListBox::GetItemText(std::int32_t index) const {
  const ListItem& item = GetItemData(index);
  return item.data != nullptr ? item.data->ToString() : WString();
}

std::int32_t LListBox::GetItemWidth(std::int32_t index) const {
  // Without rows there is no font to measure in, so the answer is 0 and nothing is stored.
  if (index < 0 || index >= GetItemCount() || GetItemControlCount() == 0) return 0;
  // -1 means not yet measured. Only the text's width is stored; the template's room is added on
  // return. A text of 40.6 is stored as 41, and with a room of 12 the item is 53 wide.
  std::int32_t& cached = m_textWidths[static_cast<std::size_t>(index)];
  if (cached >= 0) return m_templateEmptyWidth + cached;
  const LListBoxItem* row = GetItemControl(0);
  RCPtr<LMeasurementRenderer> renderer =
      TheFrameworkApp != nullptr ? TheFrameworkApp->GetMeasurementRenderer() : RCPtr<LMeasurementRenderer>();
  // Nothing is stored without a renderer, so the text is measured at a later call.
  if (row == nullptr || renderer == nullptr) return m_templateEmptyWidth;
  const float text = renderer->MeasureText(GetItemText(index), row->GetFont()).width;
  cached = static_cast<std::int32_t>(text + 0.5f);
  return m_templateEmptyWidth + cached;
}

std::int32_t LListBox::InsertItem(std::int32_t index, const ConstRCPtr<LTaggableObject>& data) {
  if (index < 0 || index > GetItemCount()) return E_INVALIDARG;
  // An insertion puts in an empty record first, moves the marks, then sets the data and marks the
  // width as unmeasured. An item without data keeps the width 0 and is never measured for it.
  InsertItemRecord(index);
  // The anchor and caret stay with their items.
  if (m_anchorIndex >= index) ++m_anchorIndex;
  if (m_caretIndex >= index) ++m_caretIndex;
  m_items[static_cast<std::size_t>(index)].data = data;
  if (data != nullptr) m_textWidths[static_cast<std::size_t>(index)] = -1;
  // Rows, like widths, wait for the end of a batch.
  if (!m_bulkUpdate) {
    // Rows are made before the width is asked for further down, because GetItemWidth gives 0 as
    // long as the list has no row.
    FillViewport();
    RefreshItemControlsFrom(index);
  }
  UpdateClientExtent();
  // Widths wait for the end of a batch.
  if (!m_bulkUpdate) {
    const std::int32_t width = GetItemWidth(index);
    // A new item can only raise the greatest width, so no search through the others is needed.
    if (width > m_widestItemWidth) SetWidestItemWidth(width);
  }
  if (m_dropDownMode) SetClientHeight(GetContentHeight());
  if (m_sorted) SortItems();
  return index;
}

std::int32_t LListBox::RemoveItem(std::int32_t index) {
  // Returns the number of items left, or a negative code for an index outside the list.
  if (index < 0 || index >= GetItemCount()) return E_INVALIDARG;
  const bool wasSelected = RemoveItemUnnoticed(index);
  const std::int32_t count = GetItemCount();
  // Told once the list is whole: a receiver may refresh, clear or edit it.
  if (wasSelected) NotifySelectionChanged();
  return count;
}

bool LListBox::RemoveItemUnnoticed(std::int32_t index) {
  // Taken before the record goes, to tell below whether the widest item left. In a batch nothing
  // is measured, and EndBulkUpdate looks for the widest once.
  const std::int32_t width = m_bulkUpdate ? -1 : GetItemWidth(index);
  const bool wasSelected = DeselectItemUnnoticed(index);
  RemoveItemRecord(index);
  const std::int32_t count = GetItemCount();
  // The anchor and caret stay with their items; on the item that went they
  // pass to the one that took its place, if any.
  for (std::int32_t* mark : {&m_anchorIndex, &m_caretIndex}) {
    // With the anchor at 5, removing item 3 moves it to 4. Removing item 5 leaves it at 5, where
    // the next item now is.
    if (*mark > index) --*mark;
  }
  // The two marks are dropped together: of six items with the anchor at 2 and the caret at 5,
  // removing the last leaves five, and both become -1.
  if (m_caretIndex >= count || m_anchorIndex >= count) m_anchorIndex = m_caretIndex = -1;
  if (!m_bulkUpdate) {
    FillViewport();
    RefreshItemControlsFrom(index);
  }
  // The extent shrinks with the list, so that the view never rests past its end.
  UpdateClientExtent();
  // Only the loss of an item as wide as the widest calls for a search through the rest.
  if (width == m_widestItemWidth) UpdateWidestItem();
  if (m_dropDownMode) SetClientHeight(GetContentHeight());
  return wasSelected;
}

PXRESULT LListBox::RemoveAllItems() {
  // One width and extent update at the end instead of one per item, and
  // one notice, once the list is empty.
  const bool bulk = m_bulkUpdate;
  m_bulkUpdate = true;
  bool deselected = false;
  // Runs from the end, so no remaining item has to move. The call stands before the "or", so that
  // it is made for every item even after one was found selected.
  for (std::int32_t i = GetItemCount(); i-- > 0;) deselected = RemoveItemUnnoticed(i) || deselected;
  // The earlier value is put back, not false: inside a larger batch the flag stays on and
  // EndBulkUpdate leaves the work to the outer batch.
  m_bulkUpdate = bulk;
  m_anchorIndex = m_caretIndex = -1;
  EndBulkUpdate();
  if (deselected) NotifySelectionChanged();
  return S_OK;
}

std::int32_t LListBox::SetItemCount(std::int32_t count) {
  // A negative count is taken as 0. Items are added and removed at the end only, so those that
  // stay keep their data.
  count = std::max(count, 0);
  if (GetItemCount() == count) return count;
  // Inside a larger batch (a table being loaded) the updates wait for its end.
  const bool bulk = m_bulkUpdate;
  m_bulkUpdate = true;
  while (GetItemCount() < count) {
    if (InsertItem(GetItemCount(), nullptr) < 0) break;
  }
  bool deselected = false;
  while (GetItemCount() > count) deselected = RemoveItemUnnoticed(GetItemCount() - 1) || deselected;
  m_bulkUpdate = bulk;
  EndBulkUpdate();
  if (deselected) NotifySelectionChanged();
  // A count that was not reached comes back negated: 10 wanted and 7 reached gives -7.
  return GetItemCount() == count ? count : -GetItemCount();
}

PXRESULT LListBox::SetItemData(std::int32_t index, const ConstRCPtr<LTaggableObject>& data) {
  if (index < 0 || index >= GetItemCount()) return S_OK;
  // The old width has to be read before the data changes, since the stored width is dropped with
  // it.
  const std::int32_t before = m_bulkUpdate ? -1 : GetItemWidth(index);
  m_items[static_cast<std::size_t>(index)].data = data;
  m_textWidths[static_cast<std::size_t>(index)] = data != nullptr ? -1 : 0;
  if (m_bulkUpdate) return S_OK;
  RefreshItem(index);
  const std::int32_t width = GetItemWidth(index);
  // With a widest item of 80, going from 80 to 60 searches all items, from 80 to 90 sets 90 at
  // once, and another item going from 50 to 70 changes nothing.
  if (before == m_widestItemWidth && width < before) {
    // The widest item narrowed: another may be the widest now.
    UpdateWidestItem();
  } else if (width > m_widestItemWidth) {
    // (A widest item that grew or stayed needs no search of the others.)
    SetWidestItemWidth(width);
  }
  return S_OK;
}

PXRESULT LListBox::SetItem(std::int32_t index, const ConstRCPtr<LTaggableObject>& data, double value, bool alternate,
                           bool blank) {
  if (index < 0 || index >= GetItemCount()) return E_INVALIDARG;
  ListItem& item = m_items[static_cast<std::size_t>(index)];
  // The selected count follows the value, as every other writer keeps it.
  const bool was = item.value >= 0.5, is = value >= 0.5;
  if (was != is) m_selectedCount += is ? 1 : -1;
  // Replaces the whole record, flags included, unlike SetItemData, which leaves value, alternate
  // and blank as they were.
  item = ListItem{data, value, alternate, blank};
  m_textWidths[static_cast<std::size_t>(index)] = data != nullptr ? -1 : 0;
  RefreshItem(index);
  return S_OK;
}

bool LListBox::SetItemAlternate(std::int32_t index, bool alternate) {
  if (index < 0 || index >= GetItemCount()) return false;
  m_items[static_cast<std::size_t>(index)].alternate = alternate;
  RefreshItemControl(index);
  return true;
}

bool LListBox::SetItemBlank(std::int32_t index, bool blank) {
  if (index < 0 || index >= GetItemCount()) return false;
  m_items[static_cast<std::size_t>(index)].blank = blank;
  RefreshItemControl(index);
  return true;
}

bool LListBox::IsItemAlternate(std::int32_t index) const { return GetItemData(index).alternate; }

double LListBox::GetItemValue(std::int32_t index) const { return GetItemData(index).value; }

// ---- Widths and heights ----

bool LListBox::TemplateExpands() const {
  return m_templateDescriptor != nullptr && m_templateDescriptor->GetLayout() != nullptr &&
         m_templateDescriptor->GetLayout()->TextOverflowXType == kTextOverflowExpand;
}

bool LListBox::HasFixedWidth() const {
  // Also true without a template, as with the skin's own numbered rows.
  return m_templateDescriptor == nullptr || m_templateDescriptor->GetLayout() == nullptr ||
         m_templateDescriptor->GetLayout()->XSizeToControl == kSizeToSelf;
}

PXRESULT LListBox::UpdateClientExtent() {
  if (m_bulkUpdate) return S_OK;
  const bool fixed = HasFixedWidth();
  // The content has a width of its own only with fixed-width rows; otherwise 0 is given for that
  // axis and the height alone counts.
  const PXRESULT result = SetClientExtent({fixed ? static_cast<double>(m_widestItemWidth) : 0.0, static_cast<double>(GetContentHeight())});
  if (fixed) {
    // Every row gets the width of the widest item and is centred in the client area: the middle of
    // the row lies on the middle of the client. Rows added later get this at the next update of
    // the extent.
    LayoutPositionSpec position;
    position.Anchor = 0.5f;
    position.Kind = kPositionToClient;
    position.Rel = 0.5f;
    LayoutSizeSpec size;
    size.Kind = kSizeToSelf;
    size.Abs = m_widestItemWidth;
    for (std::int32_t k = 0; k < GetItemControlCount(); ++k) {
      if (LListBoxItem* row = GetItemControl(k)) RCPtr<LListBoxItem>(row)->SetAxisLayout(0, position, size);
    }
  }
  return result;
}

void LListBox::EndBulkUpdate() {
  // Callers set the flag back before calling. If it is still on, an outer batch is running and its
  // own end does all this once.
  if (m_bulkUpdate) return;
  UpdateClientExtent();
  UpdateWidestItem();
  if (m_dropDownMode) SetClientHeight(GetContentHeight());
  FillViewport();
  RefreshItemControlsFrom(m_topIndex);
}

void LListBox::SetWidestItemWidth(std::int32_t width) {
  if (m_bulkUpdate || width == m_widestItemWidth) return;
  // Has to be stored before the extent is updated, which reads it for the content and for the
  // rows.
  m_widestItemWidth = width;
  UpdateClientExtent();
  if (TemplateExpands()) SetClientWidth(GetScrollbarSize().x + width);
}

void LListBox::UpdateWidestItem() {
  if (m_bulkUpdate) return;
  std::int32_t widest = 0;
  // Goes through all items, but only those without a stored width are measured.
  for (std::int32_t i = 0; i < GetItemCount(); ++i) widest = std::max(widest, GetItemWidth(i));
  if (widest == m_widestItemWidth) return;
  m_widestItemWidth = widest;
  UpdateClientExtent();
  if (TemplateExpands()) SetClientWidth(GetScrollbarSize().x + widest);
}

void LListBox::OnScrollbarVisibilityChanged(std::int32_t axis) {
  // The vertical scroll bar takes its room from the width. Setting the width anew adds or gives
  // back that room, so that the widest text still fits.
  if (axis == 1 && TemplateExpands()) SetClientWidth(GetScrollbarSize().x + m_widestItemWidth);
}

PXRESULT LListBox::SetClientWidth(double width) {
  if (m_bulkUpdate || GetLayout() == nullptr) return S_OK;
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  GetLayout()->GetAxis(0, position, size);
  // The position read above is kept, while the size is built from nothing, so that no relative
  // part of the old one is added to the pixels.
  size = LayoutSizeSpec{};
  size.Kind = kSizeToSelf;
  // Turns a client width into an outer one by adding what lies around the client area: 120 wanted,
  // with an outer width of 130 and a client width of 124, gives 126.
  size.Abs = RoundToPixels(width + GetRect().width - GetClientRect(-1).width);
  return SetAxisLayout(0, position, size);
}

PXRESULT LListBox::SetClientHeight(double height) {
  if (m_bulkUpdate || GetLayout() == nullptr) return S_OK;
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  GetLayout()->GetAxis(1, position, size);
  // As in SetClientWidth: the position stays, the old size goes, and the borders are added to the
  // height.
  size = LayoutSizeSpec{};
  size.Kind = kSizeToSelf;
  size.Abs = RoundToPixels(height + GetRect().height - GetClientRect(-1).height);
  return SetAxisLayout(1, position, size);
}

void LListBox::FitHeightToItems() {
  if (GetLayout() == nullptr) return;
  // The part of the height that is not client area; rows are counted only in what remains.
  const double nonClient = std::trunc(GetRect().height - GetClientRect(-1).height);
  const double h = m_itemHeight;
  LayoutLimitSpec minimum, maximum;
  GetLayout()->GetAxisLimits(1, minimum, maximum);
  auto snapLimit = [&](double value) {
    // Cuts a limit down to whole rows, but not below one. With rows of 14 and borders of 4, a
    // limit of 100 becomes 6 x 14 + 4 = 88 and a limit of 10 becomes 18. A limit no larger than
    // the borders, such as 0 for none, is kept.
    return value > nonClient ? std::max(std::trunc((value - nonClient) / h) * h + nonClient, h + nonClient) : value;
  };
  minimum.Abs = snapLimit(minimum.Abs);
  maximum.Abs = snapLimit(maximum.Abs);
  if (minimum.Abs > 0 || maximum.Abs > 0) SetAxisSizeLimits(1, minimum, maximum);
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  GetLayout()->GetAxis(1, position, size);
  // A height without an absolute part is left alone.
  if (size.Abs > 0) {
    size.Abs = std::max(std::trunc(size.Abs / h) * h + nonClient, h + nonClient);
    SetAxisLayout(1, position, size);
  }
}

// ---- String tables and sorting ----

PXRESULT LListBox::LoadItemsFromStringTable(const RCPtr<LStringTable>& table) {
  // Tested before the old items go, so a null table leaves the list as it was.
  if (table == nullptr) return E_INVALIDARG;
  // One batch from the removal of the old items to the last text: the list
  // is laid out once, at its end.
  m_bulkUpdate = true;
  RemoveAllItems();
  LStringTable::EntryList entries;
  table->GetEntriesWithPrefix(kItemKeyPrefix, entries);
  std::vector<WString> texts;
  for (std::uint32_t i = 0; i < entries.GetCount(); ++i) {
    const auto& entry = entries.GetAt(i);
    // The number in the key is the item's index, so the order of the entries does not matter.
    // "ITEM.0" and "ITEM.2" give three items, the middle one with an empty text.
    const std::int32_t number = entry.first.Mid(kItemKeyPrefixLength).ToInt();
    // A number from the table is an index: none before the first item, and
    // no more items than a list is meant to be filled with from a table.
    if (number < 0 || number >= kMaxTableItems) continue;
    // Grows only as far as the highest number seen, which the test above keeps below
    // kMaxTableItems.
    if (static_cast<std::size_t>(number) >= texts.size()) texts.resize(static_cast<std::size_t>(number) + 1);
    texts[static_cast<std::size_t>(number)] = entry.second;
  }
  // This count change is itself a batch; it puts the flag back to on, so nothing is laid out
  // before the texts are in.
  SetItemCount(static_cast<std::int32_t>(texts.size()));
  for (std::size_t i = 0; i < texts.size() && i < m_items.size(); ++i) {
    SetItemData(static_cast<std::int32_t>(i), LWrapperStringable<>::CreateAsTaggable(texts[i]));
  }
  // The flag has to be off before EndBulkUpdate, which otherwise returns without doing anything.
  m_bulkUpdate = false;
  EndBulkUpdate();
  return S_OK;
}

namespace {

// An item's index before the sort with its key, so that the order is found without moving any
// record.
struct SortEntry {
  std::int32_t index;
  WString key;  // lower case
};

int CompareEntries(const void* a, const void* b) {
  const WString& x = static_cast<const SortEntry*>(a)->key;
  const WString& y = static_cast<const SortEntry*>(b)->key;
  // Built from "less than" alone. Equal keys give 0, and qsort sets no order among them, so texts
  // that differ only in case may come out either way round.
  return x < y ? -1 : (y < x ? 1 : 0);
}

}  // namespace

void LListBox::SortItems() {
  const std::int32_t count = GetItemCount();
  std::vector<SortEntry> entries(static_cast<std::size_t>(count));
  // The keys are made once for each item and not at each comparison.
  for (std::int32_t i = 0; i < count; ++i) entries[static_cast<std::size_t>(i)] = {i, GetItemText(i).ToLower()};
  if (count > 1) std::qsort(entries.data(), entries.size(), sizeof(SortEntry), &CompareEntries);
  // position[original] = where that item is now; at[position] = the original there.
  std::vector<std::int32_t> position(static_cast<std::size_t>(count)), at(static_cast<std::size_t>(count));
  std::vector<std::int32_t> sortedAt(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    position[static_cast<std::size_t>(i)] = at[static_cast<std::size_t>(i)] = i;
    // The reverse of the sorted list: for an original index, the place where the item ends up.
    sortedAt[static_cast<std::size_t>(entries[static_cast<std::size_t>(i)].index)] = i;
  }
  // Anchor and caret are moved to where their items go. For C, A, B an anchor on C goes from 0 to
  // 2.
  if (m_anchorIndex >= 0 && m_anchorIndex < count) m_anchorIndex = sortedAt[static_cast<std::size_t>(m_anchorIndex)];
  if (m_caretIndex >= 0 && m_caretIndex < count) m_caretIndex = sortedAt[static_cast<std::size_t>(m_caretIndex)];
  for (std::int32_t p = 0; p < count; ++p) {
    // Puts the right item at place p by a swap and notes where the displaced one went. For C, A, B
    // the sorted originals are 1, 2, 0: swapping 0 and 1 gives A, C, B, swapping 1 and 2 gives A,
    // B, C, and the last place is then right. Places before p are not touched again.
    const std::int32_t wanted = entries[static_cast<std::size_t>(p)].index;
    const std::int32_t from = position[static_cast<std::size_t>(wanted)];
    if (from == p) continue;
    const std::int32_t displaced = at[static_cast<std::size_t>(p)];
    SwapItems(p, from);
    at[static_cast<std::size_t>(p)] = wanted;
    at[static_cast<std::size_t>(from)] = displaced;
    position[static_cast<std::size_t>(wanted)] = p;
    position[static_cast<std::size_t>(displaced)] = from;
  }
  // The rows stay where they are and only take on the items that now belong to their slots.
  for (std::int32_t k = 0; k < GetItemControlCount(); ++k) RefreshItemControl(m_topIndex + k);
  if (m_caretIndex >= 0) EnsureVisible(m_caretIndex);
}

// ---- Notifications ----

PXRESULT LListBox::ReleaseCircularReferences() {
  // Without the template descriptor no further rows are made, even if a layout change still calls
  // FillViewport.
  m_templateDescriptor = nullptr;
  return LScrollView::ReleaseCircularReferences();
}

}  // namespace PX
