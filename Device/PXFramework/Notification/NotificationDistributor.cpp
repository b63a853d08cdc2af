/*
 * Keeps one pool of registrations per notification id and calls the receivers in a pool directly
 * from Notify. Registering adds the client to its pool and takes references on the distributor;
 * unregistering removes it from the pool first and then gives those references back through
 * DropRegistration. Running deliveries are linked through frames on the stack, which RemoveClient
 * adjusts so that receivers can change the pool while it is being walked. Pool changes and pending
 * notifications are handled under the queue lock, while receivers are called and references
 * released outside it where that matters.
 */
#include "Notification/NotificationDistributor.h"

#include <algorithm>

#include "Notification/NotificationGlobals.h"
#include "System/Mutex.h"

namespace PX {

namespace {

// The distributors that hold at least one registration; each entry is one
// reference, counted as circular by its distributor. Nothing walks the list:
// it keeps registered distributors alive. Guarded by the queue lock.
std::vector<RCPtr<LNotificationDistributor>>& ActiveDistributors() {
  static NoDestroy<std::vector<RCPtr<LNotificationDistributor>>> list;
  return list.Get();
}

}  // namespace

// ---------------------------------------------------------------------------
// LNotificationClientPool

PXRESULT LNotificationDistributor::LNotificationClientPool::NotifyClients(
    const RCPtr<LNotificationDistributor>& source, const RCPtr<LNotification>& notification) {
  if (m_clients.empty()) {
    return 1;
  }
  Delivery frame{GetCount() - 1, m_deliveries};
  m_deliveries = &frame;
  // The frame lives on this stack, so it must be unlinked even when a receiver throws. Otherwise
  // RemoveClient would later follow m_deliveries into a frame that no longer exists.
  struct Unlink {
    LNotificationClientPool* pool;
    Delivery* frame;
    ~Unlink() {
      // Deliveries end in the reverse order of their start.
      pool->m_deliveries = frame->outer;
    }
  } unlink{this, &frame};
  // With A, B, C and D registered, delivery starts at 3 with D. If D's receiver removes B,
  // RemoveClient lowers the position to 2, and the step below moves it to 1, where C now stands.
  while (frame.position >= 0) {
    Deliver(source, notification, frame);
    // The position may have moved down during the call; a removal above it
    // never leaves it past the end, but stay inside the pool regardless.
    frame.position = std::min(frame.position - 1, GetCount() - 1);
  }
  return 0;
}

std::int32_t LNotificationDistributor::LNotificationClientPool::NotifyClient(
    const RCPtr<LNotificationDistributor>& source, std::int32_t index, const RCPtr<LNotification>& notification) {
  // An index outside the pool comes back unchanged. Otherwise the result is the index after
  // removals below it: starting at 3, with two lower registrations removed during the call, it
  // returns 1, and a caller walking down continues from 0.
  if (index < 0 || index >= GetCount()) {
    return index;
  }
  Delivery frame{index, m_deliveries};
  m_deliveries = &frame;
  struct Unlink {
    LNotificationClientPool* pool;
    Delivery* frame;
    ~Unlink() { pool->m_deliveries = frame->outer; }
  } unlink{this, &frame};
  Deliver(source, notification, frame);
  return frame.position;
}

void LNotificationDistributor::LNotificationClientPool::Deliver(const RCPtr<LNotificationDistributor>& source,
                                                                 const RCPtr<LNotification>& notification,
                                                                 Delivery& frame) {
  // The registration is read only before the call: the receiver may remove it.
  LNotificationRegisteredClientInfo& info = *m_clients[static_cast<std::size_t>(frame.position)];
  // A latest-only client is called just for the notification it has pending, compared by address.
  // If N1 and then N2 were stored, delivering N1 finds N2 and skips the client, and delivering N2
  // takes the entry and makes the call. Taking it under the lock means a second delivery of N2
  // finds nothing, unless it was stored again.
  if ((info.m_flags & kNotifyLatestOnly) != 0) {
    RCPtr<LNotification> pending;
    {
      CAutoLock hold(&NotificationQueueLock());
      if (info.m_pending.Get() != notification.Get()) {
        return;
      }
      pending = std::move(info.m_pending);
    }
  }
  // Held for the call, so that it does not go while it runs; the source is
  // held by the caller for the whole delivery.
  const RCPtr<LNotificationReceiver> client = info.m_client;
  client->ReceiveNotification(source, notification);
}

std::int32_t LNotificationDistributor::LNotificationClientPool::FindClient(const LNotificationReceiver* client) const {
  for (std::int32_t i = GetCount(); i-- > 0;) {
    if (m_clients[static_cast<std::size_t>(i)]->m_client.Get() == client) {
      return i;
    }
  }
  return -1;
}

PXRESULT LNotificationDistributor::LNotificationClientPool::AddClient(const RCPtr<LNotificationReceiver>& client,
                                                                      std::uint32_t flags) {
  if (!client) {
    return E_INVALIDARG;
  }
  // RegisterClient calls this with the same lock already held, so the code relies on a lock that
  // one thread can enter twice.
  CAutoLock hold(&NotificationQueueLock());
  std::uint32_t flagsUnion = 0;
  bool found = false;
  for (std::int32_t i = GetCount(); i-- > 0;) {
    LNotificationRegisteredClientInfo& info = *m_clients[static_cast<std::size_t>(i)];
    if (info.m_client.Get() == client.Get()) {
      info.m_flags = flags;
      found = true;
    }
    flagsUnion |= info.m_flags;
  }
  // Replaced flags may have been the only source of a bit, so the union is rebuilt from all
  // registrations. A new registration can only add bits, and there an OR is enough.
  if (found) {
    m_flagsUnion = flagsUnion;
    return S_OK;
  }
  m_clients.push_back(RCPtr<LNotificationRegisteredClientInfo>(new LNotificationRegisteredClientInfo(client, flags)));
  m_flagsUnion |= flags;
  return S_OK;
}

PXRESULT LNotificationDistributor::LNotificationClientPool::RemoveClient(const LNotificationReceiver* client) {
  RCPtr<LNotificationRegisteredClientInfo> removed;
  {
    CAutoLock hold(&NotificationQueueLock());
    const std::int32_t index = FindClient(client);
    if (index < 0) {
      return 1;
    }
    removed = std::move(m_clients[static_cast<std::size_t>(index)]);
    m_clients.erase(m_clients.begin() + index);
    // Every running delivery that has not reached the removed registration
    // yet continues with the one that stood just below its position.
    for (Delivery* d = m_deliveries; d != nullptr; d = d->outer) {
      // A removal at the position itself needs no shift, because the delivery's next step down
      // already lands on the lower neighbour. Removals above it move nothing that is still to be
      // called.
      if (index < d->position) {
        --d->position;
      }
    }
  }
  // The client and any pending notification go here, outside the lock.
  return S_OK;
}

void LNotificationDistributor::LNotificationClientPool::StorePendingLocked(const RCPtr<LNotification>& notification) {
  for (std::int32_t i = GetCount(); i-- > 0;) {
    LNotificationRegisteredClientInfo& info = *m_clients[static_cast<std::size_t>(i)];
    if ((info.m_flags & kNotifyLatestOnly) != 0) {
      info.m_pending = notification;
    }
  }
}

void LNotificationDistributor::LNotificationClientPool::DropPendingLocked(const LNotification* notification) {
  for (const auto& info : m_clients) {
    // An entry that already holds a newer notification is left alone, so the client still receives
    // the latest one when an older one is dropped.
    if (info->m_pending.Get() == notification) {
      info->m_pending = nullptr;
    }
  }
}

// ---------------------------------------------------------------------------
// LNotificationDistributor

LNotificationDistributor::~LNotificationDistributor() = default;

std::uint32_t LNotificationDistributor::GetActiveDistributorCount() {
  CAutoLock hold(&NotificationQueueLock());
  return static_cast<std::uint32_t>(ActiveDistributors().size());
}

RCPtr<LNotificationDistributor::LNotificationClientPool> LNotificationDistributor::FindClientPool(
    NotificationID id) const {
  return RCPtr<LNotificationClientPool>(FindClientPoolRaw(id));
}

LNotificationDistributor::LNotificationClientPool* LNotificationDistributor::FindClientPoolRaw(
    NotificationID id) const {
  if (id == nullptr) {
    return nullptr;
  }
  for (std::size_t i = m_pools.size(); i-- > 0;) {
    if (m_pools[i]->GetID() == id) {
      return m_pools[i].Get();
    }
  }
  return nullptr;
}

PXRESULT LNotificationDistributor::Notify(const RCPtr<LNotification>& notification) {
  if (!notification) {
    return E_INVALIDARG;
  }
  LNotificationClientPool* pool = FindClientPoolRaw(notification->GetID());
  if (pool == nullptr) {
    return 1;
  }
  // Held for the delivery, and with it the pool (pools are never removed):
  // a receiver may drop every other reference to this distributor.
  const RCPtr<LNotificationDistributor> self(this);
  return pool->NotifyClients(self, notification);
}

PXRESULT LNotificationDistributor::RegisterClient(const RCPtr<LNotificationReceiver>& client, const char16_t* name,
                                                  std::uint32_t flags) {
  if (!client) {
    return E_INVALIDARG;
  }
  const NotificationID id = GetNotificationID(name);
  if (id == nullptr) {
    return 1;
  }
  CAutoLock hold(&NotificationQueueLock());
  RCPtr<LNotificationClientPool> pool = FindClientPool(id);
  const bool again = pool && pool->FindClient(client.Get()) >= 0;
  if (!again) {
    // Each reference is taken before it is counted as circular, so the circular count never runs
    // ahead of the real one. The first registration adds two of each, one for itself and one for
    // the active list; later registrations add one of each.
    AddRef();
    AddCircularReferences(1);
    if (++m_registrationCount == 1) {
      ActiveDistributors().emplace_back(this);
      AddCircularReferences(1);
    }
  }
  if (!pool) {
    pool = RCPtr<LNotificationClientPool>(new LNotificationClientPool(id));
    m_pools.push_back(pool);
  }
  // Runs for a known client too, where it just replaces the flags. The result 1 then keeps
  // LNotificationClient::Subscribe from counting the registration twice.
  pool->AddClient(client, flags);
  return again ? 1 : S_OK;
}

void LNotificationDistributor::DropRegistration() {
  // Takes over the list's reference so that it is released after the lock is left, as a release
  // can run teardown code. Both circular counts are lowered before their references go; the other
  // way round, the remaining references could look entirely circular and start a teardown too
  // early.
  RCPtr<LNotificationDistributor> listed;
  {
    CAutoLock hold(&NotificationQueueLock());
    if (--m_registrationCount == 0) {
      auto& list = ActiveDistributors();
      auto it = std::find_if(list.begin(), list.end(), [this](const auto& d) { return d.Get() == this; });
      if (it != list.end()) {
        AddCircularReferences(-1);
        listed = std::move(*it);
        list.erase(it);
      }
    }
  }
  listed = nullptr;
  // The registration's reference; the caller holds one of its own.
  AddCircularReferences(-1);
  Release();
}

PXRESULT LNotificationDistributor::UnregisterClient(const RCPtr<LNotificationReceiver>& client, const char16_t* name) {
  const NotificationID id = GetNotificationID(name);
  if (!client || id == nullptr) {
    return E_INVALIDARG;
  }
  RCPtr<LNotificationClientPool> pool = FindClientPool(id);
  if (!pool || pool->RemoveClient(client.Get()) != S_OK) {
    return 1;
  }
  // This may release the last reference but the caller's, so the caller must hold one across the
  // call, as LNotificationClient::Unsubscribe does.
  DropRegistration();
  return S_OK;
}

PXRESULT LNotificationDistributor::UnregisterClientFromAll(const RCPtr<LNotificationReceiver>& client) {
  if (!client) {
    return E_INVALIDARG;
  }
  RCPtr<LNotificationDistributor> self(this);
  std::int32_t removed = 0;
  // A client stands at most once in a pool, so one removal per pool is enough. Pools are only ever
  // appended, which keeps the downward index valid whatever a release sets off.
  for (std::size_t i = m_pools.size(); i-- > 0;) {
    RCPtr<LNotificationClientPool> pool = m_pools[i];
    if (pool->RemoveClient(client.Get()) == S_OK) {
      DropRegistration();
      ++removed;
    }
  }
  return removed;
}

PXRESULT LNotificationDistributor::UnsubscribeAllClients() {
  RCPtr<LNotificationDistributor> self(this);
  for (std::size_t p = m_pools.size(); p-- > 0;) {
    RCPtr<LNotificationClientPool> pool = m_pools[p];
    for (std::int32_t i = pool->GetCount(); i-- > 0;) {
      if (i >= pool->GetCount()) {
        // Receivers removed more than themselves: go on below what is left.
        i = pool->GetCount();
        continue;
      }
      // The receiver is asked to unsubscribe instead of being taken out of the pool directly, so
      // that it can lower its own counts as well. The local reference keeps it alive once its
      // registration is gone. A receiver that does not comply stays registered, and the loop still
      // moves on.
      RCPtr<LNotificationReceiver> client = pool->GetAt(i)->GetClient();
      client->Unsubscribe(self, pool->GetID());
    }
  }
  return S_OK;
}

bool LNotificationDistributor::IsClientRegistered(const LNotificationReceiver* client) const {
  for (const auto& pool : m_pools) {
    if (pool->FindClient(client) >= 0) {
      return true;
    }
  }
  return false;
}

PXRESULT LNotificationDistributor::GetClientFlags(const LNotificationReceiver* client, const char16_t* name,
                                                  std::uint32_t& flags) const {
  // A name that interns to null finds no pool and fails here. On failure, flags keeps the caller's
  // value.
  RCPtr<LNotificationClientPool> pool = FindClientPool(GetNotificationID(name));
  if (!pool) {
    return E_FAIL;
  }
  const std::int32_t index = pool->FindClient(client);
  if (index < 0) {
    return E_FAIL;
  }
  flags = pool->GetAt(index)->GetFlags();
  return S_OK;
}

// ---------------------------------------------------------------------------

PXRESULT NotifyReceiver(const RCPtr<LNotificationReceiver>& receiver, const char16_t* name,
                        const RCPtr<LRefCountedObject>& parameter) {
  if (!receiver) {
    return E_INVALIDARG;
  }
  RCPtr<LNotification> notification = LNotification::Create(name, parameter);
  if (!notification) {
    return E_INVALIDARG;
  }
  // The copy keeps the receiver alive even if the call clears the variable the argument refers to.
  // No distributor takes part, so implementations must cope with a null source.
  RCPtr<LNotificationReceiver> held = receiver;
  return held->ReceiveNotification(nullptr, notification);
}

}  // namespace PX
