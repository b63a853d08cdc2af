/*
 * Tests a hashed list that derives each item's key through a function, and a map keyed by the
 * identity of reference-counted objects. In both, adding under an existing key replaces the old
 * entry, and the return value tells a new key from a replaced one. The list tests choose keys that
 * land in the same bucket, so lookup and removal must work by the full key. The map test follows
 * reference counts to show when entries let go of their objects.
 */
#include "Utilities/Storage/HashedList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "TrackedItem.h"
#include "Utilities/Storage/RCPtrMap.h"

namespace PX {
namespace {

struct Glyph {
  std::int64_t id;
  int width;
};
// Passed as a template argument: the list gets the key from the item itself, so Add needs no
// separate key.
std::int64_t GlyphId(const Glyph& g) { return g.id; }

struct Handle {
  std::uintptr_t handle;
  int tag;
};
// Handles are keyed by an address-sized value and bucketed by bits 4 to 11, leaving out the lowest
// four.
std::uintptr_t HandleOf(const Handle& h) { return h.handle; }

using GlyphList = HashedList<Glyph, std::int64_t, &GlyphId, 8, &GetBits<8, 0, std::int64_t>>;
using HandleList = HashedList<Handle, std::uintptr_t, &HandleOf, 8, &GetBits<8, 4, std::uintptr_t>>;

TEST(HashedListTest, AddOfAnExistingKeyReplacesTheItem) {
  GlyphList list;
  EXPECT_TRUE(list.Add({7, 10}));
  EXPECT_FALSE(list.Add({7, 20}));
  EXPECT_EQ(list.GetCount(), 1u);
  // The second argument is what Find returns when the key is absent, here null.
  Glyph* found = list.Find(7, nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->width, 20);
}

// Keys that share a bucket are told apart by their value, under both bucket
// functions; address keys differing only above bit 31 are different keys.
TEST(HashedListTest, KeysSharingABucketAreAllFound) {
  GlyphList glyphs;
  // All three ids have the low byte 1 and so share a bucket.
  for (std::int64_t id : {0x01, 0x101, 0x10001}) glyphs.Add({id, static_cast<int>(id)});
  EXPECT_EQ((GetBits<8, 0, std::int64_t>(0x01)), (GetBits<8, 0, std::int64_t>(0x101)));
  for (std::int64_t id : {0x01, 0x101, 0x10001}) {
    ASSERT_NE(glyphs.Find(id, nullptr), nullptr);
    EXPECT_EQ(glyphs.Find(id, nullptr)->width, id);
  }

  HandleList handles;
  // Needs a 64-bit uintptr_t. Cut to 32 bits, 0x10 + high would equal 0x10 and replace that entry
  // instead of adding a third.
  const std::uintptr_t high = std::uintptr_t{1} << 40;
  const std::vector<std::uintptr_t> keys = {0x10, 0x1010, 0x10 + high};
  EXPECT_EQ((GetBits<8, 4, std::uintptr_t>(0x10)), 1u);
  EXPECT_EQ((GetBits<8, 4, std::uintptr_t>(0x1010)), 1u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(handles.Add({keys[i], static_cast<int>(i)}));
  EXPECT_EQ(handles.GetCount(), 3u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(handles.Find(keys[i], nullptr)->tag, static_cast<int>(i));
  EXPECT_TRUE(handles.Remove(0x10 + high));
  EXPECT_NE(handles.Find(0x10, nullptr), nullptr);
}

TEST(HashedListTest, RemoveAndRemoveAllLeaveOnlyDefaults) {
  GlyphList list;
  Glyph fallback{-1, -1};
  // More ids than the 256 values of the low byte, so buckets hold several entries: 0, 256 and 512
  // share one.
  for (std::int64_t id = 0; id < 600; ++id) list.Add({id, 1});
  EXPECT_FALSE(list.Remove(600));
  EXPECT_EQ(list.GetCount(), 600u);
  EXPECT_TRUE(list.Remove(256));
  EXPECT_EQ(list.GetCount(), 599u);
  EXPECT_EQ(list.Find(256, &fallback), &fallback);
  // 512 shares its bucket with the removed 256, so this shows that the removal did not cut off its
  // neighbours.
  EXPECT_NE(list.Find(512, &fallback), &fallback);
  list.RemoveAll();
  EXPECT_EQ(list.GetCount(), 0u);
  for (std::int64_t id : {0, 1, 255, 512}) EXPECT_EQ(list.Find(id, &fallback), &fallback);
}

// The text names the key's type and not its value, so 5 reads as "long". The expected names hold
// where int64_t is long and uintptr_t is unsigned long, as on 64-bit Linux.
TEST(HashedListTest, PairsReadAsTheKeyTypeName) {
  EXPECT_TRUE(GlyphList::KeyToString(5) == WString(u"long"));
  auto pair = HandleList::Entry::Create(0x20, Handle{0x20, 3});
  EXPECT_TRUE(pair->ToString() == WString(u"unsigned long"));
  EXPECT_EQ(pair->value.tag, 3);
}

class LKeyObject : public LTrackedItem {
 public:
  using LTrackedItem::LTrackedItem;
  WString ToString() const override { return WString(u"key ") + WString::IntToString(GetId(), 0); }
};

TEST(RCPtrMapTest, MapsObjectIdentityToAValue) {
  // Declared first so that it is destroyed last, after the objects that were given its address.
  DestructionLog log;
  RCPtrMap<LKeyObject, LTrackedItem, 8> map;
  RCPtr<LKeyObject> font(new LKeyObject(1, &log));
  RCPtr<LKeyObject> twin(new LKeyObject(1, &log));  // equal in content, another object
  RCPtr<LTrackedItem> file(new LTrackedItem(10, &log));
  RCPtr<LTrackedItem> other(new LTrackedItem(11, &log));

  EXPECT_FALSE(map.Find(font));
  EXPECT_FALSE(map.FindPair(font));
  EXPECT_TRUE(map.Add(font, file));
  EXPECT_EQ(map.Find(font).Get(), file.Get());
  EXPECT_FALSE(map.Find(twin));
  // The pair's text comes from the key object's own ToString.
  EXPECT_TRUE(map.FindPair(font)->ToString() == WString(u"key 1"));

  EXPECT_FALSE(map.Add(font, other));
  EXPECT_EQ(map.GetCount(), 1u);
  EXPECT_EQ(map.Find(font).Get(), other.Get());
  EXPECT_EQ(file->GetRefCount(), 1);  // the replaced pair released it

  // The twin has the same id but another address, so it must not remove the entry for font.
  EXPECT_FALSE(map.Remove(twin));
  EXPECT_TRUE(map.Remove(font));
  EXPECT_EQ(map.GetCount(), 0u);
  // Back to the one reference held by this test: removing the entry released both key and value.
  EXPECT_EQ(font->GetRefCount(), 1);
  EXPECT_EQ(other->GetRefCount(), 1);
}

}  // namespace
}  // namespace PX
