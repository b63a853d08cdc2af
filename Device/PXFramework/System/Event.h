// Events: the wait-and-wake primitive under the framework's threads.
//
// Event wraps one platform event. An auto-reset event releases one waiter per
// Set and resets itself; a manual-reset event stays set and releases every
// waiter until it is reset.
//
//   PX::Event ready(true);                  // auto-reset
//   // worker:  ready.Wait(INFINITE) == WAIT_OBJECT_0
//   // owner:   ready.Set();
//
// LEvent is the reference-counted form (always auto-reset), for events that
// several objects share.
//
// Threads: Set and Wait may be called from any thread; the object must
// outlive every wait on it.
#pragma once

#include <atomic>

#include "ObjectBase/RefCountedObject.h"
#include "Windows.h"

namespace PX {

class Event {
 public:
  // A platform event, initially not signalled. When the platform cannot
  // create one, Set fails and Wait returns WAIT_FAILED.
  explicit Event(bool autoReset);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  virtual ~Event();

  // Whether the event could be set.
  bool Set();
  // WAIT_OBJECT_0 (0) when signalled, WAIT_TIMEOUT (0x102) after
  // `milliseconds` (INFINITE: no limit), WAIT_FAILED without an event.
  DWORD Wait(std::uint32_t milliseconds);

 private:
  struct Record {
    HANDLE event;
    std::atomic<LONG> waiters;  // threads inside Wait; read by nobody but tests
  };
  Record* m_record;
};

class LEvent : public virtual LRefCountedObject {
 public:
  // An auto-reset, unsignalled event.
  static RCPtr<LEvent> Create();

  bool Set() { return m_event.Set(); }
  DWORD Wait(std::uint32_t milliseconds) { return m_event.Wait(milliseconds); }

 private:
  LEvent() : m_event(true) {}

  Event m_event;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LEvent, "class PX::LEvent");
