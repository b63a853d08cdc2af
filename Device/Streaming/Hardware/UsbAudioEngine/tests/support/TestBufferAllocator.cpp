/*
 * Tracks heap blocks by address with the handle given out for each; Free needs the matching pair,
 * and the destructor releases what is left.
 */
#include "TestBufferAllocator.h"

#include <cstdlib>
#include <cstring>

TestBufferAllocator::~TestBufferAllocator() {
  for (auto& [pointer, handle] : live_) {
    std::free(pointer);
  }
}

void* TestBufferAllocator::Allocate(SIZE_T bytes, ULONG_PTR* handle) {
  // Armed with 2, the next call succeeds, the one after fails, and later ones succeed again.
  if (failIn_ > 0 && --failIn_ == 0) {
    return nullptr;
  }
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) {
    return nullptr;
  }
  std::memset(memory, 0xCD, bytes);
  ++allocations_;
  *handle = nextHandle_++;
  live_[memory] = *handle;
  return memory;
}

void TestBufferAllocator::Free(void* pointer, ULONG_PTR handle) {
  auto it = live_.find(pointer);
  if (it == live_.end() || it->second != handle) {
    ++badFrees_;
    return;
  }
  live_.erase(it);
  ++frees_;
  std::free(pointer);
}
