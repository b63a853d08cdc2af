/*
 * Keeps a control's value, its text and a slider in a drop-down panel in step, and places that
 * panel when it opens. A value set on the control goes to the slider first and then to the base; a
 * change made on the slider comes back by notification and goes straight to the base. Initialize
 * finds and hides the panel, and the other methods cope with a missing panel or slider.
 */
#include "Controls/ComboSlider.h"

#include <algorithm>

#include "Controls/StandardControlIds.h"

namespace PX {

PXRESULT LComboSlider::ReleaseCircularReferences() {
  // From here on GetSlider gives null, IsDropDownOpen false and ShowDropDown E_FAIL.
  m_dropDownPanel = nullptr;
  return LDropDownControl::ReleaseCircularReferences();
}

LControl* LComboSlider::GetSlider() const {
  return m_dropDownPanel != nullptr ? m_dropDownPanel->FindChild(u"slider") : nullptr;
}

double LComboSlider::SetValue(double position) {
  RCPtr<LControl> self(this);
  if (LControl* slider = GetSlider()) RCPtr<LControl>(slider)->SetValue(position);
  return LControl::SetValue(position);
}

void LComboSlider::OnValueChanged() {
  if (LControl* slider = GetSlider()) RCPtr<LControl>(slider)->SetValue(GetValue());
  SetText(WString::DoubleToString(NormalizedToValue(GetValue()), 0));
}

PXRESULT LComboSlider::Initialize() {
  if (LDropDownControl::Initialize() < 0) return E_FAIL;
  m_dropDownPanel = RCPtr<LControl>(FindChild(u"dropDownPanel"));
  if (m_dropDownPanel != nullptr) {
    m_dropDownPanel->SetVisible(false);
    CreateHandler();
    // The slider is looked up inside the panel, so this works only once m_dropDownPanel is set.
    if (LControl* slider = GetSlider()) {
      m_handler->Subscribe(&LComboSlider::OnSliderValueChange, RCPtr<LNotificationDistributor>(slider),
                                 kNidValueChange);
    }
  }
  return S_OK;
}

PXRESULT LComboSlider::OnSliderValueChange(const RCPtr<LNotificationDistributor>& source,
                                           const RCPtr<LNotification>& notification) {
  (void)notification;
  RCPtr<LControl> slider(source);
  // Names the base version on purpose: this class's SetValue would first write the value back to
  // the slider it came from.
  if (slider != nullptr) LControl::SetValue(slider->GetValue());
  return 1;
}

bool LComboSlider::IsDropDownOpen() const { return m_dropDownPanel != nullptr && m_dropDownPanel->IsVisible(false); }

PXRESULT LComboSlider::ShowDropDown(bool open) {
  if (m_dropDownPanel == nullptr) return E_FAIL;
  RCPtr<LControl> self(this);
  RCPtr<LControl> panel = m_dropDownPanel;
  const LControl* top = GetTopLevelControl();
  if (open && top != nullptr && panel->GetLayout() != nullptr) {
    const LLayoutDescriptor* skin = panel->GetDescriptor() != nullptr ? panel->GetDescriptor()->GetLayout().Get() : nullptr;
    // The skin's x is preferred to the layout's, since an earlier opening may have left a shifted
    // x in the layout.
    const double preferred = skin != nullptr ? skin->XPositionAbs : panel->GetLayout()->XPositionAbs;
    double x = preferred;
    const double width = panel->GetRect().width;
    const double atTop = top->MapPointFrom(*this, {preferred, 0}).x;
    // For a top-level control 800 wide, a panel 200 wide and atTop 700, the end would be 900, so
    // fitted is 600 and the panel moves 100 to the left.
    if (atTop + width > top->GetRect().width) {
      // Moved left to end at the top-level control's edge, never past its start.
      const double fitted = std::max(0.0, top->GetRect().width - width);
      x = MapPointFrom(*top, {fitted, 0}).x;
    }
    LayoutPositionSpec position;
    LayoutSizeSpec size;
    panel->GetLayout()->GetAxis(0, position, size);
    if (position.Abs != x) {
      position.Abs = x;
      panel->SetAxisLayout(0, position, size);
    }
  }
  panel->SetVisible(open);
  return S_OK;
}

void LComboSlider::OnConditionsChanged(std::uint32_t previous) {
  // The base goes first because it may open the panel on a left press, and the look chosen below
  // depends on whether it is open.
  LDropDownControl::OnConditionsChanged(previous);
  const std::uint32_t c = GetConditions();
  const bool hover = (c & kConditionHoverShown) != 0;
  std::int32_t look;
  if ((c & kConditionEnabled) == 0) {
    look = 6;
  } else if (IsDropDownOpen()) {
    look = hover ? 5 : 4;
  } else {
    // Hover adds 2 and focus adds 1, so a closed control with both shows look 3.
    look = (hover ? 2 : 0) + ((c & kConditionHasFocus) != 0 ? 1 : 0);
  }
  SelectLook(look, true);
}

}  // namespace PX
