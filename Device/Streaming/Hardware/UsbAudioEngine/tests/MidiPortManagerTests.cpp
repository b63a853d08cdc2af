// The MIDI port manager and its client streams over a real MIDI router, with
// the engine's clock stood in by direct calls: input rings and their reads,
// owners that take messages, buffer reports of writers, bounded writes,
// configuration changes.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include "KernelTest.h"
#include "MidiPortManager.h"
#include "MidiStreamOwnerDoubles.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Stands in for the engine towards both the router and the port manager. The clock it reports is
// stopped at all times, so packets leave a queue only when a test calls NextPacket itself.
class CountingEngine final : public IMidiRouterEngine {
 public:
  // Counts starts and stops alike, since the argument is ignored; a test has to compare counts
  // before and after a step.
  void SetMidiActive(LONG) override { ++kicks; }
  bool IsClockActive() override { return false; }
  void OnMidiConfigurationChanged(const MidiConfiguration&) override {}
  int kicks = 0;
};

// Owns the router, the manager on it and the streams a test opens. Streams from OpenInput and
// OpenOutput are closed in TearDown, so a test that destroys one itself must first take it out of
// the list.
class MidiPortManagerTest : public WinKernel::KernelTest {
 protected:
  static constexpr ULONG kKey = 5;

  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(MidiRouter::Create(&engine, 2, &router), STATUS_SUCCESS);
    MidiConfiguration config{};
    config.key = kKey;
    config.deviceToHost.count = 2;
    config.hostToDevice.count = 2;
    // Makes port 1 virtual and leaves port 0 an ordinary one, which is what lets a test tell
    // AnyVirtualStreamRunning from AnyStreamRunning.
    config.deviceToHost.identifiers[1] = -1;  // a virtual port
    ASSERT_EQ(router->SetConfiguration(config), S_OK);
    manager = std::make_unique<MidiPortManager>(router, &engine);
  }
  void TearDown() override {
    // Order matters: streams go back to the manager that created them, and the manager goes before
    // the router it was built on.
    for (MidiInPortStream* s : inputs) manager->DestroyInputStream(s);
    for (MidiOutPortStream* s : outputs) manager->DestroyOutputStream(s);
    manager.reset();
    MidiRouter::Destroy(router);
    KernelTest::TearDown();
  }
  MidiInPortStream* OpenInput(ULONG port = 0) {
    MidiInPortStream* s = manager->CreateInputStream(&inOwner, port);
    if (s != nullptr) {
      inputs.push_back(s);
      // Input streams must be started explicitly, whereas an output stream is started by its first
      // Write.
      manager->SetInputStreamState(s, true);
    }
    return s;
  }
  MidiOutPortStream* OpenOutput(ULONG port = 0) {
    MidiOutPortStream* s = manager->CreateOutputStream(&outOwner, port);
    if (s != nullptr) outputs.push_back(s);
    return s;
  }
  // The event is a four-byte USB-MIDI packet: the low half of byte 0 is the code index, which
  // gives the number of MIDI bytes that follow. 0x09 is a three-byte note-on, 0x04 three bytes of
  // an unfinished system-exclusive message, and 0x05, 0x06 and 0x07 its end with one, two or three
  // bytes.
  LONG Deliver(std::array<UCHAR, 4> event, ULONG port = 0, LONGLONG t = 1000, ULONG key = kKey) {
    return manager->DeliverInput(key, t, port, event.data());
  }
  // Everything the port's queue has due, as the clock tick would take it.
  std::vector<std::array<UCHAR, 4>> Drain(ULONG port = 0) {
    std::vector<std::array<UCHAR, 4>> out;
    for (;;) {
      // NextPacket can return S_OK without supplying a packet, so byte 0 is preset to 0xFF;
      // finding it unchanged means nothing more is due.
      std::array<UCHAR, 4> p{0xFF, 0, 0, 0};
      LONGLONG delay;
      if (router->Queue(port)->NextPacket(0x7FFFFFFFFFFF, p.data(), &delay) != S_OK || p[0] == 0xFF) break;
      out.push_back(p);
    }
    return out;
  }
  const UCHAR* Keep(Bytes bytes) {
    // Owners are told of a finished buffer by its address. Each buffer stays allocated until the
    // fixture goes, so an address is not reused within a test and DoneCount cannot mix up two
    // writes.
    buffers.push_back(std::make_unique<Bytes>(std::move(bytes)));
    return buffers.back()->data();
  }
  HRESULT Write(MidiOutPortStream* s, Bytes bytes, LONGLONG t = 0) {
    // Taken before the move: the order in which arguments are evaluated is unspecified, so a
    // size() inside the call could see an already emptied vector.
    const ULONG n = static_cast<ULONG>(bytes.size());
    return s->Write(t, Keep(std::move(bytes)), n);
  }

  CountingEngine engine;
  MidiRouter* router = nullptr;
  std::unique_ptr<MidiPortManager> manager;
  RecordingMidiInOwner inOwner;
  RecordingMidiOutOwner outOwner;
  std::vector<MidiInPortStream*> inputs;
  std::vector<MidiOutPortStream*> outputs;
  std::vector<std::unique_ptr<Bytes>> buffers;
};

TEST_F(MidiPortManagerTest, AFullRingKeepsTheNewest255Messages) {
  MidiInPortStream* s = OpenInput();
  // The time stamp carries the full index because the data byte holds seven bits: messages 0 and
  // 128 both carry note 0 and differ in time alone.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Deliver({0x09, 0x90, static_cast<UCHAR>(i & 0x7F), 0x40}, 0, i), 0);
  // One notice covers all the messages, as nothing is read between them; another comes only after
  // the reader has caught up.
  EXPECT_EQ(inOwner.available, 1u);
  // The loss is counted, and a reader sees the count with the message after it.
  EXPECT_EQ(s->EventsDropped(), 1u);
  EXPECT_EQ(manager->InputEventsDropped(), 1u);
  UCHAR b[3];
  ULONGLONG t;
  bool isShort;
  for (int i = 1; i < 256; ++i) {
    // Preset to a wrong value so that a read that leaves it untouched fails. The count is a
    // running total, not a difference, so all 255 reads report the same 1.
    ULONG dropped = 99;
    ASSERT_EQ(s->ReadEvent(&t, b, sizeof b, &isShort, &dropped), 3);
    EXPECT_EQ(dropped, 1u);
    EXPECT_TRUE(isShort);
    EXPECT_EQ(t, static_cast<ULONGLONG>(i));
    EXPECT_EQ(b[1], i & 0x7F);
  }
  EXPECT_FALSE(s->HasPendingEvent());
  // An empty ring gives 0 and also clears the time, which still held 255 from the last read.
  EXPECT_EQ(s->ReadEvent(&t, b, sizeof b, &isShort), 0);
  EXPECT_EQ(t, 0u);
  // Received counts arrivals, the dropped message included: 255 read plus 1 lost.
  EXPECT_EQ(s->EventsReceived(), 256);
  EXPECT_EQ(s->EventsDropped(), 1u) << "reading loses nothing";
}

// Twelve bytes arrive in threes and leave in fours, so a read crosses event borders: the first one
// takes F0 01 02 from the first event and 03 from the second.
TEST_F(MidiPortManagerTest, ASysExInFourEventsIsReadFourBytesAtATimeUntilItsEnd) {
  MidiInPortStream* s = OpenInput();
  Deliver({0x04, 0xF0, 0x01, 0x02});
  Deliver({0x04, 0x03, 0x04, 0x05});
  Deliver({0x04, 0x06, 0x07, 0x08});
  Deliver({0x07, 0x09, 0x0A, 0xF7});
  Deliver({0x08, 0x80, 0x40, 0x00});
  const Bytes expected[] = {{0xF0, 0x01, 0x02, 0x03}, {0x04, 0x05, 0x06, 0x07}, {0x08, 0x09, 0x0A, 0xF7}};
  UCHAR b[4];
  ULONGLONG t;
  bool isShort = true;
  for (const Bytes& e : expected) {
    ASSERT_EQ(s->ReadEvent(&t, b, sizeof b, &isShort), 4);
    EXPECT_FALSE(isShort);
    EXPECT_EQ(Bytes(b, b + 4), e);
  }
  // The read that ended with 0xF7 removed the entry: the note-off follows.
  ASSERT_EQ(s->ReadEvent(&t, b, sizeof b, &isShort), 3);
  EXPECT_TRUE(isShort);
  EXPECT_EQ(b[0], 0x80);
}

// A reader that has caught up with an open system-exclusive message must
// still learn about what arrives next, a real-time byte inside the message
// among it, and read everything in the order the device sent it.
TEST_F(MidiPortManagerTest, AMessageAfterAReadOutOpenSysExIsAnnouncedAndReadInOrder) {
  MidiInPortStream* s = OpenInput();
  UCHAR b[16];
  ULONGLONG t;
  bool isShort;
  Deliver({0x04, 0xF0, 0x01, 0x02}, 0, 10);
  EXPECT_EQ(inOwner.available, 1u);
  ASSERT_EQ(s->ReadEvent(&t, b, sizeof b, &isShort), 3);
  EXPECT_FALSE(s->HasPendingEvent());
  Deliver({0x0F, 0xF8, 0x00, 0x00}, 0, 11);
  EXPECT_TRUE(s->HasPendingEvent());
  EXPECT_EQ(inOwner.available, 2u);
  Deliver({0x07, 0x03, 0x04, 0xF7}, 0, 12);
  Bytes received;
  std::vector<ULONGLONG> times;
  while (s->HasPendingEvent()) {
    const HRESULT n = s->ReadEvent(&t, b, sizeof b, &isShort);
    ASSERT_GT(n, 0);
    received.insert(received.end(), b, b + n);
    times.push_back(t);
  }
  EXPECT_EQ(received, (Bytes{0xF8, 0x03, 0x04, 0xF7}));
  EXPECT_EQ(times, (std::vector<ULONGLONG>{11, 12}));
  EXPECT_EQ(s->ReadEvent(&t, b, sizeof b, &isShort), 0);
}

// 3 + 90000 + 1 bytes are sent. Bytes past the bound are discarded, but the closing F7 is stored
// beyond it, hence kMaxBytes + 1; without that end the reader would take the note-off for part of
// an open message.
TEST_F(MidiPortManagerTest, AnEndlessSysExWithNoReaderStopsGrowingAtItsBoundAndStillEnds) {
  MidiInPortStream* s = OpenInput();
  Deliver({0x04, 0xF0, 0x01, 0x02});
  for (int i = 0; i < 30000; ++i) Deliver({0x04, 0x03, 0x04, 0x05});  // 90000 bytes more
  Deliver({0x05, 0xF7, 0x00, 0x00});
  Deliver({0x08, 0x80, 0x40, 0x00});
  // Larger than the bound, so that a single read returns the whole message.
  std::vector<UCHAR> b(128 * 1024);
  ULONGLONG t;
  bool isShort;
  const HRESULT n = s->ReadEvent(&t, b.data(), static_cast<ULONG>(b.size()), &isShort);
  ASSERT_EQ(n, static_cast<HRESULT>(MidiSysExBuffer::kMaxBytes + 1));
  EXPECT_FALSE(isShort);
  EXPECT_EQ(b[0], 0xF0);
  EXPECT_EQ(b[n - 1], 0xF7);
  ASSERT_EQ(s->ReadEvent(&t, b.data(), 3, &isShort), 3);
  EXPECT_EQ(b[0], 0x80);
}

// Unread system-exclusive input is bounded over the whole ring: older
// messages make room for newer ones, as in a full ring, and every message
// kept is whole.
TEST_F(MidiPortManagerTest, SysExNobodyReadsStaysWithinTheRingBoundKeepingTheNewestMessagesWhole) {
  MidiInPortStream* s = OpenInput();
  constexpr int kMessages = 10;
  constexpr ULONG kPieces = 20000;  // 04 F0 n 00, then 04 pieces, then 05 F7: 60001 bytes
  constexpr ULONG kMessageBytes = 3 * kPieces + 1;
  for (int m = 0; m < kMessages; ++m) {
    Deliver({0x04, 0xF0, static_cast<UCHAR>(m), 0x00}, 0, m);
    for (ULONG i = 1; i < kPieces; ++i) Deliver({0x04, 0x01, 0x02, 0x03}, 0, m);
    Deliver({0x05, 0xF7, 0x00, 0x00}, 0, m);
    // Checks the memory really held, not just what can be read. The allowance above the ring's own
    // bound is one message of maximum size.
    EXPECT_LE(WinKernel::LivePoolBlocks(WinKernel::PoolTag("BxSw")),
              long{(MidiInEventRing::kMaxSysExBytes + MidiSysExBuffer::kMaxBytes) / MidiSysExBuffer::kChunkBytes});
  }
  Deliver({0x09, 0x90, 0x40, 0x7F}, 0, kMessages);
  // Integer division on purpose: a message that would fit only in part is dropped whole, so the
  // oldest one left is number kMessages - kKept.
  constexpr int kKept = MidiInEventRing::kMaxSysExBytes / kMessageBytes;
  // The spare 16 bytes would reveal a read that ran on into the next message, as n would then be
  // too large.
  std::vector<UCHAR> b(kMessageBytes + 16);
  ULONGLONG t;
  bool isShort;
  for (int m = kMessages - kKept; m < kMessages; ++m) {
    const HRESULT n = s->ReadEvent(&t, b.data(), static_cast<ULONG>(b.size()), &isShort);
    ASSERT_EQ(n, static_cast<HRESULT>(kMessageBytes)) << "message " << m;
    EXPECT_FALSE(isShort);
    EXPECT_EQ(t, static_cast<ULONGLONG>(m));
    EXPECT_EQ(b[0], 0xF0);
    EXPECT_EQ(b[1], m);
    EXPECT_EQ(b[n - 1], 0xF7);
  }
  ASSERT_EQ(s->ReadEvent(&t, b.data(), 3, &isShort), 3);
  EXPECT_TRUE(isShort);
  EXPECT_EQ(b[0], 0x90);
  EXPECT_FALSE(s->HasPendingEvent());
}

TEST_F(MidiPortManagerTest, AnUndersizedReadLosesNothingAndPaddingIsIgnored) {
  MidiInPortStream* s = OpenInput();
  // Code index 0 is padding: it is accepted with 0 but neither queued nor counted, so
  // EventsReceived is 1 at the end.
  EXPECT_EQ(Deliver({0x00, 0x00, 0x00, 0x00}), 0);
  EXPECT_FALSE(s->HasPendingEvent());
  Deliver({0x0B, 0xB0, 0x07, 0x64});
  UCHAR b[3];
  ULONGLONG t;
  bool isShort;
  // A short message is not handed out in pieces as system exclusive is. Two bytes of room for
  // three is an error, and the message stays for the next read.
  EXPECT_EQ(s->ReadEvent(&t, b, 2, &isShort), E_INVALIDARG);
  ASSERT_EQ(s->ReadEvent(&t, b, 3, &isShort), 3);
  EXPECT_EQ(Bytes(b, b + 3), (Bytes{0xB0, 0x07, 0x64}));
  EXPECT_EQ(s->EventsReceived(), 1);
}

TEST_F(MidiPortManagerTest, AnOwnerTakesMessagesOnlyWhileTheRingIsEmpty) {
  MidiInPortStream* s = OpenInput();
  inOwner.accept = true;
  Deliver({0x09, 0x90, 0x40, 0x7F});
  EXPECT_EQ(inOwner.taken.size(), 1u);
  EXPECT_FALSE(s->HasPendingEvent());
  // One refusal puts a message into the ring; from then on the owner is passed over until the ring
  // has been read empty, or 0x42 would overtake 0x41.
  inOwner.accept = false;
  Deliver({0x09, 0x90, 0x41, 0x7F});
  inOwner.accept = true;
  Deliver({0x09, 0x90, 0x42, 0x7F});  // behind a queued one: queued too, order kept
  EXPECT_EQ(inOwner.taken.size(), 1u);
  UCHAR b[3];
  ULONGLONG t;
  bool isShort;
  ASSERT_EQ(s->ReadEvent(&t, b, 3, &isShort), 3);
  EXPECT_EQ(b[1], 0x41);
  ASSERT_EQ(s->ReadEvent(&t, b, 3, &isShort), 3);
  EXPECT_EQ(b[1], 0x42);
}

TEST_F(MidiPortManagerTest, InputGoesOnlyToRunningStreamsOfItsPortAndAStaleKeyIsRefused) {
  EXPECT_EQ(Deliver({0x09, 0x90, 0x40, 0x7F}), -1);  // no stream runs
  MidiInPortStream* s0 = OpenInput(0);
  MidiInPortStream* s1 = OpenInput(1);
  EXPECT_TRUE(manager->AnyVirtualStreamOpen());
  EXPECT_TRUE(manager->AnyVirtualStreamRunning());
  EXPECT_EQ(Deliver({0x09, 0x90, 0x40, 0x7F}, 1), 0);
  // Still 0 and not -1, because the key is current and streams are running; the message just
  // reaches nobody.
  EXPECT_EQ(Deliver({0x09, 0x90, 0x40, 0x7F}, 9), 0);  // a cable without a port
  EXPECT_FALSE(s0->HasPendingEvent());
  EXPECT_TRUE(s1->HasPendingEvent());
  EXPECT_EQ(Deliver({0x09, 0x90, 0x40, 0x7F}, 0, 0, kKey + 1), -1);
  // Returns 1 when the state changed and 0 when it was already so. StopOutputStream answers the
  // other way round: 0 for a stop that took effect, 1 for a stream already stopped.
  EXPECT_EQ(manager->SetInputStreamState(s1, false), 1);
  EXPECT_EQ(manager->SetInputStreamState(s1, false), 0);
  // The stream on port 0 still runs, but that port is not virtual.
  EXPECT_FALSE(manager->AnyVirtualStreamRunning());
  EXPECT_EQ(manager->CreateInputStream(&inOwner, 2), nullptr);
}

TEST_F(MidiPortManagerTest, TheFirstRunningStreamAndTheLastStopAskForTheClock) {
  MidiOutPortStream* out = OpenOutput();
  EXPECT_EQ(engine.kicks, 0);
  ASSERT_GE(Write(out, {0x90, 0x40, 0x7F}), 0);
  EXPECT_GE(engine.kicks, 1);
  EXPECT_TRUE(out->IsRunning());
  EXPECT_TRUE(manager->AnyStreamRunning());
  const int kicks = engine.kicks;
  EXPECT_EQ(manager->StopOutputStream(out), 0);
  EXPECT_EQ(manager->StopOutputStream(out), 1);
  // Exactly one more call for two stops: the second stop changes nothing and must not reach the
  // engine.
  EXPECT_EQ(engine.kicks, kicks + 1);
  EXPECT_FALSE(manager->AnyStreamRunning());
}

TEST_F(MidiPortManagerTest, ABufferOfThreeSysExEventsIsReportedOnceAfterTheThirdIsSent) {
  MidiOutPortStream* out = OpenOutput();
  // A result of 1 means the stream still refers to the caller's buffer, which must stay valid
  // until the owner is told. Short messages alone give 0, and the buffer is free at once.
  ASSERT_EQ(Write(out, {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7, 0xF0, 0x03, 0xF7}), 1);
  const UCHAR* buffer = buffers.back()->data();
  std::array<UCHAR, 4> p;
  LONGLONG delay;
  for (int i = 0; i < 2; ++i) {
    p = {0xFF, 0, 0, 0};
    ASSERT_EQ(router->Queue(0)->NextPacket(0, p.data(), &delay), S_OK);
    EXPECT_EQ(p[0] & 0x0F, 0x7);
    EXPECT_EQ(outOwner.DoneCount(buffer), 0u);
  }
  EXPECT_EQ(Drain().size(), 1u);
  EXPECT_EQ(outOwner.DoneCount(buffer), 1u);
}

TEST_F(MidiPortManagerTest, ARecordThatCannotBeHadRefusesTheWriteInsteadOfReleasingTheBufferEarly) {
  MidiOutPortStream* out = OpenOutput();
  // The failure is used up by the first write, which is why the second one succeeds without any
  // reset.
  WinKernel::FailPoolAllocations(MAKEFOURCC('P', 'c', 'N', 'w'), 1);
  EXPECT_EQ(Write(out, {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}), E_OUTOFMEMORY);
  // A refused write is all or nothing: neither message is queued and no report comes, so the
  // buffer remains the caller's.
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(outOwner.done.empty());
  // With memory the same write goes, and its buffer is reported after both messages.
  ASSERT_EQ(Write(out, {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}), 1);
  EXPECT_EQ(Drain().size(), 2u);
  EXPECT_EQ(outOwner.DoneCount(buffers.back()->data()), 1u);
}

TEST_F(MidiPortManagerTest, WritesBeyondTheBoundAreRefusedAndEverythingAcceptedIsSent) {
  MidiOutPortStream* out = OpenOutput();
  size_t accepted = 0;
  HRESULT hr = S_OK;
  for (int i = 0; i < 100000 && SUCCEEDED(hr); ++i) {
    hr = Write(out, {0xF0, static_cast<UCHAR>(i & 0x7F), 0xF7, 0xF0, 0x01, 0xF7}, i);
    if (SUCCEEDED(hr)) ++accepted;
  }
  EXPECT_EQ(hr, MIDI_E_QUEUE_FULL);
  EXPECT_GT(accepted, 100u);
  const auto sent = Drain();
  // Each accepted write holds two messages of one packet each but is one buffer, so packets come
  // to twice the writes and reports to once. The refused write adds to neither.
  ASSERT_EQ(sent.size(), 2 * accepted);
  // A packet is the header byte, F0, the data byte and F7, so index 2 holds the number: write 130
  // shows as 2.
  for (size_t i = 0; i < accepted; ++i) EXPECT_EQ(sent[2 * i][2], i & 0x7F);
  EXPECT_EQ(outOwner.done.size(), accepted);
  // Room again: the writer goes on.
  EXPECT_EQ(Write(out, {0x90, 0x40, 0x7F}), 0);
}

TEST_F(MidiPortManagerTest, ClosingAStreamReportsItsQueuedSysExBufferAndKeepsItsShortMessages) {
  MidiOutPortStream* out = OpenOutput();
  ASSERT_EQ(Write(out, {0x90, 0x40, 0x7F}), 0);
  ASSERT_EQ(Write(out, {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7}), 1);
  const UCHAR* sysex = buffers.back()->data();
  // Keeps TearDown from destroying the same stream a second time.
  outputs.clear();
  manager->DestroyOutputStream(out);
  // The report comes although the message was not sent: its packets are taken out of the queue,
  // since they refer to a buffer the client may now free. The note does not depend on its buffer
  // and still goes out.
  EXPECT_EQ(outOwner.DoneCount(sysex), 1u);
  const auto sent = Drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][1], 0x90);
}

TEST_F(MidiPortManagerTest, AConfigurationChangeTellsTheOwnersOfRunningStreams) {
  MidiOutPortStream* out = OpenOutput();
  OpenInput();
  // The write is needed to start the output stream, as owners of running streams are the ones
  // told.
  ASSERT_GE(Write(out, {0x90, 0x40, 0x7F}), 0);
  MidiConfiguration config{};
  config.key = kKey + 1;
  config.deviceToHost.count = 2;
  config.hostToDevice.count = 2;
  ASSERT_EQ(router->SetConfiguration(config), S_OK);
  EXPECT_EQ(outOwner.newKeys, std::vector<ULONG>{kKey + 1});
  EXPECT_EQ(inOwner.newKeys, std::vector<ULONG>{kKey + 1});
  // The port counts are the same as before, so the old key alone causes the refusal: an open
  // stream does not move over to the new configuration.
  EXPECT_EQ(Write(out, {0x90, 0x40, 0x7F}), MidiRouter::kStaleKeyOrPort);
}

}  // namespace
