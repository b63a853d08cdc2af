// The framework's keyed collection: 256 buckets (2^BITS) selected by a few
// bits of the key, each an array of reference-counted (key, item) pairs
// searched from its newest entry.
//
//   std::uintptr_t AddressOf(const Entry& e) { return reinterpret_cast<std::uintptr_t>(e.object); }
//   PX::HashedList<Entry, std::uintptr_t, &AddressOf, 8, &PX::GetBits<8, 4, std::uintptr_t>> index;
//   index.Add(entry);                     // true: the key was new
//   Entry* found = index.Find(key, nullptr);
//   index.Remove(key);                    // true: it was there
//
// T is stored by value inside the pair (a plain record, a pointer or a smart
// pointer); GetKey gives an item's key, GetBucket a bucket number below
// 2^BITS. Keys are compared with their own ==. Keys that are object addresses
// must be full pointer width (std::uintptr_t): two objects whose addresses
// share their low 32 bits are different keys.
//
// Lookups touch one bucket; recently added keys are found first. Adding
// allocates one pair and grows its bucket by one slot.
//
// Threads: not synchronised; the owner uses it on one thread.
#pragma once

#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "Utilities/Storage/Pair.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

// Bits SHIFT to SHIFT + BITS - 1 of the key: the common bucket function.
// <8, 0> takes the low byte; <8, 4> bits 4 to 11, so that addresses and
// handles aligned to 16 spread over the buckets.
template <std::uint32_t BITS, std::uint32_t SHIFT, class KEY>
std::uint32_t GetBits(const KEY& key) {
  static_assert(std::is_integral_v<KEY>, "the bits of an integer key");
  using Unsigned = std::make_unsigned_t<KEY>;
  return static_cast<std::uint32_t>((static_cast<Unsigned>(key) >> SHIFT) & ((Unsigned{1} << BITS) - 1));
}

namespace detail {
// The name of a type as the run-time type information spells it ("int",
// "class PX::LFont"), in UTF-16.
WString RuntimeTypeName(const std::type_info& type);
}  // namespace detail

template <class T, class KEY>
class IHashedList {
 public:
  // Number of entries.
  virtual std::uint32_t GetCount() const = 0;
  // Empties every bucket, releasing every pair.
  virtual void RemoveAll() = 0;
  // Stores item under its key; true when the key was new, false when the
  // item replaced the one stored under that key.
  virtual bool Add(const T& item) = 0;
  // The item stored under key, else defaultItem.
  virtual T* Find(const KEY& key, T* defaultItem) = 0;
  // Removes the entry of key; true when there was one.
  virtual bool Remove(const KEY& key) = 0;
  virtual ~IHashedList() = default;
};

template <class T, class KEY, KEY (*GetKey)(const T&), std::uint32_t BITS, std::uint32_t (*GetBucket)(const KEY&)>
class HashedList : public IHashedList<T, KEY> {
  static_assert(BITS > 0 && BITS <= 16, "a reasonable number of buckets");

 public:
  static constexpr std::uint32_t kBuckets = 1u << BITS;

  // The text of every pair in this list: the name of the key type, not the
  // key's value.
  static WString KeyToString(const KEY&) { return detail::RuntimeTypeName(typeid(KEY)); }

  using Entry = LPair<KEY, T, &HashedList::KeyToString>;

  HashedList() = default;
  HashedList(const HashedList&) = delete;
  HashedList& operator=(const HashedList&) = delete;

  std::uint32_t GetCount() const override { return m_count; }

  void RemoveAll() override {
    for (auto& bucket : m_buckets) {
      bucket.SetCount(0);
    }
    m_count = 0;
  }

  bool Add(const T& item) override {
    const KEY key = GetKey(item);
    Bucket& bucket = BucketOf(key);
    const std::int32_t at = IndexIn(bucket, key);
    if (at >= 0) {
      bucket.GetAt(static_cast<std::uint32_t>(at))->value = item;
      return false;
    }
    bucket.AddItem(Entry::Create(key, item));
    ++m_count;
    return true;
  }

  T* Find(const KEY& key, T* defaultItem) override {
    Bucket& bucket = BucketOf(key);
    const std::int32_t at = IndexIn(bucket, key);
    return at >= 0 ? &bucket.GetAt(static_cast<std::uint32_t>(at))->value : defaultItem;
  }

  bool Remove(const KEY& key) override {
    Bucket& bucket = BucketOf(key);
    const std::int32_t at = IndexIn(bucket, key);
    if (at < 0) {
      return false;
    }
    --m_count;
    bucket.RemoveItems(static_cast<std::uint32_t>(at), 1);
    return true;
  }

 protected:
  using Bucket = RCPtrArray<Entry, 1, 0>;

  Bucket& BucketOf(const KEY& key) { return m_buckets[GetBucket(key) & (kBuckets - 1)]; }

  // Newest first: the highest index whose key equals key, or -1.
  static std::int32_t IndexIn(const Bucket& bucket, const KEY& key) {
    for (std::uint32_t i = bucket.GetCount(); i-- > 0;) {
      if (bucket.GetAt(i)->key == key) {
        return static_cast<std::int32_t>(i);
      }
    }
    return -1;
  }

 private:
  std::uint32_t m_count = 0;
  Bucket m_buckets[kBuckets];
};

}  // namespace PX
