// Rectangles, each with its own colour, drawn in one call: meters, level
// bars, grids.
//
//   PX::ColorRectListT<float> bars;
//   bars.AddRect({0, 0, 4, 20}, 0xFF00FF00);
//   bars.SetScale({2, 1});                // x and width doubled
//   renderer->DrawColorRectList(bars, {10, 10}, true);
//
// A rectangle i is drawn at (x * sx, y * sy, width * sx, height * sy) in the
// colour GetColors()[i] (0xAARRGGBB). Renderers may cache what they build
// (RenderShape.h).
#pragma once

#include <cstdint>
#include <vector>

#include "Utilities/Graphics/RenderShape.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"

namespace PX {

template <class T>
class ColorRectListT : public RenderShape {
 public:
  const RectT<T>* GetRects() const { return m_rects.data(); }
  const std::uint32_t* GetColors() const { return m_colors.data(); }
  std::uint32_t GetCount() const { return static_cast<std::uint32_t>(m_rects.size()); }

  void AddRect(const RectT<T>& rect, std::uint32_t argb) {
    m_rects.push_back(rect);
    m_colors.push_back(argb);
    MarkChanged();
  }
  // Changes rectangle i's colour; nothing for an index past the count.
  void SetColor(std::uint32_t i, std::uint32_t argb) {
    if (i < m_colors.size() && m_colors[i] != argb) {
      m_colors[i] = argb;
      MarkChanged();
    }
  }
  void Clear() {
    m_rects.clear();
    m_colors.clear();
    MarkChanged();
  }

  // sx applies to x and width, sy to y and height.
  const PointT<T>& GetScale() const { return m_scale; }
  void SetScale(const PointT<T>& scale) {
    m_scale = scale;
    MarkChanged();
  }

 private:
  std::vector<RectT<T>> m_rects;
  std::vector<std::uint32_t> m_colors;
  PointT<T> m_scale{1, 1};
};

}  // namespace PX
