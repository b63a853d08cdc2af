// The framework's image: a rectangular region of a GDI+ bitmap.
//
// Skin artwork is loaded once by name, from a file or from a "::" resource of
// type "GDIPLUS", and shared through a process-wide cache; visual parts cut
// sub-bitmaps out of it (regions of the same pixels) and build tinted copies.
//
//   PX::RCPtr<PX::LBitmap> skin = PX::LBitmap::GetCachedBitmap(u"::Knobs.png");  // resource KNOBS_PNG
//   if (skin) {
//     PX::RCPtr<PX::LBitmap> knob = skin->CreateSubBitmap(0, 32, 32, 32);
//     renderer->DrawBitmap(knob, {10, 10, 32, 32}, PX::ResizeType::Stretch);
//   }
//
// A root bitmap owns its image; a sub-bitmap keeps its root alive and has no
// image of its own (GetHandle gives the root's). The name cache holds its
// bitmaps as circular references: a bitmap leaves the cache when its last
// user outside the cache releases it.
//
// Pixels are 32-bit ARGB, not premultiplied, stored as the bytes blue,
// green, red, alpha. GDI+ failures of individual calls are kept as the
// bitmap's last status (GetLastStatus) and do not stop the caller.
//
// Threads: user-interface thread only (another thread may clone the image of
// a bitmap that this thread loaded).
#pragma once

#include <cstdint>
#include <memory>

#include "GdiPlusFlat.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Graphics/ColorT.h"
#include "Utilities/Graphics/Colorizer.h"
#include "Utilities/Graphics/PixelBuffer.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LBitmapData;

class LBitmap : public virtual LRefCountedObject {
 public:
  // An empty bitmap: no region, no image.
  LBitmap();
  // Loads the image of name (a file path, or "::" and a resource name),
  // remembering key as its cache key. A bitmap whose image did not load has
  // no image and an empty region.
  LBitmap(const WString& name, const WString& key);
  ~LBitmap() override;

  // The cached bitmap of name, loaded on first request; null when it cannot
  // be loaded (nothing is cached then, a later request tries again). A "::"
  // name is cached under the resource module it was read from and the
  // resource it names, so every spelling of one resource shares an entry and
  // a picture of another resource module is not found after a change.
  static RCPtr<LBitmap> GetCachedBitmap(const WString& name);
  // Bitmaps in the name cache now.
  static std::uint32_t GetCacheCount();

  // The region (x, y, width, height) of this bitmap moved by (x, y), on the
  // same root image; width or height <= 0 gives this bitmap's whole region.
  // The region is not clipped to this one's or to the image.
  RCPtr<LBitmap> CreateSubBitmap(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
  // A new root bitmap owning a copy of this region's pixels; without an
  // image when the copy failed (the status is kept as this bitmap's).
  RCPtr<LBitmap> Clone();

  // The root's image: this bitmap's own or its parent's; null when none.
  GpBitmap* GetHandle() const;
  // Pixel (x, y) of the region; all zero when GDI+ cannot read it.
  ColorT GetPixel(std::int32_t x, std::int32_t y);
  // The pixels locked for reading and writing: this bitmap's, or for a
  // sub-bitmap its parent's whole region.
  RCPtr<LBitmapData> GetBitmapData();

  // A width x height bitmap of one colour; a runtime error for a size not
  // positive.
  static RCPtr<LBitmap> CreateFilledBitmap(std::int32_t width, std::int32_t height, const ColorT& color);
  // Gradients are not drawn: always a domain error.
  [[noreturn]] static void CreateGradientFilledBitmap(std::int32_t width, std::int32_t height, const ColorT& color,
                                                      const ColorT& endColor, bool radial);
  // A bitmap filled with the colorizer's colour, its alpha times alphaMod; a
  // runtime error for a size not positive, a domain error for a gradient.
  static RCPtr<LBitmap> CreateColorizedBitmap(const RCPtr<LColorizer>& colorizer, float alphaMod, std::int32_t width,
                                              std::int32_t height);
  // Blends every pixel of the bitmap's region towards the colorizer's colour
  // by its alpha times alphaMod, alpha unchanged, each channel rounded and
  // held within 0..255. A runtime error when either is missing, a domain
  // error for a gradient. Nothing changes when the pixels cannot be locked
  // (a region outside the image); the status is kept.
  static void ApplyColorizer(const RCPtr<LBitmap>& bitmap, const RCPtr<LColorizer>& colorizer, float alphaMod);
  // The bitmap of a skin part: a tinted copy of its image or of its mask
  // (not both: a domain error), or without either a filled bitmap of size.
  static RCPtr<LBitmap> CreateColorizedPartBitmap(const RCPtr<LColorizer>& colorizer, float alphaMod,
                                                  std::int32_t width, std::int32_t height,
                                                  const RCPtr<LBitmap>& image, const RCPtr<LBitmap>& mask);

  PXRESULT ReleaseCircularReferences() override;

  const RectT<LONG>& GetRegion() const { return m_region; }
  const RCPtr<LBitmap>& GetParent() const { return m_parent; }
  const WString& GetName() const { return m_name; }
  // The status of the last failed GDI+ call on this bitmap (Ok when none).
  GpStatus GetLastStatus() const { return m_lastStatus; }
  void SetLastStatus(GpStatus status) { m_lastStatus = status; }

 private:
  void Load();
  // Takes ownership of an image and makes the region its bounds.
  void Adopt(GpBitmap* image);

  RectT<LONG> m_region{0, 0, 0, 0};
  RCPtr<LBitmap> m_parent;
  WString m_name;
  WString m_cacheKey;
  GpBitmap* m_image = nullptr;
  // The pixels of a filled bitmap, which its image draws on.
  std::unique_ptr<std::uint32_t[]> m_pixels;
  GpStatus m_lastStatus = Ok;
};

// The 32-bit pixels of a bitmap's region, locked for as long as the object
// lives (keep it short). A lock that failed leaves width, height and the
// pixel addresses at zero and null.
class LBitmapData : public LPixelBuffer<LONG> {
 public:
  // lockMode: ImageLockModeRead, ImageLockModeWrite or both. A source pixel
  // buffer is not supported: a domain error.
  LBitmapData(const RCPtr<LBitmap>& bitmap, UINT lockMode, const RCPtr<LPixelBuffer<LONG>>& source);
  ~LBitmapData() override;

  std::int32_t GetWidth() const override { return static_cast<std::int32_t>(m_locked.Width); }
  std::int32_t GetHeight() const override { return static_cast<std::int32_t>(m_locked.Height); }
  std::int32_t GetStride() const override { return m_locked.Stride; }
  // The first pixel plus y rows plus x pixels; null outside the locked
  // pixels.
  const LONG* GetPixelAddress(std::int32_t x, std::int32_t y) const override;
  LONG* GetPixelAddress(std::int32_t x, std::int32_t y) override;


 private:
  RCPtr<LBitmap> m_bitmap;
  BitmapData m_locked{};
  RCPtr<LPixelBuffer<LONG>> m_source;
  bool m_isLocked = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LBitmap, "class PX::LBitmap");
PX_DEFINE_TYPE_NAME(PX::LBitmapData, "class PX::LBitmapData");
