#include "Notification/NotificationGlobals.h"

#include "System/Mutex.h"

namespace PX {

Mutex& NotificationLock() {
  static NoDestroy<Mutex> lock;
  return lock.Get();
}

Mutex& NotificationQueueLock() {
  static NoDestroy<Mutex> lock;
  return lock.Get();
}

StringArrayT<char16_t, char>& NotificationIdTable() {
  // The entries' buffers are the ids: they are kept for the whole process, so
  // that an id held by any object, however late it is destroyed, stays valid.
  static NoDestroy<StringArrayT<char16_t, char>> table;
  return table.Get();
}

const char16_t* const kApplicationCenterName = u"application";

}  // namespace PX
