// Menus as data: a tree of items that popup menus display, independent of
// any control. An item is itself a menu; an item with items is a submenu.
//
// Code builds menus item by item; string tables describe them as dotted
// key/text pairs (BuildFromStringPairs):
//
//   key               text              gives
//   0.NID_OPEN        Open|Ctrl+O       item "Open", notification NID_OPEN, hot-key text "Ctrl+O"
//   1.-                                 a separator
//   2.Recent.         Recent            submenu "Recent" with the entries of list "Recent"
//   Recent.0.NID_A    First             its item "First", notification NID_A
//
// A key starting with a digit is a top-level entry: number, then name. Any
// other key names the submenu list it belongs to, then its number and name.
// A name followed by a trailing "." opens the submenu list of that name;
// "-" is a separator. Within each list the numbers must run 0, 1, 2 ... in
// the order the pairs come; an entry out of that order is dropped. Pairs
// come in key order from string tables, where "10" sorts between "1" and
// "2": a level holds at most the ten entries 0 to 9. A submenu without
// entries is dropped, and so is one that would open a list already open
// above it (a loop); a tree stops at kMaxMenuDepth levels and kMaxMenuItems
// items.
//
// Ownership: a menu owns its items; each item refers back to its menu
// (Parent), counted as a circular reference of the menu, so releasing the
// last outside reference to a root menu frees the whole tree.
//
// Threads: user-interface thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ControlBase/StringTable.h"
#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/RCPtrArray.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LMenuItemDescriptor;

class LMenuDescriptor : public virtual LTaggableObject {
 public:
  using ItemList = RCPtrArray<LMenuItemDescriptor, 1, 0>;
  // One level's entries: (name, text) in order.
  using EntryList = std::vector<Pair<WString, WString>>;
  using SubmenuLists = std::map<WString, EntryList>;

  // The state of one item as a popup menu reads and updates it.
  struct ItemInfo {
    bool IsEnabled = false;
    bool IsChecked = false;
    WString Label;
  };

  static constexpr std::int32_t kMaxMenuDepth = 16;
  static constexpr std::int32_t kMaxMenuItems = 4096;

  static RCPtr<LMenuDescriptor> Create();
  ~LMenuDescriptor() override;

  // Inserts at index and makes this menu the item's parent. The array's
  // result (the index, or negative for an index past the end); E_INVALIDARG
  // for a null item.
  PXRESULT InsertItem(std::uint32_t index, const RCPtr<LMenuItemDescriptor>& item);
  // A new enabled or disabled, checked or unchecked item; InsertItem's result.
  PXRESULT AddItem(std::uint32_t index, const WString& label, const WString& notificationName, bool enabled,
                   bool checked);
  PXRESULT InsertSeparator(std::uint32_t index);
  // The item's enabled, checked and label; E_INVALIDARG (record cleared)
  // for an index at or past the count.
  PXRESULT GetItemInfo(std::uint32_t index, ItemInfo& info) const;
  // Replaces the parent, moving the circular count from the old to the new.
  PXRESULT SetParent(LMenuDescriptor* menu);
  // Removes every item (last first), clearing their parents, then this
  // menu's own parent; 0.
  PXRESULT DetachItems();
  // A new root menu holding clones of every item.
  RCPtr<LMenuDescriptor> Clone() const;

  PXRESULT ReleaseCircularReferences() override;

  // The menu of the pairs (see above), or null when it has no items.
  static RCPtr<LMenuDescriptor> BuildFromStringPairs(const LStringTable::EntryList& pairs);
  // Fills menu (emptied first; a new one when null) with one level; 0.
  static PXRESULT BuildLevel(const EntryList& list, const SubmenuLists& submenus, RCPtr<LMenuDescriptor>& menu);

  const ItemList& GetItems() const { return m_items; }
  std::uint32_t GetItemCount() const { return m_items.GetCount(); }
  LMenuDescriptor* GetParent() const { return m_parent.Get(); }

 protected:
  LMenuDescriptor() = default;
  // Appends clones of this menu's items to target.
  void CloneItemsInto(LMenuDescriptor& target) const;

 private:
  struct BuildState;
  static PXRESULT BuildLevel(const EntryList& list, const SubmenuLists& submenus, RCPtr<LMenuDescriptor>& menu,
                             BuildState& state);

  ItemList m_items;
  RCPtr<LMenuDescriptor> m_parent;
};

class LMenuItemDescriptor : public LMenuDescriptor {
 public:
  LMenuItemDescriptor(const WString& label, const WString& notificationName, bool enabled, bool checked,
                      bool separator)
      : Label(label), NotificationName(notificationName), IsEnabled(enabled), IsChecked(checked),
        IsSeparator(separator) {}

  // A new item with the same texts and flags and clones of its own items,
  // without a parent.
  RCPtr<LMenuItemDescriptor> Clone() const;
  // The label.
  WString ToString() const override { return Label; }

  WString Label;
  // Filled by the popup menu for display.
  WString HotKeyLabel;
  // The item's key as text (after the "|" of a string-table entry).
  WString HotKeyText;
  // Sent when the item is chosen; empty for a submenu.
  WString NotificationName;
  bool IsEnabled = true;
  bool IsChecked = false;
  bool IsSeparator = false;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LMenuDescriptor, "class PX::LMenuDescriptor");
PX_DEFINE_TYPE_NAME(PX::LMenuItemDescriptor, "class PX::LMenuItemDescriptor");
