// The OpenGL renderer (type 0): draws with the fixed-function pipeline in
// window pixels (origin top left, y down) through one GL rendering context
// per window, which every render context of the window shares, so that its
// display lists and textures serve them all.
//
//   PX::LGLRenderer::Register();                       // once, at start-up
//   PX::RCPtr<PX::LRenderer> renderer = PX::LRenderer::Create(0, client, window);
//   PX::RCPtr<PX::LRenderContextInfo> context;
//   renderer->InitRenderContextInfo(client, window, false, context);
//   renderer->RenderStart(context);                    // the GL context is current
//   renderer->FillRect({0, 0, 40, 20}, PX::ColorT(0.2f, 0.2f, 0.2f, 1), true);
//   renderer->RenderFinish(context);                   // presented, released
//
// Shapes drawn with their cache flag are compiled once into display lists,
// bitmaps are uploaded once per root image into textures, text goes through
// the FreeType font renderer into the glyph atlas (GLGlyphRenderer.h). The
// caches drop what was not used for five minutes (the machine's millisecond
// clock), at the end of an outermost frame, while the GL context is still
// current so that their GL objects really go.
//
// Construction chooses the pixel format and makes the context; when that
// fails it shows the reason in a message box and throws a runtime error.
// Later GL errors are drained and not reported.
//
// Threads: the user-interface thread that owns the window; nothing is
// locked. The GL context is current on it from RenderStart (and
// InitRenderContextInfo) to RenderFinish.
#pragma once

#include <cstdint>
#include <vector>

#include "Renderer/FontRenderer/FontRenderer.h"
#include "Renderer/OpenGL/GLDisplayList.h"
#include "Renderer/OpenGL/GLRenderContextInfo.h"
#include "Renderer/OpenGL/GLTexture.h"
#include "Renderer/Renderer.h"
#include "Utilities/Graphics/Bitmap.h"
#include "Utilities/Storage/HashedList.h"
#include "Utilities/Storage/PurgableObjectCache.h"
#include "Wgl.h"

namespace PX {

class LGLRenderer : public LRenderer {
 public:
  // Milliseconds between cache purges.
  static constexpr std::uint32_t kPurgeInterval = 300000;
  static constexpr std::uint32_t kShapeCacheEntries = 256;
  static constexpr std::uint32_t kTextureCacheEntries = 64;

  // Chooses the pixel format for window and makes the GL context; throws a
  // runtime error (after a message box) when it cannot. fontRenderer may be
  // null: text then draws nothing and measures empty.
  LGLRenderer(const RCPtr<LFontRenderer>& fontRenderer, HWND window);
  ~LGLRenderer() override;

  // Makes LRenderer::Create build this renderer, with its glyph atlas and
  // FreeType font renderer, for type 0.
  static void Register();
  static RCPtr<LRenderer> CreateForWindow(const RectT<LONG>& client, HWND window);

  // Whether the WGL extension string of dc names name as a whole word. A
  // missing extension-string entry point is shown in a message box (false).
  static bool IsWglExtensionSupported(HDC dc, const char* name);

  std::int32_t GetRendererType() const override { return kRendererOpenGL; }
  // Throws a runtime error (after a message box) when the window does not
  // take the renderer's pixel format.
  PXRESULT InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                 RCPtr<LRenderContextInfo>& out) override;
  PXRESULT SetViewport(const RectT<LONG>& viewport) override;
  PXRESULT RenderStart(const RCPtr<LRenderContextInfo>& context) override;
  PXRESULT RenderFinish(const RCPtr<LRenderContextInfo>& context) override;
  void SetClipRect(const RectT<double>& clip) override;
  void Translate(const PointT<double>& delta) override;

  PXRESULT GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                          std::int32_t& descent) override;
  RectT<float> MeasureText(const WString& text, const RCPtr<LFont>& font) override;
  void DrawText(const WString& text, const RCPtr<LFont>& font, const PointT<LONG>& position,
                const ColorT& color) override;
  void DrawRect(const RectT<LONG>& rect, const ColorT& color, float lineWidth) override;
  void FillRect(const RectT<LONG>& rect, const ColorT& color, bool blend) override;
  void FillAndFrameRect(const RectT<LONG>& rect, const ColorT& fill, const ColorT& frame, float frameWidth) override;
  void DrawColorRectList(const ColorRectListT<float>& list, const PointT<double>& offset, bool useCache) override;
  void DrawLine(const PointT<float>& from, const PointT<float>& to, const ColorT& color, float lineWidth) override;
  void DrawLineSegments(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                        const PointT<float>& scale, bool useCache) override;
  void DrawPolyline(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                    const PointT<float>& scale, bool useCache) override;
  void DrawPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                   const PointT<float>& scale, bool useCache) override;
  void FillPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                   const PointT<float>& scale, bool useCache) override;
  // Stretch, tile or centre the bitmap's region onto destination, tiles and
  // centred pictures cut at the destination. Throws a failed result for a
  // null bitmap and a logic error for an unknown resize type (unless the
  // region already has the destination's size).
  void DrawBitmap(const RCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, ResizeType resize) override;
  // The blits take only an offscreen context of this renderer as source
  // (E_INVALIDARG for anything else). Its picture is what it drew on its
  // window's surface, read from there into a texture of the viewport's size.
  //
  // BlitContextRect copies sourceRect of the source (viewport pixels, y
  // down) to destination in the current frame, under its clip and
  // translation, blended by the pixels' alpha; E_FAIL without a frame.
  PXRESULT BlitContextRect(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                           const RectT<LONG>& sourceRect) override;
  // BlitContext moves the source's own picture by offset (a frame of the
  // source, also inside another frame), colour and alpha copied as they are;
  // the pixels it uncovers keep what they held. The source must not be in a
  // frame already: that is a reentry error.
  PXRESULT BlitContext(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& offset) override;

  // Drops every cached display list and texture not looked up since the
  // previous purge. Needs the GL context current (else only the cache
  // entries go, and their GL objects with the context later).
  void PurgeCaches();

  const RCPtr<LFontRenderer>& GetFontRenderer() const { return m_fontRenderer; }
  HGLRC GetGLContext() const { return m_context; }
  int GetPixelFormatIndex() const { return m_pixelFormat; }
  const PIXELFORMATDESCRIPTOR& GetPixelFormatDescription() const { return m_description; }
  bool IsDoubleBuffered() const { return m_doubleBuffered; }
  bool IsCopySwap() const { return m_copySwap; }

  // The scissor box of a clip rectangle in window pixels (x, y from the
  // bottom left, width, height) for a viewport of the given height; a clip
  // that leaves nothing gives a box of no pixels.
  static RectT<LONG> ScissorBox(const RectT<double>& clip, LONG viewportHeight);

 private:
  static std::intptr_t ShapeHandle(const std::intptr_t& handle) { return handle; }
  static std::uintptr_t ImageHandle(const std::uintptr_t& handle) { return handle; }
  using ShapeCache = PurgableObjectCache<LGLDisplayList, std::intptr_t, std::intptr_t, &ShapeHandle, 8,
                                         &GetBits<8, 4, std::intptr_t>>;
  using TextureCache =
      PurgableObjectCache<LGLTexture, std::uintptr_t, std::uintptr_t, &ImageHandle, 8, &GetBits<8, 4, std::uintptr_t>>;

  void ChooseArbFormat(HDC windowDC);
  void SetupGLState();
  void SetScissor(const RectT<double>& clip);
  void CopyBackToFront();
  LGLRenderContextInfo* CurrentGLContext() const;

  // The cached-shape step of the four polyline operations and the list of
  // coloured rectangles: issue draws the primitive.
  template <class Issue>
  void DrawCachedShape(ShapeCache& cache, ShapeCache* partner, const RenderShape& shape, bool useCache, Issue issue);
  void DrawTexturedQuad(LGLTexture& texture, const RectT<float>& source, const RectT<float>& destination);
  // Copies the viewport of source from its surface into the blit texture,
  // then makes the GL context current on drawingOn again: 0 when copied, 1
  // (nothing to copy) for an empty viewport, E_FAIL for a surface that
  // cannot be read.
  PXRESULT CaptureContext(LGLRenderContextInfo& source, HDC drawingOn);
  // The blit texture on destination, texture coordinates (s0, t0) at the
  // top left and (s1, t1) at the bottom right, modulated by white.
  void DrawCapture(const RectT<float>& destination, float s0, float t0, float s1, float t1);

  RCPtr<LFontRenderer> m_fontRenderer;
  HWND m_window;
  bool m_doubleBuffered = true;
  bool m_copySwap = true;
  std::uint32_t m_lastPurge = 0;
  ShapeCache m_fillPolygons{kShapeCacheEntries};
  ShapeCache m_polygonOutlines{kShapeCacheEntries};
  ShapeCache m_lineSegments{kShapeCacheEntries};
  ShapeCache m_polylines{kShapeCacheEntries};
  ShapeCache m_colorRectLists{kShapeCacheEntries};
  TextureCache m_textures{kTextureCacheEntries};
  // The blits' copy of a source's viewport: a texture of the GL context,
  // deleted with it; its size is the last copied viewport's.
  std::uint32_t m_blitTexture = 0;
  LONG m_blitTextureWidth = 0;
  LONG m_blitTextureHeight = 0;
  HGLRC m_context = nullptr;
  // What was current on this thread when each open frame started, the
  // innermost last: another renderer's frame this one is drawn inside (a
  // modal dialog, an update run from a draw), given back when it finishes.
  struct CurrentGL {
    HGLRC context;
    HDC dc;
  };
  std::vector<CurrentGL> m_frameStartGL;
  PIXELFORMATDESCRIPTOR m_description{};
  int m_pixelFormat = 0;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LGLRenderer, "class PX::LGLRenderer");
