// The default renderer (type 1): draws with GDI+ into the back surface of the
// current render context, and presents only the dirty rectangles.
//
//   PX::LGDIRenderer::Register();                     // once, at start-up
//   PX::RCPtr<PX::LRenderer> renderer = PX::LRenderer::Create(1, client, window);
//   PX::RCPtr<PX::LRenderContextInfo> context;
//   renderer->InitRenderContextInfo(client, window, false, context);
//   context->GetUpdateRegion().AddRect({0, 0, client.width, client.height});
//   renderer->RenderStart(context);
//   renderer->DrawBitmap(knob, {10, 10, 32, 32}, PX::ResizeType::Stretch);
//   renderer->RenderFinish(context);                  // the dirty pixels reach the window
//
// Bitmaps are rendered once per bitmap, drawn size and resize type into a
// cached bitmap of the surface's format, and then copied; shapes are built
// into paths once per polyline and kept while its owner allows. The bitmap
// cache drops what was not drawn for five minutes (the machine's millisecond
// clock), at the end of a frame.
//
// GDI+ must be started before a renderer is built and stay started while
// renderers exist. Statuses of individual GDI+ calls are kept as the last
// status of the surface and otherwise ignored.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "GdiPlusFlat.h"
#include "Renderer/Gdi/GDIRenderContextInfo.h"
#include "Renderer/Renderer.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Storage/HashedList.h"
#include "Utilities/Storage/PurgableObjectCache.h"

namespace PX {

class LGDIRenderer : public LRenderer {
 public:
  // The cache's capacity of bitmaps and of paths.
  static constexpr std::uint32_t kCacheEntries = 256;
  // Milliseconds between purges of the bitmap cache.
  static constexpr std::int32_t kPurgeInterval = 300000;

  LGDIRenderer();
  ~LGDIRenderer() override;

  // Makes LRenderer::Create build this renderer for type 1.
  static void Register();
  static RCPtr<LRenderer> CreateForWindow(const RectT<LONG>& client, HWND window);

  // A pre-rendered bitmap at its drawn size.
  class LCachedBitmap : public LRefCountedObject {
   public:
    explicit LCachedBitmap(GpCachedBitmap* cached) : m_cached(cached) {}
    ~LCachedBitmap() override;
    GpCachedBitmap* Get() const { return m_cached; }

   private:
    GpCachedBitmap* m_cached;
  };

  // A built shape.
  class LGraphicsPath : public LRefCountedObject {
   public:
    LGraphicsPath();
    ~LGraphicsPath() override;
    GpPath* Get() const { return m_path; }

   private:
    GpPath* m_path = nullptr;
  };

  // The bitmap cache's key: a bitmap as drawn at a size with a resize type.
  // It is its own entry id; sub-bitmaps of one image share a bucket.
  template <std::uint32_t BITS>
  struct CashableBitmapDescriptor {
    RCPtr<LBitmap> bitmap;
    std::int32_t width = 0;
    std::int32_t height = 0;
    ResizeType resize = ResizeType::Stretch;

    bool operator==(const CashableBitmapDescriptor& other) const {
      return bitmap.Get() == other.bitmap.Get() && width == other.width && height == other.height &&
             resize == other.resize;
    }
    static CashableBitmapDescriptor GetSelf(const CashableBitmapDescriptor& key) { return key; }
    static std::uint32_t GetHashBits(const CashableBitmapDescriptor& key) {
      const auto handle = reinterpret_cast<std::uintptr_t>(key.bitmap ? key.bitmap->GetHandle() : nullptr);
      return static_cast<std::uint32_t>(handle >> 4) & ((1u << BITS) - 1);
    }
  };
  using BitmapKey = CashableBitmapDescriptor<8>;
  using BitmapCache = PurgableObjectCache<LCachedBitmap, BitmapKey, BitmapKey, &BitmapKey::GetSelf, 8,
                                          &BitmapKey::GetHashBits>;
  static std::intptr_t PathId(const PolylineT<float>& shape) { return shape.GetHandle(); }
  using PathCache = PurgableObjectCache<LGraphicsPath, PolylineT<float>, std::intptr_t, &LGDIRenderer::PathId, 8,
                                        &GetBits<8, 4, std::intptr_t>>;

  std::int32_t GetRendererType() const override { return kRendererGdiPlus; }
  PXRESULT InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                 RCPtr<LRenderContextInfo>& out) override;
  PXRESULT RenderStart(const RCPtr<LRenderContextInfo>& context) override;
  PXRESULT RenderFinish(const RCPtr<LRenderContextInfo>& context) override;
  void SetClipRect(const RectT<double>& clip) override;
  void Translate(const PointT<double>& delta) override;
  PXRESULT BlitContextRect(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                           const RectT<LONG>& sourceRect) override;
  PXRESULT BlitContext(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& offset) override;

  PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                          std::int32_t& descent) override;
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override;
  void DrawText(const WString& text, const RCPtr<LFont>& font, const PointT<LONG>& position,
                const ColorT& color) override;
  void DrawRect(const RectT<LONG>& rect, const ColorT& color, float lineWidth) override;
  void FillRect(const RectT<LONG>& rect, const ColorT& color, bool blend) override;
  void DrawColorRectList(const ColorRectListT<float>& list, const PointT<double>& offset, bool useCache) override;
  void DrawLine(const PointT<float>& from, const PointT<float>& to, const ColorT& color, float lineWidth) override;
  void DrawLineSegments(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                        const PointT<float>& scale, bool keepCached) override;
  void DrawPolyline(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                    const PointT<float>& scale, bool keepCached) override;
  void DrawPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                   const PointT<float>& scale, bool keepCached) override;
  void FillPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                   const PointT<float>& scale, bool keepCached) override;
  // Draws nothing for a null bitmap or one without an image.
  void DrawBitmap(const RCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, ResizeType resize) override;

  // A GDI+ font of the face (else the generic sans-serif family) at emSize
  // in unit; null when there is none. The caller deletes it.
  static GpFont* CreateGdiplusFont(const WString& faceName, float emSize, std::int32_t style, GpUnit unit);


 private:
  enum class ShapeKind { kLineSegments, kPolyline, kPolygon, kFilledPolygon };
  void DrawShape(ShapeKind kind, const PolylineT<float>& shape, const ColorT& color, const PointT<float>& offset,
                 const PointT<float>& scale, bool keepCached);
  // Renders bitmap at the destination's size into a new cached bitmap; of
  // it only `part` (within the destination, same coordinates).
  RCPtr<LCachedBitmap> RenderCachedBitmap(const RCPtr<LBitmap>& bitmap, const RectT<LONG>& destination,
                                          ResizeType resize, const RectT<LONG>& part);
  // The current back surface's graphics, or null outside a frame.
  GpGraphics* CurrentGraphics() const;
  void Keep(GpStatus status);

  float m_pointScale = 1.0f;
  RCPtr<LGDIRenderContextInfo> m_current;
  GpBitmap* m_measuringBitmap = nullptr;
  std::int32_t m_dpi = 96;
  BitmapCache m_bitmapCache{kCacheEntries};
  PathCache m_pathCache{kCacheEntries};
  std::uint32_t m_lastPurge = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGDIRenderer, "class PX::LGDIRenderer");
