#include "Registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "Irql.h"
#include "KernelInternal.h"
#include "Pool.h"
#include "RegistryHive.h"
#include "RtlString.h"

namespace {

// Open key handles; `handleLock` guards the table.
struct OpenKeyEntry {
  Registry::KeyId key;
  ACCESS_MASK access;
};
std::mutex handleLock;
std::map<HANDLE, OpenKeyEntry> handles;
ULONG_PTR nextHandle = 4;

// Pool tag of strings RtlQueryRegistryValues allocates for DIRECT entries.
constexpr ULONG kQueryStringTag = WinKernel::PoolTag("RqSt");

HANDLE NewHandle(Registry::KeyId key, ACCESS_MASK access) {
  std::lock_guard lock(handleLock);
  // Kernel handles have the top bit set, as on the platform.
  auto handle = reinterpret_cast<HANDLE>(ULONG_PTR{0xFFFFFFFF80000000ULL} | nextHandle);
  nextHandle += 4;
  handles[handle] = {key, access};
  return handle;
}

bool Lookup(HANDLE handle, OpenKeyEntry* out) {
  std::lock_guard lock(handleLock);
  const auto it = handles.find(handle);
  if (it == handles.end()) return false;
  *out = it->second;
  return true;
}

NTSTATUS ToNtStatus(Registry::Status status) {
  switch (status) {
    case Registry::Status::Ok: return STATUS_SUCCESS;
    case Registry::Status::NotFound:
    case Registry::Status::ParentMissing: return STATUS_OBJECT_NAME_NOT_FOUND;
    case Registry::Status::KeyDeleted: return STATUS_KEY_DELETED;
    case Registry::Status::HasSubkeys: return STATUS_CANNOT_DELETE;
    case Registry::Status::BadName: return STATUS_OBJECT_NAME_INVALID;
    case Registry::Status::NoMoreEntries: return STATUS_NO_MORE_ENTRIES;
  }
  return STATUS_UNSUCCESSFUL;
}

bool View(PCUNICODE_STRING s, std::u16string_view* out) {
  if (s == nullptr) {
    *out = {};
    return true;
  }
  if ((s->Length & 1) != 0 || (s->Length > 0 && s->Buffer == nullptr)) return false;
  *out = std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
  return true;
}

std::u16string_view View(PCWSTR s) { return s == nullptr ? std::u16string_view() : std::u16string_view(s); }

// An absolute path starts with \Registry; returns the rest, relative to the root.
bool StripRegistryPrefix(std::u16string_view path, std::u16string_view* rest) {
  constexpr std::u16string_view kPrefix = u"\\Registry";
  if (path.size() < kPrefix.size() || !Registry::NamesEqual(path.substr(0, kPrefix.size()), kPrefix)) return false;
  path.remove_prefix(kPrefix.size());
  if (!path.empty() && path.front() != u'\\') return false;
  *rest = path;
  return true;
}

// The key an OBJECT_ATTRIBUTES names starts from, and the path below it.
NTSTATUS Resolve(POBJECT_ATTRIBUTES attributes, Registry::KeyId* base, std::u16string_view* path) {
  if (attributes == nullptr || !View(attributes->ObjectName, path)) return STATUS_INVALID_PARAMETER;
  if (attributes->RootDirectory != nullptr) {
    OpenKeyEntry root;
    if (!Lookup(attributes->RootDirectory, &root)) return STATUS_INVALID_HANDLE;
    *base = root.key;
    return (!path->empty() && path->front() == u'\\') ? STATUS_OBJECT_NAME_INVALID : STATUS_SUCCESS;
  }
  *base = Registry::Root();
  return StripRegistryPrefix(*path, path) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

bool RequirePassive(const char* caller) { return WinKernel::RequireIrql(PASSIVE_LEVEL, caller); }

NTSTATUS Access(HANDLE handle, ACCESS_MASK needed, Registry::KeyId* key) {
  OpenKeyEntry h;
  if (!Lookup(handle, &h)) return STATUS_INVALID_HANDLE;
  if ((h.access & needed) != needed) return STATUS_ACCESS_DENIED;
  *key = h.key;
  return STATUS_SUCCESS;
}

ULONG AlignUp(ULONG value, ULONG alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Writes the fixed part when it fits, the rest only when all of it fits.
NTSTATUS FillValueInformation(const Registry::Value& value, KEY_VALUE_INFORMATION_CLASS cls, PVOID out, ULONG length,
                              PULONG resultLength) {
  const auto nameBytes = static_cast<ULONG>(value.name.size() * sizeof(WCHAR));
  const auto dataBytes = static_cast<ULONG>(value.data.size());
  ULONG fixed;
  ULONG required;
  ULONG dataOffset = 0;
  switch (cls) {
    case KeyValueBasicInformation:
      fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      required = fixed + nameBytes;
      break;
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64:
      fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      dataOffset = AlignUp(fixed + nameBytes, cls == KeyValueFullInformation ? 4 : 8);
      required = dataOffset + dataBytes;
      break;
    case KeyValuePartialInformation:
      fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      required = fixed + dataBytes;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  if (resultLength != nullptr) *resultLength = required;
  if (length < fixed || out == nullptr) return STATUS_BUFFER_TOO_SMALL;
  auto* bytes = static_cast<UCHAR*>(out);
  const bool whole = length >= required;
  switch (cls) {
    case KeyValueBasicInformation: {
      KEY_VALUE_BASIC_INFORMATION head{0, value.type, nameBytes, {}};
      std::memcpy(bytes, &head, fixed);
      if (whole) std::memcpy(bytes + fixed, value.name.data(), nameBytes);
      break;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
      KEY_VALUE_FULL_INFORMATION head{0, value.type, dataOffset, dataBytes, nameBytes, {}};
      std::memcpy(bytes, &head, fixed);
      if (whole) {
        std::memcpy(bytes + fixed, value.name.data(), nameBytes);
        if (dataBytes != 0) std::memcpy(bytes + dataOffset, value.data.data(), dataBytes);
      }
      break;
    }
    default: {
      KEY_VALUE_PARTIAL_INFORMATION head{0, value.type, dataBytes, {}};
      std::memcpy(bytes, &head, fixed);
      if (whole && dataBytes != 0) std::memcpy(bytes + fixed, value.data.data(), dataBytes);
      break;
    }
  }
  return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS FillKeyInformation(const Registry::KeyInfo& info, KEY_INFORMATION_CLASS cls, PVOID out, ULONG length,
                            PULONG resultLength) {
  const auto nameBytes = static_cast<ULONG>(info.name.size() * sizeof(WCHAR));
  ULONG fixed;
  ULONG required;
  if (cls == KeyBasicInformation) {
    fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    required = fixed + nameBytes;
  } else if (cls == KeyFullInformation) {
    fixed = offsetof(KEY_FULL_INFORMATION, Class);
    required = fixed;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  if (resultLength != nullptr) *resultLength = required;
  if (length < fixed || out == nullptr) return STATUS_BUFFER_TOO_SMALL;
  auto* bytes = static_cast<UCHAR*>(out);
  LARGE_INTEGER lastWrite;
  lastWrite.QuadPart = info.lastWriteTime;
  if (cls == KeyBasicInformation) {
    KEY_BASIC_INFORMATION head{lastWrite, 0, nameBytes, {}};
    std::memcpy(bytes, &head, fixed);
    if (length < required) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(bytes + fixed, info.name.data(), nameBytes);
    return STATUS_SUCCESS;
  }
  KEY_FULL_INFORMATION head{lastWrite, 0, 0, 0, info.subkeys, info.maxSubkeyNameBytes, 0, info.values,
                            info.maxValueNameBytes, info.maxValueDataBytes, {}};
  std::memcpy(bytes, &head, fixed);
  return STATUS_SUCCESS;
}

// The hive path an Rtl "relative to" value starts from.
NTSTATUS RtlBase(ULONG relativeTo, PCWSTR path, Registry::KeyId* base, std::u16string* rest) {
  const ULONG kind = relativeTo & ~(RTL_REGISTRY_OPTIONAL);
  if ((kind & RTL_REGISTRY_HANDLE) != 0) {
    OpenKeyEntry h;
    if (!Lookup(reinterpret_cast<HANDLE>(const_cast<PWSTR>(path)), &h)) return STATUS_INVALID_HANDLE;
    *base = h.key;
    rest->clear();
    return STATUS_SUCCESS;
  }
  *base = Registry::Root();
  const std::u16string_view tail = View(path);
  std::u16string_view prefix;
  switch (kind) {
    case RTL_REGISTRY_ABSOLUTE: {
      std::u16string_view relative;
      if (!StripRegistryPrefix(tail, &relative)) return STATUS_OBJECT_NAME_INVALID;
      *rest = std::u16string(relative);
      return STATUS_SUCCESS;
    }
    case RTL_REGISTRY_SERVICES: prefix = u"Machine\\System\\CurrentControlSet\\Services"; break;
    case RTL_REGISTRY_CONTROL: prefix = u"Machine\\System\\CurrentControlSet\\Control"; break;
    case RTL_REGISTRY_WINDOWS_NT: prefix = u"Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"; break;
    case RTL_REGISTRY_DEVICEMAP: prefix = u"Machine\\Hardware\\DeviceMap"; break;
    case RTL_REGISTRY_USER: prefix = u"User\\.Default"; break;
    default: return STATUS_INVALID_PARAMETER;
  }
  *rest = std::u16string(prefix);
  if (!tail.empty()) {
    if (tail.front() != u'\\') *rest += u'\\';
    *rest += tail;
  }
  return STATUS_SUCCESS;
}

bool IsString(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Stores one value for a DIRECT entry, as the header describes.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const void* data, ULONG length) {
  if (entry.EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
  if (IsString(type) && (entry.Flags & RTL_QUERY_REGISTRY_NOSTRING) == 0) {
    auto* destination = static_cast<PUNICODE_STRING>(entry.EntryContext);
    ULONG bytes = length & ~1u;
    if (type != REG_MULTI_SZ && bytes >= 2 && static_cast<const WCHAR*>(data)[bytes / 2 - 1] == 0) {
      bytes -= 2;  // the stored terminator is not part of the length
    }
    if (bytes + sizeof(WCHAR) > UNICODE_STRING_MAX_BYTES) return STATUS_BUFFER_TOO_SMALL;
    if (destination->Buffer == nullptr) {
      auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kQueryStringTag));
      if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      destination->Buffer = buffer;
      destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes + sizeof(WCHAR) > destination->MaximumLength) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(destination->Buffer, data, bytes);
    destination->Buffer[bytes / sizeof(WCHAR)] = 0;
    destination->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
  }
  if (length <= sizeof(ULONG)) {
    std::memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  LONG size;
  std::memcpy(&size, entry.EntryContext, sizeof(size));
  auto* bytes = static_cast<UCHAR*>(entry.EntryContext);
  if (size < 0) {
    if (length > static_cast<ULONG>(-static_cast<LONGLONG>(size))) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(bytes, data, length);
    return STATUS_SUCCESS;
  }
  if (static_cast<ULONGLONG>(size) < static_cast<ULONGLONG>(length) + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  const ULONG head[2] = {length, type};
  std::memcpy(bytes, head, sizeof(head));
  std::memcpy(bytes + sizeof(head), data, length);
  return STATUS_SUCCESS;
}

NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, const void* data, ULONG length,
                 PVOID context) {
  if ((entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0) {
    return StoreDirect(entry, type, data, length);
  }
  if (type == REG_MULTI_SZ && (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0) {
    // One call per string of the list.
    const auto* text = static_cast<const WCHAR*>(data);
    const ULONG count = length / sizeof(WCHAR);
    ULONG start = 0;
    while (start < count && text[start] != 0) {
      ULONG end = start;
      while (end < count && text[end] != 0) ++end;
      const NTSTATUS status = entry.QueryRoutine(name, REG_SZ, const_cast<WCHAR*>(text + start),
                                                 (end - start + 1) * sizeof(WCHAR), context, entry.EntryContext);
      if (!NT_SUCCESS(status)) return status;
      start = end + 1;
    }
    return STATUS_SUCCESS;
  }
  return entry.QueryRoutine(name, type, const_cast<void*>(data), length, context, entry.EntryContext);
}

}  // namespace

namespace WinKernel {

long OpenRegistryHandles() {
  std::lock_guard lock(handleLock);
  return static_cast<long>(handles.size());
}

void AddRegistryBalance(Balance& balance) { balance.registryHandles += OpenRegistryHandles(); }

int ReportRegistryLeftovers() {
  size_t open;
  {
    std::lock_guard lock(handleLock);
    open = handles.size();
    handles.clear();
  }
  if (open == 0) return 0;
  ReportViolation(Violation::HandleLeak, std::to_string(open) + " registry key handle(s) still open at teardown");
  return 1;
}

void ResetRegistry() { Registry::Reset(); }

}  // namespace WinKernel

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  if (!RequirePassive("ZwOpenKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId base;
  std::u16string_view path;
  NTSTATUS status = Resolve(ObjectAttributes, &base, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyId key;
  status = ToNtStatus(Registry::OpenKey(base, path, &key));
  if (NT_SUCCESS(status)) *KeyHandle = NewHandle(key, DesiredAccess);
  return status;
}

NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG Disposition) {
  if (!RequirePassive("ZwCreateKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId base;
  std::u16string_view path;
  NTSTATUS status = Resolve(ObjectAttributes, &base, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyId key;
  bool created = false;
  status = ToNtStatus(Registry::CreateKey(base, path, false, &key, &created));
  if (!NT_SUCCESS(status)) return status;
  *KeyHandle = NewHandle(key, DesiredAccess);
  if (Disposition != nullptr) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
  if (!RequirePassive("ZwClose")) return STATUS_INVALID_DEVICE_STATE;
  std::lock_guard lock(handleLock);
  return handles.erase(Handle) == 1 ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  if (!RequirePassive("ZwDeleteKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId key;
  const NTSTATUS status = Access(KeyHandle, DELETE, &key);
  return NT_SUCCESS(status) ? ToNtStatus(Registry::DeleteKey(key)) : status;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
  OpenKeyEntry h;
  return Lookup(KeyHandle, &h) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG, ULONG Type, PVOID Data, ULONG DataSize) {
  if (!RequirePassive("ZwSetValueKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId key;
  NTSTATUS status = Access(KeyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string_view name;
  if (!View(ValueName, &name) || (Data == nullptr && DataSize > 0)) return STATUS_INVALID_PARAMETER;
  return ToNtStatus(Registry::SetValue(key, name, Type, Data, DataSize));
}

NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  if (!RequirePassive("ZwDeleteValueKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId key;
  NTSTATUS status = Access(KeyHandle, KEY_SET_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string_view name;
  if (!View(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  return ToNtStatus(Registry::DeleteValue(key, name));
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  if (!RequirePassive("ZwQueryValueKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId key;
  NTSTATUS status = Access(KeyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  std::u16string_view name;
  if (!View(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  Registry::Value value;
  status = ToNtStatus(Registry::QueryValue(key, name, &value));
  if (!NT_SUCCESS(status)) return status;
  return FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  if (!RequirePassive("ZwEnumerateValueKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId key;
  NTSTATUS status = Access(KeyHandle, KEY_QUERY_VALUE, &key);
  if (!NT_SUCCESS(status)) return status;
  Registry::Value value;
  status = ToNtStatus(Registry::EnumerateValue(key, Index, &value));
  if (!NT_SUCCESS(status)) return status;
  return FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  if (!RequirePassive("ZwEnumerateKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId key;
  NTSTATUS status = Access(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyInfo info;
  status = ToNtStatus(Registry::EnumerateSubkey(key, Index, &info));
  if (!NT_SUCCESS(status)) return status;
  return FillKeyInformation(info, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
  if (!RequirePassive("ZwQueryKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId key;
  NTSTATUS status = Access(KeyHandle, 0, &key);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyInfo info;
  status = ToNtStatus(Registry::QueryKey(key, &info));
  if (!NT_SUCCESS(status)) return status;
  return FillKeyInformation(info, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID) {
  if (!RequirePassive("RtlQueryRegistryValues")) return STATUS_INVALID_DEVICE_STATE;
  if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
  Registry::KeyId root;
  std::u16string path;
  NTSTATUS status = RtlBase(RelativeTo, Path, &root, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyId base;
  status = ToNtStatus(Registry::OpenKey(root, path, &base));
  if (!NT_SUCCESS(status)) {
    return (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0 && status == STATUS_OBJECT_NAME_NOT_FOUND ? STATUS_SUCCESS
                                                                                               : status;
  }
  Registry::KeyId current = base;
  bool skipping = false;  // a missing optional subkey: its entries are skipped
  for (PRTL_QUERY_REGISTRY_TABLE entry = QueryTable;
       entry->QueryRoutine != nullptr || (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0; ++entry) {
    const bool direct = (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) != 0;
    if ((entry->Flags & RTL_QUERY_REGISTRY_TOPKEY) != 0) {
      current = base;
      skipping = false;
    }
    if ((entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) != 0) {
      const NTSTATUS opened = ToNtStatus(Registry::OpenKey(base, View(entry->Name), &current));
      skipping = !NT_SUCCESS(opened);
      if (skipping && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) return opened;
      if (skipping || direct) continue;
      if ((entry->Flags & RTL_QUERY_REGISTRY_NOVALUE) != 0) {
        status = entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, entry->EntryContext);
        if (!NT_SUCCESS(status)) return status;
        continue;
      }
      // A subkey entry with a routine: every value of the subkey.
      Registry::Value value;
      for (ULONG i = 0; Registry::EnumerateValue(current, i, &value) == Registry::Status::Ok; ++i) {
        std::u16string name = value.name;
        status = Deliver(*entry, name.data(), value.type, value.data.data(), static_cast<ULONG>(value.data.size()),
                         Context);
        if (!NT_SUCCESS(status)) return status;
      }
      continue;
    }
    if (skipping) continue;
    if (entry->Name == nullptr) {
      if (direct) return STATUS_INVALID_PARAMETER;
      Registry::Value value;
      ULONG i = 0;
      for (; Registry::EnumerateValue(current, i, &value) == Registry::Status::Ok; ++i) {
        std::u16string name = value.name;
        status = Deliver(*entry, name.data(), value.type, value.data.data(), static_cast<ULONG>(value.data.size()),
                         Context);
        if (!NT_SUCCESS(status)) return status;
      }
      if (i == 0 && (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
      continue;
    }
    Registry::Value value;
    const Registry::Status found = Registry::QueryValue(current, View(entry->Name), &value);
    if (found == Registry::Status::Ok) {
      const ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
      if ((entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0 && expected != REG_NONE && expected != value.type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
      }
      status = Deliver(*entry, entry->Name, value.type, value.data.data(), static_cast<ULONG>(value.data.size()),
                       Context);
      if (!NT_SUCCESS(status)) return status;
      if ((entry->Flags & RTL_QUERY_REGISTRY_DELETE) != 0) {
        Registry::DeleteValue(current, View(entry->Name));
      }
      continue;
    }
    if ((entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    const ULONG defaultType = entry->DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1);
    if (defaultType == REG_NONE || entry->DefaultData == nullptr) continue;  // left untouched
    ULONG defaultLength = entry->DefaultLength;
    if (defaultLength == 0 && IsString(defaultType)) {
      size_t chars = 0;
      const auto* text = static_cast<const WCHAR*>(entry->DefaultData);
      while (text[chars] != 0) ++chars;
      defaultLength = static_cast<ULONG>((chars + 1) * sizeof(WCHAR));
    }
    status = Deliver(*entry, entry->Name, defaultType, entry->DefaultData, defaultLength, Context);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
  if (!RequirePassive("RtlWriteRegistryValue")) return STATUS_INVALID_DEVICE_STATE;
  if (ValueData == nullptr && ValueLength > 0) return STATUS_INVALID_PARAMETER;
  Registry::KeyId root;
  std::u16string path;
  NTSTATUS status = RtlBase(RelativeTo, Path, &root, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyId key;
  status = ToNtStatus(Registry::CreateKey(root, path, false, &key, nullptr));
  if (!NT_SUCCESS(status)) return status;
  return ToNtStatus(Registry::SetValue(key, View(ValueName), ValueType, ValueData, ValueLength));
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  if (!RequirePassive("RtlDeleteRegistryValue")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId root;
  std::u16string path;
  NTSTATUS status = RtlBase(RelativeTo, Path, &root, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyId key;
  status = ToNtStatus(Registry::OpenKey(root, path, &key));
  return NT_SUCCESS(status) ? ToNtStatus(Registry::DeleteValue(key, View(ValueName))) : status;
}

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  if (!RequirePassive("RtlCheckRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId root;
  std::u16string path;
  NTSTATUS status = RtlBase(RelativeTo, Path, &root, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyId key;
  return ToNtStatus(Registry::OpenKey(root, path, &key));
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  if (!RequirePassive("RtlCreateRegistryKey")) return STATUS_INVALID_DEVICE_STATE;
  Registry::KeyId root;
  std::u16string path;
  NTSTATUS status = RtlBase(RelativeTo, Path, &root, &path);
  if (!NT_SUCCESS(status)) return status;
  Registry::KeyId key;
  return ToNtStatus(Registry::CreateKey(root, path, true, &key, nullptr));
}
