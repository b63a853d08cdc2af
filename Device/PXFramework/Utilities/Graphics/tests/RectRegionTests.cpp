/*
 * Checks RectRegion in three ways: small cases with the exact node list written out, a randomised
 * comparison against a grid of booleans, and the state of the node pool. The small cases read the
 * list through Nodes and Text, so they depend on node order as well as on area. The random test
 * applies each operation to the region and to the grid and compares the two after each step. The
 * pool tests act on the process-wide pool, so they need the nodes of other regions to be given
 * back, and they leave the pool at its default size.
 */
#include "Utilities/Graphics/RectRegion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Utilities/Storage/ArrayBuffer.h"

namespace PX {
namespace {

// Copies the list in its own order, front node first; callers rely on that order.
std::vector<EdgeRect> Nodes(const RectRegion& region) {
  std::vector<EdgeRect> nodes;
  for (const RegionNode* n = region.GetFirstNode(); n != nullptr; n = n->next) {
    nodes.push_back({n->left, n->top, n->right, n->bottom});
  }
  return nodes;
}

// Turns the nodes into one string, so that a mismatch prints both lists in readable form and an
// empty list is simply "".
std::string Text(const std::vector<EdgeRect>& nodes) {
  std::string text;
  for (const EdgeRect& r : nodes) {
    text += "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
            std::to_string(r.bottom) + ")";
  }
  return text;
}

// Adds up the node areas, so pixels covered twice count twice; it equals the covered area only for
// a list without overlaps. The multiplication is done in 64 bits, but each side must fit 32 bits.
std::int64_t Area(const RectRegion& region) {
  std::int64_t area = 0;
  for (const EdgeRect& r : Nodes(region)) {
    area += std::int64_t{r.right - r.left} * (r.bottom - r.top);
  }
  return area;
}

// The older rectangle gives up the shared 5 x 5 pixels and is cut into the part above and the part
// to the left: 100 + 100 - 25 = 175.
TEST(RectRegion, AddRectPutsTheNewRectangleFirstAndKeepsTheRestDisjoint) {
  RectRegion region;
  region.AddRect({0, 0, 10, 10});
  region.AddRect({5, 5, 15, 15});
  EXPECT_EQ(Text(Nodes(region)), "(5,5,15,15)(0,5,5,10)(0,0,10,5)");
  EXPECT_EQ(Area(region), 175);

  // Neither of these two covers a pixel, so the count stays at 3.
  region.AddRect({3, 3, 3, 20});  // no width
  region.AddRect({3, 20, 8, 3});  // inverted
  EXPECT_EQ(region.GetRectCount(), 3u);
}

// The pieces are made above, below, left, right, each put at the front.
TEST(RectRegion, SubtractingTheMiddleLeavesFourPiecesInReverseOrderOfMaking) {
  RectRegion region;
  region.AddRect({0, 0, 10, 10});
  region.SubtractRect({2, 2, 8, 8});
  EXPECT_EQ(Text(Nodes(region)), "(8,2,10,8)(0,2,2,8)(0,8,10,10)(0,0,10,2)");

  RectRegion collected;
  // Row 0 overlaps only (0,0,10,2). Its overlapped 10 pixels move to the collector and leave the
  // region, which had 100 - 36 = 64.
  region.SubtractRect({0, 0, 10, 1}, &collected);  // only the top piece overlaps
  EXPECT_EQ(Text(Nodes(collected)), "(0,0,10,1)");
  EXPECT_EQ(Area(region), 64 - 10);
}

// The cases give their rectangles in an order that AddRect reverses, and the expected texts hold
// the sorted result. In the L, the rows 0 to 5 merge into (0,0,10,5), and the rest of the tall
// rectangle cannot join that band because its width differs.
TEST(RectRegion, CoalesceJoinsNeighboursSideBySideAndBandOverBand) {
  struct Case {
    std::vector<EdgeRect> added;
    std::string expected;
  };
  const Case cases[] = {
      {{{0, 0, 5, 10}, {5, 0, 10, 10}}, "(0,0,10,10)"},
      {{{0, 0, 10, 5}, {0, 5, 10, 10}}, "(0,0,10,10)"},
      // An L: the tall rectangle is cut at the short one's bottom.
      {{{0, 0, 5, 10}, {5, 0, 10, 5}}, "(0,0,10,5)(0,5,5,10)"},
      // Three bands that become one column.
      {{{0, 4, 3, 6}, {0, 0, 3, 4}, {0, 6, 3, 9}}, "(0,0,3,9)"},
      // Apart: untouched but sorted by top.
      {{{0, 5, 2, 7}, {4, 0, 6, 2}}, "(4,0,6,2)(0,5,2,7)"},
  };
  for (const Case& c : cases) {
    RectRegion region;
    for (const EdgeRect& r : c.added) {
      region.AddRect(r);
    }
    region.Coalesce();
    EXPECT_EQ(Text(Nodes(region)), c.expected) << c.expected;
  }
}

TEST(RectRegion, BoundsCountAndEnumerationFollowTheList) {
  RectRegion region;
  // Starts with other values to show that GetBounds clears its output for an empty region too.
  EdgeRect bounds{1, 2, 3, 4};
  EXPECT_FALSE(region.GetBounds(bounds));
  EXPECT_EQ(bounds, EdgeRect{});

  region.AddRect({-5, 2, 0, 4});
  region.AddRect({10, -3, 12, 1});
  EXPECT_TRUE(region.GetBounds(bounds));
  EXPECT_EQ(bounds, (EdgeRect{-5, -3, 12, 4}));

  ArrayBuffer<RectT<LONG>> rects;
  // A leftover item that Enumerate has to remove before it appends; otherwise the count would be
  // 3.
  rects.AddItem({9, 9, 9, 9});
  region.Enumerate(rects);
  ASSERT_EQ(rects.GetCount(), 2u);
  // The edges (10,-3,12,1) come out as position and size: width 2, height 4. The rectangle added
  // last is listed first.
  EXPECT_EQ(rects.GetAt(0), (RectT<LONG>{10, -3, 2, 4}));
  EXPECT_EQ(rects.GetAt(1), (RectT<LONG>{-5, 2, 5, 2}));

  region.Offset(3, -1);
  EXPECT_EQ(Text(Nodes(region)), "(13,-4,15,0)(-2,1,3,3)");
  // Edges stop at the 32-bit range instead of wrapping.
  region.Offset(INT32_MAX, 0);
  // Adding INT32_MAX to 15 stops at the limit, while -2 + INT32_MAX still fits and is exact.
  EXPECT_EQ(Nodes(region)[0].right, INT32_MAX);
  EXPECT_EQ(Nodes(region)[1].left, INT32_MAX - 2);
}

TEST(RectRegion, AddRectDRoundsToWholePixelsAndRefusesNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double x, y, width, height;
    std::string expected;
  };
  // The size is rounded by itself and added to the rounded position. In the last row left is first
  // limited to -2147483648 and the width is added to that; the sum of the unlimited values would
  // be 0 and so would the right edge.
  const Case cases[] = {
      {0.4, 0.5, 9.6, 2.4, "(0,1,10,3)"},      // trunc(v + 0.5)
      {-2.6, -0.2, 2.0, 1.0, "(-2,0,0,1)"},    // toward zero: -2.1 -> -2
      {1.0, 1.0, 0.4, 5.0, ""},                // no width after rounding
      {nan, 0.0, 10.0, 10.0, ""},
      {0.0, 0.0, nan, 10.0, ""},
      {0.0, 0.0, 1e300, 5.0, "(0,0,2147483647,5)"},
      {-1e300, 0.0, 1e300, 5.0, "(-2147483648,0,2147483647,5)"},
  };
  for (const Case& c : cases) {
    RectRegion region;
    region.AddRectD(c.x, c.y, c.width, c.height);
    EXPECT_EQ(Text(Nodes(region)), c.expected) << c.x << " " << c.y << " " << c.width << " " << c.height;
  }
}

TEST(RectRegion, OverlapTestsIgnoreTouchingAndEmptyRectangles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  RectRegion region;
  region.AddRect({10, 10, 20, 20});
  // The two share just the pixel (19, 19), because right and bottom are exclusive.
  EXPECT_TRUE(region.IntersectsRect({19, 19, 30, 30}));
  EXPECT_TRUE(region.IntersectsRect({0, 0, 100, 100}));
  EXPECT_TRUE(region.IntersectsRect({12, 12, 13, 13}));
  EXPECT_FALSE(region.IntersectsRect({20, 10, 30, 20}));  // touching on the right
  EXPECT_FALSE(region.IntersectsRect({10, 0, 20, 10}));   // touching above

  struct Case {
    RectT<double> r;
    double dx, dy;
    bool expected;
  };
  // The move comes before the cut at 0. Moved by 20, the rectangle from -30 to -5 spans -10 to 15,
  // is cut to 0 to 15 and reaches the region at 10; unmoved, nothing of it is left after the cut.
  const Case cases[] = {
      {{5, 5, 10, 10}, 0, 0, true},
      {{0, 0, 10, 10}, 5, 5, true},
      {{-30, 12, 25, 2}, 0, 0, false},  // entirely at negative x
      {{-30, 12, 25, 2}, 20, 0, true},
      {{15, 15, 1e-300, 1}, 0, 0, false},
      {{15, 15, 1, 1}, nan, 0, false},
      {{nan, 15, 1, 1}, 0, 0, false},
      {{15, 15, 1e300, 1e300}, 0, 0, true},
      {{19.6, 15, 5, 1}, 0, 0, false},  // rounds to 20: touching
      {{19.4, 15, 5, 1}, 0, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(region.IntersectsRectD(c.r, c.dx, c.dy), c.expected)
        << c.r.x << " " << c.r.y << " " << c.r.width << " " << c.r.height << " by " << c.dx << " " << c.dy;
  }
}

// The argument is the region being changed, so each operation has to cope with its own list
// changing under it. The area is 16 + 16 - 4 = 28.
TEST(RectRegion, OperationsWithItselfKeepTheArea) {
  RectRegion region;
  region.AddRect({0, 0, 4, 4});
  region.AddRect({2, 2, 6, 6});
  region.Intersect(region);
  EXPECT_EQ(Area(region), 28);
  region.Append(region);  // every rectangle twice, once
  EXPECT_EQ(region.GetRectCount(), 6u);
  // Three rectangles listed twice still cover 28 pixels; Area gives that number only once the
  // duplicates are gone.
  region.Coalesce();
  EXPECT_EQ(Area(region), 28);
  RectRegion collected;
  // Removes the very rectangles it walks over; the collector has to receive all of them, each
  // pixel once.
  region.SubtractRegion(region, &collected);
  EXPECT_TRUE(region.IsEmpty());
  EXPECT_EQ(Area(collected), 28);

  RectRegion moved(std::move(collected));
  EXPECT_EQ(Area(moved), 28);
  // Moving hands over the nodes, and the source must be empty so that two regions never free the
  // same nodes.
  EXPECT_TRUE(collected.IsEmpty());
}

// --- The algebra against a grid of booleans -------------------------------

constexpr int kGrid = 96;  // cells; coordinates -16..80 are in the grid
// Added to both coordinates to turn them into cell indices, so that negative positions have a
// cell.
constexpr int kOrigin = 16;

// The model of a region: one byte per pixel, 1 when covered. Setting a cell twice changes nothing,
// just as adding an area twice does not.
struct Grid {
  std::vector<std::uint8_t> cells = std::vector<std::uint8_t>(kGrid * kGrid, 0);

  // Row by row: (-16, -16) is cell 0 and (79, 79) the last one, 9215. There is no range check, and
  // x = 80 would land in the next row, so callers must keep within the grid.
  std::uint8_t& At(int x, int y) { return cells[(y + kOrigin) * kGrid + (x + kOrigin)]; }
  void Set(const EdgeRect& r, bool on) {
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        At(x, y) = on;
      }
    }
  }
};

// The cells a region covers; fails on overlapping or empty nodes.
Grid Cover(const RectRegion& region, bool mayOverlap = false) {
  Grid grid;
  for (const EdgeRect& r : Nodes(region)) {
    EXPECT_TRUE(r.left < r.right && r.top < r.bottom) << "empty node " << Text({r});
    for (int y = r.top; y < r.bottom; ++y) {
      for (int x = r.left; x < r.right; ++x) {
        // Checked before the cell is set; a cell already at 1 belongs to an earlier node. After
        // Append this is allowed and only the union matters.
        if (!mayOverlap) {
          EXPECT_EQ(grid.At(x, y), 0) << "nodes overlap at " << x << "," << y;
        }
        grid.At(x, y) = 1;
      }
    }
  }
  return grid;
}

// Left and top lie in -8 to 63 and sizes start at 1, so the cap at 72 can never leave an empty
// rectangle. It also keeps the rectangles in the grid after the later move by (3, -2). Position
// draws are separate statements, and the braces evaluate the two size draws from left to right, so
// a seed gives the same rectangles on each run.
EdgeRect RandomRect(std::mt19937& random, int span) {
  std::uniform_int_distribution<int> at(-8, 64 - 1);
  std::uniform_int_distribution<int> size(1, span);
  const int left = at(random);
  const int top = at(random);
  return {left, top, std::min(left + size(random), 72), std::min(top + size(random), 72)};
}

// Adds count random rectangles to a region and its model.
void AddRandom(RectRegion& region, Grid& model, std::mt19937& random, int count, int span) {
  for (int i = 0; i < count; ++i) {
    const EdgeRect r = RandomRect(random, span);
    region.AddRect(r);
    model.Set(r, true);
  }
}

// Only the order of the tops is checked: equal tops are fine, since several rectangles may share a
// band.
void ExpectBandsSortedByTop(const RectRegion& region) {
  std::int32_t top = INT32_MIN;
  for (const EdgeRect& r : Nodes(region)) {
    EXPECT_LE(top, r.top) << "not sorted by top";
    top = r.top;
  }
}

class RegionAlgebra : public ::testing::TestWithParam<int> {};

// count rectangles added, then subtracted, then intersected with a region of
// count more, then offset, coalesced, doubled by Append and coalesced again;
// the area is checked against the grid after every step.
TEST_P(RegionAlgebra, MatchesTheGridModel) {
  const int count = GetParam();
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(count) + " rectangles");
    // A different start for each seed and count, such as 7919 + 50 = 7969, yet the same on each
    // run, so a reported failure can be repeated.
    std::mt19937 random(seed * 7919u + static_cast<std::uint32_t>(count));
    // The run with 500 rectangles uses sides of at most 12 instead of 24, which leaves more gaps
    // for the operations to work on.
    const int span = count > 100 ? 12 : 24;
    RectRegion region;
    Grid model;
    AddRandom(region, model, random, count, span);
    // Compares the covered cells and not the node lists, since the way an area is split is not
    // fixed. ASSERT ends the test at the first wrong step, because the later ones build on it.
    ASSERT_EQ(Cover(region).cells, model.cells) << "after adding";

    for (int i = 0; i < count / 2; ++i) {
      const EdgeRect r = RandomRect(random, span);
      region.SubtractRect(r);
      model.Set(r, false);
    }
    ASSERT_EQ(Cover(region).cells, model.cells) << "after subtracting";

    RectRegion other;
    Grid otherModel;
    AddRandom(other, otherModel, random, count, span);
    region.Intersect(other);
    for (std::size_t i = 0; i < model.cells.size(); ++i) {
      // An intersection keeps a cell only when both models have it.
      model.cells[i] = model.cells[i] && otherModel.cells[i];
    }
    ASSERT_EQ(Cover(region).cells, model.cells) << "after intersecting";
    ASSERT_EQ(Cover(other).cells, otherModel.cells) << "the other region changed";

    region.Offset(3, -2);
    // A second grid is needed: moving cells within the same one would read cells already
    // overwritten. Set cells lie in -8 to 71, so the moved ones stay inside.
    Grid moved;
    for (int y = -kOrigin; y < kGrid - kOrigin; ++y) {
      for (int x = -kOrigin; x < kGrid - kOrigin; ++x) {
        if (model.At(x, y)) {
          moved.At(x + 3, y - 2) = 1;
        }
      }
    }
    model = moved;
    ASSERT_EQ(Cover(region).cells, model.cells) << "after offsetting";

    region.Coalesce();
    ASSERT_EQ(Cover(region).cells, model.cells) << "after coalescing";
    ExpectBandsSortedByTop(region);

    RectRegion copy;
    copy.Append(region);
    // With a rectangle cut out, the copy is split differently but covers nothing the region does
    // not. Appending it therefore creates overlaps while the model stays the same.
    copy.SubtractRect(RandomRect(random, span));
    region.Append(copy);  // overlaps now
    ASSERT_EQ(Cover(region, true).cells, model.cells) << "after appending";
    // Here Coalesce starts from overlapping nodes, and the strict Cover below requires that none
    // are left.
    region.Coalesce();
    ASSERT_EQ(Cover(region).cells, model.cells) << "after coalescing the overlapping list";
    ExpectBandsSortedByTop(region);
  }
}

INSTANTIATE_TEST_SUITE_P(RectRegion, RegionAlgebra, ::testing::Values(50, 500),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ, which "50Rectangles" and "500Rectangles" do.
                           return std::to_string(info.param) + "Rectangles";
                         });

// --- The node pool -----------------------------------------------------------

TEST(RegionNodePool, ExhaustedPoolLendsFromTheHeapUntilASlotComesBack) {
  RegionNode* first = RectRegion::AllocateNode();  // makes the pool
  RegionNodePoolStats stats = RectRegion::GetNodePoolStats();
  // Holds only while the pool has its default size, which is why the other pool test puts that
  // size back.
  ASSERT_EQ(stats.capacity, RectRegion::kDefaultPoolSlots);
  EXPECT_GE(stats.highWater, 1);

  std::vector<RegionNode*> pooled{first};
  // Takes slots until none is free, so that the next allocation has to come from the heap. All of
  // them are kept for the release at the end.
  while (RectRegion::GetNodePoolStats().freeCount > 0) {
    pooled.push_back(RectRegion::AllocateNode());
  }
  const std::int32_t inUse = RectRegion::GetNodePoolStats().inUse;
  RegionNode* heap = RectRegion::AllocateNode();
  heap->left = 7;  // a whole node of its own
  EXPECT_EQ(RectRegion::GetNodePoolStats().inUse, inUse + 1);
  // The high-water mark covers the whole process, so this equality needs that no earlier test had
  // more nodes in use at once.
  EXPECT_EQ(RectRegion::GetNodePoolStats().highWater, inUse + 1);
  RectRegion::FreeNode(heap);
  EXPECT_EQ(RectRegion::GetNodePoolStats().freeCount, 0u) << "a heap node went into the ring";

  RegionNode* again = RectRegion::AllocateNode();  // still the heap
  EXPECT_EQ(RectRegion::GetNodePoolStats().freeCount, 0u);
  RectRegion::FreeNode(again);

  RegionNode* slot = pooled[100];
  // Dirties the slot, so that the zero read after its reuse proves that it was cleared.
  slot->left = 99;
  RectRegion::FreeNode(slot);
  EXPECT_EQ(RectRegion::GetNodePoolStats().freeCount, 1u);
  RegionNode* reused = RectRegion::AllocateNode();
  // With a single free slot the pool has no other node to give, and it must prefer that slot to
  // the heap.
  EXPECT_EQ(reused, slot);
  EXPECT_EQ(reused->left, 0) << "nodes are handed out zeroed";
  // Puts the node back in the list so that the loop below frees each slot exactly once.
  pooled[100] = reused;

  EXPECT_FALSE(RectRegion::InitNodePool(16)) << "a pool with slots out was made anew";
  for (RegionNode* node : pooled) {
    RectRegion::FreeNode(node);
  }
  stats = RectRegion::GetNodePoolStats();
  EXPECT_EQ(stats.freeCount, stats.capacity);
  EXPECT_EQ(stats.inUse, 0);
  // Giving nodes back lowers inUse but not the high-water mark.
  EXPECT_EQ(stats.highWater, inUse + 1);
}

// Needs all earlier nodes to be back, because InitNodePool refuses otherwise; the ASSERT stops the
// test in that case.
TEST(RegionNodePool, APoolOfNoSlotsServesEverythingFromTheHeap) {
  ASSERT_TRUE(RectRegion::InitNodePool(0));
  {
    // The inner block destroys the region, which frees its heap nodes. The count of 0 and the new
    // pool after the block depend on that.
    RectRegion region;
    for (int i = 0; i < 20; ++i) {
      // One pixel wide with a gap of one, so nothing overlaps and 20 rectangles make exactly 20
      // nodes.
      region.AddRect({i * 2, 0, i * 2 + 1, 1});
    }
    EXPECT_EQ(RectRegion::GetNodePoolStats().inUse, 20);
    EXPECT_EQ(RectRegion::GetNodePoolStats().capacity, 0u);
  }
  EXPECT_EQ(RectRegion::GetNodePoolStats().inUse, 0);
  // Restores the default pool for the tests that run after this one in the same process.
  ASSERT_TRUE(RectRegion::InitNodePool(RectRegion::kDefaultPoolSlots));
}

}  // namespace
}  // namespace PX
