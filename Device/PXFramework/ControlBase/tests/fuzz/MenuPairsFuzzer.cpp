// Menu pairs: lines "key=text" built into a menu, in the given order and in
// key order (as from a string table). The tree stays within its depth and
// size bounds, clones alike, and is freed with its root (LeakSanitizer).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ControlBase/MenuDescriptor.h"

namespace {

void Check(const PX::LMenuDescriptor& menu, std::int32_t depth, std::int32_t& items) {
  if (depth > PX::LMenuDescriptor::kMaxMenuDepth + 1) std::abort();
  for (std::uint32_t i = 0; i < menu.GetItemCount(); ++i) {
    const PX::LMenuItemDescriptor& item = *menu.GetItems().GetAt(i);
    if (item.GetParent() != &menu) std::abort();
    if (++items > PX::LMenuDescriptor::kMaxMenuItems) std::abort();
    Check(item, depth + 1, items);
  }
}

void Build(const PX::LStringTable::EntryList& pairs) {
  PX::RCPtr<PX::LMenuDescriptor> menu = PX::LMenuDescriptor::BuildFromStringPairs(pairs);
  if (menu == nullptr) return;
  std::int32_t items = 0;
  Check(*menu, 0, items);
  PX::RCPtr<PX::LMenuDescriptor> clone = menu->Clone();
  std::int32_t cloned = 0;
  Check(*clone, 0, cloned);
  if (cloned != items) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  PX::LStringTable::EntryList pairs;
  PX::RCPtr<PX::LStringTable> table(new PX::LStringTable);
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    const std::size_t equals = line.find('=');
    const PX::WString key(PX::NString(line.substr(0, equals).c_str()));
    const PX::WString text(equals == std::string::npos ? PX::WString() : PX::WString(PX::NString(line.substr(equals + 1).c_str())));
    pairs.AddItem({key, text});
    table->SetString(key, text);
    start = end + 1;
  }
  Build(pairs);
  PX::LStringTable::EntryList sorted;
  table->GetEntries(sorted);
  Build(sorted);
  return 0;
}
