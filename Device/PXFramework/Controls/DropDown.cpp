#include "Controls/DropDown.h"

namespace PX {

PXRESULT LDropDownControl::MoveFocus(std::int32_t direction) {
  RCPtr<LControl> self(this);
  const PXRESULT result = LControl::MoveFocus(direction);
  if (IsDropDownOpen()) {
    ShowDropDown(false);
    m_closedByFocusMove = true;
  } else {
    m_closedByFocusMove = false;
  }
  return result;
}

void LDropDownControl::OnLeftDown(const RCPtr<LMouseButtonParam>& param) {
  LControl::OnLeftDown(param);
  // Only a left press reaches the pressed edge that consumes the skip; a
  // middle or right press that closed the drop-down leaves none behind.
  if (m_closedByFocusMove) m_suppressNextOpen = true;
}

void LDropDownControl::OnConditionsChanged(std::uint32_t previous) {
  LControl::OnConditionsChanged(previous);
  const std::uint32_t now = GetConditionsParam()->conditions;
  if ((now & kConditionLeftPressed) == 0 || (previous & kConditionLeftPressed) != 0) return;
  if (m_suppressNextOpen) {
    m_suppressNextOpen = false;
    return;
  }
  ShowDropDown(true);
}

PXRESULT LDropDownControl::KillFocus() {
  RCPtr<LControl> self(this);
  ShowDropDown(false);
  return LControl::KillFocus();
}

}  // namespace PX
