/*
 * Keeps the table that leads from a symbolic link name to a device object. Registration builds the
 * link and adds a disabled entry, IoSetDeviceInterfaceState switches it on or off, and
 * ResolveDeviceInterface turns a path into a device while the entry is enabled. The table, the
 * instance ids and their counter share one lock, which callers of the functions ending in Locked
 * must already hold. An instance id has to be set before registration to appear in the link,
 * because the link is stored as built.
 */
#include "DeviceInterface.h"

#include <map>
#include <memory>
#include <mutex>

#include "Guid.h"
#include "KernelInternal.h"
#include "NtStatus.h"
#include "Pool.h"
#include "RtlString.h"

namespace {

struct Interface {
  PDEVICE_OBJECT pdo;
  GUID interfaceClass;
  std::u16string referenceString;
  std::u16string link;  // \??\... as registered
  bool enabled = false;
};

std::mutex interfaceLock;
std::vector<std::unique_ptr<Interface>> interfaces;   // oldest first, guarded by interfaceLock
std::map<PDEVICE_OBJECT, std::u16string> instanceIds;  // guarded by interfaceLock
ULONG nextInstance = 0;                                // guarded by interfaceLock

// Folds ASCII letters only; other characters must match exactly.
char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

std::u16string FromUnicodeString(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  // Length counts bytes and no terminator is needed: a Length of 6 gives three characters.
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

std::u16string InstanceIdLocked(PDEVICE_OBJECT pdo) {
  auto it = instanceIds.find(pdo);
  if (it == instanceIds.end()) {
    // Adding 10000 and dropping the first digit pads with zeros: 0 gives 10000 and then 0000, 12
    // gives 10012 and then 0012. The id is stored at the first request, so later requests return
    // the same one.
    std::string id = "ROOT\\DEVICE\\" + std::to_string(10000 + nextInstance++).substr(1);
    it = instanceIds.emplace(pdo, std::u16string(id.begin(), id.end())).first;
  }
  return it->second;
}

// \??\x and \\?\x name the same link.
std::u16string LinkBody(const std::u16string& name) {
  if (name.size() >= 4 && (name.compare(0, 4, u"\\??\\") == 0 || name.compare(0, 4, u"\\\\?\\") == 0)) {
    return name.substr(4);
  }
  return name;
}

// The pointer is good only while the lock is held, since ForgetDeviceInterfaces may delete the
// entry afterwards. Both sides lose their prefix first, so either spelling finds the link.
Interface* FindLocked(const std::u16string& name) {
  const std::u16string body = LinkBody(name);
  for (auto& i : interfaces) {
    if (SameName(LinkBody(i->link), body)) return i.get();
  }
  return nullptr;
}

}  // namespace

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName) {
  if (!WinKernel::RequireIrql(PASSIVE_LEVEL, "IoRegisterDeviceInterface")) return STATUS_INVALID_DEVICE_STATE;
  if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (WinKernel::ShouldFail("IoRegisterDeviceInterface")) return STATUS_INSUFFICIENT_RESOURCES;
  const std::u16string reference = FromUnicodeString(ReferenceString);
  std::u16string link;
  {
    std::lock_guard lock(interfaceLock);
    std::u16string id = InstanceIdLocked(PhysicalDeviceObject);
    for (auto& c : id) {
      if (c == u'\\') c = u'#';
    }
    const std::string guid = WinTypes::GuidToString(*InterfaceClassGuid);
    link = u"\\??\\" + id + u"#" + std::u16string(guid.begin(), guid.end());
    if (!reference.empty()) link += u"\\" + reference;
    // An entry that exists already is left as it is, enabled or not; the caller still gets its own
    // buffer with the link.
    if (FindLocked(link) == nullptr) {
      interfaces.push_back(std::make_unique<Interface>(Interface{PhysicalDeviceObject, *InterfaceClassGuid, reference, link}));
    }
  }
  // One character more for the terminator, which MaximumLength counts and Length does not: 60
  // characters give 122 and 120.
  const size_t bytes = (link.size() + 1) * sizeof(WCHAR);
  auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, WinKernel::PoolTag("IoSL")));
  // The entry stays in the table here, so registering again finds it and gives the same link.
  if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(buffer, link.c_str(), bytes);
  SymbolicLinkName->Buffer = buffer;
  SymbolicLinkName->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
  SymbolicLinkName->MaximumLength = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  if (!WinKernel::RequireIrql(PASSIVE_LEVEL, "IoSetDeviceInterfaceState")) return STATUS_INVALID_DEVICE_STATE;
  if (WinKernel::ShouldFail("IoSetDeviceInterfaceState")) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard lock(interfaceLock);
  // A null or empty name matches no link, as a registered one has at least its id and class, and
  // so ends in the not-found status.
  Interface* i = FindLocked(FromUnicodeString(SymbolicLinkName));
  if (i == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  i->enabled = Enable != FALSE;
  return STATUS_SUCCESS;
}

namespace WinKernel {

// Affects later registrations only; links already built keep the former id.
void SetDeviceInstanceId(PDEVICE_OBJECT physicalDevice, const std::u16string& instanceId) {
  std::lock_guard lock(interfaceLock);
  instanceIds[physicalDevice] = instanceId;
}

std::u16string DeviceInstanceId(PDEVICE_OBJECT physicalDevice) {
  std::lock_guard lock(interfaceLock);
  return InstanceIdLocked(physicalDevice);
}

std::vector<std::u16string> DeviceInterfacePaths(const GUID* interfaceClass, bool all) {
  std::lock_guard lock(interfaceLock);
  std::vector<std::u16string> paths;
  for (auto& i : interfaces) {
    if ((interfaceClass == nullptr || i->interfaceClass == *interfaceClass) && (all || i->enabled)) {
      paths.push_back(u"\\\\?\\" + LinkBody(i->link));
    }
  }
  return paths;
}

// The entries stay registered, so IoSetDeviceInterfaceState can still find them and enable them
// again.
void DisableDeviceInterfaces(PDEVICE_OBJECT physicalDevice) {
  std::lock_guard lock(interfaceLock);
  for (auto& i : interfaces) {
    if (i->pdo == physicalDevice) i->enabled = false;
  }
}

// The device's address is the key in both containers. Left behind, the entries would pass to a new
// device object made at the same address.
void ForgetDeviceInterfaces(PDEVICE_OBJECT device) {
  std::lock_guard lock(interfaceLock);
  std::erase_if(interfaces, [&](const auto& i) { return i->pdo == device; });
  instanceIds.erase(device);
}

NTSTATUS ResolveDeviceInterface(const std::u16string& path, InterfaceTarget* target) {
  std::lock_guard lock(interfaceLock);
  Interface* i = FindLocked(path);
  // A disabled interface looks the same as an absent one, and the target is left untouched.
  if (i == nullptr || !i->enabled) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Looked up at each open rather than stored, so a device attached to the stack after
  // registration is reached too.
  target->device = IoGetAttachedDevice(i->pdo);
  target->referenceString = i->referenceString;
  target->identity = LinkBody(i->link);
  // Built from the stored link, not from the path given, so opens that differ in case or prefix
  // share one identity.
  for (auto& c : target->identity) c = Fold(c);
  return STATUS_SUCCESS;
}

}  // namespace WinKernel
