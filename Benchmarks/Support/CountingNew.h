// Counts every heap allocation a benchmark program makes through operator
// new, for the benchmarks that report allocations per operation. Include it
// in exactly one source file of the program: it replaces the global
// operator new and delete.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace BenchSupport {

inline std::atomic<std::uint64_t> heapAllocations{0};

// Allocations through operator new since the program started.
inline std::uint64_t HeapAllocations() { return heapAllocations.load(std::memory_order_relaxed); }

}  // namespace BenchSupport

// Kept out of line, so that the compiler does not pair an inlined malloc with
// the free below and warn of a mismatch.
__attribute__((noinline)) void* operator new(std::size_t size) {
  BenchSupport::heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
