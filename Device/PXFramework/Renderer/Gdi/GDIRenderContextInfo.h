// The render context of the GDI+ renderer and its offscreen surfaces.
//
// Every context draws into its back surface; the front surface is the spare
// one that scrolling (LRenderer::BlitContext) swaps in. At the end of a frame
// the dirty rectangles of the back surface are copied to the window, unless
// the context is offscreen-only.
//
// Surfaces are at least 1 x 1 and at most GetMaxViewportSize (4096 x 4096)
// pixels: a larger viewport is drawn only up to that size.
//
// Threads: user-interface thread only.
#pragma once

#include <cstdint>

#include "GdiPlusFlat.h"
#include "Renderer/RenderContextInfo.h"

namespace PX {

// One GDI+ bitmap that a graphics draws into, made compatible with a
// window.
class LGDIRendererOffscreenSurface : public LRefCountedObject {
 public:
  explicit LGDIRendererOffscreenSurface(HWND window) : m_window(window) {}
  ~LGDIRendererOffscreenSurface() override;

  // A new bitmap of width x height (each at least 1) and its graphics; the
  // old ones go. 0.
  PXRESULT Resize(std::int32_t width, std::int32_t height);
  // The bitmap's size; 0 x 0 without a bitmap.
  void GetSize(std::int32_t& width, std::int32_t& height) const;
  // Draws source (this surface's pixels) at destination of target.
  GpStatus DrawTo(GpGraphics* target, const PointT<LONG>& destination, const RectT<LONG>& source);

  GpGraphics* GetGraphics() const { return m_graphics; }
  GpBitmap* GetBitmap() const { return m_bitmap; }
  // The last failed GDI+ status of the graphics and of the bitmap.
  GpStatus GetGraphicsStatus() const { return m_graphicsStatus; }
  GpStatus GetBitmapStatus() const { return m_bitmapStatus; }
  void SetGraphicsStatus(GpStatus status) {
    if (status != Ok) m_graphicsStatus = status;
  }

 private:
  void ReleaseSurfaces();

  HWND m_window;
  GpGraphics* m_graphics = nullptr;
  GpStatus m_graphicsStatus = Ok;
  GpBitmap* m_bitmap = nullptr;
  GpStatus m_bitmapStatus = Ok;
};

class LGDIRenderContextInfo : public LRenderContextInfo {
 public:
  static constexpr std::int32_t kMaxViewportSide = 4096;

  // Both surfaces are made at the client size.
  LGDIRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly);

  void GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const override;

  // At RenderStart: remakes both surfaces (clearing them) when the viewport
  // size changed or the whole viewport is dirty as one rectangle.
  void BeginRender();
  // At RenderFinish: flushes the back surface and, unless offscreen-only,
  // copies the update region's rectangles of it to the window.
  void EndRender();
  void SwapSurfaces();

  const RCPtr<LGDIRendererOffscreenSurface>& GetBackSurface() const { return m_back; }
  const RCPtr<LGDIRendererOffscreenSurface>& GetFrontSurface() const { return m_front; }

 private:
  // The viewport's size held within the surface limits.
  void SurfaceSize(std::int32_t& width, std::int32_t& height) const;

  RCPtr<LGDIRendererOffscreenSurface> m_back;
  RCPtr<LGDIRendererOffscreenSurface> m_front;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGDIRendererOffscreenSurface, "class PX::LGDIRendererOffscreenSurface");
PX_DEFINE_TYPE_NAME(PX::LGDIRenderContextInfo, "class PX::LGDIRenderContextInfo");
