// Points in floating-point and whole-pixel coordinates, and the conversions
// between them that every control, window and renderer shares:
//
//   double -> LONG   rounded half away from zero, saturated at the 32-bit range
//                    (NaN gives the lowest value)
//   LONG -> double   clamped to +-2^52
//   double -> float  clamped to +-2^23
//
// LONG is the platform's 32-bit long.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "WinTypes.h"

namespace PX {

// Rounds half away from zero (2.5 -> 3, -2.5 -> -3) into the 32-bit range:
// NaN and values below -2147483648 give -2147483648, values above
// 2147483647 give 2147483647.
inline LONG RoundToLong(double v) {
  if (!(v >= -2147483648.0)) {
    return INT32_MIN;
  }
  if (v > 2147483647.0) {
    return INT32_MAX;
  }
  // Within the range the half cannot carry the result out of it.
  return static_cast<LONG>(static_cast<std::int64_t>(v < 0 ? v - 0.5 : v + 0.5));
}

// Widens a whole-pixel coordinate, limited to +-2^52.
inline double WidenLong(LONG v) {
  constexpr double kLimit = 4503599627370496.0;  // 2^52
  const double d = static_cast<double>(v);
  return d < -kLimit ? -kLimit : (d > kLimit ? kLimit : d);
}

// Rounds half away from zero, staying a double (the sign bit decides the
// direction, so -0.0 stays -0.0). Infinities and NaN are left as they are.
inline double RoundHalfAway(double v) { return std::trunc(std::signbit(v) ? v - 0.5 : v + 0.5); }

template <class T>
struct PointT {
  T x{};
  T y{};

  constexpr PointT() = default;
  constexpr PointT(T px, T py) : x(px), y(py) {}

  bool operator==(const PointT&) const = default;

  // x for 0, y for 1.
  T& Axis(int axis) { return axis == 0 ? x : y; }
  const T& Axis(int axis) const { return axis == 0 ? x : y; }

  PointT<LONG> Round() const
    requires std::is_same_v<T, double>
  {
    return {RoundToLong(x), RoundToLong(y)};
  }

  void RoundInPlace()
    requires std::is_same_v<T, double>
  {
    x = RoundHalfAway(x);
    y = RoundHalfAway(y);
  }

  PointT<double> ToDouble() const
    requires std::is_same_v<T, LONG>
  {
    return {WidenLong(x), WidenLong(y)};
  }

  // Each coordinate clamped to +-2^23 (8388608), then made a float.
  PointT<float> ToFloat() const
    requires std::is_same_v<T, double>
  {
    constexpr double kLimit = 8388608.0;
    auto clamp = [](double v) { return static_cast<float>(v < -kLimit ? -kLimit : (v > kLimit ? kLimit : v)); };
    return {clamp(x), clamp(y)};
  }
};

}  // namespace PX
