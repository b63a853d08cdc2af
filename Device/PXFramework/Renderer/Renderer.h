// The one drawing interface of the user-interface framework.
//
// Every window owns one renderer (LRenderer::Create) and one render context
// per drawing target (LRenderer::InitRenderContextInfo). A frame:
//
//   renderer->RenderStart(context);
//   {
//     PX::CAutoClip clip(renderer, PX::ClipParams::Clip(bounds, bounds));
//     renderer->FillRect({0, 0, 40, 20}, PX::ColorT(0.2f, 0.2f, 0.2f, 1), true);
//     renderer->DrawText(u"Gain", font, {4, 4}, PX::ColorT::FromARGB(0xFFFFFFFF));
//   }                                      // PopState
//   renderer->RenderFinish(context);
//
// Coordinates are window pixels, origin top left, y down; drawing
// coordinates are local, offset by the current translation.
//
// The base class keeps the stack of started contexts and does the state
// operations (push, pop, clip, translate) on the current one; it reaches the
// device only through the virtual SetClipRect, Translate and SetStencil,
// which a backend overrides (calling the base) to apply clip, translation and
// stencil. Every SetClipRect argument is in the coordinates of the
// translation current when it is called. The backends draw: GDI+ (type 1, the
// default), OpenGL (type 0) and a Direct3D 9 placeholder that draws nothing
// (type 2).
//
// Outside a RenderStart/RenderFinish pair no context is current; the state
// operations then do nothing.
//
// Errors are the framework's exceptions: RenderStart with a null or already
// started context, RenderFinish of another context than the current one,
// Create of an unknown type. A context made by another kind of renderer is
// refused with E_INVALIDARG by every operation that takes a context
// (RenderStart, RenderFinish, BlitContextRect, BlitContext), which then
// changes nothing.
//
// Threads: user-interface thread only; nothing is locked.
#pragma once

#include <cstdint>
#include <vector>

#include "ObjectBase/RefCountedObject.h"
#include "Renderer/RenderContextInfo.h"
#include "Utilities/Graphics/ColorRectListT.h"
#include "Utilities/Graphics/ColorT.h"
#include "Utilities/Graphics/PolylineT.h"
#include "Utilities/Storage/PointT.h"
#include "Utilities/Storage/RectT.h"
#include "Utilities/Storage/StringT.h"
#include "WinDef.h"

namespace PX {

class LBitmap;
class LFont;
class LRenderer;

// How a bitmap fills a destination of another size (skin words "Stretch",
// "Tile", "Center").
enum class ResizeType : std::int32_t { Stretch = 0, Tile = 1, Center = 2 };

// The renderer types of LRenderer::Create and GetRendererType.
enum RendererType : std::int32_t {
  kRendererOpenGL = 0,
  kRendererGdiPlus = 1,
  kRendererDirect3D9 = 2,
};

// What fonts and text layout need of a renderer: line metrics and text
// extents. The application hands its current renderer out as this.
class LMeasurementRenderer : public virtual LRefCountedObject {
 public:
  // Line height, ascent (negative: a y offset up from the baseline) and
  // descent (positive) of font in pixels; 0 on success. A renderer that
  // cannot tell writes nothing.
  virtual PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                                  std::int32_t& descent) = 0;
  // The extent of text drawn in font at the origin.
  virtual RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) = 0;
};

class LRenderer : public LMeasurementRenderer {
 public:
  // Builds the renderer of a type, the client rectangle (not used) and the
  // window. Types 0 and 1 are built by the create function their backend
  // registered (RegisterRendererType); type 2 is the placeholder. Another
  // type throws a domain error; a type whose backend is not registered
  // throws a runtime error.
  static RCPtr<LRenderer> Create(std::int32_t type, const RectT<LONG>& client, HWND window);

  using CreateFunction = RCPtr<LRenderer> (*)(const RectT<LONG>& client, HWND window);
  // Makes Create build type (0, 1 or 2) through create; null removes a
  // registration (type 2 then is the placeholder again). Returns the
  // function registered before, or null; another type is refused (null).
  // A backend registers at start-up, before the first window:
  //
  //   PX::LRenderer::RegisterRendererType(PX::kRendererGdiPlus, &LGDIRenderer::CreateForWindow);
  static CreateFunction RegisterRendererType(std::int32_t type, CreateFunction create);

  // 0 OpenGL, 1 GDI+, 2 Direct3D 9.
  virtual std::int32_t GetRendererType() const = 0;

  // A new render context of this renderer's kind into out; 0 on success.
  virtual PXRESULT InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                         RCPtr<LRenderContextInfo>& out) = 0;

  // The current context's viewport; 0.
  virtual PXRESULT SetViewport(const RectT<LONG>& viewport);
  // Replaces the current state's stencil (nothing when it is the same object); 0.
  virtual PXRESULT SetStencil(const RCPtr<LStencil>& stencil);

  // Makes context current until the matching RenderFinish; contexts nest.
  // Throws for a null context and for one already started (the stack is
  // then unchanged). 0.
  virtual PXRESULT RenderStart(const RCPtr<LRenderContextInfo>& context);
  // Ends the current context, which must be context; throws otherwise. 0.
  virtual PXRESULT RenderFinish(const RCPtr<LRenderContextInfo>& context);

  // Drawing, in local coordinates of the current state.
  virtual void DrawText(const WString& text, const RCPtr<LFont>& font, const PointT<LONG>& position,
                        const ColorT& color) = 0;
  virtual void DrawRect(const RectT<LONG>& rect, const ColorT& color, float lineWidth) = 0;
  virtual void FillRect(const RectT<LONG>& rect, const ColorT& color, bool blend) = 0;
  // FillRect (blended) when the fill colour's alpha > 0, then DrawRect when
  // the frame colour's alpha > 0.
  virtual void FillAndFrameRect(const RectT<LONG>& rect, const ColorT& fill, const ColorT& frame, float frameWidth);
  virtual void DrawColorRectList(const ColorRectListT<float>& list, const PointT<double>& offset, bool useCache) = 0;
  virtual void DrawLine(const PointT<float>& from, const PointT<float>& to, const ColorT& color, float lineWidth) = 0;
  // The four shape operations: each point drawn at offset + point * scale.
  // keepCached lets the renderer keep what it built under the polyline's
  // handle.
  virtual void DrawLineSegments(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                                const PointT<float>& scale, bool keepCached) = 0;
  virtual void DrawPolyline(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                            const PointT<float>& scale, bool keepCached) = 0;
  virtual void DrawPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                           const PointT<float>& scale, bool keepCached) = 0;
  virtual void FillPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                           const PointT<float>& scale, bool keepCached) = 0;
  virtual void DrawBitmap(const RCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, ResizeType resize) = 0;
  // Copies sourceRect of an offscreen-only context to destination; 0 on success.
  virtual PXRESULT BlitContextRect(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                                   const RectT<LONG>& sourceRect) = 0;
  // Copies a whole offscreen-only context to offset; 0 on success.
  virtual PXRESULT BlitContext(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& offset) = 0;

  // State stack of the current context.
  //
  // PushTranslation: saves the state, then moves the origin by offset
  // rounded to whole pixels (the clip keeps its place in window pixels).
  // Nothing at all while no state is saved: a translation is only pushed
  // inside a pushed state.
  virtual void PushTranslation(const PointT<double>& offset);
  // Saves the state, then installs a clip and moves the origin:
  //  intersect true:  origin is in local coordinates; the clip is
  //                   clip ∩ origin ∩ the current clip, and the origin moves
  //                   to origin's corner (rounded);
  //  intersect false: origin is in window pixels and becomes the new local
  //                   origin (rounded); clip, in the new local coordinates,
  //                   replaces the current clip.
  // The clip is snapped to whole pixels; no overlap gives an empty clip. A
  // stencil is installed (a fresh one of its size when one is active already).
  virtual void PushClip(const RectT<double>& origin, const RectT<double>& clip, const RCPtr<LStencil>& stencil,
                        bool intersect);
  // Saves a copy of the current state.
  virtual void PushState();
  // Restores the last saved state exactly; nothing when none is saved.
  virtual void PopState();
  // The current state's clip, in the current local coordinates.
  virtual void SetClipRect(const RectT<double>& clip);
  // Moves the current origin by delta.
  virtual void Translate(const PointT<double>& delta);

  // The current (last started) context, or null.
  LRenderContextInfo* GetCurrentContext() const;
  // How many contexts are started.
  std::uint32_t GetContextDepth() const { return static_cast<std::uint32_t>(m_contexts.size()); }

 private:
  std::vector<RCPtr<LRenderContextInfo>> m_contexts;
};

// The three kinds of CAutoClip.
enum class ClipFlavor : std::int32_t { PushState = 0, PushClip = 1, PushTranslation = 2 };

// What a CAutoClip pushes.
struct ClipParams {
  ClipFlavor flavor = ClipFlavor::PushState;
  RectT<double> origin;
  RectT<double> clip;
  RCPtr<LStencil> stencil;
  bool intersect = true;
  PointT<double> translation;

  static ClipParams State() { return {}; }
  static ClipParams Clip(const RectT<double>& origin, const RectT<double>& clip, bool intersect = true,
                         const RCPtr<LStencil>& stencil = nullptr) {
    ClipParams params;
    params.flavor = ClipFlavor::PushClip;
    params.origin = origin;
    params.clip = clip;
    params.stencil = stencil;
    params.intersect = intersect;
    return params;
  }
  static ClipParams Translation(const PointT<double>& offset) {
    ClipParams params;
    params.flavor = ClipFlavor::PushTranslation;
    params.translation = offset;
    return params;
  }
};

// Pushes one state for its scope and pops it at the end:
//
//   {
//     PX::CAutoClip clip(renderer, PX::ClipParams::Clip(bounds, bounds));
//     ... draw inside bounds ...
//   }
//
// An unknown flavor throws a runtime error.
class CAutoClip {
 public:
  CAutoClip(const RCPtr<LRenderer>& renderer, const ClipParams& params);
  ~CAutoClip();
  CAutoClip(const CAutoClip&) = delete;
  CAutoClip& operator=(const CAutoClip&) = delete;

 private:
  RCPtr<LRenderer> m_renderer;
};

}  // namespace PX
