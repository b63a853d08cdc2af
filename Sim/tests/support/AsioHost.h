// An ASIO host's hold on the ASIO driver object, for the tests of the
// driver-backed service: created in the current process, it discovers the
// devices through the service and opens their control filters.
#pragma once

#include "WinTypes.h"

class AsioComObject;

class AsioHost {
 public:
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
