/*
 * Reads and writes the driver's settings in the simulated registry, addressing the key by its path
 * relative to the root. Install makes only the parent, so the key itself first appears with Put.
 */
#include "DeviceDoubles.h"

#include <cstring>
#include <string_view>

#include "RegistryHive.h"

namespace {

// The key's path below \Registry.
std::u16string_view BelowRoot() {
  return std::u16string_view(SettingsKey::kPath).substr(std::u16string_view(u"\\Registry\\").size());
}

}  // namespace

void SettingsKey::Install() {
  const std::u16string_view path = BelowRoot();
  // Cutting the path at its last backslash leaves the parent.
  Registry::KeyId parent;
  bool created = false;
  Registry::CreateKey(Registry::Root(), path.substr(0, path.rfind(u'\\')), true, &parent, &created);
}

void SettingsKey::Put(const std::u16string& name, ULONG type, const std::vector<UCHAR>& bytes) {
  Registry::KeyId key;
  bool created = false;
  if (Registry::CreateKey(Registry::Root(), BelowRoot(), false, &key, &created) == Registry::Status::Ok) {
    Registry::SetValue(key, name, type, bytes.data(), bytes.size());
  }
}

// The wide return type keeps a stored 0xFFFFFFFF apart from -1, which also answers a wrong type or
// size.
LONGLONG SettingsKey::Dword(const std::u16string& name) const {
  Registry::KeyId key;
  Registry::Value value;
  if (Registry::OpenKey(Registry::Root(), BelowRoot(), &key) != Registry::Status::Ok ||
      Registry::QueryValue(key, name, &value) != Registry::Status::Ok || value.type != 4 || value.data.size() != 4) {
    return -1;
  }
  ULONG dword;
  std::memcpy(&dword, value.data.data(), sizeof(dword));
  return dword;
}
