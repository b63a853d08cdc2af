/*
 * Looks up, stores and lists texts in a sorted map, so a listing comes out in key order and a
 * prefix listing reads one unbroken run of keys.
 */
#include "ControlBase/StringTable.h"

namespace PX {

bool LStringTable::GetString(const WString& key, WString& text) const {
  const auto found = m_entries.find(key);
  if (found == m_entries.end()) {
    return false;
  }
  text = found->second;
  return true;
}

PXRESULT LStringTable::SetString(const WString& key, const WString& text) {
  if (key.IsEmpty()) {
    return E_INVALIDARG;
  }
  // try_emplace leaves an existing entry alone, so inserted tells a new key from one to overwrite.
  const auto [entry, inserted] = m_entries.try_emplace(key, text);
  if (inserted) {
    return S_OK;
  }
  entry->second = text;
  return S_FALSE;
}

PXRESULT LStringTable::GetEntries(EntryList& out) const {
  out.SetCount(0);
  for (const auto& [key, text] : m_entries) {
    out.AddItem({key, text});
  }
  return S_OK;
}

PXRESULT LStringTable::GetEntriesWithPrefix(const WString& prefix, EntryList& out) const {
  out.SetCount(0);
  const std::int32_t length = prefix.GetLength();
  // Keys continuing the prefix sort from the prefix itself onwards, together.
  for (auto it = m_entries.lower_bound(prefix); it != m_entries.end(); ++it) {
    // The first mismatch ends the run: for the prefix AB, the keys AB and ABC are added and AC
    // stops the loop.
    if (it->first.GetLength() < length || it->first.Left(length) != prefix) {
      break;
    }
    out.AddItem({it->first, it->second});
  }
  return S_OK;
}

}  // namespace PX
