/*
 * Ties a text, an optional text box child and a drop-down list into one control with a single
 * selected index. SetSelectedIndex is where they meet: activating a list item, setting a text and
 * validating the text box all end there, and it updates the list, the shown text and
 * m_selectedIndex before it notifies. ShowDropDown places the list above or below the combo box,
 * and the list's visibility is itself the open state, from which the look is derived. Initialize
 * must find the list first; methods that can run without it check for null.
 */
#include "Controls/ComboBox.h"

#include <algorithm>
#include <cmath>

#include "Application/RootWindow.h"
#include "ControlBase/ControlNotificationIds.h"
#include "ObjectBase/WrapperStringable.h"

namespace PX {

namespace {

// OnKey and RouteUnhandledKey compare these with the whole first key word, so a word that differs
// in any bit does not match.
constexpr std::uint32_t kComboKeyDown = 0x20280000;
constexpr std::uint32_t kComboKeyReturn = 0x200D0000;
constexpr std::uint32_t kKeyEscape = 0x201B0000;

constexpr std::int32_t kLookDisabled = 6;
constexpr std::int32_t kLookOpen = 4;
constexpr std::int32_t kLookOpenHovered = 5;

}  // namespace

LComboBox::~LComboBox() = default;

// ---- Creation ----

PXRESULT LComboBox::ApplyCreateParams() {
  const PXRESULT result = LDropDownControl::ApplyCreateParams();
  // Without the parameter the first item is chosen. A negative value leaves the combo box without
  // an initial selection, since Initialize skips it.
  m_initialSelectedIndex = 0;
  const RCPtr<LControlDescriptor>& descriptor = GetDescriptor();
  WString value;
  if (descriptor != nullptr && descriptor->GetCreateParams() != nullptr &&
      descriptor->GetCreateParams()->GetString(u"INITIAL_SELECTED_INDEX", value)) {
    m_initialSelectedIndex = value.ToInt();
  }
  return result;
}

PXRESULT LComboBox::Initialize() {
  if (LDropDownControl::Initialize() < 0) return E_FAIL;
  m_listBox = RCPtr<LListBox>(dynamic_cast<LListBox*>(FindChild(u"listBox")));
  if (m_listBox == nullptr) return E_FAIL;
  CreateHandler();
  const RCPtr<LNotificationDistributor> list(m_listBox.Get());
  // Subscribed before the list is hidden below, so the look follows the list's visibility from the
  // start.
  m_handler->Subscribe(&LComboBox::OnListVisibilityChange, list, kNidVisibilityConditionChange);
  m_handler->Subscribe(&LComboBox::OnListItemActivated, list, kNidItemActivated);
  if (LControl* textBox = GetTextBox(); dynamic_cast<LTextBox*>(textBox) != nullptr) SubscribeTextBox(*textBox);
  m_listBox->SetDropDownMode(true);
  m_listBox->SetVisible(false);
  RCPtr<LStringTable> table;
  GetStringTable(table);
  if (table != nullptr) {
    m_listBox->LoadItemsFromStringTable(table);
    const std::int32_t initial = m_initialSelectedIndex;
    if (initial >= 0 && initial < m_listBox->GetItemCount() && m_listBox->SelectItems(initial, -1, true) >= 0) {
      // The base's SetText is called on purpose: the combo box's own would look the text up again
      // and could land on another item with the same text. Setting m_selectedIndex directly also
      // means that no selection change is reported for the initial item.
      LControl::SetText(m_listBox->GetItemText(initial));
      m_selectedIndex = initial;
    }
  }
  return S_OK;
}

void LComboBox::SubscribeTextBox(LControl& textBox) {
  const RCPtr<LNotificationDistributor> source(&textBox);
  m_handler->Subscribe(&LComboBox::OnTextBoxForward, source, kNidTextBoxValidating);
  m_handler->Subscribe(&LComboBox::OnTextBoxValidated, source, kNidTextBoxValidated);
  m_handler->Subscribe(&LComboBox::OnTextBoxForward, source, kNidTextBoxTextChange);
  m_handler->Subscribe(&LComboBox::OnTextBoxFocus, source, kNidHasFocusConditionChange);
}

PXRESULT LComboBox::OnLayout() {
  if (m_listBox == nullptr) return E_FAIL;
  RCPtr<LListBox> list(m_listBox);
  // A layout pass closes an open list; its limits are then worked out from the combo box's new
  // size.
  list->SetVisible(false);
  const RCPtr<LControlDescriptor>& skin = list->GetDescriptor();
  const LLayoutDescriptor* declared = skin != nullptr ? skin->GetLayout().Get() : nullptr;
  if (declared == nullptr || list->GetLayout() == nullptr) return S_OK;
  LayoutLimitSpec minimum, maximum;
  if (declared->XMinSizeAbs == 0 || declared->XMaxSizeAbs == 0) {
    list->GetLayout()->GetAxisLimits(0, minimum, maximum);
    // A zero in the skin stands for "not declared", so the list becomes at least as wide as the
    // combo box, in whole units: a width of 120.7 gives 120. A declared minimum is left alone.
    if (declared->XMinSizeAbs == 0) minimum.Abs = std::trunc(GetRect().width);
    list->SetAxisSizeLimits(0, minimum, maximum);
  }
  if (declared->YMinSizeAbs == 0 || declared->YMaxSizeAbs == 0) {
    list->GetLayout()->GetAxisLimits(1, minimum, maximum);
    if (declared->YMinSizeAbs == 0) {
      // Without a declared minimum height, one item stays visible. The relative share is cleared
      // so that only this absolute value counts.
      minimum.Abs = list->GetItemHeight();
      minimum.Rel = 0;
    }
    list->SetAxisSizeLimits(1, minimum, maximum);
  }
  if (list->GetLayout()->YMaxSizeAbs > 0) list->FitHeightToItems();
  return S_OK;
}

// ---- Items and selection ----

void LComboBox::ShowText(const WString& text) {
  ApplyText(text, true);
  if (LControl* textBox = GetTextBox()) RCPtr<LControl>(textBox)->SetText(text);
}

// Makes the list, the text and the index agree. A negative index clears the selection but leaves
// the shown text, which lets SetText keep a text that matches no item. Returns the index in force
// at the end, or -1.
std::int32_t LComboBox::SetSelectedIndex(std::int32_t index) {
  RCPtr<LComboBox> self(this);
  if (m_listBox == nullptr) return m_selectedIndex = -1;
  if (index < 0) {
    m_selectedIndex = -1;
    m_listBox->ClearSelection();
    return -1;
  }
  const std::int32_t selected = m_listBox->SelectItems(index, index, true);
  if (selected < 0) return m_selectedIndex = -1;
  const bool changed = selected != m_selectedIndex;
  m_selectedIndex = selected;
  // The text is written even when the index is unchanged, because it may have been edited since.
  // Only a real change is notified, and only after the index is stored, so that listeners can read
  // it.
  ShowText(m_listBox->GetItemText(selected));
  if (changed) Notify(LNotification::Create(kNidSelectionChange));
  // Reads the member, not the local: a listener may have selected something else meanwhile.
  return m_selectedIndex;
}

PXRESULT LComboBox::SetItemCount(std::int32_t count) {
  if (m_listBox == nullptr) return E_FAIL;
  RCPtr<LComboBox> self(this);
  const PXRESULT result = m_listBox->SetItemCount(count);
  // With item 3 selected, a count of 3 leaves only 0 to 2, so the selection is dropped.
  if (m_selectedIndex >= count) SetSelectedIndex(-1);
  // Opening again recomputes side and height for the new number of items.
  if (IsDropDownOpen()) ShowDropDown(true);
  return result;
}

PXRESULT LComboBox::SetItemData(std::int32_t index, const ConstRCPtr<LTaggableObject>& data) {
  if (m_listBox == nullptr || index < 0 || index >= m_listBox->GetItemCount() || data == nullptr) {
    return E_INVALIDARG;
  }
  const PXRESULT result = m_listBox->SetItemData(index, data);
  // The selected item keeps its place: its new text is shown as it is,
  // not looked up (another item may carry the same text).
  if (index == m_selectedIndex) ShowText(data->ToString());
  return result;
}

std::int32_t LComboBox::InsertItem(std::int32_t index, const ConstRCPtr<LTaggableObject>& data) {
  if (data == nullptr) return E_INVALIDARG;
  if (m_listBox == nullptr) return E_FAIL;
  RCPtr<LComboBox> self(this);
  const std::int32_t inserted = m_listBox->InsertItem(index, data);
  if (inserted < 0) return inserted;
  // Keeps the same item selected when its position moves: with 2 selected, an insertion at 1 or 2
  // makes it 3, one at 3 changes nothing. With nothing selected, a new item that carries the shown
  // text becomes the selection.
  if (m_selectedIndex >= 0 && inserted <= m_selectedIndex) {
    ++m_selectedIndex;
  } else if (m_selectedIndex < 0 && data->ToString() == GetText()) {
    SetSelectedIndex(inserted);
  }
  return inserted;
}

std::int32_t LComboBox::AddItem(const WString& text) {
  return InsertItem(GetItemCount(), LWrapperStringable<>::CreateAsTaggable(text));
}

const ListItem& LComboBox::GetItemData(std::int32_t index) const {
  // Static, so the returned reference stays valid without a list.
  static const ListItem empty;
  return m_listBox != nullptr ? m_listBox->GetItemData(index) : empty;
}

PXRESULT LComboBox::SetText(const WString& text) {
  RCPtr<LComboBox> self(this);
  if (!ApplyText(text, true)) return 1;
  // A text found in no item gives a negative index, which clears the selection and keeps the text
  // just applied.
  SetSelectedIndex(m_listBox != nullptr ? m_listBox->FindItem(text, false) : -1);
  return S_OK;
}

// ---- Looks ----

std::int32_t LComboBox::GetStateLookIndex() const {
  const std::uint32_t conditions = GetConditions();
  const bool hovered = (conditions & kConditionHover) != 0;
  // Focus in a child, such as the text box, counts as focus of the combo box.
  const bool focused = (conditions & (kConditionHasFocus | kConditionContainsFocus)) != 0;
  std::int32_t look = 0;
  if (!IsEnabled(true)) {
    look = kLookDisabled;
  } else if (IsDropDownOpen()) {
    look = hovered ? kLookOpenHovered : kLookOpen;
  } else {
    // Hover and focus add up as bits: neither gives 0, focus 1, hover 2, both 3.
    look = (hovered ? 2 : 0) + (focused ? 1 : 0);
  }
  return look;
}

PXRESULT LComboBox::UpdateLook() {
  SelectLook(GetStateLookIndex(), true);
  return S_OK;
}

void LComboBox::OnConditionsChanged(std::uint32_t previous) {
  RCPtr<LComboBox> self(this);
  const std::uint32_t now = GetConditionsParam()->conditions;
  // The press point is taken before the press opens the list, which starts
  // its capture there.
  if ((now & kConditionLeftPressed) != 0 && (previous & kConditionLeftPressed) == 0) {
    // Stored relative to the combo box's own corner: a press at 110, 58 on a box at 100, 50
    // becomes 10, 8. ShowDropDown later maps this point into the list.
    m_pressPoint = {GetPressPoint().x - GetRect().x, GetPressPoint().y - GetRect().y};
  }
  LDropDownControl::OnConditionsChanged(previous);
  UpdateLook();
}

void LComboBox::GetToolTipText(WString& out) const {
  if (IsTextClippedIn(*this)) {
    out = GetText();
    return;
  }
  LDropDownControl::GetToolTipText(out);
}

// ---- The list ----

bool LComboBox::IsDropDownOpen() const { return m_listBox != nullptr && m_listBox->IsVisible(false); }

// Opening notifies first, so that the owner can still fill the list, then measures the room, sets
// limits and position, preselects an item and only then shows the list. Calling it while open
// repeats the placement.
PXRESULT LComboBox::ShowDropDown(bool open) {
  if (m_listBox == nullptr) return E_FAIL;
  RCPtr<LComboBox> self(this);
  RCPtr<LListBox> list(m_listBox);
  if (!open) {
    list->SetVisible(false);
    return S_OK;
  }
  LRootWindow* root = GetRootWindow();
  if (GetParent() != nullptr) {
    Notify(LNotification::Create(kNidDropdownOpening));
    const double top = GetRootPosition().y;
    const double height = GetRect().height;
    const double rootHeight = root != nullptr ? root->GetClientSize().y : 0;
    const double below = rootHeight - (top + height) - kWindowMargin;
    const double above = top - kWindowMargin;
    const std::uint32_t content =
        static_cast<std::uint32_t>(list->GetItemCount()) * static_cast<std::uint32_t>(list->GetItemHeight());
    const RCPtr<LControlDescriptor>& skin = list->GetDescriptor();
    const double skinMaximum = skin != nullptr && skin->GetLayout() != nullptr ? skin->GetLayout()->YMaxSizeAbs : 0;
    LayoutLimitSpec minimum, maximum;
    list->GetLayout()->GetAxisLimits(1, minimum, maximum);
    const double currentMaximum = maximum.Abs;

    bool downwards;
    // When the skin's full maximum fits on either side, below wins if it fits there. Otherwise the
    // content decides: below if all items fit or if there is at least as much room as above.
    if (currentMaximum != 0 && skinMaximum > 0 && (below >= skinMaximum || above >= skinMaximum)) {
      downwards = below >= skinMaximum;
    } else {
      downwards = below >= content || below >= above;
    }
    // A window too small for the combo box leaves no room, not a negative one.
    const double available = std::max(0.0, downwards ? below : above);
    // Example without a skin maximum, 100 below and 300 above: 10 items of 20 need 200, so the
    // list opens upwards, the limit stays 0 and the height is 200. With 20 items, 400 exceeds 300,
    // and both limit and height become 300.
    double limit = 0;
    if (skinMaximum > 0) {
      limit = std::min(available, skinMaximum);
    } else if (content > available) {
      limit = available;
    }
    maximum.Abs = limit;
    list->SetAxisSizeLimits(1, minimum, maximum);
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    list->GetLayout()->GetAxis(1, position, size);
    position = LayoutPositionSpec{};
    // Downwards joins the list's start to the parent's end, upwards the list's end to the parent's
    // start.
    position.Anchor = downwards ? 0.0f : 1.0f;
    position.Kind = kPositionToParent;
    position.Rel = downwards ? 1.0f : 0.0f;
    size.Abs = std::min(static_cast<double>(content), available);
    list->SetAxisLayout(1, position, size);
    list->FitHeightToItems();

    // The item of the shown text (the first of several), else the first.
    std::int32_t match = -1;
    const WString text = GetText();
    // Running backwards and overwriting leaves the lowest match: for A, B, B and the text B, match
    // is 2 and then 1.
    for (std::int32_t i = list->GetItemCount(); i-- > 0;) {
      if (list->GetItemText(i) == text) match = i;
    }
    if (match < 0 && list->GetItemCount() > 0) match = 0;
    if (match >= 0) {
      // Selects in the list only. m_selectedIndex stays and nothing is notified until an item is
      // activated.
      list->SelectItems(match, -1, true);
      list->EnsureVisible(match);
    }
  }
  list->SetVisible(true);
  // With the left button still down from the opening press, the list takes over the mouse, so the
  // same drag can go on inside it.
  if (list->IsDropDownMode() && (GetPressedButtons() & kMouseButtonLeft) != 0) {
    const PointT<double> at = list->MapPointFrom(*this, m_pressPoint);
    list->BeginMouseCapture(kMouseButtonLeft,
                            {static_cast<LONG>(std::lround(at.x)), static_cast<LONG>(std::lround(at.y))});
  }
  list->MoveFocus(1);
  return S_OK;
}

PXRESULT LComboBox::OnListVisibilityChange(const RCPtr<LNotificationDistributor>& source,
                                           const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  UpdateLook();
  return 0;
}

PXRESULT LComboBox::OnListItemActivated(const RCPtr<LNotificationDistributor>& source,
                                        const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  // The list's caret marks the activated item; SetSelectedIndex then brings text and index into
  // line.
  if (m_listBox != nullptr) SetSelectedIndex(m_listBox->GetCaretIndex());
  return 1;
}

// ---- Keys ----

PXRESULT LComboBox::OnKey(const RCPtr<LKeyParam>& param) {
  if (param == nullptr) return 1;
  RCPtr<LComboBox> self(this);
  const std::uint32_t code = param->key[0];
  if (!IsDropDownOpen()) {
    if (code == kComboKeyDown || code == kComboKeyReturn) {
      ShowDropDown(true);
      return S_OK;
    }
    return 1;
  }
  if (code == kKeyEscape) {
    m_listBox->SetVisible(false);
    return S_OK;
  }
  return 1;
}

void LComboBox::RouteUnhandledKey(const RCPtr<LKeyParam>& key) {
  if (key != nullptr && key->key[0] == kKeyEscape && m_listBox != nullptr) {
    RCPtr<LComboBox> self(this);
    m_listBox->SetVisible(false);
  }
}

// ---- The text box ----

bool LComboBox::ReadValidatedText(const RCPtr<LRefCountedObject>& payload, WString& text) const {
  const auto* params = dynamic_cast<const LTextValidationParams*>(payload.Get());
  if (params == nullptr) return false;
  text = params->text;
  return true;
}

PXRESULT LComboBox::OnTextBoxForward(const RCPtr<LNotificationDistributor>& source,
                                     const RCPtr<LNotification>& notification) {
  (void)source;
  if (notification != nullptr) {
    // Sends a new notification with the same identifier and payload, so the owner hears it from
    // the combo box and need not know the text box.
    Notify(LNotification::Create(notification->GetID(), notification->GetParameter()));
  }
  return 0;
}

PXRESULT LComboBox::OnTextBoxValidated(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  if (notification == nullptr) return 0;
  RCPtr<LComboBox> self(this);
  WString text;
  if (m_listBox != nullptr && ReadValidatedText(notification->GetParameter(), text)) {
    // The selection is settled before the notification is passed on, so the owner finds the
    // matching index in place. A negative result clears the selection.
    SetSelectedIndex(m_listBox->FindAndSelectItem(text, -1, false));
  }
  return OnTextBoxForward(source, notification);
}

PXRESULT LComboBox::OnTextBoxFocus(const RCPtr<LNotificationDistributor>& source,
                                   const RCPtr<LNotification>& notification) {
  (void)notification;
  const LControl* textBox = dynamic_cast<const LControl*>(source.Get());
  if (textBox == nullptr || m_listBox == nullptr) return 0;
  const LConditionsParam& conditions = *textBox->GetConditionsParam();
  // Only gaining the focus closes the list; other notifications, such as losing it, leave the list
  // as it is.
  if ((conditions.conditions & kConditionHasFocus) != 0 && (conditions.previous & kConditionHasFocus) == 0) {
    m_listBox->SetVisible(false);
  }
  return 0;
}

// ---- Notifications ----

PXRESULT LComboBox::ReleaseCircularReferences() {
  // From here on the combo box acts as one without a list: IsDropDownOpen is false and
  // SetSelectedIndex gives -1.
  m_listBox = nullptr;
  return LDropDownControl::ReleaseCircularReferences();
}

}  // namespace PX
