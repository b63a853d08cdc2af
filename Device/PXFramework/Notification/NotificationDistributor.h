// Synchronous delivery: the source side of subscriptions.
//
// A distributor keeps, per notification id, the receivers registered for it,
// and Notify delivers a notification at once, on the calling thread, to every
// receiver of its id, the last registered first:
//
//   RCPtr<LButton> button = ...;                       // a distributor
//   client->Subscribe(button, u"NID_LEFT_CLICK", 0);   // see NotificationClient.h
//   button->Notify(LNotification::Create(u"NID_LEFT_CLICK", param));
//
// Reference cycles. A registration holds its receiver (one reference) and one
// reference to the distributor; both are counted as circular references, and a
// distributor with any registration is also held by the list of active
// distributors (one more circular reference). When only circular references
// remain the objects break the cycle (LRefCountedObject::Release). A
// distributor that must go while receivers are registered calls
// UnsubscribeAllClients.
//
// Re-entrance. A receiver may subscribe, unsubscribe (itself or others) and
// deliver further notifications from inside its ReceiveNotification. Each
// running delivery keeps its own position, so that:
//   - a receiver removed before it is reached is not called;
//   - removing receivers that were already called, or the one being called,
//     does not skip or repeat anybody;
//   - a receiver registered during a delivery is not called by it;
//   - a delivery of the same id started inside a receiver runs to its end and
//     the outer one then continues where it was.
//
// Threads. Subscribing, unsubscribing and delivery run on the UI thread. A
// queue's Post (any thread) reads the client pools and stores pending
// notifications for latest-only receivers; every change of the pools and
// their registrations, and every touch of a pending notification, is
// therefore made under the notification queue lock (NotificationGlobals.h).
// Delivery itself runs without any lock.
#pragma once

#include <cstdint>
#include <vector>

#include "Notification/Notification.h"
#include "Notification/NotificationReceiver.h"

namespace PX {

// Registration flag: the receiver gets only the notification that was last
// posted for it (see LNotificationQueue::Post) and no synchronous Notify.
inline constexpr std::uint32_t kNotifyLatestOnly = 1;

class LNotificationDistributor : public virtual LRefCountedObject {
 public:
  class LNotificationRegisteredClientInfo;
  class LNotificationClientPool;

  LNotificationDistributor() = default;
  ~LNotificationDistributor() override;

  // Synchronous delivery to the receivers of the notification's id. 0 when the
  // delivery loop ran (even if every receiver was skipped), 1 when no
  // receiver is registered for the id, E_INVALIDARG for a null notification.
  // An exception thrown by a receiver propagates to the caller.
  PXRESULT Notify(const RCPtr<LNotification>& notification);

  // 0 for a new registration, 1 when the client was registered already (its
  // flags are replaced) or the name interns to null, E_INVALIDARG for a null
  // client. Used by LNotificationClient::Subscribe.
  PXRESULT RegisterClient(const RCPtr<LNotificationReceiver>& client, const char16_t* name, std::uint32_t flags);

  // 0 when the registration was removed, 1 when there was none,
  // E_INVALIDARG for a null client or a name that interns to null.
  PXRESULT UnregisterClient(const RCPtr<LNotificationReceiver>& client, const char16_t* name);

  // Removes the client from every id; the number of registrations removed,
  // or E_INVALIDARG for a null client.
  PXRESULT UnregisterClientFromAll(const RCPtr<LNotificationReceiver>& client);

  // Asks every registered receiver to unsubscribe itself; 0.
  PXRESULT UnsubscribeAllClients();

  bool IsClientRegistered(const LNotificationReceiver* client) const;

  // 0 with the registration's flags; E_FAIL when the name interns to null or
  // the client is not registered for it.
  PXRESULT GetClientFlags(const LNotificationReceiver* client, const char16_t* name, std::uint32_t& flags) const;

  // The client pool of the id (compared by address), or null.
  RCPtr<LNotificationClientPool> FindClientPool(NotificationID id) const;

  // The same without a reference: pools are never removed, so the pool lives
  // as long as this distributor. Callers on other threads than the UI thread
  // hold the queue lock.
  LNotificationClientPool* FindClientPoolRaw(NotificationID id) const;

  // Registrations over all ids.
  std::int32_t GetRegistrationCount() const { return m_registrationCount; }

  // Number of distributors that hold at least one registration.
  static std::uint32_t GetActiveDistributorCount();

 private:
  // Steps 3 and 4 of an unregistration, after the pool removed the client.
  void DropRegistration();

  // One pool per id that ever had a registration, in order of creation; never
  // removed. Changed under the queue lock.
  std::vector<RCPtr<LNotificationClientPool>> m_pools;
  std::int32_t m_registrationCount = 0;
};

// One registration of a client pool.
class LNotificationDistributor::LNotificationRegisteredClientInfo : public LRefCountedObject {
 public:
  LNotificationRegisteredClientInfo(const RCPtr<LNotificationReceiver>& client, std::uint32_t flags)
      : m_client(client), m_flags(flags) {}

  const RCPtr<LNotificationReceiver>& GetClient() const { return m_client; }
  std::uint32_t GetFlags() const { return m_flags; }

 private:
  friend class LNotificationClientPool;

  RCPtr<LNotificationReceiver> m_client;
  // The notification waiting for a latest-only client; under the queue lock.
  RCPtr<LNotification> m_pending;
  // Written under the queue lock (UI thread).
  std::uint32_t m_flags;
};

// The registrations of one notification id at one distributor.
class LNotificationDistributor::LNotificationClientPool : public LRefCountedObject {
 public:
  explicit LNotificationClientPool(NotificationID id) : m_id(id) {}

  NotificationID GetID() const { return m_id; }
  std::uint32_t GetFlagsUnion() const { return m_flagsUnion; }
  std::int32_t GetCount() const { return static_cast<std::int32_t>(m_clients.size()); }
  const RCPtr<LNotificationRegisteredClientInfo>& GetAt(std::int32_t index) const {
    return m_clients[static_cast<std::size_t>(index)];
  }

  // The delivery loop: every registration from the last to the first. 1 when
  // there is none, else 0.
  PXRESULT NotifyClients(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification);

  // Delivers to the one registration at index (with the latest-only rule)
  // and returns index lowered by one for every registration below it that
  // went during the call. An index outside the pool delivers nothing.
  std::int32_t NotifyClient(const RCPtr<LNotificationDistributor>& source, std::int32_t index,
                            const RCPtr<LNotification>& notification);

  // Index of the client's registration (searched from the last), or -1.
  std::int32_t FindClient(const LNotificationReceiver* client) const;

  // Registers the client or replaces its flags; 0, or E_INVALIDARG for null.
  PXRESULT AddClient(const RCPtr<LNotificationReceiver>& client, std::uint32_t flags);

  // 0 when removed, 1 when the client is not in the pool. Running deliveries
  // below the removed index move down with it.
  PXRESULT RemoveClient(const LNotificationReceiver* client);

  // Stores notification as the pending one of every latest-only
  // registration. Caller holds the queue lock. A replaced notification still
  // stands in the queue or is being delivered from it (a queue drops the
  // pending entries of every notification that leaves it), so dropping it
  // here never releases its last reference on the posting thread.
  void StorePendingLocked(const RCPtr<LNotification>& notification);

  // Clears every pending entry that holds notification. Caller holds the
  // queue lock and a reference to notification.
  void DropPendingLocked(const LNotification* notification);

 private:
  // One running delivery on this pool; they nest on the UI thread's stack.
  struct Delivery {
    std::int32_t position;
    Delivery* outer;
  };

  // Calls the registration at frame.position; false when it was skipped.
  void Deliver(const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification,
               Delivery& frame);

  NotificationID m_id;
  std::uint32_t m_flagsUnion = 0;
  std::vector<RCPtr<LNotificationRegisteredClientInfo>> m_clients;
  Delivery* m_deliveries = nullptr;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LNotificationDistributor, "class PX::LNotificationDistributor");
