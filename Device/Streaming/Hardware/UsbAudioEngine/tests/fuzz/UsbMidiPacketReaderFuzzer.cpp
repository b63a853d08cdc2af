// Received MIDI IN transfers of any length and content: only whole packets
// are read, each with a cable 0-15, a code index 0-15 and at most 3 bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MidiOutEvent.h"
#include "UsbMidiPacketReader.h"

extern "C" int LLVMFuzzerTestOneInput(const UCHAR* data, size_t size) {
  // A buffer of exactly the transfer's length, so that reading a partial
  // packet would be caught by AddressSanitizer.
  std::vector<UCHAR> transfer(data, data + size);
  UsbMidiPacketReader reader(transfer.empty() ? nullptr : transfer.data(), static_cast<ULONG>(size));
  UsbMidiInEvent e;
  size_t packets = 0;
  while (reader.Next(&e)) {
    const UCHAR* raw = transfer.data() + packets * 4;
    if (e.cable != raw[0] >> 4 || e.event[0] != (raw[0] & 0x0F)) std::abort();
    if (std::memcmp(e.event + 1, raw + 1, 3) != 0) std::abort();
    if (UsbMidiEventLength(e.event) > 3) std::abort();
    ++packets;
  }
  if (packets != size / 4 || reader.PartialBytes() != size % 4) std::abort();
  return 0;
}
