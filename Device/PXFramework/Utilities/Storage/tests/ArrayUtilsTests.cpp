/*
 * Checks the sorting helpers against the standard library's own sorts, over random and shaped
 * input of many sizes. The first helpers turn a list of keys into an array whose elements remember
 * their starting position, and copy it back into a vector so that whole results compare at once.
 * The later tests use small arrays to pin down how a start and count select elements, which ranges
 * are refused and with what text, and how sorting a separate list of indices leaves the data in
 * place.
 */
#include "Utilities/Storage/ArrayUtils.h"
#include "Utilities/Storage/ArrayBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace PX {
namespace {

// A key to sort by and the position it started at, to see stability.
struct Entry {
  int key = 0;
  int origin = 0;
  // Compares origin as well as key, so two equal keys that changed places make the sorted results
  // differ.
  bool operator==(const Entry&) const = default;
};

bool ByKey(const Entry& a, const Entry& b) { return a.key < b.key; }

// Stamps each element with its index: keys {5, 1} become {5, 0} and {1, 1}.
Array<Entry> MakeEntries(const std::vector<int>& keys) {
  Array<Entry> a;
  for (size_t i = 0; i < keys.size(); ++i) a.AddItem({keys[i], static_cast<int>(i)});
  return a;
}

std::vector<Entry> Entries(const Array<Entry>& a) {
  return std::vector<Entry>(a.GetFirstPosition(), a.GetFirstPosition() + a.GetCount());
}

// With four possible keys, five or more elements must contain a tie, so nearly every size
// exercises stability. std::stable_sort is the reference because it guarantees the order of ties.
TEST(ArrayUtils, RangesOfUpTo32ElementsKeepTheOrderOfEqualElements) {
  // The seed changes with each run; the trace prints it on failure, and putting it in here replays
  // the same input.
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (int n = 0; n <= 32; ++n) {
    for (int round = 0; round < 50; ++round) {
      std::vector<int> keys(static_cast<size_t>(n));
      for (int& k : keys) k = static_cast<int>(rng() % 4);
      Array<Entry> a = MakeEntries(keys);
      std::vector<Entry> expected = Entries(a);
      std::stable_sort(expected.begin(), expected.end(), ByKey);
      ArrayUtils::Sort(a, 0, a.GetCount(), ByKey);
      ASSERT_EQ(Entries(a), expected) << "n " << n;
    }
  }
}

// Plain ints cannot show the order of ties, so this checks sorted values only. The sizes begin at
// 33, just past the range for which the test above expects stability.
TEST(ArrayUtils, SortsLargeRangesOfEveryShape) {
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  struct Shape {
    const char* name;
    // Receives the index and the size, as some shapes depend on both: OrganPipe with n 100 climbs
    // to 50 at index 50 and falls to 1 at index 99.
    std::function<int(int i, int n)> key;
  };
  const Shape shapes[] = {
      {"Random", [&](int, int) { return static_cast<int>(rng() % 1000); }},
      {"FewKeys", [&](int, int) { return static_cast<int>(rng() % 3); }},
      {"Ascending", [](int i, int) { return i; }},
      {"Descending", [](int i, int n) { return n - i; }},
      {"AllEqual", [](int, int) { return 7; }},
      {"OrganPipe", [](int i, int n) { return std::min(i, n - i); }},
      {"Sawtooth", [](int i, int) { return i % 17; }},
  };
  for (const Shape& shape : shapes) {
    for (int n : {33, 34, 100, 1000, 5000}) {
      SCOPED_TRACE(testing::Message() << shape.name << " n " << n);
      ArrayBuffer<int> a;
      // The count has to be set first, because the loop writes through GetAt into elements that
      // must already exist.
      a.SetCount(static_cast<std::uint32_t>(n));
      for (int i = 0; i < n; ++i) a.GetAt(static_cast<std::uint32_t>(i)) = shape.key(i, n);
      std::vector<int> expected(a.GetFirstPosition(), a.GetEndPosition());
      std::sort(expected.begin(), expected.end());
      ArrayUtils::Sort(a, 0, a.GetCount(), [](int x, int y) { return x < y; });
      ASSERT_EQ(std::vector<int>(a.GetFirstPosition(), a.GetEndPosition()), expected);
    }
  }
}

// Calls HeapSort directly, so it is covered whichever path Sort takes for a given input. It takes
// a begin pointer and a past-the-end pointer rather than start and count. The fixed seed gives the
// same 500 values each run, with many duplicates since only 50 values are possible.
TEST(ArrayUtils, HeapSortFallbackSorts) {
  std::vector<int> v(500);
  std::mt19937 rng(5);
  for (int& x : v) x = static_cast<int>(rng() % 50);
  std::vector<int> expected = v;
  std::sort(expected.begin(), expected.end());
  auto less = [](int x, int y) { return x < y; };
  ArrayUtils::detail::HeapSort(v.data(), v.data() + v.size(), less);
  EXPECT_EQ(v, expected);
}

TEST(ArrayUtils, SortTouchesOnlyItsRange) {
  ArrayBuffer<int> a;
  for (int x : {9, 5, 4, 3, 2, 1, 0}) a.AddItem(x);
  // The arguments are start and count: indexes 1 to 4 hold 5, 4, 3, 2 and become 2, 3, 4, 5. Were
  // 4 an end index, the 2 would stay where it was.
  ArrayUtils::Sort(a, 1, 4, [](int x, int y) { return x < y; });
  EXPECT_EQ(std::vector<int>(a.GetFirstPosition(), a.GetEndPosition()), (std::vector<int>{9, 2, 3, 4, 5, 1, 0}));
}

TEST(ArrayUtils, RangesPastTheArrayThrow) {
  ArrayBuffer<int> empty;
  auto less = [](int x, int y) { return x < y; };
  EXPECT_NO_THROW(ArrayUtils::Sort(empty, 100, 1, less));  // fewer than two: nothing to check

  ArrayBuffer<int> two;
  two.AddItem(2);
  two.AddItem(1);
  try {
    // Start 1 is valid, but two elements from there would need index 2 in an array of two.
    ArrayUtils::Sort(two, 1, 2, less);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    // The text is compared in full, including the mixed slashes and the number, so any change to
    // the message fails here.
    EXPECT_STREQ(e.what(), "Out of Range : PX::ArrayUtils::Sort : utilities\\Storage/ArrayUtils : Line 254");
  }
  // start + count must not wrap around to look small.
  EXPECT_THROW(ArrayUtils::Sort(two, 0xFFFFFFFF, 2, less), std::out_of_range);

  ArrayBuffer<unsigned int> indices;
  try {
    ArrayUtils::SortIndecies(indices, two, 0, 3, [](unsigned, unsigned) { return false; });
    FAIL() << "no exception";
  } catch (const ExceptionBase& e) {
    EXPECT_STREQ(e.What(), "Out of Range : PX::ArrayUtils::SortIndecies : utilities\\Storage/ArrayUtils : Line 266");
  }
  // Unlike Sort, a count of zero does not skip the check here: start 5 lies past the empty array
  // and throws.
  EXPECT_THROW(ArrayUtils::SortIndecies(indices, empty, 5, 0, [](unsigned, unsigned) { return false; }),
               std::out_of_range);
}

TEST(ArrayUtils, SortIndeciesOrdersIndicesAndLeavesTheArrayAlone) {
  Array<Entry> a = MakeEntries({5, 1, 4, 1, 3, 9, 2});
  const std::vector<Entry> before = Entries(a);
  ArrayBuffer<unsigned int> indices;

  // A comparison that is always false makes all indices equal, which exposes the starting list:
  // positions in the whole array, 2 to 4, not offsets from the start.
  ArrayUtils::SortIndecies(indices, a, 2, 3, [](unsigned, unsigned) { return false; });
  EXPECT_EQ(std::vector<unsigned>(indices.GetFirstPosition(), indices.GetEndPosition()),
            (std::vector<unsigned>{2, 3, 4}));

  // Ties broken by the smaller index, as the control classes do.
  ArrayUtils::SortIndecies(indices, a, 0, a.GetCount(), [&a](unsigned i, unsigned j) {
    // The comparison is handed indices, not elements, so it has to look the keys up itself. The
    // two keys of 1 sit at 1 and 3 and come out in that order. The seven results also show that
    // the three indices from the call before were replaced.
    const int ki = a.GetAt(i).key, kj = a.GetAt(j).key;
    return ki != kj ? ki < kj : i < j;
  });
  EXPECT_EQ(std::vector<unsigned>(indices.GetFirstPosition(), indices.GetEndPosition()),
            (std::vector<unsigned>{1, 3, 6, 4, 2, 0, 5}));
  EXPECT_EQ(Entries(a), before);
}

}  // namespace
}  // namespace PX
