// A platform thread that is always created suspended, so that its owner can
// finish setting up (priority, boost) before it runs.
//
//   PX::Thread thread(&Routine, this);      // created, not running
//   thread.SetPriority(THREAD_PRIORITY_HIGHEST);
//   thread.Resume();                        // Routine(this) runs now
//   ...
//   thread.WaitForExit(60000);
//
// Destroying a Thread closes its handle; it neither stops nor waits for the
// thread. A Thread whose creation failed holds no handle: every call on it
// then fails quietly (false, or for IsFinished false).
//
// Threads: the owner calls these; none of them is meant for the thread
// itself except IsCurrent.
#pragma once

#include "Windows.h"

namespace PX {

class Thread {
 public:
  Thread(LPTHREAD_START_ROUTINE routine, void* parameter);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread();

  bool IsValid() const { return m_record->thread != nullptr; }
  bool Resume();
  // Whether the thread has ended.
  bool IsFinished();
  // Whether the thread ended within `milliseconds`.
  bool WaitForExit(std::uint32_t milliseconds);
  bool SetPriority(std::int32_t priority);
  bool SetPriorityBoost(bool enable);
  // Whether the caller runs on this thread.
  bool IsCurrent() const;

 private:
  struct Record {
    HANDLE thread;
    DWORD threadId;
  };
  Record* m_record;
};

}  // namespace PX
