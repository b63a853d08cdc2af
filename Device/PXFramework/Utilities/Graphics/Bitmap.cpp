/*
 * Loads, caches, cuts, copies and tints GDI+ images. A named picture goes from its cache key
 * through Load to Adopt, which stores the image and sets the region; the name cache then keeps one
 * counted reference until ReleaseCircularReferences drops it. Sub-bitmaps carry only a region in
 * root coordinates, so pixel work pairs GetHandle with m_region. Tinting clones the artwork first
 * and then blends the clone in place through a pixel lock. Failed GDI+ calls mostly end up in a
 * bitmap's last status, while wrong arguments and gradients throw.
 */
#include "Utilities/Graphics/Bitmap.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>

#include "ObjectBase/Exception.h"
#include "System/FileUtilities.h"
#include "System/ResourceModule.h"
#include "Windows.h"

namespace PX {

namespace {

constexpr const char* kSource = "Utilities\\Graphics\\Bitmap";

// The name cache: upper-cased key to bitmap, each entry a circular
// reference of its bitmap. User-interface thread only.
std::map<WString, RCPtr<LBitmap>>& NameCache() {
  static auto* cache = new std::map<WString, RCPtr<LBitmap>>;  // outlives every bitmap
  return *cache;
}

// The length is tested first, so names shorter than two characters are never indexed.
bool IsResourceName(const WString& name) {
  return name.GetLength() >= 2 && name.GetData()[0] == u':' && name.GetData()[1] == u':';
}

// The resource of type "GDIPLUS" that a "::" name names: the name below the
// resource root (without "::" and the separators that may follow it), upper
// case, with '.' and ' ' as '_'. "::Artwork.png", "::/artwork.PNG" and
// "::Artwork_png" all name ARTWORK_PNG.
WString BitmapResourceName(const WString& name) {
  std::int32_t start = 2;
  // The length bound also stops the scan for a name made only of separators, which leaves an empty
  // resource name.
  while (start < name.GetLength() && (name.GetData()[start] == u'/' || name.GetData()[start] == u'\\')) {
    ++start;
  }
  WString resource = name.Mid(start).ToUpper();
  resource.ReplaceChars(u". ", u'_');
  return resource;
}

// The name cache's key of a picture: a resource by the module it is read
// from and its resource name (one entry for every spelling of it, and none
// shared between modules), a file by its long path.
WString BitmapCacheKey(const WString& name) {
  if (!IsResourceName(name)) {
    return GetLongPath(name).ToUpper();
  }
  // Room for "::", two hexadecimal digits per byte of the module handle and the closing zero,
  // which the initializer supplies.
  char16_t module[2 + 2 * sizeof(std::uintptr_t) + 1] = {};
  auto value = reinterpret_cast<std::uintptr_t>(GetResourceModule());
  // Fills the digits from the last to the first, lowest four bits first, with leading zeros. On a
  // 64-bit build a handle of 0x1A2B and "::Knobs.png" give the key
  // "::0000000000001A2B::KNOBS_PNG".
  for (std::size_t i = 2 * sizeof value; i-- > 0; value >>= 4) {
    module[2 + i] = u"0123456789ABCDEF"[value & 0xF];
  }
  module[0] = module[1] = u':';
  return WString(module) + u"::" + BitmapResourceName(name);
}

// The largest filled bitmap, as GDI+ allows it.
constexpr std::int64_t kMaxFilledPixels = std::int64_t{256} * 1024 * 1024 / 4;
// Applies to each side, next to the limit on the area of 67,108,864 pixels: 8192 x 8192 and 16384
// x 4096 just fit, 16384 x 16384 does not. It also keeps the row size, width * 4, within 65,536
// bytes.
constexpr std::int32_t kMaxSide = 16384;

// Turns a channel from 0..1 into a byte: 0.2 gives 51.5 and then 51, while 1.2 gives 306 and is
// held at 255.
std::uint8_t Channel(float value) {
  // Rounded, then held within a byte: a blend with a weight above 1 would
  // otherwise wrap around.
  const float v = std::trunc(value * 255.0f + 0.5f);
  return static_cast<std::uint8_t>(v < 0.0f ? 0.0f : v > 255.0f ? 255.0f : v);
}

}  // namespace

LBitmap::LBitmap() = default;

// A failed load does not throw; the bitmap is simply left without an image, which is what
// GetCachedBitmap tests.
LBitmap::LBitmap(const WString& name, const WString& key) : m_name(name), m_cacheKey(key) { Load(); }

// The image goes first, in the destructor's body: the members, among them the m_pixels that a
// filled bitmap's image draws on, are destroyed only afterwards.
LBitmap::~LBitmap() {
  if (m_image) {
    GdipDisposeImage(reinterpret_cast<GpImage*>(m_image));
  }
}

// The region starts at (0, 0), so a root's region coordinates are also its image coordinates.
void LBitmap::Adopt(GpBitmap* image) {
  m_image = image;
  UINT width = 0;
  UINT height = 0;
  GdipGetImageWidth(reinterpret_cast<GpImage*>(image), &width);
  GdipGetImageHeight(reinterpret_cast<GpImage*>(image), &height);
  m_region = {0, 0, static_cast<LONG>(width), static_cast<LONG>(height)};
}

void LBitmap::Load() {
  GpBitmap* image = nullptr;
  GpStatus status;
  if (!IsResourceName(m_name)) {
    status = GdipCreateBitmapFromFile(m_name.GetData(), &image);
  } else {
    const WString resource = BitmapResourceName(m_name);
    HMODULE module = GetResourceModule();
    HRSRC found = FindResourceW(module, resource.GetData(), u"GDIPLUS");
    // Returning here or below before GDI+ is called leaves the last status at Ok, so a missing
    // image, not the status, is the sign of a failed load.
    if (!found) return;
    const DWORD size = SizeofResource(module, found);
    HGLOBAL loaded = LoadResource(module, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    if (!bytes || size == 0) return;
    // The image reads the stream for its whole life; the stream owns the
    // copy of the bytes.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    // The resource's bytes are copied because the stream needs a global memory block that it can
    // own and free.
    if (!block) return;
    std::memcpy(GlobalLock(block), bytes, size);
    GlobalUnlock(block);
    FreeResource(loaded);
    IStream* stream = nullptr;
    // TRUE hands the block to the stream, which frees it on its final release. When no stream was
    // made the block still belongs to this method, hence the GlobalFree.
    if (CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK) {
      GlobalFree(block);
      return;
    }
    status = GdipCreateBitmapFromStream(stream, &image);
    // Drops only this method's reference; the image holds its own for as long as it needs the
    // stream.
    stream->Release();
  }
  if (status != Ok) {
    if (image) GdipDisposeImage(reinterpret_cast<GpImage*>(image));
    m_lastStatus = status;
    return;
  }
  Adopt(image);
}

RCPtr<LBitmap> LBitmap::GetCachedBitmap(const WString& name) {
  const WString key = BitmapCacheKey(name);
  auto& cache = NameCache();
  auto found = cache.find(key);
  if (found != cache.end()) {
    return found->second;
  }
  RCPtr<LBitmap> bitmap(new LBitmap(name, key));
  // Tested before the cache is touched, so a failed load leaves no entry behind.
  if (!bitmap->m_image) {
    return nullptr;
  }
  cache.emplace(key, bitmap);
  // Marks the reference just stored in the cache as circular, so it can be told apart from those
  // of outside users. ReleaseCircularReferences takes the same count back.
  bitmap->AddCircularReferences(1);
  return bitmap;
}

std::uint32_t LBitmap::GetCacheCount() { return static_cast<std::uint32_t>(NameCache().size()); }

PXRESULT LBitmap::ReleaseCircularReferences() {
  if (!m_cacheKey.IsEmpty()) {
    auto& cache = NameCache();
    auto found = cache.find(m_cacheKey);
    // The pointer is compared as well as the key, because a bitmap constructed directly with the
    // same key is not the one in the cache and must not remove its entry.
    if (found != cache.end() && found->second.Get() == this) {
      // With the key cleared, a further call skips the cache lookup.
      m_cacheKey.Clear();
      AddCircularReferences(-1);
      cache.erase(found);  // releases the cache's reference last
    }
  }
  // Succeeds only when no circular reference is left and a single ordinary one remains.
  return GetCircularRefCount() == 0 && GetRefCount() == 1 ? S_OK : E_FAIL;
}

RCPtr<LBitmap> LBitmap::CreateSubBitmap(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  RCPtr<LBitmap> sub(new LBitmap);
  if (width <= 0 || height <= 0) {
    sub->m_region = m_region;
  } else {
    // Offsets add up in root coordinates: cutting (4, 4, 8, 8) out of a sub-bitmap at (0, 32)
    // gives the region (4, 36, 8, 8).
    sub->m_region = {m_region.x + x, m_region.y + y, width, height};
  }
  // The parent is taken over from a sub-bitmap, not chained to it, so cuts of cuts all refer
  // directly to the root and keep it alive.
  sub->m_parent = m_parent ? m_parent : RCPtr<LBitmap>(this);
  return sub;
}

GpBitmap* LBitmap::GetHandle() const {
  for (const LBitmap* b = this; b; b = b->m_parent.Get()) {
    if (b->m_image) return b->m_image;
  }
  return nullptr;
}

RCPtr<LBitmap> LBitmap::Clone() {
  RCPtr<LBitmap> copy(new LBitmap);
  GpBitmap* root = GetHandle();
  PixelFormat format = PixelFormat32bppARGB;
  // Without a root image GDI+ is not called, and the copy fails with InvalidParameter.
  GpStatus status = root ? GdipGetImagePixelFormat(reinterpret_cast<GpImage*>(root), &format) : InvalidParameter;
  GpBitmap* image = nullptr;
  if (status == Ok) {
    status = GdipCloneBitmapAreaI(m_region.x, m_region.y, m_region.width, m_region.height, format, root, &image);
  }
  if (status != Ok) {
    m_lastStatus = status;
    return copy;
  }
  // The copy's region begins at (0, 0) again, wherever the source region lay in its root.
  copy->Adopt(image);
  return copy;
}

ColorT LBitmap::GetPixel(std::int32_t x, std::int32_t y) {
  ARGB argb = 0;
  const GpStatus status = GdipBitmapGetPixel(GetHandle(), m_region.x + x, m_region.y + y, &argb);
  if (status != Ok) {
    m_lastStatus = status;
    return ColorT();
  }
  return ColorT(((argb >> 16) & 0xff) / 255.0f, ((argb >> 8) & 0xff) / 255.0f, (argb & 0xff) / 255.0f,
                (argb >> 24) / 255.0f);
}

RCPtr<LBitmapData> LBitmap::GetBitmapData() {
  if (m_parent) {
    // Addresses in the result count from the parent's origin: pixel (1, 2) of a sub-bitmap whose
    // region starts at (0, 32) is found at (1, 34).
    return m_parent->GetBitmapData();
  }
  return RCPtr<LBitmapData>(new LBitmapData(RCPtr<LBitmap>(this), ImageLockModeRead, nullptr));
}

RCPtr<LBitmap> LBitmap::CreateFilledBitmap(std::int32_t width, std::int32_t height, const ColorT& color) {
  if (width <= 0 || height <= 0) {
    ThrowError<std::runtime_error>({"PX::LBitmap::CreateFilledBitmap", kSource, 319});
  }
  RCPtr<LBitmap> bitmap(new LBitmap);
  if (width > kMaxSide || height > kMaxSide || std::int64_t{width} * height > kMaxFilledPixels) {
    bitmap->m_lastStatus = OutOfMemory;
    return bitmap;
  }
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The nothrow form turns a failed allocation into an OutOfMemory status instead of an exception.
  bitmap->m_pixels.reset(new (std::nothrow) std::uint32_t[count]);
  if (!bitmap->m_pixels) {
    bitmap->m_lastStatus = OutOfMemory;
    return bitmap;
  }
  std::fill_n(bitmap->m_pixels.get(), count, color.GetARGB());
  GpBitmap* image = nullptr;
  // GDI+ draws on this memory without copying it, so the buffer must stay in place until the image
  // is disposed.
  const GpStatus status = GdipCreateBitmapFromScan0(width, height, width * 4, PixelFormat32bppARGB,
                                                    reinterpret_cast<BYTE*>(bitmap->m_pixels.get()), &image);
  if (status != Ok) {
    bitmap->m_lastStatus = status;
    bitmap->m_pixels.reset();
    return bitmap;
  }
  bitmap->Adopt(image);
  return bitmap;
}

void LBitmap::CreateGradientFilledBitmap(std::int32_t, std::int32_t, const ColorT&, const ColorT&, bool) {
  ThrowError<std::domain_error>({"PX::LBitmap::CreateGradientFilledBitmap", kSource, 354});
}

RCPtr<LBitmap> LBitmap::CreateColorizedBitmap(const RCPtr<LColorizer>& colorizer, float alphaMod, std::int32_t width,
                                              std::int32_t height) {
  constexpr ErrorSite site{"PX::LBitmap::CreateColorizedBitmap", kSource, 290};
  if (width <= 0 || height <= 0) {
    ThrowError<std::runtime_error>(site);
  }
  if (!colorizer) {
    ThrowNullPointer("colorizer", site);
  }
  if (!colorizer->IsSolid()) {
    // Does not return for a gradient, so the code below sees solid colours only.
    CreateGradientFilledBitmap(width, height, colorizer->color, colorizer->endColor,
                               colorizer->colorType == LColorizer::kRadialGradient);
  }
  // Works on a copy, so the caller's colorizer keeps its alpha.
  ColorT color = colorizer->color;
  color.a *= alphaMod;
  return CreateFilledBitmap(width, height, color);
}

void LBitmap::ApplyColorizer(const RCPtr<LBitmap>& bitmap, const RCPtr<LColorizer>& colorizer, float alphaMod) {
  if (!bitmap || !colorizer) {
    ThrowError<std::runtime_error>({"PX::LBitmap::ApplyColorizer", kSource, 366});
  }
  if (!colorizer->IsSolid()) {
    // Called only for its exception: a colorizer that is not solid makes it throw, and nothing is
    // drawn.
    CreateColorizedBitmap(colorizer, alphaMod, bitmap->m_region.width, bitmap->m_region.height);
    return;
  }
  // The colour's share is computed once, and each pixel then becomes pixel * k plus that share.
  // With c = 0.5 and a red of 1.0, a red byte of 51 becomes 0.2 * 0.5 + 0.5 = 0.6, stored as 153.
  const float c = colorizer->color.a * alphaMod;
  const float tr = colorizer->color.r * c;
  const float tg = colorizer->color.g * c;
  const float tb = colorizer->color.b * c;
  const float k = 1.0f - c;

  const RectT<LONG>& r = bitmap->m_region;
  const GpRect rect{r.x, r.y, r.width, r.height};
  BitmapData locked{};
  // The lock is on the root's image, so tinting a sub-bitmap also changes what every other bitmap
  // over the same pixels shows.
  GpBitmap* root = bitmap->GetHandle();
  GpStatus status = GdipBitmapLockBits(root, &rect, ImageLockModeRead | ImageLockModeWrite, PixelFormat32bppARGB,
                                       &locked);
  if (status != Ok) {
    // Nothing to tint: the record of a failed lock holds no pixels.
    bitmap->m_lastStatus = status;
    return;
  }
  auto* row = static_cast<std::uint8_t*>(locked.Scan0);
  // Rows advance by the stride GDI+ reports, which need not equal Width * 4.
  for (UINT y = 0; y < locked.Height; ++y, row += locked.Stride) {
    for (UINT x = 0; x < locked.Width; ++x) {
      std::uint8_t* pixel = row + std::size_t{x} * 4;  // blue, green, red, alpha
      pixel[2] = Channel(pixel[2] / 255.0f * k + tr);
      pixel[1] = Channel(pixel[1] / 255.0f * k + tg);
      pixel[0] = Channel(pixel[0] / 255.0f * k + tb);
    }
  }
  // When the image has another pixel format, the lock works on a converted buffer, and unlocking
  // is what writes the changes back.
  status = GdipBitmapUnlockBits(root, &locked);
  if (status != Ok) {
    bitmap->m_lastStatus = status;
  }
}

RCPtr<LBitmap> LBitmap::CreateColorizedPartBitmap(const RCPtr<LColorizer>& colorizer, float alphaMod,
                                                  std::int32_t width, std::int32_t height, const RCPtr<LBitmap>& image,
                                                  const RCPtr<LBitmap>& mask) {
  RCPtr<LBitmap> result;
  if (image) {
    // Tints a clone, so shared artwork keeps its own pixels.
    result = image->Clone();
  }
  if (mask) {
    if (result) {
      // The name is the one this error has always reported.
      ThrowError<std::domain_error>({"PX::LBitmap::ApplyColorizer", kSource, 432});
    }
    result = mask->Clone();
  }
  // A clone that failed is still an object, only without an image, so it does not lead to the
  // filled bitmap.
  if (!result) {
    return CreateColorizedBitmap(colorizer, alphaMod, width, height);
  }
  ApplyColorizer(result, colorizer, alphaMod);
  return result;
}

LBitmapData::LBitmapData(const RCPtr<LBitmap>& bitmap, UINT lockMode, const RCPtr<LPixelBuffer<LONG>>& source)
    : m_bitmap(bitmap) {
  if (source) {
    m_source = source;
    ThrowError<std::domain_error>({"PX::LBitmapData::LBitmapData", kSource, 477});
  }
  if (!m_bitmap) {
    return;
  }
  const RectT<LONG>& r = m_bitmap->GetRegion();
  const GpRect rect{r.x, r.y, r.width, r.height};
  const GpStatus status =
      GdipBitmapLockBits(m_bitmap->GetHandle(), &rect, lockMode, PixelFormat32bppARGB, &m_locked);
  if (status != Ok) {
    m_bitmap->SetLastStatus(status);
    // Clears whatever the failed call left, so sizes read as zero and addresses as null.
    m_locked = BitmapData{};
    return;
  }
  // Set only after a successful lock, so the destructor never unlocks pixels that were not locked.
  m_isLocked = true;
}

LBitmapData::~LBitmapData() {
  if (m_isLocked) {
    // The m_bitmap reference keeps the image alive up to this call.
    const GpStatus status = GdipBitmapUnlockBits(m_bitmap->GetHandle(), &m_locked);
    if (status != Ok) {
      m_bitmap->SetLastStatus(status);
    }
  }
}

const LONG* LBitmapData::GetPixelAddress(std::int32_t x, std::int32_t y) const {
  if (!m_locked.Scan0 || x < 0 || y < 0 || static_cast<UINT>(x) >= m_locked.Width ||
      static_cast<UINT>(y) >= m_locked.Height) {
    return nullptr;
  }
  // The offset is in bytes and signed, so a negative stride works too: with a stride of 128, pixel
  // (3, 2) lies 2 * 128 + 3 * 4 = 268 bytes after Scan0.
  return reinterpret_cast<const LONG*>(static_cast<const std::uint8_t*>(m_locked.Scan0) +
                                       std::ptrdiff_t{y} * m_locked.Stride + std::ptrdiff_t{x} * 4);
}

LONG* LBitmapData::GetPixelAddress(std::int32_t x, std::int32_t y) {
  // The cast to const selects the other overload; without it this method would call itself
  // forever.
  return const_cast<LONG*>(static_cast<const LBitmapData*>(this)->GetPixelAddress(x, y));
}

}  // namespace PX
