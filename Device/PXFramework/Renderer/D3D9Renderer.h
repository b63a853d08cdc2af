// The Direct3D 9 renderer (type 2): a placeholder that draws nothing.
//
// It keeps the base's state operations; RenderStart and RenderFinish start
// nothing and return 0 whatever the context, so the state operations find no
// current context and do nothing. Metrics and measurements are empty, blits
// return E_NOTIMPL whatever the source: nothing is ever drawn from or to it.
#pragma once

#include "Renderer/Renderer.h"

namespace PX {

class LD3D9RenderContextInfo : public LRenderContextInfo {
 public:
  using LRenderContextInfo::LRenderContextInfo;
  // 0 by 0.
  void GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const override;
};

class LD3D9Renderer : public LRenderer {
 public:
  LD3D9Renderer() = default;

  // Writes nothing; 0.
  PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                          std::int32_t& descent) override;
  // All zero.
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override;
  std::int32_t GetRendererType() const override { return kRendererDirect3D9; }
  PXRESULT InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                 RCPtr<LRenderContextInfo>& out) override;
  PXRESULT RenderStart(const RCPtr<LRenderContextInfo>& context) override;
  PXRESULT RenderFinish(const RCPtr<LRenderContextInfo>& context) override;

  void DrawText(const WString& text, const RCPtr<LFont>& font, const PointT<LONG>& position,
                const ColorT& color) override;
  void DrawRect(const RectT<LONG>& rect, const ColorT& color, float lineWidth) override;
  void FillRect(const RectT<LONG>& rect, const ColorT& color, bool blend) override;
  void FillAndFrameRect(const RectT<LONG>& rect, const ColorT& fill, const ColorT& frame, float frameWidth) override;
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
  void DrawBitmap(const RCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, ResizeType resize) override;
  // E_NOTIMPL, for any source.
  PXRESULT BlitContextRect(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                           const RectT<LONG>& sourceRect) override;
  PXRESULT BlitContext(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& offset) override;
};

}  // namespace PX
