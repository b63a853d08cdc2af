// Queued delivery: notifications posted on any thread, delivered on the UI
// thread when the queue is drained in the idle processing.
//
//   queue->SetDistributor(window);                 // deliveries go through it
//   queue->Post(LNotification::Create(u"NID_APP_EXIT_REQ"));   // any thread
//   ...
//   queue->Process(true);                          // UI thread, idle pass
//
// A drain delivers exactly the notifications that were queued when it began,
// oldest first, each through the distributor's Notify; those posted meanwhile
// (by receivers or by other threads) wait for the next drain. Then, when idle
// is true, the queue delivers its own "NID_IDLE". A drain started while the
// same queue is being drained further up the stack (a receiver running a
// modal loop) delivers only the "NID_IDLE".
//
// Latest-only receivers (kNotifyLatestOnly) of the distributor get, of the
// notifications of one id queued before a drain, only the last one posted.
// A notification that leaves the queue, delivered or not (cleared, shut down,
// or left by a receiver that threw), is pending for none of them afterwards.
//
// Lifetime. The queue's posting receiver holds the queue (one circular
// reference). Shutdown drops the queued notifications undelivered, cuts the
// posting receiver loose and drops the distributor; the owner calls it when it
// breaks its reference cycles, and a queue left with only that reference
// shuts itself down.
//
// Threads. Post may be called on any thread. Process, Clear, SetDistributor
// and Shutdown run on the UI thread. The ring of every queue is guarded by the
// one process-wide queue lock (NotificationGlobals.h), held only to append,
// take out or count, and to store or drop latest-only receivers' pending
// notifications; delivery runs without it, so receivers may post freely.
#pragma once

#include <cstdint>
#include <vector>

#include "Notification/NotificationDistributor.h"
#include "Notification/NotificationReceiver.h"
#include "Utilities/Storage/RCPtrQueue.h"

namespace PX {

class LNotificationQueue : public virtual LRefCountedObject {
 public:
  class LPostingReceiver;

  LNotificationQueue();
  ~LNotificationQueue() override;

  // Queues the notification. E_INVALIDARG for null or a notification that
  // stands in a queue already (or is being delivered from one), E_FAIL when
  // the queue has no distributor (none set yet, or shut down), else 0.
  PXRESULT Post(const RCPtr<LNotification>& notification);

  // Drains the queue, then delivers "NID_IDLE" when idle is true. True when
  // notifications are queued afterwards. Exceptions of receivers propagate;
  // the queue stays drainable.
  bool Process(bool idle);

  // Drops every queued notification undelivered; true when notifications are
  // queued afterwards (posted meanwhile by another thread).
  bool Clear();

  // E_FAIL when a distributor is set already or the queue was shut down, else
  // keeps distributor (null leaves the queue without one) and returns 0.
  PXRESULT SetDistributor(const RCPtr<LNotificationDistributor>& distributor);
  RCPtr<LNotificationDistributor> GetDistributor() const;

  // A receiver that posts a copy of whatever it receives into this queue;
  // null after Shutdown.
  RCPtr<LNotificationReceiver> GetPostingReceiver() const;

  // Clears the queue, drops the distributor and cuts the posting receiver
  // loose. Posting fails from then on.
  void Shutdown();

  // Queued notifications.
  std::uint32_t GetCount() const;

  // Shuts a queue down that only its posting receiver still holds.
  PXRESULT ReleaseCircularReferences() override;

 private:
  // Takes the oldest notification out; null when the queue is empty. With
  // distributor, also refreshes *distributor to the queue's current one.
  RCPtr<LNotification> TakeOldest(RCPtr<LNotificationDistributor>* distributor);

  // Clears the pending entries of distributor's latest-only receivers that
  // still hold notification, which has left the queue. The caller's reference
  // is then its last one, released on the UI thread; a pending entry left
  // behind would hand it to whichever thread's post replaces it next.
  static void DropPending(LNotificationDistributor* distributor, const RCPtr<LNotification>& notification);

  // UI thread only.
  bool m_processing = false;
  // 256 slots to start with, one more whenever it is full; never drops an
  // item. Locks the queue lock for each operation.
  RCPtrQueue<LNotification, 256> m_ring;
  // Read by posting threads under the queue lock; changed under it.
  RCPtr<LNotificationDistributor> m_distributor;
  RCPtr<LPostingReceiver> m_postingReceiver;
  RCPtr<LNotification> m_idle;
};

class LNotificationQueue::LPostingReceiver : public LNotificationReceiver {
 public:
  explicit LPostingReceiver(LNotificationQueue* queue) : m_queue(queue) {}

  // Posts a new notification with the received one's id and parameter into
  // the queue (the received one may itself be queued); nothing once cut loose.
  PXRESULT ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                               const RCPtr<LNotification>& notification) override;

  // Never registered anywhere: E_FAIL.
  PXRESULT Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) override;

 private:
  friend class LNotificationQueue;
  // Guarded by the queue lock.
  RCPtr<LNotificationQueue> m_queue;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LNotificationQueue, "class PX::LNotificationQueue");
