#include "SynchApi.h"

#include "ProcessThreadsApi.h"
#include "Win32Internal.h"

namespace {

using Win32Internal::KernelObject;

class EventObject : public KernelObject {
 public:
  EventObject(bool manualReset, bool signalled) : m_manualReset(manualReset), m_signalled(signalled) {}
  bool IsSignalled() const override { return m_signalled; }
  void Satisfy() override {
    if (!m_manualReset) {
      m_signalled = false;
    }
  }
  void Set(bool signalled) { m_signalled = signalled; }

 private:
  const bool m_manualReset;
  bool m_signalled;  // guarded by WaitLock()
};

BOOL SetEventState(HANDLE hEvent, bool signalled) {
  const auto event = Win32Internal::LookupHandleAs<EventObject>(hEvent);
  if (event == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard lock(Win32Internal::WaitLock());
    event->Set(signalled);
  }
  if (signalled) {
    Win32Internal::WaitChanged().notify_all();
  }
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
  return Win32Internal::InsertHandle(std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }

BOOL ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  const auto object = Win32Internal::LookupHandle(hHandle);
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const Clock::Time deadline = Win32Internal::DeadlineAfter(dwMilliseconds);
  std::unique_lock lock(Win32Internal::WaitLock());
  if (!Win32Internal::WaitUntil(lock, deadline, [&] { return object->IsSignalled(); })) {
    return WAIT_TIMEOUT;
  }
  object->Satisfy();
  return WAIT_OBJECT_0;
}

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
  ++lpCriticalSection->RecursionCount;
  lpCriticalSection->OwningThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
  return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (--lpCriticalSection->RecursionCount == 0) {
    lpCriticalSection->OwningThread = nullptr;
  }
  LockOf(lpCriticalSection)->mutex.unlock();
}
