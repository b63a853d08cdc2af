/*
 * Keeps one number in step in three forms: the control's normalized value, the same value in range
 * units and the text in the text box. Committed text, button repeats and SetText meet in
 * SetRangeValue, which stores the normalized value, and OnValueChanged writes the formatted text
 * back. Initialize has to find the children and make the handler before the text box and the
 * buttons are heard. m_validating marks a change made inside a validation, so that the text
 * written for it starts no second one.
 */
#include "Controls/NumericUpDown.h"

#include <algorithm>
#include <cmath>

#include "Controls/Button.h"
#include "Controls/StandardControlIds.h"
#include "Controls/TextBox.h"

namespace PX {

namespace {

// The whole first key word is compared with these two, so a press that carries other bits is no
// match.
constexpr std::uint32_t kUpDownKeyUp = 0x20260000;
constexpr std::uint32_t kUpDownKeyDown = 0x20280000;

}  // namespace

LNumericUpDown::LNumericUpDown(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

LNumericUpDown::~LNumericUpDown() = default;

WString LNumericUpDown::FormatValue() const {
  // The format is built in two steps: with 2 decimals the inner Format gives "2f", the joined
  // format is "%0.2f" and 3.14159 reads "3.14".
  const WString format = m_decimals == 0 ? WString(u"%0.0f") : WString(u"%0.") + WString::Format(u"%df", m_decimals);
  return WString::Format(format.GetData(), NormalizedToValue(GetValue()));
}

void LNumericUpDown::SetRangeValue(double value) {
  // NaN compares false with every number, so it has to be stopped before a clamp sees it; an
  // infinity is dropped too and not pinned to a bound.
  if (!std::isfinite(value)) return;
  SetValue(ValueToNormalized(value));
}

PXRESULT LNumericUpDown::SetText(const WString& text) {
  SetRangeValue(text.ToDouble());
  // S_OK also comes back for a number that was refused, so the result does not tell whether the
  // value changed.
  return S_OK;
}

void LNumericUpDown::OnValueChanged() {
  if (m_textBox == nullptr) return;
  // Listeners reached from the calls below may drop the last outside reference, and m_validating
  // is still read after the first call.
  RCPtr<LControl> self(this);
  m_textBox->SetText(FormatValue());
  // Inside a validation the text box goes on with the text written here.
  if (!m_validating) m_textBox->Validate();
}

PXRESULT LNumericUpDown::SetValueRange(double rangeMin, double rangeMax, std::int32_t taper) {
  if (!(taper == 0 || (taper == 1 && rangeMin > 0 && rangeMax > 0))) return E_INVALIDARG;
  const PXRESULT result = LPanel::SetValueRange(rangeMin, rangeMax, taper);
  if (result < 0) return result;
  // Must follow the base call: whether "-" may be typed and what the unchanged position reads as
  // both depend on the new range.
  UpdateAllowedCharacters();
  if (m_textBox != nullptr) m_textBox->SetText(FormatValue());
  return S_OK;
}

void LNumericUpDown::SetDecimals(std::int32_t decimals) {
  // Out-of-range counts are pulled in, -3 to 0 and 20 to 15, so the format string gets no sign.
  m_decimals = std::clamp(decimals, 0, 15);
  UpdateAllowedCharacters();
  if (m_textBox != nullptr) m_textBox->SetText(FormatValue());
}

void LNumericUpDown::UpdateAllowedCharacters() {
  if (m_textBox == nullptr) return;
  WString allowed(u"0123456789");
  if (m_decimals > 0) allowed.Append(u'.');
  // The smaller of both ends is taken, so a range running from 10 down to -5 still allows the "-".
  if (std::min(NormalizedToValue(0), NormalizedToValue(1)) < 0) allowed.Append(u'-');
  m_textBox->SetAllowedCharacters(allowed);
}

void LNumericUpDown::RouteUnhandledKey(const RCPtr<LKeyParam>& key) {
  if (key == nullptr) return;
  RCPtr<LButton> button;
  if (key->key[0] == kUpDownKeyUp) button = m_buttonUp;
  if (key->key[0] == kUpDownKeyDown) button = m_buttonDown;
  if (button != nullptr) button->ReceiveNotification(nullptr, LNotification::Create(kNidSimulateClick));
}

PXRESULT LNumericUpDown::Initialize() {
  const PXRESULT result = LPanel::Initialize();
  // A child that is missing or of another class leaves a null pointer here, which is why the other
  // methods test these members before use.
  m_textBox = RCPtr<LTextBox>(dynamic_cast<LTextBox*>(FindChild(u"textBox")));
  m_buttonUp = RCPtr<LButton>(dynamic_cast<LButton*>(FindChild(u"buttonUp")));
  m_buttonDown = RCPtr<LButton>(dynamic_cast<LButton*>(FindChild(u"buttonDown")));
  if (m_buttonUp != nullptr) m_buttonUp->SetAutoRepeat(true);
  if (m_buttonDown != nullptr) m_buttonDown->SetAutoRepeat(true);
  UpdateAllowedCharacters();
  CreateHandler();
  if (m_handler == nullptr) return result;
  if (m_textBox != nullptr) {
    const RCPtr<LNotificationDistributor> box(m_textBox.Get());
    m_handler->Subscribe(&LNumericUpDown::OnTextValidating, box, kNidTextBoxValidating);
    m_handler->Subscribe(&LNumericUpDown::OnTextValidated, box, kNidTextBoxValidated);
  }
  for (const RCPtr<LButton>& button : {m_buttonUp, m_buttonDown}) {
    if (button != nullptr) {
      // Both buttons share one method, which tells them apart by the source of the notification.
      m_handler->Subscribe(&LNumericUpDown::OnButtonRepeat, RCPtr<LNotificationDistributor>(button.Get()),
                           kNidButtonAutoRepeat);
    }
  }
  return result;
}

PXRESULT LNumericUpDown::OnLayout() {
  SetNotFocusable(false);
  if (m_buttonUp != nullptr) m_buttonUp->SetNotFocusable(true);
  if (m_buttonDown != nullptr) m_buttonDown->SetNotFocusable(true);
  return S_OK;
}

PXRESULT LNumericUpDown::OnTextValidating(const RCPtr<LNotificationDistributor>& source,
                                          const RCPtr<LNotification>& notification) {
  (void)source;
  RCPtr<LControl> self(this);
  RCPtr<LTextValidationParams> params(notification->GetParameter());
  if (params == nullptr) return 1;
  // Outside listeners get the same parameter object first, so they can change the text or clear
  // valid before it is read below.
  Notify(LNotification::Create(kNidTextBoxValidating, RCPtr<LRefCountedObject>(params)));
  if (params->valid) {
    const double typed = params->text.ToDouble();
    if (std::isfinite(typed)) {
      const double low = std::min(NormalizedToValue(0), NormalizedToValue(1));
      const double high = std::max(NormalizedToValue(0), NormalizedToValue(1));
      const double value = std::clamp(typed, low, high);
      // With a range of 0 to 10, "12" is clamped to 10. If the value is 10 already, nothing is set
      // and just the text is rewritten.
      if (value != NormalizedToValue(GetValue())) {
        m_validating = true;
        SetRangeValue(value);
        m_validating = false;
      }
    }
    params->text = FormatValue();
    params->valid = true;
  }
  return 1;
}

PXRESULT LNumericUpDown::OnTextValidated(const RCPtr<LNotificationDistributor>& source,
                                         const RCPtr<LNotification>& notification) {
  (void)source;
  Notify(LNotification::Create(kNidTextBoxValidated, notification->GetParameter()));
  return 1;
}

PXRESULT LNumericUpDown::OnButtonRepeat(const RCPtr<LNotificationDistributor>& source,
                                        const RCPtr<LNotification>& notification) {
  (void)notification;
  const LNotificationDistributor* from = source.Get();
  // Steps from the stored value, not from the text: 3.14159 shown as "3.14" goes to 4.14159 with a
  // step of 1.
  double value = NormalizedToValue(GetValue());
  if (m_buttonUp != nullptr && from == static_cast<LNotificationDistributor*>(m_buttonUp.Get())) {
    value += m_step;
  } else if (m_buttonDown != nullptr && from == static_cast<LNotificationDistributor*>(m_buttonDown.Get())) {
    value -= m_step;
  } else {
    return 1;
  }
  SetRangeValue(value);
  return 1;
}

}  // namespace PX
