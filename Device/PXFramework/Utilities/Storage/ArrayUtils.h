// Sorting of framework arrays in place.
//
// Both functions use an introspective sort: quicksort partitioning while more
// than 32 elements remain in a range, heap sort when the partitioning goes
// too deep, and a final insertion sort. The sort is not stable in general, but
// a range of up to 32 elements is sorted by insertion alone, so equal elements
// of such a range keep their order (the layout code relies on it). compare(a,
// b) answers whether a must come before b.
//
//   PX::ArrayUtils::Sort(children, 0, children.GetCount(),
//                        [](const Child& a, const Child& b) { return a.order < b.order; });
//
// A range that reaches past the array throws Exception<std::out_of_range>.
#pragma once

#include <cstdint>
#include <utility>

#include "ObjectBase/Exception.h"
#include "Utilities/Storage/Array.h"

namespace PX {
namespace ArrayUtils {
namespace detail {

// Ranges of at most this many elements are left to the insertion sort.
inline constexpr std::ptrdiff_t kInsertionThreshold = 32;

template <class T, class Compare>
void InsertionSort(T* first, T* last, Compare& compare) {
  for (T* i = first + 1; i < last; ++i) {
    if (!compare(*i, *(i - 1))) continue;
    T value = std::move(*i);
    T* j = i;
    do {
      *j = std::move(*(j - 1));
      --j;
    } while (j > first && compare(value, *(j - 1)));
    *j = std::move(value);
  }
}

template <class T, class Compare>
void SiftDown(T* first, std::ptrdiff_t root, std::ptrdiff_t count, Compare& compare) {
  T value = std::move(first[root]);
  for (std::ptrdiff_t child = 2 * root + 1; child < count; child = 2 * root + 1) {
    if (child + 1 < count && compare(first[child], first[child + 1])) ++child;
    if (!compare(value, first[child])) break;
    first[root] = std::move(first[child]);
    root = child;
  }
  first[root] = std::move(value);
}

template <class T, class Compare>
void HeapSort(T* first, T* last, Compare& compare) {
  const std::ptrdiff_t count = last - first;
  for (std::ptrdiff_t i = count / 2; i-- > 0;) SiftDown(first, i, count, compare);
  for (std::ptrdiff_t end = count - 1; end > 0; --end) {
    std::swap(first[0], first[end]);
    SiftDown(first, 0, end, compare);
  }
}

// Moves the median of first, middle and last - 1 to first, as the pivot.
template <class T, class Compare>
void MedianToFront(T* first, T* last, Compare& compare) {
  T* a = first + 1;
  T* b = first + (last - first) / 2;
  T* c = last - 1;
  if (compare(*b, *a)) std::swap(a, b);
  if (compare(*c, *b)) {
    b = compare(*c, *a) ? a : c;
  }
  std::swap(*first, *b);
}

template <class T, class Compare>
void IntroLoop(T* first, T* last, int depth, Compare& compare) {
  while (last - first > kInsertionThreshold) {
    if (depth-- == 0) {
      HeapSort(first, last, compare);
      return;
    }
    MedianToFront(first, last, compare);
    // Hoare partition around *first; the pivot stays in place until the end.
    T* lo = first + 1;
    T* hi = last - 1;
    for (;;) {
      while (compare(*lo, *first)) ++lo;
      while (compare(*first, *hi)) --hi;
      if (lo >= hi) break;
      std::swap(*lo, *hi);
      ++lo;
      --hi;
    }
    std::swap(*first, *hi);
    // Recurse into the smaller side, loop on the larger one.
    if (hi - first < last - (hi + 1)) {
      IntroLoop(first, hi, depth, compare);
      first = hi + 1;
    } else {
      IntroLoop(hi + 1, last, depth, compare);
      last = hi;
    }
  }
}

template <class T, class Compare>
void IntroSort(T* first, T* last, Compare compare) {
  if (last - first < 2) return;
  int depth = 0;
  for (std::ptrdiff_t n = last - first; n > 1; n >>= 1) depth += 2;
  IntroLoop(first, last, depth, compare);
  InsertionSort(first, last, compare);
}

}  // namespace detail

// Sorts elements start to start + count - 1 of the array's storage.
template <class T, class Compare>
void Sort(IArray<T>& array, std::uint32_t start, std::uint32_t count, Compare compare) {
  if (count < 2) return;
  if (std::uint64_t{start} + count > array.GetCount()) {
    ThrowError<std::out_of_range>({"PX::ArrayUtils::Sort", "utilities\\Storage/ArrayUtils", 254});
  }
  T* const first = array.GetBuffer() + start;
  detail::IntroSort(first, first + count, compare);
}

// Fills indices with start .. start + count - 1, then sorts them with
// compare(i, j) over the array's elements i and j. The array is not changed.
template <class T, class Compare>
void SortIndecies(IArray<unsigned int>& indices, const IIterable<T>& array, std::uint32_t start, std::uint32_t count,
                  Compare compare) {
  if (std::uint64_t{start} + count > array.GetCount()) {
    ThrowError<std::out_of_range>({"PX::ArrayUtils::SortIndecies", "utilities\\Storage/ArrayUtils", 266});
  }
  if (indices.SetCount(count) != static_cast<PXRESULT>(count)) {
    ThrowError<std::out_of_range>({"PX::ArrayUtils::SortIndecies", "utilities\\Storage/ArrayUtils", 266});
  }
  unsigned int* const first = indices.GetBuffer();
  for (std::uint32_t i = 0; i < count; ++i) first[i] = start + i;
  if (count >= 2) detail::IntroSort(first, first + count, compare);
}

}  // namespace ArrayUtils
}  // namespace PX
