/*
 * Passes memory requests straight to the C heap and hands back its null on failure, which BufferT
 * turns into bad_alloc.
 */
#include "Utilities/Storage/Allocator.h"

#include <cstdlib>

namespace PX {

void* SystemAllocator::Alloc(std::uint32_t size) { return std::malloc(size); }

void* SystemAllocator::AllocZeroed(std::uint32_t count, std::uint32_t size) {
  return std::calloc(count, size);
}

void* SystemAllocator::Realloc(void* block, std::uint32_t size) { return std::realloc(block, size); }

void SystemAllocator::Free(void* block) { std::free(block); }

IAllocator& GetSystemAllocator() {
  // Never deleted, so static buffers destroyed at program exit can still free their blocks.
  static SystemAllocator* allocator = new SystemAllocator();
  return *allocator;
}

}  // namespace PX
