// Reads the USB-MIDI event packets of one received MIDI IN transfer.
//
// A transfer holds whole 4-byte packets; a device may pad it with empty
// packets (code index 0), which carry no MIDI bytes. Only whole packets are
// read: a tail shorter than a packet (a transfer length that is not a multiple
// of 4) is never taken for a packet, so stale bytes of the transfer buffer
// beyond it are never delivered.
//
// Used from the MIDI IN completion at DISPATCH_LEVEL; allocates nothing.
//
//   UsbMidiPacketReader reader(buffer, transferred);
//   UsbMidiInEvent e;
//   while (reader.Next(&e)) Deliver(e.cable, e.event);
#pragma once

#include "WinTypes.h"

// A received packet taken apart: the cable number (the device-to-host port)
// and the event as the port manager takes it, byte 0 being the code index.
struct UsbMidiInEvent {
  UCHAR cable;     // high nibble of byte 0, 0-15
  UCHAR event[4];  // code index (0x0-0xF), then bytes 1-3 as received
};

class UsbMidiPacketReader {
 public:
  static constexpr ULONG kPacketBytes = 4;

  UsbMidiPacketReader(const UCHAR* buffer, ULONG bytes) : buffer_(buffer), bytes_(buffer ? bytes : 0) {}

  // The next whole packet, or false when none is left.
  bool Next(UsbMidiInEvent* out);

  // Bytes at the end of the transfer that make no whole packet.
  ULONG PartialBytes() const { return bytes_ % kPacketBytes; }

 private:
  const UCHAR* buffer_;
  ULONG bytes_;
  ULONG offset_ = 0;
};
