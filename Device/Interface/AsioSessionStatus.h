// The status flags of an ASIO session (KSPROPERTY_DRIVERASIO_STATUS, a u32):
// set by the stream engine, by buffer-size changes and by HALF_DONE's clock
// check; read and cleared by STATUS, cleared by START. While any flag is
// set, HALF_DONE is refused. The kernel driver stores them and the ASIO
// driver reads them: both take them from here.
#pragma once

#include "WinTypes.h"

constexpr ULONG kAsioStatusOutputLate = 0x01;       // the output half did not reach the device for a period
constexpr ULONG kAsioStatusCaptureOverflow = 0x02;  // captured input did not fit the stream's ring
constexpr ULONG kAsioStatusOutputError = 0x04;      // error on a USB OUT endpoint
constexpr ULONG kAsioStatusInputError = 0x08;       // error on a USB IN endpoint
constexpr ULONG kAsioStatusBufferSize = 0x10;       // the driver-wide buffer size changed
constexpr ULONG kAsioStatusResetWanted = 0x20;      // the latencies changed: the host should start again
constexpr ULONG kAsioStatusOtherRate = 0x40;        // the clock is locked at another rate
constexpr ULONG kAsioStatusNotLocked = 0x80;        // the clock is not locked
// What the engine reports to ask for a restart; never stored as status.
constexpr ULONG kAsioRestartRequest = 0x100;
