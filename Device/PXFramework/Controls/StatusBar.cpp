/*
 * Puts status texts into a label by two routes. PostText wraps a text in a notification and queues
 * it; OnTick or the next SetText processes the queue, which brings the text to OnSetStatusText.
 * SetText writes the label directly and then redraws the root window. Initialize must have
 * connected the handler, the queue and the label before either route can show anything.
 */
#include "Controls/StatusBar.h"

#include "Application/RootWindow.h"
#include "Controls/Label.h"
#include "ObjectBase/WrapperStringable.h"

namespace PX {

LStatusBar::LStatusBar(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

LStatusBar::~LStatusBar() = default;

PXRESULT LStatusBar::SetText(const WString& text) {
  RCPtr<LControl> self(this);
  LNotificationQueue::Process(false);
  if (m_label != nullptr) m_label->SetText(text);
  if (LRootWindow* root = GetRootWindow()) {
    RCPtr<LRootWindow> held(root);
    held->RedrawNow();
  }
  return S_OK;
}

PXRESULT LStatusBar::PostText(const WString& text) {
  RCPtr<LNotification> notification =
      LNotification::Create(kNidSetStatusText, RCPtr<LRefCountedObject>(LWrapperStringable<>::Create(text)));
  if (notification == nullptr) return E_INVALIDARG;
  return LNotificationQueue::Post(notification);
}

WString LStatusBar::GetLabelText() const { return m_label != nullptr ? m_label->GetString(u"LABEL") : WString(); }

void LStatusBar::OnTick() {
  RCPtr<LControl> self(this);
  LNotificationQueue::Process(false);
}

PXRESULT LStatusBar::Initialize() {
  const PXRESULT result = LControl::Initialize();
  CreateHandler();
  if (m_handler != nullptr) {
    // Subscribed before the queue gets its distributor, so a delivered text finds its receiver.
    m_handler->Subscribe(&LStatusBar::OnSetStatusText, RCPtr<LNotificationDistributor>(this), kNidSetStatusText);
  }
  if (LNotificationQueue::SetDistributor(RCPtr<LNotificationDistributor>(this)) == S_OK && !m_queueCounted) {
    // The queue holds the status bar as its distributor.
    AddCircularReferences(1);
    m_queueCounted = true;
  }
  RequestIdle();
  // Null when the child is absent or is not an LLabel; texts are then dropped, though SetText
  // still redraws.
  m_label = RCPtr<LLabel>(dynamic_cast<LLabel*>(FindChild(u"label1")));
  return result;
}

PXRESULT LStatusBar::ApplyCreateParams() {
  const PXRESULT result = LControl::ApplyCreateParams();
  SetNotFocusable(true);
  return result;
}

PXRESULT LStatusBar::ReleaseCircularReferences() {
  // The queue is shut down before its reference is uncounted, and the flag keeps a second call
  // from subtracting again.
  LNotificationQueue::Shutdown();
  if (m_queueCounted) {
    m_queueCounted = false;
    AddCircularReferences(-1);
  }
  return LControl::ReleaseCircularReferences();
}

PXRESULT LStatusBar::OnSetStatusText(const RCPtr<LNotificationDistributor>& source,
                                     const RCPtr<LNotification>& notification) {
  (void)source;
  const auto* text = dynamic_cast<const LWrapperStringable<>*>(notification->GetParameter().Get());
  // A payload of another type leaves the label as it is, and the result is still 1.
  if (text != nullptr && m_label != nullptr) m_label->SetText(*static_cast<const WString*>(text));
  return 1;
}

}  // namespace PX
