// A renderer for tests of the layers that draw (controls, looks, visual
// parts): it draws nothing and records every call with its arguments, in
// order, together with the translation and clip in effect when it came.
//
//   PX::RCPtr<PX::LRecordingRenderer> renderer(new PX::LRecordingRenderer);
//   PX::RCPtr<PX::LRenderContextInfo> context;
//   renderer->InitRenderContextInfo({0, 0, 200, 100}, nullptr, false, context);
//   renderer->RenderStart(context);
//   control->Draw(renderer);
//   renderer->RenderFinish(context);
//   EXPECT_THAT(renderer->TakeCalls(), testing::Contains("FillRect(0 0 40 20, #FF333333, blend)"));
//
// The state operations run the base's (so translation and clip behave as in
// every renderer) and are recorded as well, the base's calls of SetClipRect,
// Translate and SetStencil after the operation that made them. Fonts measure
// with fixed metrics: each character is GetCharWidth() wide and a line is
// the font's height.
//
// Texts of the arguments: numbers as %g, colours as #AARRGGBB, points as
// "x y", rectangles as "x y width height", flags by name when set ("blend",
// "cached", "intersect") and absent when not, fonts as
// "<face> <size> <style>", contexts as "context<n>" (n counts the contexts
// this renderer made, from 1), null objects as "null".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Renderer/Font.h"
#include "Renderer/Renderer.h"

namespace PX {

class LRecordingRenderContextInfo : public LRenderContextInfo {
 public:
  using LRenderContextInfo::LRenderContextInfo;
  // 4096 by 4096.
  void GetMaxViewportSize(std::int32_t& width, std::int32_t& height) const override;
};

// One call, as the renderer received it.
struct RecordedCall {
  std::string name;
  std::string arguments;
  // The current state when the call came (all zero without a current context).
  PointT<double> translation;
  RectT<double> clip;
  // The bitmap, font or source context of the call, when it has one.
  const void* object = nullptr;

  // "name(arguments)".
  std::string ToString() const;
};

class LRecordingRenderer : public LRenderer {
 public:
  explicit LRecordingRenderer(std::int32_t rendererType = kRendererGdiPlus) : m_type(rendererType) {}

  const std::vector<RecordedCall>& GetCalls() const { return m_calls; }
  // The calls as texts since the last take, then forgets them.
  std::vector<std::string> TakeCalls();
  // The texts of the calls of one name, in order (the record is kept).
  std::vector<std::string> CallsNamed(const std::string& name) const;
  void ClearCalls() { m_calls.clear(); }

  // The metrics GetFontMetrics gives every font; a negative height makes it
  // write nothing (as a renderer that cannot tell).
  void SetFontMetrics(std::int32_t height, std::int32_t ascent, std::int32_t descent);
  void SetCharWidth(float width) { m_charWidth = width; }
  float GetCharWidth() const { return m_charWidth; }
  // The result of both blit operations. Every call is recorded; one with
  // another renderer's context answers E_INVALIDARG, as a real renderer does.
  void SetBlitResult(PXRESULT result) { m_blitResult = result; }

  PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                          std::int32_t& descent) override;
  // (0, ascent, characters x char width, height) of the set metrics.
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override;
  std::int32_t GetRendererType() const override { return m_type; }
  PXRESULT InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                 RCPtr<LRenderContextInfo>& out) override;
  PXRESULT SetViewport(const RectT<LONG>& viewport) override;
  PXRESULT SetStencil(const RCPtr<LStencil>& stencil) override;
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
  PXRESULT BlitContextRect(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                           const RectT<LONG>& sourceRect) override;
  PXRESULT BlitContext(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& offset) override;

  void PushTranslation(const PointT<double>& offset) override;
  void PushClip(const RectT<double>& origin, const RectT<double>& clip, const RCPtr<LStencil>& stencil,
                bool intersect) override;
  void PushState() override;
  void PopState() override;
  void SetClipRect(const RectT<double>& clip) override;
  void Translate(const PointT<double>& delta) override;

 private:
  void Record(const char* name, std::string arguments, const void* object = nullptr);
  std::string ContextText(const LRenderContextInfo* context) const;
  void RecordShape(const char* name, const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                   const PointT<float>& scale, bool keepCached);

  std::int32_t m_type;
  std::vector<RecordedCall> m_calls;
  // Contexts made by this renderer; a context's text is "context" and its
  // position here, from 1.
  std::vector<const LRenderContextInfo*> m_contexts;
  std::int32_t m_height = 12;
  std::int32_t m_ascent = -10;
  std::int32_t m_descent = 2;
  float m_charWidth = 6;
  PXRESULT m_blitResult = S_OK;
};

}  // namespace PX
