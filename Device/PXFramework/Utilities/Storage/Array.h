// The framework's array interface and its container of full objects.
//
// Every value array is reached through IArray<T>, whose read half is
// IIterable<T>. Elements are contiguous; a position is an element's address
// (null on an empty array), and an iterator pairs the array with a position.
// Positions stay valid only while the array is not resized.
//
// Results follow the framework's convention: a count or an index when not
// negative, E_INVALIDARG for an index or range outside the array, E_FAIL when
// a resize does not reach the requested count. Counts are limited to
// GetMaxCount() (2147483647), so that every count fits a result.
//
//   PX::Array<double> rates;
//   rates.AddItem(44100.0);                 // 0: Array returns the new index
//   rates.InsertItems(0, 2);                // 3: the new count
//   PX::ArrayIterator<double> it;
//   for (double* p = rates.Begin(it).position; p != rates.GetEndPosition(); p = rates.Advance(p, 1)) { ... }
//
// Arrays take no locks: one thread at a time, or under a lock that the owner
// holds.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ObjectBase/Exception.h"

namespace PX {

template <class T>
class IIterable;

template <class T>
struct ArrayIterator {
  const IIterable<T>* array = nullptr;
  T* position = nullptr;
};

// The read half: counts, positions and element access.
template <class T>
class IIterable {
 public:
  using Iterator = ArrayIterator<T>;

  virtual std::uint32_t GetCount() const = 0;
  virtual std::uint32_t GetMaxCount() const { return 0x7fffffff; }

  virtual Iterator& Begin(Iterator& it) const {
    it = {this, GetFirstPosition()};
    return it;
  }
  virtual Iterator& MakeBeginIterator(Iterator& it) const { return Begin(it); }
  virtual Iterator& End(Iterator& it) const {
    it = {this, GetEndPosition()};
    return it;
  }
  virtual Iterator& MakeEndIterator(Iterator& it) const { return End(it); }

  virtual T* Dereference(T* position) const { return DereferencePosition(position); }
  virtual T* DereferencePosition(T* position) const { return position; }

  // Element by index, unchecked here; Array<T> checks.
  virtual T& GetAt(std::uint32_t index) { return const_cast<T*>(GetBuffer())[index]; }
  virtual const T& GetAt(std::uint32_t index) const { return GetBuffer()[index]; }

  // The position n elements away, clamped to [first position, end position].
  virtual T* Advance(T* position, std::int32_t n) const {
    T* const first = GetFirstPosition();
    if (first == nullptr) return nullptr;
    const std::int64_t index = static_cast<std::int64_t>(position - first) + n;
    if (index <= 0) return first;
    const std::int64_t count = GetCount();
    return first + (index >= count ? count : index);
  }

  virtual T* GetFirstPosition() const { return GetCount() == 0 ? nullptr : const_cast<T*>(GetBuffer()); }
  virtual T* GetEndPosition() const { return GetCount() == 0 ? nullptr : const_cast<T*>(GetBuffer()) + GetCount(); }

  // The contiguous elements, null when there are none.
  virtual const T* GetBuffer() const = 0;

 protected:
  IIterable() = default;
  IIterable(const IIterable&) = default;
  IIterable& operator=(const IIterable&) = default;
  ~IIterable() = default;
};

template <class T>
class IArray : public IIterable<T> {
 public:
  using IIterable<T>::GetCount;
  using IIterable<T>::GetAt;
  using IIterable<T>::GetBuffer;

  // Resizes to n elements; the new count, or E_FAIL.
  virtual PXRESULT SetCount(std::uint32_t n) = 0;
  // n new elements at index; the new count, E_INVALIDARG past the end.
  virtual PXRESULT InsertItems(std::uint32_t index, std::uint32_t n) = 0;
  // n elements from index; the new count, E_INVALIDARG for a range outside the array.
  virtual PXRESULT RemoveItems(std::uint32_t index, std::uint32_t n) = 0;

  virtual PXRESULT RemoveAll() { return SetCount(0) == 0 ? S_OK : E_FAIL; }

  // A copy of item at index; the result of InsertItems (Array<T>: the index).
  virtual PXRESULT InsertItem(std::uint32_t index, const T& item) {
    const T copy(item);  // item may live in this array, which may move
    const PXRESULT r = InsertItems(index, 1);
    if (r >= 0) GetAt(index) = copy;
    return r;
  }

  // The element at index into out, then removed; E_INVALIDARG (out
  // untouched) for an index at or past the count.
  virtual PXRESULT RemoveItem(std::uint32_t index, T& out) {
    if (index >= GetCount()) return E_INVALIDARG;
    out = GetAt(index);
    return RemoveItems(index, 1);
  }

  // Copies the source's elements after this array's; the new count or E_FAIL.
  virtual PXRESULT AppendItems(const IIterable<T>& source) {
    const std::uint32_t old = GetCount();
    const std::uint64_t wanted = std::uint64_t{old} + source.GetCount();
    if (wanted <= old) return static_cast<PXRESULT>(old);
    if (wanted > this->GetMaxCount()) return E_FAIL;
    const auto target = static_cast<std::uint32_t>(wanted);
    if (SetCount(target) != static_cast<PXRESULT>(target)) return E_FAIL;
    if (&source == this) {
      // Appending to itself: the first old elements, by index, since growing moved them.
      for (std::uint32_t i = 0; i < old; ++i) GetAt(old + i) = GetAt(i);
      return static_cast<PXRESULT>(target);
    }
    typename IIterable<T>::Iterator it;
    source.Begin(it);
    T* const end = source.GetEndPosition();
    for (std::uint32_t i = old; i < target && it.position != end; ++i) {
      T* const at = it.position;
      it.position = source.Advance(it.position, 1);
      GetAt(i) = *source.Dereference(at);
    }
    return static_cast<PXRESULT>(target);
  }

  virtual PXRESULT AddItem(const T& item) { return InsertItem(GetCount(), item); }
  virtual PXRESULT RemoveLastItem(T& out) { return RemoveItem(GetCount() - 1, out); }

  // This array becomes a copy of the source (itself: unchanged).
  virtual PXRESULT Assign(const IIterable<T>& source) {
    if (&source == this) return static_cast<PXRESULT>(GetCount());
    SetCount(0);
    return AppendItems(source);
  }

  // Exchanges two elements; 0, or E_INVALIDARG when either index is past the end.
  virtual PXRESULT SwapItems(std::uint32_t i, std::uint32_t j) {
    if (i >= GetCount() || j >= GetCount()) return E_INVALIDARG;
    T copy(GetAt(i));
    GetAt(i) = GetAt(j);
    GetAt(j) = copy;
    return S_OK;
  }

  const T* GetBuffer() const override { return const_cast<IArray*>(this)->GetBuffer(); }
  virtual T* GetBuffer() = 0;

 protected:
  IArray() = default;
  IArray(const IArray&) = default;
  IArray& operator=(const IArray&) = default;
  ~IArray() = default;
};

// Full objects (copied with their own copy operations) in a vector.
template <class T>
class Array : public IArray<T> {
 public:
  Array() = default;
  Array(const Array&) = default;
  Array& operator=(const Array&) = default;
  virtual ~Array() = default;

  using IArray<T>::GetBuffer;

  std::uint32_t GetCount() const override { return static_cast<std::uint32_t>(m_items.size()); }

  T& GetAt(std::uint32_t index) override {
    CheckIndex(index);
    return m_items[index];
  }
  const T& GetAt(std::uint32_t index) const override {
    CheckIndex(index);
    return m_items[index];
  }

  T* GetBuffer() override { return m_items.empty() ? nullptr : m_items.data(); }

  PXRESULT SetCount(std::uint32_t n) override {
    if (n > this->GetMaxCount()) return E_FAIL;
    m_items.resize(n);
    return static_cast<PXRESULT>(n);
  }

  PXRESULT InsertItems(std::uint32_t index, std::uint32_t n) override {
    if (index > GetCount()) return E_INVALIDARG;
    if (std::uint64_t{GetCount()} + n > this->GetMaxCount()) return E_FAIL;
    m_items.insert(m_items.begin() + index, n, T());
    return static_cast<PXRESULT>(GetCount());
  }

  PXRESULT RemoveItems(std::uint32_t index, std::uint32_t n) override {
    if (index >= GetCount() || n > GetCount() - index) return E_INVALIDARG;
    m_items.erase(m_items.begin() + index, m_items.begin() + index + n);
    return static_cast<PXRESULT>(GetCount());
  }

  // Returns the index of the new element.
  PXRESULT InsertItem(std::uint32_t index, const T& item) override {
    if (index > GetCount()) return E_INVALIDARG;
    if (GetCount() >= this->GetMaxCount()) return E_FAIL;
    m_items.insert(m_items.begin() + index, item);
    return static_cast<PXRESULT>(index);
  }

  // Throws out_of_range for an index past the end (an empty array included).
  PXRESULT RemoveItem(std::uint32_t index, T& out) override {
    out = GetAt(index);
    return RemoveItems(index, 1);
  }

  // Same count and equal elements, pair by pair.
  bool operator==(const IIterable<T>& other) const {
    if (GetCount() != other.GetCount()) return false;
    for (std::uint32_t i = 0; i < GetCount(); ++i) {
      if (!(m_items[i] == other.GetAt(i))) return false;
    }
    return true;
  }
  // Two arrays compare through the same view; without this, C++20's reversed
  // candidates make `a == b` ambiguous.
  bool operator==(const Array& other) const { return *this == static_cast<const IIterable<T>&>(other); }

 private:
  void CheckIndex(std::uint32_t index) const {
    if (index >= m_items.size()) throw std::out_of_range("invalid vector<T> subscript");
  }

  std::vector<T> m_items;
};

}  // namespace PX
