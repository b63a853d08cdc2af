/*
 * Pins down the arithmetic of points and rectangles at its edges: ties in rounding, values beyond
 * 32 bits, infinities and NaN. Most tests run a table of inputs through one operation and compare
 * exactly, without a tolerance, so a change in the last bit is noticed. They move from converting
 * single values, through snapping and normalizing, to intersections and unions, where the returned
 * flag and the written rectangle are checked separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"

namespace PX {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Converting a double outside the integer's range is undefined in C++, so such values must be
// clamped before the cast; NaN, which has no nearest end, gives INT32_MIN. The pair 2.5 to 3 and
// -2.5 to -3 rules out rounding to even as well as adding 0.5 and taking the floor, which would
// give -2.
TEST(Geometry, RoundsHalfAwayFromZeroAndSaturatesAtThe32BitRange) {
  struct Case {
    double v;
    LONG expected;
  };
  const Case cases[] = {
      {0.5, 1},
      {-0.5, -1},
      {2.5, 3},
      {-2.5, -3},
      {0.49, 0},
      {-0.49, 0},
      {1.4999, 1},
      {0.0, 0},
      {kNaN, INT32_MIN},
      {3e9, INT32_MAX},
      {-3e9, INT32_MIN},
      {kInf, INT32_MAX},
      {-kInf, INT32_MIN},
      {2147483647.0, INT32_MAX},
      {2147483646.5, INT32_MAX},
      {2147483647.4, INT32_MAX},
      {-2147483648.0, INT32_MIN},
      {-2147483647.5, INT32_MIN},
      {-2147483648.4, INT32_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundToLong(c.v), c.expected) << c.v;
  }
  EXPECT_EQ((PointT<double>{0.5, -0.5}.Round()), (PointT<LONG>{1, -1}));
  // Each axis saturates on its own, so a NaN in x does not disturb y.
  EXPECT_EQ((PointT<double>{kNaN, 3e9}.Round()), (PointT<LONG>{INT32_MIN, INT32_MAX}));
}

TEST(Geometry, RectangleRoundsEachValueByItself) {
  EXPECT_EQ((RectT<double>{0.4, 0.4, 0.4, 0.4}.Round()), (RectT<LONG>{0, 0, 0, 0}));
  // The right edge 1.0 would round to 1; the width is not recomputed from it.
  EXPECT_EQ((RectT<double>{0.5, 0, 0.5, 0}.Round()), (RectT<LONG>{1, 0, 1, 0}));
  EXPECT_EQ((RectT<double>{-2.5, 2.5, 3e9, kNaN}.Round()), (RectT<LONG>{-3, 3, INT32_MAX, INT32_MIN}));
}

TEST(Geometry, WidensAndNarrowsWithTheirClamps) {
  EXPECT_EQ((PointT<LONG>{INT32_MIN, INT32_MAX}.ToDouble()), (PointT<double>{-2147483648.0, 2147483647.0}));
  EXPECT_EQ((RectT<LONG>{1, -2, 3, -4}.ToDouble()), (RectT<double>{1, -2, 3, -4}));
  EXPECT_EQ((RectT<LONG>{1, -2, INT32_MAX, 0}.ToFloat()), (RectT<float>{1.0f, -2.0f, 2147483648.0f, 0.0f}));
  EXPECT_EQ(WidenLong(INT32_MAX), 2147483647.0);

  // Narrowing a double point clamps to 8388608 either way, which is 2 to the power 23, so 1e7 does
  // not pass through although a float could hold it. From that size on, floats have no fractional
  // part.
  EXPECT_EQ((PointT<double>{1e7, -1e7}.ToFloat()), (PointT<float>{8388608.0f, -8388608.0f}));
  EXPECT_EQ((PointT<double>{1.5, -2.25}.ToFloat()), (PointT<float>{1.5f, -2.25f}));
  EXPECT_EQ((PointT<double>{kInf, -kInf}.ToFloat()), (PointT<float>{8388608.0f, -8388608.0f}));
}

TEST(Geometry, RoundInPlaceKeepsDoublesAndTheSign) {
  PointT<double> p{2.5, -2.5};
  p.RoundInPlace();
  EXPECT_EQ(p, (PointT<double>{3.0, -3.0}));
  PointT<double> q{-0.2, 1e300};
  // The value 1e300 must come back unchanged, which going through a 32-bit integer would not
  // allow.
  q.RoundInPlace();
  EXPECT_EQ(q.x, 0.0);
  // Rounding -0.2 gives negative zero. It compares equal to 0.0, so only the sign bit can tell
  // them apart.
  EXPECT_TRUE(std::signbit(q.x));
  EXPECT_EQ(q.y, 1e300);
  EXPECT_EQ(q.Axis(1), 1e300);
  // Axis returns a reference, 0 for x and 1 for y, so assigning to it changes the point.
  q.Axis(0) = 4.0;
  EXPECT_EQ(q.x, 4.0);
}

// Snapping takes the floor, so -0.1 becomes -1, except that a value a hair below a whole number
// goes up to it. The first case is the closest double below 3 and must give 3, or tiny arithmetic
// errors would cost a pixel.
TEST(Geometry, SnapsToThePixelGridWithATolerance) {
  struct Case {
    double v;
    double expected;
  };
  const Case cases[] = {
      {2.9999999999999996, 3.0}, {2.5, 2.0},  {-2.5, -3.0}, {-2.0, -2.0}, {0.0, 0.0},
      {3.0, 3.0},                {10.7, 10.0}, {7.7, 7.0},  {-0.1, -1.0},
      {kInf, kInf},              {-kInf, -kInf},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SnapToPixel(c.v), c.expected) << c.v;
  }
  // NaN is unequal even to itself, so it cannot be a row in the table.
  EXPECT_TRUE(std::isnan(SnapToPixel(kNaN)));
}

// A negative extent is turned around before snapping. In the first case x moves to 10.7 - 3.4 =
// 7.3 and snaps to 7, and the width 3.4 snaps to 3. Snapping -3.4 first would give -4 and a width
// of 4.
TEST(Geometry, NormalizeMakesExtentsPositiveOnWholePixels) {
  struct Case {
    RectT<double> in;
    RectT<double> out;
  };
  const Case cases[] = {
      {{10.7, 5.2, -3.4, 2.5}, {7, 5, 3, 2}},
      {{0, 0, 10, 10}, {0, 0, 10, 10}},
      {{1.5, 1.5, 1.0, 1.0}, {1, 1, 1, 1}},
      {{-1.5, -1.5, 1.0, -1.0}, {-2, -3, 1, 1}},
      {{0, 0, 2.9999999999999996, 1}, {0, 0, 3, 1}},
  };
  for (const Case& c : cases) {
    RectT<double> r = c.in;
    r.Normalize();
    EXPECT_EQ(r, c.out) << c.in.x << "," << c.in.y << "," << c.in.width << "," << c.in.height;
  }
  RectT<double> infinite{kNaN, 0, kInf, 1};  // no undefined conversion
  infinite.Normalize();
  EXPECT_TRUE(std::isnan(infinite.x));
}

// The result spans from the larger left edge to the smaller right edge, so disjoint rectangles
// give a negative size: edges 20 and 10 give -10. Right edges need more than 32 bits, and in the
// last case the width falls below the range and is held at INT32_MIN.
TEST(Geometry, LongIntersectionIsWrittenAlwaysAndTrueFromOnePixel) {
  struct Case {
    RectT<LONG> a;
    RectT<LONG> b;
    RectT<LONG> out;
    bool result;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {10, 0, 5, 5}, {10, 0, 0, 5}, false},  // shared edge only
      {{0, 0, 10, 10}, {9, 9, 5, 5}, {9, 9, 1, 1}, true},     // one pixel
      {{0, 0, 10, 10}, {2, 3, 4, 5}, {2, 3, 4, 5}, true},
      {{0, 0, 10, 10}, {20, 20, 5, 5}, {20, 20, -10, -10}, false},
      // Edges beyond the 32-bit range.
      {{INT32_MAX - 5, 0, INT32_MAX, 10}, {INT32_MAX - 2, 0, 100, 10}, {INT32_MAX - 2, 0, 100, 10}, true},
      {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, {0, 0, 10, 10}, {0, 0, -1, -1}, false},
      {{INT32_MAX, 0, INT32_MAX, 1}, {INT32_MIN, 0, INT32_MIN, 1}, {INT32_MAX, 0, INT32_MIN, 1}, false},
  };
  for (const Case& c : cases) {
    // Filled with values no case expects, so a false result that left the output unwritten would
    // be caught.
    RectT<LONG> out{99, 99, 99, 99};
    EXPECT_EQ(RectT<LONG>::Intersect(out, c.a, c.b), c.result);
    EXPECT_EQ(out, c.out) << out.x << "," << out.y << "," << out.width << "," << out.height;
  }
}

// An overlap has to be wider and higher than about 2.2e-16: 1e-17 counts as empty and 1e-15 does
// not. Either dimension alone is enough to fail.
TEST(Geometry, DoubleIntersectionNeedsMoreThanTwoToTheMinus52) {
  struct Case {
    RectT<double> a;
    RectT<double> b;
    bool result;
  };
  const Case cases[] = {
      {{0, 0, 1e-17, 1}, {0, 0, 1, 1}, false},
      {{0, 0, 1, 1}, {0, 0, 1, 1e-17}, false},
      {{0, 0, 1e-15, 1}, {0, 0, 1, 1}, true},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, false},
      {{0.5, 0.5, 2, 2}, {1, 1, 2, 2}, true},
  };
  for (const Case& c : cases) {
    RectT<double> out;
    EXPECT_EQ(RectT<double>::Intersect(out, c.a, c.b), c.result) << c.a.width << " x " << c.b.height;
  }
  RectT<double> out;
  RectT<double>::Intersect(out, {0.5, 0.5, 2, 2}, {1, 1, 2, 2});
  // The left edge is max(0.5, 1) = 1 and the right edge min(2.5, 3) = 2.5, hence 1.5. Unlike
  // Normalize, nothing is snapped to whole pixels.
  EXPECT_EQ(out, (RectT<double>{1, 1, 1.5, 1.5}));
}

TEST(Geometry, FloatUnionIsTheBoundingBox) {
  RectT<float> out;
  EXPECT_TRUE(RectT<float>::Union(out, {0, 0, 1, 1}, {2, 3, 1, 1}));
  EXPECT_EQ(out, (RectT<float>{0, 0, 3, 4}));
  // A union only 1e-8 wide counts as empty, although its height is 1.
  EXPECT_FALSE(RectT<float>::Union(out, {0, 0, 0, 1}, {0, 0, 1e-8f, 1}));
}

}  // namespace
}  // namespace PX
