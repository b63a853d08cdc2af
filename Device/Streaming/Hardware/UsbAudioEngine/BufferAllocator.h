// Where the memory of a channel ring comes from.
//
// A ring does not know whether its slots live in non-paged pool or in
// physically contiguous memory that the USB controller reads directly; it asks
// the allocator object its owner gave it. Both operations are called at
// PASSIVE_LEVEL, when a stream or the device is configured or released, never
// on the per-period path.
#pragma once

#include "WinTypes.h"

class IBufferAllocator {
 public:
  // Returns the start of `bytes` bytes, or nullptr when none can be had.
  // `handle` receives what `Free` needs besides the pointer (0 when nothing).
  virtual void* Allocate(SIZE_T bytes, ULONG_PTR* handle) = 0;
  // Gives back a block that `Allocate` returned, with the handle it wrote.
  virtual void Free(void* pointer, ULONG_PTR handle) = 0;

 protected:
  ~IBufferAllocator() = default;
};
