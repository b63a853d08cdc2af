// The device service as tessaro-sim hosts it: the service with the device
// read and set through the loaded driver's control filter, listening on a
// local socket whose address it publishes in the machine's registry, and the
// installer's values by which a client (the control panel's model, the ASIO
// driver) finds libParlink.so and the ASIO driver the controller's control
// filter.
//
// Make it after the driver has started and let it go before the driver is
// removed: its handle on the control filter must be closed by then.
#pragma once

#include <memory>
#include <string>

#include "ControlFilterDevice.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"

class SimService {
 public:
  SimService();
  ~SimService();
  SimService(const SimService&) = delete;
  SimService& operator=(const SimService&) = delete;

  // The socket listens and the library's values are in place.
  bool Started() const { return started_; }
  Parlink::ControlFilterDevice& Device() { return *device_; }
  const std::string& DeviceId() const { return deviceId_; }
  // Reads the device again and, when it is attached, writes where its
  // control filter is now (the controller plugged in again gets a new one).
  // False while it is detached.
  bool InstallDevicePath();

 private:
  Parlink::ParlinkService service_;
  std::shared_ptr<Parlink::ControlFilterDevice> device_;
  std::string deviceId_;
  Parlink::ParlinkSocketServer server_;
  bool started_ = false;
};
