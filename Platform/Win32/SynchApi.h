// Events, waits, critical sections and time, as user-mode code calls them.
//
// Waits and sleeps run on the machine clock (Clock.h): on virtual time a
// wait with a time-out ends when the clock reaches it (with auto-advance the
// waiting thread moves the clock there itself when nothing else is due); on
// real time it ends after that much real time.
//
//   HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
//   ...                                  // another thread: SetEvent(done)
//   if (WaitForSingleObject(done, 500) == WAIT_TIMEOUT) { ... }
//   CloseHandle(done);
//
// Every function may be called from any thread.
#pragma once

#include "Handles.h"
#include "WinTypes.h"

constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
constexpr DWORD WAIT_ABANDONED = 0x00000080;
constexpr DWORD WAIT_TIMEOUT = 0x00000102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// An unnamed event (a name is refused with ERROR_INVALID_PARAMETER: nothing
// here shares events by name). Null on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// WAIT_OBJECT_0 when the object is signalled (an auto-reset event is reset
// again, releasing one waiter per SetEvent), WAIT_TIMEOUT after
// dwMilliseconds, WAIT_FAILED for a handle that names nothing waitable.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Waits for any one of nCount objects (bWaitAll FALSE): WAIT_OBJECT_0 + i for
// the lowest index i whose object is signalled, which alone is satisfied (an
// auto-reset event among them is reset, the others are untouched). With
// bWaitAll TRUE it waits until all are signalled at once and satisfies them
// all, answering WAIT_OBJECT_0. WAIT_TIMEOUT after dwMilliseconds;
// WAIT_FAILED for a count of 0 or above 64 (MAXIMUM_WAIT_OBJECTS), a null array or
// a handle that names nothing waitable.
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// Mutexes. A mutex is owned by one thread at a time, which may wait on it
// again (each wait needs its ReleaseMutex); waiting on an unowned mutex takes
// it. A named mutex is one object for every CreateMutexW of that name in the
// process; across processes only its existence is shared: every process
// that has a handle of the name open holds a shared lock on a file for it
// (in PX_MUTEX_DIR, else $XDG_RUNTIME_DIR, else /tmp) until its last handle
// is closed or the process ends, and a CreateMutexW of that name in another
// process meanwhile reports ERROR_ALREADY_EXISTS (with a mutex of its own,
// never owned by the first process's threads).
//
//   HANDLE single = CreateMutexW(nullptr, TRUE, u"MyProgramPrevent");
//   const bool first = GetLastError() != ERROR_ALREADY_EXISTS;
//
// When the mutex existed already, bInitialOwner is ignored and the last error
// is ERROR_ALREADY_EXISTS; otherwise it is ERROR_SUCCESS. Null when the lock
// file cannot be made (the error says why).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
constexpr DWORD ERROR_NOT_OWNER = 288;
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it,
// ERROR_INVALID_HANDLE when the handle names no mutex.
BOOL ReleaseMutex(HANDLE hMutex);

// Milliseconds since the machine started, wrapping at 2^32.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD dwMilliseconds);

// A lock that its owning thread may enter again; it must leave it as often.
// The fields keep the platform's names and 64-bit size; LockSemaphore holds
// the stand-in's lock between InitializeCriticalSection and
// DeleteCriticalSection.
struct RTL_CRITICAL_SECTION {
  PVOID DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore;
  ULONG_PTR SpinCount;
};
using CRITICAL_SECTION = RTL_CRITICAL_SECTION;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
static_assert(sizeof(CRITICAL_SECTION) == 40);

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
