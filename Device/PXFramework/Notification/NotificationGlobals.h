// The notification system's process-wide state, and the order in which the
// framework builds it.
//
// Every piece is a function-local static, built on its first use, whatever
// the order in which the program's static initialisers run: code in a global
// constructor may intern ids, create notifications and post them before any
// other global of the framework exists.
//
// The two locks (see Notification.h for the rules):
//   NotificationLock()       the id table and the pool of spare notifications;
//   NotificationQueueLock()  the rings of every notification queue, and the
//                            client pools of every distributor while they are
//                            changed or read by a posting thread.
// Lock order: queue lock, then notification lock; no code takes the queue
// lock while it holds the notification lock, and nothing is delivered, no
// parameter released, under either lock.
//
// The locks, the id table and the pools are never destroyed: a notification
// released by another global's destructor at exit still finds them. What they
// hold is given back at exit (see ReleaseAtExit in NotificationGlobals.cpp), so
// that a clean run ends with nothing allocated but the tables themselves.
#pragma once

#include <new>
#include <utility>

#include "Utilities/Storage/StringArrayT.h"

namespace PX {

class Mutex;

// Storage for a process-wide object that is built on first use and never
// destroyed.
template <class T>
class NoDestroy {
 public:
  template <class... Args>
  explicit NoDestroy(Args&&... args) {
    new (m_storage) T(std::forward<Args>(args)...);
  }
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;

  T& Get() { return *std::launder(reinterpret_cast<T*>(m_storage)); }

 private:
  alignas(T) unsigned char m_storage[sizeof(T)];
};

Mutex& NotificationLock();
Mutex& NotificationQueueLock();

// The interned names, in order of first interning. Guarded by NotificationLock().
StringArrayT<char16_t, char>& NotificationIdTable();

// The name of the application's notification centre: "application".
extern const char16_t* const kApplicationCenterName;

}  // namespace PX
