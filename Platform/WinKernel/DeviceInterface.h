// Device interfaces: the names by which user mode opens a device.
//
// IoRegisterDeviceInterface gives a physical device object's interface of a
// class, with an optional reference string, a symbolic link
//   \??\<instance id with '\' as '#'>#{class guid}[\<reference string>]
// which user mode opens as \\?\... once IoSetDeviceInterfaceState enabled it.
// Registering the same class and reference string again gives the same link.
// Names compare case-insensitively. The link's buffer is from pool: the
// caller frees it with RtlFreeUnicodeString.
//
// A physical device object's instance id is set by whoever made it
// (SetDeviceInstanceId); by default it is ROOT\DEVICE\<n>. Deleting the
// device object removes its interfaces.
//
// Failure injection: FailCalls("IoRegisterDeviceInterface"),
// FailCalls("IoSetDeviceInterfaceState").
#pragma once

#include <string>
#include <vector>

#include "IoManager.h"
#include "WinTypes.h"

// PASSIVE_LEVEL.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// STATUS_OBJECT_NAME_NOT_FOUND for a link that names no interface.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

namespace WinKernel {

void SetDeviceInstanceId(PDEVICE_OBJECT physicalDevice, const std::u16string& instanceId);
std::u16string DeviceInstanceId(PDEVICE_OBJECT physicalDevice);

// The user-mode paths (\\?\...) of the interfaces of a class (any class when
// null), enabled ones only unless `all`, oldest first.
std::vector<std::u16string> DeviceInterfacePaths(const GUID* interfaceClass, bool all = false);
// Disables every interface of a physical device object (what the system does
// after a surprise removal).
void DisableDeviceInterfaces(PDEVICE_OBJECT physicalDevice);

// What a user-mode open of `path` reaches: the top of the physical device's
// stack and the reference string (empty when none), with the interface's
// identity (for share access). STATUS_OBJECT_NAME_NOT_FOUND when no enabled
// interface has that path.
struct InterfaceTarget {
  PDEVICE_OBJECT device = nullptr;
  std::u16string referenceString;
  std::u16string identity;  // the link, folded: one name per interface
};
NTSTATUS ResolveDeviceInterface(const std::u16string& path, InterfaceTarget* target);

}  // namespace WinKernel
