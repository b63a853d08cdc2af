// Client MIDI output byte streams, split into writes at random, through the
// packet builder. Checks every packet against the USB-MIDI packet format, the
// bytes the packets carry against a model of the MIDI byte stream, that every
// write the messages took bytes from is done exactly once (the writer frees
// its buffer at once then, so a byte packed later is a use after free) and
// that every segment is handed back.
#include <cstdlib>
#include <vector>

#include "../support/MidiEncodeHarness.h"
#include "MidiOutEvent.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsLegalCodeIndex(UCHAR cin) { return cin >= 0x2; }

// The MIDI bytes that the packets must carry, apart from the real-time ones:
// running status written out, a data byte without a status on its own,
// messages cut by a status byte dropped, the undefined and lone end-of-
// exclusive status bytes dropped with their data bytes, system-exclusive
// messages as far as they went. At the end an open system-exclusive message
// has sent its bytes in whole packets of three; an unfinished message nothing.
std::vector<UCHAR> ModelMessageBytes(const UCHAR* bytes, size_t size) {
  std::vector<UCHAR> out;
  std::vector<UCHAR> message;  // a short message being collected
  std::vector<UCHAR> sysex;    // a system-exclusive message being collected
  bool inSysEx = false;
  bool discarding = false;
  UCHAR running = 0;
  const auto emit = [&out](const std::vector<UCHAR>& m) { out.insert(out.end(), m.begin(), m.end()); };
  for (size_t i = 0; i < size; ++i) {
    const UCHAR b = bytes[i];
    if (IsMidiRealTime(b)) continue;
    if (inSysEx) {
      if (!IsMidiStatus(b) || b == 0xF7) {
        sysex.push_back(b);
        if (b != 0xF7) continue;
      }
      emit(sysex);
      sysex.clear();
      inSysEx = false;
      if (b == 0xF7) continue;
    }
    if (IsMidiStatus(b)) {
      message.clear();
      discarding = false;
      running = b < 0xF0 ? b : 0;
      if (b == 0xF0) {
        inSysEx = true;
        sysex = {b};
      } else if (b == 0xF6) {
        out.push_back(b);
      } else if (MidiMessageLength(b) == 0 || b == 0xF7) {
        discarding = true;
      } else {
        message = {b};
      }
      continue;
    }
    if (message.empty() && !discarding && running != 0) message = {running};
    if (!message.empty()) {
      message.push_back(b);
      if (message.size() == MidiMessageLength(message[0])) {
        emit(message);
        message.clear();
      }
    } else if (!discarding) {
      out.push_back(b);
    }
  }
  if (inSysEx) sysex.resize(sysex.size() / 3 * 3);
  emit(sysex);
  return out;
}

}  // namespace

// Input: byte 0 seeds the split points; the rest is the byte stream.
extern "C" int LLVMFuzzerTestOneInput(const UCHAR* data, size_t size) {
  if (size == 0) return 0;
  unsigned split = data[0];
  MidiEncodeHarness harness;
  size_t i = 1;
  while (i < size) {
    split = split * 1103515245u + 12345u;
    const size_t n = 1 + (split >> 16) % 7;
    const size_t end = i + n < size ? i + n : size;
    harness.Write(std::vector<UCHAR>(data + i, data + end));
    i = end;
  }
  harness.Close();

  std::vector<UCHAR> realTime;
  std::vector<UCHAR> carried;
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
    if (cin == 0xF && IsMidiRealTime(p[1])) {
      realTime.push_back(p[1]);
    } else {
      carried.insert(carried.end(), p.begin() + 1, p.begin() + 1 + length);
    }
  }
  std::vector<UCHAR> expectedRealTime;
  for (size_t k = 1; k < size; ++k) {
    if (IsMidiRealTime(data[k]) && StatusToCodeIndex(data[k]) != kNoCodeIndex) expectedRealTime.push_back(data[k]);
  }
  Check(realTime == expectedRealTime);
  Check(carried == ModelMessageBytes(data + 1, size - 1));

  Check(harness.segmentsOut == 0);
  for (size_t w = 0; w < harness.writesDone.size(); ++w) {
    Check(harness.writesDone[w] == (harness.referenced[w] ? 1 : 0));
  }
  return 0;
}
