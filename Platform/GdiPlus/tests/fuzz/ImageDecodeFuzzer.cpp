// Image bytes from outside (skin files and resources) through the decoder:
// any input gives a bitmap whose every pixel can be read, or an error; never
// a crash, a read out of bounds or a large allocation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "GdiPlusFlat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ULONG_PTR token = [] {
    ULONG_PTR t = 0;
    GdiplusStartupInput input;
    GdiplusStartup(&t, &input, nullptr);
    return t;
  }();
  (void)token;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
  if (!block) return 0;
  if (size) std::memcpy(GlobalLock(block), data, size);
  GlobalUnlock(block);
  IStream* stream = nullptr;
  if (CreateStreamOnHGlobal(block, TRUE, &stream) != S_OK) return 0;
  GpBitmap* bitmap = nullptr;
  const GpStatus status = GdipCreateBitmapFromStream(stream, &bitmap);
  stream->Release();
  if (status != Ok) {
    if (bitmap) std::abort();
    return 0;
  }
  UINT w = 0, h = 0;
  GdipGetImageWidth(reinterpret_cast<GpImage*>(bitmap), &w);
  GdipGetImageHeight(reinterpret_cast<GpImage*>(bitmap), &h);
  if (w == 0 || h == 0 || w > 16384 || h > 16384) std::abort();
  BitmapData locked{};
  if (GdipBitmapLockBits(bitmap, nullptr, ImageLockModeRead, PixelFormat32bppARGB, &locked) == Ok) {
    std::uint32_t sum = 0;
    for (UINT y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(static_cast<const std::uint8_t*>(locked.Scan0) +
                                                               static_cast<std::ptrdiff_t>(y) * locked.Stride);
      for (UINT x = 0; x < w; ++x) sum += row[x];
    }
    GdipBitmapUnlockBits(bitmap, &locked);
    if (sum == 0x12345678u) std::abort();  // keeps the reads
  }
  GdipDisposeImage(reinterpret_cast<GpImage*>(bitmap));
  return 0;
}
