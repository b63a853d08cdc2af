// MIDI message rules and the output packet builder, checked against the USB
// MIDI 1.0 class definition's packet format.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/MidiEncodeHarness.h"
#include "MidiOutEvent.h"

namespace {

using Bytes = std::vector<UCHAR>;
using Packets = std::vector<MidiPacket>;

// Comparing packet lists as text makes a failed check print readable hex. Four two-digit bytes and
// three spaces are 11 characters plus the terminator, so 16 is enough; an empty list gives "[]".
std::string ToString(const Packets& packets) {
  std::string s;
  for (const MidiPacket& p : packets) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", p[0], p[1], p[2], p[3]);
    if (!s.empty()) s += ", ";
    s += text;
  }
  return "[" + s + "]";
}

// The code index number table of the class definition: MIDI bytes per event.
TEST(UsbMidiEventLength, MatchesTheClassDefinitionForEveryCodeIndex) {
  constexpr UCHAR kExpected[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
  for (UCHAR cin = 0; cin < 16; ++cin) {
    for (UCHAR cable = 0; cable < 16; ++cable) {
      // The cable is the high nibble and the code index the low one: cable 3 with index 9 is 0x39,
      // which must still give 3 bytes. A length lookup that forgot to mask out the cable would
      // fail from cable 1 on.
      const UCHAR event[4] = {static_cast<UCHAR>(cable << 4 | cin), 0, 0, 0};
      EXPECT_EQ(UsbMidiEventLength(event), kExpected[cin]) << "code index " << int(cin) << " cable " << int(cable);
    }
  }
}

// Every byte value: the code index that it begins a packet with, and the
// length of the message it begins, from an independent reading of MIDI 1.0.
TEST(StatusToCodeIndex, GivesEveryByteItsCodeIndexAndMessageLength) {
  for (int v = 0; v < 256; ++v) {
    const UCHAR b = static_cast<UCHAR>(v);
    // These defaults stand for bytes that begin no packet of their own: data bytes below 0x80, F0,
    // whose packets depend on the bytes that follow, and the undefined F4, F5, F9 and FD.
    UCHAR cin = kNoCodeIndex;
    UCHAR length = 0;
    if (b >= 0x80 && b < 0xF0) {
      // For example 0x91 gives index 9 and length 3, while 0xC5 gives index 0xC and length 2,
      // because program change and channel pressure carry a single data byte.
      cin = static_cast<UCHAR>(b >> 4);  // channel voice: the high nibble
      length = (cin == 0xC || cin == 0xD) ? 2 : 3;
    }
    switch (b) {
      case 0xF1: case 0xF3: cin = 0x2; length = 2; break;  // quarter frame, song select
      case 0xF2: cin = 0x3; length = 3; break;             // song position
      case 0xF6: cin = 0x5; length = 1; break;             // tune request
      case 0xF7: cin = 0x5; length = 1; break;             // end of exclusive
      case 0xF8: case 0xFA: case 0xFB: case 0xFC: case 0xFE: case 0xFF:
        cin = 0xF; length = 1; break;                      // real time
      default: break;                                      // F0, F4, F5, F9, FD
    }
    EXPECT_EQ(StatusToCodeIndex(b), cin) << "byte 0x" << std::hex << v;
    EXPECT_EQ(MidiMessageLength(b), length) << "byte 0x" << std::hex << v;
    // The two length functions must agree: 0xF2 maps to index 3, and an event with index 3 has 3
    // bytes, the length of a song position message. Bytes without a code index have no event to
    // compare.
    if (cin != kNoCodeIndex) {
      const UCHAR event[4] = {cin, 0, 0, 0};
      EXPECT_EQ(UsbMidiEventLength(event), length) << "byte 0x" << std::hex << v;
    }
  }
}

// Each element of writes is passed to the harness as a separate write, in order, so a message or a
// running status can span them. The expected packets are those of all the writes together.
struct EncodeCase {
  const char* name;
  std::vector<Bytes> writes;
  Packets expected;
};

// Byte streams (split into the writes shown) and the packets they give.
TEST(MidiOutEvent, EncodesByteStreamsAsUsbMidiPackets) {
  // In a system-exclusive message, index 4 carries three bytes with more to follow, and 5, 6 and 7
  // end it with one, two or three. Nine bytes F0 1 to 7 F7 therefore give 4, 4, 7. A message cut
  // short by a status byte also ends with 5, 6 or 7 but gets no F7 added: F0 01 02 03 04 before
  // 0x90 gives index 4, then 06 03 04 00. Real-time bytes overtake the message they interrupt.
  const std::vector<EncodeCase> cases = {
      {"note on", {{0x90, 0x40, 0x7F}}, {{0x09, 0x90, 0x40, 0x7F}}},
      {"program change", {{0xC0, 0x05}}, {{0x0C, 0xC0, 0x05, 0x00}}},
      {"every channel voice kind",
       {{0x81, 0x10, 0x20, 0xA2, 0x11, 0x21, 0xB3, 0x12, 0x22, 0xD4, 0x13, 0xE5, 0x14, 0x24}},
       {{0x08, 0x81, 0x10, 0x20}, {0x0A, 0xA2, 0x11, 0x21}, {0x0B, 0xB3, 0x12, 0x22}, {0x0D, 0xD4, 0x13, 0x00},
        {0x0E, 0xE5, 0x14, 0x24}}},
      {"song position", {{0xF2, 0x10, 0x20}}, {{0x03, 0xF2, 0x10, 0x20}}},
      {"quarter frame", {{0xF1, 0x10}}, {{0x02, 0xF1, 0x10, 0x00}}},
      {"song select", {{0xF3, 0x05}}, {{0x02, 0xF3, 0x05, 0x00}}},
      {"tune request", {{0xF6}}, {{0x05, 0xF6, 0x00, 0x00}}},
      {"every real-time byte", {{0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF}},
       {{0x0F, 0xF8, 0, 0}, {0x0F, 0xFA, 0, 0}, {0x0F, 0xFB, 0, 0}, {0x0F, 0xFC, 0, 0}, {0x0F, 0xFE, 0, 0},
        {0x0F, 0xFF, 0, 0}}},
      {"stray data byte", {{0x40}}, {{0x0F, 0x40, 0x00, 0x00}}},
      {"running status expanded", {{0x90, 0x40, 0x7F, 0x41, 0x00}}, {{0x09, 0x90, 0x40, 0x7F}, {0x09, 0x90, 0x41, 0x00}}},
      {"running status of a two-byte message", {{0xC0, 0x05, 0x06}}, {{0x0C, 0xC0, 0x05, 0}, {0x0C, 0xC0, 0x06, 0}}},
      {"running status across writes", {{0x90, 0x40, 0x7F}, {0x41, 0x00}},
       {{0x09, 0x90, 0x40, 0x7F}, {0x09, 0x90, 0x41, 0x00}}},
      {"note on split across writes", {{0x90, 0x40}, {0x7F}}, {{0x09, 0x90, 0x40, 0x7F}}},
      {"interrupted message dropped", {{0x90, 0x90, 0x40, 0x7F}}, {{0x09, 0x90, 0x40, 0x7F}}},
      {"real time inside a message", {{0x90, 0x40, 0xF8, 0x7F}}, {{0x0F, 0xF8, 0, 0}, {0x09, 0x90, 0x40, 0x7F}}},
      {"real time keeps running status", {{0x90, 0x40, 0x7F, 0xF8, 0x41, 0x00}},
       {{0x0F, 0xF8, 0, 0}, {0x09, 0x90, 0x40, 0x7F}, {0x09, 0x90, 0x41, 0x00}}},
      {"system common clears running status", {{0x90, 0x40, 0x7F, 0xF1, 0x10, 0x40}},
       {{0x09, 0x90, 0x40, 0x7F}, {0x02, 0xF1, 0x10, 0x00}, {0x0F, 0x40, 0x00, 0x00}}},
      {"undefined real time dropped, also inside a message", {{0xF9, 0x90, 0xFD, 0x40, 0x7F}},
       {{0x09, 0x90, 0x40, 0x7F}}},
      {"undefined system common and its data dropped", {{0xF4, 0x01, 0x02, 0x03, 0x04, 0xF5, 0x05, 0x90, 0x40, 0x7F}},
       {{0x09, 0x90, 0x40, 0x7F}}},
      {"sysex ends with two", {{0xF0, 0x01, 0x02, 0x03, 0xF7}}, {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0x00}}},
      {"sysex ends with one", {{0xF0, 0x01, 0x02, 0xF7}}, {{0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0x00, 0x00}}},
      {"sysex ends with three", {{0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}},
       {{0x04, 0xF0, 0x01, 0x02}, {0x07, 0x03, 0x04, 0xF7}}},
      {"empty sysex", {{0xF0, 0xF7}}, {{0x06, 0xF0, 0xF7, 0x00}}},
      {"sysex of nine bytes", {{0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7}},
       {{0x04, 0xF0, 1, 2}, {0x04, 3, 4, 5}, {0x07, 6, 7, 0xF7}}},
      {"sysex across two writes", {{0xF0, 0x01, 0x02}, {0x03, 0x04, 0xF7}},
       {{0x04, 0xF0, 0x01, 0x02}, {0x07, 0x03, 0x04, 0xF7}}},
      {"sysex across three writes", {{0xF0, 0x01}, {0x02}, {0xF7}}, {{0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0, 0}}},
      {"sysex one byte a write", {{0xF0}, {0x01}, {0x02}, {0x03}, {0x04}, {0xF7}},
       {{0x04, 0xF0, 0x01, 0x02}, {0x07, 0x03, 0x04, 0xF7}}},
      {"real time inside sysex goes first", {{0xF0, 0x01, 0xF8, 0x02, 0x03, 0xF7}},
       {{0x0F, 0xF8, 0, 0}, {0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0x00}}},
      {"real time opening the next write of a sysex", {{0xF0, 0x01}, {0xFE, 0x02, 0xF7}},
       {{0x0F, 0xFE, 0, 0}, {0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0, 0}}},
      {"sysex cut short by a status byte", {{0xF0, 0x01, 0x02, 0x03, 0x04, 0x90, 0x40, 0x7F}},
       {{0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0x04, 0x00}, {0x09, 0x90, 0x40, 0x7F}}},
      {"sysex cut short in the next write", {{0xF0, 0x01, 0x02, 0x03}, {0xC1, 0x07}},
       {{0x04, 0xF0, 0x01, 0x02}, {0x05, 0x03, 0x00, 0x00}, {0x0C, 0xC1, 0x07, 0x00}}},
      {"sysex cut short by another sysex", {{0xF0, 0x01, 0xF0, 0x02, 0xF7}},
       {{0x06, 0xF0, 0x01, 0x00}, {0x07, 0xF0, 0x02, 0xF7}}},
      {"sysex clears running status", {{0x90, 0x40, 0x7F, 0xF0, 0xF7, 0x40}},
       {{0x09, 0x90, 0x40, 0x7F}, {0x06, 0xF0, 0xF7, 0x00}, {0x0F, 0x40, 0x00, 0x00}}},
      {"two sysex in one write", {{0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}},
       {{0x07, 0xF0, 0x01, 0xF7}, {0x07, 0xF0, 0x02, 0xF7}}},
      {"lone end of exclusive, then a message", {{0xF7}, {0x90, 0x40, 0x7F}}, {{0x09, 0x90, 0x40, 0x7F}}},
      {"lone end of exclusive drops its data bytes only", {{0xF7, 0x40}, {0x41}, {0xC0, 0x05}},
       {{0x0C, 0xC0, 0x05, 0x00}}},
      {"lone end of exclusive before a sysex", {{0xF7, 0xF0, 0x01, 0xF7}}, {{0x07, 0xF0, 0x01, 0xF7}}},
      {"empty write", {{}, {0x90, 0x40, 0x7F}, {}}, {{0x09, 0x90, 0x40, 0x7F}}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps running status and open messages from leaking into the
    // next one.
    MidiEncodeHarness harness;
    for (const Bytes& w : c.writes) harness.Write(w);
    EXPECT_EQ(ToString(harness.packets), ToString(c.expected));
    harness.Close();
    // Checked only after Close, since a case may end with state still held; from then on no
    // system-exclusive segment may be outstanding.
    EXPECT_EQ(harness.segmentsOut, 0);
  }
}

// An open message holds back fewer than three bytes (never a padded packet)
// and sends three as soon as they are there.
TEST(MidiOutEvent, OpenSysExSendsOnlyFullPacketsUntilItsEnd) {
  MidiEncodeHarness harness;
  harness.Write({0xF0, 0x01});
  // Two bytes are pending. Sending them now would need index 5 or 6, which would end the message
  // at the receiver.
  EXPECT_TRUE(harness.packets.empty());
  // Five bytes are now known: the first three leave as one packet, and 03 04 wait.
  harness.Write({0x02, 0x03, 0x04});
  EXPECT_EQ(ToString(harness.packets), ToString({{0x04, 0xF0, 0x01, 0x02}}));
  // 05 completes the waiting 03 04 to a full packet, and 06 is held back alone.
  harness.Write({0x05, 0x06});
  EXPECT_EQ(ToString(harness.packets), ToString({{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}}));
  // The end byte releases the rest: 06 and F7 are two bytes, hence index 6 and one byte of
  // padding.
  harness.Write({0xF7});
  EXPECT_EQ(ToString(harness.packets),
            ToString({{0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x06, 0x06, 0xF7, 0x00}}));
}

// The writer learns about each buffer once, as soon as the event holds no
// byte of it any more, even while the message is still open.
TEST(MidiOutEvent, TellsTheWriterOnceWhenEachBufferIsPacked) {
  MidiEncodeHarness harness;
  harness.Write({0xF0, 0x01, 0x02, 0x03, 0x04});  // 04 F0 01 02 sent, 03 04 held back
  // The buffer is already reported although 03 04 are not sent yet, so the held-back bytes must
  // not depend on the writer's memory.
  EXPECT_EQ(harness.packed[0], 1);
  harness.Write({0x05});  // 04 03 04 05 sent
  EXPECT_EQ(harness.packed[1], 1);
  harness.Write({0x06, 0xF7, 0xF0, 0x07, 0xF7});  // two messages from one buffer
  // The buffer ends one message with 06 F7 and holds all of F0 07 F7. Each message reports the
  // buffer for itself, so the count is two for a single write.
  EXPECT_EQ(harness.packed[2], 2);
  EXPECT_EQ(harness.lastWriter, &harness);
  harness.Close();
  EXPECT_EQ(harness.segmentsOut, 0);
}

// Real-time bytes inside a system-exclusive message, alone or several in a
// row, anywhere in a write: every write that the message took bytes from is
// done exactly once, after its last byte was packed (the harness frees it
// then), and the packets carry the message whole.
TEST(MidiOutEvent, AWriteWithRealTimeBytesInsideASysExIsDoneOnceAfterItsLastByte) {
  // Real-time packets go ahead of the message bytes of their own write, even of those that came
  // before them, but not ahead of packets from an earlier write. In "a pair in the next write", F0
  // 01 02 has already left when F8 and FE arrive, while 03 04 wait for 05. In the last case
  // exactly F0 01 02 is pending when 0x90 cuts the message, so those three bytes go with index 7,
  // not 4.
  const std::vector<EncodeCase> cases = {
      {"two in a row", {{0xF0, 0x01, 0xF8, 0xFE, 0x02, 0x03, 0xF7}},
       {{0x0F, 0xF8, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0}}},
      {"three in a row, undefined among them", {{0xF0, 0x01, 0xF8, 0xF9, 0xFE, 0x02, 0x03, 0x04, 0xF7}},
       {{0x0F, 0xF8, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x04, 0xF0, 0x01, 0x02}, {0x07, 0x03, 0x04, 0xF7}}},
      {"two pairs", {{0xF0, 0xF8, 0xFE, 0x01, 0xFA, 0xFC, 0x02, 0x03, 0x04, 0x05, 0xF7}},
       {{0x0F, 0xF8, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x0F, 0xFA, 0, 0}, {0x0F, 0xFC, 0, 0},
        {0x04, 0xF0, 0x01, 0x02}, {0x04, 0x03, 0x04, 0x05}, {0x05, 0xF7, 0, 0}}},
      {"a pair in the next write", {{0xF0, 0x01, 0x02, 0x03, 0x04}, {0x05, 0xF8, 0xFE, 0x06, 0xF7}},
       {{0x04, 0xF0, 0x01, 0x02}, {0x0F, 0xF8, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x04, 0x03, 0x04, 0x05},
        {0x06, 0x06, 0xF7, 0}}},
      {"a pair at the end of an open write", {{0xF0, 0x01, 0x02, 0x03, 0xF8, 0xFE}, {0x04, 0xF7}},
       {{0x0F, 0xF8, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x04, 0xF0, 0x01, 0x02}, {0x07, 0x03, 0x04, 0xF7}}},
      {"a pair before the end", {{0xF0, 0x01, 0x02, 0xF8, 0xFE, 0xF7}},
       {{0x0F, 0xF8, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x04, 0xF0, 0x01, 0x02}, {0x05, 0xF7, 0, 0}}},
      {"a pair, then the message cut short", {{0xF0, 0x01, 0xF8, 0xFE, 0x02, 0x90, 0x40, 0x7F}},
       {{0x0F, 0xF8, 0, 0}, {0x0F, 0xFE, 0, 0}, {0x07, 0xF0, 0x01, 0x02}, {0x09, 0x90, 0x40, 0x7F}}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    MidiEncodeHarness harness;
    for (const Bytes& w : c.writes) harness.Write(w);
    EXPECT_EQ(ToString(harness.packets), ToString(c.expected));
    harness.Close();
    EXPECT_EQ(harness.segmentsOut, 0);
    // Done zero times would leave a write waiting for ever, and twice would complete it again
    // after its buffer was freed. The check on referenced makes sure that the message really took
    // bytes from each write.
    for (size_t w = 0; w < c.writes.size(); ++w) {
      EXPECT_TRUE(harness.referenced[w]) << "write " << w;
      EXPECT_EQ(harness.writesDone[w], 1) << "write " << w;
    }
  }
}

// Drives Parse by hand and builds no packet, so the reports to the owner can come only from
// DetachChain.
TEST(MidiOutEvent, ReleasedUnsentEventTellsTheWriterAboutEachBuffer) {
  MidiEncodeHarness owner;
  MidiOutEvent e;
  e.owner = &owner;
  // The writer is a pointer other than the harness, so the later check on lastWriter shows that it
  // is handed back unchanged.
  e.writer = &e;
  const UCHAR first[] = {0xF0, 0x01, 0x02, 0x03, 0x04};
  const UCHAR second[] = {0x05, 0xF8, 0x06, 0xF7};
  MidiSysExSegment segments[2] = {};
  MidiSysExSegment* spare = &segments[0];
  UCHAR running = 0;
  ULONG cursor = 0;
  EXPECT_EQ(e.Parse(first, sizeof first, &cursor, &running, &spare), kMidiParseOpen);
  // Each buffer that adds bytes to the message needs a segment of its own, and the cursor counts
  // within one buffer, so both are set anew for the second.
  spare = &segments[1];
  cursor = 0;
  EXPECT_EQ(e.Parse(second, sizeof second, &cursor, &running, &spare), kMidiParseOpen);  // stops on F8
  // Parse leaves the cursor on the real-time byte at index 1; the caller must step over it before
  // it goes on with the message.
  ++cursor;
  EXPECT_EQ(e.Parse(second, sizeof second, &cursor, &running, &spare), kMidiParseComplete);  // same segment
  EXPECT_TRUE(e.RefersTo(second));
  // Five bytes from the first buffer plus 05, 06 and F7 from the second make 8.
  EXPECT_EQ(e.PendingSysExBytes(100), 8u);  // the real-time byte is not part of the message
  e.DetachChain();
  EXPECT_EQ(owner.packedElsewhere[first], 1);
  // One report, although the second buffer was parsed in two calls: reports go by segment, not by
  // call.
  EXPECT_EQ(owner.packedElsewhere[second], 1);
  EXPECT_EQ(owner.lastWriter, &e);
  EXPECT_EQ(e.sysex, nullptr);
}

TEST(MidiOutEvent, ParseStopsOnRealTimeAndOnInterruptingStatus) {
  const UCHAR bytes[] = {0x90, 0x40, 0xF8, 0x80, 0x40, 0x00};
  MidiOutEvent e;
  UCHAR running = 0;
  // Channel messages fit in the event itself, so no spare segment is needed here.
  MidiSysExSegment* spare = nullptr;
  ULONG cursor = 0;
  EXPECT_EQ(e.Parse(bytes, sizeof bytes, &cursor, &running, &spare), kMidiParseOpen);
  EXPECT_EQ(cursor, 2u);  // on the real-time byte
  // Steps over F8 to 0x80, which arrives while the note on still lacks its second data byte.
  cursor = 3;
  EXPECT_EQ(e.Parse(bytes, sizeof bytes, &cursor, &running, &spare), kMidiParseInterrupted);
  EXPECT_EQ(cursor, 3u);  // on the status byte that cut it
  // The interrupting status is not consumed, so it does not become the running status until it is
  // parsed as the start of a message.
  EXPECT_EQ(running, 0x90);
  // Drops the half-built note on. The cursor still points at 0x80, so the next call reads the note
  // off from its first byte.
  e.Reset();
  EXPECT_EQ(e.Parse(bytes, sizeof bytes, &cursor, &running, &spare), kMidiParseComplete);
  EXPECT_EQ(cursor, 6u);
  // A complete channel message leaves its code index in state: 0x80 >> 4 is 8.
  EXPECT_EQ(e.state, 0x08);
  EXPECT_EQ(running, 0x80);
  EXPECT_EQ(e.Parse(bytes, sizeof bytes, &cursor, &running, &spare), kMidiParseComplete);  // takes no more
}

TEST(MidiOutEvent, WithoutASpareSegmentASysExConsumesNothing) {
  const UCHAR start[] = {0xF0, 0x01};
  MidiOutEvent e;
  // A system-exclusive message normally clears running status. The preset value shows that a start
  // refused for want of a segment leaves it alone.
  UCHAR running = 0x90;
  MidiSysExSegment* spare = nullptr;
  ULONG cursor = 0;
  EXPECT_EQ(e.Parse(start, sizeof start, &cursor, &running, &spare), kMidiParseNoSegment);
  EXPECT_EQ(cursor, 0u);
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_EQ(running, 0x90);

  MidiSysExSegment segment{};
  spare = &segment;
  // The same bytes can be offered again because the refused call moved nothing. This time Parse
  // takes the segment and sets the caller's pointer to null, so it cannot be handed out twice.
  EXPECT_EQ(e.Parse(start, sizeof start, &cursor, &running, &spare), kMidiParseOpen);
  EXPECT_EQ(spare, nullptr);
  const UCHAR more[] = {0x02, 0xF7};
  cursor = 0;
  // Bytes from another buffer need another segment, and the only one is in use. The message stays
  // open with its first bytes kept, so the caller can try again from cursor 0 once it has a
  // segment.
  EXPECT_EQ(e.Parse(more, sizeof more, &cursor, &running, &spare), kMidiParseNoSegment);
  EXPECT_EQ(cursor, 0u);
  EXPECT_TRUE(e.IsOpenSysEx());
}

}  // namespace
