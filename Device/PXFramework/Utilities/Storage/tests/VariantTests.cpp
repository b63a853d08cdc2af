/*
 * Checks the value classes Variant and VariantEx, largely by running tables of cases and comparing
 * what comes back. The type numbers used throughout are 0 empty, 1 bool, 2 int32, 3 int64, 4
 * float, 5 double, 6 and 7 borrowed memory, 8 owned bytes, 9 string and 10 packed list. SetValue
 * returns the type it stored, or 0 when it refuses the input. It turns 6 and 7 into 8, so borrowed
 * values come from BorrowingVariant instead. The remaining tests follow ownership: deep copies,
 * self-assignment, a trip through a queue and string buffers shared by reference count.
 */
#include "Utilities/Storage/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "BorrowingVariant.h"
#include "Utilities/Storage/RCPtrQueue.h"
#include "Utilities/Storage/VariantEx.h"

namespace PX {
namespace {

using testing::BorrowingVariant;

// The minimum is the expected result for a double that is NaN or too large for the integer, even a
// positive one such as 1e300. Text in a VariantEx behaves differently: it clamps to the nearer
// limit.
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
const double kVariantNaN = std::numeric_limits<double>::quiet_NaN();
const double kVariantInf = std::numeric_limits<double>::infinity();

const std::uint8_t kBlock[8] = {42, 0, 0, 0, 1, 0, 0, 0};  // int32 42, int64 0x10000002A
const std::uint8_t kShort[2] = {1, 2};

// Setter results are dropped here, so a refused value shows up only when a test checks the type.
Variant Make(const std::function<void(Variant&)>& set) {
  Variant v;
  set(v);
  return v;
}

// The item dies when this returns, so the list must hold its own packed copy. The getter table
// expects 16 bytes for it, 4 of which are the integer.
Variant ListOfOneInt32() {
  Variant item;
  item.SetInt32(5);
  Variant list;
  list.SetPackedList(&item, 1);
  return list;
}

// Floating results compare equal when both are NaN.
void ExpectSame(double actual, double expected, const char* what) {
  // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result. Float results
  // widen to double exactly, which lets one helper serve both getters.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what;
  } else {
    EXPECT_EQ(actual, expected) << what;
  }
}

// Every type through every getter. Blocks are read as integers from their
// first bytes; a block too short for the integer reads as 0.
TEST(VariantTest, GettersConvertEveryTypeAsTheTableSays) {
  struct Case {
    const char* name;
    Variant value;
    std::int32_t type;
    bool asBool;
    std::int32_t asInt32;
    std::int64_t asInt64;
    float asFloat;
    double asDouble;
    std::uint32_t dataSize;
    // Scalars count as 1 element, types 6 and 8 count bytes, and a string counts its characters
    // with the NUL. Type 7 and lists report 0.
    std::uint32_t elements;
  };
  // The low 32 bits are 5, so GetInt32 must cut the value down to 5 while GetInt64 returns all of
  // it.
  const std::int64_t big = 0x100000005LL;
  const std::int64_t blockInt64 = 0x10000002ALL;
  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. For 0.49999997f, adding 0.5 in
  // float precision lands on 1.0 and gives 1, while in double the sum stays below 1 and gives 0.
  // For blocks, GetFloat follows the int32 reading and GetDouble the int64 one, so the 4-byte
  // block reads as 42.0f but 0.0.
  const std::vector<Case> cases = {
      {"empty", Variant(), 0, false, 0, 0, 0.0f, 0.0, 0, 0},
      {"bool", Make([](Variant& v) { v.SetBool(true); }), 1, true, 1, 1, 1.0f, 1.0, 1, 1},
      {"int32", Make([](Variant& v) { v.SetInt32(-7); }), 2, true, -7, -7, -7.0f, -7.0, 4, 1},
      {"int64", Make([&](Variant& v) { v.SetValue(3, &big, 8); }), 3, true, 5, big, static_cast<float>(big),
       static_cast<double>(big), 8, 1},
      {"float 2.5", Make([](Variant& v) { const float f = 2.5f; v.SetValue(4, &f, 4); }), 4, true, 3, 3, 2.5f, 2.5,
       4, 1},
      // GetInt64 rounds a float in float precision, GetInt32 in double.
      {"float just below 0.5", Make([](Variant& v) { const float f = 0.49999997f; v.SetValue(4, &f, 4); }), 4, true,
       0, 1, 0.49999997f, static_cast<double>(0.49999997f), 4, 1},
      {"double -2.5", Make([](Variant& v) { v.SetDouble(-2.5); }), 5, true, -3, -3, -2.5f, -2.5, 8, 1},
      {"double 2.5", Make([](Variant& v) { v.SetDouble(2.5); }), 5, true, 3, 3, 2.5f, 2.5, 8, 1},
      {"double 1e10", Make([](Variant& v) { v.SetDouble(1e10); }), 5, true, kMin32, 10000000000LL, 1e10f, 1e10, 8,
       1},
      {"double 1e300", Make([](Variant& v) { v.SetDouble(1e300); }), 5, true, kMin32, kMin64,
       static_cast<float>(kVariantInf), 1e300, 8, 1},
      {"double NaN", Make([&](Variant& v) { v.SetDouble(kVariantNaN); }), 5, true, kMin32, kMin64,
       static_cast<float>(kVariantNaN), kVariantNaN, 8, 1},
      {"borrowed elements", BorrowingVariant(6, kBlock, 8), 6, true, 42, blockInt64, 42.0f,
       static_cast<double>(blockInt64), 8, 8},
      {"borrowed block", BorrowingVariant(7, kBlock, 8), 7, true, 42, blockInt64, 42.0f,
       static_cast<double>(blockInt64), 8, 0},
      {"empty borrowed", BorrowingVariant(6, nullptr, 0), 6, false, 0, 0, 0.0f, 0.0, 0, 0},
      {"owned bytes", Make([](Variant& v) { v.SetData(kBlock, 8); }), 8, true, 42, blockInt64, 42.0f,
       static_cast<double>(blockInt64), 8, 8},
      {"owned bytes, 4", Make([](Variant& v) { v.SetData(kBlock, 4); }), 8, true, 42, 0, 42.0f, 0.0, 4, 4},
      {"owned bytes, 2", Make([](Variant& v) { v.SetData(kShort, 2); }), 8, true, 0, 0, 0.0f, 0.0, 2, 2},
      {"owned bytes, none", Make([](Variant& v) { v.SetData(nullptr, 0); }), 8, false, 0, 0, 0.0f, 0.0, 0, 0},
      // A plain Variant reads a string's length, not its text.
      {"string 42", Make([](Variant& v) { v.SetString("42"); }), 9, true, 2, 2, 2.0f, 2.0, 3, 3},
      {"empty string", Make([](Variant& v) { v.SetString(""); }), 9, false, 0, 0, 0.0f, 0.0, 1, 1},
      {"list", ListOfOneInt32(), 10, true, 0, 0, 0.0f, 0.0, 16, 0},
      {"empty list", Make([](Variant& v) { v.SetPackedList(static_cast<const Variant*>(nullptr), 0); }), 10, false,
       0, 0, 0.0f, 0.0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Variant& v = c.value;
    EXPECT_EQ(v.GetType(), c.type);
    EXPECT_EQ(v.GetBool(), c.asBool);
    EXPECT_EQ(v.GetInt32(), c.asInt32);
    EXPECT_EQ(v.GetInt64(), c.asInt64);
    ExpectSame(v.GetFloat(), c.asFloat, "GetFloat");
    ExpectSame(v.GetDouble(), c.asDouble, "GetDouble");
    // Starting from 99 proves that the getter writes the size even when there is no data, as for
    // the empty value.
    std::uint32_t size = 99;
    const void* data = v.GetData(size);
    EXPECT_EQ(size, c.dataSize);
    // Scalars have an address for their data. A null pointer is expected only for the empty type
    // and for blocks or lists of size 0; an empty string still has its NUL, so it is not null.
    EXPECT_EQ(data == nullptr, c.type == 0 || (c.type >= 6 && c.dataSize == 0));
    std::uint32_t count = 99;
    v.GetElements(count);
    EXPECT_EQ(count, c.elements);
    EXPECT_EQ(v.GetString() != nullptr, c.type == 9);
  }
}

TEST(VariantTest, SetValueTakesOnlySizesThatFitTheType) {
  // No byte here is 0, which is why the same 8 bytes are refused as a string.
  const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const char text[] = "ab\0cd";
  struct Case {
    const char* name;
    std::int32_t type;
    const void* data;
    std::uint32_t size;
    std::int32_t result;
    std::uint32_t storedSize;
  };
  // Scalars need their exact size. The text row passes 5 bytes, a b NUL c d, and keeps 3: the two
  // letters and the NUL. The list row shows that SetValue stores the bytes without requiring them
  // to be well-formed records.
  const std::vector<Case> cases = {
      {"int32 of 8 bytes", 2, bytes, 8, 0, 0},
      {"bool of 1 byte", 1, bytes, 1, 1, 1},
      {"double of 4 bytes", 5, bytes, 4, 0, 0},
      {"borrowed becomes owned", 7, bytes, 3, 8, 3},
      {"elements become owned", 6, bytes, 8, 8, 8},
      {"string up to its first NUL", 9, text, 5, 9, 3},
      {"string without NUL", 9, bytes, 8, 0, 0},
      {"string of no bytes", 9, bytes, 0, 0, 0},
      {"list copy", 10, bytes, 8, 10, 8},
      {"empty type", 0, bytes, 0, 0, 0},
      {"undefined type", 11, bytes, 4, 0, 0},
      {"negative type", -1, bytes, 4, 0, 0},
      {"null data with a size", 8, nullptr, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Variant v;
    // An earlier value must be gone after a refused call too: the type becomes 0 and the size 0,
    // and the old string is not kept.
    v.SetString("previous");
    EXPECT_EQ(v.SetValue(c.type, c.data, c.size), c.result);
    EXPECT_EQ(v.GetType(), c.result);
    std::uint32_t size = 0;
    const void* stored = v.GetData(size);
    EXPECT_EQ(size, c.storedSize);
    if (c.result >= 8 && c.size != 0) {
      EXPECT_NE(stored, c.data);  // a private copy
      // Compares the stored size, not the size passed in, because a string may be cut at its NUL.
      EXPECT_EQ(std::memcmp(stored, c.data, size), 0);
    }
  }
  Variant v;
  v.SetValue(9, text, 5);
  EXPECT_STREQ(v.GetString(), "ab");
}

TEST(VariantTest, EqualityComparesByTypeAndValue) {
  Variant a, b;
  EXPECT_TRUE(a == b);
  // Both would read as 1 through GetInt32, yet they differ because the types differ.
  a.SetInt32(1);
  b.SetBool(true);
  EXPECT_FALSE(a == b);
  a.SetDouble(kVariantNaN);
  b.SetDouble(kVariantNaN);
  EXPECT_FALSE(a == b);
  a.SetString("abc");
  b.SetString("abc");
  EXPECT_TRUE(a == b);
  b.SetString("abd");
  EXPECT_FALSE(a == b);
  // Borrowed blocks are equal only when they are the same memory.
  const std::uint8_t copy[8] = {42, 0, 0, 0, 1, 0, 0, 0};
  // Both sides point at kBlock. The array named copy holds the same bytes at another address, so
  // it must not compare equal.
  EXPECT_TRUE(BorrowingVariant(7, kBlock, 8) == BorrowingVariant(7, kBlock, 8));
  EXPECT_FALSE(BorrowingVariant(7, kBlock, 8) == BorrowingVariant(7, copy, 8));
  EXPECT_TRUE(ListOfOneInt32() == ListOfOneInt32());

  Array<Variant> left, right;
  left.AddItem(a);
  right.AddItem(a);
  // Comparing through the interface uses only what IIterable offers. The reference still follows
  // right, so the item added below is seen and the lengths then differ, 1 against 2.
  const IIterable<Variant>& other = right;
  EXPECT_TRUE(left == other);
  right.AddItem(b);
  EXPECT_FALSE(left == other);
}

TEST(VariantTest, CopiesOwnedPayloadsDeeplyAndBorrowedOnesAsTheyAre) {
  Variant owned;
  owned.SetString("In 1");
  Variant copy(owned);
  EXPECT_TRUE(copy == owned);
  EXPECT_NE(copy.GetString(), owned.GetString());
  // Clearing the source first shows that the copy does not depend on the source's memory.
  owned.Clear();
  EXPECT_STREQ(copy.GetString(), "In 1");

  const BorrowingVariant borrowed(6, kBlock, 8);
  Variant alias;
  // Assign keeps type 6 and the original address, unlike SetValue, which would make an owned copy
  // of type 8. The borrowed memory must therefore outlive the alias, as the namespace constant
  // kBlock does.
  EXPECT_EQ(alias.Assign(borrowed), 6);
  std::uint32_t size = 0;
  EXPECT_EQ(alias.GetData(size), kBlock);

  // Assigning a value to itself, or setting it from its own payload, keeps it.
  EXPECT_EQ(copy.Assign(copy), 9);
  EXPECT_STREQ(copy.GetString(), "In 1");
  const void* own = copy.GetData(size);
  // The source pointer lies inside the value being replaced, so SetValue must copy the 5 bytes
  // before it releases the old payload. Releasing first would read freed memory.
  EXPECT_EQ(copy.SetValue(8, own, size), 8);
  EXPECT_EQ(std::memcmp(copy.GetData(size), "In 1", 5), 0);
  Variant number;
  number.SetInt32(77);
  // The same overlap for a scalar: the source is the value's own storage, so clearing it before
  // reading would lose the 77.
  EXPECT_EQ(number.SetValue(2, number.GetData(size), 4), 2);
  EXPECT_EQ(number.GetInt32(), 77);
}

// Values cross threads as reference-counted deep copies, as the receive
// queue of the device model holds them.
TEST(VariantTest, WrappedCopyTravelsThroughAQueue) {
  Variant items[2];
  items[0].SetInt32(4);
  items[1].SetString("In 1");
  Variant list;
  list.SetPackedList(items, 2);
  // Declared before the queue, which keeps its address, so that it is destroyed after the queue.
  Mutex lock;
  RCPtrQueue<LWrapper<Variant>, 256> queue(&lock, 256);
  queue.Enqueue(RCPtr<LWrapper<Variant>>(new LWrapper<Variant>(list)));
  // Taken before the original is cleared, since afterwards nothing else would hold the expected
  // content.
  const Variant expected(list);
  list.Clear();
  const RCPtr<LWrapper<Variant>> received = queue.Dequeue();
  EXPECT_TRUE(*received == expected);
  Variant second;
  // The index starts at 0, so 1 is the string; the result 0 means success.
  EXPECT_EQ(received->GetArrayItem(1, second), 0);
  EXPECT_STREQ(second.GetString(), "In 1");
}

TEST(VariantExTest, ReadsNumbersOutOfText) {
  struct Case {
    const char* text;
    bool asBool;
    std::int32_t asInt32;
    std::int64_t asInt64;
    double asDouble;
  };
  // Only the word true, in either case, reads as true; "1" does not. Numbers skip leading spaces
  // and stop at the first character that does not fit, so "  -12abc" gives -12. The integer
  // getters drop a fraction, 2.5 to 2, where a stored double would round to 3. Values out of range
  // clamp, so 99999999999 gives 2147483647 as int32.
  const std::vector<Case> cases = {
      {"42", false, 42, 42, 42.0},
      {"TRUE", true, 0, 0, 0.0},
      {"true", true, 0, 0, 0.0},
      {"1", false, 1, 1, 1.0},
      {"  -12abc", false, -12, -12, -12.0},
      {"2.5", false, 2, 2, 2.5},
      {"99999999999", false, 2147483647, 99999999999LL, 99999999999.0},
      {"-99999999999999999999", false, kMin32, kMin64, -1e20},
      {"", false, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VariantEx v;
    EXPECT_EQ(v.SetString(NString(c.text)), 9);
    EXPECT_EQ(v.GetBool(), c.asBool);
    EXPECT_EQ(v.GetInt32(), c.asInt32);
    EXPECT_EQ(v.GetInt64(), c.asInt64);
    EXPECT_EQ(v.GetDouble(), c.asDouble);
    EXPECT_EQ(v.GetFloat(), static_cast<float>(c.asDouble));
    // The same text in a plain Variant reads as its length.
    Variant plain(v);
    EXPECT_EQ(plain.GetInt32(), static_cast<std::int32_t>(std::strlen(c.text)));
  }
}

TEST(VariantExTest, SharesTheBufferOfANarrowString) {
  const NString text("Tessaro");
  VariantEx v;
  v.SetString(text);
  // Equal addresses prove that no copy was made. The size is 8 for 7 letters and the NUL, and the
  // count of 2 stands for text and v.
  EXPECT_EQ(v.GetString(), text.GetData());
  EXPECT_EQ(v.GetSize(), 8u);
  EXPECT_EQ(text.GetBuffer()->GetRefCount(), 2);

  v.SetString(WString(u"Gr\u00fc\u00df"));
  EXPECT_EQ(v.GetSize(), 7u);  // 4 characters, 6 bytes of UTF-8 and the NUL
  // Storing another string must give back the reference to the old buffer, leaving text as its
  // only holder.
  EXPECT_EQ(text.GetBuffer()->GetRefCount(), 1);
  EXPECT_TRUE(v.ToString() == WString(u"Gr\u00fc\u00df"));

  // Copies in both directions keep the text; a locked string lends no buffer.
  const Variant plain(v);
  VariantEx back(plain);
  EXPECT_TRUE(back.ToString() == WString(u"Gr\u00fc\u00df"));
  NString locked("abc");
  locked.Lock(16);
  back.SetString(locked);
  // The size follows the text, 3 letters and the NUL, not the 16 requested from Lock.
  EXPECT_EQ(back.GetSize(), 4u);
  EXPECT_NE(back.GetString(), locked.GetData());

  // A writer that filled the whole locked buffer left no NUL in it: the value
  // takes the locked length, nothing of what lies beyond the block.
  NString full;
  // Fills exactly the 5 characters requested and writes no terminator, so a length search would
  // have nothing to stop it.
  std::memset(full.Lock(5), 'x', 5);
  back.SetString(full);
  // The 5 locked characters plus a NUL that the value adds itself.
  EXPECT_EQ(back.GetSize(), 6u);
  EXPECT_EQ(std::string(back.GetString()), "xxxxx");
}

TEST(VariantExTest, ToStringFormatsEachType) {
  struct Case {
    const char* name;
    std::function<void(VariantEx&)> set;
    const char16_t* text;
  };
  // Floating values print with six decimals, and the empty value gives an empty string.
  const std::vector<Case> cases = {
      {"true", [](VariantEx& v) { v.SetBool(true); }, u"true"},
      {"false", [](VariantEx& v) { v.SetBool(false); }, u"false"},
      {"int32", [](VariantEx& v) { v.SetInt32(-5); }, u"-5"},
      {"int64", [](VariantEx& v) { const std::int64_t x = -1; v.SetValue(3, &x, 8); }, u"-1"},
      {"float", [](VariantEx& v) { const float x = 1.5f; v.SetValue(4, &x, 4); }, u"1.500000"},
      {"double", [](VariantEx& v) { v.SetDouble(2.25); }, u"2.250000"},
      {"string", [](VariantEx& v) { v.SetString("In 1"); }, u"In 1"},
      {"empty", [](VariantEx&) {}, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VariantEx v;
    c.set(v);
    EXPECT_TRUE(v.ToString() == WString(c.text));
  }
  VariantEx bytes;
  bytes.SetData(kBlock, 8);
  std::uint32_t size = 0;
  // A byte block prints as its address in upper-case hex, not as its content. The expected text is
  // built from the live pointer because the address changes between runs.
  const WString address = WString::Format(u"%I64X", reinterpret_cast<unsigned long long>(bytes.GetData(size)));
  EXPECT_TRUE(bytes.ToString() == address);
}

}  // namespace
}  // namespace PX
