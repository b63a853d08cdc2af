// The device's MIDI ports, as the MIDI router and the port manager share them.
//
// Ports are numbered per direction from 0; a port's number is the cable
// number of its USB-MIDI packets, so a direction has at most 16. A port whose
// identifier is negative is a virtual port, offered only to the control
// filter's MIDI client session. The key changes with every configuration, so
// that a stream opened under an older one is recognised.
#pragma once

#include "WinTypes.h"

constexpr ULONG kMaxMidiPorts = 16;
// UTF-16 units, terminator included. The names live in the record, which is
// copied by value (on kernel stacks among others): 31 units keep it small,
// and every product name fits.
constexpr ULONG kMidiPortNameChars = 32;

struct MidiPortGroup {
  ULONG count;  // ports in use, at most kMaxMidiPorts
  WCHAR names[kMaxMidiPorts][kMidiPortNameChars];
  LONG identifiers[kMaxMidiPorts];  // negative: a virtual port
};

struct MidiConfiguration {
  ULONG key;
  MidiPortGroup deviceToHost;
  MidiPortGroup hostToDevice;
  ULONG pacingRates[kMaxMidiPorts];  // host-to-device, bytes a second; 0 = not paced
};
