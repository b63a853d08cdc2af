// The receiving side of the notification system: anything a distributor can
// deliver to.
//
// LNotificationClient is the standard implementation; LNotificationQueue's
// posting receiver is another. Called on the UI thread.
#pragma once

#include "Notification/Notification.h"

namespace PX {

class LNotificationDistributor;

class LNotificationReceiver : public virtual LRefCountedObject {
 public:
  // Delivery of one notification. source is the delivering distributor, null
  // for a notification handed straight to this receiver (NotifyReceiver). The
  // result is the receiver's own; distributors ignore it.
  virtual PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) = 0;

  // Removes this receiver's registration for the id (or name) at distributor.
  virtual PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) = 0;
};

// Creates a notification and hands it to one receiver only, bypassing every
// distributor (the source seen by the receiver is null). Returns the
// receiver's result; E_INVALIDARG for a null receiver or a name that interns
// to null.
PXRESULT NotifyReceiver(const RCPtr<LNotificationReceiver>& receiver, const char16_t* name,
                        const RCPtr<LRefCountedObject>& parameter = nullptr);

}  // namespace PX
