/*
 * Checks the packed-list containers ParamDescriptors, ParamRanges and ParamValues against their
 * exact bytes. Small helpers assemble records by hand, so the expected bytes do not come from the
 * containers themselves, and the same helpers produce lists with wrong lengths, types or counts.
 * BytesOf takes the bytes out of a container, while ListOf goes the other way and puts raw bytes
 * behind a typed list. The tests cover layout, reading back, refused fills, damaged input and a
 * value that packs to no record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ParamValues.h"

namespace PX {
// Named apart: the folder's suites share one batch, and the cache's suite
// has helpers of the same names.
namespace packed_list_tests {

using Bytes = std::vector<std::uint8_t>;

// Low byte first whatever the host's byte order: 40 becomes 28 00 00 00 in hex.
void Word(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Three header words (12 bytes), then the payload. The length is taken as given and not compared
// with the payload, which is what lets the malformed cases lie about it; a sound record passes 12
// plus the payload size.
Bytes Record(std::uint32_t length, std::uint32_t type, const Bytes& payload = {}, std::uint32_t reserved = 0) {
  Bytes out;
  Word(out, length);
  Word(out, reserved);
  Word(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A sound record of a nested list around the given records.
Bytes Nest(const std::vector<Bytes>& records) {
  Bytes body;
  for (const Bytes& r : records) body.insert(body.end(), r.begin(), r.end());
  // The length counts this record's own header too: records of 16 and 12 bytes inside give 40.
  Bytes out = Record(static_cast<std::uint32_t>(body.size() + 12), 10);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// 12 header bytes plus a 4-byte number make 16. Negative ids go in as two's complement, so -8 is
// stored as F8 FF FF FF.
Bytes IdRecord(std::int32_t id) {
  Bytes payload;
  Word(payload, static_cast<std::uint32_t>(id));
  return Record(16, 2, payload);
}

Bytes BytesOf(const Variant& v) {
  std::uint32_t size = 0;
  const auto* data = static_cast<const std::uint8_t*>(v.GetData(size));
  return data == nullptr ? Bytes() : Bytes(data, data + size);
}

template <class LIST>
LIST ListOf(const Bytes& bytes) {
  Variant v;
  // The bytes are stored under the list type directly, not built by SetPackedList, so a malformed
  // list can be put before the readers.
  v.SetValue(Variant::kPackedList, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return LIST(v);
}

Variant Int32(std::int32_t value) {
  Variant v;
  v.SetInt32(value);
  return v;
}

Variant Text(const char* text) {
  Variant v;
  v.SetString(text);
  return v;
}

TEST(ParamValuesTest, ListsAreByteExact) {
  const ParamDescriptor rate(4);
  ParamDescriptors descriptors;
  EXPECT_EQ(descriptors.SetDescriptors(&rate, 1), 0);
  // A list is its entries end to end with no header of its own, so one entry is the whole content:
  // 12 + 16 + 12 = 40 bytes. A missing qualifier still takes a bare 12-byte record of type 0.
  EXPECT_EQ(BytesOf(descriptors), Nest({IdRecord(4), Record(12, 0)}));
  EXPECT_EQ(descriptors.GetSize(), 40u);

  const ParamRange publicIds{0, 11};
  ParamRanges ranges;
  EXPECT_EQ(ranges.SetRanges(&publicIds, 1), 0);
  // A range packs as two number records, first and count: 12 + 16 + 16 = 44 bytes.
  EXPECT_EQ(BytesOf(ranges), Nest({IdRecord(0), IdRecord(11)}));
  EXPECT_EQ(ranges.GetSize(), 44u);

  // A value goes first, then the id and the qualifier.
  ParamValues values;
  values.SetSingle(ParamDescriptor(-8), Text("Deck"));
  // "Deck" and its terminator are 5 bytes, hence 17. The id record follows at once, with no
  // padding to a multiple of four.
  EXPECT_EQ(BytesOf(values), Nest({Record(17, 9, {'D', 'e', 'c', 'k', 0}), IdRecord(-8), Record(12, 0)}));
}

TEST(ParamValuesTest, EntriesReadBackAsWritten) {
  Variant qualifier;
  const Variant parts[2] = {Int32(1), Text("In")};
  qualifier.SetPackedList(parts, 2);
  Variant rate;
  rate.SetDouble(48000.0);
  // A plain id, a qualifier that is itself a list, and an empty value, which still has to hold its
  // place as a record for the entry to be readable.
  const ParamValue items[3] = {
      {ParamDescriptor(4), rate},
      {ParamDescriptor(-9, qualifier), Text("Corvane DJ")},
      {ParamDescriptor(2), Variant()},
  };
  ParamValues values;
  ASSERT_EQ(values.SetFromArray(items, 3), 0);
  EXPECT_EQ(values.GetArrayCount(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Variant value, readQualifier;
    std::int32_t id = 0;
    EXPECT_EQ(values.GetParamValue(i, value, id, readQualifier), 0);
    EXPECT_EQ(id, items[i].descriptor.id);
    EXPECT_TRUE(value == items[i].value);
    EXPECT_TRUE(readQualifier == items[i].descriptor.qualifier);
  }

  ParamDescriptors descriptors;
  const ParamDescriptor ds[2] = {ParamDescriptor(-2), ParamDescriptor(-9, qualifier)};
  ASSERT_EQ(descriptors.SetDescriptors(ds, 2), 0);
  std::int32_t id = 0;
  Variant readQualifier;
  EXPECT_EQ(descriptors.GetDescriptor(1, id, readQualifier), 0);
  EXPECT_EQ(id, -9);
  EXPECT_TRUE(readQualifier == qualifier);
  // A nested entry comes back byte for byte.
  Variant entry, packed;
  EXPECT_EQ(descriptors.GetArrayItem(1, entry), 0);
  ds[1].Pack(packed);
  EXPECT_EQ(BytesOf(entry), BytesOf(packed));

  ParamRanges ranges;
  const ParamRange rs[2] = {{0, 11}, {-256, 128}};
  ASSERT_EQ(ranges.SetRanges(rs, 2), 0);
  ParamRange range;
  EXPECT_EQ(ranges.GetRange(1, range), 0);
  EXPECT_EQ(range.first, -256);
  EXPECT_EQ(range.count, 128);
}

TEST(ParamValuesTest, FillingFromNothingLeavesTheListAsItWas) {
  const ParamDescriptor d(1);
  const ParamRange r{1, 1};
  const ParamValue v{ParamDescriptor(1), Int32(1)};
  ParamDescriptors descriptors;
  descriptors.SetDescriptors(&d, 1);
  ParamRanges ranges;
  ranges.SetRanges(&r, 1);
  ParamValues values;
  values.SetFromArray(&v, 1);
  const Bytes before[3] = {BytesOf(descriptors), BytesOf(ranges), BytesOf(values)};
  // Count 0 comes with a valid pointer and count 1 with a null one, so each reason for refusal is
  // tried alone.
  for (std::uint32_t count : {0u, 1u}) {
    EXPECT_EQ(descriptors.SetDescriptors(count == 0 ? &d : nullptr, count), kParamNoEntry);
    EXPECT_EQ(ranges.SetRanges(count == 0 ? &r : nullptr, count), kParamNoEntry);
    EXPECT_EQ(values.SetFromArray(count == 0 ? &v : nullptr, count), kParamNoEntry);
  }
  EXPECT_EQ(BytesOf(descriptors), before[0]);
  EXPECT_EQ(BytesOf(ranges), before[1]);
  EXPECT_EQ(BytesOf(values), before[2]);
}

// Lists from the library: every malformed list or entry is refused with the
// outputs reset, never read past its bytes, and the walk ends.
TEST(ParamValuesTest, MalformedListsAreRefused) {
  const Bytes value = Record(16, 2, {7, 0, 0, 0});
  const Bytes id = IdRecord(4);
  const Bytes empty = Record(12, 0);
  Bytes deep = Nest({value, id, empty});
  // Each round adds a level holding a single record, so the entry has the wrong record count at
  // the top and has to be refused however deep it goes.
  for (int i = 0; i < 1000; ++i) deep = Nest({deep});
  struct Case {
    const char* name;
    Bytes list;
    std::int32_t result;      // of GetParamValue(0)
    std::int32_t pairResult;  // of GetDescriptor(0) and GetRange(0)
    bool valueReads = true;   // a sound entry whose value record is refused reads as empty, its id kept
  };
  // An outer length that cannot be followed gives kParamNoEntry, as no entry is found; a fault
  // inside an entry that was found gives kParamBadEntry. For the wrapping case, 0xFFFFFFF4 + 12 is
  // 0 in 32 bits, so a bounds check done by such an addition would let it through. Length 60 is a
  // plain overrun of 12 + 40 = 52 bytes.
  const std::vector<Case> cases = {
      {"sound", Nest({value, id, empty}), 0, kParamBadEntry},
      {"empty list", {}, kParamNoEntry, kParamNoEntry},
      {"list of 4 bytes", Bytes(4, 0x20), kParamNoEntry, kParamNoEntry},
      {"entry length 0", Record(0, 10), kParamNoEntry, kParamNoEntry},
      {"entry length that wraps", Record(0xFFFFFFF4u, 10, Bytes(40, 0)), kParamNoEntry, kParamNoEntry},
      {"entry length past the list", Record(60, 10, Bytes(40, 0)), kParamNoEntry, kParamNoEntry},
      {"entry not a list", value, kParamBadEntry, kParamBadEntry},
      {"entry of 2 records", Nest({id, empty}), kParamBadEntry, 0},
      {"entry of 4 records", Nest({value, id, empty, empty}), kParamBadEntry, kParamBadEntry},
      {"entry with trailing bytes", Nest({value, id, empty, Bytes(8, 0)}), kParamBadEntry, kParamBadEntry},
      {"record length 0 inside", Nest({value, Record(0, 2), empty}), kParamBadEntry, kParamBadEntry},
      {"record length below its header", Nest({value, Record(11, 0), empty}), kParamBadEntry, kParamBadEntry},
      {"record reserved word", Nest({value, Record(16, 2, {4, 0, 0, 0}, 1), empty}), kParamBadEntry, kParamBadEntry},
      {"value of type 11", Nest({Record(16, 11, {4, 0, 0, 0}), id, empty}), 0, kParamBadEntry, false},
      {"value a short number", Nest({Record(14, 2, {7, 0}), id, empty}), 0, kParamBadEntry, false},
      {"value a string without terminator", Nest({Record(15, 9, {'a', 'b', 'c'}), id, empty}), 0, kParamBadEntry,
       false},
      {"id of type 11", Nest({value, Record(16, 11, {4, 0, 0, 0}), empty}), kParamBadEntry, kParamBadEntry},
      {"nested 1000 deep", deep, kParamBadEntry, kParamBadEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto values = ListOf<ParamValues>(c.list);
    // The outputs start with recognizable contents, so that one left unwritten can be told from
    // one that was reset.
    Variant out = Text("old");
    Variant qualifier = Text("kept");
    std::int32_t readId = 99;
    EXPECT_EQ(values.GetParamValue(0, out, readId, qualifier), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.GetType(), c.valueReads ? Variant::kInt32 : Variant::kEmpty);
      EXPECT_EQ(out.GetInt32(), c.valueReads ? 7 : 0);
      EXPECT_EQ(readId, 4);
      EXPECT_EQ(qualifier.GetType(), 0);
    } else {
      EXPECT_EQ(out.GetType(), 0);
      EXPECT_EQ(readId, -1);
      // The qualifier is the exception among the outputs: a failed read resets the value and the
      // id but leaves the qualifier alone.
      EXPECT_STREQ(qualifier.GetString(), "kept");
    }
    // The same list read as descriptors and as ranges.
    std::int32_t descriptorId = 99;
    // The two-record entry is the one that succeeds here. Its empty second record passes both as a
    // descriptor's qualifier and as a range's count.
    EXPECT_EQ(ListOf<ParamDescriptors>(c.list).GetDescriptor(0, descriptorId, qualifier), c.pairResult);
    EXPECT_EQ(descriptorId == -1, c.pairResult != 0);
    ParamRange range{5, 5};
    EXPECT_EQ(ListOf<ParamRanges>(c.list).GetRange(0, range), c.pairResult);
  }
  // An index past the entries.
  const auto values = ListOf<ParamValues>(Nest({value, id, empty}));
  Variant out;
  Variant qualifier;
  std::int32_t readId = 0;
  EXPECT_EQ(values.GetParamValue(1, out, readId, qualifier), kParamNoEntry);
  ParamRange range{5, 5};
  EXPECT_EQ(ListOf<ParamRanges>(Nest({id, id})).GetRange(1, range), kParamNoEntry);
  EXPECT_EQ(range.first, -1);
  EXPECT_EQ(range.count, 0);
  // A Variant that is no list has no entries; asking is not an error.
  EXPECT_EQ(Int32(3).GetArrayCount(), 0u);
}

// An empty borrowed block writes no record, so a value that is one packs as
// a two-record entry that cannot be read back as a value.
TEST(ParamValuesTest, EmptyBorrowedValueLeavesAnUnreadableEntry) {
  class Borrowed : public Variant {
   public:
    Borrowed() { SetBorrowed(kBorrowedBlock, nullptr, 0); }
  };
  ParamValues values;
  values.SetSingle(ParamDescriptor(-242), Borrowed());
  Variant entry;
  ASSERT_EQ(values.GetArrayItem(0, entry), 0);
  // The two records are the id and the qualifier. Reading a value needs three, so the id, though
  // present, is not given out either.
  EXPECT_EQ(entry.GetArrayCount(), 2u);
  Variant out, qualifier;
  std::int32_t id = 0;
  EXPECT_EQ(values.GetParamValue(0, out, id, qualifier), kParamBadEntry);
  EXPECT_EQ(id, -1);
}

}  // namespace packed_list_tests
}  // namespace PX
