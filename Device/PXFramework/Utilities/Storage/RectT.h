// Rectangles {x, y, width, height} covering [x, x + width) x [y, y + height),
// with T = double, float or LONG. Width and height may be negative until
// Normalize; a rectangle without positive extents is empty.
//
//   RectT<double> layout{10.7, 5.2, -3.4, 2.5};
//   layout.Normalize();                     // {7, 5, 3, 2}: whole pixels
//   RectT<LONG> pixels = layout.Round();
//   RectT<LONG> visible;
//   if (RectT<LONG>::Intersect(visible, pixels, clip)) { ... }
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "Utilities/Storage/PointT.h"

namespace PX {

// The floor of v, except that a value less than |v| * 2^-52 below a whole
// number counts as that number (2.9999999999999996 -> 3, -2.5 -> -3).
// Infinities and NaN are left as they are.
inline double SnapToPixel(double v) {
  if (!std::isfinite(v)) {
    return v;
  }
  return v >= 0 ? std::trunc(v + v * DBL_EPSILON) : std::trunc(v - (v * DBL_EPSILON + 1));
}

template <class T>
struct RectT {
  T x{};
  T y{};
  T width{};
  T height{};

  constexpr RectT() = default;
  constexpr RectT(T px, T py, T w, T h) : x(px), y(py), width(w), height(h) {}

  bool operator==(const RectT&) const = default;

  bool IsEmpty() const { return !(width > 0) || !(height > 0); }

  // Each of the four values rounded by itself (the width is not recomputed
  // from rounded edges).
  RectT<LONG> Round() const
    requires std::is_same_v<T, double>
  {
    return {RoundToLong(x), RoundToLong(y), RoundToLong(width), RoundToLong(height)};
  }

  RectT<double> ToDouble() const
    requires std::is_same_v<T, LONG>
  {
    return {WidenLong(x), WidenLong(y), WidenLong(width), WidenLong(height)};
  }

  RectT<float> ToFloat() const
    requires std::is_same_v<T, LONG>
  {
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
            static_cast<float>(height)};
  }

  // Makes the extents non-negative and snaps the four edges to the pixel grid.
  void Normalize()
    requires std::is_same_v<T, double>
  {
    if (width < 0) {
      x += width;
      width = -width;
    }
    if (height < 0) {
      y += height;
      height = -height;
    }
    const double right = SnapToPixel(x + width);
    const double bottom = SnapToPixel(y + height);
    const double left = SnapToPixel(x);
    const double top = SnapToPixel(y);
    x = left;
    width = right - left;
    y = top;
    height = bottom - top;
  }

  // The overlap of a and b, written to out also when it is empty (zero or
  // negative extents). true when it is not empty: extents of at least 1
  // (LONG), or above 2^-52 (double).
  static bool Intersect(RectT& out, const RectT& a, const RectT& b)
    requires(std::is_same_v<T, LONG> || std::is_same_v<T, double>)
  {
    if constexpr (std::is_same_v<T, LONG>) {
      // In 64 bits: the edges of rectangles near the range's ends do not fit in 32.
      const std::int64_t left = std::max(a.x, b.x);
      const std::int64_t top = std::max(a.y, b.y);
      const std::int64_t right = std::min(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width);
      const std::int64_t bottom = std::min(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height);
      out = {static_cast<LONG>(left), static_cast<LONG>(top), Saturate(right - left), Saturate(bottom - top)};
      return out.width >= 1 && out.height >= 1;
    } else {
      const double left = std::max(a.x, b.x);
      const double top = std::max(a.y, b.y);
      const double right = std::min(a.x + a.width, b.x + b.width);
      const double bottom = std::min(a.y + a.height, b.y + b.height);
      out = {left, top, right - left, bottom - top};
      return out.width > DBL_EPSILON && out.height > DBL_EPSILON;
    }
  }

  // The bounding box of a and b; true when both its extents exceed 2^-23.
  static bool Union(RectT& out, const RectT& a, const RectT& b)
    requires std::is_same_v<T, float>
  {
    const float left = std::min(a.x, b.x);
    const float top = std::min(a.y, b.y);
    const float right = std::max(a.x + a.width, b.x + b.width);
    const float bottom = std::max(a.y + a.height, b.y + b.height);
    out = {left, top, right - left, bottom - top};
    return out.width > FLT_EPSILON && out.height > FLT_EPSILON;
  }

 private:
  static LONG Saturate(std::int64_t v) {
    return static_cast<LONG>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
  }
};

}  // namespace PX
