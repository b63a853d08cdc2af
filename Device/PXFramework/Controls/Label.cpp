#include "Controls/Label.h"

namespace PX {

void LabelToolTipText(const LControl& control, WString& out) {
  if (control.IsLabelTextClipped()) {
    out = control.GetText();
    return;
  }
  control.LControl::GetToolTipText(out);
}

PXRESULT LLabel::OnLayout() {
  SetNotFocusable(true);
  return S_OK;
}

}  // namespace PX
