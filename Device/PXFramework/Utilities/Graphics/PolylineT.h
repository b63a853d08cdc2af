// A run of points with a line width, drawn by the renderers as line segments,
// an open polyline, a polygon outline or a filled polygon.
//
//   PX::PolylineT<float> wave;
//   wave.SetPoints(points, count);        // marks it changed
//   renderer->DrawPolyline(wave, colour, offset, scale, true);
//
// Renderers cache what they build from a polyline (RenderShape.h); whoever
// changes the points through MutablePoints calls MarkChanged.
#pragma once

#include <cstdint>
#include <vector>

#include "Utilities/Graphics/RenderShape.h"
#include "Utilities/Storage/PointT.h"

namespace PX {

template <class T>
class PolylineT : public RenderShape {
 public:
  PolylineT() = default;
  PolylineT(const PolylineT&) = default;
  PolylineT& operator=(const PolylineT&) = default;

  const PointT<T>* GetPoints() const { return m_points.data(); }
  std::uint32_t GetCount() const { return static_cast<std::uint32_t>(m_points.size()); }

  void SetPoints(const PointT<T>* points, std::uint32_t count) {
    m_points.assign(points, points + count);
    MarkChanged();
  }
  void AddPoint(const PointT<T>& point) {
    m_points.push_back(point);
    MarkChanged();
  }
  void Clear() {
    m_points.clear();
    MarkChanged();
  }
  std::vector<PointT<T>>& MutablePoints() { return m_points; }

  T GetLineWidth() const { return m_lineWidth; }
  void SetLineWidth(T width) {
    m_lineWidth = width;
    MarkChanged();
  }

 private:
  std::vector<PointT<T>> m_points;
  T m_lineWidth = 1;
};

}  // namespace PX
