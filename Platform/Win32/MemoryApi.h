// The user-mode stand-in's virtual memory: committed pages of the calling
// process, which that process may hand to the kernel. A 32-bit process's
// pages lie below 4 GiB, as its whole address space does.
#pragma once

#include "WinTypes.h"

constexpr DWORD MEM_COMMIT = 0x00001000;
constexpr DWORD MEM_RESERVE = 0x00002000;
constexpr DWORD MEM_RELEASE = 0x00008000;
constexpr DWORD PAGE_READWRITE = 0x04;

// Only new, committed, read-write pages (MEM_COMMIT | MEM_RESERVE,
// PAGE_READWRITE, no address asked for); zero-filled. Null with
// ERROR_INVALID_PARAMETER for anything else, ERROR_NOT_ENOUGH_MEMORY when
// none is left.
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
// Releases what VirtualAlloc gave (dwSize 0, MEM_RELEASE).
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
