// Received MIDI IN transfers split into USB-MIDI event packets.
#include <gtest/gtest.h>

#include <vector>

#include "MidiOutEvent.h"
#include "UsbMidiPacketReader.h"

namespace {

std::vector<UsbMidiInEvent> ReadAll(const std::vector<UCHAR>& transfer, ULONG length) {
  UsbMidiPacketReader reader(transfer.data(), length);
  std::vector<UsbMidiInEvent> events;
  UsbMidiInEvent e;
  while (reader.Next(&e)) events.push_back(e);
  return events;
}

TEST(UsbMidiPacketReader, SplitsCableAndCodeIndexOfEachPacket) {
  const std::vector<UCHAR> transfer = {0x09, 0x90, 0x40, 0x7F,   // cable 0 note on
                                       0x3B, 0xB2, 0x07, 0x64,   // cable 3 control change
                                       0xF4, 0xF0, 0x01, 0x02,   // cable 15 sysex continues
                                       0x00, 0x00, 0x00, 0x00};  // padding
  const std::vector<UsbMidiInEvent> events = ReadAll(transfer, static_cast<ULONG>(transfer.size()));
  ASSERT_EQ(events.size(), 4u);
  const UCHAR cables[] = {0, 3, 15, 0};
  const UCHAR lengths[] = {3, 3, 3, 0};  // padding carries no MIDI bytes
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].cable, cables[i]) << i;
    EXPECT_LE(events[i].event[0], 0x0F) << i;
    EXPECT_EQ(UsbMidiEventLength(events[i].event), lengths[i]) << i;
    for (int k = 1; k < 4; ++k) EXPECT_EQ(events[i].event[k], transfer[i * 4 + k]) << i;
  }
  EXPECT_EQ(events[1].event[0], 0x0B);
}

// A transfer length that is not a multiple of 4 gives only its whole packets;
// the bytes of the buffer past the length are never read as a packet.
TEST(UsbMidiPacketReader, GivesNoPartialPacket) {
  const std::vector<UCHAR> buffer = {0x09, 0x90, 0x40, 0x7F, 0x08, 0x80, 0x40, 0x00};
  const struct {
    ULONG length;
    size_t packets;
    ULONG partial;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {3, 0, 3}, {4, 1, 0}, {5, 1, 1}, {7, 1, 3}, {8, 2, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAll(buffer, c.length).size(), c.packets) << "length " << c.length;
    EXPECT_EQ(UsbMidiPacketReader(buffer.data(), c.length).PartialBytes(), c.partial) << "length " << c.length;
  }
  UsbMidiPacketReader none(nullptr, 16);
  UsbMidiInEvent e;
  EXPECT_FALSE(none.Next(&e));
}

}  // namespace
