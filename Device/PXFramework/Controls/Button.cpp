/*
 * Turns pointer conditions, Enter and simulated-click notifications into looks, value changes and
 * repeat notifications. Two flags carry the timed work: m_clickFlashing for a simulated click
 * being shown and m_repeating for a held auto-repeat button. Whoever changes either flag calls
 * UpdateIdleHold() or releases the idle request, because OnTick() needs those ticks to finish a
 * flash or advance a run. Code that notifies or clicks can run foreign handlers, so state is
 * settled before the call and the button often holds a reference to itself.
 */
#include "Controls/Button.h"

#include "Application/FrameworkApp.h"
#include "Application/RootWindow.h"
#include "Controls/ControlsInternal.h"
#include "Controls/Label.h"
#include "Controls/StandardControlIds.h"

namespace PX {

namespace {

constexpr std::uint32_t kEnterPressed = 0x200D0000;  // Enter, pressed, no modifier

// A create parameter lower-cased equal to "true"; absent leaves flag as it is.
void ReadFlag(const LStringTable* params, const char16_t* key, bool& flag) {
  // A key that is present with any other text clears the flag: "True" turns it on, "1" turns it
  // off.
  WString value;
  if (params != nullptr && params->GetString(key, value)) flag = value.ToLower() == WString(u"true");
}

}  // namespace

LButton::~LButton() = default;

PXRESULT LButton::Initialize() {
  const PXRESULT result = LControl::Initialize();
  if (result < 0) return result;
  // The handler table must exist before the callback is registered in it.
  CreateHandler();
  if (m_handler->RegisterCallback(&LButton::OnSimulateClick, kNidSimulateClick) < 0) return result;
  const LStringTable* params = GetDescriptor() != nullptr ? GetDescriptor()->GetCreateParams().Get() : nullptr;
  ReadFlag(params, u"AUTO_VALUE_SET", autoValueSet);
  ReadFlag(params, u"IS_RADIO", isRadio);
  return S_OK;
}

PXRESULT LButton::ReleaseCircularReferences() {
  m_idle.Release(*this);
  return LControl::ReleaseCircularReferences();
}

PXRESULT LButton::Close() {
  // Keeps the button alive until the base has finished, even if closing drops the last other
  // reference.
  RCPtr<LControl> self(this);
  // Both flags are cleared before the request is given back, so a later UpdateIdleHold() does not
  // take it again. A flash cut short here never delivers its click.
  m_repeating = false;
  m_clickFlashing = false;
  m_idle.Release(*this);
  return LControl::Close();
}

void LButton::SetAutoRepeat(bool on) {
  autoRepeat = on;
  // Turning repeat on ends a run as well; the next one starts with a new left press. A flash in
  // progress keeps the idle request.
  m_repeating = false;
  UpdateIdleHold();
}

void LButton::UpdateIdleHold() {
  // One request serves both uses, so ending one must not release it while the other still runs.
  if (m_clickFlashing || m_repeating) {
    m_idle.Hold(*this);
  } else {
    m_idle.Release(*this);
  }
}

// ---- Looks ----

PXRESULT LButton::UpdateLook() {
  // A flash keeps its pressed look; a pass-through button's looks are its owner's.
  if (passThrough || m_clickFlashing) return S_OK;
  const bool on = IsOn();
  // Disabled looks ignore pointer and focus; only on or off still counts.
  if (!IsEnabled(true)) {
    SelectLook(on ? 13 : 6, true);
    return S_OK;
  }
  const std::uint32_t c = GetConditions();
  const bool capture = (c & kConditionCapture) != 0;
  const bool hover = (c & kConditionHover) != 0;
  std::int32_t state = 0;
  // While the button is held, dragging the pointer off it shows the hover look and not the normal
  // one, unless keepPressedOutside is set. Capture without a left drag stays at normal, even under
  // the pointer.
  if (capture && (c & kConditionLeftDrag) != 0) {
    state = hover || keepPressedOutside ? 2 : 1;
  } else if (hover && !capture) {
    state = 1;
  }
  // Example: pressed, focused and on is 2 + 3 + 7 = 12. The largest index when off is 5 and when
  // on 12, so neither reaches the disabled looks 6 and 13.
  const std::int32_t index = state + ((c & kConditionHasFocus) != 0 ? 3 : 0) + (on ? 7 : 0);
  SelectLook(index, true);
  return S_OK;
}

void LButton::OnValueChanged() {
  // Only a radio button that is now on clears its siblings. A sibling being switched off fails
  // this test, so the change does not travel back.
  if (isRadio && IsOn() && GetParent() != nullptr) {
    // Holds the parent, and with it the child list, while SetValue() may run other code.
    RCPtr<LControl> parent(GetParent());
    const LControl::ChildControlList& siblings = parent->GetChildren();
    for (std::uint32_t i = siblings.GetCount(); i-- > 0;) {
      // A handler run by an earlier SetValue() may have removed children, so the index is checked
      // again before use.
      if (i >= siblings.GetCount()) continue;
      RCPtr<LControl> sibling = siblings.GetAt(i);
      auto* button = dynamic_cast<LButton*>(sibling.Get());
      if (button != nullptr && button != this && button->isRadio) button->SetValue(0.0);
    }
  }
  UpdateLook();
}

void LButton::SetEnabled(bool enabled) {
  LControl::SetEnabled(enabled);
  UpdateLook();
}

bool LButton::ContainsPoint(const PointT<LONG>& point) const {
  // A pass-through button is never hit, so the pointer reaches whatever lies behind it.
  return !passThrough && LControl::ContainsPoint(point);
}

void LButton::GetToolTipText(WString& out) const { LabelToolTipText(*this, out); }

// ---- Pointer and auto-repeat ----

void LButton::OnConditionsChanged(std::uint32_t previous) {
  // A repeat handler may drop the last other reference, and UpdateLook() still has to run
  // afterwards.
  RCPtr<LControl> self(this);
  const std::uint32_t now = GetConditions();
  // The two helpers compare old and new bits, so each reacts to a change and not to a condition
  // that merely lasts.
  auto began = [&](std::uint32_t bit) { return (now & bit) != 0 && (previous & bit) == 0; };
  auto ended = [&](std::uint32_t bit) { return (now & bit) == 0 && (previous & bit) != 0; };
  if (autoRepeat && began(kConditionHoverShown)) {
    // Time spent outside the button does not count towards the next repeat.
    m_lastRepeatTime = FrameworkSeconds();
  } else if (began(kConditionLeftPressed)) {
    // The press sends the first notification at once and the countdown starts with the longer
    // repeatDelay. Everything is set before Notify(), so a handler that calls SetAutoRepeat(false)
    // really ends the run.
    if (autoRepeat && IsEnabled(true) && !m_repeating) {
      m_repeating = true;
      UpdateIdleHold();
      m_lastRepeatTime = FrameworkSeconds();
      m_repeatCountdown = repeatDelay;
      Notify(LNotification::Create(kNidButtonAutoRepeat));
    }
  }
  // The end of a run is looked at on its own: an update in which the hover
  // comes back as the capture goes must not leave the run going.
  if (ended(kConditionCapture) && autoRepeat && m_repeating) {
    m_repeating = false;
    UpdateIdleHold();
  }
  UpdateLook();
}

void LButton::OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) {
  (void)param;
  if (!autoValueSet) return;
  // A toggle that is on goes to 0 and one that is off goes to 1; a radio button always goes to 1,
  // so clicking it again does not turn it off.
  SetValue(!isRadio && IsOn() ? 0.0 : 1.0);
}

// ---- Keys and simulated clicks ----

PXRESULT LButton::OnKey(const RCPtr<LKeyParam>& param) {
  if (param != nullptr && param->key[0] == kEnterPressed) {
    SimulateClick();
    return S_OK;
  }
  return 1;
}

PXRESULT LButton::OnSimulateClick(const RCPtr<LNotificationDistributor>& source,
                                  const RCPtr<LNotification>& notification) {
  (void)source;
  (void)notification;
  if (IsEnabled(true)) SimulateClick();
  return 1;
}

void LButton::DeliverFlashClick() {
  // An auto-repeat button reports its work through this notification, so a simulated click sends
  // it too, as a real press does.
  if (autoRepeat) Notify(LNotification::Create(kNidButtonAutoRepeat));
  LRootWindow* root = GetRootWindow();
  const std::int32_t buttons = root != nullptr ? static_cast<std::int32_t>(root->GetMouseButtons()) : 0;
  // The click is given position (0, 0) and the mouse buttons held now, or none when there is no
  // root window.
  OnLeftClick(LMouseButtonParam::Create(kMouseButtonLeft, {0, 0}, 0, 0, buttons));
}

void LButton::SimulateClick() {
  RCPtr<LControl> self(this);
  // Without this a second call during a flash would swallow the first click; two quick calls give
  // two clicks.
  if (m_clickFlashing) DeliverFlashClick();
  // Set before the focus moves, because UpdateLook() does nothing during a flash and so cannot
  // replace the pressed look when the focus condition changes.
  m_clickFlashing = true;
  MoveFocus(1);
  UpdateIdleHold();
  m_clickFlashStart = FrameworkSeconds();
  // Chosen directly, since UpdateLook() is blocked now: 2 is pressed and off, 9 is the same when
  // on (2 + 7). The focused variants are not used.
  SelectLook(IsOn() ? 9 : 2, true);
  InvalidateWhole();
}

void LButton::OnTick() {
  RCPtr<LControl> self(this);
  const double now = FrameworkSeconds();
  // The tolerance lets a tick that comes a hair early count as due, so the flash need not wait for
  // another.
  if (m_clickFlashing && now - m_clickFlashStart >= clickFlashDuration - kDueTolerance) {
    // Cleared first: UpdateLook() would otherwise return early, and a click handler calling
    // SimulateClick() would deliver this click a second time.
    m_clickFlashing = false;
    m_clickFlashStart = 0;
    UpdateIdleHold();
    UpdateLook();
    DeliverFlashClick();
  }
  // Tested after the flash's click, whose handlers may have ended the run. Off the button or
  // disabled, the countdown stands still.
  if (m_repeating && (GetConditions() & kConditionHover) != 0 && IsEnabled(true)) {
    // Example: with a delay of 0.3 and ticks 0.1 apart the countdown goes 0.2, 0.1, 0 and the
    // third tick notifies; from then on it restarts at repeatInterval.
    m_repeatCountdown -= now - m_lastRepeatTime;
    m_lastRepeatTime = now;
    if (m_repeatCountdown <= kDueTolerance) {
      // Restarted and not added to, so a late tick sends one notification and does not catch up on
      // missed ones.
      m_repeatCountdown = repeatInterval;
      Notify(LNotification::Create(kNidButtonAutoRepeat));
    }
  }
}

}  // namespace PX
