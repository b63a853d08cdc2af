#include "Utilities/Storage/PurgableObjectCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TrackedItem.h"

namespace PX {
namespace {

// Keys are letters; the handle spreads them over bits 4 to 11.
std::uint32_t HandleOf(const char& key) { return static_cast<std::uint32_t>(key) << 4; }
using Cache = PurgableObjectCache<LTrackedItem, char, std::uint32_t, &HandleOf, 8, &GetBits<8, 4, std::uint32_t>>;

// A cache and the renderer's side of it: look a key up, create the object
// when the slot is empty, and remember which keys had to be (re)built.
class CacheTest : public ::testing::Test {
 protected:
  void Look(Cache& cache, const std::string& keys) {
    for (char key : keys) {
      RCPtr<LTrackedItem>& slot = cache.Get(key, false);
      if (!slot) {
        slot = RCPtr<LTrackedItem>(new LTrackedItem(key, &log));
        built += key;
      }
    }
  }

  DestructionLog log;
  std::string built;
};

TEST_F(CacheTest, FullCacheEvictsTheEntryLookedUpLongestAgo) {
  Cache cache(2);
  Look(cache, "ABAC");  // C takes B's entry: B is older than A
  EXPECT_EQ(built, "ABC");
  EXPECT_EQ(log.Ids(), std::vector<int>{'B'});
  Look(cache, "B");  // now A is the oldest
  EXPECT_EQ(built, "ABCB");
  EXPECT_EQ(log.Ids(), (std::vector<int>{'B', 'A'}));
  Look(cache, "CB");
  EXPECT_EQ(built, "ABCB");
  EXPECT_EQ(cache.GetClock(), 7u);
}

// Equal ages cannot happen between filled entries (every lookup has its own
// tick), so ties arise only among never-stamped slots; an emptied entry is
// taken before any older one.
TEST_F(CacheTest, AnEmptiedEntryIsTakenBeforeOlderOnes) {
  Cache cache(2);
  Look(cache, "AB");
  EXPECT_EQ(cache.Invalidate('B'), 0);
  EXPECT_EQ(cache.Remove('Z'), 1);
  Look(cache, "C");
  EXPECT_EQ(built, "ABC");
  Look(cache, "A");
  EXPECT_EQ(built, "ABC");
}

TEST_F(CacheTest, ResetEmptiesTheSlotAndRestartsTheUseCount) {
  Cache cache(3);
  Look(cache, "AAA");
  RCPtr<LTrackedItem>* slot = cache.GetEntry('A', true);
  EXPECT_FALSE(*slot);
  EXPECT_EQ(log.Ids(), std::vector<int>{'A'});
  *slot = RCPtr<LTrackedItem>(new LTrackedItem('a', &log));
  // The reset lookup stamped A before B and C: A is still the oldest.
  Look(cache, "BCD");
  EXPECT_EQ(log.Ids(), (std::vector<int>{'A', 'a'}));
}

// The mark is the clock at the previous purge: an entry survives a purge
// when it was looked up at or after the mark.
TEST_F(CacheTest, PurgeEmptiesWhatWasNotLookedUpSinceTheMark) {
  Cache cache(4);
  Look(cache, "ABC");  // stamps 1, 2, 3
  cache.SetPurgeMark(cache.GetClock());
  Look(cache, "B");  // stamp 4
  EXPECT_EQ(cache.PurgeOlderThan(cache.GetPurgeMark()), 1u);
  EXPECT_EQ(log.Ids(), std::vector<int>{'A'});

  cache.SetPurgeMark(cache.GetClock());
  Look(cache, "B");
  EXPECT_EQ(cache.Purge(cache.GetPurgeMark()), 1u);
  EXPECT_EQ(log.Ids(), (std::vector<int>{'A', 'C'}));
  EXPECT_EQ(cache.Purge(cache.GetPurgeMark()), 0u);

  built.clear();
  Look(cache, "ABC");
  EXPECT_EQ(built, "AC");  // the keys kept their entries, emptied
}

// Stamps and marks are compared as differences: a mark taken just before the
// clock wrapped is older than the stamps given after it.
TEST_F(CacheTest, PurgeComparesStampsAcrossTheClockWrap) {
  Cache cache(4);
  Look(cache, "ABC");  // stamps 1, 2, 3
  EXPECT_EQ(cache.Purge(0xFFFFFFF0u), 0u);
  EXPECT_TRUE(log.Ids().empty());
  EXPECT_EQ(cache.Purge(2), 1u);
  EXPECT_EQ(log.Ids(), std::vector<int>{'A'});
}

TEST_F(CacheTest, DestroyingTheCacheReleasesEveryObject) {
  {
    Cache cache(3);
    Look(cache, "ABCD");
  }
  EXPECT_EQ(log.Count(), 4u);
  Cache none(0);
  Look(none, "AB");
  EXPECT_EQ(built, "ABCDAB");
}

}  // namespace
}  // namespace PX
