// A fixed number of reference-counted objects that are expensive to rebuild
// (textures, display lists, cached bitmaps, paths, glyph fonts), found by a
// hashed key and replaced by age when the cache is full.
//
//   // Up to 64 textures, found by the bitmap's handle.
//   PX::PurgableObjectCache<LGLTexture, const LBitmap*, std::uintptr_t, &HandleOf, 8,
//                           &PX::GetBits<8, 4, std::uintptr_t>> textures(64);
//   RCPtr<LGLTexture>& slot = textures.Get(bitmap, false);
//   if (!slot) slot = RCPtr<LGLTexture>(new LGLTexture(*bitmap));   // the cache now holds it
//
// Every lookup ticks the cache's clock and stamps the entry it returns. On a
// miss the next never-used entry is taken while there is one; after that the
// first empty entry, and else the entry looked up longest ago (ties: fewer
// lookups, then the lower position). The lookup fills nothing itself: the
// caller stores the object into the returned slot.
//
// Purging: the owner keeps a purge mark (the clock at its previous purge) and
// calls Purge(mark), which empties every entry not looked up since; then it
// sets the mark to the current clock. Clock and stamps are 32-bit and
// compared as differences, so the order holds across wrap-around; the lookup
// count saturates.
//
// Each operation has two names: Get / GetEntry, Remove / Invalidate,
// Purge / PurgeOlderThan.
//
// Threads: not synchronised; the renderer that owns a cache uses it on the
// UI thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/HashedList.h"

namespace PX {

// One slot of a cache.
template <class T, class KEY>
class PurgableCacheEntry {
 public:
  virtual ~PurgableCacheEntry() = default;

  // True while the slot holds no object.
  virtual bool IsEmpty() const { return !object; }

  // Drops the object and forgets its use.
  void Empty() {
    useCount = 0;
    stamp = 0;
    object = nullptr;
  }

  KEY key{};
  // Null when the slot holds nothing.
  RCPtr<T> object;
  // The cache clock at the slot's last lookup.
  std::uint32_t stamp = 0;
  // Lookups since the slot was last assigned or reset; stops at 0xFFFFFFFF.
  std::uint32_t useCount = 0;
};

template <class T, class KEY, class HASH, HASH (*GetHandle)(const KEY&), std::uint32_t BITS,
          std::uint32_t (*GetBucket)(const HASH&)>
class PurgableObjectCache {
 public:
  using Entry = PurgableCacheEntry<T, HASH>;

  // The key of an indexed entry.
  static HASH GetEntryID(Entry* const& entry) { return entry->key; }

  explicit PurgableObjectCache(std::uint32_t capacity)
      : m_capacity(capacity), m_entries(std::make_unique<Entry[]>(capacity)) {}

  PurgableObjectCache(const PurgableObjectCache&) = delete;
  PurgableObjectCache& operator=(const PurgableObjectCache&) = delete;

  // Releases every cached object.
  virtual ~PurgableObjectCache() = default;

  // The object slot of the entry that now holds key. A hit keeps the entry
  // (emptied first when reset is set); a miss takes an entry as described
  // above. The slot is null when the object must be (re)created.
  RCPtr<T>& Get(const KEY& key, bool reset) {
    const HASH handle = GetHandle(key);
    Entry* entry = nullptr;
    if (Entry** found = m_index.Find(handle, nullptr)) {
      entry = *found;
      if (reset) {
        entry->Empty();
      }
    } else if (m_index.GetCount() < m_capacity) {
      entry = &m_entries[m_index.GetCount()];
      Assign(*entry, handle);
    } else if (m_capacity != 0) {
      entry = &m_entries[ChooseVictim()];
      m_index.Remove(entry->key);
      Assign(*entry, handle);
    } else {
      // A cache of no entries keeps nothing: hand out a slot of its own.
      m_nothing.Empty();
      entry = &m_nothing;
    }
    if (entry->useCount != 0xFFFFFFFFu) {
      ++entry->useCount;
    }
    entry->stamp = ++m_clock;
    return entry->object;
  }
  RCPtr<T>* GetEntry(const KEY& key, bool reset) { return &Get(key, reset); }

  // Empties the entry of key, which keeps its place in the index; 0, or 1
  // when the key is not cached.
  PXRESULT Remove(const KEY& key) {
    Entry** found = m_index.Find(GetHandle(key), nullptr);
    if (found == nullptr) {
      return S_FALSE;
    }
    (*found)->Empty();
    return S_OK;
  }
  PXRESULT Invalidate(const KEY& key) { return Remove(key); }

  // Empties every entry holding an object whose stamp is older than mark
  // (stamp - mark negative); keys stay indexed. Returns how many objects were
  // released.
  std::uint32_t Purge(std::uint32_t mark) {
    std::uint32_t emptied = 0;
    for (std::uint32_t i = 0; i < m_capacity; ++i) {
      Entry& entry = m_entries[i];
      if (static_cast<std::int32_t>(entry.stamp - mark) < 0) {
        if (!entry.IsEmpty()) {
          ++emptied;
        }
        entry.Empty();
      }
    }
    return emptied;
  }
  std::uint32_t PurgeOlderThan(std::uint32_t mark) { return Purge(mark); }

  std::uint32_t GetCapacity() const { return m_capacity; }
  // Lookups so far (wrapping at 2^32).
  std::uint32_t GetClock() const { return m_clock; }
  // The owner's record of the clock at its previous purge.
  std::uint32_t GetPurgeMark() const { return m_purgeMark; }
  void SetPurgeMark(std::uint32_t mark) { m_purgeMark = mark; }

 private:
  void Assign(Entry& entry, const HASH& handle) {
    entry.Empty();
    entry.key = handle;
    m_index.Add(&entry);
  }

  // The first empty entry, else the oldest (ties: fewer lookups, then the
  // lower position).
  std::uint32_t ChooseVictim() const {
    std::uint32_t best = 0;
    std::uint32_t bestAge = 0;
    std::uint32_t bestUses = 0xFFFFFFFFu;
    for (std::uint32_t i = 0; i < m_capacity; ++i) {
      const Entry& entry = m_entries[i];
      if (entry.IsEmpty()) {
        return i;
      }
      const std::uint32_t age = m_clock - entry.stamp;
      if (age > bestAge || (age == bestAge && entry.useCount < bestUses)) {
        best = i;
        bestAge = age;
        bestUses = entry.useCount;
      }
    }
    return best;
  }

  const std::uint32_t m_capacity;
  std::uint32_t m_clock = 0;
  std::uint32_t m_purgeMark = 0;
  // Key to entry; destroyed after the entries.
  HashedList<Entry*, HASH, &PurgableObjectCache::GetEntryID, BITS, GetBucket> m_index;
  std::unique_ptr<Entry[]> m_entries;
  Entry m_nothing;
};

}  // namespace PX
