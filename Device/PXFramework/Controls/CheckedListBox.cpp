/*
 * Pairs each list box record with a check flag and an icon, and shows both in the rows' check box
 * children. The states sit in m_checks, which the insert, remove and swap overrides move in step
 * with the base records, and m_checkedCount follows the flags. State goes out through
 * RefreshItemControl, which binds a row to its item, and comes in through ReportCheckBox, which
 * finds the item behind a check box, stores the value, selects the item and notifies. The handler
 * must exist before the base list makes rows, since AddItemControl subscribes through it.
 */
#include "Controls/CheckedListBox.h"

#include <typeinfo>
#include <utility>

#include "ControlBase/ControlNotificationIds.h"
#include "ControlBase/Look.h"
#include "ControlBase/SkinDescriptors.h"
#include "Notification/NotificationParams.h"

namespace PX {

namespace {

constexpr char16_t kCheckBoxName[] = u"checkBox";
// The look whose bitmaps are the icons of a list with icons.
constexpr std::int32_t kIconLook = 3;

// GetItemIcon returns a reference, so its null answer needs an object that outlives the call.
const RCPtr<LBitmap>& NullBitmap() {
  static const RCPtr<LBitmap> none;
  return none;
}

// A missing docked part, visual part or bitmap is skipped, so m_icons never gains a null entry
// from here.
void AppendBitmap(const ConstRCPtr<LDockedPart>& docked, std::vector<RCPtr<LBitmap>>& out) {
  if (docked == nullptr) return;
  const RCPtr<LVisualPart> part = docked->GetVisualPart();
  if (part != nullptr && part->GetBitmap() != nullptr) out.push_back(part->GetBitmap());
}

}  // namespace

// ---- The row ----

LCheckedListBoxItem::~LCheckedListBoxItem() = default;

// The base's result is only checked by the caller: the handler, the hover subscription and the
// check box settings are made even when the base reports a failure.
PXRESULT LCheckedListBoxItem::Initialize() {
  const PXRESULT result = LListBoxItem::Initialize();
  CreateHandler();
  if (LButton* box = GetCheckBox()) {
    RCPtr<LButton> hold(box);
    m_handler->Subscribe(&LCheckedListBoxItem::OnCheckBoxHoverChange, RCPtr<LNotificationDistributor>(box),
                            kNidHoverConditionChange);
    box->SetNotFocusable(true);
    box->SetUsesParentToolTip(true);
  }
  return result;
}

PXRESULT LCheckedListBoxItem::OnCheckBoxHoverChange(const RCPtr<LNotificationDistributor>& source,
                                                    const RCPtr<LNotification>& notification) {
  (void)source;
  const auto* param = dynamic_cast<const LConditionsParam*>(notification->GetParameter().Get());
  if (param == nullptr) return 1;
  // Pointing at the check box keeps the row's hovered look.
  const bool entered =
      (param->conditions & kConditionHover) != 0 && (param->previous & kConditionHover) == 0;
  // True only when the hover bit is new. On leaving, the bit is in previous but no longer in
  // conditions, so the same line takes the override off again.
  SetHoverOverride(entered);
  return 1;
}

bool LCheckedListBoxItem::SelectRowLook(std::int32_t look, bool exclusive) {
  // A negative result ends here, so the check box is not given a look that the row itself did not
  // take.
  if (SetLookOpacity(look, 1.0f, exclusive) < 0) return false;
  if (mirrorLooks && IsCreated()) {
    if (LButton* box = GetCheckBox()) box->SelectLook(look, exclusive);
  }
  return true;
}

PXRESULT LCheckedListBoxItem::SelectCheckBoxLook(std::int32_t look, bool exclusive) {
  LButton* box = GetCheckBox();
  if (box == nullptr || !IsCreated()) return 1;
  return box->SelectLook(look, exclusive);
}

// Writes only the button. The item's record and the checked count stay as they are, so a lasting
// change of an item goes through LCheckedListBox::SetItemChecked.
void LCheckedListBoxItem::SetChecked(bool checked) {
  if (LButton* box = GetCheckBox()) box->SetValue(checked ? 1.0 : 0.0);
}

void LCheckedListBoxItem::SetCheckBoxVisible(bool visible) {
  if (LButton* box = GetCheckBox()) box->SetVisible(visible);
}

void LCheckedListBoxItem::SetCheckBoxIcon(const RCPtr<LBitmap>& bitmap) {
  LButton* box = GetCheckBox();
  if (box == nullptr) return;
  // Counts down on an unsigned index: the test comes before the decrement, so 3 looks give 2, 1, 0
  // and a check box without looks skips the loop.
  for (std::uint32_t look = box->GetLookCount(); look-- > 0;) {
    if (box->GetLook(static_cast<std::int32_t>(look)) == nullptr) continue;
    box->SetLookPartValue(bitmap, kResizeCenter, static_cast<std::int32_t>(look), false);
  }
}

LButton* LCheckedListBoxItem::GetCheckBox() const { return dynamic_cast<LButton*>(FindChild(kCheckBoxName)); }

// ---- The list ----

LCheckedListBox::~LCheckedListBox() = default;

PXRESULT LCheckedListBox::Initialize() {
  // The rows the list box makes while it initialises are wired here, so
  // the handler comes first.
  if (m_handler == nullptr) {
    CreateHandler();
  }
  const PXRESULT result = LListBox::Initialize();
  // Derived lists (menus) have looks of their own past the third.
  if (typeid(*this) == typeid(LCheckedListBox) && GetLookCount() > static_cast<std::uint32_t>(kIconLook) &&
      GetLook(kIconLook) != nullptr) {
    const ConstRCPtr<LLookDescriptor>& look = GetLook(kIconLook)->GetDescriptor();
    if (look != nullptr) {
      // The client part's bitmap comes first, then the other parts in their stored order. This
      // order decides which item gets which icon.
      AppendBitmap(look->GetClientPart(), m_icons);
      const auto& parts = look->GetNonClientParts();
      for (std::uint32_t i = 0; i < parts.GetCount(); ++i) AppendBitmap(parts.GetAt(i), m_icons);
    }
    // Reaches the rows that exist already; rows made later take the stored flag in AddItemControl.
    SetCheckBoxesPassThrough(true);
    // The rows made so far show the icons too.
    RefreshItemControlsFrom(GetTopIndex());
  }
  return result;
}

// ---- Records ----

void LCheckedListBox::InsertItemRecord(std::int32_t index) {
  LListBox::InsertItemRecord(index);
  // Inserting at the same index shifts the later states along with their records. The new state is
  // unchecked, so the count needs no change.
  m_checks.insert(m_checks.begin() + index, CheckState{});
}

void LCheckedListBox::RemoveItemRecord(std::int32_t index) {
  // The flag has to be read before the erase, or a removed checked item would stay in the count.
  if (m_checks[static_cast<std::size_t>(index)].checked) --m_checkedCount;
  m_checks.erase(m_checks.begin() + index);
  LListBox::RemoveItemRecord(index);
}

void LCheckedListBox::SwapItems(std::int32_t a, std::int32_t b) {
  LListBox::SwapItems(a, b);
  std::swap(m_checks[static_cast<std::size_t>(a)], m_checks[static_cast<std::size_t>(b)]);
}

std::int32_t LCheckedListBox::SetItemCount(std::int32_t count) {
  const std::int32_t result = LListBox::SetItemCount(count);
  // A fresh count over m_checks holds whatever records the base added or removed.
  UpdateCheckedCount();
  return result;
}

LCheckedListBox::ItemState LCheckedListBox::GetItemState(std::int32_t index) const {
  ItemState state;
  if (index < 0 || index >= GetItemCount()) return state;
  // Assigns only the ListItem part of the result through a base reference; the two fields below
  // come from m_checks.
  static_cast<ListItem&>(state) = GetItemData(index);
  state.checked = m_checks[static_cast<std::size_t>(index)].checked;
  state.icon = m_checks[static_cast<std::size_t>(index)].icon;
  return state;
}

bool LCheckedListBox::IsItemChecked(std::int32_t index) const {
  if (index < 0 || index >= GetItemCount()) return false;
  return m_checks[static_cast<std::size_t>(index)].checked;
}

void LCheckedListBox::SetItemChecked(std::int32_t index, bool checked) {
  if (index < 0 || index >= GetItemCount()) return;
  CheckState& state = m_checks[static_cast<std::size_t>(index)];
  // Without this return, checking an item twice would count it twice. The refresh below writes the
  // check box with its value change muted, so no notification comes of this call.
  if (state.checked == checked) return;
  state.checked = checked;
  m_checkedCount += checked ? 1 : -1;
  RefreshItemControl(index);
}

void LCheckedListBox::SetItemIcon(std::int32_t index, const RCPtr<LBitmap>& icon) {
  if (index < 0 || index >= GetItemCount()) return;
  m_checks[static_cast<std::size_t>(index)].icon = icon;
  RefreshItemControl(index);
}

const RCPtr<LBitmap>& LCheckedListBox::GetItemIcon(std::int32_t index) const {
  if (index < 0 || index >= GetItemCount()) return NullBitmap();
  if (m_icons.empty()) return m_checks[static_cast<std::size_t>(index)].icon;
  // Shared icons repeat along the list and hide the items' own: with 3 icons, item 5 shows icon 5
  // % 3 = 2.
  return m_icons[static_cast<std::size_t>(index) % m_icons.size()];
}

void LCheckedListBox::UpdateCheckedCount() {
  m_checkedCount = 0;
  for (const CheckState& state : m_checks) {
    if (state.checked) ++m_checkedCount;
  }
}

void LCheckedListBox::SetCheckBoxesPassThrough(bool passThrough) {
  m_checkBoxPassThrough = passThrough;
  for (std::int32_t k = 0; k < GetItemControlCount(); ++k) {
    LCheckedListBoxItem* row = GetItemControl(k);
    LButton* box = row != nullptr ? row->GetCheckBox() : nullptr;
    if (box != nullptr) box->passThrough = passThrough;
  }
}

LCheckedListBoxItem* LCheckedListBox::GetItemControl(std::int32_t slot) const {
  return dynamic_cast<LCheckedListBoxItem*>(LListBox::GetItemControl(slot));
}

// ---- Rows ----

LListBoxItem* LCheckedListBox::AddItemControl() {
  LListBoxItem* made = LListBox::AddItemControl();
  auto* row = dynamic_cast<LCheckedListBoxItem*>(made);
  if (row == nullptr) return made;
  row->mirrorLooks = mirrorLooks;
  LButton* box = row->GetCheckBox();
  if (box == nullptr || m_handler == nullptr) return made;
  box->passThrough = m_checkBoxPassThrough;
  box->autoValueSet = checkBoxAutoValue;
  const RCPtr<LNotificationDistributor> source(box);
  // Just one of the two callbacks is subscribed, so a click is not reported twice. The row
  // remembers which one, because ShowCheckBox must mute the value change only where it is heard.
  if (checkBoxAutoValue) {
    m_handler->Subscribe(&LCheckedListBox::OnItemCheckValueChange, source, kNidValueChange);
    row->m_checkCallback = LCheckedListBoxItem::CheckCallback::kValueChange;
  } else {
    m_handler->Subscribe(&LCheckedListBox::OnItemCheckBoxClicked, source, kNidLeftClick);
    row->m_checkCallback = LCheckedListBoxItem::CheckCallback::kClick;
  }
  return made;
}

void LCheckedListBox::ShowCheckBox(LCheckedListBoxItem& row, double value, const RCPtr<LBitmap>& icon, bool visible) {
  LButton* box = row.GetCheckBox();
  if (box == nullptr) return;
  RCPtr<LButton> hold(box);
  if (row.m_checkCallback == LCheckedListBoxItem::CheckCallback::kValueChange && m_handler != nullptr) {
    // Binding a row is no check change.
    CAutoNotificationDisabler<LCheckedListBox> quiet(m_handler, RCPtr<LNotificationDistributor>(box),
                                                     kNidValueChange);
    box->SetValue(value);
  } else {
    box->SetValue(value);
  }
  row.SetCheckBoxIcon(icon);
  box->SetVisible(visible);
}

PXRESULT LCheckedListBox::RefreshItemControl(std::int32_t index) {
  LCheckedListBoxItem* row = GetItemControl(GetItemControlSlot(index));
  if (row == nullptr) return LListBox::RefreshItemControl(index);
  RCPtr<LCheckedListBoxItem> hold(row);
  // The base fills the row first, then the check box follows. An index past the last item can
  // still have a row, whose check box is cleared and hidden so that it keeps nothing from an
  // earlier item.
  const PXRESULT result = LListBox::RefreshItemControl(index);
  if (index < 0 || index >= GetItemCount()) {
    ShowCheckBox(*row, 0.0, NullBitmap(), false);
  } else {
    ShowCheckBox(*row, m_checks[static_cast<std::size_t>(index)].checked ? 1.0 : 0.0, GetItemIcon(index), true);
  }
  return result;
}

// ---- Check box input ----

PXRESULT LCheckedListBox::OnItemCheckValueChange(const RCPtr<LNotificationDistributor>& source,
                                                 const RCPtr<LNotification>& notification) {
  (void)notification;
  return ReportCheckBox(source, true);
}

PXRESULT LCheckedListBox::OnItemCheckBoxClicked(const RCPtr<LNotificationDistributor>& source,
                                                const RCPtr<LNotification>& notification) {
  (void)notification;
  return ReportCheckBox(source, false);
}

PXRESULT LCheckedListBox::ReportCheckBox(const RCPtr<LNotificationDistributor>& source, bool autoValue) {
  RCPtr<LControl> box(dynamic_cast<LControl*>(source.Get()));
  if (box == nullptr) return 1;
  // Rows are reused for different items, so the item is worked out from the check box's parent at
  // the time of the event.
  const std::int32_t index = IndexOfItemControl(box->GetParent());
  // A row past the last item shows no check box; its state belongs to nobody.
  if (index < 0 || index >= GetItemCount()) return 1;
  RCPtr<LCheckedListBox> hold(this);
  const double value = box->GetValue();
  CheckState& state = m_checks[static_cast<std::size_t>(index)];
  const bool checked = value >= 0.5;
  // The count follows the records, whoever changed the check box.
  if (checked != state.checked) m_checkedCount += checked ? 1 : -1;
  state.checked = checked;
  // Record and count are already up to date here, so listeners to the selection or to the
  // notification below read the new state. The reference into m_checks is not used past this
  // point, as a listener may change the items.
  SelectItems(index, index, !IsMultiSelect());
  Notify(LNotification::Create(autoValue ? kNidItemCheckChange : kNidItemCheckboxClicked,
                               RCPtr<LRefCountedObject>(new LIndexedDataWithValueParam(nullptr, index, value))));
  return 1;
}

}  // namespace PX
