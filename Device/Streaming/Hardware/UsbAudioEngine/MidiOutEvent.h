// MIDI bytes to USB-MIDI event packets, and the rules both directions share.
//
// A USB-MIDI event packet is 4 bytes: byte 0 holds the cable number in its
// high nibble and the code index number (CIN) in its low nibble, bytes 1-3 up
// to three MIDI bytes, unused ones 0. Packets never use running status: every
// packet carries its full status byte.
//
// A MidiOutEvent is one packet builder of the output path. The MIDI router
// takes it from its pool, feeds it a writer's bytes with Parse() (as many
// writes as the message needs) and, once it is complete and due, drains it with
// NextPacket() from the 1 ms clock tick. A short message gives one packet; a
// system-exclusive message gives as many as its length needs. Its bytes are
// not copied: the event keeps a chain of segments that point into the writers'
// buffers and tells its owner as each buffer is used up, so the writer's
// buffer must stay valid and unchanged until then.
//
// Real-time bytes (0xF8-0xFF) never enter an event in progress: Parse() stops
// in front of them and the router gives each one an event of its own.
//
// Locking: an event belongs to one port queue and is guarded by that queue's
// lock; all of it runs at PASSIVE_LEVEL or DISPATCH_LEVEL and allocates nothing.
// The cable number is added when a packet is placed in a USB transfer.
#pragma once

#include "WinTypes.h"

// Bytes of the message that the status byte begins: 3, 2 or 1; 0 for a data
// byte, 0xF0 (its length is open) and the undefined 0xF4, 0xF5, 0xF9, 0xFD.
UCHAR MidiMessageLength(UCHAR status);

// MIDI bytes that a USB-MIDI event carries, from its byte 0. Only the low
// nibble (the code index) counts, so a raw packet with its cable number gives
// the same answer. 0 for the reserved code indexes 0x0 and 0x1.
UCHAR UsbMidiEventLength(const UCHAR* event);

// The code index of a packet that the status byte begins on its own, or
// kNoCodeIndex for data bytes, 0xF0 and the undefined status bytes.
constexpr UCHAR kNoCodeIndex = 0xFF;
UCHAR StatusToCodeIndex(UCHAR status);

constexpr bool IsMidiStatus(UCHAR b) { return b >= 0x80; }
constexpr bool IsMidiRealTime(UCHAR b) { return b >= 0xF8; }

// Code indexes of the system-exclusive packets.
constexpr UCHAR kCinSysExContinue = 0x4;  // three bytes, more follow
constexpr UCHAR kCinSysExEnd1 = 0x5;      // last one byte (also a one-byte system common)
constexpr UCHAR kCinSysExEnd2 = 0x6;      // last two bytes
constexpr UCHAR kCinSysExEnd3 = 0x7;      // last three bytes
constexpr UCHAR kCinSingleByte = 0xF;

// One piece of a system-exclusive message: bytes [read, end) of a writer's
// buffer that are still to be packed. Real-time bytes in that range belong to
// their own events and are skipped when packing.
struct MidiSysExSegment {
  const UCHAR* buffer;  // start of the writer's buffer, as the writer passed it
  ULONG read;           // offset of the next byte to pack
  ULONG end;            // offset one past the last byte of the message here
  MidiSysExSegment* next;
};

// What an event needs from the router that queued it. Called with the queue
// lock held, at DISPATCH_LEVEL or below; must not block.
class IMidiOutEventOwner {
 public:
  // Every byte that the event took from this writer's buffer is packed, or
  // (`dropped`) the event was released unsent: it no longer refers to the buffer.
  virtual void OnBufferPacked(PVOID writer, const UCHAR* buffer, bool dropped) = 0;
  // Takes back a segment that the event no longer needs.
  virtual void ReleaseSegment(MidiSysExSegment* segment) = 0;

 protected:
  ~IMidiOutEventOwner() = default;
};

// Results of MidiOutEvent::Parse.
enum MidiParseResult : int {
  kMidiParseComplete = 0,      // a packet or a closed system-exclusive message is held
  kMidiParseOpen = 1,          // the bytes ran out, or the cursor stopped on a real-time byte
  kMidiParseInterrupted = -1,  // a status byte cut an unfinished message; the cursor is on it
  kMidiParseNoSegment = -2,    // a segment was needed and none was spare; nothing consumed
};

class MidiOutEvent {
 public:
  // State values. A complete short message holds its code index (2, 3, 5,
  // 8-14, 15) as the state. A system-exclusive message holds kSysEx + n, with
  // kOpen set while more bytes will follow in a later write; n (0-2) counts the
  // bytes held back in data[] between packets.
  static constexpr UCHAR kEmpty = 0xFF;
  static constexpr UCHAR kStatusSeen = 0x91;  // status seen, first data byte missing
  static constexpr UCHAR kData1Seen = 0x92;   // first data byte seen, second missing
  static constexpr UCHAR kDiscarding = 0x90;  // a lone 0xF7 or an undefined status: data bytes are dropped
  static constexpr UCHAR kSysEx = 0x84;       // closed system exclusive: its end was seen
  static constexpr UCHAR kOpen = 0x10;
  static constexpr UCHAR kSysExOpen = kSysEx | kOpen;
  static constexpr UCHAR kHeldMask = 0x03;

  // Back to empty; owner and links are kept. The chain must be empty (DetachChain).
  // An event that may hold a chain needs an owner.
  void Reset();

  // Consumes bytes[*cursor, length) into the event; see MidiParseResult.
  // *runningStatus is the writer's running status (0 = none), kept across
  // writes. *spare is a segment the event may take (it then sets *spare to
  // null) when a system-exclusive message starts or goes on in this buffer.
  int Parse(const UCHAR* bytes, ULONG length, ULONG* cursor, UCHAR* runningStatus, MidiSysExSegment** spare);

  // Writes the next packet into packet[4], which the caller has preset to
  // FF 00 00 00 (no packet). Returns 1 while the event has more to send or,
  // open, waits for more bytes (packet then left as it was); 0 when finished.
  int NextPacket(UCHAR* packet);

  // Tells the owner about every buffer the chain still refers to and hands
  // the segments back. Used when the event is released unsent. Segments over
  // `untold` (a write that is being taken back) are handed back unreported.
  void DetachChain(const UCHAR* untold = nullptr);

  // System-exclusive bytes held back between packets (0-2), which no writer's
  // buffer holds any more.
  UCHAR HeldSysExBytes() const { return IsSysEx() ? Held() : 0; }
  // Closes a system-exclusive message: what it holds is sent as its end.
  void EndSysEx() {
    if (IsSysEx()) state = static_cast<UCHAR>(state & ~kOpen);
  }

  bool IsEmpty() const { return state == kEmpty; }
  bool IsSysEx() const { return state != kEmpty && (state & 0xEC) == kSysEx; }
  bool IsOpenSysEx() const { return IsSysEx() && (state & kOpen) != 0; }
  // A short message or a system-exclusive message that may be sent.
  bool IsComplete() const { return IsSysEx() || state <= kCinSingleByte; }
  bool IsRealTime() const { return state == kCinSingleByte && IsMidiRealTime(status); }
  // Whether the chain refers to this buffer (the writer's current write).
  bool RefersTo(const UCHAR* buffer) const { return sysexTail != nullptr && sysexTail->buffer == buffer; }
  // System-exclusive bytes waiting to be packed, counted up to max.
  ULONG PendingSysExBytes(ULONG max) const;

  LONGLONG timestamp = 0;  // when the event is due, 100-ns units
  UCHAR state = kEmpty;
  UCHAR status = 0;   // status byte of the message; for code index 15 its single byte
  UCHAR data[2] = {};  // data bytes, or system-exclusive bytes held back
  MidiSysExSegment* sysex = nullptr;      // first segment of the chain
  MidiSysExSegment* sysexTail = nullptr;  // last segment of the chain
  IMidiOutEventOwner* owner = nullptr;
  PVOID writer = nullptr;  // the client stream that wrote the bytes
  MidiOutEvent* prev = nullptr;  // links in the port queue's list
  MidiOutEvent* next = nullptr;

 private:
  int ScanSysEx(const UCHAR* bytes, ULONG length, ULONG segmentStart, ULONG scanFrom, ULONG* cursor,
                MidiSysExSegment** spare);
  bool ContinuesTail(const UCHAR* bytes, ULONG start) const;
  ULONG PeekSysEx(UCHAR* out, ULONG max) const;
  void ConsumeSysEx(ULONG count);
  void ReleasePackedSegments();
  UCHAR Held() const { return state & kHeldMask; }
};
