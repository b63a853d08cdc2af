// Byte buffers: the interface IBuffer, the growable BufferT under every
// framework array and string, and its reference-counted form LBufferT.
//
// BufferT<ELEMENT, SLACK, 8, T*, ALLOCATOR> keeps a size (bytes in use) and a
// capacity (bytes allocated):
//   - capacities are the requested size rounded up to a multiple of ELEMENT
//     (the allocation granule, in bytes);
//   - the block shrinks only when the spare room would exceed
//     max(SLACK, ELEMENT - 1) bytes, so element-by-element growth reallocates
//     once a granule and shrinking a little keeps the block;
//   - an array of elements E growing G at a time with S spare elements uses
//     BufferT<G * sizeof(E), S * sizeof(E), 8, E*>.
//
//   PX::BufferT<4, 0> buffer(0, 0, false);
//   buffer.Reallocate(5);    // capacity 8
//   buffer.Reallocate(2);    // capacity 4: 6 spare bytes are more than 3
//
// When the heap has no memory for a block, the operation throws
// Exception<std::bad_alloc> and the buffer keeps its block and size.
//
// LBufferT is the shared storage of strings. It is held through
// ConstRCPtr<LIBuffer>; a holder that wants to write a shared buffer copies it
// first (CreateCopy, see RefCountedObject.h).
//
// A buffer belongs to one thread at a time; a shared LBufferT is only read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ObjectBase/Exception.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/Allocator.h"

namespace PX {

class IBuffer {
 public:
  // Bytes in use.
  virtual std::uint32_t GetSize() const = 0;
  // Sets the size; the contents are not kept when the block changes.
  // Returns the new size.
  virtual std::uint32_t Allocate(std::uint32_t size) = 0;
  // Sets the size keeping the contents (up to the smaller size).
  // Returns the new size.
  virtual std::uint32_t Reallocate(std::uint32_t size) = 0;
  // Sets length bytes from offset to value; a negative length means to the
  // end. 0, or E_INVALIDARG (nothing written) when the range leaves the size.
  virtual PXRESULT FillBytes(std::uint8_t value, std::uint32_t offset, std::int32_t length) = 0;
  // Sets count 16-bit units from the byte offset (need not be even) to
  // value; a negative count means as many whole units as fit before the end.
  // 0, or E_INVALIDARG (nothing written) when the range leaves the size.
  virtual PXRESULT FillWords(std::uint16_t value, std::uint32_t offset, std::int32_t count) = 0;
  // Bytes allocated; 0 exactly when there is no block.
  virtual std::uint32_t GetCapacity() const = 0;
  // The first byte; null when there is no block.
  virtual void* GetData() const = 0;

 protected:
  ~IBuffer() = default;
};

template <std::uint32_t ELEMENT, std::uint32_t SLACK, std::uint32_t ALIGN = 8, class TPTR = char*,
          IAllocator& (*ALLOCATOR)() = &GetSystemAllocator>
class BufferT : public virtual IBuffer {
  static_assert(ELEMENT > 0, "the allocation granule is at least one byte");

 public:
  // Size 0 and no block.
  BufferT() = default;

  // A block of exactly `capacity` bytes when that exceeds size, then the size
  // set by the Reallocate rule (so the capacity survives only within the
  // slack of the size); the first size bytes zeroed when zeroFill is set.
  BufferT(std::uint32_t size, std::uint32_t capacity, bool zeroFill) {
    if (capacity > size) {
      m_block = TakeBlock(capacity);
      m_data = static_cast<TPTR>(m_block);
      m_capacity = capacity;
    }
    try {
      BufferT::Reallocate(size);
    } catch (...) {
      ReleaseBlock();
      throw;
    }
    if (size != 0 && zeroFill) {
      std::memset(m_block, 0, size);
    }
  }

  BufferT(const BufferT&) = delete;
  BufferT& operator=(const BufferT&) = delete;

  virtual ~BufferT() { ReleaseBlock(); }

  static constexpr std::uint32_t kElement = ELEMENT;
  // Spare bytes kept without shrinking.
  static constexpr std::uint32_t kThreshold = std::max(SLACK, ELEMENT - 1);

  std::uint32_t GetSize() const override { return m_size; }
  std::uint32_t GetCapacity() const override { return m_capacity; }
  void* GetData() const override { return m_block; }

  // The block as the arrays see it.
  TPTR GetTypedData() const { return m_data; }

  std::uint32_t Allocate(std::uint32_t size) override {
    if (size == 0) {
      ReleaseBlock();
      return 0;
    }
    const std::uint32_t rounded = RoundUp(size);
    if (rounded != m_capacity) {
      void* block = TakeBlock(rounded);
      ALLOCATOR().Free(m_block);
      m_block = block;
      m_data = static_cast<TPTR>(block);
      m_capacity = rounded;
    }
    m_size = size;
    return size;
  }

  std::uint32_t Reallocate(std::uint32_t size) override {
    if (m_capacity == 0) {
      return BufferT::Allocate(size);
    }
    if (m_capacity < size || m_capacity - size > kThreshold) {
      const std::uint32_t rounded = RoundUp(size);
      if (rounded == 0) {
        ReleaseBlock();
        return 0;
      }
      void* block = ALLOCATOR().Realloc(m_block, rounded);
      if (block == nullptr) {
        throw Exception<std::bad_alloc>();
      }
      m_block = block;
      m_data = static_cast<TPTR>(block);
      m_capacity = rounded;
    }
    m_size = size;
    return size;
  }

  PXRESULT FillBytes(std::uint8_t value, std::uint32_t offset, std::int32_t length) override {
    const std::uint32_t size = GetSize();
    // offset <= size first, so that size - offset cannot wrap.
    if (offset > size) {
      return E_INVALIDARG;
    }
    std::uint32_t bytes = size - offset;
    if (length >= 0) {
      if (static_cast<std::uint32_t>(length) > bytes) {
        return E_INVALIDARG;
      }
      bytes = static_cast<std::uint32_t>(length);
    }
    if (bytes != 0) {
      std::memset(static_cast<std::uint8_t*>(GetData()) + offset, value, bytes);
    }
    return S_OK;
  }

  PXRESULT FillWords(std::uint16_t value, std::uint32_t offset, std::int32_t count) override {
    const std::uint32_t size = GetSize();
    if (offset > size) {
      return E_INVALIDARG;
    }
    std::uint32_t units = (size - offset) / 2;
    if (count >= 0) {
      if (static_cast<std::uint32_t>(count) > units) {
        return E_INVALIDARG;
      }
      units = static_cast<std::uint32_t>(count);
    }
    auto* bytes = static_cast<std::uint8_t*>(GetData()) + offset;
    for (std::uint32_t i = 0; i < units; ++i) {
      std::memcpy(bytes + 2 * i, &value, sizeof(value));
    }
    return S_OK;
  }

 private:
  // size rounded up to the granule; a capacity that would not fit in 32 bits
  // cannot be had.
  static std::uint32_t RoundUp(std::uint32_t size) {
    const std::uint64_t rounded =
        (static_cast<std::uint64_t>(size) + ELEMENT - 1) / ELEMENT * ELEMENT;
    if (rounded > UINT32_MAX) {
      throw Exception<std::bad_alloc>();
    }
    return static_cast<std::uint32_t>(rounded);
  }

  static void* TakeBlock(std::uint32_t bytes) {
    void* block = ALLOCATOR().Alloc(bytes);
    if (block == nullptr) {
      throw Exception<std::bad_alloc>();
    }
    return block;
  }

  void ReleaseBlock() {
    if (m_block != nullptr) {
      ALLOCATOR().Free(m_block);
    }
    m_data = nullptr;
    m_block = nullptr;
    m_size = 0;
    m_capacity = 0;
  }

  TPTR m_data = nullptr;
  std::uint32_t m_size = 0;
  void* m_block = nullptr;
  std::uint32_t m_capacity = 0;
};

// A reference-counted buffer.
class LIBuffer : public virtual IBuffer, public virtual LRefCountedObject {
 public:
  // A new buffer of size bytes holding this buffer's bytes from offset, the
  // rest zero (all zero when offset is at or past the end).
  virtual RCPtr<LIBuffer> CreateRangeCopy(std::uint32_t size, std::uint32_t offset) const = 0;

  RCPtr<LRefCountedObject> CreateCopy() const override = 0;
};

template <std::uint32_t ELEMENT, std::uint32_t SLACK, std::uint32_t ALIGN = 8, class TPTR = char*,
          IAllocator& (*ALLOCATOR)() = &GetSystemAllocator>
class LBufferT : public BufferT<ELEMENT, SLACK, ALIGN, TPTR, ALLOCATOR>, public LIBuffer {
  using Buffer = BufferT<ELEMENT, SLACK, ALIGN, TPTR, ALLOCATOR>;

 public:
  LBufferT(std::uint32_t size, std::uint32_t capacity, bool zeroFill) : Buffer(size, capacity, zeroFill) {}

  // A new buffer in a smart pointer, which holds its first reference.
  static RCPtr<LIBuffer> Create(std::uint32_t size, std::uint32_t capacity, bool zeroFill) {
    return RCPtr<LIBuffer>(new LBufferT(size, capacity, zeroFill));
  }

  // The same bytes in a new, shareable buffer of the same kind.
  RCPtr<LRefCountedObject> CreateCopy() const override {
    RCPtr<LIBuffer> copy = Create(this->GetSize(), 0, true);
    if (this->GetSize() != 0) {
      std::memcpy(copy->GetData(), this->GetData(), this->GetSize());
    }
    return RCPtr<LRefCountedObject>(copy);
  }

  RCPtr<LIBuffer> CreateRangeCopy(std::uint32_t size, std::uint32_t offset) const override {
    RCPtr<LIBuffer> copy = Create(size, 0, true);
    if (offset < this->GetSize()) {
      const std::uint32_t bytes = std::min(copy->GetSize(), this->GetSize() - offset);
      if (bytes != 0) {
        std::memcpy(copy->GetData(), static_cast<const std::uint8_t*>(this->GetData()) + offset, bytes);
      }
    }
    return copy;
  }
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LIBuffer, "class PX::LIBuffer");
