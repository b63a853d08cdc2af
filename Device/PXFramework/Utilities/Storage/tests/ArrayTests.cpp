/*
 * Tests the array containers and the string search built on them. The ArrayKinds cases run the
 * same steps on Array and ArrayBuffer through the IArray interface: a factory makes the container,
 * Fill loads it, the test changes it, and Items copies the contents out for comparison. Where the
 * two kinds return different results, a flag in Kind selects the expected value. The remaining
 * tests cover what belongs to one container, such as exceptions, capacity and shared string
 * buffers.
 */
#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/ArrayBuffer.h"
#include "Utilities/Storage/StringArrayT.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace PX {
namespace {

std::vector<unsigned> Items(const IIterable<unsigned>& a) {
  std::vector<unsigned> v;
  for (std::uint32_t i = 0; i < a.GetCount(); ++i) v.push_back(a.GetAt(i));
  return v;
}

void Fill(IArray<unsigned>& a, const std::vector<unsigned>& v) {
  // The count is set first because GetAt reaches existing elements only.
  a.SetCount(static_cast<std::uint32_t>(v.size()));
  for (std::uint32_t i = 0; i < v.size(); ++i) a.GetAt(i) = v[i];
}

// The common behaviour, run over both containers. The two differ on purpose
// in a few results; those are the expected values named after the kind.
struct Kind {
  // Becomes part of the test name, so it may hold only characters that gtest accepts there.
  const char* name;
  std::function<std::shared_ptr<IArray<unsigned>>()> make;
  bool removeNoneAtEndFails;  // RemoveItems(count, 0): E_INVALIDARG, or the count
  bool addReturnsIndex;      // AddItem: index of the new element, or the new count
};

class ArrayKinds : public testing::TestWithParam<Kind> {
 protected:
  // Each call gives a separate container, so a test can combine several without shared elements.
  std::shared_ptr<IArray<unsigned>> Make(const std::vector<unsigned>& v = {}) {
    auto a = GetParam().make();
    Fill(*a, v);
    return a;
  }
};

TEST_P(ArrayKinds, EmptyArrayHasNoPositions) {
  auto a = Make();
  // The largest int32, which is also the largest count the signed results can carry.
  EXPECT_EQ(a->GetMaxCount(), 2147483647u);
  EXPECT_EQ(a->GetFirstPosition(), nullptr);
  EXPECT_EQ(a->GetEndPosition(), nullptr);
  EXPECT_EQ(a->GetBuffer(), nullptr);
  EXPECT_EQ(a->Advance(nullptr, 3), nullptr);
  ArrayIterator<unsigned> begin, end;
  // With equal positions a loop from begin to end runs no steps.
  EXPECT_EQ(a->Begin(begin).position, a->End(end).position);
}

TEST_P(ArrayKinds, AdvanceClampsToTheArrayAndIterationVisitsEveryElement) {
  auto a = Make({10, 20, 30, 40});
  unsigned* second = a->GetFirstPosition() + 1;
  // second is index 1: five back would be -4 and stops at 0, 100 on stops at the end, and two on
  // is index 3.
  EXPECT_EQ(a->Advance(second, -5), a->GetFirstPosition());
  EXPECT_EQ(a->Advance(second, 100), a->GetEndPosition());
  EXPECT_EQ(a->Advance(second, 2), a->GetFirstPosition() + 3);
  // INT32_MIN cannot be negated in 32 bits, so it is a separate case from -5.
  EXPECT_EQ(a->Advance(second, INT32_MIN), a->GetFirstPosition());

  std::vector<unsigned> seen;
  ArrayIterator<unsigned> it;
  // Advancing by 1 from the last element has to give exactly the end position, or the loop would
  // not stop.
  for (a->MakeBeginIterator(it); it.position != a->GetEndPosition(); it.position = a->Advance(it.position, 1)) {
    seen.push_back(*a->Dereference(it.position));
  }
  EXPECT_EQ(seen, (std::vector<unsigned>{10, 20, 30, 40}));
}

TEST_P(ArrayKinds, InsertAndRemoveCheckTheirRange) {
  auto a = Make({7, 8, 9});
  // Success returns the new count, and the inserted elements are zero.
  EXPECT_EQ(a->InsertItems(1, 2), 5);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{7, 0, 0, 8, 9}));
  // An index equal to the count appends; 9, one past the count of 8, is refused below.
  EXPECT_EQ(a->InsertItems(5, 3), 8);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{7, 0, 0, 8, 9, 0, 0, 0}));
  EXPECT_EQ(a->InsertItems(9, 1), E_INVALIDARG);
  EXPECT_EQ(a->RemoveItems(8, 0), GetParam().removeNoneAtEndFails ? E_INVALIDARG : 8);
  EXPECT_EQ(a->RemoveItems(1, 2), 6);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{7, 8, 9, 0, 0, 0}));
  // A count that would wrap past the end is refused, not wrapped.
  EXPECT_EQ(a->RemoveItems(1, 0xFFFFFFFF), E_INVALIDARG);
  // 5 + 2 passes the count of 6, while 3 + 3 on the next line meets it exactly and is allowed.
  EXPECT_EQ(a->RemoveItems(5, 2), E_INVALIDARG);
  EXPECT_EQ(a->RemoveItems(3, 3), 3);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{7, 8, 9}));
  // The index is valid but the total of 2147483650 exceeds GetMaxCount, hence E_FAIL instead of
  // E_INVALIDARG. The three elements stay.
  EXPECT_EQ(a->InsertItems(0, 0x7FFFFFFF), E_FAIL);
  EXPECT_EQ(a->GetCount(), 3u);
}

TEST_P(ArrayKinds, SingleItems) {
  auto a = Make({1, 2});
  // The new element has index 2 and makes the count 3, so the flag decides between these two
  // results.
  EXPECT_EQ(a->AddItem(3), GetParam().addReturnsIndex ? 2 : 3);
  EXPECT_EQ(a->InsertItem(0, 9), GetParam().addReturnsIndex ? 0 : 4);
  EXPECT_EQ(a->InsertItem(9, 9), E_INVALIDARG);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{9, 1, 2, 3}));
  unsigned out = 0;
  // Returns the count that remains and hands the removed element out through the reference.
  EXPECT_EQ(a->RemoveItem(1, out), 3);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(a->RemoveLastItem(out), 2);
  EXPECT_EQ(out, 3u);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{9, 2}));
  // Inserting an element of the array itself, which may move while growing.
  EXPECT_GE(a->InsertItem(0, a->GetAt(1)), 0);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{2, 9, 2}));
  EXPECT_EQ(a->SetCount(5), 5);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{2, 9, 2, 0, 0}));
  // Returns a status, unlike SetCount and the removals, which return a count.
  EXPECT_EQ(a->RemoveAll(), S_OK);
  EXPECT_EQ(a->GetCount(), 0u);
}

TEST_P(ArrayKinds, AppendAssignAndSwap) {
  auto a = Make({1, 2});
  auto b = Make({3, 4});
  auto none = Make();
  EXPECT_EQ(a->AppendItems(*b), 4);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{1, 2, 3, 4}));
  EXPECT_EQ(a->AppendItems(*none), 4);
  // The source is the array being grown, so exactly its four original elements must be added, read
  // correctly even if the storage moves.
  EXPECT_EQ(a->AppendItems(*a), 8);
  EXPECT_EQ(Items(*a), (std::vector<unsigned>{1, 2, 3, 4, 1, 2, 3, 4}));

  auto c = Make({1, 2, 3});
  auto d = Make({5, 6});
  EXPECT_EQ(c->Assign(*d), 2);
  EXPECT_EQ(Items(*c), (std::vector<unsigned>{5, 6}));
  // Assigning an array to itself must not empty it before the copy.
  EXPECT_EQ(c->Assign(*c), 2);
  EXPECT_EQ(Items(*c), (std::vector<unsigned>{5, 6}));

  // Tried in both orders so that each index is checked by itself; the contents must stay
  // unchanged.
  EXPECT_EQ(c->SwapItems(0, 2), E_INVALIDARG);
  EXPECT_EQ(c->SwapItems(2, 0), E_INVALIDARG);
  EXPECT_EQ(Items(*c), (std::vector<unsigned>{5, 6}));
  EXPECT_EQ(c->SwapItems(0, 1), S_OK);
  EXPECT_EQ(Items(*c), (std::vector<unsigned>{6, 5}));
}

INSTANTIATE_TEST_SUITE_P(
    Containers, ArrayKinds,
    testing::Values(Kind{"Array", [] { return std::shared_ptr<IArray<unsigned>>(new Array<unsigned>); }, true, true},
                    Kind{"ArrayBuffer", [] { return std::shared_ptr<IArray<unsigned>>(new ArrayBuffer<unsigned>); }, false, false}),
    [](const testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST(Array, BadIndexThrowsOutOfRange) {
  Array<unsigned> a;
  unsigned out = 0;
  EXPECT_THROW(a.RemoveItem(0, out), std::out_of_range);
  EXPECT_THROW(a.RemoveLastItem(out), std::out_of_range);
  a.AddItem(1);
  // EXPECT_THROW checks the type only, so the message needs a try block, with FAIL for the case
  // that nothing is thrown.
  try {
    a.GetAt(1);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
  }
  const Array<unsigned>& constant = a;
  EXPECT_THROW(constant.GetAt(7), std::out_of_range);
}

TEST(ArrayBuffer, BadIndexOfARemovalIsRefusedBeforeAnythingIsRead) {
  ArrayBuffer<double> a;
  // -1 is a marker: it is still there after the refused calls, which shows that they wrote nothing
  // to out.
  double out = -1;
  EXPECT_EQ(a.RemoveLastItem(out), E_INVALIDARG);
  a.AddItem(2.5);
  EXPECT_EQ(a.RemoveItem(1, out), E_INVALIDARG);
  EXPECT_EQ(out, -1);
  EXPECT_EQ(a.RemoveLastItem(out), 0);
  EXPECT_EQ(out, 2.5);
  // An emptied exact-size buffer holds no storage.
  EXPECT_EQ(a.GetBuffer(), nullptr);
  EXPECT_EQ(a.GetCapacity(), 0u);
}

TEST(ArrayBuffer, StorageFollowsTheGrowthStep) {
  // With a step of 4, five elements take room for 8, which is 32 bytes as GetCapacity counts
  // bytes. Going back to four also shrinks the storage, to 16.
  ArrayBuffer<std::uint32_t, 4, 0> a;
  a.SetCount(5);
  EXPECT_EQ(a.GetCapacity(), 8u * sizeof(std::uint32_t));
  a.SetCount(4);
  EXPECT_EQ(a.GetCapacity(), 4u * sizeof(std::uint32_t));
}

TEST(Array, HoldsFullObjectsAndComparesElementwise) {
  Array<WString> a;
  a.AddItem(WString(u"In 1"));
  a.AddItem(WString(u"In 2"));
  Array<WString> b(a);
  EXPECT_TRUE(a == b);
  // Copying the array copies string handles, so both arrays point at one text buffer.
  EXPECT_EQ(a.GetAt(0).GetBuffer().Get(), b.GetAt(0).GetBuffer().Get());
  // Replaces the handle in b only; a keeps "In 2".
  b.GetAt(1) = WString(u"Out 1");
  EXPECT_FALSE(a == b);
  // Now the first elements match but the counts are 1 and 2, which must also compare unequal.
  b.RemoveItems(1, 1);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.InsertItems(1, 1), 3);
  EXPECT_TRUE(a.GetAt(1).IsEmpty());
}

TEST(StringArrayT, FindByTextAndByPointer) {
  StringArray names;
  names.AddItem(WString(u"Device"));
  names.AddItem(WString(u"Clock"));
  names.AddItem(WString(u"Device"));
  // With true the case has to match; with false the first of the two "Device" entries is found.
  EXPECT_EQ(names.Find(WString(u"device"), true), -1);
  EXPECT_EQ(names.Find(WString(u"device"), false), 0);
  EXPECT_EQ(names.Find(WString(u"CLOCK"), false), 1);
  EXPECT_EQ(names.Find(WString(u"Clock"), true), 1);
  // The whole text must match: "Clock" is only the beginning of the text sought.
  EXPECT_EQ(names.Find(WString(u"Clocks"), false), -1);
  EXPECT_EQ(StringArray().Find(WString(u"x"), true), -1);
  // Only A-Z fold: an accented letter is not its upper-case form.
  names.AddItem(WString(u"\xE9t\xE9"));
  EXPECT_EQ(names.Find(WString(u"\xC9T\xC9"), false), -1);

  // Compares addresses, not text: index 0 also reads "Device" but has a buffer of its own, and so
  // does the fresh string on the next line.
  EXPECT_EQ(names.FindByPointer(names.GetAt(2).GetData()), 2);
  EXPECT_EQ(names.FindByPointer(WString(u"Device").GetData()), -1);
  // Equal copies share one buffer: the last holder is found first.
  names.AddItem(names.GetAt(1));
  // Indexes 1 and 4 hold the same "Clock" buffer.
  EXPECT_EQ(names.FindByPointer(names.GetAt(1).GetData()), 4);
}

}  // namespace
}  // namespace PX
