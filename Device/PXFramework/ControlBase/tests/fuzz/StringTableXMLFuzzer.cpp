// String-table documents through the loader's locale passes: no crash, no
// leak. The document is both the framework and the application source, and
// its first byte picks the locale asked for, so every fallback pass runs.
// Every table loaded then fills a list box and a combo box with its
// "ITEM.n" entries, as a control's table does when it is created.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Application/Testing/TestTree.h"
#include "ControlBase/ControlFactory.h"
#include "Controls/ComboBox.h"
#include "Controls/FrameworkControlClasses.h"
#include "Controls/ListBox.h"
#include "LibLoaderApi.h"

namespace {

constexpr char kSkin[] = R"(<?xml version="1.0" encoding="utf-8"?>
<S><Application Name="Fuzz"><Skins><Skin Name="Default">
  <SubControl Class="Fuzz.Plain" Name="mainControl" XSizeAbs="320" YSizeAbs="200"><Skin Name="main">
    <SubControl Class="Framework.ListBox" Name="list" XSizeAbs="100" YSizeAbs="60"><Skin Name="list">
      <SubControl Class="Framework.ListBoxItem" Name="templateItem" XSizeAbs="80" YSizeAbs="14"/></Skin></SubControl>
    <SubControl Class="Framework.ComboBox" Name="combo" YPositionAbs="100" XSizeAbs="100" YSizeAbs="20"><Skin Name="combo">
      <SubControl Class="Framework.ListBox" Name="listBox" YPositionToControl="Parent" YPositionRel="1" XSizeAbs="100"
                  YSizeAbs="60" ClipToParent="False" IsVisible="False"><Skin Name="listBox">
        <SubControl Class="Framework.ListBoxItem" Name="templateItem" XSizeAbs="80" YSizeAbs="14"/></Skin></SubControl>
    </Skin></SubControl>
  </Skin></SubControl>
</Skin></Skins></Application></S>)";

// A window holding a list box and a combo box, made once.
struct Lists {
  Lists() : factory(new PX::LControlFactory(u"Fuzz")) {
    PX::RegisterFrameworkControlClasses(*factory);
    Win32Resources::Add(u"FUZZ_SKIN", u"PXXML", std::vector<std::uint8_t>(kSkin, kSkin + sizeof(kSkin) - 1));
    factory->LoadSkins(u"::FUZZ_SKIN");
    PX::StandInForUnknownClasses(*factory);
    window = new PX::TestWindow(factory);
    window->root->LoadContentControl(u"mainControl");
    PX::LControl* main = window->root->GetContentControl().Get();
    list = PX::RCPtr<PX::LListBox>(dynamic_cast<PX::LListBox*>(main->FindChild(u"list")));
    combo = PX::RCPtr<PX::LComboBox>(dynamic_cast<PX::LComboBox*>(main->FindChild(u"combo")));
  }
  PX::RCPtr<PX::LControlFactory> factory;
  PX::TestWindow* window;  // lives as long as the process
  PX::RCPtr<PX::LListBox> list;
  PX::RCPtr<PX::LComboBox> combo;
};

void FillLists(const PX::LControlFactory& loaded) {
  static Lists lists;
  if (lists.list == nullptr || lists.combo == nullptr || lists.combo->GetListBox() == nullptr) return;
  for (const auto& table : loaded.GetStringTableStore()) {
    const PX::RCPtr<PX::LStringTable> items(new PX::LStringTable(table.second));
    lists.list->LoadItemsFromStringTable(items);
    lists.list->SelectItems(lists.list->GetItemCount() - 1, -1, true);
    lists.list->EnsureVisible(lists.list->GetItemCount() / 2);
    lists.combo->GetListBox()->LoadItemsFromStringTable(items);
    lists.combo->SetItemCount(lists.combo->GetListBox()->GetItemCount());
    lists.combo->SetSelectedIndex(lists.combo->GetItemCount() - 1);
    lists.combo->ShowDropDown(true);
    lists.combo->ShowDropDown(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  static constexpr std::int32_t kLocales[] = {0x0407, 0x0404, 0x0804, 9, 0x0409, 0x0411, 0, -1};
  const std::int32_t lcid = kLocales[data[0] % std::size(kLocales)];
  Win32Resources::Add(u"FUZZ_STRINGS", u"PXXML", std::vector<std::uint8_t>(data, data + size));
  PX::RCPtr<PX::LControlFactory> factory(new PX::LControlFactory(u"App"));
  factory->LoadStringTables(u"::FUZZ_STRINGS", u"::FUZZ_STRINGS", lcid);
  PX::LStringTable::EntryList entries;
  if (PX::RCPtr<PX::LStringTable> table = factory->GetFrameworkStringTable()) {
    table->GetEntries(entries);
    table->GetEntriesWithPrefix(u"A", entries);
  }
  if (PX::RCPtr<PX::LStringTable> table = factory->GetApplicationStringTable()) table->GetEntries(entries);
  factory->GetStringTable(nullptr, u"mainControl");
  FillLists(*factory);
  return 0;
}
