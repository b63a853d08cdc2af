// Paths, matrices, pens and brushes.
#include <algorithm>
#include <cmath>
#include <new>

#include "GdiPlusInternal.h"

using namespace GdiPlusInternal;

namespace {

// Flat functions that create, change and delete paths, matrices, pens and brushes, each answering
// with a status. Those that create, change or read an object turn the call away while GDI+ is
// stopped; the deletes only note such a call and go on, so objects can still be released after
// shutdown. A path holds its points in figures: AddPoints appends to the last figure, or opens a
// new one when startNew is set or there is none yet. The functions that start, close or add
// figures steer it through that flag.
void AddPoints(GpPath* path, const GpPointF* points, INT count) {
  if (path->startNew || path->figures.empty()) {
    path->figures.emplace_back();
    path->startNew = false;
  }
  auto& figure = path->figures.back().points;
  figure.insert(figure.end(), points, points + count);
}

}  // namespace

GpStatus GdipCreatePath(GpFillMode fillMode, GpPath** path) {
  if (RefusedWhileStopped("GdipCreatePath", path)) return GdiplusNotInitialized;
  if (!path) return InvalidParameter;
  *path = nullptr;
  GpStatus injected;
  // A failure set by the tests comes before anything is made or counted, and the caller's pointer
  // is already null by then.
  if (InjectedFailure("GdipCreatePath", &injected)) return injected;
  GpPath* p = Make<GpPath>();
  if (!p) return OutOfMemory;
  Count(kPaths);
  p->fillMode = fillMode;
  *path = p;
  return Ok;
}

GpStatus GdipDeletePath(GpPath* path) {
  NoteIfStopped("GdipDeletePath");
  if (!path) return InvalidParameter;
  Destroy(path);
  return Ok;
}

GpStatus GdipClonePath(GpPath* path, GpPath** clone) {
  if (RefusedWhileStopped("GdipClonePath", clone)) return GdiplusNotInitialized;
  if (!path || !clone) return InvalidParameter;
  GpPath* p = Make<GpPath>();
  if (!p) return OutOfMemory;
  // A clone counts as a created path too, so PathsCreated covers both ways of making one.
  Count(kPaths);
  *p = *path;
  *clone = p;
  return Ok;
}

GpStatus GdipStartPathFigure(GpPath* path) {
  if (RefusedWhileStopped("GdipStartPathFigure")) return GdiplusNotInitialized;
  if (!path) return InvalidParameter;
  // Only the flag is set; the figure itself is made when points arrive, so repeated calls leave no
  // empty figures behind.
  path->startNew = true;
  return Ok;
}

GpStatus GdipClosePathFigure(GpPath* path) {
  if (RefusedWhileStopped("GdipClosePathFigure")) return GdiplusNotInitialized;
  if (!path) return InvalidParameter;
  // An empty path has no last figure, and back() on an empty vector is undefined.
  if (!path->figures.empty()) path->figures.back().closed = true;
  // Points added later must open a new figure instead of extending the closed one.
  path->startNew = true;
  return Ok;
}

GpStatus GdipAddPathLine(GpPath* path, REAL x1, REAL y1, REAL x2, REAL y2) {
  if (RefusedWhileStopped("GdipAddPathLine")) return GdiplusNotInitialized;
  if (!path) return InvalidParameter;
  const GpPointF points[2] = {{x1, y1}, {x2, y2}};
  // Both ends are stored even if the first repeats the previous end: lines (0,0)-(10,0) and
  // (10,0)-(10,10) added in turn give one figure of four points.
  AddPoints(path, points, 2);
  return Ok;
}

GpStatus GdipAddPathLine2(GpPath* path, const GpPointF* points, INT count) {
  if (RefusedWhileStopped("GdipAddPathLine2")) return GdiplusNotInitialized;
  if (!path || !points || count <= 0) return InvalidParameter;
  AddPoints(path, points, count);
  return Ok;
}

GpStatus GdipAddPathPolygon(GpPath* path, const GpPointF* points, INT count) {
  if (RefusedWhileStopped("GdipAddPathPolygon")) return GdiplusNotInitialized;
  if (!path || !points || count < 3) return InvalidParameter;
  // Keeps the polygon's points from joining a figure that is still open. The flag is set again
  // below, so that what follows does not join the polygon.
  path->startNew = true;
  AddPoints(path, points, count);
  path->figures.back().closed = true;
  path->startNew = true;
  return Ok;
}

GpStatus GdipGetPointCount(GpPath* path, INT* count) {
  if (RefusedWhileStopped("GdipGetPointCount")) return GdiplusNotInitialized;
  if (!path || !count) return InvalidParameter;
  size_t n = 0;
  for (const auto& f : path->figures) n += f.points.size();
  *count = static_cast<INT>(n);
  return Ok;
}

GpStatus GdipTransformPath(GpPath* path, GpMatrix* matrix) {
  if (RefusedWhileStopped("GdipTransformPath")) return GdiplusNotInitialized;
  if (!path) return InvalidParameter;
  // No matrix means no change, and is not an error.
  if (!matrix) return Ok;
  for (auto& f : path->figures) {
    for (GpPointF& p : f.points) {
      // Cairo transforms a pair of doubles in place, so the point goes through temporaries and is
      // rounded back to REAL. Repeated transforms therefore add up their rounding.
      double x = p.X, y = p.Y;
      cairo_matrix_transform_point(&matrix->m, &x, &y);
      p = GpPointF{static_cast<REAL>(x), static_cast<REAL>(y)};
    }
  }
  return Ok;
}

GpStatus GdipCreateMatrix(GpMatrix** matrix) {
  if (RefusedWhileStopped("GdipCreateMatrix", matrix)) return GdiplusNotInitialized;
  if (!matrix) return InvalidParameter;
  GpMatrix* m = Make<GpMatrix>();
  if (!m) return OutOfMemory;
  cairo_matrix_init_identity(&m->m);
  *matrix = m;
  return Ok;
}

GpStatus GdipDeleteMatrix(GpMatrix* matrix) {
  NoteIfStopped("GdipDeleteMatrix");
  if (!matrix) return InvalidParameter;
  Destroy(matrix);
  return Ok;
}

GpStatus GdipScaleMatrix(GpMatrix* matrix, REAL scaleX, REAL scaleY, GpMatrixOrder order) {
  if (RefusedWhileStopped("GdipScaleMatrix")) return GdiplusNotInitialized;
  if (!matrix || !std::isfinite(scaleX) || !std::isfinite(scaleY)) return InvalidParameter;
  // Prepend scales before the existing transform, append after it; any order other than prepend
  // counts as append. With a matrix that moves by 10 and a scale of 2, x = 1 becomes 1 * 2 + 10 =
  // 12 prepended, but (1 + 10) * 2 = 22 appended.
  if (order == MatrixOrderPrepend) {
    cairo_matrix_scale(&matrix->m, scaleX, scaleY);
  } else {
    cairo_matrix_t s;
    cairo_matrix_init_scale(&s, scaleX, scaleY);
    cairo_matrix_multiply(&matrix->m, &matrix->m, &s);
  }
  return Ok;
}

GpStatus GdipTranslateMatrix(GpMatrix* matrix, REAL offsetX, REAL offsetY, GpMatrixOrder order) {
  if (RefusedWhileStopped("GdipTranslateMatrix")) return GdiplusNotInitialized;
  if (!matrix || !std::isfinite(offsetX) || !std::isfinite(offsetY)) return InvalidParameter;
  if (order == MatrixOrderPrepend) {
    cairo_matrix_translate(&matrix->m, offsetX, offsetY);
  } else {
    // An appended move comes after the rest of the transform, so it adds straight to the offsets.
    // A prepended one passes through the matrix first: under a scale of 2, a move of 5 shifts the
    // result by 10 instead of 5.
    matrix->m.x0 += offsetX;
    matrix->m.y0 += offsetY;
  }
  return Ok;
}

GpStatus GdipGetMatrixElements(const GpMatrix* matrix, REAL* e) {
  if (RefusedWhileStopped("GdipGetMatrixElements")) return GdiplusNotInitialized;
  if (!matrix || !e) return InvalidParameter;
  const cairo_matrix_t& m = matrix->m;
  // The caller's array needs room for six values, in GDI+ order: m11, m12, m21, m22, dx, dy.
  // Cairo's yx is m12 and its xy is m21, so swapping the middle two would mirror rotations.
  e[0] = static_cast<REAL>(m.xx);
  e[1] = static_cast<REAL>(m.yx);
  e[2] = static_cast<REAL>(m.xy);
  e[3] = static_cast<REAL>(m.yy);
  e[4] = static_cast<REAL>(m.x0);
  e[5] = static_cast<REAL>(m.y0);
  return Ok;
}

GpStatus GdipCreatePen1(ARGB color, REAL width, GpUnit unit, GpPen** pen) {
  if (RefusedWhileStopped("GdipCreatePen1", pen)) return GdiplusNotInitialized;
  if (!pen) return InvalidParameter;
  *pen = nullptr;
  // Only world units are accepted; on refusal the caller's pointer is already null.
  if (!std::isfinite(width) || unit != UnitWorld) return InvalidParameter;
  GpPen* p = Make<GpPen>();
  if (!p) return OutOfMemory;
  *p = GpPen{color, width, unit};
  *pen = p;
  return Ok;
}

GpStatus GdipDeletePen(GpPen* pen) {
  NoteIfStopped("GdipDeletePen");
  if (!pen) return InvalidParameter;
  Destroy(pen);
  return Ok;
}

GpStatus GdipCreateSolidFill(ARGB color, GpSolidFill** brush) {
  if (RefusedWhileStopped("GdipCreateSolidFill", brush)) return GdiplusNotInitialized;
  if (!brush) return InvalidParameter;
  *brush = nullptr;
  GpSolidFill* b = Make<GpSolidFill>();
  if (!b) return OutOfMemory;
  b->color = color;
  *brush = b;
  return Ok;
}

GpTexture::~GpTexture() {
  if (tile) cairo_surface_destroy(tile);
}

GpStatus GdipCreateTextureIA(GpImage* image, const GpImageAttributes*, REAL x, REAL y, REAL width, REAL height,
                             GpTexture** texture) {
  if (RefusedWhileStopped("GdipCreateTextureIA", texture)) return GdiplusNotInitialized;
  if (!texture) return InvalidParameter;
  *texture = nullptr;
  // The cast gives null both for a null image and for one that is not a bitmap, so the check below
  // refuses both.
  auto* bitmap = dynamic_cast<GpBitmap*>(image);
  if (!bitmap || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) {
    return InvalidParameter;
  }
  // Held to the end, so that the size, the locked state and the pixels are all read under one hold
  // of the lock.
  std::lock_guard guard(bitmap->lock);
  // The position is rounded down and the size to nearest: x = 2.7 with width 3.5 takes 4 columns
  // from column 2.
  const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
  const int iw = static_cast<int>(std::round(width)), ih = static_cast<int>(std::round(height));
  // Subtracting the size from the bitmap's avoids an overflow in ix + iw. In a bitmap 10 wide, a
  // tile 4 wide may start at column 6 at the latest.
  if (ix < 0 || iy < 0 || iw <= 0 || ih <= 0 || ix > bitmap->width - iw || iy > bitmap->height - ih) {
    return OutOfMemory;  // what the platform answers for a rectangle outside the image
  }
  if (bitmap->locked) return WrongState;
  GpTexture* t = Make<GpTexture>();
  if (!t) return OutOfMemory;
  // The texture owns this surface and releases it in its destructor.
  t->tile = CopyPremultiplied(bitmap, ix, iy, iw, ih);
  *texture = t;
  return Ok;
}

GpStatus GdipDeleteBrush(GpBrush* brush) {
  NoteIfStopped("GdipDeleteBrush");
  if (!brush) return InvalidParameter;
  // Solid fills are released here too, through their base class.
  Destroy(brush);
  return Ok;
}
