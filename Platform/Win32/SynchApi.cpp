/*
 * Implements events, waits, tick counts, sleeps and critical sections over the kernel objects and
 * clock of Win32Internal and WinKernel. A wait turns its handles into objects, fixes a deadline,
 * then tests and satisfies the objects under the shared WaitLock, so that a signal seen is
 * consumed before another waiter can take it. Critical sections stand apart from this: each has
 * its own heap-allocated recursive mutex, which exists from InitializeCriticalSection until
 * DeleteCriticalSection, and entering or leaving is valid only in between.
 */
#include "SynchApi.h"

#include <algorithm>
#include <array>

#include "ProcessThreadsApi.h"
#include "Win32Internal.h"

namespace {

using Win32Internal::KernelObject;

BOOL SetEventState(HANDLE hEvent, bool signalled) {
  const PKEVENT event = Win32Internal::ReferenceEvent(hEvent);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (signalled) {
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  } else {
    KeClearEvent(event);
  }
  // Gives back the reference ReferenceEvent took, which kept the event alive during the change
  // even if its handle was closed meanwhile.
  ObDereferenceObject(event);
  return TRUE;
}

// A critical section's lock: a mutex and its owner, so that the owner may
// enter again.
struct SectionLock {
  std::recursive_mutex mutex;
};

SectionLock* LockOf(LPCRITICAL_SECTION section) { return static_cast<SectionLock*>(section->LockSemaphore); }

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (lpName != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A manual-reset event is a NotificationEvent, which stays signalled through waits until
  // ResetEvent; a SynchronizationEvent is reset by the wait it satisfies.
  const PKEVENT event = WinKernel::CreateEventObject(bManualReset ? NotificationEvent : SynchronizationEvent,
                                                    bInitialState ? TRUE : FALSE);
  if (event == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HANDLE handle = Win32Internal::InsertObject(event, EVENT_ALL_ACCESS);
  // Drops the creation reference whatever InsertObject answered, so this function keeps no claim
  // on the event.
  ObDereferenceObject(event);
  return handle;
}

BOOL SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }

BOOL ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const auto object = Win32Internal::LookupHandle(hHandle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  // Fixed before the lock is taken, so time spent getting the lock counts towards the time-out.
  const Clock::Time deadline = Win32Internal::DeadlineAfter(dwMilliseconds);
  std::unique_lock lock(Win32Internal::WaitLock());
  if (!Win32Internal::WaitUntil(lock, deadline, [&] { return object->IsSignalled(); }, &object, 1)) {
    return WAIT_TIMEOUT;
  }
  object->Satisfy();
  return WAIT_OBJECT_0;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  // The upper bound also keeps the loops below inside the fixed-size array.
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::array<std::shared_ptr<KernelObject>, MAXIMUM_WAIT_OBJECTS> objects;
  for (DWORD i = 0; i < nCount; ++i) {
    objects[i] = Win32Internal::LookupHandle(lpHandles[i]);
    if (objects[i] == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  const Clock::Time deadline = Win32Internal::DeadlineAfter(dwMilliseconds);
  DWORD signalled = nCount;
  std::unique_lock lock(Win32Internal::WaitLock());
  const bool satisfied = Win32Internal::WaitUntil(lock, deadline, [&] {
    if (bWaitAll) {
      // Stops at nCount, not at the array's end, because the slots beyond it are null.
      return std::all_of(objects.begin(), objects.begin() + nCount, [](const auto& o) { return o->IsSignalled(); });
    }
    // Leaves the lowest signalled index in the captured variable for use after the wait: if
    // objects 1 and 2 of three are signalled, it stops at 1, only that one is satisfied, and the
    // answer is WAIT_OBJECT_0 + 1.
    for (signalled = 0; signalled < nCount; ++signalled) {
      if (objects[signalled]->IsSignalled()) {
        return true;
      }
    }
    return false;
  }, objects.data(), nCount);
  if (!satisfied) {
    return WAIT_TIMEOUT;
  }
  if (bWaitAll) {
    for (DWORD i = 0; i < nCount; ++i) {
      objects[i]->Satisfy();
    }
    return WAIT_OBJECT_0;
  }
  objects[signalled]->Satisfy();
  return WAIT_OBJECT_0 + signalled;
}

// The cast keeps the low 32 bits: 4294967301 ms reads as 5.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

ULONGLONG GetTickCount64() { return static_cast<ULONGLONG>(Clock::Now() / Clock::kMillisecond); }

void Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == INFINITE) {
    // Nothing ends this sleep; wait on an object nobody signals.
    std::unique_lock lock(Win32Internal::WaitLock());
    Win32Internal::WaitUntil(lock, Clock::kNever, [] { return false; });
    return;
  }
  Clock::SleepUntil(Win32Internal::DeadlineAfter(dwMilliseconds));
}

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  *lpCriticalSection = CRITICAL_SECTION{};
  // The platform's value for a free section; entering and leaving here do not change it.
  lpCriticalSection->LockCount = -1;
  lpCriticalSection->LockSemaphore = new SectionLock;
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  delete LockOf(lpCriticalSection);
  lpCriticalSection->LockSemaphore = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  LockOf(lpCriticalSection)->mutex.lock();
  // The fields below are written only by the owner, inside the lock.
  ++lpCriticalSection->RecursionCount;
  lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (!LockOf(lpCriticalSection)->mutex.try_lock()) {
    return FALSE;
  }
  // Also reached when the caller already owns the section, since try_lock on a recursive mutex
  // then succeeds; each success needs its own LeaveCriticalSection.
  ++lpCriticalSection->RecursionCount;
  lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // Both fields change before the unlock, while the caller still owns the section; afterwards
  // another thread may be writing them. After two enters, the first leave takes the count to 1 and
  // keeps the owner, the second clears it.
  if (--lpCriticalSection->RecursionCount == 0) {
    lpCriticalSection->OwningThread = nullptr;
  }
  LockOf(lpCriticalSection)->mutex.unlock();
}
