// The USBDI bus interface: direct calls into the USB driver stack that a
// client driver obtains with IRP_MN_QUERY_INTERFACE (InterfaceType
// USB_BUS_INTERFACE_USBDI_GUID, Size sizeof(USB_BUS_INTERFACE_USBDI_V1),
// Version USB_BUSIF_USBDI_VERSION_1).
//
// The stack fills the structure and takes a reference (InterfaceReference);
// the client calls InterfaceDereference(BusContext) when it no longer uses
// it. QueryBusTime and IsDeviceHighSpeed may be called at any IRQL up to
// DISPATCH_LEVEL.
#pragma once

#include "Guid.h"
#include "Urb.h"
#include "WinTypes.h"

// Our own identifier for the interface type.
TESSARO_DEFINE_GUID(USB_BUS_INTERFACE_USBDI_GUID, 0x6F1D3C42, 0x2B7E, 0x4C1A, 0x9E, 0x55, 0x41, 0x0B, 0x8D, 0x27,
                    0xC3, 0x90);

constexpr USHORT USB_BUSIF_USBDI_VERSION_0 = 0x0000;
constexpr USHORT USB_BUSIF_USBDI_VERSION_1 = 0x0001;

// Values of USBD_VERSION_INFORMATION.
constexpr ULONG USBDI_VERSION = 0x00000600;
constexpr ULONG USB_VERSION_2_0 = 0x00000200;

using PUSB_BUSIFFN_REFERENCE = void (*)(PVOID BusContext);
using PUSB_BUSIFFN_GETUSBDI_VERSION = void (*)(PVOID BusContext, PUSBD_VERSION_INFORMATION VersionInformation,
                                               PULONG HcdCapabilities);
// Writes the current USB frame number (1 ms frames, also at high speed).
using PUSB_BUSIFFN_QUERY_BUS_TIME = NTSTATUS (*)(PVOID BusContext, PULONG CurrentUsbFrame);
using PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB = NTSTATUS (*)(PVOID BusContext, PURB Urb);
using PUSB_BUSIFFN_QUERY_BUS_INFORMATION = NTSTATUS (*)(PVOID BusContext, ULONG Level, PVOID BusInformationBuffer,
                                                        PULONG BusInformationBufferLength,
                                                        PULONG BusInformationActualLength);
using PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED = BOOLEAN (*)(PVOID BusContext);

struct USB_BUS_INTERFACE_USBDI_V0 {
  USHORT Size;
  USHORT Version;
  PVOID BusContext;
  PUSB_BUSIFFN_REFERENCE InterfaceReference;
  PUSB_BUSIFFN_REFERENCE InterfaceDereference;
  PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
  PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
  PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
  PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
};
using PUSB_BUS_INTERFACE_USBDI_V0 = USB_BUS_INTERFACE_USBDI_V0*;

struct USB_BUS_INTERFACE_USBDI_V1 {
  USHORT Size;
  USHORT Version;
  PVOID BusContext;
  PUSB_BUSIFFN_REFERENCE InterfaceReference;
  PUSB_BUSIFFN_REFERENCE InterfaceDereference;
  PUSB_BUSIFFN_GETUSBDI_VERSION GetUSBDIVersion;
  PUSB_BUSIFFN_QUERY_BUS_TIME QueryBusTime;
  PUSB_BUSIFFN_SUBMIT_ISO_OUT_URB SubmitIsoOutUrb;
  PUSB_BUSIFFN_QUERY_BUS_INFORMATION QueryBusInformation;
  PUSB_BUSIFFN_IS_DEVICE_HIGH_SPEED IsDeviceHighSpeed;
};
using PUSB_BUS_INTERFACE_USBDI_V1 = USB_BUS_INTERFACE_USBDI_V1*;

static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V0) == 64);
static_assert(sizeof(USB_BUS_INTERFACE_USBDI_V1) == 72);
