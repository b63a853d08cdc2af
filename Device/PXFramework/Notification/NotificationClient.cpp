/*
 * Keeps the receiver's half of each subscription in step with the distributor's half. A new
 * registration raises both the registration count and the circular count, and Unsubscribe or
 * UnsubscribeAll lowers them again. The list of distributors lets UnsubscribeAll find every place
 * to leave when the last outside reference goes.
 */
#include "Notification/NotificationClient.h"

#include <algorithm>

namespace PX {

LNotificationClient::~LNotificationClient() = default;

PXRESULT LNotificationClient::ReceiveNotification(const RCPtr<LNotificationDistributor>&,
                                                  const RCPtr<LNotification>&) {
  return S_OK;
}

NotificationID LNotificationClient::Subscribe(const RCPtr<LNotificationDistributor>& distributor,
                                              const char16_t* name, std::uint32_t flags) {
  if (!distributor) {
    return nullptr;
  }
  const NotificationID id = GetNotificationID(name);
  if (id == nullptr) {
    return nullptr;
  }
  const PXRESULT result = distributor->RegisterClient(RCPtr<LNotificationReceiver>(this), id, flags);
  if (result == S_OK) {
    AddCircularReferences(1);
    ++m_registrationCount;
  }
  // A result of 1 means already registered here, as a null id has returned above. Such a client is
  // not counted again.
  if (result == S_OK || result == 1) {
    if (std::find(m_distributors.begin(), m_distributors.end(), distributor.Get()) == m_distributors.end()) {
      m_distributors.push_back(distributor.Get());
    }
  }
  return id;
}

PXRESULT LNotificationClient::Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) {
  if (m_registrationCount == 0) {
    return 1;
  }
  if (!distributor || id == nullptr) {
    return E_INVALIDARG;
  }
  RCPtr<LNotificationClient> self(this);
  RCPtr<LNotificationDistributor> from = distributor;
  const PXRESULT result = from->UnregisterClient(RCPtr<LNotificationReceiver>(this), id);
  if (result == S_OK) {
    AddCircularReferences(-1);
    --m_registrationCount;
    // The distributor stays listed while the client is still registered there for another id.
    if (!from->IsClientRegistered(this)) {
      auto it = std::find(m_distributors.begin(), m_distributors.end(), from.Get());
      if (it != m_distributors.end()) {
        m_distributors.erase(it);
      }
    }
  }
  return result;
}

std::int32_t LNotificationClient::UnsubscribeAll() {
  if (m_registrationCount < 1) {
    return 0;
  }
  // The circular count falls for all registrations at once, before their references go: with three
  // registrations it drops by 3 and the loop leaves it alone. The two local references keep this
  // object alive meanwhile.
  AddCircularReferences(-m_registrationCount);
  RCPtr<LNotificationClient> self(this);
  RCPtr<LNotificationReceiver> asReceiver(this);
  std::int32_t removed = 0;
  while (!m_distributors.empty()) {
    // The list holds plain pointers, so a reference is taken before the unregistration gives up
    // those that kept the distributor alive.
    RCPtr<LNotificationDistributor> distributor(m_distributors.back());
    m_distributors.pop_back();
    const PXRESULT result = distributor->UnregisterClientFromAll(asReceiver);
    if (result > 0) {
      removed += result;
    }
  }
  m_registrationCount = 0;
  return removed;
}

PXRESULT LNotificationClient::ReleaseCircularReferences() {
  UnsubscribeAll();
  return LRefCountedObject::ReleaseCircularReferences();
}

}  // namespace PX
