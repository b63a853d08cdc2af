#include "Utilities/Graphics/RectRegion.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <new>
#include <utility>

namespace PX {

namespace {

// A pool slot: the node, then one entry of the ring of free slot indices.
struct PoolSlot {
  RegionNode node;
  std::uint32_t ring;
};

// The process-wide node pool. Trivially destructible, so that regions that
// outlive static destruction can still give nodes back; its block is never
// released at exit.
struct RegionNodePool {
  PoolSlot* block;
  std::uint32_t freeCount;
  // Ring position of the next free index to hand out.
  std::uint32_t head;
  std::uint32_t capacity;
  std::int32_t inUse;
  std::int32_t highWater;
  bool made;
};

constinit RegionNodePool g_pool{nullptr, 0, 0, 0, 0, 0, false};

// Whether node lies in the pool's block: compared as addresses, so that a
// heap node below the block is never taken for a slot.
bool IsPoolNode(const RegionNode* node) {
  if (g_pool.block == nullptr) {
    return false;
  }
  const auto first = reinterpret_cast<std::uintptr_t>(g_pool.block);
  const auto end = reinterpret_cast<std::uintptr_t>(g_pool.block + g_pool.capacity);
  const auto at = reinterpret_cast<std::uintptr_t>(node);
  return at >= first && at < end;
}

std::int32_t Saturate(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// trunc(v + 0.5) within the 32-bit range; false for NaN.
bool TruncHalfUp(double v, std::int64_t& out) {
  if (std::isnan(v)) {
    return false;
  }
  out = static_cast<std::int64_t>(std::trunc(std::clamp(v + 0.5, -4294967296.0, 4294967296.0)));
  return true;
}

// The overlap rule of the region: rectangles that only touch do not overlap.
bool Overlaps(const RegionNode& n, const EdgeRect& r) {
  const bool across = r.left < n.left ? n.left < r.right : r.left < n.right;
  const bool down = r.top < n.top ? n.top < r.bottom : r.top < n.bottom;
  return across && down;
}

// Stable merge sort of a node list.
template <class LESS>
RegionNode* SortList(RegionNode* head, LESS less) {
  if (head == nullptr || head->next == nullptr) {
    return head;
  }
  RegionNode* slow = head;
  for (RegionNode* fast = head->next; fast != nullptr && fast->next != nullptr; fast = fast->next->next) {
    slow = slow->next;
  }
  RegionNode* second = slow->next;
  slow->next = nullptr;
  RegionNode* a = SortList(head, less);
  RegionNode* b = SortList(second, less);
  RegionNode* merged = nullptr;
  RegionNode** tail = &merged;
  while (a != nullptr && b != nullptr) {
    // Take from b only when strictly less: equal keys keep their order.
    RegionNode*& from = less(*b, *a) ? b : a;
    *tail = from;
    tail = &from->next;
    from = from->next;
  }
  *tail = a != nullptr ? a : b;
  return merged;
}

}  // namespace

RegionNode* RectRegion::AllocateNode() {
  if (!g_pool.made) {
    InitNodePool(kDefaultPoolSlots);
  }
  ++g_pool.inUse;
  g_pool.highWater = std::max(g_pool.highWater, g_pool.inUse);
  RegionNode* node;
  if (g_pool.freeCount == 0) {
    node = new RegionNode;
  } else {
    node = &g_pool.block[g_pool.block[g_pool.head].ring].node;
    --g_pool.freeCount;
    g_pool.head = (g_pool.head + 1) % g_pool.capacity;
  }
  *node = RegionNode{0, 0, 0, 0, nullptr};
  return node;
}

void RectRegion::FreeNode(RegionNode* node) {
  if (node == nullptr) {
    return;
  }
  if (g_pool.freeCount < g_pool.capacity && IsPoolNode(node)) {
    const auto index = static_cast<std::uint32_t>(reinterpret_cast<PoolSlot*>(node) - g_pool.block);
    g_pool.block[(g_pool.head + g_pool.freeCount) % g_pool.capacity].ring = index;
    ++g_pool.freeCount;
  } else {
    delete node;
  }
  --g_pool.inUse;
}

bool RectRegion::InitNodePool(std::uint32_t count) {
  if (g_pool.capacity != g_pool.freeCount) {
    return false;  // slots of the current block are still in regions
  }
  delete[] g_pool.block;
  g_pool.block = nullptr;
  g_pool.capacity = 0;
  g_pool.freeCount = 0;
  g_pool.head = 0;
  g_pool.made = true;
  if (count == 0) {
    return true;
  }
  g_pool.block = new (std::nothrow) PoolSlot[count];
  if (g_pool.block == nullptr) {
    return false;
  }
  g_pool.capacity = count;
  g_pool.freeCount = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    g_pool.block[i].ring = i;
  }
  return true;
}

RegionNodePoolStats RectRegion::GetNodePoolStats() {
  return {g_pool.capacity, g_pool.freeCount, g_pool.inUse, g_pool.highWater};
}

RectRegion::RectRegion(RectRegion&& other) noexcept : m_head(std::exchange(other.m_head, nullptr)) {}

RectRegion& RectRegion::operator=(RectRegion&& other) noexcept {
  if (this != &other) {
    Clear();
    m_head = std::exchange(other.m_head, nullptr);
  }
  return *this;
}

void RectRegion::PushFront(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
  RegionNode* node = AllocateNode();
  *node = RegionNode{left, top, right, bottom, m_head};
  m_head = node;
}

void RectRegion::AddRect(const EdgeRect& r) {
  if (r.IsEmpty()) {
    return;
  }
  SubtractRect(r, nullptr);
  PushFront(r.left, r.top, r.right, r.bottom);
}

void RectRegion::AddRectD(double x, double y, double width, double height) {
  std::int64_t left, top, w, h;
  if (!TruncHalfUp(x, left) || !TruncHalfUp(y, top) || !TruncHalfUp(width, w) || !TruncHalfUp(height, h)) {
    return;
  }
  const std::int32_t l = Saturate(left);
  const std::int32_t t = Saturate(top);
  AddRect({l, t, Saturate(std::int64_t{l} + w), Saturate(std::int64_t{t} + h)});
}

void RectRegion::SubtractRect(const EdgeRect& r, RectRegion* collector) {
  RegionNode* kept = nullptr;  // the last node left in place
  RegionNode* n = m_head;
  while (n != nullptr) {
    RegionNode* const next = n->next;
    if (!Overlaps(*n, r)) {
      kept = n;
      n = next;
      continue;
    }
    // The parts of n outside r go to the front as new nodes: above and below
    // across n's whole width, left and right across the overlapped band.
    if (n->top < r.top) {
      PushFront(n->left, n->top, n->right, r.top);
      n->top = r.top;
    }
    if (r.bottom < n->bottom) {
      PushFront(n->left, r.bottom, n->right, n->bottom);
      n->bottom = r.bottom;
    }
    if (n->left < r.left) {
      PushFront(n->left, n->top, r.left, n->bottom);
      n->left = r.left;
    }
    if (r.right < n->right) {
      PushFront(r.right, n->top, n->right, n->bottom);
      n->right = r.right;
    }
    // n is now the overlapped part: unlink it. Without a kept node its
    // predecessor, if any, is one of the pieces just put in front.
    if (kept != nullptr) {
      kept->next = next;
    } else if (m_head == n) {
      m_head = next;
    } else {
      RegionNode* before = m_head;
      while (before->next != n) {
        before = before->next;
      }
      before->next = next;
    }
    if (collector != nullptr) {
      n->next = collector->m_head;
      collector->m_head = n;
    } else {
      FreeNode(n);
    }
    n = next;
  }
}

void RectRegion::SubtractRegion(const RectRegion& other, RectRegion* collector) {
  if (&other == this) {
    // The whole area goes.
    if (collector != nullptr) {
      collector->Append(*this);
    }
    Clear();
    return;
  }
  for (const RegionNode* n = other.m_head; n != nullptr; n = n->next) {
    SubtractRect({n->left, n->top, n->right, n->bottom}, collector);
  }
}

void RectRegion::Intersect(const RectRegion& other) {
  if (&other == this) {
    return;
  }
  RectRegion common;
  SubtractRegion(other, &common);
  Clear();
  m_head = std::exchange(common.m_head, nullptr);
}

void RectRegion::Append(const RectRegion& other) {
  // Nodes put in front are not reached from the old head: appending a region
  // to itself doubles it once.
  for (const RegionNode* n = other.m_head; n != nullptr; n = n->next) {
    PushFront(n->left, n->top, n->right, n->bottom);
  }
}

void RectRegion::Clear() {
  while (m_head != nullptr) {
    FreeNode(std::exchange(m_head, m_head->next));
  }
}

void RectRegion::Offset(std::int32_t dx, std::int32_t dy) {
  if (dx == 0 && dy == 0) {
    return;
  }
  for (RegionNode* n = m_head; n != nullptr; n = n->next) {
    n->left = Saturate(std::int64_t{n->left} + dx);
    n->right = Saturate(std::int64_t{n->right} + dx);
    n->top = Saturate(std::int64_t{n->top} + dy);
    n->bottom = Saturate(std::int64_t{n->bottom} + dy);
  }
}

bool RectRegion::GetBounds(EdgeRect& out) const {
  out = {};
  if (m_head == nullptr) {
    return false;
  }
  out = {m_head->left, m_head->top, m_head->right, m_head->bottom};
  for (const RegionNode* n = m_head->next; n != nullptr; n = n->next) {
    out.left = std::min(out.left, n->left);
    out.top = std::min(out.top, n->top);
    out.right = std::max(out.right, n->right);
    out.bottom = std::max(out.bottom, n->bottom);
  }
  return true;
}

std::uint32_t RectRegion::GetRectCount() const {
  std::uint32_t count = 0;
  for (const RegionNode* n = m_head; n != nullptr; n = n->next) {
    ++count;
  }
  return count;
}

void RectRegion::Enumerate(IArray<RectT<LONG>>& out) const {
  out.RemoveAll();
  for (const RegionNode* n = m_head; n != nullptr; n = n->next) {
    out.AddItem({n->left, n->top, Saturate(std::int64_t{n->right} - n->left),
                 Saturate(std::int64_t{n->bottom} - n->top)});
  }
}

bool RectRegion::IntersectsRect(const EdgeRect& r) const {
  for (const RegionNode* n = m_head; n != nullptr; n = n->next) {
    if (Overlaps(*n, r)) {
      return true;
    }
  }
  return false;
}

bool RectRegion::IntersectsRectD(const RectT<double>& r, double dx, double dy) const {
  const double x = r.x + dx;
  const double y = r.y + dy;
  const double left = std::max(x, 0.0);
  const double top = std::max(y, 0.0);
  const double right = std::min(x + r.width, 2147483647.0);
  const double bottom = std::min(y + r.height, 2147483647.0);
  // Written so that NaN anywhere gives false.
  if (!(right - left > DBL_EPSILON) || !(bottom - top > DBL_EPSILON)) {
    return false;
  }
  return IntersectsRect({RoundToLong(left), RoundToLong(top), RoundToLong(right), RoundToLong(bottom)});
}

void RectRegion::Coalesce() {
  if (m_head == nullptr || m_head->next == nullptr) {
    return;
  }
  // Rectangles of no area (none while the invariant holds) would stall the
  // band cut.
  for (RegionNode** link = &m_head; *link != nullptr;) {
    RegionNode* n = *link;
    if (n->left < n->right && n->top < n->bottom) {
      link = &n->next;
    } else {
      *link = n->next;
      FreeNode(n);
    }
  }
  // Sorted by top, ties kept in list order.
  m_head = SortList(m_head, [](const RegionNode& a, const RegionNode& b) { return a.top < b.top; });

  // Bands: each group of nodes with one top is cut at the nearest of its
  // bottoms and the next group's top; the cut-off lower parts join the
  // group at that line. Afterwards nodes sharing a top share a bottom and
  // bands do not overlap vertically.
  for (RegionNode* group = m_head; group != nullptr;) {
    const std::int32_t top = group->top;
    std::int32_t cut = INT32_MAX;
    RegionNode* last = group;
    for (RegionNode* n = group; n != nullptr && n->top == top; n = n->next) {
      cut = std::min(cut, n->bottom);
      last = n;
    }
    RegionNode* const nextGroup = last->next;
    if (nextGroup != nullptr) {
      cut = std::min(cut, nextGroup->top);
    }
    RegionNode* insertAfter = last;
    // The pieces go behind last: the walk ends at last, not at a null next.
    for (RegionNode* n = group;; n = n->next) {
      if (n->bottom > cut) {
        RegionNode* piece = AllocateNode();
        *piece = RegionNode{n->left, cut, n->right, n->bottom, nullptr};
        n->bottom = cut;
        while (insertAfter->next != nullptr && insertAfter->next->top <= cut) {
          insertAfter = insertAfter->next;
        }
        piece->next = insertAfter->next;
        insertAfter->next = piece;
        insertAfter = piece;
      }
      if (n == last) {
        break;
      }
    }
    group = last->next;
  }

  // Side by side: within a band, by left, rectangles that touch (or overlap)
  // become one.
  m_head = SortList(m_head, [](const RegionNode& a, const RegionNode& b) {
    return a.top < b.top || (a.top == b.top && a.left < b.left);
  });
  for (RegionNode* n = m_head; n != nullptr;) {
    RegionNode* next = n->next;
    if (next != nullptr && next->top == n->top && next->left <= n->right) {
      n->right = std::max(n->right, next->right);
      n->next = next->next;
      FreeNode(next);
    } else {
      n = next;
    }
  }

  // Band over band: a rectangle whose top is the bottom of a rectangle of the
  // band above with the same left and right absorbs it. A band is here a run
  // of one bottom, since absorbed rectangles keep their band's bottom.
  RegionNode** upper = &m_head;
  while (*upper != nullptr) {
    const std::int32_t upperBottom = (*upper)->bottom;
    RegionNode* lower = *upper;
    while (lower != nullptr && lower->bottom == upperBottom) {
      lower = lower->next;
    }
    if (lower == nullptr) {
      break;
    }
    if (lower->top == upperBottom) {
      const std::int32_t lowerBottom = lower->bottom;
      RegionNode** u = upper;
      RegionNode* l = lower;
      while (*u != nullptr && (*u)->bottom == upperBottom && l != nullptr && l->bottom == lowerBottom) {
        RegionNode* above = *u;
        if (above->left == l->left && above->right == l->right && l->top == upperBottom) {
          l->top = above->top;
          *u = above->next;
          FreeNode(above);
          l = l->next;
        } else if (above->left < l->left || (above->left == l->left && above->right < l->right)) {
          u = &above->next;
        } else {
          l = l->next;
        }
      }
    }
    // The next upper band starts at the first node of the lower one.
    while (*upper != nullptr && (*upper)->bottom == upperBottom) {
      upper = &(*upper)->next;
    }
  }

  m_head = SortList(m_head, [](const RegionNode& a, const RegionNode& b) { return a.top < b.top; });
}

}  // namespace PX
