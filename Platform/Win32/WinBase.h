// Global memory blocks: the movable memory that streams over memory use.
#pragma once

#include "LibLoaderApi.h"
#include "WinTypes.h"

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;

// Null (ERROR_NOT_ENOUGH_MEMORY) when the block cannot be had; blocks over
// 1 GiB never can.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// The block's first byte; every lock needs an unlock. GlobalUnlock returns
// whether the block is still locked.
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
// Null on success, the block on failure.
HGLOBAL GlobalFree(HGLOBAL hMem);

// The system's text of an error code. Only FORMAT_MESSAGE_FROM_SYSTEM with
// FORMAT_MESSAGE_ALLOCATE_BUFFER is served: lpBuffer is then a LPWSTR* that
// receives a text allocated with LocalAlloc (give it back with LocalFree),
// ending in "\r\n". Returns its length in characters; 0 with
// ERROR_MR_MID_NOT_FOUND for a code the table does not hold, 0 with
// ERROR_INVALID_PARAMETER for other flags.
constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPWSTR lpBuffer,
                     DWORD nSize, void* Arguments);
// Frees what FormatMessageW allocated; null on success.
using HLOCAL = void*;
HLOCAL LocalFree(HLOCAL hMem);

namespace Win32Test {
// Global memory blocks allocated and not yet freed.
long LiveGlobalBlocks();
}  // namespace Win32Test
