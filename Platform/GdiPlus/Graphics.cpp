// Graphics: targets, transform, clip, modes, and the drawing of rectangles,
// lines, paths, images and cached bitmaps.
#include <algorithm>
#include <cmath>
#include <new>

#include "GdiPlusInternal.h"

using namespace GdiPlusInternal;

namespace {

void SetColor(cairo_t* cr, ARGB c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                        (c >> 24) / 255.0);
}

bool Aliased(const GpGraphics* g) {
  return g->smoothing != SmoothingModeAntiAlias && g->smoothing != SmoothingModeHighQuality;
}

// Geometry (fills, outlines, paths) is drawn in world coordinates moved by
// half a device pixel where pixel centres lie at whole coordinates, so that
// they land on cairo's pixel centres.
bool HalfPixelShift(const GpGraphics* g) {
  return g->pixelOffset != PixelOffsetModeHalf && g->pixelOffset != PixelOffsetModeHighQuality;
}

void UseGeometrySpace(cairo_t* cr, const GpGraphics* g) {
  cairo_matrix_t m = g->world;
  if (HalfPixelShift(g)) {
    cairo_matrix_t shift;
    cairo_matrix_init_translate(&shift, 0.5, 0.5);
    cairo_matrix_multiply(&m, &g->world, &shift);
  }
  cairo_set_matrix(cr, &m);
  cairo_set_antialias(cr, Aliased(g) ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
}

// A pen of width w (world units) is at least one device pixel wide; flat
// ends, mitred joins.
void UsePen(cairo_t* cr, const GpGraphics* g, const GpPen* pen) {
  const double scale = std::sqrt(std::fabs(g->world.xx * g->world.yy - g->world.xy * g->world.yx));
  double width = pen->width;
  if (!(width * scale >= 1.0)) width = scale > 0 ? 1.0 / scale : 1.0;
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr, 10.0);
  SetColor(cr, pen->color);
}

void UseBrush(cairo_t* cr, const GpGraphics* g, const GpBrush* brush) {
  if (auto* solid = dynamic_cast<const GpSolidFill*>(brush)) {
    SetColor(cr, solid->color);
    return;
  }
  auto* texture = static_cast<const GpTexture*>(brush);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(texture->tile);
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_REPEAT);
  cairo_pattern_set_filter(pattern, CAIRO_FILTER_NEAREST);
  if (HalfPixelShift(g)) {
    // Undo the geometry's shift for the pattern: a pixel samples the texel it
    // covers, not the edge between two.
    cairo_matrix_t m;
    cairo_matrix_init_translate(&m, 0.5, 0.5);
    cairo_pattern_set_matrix(pattern, &m);
  }
  cairo_set_source(cr, pattern);
  cairo_pattern_destroy(pattern);
}

bool FinitePoints(const std::vector<GpPointF>& points) {
  for (const GpPointF& p : points) {
    if (!std::isfinite(p.X) || !std::isfinite(p.Y)) return false;
  }
  return true;
}

// A figure with fewer than two points or a point that is no number draws
// nothing.
void AddPath(cairo_t* cr, const GpPath* path) {
  for (const GpPath::Figure& f : path->figures) {
    if (f.points.size() < 2 || !FinitePoints(f.points)) continue;
    cairo_move_to(cr, f.points[0].X, f.points[0].Y);
    for (size_t i = 1; i < f.points.size(); ++i) cairo_line_to(cr, f.points[i].X, f.points[i].Y);
    if (f.closed) cairo_close_path(cr);
  }
}

cairo_filter_t FilterOf(const GpGraphics* g) {
  switch (g->interpolation) {
    case InterpolationModeNearestNeighbor:
      return CAIRO_FILTER_NEAREST;
    case InterpolationModeDefault:
    case InterpolationModeLowQuality:
    case InterpolationModeBilinear:
      return CAIRO_FILTER_BILINEAR;
    default:
      return CAIRO_FILTER_GOOD;
  }
}

bool Finite(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Draws the source rectangle of a bitmap into the destination rectangle
// (world coordinates), pixel edge to pixel edge.
GpStatus DrawImage(GpGraphics* g, GpBitmap* src, double dx, double dy, double dw, double dh, double sx, double sy,
                   double sw, double sh) {
  if (!Finite({dx, dy, dw, dh, sx, sy, sw, sh})) return InvalidParameter;
  if (dw == 0 || dh == 0 || sw <= 0 || sh <= 0) return Ok;
  std::lock_guard sourceGuard(src->lock);
  if (src->locked) return WrongState;
  // The source rectangle's whole pixels, copied unless they are the whole
  // image, so that sampling at its edges never reaches a neighbouring pixel.
  const double left = std::floor(sx), top = std::floor(sy);
  const double right = std::ceil(sx + sw), bottom = std::ceil(sy + sh);
  if (right - left > 65536 || bottom - top > 65536) return OutOfMemory;
  const int ix = static_cast<int>(std::max(-1e9, left)), iy = static_cast<int>(std::max(-1e9, top));
  const int iw = static_cast<int>(right - left), ih = static_cast<int>(bottom - top);
  cairo_surface_t* piece;
  if (ix == 0 && iy == 0 && iw == src->width && ih == src->height) {
    piece = cairo_surface_reference(src->View());
    cairo_surface_flush(piece);
  } else {
    piece = CopyPremultiplied(src, ix, iy, iw, ih);
  }
  // A destination pixel shows the source pixel under its centre; a centre
  // that falls exactly on an edge between two source pixels shows the right
  // or lower one, on both axes alike.
  constexpr double kEdgeNudge = 1.0 / 4096;
  const cairo_matrix_t& w = g->world;
  const bool unscaled = dw == sw && dh == sh && w.xx == 1 && w.yy == 1 && w.xy == 0 && w.yx == 0;
  cairo_t* cr = g->Begin();
  if (cr) {
    cairo_pattern_t* pattern;
    if (unscaled) {
      // Whole pixels moved by a whole number of pixels: device pixel i shows
      // pixel i + k of the piece. (Placed by hand: cairo rounds fractional
      // offsets of unscaled sources its own way.)
      dx += w.x0;
      dy += w.y0;
      const double kx = std::floor(0.5 - dx + (sx - ix) + kEdgeNudge);
      const double ky = std::floor(0.5 - dy + (sy - iy) + kEdgeNudge);
      cairo_identity_matrix(cr);
      pattern = cairo_pattern_create_for_surface(piece);
      cairo_matrix_t m;
      cairo_matrix_init_translate(&m, kx, ky);
      cairo_pattern_set_matrix(pattern, &m);
    } else {
      pattern = cairo_pattern_create_for_surface(piece);
      cairo_matrix_t m;
      cairo_matrix_init_translate(&m, sx - ix + kEdgeNudge, sy - iy + kEdgeNudge);
      cairo_matrix_scale(&m, sw / dw, sh / dh);
      cairo_matrix_translate(&m, -dx, -dy);
      cairo_pattern_set_matrix(pattern, &m);
    }
    cairo_pattern_set_filter(pattern, FilterOf(g));
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern);
    cairo_pattern_destroy(pattern);
    cairo_set_antialias(cr, Aliased(g) ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
    cairo_rectangle(cr, dx, dy, dw, dh);
    cairo_fill(cr);
    g->End(cr);
  }
  cairo_surface_destroy(piece);
  return Ok;
}

}  // namespace

GpGraphics::~GpGraphics() {
  if (cr_) cairo_destroy(cr_);
  if (windowSurface) cairo_surface_destroy(windowSurface);
}

cairo_t* GpGraphics::Begin() {
  cairo_surface_t* target = windowSurface;
  if (bitmap) {
    bitmap->lock.lock();
    if (bitmap->locked) {
      bitmap->lock.unlock();
      return nullptr;
    }
    target = bitmap->View();
  }
  if (!target) return nullptr;
  if (target != crTarget_) {
    if (cr_) cairo_destroy(cr_);
    cr_ = cairo_create(target);
    crTarget_ = target;
    crClipCurrent_ = false;
  }
  // The clip stays on the context from one call to the next until it
  // changes; every call sets the rest of what it uses.
  if (!crClipCurrent_) {
    cairo_reset_clip(cr_);
    if (clipped) {
      cairo_identity_matrix(cr_);
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_NONE);
      cairo_rectangle(cr_, clipX, clipY, clipWidth, clipHeight);
      cairo_clip(cr_);
    }
    crClipCurrent_ = true;
  }
  cairo_set_operator(cr_, compositing == CompositingModeSourceCopy ? CAIRO_OPERATOR_SOURCE : CAIRO_OPERATOR_OVER);
  cairo_set_matrix(cr_, &world);
  return cr_;
}

void GpGraphics::End(cairo_t* cr) {
  cairo_new_path(cr);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    // A context in error draws nothing more: the next call starts a new one.
    cairo_destroy(cr_);
    cr_ = nullptr;
    crTarget_ = nullptr;
  }
  if (bitmap) {
    bitmap->ViewChanged();
    bitmap->lock.unlock();
  } else if (windowSurface) {
    cairo_surface_flush(windowSurface);
  }
}

namespace {

GpGraphics* NewGraphics() {
  auto* g = Make<GpGraphics>();
  if (g) cairo_matrix_init_identity(&g->world);
  return g;
}

}  // namespace

GpStatus GdipCreateFromHWND(HWND window, GpGraphics** graphics) {
  if (RefusedWhileStopped("GdipCreateFromHWND", graphics)) return GdiplusNotInitialized;
  if (!graphics) return InvalidParameter;
  *graphics = nullptr;
  GpStatus injected;
  if (InjectedFailure("GdipCreateFromHWND", &injected)) return injected;
  if (window && !IsWindow(window)) return Win32Error;
  GpGraphics* g = NewGraphics();
  if (!g) return OutOfMemory;
  if (window) {
    g->window = std::make_unique<Win32Window::PixelHold>(window);
    const Win32Window::PixelStore& s = g->window->store;
    if (s.width > 0 && s.height > 0) {
      g->windowSurface = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(s.pixels),
                                                             CAIRO_FORMAT_ARGB32, s.width, s.height, s.stride);
    }
  }
  *graphics = g;
  return Ok;
}

GpStatus GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics) {
  if (RefusedWhileStopped("GdipGetImageGraphicsContext", graphics)) return GdiplusNotInitialized;
  if (!graphics) return InvalidParameter;
  *graphics = nullptr;
  GpBitmap* b = AsBitmap(image);
  if (!b) return InvalidParameter;
  GpStatus injected;
  if (InjectedFailure("GdipGetImageGraphicsContext", &injected)) return injected;
  GpGraphics* g = NewGraphics();
  if (!g) return OutOfMemory;
  g->bitmap = b;
  *graphics = g;
  return Ok;
}

GpStatus GdipDeleteGraphics(GpGraphics* graphics) {
  NoteIfStopped("GdipDeleteGraphics");
  if (!graphics) return InvalidParameter;
  Destroy(graphics);
  return Ok;
}

GpStatus GdipFlush(GpGraphics* graphics, GpFlushIntention) {
  if (RefusedWhileStopped("GdipFlush")) return GdiplusNotInitialized;
  if (!graphics) return InvalidParameter;
  if (graphics->bitmap) {
    std::lock_guard guard(graphics->bitmap->lock);
    graphics->bitmap->Settle();
  }
  return Ok;
}

GpStatus GdipGetDpiX(GpGraphics* graphics, REAL* dpi) {
  if (RefusedWhileStopped("GdipGetDpiX")) return GdiplusNotInitialized;
  if (!graphics || !dpi) return InvalidParameter;
  *dpi = graphics->dpiX;
  return Ok;
}

GpStatus GdipGetDpiY(GpGraphics* graphics, REAL* dpi) {
  if (RefusedWhileStopped("GdipGetDpiY")) return GdiplusNotInitialized;
  if (!graphics || !dpi) return InvalidParameter;
  *dpi = graphics->dpiY;
  return Ok;
}

GpStatus GdipSetSmoothingMode(GpGraphics* graphics, SmoothingMode mode) {
  if (RefusedWhileStopped("GdipSetSmoothingMode")) return GdiplusNotInitialized;
  if (!graphics || mode < SmoothingModeDefault || mode > SmoothingModeAntiAlias) return InvalidParameter;
  graphics->smoothing = mode;
  return Ok;
}

GpStatus GdipSetInterpolationMode(GpGraphics* graphics, InterpolationMode mode) {
  if (RefusedWhileStopped("GdipSetInterpolationMode")) return GdiplusNotInitialized;
  if (!graphics || mode < InterpolationModeDefault || mode > InterpolationModeHighQualityBicubic) {
    return InvalidParameter;
  }
  graphics->interpolation = mode;
  return Ok;
}

GpStatus GdipSetPixelOffsetMode(GpGraphics* graphics, PixelOffsetMode mode) {
  if (RefusedWhileStopped("GdipSetPixelOffsetMode")) return GdiplusNotInitialized;
  if (!graphics || mode < PixelOffsetModeDefault || mode > PixelOffsetModeHalf) return InvalidParameter;
  graphics->pixelOffset = mode;
  return Ok;
}

GpStatus GdipSetCompositingMode(GpGraphics* graphics, CompositingMode mode) {
  if (RefusedWhileStopped("GdipSetCompositingMode")) return GdiplusNotInitialized;
  if (!graphics || (mode != CompositingModeSourceOver && mode != CompositingModeSourceCopy)) {
    return InvalidParameter;
  }
  graphics->compositing = mode;
  return Ok;
}

GpStatus GdipResetWorldTransform(GpGraphics* graphics) {
  if (RefusedWhileStopped("GdipResetWorldTransform")) return GdiplusNotInitialized;
  if (!graphics) return InvalidParameter;
  cairo_matrix_init_identity(&graphics->world);
  return Ok;
}

GpStatus GdipTranslateWorldTransform(GpGraphics* graphics, REAL dx, REAL dy, GpMatrixOrder order) {
  if (RefusedWhileStopped("GdipTranslateWorldTransform")) return GdiplusNotInitialized;
  if (!graphics || !Finite({dx, dy})) return InvalidParameter;
  if (order == MatrixOrderPrepend) {
    cairo_matrix_translate(&graphics->world, dx, dy);
  } else {
    graphics->world.x0 += dx;
    graphics->world.y0 += dy;
  }
  return Ok;
}

GpStatus GdipGetWorldTransform(GpGraphics* graphics, GpMatrix* matrix) {
  if (RefusedWhileStopped("GdipGetWorldTransform")) return GdiplusNotInitialized;
  if (!graphics || !matrix) return InvalidParameter;
  matrix->m = graphics->world;
  return Ok;
}

GpStatus GdipSetClipRect(GpGraphics* graphics, REAL x, REAL y, REAL width, REAL height, CombineMode mode) {
  if (RefusedWhileStopped("GdipSetClipRect")) return GdiplusNotInitialized;
  if (!graphics || !Finite({x, y, width, height}) ||
      (mode != CombineModeReplace && mode != CombineModeIntersect)) {
    return InvalidParameter;
  }
  // The rectangle's bounds in device pixels.
  double xs[4] = {x, x + width, x, x + width};
  double ys[4] = {y, y, y + height, y + height};
  double l = INFINITY, t = INFINITY, r = -INFINITY, b = -INFINITY;
  for (int i = 0; i < 4; ++i) {
    cairo_matrix_transform_point(&graphics->world, &xs[i], &ys[i]);
    l = std::min(l, xs[i]);
    r = std::max(r, xs[i]);
    t = std::min(t, ys[i]);
    b = std::max(b, ys[i]);
  }
  if (mode == CombineModeIntersect && graphics->clipped) {
    l = std::max(l, graphics->clipX);
    t = std::max(t, graphics->clipY);
    r = std::min(r, graphics->clipX + graphics->clipWidth);
    b = std::min(b, graphics->clipY + graphics->clipHeight);
  }
  // cairo keeps coordinates in 24.8 fixed point: bound the clip well inside.
  constexpr double kFar = 4194304.0;
  l = std::clamp(l, -kFar, kFar);
  t = std::clamp(t, -kFar, kFar);
  r = std::clamp(r, l, kFar);
  b = std::clamp(b, t, kFar);
  graphics->ClipChanged();
  graphics->clipped = true;
  graphics->clipX = l;
  graphics->clipY = t;
  graphics->clipWidth = r - l;
  graphics->clipHeight = b - t;
  return Ok;
}

GpStatus GdipResetClip(GpGraphics* graphics) {
  if (RefusedWhileStopped("GdipResetClip")) return GdiplusNotInitialized;
  if (!graphics) return InvalidParameter;
  graphics->clipped = false;
  graphics->ClipChanged();
  return Ok;
}

GpStatus GdipGetClipBounds(GpGraphics* graphics, GpRectF* rect) {
  if (RefusedWhileStopped("GdipGetClipBounds")) return GdiplusNotInitialized;
  if (!graphics || !rect) return InvalidParameter;
  if (!graphics->clipped) {
    *rect = GpRectF{-4194304.0f, -4194304.0f, 8388608.0f, 8388608.0f};
    return Ok;
  }
  double x = graphics->clipX, y = graphics->clipY;
  cairo_matrix_t inverse = graphics->world;
  if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS) return GenericError;
  cairo_matrix_transform_point(&inverse, &x, &y);
  *rect = GpRectF{static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(graphics->clipWidth),
                  static_cast<REAL>(graphics->clipHeight)};
  return Ok;
}

GpStatus GdipGraphicsClear(GpGraphics* graphics, ARGB color) {
  if (RefusedWhileStopped("GdipGraphicsClear")) return GdiplusNotInitialized;
  if (!graphics) return InvalidParameter;
  if (cairo_t* cr = graphics->Begin()) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    SetColor(cr, color);
    cairo_paint(cr);
    graphics->End(cr);
  }
  return Ok;
}

GpStatus GdipDrawRectangleI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height) {
  if (RefusedWhileStopped("GdipDrawRectangleI")) return GdiplusNotInitialized;
  if (!graphics || !pen) return InvalidParameter;
  if (cairo_t* cr = graphics->Begin()) {
    UseGeometrySpace(cr, graphics);
    UsePen(cr, graphics, pen);
    cairo_rectangle(cr, x, y, width, height);
    cairo_stroke(cr);
    graphics->End(cr);
  }
  return Ok;
}

namespace {

// The fill of GdipFillRectangle and GdipFillRectangleI, once GDI+ was found
// running: a refused call is recorded by the entry the program called, once.
GpStatus FillRectangleAfterCheck(GpGraphics* graphics, GpBrush* brush, REAL x, REAL y, REAL width, REAL height) {
  if (!graphics || !brush || !Finite({x, y, width, height})) return InvalidParameter;
  if (width <= 0 || height <= 0) return Ok;
  if (cairo_t* cr = graphics->Begin()) {
    UseGeometrySpace(cr, graphics);
    UseBrush(cr, graphics, brush);
    cairo_rectangle(cr, x, y, width, height);
    cairo_fill(cr);
    graphics->End(cr);
  }
  return Ok;
}

}  // namespace

GpStatus GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, REAL x, REAL y, REAL width, REAL height) {
  if (RefusedWhileStopped("GdipFillRectangle")) return GdiplusNotInitialized;
  return FillRectangleAfterCheck(graphics, brush, x, y, width, height);
}

GpStatus GdipFillRectangleI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width, INT height) {
  if (RefusedWhileStopped("GdipFillRectangleI")) return GdiplusNotInitialized;
  return FillRectangleAfterCheck(graphics, brush, static_cast<REAL>(x), static_cast<REAL>(y), static_cast<REAL>(width),
                                 static_cast<REAL>(height));
}

GpStatus GdipDrawLine(GpGraphics* graphics, GpPen* pen, REAL x1, REAL y1, REAL x2, REAL y2) {
  if (RefusedWhileStopped("GdipDrawLine")) return GdiplusNotInitialized;
  if (!graphics || !pen || !Finite({x1, y1, x2, y2})) return InvalidParameter;
  if (cairo_t* cr = graphics->Begin()) {
    UseGeometrySpace(cr, graphics);
    UsePen(cr, graphics, pen);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_stroke(cr);
    graphics->End(cr);
  }
  return Ok;
}

GpStatus GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path) {
  if (RefusedWhileStopped("GdipDrawPath")) return GdiplusNotInitialized;
  if (!graphics || !pen || !path) return InvalidParameter;
  if (cairo_t* cr = graphics->Begin()) {
    UseGeometrySpace(cr, graphics);
    UsePen(cr, graphics, pen);
    AddPath(cr, path);
    cairo_stroke(cr);
    graphics->End(cr);
  }
  return Ok;
}

GpStatus GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path) {
  if (RefusedWhileStopped("GdipFillPath")) return GdiplusNotInitialized;
  if (!graphics || !brush || !path) return InvalidParameter;
  if (cairo_t* cr = graphics->Begin()) {
    UseGeometrySpace(cr, graphics);
    UseBrush(cr, graphics, brush);
    cairo_set_fill_rule(cr, path->fillMode == FillModeAlternate ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    AddPath(cr, path);
    cairo_fill(cr);
    graphics->End(cr);
  }
  return Ok;
}

GpStatus GdipDrawImageRectRect(GpGraphics* graphics, GpImage* image, REAL dstx, REAL dsty, REAL dstwidth,
                               REAL dstheight, REAL srcx, REAL srcy, REAL srcwidth, REAL srcheight, GpUnit srcUnit,
                               const GpImageAttributes*, void*, void*) {
  if (RefusedWhileStopped("GdipDrawImageRectRect")) return GdiplusNotInitialized;
  GpBitmap* src = AsBitmap(image);
  if (!graphics || !src) return InvalidParameter;
  if (srcUnit != UnitPixel) return NotImplemented;
  return DrawImage(graphics, src, dstx, dsty, dstwidth, dstheight, srcx, srcy, srcwidth, srcheight);
}

GpStatus GdipDrawImagePointRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT srcx, INT srcy,
                                 INT srcwidth, INT srcheight, GpUnit srcUnit) {
  if (RefusedWhileStopped("GdipDrawImagePointRectI")) return GdiplusNotInitialized;
  GpBitmap* src = AsBitmap(image);
  if (!graphics || !src) return InvalidParameter;
  GpStatus injected;
  if (InjectedFailure("GdipDrawImagePointRectI", &injected)) return injected;
  if (srcUnit != UnitPixel) return NotImplemented;
  return DrawImage(graphics, src, x, y, srcwidth, srcheight, srcx, srcy, srcwidth, srcheight);
}

GpCachedBitmap::~GpCachedBitmap() {
  if (surface) cairo_surface_destroy(surface);
}

GpStatus GdipCreateCachedBitmap(GpBitmap* bitmap, GpGraphics* graphics, GpCachedBitmap** cachedBitmap) {
  if (RefusedWhileStopped("GdipCreateCachedBitmap", cachedBitmap)) return GdiplusNotInitialized;
  if (!cachedBitmap) return InvalidParameter;
  *cachedBitmap = nullptr;
  if (!bitmap || !graphics) return InvalidParameter;
  GpStatus injected;
  if (InjectedFailure("GdipCreateCachedBitmap", &injected)) return injected;
  std::lock_guard guard(bitmap->lock);
  if (bitmap->locked) return WrongState;
  auto* c = Make<GpCachedBitmap>();
  if (!c) return OutOfMemory;
  Count(kCachedBitmaps);
  c->surface = CopyPremultiplied(bitmap, 0, 0, bitmap->width, bitmap->height);
  c->width = bitmap->width;
  c->height = bitmap->height;
  *cachedBitmap = c;
  return Ok;
}

GpStatus GdipDeleteCachedBitmap(GpCachedBitmap* cachedBitmap) {
  NoteIfStopped("GdipDeleteCachedBitmap");
  if (!cachedBitmap) return InvalidParameter;
  Destroy(cachedBitmap);
  return Ok;
}

GpStatus GdipDrawCachedBitmap(GpGraphics* graphics, GpCachedBitmap* cachedBitmap, INT x, INT y) {
  if (RefusedWhileStopped("GdipDrawCachedBitmap")) return GdiplusNotInitialized;
  if (!graphics || !cachedBitmap) return InvalidParameter;
  if (cairo_t* cr = graphics->Begin()) {
    const double dx = std::round(graphics->world.x0 + x);
    const double dy = std::round(graphics->world.y0 + y);
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, cachedBitmap->surface, dx, dy);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_rectangle(cr, dx, dy, cachedBitmap->width, cachedBitmap->height);
    cairo_fill(cr);
    graphics->End(cr);
  }
  return Ok;
}
