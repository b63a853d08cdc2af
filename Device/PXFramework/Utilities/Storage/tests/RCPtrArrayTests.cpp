/*
 * Exercises an array of counted pointers through its two views, one of RCPtr and one of
 * ConstRCPtr, which share the same slots. Items write their id to a DestructionLog when they are
 * destroyed, so the tests read the time and order of releases from the log and ownership from the
 * reference counts. The list type with arguments 1, 0 keeps its storage exact, while the 256, 256
 * type grows in steps and holds on to some free slots. Casts to a view or pointer type choose
 * which overload is tested.
 */
#include "Utilities/Storage/RCPtrArray.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "TrackedItem.h"

namespace PX {
namespace {

using Item = LTrackedItem;
using ItemList = RCPtrArray<Item, 1, 0>;
using Ring = RCPtrArray<Item, 256, 256>;

class RCPtrArrayTest : public ::testing::Test {
 protected:
  RCPtr<Item> Make(int id) { return RCPtr<Item>(new Item(id, &log)); }

  template <class A>
  void Fill(A& array, int n) {
    // The temporary from Make is gone after each AddItem, leaving the array as sole owner. The
    // tests that expect a reference count of 1 rely on this.
    for (int i = 0; i < n; ++i) array.AddItem(Make(i));
  }

  template <class A>
  std::vector<int> Ids(const A& array) {
    std::vector<int> ids;
    for (std::uint32_t i = 0; i < array.GetCount(); ++i) {
      const RCPtr<Item>& slot = array.GetAt(i);
      // -1 stands for a null slot, so item ids in these tests must not be negative.
      ids.push_back(slot ? slot->GetId() : -1);
    }
    return ids;
  }

  // GetCapacity counts bytes, and a slot takes the size of one pointer.
  static std::uint32_t CapacityInSlots(const IBuffer& storage) { return storage.GetCapacity() / sizeof(void*); }

  // Items keep a pointer to the log and write to it when destroyed. As a fixture member it
  // outlives the arrays and pointers local to a test body.
  DestructionLog log;
};

// RemoveItem past the end names the view it was called through and the
// array's template arguments, and leaves the caller's pointer alone.
TEST_F(RCPtrArrayTest, RemoveItemPastTheEndThrowsOutOfRangeAndLeavesOutUntouched) {
  struct Case {
    const char* name;
    std::function<void(RCPtr<Item>& out)> remove;
    const char* message;
  };
  ItemList list;
  Ring ring;
  Fill(list, 2);
  Fill(ring, 2);
  // The texts are compared whole, so changing a message or the template arguments named in it
  // breaks this test. The rows also cover the boundary: index 2 of two items, and index 0 of an
  // empty array.
  const std::vector<Case> cases = {
      {"ConstRCPtr view", [&](RCPtr<Item>& out) { list.RemoveItem(2, static_cast<ConstRCPtr<Item>&>(out)); },
       "Out of Range : PX::ConstRCPtrArray<class PX::LTrackedItem,1,0>::RemoveItem : "
       "utilities\\Storage/ConstRCPtrArray : Line 216"},
      {"RCPtr view", [&](RCPtr<Item>& out) { list.RemoveItem(2, out); },
       "Out of Range : PX::RCPtrArray<class PX::LTrackedItem,1,0>::RemoveItem : "
       "utilities\\Storage/RCPtrArray : Line 175"},
      {"ring", [&](RCPtr<Item>& out) { ring.RemoveItem(7, static_cast<ConstRCPtr<Item>&>(out)); },
       "Out of Range : PX::ConstRCPtrArray<class PX::LTrackedItem,256,256>::RemoveItem : "
       "utilities\\Storage/ConstRCPtrArray : Line 216"},
      {"empty array", [&](RCPtr<Item>& out) { ItemList().RemoveItem(0, out); },
       "Out of Range : PX::RCPtrArray<class PX::LTrackedItem,1,0>::RemoveItem : "
       "utilities\\Storage/RCPtrArray : Line 175"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RCPtr<Item> out = Make(99);
    try {
      c.remove(out);
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.message);
      // The exception must be both a std::out_of_range and an ExceptionBase. Catching by reference
      // keeps the full object, which the dynamic_cast needs.
      EXPECT_NE(dynamic_cast<const ExceptionBase*>(&e), nullptr);
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetId(), 99);
    // A count of 1 shows that the failed call neither released the object nor kept a reference to
    // it.
    EXPECT_EQ(out->GetRefCount(), 1);
  }
  EXPECT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(ring.GetCount(), 2u);
}

TEST_F(RCPtrArrayTest, RemoveItemMovesTheReferenceWithoutCountChange) {
  ItemList list;
  Fill(list, 3);
  // A raw pointer adds no reference, so the expected count stays 1 before and after the move.
  Item* last = list.GetAt(2).Get();
  EXPECT_EQ(last->GetRefCount(), 1);
  RCPtr<Item> out;
  // The result is the number of elements left, here 2 of 3, not the index.
  EXPECT_EQ(list.RemoveItem(2, out), 2);
  EXPECT_EQ(out.Get(), last);
  EXPECT_EQ(last->GetRefCount(), 1);

  // An out that holds an object releases it first; the middle element's
  // removal closes the gap.
  EXPECT_EQ(list.RemoveItem(1, out), 1);
  EXPECT_EQ(log.Ids(), std::vector<int>{2});
  EXPECT_EQ(out->GetId(), 1);
  EXPECT_EQ(Ids(list), std::vector<int>{0});
}

TEST_F(RCPtrArrayTest, RemoveItemsPastTheEndRemovesToTheEndThenThrows) {
  ItemList list;
  Fill(list, 6);
  // Only index 5 exists of the three asked for. It is removed before the exception, so a caller
  // that catches it finds five elements, not six.
  EXPECT_THROW(list.RemoveItems(5, 3), std::out_of_range);
  EXPECT_EQ(list.GetCount(), 5u);
  EXPECT_EQ(log.Ids(), std::vector<int>{5});
  // With nothing to remove the index is not judged: 17 is accepted and the current count comes
  // back.
  EXPECT_EQ(list.RemoveItems(17, 0), 5);
}

// Elements go in ascending order of their former indices, each while the
// array is consistent: an element being released is no longer in it.
TEST_F(RCPtrArrayTest, ReleasesElementsInAscendingOrderOnAConsistentArray) {
  struct Seen {
    ItemList* list;
    std::vector<std::pair<int, std::uint32_t>> counts;  // id, count seen
    bool sawItself = false;
  };
  // The lambda captures nothing, and its state arrives through the context pointer.
  auto destroyed = [](LTrackedItem* item, void* context) {
    auto* seen = static_cast<Seen*>(context);
    seen->counts.emplace_back(item->GetId(), seen->list->GetCount());
    if (seen->list->FindByPointer(item) >= 0) seen->sawItself = true;
  };
  {
    ItemList list;
    Seen seen{&list, {}};
    Fill(list, 4);
    for (std::uint32_t i = 0; i < 4; ++i) {
      list.GetAt(i)->onDestroy = destroyed;
      list.GetAt(i)->onDestroyContext = &seen;
    }
    EXPECT_EQ(list.RemoveItems(0, 3), 1);
    EXPECT_EQ(log.Ids(), (std::vector<int>{0, 1, 2}));
    // Each release happens at the start of the next removal; the last after
    // the count has been read.
    EXPECT_EQ(seen.counts, (std::vector<std::pair<int, std::uint32_t>>{{0, 3}, {1, 2}, {2, 1}}));
    EXPECT_FALSE(seen.sawItself);
    // The last item dies together with the list. seen is declared after the list and is destroyed
    // before it, so a callback left in place would use a dead object.
    list.GetAt(0)->onDestroy = nullptr;
  }
  EXPECT_EQ(log.Ids(), (std::vector<int>{0, 1, 2, 3}));

  log.Clear();
  { ItemList list; Fill(list, 3); }
  // Destroying the whole array releases in ascending order too, just as RemoveItems does.
  EXPECT_EQ(log.Ids(), (std::vector<int>{0, 1, 2}));
}

TEST_F(RCPtrArrayTest, InsertionChecksTheIndexAndKeepsNullSlots) {
  ItemList list;
  Fill(list, 2);
  RCPtr<Item> x = Make(7);
  EXPECT_EQ(list.InsertItems(3, 1), E_INVALIDARG);
  // The index 3 that was refused one line above passes when no slots are inserted; the result is
  // the unchanged count.
  EXPECT_EQ(list.InsertItems(3, 0), 2);
  EXPECT_EQ(list.InsertItem(3, x), E_INVALIDARG);
  EXPECT_EQ(x->GetRefCount(), 1);

  EXPECT_EQ(list.InsertItem(2, x), 2);  // append: the old count
  EXPECT_EQ(list.InsertItem(0, RCPtr<Item>()), 0);
  // InsertItems returns the new count, whereas InsertItem returns the index. The steps are {0, 1,
  // 7}, then {-1, 0, 1, 7}, then two null slots at index 1, giving six.
  EXPECT_EQ(list.InsertItems(1, 2), 6);
  EXPECT_EQ(Ids(list), (std::vector<int>{-1, -1, -1, 0, 1, 7}));
  EXPECT_EQ(x->GetRefCount(), 2);

  // An item that is one of the slots survives the slots moving.
  EXPECT_EQ(list.InsertItem(0, list.GetAt(5)), 0);
  EXPECT_EQ(list.GetAt(0).Get(), x.Get());
  // The three references are x, the old slot, now at index 6, and the new slot at index 0.
  EXPECT_EQ(x->GetRefCount(), 3);
}

TEST_F(RCPtrArrayTest, SetCountGrowsWithNullSlotsAndLeavesAnEqualCountAlone) {
  ItemList list;
  Fill(list, 2);
  EXPECT_EQ(list.SetCount(5), 5);
  EXPECT_EQ(Ids(list), (std::vector<int>{0, 1, -1, -1, -1}));
  const void* block = list.GetData();
  EXPECT_EQ(list.SetCount(5), 5);
  // The same address shows that setting an equal count does not reallocate.
  EXPECT_EQ(list.GetData(), block);
  EXPECT_EQ(list.SetCount(1), 1);
  EXPECT_EQ(log.Ids(), std::vector<int>{1});
  EXPECT_EQ(list.RemoveAll(), 0);
  EXPECT_EQ(list.GetBuffer(), nullptr);
}

TEST_F(RCPtrArrayTest, RemoveLastItemOnEmptyFailsWithOutEmptied) {
  ItemList list;
  // out starts with an object to show that this failure releases it, the opposite of RemoveItem
  // past the end.
  RCPtr<Item> out = Make(3);
  EXPECT_EQ(list.RemoveLastItem(out), E_FAIL);
  EXPECT_FALSE(out);
  EXPECT_EQ(log.Ids(), std::vector<int>{3});

  Fill(list, 2);
  ConstRCPtr<Item> last;
  EXPECT_EQ(list.RemoveLastItem(last), 1);
  EXPECT_EQ(last->GetId(), 1);
  EXPECT_EQ(last->GetRefCount(), 1);
}

TEST_F(RCPtrArrayTest, AppendAndAssignCopyReferencesInOrder) {
  ItemList list;
  ItemList other;
  Fill(other, 3);
  EXPECT_EQ(list.AppendItems(ItemList()), 0);
  EXPECT_EQ(list.AppendItems(other), 3);
  // The cast selects the overload for the ConstRCPtr view. The result is the total count after
  // appending, not the number added.
  EXPECT_EQ(list.AppendItems(static_cast<const IIterable<ConstRCPtr<Item>>&>(other)), 6);
  EXPECT_EQ(Ids(list), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(other.GetAt(0)->GetRefCount(), 3);

  // The array appended to itself, through its other view.
  EXPECT_EQ(other.AppendItems(static_cast<const IIterable<ConstRCPtr<Item>>&>(other)), 6);
  // The source grows while it is being appended, so the copy has to stop at the three elements it
  // started with.
  EXPECT_EQ(Ids(other), (std::vector<int>{0, 1, 2, 0, 1, 2}));
  // Assigning itself through either view keeps it.
  EXPECT_EQ(other.Assign(static_cast<const IIterable<ConstRCPtr<Item>>&>(other)), 6);
  // Self-assignment must not clear the array first, since that would drop the elements it is about
  // to copy.
  EXPECT_EQ(other.Assign(static_cast<const IIterable<RCPtr<Item>>&>(other)), 6);
  EXPECT_EQ(list.Assign(ItemList()), 0);
  // It was four, two slots in each array; emptying list leaves the two in other.
  EXPECT_EQ(other.GetAt(0)->GetRefCount(), 2);
}

TEST_F(RCPtrArrayTest, SwapChecksIndicesAndChangesNoCount) {
  ItemList list;
  Fill(list, 3);
  EXPECT_EQ(list.SwapItems(0, 2), 0);
  EXPECT_EQ(static_cast<IArray<ConstRCPtr<Item>>&>(list).SwapItems(1, 2), 0);
  // Starting from 0, 1, 2, the first swap gives 2, 1, 0 and the second, through the other view, 2,
  // 0, 1.
  EXPECT_EQ(Ids(list), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(list.SwapItems(0, 3), E_INVALIDARG);
  EXPECT_EQ(static_cast<IArray<ConstRCPtr<Item>>&>(list).SwapItems(3, 0), E_INVALIDARG);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(list.GetAt(i)->GetRefCount(), 1);
}

TEST_F(RCPtrArrayTest, FindByPointerGivesTheFirstIndexOrMinusOne) {
  ItemList list;
  Fill(list, 3);
  // The same object now sits at indices 1 and 3, and the search must report the lower one.
  list.AddItem(list.GetAt(1));
  EXPECT_EQ(list.FindByPointer(list.GetAt(1).Get()), 1);
  EXPECT_EQ(list.FindByPointer(list.GetAt(2).Get()), 2);
  RCPtr<Item> stranger = Make(9);
  EXPECT_EQ(list.FindByPointer(stranger.Get()), -1);
  EXPECT_EQ(list.FindByPointer(nullptr), -1);
}

TEST_F(RCPtrArrayTest, RingStorageGrowsAndShrinksIn256SlotSteps) {
  Ring ring;
  EXPECT_EQ(ring.SetCount(257), 257);
  EXPECT_EQ(CapacityInSlots(ring), 512u);
  // With 256 of 512 slots in use, 256 are free and the storage is kept. At 255 there are 257 free
  // and it falls back to 256, so a count moving around a step boundary does not reallocate each
  // time.
  EXPECT_EQ(ring.SetCount(256), 256);
  EXPECT_EQ(CapacityInSlots(ring), 512u);
  EXPECT_EQ(ring.SetCount(255), 255);
  EXPECT_EQ(CapacityInSlots(ring), 256u);
  EXPECT_EQ(ring.SetCount(0), 0);
  EXPECT_EQ(CapacityInSlots(ring), 256u);

  // The constructor's hint: kept by a ring, handed back by an exact list.
  Ring hinted(256, 256);
  EXPECT_EQ(CapacityInSlots(hinted), 256u);
  ItemList exact(2, 8);
  // A count of 2 with a hint of 8 ends at two slots, because this type keeps no spare room.
  EXPECT_EQ(CapacityInSlots(exact), 2u);
  EXPECT_EQ(Ids(exact), (std::vector<int>{-1, -1}));

  ItemList list;
  Fill(list, 3);
  EXPECT_EQ(CapacityInSlots(list), 3u);
  RCPtr<Item> out;
  while (list.GetCount() != 0) list.RemoveItem(0, out);
  EXPECT_EQ(list.GetBuffer(), nullptr);
}

// An unshareable object that is held elsewhere is stored as its own copy.
TEST_F(RCPtrArrayTest, StoresAnUnshareableObjectAsItsCopy) {
  RCPtr<LCopyableItem> original(new LCopyableItem(5, &log));
  original->SetUnshareable(true);
  ItemList list;
  EXPECT_EQ(list.AddItem(RCPtr<Item>(original)), 0);
  ASSERT_TRUE(list.GetAt(0));
  // The copy answers with id 1005 where the original has 5, so the id tells which of the two was
  // stored.
  EXPECT_EQ(list.GetAt(0)->GetId(), 1005);
  EXPECT_EQ(original->GetRefCount(), 1);
}

TEST_F(RCPtrArrayTest, SharedListIsATaggableObjectWithNullSlots) {
  RCPtr<LRCPtrArray<Item, 1, 0>> shared(new LRCPtrArray<Item, 1, 0>(2));
  EXPECT_EQ(shared->GetCount(), 2u);
  EXPECT_FALSE(shared->GetAt(0));
  EXPECT_FALSE(shared->GetTag());
  // GetAt gives access to the slot itself, so assigning to it fills the null slot in place.
  shared->GetAt(1) = Make(4);
  RCPtr<LRCPtrArray<Item, 1, 0>> second = shared;
  EXPECT_EQ(shared->GetRefCount(), 2);
  second = nullptr;
  shared = nullptr;
  // Item 4 goes once the last pointer to the shared list is dropped.
  EXPECT_EQ(log.Ids(), std::vector<int>{4});
}

}  // namespace
}  // namespace PX
