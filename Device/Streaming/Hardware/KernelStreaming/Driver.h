// The driver's entry point. Loaded by the system (or a test, or tessaro-sim)
// as an AVStream minidriver: DriverEntry hands kernel streaming the device
// descriptor (the plug-and-play and power dispatch and the control filter);
// the audio filters are made at run time by the device context.
#pragma once

#include "Ks.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
