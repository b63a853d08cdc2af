// The records a skin is read into: what each control of the skin is, how it
// is laid out, and what it is drawn with.
//
// The XML loader of the control factory (ControlFactory.h) builds one graph
// of these records per skin and keeps it for the life of the application:
//
//   LControlFactory (maps by name, skin list)
//     ├── LColorizer ─────────────┐
//     ├── LVisualPartDescriptor ──┘ (image and/or colorizer)
//     ├── LLookDescriptor ── LDockedPart ── LVisualPartDescriptor
//     ├── LLookList (slots of LLookDescriptor, some null)
//     └── LControlDescriptor "Application" (one root per top-level skin)
//           ├── LSkinDescriptor ── LLookList
//           ├── LLayoutDescriptor
//           ├── LStringTable (create parameters)
//           └── children: LControlDescriptor ...
//
// Ownership runs downwards only; a descriptor's Parent is a plain pointer
// that holds no reference, so releasing the factory releases the graph.
// The records are shared, never copied implicitly; the only copies are
// LControlDescriptor::Clone and the field-by-field copy of a layout record
// (a control lays itself out on its own copy, never on the skin's).
//
// Field names are the skin's attribute names where an attribute sets them.
//
// Threads: built on the user-interface thread while a skin loads, read-only
// afterwards except the cached create function of a control descriptor and
// the IsVisible flag that LControlFactory::CreateControlByName sets.
#pragma once

#include <cstdint>

#include "ControlBase/StringTable.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/Colorizer.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LBitmap;
class LControl;
class LControlDescriptor;
class LVisualPart;

// Builds a control of one registered class (LControlFactory) with its parent
// (null for a top-level control) and its descriptor, and returns it fully
// built: descriptor applied, children created, initialised and laid out.
using ControlCreateFunction = RCPtr<LControl> (*)(const RCPtr<LControl>& parent,
                                                  const RCPtr<LControlDescriptor>& descriptor);

// A region of a bitmap: the file (a path, or "::" and a resource name) and
// the rectangle in it. An empty File means no bitmap.
struct LImageReference {
  WString File;
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::int32_t Width = 0;
  std::int32_t Height = 0;

  bool IsEmpty() const { return File.IsEmpty(); }
};

// How a part fills a rectangle larger or smaller than itself.
enum PartResizeType : std::int32_t { kResizeStretch = 0, kResizeTile = 1, kResizeCenter = 2 };

// One Part element: a bitmap region, a colour fill, or a colorized bitmap.
// Made only through the two makers, which never build a part with neither a
// bitmap nor a colorizer.
class LVisualPartDescriptor : public virtual LRefCountedObject {
 public:
  // Null when image is empty. The part takes the colorizer too, when given.
  static RCPtr<LVisualPartDescriptor> MakeBitmapPart(const WString& name, const LImageReference& image,
                                                     std::int32_t resizeType, const ConstRCPtr<LColorizer>& colorizer,
                                                     std::int32_t width, std::int32_t height, float alphaMod,
                                                     const LImageReference& mask);
  // Null when colorizer is null; the part has no image.
  static RCPtr<LVisualPartDescriptor> MakeColorPart(const WString& name, std::int32_t resizeType,
                                                    const ConstRCPtr<LColorizer>& colorizer, std::int32_t width,
                                                    std::int32_t height, float alphaMod, const LImageReference& mask);

  WString Name;
  LImageReference Image;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t ResizeType = kResizeStretch;
  ConstRCPtr<LColorizer> Colorizer;
  float ColorizerAlphaMod = 1.0f;
  LImageReference Mask;

  ~LVisualPartDescriptor() override;

  // The drawable part, built on the first call and shared while anything
  // holds it (VisualPart.h); null when the part draws nothing: no colorizer
  // and no image, or artwork that cannot be loaded. A colour this machine
  // cannot make (a gradient, an image with a mask) raises the bitmap's
  // error, and nothing is cached.
  RCPtr<LVisualPart> GetVisualPart();
  // The region of a named image; null when the image cannot be loaded.
  static RCPtr<LBitmap> LoadPartBitmap(const LImageReference& image);
  // A part without a bitmap; null for a null colorizer.
  static RCPtr<LVisualPart> CreateColourPart(const WString& name, const RCPtr<LColorizer>& colorizer,
                                             std::int32_t width, std::int32_t height, std::int32_t resizeType,
                                             float alphaMod, const RCPtr<LBitmap>& mask);
  // Drops the cached part when it is this one (the part going away).
  void ClearVisualPart(LVisualPart* part);

 private:
  LVisualPartDescriptor() = default;
  static RCPtr<LVisualPartDescriptor> Make(const WString& name, const LImageReference& image, std::int32_t resizeType,
                                           const ConstRCPtr<LColorizer>& colorizer, std::int32_t width,
                                           std::int32_t height, float alphaMod, const LImageReference& mask);

  RCPtr<LVisualPart> m_visualPart;
};

// Places a visual part relative to a control's rectangle (ClientPart and
// NonClientPart elements).
class LDockedPart : public virtual LRefCountedObject {
 public:
  // Bits of AnchoredEdges: which offsets were given.
  enum : std::uint32_t { kAnchorLeft = 1, kAnchorTop = 2, kAnchorRight = 4, kAnchorBottom = 8, kAnchorAll = 15 };

  struct Placement {
    std::uint32_t AnchoredEdges = 0;
    std::int32_t OffsetLeft = 0;
    std::int32_t OffsetTop = 0;
    std::int32_t OffsetRight = 0;
    std::int32_t OffsetBottom = 0;
    bool HasWidth = false;
    std::int32_t Width = 0;
    bool HasHeight = false;
    std::int32_t Height = 0;
  };

  LDockedPart(const ConstRCPtr<LVisualPartDescriptor>& part, const Placement& placement)
      : Part(part), AnchoredEdges(placement.AnchoredEdges), OffsetLeft(placement.OffsetLeft),
        OffsetTop(placement.OffsetTop), OffsetRight(placement.OffsetRight), OffsetBottom(placement.OffsetBottom),
        HasWidth(placement.HasWidth), Width(placement.Width), HasHeight(placement.HasHeight),
        Height(placement.Height) {}

  // The visual part of Part (null when it draws nothing).
  RCPtr<LVisualPart> GetVisualPart() const;

  const ConstRCPtr<LVisualPartDescriptor> Part;
  const std::uint32_t AnchoredEdges;
  const std::int32_t OffsetLeft;
  const std::int32_t OffsetTop;
  const std::int32_t OffsetRight;
  const std::int32_t OffsetBottom;
  const bool HasWidth;
  const std::int32_t Width;
  const bool HasHeight;
  const std::int32_t Height;
};

// One Look element of the Looks section: the client part, the non-client
// parts in document order, and where and with what the label text goes.
class LLookDescriptor : public virtual LRefCountedObject {
 public:
  explicit LLookDescriptor(const WString& name) : m_name(name) {}

  // Replace the client part / append a non-client part; 0.
  PXRESULT SetClientPart(const ConstRCPtr<LDockedPart>& part);
  PXRESULT AddNonClientPart(const ConstRCPtr<LDockedPart>& part);
  // The text rectangle (relative edges 0..1 of the control plus absolute
  // offsets in pixels), the alignment factors and the part painting the
  // text; sets HasTextProperties. 0.
  PXRESULT SetTextProperties(float leftRel, std::int32_t leftAbs, float rightRel, std::int32_t rightAbs, float hAlign,
                             float topRel, std::int32_t topAbs, float bottomRel, std::int32_t bottomAbs, float vAlign,
                             const ConstRCPtr<LVisualPartDescriptor>& foregroundPart);

  const WString& GetName() const { return m_name; }
  const ConstRCPtr<LDockedPart>& GetClientPart() const { return m_clientPart; }
  const RCPtrArray<LDockedPart, 1, 0>& GetNonClientParts() const { return m_nonClientParts; }
  // The text rectangle (x, y, width, height) in a control of this size; all
  // 0 without text properties.
  RectT<float> GetTextRect(float width, float height) const;

  // The text values mean something only when HasTextProperties is true.
  bool HasTextProperties = false;
  float TextLeftRel = 0.0f;
  float TextRightRel = 0.0f;
  float TextTopRel = 0.0f;
  float TextBottomRel = 0.0f;
  std::int32_t TextLeftAbs = 0;
  std::int32_t TextRightAbs = 0;
  std::int32_t TextTopAbs = 0;
  std::int32_t TextBottomAbs = 0;
  float TextHAlign = 0.0f;
  float TextVAlign = 0.0f;
  ConstRCPtr<LVisualPartDescriptor> TextForegroundPart;

 private:
  WString m_name;
  ConstRCPtr<LDockedPart> m_clientPart;
  RCPtrArray<LDockedPart, 1, 0> m_nonClientParts;
};

// A control's looks by index: exactly NumLooks slots, null where no Look
// element of the LookList filled them. Which slot shows is the control's
// choice.
using LLookList = LRCPtrArray<LLookDescriptor, 1, 0>;

// One Skin element. A top-level skin uses Name and the font name, size and
// style; a skin nested in a SubControl has its look list and takes the five
// font fields from the SubControl.
class LSkinDescriptor : public virtual LRefCountedObject {
 public:
  explicit LSkinDescriptor(const WString& name) : Name(name) {}

  WString Name;
  RCPtr<LLookList> LookList;
  bool FontInheritsFromParent = false;
  bool FontSizeIsRelative = false;
  WString FontName;
  // Points; a top-level skin's size counts only when it is at least 1.
  float FontSize = 0.0f;
  // Style bits (1 bold, 2 italic, 4 underline, 8 strike-out); -1: not given.
  std::int32_t FontStyle = -1;
};

// What a position or size along one axis is measured against.
enum PositionToControlKind : std::int32_t {
  kPositionToParent = 0,  // "Parent" or "Screen"
  kPositionToClient = 1,  // "Client" or "Active Window"
  kPositionToNamed = 2,   // a control named by the text
};
enum SizeToControlKind : std::int32_t {
  kSizeToParent = 0,  // "Parent" or "Screen"
  kSizeToClient = 1,  // "Client" or "Active Window"
  kSizeToSelf = 2,    // "Self"
  kSizeToNamed = 3,   // a control named by the text
};
enum TextOverflowType : std::int32_t { kTextOverflowClip = 0, kTextOverflowExpand = 1, kTextOverflowWrap = 2 };

// Where a control goes on one axis: its anchor, what the position is
// measured from (a PositionToControlKind, and the name for a named control),
// the relative and absolute parts, and docking.
struct LayoutPositionSpec {
  float Anchor = 0.0f;
  std::int32_t Kind = kPositionToClient;
  WString Name;
  float Rel = 0.0f;
  double Abs = 0.0;
  bool Docked = false;
  bool operator==(const LayoutPositionSpec&) const = default;
};
// How long a control is on one axis (a SizeToControlKind).
struct LayoutSizeSpec {
  std::int32_t Kind = kSizeToSelf;
  WString Name;
  float Rel = 0.0f;
  double Abs = 0.0;
  bool operator==(const LayoutSizeSpec&) const = default;
};
// A minimum or maximum on one axis: absolute, or relative to a named child
// (or "Children").
struct LayoutLimitSpec {
  bool ToControl = false;
  WString Name;
  float Rel = 0.0f;
  double Abs = 0.0;
  bool operator==(const LayoutLimitSpec&) const = default;
};

// The layout attributes of one SubControl element; the layout engine gives
// them their meaning. Per axis a position or size is: what it is relative
// to, a relative factor and an absolute amount (a whole number of pixels).
// Copying the record copies every field.
class LLayoutDescriptor : public virtual LRefCountedObject {
 public:
  LLayoutDescriptor() = default;
  // The field-by-field copy a control lays itself out on.
  LLayoutDescriptor(const LLayoutDescriptor& other);

  // One axis's specs (0 x, 1 y); E_INVALIDARG for another axis, else 0.
  PXRESULT GetAxis(std::int32_t axis, LayoutPositionSpec& position, LayoutSizeSpec& size) const;
  PXRESULT SetAxis(std::int32_t axis, const LayoutPositionSpec& position, const LayoutSizeSpec& size);
  PXRESULT GetAxisLimits(std::int32_t axis, LayoutLimitSpec& minimum, LayoutLimitSpec& maximum) const;
  PXRESULT SetAxisLimits(std::int32_t axis, const LayoutLimitSpec& minimum, const LayoutLimitSpec& maximum);
  // Each of the four sibling references (the X and Y position and size
  // names) equal to oldName becomes newName; 0 when one was replaced, else 1.
  PXRESULT ReplaceControlReference(const WString& oldName, const WString& newName);

  bool ClipToParent = true;
  std::int32_t Z_Order = 0;
  std::int32_t TabStop = 0;
  std::int32_t LayoutOrder = 0;
  bool IsVisible = true;
  bool IsEnabled = true;
  bool XIsDocked = false;
  bool YIsDocked = false;
  float XPlacementAnchor = 0.0f;
  float YPlacementAnchor = 0.0f;

  std::int32_t XPositionToControl = kPositionToClient;
  WString XPositionToControlName;
  std::int32_t YPositionToControl = kPositionToClient;
  WString YPositionToControlName;
  float XPositionRel = 0.0f;
  float YPositionRel = 0.0f;
  double XPositionAbs = 0.0;
  double YPositionAbs = 0.0;

  std::int32_t XSizeToControl = kSizeToSelf;
  WString XSizeToControlName;
  std::int32_t YSizeToControl = kSizeToSelf;
  WString YSizeToControlName;
  float XSizeRel = 0.0f;
  float YSizeRel = 0.0f;
  double XSizeAbs = 16.0;
  double YSizeAbs = 40.0;

  // false: the bound is absolute ("Self"); true: relative to the named control.
  bool XMinSizeToControl = false;
  WString XMinSizeToControlName;
  bool YMinSizeToControl = false;
  WString YMinSizeToControlName;
  bool XMaxSizeToControl = false;
  WString XMaxSizeToControlName;
  bool YMaxSizeToControl = false;
  WString YMaxSizeToControlName;
  float XMinSizeRel = 0.0f;
  float YMinSizeRel = 0.0f;
  float XMaxSizeRel = 0.0f;
  float YMaxSizeRel = 0.0f;
  double XMinSizeAbs = 0.0;
  double YMinSizeAbs = 0.0;
  double XMaxSizeAbs = 0.0;
  double YMaxSizeAbs = 0.0;

  WString TextDecoration;
  std::int32_t TextOverflowXType = kTextOverflowClip;
  std::int32_t TextOverflowYType = kTextOverflowClip;
};

// One SubControl element, or the root ("Application") of a top-level skin.
class LControlDescriptor : public virtual LRefCountedObject {
 public:
  using ChildList = RCPtrArray<LControlDescriptor, 1, 0>;

  LControlDescriptor(const WString& controlClass, const WString& name, LControlDescriptor* parent)
      : m_class(controlClass), m_name(name), m_parent(parent) {}

  // Each replaces (AddChild appends) and returns 0.
  PXRESULT AddChild(const RCPtr<LControlDescriptor>& child);
  PXRESULT SetSkin(const RCPtr<LSkinDescriptor>& skin);
  PXRESULT SetLayoutDescriptor(const RCPtr<LLayoutDescriptor>& layout);
  PXRESULT SetCreateParams(const ConstRCPtr<LStringTable>& params);

  // A new descriptor with the same class, name, parent, create function,
  // skin, layout and create parameters, and a new child list holding the
  // same (shared) children.
  RCPtr<LControlDescriptor> Clone() const;

  // Sorts the children by LayoutOrder, ascending; up to 32 children with
  // equal values keep their order.
  void SortChildren();

  const WString& GetClass() const { return m_class; }
  const WString& GetName() const { return m_name; }
  void SetName(const WString& name) { m_name = name; }
  LControlDescriptor* GetParent() const { return m_parent; }
  const ChildList& GetChildren() const { return m_children; }
  ChildList& GetChildren() { return m_children; }
  // Non-const views for the loader, which fills the records in place.
  const RCPtr<LSkinDescriptor>& GetSkin() const { return m_skin; }
  // The layout record; null on the root of a top-level skin.
  const RCPtr<LLayoutDescriptor>& GetLayout() const { return m_layout; }
  const ConstRCPtr<LStringTable>& GetCreateParams() const { return m_createParams; }
  ControlCreateFunction GetCreateFunction() const { return m_createFunction; }
  void SetCreateFunction(ControlCreateFunction function) { m_createFunction = function; }

 private:
  WString m_class;
  WString m_name;
  LControlDescriptor* m_parent;
  ChildList m_children;
  RCPtr<LSkinDescriptor> m_skin;
  RCPtr<LLayoutDescriptor> m_layout;
  ConstRCPtr<LStringTable> m_createParams;
  ControlCreateFunction m_createFunction = nullptr;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LVisualPartDescriptor, "class PX::LVisualPartDescriptor");
PX_DEFINE_TYPE_NAME(PX::LDockedPart, "class PX::LDockedPart");
PX_DEFINE_TYPE_NAME(PX::LLookDescriptor, "class PX::LLookDescriptor");
PX_DEFINE_TYPE_NAME(PX::LSkinDescriptor, "class PX::LSkinDescriptor");
PX_DEFINE_TYPE_NAME(PX::LLayoutDescriptor, "class PX::LLayoutDescriptor");
PX_DEFINE_TYPE_NAME(PX::LControlDescriptor, "class PX::LControlDescriptor");
