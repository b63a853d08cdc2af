// Handles of user-mode kernel objects (events, threads) and the thread's last
// error.
//
// A handle names an object in the current simulated process's handle table
// (the kernel's, ObjectManager.h) until CloseHandle;
// the object itself lives on while anything still uses it (a thread object
// while its thread runs). Handle values are multiples of 4 and never reused,
// so a stale handle fails with ERROR_INVALID_HANDLE instead of reaching an
// unrelated object. They stay below 2^31, as a 32-bit caller's handles must.
#pragma once

#include "WinError.h"
#include "WinTypes.h"

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

BOOL CloseHandle(HANDLE hObject);

DWORD GetLastError();
void SetLastError(DWORD dwErrCode);
