// Taking and dropping references, growing a buffer element by element and
// pooled allocation, each next to the standard library's way of doing it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/Buffer.h"
#include "Utilities/Storage/ReuseAllocator.h"

namespace {

// Times six small loops in three pairs, the PX type first and its standard counterpart second. The
// owners and the pool are made before their loops, so a pass pays only for the copy or the block,
// while buffer and vector are made inside and start empty each time. Each pass hands its pointer
// to DoNotOptimize, so the compiler cannot drop the work as unused.
class LPayload : public virtual PX::LRefCountedObject {
 public:
  double value = 0;
};

struct Payload {
  double value = 0;
};

void RCPtrCopyAndDrop(benchmark::State& state) {
  PX::RCPtr<LPayload> owner(new LPayload);
  for (auto _ : state) {
    PX::RCPtr<LPayload> copy = owner;
    benchmark::DoNotOptimize(copy.Get());
  }
}
BENCHMARK(RCPtrCopyAndDrop);

void SharedPtrCopyAndDrop(benchmark::State& state) {
  auto owner = std::make_shared<Payload>();
  for (auto _ : state) {
    std::shared_ptr<Payload> copy = owner;
    benchmark::DoNotOptimize(copy.get());
  }
}
BENCHMARK(SharedPtrCopyAndDrop);

// 1024 four-byte elements appended one at a time, storage growing 16
// elements at a time.
void BufferGrowByElement(benchmark::State& state) {
  for (auto _ : state) {
    PX::BufferT<4 * 16, 0, 8, std::uint32_t*> buffer;
    for (std::uint32_t i = 0; i < 1024; ++i) {
      // The size is in bytes: i = 0 asks for 4, i = 1023 for 4096. The typed pointer is fetched
      // again after the call, since growing may move the storage.
      buffer.Reallocate((i + 1) * 4);
      buffer.GetTypedData()[i] = i;
    }
    benchmark::DoNotOptimize(buffer.GetData());
  }
}
BENCHMARK(BufferGrowByElement);

void VectorGrowByElement(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::uint32_t> vector;
    for (std::uint32_t i = 0; i < 1024; ++i) {
      vector.push_back(i);
    }
    benchmark::DoNotOptimize(vector.data());
  }
}
BENCHMARK(VectorGrowByElement);

void PoolAllocateAndFree(benchmark::State& state) {
  PX::ReuseAllocator<Payload, 4> pool(false);
  for (auto _ : state) {
    void* block = pool.Allocate(sizeof(Payload));
    benchmark::DoNotOptimize(block);
    // Freed within the pass, so at most one block is out at a time.
    pool.Free(block);
  }
}
BENCHMARK(PoolAllocateAndFree);

void HeapAllocateAndFree(benchmark::State& state) {
  for (auto _ : state) {
    void* block = std::malloc(sizeof(Payload));
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}
BENCHMARK(HeapAllocateAndFree);

}  // namespace

BENCHMARK_MAIN();
