// One idle request of a control held for all the reasons it has to tick:
// a button's click flash and its auto-repeat run, a scroll bar's or a
// slider's paging. The control takes the request when the first reason
// starts and gives it back when the last one ends, so that no reason can
// leave a request behind and OnTick stops with the last of them.
//
//   IdleHold m_idle;
//   m_idle.Hold(*this);      // RequestIdle once; a second Hold does nothing
//   m_idle.Release(*this);   // ReleaseIdle once; nor does a second Release
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Control.h"

namespace PX {

// Countdowns run on differences of application times that are sums of
// millisecond ticks; a step is due when less than this is left, so that the
// rounding of those differences never puts it off to the next tick.
inline constexpr double kDueTolerance = 1e-9;  // s

class IdleHold {
 public:
  bool IsHeld() const { return m_held; }

  void Hold(LControl& owner) {
    if (!m_held && owner.RequestIdle() >= 0) m_held = true;
  }

  void Release(LControl& owner) {
    if (!m_held) return;
    m_held = false;
    owner.ReleaseIdle();
  }

 private:
  bool m_held = false;
};

}  // namespace PX
