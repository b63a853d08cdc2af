// A line of status text in a child label ("label1"): shown at once, with the
// window repainted before the call returns (for the start of a long
// operation that blocks the user-interface thread), or posted and shown at
// the next idle tick.
//
//   statusBar->SetText(u"Loading the skin ...");   // painted now
//   statusBar->PostText(u"Ready");                 // at the next idle tick
//
// The status bar is its own queue of posted texts ("NID_SET_STATUS_TEXT"
// with the text as LWrapperStringable<>), delivered through its own
// distributor to itself. It never takes the focus.
//
// Threads: user-interface thread only.
#pragma once

#include "ControlBase/Control.h"
#include "Notification/NotificationHandler.h"
#include "Notification/NotificationLevel.h"
#include "Notification/NotificationQueue.h"

namespace PX {

class LLabel;

inline constexpr char16_t kNidSetStatusText[] = u"NID_SET_STATUS_TEXT";

class LStatusBar : public LNotificationLevel<LStatusBar, LControl, HearsAlways>, private LNotificationQueue {
 public:
  LStatusBar(const RCPtr<LControl>& parent, const WString& name);
  ~LStatusBar() override;

  // Shows the text at once (what was posted before is shown first, so it
  // cannot overwrite it later) and repaints the window now; 0.
  PXRESULT SetText(const WString& text) override;
  // Queues the text for the next idle tick: 0; E_FAIL before Initialize or
  // after teardown; E_INVALIDARG when no notification could be made.
  PXRESULT PostText(const WString& text);
  // The label's own "LABEL" text, the status bar's default.
  WString GetLabelText() const;
  const RCPtr<LLabel>& GetLabel() const { return m_label; }

  void OnTick() override;
  PXRESULT Initialize() override;
  PXRESULT ApplyCreateParams() override;
  // Shuts the queue down, then lets the control go.
  PXRESULT ReleaseCircularReferences() override;

 private:
  PXRESULT OnSetStatusText(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  RCPtr<LLabel> m_label;
  bool m_queueCounted = false;  // the queue's reference to the status bar is counted circular
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LStatusBar, "class PX::LStatusBar");
