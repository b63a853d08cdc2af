#include "DeviceDoubles.h"

#include <cstring>

NTSTATUS MemorySettingsStore::QueryValue(const std::u16string& name, ULONG* type, void* data, ULONG capacity,
                                         ULONG* length) {
  auto found = values.find(name);
  if (found == values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  *type = found->second.type;
  *length = static_cast<ULONG>(found->second.data.size());
  if (capacity < *length) return STATUS_BUFFER_OVERFLOW;
  if (*length != 0) std::memcpy(data, found->second.data.data(), *length);
  return STATUS_SUCCESS;
}

NTSTATUS MemorySettingsStore::SetDwordValue(const std::u16string& name, ULONG value) {
  std::vector<UCHAR> bytes(sizeof(value));
  std::memcpy(bytes.data(), &value, sizeof(value));
  values[name] = {4, bytes};
  return STATUS_SUCCESS;
}

LONGLONG MemorySettingsStore::Dword(const std::u16string& name) const {
  auto found = values.find(name);
  if (found == values.end() || found->second.type != 4 || found->second.data.size() != 4) return -1;
  ULONG value;
  std::memcpy(&value, found->second.data.data(), sizeof(value));
  return value;
}
