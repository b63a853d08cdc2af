// How a skin tints a part: a solid colour, or a gradient from one colour to
// another (linear or radial). Bitmaps apply it (LBitmap::ApplyColorizer).
//
//   PX::RCPtr<PX::LColorizer> red(new PX::LColorizer);
//   red->color = PX::ColorT(1, 0, 0, 1);
//   PX::LBitmap::ApplyColorizer(part, red, 0.5f);   // halfway to red
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/ColorT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LColorizer : public virtual LRefCountedObject {
 public:
  enum ColorType : std::int32_t { kSolid = 0, kLinearGradient = 1, kRadialGradient = 2 };

  // A gradient whose two colours are equal is solid too.
  bool IsSolid() const { return colorType == kSolid || endColor == color; }

  std::int32_t colorType = kSolid;
  ColorT color;
  // The gradient's end colour.
  ColorT endColor;

  // What a skin's Colorizer element adds (ControlBase/ControlFactory): the
  // name the skin refers to it by, and the gradient's geometry as written
  // (GradientStartX ... GradientEndY), 0 for a solid colorizer.
  WString name;
  float gradientStartX = 0.0f;
  float gradientStartY = 0.0f;
  float gradientEndX = 0.0f;
  float gradientEndY = 0.0f;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LColorizer, "class PX::LColorizer");
