// The framework's lock: a mutex that the owning thread may enter again, and
// the scope object that holds it.
//
//   PX::Mutex lock;
//   {
//     PX::CAutoLock hold(&lock);   // entered here
//     ...                          // may call code that takes `lock` again
//   }                              // left here
//
// Which state a Mutex guards is told by its owner. No framework code waits
// on an event or another thread while holding one.
#pragma once

#include <mutex>

namespace PX {

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  virtual ~Mutex();

  // Enters the mutex; a thread that holds it already enters again and must
  // leave it as many times.
  void Lock();
  void Unlock();

 private:
  std::recursive_mutex m_section;
};

// Holds a Mutex for its scope.
class CAutoLock {
 public:
  explicit CAutoLock(Mutex* mutex) : m_mutex(mutex) { m_mutex->Lock(); }
  ~CAutoLock() { m_mutex->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  Mutex* m_mutex;
};

}  // namespace PX
