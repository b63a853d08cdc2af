/*
 * Checks how several Variant values are packed into one block and read back, and how damaged
 * records and lists are handled. A record is three 32-bit words, low byte first (length including
 * this 12-byte header, a reserved word, a type), then the payload; records follow each other
 * without padding. The helpers build such bytes by hand, so the expected layouts and the malformed
 * inputs do not depend on the packer. The first tests go from SetPackedList to GetArrayItem, the
 * later ones feed handmade bytes to ReadPackedRecord, Unpack, UnpackItem and the list walk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BorrowingVariant.h"
#include "Utilities/Storage/PackedRecord.h"
#include "Utilities/Storage/Variant.h"
#include "Utilities/Storage/VariantEx.h"

namespace PX {
namespace {

using testing::BorrowingVariant;

using Bytes = std::vector<std::uint8_t>;

// Shifting writes the low byte first whatever the byte order of the host: 0x0000010C gives 0C 01
// 00 00.
void Word(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A record: length, reserved, type, payload.
Bytes Record(std::uint32_t length, std::uint32_t reserved, std::uint32_t type, const Bytes& payload = {}) {
  // The length is written as given and not computed from the payload, so a test can state one that
  // disagrees with it, such as 17 in front of a record of 16 bytes.
  Bytes out;
  Word(out, length);
  Word(out, reserved);
  Word(out, type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the value's bytes out, so the result stays valid after the Variant changes. Null data
// gives an empty vector whatever the size says.
Bytes BytesOf(const Variant& v) {
  std::uint32_t size = 0;
  const auto* data = static_cast<const std::uint8_t*>(v.GetData(size));
  return data == nullptr ? Bytes() : Bytes(data, data + size);
}

// Stores the bytes as a packed list without going through the packer, which is how the tests get
// malformed records into a list.
Variant List(const Bytes& bytes) {
  Variant list;
  list.SetValue(Variant::kPackedList, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return list;
}

Variant Int32(std::int32_t value) {
  Variant v;
  v.SetInt32(value);
  return v;
}

TEST(PackedListTest, PacksRecordsBackToBack) {
  Variant items[3];
  // items[1] stays empty on purpose and packs as a bare header of type 0. The total is 16 + 12 +
  // 15 = 43 bytes; the string record is 15 because the terminator is stored too.
  items[0].SetInt32(5);
  items[2].SetString("ab");
  Variant list;
  // The result is not a count: it is 10 here for three items and again in ListMayContainItself for
  // two. The same number is the type word of a nested list record.
  EXPECT_EQ(list.SetPackedList(items, 3), 10);
  EXPECT_EQ(BytesOf(list), Join({Record(16, 0, 2, {5, 0, 0, 0}), Record(12, 0, 0), Record(15, 0, 9, {'a', 'b', 0})}));
  EXPECT_EQ(list.GetSize(), 43u);
  EXPECT_EQ(list.GetArrayCount(), 3u);

  Variant out;
  // A number is put in first, so that reading the empty item is seen to replace it.
  out.SetInt32(1);
  EXPECT_EQ(list.GetArrayItem(1, out), 0);
  EXPECT_EQ(out.GetType(), 0);
  EXPECT_EQ(list.GetArrayItem(2, out), 0);
  EXPECT_STREQ(out.GetString(), "ab");
  // An index past the end fails and also empties out, unlike Unpack, which leaves its target alone
  // when it fails.
  EXPECT_EQ(list.GetArrayItem(3, out), -1);
  EXPECT_EQ(out.GetType(), 0);

  // The pointer form packs the same bytes.
  const Variant* pointers[3] = {&items[0], &items[1], &items[2]};
  Variant again;
  EXPECT_EQ(again.SetPackedList(pointers, 3), 10);
  EXPECT_TRUE(again == list);
}

TEST(PackedListTest, EmptyBorrowedBlocksWriteNoRecord) {
  // The middle item has no bytes and gets no record, not even a header, so later items move down:
  // 6 was packed from index 2 and is read at index 1. The size is two int32 records, 16 + 16 = 32.
  const Variant items[3] = {Int32(5), BorrowingVariant(7, nullptr, 0), Int32(6)};
  Variant list;
  list.SetPackedList(items, 3);
  EXPECT_EQ(list.GetSize(), 32u);
  EXPECT_EQ(list.GetArrayCount(), 2u);
  Variant out;
  EXPECT_EQ(list.GetArrayItem(1, out), 0);
  EXPECT_EQ(out.GetInt32(), 6);
}

// A parameter descriptor (id 4, no qualifier) nested as one entry of a list:
// the bytes that the device service exchanges.
TEST(PackedListTest, NestedListsKeepTheirBytes) {
  const Variant descriptor[2] = {Int32(4), Variant()};
  Variant entry;
  entry.SetPackedList(descriptor, 2);
  Variant descriptors;
  descriptors.SetPackedList(&entry, 1);
  // The outer length covers everything nested in it: its own header 12, plus 16, plus 12, makes
  // 40. The inner records keep their own lengths and need no adjustment.
  EXPECT_EQ(BytesOf(descriptors), Join({Record(40, 0, 10), Record(16, 0, 2, {4, 0, 0, 0}), Record(12, 0, 0)}));

  Variant back;
  EXPECT_EQ(descriptors.GetArrayItem(0, back), 0);
  EXPECT_TRUE(back == entry);
  Variant id;
  EXPECT_EQ(back.GetArrayItem(0, id), 0);
  EXPECT_EQ(id.GetInt32(), 4);
}

// Every value type packed and read back: what comes out is what went in,
// except that borrowed blocks come back owned and empty blocks come back empty.
TEST(PackedListTest, ValuesSurviveARoundTrip) {
  const std::uint8_t block[3] = {7, 8, 9};
  // Negative and wider than 32 bits, so a lost upper half or a lost sign would show.
  const std::int64_t wide = -0x123456789LL;
  const float single = -1.25f;
  Variant bytes, text, list, wideValue, singleValue, emptyList, emptyBytes;
  bytes.SetData(block, 3);
  text.SetString("Out 1-2");
  list.SetPackedList(&text, 1);
  wideValue.SetValue(3, &wide, 8);
  singleValue.SetValue(4, &single, 4);
  emptyList.SetPackedList(static_cast<const Variant*>(nullptr), 0);
  emptyBytes.SetData(nullptr, 0);
  struct Case {
    const char* name;
    Variant in;
    Variant expected;
  };
  Variant boolean;
  boolean.SetBool(true);
  Variant real;
  real.SetDouble(44100.5);
  const std::vector<Case> cases = {
      {"empty", Variant(), Variant()},
      {"bool", boolean, boolean},
      {"int32", Int32(-3), Int32(-3)},
      {"int64", wideValue, wideValue},
      {"float", singleValue, singleValue},
      {"double", real, real},
      {"owned bytes", bytes, bytes},
      {"borrowed block", BorrowingVariant(7, block, 3), bytes},
      {"string", text, text},
      {"list", list, list},
      {"empty list", emptyList, emptyList},
      {"empty bytes", emptyBytes, Variant()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is packed afresh and read into a plain Variant and into a VariantEx seen as a
    // Variant; both must equal the same expected value.
    for (bool extended : {false, true}) {
      Variant packed;
      packed.SetPackedList(&c.in, 1);
      VariantEx exOut;
      Variant plainOut;
      Variant& out = extended ? static_cast<Variant&>(exOut) : plainOut;
      EXPECT_EQ(packed.GetArrayItem(0, out), 0);
      EXPECT_TRUE(out == c.expected) << "type " << out.GetType();
    }
  }
}

TEST(PackedListTest, ListMayContainItself) {
  Variant list;
  list.SetInt32(9);
  // Both items point at the list being written, so the packer must read its inputs before it
  // replaces the old value. Otherwise the 9 would be gone before it was packed.
  const Variant* items[2] = {&list, &list};
  EXPECT_EQ(list.SetPackedList(items, 2), 10);
  EXPECT_EQ(list.GetArrayCount(), 2u);
  Variant out;
  EXPECT_EQ(list.GetArrayItem(1, out), 0);
  EXPECT_EQ(out.GetInt32(), 9);
  // Here the list is also the output, so the item must be taken out of the block before the block
  // is given up.
  EXPECT_EQ(list.GetArrayItem(0, list), 0);
  EXPECT_EQ(list.GetInt32(), 9);
}

// Records from outside: each malformed one is refused, the value it was to
// be read into is left as it was, and the fault is named.
TEST(PackedListTest, UnpackRefusesMalformedRecords) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t available;  // 0: the size of bytes
    PackedRecordError error;
  };
  // The expected errors also fix the order of the checks. Eleven zero bytes would hold a length of
  // 0, yet the answer is TruncatedHeader, so the available size is judged before the length. The
  // 0xFFFFFFFF row needs a comparison that cannot overflow, and the row with 15 available shows
  // that the stated size counts, not the bytes that happen to follow.
  const std::vector<Case> cases = {
      {"no bytes", {}, 0, PackedRecordError::TruncatedHeader},
      {"header cut short", Bytes(11, 0), 0, PackedRecordError::TruncatedHeader},
      {"length 0", Record(0, 0, 2, {1, 0, 0, 0}), 0, PackedRecordError::LengthBelowHeader},
      {"length 11", Record(11, 0, 0), 0, PackedRecordError::LengthBelowHeader},
      {"length past the block", Record(17, 0, 2, {1, 0, 0, 0}), 0, PackedRecordError::LengthPastEnd},
      {"length that wraps", Record(0xFFFFFFFF, 0, 2, {1, 0, 0, 0}), 0, PackedRecordError::LengthPastEnd},
      {"length past what is available", Record(16, 0, 2, {1, 0, 0, 0}), 15, PackedRecordError::LengthPastEnd},
      {"reserved word", Record(16, 1, 2, {1, 0, 0, 0}), 0, PackedRecordError::ReservedNotZero},
      {"type 11", Record(16, 0, 11, {1, 0, 0, 0}), 0, PackedRecordError::UnknownType},
      {"empty value with payload", Record(13, 0, 0, {1}), 0, PackedRecordError::PayloadOnEmptyValue},
      {"int32 of 2 bytes", Record(14, 0, 2, {1, 0}), 0, PackedRecordError::NumberSizeMismatch},
      {"int64 of 4 bytes", Record(16, 0, 3, {1, 0, 0, 0}), 0, PackedRecordError::NumberSizeMismatch},
      {"int64 of no bytes", Record(12, 0, 3), 0, PackedRecordError::NumberSizeMismatch},
      {"bool of 2 bytes", Record(14, 0, 1, {1, 1}), 0, PackedRecordError::NumberSizeMismatch},
      {"string without terminator", Record(15, 0, 9, {'a', 'b', 'c'}), 0,
       PackedRecordError::StringWithoutTerminator},
      {"string of no bytes", Record(12, 0, 9), 0, PackedRecordError::StringWithoutTerminator},
      {"borrowed elements of no bytes", Record(12, 0, 6), 0, PackedRecordError::EmptyBlock},
      {"borrowed block of no bytes", Record(12, 0, 7), 0, PackedRecordError::EmptyBlock},
      {"owned bytes of no bytes", Record(12, 0, 8), 0, PackedRecordError::EmptyBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto available = c.available != 0 ? c.available : static_cast<std::uint32_t>(c.bytes.size());
    // An empty vector may return a non-null data pointer, so null is passed explicitly to cover
    // null data with size 0.
    const void* data = c.bytes.empty() ? nullptr : c.bytes.data();
    PackedRecord record;
    // ReadPackedRecord tells which rule was broken, while Unpack and UnpackVariant reduce it to
    // E_FAIL.
    EXPECT_EQ(ReadPackedRecord(data, available, record), c.error);
    EXPECT_STRNE(DescribePackedRecordError(c.error), "unknown error");
    Variant out;
    out.SetString("kept");
    EXPECT_EQ(out.Unpack(data, available), E_FAIL);
    EXPECT_STREQ(out.GetString(), "kept");
    EXPECT_EQ(UnpackVariant(out, data, available), E_FAIL);
  }
}

// A block without bytes is no value on its own, but the packer writes one
// for an empty owned block: as an item of a list (or a stored item) it reads
// as an empty value, and the items after it stay reachable.
TEST(PackedListTest, ABlockWithoutBytesIsAnEmptyItem) {
  for (std::uint32_t type : {6u, 7u, 8u}) {
    SCOPED_TRACE(type);
    const Bytes block = Record(12, 0, type);
    Variant out;
    out.SetString("kept");
    EXPECT_EQ(out.UnpackItem(block.data(), 12), S_OK);
    EXPECT_EQ(out.GetType(), 0);

    // The second record proves that the bare header still takes up index 0 and its 12 bytes: the 7
    // is found at index 1.
    const Variant list = List(Join({block, Record(16, 0, 2, {7, 0, 0, 0})}));
    ASSERT_EQ(list.GetArrayCount(), 2u);
    out.SetString("kept");
    EXPECT_EQ(list.GetArrayItem(0, out), 0);
    EXPECT_EQ(out.GetType(), 0);
    EXPECT_EQ(list.GetArrayItem(1, out), 0);
    EXPECT_EQ(out.GetInt32(), 7);
  }
  // A malformed record is still no item.
  const Bytes reserved = Record(12, 1, 8);
  Variant out;
  out.SetString("kept");
  EXPECT_EQ(out.UnpackItem(reserved.data(), 12), E_FAIL);
  EXPECT_STREQ(out.GetString(), "kept");
  // The same record is refused through a list as well, so the leniency covers a missing payload
  // but not a reserved word that is set.
  EXPECT_EQ(List(reserved).GetArrayItem(0, out), -1);
}

TEST(PackedListTest, UnpackReadsEmptyRecordsByType) {
  Variant out;
  // A bare header is complete for types 10 and 0: the first gives a list of size 0 that keeps its
  // type, the second an empty value.
  const Bytes list = Record(12, 0, 10);
  EXPECT_EQ(out.Unpack(list.data(), 12), S_OK);
  EXPECT_EQ(out.GetType(), 10);
  EXPECT_EQ(out.GetSize(), 0u);
  const Bytes empty = Record(12, 0, 0);
  EXPECT_EQ(out.Unpack(empty.data(), 12), S_OK);
  EXPECT_EQ(out.GetType(), 0);
  // The record holds 12 + 5 = 17 bytes, but the string ends at its first terminator. Size 2 is the
  // 'a' and that zero; the bytes behind it are dropped.
  const Bytes string = Record(17, 0, 9, {'a', 0, 'b', 'c', 0});
  EXPECT_EQ(out.Unpack(string.data(), 17), S_OK);
  EXPECT_STREQ(out.GetString(), "a");
  EXPECT_EQ(out.GetSize(), 2u);
}

// Lists from outside: the walk stops at a record whose length does not fit,
// never loops on a zero length, and reports a bad record as a failure while
// the sound ones around it stay readable.
TEST(PackedListTest, MalformedListsAreWalkedSafely) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t count;
  };
  const Bytes one = Record(16, 0, 2, {1, 0, 0, 0});
  // The count depends on lengths alone. A record of length 14 can be stepped over although its
  // int32 payload is too short, so the last row counts 3, while a length of 5 or 100 ends the walk
  // after the first record.
  const std::vector<Case> cases = {
      {"length 1 to 4 lists", Bytes(4, 0xFF), 0},
      {"zero length first", Join({Record(0, 0, 2, {1, 0, 0, 0}), one}), 0},
      {"zero length after one", Join({one, Record(0, 0, 0)}), 1},
      {"length below a header", Join({one, Record(5, 0, 0)}), 1},
      {"length past the end", Join({one, Record(100, 0, 2, {1, 0, 0, 0})}), 1},
      {"trailing bytes", Join({one, Bytes(3, 0)}), 1},
      {"a bad payload in the middle", Join({one, Record(14, 0, 2, {1, 0}), one}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Variant list = List(c.bytes);
    EXPECT_EQ(list.GetArrayCount(), c.count);
    Variant out;
    // Goes two indices past the count, so reads beyond the end are covered in every row, including
    // those that count 0.
    for (std::uint32_t i = 0; i < c.count + 2; ++i) {
      const std::int32_t result = list.GetArrayItem(i, out);
      if (result == 0) {
        EXPECT_EQ(out.GetInt32(), 1);
      } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(out.GetType(), 0);
      }
    }
  }
  Variant out;
  // The loop above accepts success or failure at any index; this pins down that index 1 fails and
  // index 2 behind it still reads.
  const Variant bad = List(Join({one, Record(14, 0, 2, {1, 0}), one}));
  EXPECT_EQ(bad.GetArrayItem(1, out), -1);
  EXPECT_EQ(bad.GetArrayItem(2, out), 0);
  // A value that is not a list acts like a list without items.
  EXPECT_EQ(Int32(3).GetArrayItem(0, out), -1);
  EXPECT_EQ(Int32(3).GetArrayCount(), 0u);
}

}  // namespace
}  // namespace PX
