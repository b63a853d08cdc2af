// An area of whole pixels kept as a list of non-overlapping rectangles: the
// dirty area of a window, the clip area of a look.
//
//   PX::RectRegion dirty;
//   dirty.AddRect({0, 0, 10, 10});
//   dirty.AddRect({5, 5, 15, 15});         // 3 rectangles, 175 pixels
//   dirty.SubtractRect({2, 2, 8, 8});
//   dirty.Coalesce();                      // fewest rectangles, in bands by top
//   PX::EdgeRect bounds;
//   if (dirty.GetBounds(bounds)) { ... }
//
// Rectangles are given and returned by their edges (EdgeRect: right and bottom
// exclusive). AddRect, SubtractRect, SubtractRegion and Intersect keep the
// list free of overlaps and empty rectangles; Append copies another region's
// rectangles in as they are and may break that until the region is rebuilt
// (Coalesce keeps the area, overlaps included). The list order means nothing
// except that AddRect puts the new rectangle first and Coalesce sorts by top.
//
// Nodes come from one process-wide pool of 512 slots, made at the first
// allocation; when it is exhausted they come from the heap and go back there.
//
// Threads: regions and the pool belong to the user-interface thread; nothing
// is locked.
#pragma once

#include <cstdint>

#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/RectT.h"

namespace PX {

// A rectangle by its edges; it covers [left, right) x [top, bottom).
struct EdgeRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  bool operator==(const EdgeRect&) const = default;
  bool IsEmpty() const { return !(left < right && top < bottom); }
};

// One rectangle of a region's list.
struct RegionNode {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
  RegionNode* next;
};

// What the node pool has done so far (for tests and measurements).
struct RegionNodePoolStats {
  std::uint32_t capacity;   // slots; 0 before the pool is made or when its block could not be had
  std::uint32_t freeCount;  // free slots
  std::int32_t inUse;       // nodes handed out, pool and heap together
  std::int32_t highWater;   // the most ever in use at once; 0: the pool was never used
};

class RectRegion {
 public:
  RectRegion() = default;
  RectRegion(RectRegion&& other) noexcept;
  RectRegion& operator=(RectRegion&& other) noexcept;
  RectRegion(const RectRegion&) = delete;
  RectRegion& operator=(const RectRegion&) = delete;
  ~RectRegion() { Clear(); }

  // Adds r's area (nothing for an empty r); r becomes the first node.
  void AddRect(const EdgeRect& r);

  // AddRect of the whole pixels nearest to the rectangle (x, y, width,
  // height): left = trunc(x + 0.5), right = left + trunc(width + 0.5), the
  // same for top and bottom, each limited to the 32-bit range. A rectangle
  // with NaN in it adds nothing.
  void AddRectD(double x, double y, double width, double height);

  // Removes r's area. With a collector, the overlapped parts of this region
  // move to the front of the collector's list instead of being freed.
  void SubtractRect(const EdgeRect& r, RectRegion* collector = nullptr);

  // SubtractRect for every rectangle of other, in its list order.
  void SubtractRegion(const RectRegion& other, RectRegion* collector = nullptr);

  // Keeps only the area that other covers too.
  void Intersect(const RectRegion& other);

  // Copies other's rectangles to the front, one by one (so in reverse
  // order), without removing overlaps.
  void Append(const RectRegion& other);

  // Empties the region, giving its nodes back.
  void Clear();

  void Offset(std::int32_t dx, std::int32_t dy);

  // The bounding box; all zero and false for an empty region.
  bool GetBounds(EdgeRect& out) const;

  std::uint32_t GetRectCount() const;
  bool IsEmpty() const { return m_head == nullptr; }

  // Empties out, then appends every rectangle as (x, y, width, height), in
  // list order.
  void Enumerate(IArray<RectT<LONG>>& out) const;

  // true when some rectangle overlaps r (touching is not overlapping).
  bool IntersectsRect(const EdgeRect& r) const;

  // The double rectangle moved by (dx, dy), cut to x, y >= 0 and
  // right, bottom <= 2147483647, then rounded half away from zero:
  // IntersectsRect of that; false for a rectangle of no extent (2^-52 or
  // less after the cut), NaN included.
  bool IntersectsRectD(const RectT<double>& r, double dx, double dy) const;

  // Rebuilds the list into horizontal bands sorted by top, merging touching
  // rectangles side by side and then band over band. The area stays.
  void Coalesce();

  // The first node of the list (null when empty), for walking it.
  const RegionNode* GetFirstNode() const { return m_head; }

  // The node pool. AllocateNode makes the pool at the first call of the
  // process; a new node is all zero. FreeNode gives a node back to the pool
  // or the heap, wherever it came from.
  static RegionNode* AllocateNode();
  static void FreeNode(RegionNode* node);
  // Makes the pool anew with count slots (0: every node from the heap).
  // Refused (false) while nodes of the current pool are handed out; false as
  // well when the block cannot be had, and then every node comes from the
  // heap.
  static bool InitNodePool(std::uint32_t count);
  static RegionNodePoolStats GetNodePoolStats();

  // Slots of the pool made at the first allocation.
  static constexpr std::uint32_t kDefaultPoolSlots = 512;

 private:
  void PushFront(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom);

  RegionNode* m_head = nullptr;
};

}  // namespace PX
