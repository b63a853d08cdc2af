// Set-up, render contexts, clip and translation, blits and the caches of the
// GDI+ renderer. Drawing and text: GDIRendererDrawing.cpp.
#include "Renderer/Gdi/GDIRenderer.h"

#include "Windows.h"

namespace PX {

namespace {

// The application's clock in milliseconds.
std::uint32_t Milliseconds() { return timeGetTime(); }

}  // namespace

// The wrapper owns the handle passed to its constructor, so the GDI+ object lives until the last
// reference goes.
LGDIRenderer::LCachedBitmap::~LCachedBitmap() {
  if (m_cached) GdipDeleteCachedBitmap(m_cached);
}

// Alternate fill mode leaves a hole where a shape overlaps itself an even number of times. A
// failed creation leaves a null path, which DrawShape checks for.
LGDIRenderer::LGraphicsPath::LGraphicsPath() {
  if (GdipCreatePath(FillModeAlternate, &m_path) != Ok) m_path = nullptr;
}

LGDIRenderer::LGraphicsPath::~LGraphicsPath() {
  if (m_path) GdipDeletePath(m_path);
}

LGDIRenderer::LGDIRenderer() {
  // One pixel is enough: MeasureText only needs some graphics to measure with, and this bitmap
  // provides one outside a frame. With a null pixel pointer GDI+ allocates the memory itself.
  if (GdipCreateBitmapFromScan0(1, 1, 0, PixelFormat32bppARGB, nullptr, &m_measuringBitmap) != Ok) {
    m_measuringBitmap = nullptr;
  }
  m_lastPurge = Milliseconds();
  HDC screen = GetDC(nullptr);
  m_dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
}

LGDIRenderer::~LGDIRenderer() {
  if (m_measuringBitmap) GdipDisposeImage(reinterpret_cast<GpImage*>(m_measuringBitmap));
}

void LGDIRenderer::Register() { RegisterRendererType(kRendererGdiPlus, &LGDIRenderer::CreateForWindow); }

RCPtr<LRenderer> LGDIRenderer::CreateForWindow(const RectT<LONG>&, HWND) { return RCPtr<LRenderer>(new LGDIRenderer); }

PXRESULT LGDIRenderer::InitRenderContextInfo(const RectT<LONG>& client, HWND window, bool offscreenOnly,
                                             RCPtr<LRenderContextInfo>& out) {
  RCPtr<LGDIRenderContextInfo> context(new LGDIRenderContextInfo(client, window, offscreenOnly));
  // Resize returns S_OK even without a bitmap, so the graphics pointers are the test here. On
  // failure out keeps its previous value.
  if (!context->GetBackSurface()->GetGraphics() || !context->GetFrontSurface()->GetGraphics()) {
    return E_FAIL;
  }
  out = context;
  return S_OK;
}

// Null also when the back surface has no graphics. A non-null result therefore proves that
// m_current is set, and the drawing methods use m_current on that strength.
GpGraphics* LGDIRenderer::CurrentGraphics() const {
  return m_current ? m_current->GetBackSurface()->GetGraphics() : nullptr;
}

// SetGraphicsStatus ignores Ok, so a later success does not erase an earlier failure.
void LGDIRenderer::Keep(GpStatus status) {
  if (m_current) m_current->GetBackSurface()->SetGraphicsStatus(status);
}

PXRESULT LGDIRenderer::RenderStart(const RCPtr<LRenderContextInfo>& context) {
  if (context && dynamic_cast<LGDIRenderContextInfo*>(context.Get()) == nullptr) {
    return E_INVALIDARG;  // another renderer's: it has no surfaces to draw on
  }
  LRenderer::RenderStart(context);
  m_current = RCPtr<LGDIRenderContextInfo>(dynamic_cast<LGDIRenderContextInfo*>(context.Get()));
  if (!m_current) {
    return S_OK;
  }
  // This has to precede the fetch of the graphics, since it may replace the surfaces.
  m_current->BeginRender();
  GpGraphics* graphics = CurrentGraphics();
  if (!graphics) {
    return S_OK;
  }
  REAL dpi = 96;
  Keep(GdipGetDpiX(graphics, &dpi));
  // Cancels the surface's resolution for fonts sized in points. At 144 dpi the factor is 0.667, so
  // a 12 point font is requested at 8 points and comes out 16 pixels high, as it would at 96 dpi.
  m_pointScale = dpi > 0 ? 96.0f / dpi : 1.0f;
  Keep(GdipSetSmoothingMode(graphics, SmoothingModeHighSpeed));
  Keep(GdipSetInterpolationMode(graphics, InterpolationModeNearestNeighbor));
  Keep(GdipSetPixelOffsetMode(graphics, PixelOffsetModeHighSpeed));
  Keep(GdipSetCompositingMode(graphics, CompositingModeSourceOver));
  // The surface's graphics follows the context's state: its transform and
  // clip are set afresh rather than added to, so that a surface kept from
  // the last frame does not take the translation twice and a remade one
  // gets the clip too.
  const RenderState& state = m_current->GetState();
  Keep(GdipResetWorldTransform(graphics));
  Keep(GdipTranslateWorldTransform(graphics, static_cast<REAL>(state.translation.x),
                                   static_cast<REAL>(state.translation.y), MatrixOrderAppend));
  // GDI+ reads a clip rectangle in world coordinates, so the translation must already be set: with
  // a translation of 20, a clip at x 5 begins at surface column 25.
  Keep(GdipSetClipRect(graphics, static_cast<REAL>(state.clip.x), static_cast<REAL>(state.clip.y),
                       static_cast<REAL>(state.clip.width), static_cast<REAL>(state.clip.height),
                       CombineModeReplace));
  return S_OK;
}

PXRESULT LGDIRenderer::RenderFinish(const RCPtr<LRenderContextInfo>& context) {
  // Null, or not the current context (another renderer's never is): the
  // mismatch error, before anything of the frame is presented.
  if (!context || GetCurrentContext() != context.Get()) {
    return LRenderer::RenderFinish(context);  // throws, the current context kept
  }
  if (m_current && m_current.Get() == context.Get()) {
    m_current->EndRender();
  }
  m_current = nullptr;
  LRenderer::RenderFinish(context);
  // The base class decides which context is current after a finish, and m_current follows it. It
  // becomes null when there is none or it is of another type.
  m_current = RCPtr<LGDIRenderContextInfo>(dynamic_cast<LGDIRenderContextInfo*>(GetCurrentContext()));
  const std::uint32_t now = Milliseconds();
  // The unsigned subtraction survives the wrap of the millisecond clock: from 0xFFFFFF00 to 0x100
  // it gives 512.
  if (static_cast<std::int32_t>(now - m_lastPurge) > kPurgeInterval) {
    // Purge gets the mark noted at the previous purge, and only then does the mark move up to the
    // present clock. The other order would lose the interval between the two.
    m_bitmapCache.Purge(m_bitmapCache.GetPurgeMark());
    m_bitmapCache.SetPurgeMark(m_bitmapCache.GetClock());
    m_lastPurge = now;
  }
  return S_OK;
}

void LGDIRenderer::SetClipRect(const RectT<double>& clip) {
  LRenderer::SetClipRect(clip);
  if (GpGraphics* graphics = CurrentGraphics()) {
    // The clip is read back from the state after the base call, so GDI+ gets what the state holds
    // and not the raw argument.
    const RectT<double>& stored = m_current->GetState().clip;
    Keep(GdipSetClipRect(graphics, static_cast<REAL>(stored.x), static_cast<REAL>(stored.y),
                         static_cast<REAL>(stored.width), static_cast<REAL>(stored.height), CombineModeReplace));
  }
}

void LGDIRenderer::Translate(const PointT<double>& delta) {
  LRenderer::Translate(delta);
  if (GpGraphics* graphics = CurrentGraphics()) {
    // The transform is rebuilt from the state's total in double precision instead of adding delta
    // to the GDI+ matrix, so single-precision rounding does not pile up over many calls.
    const PointT<double>& t = m_current->GetState().translation;
    Keep(GdipResetWorldTransform(graphics));
    Keep(GdipTranslateWorldTransform(graphics, static_cast<REAL>(t.x), static_cast<REAL>(t.y), MatrixOrderPrepend));
  }
}

PXRESULT LGDIRenderer::BlitContextRect(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& destination,
                                       const RectT<LONG>& sourceRect) {
  auto* from = dynamic_cast<LGDIRenderContextInfo*>(source.Get());
  if (!from || !from->IsOffscreenOnly()) {
    return E_INVALIDARG;
  }
  GpGraphics* graphics = CurrentGraphics();
  if (!graphics) {
    return E_FAIL;  // no frame to draw into
  }
  // This draws through the current graphics, so the current translation and clip apply to the
  // destination.
  const GpStatus status = from->GetBackSurface()->DrawTo(graphics, destination, sourceRect);
  Keep(status);
  return status == Ok ? S_OK : E_FAIL;
}

PXRESULT LGDIRenderer::BlitContext(const RCPtr<LRenderContextInfo>& source, const PointT<LONG>& offset) {
  auto* context = dynamic_cast<LGDIRenderContextInfo*>(source.Get());
  if (!context || !context->IsOffscreenOnly()) {
    return E_INVALIDARG;
  }
  // This reference keeps naming the surface with the present picture after the swap. Copying
  // between two bitmaps means that no source pixel is overwritten before it is read, whatever the
  // direction of the scroll.
  const RCPtr<LGDIRendererOffscreenSurface> old = context->GetBackSurface();
  std::int32_t width, height;
  old->GetSize(width, height);
  context->SwapSurfaces();
  const RCPtr<LGDIRendererOffscreenSurface>& back = context->GetBackSurface();
  GpGraphics* graphics = back->GetGraphics();
  if (!graphics) {
    return E_FAIL;
  }
  // The spare surface still holds an older picture, which would otherwise show through wherever
  // the shifted copy does not land.
  back->SetGraphicsStatus(GdipGraphicsClear(graphics, 0));
  const GpStatus status = old->DrawTo(graphics, offset, {0, 0, width, height});
  back->SetGraphicsStatus(status);
  return status == Ok ? S_OK : E_FAIL;
}

}  // namespace PX
