// A table of texts by key: the texts of one string table in the language the
// tables were loaded in, or a control descriptor's create parameters.
//
// The control factory hands out a new table, a copy of its store, on every
// request, so a holder may keep or change its table freely:
//
//   PX::ConstRCPtr<PX::LStringTable> texts = factory->GetFrameworkStringTable();
//   PX::WString caption;
//   if (texts && texts->GetString(u"STARTUP_ERROR_CAPTION", caption)) { ... }
//
// Keys are compared exactly (by UTF-16 code unit, case-sensitive); entries
// are kept and listed in key order.
//
// Threads: not synchronised; one thread uses a table at a time.
#pragma once

#include <cstdint>
#include <map>

#include "ObjectBase/RefCountedObject.h"
#include "Utilities/Storage/Array.h"
#include "Utilities/Storage/Pair.h"
#include "Utilities/Storage/StringT.h"

namespace PX {

class LStringTable : public virtual LRefCountedObject {
 public:
  using Entries = std::map<WString, WString>;
  using EntryList = Array<Pair<WString, WString>>;

  LStringTable() = default;
  explicit LStringTable(const Entries& entries) : m_entries(entries) {}

  // true and the text when the key exists; false and text untouched otherwise.
  bool GetString(const WString& key, WString& text) const;
  // E_INVALIDARG for an empty key; 0 for a new key, 1 for a key whose text
  // was replaced.
  PXRESULT SetString(const WString& key, const WString& text);
  // Empties out, then appends every entry in key order; 0.
  PXRESULT GetEntries(EntryList& out) const;
  // The same for the keys whose first characters are the prefix (any key
  // continuing it, not only at a separator); 0.
  PXRESULT GetEntriesWithPrefix(const WString& prefix, EntryList& out) const;

  const Entries& GetMap() const { return m_entries; }

 private:
  Entries m_entries;
};

}  // namespace PX

PX_DEFINE_TYPE_NAME(PX::LStringTable, "class PX::LStringTable");
