// The framework's static text: a control that shows the text of its looks
// and never takes the keyboard focus, whatever its skin says, also after a
// re-skin. When its text does not fit the text area of its active look, its
// tooltip is the whole text; otherwise its "TOOLTIP" entry.
//
//   skin:  <SubControl Class="Framework.Label" Name="labelRate"> ... LABEL "44.1 kHz"
//   code:  label->SetText(u"48 kHz");
//
// The tooltip rule is shared with the button (LabelToolTipText).
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Control.h"

namespace PX {

// Whether the control's first text line is wider than the text area of its
// active look. No active look: false. A look without a text block: true
// exactly when the control has a text.
bool IsLabelTextClipped(const LControl& control);

// The control's whole text when it is clipped, else its "TOOLTIP" text.
void LabelToolTipText(const LControl& control, WString& out);

class LLabel : public LControl {
 public:
  LLabel(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

  // Not focusable, after creation and after every re-skin; 0.
  PXRESULT OnLayout() override;
  void GetToolTipText(WString& out) const override { LabelToolTipText(*this, out); }
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LLabel, "class PX::LLabel");
