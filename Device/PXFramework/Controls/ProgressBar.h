// A progress bar: a bar that fills from the left, the percentage in a
// label, and on request an estimate of the time left, in words from the
// "Framework" string table ("1 Hour 2 Minutes 5 Seconds Remaining").
//
// The owner sets the progress as the value (0 .. 1); the value range is
// 0 .. 100, so "NID_VALUE_CHANGE" reports percent. Skin children, all
// required: "activeOverlay" (the filled part), "percentCompleteLabel" and
// "timeRemainingLabel" (hidden until an estimate is shown). A skin without
// one gives a bar that takes its value and leaves the missing part out.
//
// The estimate runs from EnableTimeEstimate(true): each rise of the value
// gives the time left at the average rate since the start, read on the
// application's clock (seconds); it stops when the value reaches 1.
//
// Skin class "Framework.ProgressBar". Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/Control.h"
#include "Notification/NotificationLevel.h"

namespace PX {

class LProgressBar : public LNotificationLevel<LProgressBar, LControl, HearsAlways> {
 public:
  LProgressBar(const RCPtr<LControl>& parent, const WString& name);

  PXRESULT ReleaseCircularReferences() override;
  void OnValueChanged() override;
  PXRESULT Initialize() override;
  PXRESULT OnLayout() override;

  // Shows the time label with the time in words.
  virtual PXRESULT SetTimeRemaining(std::int32_t seconds);
  virtual PXRESULT EnableTimeEstimate(bool on);

  bool IsEstimating() const { return m_estimating; }

 private:
  RCPtr<LControl> m_activeOverlay;
  RCPtr<LControl> m_timeRemainingLabel;
  RCPtr<LControl> m_percentCompleteLabel;
  WString m_hourSingular;
  WString m_hourPlural;
  WString m_minuteSingular;
  WString m_minutePlural;
  WString m_secondSingular;
  WString m_secondPlural;
  WString m_remaining;
  double m_startTime = 0;  // seconds
  double m_startValue = 0;
  double m_lastTime = 0;
  double m_lastValue = 0;
  bool m_estimating = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LProgressBar, "class PX::LProgressBar");
