// Decoding images from files and streams. Only PNG is decoded, through
// libpng's simplified API, into unpremultiplied BGRA, the memory order of
// PixelFormat32bppARGB. The declared size is checked before any pixel memory
// is taken.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "GdiPlusInternal.h"
#include "GdiPlusTest.h"
#include "TextEncoding.h"
#include "Win32Paths.h"

using namespace GdiPlusInternal;

namespace {

// Encoded data beyond this is refused unread.
constexpr std::uint64_t kMaxEncodedBytes = 64 * 1024 * 1024;

constexpr std::uint64_t kMaxDeflateRatio = 1032;

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Sets *bitmap on success alone. Data without the PNG signature is UnknownImageFormat; data that
// has it but cannot be read is GenericError.
GpStatus Decode(const unsigned char* data, size_t size, GpBitmap** bitmap) {
  Count(kDecodes);
  // The size is tested first, so an empty buffer, whose pointer may be null, is never read.
  if (size < sizeof kPngSignature || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) {
    return UnknownImageFormat;
  }
  png_image image;
  // libpng expects a zeroed structure with its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) {
    png_image_free(&image);
    return GenericError;
  }
  // Deflate packs at most 1032 bytes into one, and a pixel takes at least one
  // bit before packing: data too short for the declared size is refused
  // before any pixel memory is taken.
  const std::uint64_t leastRawBytes = std::uint64_t{image.height} * (1 + (std::uint64_t{image.width} + 7) / 8);
  if (leastRawBytes > std::uint64_t{kMaxDeflateRatio} * size) {
    png_image_free(&image);
    return GenericError;
  }
  image.format = PNG_FORMAT_BGRA;
  GpBitmap* b = nullptr;
  // Capping at 1 << 30 keeps the casts positive; a capped side is still far over NewBitmap's limit
  // and gives OutOfMemory.
  const GpStatus status = NewBitmap(static_cast<int>(std::min<png_uint_32>(image.width, 1u << 30)),
                                    static_cast<int>(std::min<png_uint_32>(image.height, 1u << 30)),
                                    PixelFormat32bppARGB, &b);
  if (status != Ok) {
    png_image_free(&image);
    // InvalidParameter would blame the caller's arguments, when it is the image's size that is
    // wrong.
    return status == InvalidParameter ? GenericError : status;
  }
  // libpng counts the stride in components, which are single bytes in this format, so the byte
  // stride fits unchanged.
  if (!png_image_finish_read(&image, nullptr, b->pixels, b->stride, nullptr)) {
    png_image_free(&image);
    delete b;
    return GenericError;
  }
  *bitmap = b;
  return Ok;
}

}  // namespace

GpStatus GdipCreateBitmapFromFile(const WCHAR* filename, GpBitmap** bitmap) {
  if (RefusedWhileStopped("GdipCreateBitmapFromFile", bitmap)) return GdiplusNotInitialized;
  if (!filename || !bitmap) return InvalidParameter;
  *bitmap = nullptr;
  GpStatus injected;
  if (InjectedFailure("GdipCreateBitmapFromFile", &injected)) return injected;
  const std::string path = Win32Internal::ToNativePath(filename);
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Win32Error;
  std::vector<unsigned char> bytes;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    // Tested before the chunk is added, so the buffer never passes the limit; exactly 64 MiB is
    // still accepted.
    if (bytes.size() + n > kMaxEncodedBytes) return OutOfMemory;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  // fread returns 0 at the end and on an error alike; this tells them apart.
  if (std::ferror(file.get())) return Win32Error;
  return Decode(bytes.data(), bytes.size(), bitmap);
}

GpStatus GdipCreateBitmapFromStream(IStream* stream, GpBitmap** bitmap) {
  if (RefusedWhileStopped("GdipCreateBitmapFromStream", bitmap)) return GdiplusNotInitialized;
  if (!stream || !bitmap) return InvalidParameter;
  *bitmap = nullptr;
  GpStatus injected;
  if (InjectedFailure("GdipCreateBitmapFromStream", &injected)) return injected;
  STATSTG stat{};
  if (stream->Stat(&stat, STATFLAG_NONAME) != S_OK) return Win32Error;
  // Tested before the buffer is allocated, as the size is whatever the stream reports.
  if (stat.cbSize > kMaxEncodedBytes) return OutOfMemory;
  std::vector<unsigned char> bytes(static_cast<size_t>(stat.cbSize));
  ULONG read = 0;
  // Reads from the start wherever the stream stood. An empty stream skips the read and ends as
  // UnknownImageFormat in Decode.
  if (stream->Seek(0, STREAM_SEEK_SET, nullptr) != S_OK ||
      (!bytes.empty() && stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read) != S_OK)) {
    return Win32Error;
  }
  const GpStatus status = Decode(bytes.data(), bytes.size(), bitmap);
  if (status == Ok) {
    // The bitmap holds this reference until its destructor releases it; a failed decode takes
    // none.
    stream->AddRef();
    (*bitmap)->stream = stream;
  }
  return status;
}

namespace GdiPlusTest {

// Encodes in two passes, one to measure and one to write. An empty vector means failure.
std::vector<std::uint8_t> EncodePng(int width, int height, const std::uint32_t* argb, int stride) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_BGRA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, argb, stride, nullptr)) return {};
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, argb, stride, nullptr)) return {};
  // The second pass sets size to the bytes actually written.
  bytes.resize(size);
  return bytes;
}

}  // namespace GdiPlusTest
