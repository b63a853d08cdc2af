/*
 * Keeps a pair of GDI+ bitmaps for a context, decides at the start of a frame whether they can be
 * reused, and copies the changed parts of one to the window at the end. The constructor and
 * BeginRender size both from the same clamped viewport, so the two stay interchangeable for
 * SwapSurfaces. BeginRender may delete and remake the graphics, so a graphics pointer fetched
 * before it must not be used after it. The update region steers both ends of the frame: it can
 * force a remake in BeginRender, and it selects what EndRender copies.
 */
#include "Renderer/Gdi/GDIRenderContextInfo.h"

#include <algorithm>
#include <vector>

namespace PX {

LGDIRendererOffscreenSurface::~LGDIRendererOffscreenSurface() { ReleaseSurfaces(); }

// The graphics goes before the bitmap because it draws into that bitmap. Nulling both pointers
// lets Resize and the destructor call this in any state.
void LGDIRendererOffscreenSurface::ReleaseSurfaces() {
  if (m_graphics) {
    GdipDeleteGraphics(m_graphics);
    m_graphics = nullptr;
  }
  if (m_bitmap) {
    GdipDisposeImage(reinterpret_cast<GpImage*>(m_bitmap));
    m_bitmap = nullptr;
  }
}

PXRESULT LGDIRendererOffscreenSurface::Resize(std::int32_t width, std::int32_t height) {
  ReleaseSurfaces();
  width = std::max(width, 1);
  height = std::max(height, 1);
  // The window's graphics serves only to give the bitmap a matching pixel format and resolution,
  // so it is deleted at once.
  GpGraphics* windowGraphics = nullptr;
  GpStatus status = GdipCreateFromHWND(m_window, &windowGraphics);
  if (status == Ok) {
    status = GdipCreateBitmapFromGraphics(width, height, windowGraphics, &m_bitmap);
    GdipDeleteGraphics(windowGraphics);
  }
  m_bitmapStatus = status;
  // A failed bitmap still returns S_OK. Callers find out from a null GetGraphics, as
  // InitRenderContextInfo does.
  if (status != Ok) {
    m_bitmap = nullptr;
    return S_OK;
  }
  if (GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(m_bitmap), &m_graphics) != Ok) {
    m_graphics = nullptr;
  }
  m_graphicsStatus = Ok;
  return S_OK;
}

void LGDIRendererOffscreenSurface::GetSize(std::int32_t& width, std::int32_t& height) const {
  width = 0;
  height = 0;
  GpRectF bounds{};
  GpUnit unit;
  if (m_bitmap && GdipGetImageBounds(reinterpret_cast<GpImage*>(m_bitmap), &bounds, &unit) == Ok) {
    width = static_cast<std::int32_t>(bounds.Width);
    height = static_cast<std::int32_t>(bounds.Height);
  }
}

GpStatus LGDIRendererOffscreenSurface::DrawTo(GpGraphics* target, const PointT<LONG>& destination,
                                              const RectT<LONG>& source) {
  return GdipDrawImagePointRectI(target, reinterpret_cast<GpImage*>(m_bitmap), destination.x, destination.y,
                                 source.x, source.y, source.width, source.height, UnitPixel);
}

LGDIRenderContextInfo::LGDIRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly)
    : LRenderContextInfo(client, window, offscreenOnly),
      m_back(new LGDIRendererOffscreenSurface(window)),
      m_front(new LGDIRendererOffscreenSurface(window)) {
  std::int32_t width, height;
  SurfaceSize(width, height);
  m_back->Resize(width, height);
  m_front->Resize(width, height);
}

void LGDIRenderContextInfo::GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const {
  width = kMaxViewportSide;
  height = kMaxViewportSide;
}

void LGDIRenderContextInfo::SurfaceSize(std::int32_t& width, std::int32_t& height) const {
  // The comparison in BeginRender relies on this clamp: a viewport 5000 wide wants 4096, which
  // equals the existing bitmap, so it is not remade on every frame.
  const RectT<LONG>& viewport = GetViewport();
  width = std::clamp<std::int32_t>(viewport.width, 1, kMaxViewportSide);
  height = std::clamp<std::int32_t>(viewport.height, 1, kMaxViewportSide);
}

void LGDIRenderContextInfo::BeginRender() {
  const RectT<LONG>& viewport = GetViewport();
  std::int32_t width, height, wanted, wantedHeight;
  m_back->GetSize(width, height);
  SurfaceSize(wanted, wantedHeight);
  const RegionNode* first = GetUpdateRegion().GetFirstNode();
  // True only for a region of exactly one rectangle that matches the viewport; two halves that
  // together cover it do not count, and the old pixels stay.
  const bool wholeDirty = first && !first->next && first->left == viewport.x && first->top == viewport.y &&
                          first->right - first->left == viewport.width &&
                          first->bottom - first->top == viewport.height;
  if (width == wanted && height == wantedHeight && !wholeDirty) {
    return;
  }
  m_back->Resize(wanted, wantedHeight);
  m_front->Resize(wanted, wantedHeight);
}

void LGDIRenderContextInfo::EndRender() {
  // The synchronous flush waits for pending drawing, so the copies below read finished pixels.
  if (GpGraphics* graphics = m_back->GetGraphics()) {
    m_back->SetGraphicsStatus(GdipFlush(graphics, FlushIntentionSync));
  }
  if (IsOffscreenOnly()) {
    return;
  }
  GpGraphics* window = nullptr;
  if (GdipCreateFromHWND(GetWindow(), &window) != Ok) {
    return;
  }
  std::vector<RectT<LONG>> rects;
  for (const RegionNode* n = GetUpdateRegion().GetFirstNode(); n; n = n->next) {
    // Region nodes hold edges while DrawTo wants sizes: left 10 and right 42 become a width of 32.
    // Surface and window share coordinates, so one rectangle gives both source and destination.
    rects.push_back({n->left, n->top, n->right - n->left, n->bottom - n->top});
  }
  for (auto r = rects.rbegin(); r != rects.rend(); ++r) {
    m_back->SetGraphicsStatus(m_back->DrawTo(window, {r->x, r->y}, *r));
  }
  GdipDeleteGraphics(window);
}

void LGDIRenderContextInfo::SwapSurfaces() { std::swap(m_back, m_front); }

}  // namespace PX
