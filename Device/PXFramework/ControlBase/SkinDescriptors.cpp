/*
 * Builds and edits the plain data objects that describe a control before it exists: visual parts,
 * the text area of a look, the placement and size rules of a layout, and a tree of control
 * descriptors. Objects are held through reference-counted pointers, so setters store a share of
 * what they are given, and a later change to a shared object shows through every holder. Layout
 * rules are kept as separate X and Y fields, which the axis methods pack into small specs so that
 * callers can treat both directions alike. The setters check nothing except the axis number.
 */
#include "ControlBase/SkinDescriptors.h"

#include "ControlBase/VisualPart.h"
#include "Utilities/Storage/ArrayUtils.h"

namespace PX {

// Common end of both factories below. It accepts an empty image or a null colorizer as it comes;
// the callers that need one of them reject its absence before they get here.
RCPtr<LVisualPartDescriptor> LVisualPartDescriptor::Make(const WString& name, const LImageReference& image,
                                                         std::int32_t resizeType,
                                                         const ConstRCPtr<LColorizer>& colorizer, std::int32_t width,
                                                         std::int32_t height, float alphaMod,
                                                         const LImageReference& mask) {
  RCPtr<LVisualPartDescriptor> part(new LVisualPartDescriptor);
  part->Name = name;
  part->Image = image;
  part->ResizeType = resizeType;
  part->Colorizer = colorizer;
  part->Width = width;
  part->Height = height;
  part->ColorizerAlphaMod = alphaMod;
  part->Mask = mask;
  return part;
}

RCPtr<LVisualPartDescriptor> LVisualPartDescriptor::MakeBitmapPart(const WString& name, const LImageReference& image,
                                                                   std::int32_t resizeType,
                                                                   const ConstRCPtr<LColorizer>& colorizer,
                                                                   std::int32_t width, std::int32_t height,
                                                                   float alphaMod, const LImageReference& mask) {
  // A bitmap part without an image yields null rather than an empty part, so callers must test the
  // result before using it. The colorizer may be null here.
  if (image.IsEmpty()) return nullptr;
  return Make(name, image, resizeType, colorizer, width, height, alphaMod, mask);
}

RCPtr<LVisualPartDescriptor> LVisualPartDescriptor::MakeColorPart(const WString& name, std::int32_t resizeType,
                                                                  const ConstRCPtr<LColorizer>& colorizer,
                                                                  std::int32_t width, std::int32_t height,
                                                                  float alphaMod, const LImageReference& mask) {
  // With no image to draw, the colorizer is the part's only source of content, so its absence
  // yields null. The part is made with an empty image reference.
  if (colorizer == nullptr) return nullptr;
  return Make(name, LImageReference(), resizeType, colorizer, width, height, alphaMod, mask);
}

// Replaces the earlier client part, as a look holds just one; non-client parts accumulate in a
// list instead.
PXRESULT LLookDescriptor::SetClientPart(const ConstRCPtr<LDockedPart>& part) {
  m_clientPart = part;
  return S_OK;
}

PXRESULT LLookDescriptor::AddNonClientPart(const ConstRCPtr<LDockedPart>& part) {
  // The list holds pointers to non-const parts, hence the cast. The part itself is shared and not
  // copied, so a change made through the list is seen by whoever passed it in.
  m_nonClientParts.AddItem(RCPtr<LDockedPart>(const_cast<LDockedPart*>(part.Get())));
  return S_OK;
}

// Each edge is a fraction of the given size plus a pixel offset, and the result holds left, top,
// width and height. With width 200, left 0 and +8, right 1 and -8, the edges are 8 and 192, so the
// width is 184. Nothing is clamped: at width 10 the edges are 8 and 2 and the width is -6.
RectT<float> LLookDescriptor::GetTextRect(float width, float height) const {
  if (!HasTextProperties) return {};
  const float left = TextLeftRel * width + static_cast<float>(TextLeftAbs);
  const float top = TextTopRel * height + static_cast<float>(TextTopAbs);
  return {left, top, TextRightRel * width + static_cast<float>(TextRightAbs) - left,
          TextBottomRel * height + static_cast<float>(TextBottomAbs) - top};
}

PXRESULT LLookDescriptor::SetTextProperties(float leftRel, std::int32_t leftAbs, float rightRel, std::int32_t rightAbs,
                                            float hAlign, float topRel, std::int32_t topAbs, float bottomRel,
                                            std::int32_t bottomAbs, float vAlign,
                                            const ConstRCPtr<LVisualPartDescriptor>& foregroundPart) {
  TextLeftRel = leftRel;
  TextLeftAbs = leftAbs;
  TextRightRel = rightRel;
  TextRightAbs = rightAbs;
  TextHAlign = hAlign;
  TextTopRel = topRel;
  TextTopAbs = topAbs;
  TextBottomRel = bottomRel;
  TextBottomAbs = bottomAbs;
  TextVAlign = vAlign;
  TextForegroundPart = foregroundPart;
  // Until this flag is set, GetTextRect answers an empty rectangle whatever the text fields hold.
  HasTextProperties = true;
  return S_OK;
}

// The base is default-constructed instead of copied, so the new object starts with its own
// reference count and not the source's. The list is written by hand: a field added to the class
// must be added here too, or copies silently get its default value.
LLayoutDescriptor::LLayoutDescriptor(const LLayoutDescriptor& other)
    : LRefCountedObject(),
      ClipToParent(other.ClipToParent),
      Z_Order(other.Z_Order),
      TabStop(other.TabStop),
      LayoutOrder(other.LayoutOrder),
      IsVisible(other.IsVisible),
      IsEnabled(other.IsEnabled),
      XIsDocked(other.XIsDocked),
      YIsDocked(other.YIsDocked),
      XPlacementAnchor(other.XPlacementAnchor),
      YPlacementAnchor(other.YPlacementAnchor),
      XPositionToControl(other.XPositionToControl),
      XPositionToControlName(other.XPositionToControlName),
      YPositionToControl(other.YPositionToControl),
      YPositionToControlName(other.YPositionToControlName),
      XPositionRel(other.XPositionRel),
      YPositionRel(other.YPositionRel),
      XPositionAbs(other.XPositionAbs),
      YPositionAbs(other.YPositionAbs),
      XSizeToControl(other.XSizeToControl),
      XSizeToControlName(other.XSizeToControlName),
      YSizeToControl(other.YSizeToControl),
      YSizeToControlName(other.YSizeToControlName),
      XSizeRel(other.XSizeRel),
      YSizeRel(other.YSizeRel),
      XSizeAbs(other.XSizeAbs),
      YSizeAbs(other.YSizeAbs),
      XMinSizeToControl(other.XMinSizeToControl),
      XMinSizeToControlName(other.XMinSizeToControlName),
      YMinSizeToControl(other.YMinSizeToControl),
      YMinSizeToControlName(other.YMinSizeToControlName),
      XMaxSizeToControl(other.XMaxSizeToControl),
      XMaxSizeToControlName(other.XMaxSizeToControlName),
      YMaxSizeToControl(other.YMaxSizeToControl),
      YMaxSizeToControlName(other.YMaxSizeToControlName),
      XMinSizeRel(other.XMinSizeRel),
      YMinSizeRel(other.YMinSizeRel),
      XMaxSizeRel(other.XMaxSizeRel),
      YMaxSizeRel(other.YMaxSizeRel),
      XMinSizeAbs(other.XMinSizeAbs),
      YMinSizeAbs(other.YMinSizeAbs),
      XMaxSizeAbs(other.XMaxSizeAbs),
      YMaxSizeAbs(other.YMaxSizeAbs),
      TextDecoration(other.TextDecoration),
      TextOverflowXType(other.TextOverflowXType),
      TextOverflowYType(other.TextOverflowYType) {}

// Axis 0 reads the X fields and 1 the Y fields; for another axis both outputs are left untouched.
// The braces fill the specs by position, so their order must match the member order of the spec
// types.
PXRESULT LLayoutDescriptor::GetAxis(std::int32_t axis, LayoutPositionSpec& position, LayoutSizeSpec& size) const {
  if (axis == 0) {
    position = {XPlacementAnchor, XPositionToControl, XPositionToControlName, XPositionRel, XPositionAbs, XIsDocked};
    size = {XSizeToControl, XSizeToControlName, XSizeRel, XSizeAbs};
  } else if (axis == 1) {
    position = {YPlacementAnchor, YPositionToControl, YPositionToControlName, YPositionRel, YPositionAbs, YIsDocked};
    size = {YSizeToControl, YSizeToControlName, YSizeRel, YSizeAbs};
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// Counterpart of GetAxis that overwrites the whole position and size of one axis. To change a
// single value, read both specs with GetAxis, edit them and write them back. The size limits are
// separate and stay as they are.
PXRESULT LLayoutDescriptor::SetAxis(std::int32_t axis, const LayoutPositionSpec& p, const LayoutSizeSpec& s) {
  if (axis == 0) {
    XPlacementAnchor = p.Anchor, XPositionToControl = p.Kind, XPositionToControlName = p.Name;
    XPositionRel = p.Rel, XPositionAbs = p.Abs, XIsDocked = p.Docked;
    XSizeToControl = s.Kind, XSizeToControlName = s.Name, XSizeRel = s.Rel, XSizeAbs = s.Abs;
  } else if (axis == 1) {
    YPlacementAnchor = p.Anchor, YPositionToControl = p.Kind, YPositionToControlName = p.Name;
    YPositionRel = p.Rel, YPositionAbs = p.Abs, YIsDocked = p.Docked;
    YSizeToControl = s.Kind, YSizeToControlName = s.Name, YSizeRel = s.Rel, YSizeAbs = s.Abs;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// Renames the control that position and size refer to, on both axes. Names are compared whatever
// reference kind is stored beside them, and several can change in one call.
PXRESULT LLayoutDescriptor::ReplaceControlReference(const WString& oldName, const WString& newName) {
  // 1 means that no name matched. It is not a failure code, so a caller that needs to know whether
  // something changed must compare with S_OK.
  PXRESULT result = 1;
  for (WString* name : {&XPositionToControlName, &YPositionToControlName, &XSizeToControlName, &YSizeToControlName}) {
    if (*name != oldName) continue;
    *name = newName;
    result = S_OK;
  }
  return result;
}

// The minimum and maximum sizes of an axis, under the same axis numbering and the same untouched
// outputs on E_INVALIDARG as GetAxis.
PXRESULT LLayoutDescriptor::GetAxisLimits(std::int32_t axis, LayoutLimitSpec& minimum, LayoutLimitSpec& maximum) const {
  if (axis == 0) {
    minimum = {XMinSizeToControl, XMinSizeToControlName, XMinSizeRel, XMinSizeAbs};
    maximum = {XMaxSizeToControl, XMaxSizeToControlName, XMaxSizeRel, XMaxSizeAbs};
  } else if (axis == 1) {
    minimum = {YMinSizeToControl, YMinSizeToControlName, YMinSizeRel, YMinSizeAbs};
    maximum = {YMaxSizeToControl, YMaxSizeToControlName, YMaxSizeRel, YMaxSizeAbs};
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// Writes both limits of the axis at once, so a caller changing only the minimum must pass the
// current maximum back as well. No check is made that the minimum is below the maximum.
PXRESULT LLayoutDescriptor::SetAxisLimits(std::int32_t axis, const LayoutLimitSpec& mn, const LayoutLimitSpec& mx) {
  if (axis == 0) {
    XMinSizeToControl = mn.ToControl, XMinSizeToControlName = mn.Name, XMinSizeRel = mn.Rel, XMinSizeAbs = mn.Abs;
    XMaxSizeToControl = mx.ToControl, XMaxSizeToControlName = mx.Name, XMaxSizeRel = mx.Rel, XMaxSizeAbs = mx.Abs;
  } else if (axis == 1) {
    YMinSizeToControl = mn.ToControl, YMinSizeToControlName = mn.Name, YMinSizeRel = mn.Rel, YMinSizeAbs = mn.Abs;
    YMaxSizeToControl = mx.ToControl, YMaxSizeToControlName = mx.Name, YMaxSizeRel = mx.Rel, YMaxSizeAbs = mx.Abs;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// Only the list changes: the child's own m_parent is not set here.
PXRESULT LControlDescriptor::AddChild(const RCPtr<LControlDescriptor>& child) {
  m_children.AddItem(child);
  return S_OK;
}

PXRESULT LControlDescriptor::SetSkin(const RCPtr<LSkinDescriptor>& skin) {
  m_skin = skin;
  return S_OK;
}

PXRESULT LControlDescriptor::SetLayoutDescriptor(const RCPtr<LLayoutDescriptor>& layout) {
  m_layout = layout;
  return S_OK;
}

PXRESULT LControlDescriptor::SetCreateParams(const ConstRCPtr<LStringTable>& params) {
  m_createParams = params;
  return S_OK;
}

// A shallow copy: the clone gets its own child list, but the entries, skin, layout and create
// parameters are the same objects as the original's. To alter the layout of the clone alone, copy
// the LLayoutDescriptor first and pass the copy to SetLayoutDescriptor. The clone also keeps the
// original's parent, without being added to that parent's children here.
RCPtr<LControlDescriptor> LControlDescriptor::Clone() const {
  RCPtr<LControlDescriptor> clone(new LControlDescriptor(m_class, m_name, m_parent));
  clone->m_createFunction = m_createFunction;
  clone->m_children.Assign(m_children);
  clone->m_skin = m_skin;
  clone->m_layout = m_layout;
  clone->m_createParams = m_createParams;
  return clone;
}

// Sorts in place by ascending LayoutOrder, as it stands at the time of the call; a later change of
// an order needs another sort.
void LControlDescriptor::SortChildren() {
  ArrayUtils::Sort(static_cast<IArray<RCPtr<LControlDescriptor>>&>(m_children), 0, m_children.GetCount(),
                   [](const RCPtr<LControlDescriptor>& a, const RCPtr<LControlDescriptor>& b) {
                     // A null child or one without a layout counts as order 0, so it lands between
                     // negative and positive orders: 2, no layout, -1 becomes -1, no layout, 2.
                     // Equal orders are not decided here, so their relative order depends on
                     // ArrayUtils::Sort.
                     const std::int32_t orderA = a && a->m_layout ? a->m_layout->LayoutOrder : 0;
                     const std::int32_t orderB = b && b->m_layout ? b->m_layout->LayoutOrder : 0;
                     return orderA < orderB;
                   });
}

}  // namespace PX
