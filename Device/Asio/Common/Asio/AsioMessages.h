// The driver's private host messages (asioMessage selectors), sent beside
// the standard ones only to hosts of the alternate host mode; the ones marked
// "mode" only when the host also set a non-zero host mode word. The status
// flags are those of AsioSessionStatus.h.
#pragma once

#include "Asio.h"

constexpr AsioLong kAsioMessageRenderFailed = 201;     // mode; status kAsioStatusOutputLate
constexpr AsioLong kAsioMessageCaptureOverflow = 204;  // mode; status kAsioStatusCaptureOverflow
constexpr AsioLong kAsioMessageOutputError = 205;      // mode; status kAsioStatusOutputError
constexpr AsioLong kAsioMessageInputError = 206;       // mode; status kAsioStatusInputError
constexpr AsioLong kAsioMessageDeviceRemoved = 207;    // after the reset request when the devices stop or go
constexpr AsioLong kAsioMessageOtherRate = 208;        // status kAsioStatusOtherRate
constexpr AsioLong kAsioMessageNotLocked = 209;        // status kAsioStatusNotLocked
