// A ring allocator for tests: heap memory that starts out as garbage (0xCD),
// counted, with a failure that can be armed for the n-th allocation.
#pragma once

#include <cstddef>
#include <map>

#include "BufferAllocator.h"

class TestBufferAllocator final : public IBufferAllocator {
 public:
  ~TestBufferAllocator();

  void* Allocate(SIZE_T bytes, ULONG_PTR* handle) override;
  void Free(void* pointer, ULONG_PTR handle) override;

  // The `n`-th allocation from now (1 = the next one) returns nullptr.
  void FailAllocation(int n) { failIn_ = n; }

  int Allocations() const { return allocations_; }
  int Frees() const { return frees_; }
  std::size_t Live() const { return live_.size(); }
  // A Free with a pointer or handle this allocator did not hand out.
  int BadFrees() const { return badFrees_; }

 private:
  std::map<void*, ULONG_PTR> live_;
  int allocations_ = 0;
  int frees_ = 0;
  int badFrees_ = 0;
  int failIn_ = 0;
  ULONG_PTR nextHandle_ = 0x1000;
};
