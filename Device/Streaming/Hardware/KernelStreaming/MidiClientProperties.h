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

#include "Ks.h"
#include "WinTypes.h"

enum KSPROPERTY_DRIVERMIDI : ULONG {
  KSPROPERTY_DRIVERMIDI_OUTPUT_PORT_COUNT = 0,     // GET: u32
  KSPROPERTY_DRIVERMIDI_INPUT_PORT_COUNT = 1,      // GET: u32, at most 32
  KSPROPERTY_DRIVERMIDI_NOTIFY_EVENT = 2,          // SET: 8 bytes, the event handle
  KSPROPERTY_DRIVERMIDI_RELEASE_NOTIFY_EVENT = 3,  // SET: u32 (ignored)
  KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT = 4,      // SET: u32 port
  KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT = 5,       // SET: u32 port
  KSPROPERTY_DRIVERMIDI_CLOSE_OUTPUT_PORT = 6,     // SET: u32 port
  KSPROPERTY_DRIVERMIDI_CLOSE_INPUT_PORT = 7,      // SET: u32 port
  KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS = 8,       // SET: u32 (ignored)
  KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK = 9,      // GET: u32, bit n: output port n open
  KSPROPERTY_DRIVERMIDI_OPEN_INPUT_MASK = 10,      // GET: u32
  KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK = 11,   // GET: u32, bit n: open with an unread event
  KSPROPERTY_DRIVERMIDI_READ = 12,                 // GET: MidiReadRequest, MidiReadResult
  KSPROPERTY_DRIVERMIDI_WRITE = 13,                // SET: MidiWriteData
};

// READ's request (the whole of it).
struct MidiReadRequest {
  KSPROPERTY property;
  ULONG port;
  ULONG reserved1;
  ULONG64 buffer;  // a 32-bit caller's address is the u32 at 32
  ULONG length;
  ULONG reserved2;
};
static_assert(offsetof(MidiReadRequest, buffer) == 32 && offsetof(MidiReadRequest, length) == 40);
static_assert(sizeof(MidiReadRequest) == 48);

// WRITE's data.
struct MidiWriteData {
  ULONG port;
  ULONG reserved1;
  ULONG64 buffer;  // a 32-bit caller's address is the u32 at 8
  ULONG length;
  ULONG reserved2;
};
static_assert(offsetof(MidiWriteData, buffer) == 8 && offsetof(MidiWriteData, length) == 16);
static_assert(sizeof(MidiWriteData) == 24);

extern const KSPROPERTY_ITEM kMidiPropertyItems[14];
