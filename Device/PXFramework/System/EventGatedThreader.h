// A thread that runs its worker once each time a gate event is set.
//
//   auto gate = PX::LEvent::Create();
//   auto threader = PX::LEventGatedThreader::Create(gate, worker, parameter, THREAD_PRIORITY_NORMAL);
//   gate->Set();          // worker->DoWork(parameter) runs once on the thread
//   threader = nullptr;   // stops the thread (waits for a running DoWork)
//
// The gate is auto-reset: one Set releases one run, and Sets that arrive while
// a run is in progress fold into one further run.
//
// Lifetime. Destruction stops the thread and waits up to 60000 ms for it.
// The gate, worker and parameter live in a record that the thread shares: when
// the thread does not end in time, or when the last reference is dropped on
// the threader's own thread (from DoWork), destruction does not wait and the
// thread releases that record when its loop ends, so nothing it still uses
// goes away under it.
#pragma once

#include <atomic>

#include "ObjectBase/RefCountedObject.h"
#include "System/Event.h"
#include "System/Thread.h"
#include "System/ThreadWorker.h"

namespace PX {

class LEventGatedThreader : public virtual LRefCountedObject {
 public:
  static RCPtr<LEventGatedThreader> Create(const RCPtr<LEvent>& gate, const RCPtr<LThreadWorker>& worker,
                                           const RCPtr<LRefCountedObject>& parameter, std::int32_t priority);
  ~LEventGatedThreader() override;

 private:
  // What the thread uses; one reference is the thread's own.
  struct State : public virtual LRefCountedObject {
    RCPtr<LEvent> gate;
    std::atomic<bool> stop{false};
    std::atomic<bool> stopTaken{false};  // the thread's wait took the destructor's signal
    RCPtr<LThreadWorker> worker;
    RCPtr<LRefCountedObject> parameter;
  };

  LEventGatedThreader(const RCPtr<LEvent>& gate, const RCPtr<LThreadWorker>& worker,
                      const RCPtr<LRefCountedObject>& parameter, std::int32_t priority);
  static State* ShareWithThread(State* state);
  static DWORD ThreadRoutine(void* state);
  static void Run(State& state);

  RCPtr<State> m_state;
  Thread m_thread;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LEventGatedThreader, "class PX::LEventGatedThreader");
