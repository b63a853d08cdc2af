// The virtual Tessaro plugged into the machine's USB bus, with what the driver
// would have made for it: a driver object, the functional device object and
// the device context's link (remove lock, run state) on which a transport or
// an engine is built. tessaro-sim, the engine's tests and the streaming
// benchmark all start from it.
//
// The kernel's time and state are the owner's: set them up before, and check
// the machine's balance after this is gone. Free everything built on the link
// first; queued work or a last completion may still hold its remove lock.
#pragma once

#include "AdapterLink.h"
#include "UsbHostController.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

class PluggedTessaro {
 public:
  // `driverName`: the driver object's name, "\Driver\..." (kept by the caller).
  explicit PluggedTessaro(const WCHAR* driverName,
                          const VirtualTessaro::TessaroDescriptorOptions& options = VirtualTessaro::ControllerOptions());
  ~PluggedTessaro();
  PluggedTessaro(const PluggedTessaro&) = delete;
  PluggedTessaro& operator=(const PluggedTessaro&) = delete;

  VirtualTessaro::Device tessaro;
  UsbHostController bus;
  UsbDevicePort* port = nullptr;
  AdapterLink link{};

 private:
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
};
