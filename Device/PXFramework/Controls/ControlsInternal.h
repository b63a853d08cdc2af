// Helpers that several controls of this folder share: the application's
// clock, coordinates held within the range a double counts whole pixels in,
// a rectangle's or point's coordinate along an axis (0: x, 1: y), the press
// point a conditions parameter carries, and UTF-16 surrogates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "Application/FrameworkApp.h"
#include "Notification/NotificationParams.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"

namespace PX {

// The application's time in seconds, 0 without an application.
inline double FrameworkSeconds() { return TheFrameworkApp != nullptr ? TheFrameworkApp->GetTime() : 0.0; }
// The application's time in milliseconds, 0 without an application.
inline std::uint32_t FrameworkMilliseconds() {
  return TheFrameworkApp != nullptr ? TheFrameworkApp->GetTimeMilliseconds() : 0;
}

constexpr double kCoordinateLimit = 4503599627370496.0;  // 2^52
inline double Clamp52(double v) { return std::max(-kCoordinateLimit, std::min(kCoordinateLimit, v)); }

inline double Along(const PointT<double>& p, std::int32_t axis) { return axis == 0 ? p.x : p.y; }
inline double Along(const RectT<double>& r, std::int32_t axis) { return axis == 0 ? r.x : r.y; }
inline double LengthAlong(const RectT<double>& r, std::int32_t axis) { return axis == 0 ? r.width : r.height; }

// The point where the press began: the first two doubles of the snapshot.
inline PointT<double> PressPointOf(const LConditionsParam& param) {
  PointT<double> point;
  std::memcpy(&point.x, &param.snapshot[0], sizeof(double));
  std::memcpy(&point.y, &param.snapshot[1], sizeof(double));
  return point;
}

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace PX
