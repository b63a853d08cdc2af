// Splitting received MIDI IN transfers into packets. DISPATCH_LEVEL.
#include "UsbMidiPacketReader.h"

// Splits four bytes per call into cable and event; offset_ advances only past whole packets that
// fitted, so bytes_ - offset_ cannot wrap.
bool UsbMidiPacketReader::Next(UsbMidiInEvent* out) {
  if (bytes_ - offset_ < kPacketBytes) return false;
  const UCHAR* p = buffer_ + offset_;
  offset_ += kPacketBytes;
  out->cable = static_cast<UCHAR>(p[0] >> 4);
  out->event[0] = static_cast<UCHAR>(p[0] & 0x0F);
  out->event[1] = p[1];
  out->event[2] = p[2];
  out->event[3] = p[3];
  return true;
}
