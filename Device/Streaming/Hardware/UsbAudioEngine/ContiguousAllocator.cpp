/*
 * Allocates and frees cached, physically contiguous memory that is identified by its pointer
 * alone: a supplied handle is set to 0 and Free ignores it.
 */
#include "ContiguousAllocator.h"

void* ContiguousAllocator::Allocate(SIZE_T bytes, ULONG_PTR* handle) {
  PAGED_CODE();
  if (handle != nullptr) {
    *handle = 0;
  }
  PHYSICAL_ADDRESS lowest{};
  PHYSICAL_ADDRESS highest{};
  PHYSICAL_ADDRESS boundary{};
  lowest.QuadPart = 0;
  // The highest acceptable physical address, the last byte below 4 GB.
  highest.QuadPart = 0xFFFFFFFF;
  boundary.QuadPart = 0;
  return MmAllocateContiguousMemorySpecifyCache(bytes, lowest, highest, boundary, MmCached);
}

void ContiguousAllocator::Free(void* pointer, ULONG_PTR /*handle*/) {
  PAGED_CODE();
  if (pointer != nullptr) {
    MmFreeContiguousMemory(pointer);
  }
}
