// Folders and file names, as user-mode code calls them.
//
// Paths are UTF-16 and may use '\' or '/' between their parts; both separate
// folders here (a '\' is never part of a name). There are no short (8.3)
// names on this machine: the long form of a path is the path itself.
//
// Wildcards in FindFirstFileW match as on the platform: case-insensitively,
// '*' any run and '?' one character, and "*.*" every name.
#pragma once

#include "Handles.h"
#include "SynchApi.h"
#include "WinDef.h"
#include "WinTypes.h"

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
static_assert(sizeof(WIN32_FIND_DATAW) == 592);

// FALSE with ERROR_ALREADY_EXISTS for an existing folder or file,
// ERROR_PATH_NOT_FOUND when the parent folder is missing.
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL RemoveDirectoryW(LPCWSTR lpPathName);

DWORD GetFileAttributesW(LPCWSTR lpFileName);

// Characters copied without the NUL; when the buffer is too small, the size
// needed with the NUL and nothing copied; 0 (ERROR_FILE_NOT_FOUND) when the
// path does not exist.
DWORD GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);

// The first entry that matches the pattern in the last part of lpFileName
// (folders, files, and "." and ".." as the platform lists them);
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when none does, or
// ERROR_PATH_NOT_FOUND when the folder is missing. Entries come in the
// order the file system gives them.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL FindClose(HANDLE hFindFile);
