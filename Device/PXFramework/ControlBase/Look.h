// One appearance of a control: a client part filling the client area,
// non-client parts placed around it by their anchored edges (frames, caps,
// corners), an optional overlay of the client area and an optional text
// block painted in the colour of its foreground part.
//
// A control builds one look per entry of its look list and sizes every look
// whenever its own size changes:
//
//   PX::RCPtr<PX::LLook> look = PX::LLook::Create(lookDescriptor, false);
//   look->SetSize(100, 20);                       // places the parts
//   look->DrawClient(*renderer, updateRegion);    // client part (and overlay)
//   look->Draw(*renderer, updateRegion);          // non-client parts over it
//   look->DrawLabelText(*renderer, updateRegion, {0, 0});
//   std::uint32_t argb = look->GetColorAtPoint(12, 5);   // hit testing
//
//      0    4                               87   100
//      +----+-------------------------------+-----+
//      |left|        client (4, 0, 83, H)   |right|   caps anchored left and right,
//      |cap |                               | cap |   client offsets 4 and -13
//      +----+-------------------------------+-----+
//
// Looks draw in their own coordinates (0, 0 is the control's corner) through
// the renderer's current translation; the update region is in window
// pixels. A part slot without a visual part (missing artwork) is skipped by
// every drawing and hit operation. A look without a client part has the
// whole control as its client area.
//
// The text foreground must be a flat colour: Create refuses (throws a domain
// error naming the look and the part) a look whose foreground part is an
// image, has a mask or is a gradient, so that painting never fails on it.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "ControlBase/FontText.h"
#include "ControlBase/SkinDescriptors.h"
#include "ControlBase/VisualPart.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/RectRegion.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"

namespace PX {

class LRenderer;

class LLook : public virtual LRefCountedObject {
 public:
  // A new look of descriptor; wrap: the control's text wraps (its layout's
  // TextOverflowXType is Wrap).
  static RCPtr<LLook> Create(const ConstRCPtr<LLookDescriptor>& descriptor, bool wrap);

  // Takes the descriptor's parts and text settings and places them at the
  // size the look had; 0. Throws for a foreground part that is no flat colour.
  PXRESULT Initialize(const ConstRCPtr<LLookDescriptor>& descriptor, bool wrap);
  // Places the parts and the text area for a control of this size; true.
  bool SetSize(std::int32_t width, std::int32_t height);

  // The non-client parts, each clipped to its rectangle and the update
  // region; 1 when a part's Draw returned non-zero, else 0.
  virtual PXRESULT Draw(LRenderer& renderer, const RectRegion& region);
  // The client part (unless the overlay replaces it) and the overlay; as Draw.
  virtual PXRESULT DrawClient(LRenderer& renderer, const RectRegion& region);
  // The text lines, each moved back by textOffset; 1 without a text block, else 0.
  virtual PXRESULT DrawLabelText(LRenderer& renderer, const RectRegion& region, const PointT<double>& textOffset);

  // The packed colour under a point of the look: the non-client parts first,
  // then the overlay, then the client part; 0x00FFFFFF for nothing.
  std::uint32_t GetColorAtPoint(std::int32_t x, std::int32_t y) const;

  // With a bitmap: the client overlay becomes a part of it; 0. Without: the
  // overlay is removed (0), or 1 when there was none.
  PXRESULT SetClientOverlay(const RCPtr<LBitmap>& bitmap, std::int32_t resizeType, bool replacesClient);
  // The same with a visual part as it is (a part of another look, say).
  PXRESULT SetClientOverlay(const RCPtr<LVisualPart>& part, bool replacesClient);
  // The part whose colour paints the text (a part that is not a flat colour
  // paints no text).
  void SetTextForeground(const RCPtr<LVisualPart>& part) { m_textForeground = part; }
  // Hand text and font to the text block: 1 without a block or on a change, else 0.
  PXRESULT SetText(const WString& text);
  PXRESULT SetFont(const RCPtr<LFont>& font);

  const ConstRCPtr<LLookDescriptor>& GetDescriptor() const { return m_descriptor; }
  std::int32_t GetWidth() const { return m_width; }
  std::int32_t GetHeight() const { return m_height; }
  const RectT<LONG>& GetClientRect() const { return m_clientRect; }
  RectT<LONG> GetPartRect(std::uint32_t index) const { return index < m_partRects.size() ? m_partRects[index] : RectT<LONG>(); }
  const RCPtr<LVisualPart>& GetClientPart() const { return m_clientPart; }
  const RCPtr<LVisualPart>& GetClientOverlay() const { return m_clientOverlay; }
  bool GetOverlayReplacesClient() const { return m_overlayReplacesClient; }
  const RCPtr<LVisualPart>& GetTextForeground() const { return m_textForeground; }
  // The text block; null when the descriptor has no text properties.
  const RCPtr<LFontText>& GetTextBlock() const { return m_text; }
  // Drawing is limited to this region when it is not empty (look coordinates).
  RectRegion& GetClipRegion() { return m_clipRegion; }

 private:
  // The update region as this look draws it: within the clip region, when set.
  const RectRegion& EffectiveRegion(const RectRegion& region, const PointT<double>& translation,
                                    RectRegion& scratch) const;
  // Draws part into target for each piece of the region that reaches it.
  PXRESULT DrawInto(LRenderer& renderer, const RectRegion& region, const RectT<LONG>& target, LVisualPart* part,
                    LVisualPart* over);

  ConstRCPtr<LLookDescriptor> m_descriptor;
  RCPtr<LVisualPart> m_textForeground;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  RectT<LONG> m_clientRect;
  std::vector<RectT<LONG>> m_partRects;
  std::vector<RCPtr<LVisualPart>> m_parts;
  RCPtr<LVisualPart> m_clientPart;
  RCPtr<LVisualPart> m_clientOverlay;
  bool m_overlayReplacesClient = false;
  RCPtr<LFontText> m_text;
  PointT<LONG> m_textOrigin;
  RectRegion m_clipRegion;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LLook, "class PX::LLook");
