// The layout engine: turns a control's layout record (LLayoutDescriptor)
// into the control's rectangle, from its parent, its siblings, its children
// and the text of its active look.
//
// A layout pass of one control takes these steps, in this order:
//
//   PX::RectT<double> r;
//   PX::ControlLayout::ComputeRect(layout, parent, {}, {}, {}, r);   // references, anchor, docking
//   PX::PointT<double> position{r.x, r.y}, size{r.width, r.height};
//   PX::ControlLayout::ApplyMinimumSize(control, position, size);    // minima, text growth
//   PX::ControlLayout::ApplyMaximumSize(control, position, size);    // maxima: a maximum wins
//   PX::RectT<double> rect{position.x, position.y, size.x, size.y};
//   rect.Normalize();                                                // then the control's SetRect
//
// Lengths are doubles in pixels. A child's rectangle is in its parent's
// client coordinates (origin at the corner of the parent's client
// rectangle); the parent's scroll offset is not part of it, except for a
// control docked on an axis, which keeps its place on the screen when the
// parent scrolls. X is always done before Y.
//
// The engine keeps nothing between calls and reads controls only through
// ILayoutControl, so it cannot recurse: every control reads the others'
// current rectangles.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/SkinDescriptors.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LLook;

// What the layout engine reads of a control. The control class implements
// it; tests use plain records.
class ILayoutControl {
 public:
  // The control's own layout record; null when it has none.
  virtual const LLayoutDescriptor* GetLayoutDescriptor() const = 0;
  virtual ILayoutControl* GetLayoutParent() const = 0;
  // The rectangle in the parent's client coordinates.
  virtual RectT<double> GetLayoutRect() const = 0;
  // How far the children are scrolled.
  virtual PointT<double> GetLayoutScrollOffset() const = 0;
  // The client rectangle of the active look (or the whole control).
  virtual RectT<double> GetLayoutClientRect() const = 0;
  // The child of that name, searched from the last child to the first; null when none.
  virtual ILayoutControl* FindLayoutChild(const WString& name) const = 0;
  // The children in insertion order.
  virtual std::uint32_t GetLayoutChildCount() const = 0;
  virtual ILayoutControl* GetLayoutChild(std::uint32_t index) const = 0;
  // The active look; null when the control shows none.
  virtual LLook* GetLayoutLook() const = 0;

 protected:
  ~ILayoutControl() = default;
};

class ControlLayout {
 public:
  // The name of a minimum or maximum that bounds a control by the box of its children.
  static constexpr const char16_t* kChildrenReference = u"Children";

  // Position and size from the references, the anchor and docking, the
  // edges rounded to whole pixels. Without a parent, referenceRect (origin
  // and size of the "Parent"/"Screen" frame), clientSize and referencePoint
  // (the origin of a sibling reference) stand in for it. 0, or E_INVALIDARG
  // for a null layout (out untouched).
  static PXRESULT ComputeRect(const LLayoutDescriptor* layout, const ILayoutControl* parent,
                              const RectT<double>& referenceRect, const PointT<double>& clientSize,
                              const PointT<double>& referencePoint, RectT<double>& out);
  // Applies the minima (absolute with text growth, or by a child or the
  // children's box). 0 nothing changed, 1 changed, E_FAIL when the anchor
  // cannot reach a control-referenced minimum; the value of the last axis
  // that set one.
  static PXRESULT ApplyMinimumSize(ILayoutControl& control, PointT<double>& position, PointT<double>& size);
  // Applies the maxima; 0 or 1.
  static PXRESULT ApplyMaximumSize(ILayoutControl& control, PointT<double>& position, PointT<double>& size);

  // Left, top, right and bottom rounded half away from zero.
  static void RoundEdges(RectT<double>& rect);
  // Half away from zero through a 64-bit integer (so -0.0 gives 0); NaN gives 0.
  static double Round(double v);
};

}  // namespace PX
