#include "Notification/Notification.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "Notification/NotificationGlobals.h"
#include "System/Mutex.h"

namespace PX {

namespace {

// The spare notifications, each holding one reference, the last pooled on top.
// Guarded by NotificationLock(). Its capacity only grows, so that a steady
// stream of creations and releases allocates nothing.
struct NotificationPool {
  std::vector<RCPtr<LNotification>> spares;
  std::atomic<bool> enabled{false};
};

void ReleasePoolAtExit();

NotificationPool& Pool() {
  static NoDestroy<NotificationPool> pool;
  static const bool registered = (std::atexit(ReleasePoolAtExit), true);
  (void)registered;
  return pool.Get();
}

// Runs at exit after every global built later than the pool has gone: the
// pooled notifications are destroyed and later releases delete directly.
void ReleasePoolAtExit() { LNotification::SetPoolingEnabled(false); }

}  // namespace

NotificationID GetNotificationID(const char16_t* name) {
  if (name == nullptr || name[0] == 0) {
    return nullptr;
  }
  CAutoLock hold(&NotificationLock());
  StringArrayT<char16_t, char>& table = NotificationIdTable();
  // An id passed for a name: found by its address, newest first.
  const std::int32_t byPointer = table.FindByPointer(name);
  if (byPointer >= 0) {
    return table.GetAt(static_cast<std::uint32_t>(byPointer)).GetData();
  }
  // A name: compared character by character, oldest first. The copy is made
  // only for a name that is new.
  const std::u16string_view text(name);
  const std::uint32_t count = table.GetCount();
  for (std::uint32_t i = 0; i < count; ++i) {
    const WString& entry = table.GetAt(i);
    if (std::u16string_view(entry.GetData(), static_cast<std::size_t>(entry.GetLength())) == text) {
      return entry.GetData();
    }
  }
  table.AddItem(WString(name));
  return table.GetAt(count).GetData();
}

WString GetNotificationName(NotificationID id) {
  if (id == nullptr) {
    return WString();
  }
  CAutoLock hold(&NotificationLock());
  StringArrayT<char16_t, char>& table = NotificationIdTable();
  const std::int32_t index = table.FindByPointer(id);
  return index < 0 ? WString() : table.GetAt(static_cast<std::uint32_t>(index));
}

LNotification::LNotification(NotificationID id, const RCPtr<LRefCountedObject>& parameter)
    : m_id(id), m_parameter(parameter) {}

LNotification::~LNotification() = default;

RCPtr<LNotification> LNotification::Create(const char16_t* name, const RCPtr<LRefCountedObject>& parameter) {
  if (name == nullptr || name[0] == 0) {
    return nullptr;
  }
  NotificationPool& pool = Pool();
  NotificationID id;
  RCPtr<LNotification> reused;
  {
    // One hold for the interning (which enters the lock again) and the pool.
    CAutoLock hold(&NotificationLock());
    id = GetNotificationID(name);
    if (pool.enabled.load(std::memory_order_acquire) && !pool.spares.empty()) {
      reused = std::move(pool.spares.back());
      pool.spares.pop_back();
    }
  }
  if (reused) {
    // The pool's reference is now the caller's: nobody else can see it.
    reused->m_id = id;
    reused->m_parameter = parameter;
    return reused;
  }
  return RCPtr<LNotification>(new LNotification(id, parameter));
}

void LNotification::SetPoolingEnabled(bool enabled) {
  NotificationPool& pool = Pool();
  std::vector<RCPtr<LNotification>> dropped;
  {
    CAutoLock hold(&NotificationLock());
    pool.enabled.store(enabled, std::memory_order_release);
    if (!enabled) {
      dropped.swap(pool.spares);
    }
  }
  // Destroyed outside the lock; with pooling off they do not come back.
}

bool LNotification::IsPoolingEnabled() { return Pool().enabled.load(std::memory_order_acquire); }

std::uint32_t LNotification::GetPoolCount() {
  NotificationPool& pool = Pool();
  CAutoLock hold(&NotificationLock());
  return static_cast<std::uint32_t>(pool.spares.size());
}

std::int32_t LNotification::Release() const {
  // Only the holder of the last reference can see a count of 1 here, so the
  // recycling below never races with another owner of this object.
  if (!m_recycling.load(std::memory_order_acquire) && GetRefCount() == 1) {
    m_recycling.store(true, std::memory_order_release);
    if (Recycle()) {
      // The pool holds it now, and may already have given it out again.
      return 1;
    }
    m_recycling.store(false, std::memory_order_release);
  }
  return LRefCountedObject::Release();
}

bool LNotification::Recycle() const {
  // Released before pooling, outside the lock: the payload's destructor may
  // do anything, even create notifications.
  m_parameter = nullptr;
  // A notification whose delivery was left by an exception still carries the
  // queued mark; a pooled one must be postable again.
  const_cast<LNotification*>(this)->m_queued.store(false, std::memory_order_release);
  NotificationPool& pool = Pool();
  if (!pool.enabled.load(std::memory_order_acquire)) {
    return false;
  }
  CAutoLock hold(&NotificationLock());
  if (!pool.enabled.load(std::memory_order_relaxed)) {
    return false;
  }
  pool.spares.emplace_back(const_cast<LNotification*>(this));
  // The caller's reference goes before the lock is left, so that no thread
  // can take this from the pool while it still counts: else that thread's
  // last release would find two references, and the caller's late one would
  // destroy the notification, and the payload it then carries, here.
  m_recycling.store(false, std::memory_order_release);
  LRefCountedObject::Release();
  return true;
}

}  // namespace PX
