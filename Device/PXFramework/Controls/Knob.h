// A rotary control drawn as a film strip: each of the first looks is one
// frame of the knob's picture, and the frame shown follows the value.
//
//   looks 0 .. n-1   the frames (n = the looks before the first missing one)
//   look  n          missing: ends the frames
//   look  n+1        optional focus overlay, laid over every frame while focused
//   look  n+2        optional disabled overlay, laid over every frame while disabled
//
// The knob turns by dragging: linearly (right or up turns it up, about 128
// pixels for the whole range, a quarter as fast on a four times finer grid
// while Ctrl is held) or radially, when the skin gives a start or an end
// angle (degrees clockwise from straight up): the value follows the
// pointer's angle around the knob's centre, and the dead zone between the
// end and the start snaps to the nearer end. The arrow keys and the wheel
// step one unit of the value range (0 .. 127). Create parameters:
// "LINEAR_GESTURE_FULL_RANGE" (pixels), "RADIAL_GESTURE_START_ANGLE",
// "RADIAL_GESTURE_END_ANGLE", "FINE_ADJUST_MULTIPLIER".
//
// Sends "NID_VALUE_CHANGE", "NID_VALUE_CHANGE_CAPTURE" (LHolder<bool>: true
// at a drag's start, false at its end), "NID_VALUE_CHANGE_KEY_DOWN" and
// "NID_VALUE_CHANGE_KEY_UP" (the LKeyParam; none when the gesture ends by
// losing the focus). A value set from outside during a drag waits for the
// drag's end.
//
// Skin class "Framework.Knob". Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"

namespace PX {

class LKnob : public LControl {
 public:
  LKnob(const RCPtr<LControl>& parent, const WString& name);

  double SetValue(double position) override;
  void OnValueChanged() override;
  void OnConditionsChanged(std::uint32_t previous) override;
  void OnMouseMoveHook(const RCPtr<LPointWithModifiersParam>& param) override;
  PXRESULT OnWheel(const RCPtr<LMouseWheelParam>& param) override;
  PXRESULT OnHWheel(const RCPtr<LMouseWheelParam>& param) override;
  void OnLeftClickHook(const RCPtr<LMouseButtonParam>& param) override;
  PXRESULT OnKey(const RCPtr<LKeyParam>& param) override;
  PXRESULT Initialize() override;
  PXRESULT OnLayout() override;
  PXRESULT DrawContent(LRenderer& renderer) override;

  // The value from a point of the knob's coordinates by its angle around
  // the centre; nothing at the centre itself.
  void SetValueFromAngle(const PointT<LONG>& point);

  bool IsRadial() const { return m_radial != 0; }
  std::int32_t GetLinearFullRange() const { return m_linearFullRange; }
  double GetStartAngle() const { return m_startAngle; }
  double GetEndAngle() const { return m_endAngle; }
  double GetFineAdjustMultiplier() const { return m_fineAdjustMultiplier; }
  std::uint32_t GetFrameCount() const { return m_frameCount; }
  const PointT<LONG>& GetCenter() const { return m_center; }
  std::int32_t GetFocusLook() const { return m_focusLook; }
  std::int32_t GetDisabledLook() const { return m_disabledLook; }
  // The overlay laid over every frame now: the focus or disabled look's
  // index, or -1 for none.
  std::int32_t GetOverlayLook() const { return m_overlayLook; }

 private:
  // Lays the client part of look source (-1: none) over every frame.
  void SetFrameOverlays(std::int32_t source);
  // One step of value units from the keys or the wheel.
  void StepBy(double units);
  bool CtrlIsDown() const;

  std::int32_t m_radial = 0;
  std::int32_t m_linearFullRange = 0;  // pixels
  double m_startAngle = 0.0;           // degrees, [0, 360)
  double m_endAngle = 0.0;
  double m_fineAdjustMultiplier = 0.0;
  std::uint32_t m_frameCount = 0;
  PointT<LONG> m_lastPoint{0, 0};
  PointT<LONG> m_previousPoint{0, 0};
  PointT<LONG> m_center{0, 0};
  double m_resetValue = 0.0;
  bool m_resetOnDoubleClick = false;
  double m_pendingValue = -1.0;
  bool m_applyOnRelease = true;
  std::int32_t m_focusLook = -1;
  std::int32_t m_disabledLook = -1;
  bool m_keyActive = false;
  std::int32_t m_overlayLook = -1;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LKnob, "class PX::LKnob");
