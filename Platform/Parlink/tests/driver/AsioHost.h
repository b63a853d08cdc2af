// An ASIO host's hold on the ASIO driver object, for the tests of the
// driver-backed service: created in the current process, it discovers the
// devices through the service and opens their control filters.
#pragma once

#include <string>

#include "ParlinkInterface.h"
#include "WinTypes.h"

class AsioComObject;

class AsioHost {
 public:
  // What the installer writes for a device: the path of its control filter,
  // under the key that the device's info names.
  static void RegisterDevicePath(const PX::DeviceInfo& info, const std::u16string& path);

  AsioHost();
  ~AsioHost();
  AsioHost(const AsioHost&) = delete;
  AsioHost& operator=(const AsioHost&) = delete;

  // The first device's control filter is open.
  bool DeviceOpen() const;
  ULONG InputChannels() const;
  // The buffer size as the driver reads it from the first device.
  bool BufferSize(ULONG* frames);

 private:
  AsioComObject* driver_;
};
