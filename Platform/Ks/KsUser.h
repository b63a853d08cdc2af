// Connecting to a pin from user mode, as the platform's user-mode
// kernel-streaming library does: opens a pin of the filter `FilterHandle`
// with the connection and its data format (Connect is followed by the
// KSDATAFORMAT, FormatSize bytes). Returns ERROR_SUCCESS and the pin's
// handle, or the error the creation failed with. The caller's process lays
// out KSPIN_CONNECT for its bitness (KSPIN_CONNECT32 from a 32-bit one).
// The pin's handle is open for overlapped I/O.
#pragma once

#include "KsTypes.h"
#include "Windows.h"

DWORD KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess, PHANDLE ConnectionHandle);
