// A run of points with a line width, drawn by the renderers as line segments,
// an open polyline, a polygon outline or a filled polygon.
//
//   PX::PolylineT<float> wave;
//   wave.SetPoints(points, count);        // marks it changed
//   renderer->DrawPolyline(wave, colour, offset, scale, true);
//
// Renderers cache the shape they build from a polyline under its handle and
// rebuild it when the changed flag is set, clearing the flag. Whoever changes
// the points through MutablePoints calls MarkChanged.
#pragma once

#include <cstdint>
#include <vector>

#include "Utilities/Storage/PointT.h"

namespace PX {

template <class T>
class PolylineT {
 public:
  PolylineT() = default;
  PolylineT(const PolylineT&) = default;
  PolylineT& operator=(const PolylineT&) = default;

  const PointT<T>* GetPoints() const { return m_points.data(); }
  std::uint32_t GetCount() const { return static_cast<std::uint32_t>(m_points.size()); }

  void SetPoints(const PointT<T>* points, std::uint32_t count) {
    m_points.assign(points, points + count);
    m_changed = true;
  }
  void AddPoint(const PointT<T>& point) {
    m_points.push_back(point);
    m_changed = true;
  }
  void Clear() {
    m_points.clear();
    m_changed = true;
  }
  std::vector<PointT<T>>& MutablePoints() { return m_points; }

  T GetLineWidth() const { return m_lineWidth; }
  void SetLineWidth(T width) {
    m_lineWidth = width;
    m_changed = true;
  }

  // Set when the points or the width changed since a renderer last built its
  // shape; a renderer clears it (also through a const reference).
  bool IsChanged() const { return m_changed; }
  void MarkChanged() { m_changed = true; }
  void ClearChanged() const { m_changed = false; }

  // Identifies this object (its address): the key of the renderers' shape
  // caches.
  std::intptr_t GetHandle() const { return reinterpret_cast<std::intptr_t>(this); }

 private:
  std::vector<PointT<T>> m_points;
  T m_lineWidth = 1;
  mutable bool m_changed = true;
};

}  // namespace PX
