// The control panel's resources, embedded by the build: the skin and
// string-table documents (type "PXXML"), the artwork ("GDIPLUS"), the two
// drag cursors (#102, #103 of the cursor group type #12) and the icon (#128
// of the icon group type #14). They are added to the program's resources
// while the program starts; Register adds them again (after a test emptied
// the table).
//
//   for (const PanelResources::Entry& e : PanelResources::All()) { ... }
#pragma once

#include <cstddef>
#include <span>

namespace PanelResources {

struct Entry {
  const char16_t* name;
  const char16_t* type;
  const unsigned char* bytes;
  std::size_t size;
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

inline std::span<const Entry> All() { return {kEntries, kEntryCount}; }

// Adds every entry to the program's resources (Win32Resources::Add).
void Register();

}  // namespace PanelResources
