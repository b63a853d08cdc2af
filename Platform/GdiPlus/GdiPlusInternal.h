// What the parts of the GDI+ stand-in share: the objects behind the opaque
// handles. Not for callers.
#pragma once

#include <cairo.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "GdiPlusFlat.h"
#include "WinUser.h"

namespace GdiPlusInternal {

// True between GdiplusStartup and the matching GdiplusShutdown.
bool Started();

// A flat call made while GDI+ is not started (before GdiplusStartup or after
// the matching GdiplusShutdown) is recorded for tests (GdiPlusTest.h).
// RefusedWhileStopped records it and answers true: the call is to return
// GdiplusNotInitialized and do nothing. NoteIfStopped only records it: a
// late release still frees its object, so that it leaks nothing.
bool RefusedWhileStopped(const char* call);
void NoteIfStopped(const char* call);
// The same for a call that hands out an object: a refused call leaves the
// caller's out-parameter null, never a value it held before.
template <class T>
bool RefusedWhileStopped(const char* call, T** out) {
  if (!RefusedWhileStopped(call)) return false;
  if (out != nullptr) *out = nullptr;
  return true;
}

// Whether the next call named `call` is to fail (test injection); when it is,
// `status` receives the status to report.
bool InjectedFailure(const char* call, GpStatus* status);

// Counts kept for tests (GdiPlusTest.h).
enum Counter { kDecodes, kCachedBitmaps, kPaths, kFonts, kStringFormats, kSetPixels, kPixelsTaken, kCounterCount };
void Count(Counter counter, long n = 1);

// Objects alive, for leak checks.
void Born();
void Died();

// A new object counted as alive (null when memory is short), and its end.
// Images count themselves.
template <class T, class... Args>
T* Make(Args&&... args) {
  T* object = new (std::nothrow) T{std::forward<Args>(args)...};
  if (object) Born();
  return object;
}
template <class T>
void Destroy(T* object) {
  delete object;
  Died();
}

// Premultiplies one unpremultiplied ARGB pixel, and the reverse.
std::uint32_t Premultiply(std::uint32_t argb);
std::uint32_t Unpremultiply(std::uint32_t pargb);

}  // namespace GdiPlusInternal

struct GpImage {
  GpImage();
  virtual ~GpImage();
  GpImage(const GpImage&) = delete;
  GpImage& operator=(const GpImage&) = delete;
};

// A bitmap: width x height 32-bit pixels in its format (ARGB unpremultiplied
// or PARGB premultiplied), its own or the caller's.
//
// Drawing uses premultiplied pixels: a PARGB bitmap's pixels are the cairo
// surface itself; an ARGB bitmap has a premultiplied view that is rebuilt
// when its pixels changed and written back (only the pixels that drawing
// changed) before its pixels are next read.
struct GpBitmap final : GpImage {
  ~GpBitmap() override;

  // Guards everything below; recursive so that a bitmap drawn into itself
  // does not deadlock.
  std::recursive_mutex lock;
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat32bppARGB;
  std::uint32_t* pixels = nullptr;
  int stride = 0;  // bytes
  std::unique_ptr<std::uint32_t[]> ownedPixels;
  size_t ownedCount = 0;  // pixels in ownedPixels
  IStream* stream = nullptr;  // kept alive for the bitmap's life

  // Ticks at every change of `pixels` not made through the view.
  std::uint64_t modification = 0;
  // The premultiplied view that drawing uses: the pixels themselves (PARGB)
  // or a copy (ARGB) built at `viewModification`.
  cairo_surface_t* view = nullptr;
  std::uint64_t viewModification = ~std::uint64_t{0};
  // ARGB only: drawing changed the view since it was built.
  bool viewDirty = false;

  // Locked bits, while a lock is held.
  bool locked = false;
  UINT lockFlags = 0;
  GpRect lockRect{};
  PixelFormat lockFormat = 0;
  std::unique_ptr<std::uint32_t[]> lockBuffer;

  std::uint32_t* Row(int y) const {
    return reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(pixels) + std::ptrdiff_t{y} * stride);
  }
  // The premultiplied view, current. Caller holds `lock`.
  cairo_surface_t* View();
  // Brings the pixels up to date with drawing done on the view. Caller holds
  // `lock`.
  void Settle();
  // Drawing on the view is done. Caller holds `lock`.
  void ViewChanged();
  // The pixel (x, y) unpremultiplied, and written from unpremultiplied ARGB.
  // Caller holds `lock` and has settled.
  ARGB Get(int x, int y) const;
  void Set(int x, int y, ARGB argb);
};

// The bitmap an image is; null for an image of another kind.
inline GpBitmap* AsBitmap(GpImage* image) { return dynamic_cast<GpBitmap*>(image); }

// Allocates a bitmap of its own pixels, cleared; null when too large.
GpStatus NewBitmap(int width, int height, PixelFormat format, GpBitmap** bitmap);
// A premultiplied copy of a rectangle of a bitmap's pixels, as a new surface
// (null when the rectangle is empty). Caller holds the bitmap's lock.
cairo_surface_t* CopyPremultiplied(GpBitmap* bitmap, int x, int y, int width, int height);

struct GpMatrix {
  cairo_matrix_t m;
};

struct GpPath {
  struct Figure {
    std::vector<GpPointF> points;
    bool closed = false;
  };
  GpFillMode fillMode = FillModeAlternate;
  std::vector<Figure> figures;
  bool startNew = true;  // the next point starts a figure
};

struct GpPen {
  ARGB color;
  REAL width;
  GpUnit unit;
};

struct GpCachedBitmap {
  ~GpCachedBitmap();
  cairo_surface_t* surface = nullptr;  // premultiplied
  int width = 0;
  int height = 0;
};

struct GpRegion {
  bool infinite = true;
  GpRectF rect{};
};

struct GpStringFormat {
  INT flags = 0;
  StringTrimming trimming = StringTrimmingNone;
  std::vector<CharacterRange> ranges;
};

struct GpImageAttributes {};
struct GpFontCollection {};

namespace GdiPlusInternal {

// One TrueType face file of the font folder.
struct FaceFile;

}  // namespace GdiPlusInternal

struct GpFontFamily {
  std::string name;  // as the folder's face names it
  // By style bits 0 to 3 (bold 1, italic 2); null where the folder has none.
  const GdiPlusInternal::FaceFile* faces[4] = {};
  bool generic = false;  // the process's generic family: never deleted
};

struct GpFont {
  GpFontFamily family;
  REAL emSize;
  INT style;
  GpUnit unit;
};

// A graphics: a target (a bitmap, a window's pixels, or nothing for the
// screen), a world transform, a clip in device pixels and the modes.
struct GpGraphics {
  ~GpGraphics();

  GpBitmap* bitmap = nullptr;  // not owned
  std::unique_ptr<Win32Window::PixelHold> window;
  cairo_surface_t* windowSurface = nullptr;  // over the held window pixels

  cairo_matrix_t world;  // world to device
  bool clipped = false;
  double clipX = 0, clipY = 0, clipWidth = 0, clipHeight = 0;  // device pixels
  // Called whenever the clip above changes.
  void ClipChanged() { crClipCurrent_ = false; }
  SmoothingMode smoothing = SmoothingModeDefault;
  InterpolationMode interpolation = InterpolationModeDefault;
  PixelOffsetMode pixelOffset = PixelOffsetModeDefault;
  CompositingMode compositing = CompositingModeSourceOver;
  REAL dpiX = 96;
  REAL dpiY = 96;

  // The drawing context of the target, with the clip and the compositing mode
  // set and the world transform as its matrix; null when there is nothing to
  // draw into. The bitmap's lock is held until End.
  cairo_t* Begin();
  void End(cairo_t* cr);

 private:
  cairo_t* cr_ = nullptr;  // kept while the target surface stays the same
  cairo_surface_t* crTarget_ = nullptr;
  bool crClipCurrent_ = false;  // cr_ carries the clip above
};
