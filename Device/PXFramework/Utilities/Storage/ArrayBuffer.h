// An array of plain values kept directly in a BufferT.
//
// No constructors or destructors run: elements are moved with block moves and
// new ones are zero-filled. The storage grows GROW elements at a time and
// keeps up to SLACK spare elements before it shrinks (the BufferT rules); with
// GROW 1 and SLACK 0 it is always the exact size.
//
//   PX::ArrayBuffer<float> levels;
//   levels.SetCount(4);                 // [0, 0, 0, 0]
//   levels.InsertItems(1, 2);           // 6, with two zeros at 1 and 2
//
// Element access by index (GetAt) is not checked: callers keep indices below
// the count. The operations that take an index (insert, remove, swap) check it
// and return E_INVALIDARG.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/Buffer.h"

namespace PX {

template <class T, std::uint32_t GROW = 1, std::uint32_t SLACK = 0, std::uint32_t P4 = 1, std::uint32_t P5 = 8,
          IAllocator& (*ALLOCATOR)() = &GetSystemAllocator>
class ArrayBuffer : public BufferT<GROW * sizeof(T), SLACK * sizeof(T), 8, T*, ALLOCATOR>, public IArray<T> {
  static_assert(std::is_trivially_copyable_v<T>, "ArrayBuffer holds plain values only");
  using Storage = BufferT<GROW * sizeof(T), SLACK * sizeof(T), 8, T*, ALLOCATOR>;

 public:
  ArrayBuffer() : Storage(0, 0, false) {}

  using IArray<T>::GetBuffer;
  using IArray<T>::GetAt;

  std::uint32_t GetCount() const override { return Storage::GetSize() / sizeof(T); }
  T* GetBuffer() override { return static_cast<T*>(Storage::GetData()); }

  // Reallocates the storage for n elements; the new count.
  virtual std::uint32_t Resize(std::uint32_t n) {
    if (n > UINT32_MAX / sizeof(T)) return GetCount();
    return Storage::Reallocate(n * static_cast<std::uint32_t>(sizeof(T))) / sizeof(T);
  }

  PXRESULT SetCount(std::uint32_t n) override {
    if (n > this->GetMaxCount()) return E_FAIL;
    const std::uint32_t old = GetCount();
    if (Resize(n) != n) return E_FAIL;
    if (n > old) std::memset(static_cast<void*>(GetBuffer() + old), 0, (n - old) * sizeof(T));
    return static_cast<PXRESULT>(n);
  }

  PXRESULT InsertItems(std::uint32_t index, std::uint32_t n) override {
    const std::uint32_t count = GetCount();
    if (n == 0) return static_cast<PXRESULT>(count);
    if (index > count) return E_INVALIDARG;
    if (std::uint64_t{count} + n > this->GetMaxCount()) return E_FAIL;
    if (index == count) return SetCount(count + n);
    if (Resize(count + n) != count + n) return E_FAIL;
    T* data = GetBuffer();
    std::memmove(static_cast<void*>(data + index + n), data + index, (count - index) * sizeof(T));
    std::memset(static_cast<void*>(data + index), 0, n * sizeof(T));
    return static_cast<PXRESULT>(count + n);
  }

  PXRESULT RemoveItems(std::uint32_t index, std::uint32_t n) override {
    const std::uint32_t count = GetCount();
    if (n == 0) return static_cast<PXRESULT>(count);
    if (index > count || n > count - index) return E_INVALIDARG;
    T* data = GetBuffer();
    std::memmove(static_cast<void*>(data + index), data + index + n, (count - index - n) * sizeof(T));
    return static_cast<PXRESULT>(Resize(count - n));
  }
};

}  // namespace PX
