// One hold on a root window's idle ticks for a control: while held, the
// control's callback hears the window's "NID_IDLE" after every idle pass.
//
//   IdleTicks<LButton> m_idle;
//   m_idle.Hold(*this, m_buttonHandler.Get(), &LButton::OnIdle);   // a second Hold does nothing
//   m_idle.Release(*this);                                          // nor does a second Release
//
// A control that has several reasons to tick (a button's click flash and its
// auto-repeat) takes one hold for all of them and lets go when the last one
// ends, so that no reason can leave the hold behind.
//
// T's Unsubscribe override must remove its own handler entry (every control
// class with its own handler table does). The hold keeps the window's
// distributor referenced; controls let go of it when they close.
//
// Threads: user-interface thread only.
#pragma once

#include "Application/RootWindow.h"
#include "Controls/StandardControlIds.h"
#include "Notification/NotificationHandler.h"

namespace PX {

// Countdowns run on differences of application times that are sums of
// millisecond ticks; a step is due when less than this is left, so that the
// rounding of those differences never puts it off to the next tick.
inline constexpr double kDueTolerance = 1e-9;  // s

template <class T>
class IdleTicks {
 public:
  using Callback = PXRESULT (T::*)(const RCPtr<LNotificationDistributor>&, const RCPtr<LNotification>&);

  bool IsHeld() const { return m_source != nullptr; }

  // Subscribes callback to the owner's root window's idle notification; no
  // effect when held already, without a handler table or without a window.
  void Hold(T& owner, LNotificationHandler<T>* handler, Callback callback) {
    if (m_source != nullptr || handler == nullptr) return;
    LRootWindow* root = owner.GetRootWindow();
    if (root == nullptr) return;
    RCPtr<LNotificationDistributor> source(root);
    if (handler->Subscribe(callback, source, kNidIdle) >= 0) m_source = source;
  }

  void Release(T& owner) {
    if (m_source == nullptr) return;
    RCPtr<LNotificationDistributor> source = m_source;
    m_source = nullptr;
    owner.Unsubscribe(source, kNidIdle);
  }

 private:
  RCPtr<LNotificationDistributor> m_source;
};

}  // namespace PX
