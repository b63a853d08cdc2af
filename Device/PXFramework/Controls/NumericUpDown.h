// A numeric entry: a text box ("textBox") showing the control's value in
// range units in a fixed number format, and an up and a down button
// ("buttonUp", "buttonDown") that step it, repeating while held; the Up and
// Down keys click them. Text the user commits is read as a number, clamped
// to the range and written back in the format.
//
//   upDown->SetValueRange(0, 10, 0);
//   upDown->SetDecimals(2);                        // "3.14" for 3.14159
//   upDown->SetValue(upDown->ValueToNormalized(3.14159));
//
// Typing accepts digits, "." with decimals and "-" with a negative minimum.
// A committed text that is no finite number (pasted "nan", "inf", "1e999")
// is refused: the value stays and its text is shown again.
//
// Notifications sent: "NID_VALUE_CHANGE" (LControl), and the text box's
// "NID_TEXTBOX_VALIDATING" and "NID_TEXTBOX_VALIDATED", passed on with the
// text box's own parameter. A validation that changes the value sends each
// once: the text written for the new value is not validated again inside it.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Panel.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LButton;
class LTextBox;

class LNumericUpDown : public LNotificationLevel<LNumericUpDown, LPanel, HearsOnceCreated> {
 public:
  LNumericUpDown(const RCPtr<LControl>& parent, const WString& name);
  ~LNumericUpDown() override;

  // Reads the text as a number and sets the value to it (clamped to the
  // range); a text that is no finite number changes nothing. 0.
  PXRESULT SetText(const WString& text) override;
  void OnValueChanged() override;
  // E_INVALIDARG, changing nothing, unless the taper is 0, or 1 with both
  // bounds above 0; else the range, the allowed characters and the text
  // (same position) follow; 0.
  PXRESULT SetValueRange(double rangeMin, double rangeMax, std::int32_t taper) override;
  // Up and Down click the buttons; no other key goes further.
  void RouteUnhandledKey(const RCPtr<LKeyParam>& key) override;
  PXRESULT Initialize() override;
  // Focusable itself, its buttons not; 0.
  PXRESULT OnLayout() override;

  // Value units per button step (1.0 at first).
  void SetStep(double step) { m_step = step; }
  // Digits after the decimal point, 0 to 15 (0 at first); the allowed
  // characters and the text follow.
  void SetDecimals(std::int32_t decimals);
  // The value in range units in the control's format.
  WString FormatValue() const;

  const RCPtr<LTextBox>& GetTextBox() const { return m_textBox; }
  const RCPtr<LButton>& GetButtonDown() const { return m_buttonDown; }

 private:
  PXRESULT OnTextValidating(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnTextValidated(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  PXRESULT OnButtonRepeat(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  void UpdateAllowedCharacters();
  // Sets the value (in range units), clamped to the range; a value that is
  // no finite number is refused.
  void SetRangeValue(double value);

  RCPtr<LTextBox> m_textBox;
  RCPtr<LButton> m_buttonUp;
  RCPtr<LButton> m_buttonDown;
  double m_step = 1.0;
  std::int32_t m_decimals = 0;
  bool m_validating = false;  // inside the text box's validation
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LNumericUpDown, "class PX::LNumericUpDown");
