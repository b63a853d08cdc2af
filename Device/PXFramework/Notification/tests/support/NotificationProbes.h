// Receivers and distributors that record what reaches them, for the
// notification suites.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Notification/NotificationClient.h"
#include "Notification/NotificationDistributor.h"

namespace PX::testing {

// Deliveries in the order they happened, as "<receiver>:<id name>".
struct DeliveryLog {
  std::vector<std::string> entries;
  int destroyed = 0;
};

std::string Narrow(const WString& text);
std::string NameOf(NotificationID id);

// A client that appends each delivery to a log and may run an action inside
// the delivery.
class LRecorder : public LNotificationClient {
 public:
  using Action = std::function<void(LRecorder& self, const RCPtr<LNotificationDistributor>& source,
                                    const RCPtr<LNotification>& notification)>;

  LRecorder(std::string name, DeliveryLog* log) : m_name(std::move(name)), m_log(log) {}
  ~LRecorder() override { ++m_log->destroyed; }

  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;

  const std::string& Name() const { return m_name; }
  Action onReceive;
  // Notifications received, held, when keep is set.
  bool keep = false;
  std::vector<RCPtr<LNotification>> kept;

 private:
  std::string m_name;
  DeliveryLog* m_log;
};

// A distributor that counts its destruction.
class LProbeDistributor : public LNotificationDistributor {
 public:
  explicit LProbeDistributor(int* destroyed) : m_destroyed(destroyed) {}
  ~LProbeDistributor() override {
    if (m_destroyed != nullptr) ++*m_destroyed;
  }

 private:
  int* m_destroyed;
};

// A payload that counts its destruction.
class LCountedParam : public virtual LRefCountedObject {
 public:
  explicit LCountedParam(int* destroyed) : m_destroyed(destroyed) {}
  ~LCountedParam() override { ++*m_destroyed; }

 private:
  int* m_destroyed;
};

}  // namespace PX::testing
