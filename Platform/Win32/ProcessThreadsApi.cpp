/*
 * Runs each created thread on a detached std::thread and keeps its state in a ThreadObject shared
 * by the running code and the handle table. RunThread holds the thread back until its suspend
 * count is 0, calls the routine, then publishes the result under WaitLock and wakes the waiters.
 * ResumeThread lowers that count and sends the wake-up. Calls that take a thread handle go through
 * WithThread, which does the lookup and the locking.
 */
#include "ProcessThreadsApi.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "Win32Internal.h"
#include "Win32Test.h"

namespace {

using Win32Internal::KernelObject;

// Ids go up by 4 (0x1000, 0x1004, ...) and serve both created threads and threads that merely ask
// for their id.
std::atomic<DWORD> nextThreadId{0x1000};
// 0 means no id yet: RunThread fills it in for created threads, GetCurrentThreadId on first use
// for others.
thread_local DWORD currentThreadId = 0;

std::atomic<int> failThreadCreations{0};

// Fields guarded by WaitLock().
class ThreadObject : public KernelObject {
 public:
  bool IsSignalled() const override { return finished; }

  DWORD id = 0;
  DWORD suspendCount = 0;
  bool finished = false;
  DWORD exitCode = STILL_ACTIVE;
  int priority = THREAD_PRIORITY_NORMAL;
  bool boostDisabled = false;
};

// Takes the shared_ptr by value, so the object outlives a handle closed while the routine runs.
void RunThread(std::shared_ptr<ThreadObject> thread, LPTHREAD_START_ROUTINE routine, LPVOID parameter,
               PEPROCESS process) {
  currentThreadId = thread->id;
  WinKernel::CurrentProcessScope scope(process);
  {
    std::unique_lock lock(Win32Internal::WaitLock());
    // A thread created suspended stays here, its routine not yet entered, until ResumeThread
    // brings the count to 0.
    WinKernel::WaitForSignal(lock, nullptr, [&] { return thread->suspendCount == 0; });
  }
  const DWORD result = routine(parameter);
  {
    // Both fields change under one lock, so whoever sees finished also sees the final exit code.
    std::lock_guard lock(Win32Internal::WaitLock());
    thread->exitCode = result;
    thread->finished = true;
  }
  Win32Internal::NotifyWaiters();
}

// f runs with WaitLock held; failure has f's own result type, so both returns agree.
template <class F>
auto WithThread(HANDLE hThread, F f, decltype(f(std::declval<ThreadObject&>())) failure) {
  const auto thread = Win32Internal::LookupHandleAs<ThreadObject>(hThread);
  if (thread == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return failure;
  }
  std::lock_guard lock(Win32Internal::WaitLock());
  return f(*thread);
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (lpStartAddress == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int pending = failThreadCreations.load();
  // Each failing call takes one from the counter. A lost exchange reloads pending, so a count of 2
  // fails exactly two calls, even concurrent ones.
  while (pending > 0) {
    if (failThreadCreations.compare_exchange_weak(pending, pending - 1)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  auto thread = std::make_shared<ThreadObject>();
  thread->id = nextThreadId.fetch_add(4);
  thread->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) != 0 ? 1 : 0;
  try {
    // ScopedProcess() is evaluated here, on the creating thread, which is how the new thread
    // inherits its creator's process.
    std::thread(RunThread, thread, lpStartAddress, lpParameter, WinKernel::ScopedProcess()).detach();
  } catch (const std::system_error&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Unless suspended, the routine may already be running before the id is stored or the handle
  // exists.
  if (lpThreadId != nullptr) {
    *lpThreadId = thread->id;
  }
  return Win32Internal::InsertHandle(std::move(thread));
}

DWORD ResumeThread(HANDLE hThread) {
  const DWORD previous = WithThread(
      hThread,
      [](ThreadObject& t) {
        const DWORD count = t.suspendCount;
        if (count > 0) {
          --t.suspendCount;
        }
        return count;
      },
      static_cast<DWORD>(-1));
  // Only a step from 1 to 0 releases the thread; 0 and the failure value need no wake-up.
  if (previous == 1) {
    Win32Internal::NotifyWaiters();
  }
  return previous;
}

BOOL SetThreadPriority(HANDLE hThread, int nPriority) {
  // Accepts -2 to 2, -15 and 15; 3, for instance, is refused.
  const bool valid = (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST) ||
                     nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL;
  if (!valid) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return WithThread(
      hThread,
      [&](ThreadObject& t) {
        t.priority = nPriority;
        return TRUE;
      },
      FALSE);
}

int GetThreadPriority(HANDLE hThread) {
  return WithThread(hThread, [](ThreadObject& t) { return t.priority; }, THREAD_PRIORITY_ERROR_RETURN);
}

BOOL SetThreadPriorityBoost(HANDLE hThread, BOOL bDisablePriorityBoost) {
  return WithThread(
      hThread,
      [&](ThreadObject& t) {
        t.boostDisabled = bDisablePriorityBoost != FALSE;
        return TRUE;
      },
      FALSE);
}

BOOL GetThreadPriorityBoost(HANDLE hThread, BOOL* pDisablePriorityBoost) {
  return WithThread(
      hThread,
      [&](ThreadObject& t) {
        *pDisablePriorityBoost = t.boostDisabled ? TRUE : FALSE;
        return TRUE;
      },
      FALSE);
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  return WithThread(
      hThread,
      [&](ThreadObject& t) {
        *lpExitCode = t.exitCode;
        return TRUE;
      },
      FALSE);
}

DWORD GetCurrentThreadId() {
  if (currentThreadId == 0) {
    currentThreadId = nextThreadId.fetch_add(4);
  }
  return currentThreadId;
}

DWORD GetThreadId(HANDLE Thread) {
  return WithThread(Thread, [](ThreadObject& t) { return t.id; }, DWORD{0});
}

namespace Win32Test {

void FailThreadCreations(int count) { failThreadCreations = count; }

}  // namespace Win32Test

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(LONG_PTR{-1}); }

BOOL IsWow64Process(HANDLE hProcess, BOOL* Wow64Process) {
  if (hProcess != GetCurrentProcess() || Wow64Process == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *Wow64Process = WinKernel::ProcessBitness(PsGetCurrentProcess()) == 32 ? TRUE : FALSE;
  return TRUE;
}
