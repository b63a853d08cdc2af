// The flat GDI+ API: the images, bitmaps, graphics, pens, brushes, paths,
// matrices, regions, fonts, string formats and cached bitmaps that the
// renderer and the bitmaps call, with the platform's names, status codes and
// numeric values. Drawing is done by cairo, PNG decoding by libpng and glyphs
// by FreeType.
//
// How the platform's behaviour is kept here:
//   - Pixels of PixelFormat32bppARGB bitmaps are stored unpremultiplied, as
//     the bytes blue, green, red, alpha; GetPixel, SetPixel and LockBits see
//     them exactly. Bitmaps made compatible with a graphics
//     (GdipCreateBitmapFromGraphics) are PixelFormat32bppPARGB, as are
//     windows' pixels.
//   - With PixelOffsetModeHighSpeed (the default) pixel centres lie at whole
//     coordinates: a rectangle (0, 0, 10, 10) fills pixels 0 to 9, its outline
//     with a one-pixel pen covers 11 columns. Images are mapped pixel edge to
//     pixel edge. SmoothingModeHighSpeed draws without anti-aliasing.
//   - The clip is kept in device pixels: set in world coordinates, it does not
//     move when the world transform changes afterwards.
//   - Only PNG images are decoded; other data is UnknownImageFormat. Images
//     over 16384 pixels a side or 256 MiB of pixels are refused
//     (OutOfMemory) before anything is allocated.
//   - Font families are the TrueType files of one folder ($PX_FONTS_DIR, else
//     the system's DejaVu folder), found by family name without regard to
//     case; the generic sans-serif family is DejaVu Sans. Text is laid out on
//     one line: a layout rectangle neither wraps nor clips.
//   - Every call on GDI+'s objects (images, graphics, paths, matrices, pens,
//     brushes, fonts, string formats, regions, text) fails with
//     GdiplusNotInitialized before GdiplusStartup and after the matching
//     GdiplusShutdown, a call that hands out an object setting its
//     out-parameter to null first; releases still free their object. Tests
//     see each such call recorded once (GdiPlusTest.h). GDI+ runs while any
//     start-up is not yet matched by its shut-down.
//
// Threads: each object may be used from one thread at a time; images may be
// read (cloned, drawn from) on one thread while another thread draws
// elsewhere.
#pragma once

#include <cstdint>

#include "ObjIdl.h"
#include "WinDef.h"
#include "WinNls.h"
#include "WinTypes.h"
#include "WinUser.h"

using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;

enum GpStatus : int {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
};

using REAL = float;
using ARGB = std::uint32_t;
using PixelFormat = std::int32_t;
using GraphicsState = UINT;

constexpr PixelFormat PixelFormat24bppRGB = 0x21808;
constexpr PixelFormat PixelFormat32bppRGB = 0x22009;
constexpr PixelFormat PixelFormat32bppARGB = 0x26200A;
constexpr PixelFormat PixelFormat32bppPARGB = 0xE200B;

enum GpUnit : int { UnitWorld = 0, UnitDisplay = 1, UnitPixel = 2, UnitPoint = 3, UnitInch = 4, UnitDocument = 5,
                    UnitMillimeter = 6 };
enum GpFillMode : int { FillModeAlternate = 0, FillModeWinding = 1 };
enum SmoothingMode : int { SmoothingModeDefault = 0, SmoothingModeHighSpeed = 1, SmoothingModeHighQuality = 2,
                           SmoothingModeNone = 3, SmoothingModeAntiAlias = 4 };
enum InterpolationMode : int { InterpolationModeDefault = 0, InterpolationModeLowQuality = 1,
                               InterpolationModeHighQuality = 2, InterpolationModeBilinear = 3,
                               InterpolationModeBicubic = 4, InterpolationModeNearestNeighbor = 5,
                               InterpolationModeHighQualityBilinear = 6, InterpolationModeHighQualityBicubic = 7 };
enum PixelOffsetMode : int { PixelOffsetModeDefault = 0, PixelOffsetModeHighSpeed = 1,
                             PixelOffsetModeHighQuality = 2, PixelOffsetModeNone = 3, PixelOffsetModeHalf = 4 };
enum CompositingMode : int { CompositingModeSourceOver = 0, CompositingModeSourceCopy = 1 };
enum GpMatrixOrder : int { MatrixOrderPrepend = 0, MatrixOrderAppend = 1 };
enum CombineMode : int { CombineModeReplace = 0, CombineModeIntersect = 1 };
enum GpFlushIntention : int { FlushIntentionFlush = 0, FlushIntentionSync = 1 };
enum GpWrapMode : int { WrapModeTile = 0 };
enum StringTrimming : int { StringTrimmingNone = 0 };
enum ImageLockMode : UINT { ImageLockModeRead = 1, ImageLockModeWrite = 2, ImageLockModeUserInputBuf = 4 };
enum FontStyle : int { FontStyleRegular = 0, FontStyleBold = 1, FontStyleItalic = 2, FontStyleBoldItalic = 3,
                       FontStyleUnderline = 4, FontStyleStrikeout = 8 };

constexpr int StringFormatFlagsMeasureTrailingSpaces = 0x00000800;

struct GpRect {
  INT X;
  INT Y;
  INT Width;
  INT Height;
};
struct GpRectF {
  REAL X;
  REAL Y;
  REAL Width;
  REAL Height;
};
struct GpPointF {
  REAL X;
  REAL Y;
};
struct CharacterRange {
  INT First;
  INT Length;
};

// A locked block of pixels (GdipBitmapLockBits).
struct BitmapData {
  UINT Width;
  UINT Height;
  INT Stride;
  ::PixelFormat PixelFormat;
  void* Scan0;
  UINT_PTR Reserved;
};

struct GdiplusStartupInput {
  UINT32 GdiplusVersion = 1;
  void* DebugEventCallback = nullptr;
  BOOL SuppressBackgroundThread = FALSE;
  BOOL SuppressExternalCodecs = FALSE;
};
struct GdiplusStartupOutput {
  void* NotificationHook;
  void* NotificationUnhook;
};

// Opaque objects.
struct GpImage;
struct GpBitmap;
struct GpGraphics;
struct GpPen;
struct GpPath;
struct GpMatrix;
struct GpRegion;
struct GpFontFamily;
struct GpFont;
struct GpFontCollection;
struct GpStringFormat;
struct GpCachedBitmap;
struct GpImageAttributes;

// Brushes: a solid fill or a texture converts to a brush as on the platform.
struct GpBrush {
  virtual ~GpBrush() = default;
};
struct GpSolidFill final : GpBrush {
  ARGB color = 0;
};
struct GpTexture final : GpBrush {
  ~GpTexture() override;
  struct _cairo_surface* tile = nullptr;  // premultiplied pixels of one tile
};

// Start-up and shut-down; start-ups nest.
GpStatus GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void GdiplusShutdown(ULONG_PTR token);

// Images and bitmaps.
GpStatus GdipCreateBitmapFromFile(const WCHAR* filename, GpBitmap** bitmap);
// The bitmap keeps a reference to the stream for its life.
GpStatus GdipCreateBitmapFromStream(IStream* stream, GpBitmap** bitmap);
// Over the caller's pixels (scan0 not null: they must outlive the bitmap) or
// over pixels of its own, cleared (scan0 null; stride is then ignored).
GpStatus GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0,
                                   GpBitmap** bitmap);
GpStatus GdipCreateBitmapFromGraphics(INT width, INT height, GpGraphics* target, GpBitmap** bitmap);
GpStatus GdipCloneBitmapAreaI(INT x, INT y, INT width, INT height, PixelFormat format, GpBitmap* source,
                              GpBitmap** clone);
GpStatus GdipCloneImage(GpImage* image, GpImage** clone);
GpStatus GdipDisposeImage(GpImage* image);
GpStatus GdipGetImageWidth(GpImage* image, UINT* width);
GpStatus GdipGetImageHeight(GpImage* image, UINT* height);
GpStatus GdipGetImageBounds(GpImage* image, GpRectF* bounds, GpUnit* unit);
GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format);
GpStatus GdipBitmapGetPixel(GpBitmap* bitmap, INT x, INT y, ARGB* color);
GpStatus GdipBitmapSetPixel(GpBitmap* bitmap, INT x, INT y, ARGB color);
// One lock at a time per bitmap (ObjectBusy otherwise). Only
// PixelFormat32bppARGB and PixelFormat32bppPARGB are offered.
GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags, PixelFormat format,
                            BitmapData* lockedData);
GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* lockedData);

// Graphics.
GpStatus GdipCreateFromHWND(HWND window, GpGraphics** graphics);
GpStatus GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics);
GpStatus GdipDeleteGraphics(GpGraphics* graphics);
GpStatus GdipFlush(GpGraphics* graphics, GpFlushIntention intention);
GpStatus GdipGetDpiX(GpGraphics* graphics, REAL* dpi);
GpStatus GdipGetDpiY(GpGraphics* graphics, REAL* dpi);
GpStatus GdipSetSmoothingMode(GpGraphics* graphics, SmoothingMode mode);
GpStatus GdipSetInterpolationMode(GpGraphics* graphics, InterpolationMode mode);
GpStatus GdipSetPixelOffsetMode(GpGraphics* graphics, PixelOffsetMode mode);
GpStatus GdipSetCompositingMode(GpGraphics* graphics, CompositingMode mode);
GpStatus GdipResetWorldTransform(GpGraphics* graphics);
GpStatus GdipTranslateWorldTransform(GpGraphics* graphics, REAL dx, REAL dy, GpMatrixOrder order);
GpStatus GdipGetWorldTransform(GpGraphics* graphics, GpMatrix* matrix);
GpStatus GdipSetClipRect(GpGraphics* graphics, REAL x, REAL y, REAL width, REAL height, CombineMode mode);
GpStatus GdipResetClip(GpGraphics* graphics);
GpStatus GdipGetClipBounds(GpGraphics* graphics, GpRectF* rect);
GpStatus GdipGraphicsClear(GpGraphics* graphics, ARGB color);

// Drawing.
GpStatus GdipDrawRectangleI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height);
GpStatus GdipFillRectangleI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width, INT height);
GpStatus GdipFillRectangle(GpGraphics* graphics, GpBrush* brush, REAL x, REAL y, REAL width, REAL height);
GpStatus GdipDrawLine(GpGraphics* graphics, GpPen* pen, REAL x1, REAL y1, REAL x2, REAL y2);
GpStatus GdipDrawPath(GpGraphics* graphics, GpPen* pen, GpPath* path);
GpStatus GdipFillPath(GpGraphics* graphics, GpBrush* brush, GpPath* path);
GpStatus GdipDrawImageRectRect(GpGraphics* graphics, GpImage* image, REAL dstx, REAL dsty, REAL dstwidth,
                               REAL dstheight, REAL srcx, REAL srcy, REAL srcwidth, REAL srcheight, GpUnit srcUnit,
                               const GpImageAttributes* attributes, void* callback, void* callbackData);
GpStatus GdipDrawImagePointRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT srcx, INT srcy,
                                 INT srcwidth, INT srcheight, GpUnit srcUnit);
GpStatus GdipCreateCachedBitmap(GpBitmap* bitmap, GpGraphics* graphics, GpCachedBitmap** cachedBitmap);
GpStatus GdipDeleteCachedBitmap(GpCachedBitmap* cachedBitmap);
// Draws at (x, y) moved by the world transform's translation, under the clip;
// any scaling of the transform is ignored.
GpStatus GdipDrawCachedBitmap(GpGraphics* graphics, GpCachedBitmap* cachedBitmap, INT x, INT y);

// Paths, matrices, pens and brushes.
GpStatus GdipCreatePath(GpFillMode fillMode, GpPath** path);
GpStatus GdipDeletePath(GpPath* path);
GpStatus GdipClonePath(GpPath* path, GpPath** clone);
GpStatus GdipStartPathFigure(GpPath* path);
GpStatus GdipClosePathFigure(GpPath* path);
GpStatus GdipAddPathLine(GpPath* path, REAL x1, REAL y1, REAL x2, REAL y2);
GpStatus GdipAddPathLine2(GpPath* path, const GpPointF* points, INT count);
GpStatus GdipAddPathPolygon(GpPath* path, const GpPointF* points, INT count);
GpStatus GdipGetPointCount(GpPath* path, INT* count);
GpStatus GdipTransformPath(GpPath* path, GpMatrix* matrix);
GpStatus GdipCreateMatrix(GpMatrix** matrix);
GpStatus GdipDeleteMatrix(GpMatrix* matrix);
GpStatus GdipScaleMatrix(GpMatrix* matrix, REAL scaleX, REAL scaleY, GpMatrixOrder order);
GpStatus GdipTranslateMatrix(GpMatrix* matrix, REAL offsetX, REAL offsetY, GpMatrixOrder order);
// m11, m12, m21, m22, dx, dy.
GpStatus GdipGetMatrixElements(const GpMatrix* matrix, REAL* elements);
GpStatus GdipCreatePen1(ARGB color, REAL width, GpUnit unit, GpPen** pen);
GpStatus GdipDeletePen(GpPen* pen);
GpStatus GdipCreateSolidFill(ARGB color, GpSolidFill** brush);
GpStatus GdipCreateTextureIA(GpImage* image, const GpImageAttributes* attributes, REAL x, REAL y, REAL width,
                             REAL height, GpTexture** texture);
GpStatus GdipDeleteBrush(GpBrush* brush);

// Fonts and text.
GpStatus GdipCreateFontFamilyFromName(const WCHAR* name, GpFontCollection* collection, GpFontFamily** family);
// The same family object every time; deleting it does nothing.
GpStatus GdipGetGenericFontFamilySansSerif(GpFontFamily** family);
GpStatus GdipDeleteFontFamily(GpFontFamily* family);
GpStatus GdipCreateFont(const GpFontFamily* family, REAL emSize, INT style, GpUnit unit, GpFont** font);
GpStatus GdipDeleteFont(GpFont* font);
GpStatus GdipGetFontSize(GpFont* font, REAL* size);
GpStatus GdipGetFontHeightGivenDPI(const GpFont* font, REAL dpi, REAL* height);
GpStatus GdipGetEmHeight(const GpFontFamily* family, INT style, UINT16* emHeight);
GpStatus GdipGetCellAscent(const GpFontFamily* family, INT style, UINT16* cellAscent);
GpStatus GdipGetCellDescent(const GpFontFamily* family, INT style, UINT16* cellDescent);
GpStatus GdipGetLineSpacing(const GpFontFamily* family, INT style, UINT16* lineSpacing);
GpStatus GdipCreateStringFormat(INT formatAttributes, LANGID language, GpStringFormat** format);
GpStatus GdipDeleteStringFormat(GpStringFormat* format);
GpStatus GdipSetStringFormatFlags(GpStringFormat* format, INT flags);
GpStatus GdipSetStringFormatTrimming(GpStringFormat* format, StringTrimming trimming);
GpStatus GdipSetStringFormatMeasurableCharacterRanges(GpStringFormat* format, INT rangeCount,
                                                      const CharacterRange* ranges);
GpStatus GdipCreateRegion(GpRegion** region);
GpStatus GdipDeleteRegion(GpRegion* region);
GpStatus GdipGetRegionBounds(GpRegion* region, GpGraphics* graphics, GpRectF* rect);
// One region per measurable range of the format, each the box of its
// characters on the line: from the pen position before the first to the one
// after the last (trailing spaces only with
// StringFormatFlagsMeasureTrailingSpaces), the line's height tall.
GpStatus GdipMeasureCharacterRanges(GpGraphics* graphics, const WCHAR* text, INT length, const GpFont* font,
                                    const GpRectF* layoutRect, const GpStringFormat* format, INT regionCount,
                                    GpRegion** regions);
// The line's top at the layout rectangle's top, its baseline one cell ascent
// below; length -1 for a terminated text. Underline and strike-out styles
// draw their bars along the line.
GpStatus GdipDrawString(GpGraphics* graphics, const WCHAR* text, INT length, const GpFont* font,
                        const GpRectF* layoutRect, const GpStringFormat* format, const GpBrush* brush);
