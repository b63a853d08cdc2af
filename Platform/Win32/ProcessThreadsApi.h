// Threads, as user-mode code creates and steers them.
//
// A thread runs on a thread of this machine. Its handle is waitable and
// signalled once the routine has returned; closing the handle does not stop
// or wait for the thread. Priorities and priority boost are recorded and
// reported back but do not change how this machine schedules the thread.
//
//   DWORD id;
//   HANDLE t = CreateThread(nullptr, 0, &Run, context, CREATE_SUSPENDED, &id);
//   ResumeThread(t);                        // Run(context) starts now
//   WaitForSingleObject(t, INFINITE);       // Run has returned
//   CloseHandle(t);
#pragma once

#include "Handles.h"
#include "SynchApi.h"
#include "WinTypes.h"

using THREAD_START_ROUTINE = DWORD(LPVOID lpThreadParameter);
using LPTHREAD_START_ROUTINE = THREAD_START_ROUTINE*;

constexpr DWORD CREATE_SUSPENDED = 0x00000004;
constexpr DWORD STILL_ACTIVE = 259;

constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Null on failure (GetLastError tells why). lpThreadId may be null.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);

// Previous suspend count; the thread starts when it reaches 0. (DWORD)-1 on
// failure.
DWORD ResumeThread(HANDLE hThread);

BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
BOOL SetThreadPriorityBoost(HANDLE hThread, BOOL bDisablePriorityBoost);
BOOL GetThreadPriorityBoost(HANDLE hThread, BOOL* pDisablePriorityBoost);

// STILL_ACTIVE while the thread runs, then the routine's result.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// The pseudo handle that names the calling thread's (simulated) process.
HANDLE GetCurrentProcess();
// Whether the process runs as a 32-bit process on this 64-bit machine. Only
// the current process's pseudo handle is known here; any other handle
// fails with ERROR_INVALID_HANDLE.
BOOL IsWow64Process(HANDLE hProcess, BOOL* Wow64Process);

// Identity of the calling thread, unique in the process, never 0.
DWORD GetCurrentThreadId();
// Id of the thread behind a thread handle, 0 on failure.
DWORD GetThreadId(HANDLE Thread);
