// Global memory blocks: the movable memory that streams over memory use.
#pragma once

#include "LibLoaderApi.h"
#include "WinTypes.h"

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_ZEROINIT = 0x0040;

// Null (ERROR_NOT_ENOUGH_MEMORY) when the block cannot be had.
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// The block's first byte; every lock needs an unlock. GlobalUnlock returns
// whether the block is still locked.
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
// Null on success, the block on failure.
HGLOBAL GlobalFree(HGLOBAL hMem);

namespace Win32Test {
// Global memory blocks allocated and not yet freed.
long LiveGlobalBlocks();
}  // namespace Win32Test
