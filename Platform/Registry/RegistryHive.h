// The machine's registry: one in-memory tree of keys with typed values,
// shared by the kernel stand-in (Zw*, Rtl*) and the user-mode stand-in (Reg*).
//
// Paths are UTF-16, their components separated by '\'; a leading '\' is
// allowed. Names compare without regard to the case of ASCII letters and
// keep the case they were created with. A key is named by a KeyId that
// stays valid until the key is deleted; a deleted key's id is refused by
// every call (Status::KeyDeleted).
//
// Every function may be called from any thread; one lock guards the tree.
// Callers own the translation to their API's status codes and layouts.
//
// A fresh hive holds \Registry\Machine (with the keys
// System\CurrentControlSet\Control, System\CurrentControlSet\Services,
// Software and Hardware\DeviceMap) and \Registry\User\.Default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "WinTypes.h"

namespace Registry {

using KeyId = std::uint64_t;

enum class Status {
  Ok,
  NotFound,        // a key or value that does not exist
  ParentMissing,   // a key whose parent does not exist, created without its parents
  KeyDeleted,      // a KeyId of a key deleted since
  HasSubkeys,      // deleting a key that still has subkeys
  BadName,         // an empty path component or a name that is too long
  NoMoreEntries,   // an enumeration index past the end
};

struct Value {
  std::u16string name;  // as stored
  ULONG type = 0;
  std::vector<UCHAR> data;
};

struct KeyInfo {
  std::u16string name;  // the last path component, as stored
  LONGLONG lastWriteTime = 0;  // 100 ns, system time
  ULONG subkeys = 0;
  ULONG values = 0;
  ULONG maxSubkeyNameBytes = 0;
  ULONG maxValueNameBytes = 0;
  ULONG maxValueDataBytes = 0;
};

// Longest key name component and value name, in UTF-16 units.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;

// The root, "\Registry".
KeyId Root();

// Opens `path` below `base`.
Status OpenKey(KeyId base, std::u16string_view path, KeyId* key);
// Opens or creates `path` below `base`. Without `createParents`, only the last
// component may be missing (the kernel's rule); with it, every missing
// component is created (the user-mode rule). `created` says whether the last
// key is new.
Status CreateKey(KeyId base, std::u16string_view path, bool createParents, KeyId* key, bool* created);
// Deletes a key that has no subkeys.
Status DeleteKey(KeyId key);

Status SetValue(KeyId key, std::u16string_view name, ULONG type, const void* data, size_t size);
Status QueryValue(KeyId key, std::u16string_view name, Value* value);
Status DeleteValue(KeyId key, std::u16string_view name);
// In creation order; subkeys in the order of their case-folded names.
Status EnumerateValue(KeyId key, ULONG index, Value* value);
Status EnumerateSubkey(KeyId key, ULONG index, KeyInfo* info);
Status QueryKey(KeyId key, KeyInfo* info);

// Empties the hive back to its fresh contents. Every KeyId becomes invalid.
void Reset();

// The hive as a file: the whole tree, saved and loaded, so that a separate
// process sees what the installer wrote. Save and SaveKey write a new file of
// their own beside `file` ("<file>.XXXXXX"), flush it to the disk and rename
// it over `file` once it is whole, so a failure or a crash leaves the old
// file, two saves at once each leave a whole one, and nothing planted beside
// the file takes the bytes. Load replaces the hive; it fails, leaving the
// hive as it was, on a file that is not a well-formed hive.
bool Save(const std::string& file);
bool Load(const std::string& file);

// One key and all below it as a file, in the format of Save, written as Save
// writes. LoadKey replaces the values and subkeys of `key` with the file's
// (the subkeys get new ids); it fails, leaving the key as it was, on a file
// that is not well formed.
bool SaveKey(KeyId key, const std::string& file);
bool LoadKey(KeyId key, const std::string& file);

// Case-insensitive comparison of names (ASCII letters fold).
bool NamesEqual(std::u16string_view a, std::u16string_view b);

}  // namespace Registry
