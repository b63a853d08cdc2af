/*
 * Adds the device before the socket listens, and stops the socket before the device is removed.
 */
#include "DriverService.h"

#include <gtest/gtest.h>

#include "ParlinkFixture.h"

namespace {

constexpr GUID kInstanceKey = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

}  // namespace

void DriverService::Start() {
  ParlinkTest::InstallLibrary();
  device = std::make_shared<Parlink::ControlFilterDevice>(kInstanceKey);
  deviceId.SetString(service.AddDevice(device).c_str());
  server = std::make_unique<Parlink::ParlinkSocketServer>(service);
  address = ParlinkTest::UniqueAddress();
  ASSERT_TRUE(server->Start(address));
}

void DriverService::Stop() {
  // The null checks let Stop run when Start never ran or gave up early, and a second time.
  if (server != nullptr) server->Stop();
  server.reset();
  if (device != nullptr) service.RemoveDevice(deviceId.GetString());
  device.reset();
}
