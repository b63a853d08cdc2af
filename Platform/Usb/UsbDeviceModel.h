// The plug that a simulated USB device fits into the host controller.
//
// The host controller (UsbHostController) runs the URBs of a client driver on
// the bus; whatever goes over the wire to the device is handed to the
// device's IUsbDeviceModel: the control transfers of endpoint 0 (standard,
// class and vendor requests, including the SET_CONFIGURATION and
// SET_INTERFACE that the stack sends for a select request), one call per
// isochronous packet in bus-time order, and bulk and interrupt transfers.
//
// Threads: the controller calls a model from the thread that submits a
// control request (PASSIVE_LEVEL) and from its completion DPCs
// (DISPATCH_LEVEL), never two calls at once for one device and never with a
// lock of the controller held, so a model may call back into its host. A
// model must not block or sleep.
#pragma once

#include "Urb.h"
#include "UsbDescriptors.h"
#include "WinTypes.h"

// What a device model may ask of the port it is plugged into. Any thread, any
// IRQL up to DISPATCH_LEVEL.
class IUsbDeviceHost {
 public:
  // The device has data for an IN endpoint that answered NAK: pending bulk
  // and interrupt reads of that endpoint are served again at the next frame.
  virtual void EndpointReady(UCHAR endpointAddress) = 0;
  // The device leaves the bus (surprise removal).
  virtual void Unplug() = 0;
  // The current USB frame (1 ms) of the bus.
  virtual ULONG CurrentFrame() const = 0;
  // The machine time, 100-ns units.
  virtual LONGLONG CurrentTime() const = 0;

 protected:
  ~IUsbDeviceHost() = default;
};

class IUsbDeviceModel {
 public:
  virtual ~IUsbDeviceModel() = default;

  // Called when the device is attached to a port, with the port; and with
  // null when it is detached.
  virtual void Attach(IUsbDeviceHost* host) = 0;

  // Speed the device connects at: high speed (microframes of 125 us, 8 per
  // frame) or full speed (frames of 1 ms).
  virtual bool IsHighSpeed() const = 0;

  // A control transfer on the default pipe. For a device-to-host request
  // (bit 7 of bmRequestType) write at most setup.wLength bytes to data and
  // set *transferred; for host-to-device, data holds setup.wLength bytes.
  // Return USBD_STATUS_SUCCESS, USBD_STATUS_STALL_PID for a request the
  // device refuses, any other error status, or USBD_STATUS_PENDING for a
  // request that the device never answers (it stays pending until cancelled).
  virtual USBD_STATUS ControlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data,
                                      ULONG* transferred) = 0;

  // One isochronous packet of an endpoint, at bus time `microframe` (125-us
  // units since the bus started, also at full speed, where it is a multiple
  // of 8). OUT: data holds *length bytes. IN: write at most capacity bytes and
  // set *length; a length above capacity is reported by the controller as a
  // babble of the packet (only capacity bytes are stored). The returned status
  // becomes the packet's status; USBD_STATUS_STALL_PID halts the endpoint.
  virtual USBD_STATUS IsochronousPacket(UCHAR endpointAddress, ULONGLONG microframe, UCHAR* data, ULONG capacity,
                                        ULONG* length) = 0;

  // A bulk or interrupt transfer. OUT: data holds *length bytes. IN: write at
  // most capacity bytes and set *length, or return USBD_STATUS_PENDING when
  // there is nothing to send yet (the read waits for EndpointReady).
  // USBD_STATUS_STALL_PID halts the endpoint until it is reset.
  virtual USBD_STATUS BulkOrInterruptTransfer(UCHAR endpointAddress, UCHAR* data, ULONG capacity,
                                              ULONG* length) = 0;

  // A reset of the port: the device returns to its unconfigured state.
  virtual void BusReset() = 0;
};
