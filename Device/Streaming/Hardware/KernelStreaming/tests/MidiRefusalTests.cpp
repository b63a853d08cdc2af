// What was not played or not read is never reported as played or read: a
// render pin's stop fails the frames it did not play, and input that a
// stopping capture pin or a closing client port leaves unread is counted as
// dropped. A client's buffer whose message a closing port drops is still
// handed back marked done: the client waits for nothing else. One row a way
// of losing MIDI, on the whole driver.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "MidiClientProperties.h"
#include "MidiFilter.h"
#include "MidiTest.h"
#include "PerfCounterTime.h"

namespace {

using Bytes = std::vector<UCHAR>;

class MidiRefusalTest : public MidiOpenFilterTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    OpenMidiFilter({{0, u"Tessaro"}, {-1, u"Virtual Out A"}}, {{0, u"Tessaro"}, {-1, u"Virtual In A"}});
    value_ = app_->New<ULONG>();
  }
  HANDLE NewPin(ULONG id) {
    const KSDATAFORMAT format = MidiFormat();
    HANDLE pin = nullptr;
    EXPECT_EQ(app_->CreatePin(filter_, id, &format, &pin), ERROR_SUCCESS);
    return pin;
  }
  DWORD SetMidi(ULONG id, ULONG value) {
    *value_ = value;
    return app_->Property(control_, KSPROPSETID_DriverMidi, id, KSPROPERTY_TYPE_SET, value_, 4);
  }
  ULONGLONG Dropped() { return Adapter()->MidiPorts()->InputEventsDropped(); }
  // A WRITE of `bytes` on client output port `port` from a buffer of the
  // process's, which *buffer (when given) then points at.
  DWORD Write(ULONG port, const Bytes& bytes, UCHAR** buffer = nullptr) {
    auto* memory = static_cast<UCHAR*>(app_->Allocate(bytes.size()));
    std::memcpy(memory, bytes.data(), bytes.size());
    auto* data = app_->New<MidiWriteData>();
    *data = {port, 0, reinterpret_cast<ULONG64>(memory), static_cast<ULONG>(bytes.size()), 0};
    const DWORD e = app_->Property(control_, KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_WRITE,
                                   KSPROPERTY_TYPE_SET, data, sizeof(*data));
    if (buffer != nullptr) *buffer = memory;
    return e;
  }
  // Notes from the device on cable `cable`.
  void SendFromDevice(UCHAR cable, int count) {
    std::vector<std::array<UCHAR, 4>> packets;
    for (int i = 0; i < count; ++i) {
      packets.push_back({static_cast<UCHAR>((cable << 4) | 0x9), 0x90, static_cast<UCHAR>(i), 0x40});
    }
    Tessaro().InjectMidiIn(packets);
    AdvanceMs(5);
  }

  ULONG* value_ = nullptr;
};

TEST_F(MidiRefusalTest, WhatAStopOrACloseLosesIsReportedAsLost) {
  struct Row {
    const char* name;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"a render stop fails a queued frame it never wrote",
       [&] {
         HANDLE render = NewPin(kMidiRenderPin);
         ASSERT_EQ(app_->SetState(render, KSSTATE_PAUSE), ERROR_SUCCESS);
         StreamFrame frame(*app_, 64);
         const Bytes records = MusicRecords({{0, {0x90, 0x3C, 0x40}}});
         std::memcpy(frame.Data(), records.data(), records.size());
         ASSERT_EQ(frame.Write(render, static_cast<ULONG>(records.size())), ERROR_IO_PENDING);
         AdvanceMs(2);
         ASSERT_FALSE(frame.Done());
         ASSERT_EQ(app_->SetState(render, KSSTATE_STOP), ERROR_SUCCESS);
         ASSERT_TRUE(frame.Done());
         EXPECT_EQ(frame.Result(render), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
         EXPECT_TRUE(Tessaro().MidiOut().empty());
         app_->Close(render);
       }},
      {"a render stop fails the frame of a system-exclusive message it dropped",
       [&] {
         HANDLE render = NewPin(kMidiRenderPin);
         ASSERT_EQ(app_->SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
         StreamFrame frame(*app_, 64);
         const Bytes records = MusicRecords({{0, {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}}});
         std::memcpy(frame.Data(), records.data(), records.size());
         // Due in ten seconds: still queued when the pin stops.
         const LONGLONG due = static_cast<LONGLONG>(PerformanceCounter100ns()) + 100'000'000LL;
         ASSERT_EQ(frame.Write(render, static_cast<ULONG>(records.size()), due), ERROR_IO_PENDING);
         AdvanceMs(2);
         ASSERT_FALSE(frame.Done()) << "the message is queued";
         ASSERT_EQ(app_->SetState(render, KSSTATE_STOP), ERROR_SUCCESS);
         ASSERT_TRUE(frame.Done());
         EXPECT_NE(frame.Result(render), static_cast<DWORD>(ERROR_SUCCESS));
         EXPECT_TRUE(Tessaro().MidiOut().empty());
         app_->Close(render);
       }},
      {"a render stop sends the bytes that a played frame's unfinished system-exclusive message held back",
       [&] {
         HANDLE render = NewPin(kMidiRenderPin);
         ASSERT_EQ(app_->SetState(render, KSSTATE_RUN), ERROR_SUCCESS);
         const size_t before = DeviceBytes(1)[0].size();
         StreamFrame frame(*app_, 64);
         // The message's end would come in a later frame: past the first
         // packet, its last two bytes wait in the driver for it.
         const Bytes records = MusicRecords({{0, {0xF0, 0x7D, 0x01, 0x02, 0x03}}});
         std::memcpy(frame.Data(), records.data(), records.size());
         ASSERT_EQ(frame.Write(render, static_cast<ULONG>(records.size())), ERROR_IO_PENDING);
         AdvanceMs(5);
         ASSERT_TRUE(frame.Done());
         ASSERT_EQ(frame.Result(render), static_cast<DWORD>(ERROR_SUCCESS)) << "told played";
         ASSERT_EQ(app_->SetState(render, KSSTATE_STOP), ERROR_SUCCESS);
         app_->Close(render);
         // A client port's note runs the clock again.
         ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
         ASSERT_EQ(Write(0, {0x90, 0x3C, 0x40}), ERROR_SUCCESS);
         AdvanceMs(5);
         const Bytes cable0 = DeviceBytes(1)[0];
         EXPECT_EQ(Bytes(cable0.begin() + static_cast<ptrdiff_t>(before), cable0.end()),
                   (Bytes{0xF0, 0x7D, 0x01, 0x02, 0x03}));
         ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_CLOSE_OUTPUT_PORT, 0), ERROR_SUCCESS);
       }},
      {"a capture stop counts the input it leaves unread",
       [&] {
         HANDLE capture = NewPin(kMidiCapturePinKind2);
         ASSERT_EQ(app_->SetState(capture, KSSTATE_RUN), ERROR_SUCCESS);
         SendFromDevice(0, 3);  // no frame to take them: they wait
         const ULONGLONG before = Dropped();
         ASSERT_EQ(app_->SetState(capture, KSSTATE_STOP), ERROR_SUCCESS);
         EXPECT_EQ(Dropped() - before, 3u);
         app_->Close(capture);
       }},
      {"a client input port's close counts the input it leaves unread",
       [&] {
         ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0), ERROR_SUCCESS);
         SendFromDevice(1, 2);  // no READ to take them: they wait
         const ULONGLONG before = Dropped();
         ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_CLOSE_INPUT_PORT, 0), ERROR_SUCCESS);
         EXPECT_EQ(Dropped() - before, 2u);
       }},
      {"a client output port's close hands back, marked done, the buffer of a message it dropped",
       [&] {
         ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
         // A note first: the clock runs when the message comes.
         ASSERT_EQ(Write(0, {0x90, 0x3C, 0x40}), ERROR_SUCCESS);
         AdvanceMs(5);
         const size_t sentBefore = Tessaro().MidiOut().size();
         UCHAR* buffer = nullptr;
         ASSERT_EQ(Write(0, {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}, &buffer), ERROR_SUCCESS);
         ASSERT_EQ(buffer[0], 0xF0) << "kept until sent";
         ASSERT_EQ(SetMidi(KSPROPERTY_DRIVERMIDI_CLOSE_OUTPUT_PORT, 0), ERROR_SUCCESS);
         EXPECT_EQ(buffer[0], static_cast<UCHAR>(~0xF0));
         AdvanceMs(5);
         EXPECT_EQ(Tessaro().MidiOut().size(), sentBefore) << "the dropped message was sent";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.run();
    AdvanceMs(5);
  }
}

}  // namespace
