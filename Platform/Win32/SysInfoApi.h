// The operating system's version and the system's date and time, as
// user-mode code reads them.
//
// This machine reports Windows 10 (10.0, build 19045) on a workstation.
#pragma once

#include "WinTypes.h"

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr BYTE VER_NT_WORKSTATION = 1;

// Fills the basic (276 bytes) or extended (284 bytes) record that
// dwOSVersionInfoSize names. FALSE with ERROR_INVALID_PARAMETER for a null
// record or another size.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);

// A date and time in UTC, to the millisecond.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1-12
  WORD wDayOfWeek;  // 0 Sunday - 6 Saturday
  WORD wDay;        // 1-31
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
static_assert(sizeof(SYSTEMTIME) == 16);

// The current date and time in UTC: the host's calendar clock, or, once a
// test set one (Win32Test::SetSystemTime), that instant moved on by the
// machine clock since. A null record is ignored.
void GetSystemTime(LPSYSTEMTIME lpSystemTime);
