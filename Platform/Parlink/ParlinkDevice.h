// A device as the device service sees it: the backend behind one device id.
//
// Two backends implement it: MemoryDevice (a device of plain values that
// tests script) and, with the driver, a device read and set through the
// driver's control filter. The service calls a device from its own thread
// and from the clients' requests; a device tells its listener about every
// change of its values, whatever caused it.
#pragma once

#include <cstdint>
#include <vector>

#include "Parlink.h"

namespace Parlink {

class ParlinkDevice;

// Hears a device's changes. Called on whatever thread made the change, with
// no lock of the device held; must not call back into the device's setters.
class ParlinkDeviceListener {
 public:
  virtual ~ParlinkDeviceListener() = default;
  // The changed values, one entry each (a ParamValues list).
  virtual void OnValuesChanged(ParlinkDevice& device, const PX::ParamValues& values) = 0;
  // The device is gone for good; the service forgets it.
  virtual void OnDeviceGone(ParlinkDevice& device) = 0;
};

class ParlinkDevice {
 public:
  virtual ~ParlinkDevice() = default;

  // The listener, or null; set by the service while it holds the device.
  virtual void SetListener(ParlinkDeviceListener* listener) = 0;

  // Bytes 0 to 15 name the device's class (matched against the callers'
  // filters), byte 252 says whether it is there.
  virtual std::int32_t GetInfo(PX::DeviceInfo& info) = 0;

  // A client connects: 0, or a failure that refuses the connection.
  virtual std::int32_t Connect() = 0;

  // The ids the device knows, ascending.
  virtual std::vector<std::int32_t> GetIds() = 0;

  // 0, or PLNK_E_UNKNOWN_PARAMETER for an id it does not know.
  virtual std::int32_t GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) = 0;

  // Sets the values in order, all or none: 0, or the failure of the first
  // that the device refuses. The changes are reported to the listener.
  virtual std::int32_t SetValues(const std::vector<PX::ParamValue>& values) = 0;

  // A request for values that the service answers with a notice: 0, or a
  // failure that the requester gets instead.
  virtual std::int32_t Request() = 0;
};

}  // namespace Parlink
