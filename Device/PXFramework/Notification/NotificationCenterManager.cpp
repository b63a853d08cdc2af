#include "Notification/NotificationCenterManager.h"

#include <cstdlib>

#include "Notification/NotificationGlobals.h"
#include "System/Mutex.h"

namespace PX {

namespace {

// The manager's one reference. Built on the first request and released at
// exit, after every global built later has gone.
RCPtr<LNotificationCenterManager>& Instance() {
  static NoDestroy<RCPtr<LNotificationCenterManager>> instance;
  return instance.Get();
}

void ReleaseManagerAtExit() { LNotificationCenterManager::ReleaseInstance(); }

bool SameName(const WString& a, const WString& b) {
  return a.GetBuffer().Get() == b.GetBuffer().Get() || a == b;
}

}  // namespace

RCPtr<LNotificationCenterManager> LNotificationCenterManager::GetInstance() {
  CAutoLock hold(&NotificationLock());
  RCPtr<LNotificationCenterManager>& instance = Instance();
  if (!instance) {
    static bool registered = false;
    instance = RCPtr<LNotificationCenterManager>(new LNotificationCenterManager);
    if (!registered) {
      registered = true;
      std::atexit(ReleaseManagerAtExit);
    }
  }
  return instance;
}

void LNotificationCenterManager::ReleaseInstance() {
  // Released outside the lock: the centres unsubscribe their clients as they go.
  RCPtr<LNotificationCenterManager> manager;
  {
    CAutoLock hold(&NotificationLock());
    manager = std::move(Instance());
  }
}

LNotificationCenterManager::~LNotificationCenterManager() {
  // The last centre created goes first.
  while (!m_centers.empty()) {
    RCPtr<LNotificationCenter> center = std::move(m_centers.back());
    m_centers.pop_back();
  }
}

RCPtr<LNotificationCenter> LNotificationCenterManager::FindCenter(const WString& name) const {
  CAutoLock hold(&NotificationLock());
  for (const auto& center : m_centers) {
    if (SameName(center->GetName(), name)) {
      return center;
    }
  }
  return nullptr;
}

RCPtr<LNotificationCenter> LNotificationCenterManager::GetCenter(const WString& name) {
  if (name.IsEmpty()) {
    return nullptr;
  }
  RCPtr<LNotificationCenter> found = FindCenter(name);
  if (found) {
    return found;
  }
  RCPtr<LNotificationCenter> created = LNotificationCenter::Create(name);
  CAutoLock hold(&NotificationLock());
  // Created by another thread meanwhile: that one stays.
  for (const auto& center : m_centers) {
    if (SameName(center->GetName(), name)) {
      return center;
    }
  }
  m_centers.push_back(created);
  return created;
}

std::uint32_t LNotificationCenterManager::GetCenterCount() const {
  CAutoLock hold(&NotificationLock());
  return static_cast<std::uint32_t>(m_centers.size());
}

bool LNotificationCenterManager::ProcessAll(bool idle) {
  bool more = false;
  for (std::uint32_t i = GetCenterCount(); i-- > 0;) {
    RCPtr<LNotificationCenter> center;
    {
      CAutoLock hold(&NotificationLock());
      center = m_centers[i];
    }
    more = center->Process(idle) || more;
  }
  if (!more) {
    // A receiver of a later centre may have posted into one drained before
    // it: that one holds notifications too, and the caller must come again.
    for (std::uint32_t i = GetCenterCount(); i-- > 0 && !more;) {
      RCPtr<LNotificationCenter> center;
      {
        CAutoLock hold(&NotificationLock());
        center = m_centers[i];
      }
      more = center->GetCount() != 0;
    }
  }
  return more;
}

}  // namespace PX
