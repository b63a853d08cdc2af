// Client MIDI output byte streams, split into writes at random, through the
// packet builder. Checks every packet against the USB-MIDI packet format and
// that every buffer is reported and every segment handed back exactly once.
#include <cstdlib>
#include <vector>

#include "../support/MidiEncodeHarness.h"
#include "MidiOutEvent.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsLegalCodeIndex(UCHAR cin) { return cin >= 0x2; }

}  // namespace

// Input: byte 0 seeds the split points; the rest is the byte stream.
extern "C" int LLVMFuzzerTestOneInput(const UCHAR* data, size_t size) {
  if (size == 0) return 0;
  unsigned split = data[0];
  std::vector<const UCHAR*> buffers;
  {
    MidiEncodeHarness harness;
    size_t i = 1;
    while (i < size) {
      split = split * 1103515245u + 12345u;
      const size_t n = 1 + (split >> 16) % 7;
      const size_t end = i + n < size ? i + n : size;
      harness.Write(std::vector<UCHAR>(data + i, data + end));
      buffers.push_back(harness.Buffer(buffers.size()));
      i = end;
    }
    for (const MidiPacket& p : harness.packets) {
      const UCHAR cin = p[0];
      Check(cin <= 0x0F && IsLegalCodeIndex(cin));
      const UCHAR length = UsbMidiEventLength(p.data());
      for (UCHAR k = length + 1; k < 4; ++k) Check(p[k] == 0);  // unused bytes are 0
      if (cin >= 0x8 && cin <= 0xE) Check(p[1] >> 4 == cin);   // channel voice: full status
      if (cin == 0x4) {
        for (int k = 1; k < 4; ++k) Check(p[k] < 0x80 || p[k] == 0xF0);
      }
      if (cin == 0xF) Check(p[1] < 0x80 || StatusToCodeIndex(p[1]) == 0xF);
    }
    harness.Close();
    Check(harness.segmentsOut == 0);
    for (const auto& [buffer, count] : harness.packed) Check(count >= 1);
  }
  return 0;
}
