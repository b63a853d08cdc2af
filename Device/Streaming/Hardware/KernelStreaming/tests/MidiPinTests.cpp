// The MIDI filters and their pins on the virtual Tessaro: MIDI written to a
// render pin comes back, through the device's loopback, in the frames of
// the capture pins, byte for byte and at its times; frames and events that
// do not fit are answered with errors; the filters a port table makes and
// the synthesizer properties of their nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "MidiFilter.h"
#include "MidiPin.h"
#include "MidiTest.h"
#include "PerfCounterTime.h"

namespace {

using Bytes = std::vector<UCHAR>;

// One event of a captured frame.
struct Captured {
  ULONG delta;  // ms from RUN (byte stream); 0 for DirectMusic
  Bytes bytes;
  ULONG flags;  // DirectMusic: 1 for a whole message
  // In 100 ns units, as the DirectMusic checks show: 70000 to 110000 stands for 7 to 11 ms. The
  // byte-stream pin leaves it 0 and tells its timing in `delta` instead.
  LONGLONG time;
};

// The parameter is the bitness of the client process, so each TEST_P here runs once for a 64-bit
// and once for a 32-bit client. A test calls Start() first, because the pins and frames made by
// the other helpers need `app_` and `filter_`.
class MidiPinTest : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  // Opening the filter comes last because its path exists only after the driver is loaded and the
  // device plugged in. Loopback is on by default here; tests that watch only the device's output
  // or inject input themselves turn it off again.
  void Start() {
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetMidiLoopback(true);
    app_ = &NewProcess(GetParam());
    filter_ = app_->Open(FilterPath(KSCATEGORY_AUDIO, u"TESSARO"));
    ASSERT_NE(filter_, INVALID_HANDLE_VALUE);
  }

  // Returns null when the pin is refused. The reason goes to `error` if the caller passed one,
  // which is how a test checks an expected refusal.
  HANDLE NewPin(ULONG id, const GUID& subFormat = KSDATAFORMAT_SUBTYPE_MIDI, DWORD* error = nullptr) {
    const KSDATAFORMAT format = MidiFormat(subFormat);
    HANDLE pin = nullptr;
    const DWORD e = app_->CreatePin(filter_, id, &format, &pin);
    if (error != nullptr) *error = e;
    return e == ERROR_SUCCESS ? pin : nullptr;
  }

  // The fixture owns the frames through pointers, so a reference handed out here stays valid when
  // the vector grows, and a frame still queued on a pin keeps its memory after the calling helper
  // has returned.
  StreamFrame& NewFrame(ULONG extent) {
    frames_.push_back(std::make_unique<StreamFrame>(*app_, extent));
    return *frames_.back();
  }

  // Queues `count` capture frames of `extent` bytes on `pin`.
  std::vector<StreamFrame*> QueueReads(HANDLE pin, int count, ULONG extent) {
    std::vector<StreamFrame*> reads;
    for (int i = 0; i < count; ++i) {
      StreamFrame& f = NewFrame(extent);
      // With nothing captured yet a read has to stay pending. A frame completed at once would mean
      // that the pin already held data or refused the request.
      EXPECT_EQ(f.Read(pin), ERROR_IO_PENDING);
      reads.push_back(&f);
    }
    return reads;
  }

  // The events of the completed frames, in order.
  static std::vector<Captured> Events(const std::vector<StreamFrame*>& reads, bool directMusic) {
    std::vector<Captured> events;
    for (StreamFrame* f : reads) {
      // Frames complete in the order they were queued, so the first one still pending ends the
      // list. Completed frames without data carry no event and are skipped.
      if (!f->Done()) break;
      if (f->DataUsed() == 0) continue;
      if (directMusic) {
        DMUS_EVENTHEADER h;
        std::memcpy(&h, f->Data(), sizeof(h));
        // The 20-byte header and the event are rounded up to a multiple of 8. A 3-byte message
        // gives (3 + 27) & ~7 = 24, and a 5-byte one 32.
        EXPECT_EQ(f->DataUsed(), (h.cbEvent + 27) & ~7u);
        events.push_back({0, Bytes(f->Data() + 20, f->Data() + 20 + h.cbEvent), h.dwFlags, f->PresentationTime()});
      } else {
        KSMUSICFORMAT h;
        std::memcpy(&h, f->Data(), sizeof(h));
        // A byte-stream record is counted without padding: the 8-byte header and a 3-byte message
        // make 11.
        EXPECT_EQ(f->DataUsed(), h.ByteCount + 8);
        events.push_back({h.TimeDeltaMs, Bytes(f->Data() + 8, f->Data() + 8 + h.ByteCount), 0, f->PresentationTime()});
      }
    }
    return events;
  }

  // Concatenation makes the comparison independent of how a long message was cut into frames.
  // Without real-time bytes, only events that consist of a single byte from 0xF8 up are left out;
  // such a byte inside a longer event stays and makes a comparison fail.
  static Bytes Joined(const std::vector<Captured>& events, bool withRealTime) {
    Bytes all;
    for (const Captured& e : events) {
      if (!withRealTime && e.bytes.size() == 1 && e.bytes[0] >= 0xF8) continue;
      all.insert(all.end(), e.bytes.begin(), e.bytes.end());
    }
    return all;
  }

  // A node's property (a filter's, when `node` is kFilter).
  static constexpr ULONG kFilter = 0xFFFFFFFF;
  DWORD NodeProperty(const GUID& set, ULONG id, ULONG verb, ULONG node, void* data, ULONG size,
                     const void* tail = nullptr, ULONG tailSize = 0) {
    // What follows the property in the request: the node number, four zero bytes, then `tail`,
    // such as the parameters a port-parameter query asks about.
    std::vector<UCHAR> extra(8 + tailSize);
    std::memcpy(extra.data(), &node, sizeof(node));
    if (tailSize > 0) std::memcpy(extra.data() + 8, tail, tailSize);
    // The driver gets memory of the client process, not the test's own, so the data is copied in
    // before the call and back out after it, whatever the result.
    auto* buffer = static_cast<UCHAR*>(app_->Allocate(size));
    if (data != nullptr) std::memcpy(buffer, data, size);
    // A request to the filter itself has no node number, so the field is cleared and the topology
    // flag below is left off; that flag is what directs a request to a node.
    if (node == kFilter) std::memset(extra.data(), 0, 4);
    const ULONG flags = node == kFilter ? verb : verb | KSPROPERTY_TYPE_TOPOLOGY;
    const DWORD e = app_->Property(filter_, set, id, flags, buffer, size, nullptr,
                                   extra.data(), static_cast<ULONG>(extra.size()));
    if (data != nullptr) std::memcpy(data, buffer, size);
    return e;
  }

  Ks::UserProcess* app_ = nullptr;
  HANDLE filter_ = nullptr;
  // Held until the fixture goes, since requests may refer to a frame for longer than the helper
  // that made it runs.
  std::vector<std::unique_ptr<StreamFrame>> frames_;
};

INSTANTIATE_TEST_SUITE_P(Bitness, MidiPinTest, ::testing::Values(64, 32));

// Note 60 at velocity 100 on the first channel; the next constant releases the same note.
const Bytes kMiddleCOn = {0x90, 0x3C, 0x64};
const Bytes kNoteOff = {0x80, 0x3C, 0x00};
// Longer than a USB-MIDI packet, with a timing clock inside.
const Bytes kSysEx = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF8, 0x06, 0x07,
                      0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0xF7};

TEST_P(MidiPinTest, MidiRoundTripsThroughRenderAndCapturePinsByteForByteAtItsTimes) {
  Start();
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  // A second instance of the same pin, opened with the other format, so both capture formats are
  // checked against one and the same input.
  HANDLE music = NewPin(kMidiCapturePinKind2, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
  HANDLE render = NewPin(kMidiRenderPin);
  ASSERT_TRUE(capture && music && render);
  for (HANDLE pin : {capture, music, render}) ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  // More frames than events are queued on both pins before anything is written, so that no message
  // has to wait for a frame even though the system-exclusive one takes several.
  const auto reads = QueueReads(capture, 24, 64);
  const auto musicReads = QueueReads(music, 24, 64);

  // Deltas add up: the note-on is due at 0 ms, the note-off at 10 ms and the system-exclusive
  // message, with delta 0, also at 10 ms.
  const Bytes records = MusicRecords({{0, kMiddleCOn}, {10, kNoteOff}, {0, kSysEx}});
  StreamFrame& out = NewFrame(256);
  std::memcpy(out.Data(), records.data(), records.size());
  ASSERT_EQ(out.Write(render, static_cast<ULONG>(records.size())), ERROR_IO_PENDING);
  AdvanceMs(4);
  EXPECT_FALSE(out.Done()) << "the system-exclusive message is due in 10 ms and still refers to the frame";
  AdvanceMs(60);
  ASSERT_TRUE(out.Done());
  EXPECT_EQ(out.Result(render), ERROR_SUCCESS);

  Bytes sent = kMiddleCOn;
  sent.insert(sent.end(), kNoteOff.begin(), kNoteOff.end());
  // The expected bytes without the timing clock: 3 + 3 + 19 = 25, as one of the 20 bytes of the
  // system-exclusive message is the 0xF8.
  Bytes plain = sent;
  for (UCHAR b : kSysEx) {
    if (b != 0xF8) plain.push_back(b);
  }
  const std::vector<Captured> all_ = Events(reads, false);
  // A real-time byte goes ahead of what is due with it; the rest keeps its order.
  std::vector<Captured> events;
  // The clock sits inside a message due together with the note-off, so it may arrive before the
  // note-off. Taking it out lets the checks below rely on fixed positions.
  std::copy_if(all_.begin(), all_.end(), std::back_inserter(events),
               [](const Captured& e) { return !(e.bytes.size() == 1 && e.bytes[0] >= 0xF8); });
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].bytes, kMiddleCOn);
  EXPECT_EQ(events[1].bytes, kNoteOff);
  // 10 ms apart, less the engine's 2 ms look-ahead at most.
  EXPECT_GE(events[1].delta - events[0].delta, 7u);
  // The deltas are unsigned: events in the wrong order would wrap to a huge difference and fail
  // here.
  EXPECT_LE(events[1].delta - events[0].delta, 11u);
  EXPECT_EQ(Joined(all_, false), plain);
  const Bytes all = Joined(all_, true);
  EXPECT_EQ(std::count(all.begin(), all.end(), UCHAR{0xF8}), 1) << "the timing clock arrives once";
  EXPECT_EQ(events[0].time, 0) << "no clock: a byte-stream frame carries no time";

  // The same through the DirectMusic capture pin: whole messages flagged,
  // system-exclusive pieces not, each frame stamped with its event's time.
  const std::vector<Captured> music_ = Events(musicReads, true);
  ASSERT_GE(music_.size(), 4u);
  EXPECT_EQ(music_[0].bytes, kMiddleCOn);
  EXPECT_EQ(music_[0].flags, 1u);
  EXPECT_EQ(Joined(music_, false), plain);
  // This list still holds the clock, so entry 1 may be the clock or the note-off. Both are due at
  // 10 ms, so the bounds of 7 to 11 ms hold for either.
  EXPECT_GE(music_[1].time - music_[0].time, 70000);
  EXPECT_LE(music_[1].time - music_[0].time, 110000);
  for (const Captured& e : music_) {
    // Recognises the first and the last piece of the system-exclusive message. A middle piece has
    // neither mark and is not examined.
    if (e.bytes[0] == 0xF0 || (e.bytes.size() > 1 && e.bytes.back() == 0xF7)) {
      EXPECT_EQ(e.flags, 0u);
    }
  }
}

TEST_P(MidiPinTest, AFrameWithoutPresentationTimeIsPlayedFromNowAndDeltasAccumulate) {
  Start();
  // A running capture pin keeps the engine's MIDI clock going.
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  HANDLE render = NewPin(kMidiRenderPin);
  for (HANDLE pin : {capture, render}) ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  Tessaro().SetMidiLoopback(false);
  AdvanceMs(5);
  // Each delta counts from the event before it, not from the start of the frame; read the other
  // way, all three messages would be due at 5 ms.
  const Bytes records = MusicRecords({{5, kMiddleCOn}, {5, kNoteOff}, {5, kMiddleCOn}});
  StreamFrame& out = NewFrame(64);
  std::memcpy(out.Data(), records.data(), records.size());
  ASSERT_EQ(out.Write(render, static_cast<ULONG>(records.size())), ERROR_IO_PENDING);
  std::vector<int> sentAt;  // ms after the write at which each packet had gone
  for (int ms = 1; ms <= 30; ++ms) {
    // Stepping by single milliseconds gives each packet the step in which it first showed up.
    // Packets sent within one step get the same number.
    AdvanceMs(1);
    while (sentAt.size() < Tessaro().MidiOut().size()) sentAt.push_back(ms);
  }
  // Due at 5, 10 and 15 ms; the engine sends up to 2 ms ahead.
  ASSERT_EQ(sentAt.size(), 3u);
  // The windows are 3 to 6, 8 to 11 and 13 to 16 ms. They do not overlap, so a delta that failed
  // to accumulate lands outside its own.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(sentAt[i], 5 * static_cast<int>(i + 1) - 2) << i;
    EXPECT_LE(sentAt[i], 5 * static_cast<int>(i + 1) + 1) << i;
  }
  EXPECT_TRUE(out.Done());
}

TEST_P(MidiPinTest, CaptureFramesTooSmallForAnEventAreAnsweredWithAnErrorAndTheEventWaits) {
  Start();
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  HANDLE render = NewPin(kMidiRenderPin);
  for (HANDLE pin : {capture, render}) ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  // 8 bytes hold a record's header and nothing else; 10 not a 3-byte message.
  StreamFrame& tiny = NewFrame(8);
  StreamFrame& small = NewFrame(10);
  ASSERT_EQ(tiny.Read(capture), ERROR_IO_PENDING);
  ASSERT_EQ(small.Read(capture), ERROR_IO_PENDING);
  // Queued behind the two small frames, so it is reached only after both have been answered. It
  // needs 8 + 3 = 11 bytes and has 64.
  const auto reads = QueueReads(capture, 1, 64);
  const Bytes records = MusicRecords({{0, kMiddleCOn}});
  StreamFrame& out = NewFrame(64);
  std::memcpy(out.Data(), records.data(), records.size());
  ASSERT_EQ(out.Write(render, static_cast<ULONG>(records.size())), ERROR_IO_PENDING);
  AdvanceMs(20);
  ASSERT_TRUE(tiny.Done() && small.Done());
  EXPECT_EQ(tiny.Result(capture), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small.Result(capture), ERROR_INSUFFICIENT_BUFFER);
  const std::vector<Captured> events = Events(reads, false);
  // Exactly one event: neither refusal may consume the message or leave a second copy of it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes, kMiddleCOn);
}

// 300 messages arrive while no capture frame is queued: the stream's ring
// keeps the newest 255, and the loss is told: the frame of the first message
// after it is marked as a data discontinuity (no other is), and the port
// manager counts the 45 messages dropped.
TEST_P(MidiPinTest, MessagesLostToAFullRingAreCountedAndTheFrameAfterTheLossIsMarked) {
  Start();
  Tessaro().SetMidiLoopback(false);
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  ASSERT_NE(capture, nullptr);
  ASSERT_EQ(app_->SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
  constexpr int kSent = 300;
  // Gives every message its own bytes, so a gap or a swap shows. The low 7 bits are the note and
  // the rest, plus one, the velocity: 299 becomes note 43, velocity 3. The plus one keeps the
  // velocity from 0, which would mean a note-off.
  const auto message = [](int i) {
    return Bytes{0x90, static_cast<UCHAR>(i & 0x7F), static_cast<UCHAR>((i >> 7) + 1)};
  };
  std::vector<std::array<UCHAR, 4>> packets;
  for (int i = 0; i < kSent; ++i) {
    const Bytes m = message(i);
    // A USB-MIDI packet: the first byte holds cable 0 and the code for a note-on, followed by the
    // three message bytes.
    packets.push_back({0x09, m[0], m[1], m[2]});
  }
  Tessaro().InjectMidiIn(packets);
  AdvanceMs(200);
  const ULONGLONG before = Adapter()->MidiPorts()->InputEventsDropped();
  EXPECT_EQ(before, 45u);
  const auto reads = QueueReads(capture, kSent, 64);
  AdvanceMs(200);
  // The oldest message that survives: 300 - 255 = 45, as messages 0 to 44 were pushed out.
  int next = kSent - 255;
  int marked = 0;
  // There are 300 frames for 255 messages, so the loop ends at the first frame still waiting for
  // input.
  for (size_t i = 0; i < reads.size() && reads[i]->Done(); ++i) {
    if (reads[i]->DataUsed() == 0) continue;
    KSMUSICFORMAT h;
    std::memcpy(&h, reads[i]->Data(), sizeof(h));
    ASSERT_EQ(Bytes(reads[i]->Data() + 8, reads[i]->Data() + 8 + h.ByteCount), message(next)) << "message " << next;
    const bool mark = (reads[i]->OptionsFlags() & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0;
    EXPECT_EQ(mark, next == kSent - 255) << "message " << next;
    marked += mark;
    ++next;
  }
  EXPECT_EQ(next, kSent) << "the newest 255 arrive, in order";
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(Adapter()->MidiPorts()->InputEventsDropped(), before) << "none lost once frames were queued";
  ASSERT_EQ(app_->SetState(capture, KSSTATE_STOP), ERROR_SUCCESS);
}

TEST_P(MidiPinTest, RenderFramesWhoseEventsRunPastTheirDataAreRefusedAfterTheEventsBefore) {
  Start();
  HANDLE render = NewPin(kMidiRenderPin);
  HANDLE music = NewPin(kDirectMusicRenderPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);
  for (HANDLE pin : {render, music}) ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  Tessaro().SetMidiLoopback(false);

  // A byte count beyond the frame after a good event.
  Bytes records = MusicRecords({{0, kMiddleCOn}});
  // The largest positive 32-bit count. Adding the 8-byte header in signed arithmetic would turn it
  // negative and let it pass a plain size comparison.
  const KSMUSICFORMAT bad = {0, 0x7FFFFFFF};
  records.insert(records.end(), reinterpret_cast<const UCHAR*>(&bad), reinterpret_cast<const UCHAR*>(&bad) + 8);
  // Well-formed bytes behind the bad header: had the pin played them, a third packet would show up
  // in the count below.
  records.insert(records.end(), {0x90, 0x40, 0x40, 0});
  StreamFrame& first = NewFrame(64);
  std::memcpy(first.Data(), records.data(), records.size());
  ASSERT_EQ(first.Write(render, static_cast<ULONG>(records.size())), ERROR_IO_PENDING);

  // DirectMusic: an event size that would wrap the 8-byte step.
  StreamFrame& second = NewFrame(64);
  DMUS_EVENTHEADER good = {3, 0, 0, 1};
  std::memcpy(second.Data(), &good, sizeof(good));
  std::memcpy(second.Data() + 20, kNoteOff.data(), 3);
  // In 32 bits (0xFFFFFFF0 + 27) & ~7 wraps to 8, a step that would seem to fit the 40 bytes left
  // after the good event's 24.
  DMUS_EVENTHEADER wrapping = {0xFFFFFFF0, 0, 0, 1};
  std::memcpy(second.Data() + 24, &wrapping, sizeof(wrapping));
  ASSERT_EQ(second.Write(music, 64), ERROR_IO_PENDING);
  // Fewer bytes than a record's header.
  StreamFrame& third = NewFrame(64);
  // Goes to the same pin as the first frame, so it also shows that a refused frame does not keep
  // the pin from answering the next one.
  ASSERT_EQ(third.Write(render, 5), ERROR_IO_PENDING);

  AdvanceMs(20);
  ASSERT_TRUE(first.Done() && second.Done() && third.Done());
  EXPECT_EQ(first.Result(render), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(second.Result(music), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(third.Result(render), ERROR_INVALID_PARAMETER);
  const auto packets = Tessaro().MidiOut();
  // One packet from each pin's good event. Index 1 of a packet is the MIDI status byte, after the
  // USB-MIDI header byte.
  ASSERT_EQ(packets.size(), 2u) << "only the events before the bad records";
  EXPECT_EQ(packets[0][1], 0x90);
  EXPECT_EQ(packets[1][1], 0x80);
}

TEST_P(MidiPinTest, StoppingTheDeviceRefusesNewPinsAndCompletesWaitingFramesAsDisconnected) {
  Start();
  HANDLE render = NewPin(kMidiRenderPin);
  HANDLE capture = NewPin(kMidiCapturePinKind2);
  for (HANDLE pin : {capture, render}) ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  // Nothing is played or injected, so both frames are still waiting when the device goes away.
  const auto reads = QueueReads(capture, 2, 64);
  UnplugTessaroSurprise();
  DWORD error = 0;
  EXPECT_EQ(NewPin(kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI, &error), nullptr);
  EXPECT_EQ(error, ERROR_NO_SYSTEM_RESOURCES);
  // The client can still stop a pin it holds after the device is gone; only new pins are refused.
  EXPECT_EQ(app_->SetState(capture, KSSTATE_STOP), ERROR_SUCCESS);
  for (StreamFrame* f : reads) {
    ASSERT_TRUE(f->Done());
    EXPECT_EQ(f->Result(capture), ERROR_DEVICE_NOT_CONNECTED);
  }
}

// --- Filters from a port table ------------------------------------------------------

class MidiFilterTest : public DriverTest {
 protected:
  // What a test compares of one filter. The ports are indexes into the input and output tables,
  // with -1 for a direction the filter does not have.
  struct Built {
    LONG kind;
    std::u16string name;
    LONG input;
    LONG output;
    bool operator==(const Built&) const = default;
  };
  std::vector<Built> Filters() {
    std::vector<Built> built;
    PKSDEVICE device = Adapter()->KsDevice();
    // Held during the whole walk so that the list of factories and their contexts cannot change
    // under it. The entries are copied out, so the result stays usable after the release.
    KsAcquireDevice(device);
    for (auto* f = static_cast<PKSFILTERFACTORY>(KsGetFirstChild(device)); f != nullptr;
         f = static_cast<PKSFILTERFACTORY>(KsGetNextSibling(f))) {
      // The device has other filter factories too; only those with the MIDI reference GUID and a
      // context may be read as MIDI ones.
      if (*f->FilterDescriptor->ReferenceGuid != kMidiFilterGuid || f->Context == nullptr) continue;
      const auto* c = static_cast<const MidiFilterFactoryContext*>(f->Context);
      // A factory can stay in the device's list while disabled; it does not count as a filter of
      // the current table.
      if (!c->enabled) continue;
      built.push_back({c->kind, c->name, c->inputPort, c->outputPort});
    }
    KsReleaseDevice(device);
    return built;
  }
};

TEST_F(MidiFilterTest, PortsWithOneIdentifierShareAFilterOthersGetTheirOwnAndVirtualPortsNone) {
  // Outputs come first, then inputs. The table is given before the driver loads. Identifier 0
  // occurs in both lists, 4 and 7 in one each, and -1 marks a virtual port.
  UseMidiPorts({{0, u"Deck"}, {4, u"Lights"}, {-1, u"Virtual Out"}}, {{-1, u"Virtual In"}, {0, u"Deck In"}, {7, u"Pads"}});
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  // Ports are table positions, not identifiers: "Deck In" is input 1 because the virtual port
  // takes position 0. The shared filter is named after its output port.
  const std::vector<Built> expected = {
      {kMidiInputOutput, u"Deck", 1, 0},
      {kMidiOutputOnly, u"Lights", -1, 1},
      {kMidiInputOnly, u"Pads", 2, -1},
  };
  EXPECT_EQ(Filters(), expected);
  for (const auto& [reference, pins, nodes] :
       {std::tuple{u"DECK", 5u, 2u}, std::tuple{u"LIGHTS", 3u, 1u}, std::tuple{u"PADS", 2u, 1u}}) {
    EXPECT_FALSE(FilterPath(KSCATEGORY_AUDIO, reference).empty()) << "reference string of a MIDI filter";
  }

  // Each input-only filter's one synthesizer describes itself as an input.
  Ks::UserProcess& app = NewProcess(64);
  // On the filter with both directions node 0 is the output synthesizer and node 1 the input one;
  // a filter with one direction has just node 0.
  for (const auto& [reference, node, description] :
       {std::tuple{u"PADS", 0u, u"MIDI In "}, std::tuple{u"DECK", 0u, u"MIDI Out "}, std::tuple{u"DECK", 1u, u"MIDI In "},
        std::tuple{u"LIGHTS", 0u, u"MIDI Out "}}) {
    HANDLE filter = app.Open(FilterPath(KSCATEGORY_AUDIO, reference));
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    auto* caps = app.New<SYNTHCAPS>();
    const ULONG extra[2] = {node, 0};
    EXPECT_EQ(app.Property(filter, KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS,
                           KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY, caps, sizeof(*caps), nullptr, extra,
                           sizeof(extra)),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(caps->Description), description) << std::string(reference, reference + 4) << node;
    EXPECT_EQ(caps->Guid, std::u16string(description) == u"MIDI In " ? kSynthInGuid : kSynthOutGuid);
    EXPECT_EQ(caps->Flags, SYNTH_PC_EXTERNAL);
    EXPECT_EQ(caps->MaxChannelGroups, 1u);
    EXPECT_EQ(caps->MaxVoices, 0xFFFFFFFFu);
    app.Close(filter);
  }
}

TEST_F(MidiFilterTest, TheProductHasOneFilterForBothDirectionsNamedAfterItsPorts) {
  LoadDriver(&DriverEntry, u"Tessaro");
  PlugTessaro();
  // Without a table from the test, the product's single input and output, both at position 0,
  // share one filter.
  const std::vector<Built> expected = {{kMidiInputOutput, u"Tessaro", 0, 0}};
  EXPECT_EQ(Filters(), expected);
  const KSFILTER_DESCRIPTOR& d = MidiFilterDescriptor(kMidiInputOutput);
  ASSERT_EQ(d.PinDescriptorsCount, 5u);
  const KSPIN_DATAFLOW flows[] = {KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_IN, KSPIN_DATAFLOW_OUT, KSPIN_DATAFLOW_IN,
                                  KSPIN_DATAFLOW_OUT};
  // A client can open pins 0, 1 and 4, up to four times each. Pins 2 and 3 allow no instance: they
  // are the filter's device-side ends.
  const ULONG instances[] = {4, 4, 0, 0, 4};
  for (ULONG i = 0; i < 5; ++i) {
    EXPECT_EQ(d.PinDescriptors[i].PinDescriptor.DataFlow, flows[i]) << i;
    EXPECT_EQ(d.PinDescriptors[i].InstancesPossible, instances[i]) << i;
  }
  EXPECT_EQ(d.CategoriesCount, 3u);
  EXPECT_EQ(d.NodeDescriptorsCount, 2u);
  EXPECT_EQ(d.ConnectionsCount, 5u);
  // Together these two fix the capture path: it enters at device-side pin 3 and leaves at pin 4,
  // which the client opens.
  EXPECT_EQ(d.Connections[3].FromNodePin, 3u);
  EXPECT_EQ(d.Connections[4].ToNodePin, 4u);
}

// Every kind opens and closes through the filter's own dispatch and answers
// the synthesizer's properties through the filter's handlers.
TEST_F(MidiFilterTest, EveryKindDispatchesToTheFilterAndItsNodesToTheSynthesizerHandlers) {
  for (LONG kind : {kMidiInputOnly, kMidiOutputOnly, kMidiInputOutput}) {
    const KSFILTER_DESCRIPTOR& d = MidiFilterDescriptor(kind);
    ASSERT_NE(d.Dispatch, nullptr) << kind;
    EXPECT_EQ(d.Dispatch->Create, &MidiFilter::Create) << kind;
    EXPECT_EQ(d.Dispatch->Close, &MidiFilter::Close) << kind;
    const KSPROPERTY_ITEM& clock = d.AutomationTable->PropertySets[0].PropertyItem[0];
    EXPECT_EQ(clock.GetPropertyHandler, &MidiFilter::GetMasterClock) << kind;
    EXPECT_EQ(clock.SetPropertyHandler, &MidiFilter::SetMasterClock) << kind;
    for (ULONG n = 0; n < d.NodeDescriptorsCount; ++n) {
      const KSPROPERTY_SET& synth = d.NodeDescriptors[n].AutomationTable->PropertySets[0];
      // Asserted before the loop below, which indexes the driver's table by position and would
      // otherwise read past a shorter one.
      ASSERT_EQ(synth.PropertiesCount, 4u);
      // Items are compared by position, so their order matters as well. A null second handler
      // means that the property can only be read.
      const std::tuple<ULONG, PFNKSHANDLER, PFNKSHANDLER> items[] = {
          {KSPROPERTY_SYNTH_CAPS, &MidiFilter::GetSynthCaps, nullptr},
          {KSPROPERTY_SYNTH_PORTPARAMETERS, &MidiFilter::GetPortParameters, nullptr},
          {KSPROPERTY_SYNTH_CHANNELGROUPS, &MidiFilter::ChannelGroups, &MidiFilter::ChannelGroups},
          {KSPROPERTY_SYNTH_LATENCYCLOCK, &MidiFilter::GetLatencyClock, nullptr},
      };
      for (ULONG i = 0; i < std::size(items); ++i) {
        const auto& [id, get, set] = items[i];
        EXPECT_EQ(synth.PropertyItem[i].PropertyId, id) << kind << " node " << n;
        EXPECT_EQ(synth.PropertyItem[i].GetPropertyHandler, get) << kind << " node " << n << " item " << id;
        EXPECT_EQ(synth.PropertyItem[i].SetPropertyHandler, set) << kind << " node " << n << " item " << id;
      }
    }
  }
}

TEST_P(MidiPinTest, SynthesizerNodesAnswerPortParametersChannelGroupsAndClocks) {
  Start();
  struct Row {
    ULONG valid;
    ULONG groups;
    DWORD error;
    ULONG answered;
  };
  // In turn: a group count not marked valid is ignored, 4 groups are cut to the one there is, and
  // a further valid flag is dropped from the answer while the group count keeps its own.
  for (const Row& row : {Row{0, 9, ERROR_SUCCESS, 1}, Row{SYNTH_PORTPARAMS_CHANNELGROUPS, 4, ERROR_SUCCESS, 1},
                         Row{SYNTH_PORTPARAMS_CHANNELGROUPS | 1, 1, ERROR_SUCCESS, 1}}) {
    SYNTH_PORTPARAMS asked = {row.valid, 16, row.groups, 2, 44100, 0, 0};
    SYNTH_PORTPARAMS answer{};
    EXPECT_EQ(NodeProperty(KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS, KSPROPERTY_TYPE_GET, 0, &answer,
                           sizeof(answer), &asked, sizeof(asked)),
              row.error);
    EXPECT_EQ(answer.ChannelGroups, row.answered);
    EXPECT_EQ(answer.ValidParams, row.valid & SYNTH_PORTPARAMS_CHANNELGROUPS);
    EXPECT_EQ(answer.SampleRate, 44100u);
  }
  // Setting 7 groups succeeds but changes nothing: the read that follows overwrites `groups` with
  // 1.
  ULONG groups = 7;
  EXPECT_EQ(NodeProperty(KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS, KSPROPERTY_TYPE_SET, 1, &groups, 4),
            ERROR_SUCCESS);
  EXPECT_EQ(NodeProperty(KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS, KSPROPERTY_TYPE_GET, 1, &groups, 4),
            ERROR_SUCCESS);
  EXPECT_EQ(groups, 1u);
  LONGLONG latency = 0;
  LONGLONG master = 0;
  EXPECT_EQ(NodeProperty(KSPROPSETID_Synth, KSPROPERTY_SYNTH_LATENCYCLOCK, KSPROPERTY_TYPE_GET, 0, &latency, 8),
            ERROR_SUCCESS);
  EXPECT_EQ(NodeProperty(KSPROPSETID_SynthClock, KSPROPERTY_SYNTH_MASTERCLOCK, KSPROPERTY_TYPE_GET, kFilter, &master, 8),
            ERROR_SUCCESS);
  // 40000 units of 100 ns: the latency clock runs 4 ms ahead of the master clock.
  EXPECT_EQ(latency - master, 40000);  // the clock stands still in between
  EXPECT_EQ(master, static_cast<LONGLONG>(PerformanceCounter100ns()));
  EXPECT_EQ(NodeProperty(KSPROPSETID_SynthClock, KSPROPERTY_SYNTH_MASTERCLOCK, KSPROPERTY_TYPE_SET, kFilter, &master, 8),
            ERROR_SUCCESS);
}

}  // namespace
