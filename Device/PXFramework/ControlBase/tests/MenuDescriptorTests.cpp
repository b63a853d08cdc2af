// Menu descriptors: items by code, the dotted string-table grammar, the
// reference cycle between menus and items, and clones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControlBase/MenuDescriptor.h"
#include "SkinTestSupport.h"

namespace PX {
namespace {

using testing::Narrow;

// Entries keep the order they are written in, with no sorting, and several cases below depend on
// that order reaching the builder unchanged.
LStringTable::EntryList Pairs(std::initializer_list<std::pair<const char16_t*, const char16_t*>> pairs) {
  LStringTable::EntryList list;
  for (const auto& [key, text] : pairs) list.AddItem({key, text});
  return list;
}

// The tree as text: "label[notification|hot key]" per item, submenus in
// braces, separators as "-".
std::string Describe(const LMenuDescriptor& menu) {
  // The output depends only on the items and their order, so two trees with equal text have the
  // same shape. Fields it doesn't print, such as HotKeyLabel and IsChecked, need checks of their
  // own.
  std::string text;
  for (std::uint32_t i = 0; i < menu.GetItemCount(); ++i) {
    const LMenuItemDescriptor& item = *menu.GetItems().GetAt(i);
    if (i > 0) text += " ";
    if (item.IsSeparator) {
      text += "-";
      continue;
    }
    text += Narrow(item.Label) + "[" + Narrow(item.NotificationName) + "|" + Narrow(item.HotKeyText) + "]";
    // An item is itself a menu, so the same function prints its children. Braces appear only when
    // there is at least one child, which lets a leaf be told from an opened submenu.
    if (item.GetItemCount() > 0) text += "{" + Describe(item) + "}";
  }
  return text;
}

// A key is an optional list name, a position and a target. "0.NID_A" is entry 0 of the top level
// and sends NID_A, "1.-" is a separator, and the final dot of "2.Recent." makes Recent the name of
// a list whose own entries begin with "Recent.". The text splits at the bar into label and hot
// key.
TEST(MenuDescriptors, BuildTheFourPairExample) {
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::BuildFromStringPairs(Pairs({
      {u"0.NID_A", u"Open|Ctrl+O"},
      {u"1.-", u""},
      {u"2.Recent.", u"Recent"},
      {u"Recent.0.NID_B", u"First"},
  }));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(Describe(*menu), "Open[NID_A|Ctrl+O] - Recent[|]{First[NID_B|]}");
  const LMenuItemDescriptor& recent = *menu->GetItems().GetAt(2);
  // Each item points to the menu directly above it: Recent to the root, and First to Recent rather
  // than to the root.
  EXPECT_EQ(recent.GetParent(), menu.Get());
  EXPECT_EQ(recent.GetItems().GetAt(0)->GetParent(), &recent);
  EXPECT_TRUE(menu->GetItems().GetAt(1)->IsEnabled);
  EXPECT_EQ(Narrow(recent.ToString()), "Recent");
}

// An entry counts only if its number equals the count of entries already taken in its list. In
// "ten in key order", 0 and 1 are taken, 10 is dropped because 2 is expected, and then 2 fits. In
// "loop", B's entry back to A is left out of the tree but still uses number 0, so B.1.NID_Y is
// kept.
TEST(MenuDescriptors, DropEntriesOutOfNumberOrderEmptySubmenusAndLoops) {
  const struct {
    const char* name;
    LStringTable::EntryList pairs;
    const char* tree;
  } cases[] = {
      {"gap", Pairs({{u"0.NID_A", u"A"}, {u"2.NID_C", u"C"}}), "A[NID_A|]"},
      {"disorder", Pairs({{u"1.NID_B", u"B"}, {u"0.NID_A", u"A"}}), "A[NID_A|]"},
      {"ten in key order", Pairs({{u"0.N0", u"0"}, {u"1.N1", u"1"}, {u"10.N10", u"10"}, {u"2.N2", u"2"}}),
       "0[N0|] 1[N1|] 2[N2|]"},
      {"empty submenu", Pairs({{u"0.NID_A", u"A"}, {u"1.Empty.", u"Empty"}}), "A[NID_A|]"},
      {"submenu of dropped entries", Pairs({{u"0.Sub.", u"S"}, {u"Sub.1.NID_X", u"X"}}), "<none>"},
      {"short and empty-first keys", Pairs({{u"NID_A", u"A"}, {u".0.NID_B", u"B"}, {u"0.NID_C", u"C|"}}),
       "C[NID_C|]"},
      {"first bar only", Pairs({{u"0.NID_A", u"A|Ctrl+|"}}), "A[NID_A|Ctrl+|]"},
      {"submenu hot key", Pairs({{u"0.S.", u"S|F2"}, {u"S.0.NID_A", u"A"}}), "S[|F2]{A[NID_A|]}"},
      {"loop", Pairs({{u"0.A.", u"A"}, {u"A.0.B.", u"B"}, {u"A.1.NID_X", u"X"}, {u"B.0.A.", u"back"},
                      {u"B.1.NID_Y", u"Y"}}),
       "A[|]{B[|]{Y[NID_Y|]} X[NID_X|]}"},
      {"self loop only", Pairs({{u"0.A.", u"A"}, {u"A.0.A.", u"again"}}), "<none>"},
      {"nothing", Pairs({}), "<none>"},
  };
  for (const auto& c : cases) {
    RCPtr<LMenuDescriptor> menu = LMenuDescriptor::BuildFromStringPairs(c.pairs);
    // A build that ends with no items gives a null menu rather than an empty one, so null needs
    // its own text here.
    EXPECT_EQ(menu == nullptr ? std::string("<none>") : Describe(*menu), c.tree) << c.name;
  }
}

TEST(MenuDescriptors, BoundTheDepthAndSizeOfATreeOfSharedSubmenus) {
  // Lists L0 .. L19, each of ten entries opening the next and a leaf: 10^20
  // items unbounded. The pairs come in the order given, so an eleventh entry counts.
  LStringTable::EntryList pairs;
  // The only top-level entry opens L0, so everything else hangs below one item.
  pairs.AddItem({u"0.L0.", u"top"});
  std::vector<std::u16string> keys;
  for (int level = 0; level < 20; ++level) {
    for (int i = 0; i < 10; ++i) {
      std::string key = "L";
      // Level 0 with i = 3 gives "L0.3.L1.": entry 3 of L0, opening L1. All ten entries of a level
      // open the same list, which is what multiplies the items.
      key += std::to_string(level) + "." + std::to_string(i) + ".L" + std::to_string(level + 1) + ".";
      pairs.AddItem({WString(key.c_str()), u"x"});
    }
    // The leaf takes number 10 because the ten entries before it used 0 to 9. It also keeps each
    // list from being empty when its submenus are cut off.
    const std::string leaf = "L" + std::to_string(level) + ".10.NID_LEAF";
    pairs.AddItem({WString(leaf.c_str()), u"leaf"});
  }
  // L19 opens L20, so that list needs an entry of its own or it would be an empty submenu.
  pairs.AddItem({u"L20.0.NID_LEAF", u"leaf"});
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::BuildFromStringPairs(pairs);
  ASSERT_NE(menu, nullptr);
  std::int32_t items = 0;
  std::int32_t depth = 0;
  // The walk uses its own stack instead of recursion. The number beside each menu is its distance
  // from the root, which is 0.
  std::vector<std::pair<const LMenuDescriptor*, std::int32_t>> stack{{menu.Get(), 0}};
  while (!stack.empty()) {
    auto [at, level] = stack.back();
    stack.pop_back();
    depth = std::max(depth, level);
    for (std::uint32_t i = 0; i < at->GetItemCount(); ++i) {
      ++items;
      stack.push_back({at->GetItems().GetAt(i).Get(), level + 1});
    }
  }
  // The root isn't counted, only the items below it.
  EXPECT_LE(items, LMenuDescriptor::kMaxMenuItems);
  // Leaf items are pushed as menus too and so stand one level below the menu that holds them,
  // hence the extra 1.
  EXPECT_LE(depth, LMenuDescriptor::kMaxMenuDepth + 1);
}

TEST(MenuDescriptors, InsertItemsByCodeAndReportTheirState) {
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  // A successful insertion returns the index of the new item, and a failed one a negative code, so
  // one return value serves for both.
  EXPECT_EQ(menu->AddItem(0, u"Cut", u"NID_EDIT_CUT_REQ", true, false), 0);
  EXPECT_EQ(menu->AddItem(1, u"Paste", u"NID_EDIT_PASTE_REQ", false, true), 1);
  // The separator goes in before Paste and moves it from index 1 to 2, where it is read below.
  EXPECT_EQ(menu->InsertSeparator(1), 1);
  EXPECT_LT(menu->AddItem(9, u"Past the end", u"NID_X", true, false), 0);
  EXPECT_EQ(menu->InsertItem(0, nullptr), E_INVALIDARG);
  // Cut, the separator and Paste: the two refused insertions added nothing.
  ASSERT_EQ(menu->GetItemCount(), 3u);

  LMenuDescriptor::ItemInfo info;
  EXPECT_EQ(menu->GetItemInfo(2, info), S_OK);
  EXPECT_FALSE(info.IsEnabled);
  EXPECT_TRUE(info.IsChecked);
  EXPECT_EQ(Narrow(info.Label), "Paste");
  EXPECT_EQ(menu->GetItemInfo(1, info), S_OK);
  EXPECT_TRUE(info.IsEnabled);
  EXPECT_EQ(Narrow(info.Label), "");
  EXPECT_TRUE(menu->GetItems().GetAt(1)->IsSeparator);
  // Fill the structure with values no reset would leave, so the checks after the failing call show
  // that it cleared them.
  info.IsEnabled = info.IsChecked = true;
  info.Label = u"stale";
  // With three items, index 3 is the first invalid one.
  EXPECT_EQ(menu->GetItemInfo(3, info), E_INVALIDARG);
  EXPECT_FALSE(info.IsEnabled);
  EXPECT_FALSE(info.IsChecked);
  EXPECT_EQ(Narrow(info.Label), "");
}

// A tag that counts the items freed (an item releases its tag when it goes).
class LFreeCounter : public LRefCountedObject {
 public:
  // The counter belongs to the caller and must outlive every tag, since the destructor writes
  // through this pointer.
  explicit LFreeCounter(int* freed) : m_freed(freed) {}
  ~LFreeCounter() override { ++*m_freed; }

 private:
  int* m_freed;
};

void TagAll(LMenuDescriptor& menu, int* freed, int& tagged) {
  for (std::uint32_t i = 0; i < menu.GetItemCount(); ++i) {
    // The item gets the only reference to its tag, so the tag's destructor runs when the item lets
    // go of it. Each item needs a new tag, or the count would not be one per item.
    menu.GetItems().GetAt(i)->SetTag(RCPtr<LRefCountedObject>(new LFreeCounter(freed)));
    ++tagged;
    TagAll(*menu.GetItems().GetAt(i), freed, tagged);
  }
}

TEST(MenuDescriptors, FreeTheWholeTreeWithTheLastOutsideReferenceToTheRoot) {
  int freed = 0;
  int tagged = 0;
  // Declared outside the block so that it outlives the menu reference inside.
  RCPtr<LMenuItemDescriptor> kept;
  {
    RCPtr<LMenuDescriptor> menu = LMenuDescriptor::BuildFromStringPairs(Pairs({
        {u"0.NID_A", u"A"}, {u"1.S.", u"S"}, {u"2.NID_C", u"C"}, {u"S.0.T.", u"T"}, {u"S.1.NID_D", u"D"},
        {u"T.0.NID_E", u"E"},
    }));
    ASSERT_NE(menu, nullptr);
    TagAll(*menu, &freed, tagged);
    EXPECT_EQ(tagged, 6);
    // Only the root's direct items A, S and C count here. T, D and E refer back to their own
    // parents, S and T.
    EXPECT_EQ(menu->GetCircularRefCount(), 3);
    kept = menu->GetItems().GetAt(0);
  }
  // The item kept from outside survives, detached; everything else is freed.
  EXPECT_EQ(freed, 5);
  EXPECT_EQ(kept->GetParent(), nullptr);
  kept = nullptr;
  EXPECT_EQ(freed, 6);
}

// A clone copies the whole subtree, and the copies point to parents within the clone. Its top has
// no parent, even when it was an item inside a menu.
TEST(MenuDescriptors, CloneATreeWithoutSharingItems) {
  RCPtr<LMenuDescriptor> source = LMenuDescriptor::BuildFromStringPairs(Pairs({
      {u"0.NID_A", u"A|F1"}, {u"1.S.", u"S"}, {u"S.0.NID_B", u"B"},
  }));
  ASSERT_NE(source, nullptr);
  // HotKeyLabel is a separate field from the HotKeyText read from the string, and Describe doesn't
  // show it, so it is set and compared by itself.
  source->GetItems().GetAt(0)->HotKeyLabel = u"F1";
  source->GetItems().GetAt(0)->IsChecked = true;
  RCPtr<LMenuDescriptor> clone = source->Clone();
  EXPECT_EQ(Describe(*clone), Describe(*source));
  EXPECT_EQ(clone->GetParent(), nullptr);
  const LMenuItemDescriptor& a = *clone->GetItems().GetAt(0);
  EXPECT_EQ(Narrow(a.HotKeyLabel), "F1");
  EXPECT_TRUE(a.IsChecked);
  EXPECT_EQ(a.GetParent(), clone.Get());
  const LMenuItemDescriptor& s = *clone->GetItems().GetAt(1);
  EXPECT_NE(&s, source->GetItems().GetAt(1).Get());
  EXPECT_EQ(s.GetItems().GetAt(0)->GetParent(), &s);
  // The change is made two levels down, where a copy of only the first level would still share the
  // item with the source.
  clone->GetItems().GetAt(1)->GetItems().GetAt(0)->Label = u"changed";
  EXPECT_EQ(Describe(*source), "A[NID_A|F1] S[|]{B[NID_B|]}");
  RCPtr<LMenuItemDescriptor> item = source->GetItems().GetAt(1)->Clone();
  EXPECT_EQ(item->GetParent(), nullptr);
  EXPECT_EQ(item->GetItemCount(), 1u);
}

TEST(MenuDescriptors, RebuildALevelIntoAnExistingMenuDetachingItsOldItems) {
  RCPtr<LMenuDescriptor> menu = LMenuDescriptor::Create();
  menu->AddItem(0, u"old", u"NID_OLD", true, false);
  RCPtr<LMenuItemDescriptor> old = menu->GetItems().GetAt(0);
  // The keys at this stage hold just the target, without list name or number; the order in the
  // list gives the position.
  const LMenuDescriptor::EntryList level = {{u"NID_NEW", u"new"}, {u"-", u""}};
  // The menu passed in is reused: its former items are removed before the new ones go in, so "old"
  // no longer appears.
  EXPECT_EQ(LMenuDescriptor::BuildLevel(level, {}, menu), S_OK);
  EXPECT_EQ(Describe(*menu), "new[NID_NEW|] -");
  // The reference held by the test keeps the old item alive, so its parent pointer can still be
  // read and must have been cleared.
  EXPECT_EQ(old->GetParent(), nullptr);
  EXPECT_EQ(menu->GetCircularRefCount(), 2);
  // A null pointer is also accepted, and then the call creates the menu.
  RCPtr<LMenuDescriptor> fresh;
  EXPECT_EQ(LMenuDescriptor::BuildLevel(level, {}, fresh), S_OK);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetItemCount(), 2u);
}

}  // namespace
}  // namespace PX
