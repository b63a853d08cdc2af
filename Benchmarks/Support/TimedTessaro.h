// The virtual Tessaro as the bus sees it, noting when each capture transfer
// completes (the bus runs all of a transfer's packets at its completion): the
// real-time benchmarks time their wake-ups from it.
#pragma once

#include <atomic>
#include <chrono>

#include "UsbHostController.h"
#include "VirtualTessaro.h"

class TimedTessaro final : public IUsbDeviceModel {
 public:
  using Steady = std::chrono::steady_clock;

  void Attach(IUsbDeviceHost* host) override { device.Attach(host); }
  bool IsHighSpeed() const override { return device.IsHighSpeed(); }
  USBD_STATUS ControlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred) override {
    return device.ControlTransfer(setup, data, transferred);
  }
  USBD_STATUS IsochronousPacket(UCHAR endpoint, ULONGLONG microframe, UCHAR* data, ULONG capacity,
                                ULONG* length) override {
    const USBD_STATUS status = device.IsochronousPacket(endpoint, microframe, data, capacity, length);
    if (endpoint == VirtualTessaro::kCaptureEndpoint) lastCapture.store(Steady::now().time_since_epoch().count());
    return status;
  }
  USBD_STATUS BulkOrInterruptTransfer(UCHAR endpoint, UCHAR* data, ULONG capacity, ULONG* length) override {
    return device.BulkOrInterruptTransfer(endpoint, data, capacity, length);
  }
  void BusReset() override { device.BusReset(); }

  VirtualTessaro::Device device;
  std::atomic<Steady::rep> lastCapture{0};
};
