/*
 * Answers what a driver asks about a device: its hardware ids, the registry key of one of its
 * interfaces, and whether the system is at least a given version. Hardware ids come from the list
 * given for a test device or from a synchronous PnP query to the bus driver, and both end up as
 * the same double-terminated string. One function turns an interface link into a key path, and it
 * serves both to recognise the link among the known interfaces and to name the key that is opened.
 * The version is a single atomic, so setting and comparing it need no lock.
 */
#include "DeviceProperties.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "DeviceInterface.h"
#include "KernelInternal.h"
#include "NtStatus.h"
#include "PnpManager.h"
#include "Pool.h"

namespace {

std::atomic<ULONG> systemVersion{0x0A000000};

// The bus driver's REG_MULTI_SZ of hardware ids, or empty.
std::u16string QueryBusHardwareIds(PDEVICE_OBJECT pdo) {
  PIRP irp = WinKernel::AllocateIrpForCall(pdo);
  if (irp == nullptr) return {};
  // A driver that does not handle the query leaves this status as it is; being a failure, it makes
  // the result empty.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_ID;
  next->Parameters.QueryId.IdType = BusQueryHardwareIDs;
  ULONG_PTR information = 0;
  const NTSTATUS status = WinKernel::CallDriverAndWait(pdo, irp, &information);
  if (!NT_SUCCESS(status) || information == 0) return {};
  auto* ids = reinterpret_cast<const WCHAR*>(information);
  // Stops at the first of two adjacent zeros: for A,0,B,0,0 length ends at 3, and length + 2
  // copies all five characters, both terminators included.
  size_t length = 0;
  while (ids[length] != 0 || ids[length + 1] != 0) ++length;
  std::u16string result(ids, length + 2);
  ExFreePool(reinterpret_cast<PVOID>(information));
  return result;
}

}  // namespace

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength) {
  WinKernel::RequireIrql(PASSIVE_LEVEL, "IoGetDeviceProperty");
  if (DeviceObject == nullptr || ResultLength == nullptr) return STATUS_INVALID_PARAMETER;
  if (DeviceProperty != DevicePropertyHardwareID) return STATUS_INVALID_PARAMETER_2;
  std::u16string multi;
  const auto testIds = WinKernel::TestPdoHardwareIds(DeviceObject);
  if (!testIds.empty()) {
    // Ids "A" and "BC" become A,0,B,C,0,0: six characters, so twelve bytes.
    for (const auto& id : testIds) multi += id + u'\0';
    multi += u'\0';
  } else {
    multi = QueryBusHardwareIds(DeviceObject);
  }
  if (multi.empty()) return STATUS_INVALID_DEVICE_REQUEST;
  const ULONG bytes = static_cast<ULONG>(multi.size() * sizeof(WCHAR));
  *ResultLength = bytes;
  // The needed size is already stored, so a caller can ask first without a buffer and then
  // allocate.
  if (BufferLength < bytes || PropertyBuffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(PropertyBuffer, multi.data(), bytes);
  return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey) {
  WinKernel::RequireIrql(PASSIVE_LEVEL, "IoOpenDeviceInterfaceRegistryKey");
  if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr || DeviceInterfaceKey == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::u16string link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
  bool known = false;
  // Key paths are compared instead of the links, so prefix and letter case make no difference.
  for (const auto& path : WinKernel::DeviceInterfacePaths(nullptr, true)) {
    known = known || WinKernel::DeviceInterfaceKeyPath(path) == WinKernel::DeviceInterfaceKeyPath(link);
  }
  if (!known) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Each level of the path exists once the previous one does.
  std::u16string path = WinKernel::DeviceInterfaceKeyPath(link);
  // The length test skips "\Registry" (9 characters), which is a root and not a key to create;
  // "\Registry\Machine" (17) is the first prefix passed on. The last component has no backslash
  // after it and is left to ZwCreateKey.
  for (size_t slash = path.find(u'\\', 1); slash != std::u16string::npos; slash = path.find(u'\\', slash + 1)) {
    std::u16string prefix = path.substr(0, slash);
    if (prefix.size() > 10) RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, prefix.data());
  }
  UNICODE_STRING name{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwCreateKey(DeviceInterfaceKey, DesiredAccess, &attributes, 0, nullptr, 0, nullptr);
}

BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version) { return Version <= systemVersion.load() ? TRUE : FALSE; }

namespace WinKernel {

void SetSystemVersion(ULONG version) { systemVersion = version; }

std::u16string DeviceInterfaceKeyPath(const std::u16string& link) {
  std::u16string body = link;
  if (body.size() >= 4 && (body.compare(0, 4, u"\\??\\") == 0 || body.compare(0, 4, u"\\\\?\\") == 0)) {
    body = body.substr(4);
  }
  for (auto& c : body) {
    if (c == u'\\') c = u'#';
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\DeviceClasses\\" + body + u"\\Device Parameters";
}

}  // namespace WinKernel
