// A block of pixels addressed by (x, y): width, height, the row pitch in
// bytes, and the address of a pixel.
//
// LPixelBuffer<T> is the interface (bitmaps give their locked 32-bit pixels
// through LPixelBuffer<long>-style views). LPixelBuffer<unsigned char> is the
// 8-bit coverage buffer of glyphs, which owns its bytes:
//
//   PX::RCPtr<PX::LPixelBuffer<unsigned char>> glyph(new PX::LPixelBuffer<unsigned char>(5, 7, 0, nullptr));
//   glyph->GetStride();                       // 16: width rounded up to 16
//   *glyph->GetPixelAddress(4, 6) = 0xFF;
//   glyph->GetPixelAddress(0, 7);             // null: past the last row
//
// Threads: a buffer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "ObjectBase/RefCountedObject.h"

namespace PX {

template <class T>
class LPixelBuffer : public virtual LRefCountedObject {
 public:
  virtual std::int32_t GetWidth() const = 0;
  virtual std::int32_t GetHeight() const = 0;
  // Bytes from one row to the next.
  virtual std::int32_t GetStride() const = 0;
  virtual const T* GetPixelAddress(std::int32_t x, std::int32_t y) const = 0;
  virtual T* GetPixelAddress(std::int32_t x, std::int32_t y) = 0;
};

template <>
class LPixelBuffer<unsigned char> : public virtual LRefCountedObject {
 public:
  // Rows of stride bytes (0: the width rounded up to a multiple of 16);
  // height x stride bytes copied from data, or zeros without data. Negative
  // sizes count as 0. Throws Exception<std::bad_alloc> when the bytes
  // cannot be had.
  LPixelBuffer(std::int32_t width, std::int32_t height, std::int32_t stride, const unsigned char* data);

  virtual std::int32_t GetWidth() const { return m_width; }
  virtual std::int32_t GetHeight() const { return m_height; }
  virtual std::int32_t GetStride() const { return m_stride; }
  virtual const unsigned char* GetPixelAddress(std::int32_t x, std::int32_t y) const;
  // data + y x stride + x, or null when that byte lies outside the buffer.
  virtual unsigned char* GetPixelAddress(std::int32_t x, std::int32_t y);

  // Keeps the rows that stay, adds zero rows. 0; E_FAIL (nothing changed)
  // when the new size cannot be had.
  PXRESULT SetHeight(std::int32_t height);

 private:
  std::int32_t m_width;
  std::int32_t m_height;
  std::int32_t m_stride;
  // From malloc and calloc.
  struct FreeBytes {
    void operator()(unsigned char* bytes) const;
  };
  std::unique_ptr<unsigned char[], FreeBytes> m_bytes;  // m_height x m_stride
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LPixelBuffer<unsigned char>, "class PX::LPixelBuffer<unsigned char>");
