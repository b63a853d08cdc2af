// Ring memory from the kernel pool, by pool type and tag.
//
// The router's mix ring uses a non-paged pool allocator tagged "XiMw"; every
// client stream's ring one tagged "ASCC". Called at PASSIVE_LEVEL.
#pragma once

#include "BufferAllocator.h"
#include "WinKernel.h"

class PoolAllocator final : public IBufferAllocator {
 public:
  PoolAllocator(POOL_TYPE poolType, ULONG tag) : poolType_(poolType), tag_(tag) {}

  void* Allocate(SIZE_T bytes, ULONG_PTR* handle) override;
  void Free(void* pointer, ULONG_PTR handle) override;

  POOL_TYPE PoolType() const { return poolType_; }
  ULONG Tag() const { return tag_; }

 private:
  POOL_TYPE poolType_;
  ULONG tag_;
};
