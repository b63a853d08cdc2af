/*
 * Decides whether a label's text is cut off, picks the tooltip to match, and keeps labels out of
 * the focus order.
 */
#include "Controls/Label.h"

namespace PX {

bool IsLabelTextClipped(const LControl& control) {
  if (control.GetActiveLookIndex() < 0) return false;
  LLook* look = control.GetLook(-1);
  if (look == nullptr) return false;
  const RCPtr<LFontText>& block = look->GetTextBlock();
  if (block == nullptr) return !control.GetText().IsEmpty();
  const RectT<double>& rect = control.GetRect();
  const LLookDescriptor* descriptor = look->GetDescriptor().Get();
  const double area = descriptor != nullptr && descriptor->HasTextProperties
                          ? descriptor->GetTextRect(static_cast<float>(rect.width), static_cast<float>(rect.height)).width
                          : 0.0;
  // Only the first line is measured; a block without lines counts as 0 wide and so is not clipped.
  const double line = block->GetLineCount() > 0 ? block->GetLineRect(0).width : 0.0;
  return line > area;
}

void LabelToolTipText(const LControl& control, WString& out) {
  if (IsLabelTextClipped(control)) {
    out = control.GetText();
    return;
  }
  // The qualified call is needed: a virtual one on an LLabel would come back here without end.
  control.LControl::GetToolTipText(out);
}

PXRESULT LLabel::OnLayout() {
  SetNotFocusable(true);
  return S_OK;
}

}  // namespace PX
