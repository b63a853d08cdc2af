/*
 * Turns notification ids into plain text for comparison and logs each delivery before running the
 * test's action.
 */
#include "NotificationProbes.h"

namespace PX::testing {

std::string Narrow(const WString& text) {
  std::string out;
  for (std::int32_t i = 0; i < text.GetLength(); ++i) {
    // One char per UTF-16 unit, which is exact for ASCII names.
    out += static_cast<char>(text.GetData()[i]);
  }
  return out;
}

std::string NameOf(NotificationID id) { return Narrow(GetNotificationName(id)); }

PXRESULT LRecorder::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                        const RCPtr<LNotification>& notification) {
  // Logged first, so deliveries caused by the action follow this entry.
  m_log->entries.push_back(m_name + ":" + NameOf(notification->GetID()));
  if (keep) {
    kept.push_back(notification);
  }
  if (onReceive) {
    // A copy: the action may replace or clear itself.
    Action action = onReceive;
    action(*this, source, notification);
  }
  return S_OK;
}

}  // namespace PX::testing
