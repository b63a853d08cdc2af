// The MIDI client property set of the control filter, KSPROPSETID_DriverMidi:
// a user-mode client's MIDI session on the device's virtual ports, without a
// kernel-streaming MIDI pin (MidiClientSession holds its state).
//
// Every request is a KSPROPERTY (24 bytes) but READ's (48, below). Ports,
// counts and masks are u32 data; handles and addresses are 64-bit, or from a
// 32-bit process 32-bit values at the same offsets, sign-extended.
//
//   counts, NOTIFY_EVENT(e), OPEN_INPUT_PORT(i), OPEN_OUTPUT_PORT(o)
//   READ(i, buffer) -> at once or parked until an event    (e is set as it comes)
//   WRITE(o, bytes) -> the first byte is inverted once the driver is done with them
//   CLOSE_ALL_PORTS, RELEASE_NOTIFY_EVENT
#pragma once

#include <cstddef>

#include "DriverPropertySets.h"
#include "DriverRecords.h"
#include "Ks.h"
#include "WinTypes.h"

// READ's request (the whole of it).
struct MidiReadRequest {
  KSPROPERTY property;
  ULONG port;
  ULONG reserved1;
  ULONG64 buffer;  // a 32-bit caller's address is the u32 at 32
  ULONG length;
  ULONG reserved2;
};
static_assert(offsetof(MidiReadRequest, property) == 0 && offsetof(MidiReadRequest, port) == 24 &&
              offsetof(MidiReadRequest, reserved1) == 28 && offsetof(MidiReadRequest, buffer) == 32 &&
              offsetof(MidiReadRequest, length) == 40 && offsetof(MidiReadRequest, reserved2) == 44);
static_assert(sizeof(MidiReadRequest) == 48);

extern const KSPROPERTY_ITEM kMidiPropertyItems[14];
