// The process-wide registry of notification centres, by name.
//
//   auto manager = LNotificationCenterManager::GetInstance();
//   RCPtr<LNotificationCenter> app = manager->GetCenter(kApplicationCenterName);
//   ...
//   bool more = manager->ProcessAll(true);   // every idle pass, UI thread
//
// Centres are created on first request and kept for the rest of the process;
// at exit the manager lets them go (each unsubscribes its clients and drops
// what is still queued).
//
// Threads: centres are created and drained on the UI thread; any thread may
// look a centre up (the list is guarded by the notification lock). Lookups
// return the centre itself, not a reference into the list, so a centre
// created meanwhile never invalidates what a caller holds.
#pragma once

#include <cstdint>
#include <vector>

#include "Notification/NotificationCenter.h"

namespace PX {

class LNotificationCenterManager : public virtual LRefCountedObject {
 public:
  // The manager, created on the first call.
  static RCPtr<LNotificationCenterManager> GetInstance();
  // Lets the manager and its centres go (the application object's end); the
  // next GetInstance makes a new one.
  static void ReleaseInstance();

  // The centre whose name equals name (case-sensitively), or null.
  RCPtr<LNotificationCenter> FindCenter(const WString& name) const;

  // The centre of that name, created and appended when absent; null for an
  // empty name.
  RCPtr<LNotificationCenter> GetCenter(const WString& name);

  // Drains every centre, the last created first; true when any holds
  // notifications at the end of the pass (also one drained before a later
  // centre's receiver posted into it).
  bool ProcessAll(bool idle);

  std::uint32_t GetCenterCount() const;

  ~LNotificationCenterManager() override;

 private:
  LNotificationCenterManager() = default;

  // In order of creation; guarded by the notification lock.
  std::vector<RCPtr<LNotificationCenter>> m_centers;
};

}  // namespace PX
