/*
 * Turns a part descriptor into something drawable, paints it into a rectangle and answers which
 * colour it shows at a point. A descriptor builds its part on the first request and caches it; the
 * part holds the descriptor in return, and that cycle has to be registered and later broken by
 * hand. Colouring that needs pixels is done once, at construction, so drawing and colour lookup
 * meet either a finished bitmap or a plain colour.
 */
#include "ControlBase/VisualPart.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "Renderer/Renderer.h"
#include "Utilities/Storage/PointT.h"

namespace PX {

namespace {

constexpr const char* kSource = "ControlBase\\VisualPart.cpp";
// The alpha byte is zero, so the block search in GetColorAtPointScaled passes over this value as
// it does over a transparent pixel.
constexpr std::uint32_t kNothing = 0x00FFFFFF;
constexpr float kSizeTolerance = 1.1920929e-6f;

// Rounded down, a number a few units of single precision below a whole one
// counting as that one.
std::int32_t FloorWithTolerance(float value) {
  // A negative value is moved down by one before truncation, which makes it a floor: -0.5 becomes
  // about -1.5 and gives -1, while -2 becomes just above -3 and stays -2.
  const float v = value >= 0 ? value + value * FLT_EPSILON : value - (value * FLT_EPSILON + 1.0f);
  // The upper bound is the largest float below 2^31; converting anything larger to a 32-bit
  // integer would be undefined.
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), -2147483648.0f, 2147483520.0f));
}

std::int32_t Truncate(float value) { return static_cast<std::int32_t>(std::clamp(value, -2147483648.0f, 2147483520.0f)); }

}  // namespace

LVisualPart::LVisualPart(const WString& name, const RCPtr<LBitmap>& bitmap, std::int32_t resizeType,
                         const RCPtr<LColorizer>& colorizer, std::int32_t width, std::int32_t height, float alphaMod,
                         const RCPtr<LBitmap>& mask)
    : m_name(name), m_bitmap(bitmap), m_width(width), m_height(height), m_resizeType(resizeType),
      m_colorizer(colorizer), m_alphaMod(alphaMod), m_mask(mask) {
  // A bitmap's own region overrides the width and height passed in, which is why Create can pass 0
  // for both.
  if (m_bitmap != nullptr) {
    m_width = m_bitmap->GetRegion().width;
    m_height = m_bitmap->GetRegion().height;
  }
  // A solid colour without bitmap or mask stays a colour, which Draw fills directly. Every other
  // colorizer is rendered into m_bitmap here, with the alpha factor handed over, so the bitmap
  // branches below don't apply it again.
  if (m_colorizer != nullptr &&
      (m_bitmap != nullptr || m_mask != nullptr || m_colorizer->colorType != LColorizer::kSolid)) {
    m_bitmap = LBitmap::CreateColorizedPartBitmap(m_colorizer, m_alphaMod, m_width, m_height, m_bitmap, m_mask);
  }
}

RCPtr<LVisualPart> LVisualPart::Create(const WString& name, const RCPtr<LBitmap>& bitmap, std::int32_t resizeType,
                                       const RCPtr<LColorizer>& colorizer, float alphaMod,
                                       const RCPtr<LBitmap>& mask) {
  return RCPtr<LVisualPart>(new LVisualPart(name, bitmap, resizeType, colorizer, 0, 0, alphaMod, mask));
}

PXRESULT LVisualPart::Draw(LRenderer& renderer, float width, float height) {
  const LONG w = RoundToLong(width);
  const LONG h = RoundToLong(height);
  if (m_bitmap != nullptr) {
    renderer.DrawBitmap(m_bitmap, {0, 0, w, h}, static_cast<ResizeType>(m_resizeType));
    return S_OK;
  }
  if (m_colorizer == nullptr) ThrowError<std::runtime_error>({"PX::LVisualPart::Draw", kSource, 218});
  ColorT color = m_colorizer->color;
  color.a *= m_alphaMod;
  // Written as a negation so that a NaN alpha draws nothing too.
  if (!(color.a > 0.0f)) return S_OK;
  // A centred fill keeps its own size: 20 wide in 100 starts at (100 - 20) / 2 = 40. One larger
  // than the rectangle starts at a negative offset and overhangs it. Stretching and tiling look
  // the same for a plain colour, so both fill everything.
  const RectT<LONG> rect = m_resizeType == kResizeCenter
                               ? RectT<LONG>{(w - m_width) / 2, (h - m_height) / 2, m_width, m_height}
                               : RectT<LONG>{0, 0, w, h};
  renderer.FillRect(rect, color, true);
  return S_OK;
}

std::uint32_t LVisualPart::GetColorAtPoint(std::int32_t x, std::int32_t y) {
  // The scaled lookup relies on this bounds test: it may pass coordinates outside the part and
  // gets kNothing back.
  if (x < 0 || x >= m_width || y < 0 || y >= m_height) return kNothing;
  if (m_bitmap != nullptr) return m_bitmap->GetPixel(x, y).GetARGB();
  if (m_colorizer == nullptr) ThrowError<std::runtime_error>({"PX::LVisualPart::GetColorAtPoint", kSource, 91});
  if (m_colorizer->colorType == LColorizer::kLinearGradient) {
    ThrowError<std::runtime_error>({"PX::LVisualPart::GetColorAtPoint", kSource, 76});
  }
  if (m_colorizer->colorType == LColorizer::kRadialGradient) {
    ThrowError<std::runtime_error>({"PX::LVisualPart::GetColorAtPoint", kSource, 81});
  }
  ColorT color = m_colorizer->color;
  color.a *= m_alphaMod;
  return color.GetARGB();
}

std::uint32_t LVisualPart::GetColorAtPointScaled(float x, float y, float width, float height) {
  if (std::fabs(width - static_cast<float>(m_width)) < kSizeTolerance &&
      std::fabs(height - static_cast<float>(m_height)) < kSizeTolerance) {
    return GetColorAtPoint(RoundToLong(x), RoundToLong(y));
  }
  // Passing this test also proves width and height are above zero, which the divisions for
  // stretching need. NaN coordinates fail it.
  if (!(x >= 0 && x < width && y >= 0 && y < height)) return kNothing;
  switch (m_resizeType) {
    case kResizeTile: {
      const std::int32_t tileWidth = Truncate(static_cast<float>(m_width) + 0.5f);
      const std::int32_t tileHeight = Truncate(static_cast<float>(m_height) + 0.5f);
      // A part without extent tiles nothing.
      if (tileWidth <= 0 || tileHeight <= 0) return kNothing;
      // The point is rounded, then wrapped into one tile: with tiles 10 wide, x = 25.7 becomes 26
      // and reads column 6.
      return GetColorAtPoint(Truncate(x + 0.5f) % tileWidth, Truncate(y + 0.5f) % tileHeight);
    }
    case kResizeCenter:
      // Shifts the point by half the spare room: for a part 20 wide in 100, x = 45 reads column 5,
      // and x = 10 gives -30, which is outside the part.
      return GetColorAtPoint(RoundToLong(x - (width - static_cast<float>(m_width)) * 0.5f),
                             RoundToLong(y - (height - static_cast<float>(m_height)) * 0.5f));
    case kResizeStretch: {
      // Source pixels per drawn pixel. Enlarging 10 to 40 gives 0.25, so x = 39 reads column 9.
      const float kx = static_cast<float>(m_width) / width;
      const float ky = static_cast<float>(m_height) / height;
      if (static_cast<float>(m_width) <= width && static_cast<float>(m_height) <= height) {
        return GetColorAtPoint(Truncate(kx * x), Truncate(ky * y));
      }
      // Drawn smaller: the first pixel with any alpha in the source block
      // behind the point, column by column.
      const std::int32_t left = FloorWithTolerance(kx * x);
      const std::int32_t top = FloorWithTolerance(ky * y);
      // Shrinking 40 to 10 gives kx = 4, so x = 3 covers columns 12 to 15. The minimum of 1 keeps
      // a block one pixel wide on an axis that is enlarged while the other shrinks.
      const std::int32_t right = FloorWithTolerance(static_cast<float>(left) + std::max(1.0f, kx));
      const std::int32_t bottom = FloorWithTolerance(static_cast<float>(top) + std::max(1.0f, ky));
      std::uint32_t color = kNothing;
      for (std::int32_t column = left; column < right; ++column) {
        for (std::int32_t row = top; row < bottom; ++row) {
          color = GetColorAtPoint(column, row);
          if ((color >> 24) != 0) return color;
        }
      }
      return color;
    }
    default:
      ThrowError<std::runtime_error>({"PX::LVisualPart::GetColorAtPoint", kSource, 165});
  }
}

void LVisualPart::SetOwner(LVisualPartDescriptor* owner) {
  if (owner == m_owner.Get()) return;
  // Only a change between no owner and some owner alters the count, so both tests must run before
  // m_owner is assigned. Swapping one owner for another leaves it as it is.
  if (m_owner == nullptr && owner != nullptr) AddCircularReferences(1);
  if (m_owner != nullptr && owner == nullptr) AddCircularReferences(-1);
  m_owner = owner;
}

PXRESULT LVisualPart::ReleaseCircularReferences() {
  if (m_owner != nullptr) {
    // This local reference keeps the descriptor alive once m_owner is cleared; without it the
    // descriptor could be gone before ClearVisualPart runs on it.
    RCPtr<LVisualPartDescriptor> owner = m_owner;
    AddCircularReferences(-1);
    m_owner = nullptr;
    owner->ClearVisualPart(this);
  }
  return LRefCountedObject::ReleaseCircularReferences();
}

// ---- The descriptor's cache ----

LVisualPartDescriptor::~LVisualPartDescriptor() = default;

RCPtr<LBitmap> LVisualPartDescriptor::LoadPartBitmap(const LImageReference& image) {
  RCPtr<LBitmap> whole = LBitmap::GetCachedBitmap(image.File);
  // Missing artwork: no bitmap, and so no part.
  if (whole == nullptr) return nullptr;
  return whole->CreateSubBitmap(image.X, image.Y, image.Width, image.Height);
}

RCPtr<LVisualPart> LVisualPartDescriptor::CreateColourPart(const WString& name, const RCPtr<LColorizer>& colorizer,
                                                           std::int32_t width, std::int32_t height,
                                                           std::int32_t resizeType, float alphaMod,
                                                           const RCPtr<LBitmap>& mask) {
  // A part without a bitmap needs a colorizer, or Draw would raise an error for it.
  if (colorizer == nullptr) return nullptr;
  return RCPtr<LVisualPart>(new LVisualPart(name, nullptr, resizeType, colorizer, width, height, alphaMod, mask));
}

RCPtr<LVisualPart> LVisualPartDescriptor::GetVisualPart() {
  if (m_visualPart != nullptr) return m_visualPart;
  RCPtr<LColorizer> colorizer(const_cast<LColorizer*>(Colorizer.Get()));
  // A part that cannot be coloured here (a gradient, an image with a mask)
  // raises its error to the caller, and nothing is cached: every skin that
  // uses it fails the same way, not only the first.
  RCPtr<LBitmap> mask;
  // A mask that cannot be loaded stays null, and the part is then built without one.
  if (!Mask.IsEmpty()) mask = LoadPartBitmap(Mask);
  RCPtr<LVisualPart> part;
  // An image that is named but cannot be loaded leaves the part null; it does not fall back to a
  // colour fill.
  if (Image.IsEmpty()) {
    part = CreateColourPart(Name, colorizer, Width, Height, ResizeType, ColorizerAlphaMod, mask);
  } else if (RCPtr<LBitmap> bitmap = LoadPartBitmap(Image)) {
    part = LVisualPart::Create(Name, bitmap, ResizeType, colorizer, ColorizerAlphaMod, mask);
  }
  // A null result is not remembered as a failure, so the next call tries to load the artwork
  // again.
  m_visualPart = part;
  if (part != nullptr) part->SetOwner(this);
  return part;
}

void LVisualPartDescriptor::ClearVisualPart(LVisualPart* part) {
  // The comparison stops a part that is no longer the cached one from evicting its successor.
  if (m_visualPart.Get() == part) m_visualPart = nullptr;
}

RCPtr<LVisualPart> LDockedPart::GetVisualPart() const {
  if (Part == nullptr) return nullptr;
  // The cast is needed because the first call fills the descriptor's cache. Docked parts that
  // share a descriptor thereby share one drawable part.
  return const_cast<LVisualPartDescriptor*>(Part.Get())->GetVisualPart();
}

}  // namespace PX
