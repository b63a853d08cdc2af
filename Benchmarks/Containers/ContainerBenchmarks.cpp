// Each framework container is measured next to its standard peer in the same
// run, on the same reference-counted items:
//   RCPtrQueue     vs std::deque<RCPtr> under a std::mutex: a burst of n
//                  enqueues into a new queue, then n dequeues;
//   RCPtrArray     vs std::vector<RCPtr>: n appends, then removal from the
//                  front one at a time (as RemoveItems does) or destruction;
//   HashedList     vs std::unordered_map: n adds, then n finds.
// The queue grows one slot per enqueue once its 255 items are reached, and
// each growth moves the slots from the read position on: a burst far past
// the capacity is quadratic in its length.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "System/Mutex.h"
#include "Utilities/Storage/HashedList.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Utilities/Storage/RCPtrQueue.h"

namespace {

using PX::RCPtr;

class LItem : public virtual PX::LRefCountedObject {
 public:
  explicit LItem(int id) : id(id) {}
  int id;
};

std::vector<RCPtr<LItem>> MakeItems(std::int64_t n) {
  std::vector<RCPtr<LItem>> items;
  items.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) items.emplace_back(new LItem(static_cast<int>(i)));
  return items;
}

// ---------------------------------------------------------------------------
// Queue: a burst of n items into a new queue, then all of them out.

void BM_QueueBurst_RCPtrQueue(benchmark::State& state) {
  const auto items = MakeItems(state.range(0));
  PX::Mutex lock;
  for (auto _ : state) {
    PX::RCPtrQueue<LItem, 256> queue(&lock, 256);
    for (const auto& item : items) queue.Enqueue(item);
    while (queue.GetCount() != 0) benchmark::DoNotOptimize(queue.Dequeue().Get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_QueueBurst_StdDeque(benchmark::State& state) {
  const auto items = MakeItems(state.range(0));
  std::mutex lock;
  for (auto _ : state) {
    std::deque<RCPtr<LItem>> queue;
    for (const auto& item : items) {
      std::lock_guard<std::mutex> hold(lock);
      queue.push_back(item);
    }
    for (;;) {
      std::lock_guard<std::mutex> hold(lock);
      if (queue.empty()) break;
      RCPtr<LItem> out = std::move(queue.front());
      queue.pop_front();
      benchmark::DoNotOptimize(out.Get());
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueueBurst_RCPtrQueue)->Arg(255)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueBurst_StdDeque)->Arg(255)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The steady state: a queue that has already grown, bursts of n.
void BM_QueueGrownBurst_RCPtrQueue(benchmark::State& state) {
  const auto items = MakeItems(state.range(0));
  PX::Mutex lock;
  PX::RCPtrQueue<LItem, 256> queue(&lock, 256);
  for (auto _ : state) {
    for (const auto& item : items) queue.Enqueue(item);
    while (queue.GetCount() != 0) benchmark::DoNotOptimize(queue.Dequeue().Get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueueGrownBurst_RCPtrQueue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Smart-pointer arrays: n appends, then removal from the front.

void BM_ArrayAppendRemove_RCPtrArray(benchmark::State& state) {
  const auto items = MakeItems(state.range(0));
  for (auto _ : state) {
    PX::RCPtrArray<LItem, 1, 0> array;
    for (const auto& item : items) array.AddItem(item);
    array.RemoveItems(0, array.GetCount());
    benchmark::DoNotOptimize(array.GetBuffer());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_ArrayAppendRemove_StdVector(benchmark::State& state) {
  const auto items = MakeItems(state.range(0));
  for (auto _ : state) {
    std::vector<RCPtr<LItem>> array;
    for (const auto& item : items) array.push_back(item);
    while (!array.empty()) array.erase(array.begin());
    benchmark::DoNotOptimize(array.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArrayAppendRemove_RCPtrArray)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArrayAppendRemove_StdVector)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// n appends, then the array destroyed (which releases one element at a time
// from the front).
void BM_ArrayAppendDestroy_RCPtrArray(benchmark::State& state) {
  const auto items = MakeItems(state.range(0));
  for (auto _ : state) {
    PX::RCPtrArray<LItem, 1, 0> array;
    for (const auto& item : items) array.AddItem(item);
    benchmark::DoNotOptimize(array.GetBuffer());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
void BM_ArrayAppendDestroy_StdVector(benchmark::State& state) {
  const auto items = MakeItems(state.range(0));
  for (auto _ : state) {
    std::vector<RCPtr<LItem>> array;
    for (const auto& item : items) array.push_back(item);
    benchmark::DoNotOptimize(array.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ArrayAppendDestroy_RCPtrArray)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArrayAppendDestroy_StdVector)->Arg(10)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Hashed list: n adds of address-like keys (aligned to 16), then n finds.

struct Entry {
  std::uintptr_t key;
  int value;
};
std::uintptr_t KeyOf(const Entry& e) { return e.key; }
using List = PX::HashedList<Entry, std::uintptr_t, &KeyOf, 8, &PX::GetBits<8, 4, std::uintptr_t>>;

std::uintptr_t Key(std::int64_t i) { return 0x7f0000000000u + static_cast<std::uintptr_t>(i) * 48; }

void BM_HashedAddFind_HashedList(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    List list;
    for (std::int64_t i = 0; i < n; ++i) list.Add({Key(i), static_cast<int>(i)});
    std::int64_t sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += list.Find(Key(i), nullptr)->value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_HashedAddFind_UnorderedMap(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    std::unordered_map<std::uintptr_t, Entry> map;
    for (std::int64_t i = 0; i < n; ++i) map[Key(i)] = {Key(i), static_cast<int>(i)};
    std::int64_t sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += map.find(Key(i))->second.value;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HashedAddFind_HashedList)->Arg(64)->Arg(256)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashedAddFind_UnorderedMap)->Arg(64)->Arg(256)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Finds alone in a filled list: the hot path of the renderers' caches.
void BM_HashedFind_HashedList(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  List list;
  for (std::int64_t i = 0; i < n; ++i) list.Add({Key(i), static_cast<int>(i)});
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.Find(Key(i), nullptr));
    if (++i == n) i = 0;
  }
}
void BM_HashedFind_UnorderedMap(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::unordered_map<std::uintptr_t, Entry> map;
  for (std::int64_t i = 0; i < n; ++i) map[Key(i)] = {Key(i), static_cast<int>(i)};
  std::int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(Key(i)));
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_HashedFind_HashedList)->Arg(64)->Arg(256)->Arg(10000);
BENCHMARK(BM_HashedFind_UnorderedMap)->Arg(64)->Arg(256)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
