// String-table documents through the loader's locale passes: no crash, no
// leak. The document is both the framework and the application source, and
// its first byte picks the locale asked for, so every fallback pass runs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ControlBase/ControlFactory.h"
#include "LibLoaderApi.h"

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
  return 0;
}
