// Loading libraries at run time, as user-mode code does it.
//
// A library is a shared object of this machine, found by its path (a
// platform path: '\' separates folders, as everywhere in this stand-in). Its
// exports are its C symbols. A module handle is counted: each LoadLibrary
// takes one count, FreeLibrary gives one back, and the library is unloaded
// when the last count goes.
//
//   HMODULE library = LoadLibraryW(u"\\opt\\tessaro\\libParlink.so");
//   if (library != nullptr) {
//     auto find = reinterpret_cast<FindProc>(GetProcAddress(library, "PLNK_FindDevices"));
//     ...
//     FreeLibrary(library);
//   }
//
// Tests may put a module of their own in place of a file (Win32Test.h).
#pragma once

#include "WinDef.h"
#include "WinTypes.h"

// The generic function pointer, from which callers cast to the export's type
// (void () here, so that the compiler accepts the cast without a warning).
using FARPROC = void (*)();

// Null on failure: ERROR_MOD_NOT_FOUND when there is no loadable library at
// the path, ERROR_INVALID_PARAMETER for a null or empty path.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE LoadLibraryA(LPCSTR lpLibFileName);

// Null (ERROR_PROC_NOT_FOUND) when the library has no such export.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// FALSE (ERROR_INVALID_HANDLE) for a handle that is not loaded.
BOOL FreeLibrary(HMODULE hModule);

// The path of a loaded module, or of the running program's executable when
// hModule is null, as a platform path. Writes at most nSize units with the
// NUL and returns the length without it; when the path does not fit it is
// cut to nSize - 1 units, ERROR_INSUFFICIENT_BUFFER is set and nSize is
// returned. 0 on failure.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
