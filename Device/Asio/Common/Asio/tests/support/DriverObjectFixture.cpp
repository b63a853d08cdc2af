/*
 * Keeps one reference to a driver object for a test and closes its devices before ks, destroyed
 * later, checks for open handles.
 */
#include "DriverObjectFixture.h"

DriverObjectFixture::DriverObjectFixture() {
  driver = static_cast<AsioComObject*>(AsioComObject::CreateInstance(nullptr, nullptr));
  driver->NonDelegatingAddRef();
}

DriverObjectFixture::~DriverObjectFixture() {
  driver->CloseDevices();
  driver->NonDelegatingRelease();
}

void DriverObjectFixture::OpenDevice(ULONG device, const std::string& path) {
  ks.AddFilter(path);
  ASSERT_TRUE(driver->DeviceHandle(device)->Open(path.c_str()));
}
