/*
 * Shows progress as a stretched overlay, a percentage text and, when asked, the time still needed.
 * Initialize looks up the three child controls and the words for the time units; a missing child
 * is tolerated, and its output is simply left out. OnValueChanged does the drawing work and is
 * also run by OnLayout, so a resize refreshes the overlay. EnableTimeEstimate records a starting
 * time and value, from which OnValueChanged extrapolates the seconds left and passes them to
 * SetTimeRemaining for display.
 */
#include "Controls/ProgressBar.h"

#include <cmath>
#include <stdexcept>

#include "Application/FrameworkApp.h"
#include "ControlBase/ControlFactory.h"
#include "Controls/ControlsInternal.h"
#include "ObjectBase/Exception.h"

namespace PX {

namespace {

// The longest estimate shown, in seconds: a slow start would otherwise
// give a time that no 32-bit count holds.
constexpr double kLongestEstimate = 2147483647.0;

}  // namespace

LProgressBar::LProgressBar(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

PXRESULT LProgressBar::ReleaseCircularReferences() {
  // Once these are null, a late OnValueChanged or SetTimeRemaining skips the children.
  m_activeOverlay = m_timeRemainingLabel = m_percentCompleteLabel = nullptr;
  return LControl::ReleaseCircularReferences();
}

PXRESULT LProgressBar::Initialize() {
  const PXRESULT result = LControl::Initialize();
  CreateHandler();
  m_activeOverlay = RCPtr<LControl>(FindChild(u"activeOverlay"));
  m_timeRemainingLabel = RCPtr<LControl>(FindChild(u"timeRemainingLabel"));
  m_percentCompleteLabel = RCPtr<LControl>(FindChild(u"percentCompleteLabel"));
  try {
    for (const char16_t* required : {u"activeOverlay", u"timeRemainingLabel", u"percentCompleteLabel"}) {
      // The first missing name throws and ends the loop; the handler below swallows it, so
      // Initialize still returns the base class's result.
      if (FindChild(required) == nullptr) {
        ThrowNullPointer(std::string("LProgressBar couldn't find ") + WString(required).ToUTF8().GetData(),
                         {"PX::LProgressBar::Initialize", "Controls\\ProgressBar", __LINE__});
      }
    }
  } catch (const std::runtime_error&) {
    // The bar stays, without the parts the skin left out.
  }
  // The label stays hidden until SetTimeRemaining has a text for it.
  if (m_timeRemainingLabel != nullptr) m_timeRemainingLabel->SetVisible(false);
  RCPtr<LStringTable> strings;
  if (TheFrameworkApp != nullptr && TheFrameworkApp->GetControlFactory() != nullptr) {
    strings = TheFrameworkApp->GetControlFactory()->GetFrameworkStringTable();
  }
  if (strings != nullptr) {
    strings->GetString(u"HOURS_SINGULAR", m_hourSingular);
    strings->GetString(u"HOURS_PLURAL", m_hourPlural);
    strings->GetString(u"MINUTES_SINGULAR", m_minuteSingular);
    strings->GetString(u"MINUTES_PLURAL", m_minutePlural);
    strings->GetString(u"SECONDS_SINGULAR", m_secondSingular);
    strings->GetString(u"SECONDS_PLURAL", m_secondPlural);
    strings->GetString(u"REMAINING", m_remaining);
  }
  LControl::SetValue(0.0);
  SetValueRange(0.0, 100.0, 0);
  return result;
}

PXRESULT LProgressBar::OnLayout() {
  SetNotFocusable(true);
  // The overlay's width is absolute, so it has to be computed again from the bar's current width.
  OnValueChanged();
  return S_OK;
}

void LProgressBar::OnValueChanged() {
  RCPtr<LControl> self(this);
  const double value = GetValue();
  const double percent = value * 100.0;
  if (m_activeOverlay != nullptr) {
    // The value is a fraction: 0.3 in a bar 250 wide gives a width of 75. A value of 0.001 gives
    // 0.25, which rounds to 0 and hides the overlay.
    const double width = RoundHalfAway(GetRect().width * percent / 100.0);
    if (width > 0) {
      m_activeOverlay->SetVisible(true);
      LayoutPositionSpec position;
      LayoutSizeSpec size;
      m_activeOverlay->GetLayout()->GetAxis(0, position, size);
      size.Kind = kSizeToSelf;
      size.Rel = 0.0f;
      size.Abs = width;
      m_activeOverlay->SetAxisLayout(0, position, size);
    } else {
      m_activeOverlay->SetVisible(false);
    }
  }
  if (m_percentCompleteLabel != nullptr) m_percentCompleteLabel->SetText(WString::DoubleToString(percent, 0));
  if (!m_estimating) return;
  const double now = FrameworkSeconds();
  // The last value starts at the start value and only rises, so passing this test also means
  // progress and time since the start are both above zero. The rate below is therefore positive
  // and the divisions are defined.
  if (value - m_lastValue > 0 && now - m_lastTime > 0) {
    // The comparison point moves on only after more than a second; until then, later values are
    // still compared with the older sample.
    if (now - m_lastTime > 1.0) {
      m_lastValue = value;
      m_lastTime = now;
    }
    // The rate is the average since the estimate began. From 0.2 at 10 s to 0.5 at 40 s it is 0.01
    // per second, so the remaining 0.5 takes 50 s.
    const double rate = (value - m_startValue) / (now - m_startTime);
    const double remaining = RoundHalfAway((1.0 - value) / rate);
    // The limit is applied while the number is still a double, because converting one too large
    // for 32 bits is undefined.
    SetTimeRemaining(static_cast<std::int32_t>(std::min(remaining, kLongestEstimate)));
  }
  if (value >= 1.0) m_estimating = false;
}

PXRESULT LProgressBar::SetTimeRemaining(std::int32_t s) {
  // For example, 3725 splits into 1 hour, 2 minutes and 5 seconds. A negative count gives zero for
  // all three and reads as 0 seconds.
  const std::int32_t hours = s >= 3600 ? s / 3600 : 0;
  const std::int32_t minutes = s >= 60 ? (s % 3600) / 60 : 0;
  const std::int32_t seconds = s >= 1 ? s % 3600 % 60 : 0;
  auto number = [](std::int32_t n) { return WString::IntToString(n, 0); };
  const WString space(u" ");
  WString text;
  if (s == 0) {
    text = WString(u"0") + space + m_secondPlural + space + m_remaining;
  } else {
    if (hours > 0) {
      text.Append(number(hours) + space + (hours == 1 ? m_hourSingular : m_hourPlural) + space);
      // Minutes are spelled out as 0 after an hour, so 3605 shows hours, minutes and seconds with
      // no gap; below an hour, zero minutes are left out.
      if (minutes == 0) text.Append(WString(u"0") + space + m_minutePlural + space);
    }
    if (minutes >= 1) text.Append(number(minutes) + space + (minutes == 1 ? m_minuteSingular : m_minutePlural) + space);
    text.Append(number(seconds) + space + (seconds == 1 ? m_secondSingular : m_secondPlural) + space + m_remaining);
  }
  if (m_timeRemainingLabel == nullptr) return S_OK;
  RCPtr<LControl> label = m_timeRemainingLabel;
  label->SetVisible(true);
  label->SetText(text);
  return S_OK;
}

PXRESULT LProgressBar::EnableTimeEstimate(bool on) {
  // Enabling twice keeps the first starting point, so the average is not reset.
  if (on == m_estimating) return S_OK;
  m_estimating = on;
  if (on) {
    // Both pairs start equal, so no estimate appears until the value has risen and time has
    // passed.
    m_startTime = m_lastTime = FrameworkSeconds();
    m_startValue = m_lastValue = GetValue();
  }
  return S_OK;
}

}  // namespace PX
