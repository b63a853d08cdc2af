/*
 * Turns drags, arrow keys and wheel steps into a position from 0 to 1 and shows the picture frame
 * that belongs to it. Initialize reads the gesture settings, then OnLayout counts the frames and
 * fills in a missing drag range, so the order of the two matters. User input goes straight to the
 * base class's SetValue, while the override here holds back values from outside during a drag.
 * Focus and disabled pictures are only remembered as a look index, which DrawContent paints over
 * the frame.
 */
#include "Controls/Knob.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Application/FrameworkApp.h"
#include "Application/KeyCode.h"
#include "Renderer/Renderer.h"

namespace PX {

namespace {

constexpr char16_t kNidValueChangeCapture[] = u"NID_VALUE_CHANGE_CAPTURE";
constexpr char16_t kNidValueChangeKeyDown[] = u"NID_VALUE_CHANGE_KEY_DOWN";
constexpr char16_t kNidValueChangeKeyUp[] = u"NID_VALUE_CHANGE_KEY_UP";

constexpr std::int32_t kVirtualKeyControl = 0x11;
constexpr std::uint32_t kVirtualKeyLeft = 0x25;
constexpr std::uint32_t kVirtualKeyDown = 0x28;
// Arrow presses without modifiers, as key code words.
constexpr std::uint32_t kPressLeft = 0x20250000;
constexpr std::uint32_t kPressUp = 0x20260000;
constexpr std::uint32_t kPressRight = 0x20270000;
constexpr std::uint32_t kPressDown = 0x20280000;

// Travel for the whole range when the skin gives none, about this many pixels.
constexpr double kDefaultTravel = 128.0;

// Degrees into [0, 360); a value that is not finite reads as 0.
double NormalizeAngle(double degrees) {
  // fmod keeps the sign of its input: 450 gives 90, but -90 stays -90 and needs the added turn to
  // become 270.
  if (!std::isfinite(degrees)) return 0.0;
  double a = std::fmod(degrees, 360.0);
  if (a < 0) a += 360.0;
  // A tiny negative remainder plus 360 rounds to 360 itself.
  return a >= 360.0 ? 0.0 : a;
}

// A missing table, a missing key and a written 0 all give 0.0, so callers must treat 0 as "not
// given".
double ReadNumber(const LStringTable* params, const char16_t* key) {
  WString text;
  if (params == nullptr || !params->GetString(key, text)) return 0.0;
  return text.ToDouble();
}

}  // namespace

LKnob::LKnob(const RCPtr<LControl>& parent, const WString& name) : LControl(parent, name) {}

double LKnob::SetValue(double position) {
  // The knob's own gestures call LControl::SetValue to get past this check; through this override
  // their values would only be stored. A later value replaces an earlier one, and the caller gets
  // the value that still holds.
  if ((GetConditions() & kConditionLeftDrag) != 0) {
    // An owner's value during a drag waits for the drag's end.
    m_pendingValue = position;
    return GetValue();
  }
  return LControl::SetValue(position);
}

void LKnob::OnValueChanged() {
  // Without frames there is nothing to select.
  if (m_frameCount == 0) return;
  // Spreads 0..1 over the frame indices 0..n-1. With 128 frames a value of 0.5 gives 63.5, which
  // rounds to frame 64.
  const double frame = RoundHalfAway(static_cast<double>(m_frameCount - 1) * GetValue());
  SelectLook(static_cast<std::int32_t>(frame), true);
}

void LKnob::OnConditionsChanged(std::uint32_t previous) {
  // Keeps the knob alive to the end of the method, whatever the listeners called by Notify let go
  // of.
  RCPtr<LControl> self(this);
  const std::uint32_t now = GetConditionsParam()->conditions;
  const std::uint32_t changed = previous ^ now;
  if ((changed & kConditionLeftDrag) != 0 && (now & kConditionLeftDrag) != 0) {
    const PointT<double>& press = GetPressPoint();
    // Takes the knob's origin off the press point, so that it compares with the move points, which
    // are in the knob's own coordinates.
    m_lastPoint = {static_cast<LONG>(RoundHalfAway(press.x - GetRect().x)),
                   static_cast<LONG>(RoundHalfAway(press.y - GetRect().y))};
    m_previousPoint = m_lastPoint;
    if (m_radial != 0) SetValueFromAngle(m_lastPoint);
    // -1 stands for "nothing waiting"; it lies outside the range that the release accepts.
    m_pendingValue = -1.0;
    RCPtr<LHolder<bool>> on(new LHolder<bool>);
    on->SetValue(true);
    Notify(LNotification::Create(kNidValueChangeCapture, RCPtr<LRefCountedObject>(on)));
  } else if ((changed & kConditionLeftDrag) != 0) {
    // The waiting value goes in before the capture notification with false, so listeners of that
    // one already see the final value. Anything outside 0..1, the -1 included, is dropped.
    if (m_applyOnRelease && m_pendingValue >= 0.0 && m_pendingValue <= 1.0) LControl::SetValue(m_pendingValue);
    m_pendingValue = -1.0;
    RCPtr<LHolder<bool>> off(new LHolder<bool>);
    off->SetValue(false);
    Notify(LNotification::Create(kNidValueChangeCapture, RCPtr<LRefCountedObject>(off)));
  } else if ((changed & kConditionHasFocus) != 0 && (now & kConditionHasFocus) == 0 && m_keyActive) {
    // No key event ended this gesture, so the notification carries null. Clearing the flag lets
    // the next arrow press announce a new gesture.
    m_keyActive = false;
    Notify(LNotification::Create(kNidValueChangeKeyUp, nullptr));
  }
  if ((changed & kConditionHasFocus) != 0 && m_focusLook > 0) {
    SetFrameOverlays((now & kConditionHasFocus) != 0 ? m_focusLook : -1);
  }
  // Comes after the focus check, so that when both conditions change at once and both looks exist,
  // the enabled state decides the overlay.
  if ((changed & kConditionEnabled) != 0 && m_disabledLook > 0) {
    SetFrameOverlays((now & kConditionEnabled) == 0 ? m_disabledLook : -1);
  }
}

void LKnob::OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) {
  if (param == nullptr || (GetConditions() & kConditionLeftDrag) == 0) return;
  const PointT<LONG> p{param->x, param->y};
  if (m_radial != 0) {
    SetValueFromAngle(p);
    return;
  }
  double dx = static_cast<double>(p.x) - m_lastPoint.x;
  double dy = static_cast<double>(p.y) - m_lastPoint.y;
  // The net turn over the last two moves, positive for up. In a right-down or left-up move the
  // axes work against each other; if this move alone points against e, the axis pulling that way
  // is dropped. With previous (10,10), last (14,10) and now (16,13), e is 3, dx 2 and dy 3: dy is
  // dropped and the knob goes on up by 2 instead of back by 1.
  const double e = (static_cast<double>(p.x) - m_previousPoint.x) - (static_cast<double>(p.y) - m_previousPoint.y);
  // A diagonal move counts on one axis only.
  if (dx > 0 && dy > 0) {
    if (e > 0 && dx < dy) {
      dy = 0;
    } else if (e < 0 && dx > dy) {
      dx = 0;
    }
  } else if (dx < 0 && dy < 0) {
    if (e > 0 && dx < dy) {
      dx = 0;
    } else if (e < 0 && dx > dy) {
      dy = 0;
    }
  }
  // Right or up turns the knob up. The full range is at least 2 pixels
  // (Initialize), so the divisor is at least 1.
  const double range = static_cast<double>(m_linearFullRange);
  // With a range of 128, one pixel is 1/127 of the whole turn.
  double step = (dx - dy) / (range - 1.0);
  double steps = range - 1.0;
  if (CtrlIsDown()) {
    step *= m_fineAdjustMultiplier;
    // With a range of 128 and a multiplier of 0.25 the grid has 511 steps instead of 127. The
    // lower bound of 1 keeps the divisor below positive when the multiplier is large.
    steps = std::max(1.0, range / m_fineAdjustMultiplier - 1.0);
  }
  const double position = std::clamp(GetValue() + step, 0.0, 1.0);
  // Snaps to the grid, so a value set from outside that lies between two steps moves onto one with
  // the first drag move.
  LControl::SetValue(RoundHalfAway(steps * position) / steps);
  // Shift the older point first; the other way round both points would be the same and the trend
  // would be lost.
  m_previousPoint = m_lastPoint;
  m_lastPoint = p;
}

// Goes through value units, so that one step is one unit of the range set in Initialize. The base
// call makes a step count even during a drag.
void LKnob::StepBy(double units) {
  LControl::SetValue(ValueToNormalized(NormalizedToValue(GetValue()) + units));
}

PXRESULT LKnob::OnWheel(const RCPtr<LMouseWheelParam>& param) {
  if (param == nullptr) return 1;
  // Only the direction is read: 1 is up and any other delta is down, always by one unit.
  StepBy(param->delta == 1 ? 1.0 : -1.0);
  return S_OK;
}

PXRESULT LKnob::OnHWheel(const RCPtr<LMouseWheelParam>& param) {
  if (param == nullptr) return 1;
  StepBy(param->delta == 3 ? 1.0 : -1.0);
  return S_OK;
}

void LKnob::OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) {
  if (param == nullptr || !m_resetOnDoubleClick) return;
  if (param->doubleClick != 0 || (param->modifiers & kModifierCtrl) != 0) LControl::SetValue(m_resetValue);
}

PXRESULT LKnob::OnKey(const RCPtr<LKeyParam>& param) {
  if (param == nullptr) return 1;
  const std::uint32_t code = param->key[0];
  const std::uint32_t virtualKey = (code & kKeyVirtualKeyMask) >> 16;
  // A release is matched by its virtual key alone, so it ends the gesture even with a modifier
  // held. Presses are compared as whole words below.
  if ((code & (kKeyEmpty | kKeyPress)) == 0 && virtualKey >= kVirtualKeyLeft && virtualKey <= kVirtualKeyDown) {
    m_keyActive = false;
    Notify(LNotification::Create(kNidValueChangeKeyUp, RCPtr<LRefCountedObject>(param)));
    return S_OK;
  }
  double units;
  if (code == kPressRight || code == kPressUp) {
    units = 1.0;
  } else if (code == kPressLeft || code == kPressDown) {
    units = -1.0;
  } else {
    return 1;
  }
  RCPtr<LControl> self(this);
  // Auto-repeat sends more presses while the key is held. Each one steps the value, but only the
  // first is announced, and before the value changes.
  if (!m_keyActive) {
    m_keyActive = true;
    Notify(LNotification::Create(kNidValueChangeKeyDown, RCPtr<LRefCountedObject>(param)));
  }
  StepBy(units);
  return S_OK;
}

PXRESULT LKnob::Initialize() {
  const PXRESULT result = LControl::Initialize();
  if (result < 0) return result;
  const LStringTable* params = GetDescriptor() != nullptr ? GetDescriptor()->GetCreateParams().Get() : nullptr;
  WString text;
  if (params != nullptr && params->GetString(u"LINEAR_GESTURE_FULL_RANGE", text)) m_linearFullRange = text.ToInt();
  // "inf", "nan" and the like read as 0.
  auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
  m_startAngle = finite(ReadNumber(params, u"RADIAL_GESTURE_START_ANGLE"));
  m_endAngle = finite(ReadNumber(params, u"RADIAL_GESTURE_END_ANGLE"));
  m_fineAdjustMultiplier = finite(ReadNumber(params, u"FINE_ADJUST_MULTIPLIER"));
  // Tested before the angles are normalized: a start of 0 and an end of 360 both become 0
  // afterwards, yet must still give a radial knob with a full circle.
  m_radial = m_startAngle != 0.0 || m_endAngle != 0.0 ? 1 : 0;
  m_startAngle = NormalizeAngle(m_startAngle);
  m_endAngle = NormalizeAngle(m_endAngle);
  // A multiplier of 0 or less would stop or reverse the fine drag.
  if (!(m_fineAdjustMultiplier > 0.0)) m_fineAdjustMultiplier = 0.25;
  SetValueRange(0.0, 127.0, 0);
  return result;
}

PXRESULT LKnob::OnLayout() {
  RCPtr<LControl> self(this);
  m_frameCount = 0;
  // With frames 0..63, look 64 is the gap, 65 the focus overlay and 66 the disabled one. The upper
  // limit keeps n+2 within an int32.
  while (m_frameCount < GetLookCount() && GetLook(static_cast<std::int32_t>(m_frameCount)) != nullptr &&
         m_frameCount < static_cast<std::uint32_t>(INT32_MAX - 2)) {
    ++m_frameCount;
  }
  // Layout can run again with other looks, so indices from an earlier run must not survive.
  m_focusLook = m_disabledLook = -1;
  m_overlayLook = -1;
  const std::int32_t focus = static_cast<std::int32_t>(m_frameCount) + 1;
  const std::int32_t disabled = static_cast<std::int32_t>(m_frameCount) + 2;
  if (static_cast<std::uint32_t>(focus) < GetLookCount() && GetLook(focus) != nullptr) {
    m_focusLook = focus;
    if (HasFocus()) SetFrameOverlays(m_focusLook);
  }
  if (static_cast<std::uint32_t>(disabled) < GetLookCount() && GetLook(disabled) != nullptr) {
    m_disabledLook = disabled;
    // Set after the focus overlay, so disabled wins when both apply.
    if (!IsEnabled(true)) SetFrameOverlays(m_disabledLook);
  }
  // A skin's travel below 2 pixels leaves no step grid: the default is used.
  if (m_radial == 0 && m_linearFullRange < 2) {
    // A whole number of pixels per frame, at least one; without frames the
    // plain travel.
    const double frames = static_cast<double>(m_frameCount);
    // 50 frames give 3 pixels each and a range of 150; 200 frames give 1 pixel each and a range of
    // 200.
    const double perFrame = m_frameCount == 0 ? kDefaultTravel : std::max(1.0, RoundHalfAway(kDefaultTravel / frames));
    m_linearFullRange = static_cast<std::int32_t>(std::min(perFrame * std::max(frames, 1.0), double{INT32_MAX}));
    if (m_linearFullRange < 2) m_linearFullRange = 2;
  }
  if (const LLook* look = GetLook(-1)) {
    const RectT<LONG>& client = look->GetClientRect();
    m_center = {client.x + client.width / 2, client.y + client.height / 2};
  } else {
    m_center = {static_cast<LONG>(GetRect().width / 2), static_cast<LONG>(GetRect().height / 2)};
  }
  return S_OK;
}

void LKnob::SetValueFromAngle(const PointT<LONG>& point) {
  // The centre has no direction, so the value stays as it is.
  if (point.x == m_center.x && point.y == m_center.y) return;
  const double dx = static_cast<double>(point.x) - m_center.x;
  const double dy = static_cast<double>(point.y) - m_center.y;
  // atan2 counts from the right, and clockwise because y grows downwards. Adding 90 puts 0 at
  // straight up: a point to the right gives 90, one to the left 270.
  double a = NormalizeAngle(std::atan2(dy, dx) * 180.0 / std::numbers::pi + 90.0);
  const double s = m_startAngle;
  double f = m_endAngle;
  // Unrolls the arc past 360 so that it runs upwards from the start. With start 225 and end 135, f
  // is 495; a pointer straight up is 0, then 360, and gives (360-225)/270 = 0.5. Straight down
  // becomes 540, the middle of the dead zone, and goes to the end.
  if (f <= s) f += 360.0;
  if (a <= s) a += 360.0;
  double position;
  if (s <= a && a <= f) {
    position = (a - s) / (f - s);
    if (!(position >= 0.0 && position <= 1.0)) return;
  } else {
    // The dead zone between the end and the start: the nearer half belongs to the end.
    position = a <= f + (s + 360.0 - f) / 2.0 ? 1.0 : 0.0;
  }
  LControl::SetValue(position);
}

void LKnob::SetFrameOverlays(std::int32_t source) {
  if (m_overlayLook == source) return;
  m_overlayLook = source;
  InvalidateWhole();
}

PXRESULT LKnob::DrawContent(LRenderer& renderer) {
  // The overlay look's client part over the frame shown, in its client area.
  const LLook* overlay = m_overlayLook >= 0 ? GetLook(m_overlayLook) : nullptr;
  const LLook* frame = GetLook(-1);
  if (overlay == nullptr || overlay->GetClientPart() == nullptr || frame == nullptr) return S_OK;
  const RectT<LONG>& client = frame->GetClientRect();
  // Moves the origin to the frame's client area for this one drawing; the PopState below must
  // match it.
  renderer.PushTranslation({static_cast<double>(client.x), static_cast<double>(client.y)});
  overlay->GetClientPart()->Draw(renderer, static_cast<float>(client.width), static_cast<float>(client.height));
  renderer.PopState();
  return S_OK;
}

bool LKnob::CtrlIsDown() const {
  // Without an application or a readable key state, the drag runs at normal speed.
  bool down = false;
  bool toggled = false;
  if (TheFrameworkApp == nullptr || FAILED(TheFrameworkApp->GetKeyState(kVirtualKeyControl, down, toggled))) {
    return false;
  }
  return down;
}

}  // namespace PX
