/*
 * Keeps one process-wide table of joined tasks, keyed by the handle given out. Joining adds a
 * record, setting a priority changes just that record, and reverting removes it; the AvrtTest
 * functions read the same table under the same lock. Joining "Pro Audio" also raises the calling
 * thread through the clock, which returns the earlier scheduling for the revert to give back.
 */
#include "avrt.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "Handles.h"
#include "ThreadScheduling.h"
#include "ProcessThreadsApi.h"

namespace {

// The tasks this scheduler knows, by name; a task's index is its place here
// counting from 1.
constexpr const char* kTasks[] = {"Audio", "Capture", "Distribution", "Games", "Playback", "Pro Audio",
                                  "Window Manager"};

struct Joined {
  DWORD thread;
  std::string task;
  int priority;
  Clock::ThreadScheduling before;  // what the thread had before it joined
};

struct Scheduler {
  std::mutex lock;
  std::map<HANDLE, std::unique_ptr<Joined>> joined;  // keyed by the handle handed out
};

Scheduler& TheScheduler() {
  static Scheduler scheduler;
  return scheduler;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HANDLE AvSetMmThreadCharacteristicsA(LPCSTR TaskName, LPDWORD TaskIndex) {
  if (TaskName == nullptr || TaskIndex == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The match is exact, case included: "Pro Audio" sits at place 5 and yields index 6, while "pro
  // audio" falls through to the error.
  for (DWORD i = 0; i < std::size(kTasks); ++i) {
    if (std::strcmp(TaskName, kTasks[i]) == 0) {
      auto entry = std::make_unique<Joined>(Joined{GetCurrentThreadId(), kTasks[i], AVRT_PRIORITY_NORMAL, {}});
      // The audio task runs above every ordinary thread, on real time.
      if (std::strcmp(kTasks[i], "Pro Audio") == 0) entry->before = Clock::RaiseThisThread(Clock::ThreadRole::ProAudio);
      // The handle is the record's own address. It is read before the move below empties `entry`,
      // and stays valid because moving the unique_ptr leaves the record where it is.
      const HANDLE handle = entry.get();
      Scheduler& scheduler = TheScheduler();
      std::lock_guard hold(scheduler.lock);
      scheduler.joined[handle] = std::move(entry);
      *TaskIndex = i + 1;
      return handle;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

__attribute__((visibility("default"))) BOOL AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority) {
  Scheduler& scheduler = TheScheduler();
  std::lock_guard hold(scheduler.lock);
  const auto found = scheduler.joined.find(AvrtHandle);
  if (found == scheduler.joined.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  found->second->priority = Priority;
  return TRUE;
}

__attribute__((visibility("default"))) BOOL AvRevertMmThreadCharacteristics(HANDLE AvrtHandle) {
  Scheduler& scheduler = TheScheduler();
  std::unique_ptr<Joined> left;
  {
    std::lock_guard hold(scheduler.lock);
    const auto found = scheduler.joined.find(AvrtHandle);
    if (found == scheduler.joined.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // Taken out before the erase, which would otherwise free the record; its thread and saved
    // scheduling are still needed once the lock is released.
    left = std::move(found->second);
    scheduler.joined.erase(found);
  }
  // Given back on the thread that joined; another thread's revert leaves it.
  if (left->thread == GetCurrentThreadId()) Clock::RestoreThisThread(left->before);
  return TRUE;
}

}  // extern "C"

namespace AvrtTest {

ThreadTask TaskOf(DWORD threadId) {
  Scheduler& scheduler = TheScheduler();
  std::lock_guard hold(scheduler.lock);
  // Records are keyed by handle, so finding a thread takes a scan; for a thread that joined twice,
  // the first record in handle order answers.
  for (const auto& [handle, joined] : scheduler.joined) {
    if (joined->thread == threadId) {
      return {joined->task, joined->priority};
    }
  }
  return {};
}

int JoinedThreads() {
  Scheduler& scheduler = TheScheduler();
  std::lock_guard hold(scheduler.lock);
  // Counts records, so a thread that joined twice counts as two until it reverts both handles.
  return static_cast<int>(scheduler.joined.size());
}

}  // namespace AvrtTest
