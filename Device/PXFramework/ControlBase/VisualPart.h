// The drawable piece of a skin: a region of the artwork or a flat colour,
// possibly colorized, drawn into a rectangle stretched, tiled or centred,
// and asked for the colour under the pointer for hit testing.
//
// Each skin Part (LVisualPartDescriptor) makes its visual part once, on the
// first GetVisualPart, and every look using that Part shares it:
//
//   PX::RCPtr<PX::LVisualPart> cap = descriptor->GetVisualPart();   // null: nothing to draw
//   if (cap) cap->Draw(*renderer, 13.0f, 20.0f);
//   std::uint32_t argb = cap->GetColorAtPointScaled(5.0f, 3.0f, 13.0f, 20.0f);
//
// Colours of the hit operations are packed 0xAARRGGBB; 0x00FFFFFF (alpha 0)
// means nothing is there. A Part whose artwork cannot be loaded has no
// visual part (null), and every user skips a null part.
//
// The part refers back to the descriptor caching it; that reference is
// counted as the part's circular one, so the part and the cache go when the
// last user lets the part go, and a later GetVisualPart builds it again.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ControlBase/SkinDescriptors.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Graphics/Colorizer.h"

namespace PX {

class LRenderer;

class LVisualPart : public virtual LRefCountedObject {
 public:
  // With a bitmap the size is the bitmap's. A colorizer with a bitmap, a
  // mask or a gradient colours a bitmap of the part once, here.
  LVisualPart(const WString& name, const RCPtr<LBitmap>& bitmap, std::int32_t resizeType,
              const RCPtr<LColorizer>& colorizer, std::int32_t width, std::int32_t height, float alphaMod,
              const RCPtr<LBitmap>& mask);
  // A part of a bitmap (also a look's client overlay).
  static RCPtr<LVisualPart> Create(const WString& name, const RCPtr<LBitmap>& bitmap, std::int32_t resizeType,
                                   const RCPtr<LColorizer>& colorizer, float alphaMod, const RCPtr<LBitmap>& mask);

  // Draws into (0, 0, width, height) of the renderer's current state; 0.
  virtual PXRESULT Draw(LRenderer& renderer, float width, float height);
  // The colour of the part's own pixel.
  std::uint32_t GetColorAtPoint(std::int32_t x, std::int32_t y);
  // The colour at a point of the part as drawn at a size.
  std::uint32_t GetColorAtPointScaled(float x, float y, float width, float height);

  // Clears the owner's cache and lets the owner go.
  PXRESULT ReleaseCircularReferences() override;
  // The descriptor caching this part; its reference counts as circular.
  void SetOwner(LVisualPartDescriptor* owner);

  const WString& GetName() const { return m_name; }
  const RCPtr<LBitmap>& GetBitmap() const { return m_bitmap; }
  std::int32_t GetWidth() const { return m_width; }
  std::int32_t GetHeight() const { return m_height; }
  const RCPtr<LColorizer>& GetColorizer() const { return m_colorizer; }

 private:
  WString m_name;
  RCPtr<LBitmap> m_bitmap;
  std::int32_t m_width = 0;
  std::int32_t m_height = 0;
  std::int32_t m_resizeType = kResizeStretch;
  RCPtr<LColorizer> m_colorizer;
  float m_alphaMod = 1.0f;
  RCPtr<LBitmap> m_mask;
  RCPtr<LVisualPartDescriptor> m_owner;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LVisualPart, "class PX::LVisualPart");
