/*
 * Couples a combo box to a checked list box in its drop-down and to an optional check box in its
 * closed part. The list box owns the checked states; this class copies the selected item's state
 * and icon into the check box and picks its own look by whether anything is checked. Changes in
 * the list arrive through OnItemCheckChange(), which updates both and sends the notification on.
 * The list box pointer is null before Initialize() and after ReleaseCircularReferences(), so the
 * methods that use it in between test it.
 */
#include "Controls/CheckedComboBox.h"

#include "Notification/NotificationParams.h"

namespace PX {

namespace {

// Looks while at least one item is checked follow the plain ones.
constexpr std::int32_t kCheckedLookOffset = 7;

}  // namespace

LCheckedComboBox::~LCheckedComboBox() = default;

PXRESULT LCheckedComboBox::Initialize() {
  // Looked up before the base initializes, so overrides reached from there already see the list. A
  // child that is missing or of another class leaves null and makes the result E_FAIL.
  m_checkedListBox = RCPtr<LCheckedListBox>(dynamic_cast<LCheckedListBox*>(FindChild(u"listBox")));
  if (LComboBox::Initialize() < 0 || m_checkedListBox == nullptr) return E_FAIL;
  if (LButton* box = GetCheckBox()) box->SetUsesParentToolTip(true);
  m_checkedListBox->SetDropDownMode(true);
  // Icon mode is decided once here, from the icons the list box has at this moment.
  if (!m_checkedListBox->GetIcons().empty()) SetIconMode(true);
  CreateHandler();
  // Listens to the list box only, so the notification of the same id that this control sends
  // itself does not come back here.
  m_handler->Subscribe(&LCheckedComboBox::OnItemCheckChange,
                              RCPtr<LNotificationDistributor>(m_checkedListBox.Get()), kNidItemCheckChange);
  return S_OK;
}

PXRESULT LCheckedComboBox::OnLayout() {
  const std::int32_t selected = GetSelectedIndex();
  // A negative index, meaning no selection, passes a null icon, which removes the one shown
  // before.
  ShowIcon(m_checkedListBox != nullptr && selected >= 0 ? m_checkedListBox->GetItemIcon(selected)
                                                         : RCPtr<LBitmap>());
  return LComboBox::OnLayout();
}

LButton* LCheckedComboBox::GetCheckBox() const { return dynamic_cast<LButton*>(FindChild(u"checkBox")); }

void LCheckedComboBox::SetIconMode(bool iconMode) {
  m_iconMode = iconMode;
  // Pass-through takes the check box out of hit testing and stops it from choosing its own looks.
  if (LButton* box = GetCheckBox()) box->passThrough = iconMode;
}

void LCheckedComboBox::ShowIcon(const RCPtr<LBitmap>& icon) {
  LButton* box = GetCheckBox();
  if (box == nullptr) return;
  // The icon goes into every look that exists, so it stays whichever one is selected later. The
  // unsigned index counts down with the test before the decrement, so it does not wrap inside the
  // loop.
  for (std::uint32_t look = box->GetLookCount(); look-- > 0;) {
    if (box->GetLook(static_cast<std::int32_t>(look)) == nullptr) continue;
    box->SetLookPartValue(icon, kResizeCenter, static_cast<std::int32_t>(look), false);
  }
}

std::int32_t LCheckedComboBox::SetSelectedIndex(std::int32_t index) {
  RCPtr<LCheckedComboBox> self(this);
  if (LButton* box = GetCheckBox()) {
    // SetValue() may run handlers that remove the check box; the reference keeps it alive for the
    // rest of the block.
    RCPtr<LButton> hold(box);
    RCPtr<LBitmap> icon;
    // An index outside the list clears the icon but leaves the check box's value as it was; the
    // base still receives the index.
    if (m_checkedListBox != nullptr && index >= 0 && index < m_checkedListBox->GetItemCount()) {
      box->SetValue(m_checkedListBox->IsItemChecked(index) ? 1.0 : 0.0);
      icon = m_checkedListBox->GetItemIcon(index);
    }
    ShowIcon(icon);
  }
  return LComboBox::SetSelectedIndex(index);
}

PXRESULT LCheckedComboBox::SetItemCount(std::int32_t count) {
  RCPtr<LCheckedComboBox> self(this);
  const PXRESULT result = LComboBox::SetItemCount(count);
  // The number of checked items may differ along with the items, so the look is chosen again once
  // the base has the new count.
  UpdateLook();
  return result;
}

PXRESULT LCheckedComboBox::UpdateLook() {
  std::int32_t look = GetStateLookIndex();
  // Example: state look 2 becomes 9 as soon as one item is checked. A look list for this control
  // therefore needs a second set of looks starting at 7.
  if (m_checkedListBox != nullptr && m_checkedListBox->GetCheckedCount() > 0) look += kCheckedLookOffset;
  SelectLook(look, true);
  return S_OK;
}

PXRESULT LCheckedComboBox::OnItemCheckChange(const RCPtr<LNotificationDistributor>& source,
                                             const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LCheckedComboBox> self(this);
  if (m_checkedListBox != nullptr) {
    const std::int32_t checked = m_checkedListBox->GetCheckedCount();
    // With one item changing at a time, the step between none and some checked ends at 0 or 1;
    // larger counts cannot change the look.
    if (checked == 0 || checked == 1) UpdateLook();
  }
  // The check box shows the selected item's state, also when it changes in
  // the list.
  const auto* param = dynamic_cast<const LIndexedDataWithValueParam*>(notification->GetParameter().Get());
  // Changes to items other than the selected one, or without an indexed value, leave the check box
  // alone.
  if (param != nullptr && param->index == GetSelectedIndex()) {
    if (LButton* box = GetCheckBox()) RCPtr<LButton>(box)->SetValue(param->value >= 0.5 ? 1.0 : 0.0);
  }
  // Passed on with the same parameter, so listeners of the combo box need not know the list box
  // inside it.
  Notify(LNotification::Create(kNidItemCheckChange, notification->GetParameter()));
  return 1;
}

PXRESULT LCheckedComboBox::ReleaseCircularReferences() {
  // Dropped before the base lets go of its own references; the overrides cope with null from here
  // on.
  m_checkedListBox = nullptr;
  return LComboBox::ReleaseCircularReferences();
}

}  // namespace PX
