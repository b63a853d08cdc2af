#include "Controls/ListBoxScrollHost.h"

#include <algorithm>
#include <cmath>

namespace PX {

namespace {

// Pixels per notch without a step: three lines of the default row height.
constexpr double kWheelPixels = 42;

double Snap(double value, double step) { return step > 0 ? std::floor(value / step) * step : value; }

}  // namespace

PXRESULT LListBoxScrollHost::Initialize() {
  const PXRESULT result = LControl::Initialize();
  m_hBar = FindChild(u"hBar");
  m_vBar = FindChild(u"vBar");
  m_corner = FindChild(u"corner");
  return result;
}

PXRESULT LListBoxScrollHost::SetScrollbarPolicy(std::int32_t horizontal, std::int32_t vertical,
                                                std::int32_t corner) {
  (void)horizontal;
  (void)vertical;
  (void)corner;
  return S_OK;
}

void LListBoxScrollHost::SetScrollStep(std::int32_t axis, double step) {
  (axis == 0 ? m_step.x : m_step.y) = step > 0 ? step : 0;
  ScrollTo(GetScrollOffset());
}

PXRESULT LListBoxScrollHost::SetClientExtent(double width, double height) {
  if (width == m_extent.x && height == m_extent.y) return 1;
  m_extent = {width, height};
  ScrollTo(GetScrollOffset());
  return S_OK;
}

PointT<double> LListBoxScrollHost::GetViewportSize() const {
  if (m_corner != nullptr && m_corner->IsVisible(false)) return {m_corner->GetRect().width, m_corner->GetRect().height};
  const double w = m_vBar != nullptr && m_vBar->IsVisible(false) ? m_vBar->GetRect().width : 0;
  const double h = m_hBar != nullptr && m_hBar->IsVisible(false) ? m_hBar->GetRect().height : 0;
  return {w, h};
}

RectT<double> LListBoxScrollHost::GetViewportRect() const {
  RectT<double> client = GetClientRect(-1);
  const PointT<double> bars = GetViewportSize();
  client.width = std::max(0.0, client.width - bars.x);
  client.height = std::max(0.0, client.height - bars.y);
  return client;
}

const PointT<double>& LListBoxScrollHost::ScrollTo(const PointT<double>& offset) {
  const RectT<double> view = GetViewportRect();
  const double maxX = Snap(std::max(0.0, m_extent.x - view.width), m_step.x);
  double maxY = std::max(0.0, m_extent.y - view.height);
  // The last whole step that still shows the end.
  if (m_step.y > 0) maxY = std::ceil(maxY / m_step.y) * m_step.y;
  const double x = std::clamp(Snap(offset.x, m_step.x), 0.0, maxX);
  const double y = std::clamp(Snap(offset.y, m_step.y), 0.0, maxY);
  return SetScrollOffset({x, y});
}

PXRESULT LListBoxScrollHost::OnWheel(const RCPtr<LMouseWheelParam>& param) {
  if (param == nullptr) return 1;
  const double step = m_step.y > 0 ? m_step.y : kWheelPixels;
  const double direction = param->delta == 0 ? 1 : -1;
  const PointT<double> before = GetScrollOffset();
  ScrollTo({before.x, before.y + direction * step});
  return S_OK;
}

}  // namespace PX
