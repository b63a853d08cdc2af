// A small plug-and-play manager: loads a driver through its DriverEntry,
// gives it a physical device object through AddDevice, and sends the
// plug-and-play and power requests to the top of the device's stack in the
// platform's order, waiting for each to complete.
//
//   PDRIVER_OBJECT driver = WinKernel::LoadDriver(&DriverEntry, u"Driver", &status);
//   PDEVICE_OBJECT pdo = WinKernel::CreateTestPdo(u"USB\\VID_2A7C&PID_0C41\\1", {u"USB\\VID_2A7C&PID_0C41"});
//   WinKernel::AddDevice(driver, pdo);
//   WinKernel::SendPnp(pdo, IRP_MN_START_DEVICE);
//   ...
//   WinKernel::SendPnp(pdo, IRP_MN_REMOVE_DEVICE);   // the driver deletes its device
//   WinKernel::DeleteTestPdo(pdo);
//   WinKernel::UnloadDriver(driver);
//
// Requests go at PASSIVE_LEVEL unless another IRQL is asked for (a surprise
// removal or a power request at DISPATCH_LEVEL). After a surprise removal or
// a removal the device's interfaces are disabled, as the system does.
// Callers run at PASSIVE_LEVEL.
//
// A device that left by surprise is removed as the platform removes it: once
// the last file open on it is closed. A REMOVE sent after the surprise
// removal while a file is still open (a client that has not let go yet) is
// held: SendPnp answers STATUS_PENDING, RemovalHeld tells, and a worker sends
// it when the last file closes.
#pragma once

#include <string>
#include <vector>

#include "IoManager.h"
#include "WinTypes.h"

namespace WinKernel {

// A driver object named `service`; DriverEntry runs with the registry path
// \Registry\Machine\System\CurrentControlSet\Services\<service>. Null (with
// the status) when DriverEntry fails.
PDRIVER_OBJECT LoadDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& service, NTSTATUS* status);
// Calls the driver's unload routine (when it set one), then deletes the
// driver object.
void UnloadDriver(PDRIVER_OBJECT driver);

// A child of a test bus: its driver completes every plug-and-play and power
// request with success (capabilities left as the function driver sets them),
// and answers device-control requests with STATUS_INVALID_DEVICE_REQUEST.
PDEVICE_OBJECT CreateTestPdo(const std::u16string& instanceId, const std::vector<std::u16string>& hardwareIds);
void DeleteTestPdo(PDEVICE_OBJECT pdo);
// The hardware ids given at creation.
std::vector<std::u16string> TestPdoHardwareIds(PDEVICE_OBJECT pdo);

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
// One IRP_MJ_PNP request (START with empty resource lists); `capabilities`
// for QUERY_CAPABILITIES. STATUS_PENDING: a removal held (see above).
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, KIRQL irql = PASSIVE_LEVEL,
                 PDEVICE_CAPABILITIES capabilities = nullptr);
// Whether a REMOVE of `pdo` waits for the last file open on the device.
bool RemovalHeld(PDEVICE_OBJECT pdo);
// IRP_MN_SET_POWER or IRP_MN_QUERY_POWER for a device power state.
NTSTATUS SendDevicePower(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_POWER_STATE state, KIRQL irql = PASSIVE_LEVEL);

}  // namespace WinKernel
