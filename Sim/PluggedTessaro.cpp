/*
 * Puts a device stack together by hand, with no PnP start: the bus port supplies the physical
 * device, which also serves as the next device below the functional one.
 */
#include "PluggedTessaro.h"

PluggedTessaro::PluggedTessaro(const WCHAR* driverName, const VirtualTessaro::TessaroDescriptorOptions& options)
    : tessaro(options) {
  port = bus.Attach(&tessaro, VirtualTessaro::PortOptions(tessaro));
  driver_ = WinKernel::CreateDriverObject(driverName);
  IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_);
  link.functionalDevice = fdo_;
  link.physicalDevice = port->Pdo();
  link.nextDevice = port->Pdo();
  IoInitializeRemoveLock(&link.removeLock, WinKernel::PoolTag("EDXP"), 0, 1000);
  link.runState = Started;
}

PluggedTessaro::~PluggedTessaro() {
  bus.Detach(port);
  if (fdo_ != nullptr) IoDeleteDevice(fdo_);
  // Last, since the functional device was created on this driver object.
  WinKernel::DeleteDriverObject(driver_);
}
