/*
 * Turns a layout record into a control's rectangle and then bends that rectangle to its size
 * bounds. ComputeRect places the control from its anchor, position and size, measured against the
 * parent, the parent's client area or a named sibling. ApplyMinimumSize and ApplyMaximumSize then
 * change a position and size in place, using the control's children, look and text. Each works
 * horizontally first, then vertically, through one flattened Axis view, and the text growth relies
 * on that order: the height is measured for the width already settled.
 */
#include "ControlBase/ControlLayout.h"

#include <algorithm>
#include <cmath>

#include "ControlBase/FontText.h"
#include "ControlBase/Look.h"

namespace PX {

namespace {

constexpr double kTiny = 2.220446049250313e-16;  // 2^-52
// Up to this size a float still holds every whole number exactly.
constexpr float kFloatLimit = 8388608.0f;        // 2^23

// One axis of a layout record.
struct Axis {
  // Share of the control's own length that lies before its position point: 0 pins the near edge,
  // 0.5 the centre, 1 the far edge.
  float anchor;
  // A docked control has the parent's scroll offset added to its place.
  bool docked;
  std::int32_t positionKind;
  // The name pointers refer into the layout record, so an Axis must not outlive it.
  const WString* positionName;
  float positionRel;
  double positionAbs;
  std::int32_t sizeKind;
  const WString* sizeName;
  float sizeRel;
  double sizeAbs;
  // True: the bound is an edge taken from a child or the children's box. False: minAbs is a plain
  // length.
  bool minToControl;
  const WString* minName;
  float minRel;
  double minAbs;
  bool maxToControl;
  const WString* maxName;
  float maxRel;
  double maxAbs;
  std::int32_t overflow;
};

// The values are matched to the Axis fields by position alone, and neighbours of the same type
// would swap without a compile error, so change the struct and both lists together.
Axis AxisOf(const LLayoutDescriptor& l, int axis) {
  if (axis == 0) {
    return {l.XPlacementAnchor, l.XIsDocked, l.XPositionToControl, &l.XPositionToControlName, l.XPositionRel,
            l.XPositionAbs, l.XSizeToControl, &l.XSizeToControlName, l.XSizeRel, l.XSizeAbs, l.XMinSizeToControl,
            &l.XMinSizeToControlName, l.XMinSizeRel, l.XMinSizeAbs, l.XMaxSizeToControl, &l.XMaxSizeToControlName,
            l.XMaxSizeRel, l.XMaxSizeAbs, l.TextOverflowXType};
  }
  return {l.YPlacementAnchor, l.YIsDocked, l.YPositionToControl, &l.YPositionToControlName, l.YPositionRel,
          l.YPositionAbs, l.YSizeToControl, &l.YSizeToControlName, l.YSizeRel, l.YSizeAbs, l.YMinSizeToControl,
          &l.YMinSizeToControlName, l.YMinSizeRel, l.YMinSizeAbs, l.YMaxSizeToControl, &l.YMaxSizeToControlName,
          l.YMaxSizeRel, l.YMaxSizeAbs, l.TextOverflowYType};
}

double& At(PointT<double>& p, int axis) { return axis == 0 ? p.x : p.y; }
double At(const PointT<double>& p, int axis) { return axis == 0 ? p.x : p.y; }
double Origin(const RectT<double>& r, int axis) { return axis == 0 ? r.x : r.y; }
double Length(const RectT<double>& r, int axis) { return axis == 0 ? r.width : r.height; }

bool IsDockedOn(const ILayoutControl& control, int axis) {
  const LLayoutDescriptor* l = control.GetLayoutDescriptor();
  return l != nullptr && (axis == 0 ? l->XIsDocked : l->YIsDocked);
}

// A child without a layout record counts as clipped, and so takes part in the children's box of a
// minimum.
bool ClipsToParent(const ILayoutControl& control) {
  const LLayoutDescriptor* l = control.GetLayoutDescriptor();
  return l == nullptr || l->ClipToParent;
}

// A float clamped to [-2^23, 2^23].
float ClampFloat(float v) { return std::clamp(v, -kFloatLimit, kFloatLimit); }

// A single-precision value truncated toward zero into 64 bits.
std::int64_t TruncateToInt(float v) {
  // A clamp lets NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(v)) return 0;
  // 9.2e18 lies just below 2^63, which keeps the conversion in range.
  return static_cast<std::int64_t>(std::clamp(v, -9.2e18f, 9.2e18f));
}

// The reference frame of ComputeRect on one axis.
struct Frame {
  const ILayoutControl* parent;
  // P is what parent-relative edges are shifted by, PS the parent's full size, CS its client size
  // and S its scroll offset.
  PointT<double> P, PS, CS, S, referencePoint;
};

// Origin and length of a sibling reference on one axis.
void SiblingReference(const Frame& f, const WString& name, int axis, double& origin, double& length) {
  origin = 0;
  length = 0;
  // Without a parent there are no siblings: the reference point stands in with length 0, so the
  // relative part drops out.
  if (f.parent == nullptr) {
    origin = At(f.referencePoint, axis);
    return;
  }
  const ILayoutControl* sibling = f.parent->FindLayoutChild(name);
  // An unknown name leaves origin and length at 0, and only the absolute part of the position or
  // size remains.
  if (sibling == nullptr) return;
  const RectT<double> r = sibling->GetLayoutRect();
  origin = Origin(r, axis);
  length = Length(r, axis);
  // A docked sibling's rectangle already contains the scroll offset; it is taken out here, and
  // ComputeRect adds it again if the control itself is docked.
  if (IsDockedOn(*sibling, axis)) origin -= At(f.S, axis);
}

// A child's rectangle moved into the coordinates of the control's parent.
RectT<double> MovedChild(const ILayoutControl& control, const ILayoutControl& child, const PointT<double>& position,
                         int dockAxis) {
  // Uses the position being worked out, not the control's stored one. Child x 10, scroll 5, client
  // x 4 and position 100 give 109.
  const RectT<double> r = child.GetLayoutRect();
  const PointT<double> scroll = control.GetLayoutScrollOffset();
  const RectT<double> client = control.GetLayoutClientRect();
  RectT<double> moved{r.x - scroll.x + client.x + position.x, r.y - scroll.y + client.y + position.y, r.width,
                      r.height};
  if (dockAxis >= 0 && IsDockedOn(child, dockAxis)) {
    moved.x -= scroll.x;
    moved.y -= scroll.y;
  }
  return moved;
}

// The reference rectangle of a control-referenced bound, or false when the
// bound names nothing usable. maximum: every child counts for the box, and
// a first child docked on both axes gives no box.
bool ControlReference(const ILayoutControl& control, const WString& name, int axis, float anchor,
                      const PointT<double>& position, bool maximum, RectT<double>& reference) {
  const std::uint32_t count = control.GetLayoutChildCount();
  if (count == 0) return false;
  // A real child of that name takes precedence over the reserved name for all children.
  if (const ILayoutControl* child = control.FindLayoutChild(name)) {
    reference = MovedChild(control, *child, position, axis);
    return true;
  }
  if (!(name == ControlLayout::kChildrenReference)) return false;
  const ILayoutControl* first = control.GetLayoutChild(0);
  if (first == nullptr) return false;
  if (maximum && IsDockedOn(*first, 0) && IsDockedOn(*first, 1)) return false;
  RectT<double> box = MovedChild(control, *first, position, -1);
  // The count is at least 1 here, so the unsigned start cannot wrap; with a single child the loop
  // does not run.
  for (std::uint32_t i = count - 1; i >= 1; --i) {
    const ILayoutControl* child = control.GetLayoutChild(i);
    if (child == nullptr || (!maximum && !ClipsToParent(*child))) continue;
    const RectT<double> r = MovedChild(control, *child, position, axis);
    // The box grows on the requested axis only; its other extent stays that of the first child.
    double& boxOrigin = axis == 0 ? box.x : box.y;
    double& boxLength = axis == 0 ? box.width : box.height;
    const double far = Origin(r, axis) + Length(r, axis);
    // The far edge is extended before the origin moves, since the sum needs the old origin. A box
    // from 10 to 30 and a child from 5 to 50: length 20 becomes 40, then 45 with origin 5.
    if (far > boxOrigin + boxLength) boxLength += far - (boxOrigin + boxLength);
    if (Origin(r, axis) < boxOrigin) {
      boxLength += boxOrigin - Origin(r, axis);
      boxOrigin = Origin(r, axis);
    }
  }
  // Only the size of the box is kept, its own offset is dropped. With anchor 0 it starts at the
  // control's position.
  reference = {position.x - anchor * box.width, position.y - anchor * box.height, box.width, box.height};
  return true;
}

// The control's non-client border added to every axis bounded by its children.
void AddBorderForChildren(ILayoutControl& control, const LLayoutDescriptor& layout, bool maximum,
                          PointT<double>& size) {
  const LLook* look = control.GetLayoutLook();
  if (look == nullptr) return;
  // The border is the stored rectangle less the look's client rectangle: widths 200 and 190 add
  // 10.
  const RectT<double> rect = control.GetLayoutRect();
  const RectT<LONG>& client = look->GetClientRect();
  const bool x = maximum ? layout.XMaxSizeToControl && layout.XMaxSizeToControlName == ControlLayout::kChildrenReference
                         : layout.XMinSizeToControl && layout.XMinSizeToControlName == ControlLayout::kChildrenReference;
  const bool y = maximum ? layout.YMaxSizeToControl && layout.YMaxSizeToControlName == ControlLayout::kChildrenReference
                         : layout.YMinSizeToControl && layout.YMinSizeToControlName == ControlLayout::kChildrenReference;
  if (x) size.x += rect.width - client.width;
  if (y) size.y += rect.height - client.height;
}

// How much a text-bearing control grows on one axis to show its text.
double TextGrowth(ILayoutControl& control, const LLayoutDescriptor& layout, int axis, const PointT<double>& size,
                  double minimum) {
  LLook* look = control.GetLayoutLook();
  if (look == nullptr || look->GetTextBlock() == nullptr || look->GetDescriptor() == nullptr) return minimum;
  LFontText& text = *look->GetTextBlock();
  const LLookDescriptor& d = *look->GetDescriptor();
  const RectT<float> area = d.GetTextRect(static_cast<float>(size.x), static_cast<float>(size.y));
  const float areaWidth = ClampFloat(area.width);
  const float areaHeight = ClampFloat(area.height);
  if (axis == 0) {
    // Any overflow type but clip gets this far, yet only the expanding one widens the control.
    if (layout.TextOverflowXType != kTextOverflowExpand) return minimum;
    // The wrap setting stays on the text block after the return, and the vertical pass measures
    // with it.
    text.SetWrap(false);
    const float need = std::ceil(static_cast<float>(text.GetTextWidth()) - areaWidth);
    double m = minimum;
    if (need > 0) {
      // A text area of absolute edges only grows one for one.
      const float span = d.TextRightRel - d.TextLeftRel;
      // The text area gains only its share of any growth: 30 missing with a span of 0.5 needs 60
      // more.
      const std::int64_t grow = TruncateToInt(span != 0 ? std::ceil(need / span) : need);
      m = std::max(m, size.x + static_cast<double>(grow));
    }
    // A positive absolute maximum beats both the text and the minimum; the text then wraps,
    // leaving the rest to the height.
    if (layout.XMaxSizeAbs > 0 && !layout.XMaxSizeToControl && m > layout.XMaxSizeAbs) {
      m = layout.XMaxSizeAbs;
      text.SetWrap(true);
    }
    return m;
  }
  // size.x already holds the result of the horizontal pass; the clamp keeps it within 32 bits for
  // the cast.
  const double width = std::clamp(size.x, -2147483648.0, 2147483647.0);
  const float height = static_cast<float>(text.GetTextHeight(static_cast<std::int32_t>(width)));
  const float need = std::ceil(height - areaHeight);
  // Written as a negation so that NaN also ends here.
  if (!(need > 0)) return minimum;
  const float span = d.TextBottomRel - d.TextTopRel;
  const std::int64_t grow = TruncateToInt(span != 0 ? std::ceil(need / span) : need);
  return std::max(minimum, size.y + static_cast<double>(grow));
}

}  // namespace

// Rounds halves away from zero, 2.5 to 3 and -2.5 to -3; NaN becomes 0, and huge values are
// clamped before the cast.
double ControlLayout::Round(double v) {
  if (std::isnan(v)) return 0;
  const double shifted = std::signbit(v) ? v - 0.5 : v + 0.5;
  return static_cast<double>(static_cast<std::int64_t>(std::clamp(shifted, -9.2e18, 9.2e18)));
}

// Rounds the edges, not the length, so that rectangles sharing an edge still meet. x 10.4 with
// width 10.3 gives edges 10 and 21, hence width 11.
void ControlLayout::RoundEdges(RectT<double>& rect) {
  const double left = Round(rect.x);
  const double right = Round(rect.x + rect.width);
  const double top = Round(rect.y);
  const double bottom = Round(rect.y + rect.height);
  rect = {left, top, right - left, bottom - top};
}

// Finds for each axis the position point, then the length, then the near edge. The three reference
// arguments count only when parent is null. On E_INVALIDARG, out is left untouched.
PXRESULT ControlLayout::ComputeRect(const LLayoutDescriptor* layout, const ILayoutControl* parent,
                                    const RectT<double>& referenceRect, const PointT<double>& clientSize,
                                    const PointT<double>& referencePoint, RectT<double>& out) {
  if (layout == nullptr) return E_INVALIDARG;
  Frame f{parent, {}, {}, {}, {}, referencePoint};
  if (parent != nullptr) {
    const RectT<double> client = parent->GetLayoutClientRect();
    const RectT<double> rect = parent->GetLayoutRect();
    // Moves the parent's outer edge into client coordinates: with the client area at x 4, that
    // edge is at -4.
    f.P = {-client.x, -client.y};
    f.PS = {rect.width, rect.height};
    f.CS = {client.width, client.height};
    f.S = parent->GetLayoutScrollOffset();
  } else {
    f.P = {referenceRect.x, referenceRect.y};
    f.PS = {referenceRect.width, referenceRect.height};
    f.CS = clientSize;
  }
  double place[2];
  double length[2];
  for (int axis = 0; axis < 2; ++axis) {
    const Axis a = AxisOf(*layout, axis);
    double p;
    switch (a.positionKind) {
      case kPositionToParent:
        // Only the relative part is rounded before the offsets are added: 0.5 of 101 gives 51.
        p = Round(a.positionRel * At(f.PS, axis)) + a.positionAbs + At(f.P, axis);
        break;
      case kPositionToClient:
        p = Round(a.positionRel * At(f.CS, axis)) + a.positionAbs;
        break;
      default: {
        double origin, len;
        SiblingReference(f, *a.positionName, axis, origin, len);
        p = Round(a.positionRel * len) + origin + a.positionAbs;
        break;
      }
    }
    double s = 0;
    if (a.sizeKind == kSizeToSelf) {
      s = a.sizeAbs < 0 ? 0 : a.sizeAbs;
    } else {
      // For the other size kinds the record describes an edge to reach, not a length.
      double e;
      if (a.sizeKind == kSizeToParent) {
        e = Round(a.sizeRel * At(f.PS, axis)) + At(f.P, axis) + a.sizeAbs;
      } else if (a.sizeKind == kSizeToClient) {
        e = Round(a.sizeRel * At(f.CS, axis)) + a.sizeAbs;
      } else {
        double origin, len;
        SiblingReference(f, *a.sizeName, axis, origin, len);
        e = Round(a.sizeRel * len) + origin + a.sizeAbs;
      }
      const double d = e - p;
      const double anchor = a.anchor;
      // Solves for the length that puts the far edge on e while the anchor stays at p: p 100, e
      // 400, anchor 0.25 give length 400, from 0 to 400. If e lies before p, the near edge is put
      // there instead. An anchor that cannot reach e, such as 1 with e beyond p, leaves length 0
      // and avoids a division by zero.
      if (d > 0 && anchor >= 0 && anchor < 1) {
        s = d / (1 - anchor);
      } else if (d < 0 && anchor > 0 && anchor <= 1) {
        s = d / -anchor;
      }
    }
    double x = p - static_cast<double>(a.anchor) * s;
    if (a.docked) x += At(f.S, axis);
    place[axis] = x;
    length[axis] = s;
  }
  out = {place[0], place[1], length[0], length[1]};
  RoundEdges(out);
  return S_OK;
}

// Returns 1 when a bound changed the control and E_FAIL when the anchor prevents it. One result
// serves both axes, so the vertical outcome can replace the horizontal one.
PXRESULT ControlLayout::ApplyMinimumSize(ILayoutControl& control, PointT<double>& position, PointT<double>& size) {
  const LLayoutDescriptor* layout = control.GetLayoutDescriptor();
  if (layout == nullptr) return S_OK;
  PXRESULT result = S_OK;
  for (int axis = 0; axis < 2; ++axis) {
    const Axis a = AxisOf(*layout, axis);
    double& pos = At(position, axis);
    double& len = At(size, axis);
    if (!a.minToControl) {
      double m = a.minAbs;
      if (a.overflow != kTextOverflowClip) m = TextGrowth(control, *layout, axis, size, m);
      if (m > len) {
        const double delta = m - len;
        len = m;
        // Growth is shared out around the anchor: from 60 to 100 with anchor 0.5, the position
        // moves back by 20.
        pos -= Round(a.anchor * delta);
        result = 1;
      }
      continue;
    }
    RectT<double> reference;
    if (!ControlReference(control, *a.minName, axis, a.anchor, position, false, reference)) continue;
    if (!(Length(reference, axis) > 0)) continue;
    // e is a coordinate the control must reach, from whichever side it falls short.
    const double e = a.minRel * Length(reference, axis) + Origin(reference, axis) + a.minAbs;
    if (pos > e) {
      // Stretches the near edge back to e. Position 50, length 40, e 20, anchor 0.5: length 100
      // from 20, the centre still at 70. Anchor 0 pins the near edge, hence E_FAIL.
      if (a.anchor > 0 && a.anchor <= 1) {
        len += Round((pos - e) / a.anchor);
        pos = e;
        result = 1;
      } else {
        result = E_FAIL;
      }
    } else if (pos + len < e) {
      if (a.anchor >= 0 && a.anchor < 1) {
        // Position 10, length 20, e 60, anchor 0.5: the gap of 30 shifts the position to -20 and
        // the length becomes 80, the centre still at 20.
        const double shift = Round(a.anchor * (e - (pos + len)) / (1 - a.anchor));
        pos -= shift;
        len = Round(e) - pos;
        result = 1;
      } else {
        result = E_FAIL;
      }
    }
    // Both axes' names are looked at in the pass of each axis that gets here:
    // with "Children" on both, each axis takes the border once per pass.
    AddBorderForChildren(control, *layout, false, size);
  }
  return result;
}

// Counterpart of ApplyMinimumSize that only shortens at a bound; it does not look at the text and
// does not return E_FAIL.
PXRESULT ControlLayout::ApplyMaximumSize(ILayoutControl& control, PointT<double>& position, PointT<double>& size) {
  const LLayoutDescriptor* layout = control.GetLayoutDescriptor();
  if (layout == nullptr) return S_OK;
  PXRESULT result = S_OK;
  for (int axis = 0; axis < 2; ++axis) {
    const Axis a = AxisOf(*layout, axis);
    double& pos = At(position, axis);
    double& len = At(size, axis);
    if (!a.maxToControl) {
      // An absolute maximum of exactly 0 is no maximum.
      if (a.maxAbs != 0 && a.maxAbs < len) {
        const double delta = a.maxAbs - len;
        len = a.maxAbs;
        // delta is negative here, so the position moves forward: from 100 down to 60 with anchor
        // 0.5 adds 20.
        pos -= Round(a.anchor * delta);
        result = 1;
      }
      continue;
    }
    RectT<double> reference;
    if (!ControlReference(control, *a.maxName, axis, a.anchor, position, true, reference)) continue;
    // Both extents must be non-empty, though only the one on this axis is used for the edge.
    if (!(reference.width > kTiny && reference.height > kTiny)) continue;
    const double e = a.maxRel * Length(reference, axis) + Origin(reference, axis) + a.maxAbs;
    // Cuts only when e falls strictly inside the control. Position 10, length 100, e 90, anchor 0:
    // the length becomes 80.
    if (pos < e && e < pos + len) {
      const double overshoot = pos + len - e;
      pos += Round(a.anchor * overshoot);
      len = Round(e) - pos;
      result = 1;
    }
    AddBorderForChildren(control, *layout, true, size);
  }
  return result;
}

}  // namespace PX
