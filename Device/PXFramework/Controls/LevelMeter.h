// A passive bar meter. Its owner feeds it a level, a peak and a clip count
// (all plain fractions and counts: scales, hold and decay are the owner's);
// the meter sizes an overlay, places a peak marker and lights a clip button.
//
//   horizontal (wider than high)          vertical (higher than wide)
//   +--------------------------+          +----+  activeOverlay masks the
//   |activeOverlay|    |       |          |####|  unlit part from the top:
//   |  (lit part) |peak|  clip |          |####|  height (1 - level) x H
//   +--------------------------+          |    |
//    width level x W                      +----+
//
// Skin children: "activeOverlay" and "clipButton" (required), "peakLo" (the
// marker, at its set-up place for a peak of 0) and "peakHi" (a hidden
// reference: the marker's place for a peak of 1); without either of the
// last two the meter has no peak marker. A skin without a required child
// gives a meter that still takes its level but moves nothing.
//
// A new clip shows as a changed count: the light goes on, and goes out at
// the next update with the same count, unless it latches; a latched light
// goes out when clicked, with "NID_CLIPLIGHT_UNLATCHED". "NID_VALUE_CHANGE"
// follows every level change; a value set from outside hides the peak.
//
// Skin class "Framework.LevelMeter". Threads: user-interface thread only;
// an update allocates nothing.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LLevelMeter : public LNotificationLevel<LLevelMeter, LControl, HearsOnceCreated> {
 public:
  LLevelMeter(const RCPtr<LControl>& parent, const WString& name);

  PXRESULT ReleaseCircularReferences() override;
  void OnValueChanged() override;
  PXRESULT Initialize() override;
  PXRESULT OnLayout() override;

  virtual PXRESULT SetLevelAndPeak(double level, double peak);
  // level and peak 0..1; 0.
  virtual PXRESULT SetLevel(double level, double peak, std::int32_t clipCount);
  // Switches the light off; E_FAIL without a clip button, else 0.
  virtual PXRESULT SetClipLatching(bool on);
  virtual bool IsClipLit() const;
  virtual std::int32_t GetClipCount() const { return m_clipCount; }
  virtual void SetClipCount(std::int32_t count) { m_clipCount = count; }

  bool IsVertical() const { return m_isVertical; }
  bool HasPeakMarker() const { return m_peakMarker != nullptr; }

 private:
  PXRESULT OnClipButtonClicked(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification);

  std::int32_t m_clipCount = 0;
  bool m_clipLatching = false;
  PointT<double> m_peakLoPosition;
  PointT<double> m_peakHiPosition;
  // The absolute parts of the marker's position along each axis in its skin.
  PointT<double> m_peakSkinOffset;
  RCPtr<LControl> m_peakMarker;
  RCPtr<LControl> m_activeOverlay;
  RCPtr<LControl> m_clipButton;
  bool m_inSetLevel = false;
  bool m_isVertical = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LLevelMeter, "class PX::LLevelMeter");
