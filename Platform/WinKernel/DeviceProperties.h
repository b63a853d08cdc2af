// What the system keeps about a device and its interfaces, for drivers:
// a physical device object's properties (its hardware ids), the registry key
// of a device interface, and the version of the system the driver runs on.
//
// IoGetDeviceProperty(DevicePropertyHardwareID) answers the REG_MULTI_SZ of
// the device's hardware ids (a test bus's device: those given at its
// creation; any other: what its bus driver answers to IRP_MN_QUERY_ID).
// IoOpenDeviceInterfaceRegistryKey opens (creating it) the interface's key
//   \Registry\Machine\System\CurrentControlSet\Control\DeviceClasses\<link body>\Device Parameters
// RtlIsNtDdiVersionAvailable compares with the machine's version
// (SetSystemVersion; 0x0A000000 by default).
//
// All PASSIVE_LEVEL.
#pragma once

#include <string>

#include "IoManager.h"
#include "Registry.h"
#include "WinTypes.h"

enum DEVICE_REGISTRY_PROPERTY { DevicePropertyHardwareID = 1 };

// STATUS_BUFFER_TOO_SMALL with *ResultLength when BufferLength is short.
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);
// STATUS_OBJECT_NAME_NOT_FOUND for a link that names no interface.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName, ACCESS_MASK DesiredAccess,
                                          PHANDLE DeviceInterfaceKey);
BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);

namespace WinKernel {

void SetSystemVersion(ULONG version);
// The registry path of an interface's key (as IoOpenDeviceInterfaceRegistryKey opens it).
std::u16string DeviceInterfaceKeyPath(const std::u16string& link);

}  // namespace WinKernel
