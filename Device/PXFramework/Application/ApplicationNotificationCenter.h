// The application's notification centre, "application": where the device
// model posts its announcements and the views subscribe to them. Created
// through the centre manager on first use and kept for the process.
//
//   GetApplicationNotificationCenter()->PostNotification(u"NID_PARAM_MODULE_STATE_CHANGE", values);
//
// Threads: any thread may get it and post to it; it is drained on the UI
// thread at idle (LNotificationCenterManager::ProcessAll).
#pragma once

#include "Notification/NotificationCenter.h"

namespace PX {

RCPtr<LNotificationCenter> GetApplicationNotificationCenter();

}  // namespace PX
