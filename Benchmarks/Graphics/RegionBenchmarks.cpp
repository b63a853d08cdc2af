// The region operations of a paint, with 50 and 500 rectangles of a 640 x 480
// panel (8 to 120 pixels a side, the same seeded set every run):
//   AddRects     n AddRect into an empty region, then Clear;
//   Subtract     n / 2 SubtractRect from a region of n;
//   Intersect    a region of n intersected with another of n;
//   Coalesce     a copy (Append) of a region of n, coalesced; AppendOnly is
//                the copy alone, to take off.
// Each runs with the process-wide node pool (512 slots; heap beyond) and with
// a pool of no slots (every node from the heap): the second argument, 1 pool,
// 0 heap. The counter "nodes" is the size of the region the operation
// leaves.
//
// SortByTop compares the first step of Coalesce done as a stable merge sort
// of the list (what the region does) against passes of neighbour swaps until
// none swaps (a bubble sort), over the nodes of a region of n.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Utilities/Graphics/RectRegion.h"

namespace {

using PX::EdgeRect;
using PX::RectRegion;
using PX::RegionNode;

std::vector<EdgeRect> PanelRects(std::int64_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> x(0, 639), y(0, 479), side(8, 120);
  std::vector<EdgeRect> rects;
  for (std::int64_t i = 0; i < n; ++i) {
    const int left = x(random), top = y(random);
    rects.push_back({left, top, left + side(random), top + side(random)});
  }
  return rects;
}

void Fill(RectRegion& region, const std::vector<EdgeRect>& rects) {
  for (const EdgeRect& r : rects) {
    region.AddRect(r);
  }
}

// Selects the node source for one benchmark; the pool is made anew while no
// region holds nodes.
void UsePool(benchmark::State& state) {
  if (!RectRegion::InitNodePool(state.range(1) != 0 ? RectRegion::kDefaultPoolSlots : 0)) {
    state.SkipWithError("nodes are still out");
  }
}

void AddRects(benchmark::State& state) {
  UsePool(state);
  const std::vector<EdgeRect> rects = PanelRects(state.range(0), 1);
  std::uint32_t nodes = 0;
  for (auto _ : state) {
    RectRegion region;
    Fill(region, rects);
    nodes = region.GetRectCount();
    benchmark::DoNotOptimize(region.GetFirstNode());
  }
  state.counters["nodes"] = nodes;
}

void Subtract(benchmark::State& state) {
  UsePool(state);
  const std::vector<EdgeRect> rects = PanelRects(state.range(0), 1);
  const std::vector<EdgeRect> holes = PanelRects(state.range(0) / 2, 2);
  RectRegion base;
  Fill(base, rects);
  std::uint32_t nodes = 0;
  for (auto _ : state) {
    RectRegion region;
    region.Append(base);
    for (const EdgeRect& r : holes) {
      region.SubtractRect(r);
    }
    nodes = region.GetRectCount();
  }
  state.counters["nodes"] = nodes;
}

void Intersect(benchmark::State& state) {
  UsePool(state);
  RectRegion base, other;
  Fill(base, PanelRects(state.range(0), 1));
  Fill(other, PanelRects(state.range(0), 3));
  std::uint32_t nodes = 0;
  for (auto _ : state) {
    RectRegion region;
    region.Append(base);
    region.Intersect(other);
    nodes = region.GetRectCount();
  }
  state.counters["nodes"] = nodes;
}

void AppendOnly(benchmark::State& state) {
  UsePool(state);
  RectRegion base;
  Fill(base, PanelRects(state.range(0), 1));
  for (auto _ : state) {
    RectRegion region;
    region.Append(base);
    benchmark::DoNotOptimize(region.GetFirstNode());
  }
  state.counters["nodes"] = base.GetRectCount();
}

void Coalesce(benchmark::State& state) {
  UsePool(state);
  RectRegion base;
  Fill(base, PanelRects(state.range(0), 1));
  std::uint32_t nodes = 0;
  for (auto _ : state) {
    RectRegion region;
    region.Append(base);
    region.Coalesce();
    nodes = region.GetRectCount();
  }
  state.counters["nodes"] = nodes;
}

// The nodes of a region of n as a plain list to sort, copied afresh each time.
std::vector<RegionNode> NodesOf(std::int64_t n) {
  RectRegion region;
  Fill(region, PanelRects(n, 1));
  std::vector<RegionNode> nodes;
  for (const RegionNode* node = region.GetFirstNode(); node != nullptr; node = node->next) {
    nodes.push_back(*node);
  }
  return nodes;
}

RegionNode* Link(std::vector<RegionNode>& nodes) {
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i) {
    nodes[i].next = &nodes[i + 1];
  }
  nodes.back().next = nullptr;
  return &nodes.front();
}

RegionNode* MergeSortByTop(RegionNode* head) {
  if (head == nullptr || head->next == nullptr) {
    return head;
  }
  RegionNode* slow = head;
  for (RegionNode* fast = head->next; fast != nullptr && fast->next != nullptr; fast = fast->next->next) {
    slow = slow->next;
  }
  RegionNode* b = slow->next;
  slow->next = nullptr;
  RegionNode* a = MergeSortByTop(head);
  b = MergeSortByTop(b);
  RegionNode* merged = nullptr;
  RegionNode** tail = &merged;
  while (a != nullptr && b != nullptr) {
    RegionNode*& from = b->top < a->top ? b : a;
    *tail = from;
    tail = &from->next;
    from = from->next;
  }
  *tail = a != nullptr ? a : b;
  return merged;
}

RegionNode* BubbleSortByTop(RegionNode* head) {
  bool swapped = true;
  while (swapped) {
    swapped = false;
    for (RegionNode** link = &head; *link != nullptr && (*link)->next != nullptr; link = &(*link)->next) {
      RegionNode* a = *link;
      RegionNode* b = a->next;
      if (b->top < a->top) {
        a->next = b->next;
        b->next = a;
        *link = b;
        swapped = true;
      }
    }
  }
  return head;
}

template <RegionNode* (*SORT)(RegionNode*)>
void SortByTop(benchmark::State& state) {
  const std::vector<RegionNode> nodes = NodesOf(state.range(0));
  std::vector<RegionNode> work;
  for (auto _ : state) {
    work = nodes;
    benchmark::DoNotOptimize(SORT(Link(work)));
  }
  state.counters["nodes"] = static_cast<double>(nodes.size());
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rects", "pool"});
  for (std::int64_t n : {50, 500}) {
    for (std::int64_t pool : {1, 0}) {
      b->Args({n, pool});
    }
  }
}

BENCHMARK(AddRects)->Apply(Sizes);
BENCHMARK(Subtract)->Apply(Sizes);
BENCHMARK(Intersect)->Apply(Sizes);
BENCHMARK(AppendOnly)->Apply(Sizes);
BENCHMARK(Coalesce)->Apply(Sizes);
BENCHMARK(SortByTop<MergeSortByTop>)->Name("SortByTop/merge")->Arg(50)->Arg(500);
BENCHMARK(SortByTop<BubbleSortByTop>)->Name("SortByTop/bubble")->Arg(50)->Arg(500);

}  // namespace

BENCHMARK_MAIN();
