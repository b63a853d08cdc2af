// Internal device-control codes of the USB driver stack, with the platform's
// values, and the records they carry.
//
// They are sent as IRP_MJ_INTERNAL_DEVICE_CONTROL requests to the device's
// physical device object: IOCTL_INTERNAL_USB_SUBMIT_URB with the URB in
// Parameters.Others.Argument1; IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS with a
// USB_TOPOLOGY_ADDRESS in Argument1; IOCTL_INTERNAL_USB_GET_PORT_STATUS with
// a ULONG in Argument1; the port reset and cycle requests with no argument.
#pragma once

#include "WinTypes.h"

// (FILE_DEVICE_UNKNOWN << 16) | (FILE_ANY_ACCESS << 14) | (function << 2) | METHOD_NEITHER
constexpr ULONG UsbInternalIoctl(ULONG function) { return (0x22u << 16) | (function << 2) | 3u; }

constexpr ULONG USB_SUBMIT_URB = 0;
constexpr ULONG USB_RESET_PORT = 1;
constexpr ULONG USB_GET_ROOTHUB_PDO = 3;
constexpr ULONG USB_GET_PORT_STATUS = 4;
constexpr ULONG USB_ENABLE_PORT = 5;
constexpr ULONG USB_GET_HUB_COUNT = 6;
constexpr ULONG USB_CYCLE_PORT = 7;
constexpr ULONG USB_GET_TOPOLOGY_ADDRESS = 271;

constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = UsbInternalIoctl(USB_SUBMIT_URB);
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = UsbInternalIoctl(USB_RESET_PORT);
constexpr ULONG IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO = UsbInternalIoctl(USB_GET_ROOTHUB_PDO);
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = UsbInternalIoctl(USB_GET_PORT_STATUS);
constexpr ULONG IOCTL_INTERNAL_USB_ENABLE_PORT = UsbInternalIoctl(USB_ENABLE_PORT);
constexpr ULONG IOCTL_INTERNAL_USB_GET_HUB_COUNT = UsbInternalIoctl(USB_GET_HUB_COUNT);
constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT = UsbInternalIoctl(USB_CYCLE_PORT);
constexpr ULONG IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS = UsbInternalIoctl(USB_GET_TOPOLOGY_ADDRESS);

static_assert(IOCTL_INTERNAL_USB_SUBMIT_URB == 0x00220003);
static_assert(IOCTL_INTERNAL_USB_RESET_PORT == 0x00220007);
static_assert(IOCTL_INTERNAL_USB_CYCLE_PORT == 0x0022001F);
static_assert(IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS == 0x0022043F);

// Bits of the IOCTL_INTERNAL_USB_GET_PORT_STATUS answer.
constexpr ULONG USBD_PORT_ENABLED = 0x00000001;
constexpr ULONG USBD_PORT_CONNECTED = 0x00000002;

// Where the device sits: the host controller's PCI address, the root hub port
// and the ports of up to five hubs below it (0 past the last hub).
struct USB_TOPOLOGY_ADDRESS {
  ULONG PciBusNumber;
  ULONG PciDeviceNumber;
  ULONG PciFunctionNumber;
  ULONG Reserved;
  USHORT RootHubPortNumber;
  USHORT HubPortNumber[5];
  USHORT Reserved2;
};
using PUSB_TOPOLOGY_ADDRESS = USB_TOPOLOGY_ADDRESS*;

static_assert(sizeof(USB_TOPOLOGY_ADDRESS) == 32);
