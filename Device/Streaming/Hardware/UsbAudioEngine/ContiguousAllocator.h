// Physically contiguous ring memory below 4 GB, cached, for a ring whose frames
// the USB controller reads directly (the router's output ring: OUT transfers
// point into it). Contiguous memory can only be had at PASSIVE_LEVEL.
//
// The pool type and tag are carried for the owner's bookkeeping; the
// contiguous allocation itself takes neither.
#pragma once

#include "BufferAllocator.h"
#include "WinKernel.h"

class ContiguousAllocator final : public IBufferAllocator {
 public:
  ContiguousAllocator(POOL_TYPE poolType, ULONG tag) : poolType_(poolType), tag_(tag) {}

  void* Allocate(SIZE_T bytes, ULONG_PTR* handle) override;
  void Free(void* pointer, ULONG_PTR handle) override;

  POOL_TYPE PoolType() const { return poolType_; }
  ULONG Tag() const { return tag_; }

 private:
  POOL_TYPE poolType_;
  ULONG tag_;
};
