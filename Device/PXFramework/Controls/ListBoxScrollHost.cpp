/*
 * Keeps a scroll offset, a content extent and up to two scroll bars consistent with one another.
 * Requests to scroll pass through ScrollTo, which snaps and clamps the offset; the resulting
 * offset change brings the bars up to date. In the other direction, a moved bar reports its value,
 * which is turned back into an offset for ScrollTo. A flag breaks the circle while the bars are
 * being written. Initialize must run first, since it finds the bars and creates the handler that
 * listens to them.
 */
#include "Controls/ListBoxScrollHost.h"

#include <algorithm>
#include <cmath>

#include "Controls/ScrollBar.h"
#include "Controls/StandardControlIds.h"

namespace PX {

namespace {

// Pixels per notch without a step: three lines of the default row height.
constexpr double kWheelPixels = 42;

// Rounds down to a whole step: 45 with a step of 14 gives 42. A step of 0 leaves the value alone
// and avoids the division.
double Snap(double value, double step) { return step > 0 ? std::floor(value / step) * step : value; }

}  // namespace

PXRESULT LListBoxScrollHost::Initialize() {
  const PXRESULT result = LControl::Initialize();
  m_hBar = FindChild(u"hBar");
  m_vBar = FindChild(u"vBar");
  m_corner = FindChild(u"corner");
  m_scrollHandler = RCPtr<LNotificationHandler<LListBoxScrollHost>>(new LNotificationHandler<LListBoxScrollHost>(this));
  for (LControl* bar : {m_hBar, m_vBar}) {
    // A missing child and a bar that is no LScrollbar both fail the cast, so neither is
    // subscribed.
    if (dynamic_cast<LScrollbar*>(bar) != nullptr) {
      m_scrollHandler->Subscribe(&LListBoxScrollHost::OnBarValueChange, RCPtr<LNotificationDistributor>(bar),
                                 kNidValueChange);
    }
  }
  UpdateScrollbars();
  return result;
}

double LListBoxScrollHost::MaxOffset(std::int32_t axis) const {
  const RectT<double> view = GetViewportRect();
  const double step = axis == 0 ? m_step.x : m_step.y;
  // Content smaller than the view leaves no room to scroll, never a negative one.
  const double room = std::max(0.0, (axis == 0 ? m_extent.x - view.width : m_extent.y - view.height));
  // The last whole step that still shows the end.
  return step > 0 ? std::ceil(room / step) * step : room;
}

PXRESULT LListBoxScrollHost::UpdateScrollbars() {
  const RectT<double> view = GetViewportRect();
  m_syncingBars = true;
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    RCPtr<LScrollbar> bar(dynamic_cast<LScrollbar*>(axis == 0 ? m_hBar : m_vBar));
    if (bar == nullptr) continue;
    const double step = axis == 0 ? m_step.x : m_step.y;
    const double unit = step > 0 ? step : 1;
    const double extent = axis == 0 ? m_extent.x : m_extent.y;
    const double visible = axis == 0 ? view.width : view.height;
    const double offset = axis == 0 ? GetScrollOffset().x : GetScrollOffset().y;
    // Bar values run from 0 to 1 over this many steps. With extent 100, view 45, step 14 and
    // offset 28 there are 4 units: the line step is 0.25, the page step 3 / 4 = 0.75, the value 28
    // / 14 / 4 = 0.5 and the thumb ratio 0.45.
    const double units = MaxOffset(axis) / unit;
    bar->thumbRatio = extent > 0 ? std::min(1.0, visible / extent) : 1.0;
    bar->lineStep = units > 0 ? 1.0 / units : 0.0;
    // A page is the number of whole steps in view, at least one, so that paging moves even a view
    // smaller than a step.
    bar->pageStep = units > 0 ? std::max(1.0, std::floor(visible / unit)) / units : 0.0;
    bar->SetValueRange(0, units, 0);
    bar->SetValue(units > 0 ? offset / unit / units : 0.0);
    bar->UpdateThumbSize();
  }
  m_syncingBars = false;
  return S_OK;
}

PXRESULT LListBoxScrollHost::OnBarValueChange(const RCPtr<LNotificationDistributor>& source,
                                              const RCPtr<LNotification>& notification) {
  (void)notification;
  if (m_syncingBars) return 0;
  const std::int32_t axis = source.Get() == static_cast<LNotificationDistributor*>(m_hBar) ? 0 : 1;
  const LControl* bar = axis == 0 ? m_hBar : m_vBar;
  const double step = axis == 0 ? m_step.x : m_step.y;
  const double unit = step > 0 ? step : 1;
  // The bar's value counts steps: the nearest whole one.
  const double target = std::round(bar->GetValue() * MaxOffset(axis) / unit) * unit;
  const PointT<double> now = GetScrollOffset();
  ScrollTo(axis == 0 ? PointT<double>{target, now.y} : PointT<double>{now.x, target});
  return 0;
}

PXRESULT LListBoxScrollHost::EndRectChange() {
  const PXRESULT result = LControl::EndRectChange();
  // A larger view lowers the furthest offset, so the present one is clamped again; before
  // Initialize has made the handler this is skipped.
  if (m_scrollHandler != nullptr) ScrollTo(GetScrollOffset());
  UpdateScrollbars();
  return result;
}

void LListBoxScrollHost::OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
  LControl::OnScrollOffsetChanged(oldOffset, newOffset);
  UpdateScrollbars();
}

PXRESULT LListBoxScrollHost::ReceiveNotification(const RCPtr<LNotificationDistributor>& source,
                                                 const RCPtr<LNotification>& notification) {
  if (m_scrollHandler != nullptr) {
    // A non-zero result ends the delivery here. OnBarValueChange returns 0, so the base class sees
    // bar changes too.
    const PXRESULT result = m_scrollHandler->Dispatch(source, notification);
    if (result != 0) return result;
  }
  return LControl::ReceiveNotification(source, notification);
}

PXRESULT LListBoxScrollHost::Unsubscribe(const RCPtr<LNotificationDistributor>& distributor, const char16_t* id) {
  if (m_scrollHandler != nullptr) m_scrollHandler->RemoveHandler(distributor, id);
  return LControl::Unsubscribe(distributor, id);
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
  // The new extent must be stored before ScrollTo, whose limits are computed from it. The bars are
  // then updated explicitly, because their thumbs and ranges change even when the offset does not.
  m_extent = {width, height};
  ScrollTo(GetScrollOffset());
  UpdateScrollbars();
  return S_OK;
}

PointT<double> LListBoxScrollHost::GetViewportSize() const {
  // A visible corner stands for both bars; without one, each bar is measured by itself.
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
  const double maxX = MaxOffset(0);
  const double maxY = MaxOffset(1);
  // Snapping comes before clamping. The upper limit is itself a whole number of steps, so the
  // clamped result stays on a step: with a limit of 56, an offset of 75 snaps to 70 and is held at
  // 56.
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
