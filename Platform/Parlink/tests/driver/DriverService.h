// The device service as the tests of a machine with the loaded driver host
// it: the device backed by the driver's control filter, served under the
// service's first id, with the socket listening and the library's installer
// values in place. Start after the driver has started; Stop before the
// driver is removed (the device's handle on the filter must be closed).
#pragma once

#include <memory>
#include <string>

#include "ControlFilterDevice.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"

class DriverService {
 public:
  // Fails the test when the socket does not listen.
  void Start();
  void Stop();

  Parlink::ParlinkService service;
  std::shared_ptr<Parlink::ControlFilterDevice> device;
  PX::Variant deviceId;
  std::string address;
  std::unique_ptr<Parlink::ParlinkSocketServer> server;
};
