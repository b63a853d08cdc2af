// A program's version block, as user-mode code reads it: the names and
// versions the program was built with, per translation (a language and a
// code page).
//
//   DWORD size = GetFileVersionInfoSizeW(u"Tessaro.exe", nullptr);
//   std::vector<BYTE> block(size);
//   GetFileVersionInfoW(u"Tessaro.exe", 0, size, block.data());
//   WORD* translations;  UINT bytes;
//   VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", (LPVOID*)&translations, &bytes);
//   LPWSTR name;  UINT units;
//   VerQueryValueW(block.data(), u"\\StringFileInfo\\000004b0\\ProductName", (LPVOID*)&name, &units);
//
// Here the running program is the only file with a version block: the one
// described at build time (VersionBlock.h) or set by a test. It is found by
// the program's file name or full path.
#pragma once

#include "WinTypes.h"

using PUINT = UINT*;

constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;

// The bytes the block takes; 0 with ERROR_RESOURCE_DATA_NOT_FOUND when the
// file has none (ERROR_INVALID_PARAMETER for a null name).
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle);
// Copies the block into lpData; FALSE (ERROR_INSUFFICIENT_BUFFER) when dwLen
// is smaller than the block, as for GetFileVersionInfoSizeW otherwise.
BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData);
// Points *lplpBuffer into the block:
//   "\VarFileInfo\Translation": the translations, a language and a code page
//     (WORD each) per entry, *puLen bytes;
//   "\StringFileInfo\llllcccc\Name" (language and code page in hexadecimal):
//     the value, *puLen characters with its NUL.
// FALSE for anything the block does not hold, or a block that is not one.
BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen);
