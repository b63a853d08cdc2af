/*
 * Keeps the content size, the scroll offset and two optional scroll bars of a view in step. A
 * change of children or size goes through UpdateClientExtent and UpdateScrollbarVisibility, which
 * decides on the bars, sizes their thumbs and reports a changed viewport. A moved bar sets the
 * offset through OnBarValueChange, and a changed offset moves the bars back into line through
 * OnScrollOffsetChanged. These paths lead into each other, so m_inScrollbarUpdate and
 * m_inOwnScrollOffset mark the running one and stop it from starting again. Bar thicknesses must
 * be measured by SetUpScrollbars before visibility is worked out.
 */
#include "ControlBase/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "Controls/ScrollBar.h"

namespace PX {

namespace {

// An absolute tolerance: from 16 up, neighbouring doubles lie further apart than this, so only
// equal sizes count as unchanged there.
constexpr double kExtentEpsilon = 2.220446049250313e-15;
constexpr double kScrollUnlimited = 4503599627370496.0;  // 2^52
constexpr std::uint32_t kWheelShift = 0x8;
constexpr std::uint32_t kWheelAlt = 0x40;

// Sets a flag for its scope and puts the previous value back.
class FlagScope {
 public:
  // Restoring the earlier value instead of false lets scopes nest: an inner one leaves the flag
  // set for the outer one.
  explicit FlagScope(bool& flag) : m_flag(flag), m_saved(flag) { m_flag = true; }
  ~FlagScope() { m_flag = m_saved; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& m_flag;
  bool m_saved;
};

// Axis 0 is horizontal and 1 vertical throughout; this overload returns a reference so that one
// axis can be assigned.
double& Coordinate(PointT<double>& p, std::int32_t axis) { return axis == 0 ? p.x : p.y; }
double Coordinate(const PointT<double>& p, std::int32_t axis) { return axis == 0 ? p.x : p.y; }
double ExtentAlong(const RectT<double>& r, std::int32_t axis) { return axis == 0 ? r.width : r.height; }

bool DockedOnBothAxes(const LControl& c) {
  return c.GetLayout() != nullptr && c.GetLayout()->XIsDocked && c.GetLayout()->YIsDocked;
}

}  // namespace

LScrollView::LScrollView(const RCPtr<LControl>& parent, const WString& name) : Level(parent, name) {}

LScrollView::~LScrollView() = default;

// ---- Creation and notifications ----

PXRESULT LScrollView::ApplyDescriptor(const RCPtr<LControlDescriptor>& descriptor) {
  // Before creation there are no bars to adjust yet; Initialize finds them and sets them up.
  if (!IsCreated()) return LControl::ApplyDescriptor(descriptor);
  // A skin applied again: the extent does not follow the children while
  // they are being re-skinned, and the bars are set up for the new skin.
  RCPtr<LScrollView> self(this);
  const std::int32_t autoExtent = m_autoExtent;
  // With 0 UpdateClientExtent returns at once, so half-finished child layouts set no extent. The
  // saved bits come back on both ways out, as a throw would otherwise leave automatic sizing off.
  m_autoExtent = 0;
  PXRESULT result;
  try {
    result = LControl::ApplyDescriptor(descriptor);
  } catch (...) {
    m_autoExtent = autoExtent;
    throw;
  }
  m_autoExtent = autoExtent;
  // Thicknesses come first because the visibility decision subtracts them; the extent and the
  // final refresh then work with the new skin's values.
  SetUpScrollbars();
  UpdateClientExtent();
  UpdateScrollbarVisibility();
  RefreshAfterRectChange();
  return result;
}

PXRESULT LScrollView::ApplyCreateParams() {
  const PXRESULT result = LControl::ApplyCreateParams();
  const LControlDescriptor* descriptor = GetDescriptor().Get();
  const LStringTable* params = descriptor != nullptr ? descriptor->GetCreateParams().Get() : nullptr;
  if (params == nullptr) return result;
  WString value;
  // Bit 1 stands for the width and bit 2 for the height. A parameter can only switch a bit on; a
  // missing or different value leaves the bit as it was.
  if (params->GetString(u"AUTO_CLIENT_EXTENT_X", value) && value.ToLower() == u"true") m_autoExtent |= 1;
  if (params->GetString(u"AUTO_CLIENT_EXTENT_Y", value) && value.ToLower() == u"true") m_autoExtent |= 2;
  m_autoExtentMargin[0] = m_autoExtentMargin[1] = 0;
  UpdateClientExtent();
  return result;
}

PXRESULT LScrollView::Initialize() {
  const PXRESULT result = LControl::Initialize();
  if (FAILED(result)) return result;
  CreateHandler();
  m_corner = RCPtr<LControl>(FindChild(u"corner"));
  // A child of that name which is no scroll bar gives null, and the view then works without that
  // bar.
  m_hBar = RCPtr<LScrollbar>(dynamic_cast<LScrollbar*>(FindChild(u"hBar")));
  m_vBar = RCPtr<LScrollbar>(dynamic_cast<LScrollbar*>(FindChild(u"vBar")));
  SetUpScrollbars();
  UpdateScrollbarVisibility();
  return result;
}

void LScrollView::SetUpScrollbars() {
  // The corner's descriptor gives the full thickness even while the corner itself is collapsed to
  // 0. A bar's current size is used only where that leaves 0.
  m_barThickness = {0, 0};
  if (m_corner != nullptr && m_corner->GetDescriptor() != nullptr && m_corner->GetDescriptor()->GetLayout() != nullptr) {
    const LLayoutDescriptor& skin = *m_corner->GetDescriptor()->GetLayout();
    m_barThickness = {skin.XSizeAbs, skin.YSizeAbs};
  }
  auto setUp = [this](const RCPtr<LScrollbar>& bar, double& thickness, double size) {
    if (bar == nullptr) return;
    // The subscription is made only during creation; applying a skin again comes through here too
    // and would add a second one.
    if (!IsCreated() && m_handler != nullptr) {
      m_handler->Subscribe(&LScrollView::OnBarValueChange, RCPtr<LNotificationDistributor>(bar.Get()),
                           u"NID_VALUE_CHANGE");
    }
    if (thickness == 0) thickness = size;
  };
  setUp(m_hBar, m_barThickness.y, m_hBar != nullptr ? m_hBar->GetRect().height : 0);
  setUp(m_vBar, m_barThickness.x, m_vBar != nullptr ? m_vBar->GetRect().width : 0);
}

PXRESULT LScrollView::ReleaseCircularReferences() {
  // Children leaving from here on touch no bar.
  m_hBar = nullptr;
  m_vBar = nullptr;
  m_corner = nullptr;
  return LControl::ReleaseCircularReferences();
}

// ---- Geometry ----

void LScrollView::OnChildRemoved(const RCPtr<LControl>& child, std::int32_t index) {
  if (GetRootWindow() != nullptr) UpdateClientExtent();
  LControl::OnChildRemoved(child, index);
}

PXRESULT LScrollView::BeginRectChange() { return LControl::BeginRectChange(); }

PXRESULT LScrollView::EndRectChange() {
  LControl::EndRectChange();
  UpdateClientExtent();
  // Reached from inside a visibility update, this leaves the bars to the caller already at work on
  // them.
  if (m_inScrollbarUpdate) return 1;
  UpdateScrollbarVisibility();
  return S_OK;
}

void LScrollView::OnChildLayoutChanged(LControl* child) {
  // Changes caused by the view's own bar updates or scrolling are ignored, and those within a
  // pending rectangle change are caught up by EndRectChange.
  if (!m_inScrollbarUpdate && !m_inOwnScrollOffset && !IsRectChangePending()) {
    // A child docked on both axes may be a bar or the corner.
    if (child != nullptr && DockedOnBothAxes(*child)) {
      UpdateScrollbarVisibility();
    } else {
      UpdateClientExtent();
    }
  }
  LControl::OnChildLayoutChanged(child);
}

const PointT<double>& LScrollView::SetScrollOffset(const PointT<double>& offset) {
  // Scrolling can move children, and their layout reports must not be taken for a change of
  // content size.
  FlagScope own(m_inOwnScrollOffset);
  return LControl::SetScrollOffset(offset);
}

void LScrollView::OnScrollOffsetChanged(const PointT<double>& oldOffset, const PointT<double>& newOffset) {
  const RectT<double> viewport = GetClientSizeRect();
  const RCPtr<LScrollbar> bars[2] = {m_hBar, m_vBar};
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    if (bars[axis] == nullptr) continue;
    // The bar takes a fraction of the scrollable distance: extent 500 in a viewport of 200 leaves
    // 300, so offset 75 gives 0.25. Content that fits gives 0 and avoids a division by zero.
    const double max = std::max(0.0, Coordinate(m_clientExtent, axis) - ExtentAlong(viewport, axis));
    SetBarQuietly(bars[axis], max > 0 ? Coordinate(newOffset, axis) / max : 0.0);
  }
  LControl::OnScrollOffsetChanged(oldOffset, newOffset);
}

// The position is a fraction of the range. The bar gets it in either case; the first branch keeps
// OnBarValueChange from answering with another offset change.
void LScrollView::SetBarQuietly(const RCPtr<LScrollbar>& bar, double position) {
  const RCPtr<LNotificationDistributor> source(bar.Get());
  typename LNotificationHandler<LScrollView>::Callback callback;
  std::uint32_t flags = 0;
  if (m_handler != nullptr && SUCCEEDED(m_handler->DisableCallback(source, u"NID_VALUE_CHANGE", callback, flags))) {
    CAutoNotificationDisabler<LScrollView> quiet(m_handler, source, u"NID_VALUE_CHANGE");
    bar->SetValue(position);
    return;
  }
  // Not listening to this bar: nothing to keep quiet.
  bar->SetValue(position);
}

void LScrollView::GetScrollRange(RectT<double>& out, LControl* asking) {
  (void)asking;
  const RectT<double> viewport = GetClientSizeRect();
  double max[2];
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    const double extent = Coordinate(m_clientExtent, axis);
    // An axis without an extent scrolls without a practical limit. Otherwise the limit is what the
    // viewport does not show: 500 in 200 gives 300, and 150 in 200 gives 0.
    max[axis] = extent <= 0 ? kScrollUnlimited : std::max(0.0, extent - ExtentAlong(viewport, axis));
  }
  out = {0, 0, max[0], max[1]};
}

RectT<double> LScrollView::GetClientSizeRect() const {
  const RectT<double> client = GetClientRect(-1);
  // Only a usable bar takes space: a client width of 200 with a vertical bar 16 thick leaves 184.
  // The clamp keeps a very small control from getting a negative size.
  double width = client.width - (IsUsable(m_vBar.Get()) ? m_barThickness.x : 0);
  double height = client.height - (IsUsable(m_hBar.Get()) ? m_barThickness.y : 0);
  return {0, 0, std::max(0.0, width), std::max(0.0, height)};
}

RectT<double> LScrollView::GetViewRect() const {
  const RectT<double> client = GetClientRect(-1);
  const RectT<LONG> bounds = GetChildrenBounds();
  const double right = static_cast<double>(bounds.x) + bounds.width;
  const double bottom = static_cast<double>(bounds.y) + bounds.height;
  // The size stops at the children's far edge, so a client width of 200 with children ending at
  // 150 gives 150. It never goes below 1, and the bars are not subtracted.
  return {std::max(0.0, GetScrollOffset().x), std::max(0.0, GetScrollOffset().y),
          std::max(1.0, std::min(client.width, right)), std::max(1.0, std::min(client.height, bottom))};
}

// ---- Extent ----

PXRESULT LScrollView::SetClientExtent(const PointT<double>& size) {
  if (std::fabs(size.x - m_clientExtent.x) < kExtentEpsilon && std::fabs(size.y - m_clientExtent.y) < kExtentEpsilon) {
    // Returning here when nothing changed also ends the cycle in which the extent updates the bars
    // and the bars update the extent.
    return 1;
  }
  RCPtr<LScrollView> self(this);
  // The new extent is stored before the bars and the listeners hear of it, so whatever they read
  // back is current; the reference above holds the view while listeners run.
  m_clientExtent = size;
  OnClientExtentChanged();
  Notify(LNotification::Create(u"NID_CLIENT_EXTENT_CHANGE"));
  return S_OK;
}

void LScrollView::OnClientExtentChanged() { UpdateScrollbarVisibility(); }

PXRESULT LScrollView::SetAutoClientExtent(std::int32_t bits, std::int32_t marginX, std::int32_t marginY) {
  m_autoExtent = bits;
  m_autoExtentMargin[0] = marginX;
  m_autoExtentMargin[1] = marginY;
  UpdateClientExtent();
  return S_OK;
}

PXRESULT LScrollView::UpdateClientExtent() {
  if (m_autoExtent == 0) return 1;
  const PointT<LONG> children = GetChildrenExtent();
  const PointT<double> c{static_cast<double>(children.x) + m_autoExtentMargin[0],
                         static_cast<double>(children.y) + m_autoExtentMargin[1]};
  // With one bit set, the other axis keeps the extent it had. Values outside 1 to 3 change
  // nothing.
  switch (m_autoExtent) {
    case 3:
      return SetClientExtent(c);
    case 1:
      return SetClientExtent({c.x, m_clientExtent.y});
    case 2:
      return SetClientExtent({m_clientExtent.x, c.y});
    default:
      return S_OK;
  }
}

PointT<LONG> LScrollView::GetChildrenExtent() const {
  double right = 0;
  double bottom = 0;
  const ChildControlList& children = GetChildren();
  for (std::uint32_t i = children.GetCount(); i-- > 0;) {
    const LControl& child = *children.GetAt(i);
    const LLayoutDescriptor* layout = child.GetLayout().Get();
    const RectT<double>& r = child.GetRect();
    // A child docked on an axis does not count along it, so a bar at the edge is not taken for
    // content. An undocked child at 150 with width 80 gives 230; starting from 0 keeps the result
    // from going negative.
    if (layout == nullptr || !layout->XIsDocked) right = std::max(right, r.x + r.width);
    if (layout == nullptr || !layout->YIsDocked) bottom = std::max(bottom, r.y + r.height);
  }
  return {RoundToLong(right), RoundToLong(bottom)};
}

// ---- Bars ----

bool LScrollView::IsUsable(const LScrollbar* bar) {
  // A bar of zero width or height counts as hidden, which is the state ShowScrollbar brings about
  // by collapsing its thickness.
  return bar != nullptr && bar->GetLayout() != nullptr && bar->GetLayout()->IsVisible && bar->GetRect().width > 0 &&
         bar->GetRect().height > 0;
}

bool LScrollView::IsScrollbarUsable(std::int32_t axis) const { return IsUsable(axis == 0 ? m_hBar.Get() : m_vBar.Get()); }

PointT<double> LScrollView::GetScrollbarSize() const {
  // These are the current sizes, 0 while collapsed, unlike m_barThickness, which keeps the size
  // for showing a bar again.
  if (m_corner != nullptr) return {m_corner->GetRect().width, m_corner->GetRect().height};
  return {m_vBar != nullptr ? m_vBar->GetRect().width : 0.0, m_hBar != nullptr ? m_hBar->GetRect().height : 0.0};
}

PXRESULT LScrollView::SetItemScrolling(std::int32_t axis, bool items) {
  if (axis != 0 && axis != 1) return E_INVALIDARG;
  // Stored only; the bars take the mode and the step over at their next update. Item mode also
  // needs a step of at least 1, otherwise UpdateScrollbar works in pixels.
  m_scrollMode[axis] = items ? 1 : 0;
  return S_OK;
}

PXRESULT LScrollView::SetScrollStep(std::int32_t axis, std::int32_t step) {
  if (axis != 0 && axis != 1) return E_INVALIDARG;
  m_itemStep[axis] = step;
  return S_OK;
}

void LScrollView::UpdateScrollbarVisibility() {
  // Showing a bar changes layouts, and their reports lead back here. Without this test the method
  // would call itself in the middle of its own decision.
  if (m_inScrollbarUpdate) return;
  FlagScope guard(m_inScrollbarUpdate);
  RCPtr<LScrollView> self(this);
  // What is shown now: the thickness across each bar.
  const double cornerW = m_corner != nullptr ? m_corner->GetRect().width
                         : m_vBar != nullptr ? m_vBar->GetRect().width
                                             : 0.0;
  const double cornerH = m_corner != nullptr ? m_corner->GetRect().height
                         : m_hBar != nullptr ? m_hBar->GetRect().height
                                             : 0.0;
  const RectT<double> viewport = GetClientSizeRect();
  // Adds a shown bar's thickness back to get the space there would be without bars: 184 + 16 =
  // 200.
  const double fullW = cornerW > 0 ? viewport.width + m_barThickness.x : viewport.width;
  const double fullH = cornerH > 0 ? viewport.height + m_barThickness.y : viewport.height;
  // Run before the comparison so that it uses the current content size; the call back into this
  // method ends at the guard.
  UpdateClientExtent();
  // The vertical bar first: it narrows the view, which may call for the
  // horizontal one, which may call for the vertical one after all.
  bool needV = fullH < m_clientExtent.y;
  const bool needH = fullW - (needV ? m_barThickness.x : 0) < m_clientExtent.x;
  if (needH && !needV) needV = fullH - m_barThickness.y < m_clientExtent.y;
  ShowScrollbar(1, needV);
  ShowScrollbar(0, needH);
  // Thumbs and ranges depend on the viewport, so they follow the showing and hiding.
  UpdateScrollbars();
  // Compared with the sizes taken at the start, so a bar that was wanted but could not be shown
  // reports no change.
  if (IsUsable(m_vBar.Get()) != (cornerW > 0)) OnScrollbarVisibilityChanged(1);
  if (IsUsable(m_hBar.Get()) != (cornerH > 0)) OnScrollbarVisibilityChanged(0);
  const RectT<double> now = GetClientSizeRect();
  if (now.x != viewport.x || now.y != viewport.y || now.width != viewport.width || now.height != viewport.height) {
    OnViewportChanged();
  }
  // Children may have moved with the new viewport, so the extent is taken again; the guard is
  // still set, so this does not reopen the decision about the bars.
  UpdateClientExtent();
}

void LScrollView::ShowScrollbar(std::int32_t axis, bool show) {
  const RCPtr<LScrollbar>& bar = axis == 0 ? m_hBar : m_vBar;
  if (bar == nullptr || IsUsable(bar.Get()) == show) return;
  // The skin binds the bars' thickness to the corner's size.
  RCPtr<LControl> target = m_corner != nullptr ? m_corner : RCPtr<LControl>(bar.Get());
  if (target->GetLayout() == nullptr) return;
  // The horizontal bar's thickness is a height, the vertical bar's a width.
  const std::int32_t across = axis == 0 ? 1 : 0;
  LayoutPositionSpec position;
  LayoutSizeSpec size;
  // Reads the present position so that it can be written back unchanged; only the size is
  // replaced, by the whole-pixel thickness to show or 0 to hide.
  target->GetLayout()->GetAxis(across, position, size);
  const double thickness = axis == 0 ? m_barThickness.y : m_barThickness.x;
  size = LayoutSizeSpec{kSizeToSelf, WString(), 0.0f, show ? std::trunc(thickness) : 0.0};
  target->SetAxisLayout(across, position, size);
}

void LScrollView::UpdateScrollbars() {
  const RectT<double> viewport = GetClientSizeRect();
  // Held: a bar's notifications may run anything.
  const RCPtr<LScrollbar> bars[2] = {m_hBar, m_vBar};
  for (std::int32_t axis = 0; axis < 2; ++axis) {
    // A bar that has been taken out of its parent is left alone, even if this view still holds it.
    if (bars[axis] != nullptr && bars[axis]->GetParent() != nullptr) {
      UpdateScrollbar(*bars[axis], axis, ExtentAlong(viewport, axis));
    }
  }
}

void LScrollView::UpdateScrollbar(LScrollbar& bar, std::int32_t axis, double v) {
  const double e = Coordinate(m_clientExtent, axis);
  const std::int32_t s = m_itemStep[axis];
  if (m_scrollMode[axis] == 0 || s < 1) {
    // By pixels (also an item mode without an item size).
    float thumb = 1.0f;
    float page = 1.0f;
    if (v < e) {
      // For extent 500 and viewport 200 the thumb is 200 / 500 = 0.4, a page is 200 / 300 = 0.67
      // and a line a tenth of that. Content that fits keeps 1 for both ratios, which also avoids
      // dividing by zero.
      thumb = std::clamp(static_cast<float>(v / e), 0.0f, 1.0f);
      page = std::clamp(static_cast<float>(v / (e - v)), 0.0f, 1.0f);
    }
    bar.SetValueRange(0, e - v, 0);
    bar.thumbRatio = thumb;
    bar.UpdateThumbSize();
    bar.pageStep = page;
    bar.lineStep = page / 10.0f;
    // The bar's fraction leads and the offset follows: at 0.25, a range growing from 300 to 600
    // moves the offset from 75 to 150. When the content fits, e - v is not positive and the offset
    // goes back to 0.
    const double p = std::max(0.0, RoundHalfAway((e - v) * bar.GetValue()));
    if (p != Coordinate(GetScrollOffset(), axis)) {
      PointT<double> offset = GetScrollOffset();
      Coordinate(offset, axis) = p;
      SetScrollOffset(offset);
    }
    return;
  }
  // By items of s pixels.
  const double total = std::trunc(e / s);
  const double visible = std::trunc(v / s);
  const double small = visible < total ? 1.0 / (total - visible) : 1.0;
  bar.lineStep = small;
  bar.pageStep = std::min(visible * small, 1.0);
  bar.thumbRatio = visible < total ? visible / total : 1.0;
  bar.UpdateThumbSize();
  // The item position is read under the old range, before SetValueRange changes what the fraction
  // means. It is then limited to the new last position and turned back into a fraction, so the
  // same item stays first where possible.
  const double value = bar.NormalizedToValue(bar.GetValue());
  const double max = visible < total ? total - visible : 0.0;
  bar.SetValueRange(0, max, 0);
  bar.SetValue(bar.ValueToNormalized(std::min(value, max)));
}

PXRESULT LScrollView::OnBarValueChange(const RCPtr<LNotificationDistributor>& source,
                                       const RCPtr<LNotification>& notification) {
  (void)notification;
  // Both sides are compared as distributors, the type the notification gives its source in. A
  // source that is neither bar is ignored.
  const std::int32_t axis = m_hBar != nullptr && source.Get() == static_cast<LNotificationDistributor*>(m_hBar.Get())
                                ? 0
                            : m_vBar != nullptr && source.Get() == static_cast<LNotificationDistributor*>(m_vBar.Get())
                                ? 1
                                : -1;
  if (axis < 0) return 1;
  RCPtr<LScrollView> self(this);
  const LScrollbar& bar = axis == 0 ? *m_hBar : *m_vBar;
  const double value = bar.NormalizedToValue(bar.GetValue());
  const std::int32_t s = m_itemStep[axis];
  PointT<double> offset = GetScrollOffset();
  // Item mode stops only at item edges: value 3.7 with a step of 20 gives offset 60. Pixel mode
  // rounds to a whole pixel.
  Coordinate(offset, axis) = m_scrollMode[axis] == 0 || s < 1 ? RoundHalfAway(value) : std::trunc(value) * s;
  SetScrollOffset(offset);
  return 1;
}

// ---- Wheel ----

PXRESULT LScrollView::OnWheel(const RCPtr<LMouseWheelParam>& param) { return Wheel(param, false); }

PXRESULT LScrollView::OnHWheel(const RCPtr<LMouseWheelParam>& param) { return Wheel(param, true); }

PXRESULT LScrollView::Wheel(const RCPtr<LMouseWheelParam>& param, bool horizontal) {
  if (param == nullptr) return 1;
  const bool h = IsUsable(m_hBar.Get());
  const bool v = IsUsable(m_vBar.Get());
  // With no usable bar the result is 1, while a wheel turn given to a bar returns 0 even if the
  // bar cannot move further.
  if (!h && !v) return 1;
  RCPtr<LScrollbar> bar;
  if (horizontal) {
    // With a single usable bar both wheels drive it. With two, the horizontal wheel takes the
    // horizontal bar, and the vertical wheel does so only while Alt is held.
    bar = h ? m_hBar : m_vBar;
  } else if (h && v) {
    bar = (param->modifiers & kWheelAlt) != 0 ? m_hBar : m_vBar;
  } else {
    bar = v ? m_vBar : m_hBar;
  }
  double step = (param->modifiers & kWheelShift) != 0 ? bar->pageStep : bar->lineStep;
  // Towards the user (0) and to the right (2) scroll on.
  if (param->delta != (horizontal ? 2 : 0)) step = -step;
  RCPtr<LScrollView> self(this);
  // Only the bar is moved here; its value change brings the content along through
  // OnBarValueChange.
  bar->SetValue(bar->GetValue() + step);
  return S_OK;
}

}  // namespace PX
