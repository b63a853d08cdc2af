/*
 * Hands out and takes back whole blocks of user memory for the current process, refusing other
 * forms of request before any memory is touched.
 */
#include "MemoryApi.h"

#include "ObjectManager.h"
#include "UserMemory.h"
#include "Handles.h"
#include "WinError.h"

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
  if (lpAddress != nullptr || dwSize == 0 || flAllocationType != (MEM_COMMIT | MEM_RESERVE) ||
      flProtect != PAGE_READWRITE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* memory = WinKernel::AllocateUserMemory(PsGetCurrentProcess(), dwSize);
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return memory;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  // A block goes back whole, so a size other than 0 is refused, as is a null address.
  if (lpAddress == nullptr || dwSize != 0 || dwFreeType != MEM_RELEASE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  WinKernel::FreeUserMemory(lpAddress);
  return TRUE;
}
