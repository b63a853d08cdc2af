// The framework's push button, in four uses chosen by flags:
//   - a push button: its click is the control's left click (NID_LEFT_CLICK);
//   - a toggle ("AUTO_VALUE_SET"): each click flips the value between 0 and 1;
//   - a radio button ("IS_RADIO"): whenever it turns on, its radio siblings
//     turn off; with "AUTO_VALUE_SET" a click turns it on;
//   - an auto-repeat button (set by its owner): while held it sends
//     "NID_BUTTON_AUTOREPEAT" at the press, after repeatDelay and then every
//     repeatInterval, pausing while the pointer is off the button.
// Enter or "NID_SIMULATE_CLICK" shows the pressed look for clickFlashDuration
// and then clicks.
//
// The value counts as on from 0.5. One of 14 looks is shown:
//
//   index = state (normal 0, hover 1, pressed 2) + 3 when focused + 7 when on
//   disabled: 6 when off, 13 when on
//
// Owners set the public fields directly after creating or finding the
// button (SetAutoRepeat also ends a run in progress).
//
// Timing comes from idle ticks on the application clock (seconds). The
// button holds one idle request while a click flash or a repeat run is in
// progress, and gives it back when the last of them ends.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Control.h"
#include "Controls/IdleHold.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LButton : public LNotificationLevel<LButton, LControl, HearsOnceCreated> {
 public:
  LButton(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}
  ~LButton() override;

  // The handler table, NID_SIMULATE_CLICK, AUTO_VALUE_SET and IS_RADIO; the
  // base's result.
  PXRESULT Initialize() override;
  PXRESULT ReleaseCircularReferences() override;
  PXRESULT Close() override;

  void OnValueChanged() override;
  void OnConditionsChanged(std::uint32_t previous) override;
  void SetEnabled(bool enabled) override;
  void OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) override;
  bool ContainsPoint(const PointT<LONG>& point) const override;
  // Enter (pressed, no modifier) simulates a click: 0; any other key 1.
  PXRESULT OnKey(const RCPtr<LKeyParam>& param) override;
  void GetToolTipText(WString& out) const override;
  // Ends a click flash that has run its time, then advances a repeat run.
  void OnTick() override;

  // The pressed look for clickFlashDuration, then the click. A flash still
  // running delivers its click first.
  void SimulateClick();
  // Selects the look of the current state; 0.
  PXRESULT UpdateLook();
  void SetAutoRepeat(bool on);

  bool IsOn() const { return GetValue() >= 0.5; }
  bool IsRepeating() const { return m_repeating; }
  bool IsClickFlashing() const { return m_clickFlashing; }
  // Whether the button holds its idle request now.
  bool HoldsIdle() const { return m_idle.IsHeld(); }

  bool autoValueSet = false;
  bool isRadio = false;
  bool autoRepeat = false;
  bool passThrough = false;
  bool keepPressedOutside = false;
  double repeatInterval = 0.1;      // s
  double repeatDelay = 0.3;         // s
  double clickFlashDuration = 0.15;  // s

 private:
  PXRESULT OnSimulateClick(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);
  // The click a flash ends with.
  void DeliverFlashClick();
  // Holds the idle request while a flash or a repeat run needs it.
  void UpdateIdleHold();

  IdleHold m_idle;
  bool m_repeating = false;
  double m_lastRepeatTime = 0;   // s
  double m_repeatCountdown = 0;  // s
  double m_clickFlashStart = 0;  // s
  bool m_clickFlashing = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LButton, "class PX::LButton");
