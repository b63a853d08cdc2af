// The USB driver stack as a client driver sees it: descriptors, URBs, USBD
// status codes, the internal device-control codes, the USBDI bus interface
// and the USBD helpers.
#pragma once

#include "Urb.h"
#include "UsbBusInterface.h"
#include "UsbDescriptors.h"
#include "UsbIoctl.h"
#include "Usbdlib.h"
