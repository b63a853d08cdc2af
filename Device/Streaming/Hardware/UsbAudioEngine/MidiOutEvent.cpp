// MIDI message rules and the output packet builder. Runs at PASSIVE_LEVEL or
// DISPATCH_LEVEL under the owning port queue's lock; allocates nothing.
#include "MidiOutEvent.h"

namespace {

// Message length by status byte 0xF0-0xFF (system messages).
constexpr UCHAR kSystemLength[16] = {
    0,  // F0 system exclusive: open length
    2,  // F1 time code quarter frame
    3,  // F2 song position
    2,  // F3 song select
    0,  // F4 undefined
    0,  // F5 undefined
    1,  // F6 tune request
    1,  // F7 end of exclusive
    1,  // F8 timing clock
    0,  // F9 undefined
    1,  // FA start
    1,  // FB continue
    1,  // FC stop
    0,  // FD undefined
    1,  // FE active sensing
    1,  // FF reset
};

// Code index by status byte 0xF0-0xFF.
constexpr UCHAR kSystemCodeIndex[16] = {
    kNoCodeIndex, 0x2, 0x3, 0x2, kNoCodeIndex, kNoCodeIndex, 0x5, 0x5,
    0xF,          kNoCodeIndex, 0xF, 0xF, 0xF, kNoCodeIndex, 0xF, 0xF,
};

// MIDI bytes by code index (USB MIDI 1.0 class definition, table 4-1).
constexpr UCHAR kCodeIndexLength[16] = {
    0,  // 0 miscellaneous (reserved)
    0,  // 1 cable event (reserved)
    2,  // 2 two-byte system common
    3,  // 3 three-byte system common
    3,  // 4 system exclusive starts or continues
    1,  // 5 one-byte system common, or system exclusive ends with one byte
    2,  // 6 system exclusive ends with two bytes
    3,  // 7 system exclusive ends with three bytes
    3,  // 8 note off
    3,  // 9 note on
    3,  // A poly key pressure
    3,  // B control change
    2,  // C program change
    2,  // D channel pressure
    3,  // E pitch bend
    1,  // F single byte
};

// Bytes of a system-exclusive chain that belong to the message: data bytes,
// 0xF0 and 0xF7. Real-time bytes between them are sent by their own events.
constexpr bool IsSysExByte(UCHAR b) { return b < 0x80 || b == 0xF0 || b == 0xF7; }

}  // namespace

UCHAR MidiMessageLength(UCHAR status) {
  if (status < 0x80) return 0;
  if (status < 0xC0) return 3;
  if (status < 0xE0) return 2;
  if (status < 0xF0) return 3;
  return kSystemLength[status & 0x0F];
}

UCHAR UsbMidiEventLength(const UCHAR* event) { return kCodeIndexLength[event[0] & 0x0F]; }

UCHAR StatusToCodeIndex(UCHAR status) {
  if (status < 0x80) return kNoCodeIndex;
  if (status < 0xF0) return static_cast<UCHAR>(status >> 4);
  return kSystemCodeIndex[status & 0x0F];
}

void MidiOutEvent::Reset() {
  timestamp = 0;
  state = kEmpty;
  status = 0;
  data[0] = data[1] = 0;
  sysex = sysexTail = nullptr;
  writer = nullptr;
}

int MidiOutEvent::Parse(const UCHAR* bytes, ULONG length, ULONG* cursor, UCHAR* runningStatus,
                        MidiSysExSegment** spare) {
  ULONG i = *cursor;
  if (state <= kCinSingleByte) return kMidiParseComplete;  // nothing more is taken
  if (IsSysEx()) {
    if (!IsOpenSysEx()) return kMidiParseComplete;
    return ScanSysEx(bytes, length, i, i, cursor, spare);
  }
  while (i < length) {
    const UCHAR b = bytes[i];
    if (state == kEmpty) {
      if (!IsMidiStatus(b)) {
        if (*runningStatus != 0) {
          // Running status: the packet carries the status again; the byte is
          // taken as the first data byte below.
          state = kStatusSeen;
          status = *runningStatus;
          continue;
        }
        // A data byte with no status to belong to goes out on its own.
        state = kCinSingleByte;
        status = b;
        *cursor = i + 1;
        return kMidiParseComplete;
      }
      if (IsMidiRealTime(b)) {
        ++i;
        const UCHAR cin = StatusToCodeIndex(b);
        if (cin == kNoCodeIndex) continue;  // undefined real-time byte: dropped
        state = cin;
        status = b;
        *cursor = i;
        return kMidiParseComplete;
      }
      if (b == 0xF0) {
        if (*spare == nullptr) {
          *cursor = i;
          return kMidiParseNoSegment;
        }
        *runningStatus = 0;
        state = kSysExOpen;
        return ScanSysEx(bytes, length, i, i + 1, cursor, spare);
      }
      *runningStatus = b < 0xF0 ? b : 0;
      ++i;
      const UCHAR messageLength = MidiMessageLength(b);
      if (b == 0xF6) {
        state = kCinSysExEnd1;
        status = b;
        *cursor = i;
        return kMidiParseComplete;
      }
      if (messageLength == 0 || b == 0xF7) {
        // 0xF7 outside system exclusive, 0xF4, 0xF5: no message. They and the
        // data bytes after them are dropped up to the next status byte.
        state = kDiscarding;
        status = b;
        continue;
      }
      state = kStatusSeen;
      status = b;
      continue;
    }

    // A message in progress: a real-time byte goes to its own event, any
    // other status byte cuts the message short.
    if (IsMidiRealTime(b)) {
      *cursor = i;
      return kMidiParseOpen;
    }
    if (IsMidiStatus(b)) {
      *cursor = i;
      return kMidiParseInterrupted;
    }
    ++i;
    if (state == kDiscarding) continue;
    if (state == kStatusSeen) {
      data[0] = b;
      if (MidiMessageLength(status) == 2) {
        state = StatusToCodeIndex(status);
        *cursor = i;
        return kMidiParseComplete;
      }
      state = kData1Seen;
      continue;
    }
    data[1] = b;  // kData1Seen
    state = StatusToCodeIndex(status);
    *cursor = i;
    return kMidiParseComplete;
  }
  *cursor = i;
  return kMidiParseOpen;
}

// Scans an open system-exclusive message from scanFrom; the bytes from
// segmentStart on belong to it. The scan ends at 0xF7 (closed, taken), a
// real-time byte (taken into the segment, skipped when packing; the cursor
// stays on it), another status byte (closed without 0xF7, the cursor on it)
// or the end of the buffer.
int MidiOutEvent::ScanSysEx(const UCHAR* bytes, ULONG length, ULONG segmentStart, ULONG scanFrom, ULONG* cursor,
                            MidiSysExSegment** spare) {
  ULONG i = scanFrom;
  ULONG end = length;
  ULONG next = length;
  int result = kMidiParseOpen;
  bool close = false;
  for (; i < length; ++i) {
    const UCHAR b = bytes[i];
    if (!IsMidiStatus(b)) continue;
    if (b == 0xF7) {
      end = next = i + 1;
      close = true;
      result = kMidiParseComplete;
    } else if (IsMidiRealTime(b)) {
      end = i + 1;
      next = i;
    } else {
      end = next = i;
      close = true;
      result = kMidiParseInterrupted;
    }
    break;
  }

  if (end > segmentStart) {
    if (ContinuesTail(bytes, segmentStart)) {
      // The same write going on after its real-time bytes: one segment per
      // buffer, so that the writer hears of the buffer once, when all of it
      // is packed.
      sysexTail->end = end;
    } else {
      if (*spare == nullptr) {
        *cursor = segmentStart;
        return kMidiParseNoSegment;
      }
      MidiSysExSegment* segment = *spare;
      *spare = nullptr;
      *segment = {.buffer = bytes, .read = segmentStart, .end = end, .next = nullptr};
      if (sysexTail != nullptr) {
        sysexTail->next = segment;
      } else {
        sysex = segment;
      }
      sysexTail = segment;
    }
  }
  if (close) state = static_cast<UCHAR>(state & ~kOpen);
  *cursor = next;
  return result;
}

// Whether bytes from `start` on continue the tail segment: the same buffer,
// with nothing but real-time bytes (each sent by its own event, skipped when
// packing) since the segment's end.
bool MidiOutEvent::ContinuesTail(const UCHAR* bytes, ULONG start) const {
  if (sysexTail == nullptr || sysexTail->buffer != bytes || sysexTail->end > start) return false;
  for (ULONG i = sysexTail->end; i < start; ++i) {
    if (!IsMidiRealTime(bytes[i])) return false;
  }
  return true;
}

// Copies up to max message bytes that wait to be packed (held ones first)
// without taking them; returns how many there are, up to max.
ULONG MidiOutEvent::PeekSysEx(UCHAR* out, ULONG max) const {
  ULONG n = 0;
  for (UCHAR h = 0; h < Held() && n < max; ++h) out[n++] = data[h];
  for (const MidiSysExSegment* s = sysex; s != nullptr && n < max; s = s->next) {
    for (ULONG i = s->read; i < s->end && n < max; ++i) {
      if (IsSysExByte(s->buffer[i])) out[n++] = s->buffer[i];
    }
  }
  return n;
}

ULONG MidiOutEvent::PendingSysExBytes(ULONG max) const {
  ULONG n = Held() < max ? Held() : max;
  for (const MidiSysExSegment* s = sysex; s != nullptr && n < max; s = s->next) {
    for (ULONG i = s->read; i < s->end && n < max; ++i) {
      if (IsSysExByte(s->buffer[i])) ++n;
    }
  }
  return n;
}

// Takes count message bytes: the held ones first, then from the chain.
void MidiOutEvent::ConsumeSysEx(ULONG count) {
  UCHAR held = Held();
  const UCHAR fromHeld = static_cast<UCHAR>(count < held ? count : held);
  if (fromHeld > 0) {
    if (fromHeld < held) data[0] = data[fromHeld];
    held = static_cast<UCHAR>(held - fromHeld);
    count -= fromHeld;
    state = static_cast<UCHAR>((state & ~kHeldMask) | held);
  }
  for (MidiSysExSegment* s = sysex; s != nullptr && count > 0; s = s->next) {
    while (s->read < s->end && count > 0) {
      if (IsSysExByte(s->buffer[s->read])) --count;
      ++s->read;
    }
  }
}

// Detaches the segments at the front of the chain whose message bytes are all
// packed, telling the owner about each writer's buffer.
void MidiOutEvent::ReleasePackedSegments() {
  while (sysex != nullptr) {
    MidiSysExSegment* s = sysex;
    while (s->read < s->end && !IsSysExByte(s->buffer[s->read])) ++s->read;
    if (s->read < s->end) return;
    sysex = s->next;
    if (sysex == nullptr) sysexTail = nullptr;
    owner->OnBufferPacked(writer, s->buffer, false);
    owner->ReleaseSegment(s);
  }
}

int MidiOutEvent::NextPacket(UCHAR* packet) {
  if (state <= kCinSingleByte) {
    packet[0] = state;
    packet[1] = status;
    packet[2] = data[0];
    packet[3] = data[1];
    return 0;
  }
  if (state == kEmpty) return 0;
  if (!IsSysEx()) return 1;  // a short message still being written

  UCHAR next[4] = {};
  const ULONG available = PeekSysEx(next, 4);
  if (available >= 4 || (IsOpenSysEx() && available == 3)) {
    packet[0] = kCinSysExContinue;
    packet[1] = next[0];
    packet[2] = next[1];
    packet[3] = next[2];
    ConsumeSysEx(3);
    ReleasePackedSegments();
    return 1;
  }
  if (IsOpenSysEx()) {
    // Fewer than three bytes until the writer's next write: keep them here so
    // that the writer's buffer is free, and send them with the next bytes.
    ConsumeSysEx(available);
    data[0] = next[0];
    data[1] = next[1];
    state = static_cast<UCHAR>(kSysExOpen | available);
    ReleasePackedSegments();
    return 1;
  }
  ConsumeSysEx(available);
  ReleasePackedSegments();
  if (available == 0) return 0;  // cut short right after a full packet
  packet[0] = static_cast<UCHAR>(kCinSysExEnd1 + available - 1);
  packet[1] = next[0];
  packet[2] = next[1];
  packet[3] = next[2];
  return 0;
}

void MidiOutEvent::DetachChain(const UCHAR* untold) {
  while (sysex != nullptr) {
    MidiSysExSegment* s = sysex;
    sysex = s->next;
    if (s->buffer != untold) owner->OnBufferPacked(writer, s->buffer, true);
    owner->ReleaseSegment(s);
  }
  sysexTail = nullptr;
}
