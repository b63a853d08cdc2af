/*
 * Fulfils the renderer interface without a Direct3D call. Starting and finishing report success,
 * drawing calls ignore their arguments, and only the blits report failure, so a caller can run a
 * whole frame and sees an error only when it copies between contexts. InitRenderContextInfo is the
 * one operation here that creates an object.
 */
#include "Renderer/D3D9Renderer.h"

namespace PX {

void LD3D9RenderContextInfo::GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const {
  width = 0;
  height = 0;
}

// The three outputs keep the caller's values although the result is S_OK, so a caller has to
// preset them. LFont::FetchMetrics presets the height to -1 and takes a height that is still
// negative as no answer.
PXRESULT LD3D9Renderer::GetFontMetrics(const RCPtr<LFont>&, std::int32_t&, std::int32_t&, std::int32_t&) {
  return S_OK;
}

RectT<float> LD3D9Renderer::MeasureText(const WString&, const RCPtr<LFont>&) { return {}; }

PXRESULT LD3D9Renderer::InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                              RCPtr<LRenderContextInfo>& out) {
  // Each call makes a new context and replaces what out held; the arguments go to the base
  // constructor that LD3D9RenderContextInfo inherits.
  out = RCPtr<LRenderContextInfo>(new LD3D9RenderContextInfo(client, window, offscreenOnly));
  return S_OK;
}

PXRESULT LD3D9Renderer::RenderStart(const RCPtr<LRenderContextInfo>&) { return S_OK; }
PXRESULT LD3D9Renderer::RenderFinish(const RCPtr<LRenderContextInfo>&) { return S_OK; }

void LD3D9Renderer::DrawText(const WString&, const RCPtr<LFont>&, const PointT<LONG>&, const ColorT&) {}
void LD3D9Renderer::DrawRect(const RectT<LONG>&, const ColorT&, float) {}
void LD3D9Renderer::FillRect(const RectT<LONG>&, const ColorT&, bool) {}
void LD3D9Renderer::FillAndFrameRect(const RectT<LONG>&, const ColorT&, const ColorT&, float) {}
void LD3D9Renderer::DrawColorRectList(const ColorRectListT<float>&, const PointT<double>&, bool) {}
void LD3D9Renderer::DrawLine(const PointT<float>&, const PointT<float>&, const ColorT&, float) {}
void LD3D9Renderer::DrawLineSegments(const PolylineT<float>&, const ColorT&, const PointT<float>&,
                                     const PointT<float>&, bool) {}
void LD3D9Renderer::DrawPolyline(const PolylineT<float>&, const ColorT&, const PointT<float>&, const PointT<float>&,
                                 bool) {}
void LD3D9Renderer::DrawPolygon(const PolylineT<float>&, const ColorT&, const PointT<float>&, const PointT<float>&,
                                bool) {}
void LD3D9Renderer::FillPolygon(const PolylineT<float>&, const ColorT&, const PointT<float>&, const PointT<float>&,
                                bool) {}
void LD3D9Renderer::DrawBitmap(const RCPtr<LBitmap>&, const RectT<LONG>&, ResizeType) {}

PXRESULT LD3D9Renderer::BlitContextRect(const RCPtr<LRenderContextInfo>&, const PointT<LONG>&, const RectT<LONG>&) {
  return E_NOTIMPL;
}

PXRESULT LD3D9Renderer::BlitContext(const RCPtr<LRenderContextInfo>&, const PointT<LONG>&) { return E_NOTIMPL; }

}  // namespace PX
