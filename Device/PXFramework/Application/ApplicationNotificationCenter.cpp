/*
 * Asks the manager singleton for the centre by its name on each call, keeping no pointer here.
 */
#include "Application/ApplicationNotificationCenter.h"

#include "Notification/NotificationCenterManager.h"
#include "Notification/NotificationGlobals.h"

namespace PX {

RCPtr<LNotificationCenter> GetApplicationNotificationCenter() {
  return LNotificationCenterManager::GetInstance()->GetCenter(WString(kApplicationCenterName));
}

}  // namespace PX
