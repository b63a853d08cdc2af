#include "Utilities/Graphics/PixelBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace PX {

namespace {

// Buffers are addressed with 32-bit offsets: a larger one cannot be had.
constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int32_t>::max();

// A buffer of `bytes` (at least one, so that no size gives null for
// success), zero-filled unless asked not to; null when it cannot be had.
unsigned char* AllocatePixelBytes(std::int64_t bytes, bool zero) {
  if (bytes > kMaxBytes) {
    return nullptr;
  }
  const std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(bytes, 1));
  return static_cast<unsigned char*>(zero ? std::calloc(size, 1) : std::malloc(size));
}

}  // namespace

LPixelBuffer<unsigned char>::LPixelBuffer(std::int32_t width, std::int32_t height, std::int32_t stride,
                                          const unsigned char* data)
    : m_width(std::max(width, 0)), m_height(std::max(height, 0)) {
  m_stride = stride > 0 ? stride : static_cast<std::int32_t>((static_cast<std::int64_t>(m_width) + 15) / 16 * 16);
  const std::int64_t bytes = static_cast<std::int64_t>(m_height) * m_stride;
  m_bytes.reset(AllocatePixelBytes(bytes, data == nullptr));
  if (m_bytes == nullptr) {
    throw Exception<std::bad_alloc>();
  }
  if (data != nullptr && bytes > 0) {
    std::memcpy(m_bytes.get(), data, static_cast<std::size_t>(bytes));
  }
}

const unsigned char* LPixelBuffer<unsigned char>::GetPixelAddress(std::int32_t x, std::int32_t y) const {
  return const_cast<LPixelBuffer*>(this)->GetPixelAddress(x, y);
}

unsigned char* LPixelBuffer<unsigned char>::GetPixelAddress(std::int32_t x, std::int32_t y) {
  const std::int64_t offset = static_cast<std::int64_t>(y) * m_stride + x;
  if (offset < 0 || offset >= static_cast<std::int64_t>(m_height) * m_stride) {
    return nullptr;
  }
  return m_bytes.get() + offset;
}

PXRESULT LPixelBuffer<unsigned char>::SetHeight(std::int32_t height) {
  height = std::max(height, 0);
  const std::int64_t bytes = static_cast<std::int64_t>(height) * m_stride;
  // Zeroed by calloc, which for a large buffer takes fresh pages that need
  // no clearing: only the kept rows are written.
  std::unique_ptr<unsigned char[], FreeBytes> grown(AllocatePixelBytes(bytes, true));
  if (grown == nullptr) {
    return E_FAIL;
  }
  const std::int64_t kept = static_cast<std::int64_t>(std::min(height, m_height)) * m_stride;
  if (kept > 0) {
    std::memcpy(grown.get(), m_bytes.get(), static_cast<std::size_t>(kept));
  }
  m_bytes = std::move(grown);
  m_height = height;
  return S_OK;
}

void LPixelBuffer<unsigned char>::FreeBytes::operator()(unsigned char* bytes) const { std::free(bytes); }

}  // namespace PX
