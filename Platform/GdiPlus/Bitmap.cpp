// Bitmaps: pixels, locking, cloning and the premultiplied view that drawing
// uses.
#include <cstring>
#include <new>

#include "GdiPlusInternal.h"

using namespace GdiPlusInternal;

namespace {

// The largest bitmap: 16384 pixels a side and 256 MiB of pixels.
constexpr int kMaxSide = 16384;
// The limit is 67108864 pixels of 4 bytes: 16384 x 4096 just fits, while 16384 x 16384 passes
// kMaxSide on both sides and is still refused.
constexpr std::int64_t kMaxPixels = std::int64_t{256} * 1024 * 1024 / 4;

// Both formats take 4 bytes a pixel, which the 32-bit rows and the width * 4 strides below rely
// on.
bool IsPixelFormatSupported(PixelFormat f) { return f == PixelFormat32bppARGB || f == PixelFormat32bppPARGB; }

// Large pixel blocks of bitmaps just disposed of, kept for the next bitmap of
// the same size: surfaces are remade at the same size frame after frame, and
// a fresh block costs a page fault per page.
constexpr size_t kReusedFrom = 64 * 1024;  // pixels
// With the largest bitmaps, at 256 MiB each, the kept blocks can hold up to 1 GiB.
constexpr size_t kReusedBlocks = 4;

// Pairs of a size in pixels and its block, oldest first. The list is shared by all bitmaps, so a
// bitmap's own lock does not cover it and it has one of its own.
struct FreeBlocks {
  std::mutex lock;
  std::vector<std::pair<size_t, std::unique_ptr<std::uint32_t[]>>> blocks;
};

// The list is never deleted, so a bitmap disposed of by a static object's destructor at exit still
// finds it.
FreeBlocks& Free() {
  static auto* blocks = new FreeBlocks;  // lives to the end of the process
  return *blocks;
}

// A cleared block of count pixels; null when it cannot be had.
std::unique_ptr<std::uint32_t[]> TakeBlock(size_t count) {
  // A 256 x 256 bitmap has 65536 pixels and is looked up here; anything smaller goes straight to
  // the allocator, as GiveBlock keeps no such block.
  if (count >= kReusedFrom) {
    FreeBlocks& f = Free();
    std::lock_guard guard(f.lock);
    for (auto it = f.blocks.begin(); it != f.blocks.end(); ++it) {
      // The count must match exactly, but the shape need not: a block from a 512 x 256 bitmap
      // serves a 256 x 512 one, since owned rows have no padding.
      if (it->first == count) {
        std::unique_ptr<std::uint32_t[]> block = std::move(it->second);
        f.blocks.erase(it);
        // The block still holds the pixels of the bitmap that gave it back.
        std::memset(block.get(), 0, count * sizeof(std::uint32_t));
        return block;
      }
    }
  }
  // The trailing () zeroes the new block, and nothrow turns a failed allocation into the null that
  // NewBitmap reports as OutOfMemory.
  return std::unique_ptr<std::uint32_t[]>(new (std::nothrow) std::uint32_t[count]());
}

// Takes the block over in either case: one too small to keep is freed on return. A null block, as
// from a bitmap on the caller's memory, is ignored.
void GiveBlock(size_t count, std::unique_ptr<std::uint32_t[]> block) {
  if (!block || count < kReusedFrom) return;
  FreeBlocks& f = Free();
  std::lock_guard guard(f.lock);
  // The front entry is the oldest, so a fifth block pushes out and frees the one kept longest.
  if (f.blocks.size() == kReusedBlocks) f.blocks.erase(f.blocks.begin());
  f.blocks.emplace_back(count, std::move(block));
}

}  // namespace

GpImage::GpImage() { Born(); }
GpImage::~GpImage() { Died(); }

// The view goes first, because a PARGB view points into the pixels, and those may be handed to
// another bitmap as soon as GiveBlock has them. The stream reference is the one
// GdipCreateBitmapFromStream took.
GpBitmap::~GpBitmap() {
  if (view) cairo_surface_destroy(view);
  if (stream) stream->Release();
  GiveBlock(ownedCount, std::move(ownedPixels));
}

// The bitmap as a premultiplied cairo surface, which the bitmap keeps and destroys itself. For
// PARGB the surface lies directly on the pixels; for ARGB it is a converted copy, rebuilt when
// modification has moved on since the last conversion. Such a rebuild overwrites what was drawn
// into the copy, so code that changes pixels calls Settle first.
cairo_surface_t* GpBitmap::View() {
  if (format == PixelFormat32bppPARGB) {
    if (!view) {
      view = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32,
                                                 width, height, stride);
    } else if (viewModification != modification) {
      // The pixels were changed behind cairo's back, so it must drop anything it has cached from
      // them.
      cairo_surface_mark_dirty(view);
    }
    viewModification = modification;
    return view;
  }
  if (!view || viewModification != modification) {
    if (!view) view = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo requires a flush before its memory is written directly and mark_dirty afterwards.
    cairo_surface_flush(view);
    unsigned char* data = cairo_image_surface_get_data(view);
    const int viewStride = cairo_image_surface_get_stride(view);
    for (int y = 0; y < height; ++y) {
      auto* out = reinterpret_cast<std::uint32_t*>(data + std::ptrdiff_t{y} * viewStride);
      const std::uint32_t* in = Row(y);
      for (int x = 0; x < width; ++x) out[x] = Premultiply(in[x]);
    }
    cairo_surface_mark_dirty(view);
    viewModification = modification;
    viewDirty = false;
  }
  return view;
}

// Leaves modification alone: raising it would make the next View convert the old pixels over the
// fresh drawing.
void GpBitmap::ViewChanged() {
  // A PARGB view is the pixels themselves: they are flushed when next read
  // (Settle).
  if (format != PixelFormat32bppPARGB) viewDirty = true;
}

// Brings drawing done through the view back into the pixels. It has to run before pixels are read
// or written directly.
void GpBitmap::Settle() {
  if (!view) return;
  cairo_surface_flush(view);
  // For PARGB the flush is enough, as view and pixels are the same memory.
  if (format == PixelFormat32bppPARGB || !viewDirty) return;
  // Only pixels that drawing changed are written back, so that unchanged
  // pixels keep their exact unpremultiplied values.
  const unsigned char* data = cairo_image_surface_get_data(view);
  const int viewStride = cairo_image_surface_get_stride(view);
  for (int y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(data + std::ptrdiff_t{y} * viewStride);
    std::uint32_t* out = Row(y);
    for (int x = 0; x < width; ++x) {
      // For example, 0x00123456 premultiplies to 0. If the view still holds 0 the pixel is left
      // alone; writing back Unpremultiply(0) would lose its colour.
      if (Premultiply(out[x]) != in[x]) out[x] = Unpremultiply(in[x]);
    }
  }
  viewDirty = false;
}

// Neither Get nor Set checks the coordinates or settles the view; callers do both first.
ARGB GpBitmap::Get(int x, int y) const {
  const std::uint32_t p = Row(y)[x];
  return format == PixelFormat32bppPARGB ? Unpremultiply(p) : p;
}

// Raising modification is what makes the next View pick the change up.
void GpBitmap::Set(int x, int y, ARGB argb) {
  Row(y)[x] = format == PixelFormat32bppPARGB ? Premultiply(argb) : argb;
  ++modification;
}

// A size of zero or less is InvalidParameter, one beyond the limits OutOfMemory. *bitmap is
// written on success alone, and the new pixels are all zero, that is, transparent.
GpStatus NewBitmap(int width, int height, PixelFormat format, GpBitmap** bitmap) {
  if (width <= 0 || height <= 0) return InvalidParameter;
  if (width > kMaxSide || height > kMaxSide || std::int64_t{width} * height > kMaxPixels) return OutOfMemory;
  auto* b = new (std::nothrow) GpBitmap;
  if (!b) return OutOfMemory;
  b->ownedCount = static_cast<size_t>(width) * height;
  Count(kPixelsTaken, static_cast<long>(std::int64_t{width} * height));
  b->ownedPixels = TakeBlock(b->ownedCount);
  if (!b->ownedPixels) {
    // ownedPixels is null here, so the destructor has no block to give back.
    delete b;
    return OutOfMemory;
  }
  b->width = width;
  b->height = height;
  b->format = format;
  b->pixels = b->ownedPixels.get();
  b->stride = width * 4;
  *bitmap = b;
  return Ok;
}

// A new surface that the caller must destroy, or null for an empty size. The rectangle may reach
// outside the bitmap.
cairo_surface_t* CopyPremultiplied(GpBitmap* bitmap, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  cairo_surface_t* view = bitmap->View();
  cairo_surface_flush(view);
  cairo_surface_t* copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  const unsigned char* in = cairo_image_surface_get_data(view);
  const int inStride = cairo_image_surface_get_stride(view);
  unsigned char* out = cairo_image_surface_get_data(copy);
  const int outStride = cairo_image_surface_get_stride(copy);
  for (int row = 0; row < height; ++row) {
    auto* dst = reinterpret_cast<std::uint32_t*>(out + std::ptrdiff_t{row} * outStride);
    for (int col = 0; col < width; ++col) {
      const int sx = x + col;
      const int sy = y + row;
      // Pixels outside the bitmap come out transparent: with x = -2, columns 0 and 1 are 0 and
      // column 2 takes the bitmap's column 0.
      dst[col] = sx >= 0 && sy >= 0 && sx < bitmap->width && sy < bitmap->height
                     ? reinterpret_cast<const std::uint32_t*>(in + std::ptrdiff_t{sy} * inStride)[sx]
                     : 0;
    }
  }
  cairo_surface_mark_dirty(copy);
  return copy;
}

GpStatus GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format, BYTE* scan0,
                                   GpBitmap** bitmap) {
  if (RefusedWhileStopped("GdipCreateBitmapFromScan0", bitmap)) return GdiplusNotInitialized;
  if (!bitmap) return InvalidParameter;
  *bitmap = nullptr;
  GpStatus injected;
  if (InjectedFailure("GdipCreateBitmapFromScan0", &injected)) return injected;
  if (!IsPixelFormatSupported(format)) return NotImplemented;
  // Without caller memory the stride is ignored and the bitmap owns cleared, tightly packed rows.
  if (!scan0) return NewBitmap(width, height, format, bitmap);
  // Sizes are checked in 64 bits: width * 4 overflows an INT long before a
  // caller's memory could hold the rows, and the caller's memory is held to
  // the same limits as the bitmaps made here.
  if (width <= 0 || height <= 0 || stride % 4 != 0 || std::int64_t{stride} < std::int64_t{width} * 4) {
    return InvalidParameter;
  }
  if (width > kMaxSide || height > kMaxSide || std::int64_t{width} * height > kMaxPixels) return OutOfMemory;
  auto* b = new (std::nothrow) GpBitmap;
  if (!b) return OutOfMemory;
  b->width = width;
  b->height = height;
  b->format = format;
  // The pixels are not copied: the caller's memory must outlive the bitmap. ownedPixels stays
  // empty, so the destructor does not free it.
  b->pixels = reinterpret_cast<std::uint32_t*>(scan0);
  b->stride = stride;
  *bitmap = b;
  return Ok;
}

// The target is checked for null and otherwise not consulted; the bitmap is PARGB, so drawing
// needs no converted copy.
GpStatus GdipCreateBitmapFromGraphics(INT width, INT height, GpGraphics* target, GpBitmap** bitmap) {
  if (RefusedWhileStopped("GdipCreateBitmapFromGraphics", bitmap)) return GdiplusNotInitialized;
  if (!bitmap) return InvalidParameter;
  *bitmap = nullptr;
  if (!target) return InvalidParameter;
  GpStatus injected;
  if (InjectedFailure("GdipCreateBitmapFromGraphics", &injected)) return injected;
  return NewBitmap(width, height, PixelFormat32bppPARGB, bitmap);
}

namespace {

// The copy of GdipCloneBitmapAreaI and GdipCloneImage, once GDI+ was found
// running: a refused call is recorded by the entry the program called, once.
GpStatus CloneBitmapAreaAfterCheck(INT x, INT y, INT width, INT height, PixelFormat format, GpBitmap* source,
                                   GpBitmap** clone) {
  if (!source || !clone) return InvalidParameter;
  *clone = nullptr;
  std::lock_guard guard(source->lock);
  // Subtracting keeps the test from overflowing, as x + width could: in a bitmap 10 wide, x = 8
  // with width 3 is refused because 8 > 7.
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x > source->width - width || y > source->height - height) {
    return InvalidParameter;
  }
  if (!IsPixelFormatSupported(format)) return NotImplemented;
  GpStatus status = NewBitmap(width, height, format, clone);
  if (status != Ok) return status;
  source->Settle();
  GpBitmap* c = *clone;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      // Equal formats are copied word for word, which keeps values exact; otherwise Get and Set
      // convert through unpremultiplied ARGB.
      if (format == source->format) {
        c->Row(row)[col] = source->Row(y + row)[x + col];
      } else {
        c->Set(col, row, source->Get(x + col, y + row));
      }
    }
  }
  return Ok;
}

}  // namespace

GpStatus GdipCloneBitmapAreaI(INT x, INT y, INT width, INT height, PixelFormat format, GpBitmap* source,
                              GpBitmap** clone) {
  if (RefusedWhileStopped("GdipCloneBitmapAreaI", clone)) return GdiplusNotInitialized;
  return CloneBitmapAreaAfterCheck(x, y, width, height, format, source, clone);
}

GpStatus GdipCloneImage(GpImage* image, GpImage** clone) {
  if (RefusedWhileStopped("GdipCloneImage", clone)) return GdiplusNotInitialized;
  GpBitmap* source = AsBitmap(image);
  if (!source || !clone) return InvalidParameter;
  *clone = nullptr;
  // A GpBitmap* cannot be written through a GpImage**, hence the local. It stays null when the
  // copy fails, and so does *clone.
  GpBitmap* copy = nullptr;
  GpStatus status;
  {
    std::lock_guard guard(source->lock);
    status = CloneBitmapAreaAfterCheck(0, 0, source->width, source->height, source->format, source, &copy);
  }
  *clone = copy;
  return status;
}

// Unlike the other entries this one goes ahead while GDI+ is stopped, so late disposal still frees
// the bitmap.
GpStatus GdipDisposeImage(GpImage* image) {
  NoteIfStopped("GdipDisposeImage");
  if (!image) return InvalidParameter;
  delete image;
  return Ok;
}

GpStatus GdipGetImageWidth(GpImage* image, UINT* width) {
  if (RefusedWhileStopped("GdipGetImageWidth")) return GdiplusNotInitialized;
  GpBitmap* b = AsBitmap(image);
  if (!b || !width) return InvalidParameter;
  *width = static_cast<UINT>(b->width);
  return Ok;
}

GpStatus GdipGetImageHeight(GpImage* image, UINT* height) {
  if (RefusedWhileStopped("GdipGetImageHeight")) return GdiplusNotInitialized;
  GpBitmap* b = AsBitmap(image);
  if (!b || !height) return InvalidParameter;
  *height = static_cast<UINT>(b->height);
  return Ok;
}

GpStatus GdipGetImageBounds(GpImage* image, GpRectF* bounds, GpUnit* unit) {
  if (RefusedWhileStopped("GdipGetImageBounds")) return GdiplusNotInitialized;
  GpBitmap* b = AsBitmap(image);
  if (!b || !bounds || !unit) return InvalidParameter;
  *bounds = GpRectF{0, 0, static_cast<REAL>(b->width), static_cast<REAL>(b->height)};
  *unit = UnitPixel;
  return Ok;
}

GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  if (RefusedWhileStopped("GdipGetImagePixelFormat")) return GdiplusNotInitialized;
  GpBitmap* b = AsBitmap(image);
  if (!b || !format) return InvalidParameter;
  *format = b->format;
  return Ok;
}

GpStatus GdipBitmapGetPixel(GpBitmap* bitmap, INT x, INT y, ARGB* color) {
  if (RefusedWhileStopped("GdipBitmapGetPixel")) return GdiplusNotInitialized;
  if (!bitmap || !color) return InvalidParameter;
  std::lock_guard guard(bitmap->lock);
  if (bitmap->locked) return WrongState;
  if (x < 0 || y < 0 || x >= bitmap->width || y >= bitmap->height) return InvalidParameter;
  bitmap->Settle();
  *color = bitmap->Get(x, y);
  return Ok;
}

GpStatus GdipBitmapSetPixel(GpBitmap* bitmap, INT x, INT y, ARGB color) {
  if (RefusedWhileStopped("GdipBitmapSetPixel")) return GdiplusNotInitialized;
  if (!bitmap) return InvalidParameter;
  Count(kSetPixels);
  std::lock_guard guard(bitmap->lock);
  if (bitmap->locked) return WrongState;
  if (x < 0 || y < 0 || x >= bitmap->width || y >= bitmap->height) return InvalidParameter;
  // Drawing not yet written back would be lost otherwise: Set raises modification, and the next
  // View converts the pixels anew.
  bitmap->Settle();
  bitmap->Set(x, y, color);
  return Ok;
}

// Gives the caller a pointer to the rectangle's pixels, the whole bitmap for a null rect. One lock
// at a time is allowed, and GdipBitmapUnlockBits ends it.
GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags, PixelFormat format,
                            BitmapData* lockedData) {
  if (RefusedWhileStopped("GdipBitmapLockBits")) return GdiplusNotInitialized;
  if (!bitmap || !lockedData) return InvalidParameter;
  GpStatus injected;
  if (InjectedFailure("GdipBitmapLockBits", &injected)) return injected;
  std::lock_guard guard(bitmap->lock);
  const GpRect r = rect ? *rect : GpRect{0, 0, bitmap->width, bitmap->height};
  if (r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 || r.X > bitmap->width - r.Width ||
      r.Y > bitmap->height - r.Height || (flags & (ImageLockModeRead | ImageLockModeWrite)) == 0) {
    return InvalidParameter;
  }
  if (!IsPixelFormatSupported(format)) return NotImplemented;
  if (bitmap->locked) return WrongState;
  bitmap->Settle();
  std::uint32_t* first;
  INT stride;
  // In the bitmap's own format the caller works on the pixels themselves, so the stride is the
  // bitmap's, not r.Width * 4.
  if (format == bitmap->format) {
    first = bitmap->Row(r.Y) + r.X;
    stride = bitmap->stride;
  } else {
    // Another format needs a converted copy. It is filled for write-only locks too, because
    // unlocking writes the whole rectangle back, including pixels the caller never touched.
    bitmap->lockBuffer.reset(new (std::nothrow) std::uint32_t[static_cast<size_t>(r.Width) * r.Height]);
    if (!bitmap->lockBuffer) return OutOfMemory;
    first = bitmap->lockBuffer.get();
    stride = r.Width * 4;
    for (int y = 0; y < r.Height; ++y) {
      for (int x = 0; x < r.Width; ++x) {
        const ARGB argb = bitmap->Get(r.X + x, r.Y + y);
        first[y * r.Width + x] = format == PixelFormat32bppPARGB ? Premultiply(argb) : argb;
      }
    }
  }
  // Set after the last failure return, so a failed call leaves the bitmap unlocked.
  bitmap->locked = true;
  bitmap->lockFlags = flags;
  bitmap->lockRect = r;
  bitmap->lockFormat = format;
  *lockedData = BitmapData{static_cast<UINT>(r.Width), static_cast<UINT>(r.Height), stride, format, first, 0};
  return Ok;
}

GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* lockedData) {
  if (RefusedWhileStopped("GdipBitmapUnlockBits")) return GdiplusNotInitialized;
  if (!bitmap || !lockedData) return InvalidParameter;
  std::lock_guard guard(bitmap->lock);
  if (!bitmap->locked) return WrongState;
  const GpRect r = bitmap->lockRect;
  // A buffer exists when the formats differed. The rectangle and format come from the lock, not
  // from lockedData, and a read-only lock's buffer is dropped unwritten.
  if (bitmap->lockBuffer && (bitmap->lockFlags & ImageLockModeWrite)) {
    const std::uint32_t* first = bitmap->lockBuffer.get();
    for (int y = 0; y < r.Height; ++y) {
      for (int x = 0; x < r.Width; ++x) {
        const std::uint32_t p = first[y * r.Width + x];
        bitmap->Set(r.X + x, r.Y + y, bitmap->lockFormat == PixelFormat32bppPARGB ? Unpremultiply(p) : p);
      }
    }
  }
  // Writes made straight into the pixels passed no Set, so this is what tells View about them.
  if (bitmap->lockFlags & ImageLockModeWrite) ++bitmap->modification;
  bitmap->lockBuffer.reset();
  bitmap->locked = false;
  return Ok;
}
