// The standard receiver: remembers every distributor it is registered with, so
// that it can leave all of them at once.
//
//   class LMeter : public PX::LNotificationClient {
//     PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
//                                  const RCPtr<LNotification>& n) override { ... }
//   };
//   meter->Subscribe(engine, u"NID_PARAM_MODULE_STATE_CHANGE", 0);
//
// Each registration keeps the client alive and counts as one of its circular
// references. When the client's last outside reference goes,
// ReleaseCircularReferences unsubscribes it everywhere and it is destroyed:
// a client never has to unsubscribe by hand before it is dropped.
//
// Threads: UI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationReceiver.h"

namespace PX {

class LNotificationClient : public LNotificationReceiver {
 public:
  LNotificationClient() = default;
  ~LNotificationClient() override;

  // Does nothing; classes that want notifications override it.
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;

  // Registers this client at distributor for the id (flags: kNotifyLatestOnly
  // or 0). Returns the interned id, also when the client was registered
  // already (its flags are then replaced); null for a null distributor or a
  // name that interns to null.
  NotificationID Subscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* name,
                           std::uint32_t flags = 0);

  // 0 when the registration was removed; 1 when the client has no
  // registrations or none for the id there; E_INVALIDARG for a null
  // distributor or id.
  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) override;

  // Leaves every distributor; the number of registrations removed.
  std::int32_t UnsubscribeAll();

  // Unsubscribes everywhere; 0 when only the releasing caller's reference is
  // left, else E_FAIL.
  PXRESULT ReleaseCircularReferences() override;

  std::int32_t GetRegistrationCount() const { return m_registrationCount; }

 private:
  std::int32_t m_registrationCount = 0;
  // Each distributor once, in order of first registration; no references
  // (the registrations hold them).
  std::vector<LNotificationDistributor*> m_distributors;
};

}  // namespace PX
