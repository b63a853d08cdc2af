/*
 * Checks how the parameter cache stores plain and qualified values, what its result codes mean and
 * when its change hook is called. Qualified values share one slot as a list with an entry per
 * qualifier, so further tests cover that list on its own and the order VariantLess gives to
 * values. Small helpers build the values, and a cache subclass records the hook's calls. Each test
 * builds its own objects and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ModelFixture.h"
#include "ParamCache.h"

namespace PX {
namespace {

using ModelTest::Int32;

Variant Double(double v) {
  Variant out;
  out.SetDouble(v);
  return out;
}

Variant Bool(bool v) {
  Variant out;
  out.SetBool(v);
  return out;
}

// The vector ends with this call, so the helper relies on SetData keeping its own copy of the
// bytes.
Variant Bytes(std::vector<std::uint8_t> bytes) {
  Variant out;
  out.SetData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return out;
}

Variant List(std::vector<Variant> items) {
  Variant out;
  out.SetPackedList(items.data(), static_cast<std::uint32_t>(items.size()));
  return out;
}

// Counts the change hook's calls.
class CountingCache : public LParamCache {
 public:
  // Eleven slots, so 0 to 10 are the valid indexes.
  CountingCache() : LParamCache(11) {}
  PXRESULT OnSlotChanged(std::uint32_t index, const Variant& slot) override {
    ++changes;
    lastIndex = index;
    lastSlot = slot;
    // Still calls the base hook, so the cache under test behaves as it would without the counting.
    return LParamCache::OnSlotChanged(index, slot);
  }
  int changes = 0;
  std::uint32_t lastIndex = 0;
  Variant lastSlot;
};

TEST(ParamCache, StoresChangesOnlyAndCallsTheHookWhenAsked) {
  RCPtr<CountingCache> cache(new CountingCache);
  // The value is stored and the result is 0, but the false keeps the hook silent.
  EXPECT_EQ(cache->Set(ParamDescriptor(3), Int32(7), false), 0);
  EXPECT_EQ(cache->changes, 0);
  EXPECT_EQ(cache->Set(ParamDescriptor(3), Int32(7), true), 1) << "an equal value is no change";
  EXPECT_EQ(cache->changes, 0);
  EXPECT_EQ(cache->Set(ParamDescriptor(3), Int32(8), true), 0);
  EXPECT_EQ(cache->changes, 1);
  EXPECT_EQ(cache->lastIndex, 3u);
  Variant out;
  EXPECT_EQ(cache->Get(ParamDescriptor(3), out), 0);
  EXPECT_EQ(out, Int32(8));
}

TEST(ParamCache, RefusesSlotsOutsideItsCountAndEmptiesTheOutput) {
  RCPtr<LParamCache> cache(new LParamCache(11));
  Variant out = Int32(5);
  // 11 is the first index past the end, and -1 checks the lower bound. The output starts as 5, so
  // the first round shows that a refused Get empties it.
  for (std::int32_t index : {11, -1, 1000}) {
    EXPECT_EQ(cache->Set(ParamDescriptor(index), Int32(1), true), -1) << index;
    EXPECT_EQ(cache->Get(ParamDescriptor(index), out), -1) << index;
    EXPECT_EQ(out.GetType(), Variant::kEmpty) << index;
  }
}

TEST(ParamCache, KeepsQualifiedValuesSortedOnePerQualifier) {
  RCPtr<CountingCache> cache(new CountingCache);
  ASSERT_EQ(cache->Set(ParamDescriptor(5), Int32(99), false), 0);  // a plain value is replaced
  EXPECT_EQ(cache->Set(ParamDescriptor(5, Int32(2)), Double(-6.0), true), 0);
  EXPECT_EQ(cache->Set(ParamDescriptor(5, Int32(1)), Double(-3.0), true), 0);
  EXPECT_EQ(cache->Set(ParamDescriptor(5, Int32(1)), Double(-3.0), true), 1);
  EXPECT_EQ(cache->Set(ParamDescriptor(5, Int32(2)), Double(-9.0), true), 0);
  // Three of the four qualified sets changed the slot: -6.0, -3.0 and -9.0. The repeated -3.0 was
  // no change, and the plain 99 was set without asking for the hook.
  EXPECT_EQ(cache->changes, 3);

  Variant slot;
  // Without a qualifier, Get hands out the whole slot, here the list with all its entries.
  ASSERT_EQ(cache->Get(ParamDescriptor(5), slot), 0);
  const ParamValues list(slot);
  ASSERT_EQ(list.GetArrayCount(), 2u);
  // Qualifier 2 was set first but comes second, and it holds -9.0 because the later set replaced
  // -6.0 in place.
  const std::vector<std::pair<std::int32_t, double>> expected = {{1, -3.0}, {2, -9.0}};
  for (std::uint32_t i = 0; i < 2; ++i) {
    Variant value, qualifier;
    std::int32_t id = -1;
    ASSERT_EQ(list.GetParamValue(i, value, id, qualifier), 0);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(qualifier, Int32(expected[i].first));
    EXPECT_EQ(value, Double(expected[i].second));
  }

  Variant out;
  EXPECT_EQ(cache->Get(ParamDescriptor(5, Int32(2)), out), 0);
  EXPECT_EQ(out, Double(-9.0));
  // A result of 1 means the slot is valid but has nothing for this qualifier; -1 is kept for a
  // slot that is out of range or cannot be read.
  EXPECT_EQ(cache->Get(ParamDescriptor(5, Int32(3)), out), 1) << "a qualifier never set";
  EXPECT_EQ(out.GetType(), Variant::kEmpty);
  EXPECT_EQ(cache->Get(ParamDescriptor(6, Int32(3)), out), 1) << "a slot that holds no list";
}

TEST(ParamCache, ASlotListWithABrokenEntryIsRefusedAndLeftAlone) {
  RCPtr<LParamCache> cache(new LParamCache(11));
  ParamValues broken;
  // The list's only entry is itself a list of just two records, which cannot be read as a
  // parameter value.
  const Variant twoRecords = List({Int32(1), Int32(2)});
  broken.SetPackedList(&twoRecords, 1);
  // A plain set takes the list as it is; the damage only shows once a qualified access has to read
  // the entries.
  ASSERT_EQ(cache->Set(ParamDescriptor(4), broken, false), 0);
  EXPECT_EQ(cache->Set(ParamDescriptor(4, Int32(1)), Int32(3), true), -1);
  Variant out = Int32(1);
  EXPECT_LT(cache->Get(ParamDescriptor(4, Int32(1)), out), 0);
  EXPECT_EQ(out.GetType(), Variant::kEmpty);
  // Reads the slot whole to prove that the refused set left it as it was.
  cache->Get(ParamDescriptor(4), out);
  EXPECT_EQ(out, broken);
}

TEST(ParamCache, AnUnsortedListGainsNoSecondEntryForTheSameQualifier) {
  // [q 5][q 1]: the new value for q 1 belongs in front of q 5 by order, but
  // q 1 is there already and is replaced in place.
  ParamValue items[2] = {{ParamDescriptor(0, Int32(5)), Int32(50)}, {ParamDescriptor(0, Int32(1)), Int32(10)}};
  ParamValues list;
  ASSERT_EQ(list.SetFromArray(items, 2), 0);
  EXPECT_EQ(list.SetQualifiedValue(ParamDescriptor(0, Int32(1)), Int32(11)), 0);
  // An insert that stopped at the first larger qualifier would put a new entry in front of q 5 and
  // leave three, so the count has to stay at 2.
  ASSERT_EQ(list.GetArrayCount(), 2u);
  Variant out;
  EXPECT_EQ(list.FindQualifiedValue(ParamDescriptor(0, Int32(1)), out), 0);
  EXPECT_EQ(out, Int32(11));
}

TEST(VariantLess, OrdersQualifiers) {
  struct Case {
    const char* name;
    Variant a, b;
    bool less;
  };
  // Equal values must give false, as a strict order requires. The 0x80 case holds only if bytes
  // compare unsigned, 128 after 127; read as signed, 0x80 would be -128 and come first. In the
  // list case 1 against 2 decides at the first record, though that list is the longer one.
  const Case cases[] = {
      {"int32 3 before double 3.5", Int32(3), Double(3.5), true},
      {"double 3.5 after int32 3", Double(3.5), Int32(3), false},
      {"empty before bool false", Variant(), Bool(false), true},
      {"empty never before empty", Variant(), Variant(), false},
      {"bool false before true", Bool(false), Bool(true), true},
      {"int32 signed", Int32(-1), Int32(0), true},
      {"2-byte block before 3-byte with the same start", Bytes({1, 2}), Bytes({1, 2, 0}), true},
      {"blocks of one length by first differing byte", Bytes({1, 0x80}), Bytes({1, 0x7f}), false},
      {"lists by the first differing record", List({Int32(1), Int32(9)}), List({Int32(2)}), true},
      {"equal lists: fewer records first", List({Int32(1)}), List({Int32(1), Int32(0)}), true},
      {"a value is not before itself", List({Int32(1)}), List({Int32(1)}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VariantLess(c.a, c.b), c.less) << c.name;
  }
}

}  // namespace
}  // namespace PX
