// The USB request property set of the control filter,
// KSPROPSETID_DriverUsbRequest: one class-interface control request of a
// user-mode client, passed to the device and back.
//
// The request is 96 bytes: the KSPROPERTY, then the record below at 24. The
// data is a 128-byte block: GET receives the device's answer in it (short
// transfers allowed), SET sends its first `length` bytes. A length above
// the block is refused before anything is sent (STATUS_INVALID_BUFFER_SIZE);
// a tag other than 4096 is refused by the device, which sends nothing.
//
// Any client that can open the control filter can send any class-interface
// request to the controller: the set is that door, by design.
#pragma once

#include <cstddef>

#include "DriverPropertySets.h"
#include "Ks.h"
#include "WinTypes.h"

// The class request record (the whole property request).
struct DriverClassRequest {
  KSPROPERTY property;
  ULONG tag;  // 4096
  UCHAR request;
  UCHAR unused1;
  USHORT value;
  USHORT index;
  USHORT unused2;
  ULONG length;
  UCHAR unused3[56];
};
static_assert(offsetof(DriverClassRequest, property) == 0 && offsetof(DriverClassRequest, tag) == 24 &&
              offsetof(DriverClassRequest, request) == 28 && offsetof(DriverClassRequest, unused1) == 29 &&
              offsetof(DriverClassRequest, value) == 30 && offsetof(DriverClassRequest, index) == 32 &&
              offsetof(DriverClassRequest, unused2) == 34 && offsetof(DriverClassRequest, length) == 36 &&
              offsetof(DriverClassRequest, unused3) == 40);
static_assert(sizeof(DriverClassRequest) == 96);
constexpr ULONG kClassRequestDataBytes = 128;

extern const KSPROPERTY_ITEM kUsbRequestPropertyItems[1];
