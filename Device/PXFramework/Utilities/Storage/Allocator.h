// The process-wide allocator through which every framework buffer gets its
// memory.
//
// IAllocator has no virtual destructor: the one implementation is a
// process-wide object that is never destroyed. Sizes and counts are
// unsigned 32-bit, as the buffers keep them.
#pragma once

#include <cstdint>

namespace PX {

class IAllocator {
 public:
  // size bytes, contents undefined; null when the heap has none.
  virtual void* Alloc(std::uint32_t size) = 0;
  // count times size bytes, all zero; null when the heap has none.
  virtual void* AllocZeroed(std::uint32_t count, std::uint32_t size) = 0;
  // Resizes block keeping the common prefix; may move it. Null when the heap
  // has none, and block is then left as it was.
  virtual void* Realloc(void* block, std::uint32_t size) = 0;
  // Releases block; null is accepted.
  virtual void Free(void* block) = 0;

 protected:
  ~IAllocator() = default;
};

// The C heap (malloc, calloc, realloc, free); holds no state.
class SystemAllocator final : public IAllocator {
 public:
  void* Alloc(std::uint32_t size) override;
  void* AllocZeroed(std::uint32_t count, std::uint32_t size) override;
  void* Realloc(void* block, std::uint32_t size) override;
  void Free(void* block) override;
};

// The one SystemAllocator, built on first use and never destroyed.
IAllocator& GetSystemAllocator();

}  // namespace PX
