/*
 * Builds a centre whose queue delivers through the centre itself, posts named notifications into
 * it, and takes the self link apart at teardown. Create counts that link as circular, and
 * ReleaseCircularReferences must take back exactly that count.
 */
#include "Notification/NotificationCenter.h"

namespace PX {

RCPtr<LNotificationCenter> LNotificationCenter::Create(const WString& name) {
  RCPtr<LNotificationCenter> center(new LNotificationCenter(name));
  if (!center->GetDistributor() && center->GetPostingReceiver()) {
    center->SetDistributor(RCPtr<LNotificationDistributor>(center));
    center->AddCircularReferences(1);
  }
  return center;
}

PXRESULT LNotificationCenter::PostNotification(const char16_t* name, const RCPtr<LRefCountedObject>& parameter) {
  RCPtr<LNotification> notification = LNotification::Create(name, parameter);
  if (!notification) {
    return E_INVALIDARG;
  }
  return Post(notification);
}

PXRESULT LNotificationCenter::ReleaseCircularReferences() {
  // Read before Shutdown, so that the count is lowered only for a centre that was its own
  // distributor on entry.
  const bool selfDistributed = GetDistributor().Get() == static_cast<LNotificationDistributor*>(this);
  UnsubscribeAllClients();
  Shutdown();
  if (selfDistributed) {
    AddCircularReferences(-1);
  }
  return LRefCountedObject::ReleaseCircularReferences();
}

}  // namespace PX
