// A named thread that runs one job per trigger and refuses a new trigger
// while the previous job is pending or running.
//
//   PX::RetriggerableThreader refresh(u"Refresh");
//   if (refresh.Trigger(job, parameter, THREAD_PRIORITY_NORMAL) == E_FAIL) {
//     // still busy with the last one: try again later
//   }
//
// Trigger is called by the owner; the job runs on the threader's thread and
// the job and parameter are released there when it returns.
//
// Lifetime. Destruction stops the thread and waits up to 60000 ms for it.
// The job, parameter and flags live in a record that the thread shares: when
// the thread does not end in time, or when the threader is destroyed on its
// own thread (by its job), destruction does not wait and the thread releases
// that record when its loop ends.
#pragma once

#include <atomic>

#include "ObjectBase/RefCountedObject.h"
#include "System/Event.h"
#include "System/Thread.h"
#include "System/ThreadWorker.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class RetriggerableThreader : public IStringable {
 public:
  // Starts the thread, idle.
  explicit RetriggerableThreader(const WString& name);
  RetriggerableThreader(const RetriggerableThreader&) = delete;
  RetriggerableThreader& operator=(const RetriggerableThreader&) = delete;
  virtual ~RetriggerableThreader();

  // Hands `job` and `parameter` to the thread at `priority`. 0 when handed
  // over; E_FAIL when stopping, while the previous job is pending or
  // running, when the thread could not be started, or when it cannot be woken.
  PXRESULT Trigger(const RCPtr<LThreadWorker>& job, const RCPtr<LRefCountedObject>& parameter,
                   std::int32_t priority);

  // Whether the thread has ended.
  bool IsFinished() { return m_thread.IsFinished(); }

  // Whether a job is pending or running: set by Trigger, cleared once the
  // job has returned and been released. Stays set when the thread ended
  // under a job (IsFinished tells).
  bool IsBusy() const { return m_state->busy; }

  // The result of the last job that ran (0 before any).
  int GetLastResult() const { return m_state->result; }

  // The name.
  WString ToString() const override { return m_name; }

 private:
  // What the thread uses; one reference is the thread's own. job and
  // parameter are written by Trigger only while busy is clear, and by the
  // thread only while it is set.
  struct State : public virtual LRefCountedObject {
    State() : wake(true) {}
    Event wake;
    std::atomic<bool> busy{false};
    std::atomic<bool> stop{false};
    RCPtr<LThreadWorker> job;
    RCPtr<LRefCountedObject> parameter;
    std::atomic<int> result{0};
  };

  static State* ShareWithThread(State* state);
  static DWORD ThreadRoutine(void* state);
  static void Run(State& state);

  RCPtr<State> m_state;
  Thread m_thread;
  WString m_name;
};

}  // namespace PX
