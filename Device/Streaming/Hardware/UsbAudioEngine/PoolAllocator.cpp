/*
 * Allocates and frees blocks of one pool type and tag; the handle is only ever zeroed.
 */
#include "PoolAllocator.h"

void* PoolAllocator::Allocate(SIZE_T bytes, ULONG_PTR* handle) {
  if (handle != nullptr) {
    *handle = 0;
  }
  return ExAllocatePoolWithTag(poolType_, bytes, tag_);
}

void PoolAllocator::Free(void* pointer, ULONG_PTR /*handle*/) {
  if (pointer != nullptr) {
    ExFreePoolWithTag(pointer, tag_);
  }
}
