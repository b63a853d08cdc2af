// Notification ids and the notification object.
//
// A notification names what happened and may carry one payload object:
//
//   PX::RCPtr<PX::LNotification> n = PX::LNotification::Create(u"NID_VALUE_CHANGE", param);
//   if (n->GetID() == PX::GetNotificationID(u"NID_VALUE_CHANGE")) { ... }
//
// Ids. GetNotificationID interns a name ("NID_" and upper-case words joined by
// underscores) in one process-wide table and returns the address of the
// interned characters. Two ids are equal exactly when the pointers are equal;
// null means "no notification". An id stays valid for the rest of the process.
// Passing an id where a name is expected costs one pointer comparison per
// interned name; passing a literal compares characters.
//
// Pool. Notifications are created and dropped at a high rate. While pooling is
// on (the application's start-up turns it on), a notification whose last
// reference goes is not deleted: it drops its payload and waits in a
// process-wide pool, and Create hands out the one pooled last. The pool has no
// upper bound and keeps what it holds until pooling is turned off.
//
// Threads: any thread may intern ids, create notifications and drop them; the
// id table and the pool are guarded by the notification lock
// (NotificationGlobals.h), a re-entrant Mutex held only for one table search
// and append or one pool removal or append. A notification itself is not
// synchronised: it is handed from thread to thread through a queue.
#pragma once

#include <atomic>
#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

// Address of the interned UTF-16 characters of a notification name.
using NotificationID = const char16_t*;

// The interned id of name; null for a null or empty name.
NotificationID GetNotificationID(const char16_t* name);

// The name of an interned id (sharing the table's text); the empty string for
// null or for a pointer that is not an interned id.
WString GetNotificationName(NotificationID id);

class LNotification : public virtual LRefCountedObject {
 public:
  // A notification with the interned name and the parameter (may be null),
  // from the pool when pooling is on. Null for a null or empty name.
  static RCPtr<LNotification> Create(const char16_t* name, const RCPtr<LRefCountedObject>& parameter = nullptr);

  // Turns pooling on or off; off empties the pool, destroying what it held.
  static void SetPoolingEnabled(bool enabled);
  static bool IsPoolingEnabled();

  // Notifications waiting in the pool.
  static std::uint32_t GetPoolCount();

  NotificationID GetID() const { return m_id; }
  const RCPtr<LRefCountedObject>& GetParameter() const { return m_parameter; }

  // Set while the notification stands in a queue or is being delivered from
  // one; a queued notification cannot be posted again. Written by the queues.
  bool IsQueued() const { return m_queued.load(std::memory_order_acquire); }
  void SetQueued(bool queued) { m_queued.store(queued, std::memory_order_release); }
  // Sets the flag when it was clear; false when it was set already.
  bool TrySetQueued() { return !m_queued.exchange(true, std::memory_order_acq_rel); }

  // The last release recycles the notification into the pool (pooling on) or
  // destroys it (pooling off).
  std::int32_t Release() const override;

  ~LNotification() override;

 private:
  LNotification(NotificationID id, const RCPtr<LRefCountedObject>& parameter);

  // Drops the payload and the queued mark and, when pooling is on, hands the
  // caller's reference to the pool: true when it did.
  bool Recycle() const;

  NotificationID m_id;
  // Only ever changed by its single owner: Create, or recycling of the last
  // reference.
  mutable RCPtr<LRefCountedObject> m_parameter;
  std::atomic<bool> m_queued{false};
  // Set while this object is being recycled, so that the pool's own reference
  // does not start a second recycling.
  mutable std::atomic<bool> m_recycling{false};
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LNotification, "class PX::LNotification");
