// Drawing, text and font metrics of the GDI+ renderer.
#include <algorithm>
#include <cmath>
#include <vector>

#include "ObjectBase/Exception.h"
#include "Renderer/Font.h"
#include "Renderer/Gdi/GDIRenderer.h"

namespace PX {

namespace {

constexpr const char* kSource = "Renderer\\Gdi\\GDIRenderer";

// Rounds half away from zero (single precision in, as the metrics compute).
std::int32_t RoundMetric(float v) { return static_cast<std::int32_t>(v < 0 ? v - 0.5f : v + 0.5f); }

// Widened to double and held within 2^52.
double ClampedOffset(float v) {
  constexpr double kLimit = 4503599627370496.0;
  const double d = v;
  return d < -kLimit ? -kLimit : d > kLimit ? kLimit : d;
}

LONG RoundToInt(float v) { return RoundToLong(static_cast<double>(v)); }

// The generic sans-serif family, obtained once per process.
GpFontFamily* SansSerif() {
  // The static is initialised once, so a failed lookup stays null and is not retried. The family
  // is shared, and callers must not delete it.
  static GpFontFamily* family = [] {
    GpFontFamily* f = nullptr;
    return GdipGetGenericFontFamilySansSerif(&f) == Ok ? f : nullptr;
  }();
  return family;
}

// The family of a face name, else the generic sans-serif family; *owned
// tells whether the caller deletes it.
GpFontFamily* FamilyOf(const WString& faceName, bool* owned) {
  GpFontFamily* family = nullptr;
  if (GdipCreateFontFamilyFromName(faceName.GetData(), nullptr, &family) == Ok) {
    *owned = true;
    return family;
  }
  *owned = false;
  return SansSerif();
}

// Owns a GDI+ pen for one drawing call. The pointer is null when creation failed, so users test it
// first. A Pen must not be copied, since both copies would delete the same handle.
struct Pen {
  explicit Pen(const ColorT& color, float width) {
    // The width is in world units. The world transform here only translates, so one unit is one
    // pixel.
    if (GdipCreatePen1(color.GetARGB(), width, UnitWorld, &pen) != Ok) pen = nullptr;
  }
  ~Pen() {
    if (pen) GdipDeletePen(pen);
  }
  GpPen* pen = nullptr;
};

// The solid-fill counterpart of Pen, with the same rules: test the pointer before use and do not
// copy it.
struct Brush {
  explicit Brush(const ColorT& color) {
    if (GdipCreateSolidFill(color.GetARGB(), &brush) != Ok) brush = nullptr;
  }
  ~Brush() {
    if (brush) GdipDeleteBrush(brush);
  }
  GpSolidFill* brush = nullptr;
};

}  // namespace

// Falls back in two stages. FamilyOf replaces a face that is not installed, and the second
// GdipCreateFont covers a face that exists but cannot be made in this style, for example one
// without a bold variant.
GpFont* LGDIRenderer::CreateGdiplusFont(const WString& faceName, float emSize, std::int32_t style, GpUnit unit) {
  bool owned = false;
  GpFontFamily* family = FamilyOf(faceName, &owned);
  if (!family) {
    return nullptr;
  }
  GpFont* font = nullptr;
  if (GdipCreateFont(family, emSize, style, unit, &font) != Ok) {
    font = nullptr;
    if (GpFontFamily* generic = SansSerif(); generic && GdipCreateFont(generic, emSize, style, unit, &font) != Ok) {
      font = nullptr;
    }
  }
  // A GDI+ font stays usable after its family object is deleted. The shared generic family is left
  // alone.
  if (owned) {
    GdipDeleteFontFamily(family);
  }
  return font;
}

PXRESULT LGDIRenderer::GetFontMetrics(const RCPtr<LFont>& font, std::int32_t& height, std::int32_t& ascent,
                                      std::int32_t& descent) {
  // Each early return leaves the three outputs as the caller set them, so callers should
  // initialise them, as MeasureText does.
  if (!font) {
    return S_OK;
  }
  // A face the system does not know is measured as the generic family it is
  // drawn with.
  if (!(font->GetSize() <= LFont::kMaxPointSize)) {
    return S_OK;
  }
  bool owned = false;
  GpFontFamily* family = FamilyOf(font->GetFaceName(), &owned);
  GpFont* gpFont = nullptr;
  const std::int32_t style = font->GetStyle();
  // The point size is passed as if it were pixels, which keeps the metrics independent of the
  // screen's resolution. The factor 96 / 72 below turns the results into pixels at 96 dpi.
  if (family && GdipCreateFont(family, font->GetSize(), style, UnitPixel, &gpFont) == Ok) {
    REAL h = 0, size = 0;
    UINT16 cellAscent = 0, cellDescent = 0, em = 0;
    GdipGetFontHeightGivenDPI(gpFont, 72, &h);
    GdipGetFontSize(gpFont, &size);
    GdipGetCellAscent(family, style, &cellAscent);
    GdipGetCellDescent(family, style, &cellDescent);
    GdipGetEmHeight(family, style, &em);
    // The em height is the divisor below and stays 0 when its query fails. The outputs are then
    // left untouched.
    if (em != 0) {
      height = RoundMetric(h * 96.0f / 72.0f + 0.499f);
      // Adding 0.499 before rounding pushes fractions away from zero. With size 12, an em of 2048
      // and a cell ascent of 1854 the value is -14.48, then -14.98, and the result is -15. The
      // ascent is negative because it is measured upwards from the baseline.
      ascent = RoundMetric(cellAscent * size * -96.0f / (em * 72.0f) - 0.499f);
      descent = RoundMetric(cellDescent * size * 96.0f / (em * 72.0f) + 0.499f);
    }
    GdipDeleteFont(gpFont);
  }
  if (owned) {
    GdipDeleteFontFamily(family);
  }
  return S_OK;
}

// Returns a box relative to the baseline: y is the negative ascent, height is the line height from
// GetFontMetrics, and only the width comes from measuring the string. It needs no current context.
// If the measuring fails, the width is 0 while the vertical values remain.
RectT<float> LGDIRenderer::MeasureText(const WString& text, const RCPtr<LFont>& font) {
  if (text.IsEmpty() || !font || !(font->GetSize() <= LFont::kMaxPointSize)) {
    return {0, 0, 0, 0};
  }
  GpFont* gpFont = CreateGdiplusFont(font->GetFaceName(), font->GetSize(), font->GetStyle(), UnitPoint);
  std::int32_t height = 0, ascent = 0, descent = 0;
  GetFontMetrics(font, height, ascent, descent);
  GpGraphics* graphics = nullptr;
  float width = 0;
  if (gpFont && m_measuringBitmap &&
      GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(m_measuringBitmap), &graphics) == Ok) {
    // The layout area is made large so that ordinary text is not wrapped, which would make the
    // measured width too small.
    const GpRectF layout{0, 0, 9999, 9999};
    GpStringFormat* format = nullptr;
    // Both start as null so that the clean-up below works when only one of them could be created.
    GpRegion* region = nullptr;
    if (GdipCreateStringFormat(0, LANG_NEUTRAL, &format) == Ok && GdipCreateRegion(&region) == Ok) {
      // One range over the whole string yields a single region, whose bounds are the extent of the
      // text.
      const CharacterRange range{0, text.GetLength()};
      GdipSetStringFormatMeasurableCharacterRanges(format, 1, &range);
      GdipSetStringFormatTrimming(format, StringTrimmingNone);
      // Without this flag trailing spaces add nothing to the width, and text placed after the
      // string would move too far left.
      GdipSetStringFormatFlags(format, StringFormatFlagsMeasureTrailingSpaces);
      GpRectF bounds{};
      if (GdipMeasureCharacterRanges(graphics, text.GetData(), text.GetLength(), gpFont, &layout, format, 1,
                                     &region) == Ok &&
          GdipGetRegionBounds(region, graphics, &bounds) == Ok) {
        // GDI+ may leave a gap before the first glyph, so the width is counted from the layout's
        // origin: bounds starting at 2 and 30 wide give 32.
        width = bounds.X + bounds.Width;
        if (m_dpi != 96 && m_dpi > 0) {
          // Scales the width back to 96 dpi and adds 3 pixels before rounding: at 144 dpi a
          // measured 150 becomes 100, then 103. At 96 dpi the width stays fractional.
          width = static_cast<float>(RoundMetric(9600.0f / static_cast<float>(m_dpi) * width / 100.0f + 3.0f));
        }
      }
    }
    if (region) GdipDeleteRegion(region);
    if (format) GdipDeleteStringFormat(format);
    GdipDeleteGraphics(graphics);
  }
  if (gpFont) GdipDeleteFont(gpFont);
  return {0, static_cast<float>(ascent), width, static_cast<float>(height)};
}

void LGDIRenderer::DrawText(const WString& text, const RCPtr<LFont>& font, const PointT<LONG>& position,
                            const ColorT& color) {
  GpGraphics* graphics = CurrentGraphics();
  if (!graphics || !font || !(font->GetSize() <= LFont::kMaxPointSize)) {
    return;
  }
  GpFont* gpFont =
      CreateGdiplusFont(font->GetFaceName(), m_pointScale * font->GetSize(), font->GetStyle(), UnitPoint);
  if (!gpFont) {
    return;
  }
  Brush brush(color);
  if (brush.brush) {
    // The line box starts one pixel above the position; a zero-size layout
    // neither wraps nor clips.
    const GpRectF layout{static_cast<REAL>(position.x), static_cast<REAL>(position.y) - 1.0f, 0, 0};
    // A length of -1 makes GDI+ read up to the terminating null, so drawing stops at an embedded
    // null, whereas MeasureText passes the full length.
    Keep(GdipDrawString(graphics, text.GetData(), -1, gpFont, &layout, nullptr, brush.brush));
  }
  GdipDeleteFont(gpFont);
}

void LGDIRenderer::DrawRect(const RectT<LONG>& rect, const ColorT& color, float lineWidth) {
  GpGraphics* graphics = CurrentGraphics();
  if (!graphics) return;
  Pen pen(color, lineWidth);
  // GDI+ draws the right and bottom edges at x + width and y + height, so a one-pixel outline of a
  // 10 x 10 rectangle covers 11 x 11 pixels.
  if (pen.pen) Keep(GdipDrawRectangleI(graphics, pen.pen, rect.x, rect.y, rect.width, rect.height));
}

void LGDIRenderer::FillRect(const RectT<LONG>& rect, const ColorT& color, bool blend) {
  GpGraphics* graphics = CurrentGraphics();
  if (!graphics) return;
  // Blending goes through the graphics and so obeys translation, clip and alpha.
  if (blend) {
    Brush brush(color);
    if (brush.brush) Keep(GdipFillRectangleI(graphics, brush.brush, rect.x, rect.y, rect.width, rect.height));
    return;
  }
  // Copy mode: the pixels are replaced, alpha included, at surface
  // coordinates; translation and clip do not apply. Only the pixels that lie
  // on the surface are visited.
  GpBitmap* surface = m_current->GetBackSurface()->GetBitmap();
  std::int32_t width, height;
  m_current->GetBackSurface()->GetSize(width, height);
  // The edges are 64-bit because x + width can exceed a LONG. On a surface 10 wide, x -5 with
  // width 20 gives columns 0 to 9. A negative width puts right before left, and the loops do not
  // run.
  const std::int64_t left = std::max<std::int64_t>(rect.x, 0);
  const std::int64_t top = std::max<std::int64_t>(rect.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height);
  const ARGB argb = color.GetARGB();
  for (std::int64_t y = top; y < bottom; ++y) {
    for (std::int64_t x = left; x < right; ++x) {
      // One GDI+ call per pixel makes this mode slow for large areas: 1000 x 1000 visible pixels
      // take a million calls.
      Keep(GdipBitmapSetPixel(surface, static_cast<INT>(x), static_cast<INT>(y), argb));
    }
  }
}

// Moves the origin for the whole list and moves it back at the end, so an early return added
// between the two Translate calls would shift all later drawing. The last parameter is ignored,
// and no path or bitmap is cached here.
void LGDIRenderer::DrawColorRectList(const ColorRectListT<float>& list, const PointT<double>& offset, bool) {
  Translate(offset);
  const PointT<float>& scale = list.GetScale();
  // The list is walked from its end, so where rectangles overlap the first entry is painted last
  // and lies on top. The test before the decrement also handles an empty list with an unsigned
  // counter.
  for (std::uint32_t i = list.GetCount(); i-- > 0;) {
    const RectT<float>& r = list.GetRects()[i];
    const RectT<LONG> rect{RoundToInt(r.x * scale.x), RoundToInt(r.y * scale.y), RoundToInt(r.width * scale.x),
                           RoundToInt(r.height * scale.y)};
    ColorT color;
    color.SetARGB(list.GetColors()[i]);
    FillRect(rect, color, true);
  }
  Translate({-offset.x, -offset.y});
}

void LGDIRenderer::DrawLine(const PointT<float>& from, const PointT<float>& to, const ColorT& color,
                            float lineWidth) {
  GpGraphics* graphics = CurrentGraphics();
  if (!graphics) return;
  Pen pen(color, lineWidth);
  if (pen.pen) Keep(GdipDrawLine(graphics, pen.pen, from.x, from.y, to.x, to.y));
}

void LGDIRenderer::DrawLineSegments(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                                    const PointT<float>& scale, bool keepCached) {
  DrawShape(ShapeKind::kLineSegments, line, color, offset, scale, keepCached);
}

void LGDIRenderer::DrawPolyline(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                                const PointT<float>& scale, bool keepCached) {
  DrawShape(ShapeKind::kPolyline, line, color, offset, scale, keepCached);
}

void LGDIRenderer::DrawPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                               const PointT<float>& scale, bool keepCached) {
  DrawShape(ShapeKind::kPolygon, line, color, offset, scale, keepCached);
}

void LGDIRenderer::FillPolygon(const PolylineT<float>& line, const ColorT& color, const PointT<float>& offset,
                               const PointT<float>& scale, bool keepCached) {
  DrawShape(ShapeKind::kFilledPolygon, line, color, offset, scale, keepCached);
}

// Gets or builds the path for a polyline, then strokes or fills it. The path holds the bare
// points, without offset, scale, color or line width, so one kept path serves draws that differ in
// any of these. Paths are found by the polyline's handle alone, and outlined and filled polygons
// are built alike, so both can share one.
void LGDIRenderer::DrawShape(ShapeKind kind, const PolylineT<float>& shape, const ColorT& color,
                             const PointT<float>& offset, const PointT<float>& scale, bool keepCached) {
  GpGraphics* graphics = CurrentGraphics();
  if (!graphics) return;
  // This is a reference to the cache's own slot: assigning to entry stores or drops the cached
  // path.
  RCPtr<LGraphicsPath>& entry = m_pathCache.Get(shape, false);
  // The owner changed the points, so the kept path is stale. Clearing the flag here lets the
  // rebuilt path be reused by later draws.
  if (shape.IsChanged()) {
    shape.ClearChanged();
    entry = nullptr;
  }
  if (!entry) {
    entry = RCPtr<LGraphicsPath>(new LGraphicsPath);
    GpPath* path = entry->Get();
    if (!path) {
      // A failed path is not left in the slot, so the next draw tries again.
      entry = nullptr;
      return;
    }
    const std::uint32_t count = shape.GetCount();
    std::vector<GpPointF> points(count);
    for (std::uint32_t i = 0; i < count; ++i) points[i] = {shape.GetPoints()[i].x, shape.GetPoints()[i].y};
    switch (kind) {
      case ShapeKind::kLineSegments:
        // Points are taken in pairs: five points give the segments 0-1 and 2-3, and the odd last
        // point is ignored. Writing i + 1 < count avoids the wrap that count - 1 would have for an
        // empty shape.
        for (std::uint32_t i = 0; i + 1 < count; i += 2) {
          // Starting a new figure keeps GDI+ from joining this segment to the end of the previous
          // one.
          GdipStartPathFigure(path);
          GdipAddPathLine(path, points[i].X, points[i].Y, points[i + 1].X, points[i + 1].Y);
        }
        break;
      case ShapeKind::kPolyline:
        if (count > 0) GdipAddPathLine2(path, points.data(), static_cast<INT>(count));
        break;
      case ShapeKind::kPolygon:
      case ShapeKind::kFilledPolygon:
        if (count > 0) GdipAddPathPolygon(path, points.data(), static_cast<INT>(count));
        break;
    }
  }
  // A reference of its own keeps the path alive for the drawing below, whatever happens to the
  // slot.
  const RCPtr<LGraphicsPath> path = entry;
  const bool fill = kind == ShapeKind::kFilledPolygon;
  Pen pen(color, shape.GetLineWidth());
  Brush brush(color);
  const PointT<double> move{ClampedOffset(offset.x), ClampedOffset(offset.y)};
  Translate(move);
  // Scales within about 0.0000012 of 1 count as unscaled, which saves cloning the path.
  const bool scaled = std::fabs(scale.x - 1.0f) > 1.1920929e-6f || std::fabs(scale.y - 1.0f) > 1.1920929e-6f;
  GpPath* drawn = path->Get();
  GpPath* clone = nullptr;
  if (scaled) {
    GpMatrix* matrix = nullptr;
    if (GdipCreateMatrix(&matrix) == Ok) {
      GdipScaleMatrix(matrix, scale.x, scale.y, MatrixOrderPrepend);
      // The scale is applied to a copy, because the cached path must keep its original points for
      // later draws. Scaling the points instead of the world transform also keeps the line width:
      // a width of 1 at scale 3 is still drawn 1 wide. If the matrix or the clone cannot be made,
      // the unscaled path is drawn.
      if (GdipClonePath(path->Get(), &clone) == Ok) {
        GdipTransformPath(clone, matrix);
        drawn = clone;
      }
      GdipDeleteMatrix(matrix);
    }
  }
  if (fill) {
    if (brush.brush) Keep(GdipFillPath(CurrentGraphics(), brush.brush, drawn));
  } else if (pen.pen) {
    Keep(GdipDrawPath(CurrentGraphics(), pen.pen, drawn));
  }
  if (clone) GdipDeletePath(clone);
  // Undoes the offset exactly as it was clamped, so the caller's translation is restored.
  Translate({-move.x, -move.y});
  if (!keepCached) {
    entry = nullptr;  // built again by the next draw
  }
}

// Draws through a cached bitmap rendered at the destination's size, or through a temporary piece
// when little of a large destination shows. Calling it with no current context throws, whereas the
// other drawing methods return silently.
void LGDIRenderer::DrawBitmap(const RCPtr<LBitmap>& bitmap, const RectT<LONG>& destination, ResizeType resize) {
  if (!m_current) {
    ThrowError<std::runtime_error>({"PX::LGDIRenderer::DrawBitmap", kSource, 562});
  }
  GpGraphics* graphics = CurrentGraphics();
  if (!graphics || !bitmap || !bitmap->GetHandle() || destination.width <= 0 || destination.height <= 0) {
    return;
  }
  // What of the destination the clip and the surface show. A destination far
  // larger than that (a small picture tiled over a large area) is rendered
  // only where it shows, and not kept: its cost is what shows.
  const RenderState& state = m_current->GetState();
  const RectT<LONG>& viewport = m_current->GetViewport();
  // All edges are in translated coordinates, in which the surface itself starts at -translation:
  // with a translation of 100 and a viewport 800 wide, columns -100 to 700 are visible. The clip
  // is widened to whole pixels so that partly covered ones are included.
  const double left = std::max({static_cast<double>(destination.x), std::floor(state.clip.x), -state.translation.x});
  const double top = std::max({static_cast<double>(destination.y), std::floor(state.clip.y), -state.translation.y});
  const double right = std::min({static_cast<double>(destination.x) + destination.width,
                                 std::ceil(state.clip.x + state.clip.width), viewport.width - state.translation.x});
  const double bottom = std::min({static_cast<double>(destination.y) + destination.height,
                                  std::ceil(state.clip.y + state.clip.height), viewport.height - state.translation.y});
  // The negated comparisons treat an edge that is not a number as nothing to show.
  if (!(right > left) || !(bottom > top)) {
    return;
  }
  const RectT<LONG> shown{static_cast<LONG>(left), static_cast<LONG>(top), static_cast<LONG>(right - left),
                          static_cast<LONG>(bottom - top)};
  constexpr std::int64_t kKeptWhole = 512 * 512;  // pixels: kept whole up to this size
  const std::int64_t area = std::int64_t{destination.width} * destination.height;
  // A piece is used only when less than a quarter shows. Of a 2000 x 2000 destination, 800 x 600
  // visible pixels times 4 are 1,920,000, below 4,000,000, so a piece is drawn. With 600 x 600
  // visible of 1000 x 1000 the product is 1,440,000, above 1,000,000, and the whole is rendered
  // and cached.
  if (area > kKeptWhole && std::int64_t{shown.width} * shown.height * 4 < area) {
    if (RCPtr<LCachedBitmap> piece = RenderCachedBitmap(bitmap, destination, resize, shown)) {
      Keep(GdipDrawCachedBitmap(graphics, piece->Get(), shown.x, shown.y));
    }
    return;
  }
  // The position is not in the key, so the same picture drawn at several places in one size shares
  // an entry.
  BitmapKey key;
  key.bitmap = bitmap;
  key.width = destination.width;
  key.height = destination.height;
  key.resize = resize;
  RCPtr<LCachedBitmap>& entry = m_bitmapCache.Get(key, false);
  if (!entry) {
    entry = RenderCachedBitmap(bitmap, destination, resize, destination);
    // The slot stays null after a failed rendering, so the next draw tries again.
    if (!entry) return;
  }
  // GDI+ draws a cached bitmap only under a world transform that is at most a translation. Putting
  // a scale or rotation on this graphics would make the call fail.
  Keep(GdipDrawCachedBitmap(graphics, entry->Get(), destination.x, destination.y));
}

// Draws the needed part onto a temporary bitmap and converts that into a cached bitmap in the
// format of the current graphics. It therefore needs a current graphics, and part must not be
// empty. Null means a GDI+ object could not be created.
RCPtr<LGDIRenderer::LCachedBitmap> LGDIRenderer::RenderCachedBitmap(const RCPtr<LBitmap>& bitmap,
                                                                    const RectT<LONG>& destination,
                                                                    ResizeType resize,
                                                                    const RectT<LONG>& part) {
  GpGraphics* current = CurrentGraphics();
  GpBitmap* temporary = nullptr;
  if (GdipCreateBitmapFromGraphics(part.width, part.height, current, &temporary) != Ok) {
    return nullptr;
  }
  GpGraphics* g = nullptr;
  if (GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(temporary), &g) != Ok) {
    GdipDisposeImage(reinterpret_cast<GpImage*>(temporary));
    return nullptr;
  }
  // The temporary surface and its graphics go on every way out.
  struct Cleanup {
    GpGraphics* g;
    GpBitmap* b;
    // The graphics goes first because it draws into the bitmap. This also runs when the switch
    // below throws.
    ~Cleanup() {
      GdipDeleteGraphics(g);
      GdipDisposeImage(reinterpret_cast<GpImage*>(b));
    }
  } cleanup{g, temporary};

  GpImage* image = reinterpret_cast<GpImage*>(bitmap->GetHandle());
  const RectT<float> s = bitmap->GetRegion().ToFloat();
  const float w = static_cast<float>(destination.width);
  const float h = static_cast<float>(destination.height);
  // At equal sizes the resize types give the same picture, so the plain one-to-one copy is used.
  if (s.width == w && s.height == h) {
    resize = ResizeType::Stretch;
  }
  // The destination's corner on the temporary surface, which holds the part.
  const float ox = static_cast<float>(destination.x - part.x);
  const float oy = static_cast<float>(destination.y - part.y);
  const bool whole = ox == 0 && oy == 0 && part.width == destination.width && part.height == destination.height;
  switch (resize) {
    case ResizeType::Stretch:
      GdipDrawImageRectRect(g, image, ox, oy, w, h, s.x, s.y, s.width, s.height, UnitPixel, nullptr, nullptr,
                            nullptr);
      break;
    case ResizeType::Tile:
      // A step of zero would keep the loops below from ever advancing.
      if (s.width <= 0 || s.height <= 0) break;
      // Single draws serve a part, or a whole area less than three tiles wide and high: 100 pixels
      // with a 40 pixel tile are 2.5. More tiles are cheaper as one texture fill.
      if (!whole || (w / s.width < 3 && h / s.height < 3)) {
        const float stepX = std::min(std::max(s.width, -8388608.0f), 8388608.0f);
        const float stepY = std::min(std::max(s.height, -8388608.0f), 8388608.0f);
        // From the first tile that reaches into the part to the last.
        const float firstX = std::floor(-ox / stepX) * stepX;
        const float firstY = std::floor(-oy / stepY) * stepY;
        const float endX = std::min(w, -ox + static_cast<float>(part.width));
        const float endY = std::min(h, -oy + static_cast<float>(part.height));
        for (float x = firstX; x < endX; x += stepX) {
          for (float y = firstY; y < endY; y += stepY) {
            GdipDrawImageRectRect(g, image, ox + x, oy + y, s.width, s.height, s.x, s.y, s.width, s.height,
                                  UnitPixel, nullptr, nullptr, nullptr);
          }
        }
      } else {
        GpBitmap* tiled = nullptr;
        if (GdipCreateBitmapFromScan0(destination.width, destination.height, 0, PixelFormat32bppARGB, nullptr,
                                      &tiled) != Ok) {
          break;
        }
        GpGraphics* tg = nullptr;
        GpTexture* texture = nullptr;
        if (GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(tiled), &tg) == Ok) {
          // The texture repeats only the bitmap's own region of the image, so neighbouring
          // sub-bitmaps do not leak into the pattern.
          if (GdipCreateTextureIA(image, nullptr, s.x, s.y, s.width, s.height, &texture) == Ok) {
            GdipFillRectangle(tg, texture, 0, 0, w, h);
            GdipDeleteBrush(texture);
          }
          GdipDeleteGraphics(tg);
        }
        // The origin can be 0, 0 because this branch runs only when the part is the whole
        // destination.
        GdipDrawImageRectRect(g, reinterpret_cast<GpImage*>(tiled), 0, 0, w, h, 0, 0, w, h, UnitPixel, nullptr,
                              nullptr, nullptr);
        GdipDisposeImage(reinterpret_cast<GpImage*>(tiled));
      }
      break;
    case ResizeType::Center:
      // Half of the spare room goes on each side: a width of 40 in 100 starts at 30. A picture 140
      // wide starts at -20 and loses the same amount on both sides.
      GdipDrawImageRectRect(g, image, ox + (w - s.width) * 0.5f, oy + (h - s.height) * 0.5f, s.width, s.height,
                            s.x, s.y, s.width, s.height, UnitPixel, nullptr, nullptr, nullptr);
      break;
    default:
      ThrowError<std::invalid_argument>({"PX::LGDIRenderer::DrawBitmap", kSource, 553},
                                        "Invalid ResizeType passed to DrawBitmap.");
  }
  GpCachedBitmap* cached = nullptr;
  // The cached bitmap holds its own copy of the pixels, so the temporary one can go on return. The
  // new wrapper takes over the handle.
  if (GdipCreateCachedBitmap(temporary, current, &cached) != Ok) {
    return nullptr;
  }
  return RCPtr<LCachedBitmap>(new LCachedBitmap(cached));
}

}  // namespace PX
