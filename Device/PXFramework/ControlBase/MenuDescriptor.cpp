/*
 * Keeps a menu tree consistent while items are inserted, detached and cloned, and builds such a
 * tree from key/text pairs. InsertItem links an item to its parent and DetachItems undoes it, so
 * the counted back references stay matched. BuildFromStringPairs first sorts the pairs into one
 * top-level list and named submenu lists; BuildLevel then turns a list into items and calls itself
 * for each submenu it opens. One BuildState travels through that recursion, so the item limit
 * covers the whole tree and loops are found across levels.
 */
#include "ControlBase/MenuDescriptor.h"

#include <algorithm>

namespace PX {

struct LMenuDescriptor::BuildState {
  std::vector<WString> open;  // the submenu lists being built, outermost first
  // Counts separators and submenu items too, including a submenu that is dropped later for being
  // empty.
  std::int32_t items = 0;
};

RCPtr<LMenuDescriptor> LMenuDescriptor::Create() { return RCPtr<LMenuDescriptor>(new LMenuDescriptor); }

LMenuDescriptor::~LMenuDescriptor() = default;

PXRESULT LMenuDescriptor::InsertItem(std::uint32_t index, const RCPtr<LMenuItemDescriptor>& item) {
  if (item == nullptr) return E_INVALIDARG;
  const PXRESULT result = m_items.InsertItem(index, item);
  // The array answers with the index, so any result from 0 up means stored. A refused item keeps
  // the parent it had.
  if (result >= 0) item->SetParent(this);
  return result;
}

PXRESULT LMenuDescriptor::AddItem(std::uint32_t index, const WString& label, const WString& notificationName,
                                  bool enabled, bool checked) {
  return InsertItem(index, RCPtr<LMenuItemDescriptor>(new LMenuItemDescriptor(label, notificationName, enabled,
                                                                               checked, false)));
}

PXRESULT LMenuDescriptor::InsertSeparator(std::uint32_t index) {
  return InsertItem(index, RCPtr<LMenuItemDescriptor>(new LMenuItemDescriptor(WString(), WString(), true, false,
                                                                               true)));
}

PXRESULT LMenuDescriptor::GetItemInfo(std::uint32_t index, ItemInfo& info) const {
  info = ItemInfo();
  if (index >= m_items.GetCount()) return E_INVALIDARG;
  const LMenuItemDescriptor& item = *m_items.GetAt(index);
  info.IsEnabled = item.IsEnabled;
  info.IsChecked = item.IsChecked;
  info.Label = item.Label;
  return S_OK;
}

PXRESULT LMenuDescriptor::SetParent(LMenuDescriptor* menu) {
  if (menu == m_parent.Get()) return S_OK;
  // The new parent is counted before anything is let go, and the local reference keeps the old
  // parent alive until its own count has been lowered.
  if (menu != nullptr) menu->AddCircularReferences(1);
  RCPtr<LMenuDescriptor> old = m_parent;
  m_parent = menu;
  if (old != nullptr) old->AddCircularReferences(-1);
  return S_OK;  // old's reference goes here, after its count was corrected
}

PXRESULT LMenuDescriptor::DetachItems() {
  // The items hold this menu: keep it alive while they let go.
  RCPtr<LMenuDescriptor> self(this);
  // Each item is moved into a local reference first, so it still exists while its parent is
  // cleared, even if the array was its only owner.
  while (m_items.GetCount() > 0) {
    RCPtr<LMenuItemDescriptor> item;
    m_items.RemoveLastItem(item);
    if (item != nullptr) item->SetParent(nullptr);
  }
  SetParent(nullptr);
  return S_OK;
}

PXRESULT LMenuDescriptor::ReleaseCircularReferences() {
  // The items' references back to this menu have to go before the base does its part, as they are
  // what closes the cycle.
  DetachItems();
  return LRefCountedObject::ReleaseCircularReferences();
}

void LMenuDescriptor::CloneItemsInto(LMenuDescriptor& target) const {
  for (std::uint32_t i = 0; i < m_items.GetCount(); ++i) {
    const RCPtr<LMenuItemDescriptor>& item = m_items.GetAt(i);
    // The item's own Clone copies its submenu in turn, so the copy reaches every depth; InsertItem
    // makes target the parent of the copy.
    if (item != nullptr) target.InsertItem(target.GetItemCount(), item->Clone());
  }
}

RCPtr<LMenuDescriptor> LMenuDescriptor::Clone() const {
  RCPtr<LMenuDescriptor> clone = Create();
  CloneItemsInto(*clone);
  return clone;
}

RCPtr<LMenuItemDescriptor> LMenuItemDescriptor::Clone() const {
  RCPtr<LMenuItemDescriptor> clone(new LMenuItemDescriptor(Label, NotificationName, IsEnabled, IsChecked, IsSeparator));
  clone->HotKeyLabel = HotKeyLabel;
  clone->HotKeyText = HotKeyText;
  CloneItemsInto(*clone);
  return clone;
}

namespace {

// The parts of a key between its dots ("2.Recent." gives "2", "Recent", "").
std::vector<WString> SplitKey(const WString& key) {
  std::vector<WString> parts;
  const char16_t* text = key.GetData();
  const std::int32_t length = key.GetLength();
  std::int32_t start = 0;
  // The loop runs one step past the last character so that the end of the key closes the final
  // part. An empty key gives a single empty part.
  for (std::int32_t i = 0; i <= length; ++i) {
    if (i == length || text[i] == u'.') {
      parts.push_back(key.Mid(start, static_cast<std::uint32_t>(i - start)));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

RCPtr<LMenuDescriptor> LMenuDescriptor::BuildFromStringPairs(const LStringTable::EntryList& pairs) {
  EntryList topLevel;
  SubmenuLists submenus;
  for (std::uint32_t i = 0; i < pairs.GetCount(); ++i) {
    const WString& key = pairs.GetAt(i).first;
    const std::vector<WString> parts = SplitKey(key);
    // A key without a dot or with nothing before its first dot is skipped; the character test
    // below relies on that first part not being empty.
    if (parts.size() < 2 || parts[0].IsEmpty()) continue;
    EntryList* list;
    std::int32_t number;
    WString name;
    const char16_t first = parts[0].GetData()[0];
    if (first >= u'0' && first <= u'9') {
      list = &topLevel;
      number = parts[0].ToInt();
      name = parts[1];
    } else {
      // This creates the list even if the entry is then refused; BuildLevel treats an empty list
      // like a missing one.
      list = &submenus[parts[0]];
      number = parts[1].ToInt();
      if (parts.size() > 2) name = parts[2];
    }
    // Splitting removed the trailing dot that marks a submenu, so it is put back: "2.Recent."
    // becomes number 2 with name "Recent.".
    if (key.GetData()[key.GetLength() - 1] == u'.') name.Append(u'.');
    // The number must equal the entries already taken. With 0 and 1 stored, a 10 or a second 1 is
    // dropped, and a 2 that comes later still fits.
    if (number >= 0 && static_cast<std::size_t>(number) == list->size()) {
      list->push_back({name, pairs.GetAt(i).second});
    }
  }
  RCPtr<LMenuDescriptor> menu;
  BuildState state;
  BuildLevel(topLevel, submenus, menu, state);
  if (menu == nullptr || menu->GetItemCount() == 0) return nullptr;
  return menu;
}

PXRESULT LMenuDescriptor::BuildLevel(const EntryList& list, const SubmenuLists& submenus,
                                     RCPtr<LMenuDescriptor>& menu) {
  BuildState state;
  return BuildLevel(list, submenus, menu, state);
}

PXRESULT LMenuDescriptor::BuildLevel(const EntryList& list, const SubmenuLists& submenus, RCPtr<LMenuDescriptor>& menu,
                                     BuildState& state) {
  if (menu != nullptr) {
    // This also clears the menu's own parent; for a submenu that has no effect, since its item is
    // inserted only after its level is built.
    menu->DetachItems();
  } else {
    menu = Create();
  }
  for (const auto& [name, text] : list) {
    if (state.items >= kMaxMenuItems) break;
    // "Open|Ctrl+O" has its bar at 4, giving the label "Open" and the hot-key text "Ctrl+O".
    // Without a bar the whole text is the label.
    const std::int32_t bar = text.Find(WString(u"|"));
    const WString label = bar < 0 ? text : text.Left(bar);
    const WString hotKeyText = bar < 0 ? WString() : text.Mid(bar + 1);
    const std::int32_t nameLength = name.GetLength();
    if (nameLength > 0 && name.GetData()[nameLength - 1] == u'.') {
      const WString listName = name.Left(nameLength - 1);
      const auto sub = submenus.find(listName);
      // Only lists open above this level count as a loop; the name is popped afterwards, so two
      // sibling items may open the same list.
      const bool loops = std::find(state.open.begin(), state.open.end(), listName) != state.open.end();
      if (sub == submenus.end() || sub->second.empty() || loops ||
          static_cast<std::int32_t>(state.open.size()) >= kMaxMenuDepth) {
        continue;
      }
      RCPtr<LMenuItemDescriptor> item(new LMenuItemDescriptor(label, WString(), true, false, false));
      if (!hotKeyText.IsEmpty()) item->HotKeyText = hotKeyText;
      ++state.items;
      state.open.push_back(listName);
      // The item itself is passed as the menu to fill, so the call adds the entries to it instead
      // of creating a separate menu.
      RCPtr<LMenuDescriptor> level(item.Get());
      BuildLevel(sub->second, submenus, level, state);
      state.open.pop_back();
      // A submenu all of whose entries were dropped is dropped too.
      if (item->GetItemCount() > 0) menu->InsertItem(menu->GetItemCount(), item);
      continue;
    }
    ++state.items;
    if (name == u"-") {
      menu->InsertSeparator(menu->GetItemCount());
      continue;
    }
    RCPtr<LMenuItemDescriptor> item(new LMenuItemDescriptor(label, name, true, false, false));
    item->HotKeyText = hotKeyText;
    menu->InsertItem(menu->GetItemCount(), item);
  }
  return S_OK;
}

}  // namespace PX
