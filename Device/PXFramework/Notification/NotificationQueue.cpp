/*
 * Keeps posted notifications in a ring and later delivers them, oldest first, through a single
 * distributor. Post fills the ring under the queue lock; Process takes one item at a time and
 * notifies with the lock released. A flag on each notification, set by Post and cleared after
 * delivery or by Clear, keeps one object from being queued twice. A distributor must be set before
 * Post succeeds, and Shutdown ends that for good while breaking the reference cycle between the
 * queue and its posting receiver.
 */
#include "Notification/NotificationQueue.h"

#include "Notification/NotificationGlobals.h"
#include "System/Mutex.h"

namespace PX {

// ---------------------------------------------------------------------------
// LNotificationQueue

LNotificationQueue::LNotificationQueue() : m_ring(&NotificationQueueLock(), 256) {
  m_postingReceiver = RCPtr<LPostingReceiver>(new LPostingReceiver(this));
  // Accounts for the reference that the posting receiver holds back on this queue; Shutdown takes
  // it back with -1.
  AddCircularReferences(1);
  m_idle = LNotification::Create(u"NID_IDLE");
}

LNotificationQueue::~LNotificationQueue() {
  // Runs while the distributor is still held, because dropping pending entries looks up the client
  // pools through it.
  Clear();
  m_idle = nullptr;
  m_postingReceiver = nullptr;
  m_distributor = nullptr;
}

PXRESULT LNotificationQueue::Post(const RCPtr<LNotification>& notification) {
  if (!notification) {
    return E_INVALIDARG;
  }
  {
    CAutoLock hold(&NotificationQueueLock());
    // Tested and set under one lock, so two threads posting the same object cannot both enqueue
    // it.
    if (notification->IsQueued()) {
      return E_INVALIDARG;
    }
    if (!m_distributor) {
      return E_FAIL;
    }
    LNotificationDistributor::LNotificationClientPool* pool = m_distributor->FindClientPoolRaw(notification->GetID());
    // At least one client of this id wants only the latest. The pending entry is stored under the
    // same lock as the enqueue, so a drain cannot take the notification before it is recorded.
    if (pool != nullptr && (pool->GetFlagsUnion() & kNotifyLatestOnly) != 0) {
      pool->StorePendingLocked(notification);
    }
    notification->SetQueued(true);
    m_ring.Enqueue(notification);
  }
  return S_OK;
}

RCPtr<LNotification> LNotificationQueue::TakeOldest(RCPtr<LNotificationDistributor>* distributor) {
  CAutoLock hold(&NotificationQueueLock());
  if (m_ring.GetCount() == 0) {
    return nullptr;
  }
  // Written only when it differs, which spares reference counting on each item of a drain. An
  // empty ring returns earlier and leaves the caller's value as it was.
  if (distributor != nullptr && distributor->Get() != m_distributor.Get()) {
    *distributor = m_distributor;
  }
  return m_ring.Dequeue();
}

void LNotificationQueue::DropPending(LNotificationDistributor* distributor,
                                     const RCPtr<LNotification>& notification) {
  if (distributor == nullptr) {
    return;
  }
  // Pools change only on this thread.
  LNotificationDistributor::LNotificationClientPool* pool = distributor->FindClientPoolRaw(notification->GetID());
  if (pool != nullptr) {
    CAutoLock hold(&NotificationQueueLock());
    // Posting threads store pending entries under this lock, so removing one needs it too.
    pool->DropPendingLocked(notification.Get());
  }
}

bool LNotificationQueue::Process(bool idle) {
  // A receiver may drop every other reference to this queue.
  RCPtr<LNotificationQueue> self(this);
  // A receiver that calls Process again skips the drain, but still gets the idle notification if
  // it asked for it.
  if (!m_processing) {
    m_processing = true;
    struct EndDrain {
      bool* processing;
      // Clears the flag also when a receiver throws; it runs before self is released, so the queue
      // still exists.
      ~EndDrain() { *processing = false; }
    } endDrain{&m_processing};
    // Held through the drain; looked at again with every notification, as a
    // receiver may shut the queue down.
    RCPtr<LNotificationDistributor> distributor;
    // The count is read once, so what receivers post during the drain waits for the next call.
    // With 3 queued and one more posted meanwhile, 3 are delivered and Process returns true.
    std::uint32_t count = GetCount();
    while (count-- > 0) {
      // A receiver may have cleared or shut down this queue: stop at an
      // empty ring instead of taking from it.
      RCPtr<LNotification> item = TakeOldest(&distributor);
      if (!item) {
        break;
      }
      // Also when a receiver throws: the latest-only receivers it kept the
      // notification from must not hold it afterwards.
      struct Delivered {
        const RCPtr<LNotification>& item;
        LNotificationDistributor* distributor;
        ~Delivered() {
          DropPending(distributor, item);
          // Until this point Post refuses the object, so a receiver cannot repost the very
          // notification it is being handed.
          item->SetQueued(false);
        }
      } delivered{item, distributor.Get()};
      // Null once the queue has been shut down; the item is then dropped undelivered.
      if (distributor) {
        distributor->Notify(item);
      }
    }
  }
  if (idle) {
    // Local references, as a receiver may shut the queue down during the call. The idle
    // notification never enters the ring.
    RCPtr<LNotificationDistributor> distributor = GetDistributor();
    RCPtr<LNotification> idleNotification = m_idle;
    if (distributor && idleNotification) {
      distributor->Notify(idleNotification);
    }
  }
  return GetCount() != 0;
}

// Discards without delivering. The starting count bounds the loop, so steady posting from another
// thread cannot hold it here; true means something arrived meanwhile.
bool LNotificationQueue::Clear() {
  RCPtr<LNotificationDistributor> distributor;
  for (std::uint32_t count = GetCount(); count-- > 0;) {
    RCPtr<LNotification> item = TakeOldest(&distributor);
    if (!item) {
      break;
    }
    DropPending(distributor.Get(), item);
    item->SetQueued(false);
  }
  return GetCount() != 0;
}

PXRESULT LNotificationQueue::SetDistributor(const RCPtr<LNotificationDistributor>& distributor) {
  CAutoLock hold(&NotificationQueueLock());
  // A distributor can be set once and not replaced, and after Shutdown, which takes the posting
  // receiver away, none is accepted.
  if (m_distributor || !m_postingReceiver) {
    return E_FAIL;
  }
  m_distributor = distributor;
  return S_OK;
}

RCPtr<LNotificationDistributor> LNotificationQueue::GetDistributor() const {
  CAutoLock hold(&NotificationQueueLock());
  return m_distributor;
}

RCPtr<LNotificationReceiver> LNotificationQueue::GetPostingReceiver() const { return m_postingReceiver; }

void LNotificationQueue::Shutdown() {
  Clear();
  RCPtr<LNotificationDistributor> distributor;
  RCPtr<LNotificationQueue> link;
  RCPtr<LPostingReceiver> receiver = std::move(m_postingReceiver);
  {
    // References are moved out under the lock and released after it, so that no destructor runs
    // while it is held.
    CAutoLock hold(&NotificationQueueLock());
    distributor = std::move(m_distributor);
    if (receiver) {
      // Posting receivers still held elsewhere now find no queue and ignore what they receive.
      link = std::move(receiver->m_queue);
    }
  }
  // A repeated call ends here, so the circular reference is taken back only once.
  if (!receiver) {
    return;
  }
  distributor = nullptr;
  receiver = nullptr;
  // The receiver's reference goes last: it may be the one keeping us alive
  // only when we are called from our own cycle breaking, which holds another.
  AddCircularReferences(-1);
  link = nullptr;
}

std::uint32_t LNotificationQueue::GetCount() const {
  CAutoLock hold(&NotificationQueueLock());
  return m_ring.GetCount();
}

PXRESULT LNotificationQueue::ReleaseCircularReferences() {
  Shutdown();
  return LRefCountedObject::ReleaseCircularReferences();
}

// ---------------------------------------------------------------------------
// LPostingReceiver

PXRESULT LNotificationQueue::LPostingReceiver::ReceiveNotification(const RCPtr<LNotificationDistributor>&,
                                                                   const RCPtr<LNotification>& notification) {
  if (!notification) {
    return E_INVALIDARG;
  }
  RCPtr<LNotificationQueue> queue;
  {
    // The copied reference keeps the queue alive through the post even if Shutdown runs meanwhile;
    // the lock is let go first because Post takes it itself.
    CAutoLock hold(&NotificationQueueLock());
    queue = m_queue;
  }
  if (!queue) {
    return S_OK;
  }
  // Posts a new notification with the same id and parameter: the incoming one may still be marked
  // as queued by the queue delivering it, and Post would reject it.
  return queue->Post(LNotification::Create(notification->GetID(), notification->GetParameter()));
}

PXRESULT LNotificationQueue::LPostingReceiver::Unsubscribe(const RCPtr<LNotificationDistributor>&, const char16_t*) {
  return E_FAIL;
}

}  // namespace PX
