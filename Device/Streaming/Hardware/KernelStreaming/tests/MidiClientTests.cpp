// The control filter's MIDI client set on a device with virtual ports (the
// test's port table: {0, -1, -2} each way, so two client ports each way),
// with the device's MIDI loopback: counts, opening and masks, the notify
// event, READs answered at once, parked, completed by the next event, by a
// close or cancelled, WRITEs whose buffers are handed back by inverting
// their first byte, a configuration change that closes every port later;
// and the USB request set's class requests to the virtual Tessaro.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "MidiClientProperties.h"
#include "MidiClientSession.h"
#include "MidiPin.h"
#include "MidiTest.h"
#include "PerfCounterTime.h"
#include "UsbRequestProperties.h"

namespace {

using Bytes = std::vector<UCHAR>;

// A complete three-byte channel message: note on, note 60, velocity 100.
const Bytes kNoteOn = {0x90, 0x3C, 0x64};

// The fixture acts as a client process of the control filter. The test parameter is the bitness of
// that process, which decides how wide the handles and buffer addresses in its requests are.
class MidiClientTest : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  // The port table has to be replaced before the driver loads and the device is plugged. Loopback
  // then returns what is written to an output port on the input port of the same number, so a test
  // can feed its own READs.
  void Start(bool virtualPorts = true) {
    if (virtualPorts) {
      UseMidiPorts({{0, u"Tessaro"}, {-1, u"Virtual Out A"}, {-2, u"Virtual Out B"}},
                   {{0, u"Tessaro"}, {-1, u"Virtual In A"}, {-2, u"Virtual In B"}});
    }
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetMidiLoopback(true);
    app_ = &NewProcess(GetParam());
    control_ = OpenControl();
  }
  // Opened for overlapped use so that a READ can stay pending, and shared so that a second control
  // handle can exist beside it.
  HANDLE OpenControl() {
    HANDLE h = app_->Open(ControlPath(), FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OVERLAPPED);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return h;
  }

  // The value travels through memory of the client process, as a real client's would. The handle
  // defaults to the fixture's own.
  DWORD Get(ULONG id, ULONG* value, HANDLE handle = nullptr) {
    auto* data = app_->New<ULONG>();
    const DWORD e = app_->Property(handle != nullptr ? handle : control_, KSPROPSETID_DriverMidi, id,
                                   KSPROPERTY_TYPE_GET, data, 4);
    *value = *data;
    return e;
  }
  ULONG Get(ULONG id) {
    ULONG value = 0xDEAD;
    EXPECT_EQ(Get(id, &value), ERROR_SUCCESS) << id;
    return value;
  }
  DWORD Set(ULONG id, ULONG value) {
    auto* data = app_->New<ULONG>();
    *data = value;
    return app_->Property(control_, KSPROPSETID_DriverMidi, id, KSPROPERTY_TYPE_SET, data, 4);
  }
  // A 32-bit client's handle is four bytes wide, so only the low half is copied for it, though
  // eight bytes are passed in either case.
  DWORD SetHandle(ULONG id, HANDLE handle) {
    auto* data = static_cast<UCHAR*>(app_->Allocate(8));
    const ULONG64 value = reinterpret_cast<ULONG64>(handle);
    std::memcpy(data, &value, app_->Bitness() == 32 ? 4 : 8);
    return app_->Property(control_, KSPROPSETID_DriverMidi, id, KSPROPERTY_TYPE_SET, data, 8);
  }

  // A READ of `length` bytes into `buffer` (nullptr: an address of 0), as
  // an overlapped request; *result is the process's result record.
  struct PendingRead {
    OVERLAPPED* overlapped;
    MidiReadResult* result;
    // What the request itself returned: ERROR_SUCCESS when answered at once, ERROR_IO_PENDING when
    // parked. The final status of a parked READ comes from Result.
    DWORD error;
  };
  // Lays the request out by byte offset: the 24-byte property header, the port at 24, the buffer
  // address at 32 and the length at 40. The address takes four bytes from a 32-bit process and
  // eight from a 64-bit one.
  PendingRead Read(ULONG port, void* buffer, ULONG length) {
    const bool is32 = app_->Bitness() == 32;
    auto* request = static_cast<UCHAR*>(app_->Allocate(sizeof(MidiReadRequest)));
    const KSPROPERTY property = {{{KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_READ, KSPROPERTY_TYPE_GET}}};
    std::memcpy(request, &property, sizeof(property));
    std::memcpy(request + 24, &port, 4);
    const ULONG64 address = reinterpret_cast<ULONG64>(buffer);
    std::memcpy(request + 32, &address, is32 ? 4 : 8);
    std::memcpy(request + 40, &length, 4);
    PendingRead read{app_->New<OVERLAPPED>(), app_->New<MidiReadResult>(), 0};
    // The event must be in place before the request goes out, since the READ may complete inside
    // the call.
    read.overlapped->hEvent = app_->CreateEvent(true);
    read.error = app_->IoControl(control_, IOCTL_KS_PROPERTY, request, sizeof(MidiReadRequest), read.result,
                                 sizeof(MidiReadResult), nullptr, read.overlapped);
    return read;
  }
  bool Done(const PendingRead& read) { return IsSignalled(*app_, read.overlapped->hEvent); }
  // Does not wait, so it is meant for a READ that Done has already reported; a pending one would
  // give ERROR_IO_INCOMPLETE. The last error is fetched inside the same Run as the call that set
  // it.
  DWORD Result(const PendingRead& read, DWORD* bytes = nullptr) {
    return app_->Run([&] {
      DWORD transferred = 0;
      const BOOL ok = GetOverlappedResult(control_, read.overlapped, &transferred, FALSE);
      if (bytes != nullptr) *bytes = transferred;
      return ok ? DWORD{ERROR_SUCCESS} : GetLastError();
    });
  }

  // Passes the address of the client's buffer, not its bytes. That lets the driver hand the buffer
  // back by changing its first byte in place.
  DWORD Write(ULONG port, const void* buffer, ULONG length) {
    auto* data = app_->New<MidiWriteData>();
    data->port = port;
    const ULONG64 address = reinterpret_cast<ULONG64>(buffer);
    std::memcpy(&data->buffer, &address, app_->Bitness() == 32 ? 4 : 8);
    data->length = length;
    return app_->Property(control_, KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_WRITE, KSPROPERTY_TYPE_SET, data,
                          sizeof(*data));
  }
  // Each call gives a fresh buffer in the client process, so one message's inverted first byte
  // cannot be mistaken for another's.
  UCHAR* UserBytes(const Bytes& bytes) {
    auto* p = static_cast<UCHAR*>(app_->Allocate(bytes.size()));
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }

  Ks::UserProcess* app_ = nullptr;
  HANDLE control_ = nullptr;
};

// Each test runs twice, as a 64-bit and as a 32-bit client.
INSTANTIATE_TEST_SUITE_P(Bitness, MidiClientTest, ::testing::Values(64, 32));

TEST_P(MidiClientTest, TheProductHasNoClientPortsAndRefusesEveryOpen) {
  // The product's own port table stays in place. With a client port count of 0, even port 0 is out
  // of range.
  Start(false);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OUTPUT_PORT_COUNT), 0u);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_INPUT_PORT_COUNT), 0u);
  EXPECT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_GEN_FAILURE);
  EXPECT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0), ERROR_GEN_FAILURE);
}

TEST_P(MidiClientTest, VirtualPortsAreCountedOpenedAndClosedByTheirClientNumbers) {
  Start();
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OUTPUT_PORT_COUNT), 2u);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_INPUT_PORT_COUNT), 2u);
  struct Row {
    ULONG id;
    ULONG port;
    DWORD error;
  };
  // The rows run in order against one session, so each depends on those before it: output 1 opens
  // once and is refused the second time. With two ports each way, only 0 and 1 are valid numbers.
  for (const Row& row : {Row{KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0, ERROR_SUCCESS},
                         Row{KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 1, ERROR_SUCCESS},
                         Row{KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 1, ERROR_GEN_FAILURE},  // open already
                         Row{KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 2, ERROR_GEN_FAILURE},   // beyond the count
                         Row{KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 32, ERROR_GEN_FAILURE},
                         Row{KSPROPERTY_DRIVERMIDI_CLOSE_OUTPUT_PORT, 0, ERROR_SUCCESS},  // not open: nothing
                         Row{KSPROPERTY_DRIVERMIDI_CLOSE_INPUT_PORT, 40, ERROR_SUCCESS}}) {
    EXPECT_EQ(Set(row.id, row.port), row.error) << row.id << " " << row.port;
  }
  // Bit n stands for client port n: input 0 gives 1, output 1 gives 2.
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_MASK), 1u);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK), 2u);
  EXPECT_EQ(Set(KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS, 0), ERROR_SUCCESS);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_MASK), 0u);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK), 0u);
}

TEST_P(MidiClientTest, AParkedReadIsCompletedByTheNextEventWithItsTimeAndTheNotifyEventIsSet) {
  Start();
  HANDLE notify = app_->CreateEvent(false);
  HANDLE other = app_->CreateEvent(false);
  ASSERT_EQ(SetHandle(KSPROPERTY_DRIVERMIDI_NOTIFY_EVENT, notify), ERROR_SUCCESS);
  ASSERT_EQ(SetHandle(KSPROPERTY_DRIVERMIDI_NOTIFY_EVENT, other), ERROR_SUCCESS);  // the first stays
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0), ERROR_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
  auto* buffer = static_cast<UCHAR*>(app_->Allocate(64));
  // Nothing has arrived yet, so the READ is parked until an event comes.
  const PendingRead read = Read(0, buffer, 64);
  ASSERT_EQ(read.error, ERROR_IO_PENDING);
  EXPECT_EQ(Read(0, buffer, 64).error, ERROR_GEN_FAILURE) << "one READ parked per port";
  // A parked READ is not pending input: this mask tells of messages waiting to be read.
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK), 0u);

  const ULONGLONG before = PerformanceCounter100ns();
  // The note goes out on port 0 and loops back to input 0, where it completes the parked READ once
  // the clock has moved.
  ASSERT_EQ(Write(0, UserBytes(kNoteOn), 3), ERROR_SUCCESS);
  AdvanceMs(10);
  ASSERT_TRUE(Done(read));
  DWORD bytes = 0;
  EXPECT_EQ(Result(read, &bytes), ERROR_SUCCESS);
  // The transfer count is the size of the result record. The number of MIDI bytes is in the record
  // itself, and the bytes are in the client's buffer.
  EXPECT_EQ(bytes, sizeof(MidiReadResult));
  EXPECT_EQ(read.result->bytes, 3u);
  EXPECT_EQ(read.result->whole, 1u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), kNoteOn);
  // Times are in units of 100 ns, so 20000 allows the timestamp to lie up to 2 ms before the
  // write.
  EXPECT_GE(read.result->timestamp + 20000, before);
  EXPECT_LE(read.result->timestamp, PerformanceCounter100ns());
  EXPECT_TRUE(IsSignalled(*app_, notify));
  // The second event was accepted with success but never took the first one's place, so it stays
  // unset.
  EXPECT_FALSE(IsSignalled(*app_, other));
  EXPECT_EQ(Set(KSPROPERTY_DRIVERMIDI_RELEASE_NOTIFY_EVENT, 0), ERROR_SUCCESS);
}

TEST_P(MidiClientTest, ReadsAnswerAtOnceInPiecesOrNotAtAllAndBadBuffersAreRefused) {
  Start();
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 1), ERROR_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 1), ERROR_SUCCESS);
  // Two bytes, twelve data bytes and the end byte make 15, longer than the 5-byte reads further
  // down.
  Bytes sysex = {0xF0, 0x7D};
  for (UCHAR b = 0; b < 12; ++b) sysex.push_back(b);
  sysex.push_back(0xF7);
  ASSERT_EQ(Write(1, UserBytes(kNoteOn), 3), ERROR_SUCCESS);
  ASSERT_EQ(Write(1, UserBytes(sysex), static_cast<ULONG>(sysex.size())), ERROR_SUCCESS);
  AdvanceMs(10);
  // Both messages wait on port 1, which is bit 1, so the mask is 2 however many there are.
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK), 2u);

  // Refused before anything is locked or read.
  auto* buffer = static_cast<UCHAR*>(app_->Allocate(8192));
  EXPECT_EQ(Read(1, nullptr, 16).error, ERROR_GEN_FAILURE);
  EXPECT_EQ(Read(1, buffer, 0).error, ERROR_GEN_FAILURE);
  EXPECT_EQ(Read(0, buffer, 16).error, ERROR_GEN_FAILURE);  // not open
  EXPECT_EQ(Read(32, buffer, 16).error, ERROR_GEN_FAILURE);
  EXPECT_EQ(Read(1, reinterpret_cast<void*>(0x7FF0000), 16).error, ERROR_GEN_FAILURE);  // not mapped
  // Too short for the waiting message: nothing read, the message stays.
  PendingRead r = Read(1, buffer, 2);
  // A buffer too short for a short message is not an error: the READ succeeds with 0 bytes, and
  // the client can try again with more room.
  ASSERT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_EQ(r.result->bytes, 0u);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK), 2u);
  // A length beyond 4096 reads the message.
  r = Read(1, buffer, 8192);
  ASSERT_EQ(r.error, ERROR_SUCCESS);
  EXPECT_EQ(r.result->bytes, 3u);
  EXPECT_EQ(r.result->whole, 1u);
  // The system-exclusive message comes in pieces of the buffer's length.
  Bytes got;
  // 15 bytes in pieces of 5 need at least three READs. The limit of eight ends the loop should the
  // READs keep returning nothing.
  for (int i = 0; i < 8 && got.size() < sysex.size(); ++i) {
    r = Read(1, buffer, 5);
    ASSERT_EQ(r.error, ERROR_SUCCESS);
    ASSERT_LE(r.result->bytes, 5u);
    // The flag stays 0 even for the piece that ends the message, so a client has to find the end
    // by the 0xF7 byte.
    EXPECT_EQ(r.result->whole, 0u);
    got.insert(got.end(), buffer, buffer + r.result->bytes);
  }
  EXPECT_EQ(got, sysex);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK), 0u);
}

TEST_P(MidiClientTest, ACancelledReadReleasesItsBufferAndAClosedPortCompletesItsReadEmpty) {
  Start();
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0), ERROR_SUCCESS);
  auto* buffer = static_cast<UCHAR*>(app_->Allocate(64));
  const PendingRead first = Read(0, buffer, 64);
  ASSERT_EQ(first.error, ERROR_IO_PENDING);
  // The cancel is issued inside the client process, since the handle and the OVERLAPPED belong to
  // it.
  app_->Run([&] { EXPECT_TRUE(CancelIoEx(control_, first.overlapped)); });
  ASSERT_TRUE(Done(first));
  EXPECT_EQ(Result(first), ERROR_OPERATION_ABORTED);

  // Uses the same port and buffer again, which works only if the cancelled READ gave up both its
  // place on the port and its hold on the buffer.
  const PendingRead second = Read(0, buffer, 64);
  ASSERT_EQ(second.error, ERROR_IO_PENDING) << "the cancelled READ's buffer was released";
  EXPECT_EQ(Set(KSPROPERTY_DRIVERMIDI_CLOSE_INPUT_PORT, 0), ERROR_SUCCESS);
  ASSERT_TRUE(Done(second));
  // Starts at a value other than 0 so that the check below shows it was really written.
  DWORD bytes = 99;
  EXPECT_EQ(Result(second, &bytes), ERROR_SUCCESS);
  // A close completes the READ with success but without a result record, so a client tells it from
  // data by the transfer count of 0.
  EXPECT_EQ(bytes, 0u);
}

TEST_P(MidiClientTest, WrittenBuffersAreHandedBackByInvertingTheirFirstByte) {
  Start();
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
  HANDLE notify = app_->CreateEvent(false);
  ASSERT_EQ(SetHandle(KSPROPERTY_DRIVERMIDI_NOTIFY_EVENT, notify), ERROR_SUCCESS);
  // A short message is sent from a copy: done at once.
  UCHAR* note = UserBytes(kNoteOn);
  ASSERT_EQ(Write(0, note, 3), ERROR_SUCCESS);
  // The complement of 0x90 is 0x6F. The cast is needed because ~ works on int and would give
  // 0xFFFFFF6F.
  EXPECT_EQ(note[0], static_cast<UCHAR>(~0x90));
  AdvanceMs(5);
  // System-exclusive bytes are sent from the caller's buffer: 16 held at most.
  const Bytes sysex = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7};
  std::vector<UCHAR*> held;
  // The clock does not move during the loop, so nothing is sent and all 16 buffers stay held.
  for (int i = 0; i < 16; ++i) {
    held.push_back(UserBytes(sysex));
    ASSERT_EQ(Write(0, held.back(), static_cast<ULONG>(sysex.size())), ERROR_SUCCESS) << i;
  }
  UCHAR* extra = UserBytes(sysex);
  EXPECT_EQ(Write(0, extra, static_cast<ULONG>(sysex.size())), ERROR_NO_SYSTEM_RESOURCES)
      << "a 17th while 16 are held: to be sent again later";
  // The untouched first byte tells the client that the refused buffer was not taken and can be
  // sent again as it is.
  EXPECT_EQ(extra[0], 0xF0);
  EXPECT_EQ(held[0][0], 0xF0);
  // No held buffer has been handed back yet, so there is nothing to notify the client of.
  EXPECT_FALSE(IsSignalled(*app_, notify));
  EXPECT_EQ(Write(1, held[0], 8), ERROR_GEN_FAILURE);  // port not open
  AdvanceMs(50);
  // 0x0F is the complement of 0xF0. Until this shows, the client must leave the buffer alone,
  // because the bytes are sent straight from it.
  for (UCHAR* b : held) EXPECT_EQ(b[0], 0x0F) << "inverted once sent";
  EXPECT_TRUE(IsSignalled(*app_, notify));
  EXPECT_EQ(Write(0, reinterpret_cast<void*>(0x7FF0000), 8), ERROR_GEN_FAILURE);
  // A write of nothing changes nothing.
  UCHAR* empty = UserBytes({0x55});
  EXPECT_EQ(Write(0, empty, 0), ERROR_SUCCESS);
  EXPECT_EQ(empty[0], 0x55);

  // Closing the port lets go of what it still holds, marked done: the
  // messages it dropped unsent too.
  for (int i = 0; i < 4; ++i) held[i] = UserBytes(sysex);
  // The clock stands again, so these four are still held when the port closes. Without the
  // marking, a client would wait for them for good.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Write(0, held[i], static_cast<ULONG>(sysex.size())), ERROR_SUCCESS);
  EXPECT_EQ(Set(KSPROPERTY_DRIVERMIDI_CLOSE_OUTPUT_PORT, 0), ERROR_SUCCESS);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(held[i][0], static_cast<UCHAR>(~0xF0)) << i;
}

TEST_P(MidiClientTest, ARefusedWriteFailsAndLeavesItsBufferAsTheClientWroteIt) {
  Start();
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 1), ERROR_SUCCESS);
  // Builds the given number of note-on messages of three bytes each. The mask keeps the note
  // number below 0x80, as a MIDI data byte must be.
  const auto notes = [](int count) {
    Bytes bytes;
    for (int i = 0; i < count; ++i) bytes.insert(bytes.end(), {0x90, static_cast<UCHAR>(i & 0x7F), 0x40});
    return bytes;
  };
  // A new table while the clock stands and the port's stream has not run
  // yet: the stream still writes under the old key.
  const auto changeConfiguration = [&] {
    ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS, 0), ERROR_SUCCESS);
    // Lets the streams closed above finish before the port is opened again.
    AdvanceMs(10);
    WinKernel::RunPending();
    ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
    MidiConfiguration table = Adapter()->MidiPorts()->Configuration();
    table.key += 1;
    ASSERT_EQ(Adapter()->Device()->ApplyMidiConfiguration(table), S_OK);
  };
  // Each client port has a queue of its own.
  struct Row {
    const char* what;
    std::function<void()> before;
    ULONG port;
    Bytes bytes;
    DWORD error;
    bool handedBack;  // the first byte inverted
  };
  // The order matters. The write of 2049 notes is refused whole, and the 2048 that follow on the
  // same port fit only if none of the refused ones stayed in the queue.
  const Row rows[] = {
      {"three bytes", nullptr, 1, kNoteOn, ERROR_SUCCESS, true},
      {"2049 notes in one write, one more than a queue holds", nullptr, 0, notes(2049),
       ERROR_NO_SYSTEM_RESOURCES, false},
      {"2048 notes in one write", nullptr, 0, notes(2048), ERROR_SUCCESS, true},
      {"a write after a configuration change", changeConfiguration, 0, kNoteOn, ERROR_GEN_FAILURE, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.before) row.before();
    UCHAR* buffer = UserBytes(row.bytes);
    EXPECT_EQ(Write(row.port, buffer, static_cast<ULONG>(row.bytes.size())), row.error);
    // A refused write must leave the byte as it was, or the client would take the buffer for one
    // already sent.
    EXPECT_EQ(buffer[0], row.handedBack ? static_cast<UCHAR>(~row.bytes[0]) : row.bytes[0]);
  }
  // The refusal under the old key closed the port, as a change heard of
  // does: opened again, it writes under the new table.
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK), 0u);
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
  UCHAR* again = UserBytes(kNoteOn);
  EXPECT_EQ(Write(0, again, 3), ERROR_SUCCESS);
  EXPECT_EQ(again[0], static_cast<UCHAR>(~0x90));
}

TEST_P(MidiClientTest, AConfigurationChangeClosesEveryPortOutsideTheCallbackAndTakesTheNewTable) {
  Start();
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0), ERROR_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 1), ERROR_SUCCESS);
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0), ERROR_SUCCESS);
  auto* buffer = static_cast<UCHAR*>(app_->Allocate(64));
  // Parked on port 1, so its completion shows that the change has closed the port under it.
  const PendingRead read = Read(1, buffer, 64);
  ASSERT_EQ(read.error, ERROR_IO_PENDING);
  ASSERT_EQ(Write(0, UserBytes(kNoteOn), 3), ERROR_SUCCESS);  // the output stream runs

  // As the router hands a new table to the port manager: one virtual port less.
  MidiPortManager* ports = Adapter()->MidiPorts();
  MidiConfiguration table = ports->Configuration();
  // The new key marks the table as a different configuration.
  table.key += 1;
  table.deviceToHost.identifiers[2] = 3;
  // The callback is made at DISPATCH_LEVEL, where code must not wait. That is why the closing is
  // put off until the pending work runs.
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  ports->OnConfigurationChanged(table);
  KeLowerIrql(old);
  EXPECT_FALSE(Done(read)) << "nothing closes inside the callback";
  // Runs the deferred work that closes the ports. The parked READ then completes with success, as
  // with a close by the client.
  WinKernel::RunPending();
  ASSERT_TRUE(Done(read));
  EXPECT_EQ(Result(read), ERROR_SUCCESS);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_MASK), 0u);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK), 0u);
  // The count comes from the new table, in which one virtual input is left.
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_INPUT_PORT_COUNT), 1u);
}

TEST_P(MidiClientTest, TheSessionsEndTellsTheOtherHandlesTheDeviceChanged) {
  Start();
  // The event is enabled on a second handle because the first is the one that gets closed, and a
  // closed handle could not receive it.
  HANDLE second = OpenControl();
  HANDLE changed = app_->CreateEvent(true);
  void* eventData = nullptr;
  ASSERT_EQ(app_->EnableEvent(second, KSEVENTSETID_DriverDevice, KSEVENT_DRIVERDEVICE_CHANGED, changed, &eventData),
            ERROR_SUCCESS);
  // Opening a port through the first handle gives it a session whose end the other handle can be
  // told of.
  ASSERT_EQ(Set(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0), ERROR_SUCCESS);
  EXPECT_FALSE(IsSignalled(*app_, changed));
  // Closing the handle without closing its port first is enough to end the session.
  app_->Close(control_);
  EXPECT_TRUE(IsSignalled(*app_, changed));
  EXPECT_EQ(app_->DisableEvent(second, eventData), ERROR_SUCCESS);
}

// --- USB class requests -------------------------------------------------------------

DriverClassRequest ClockRateRequest(ULONG verb, ULONG tag = 4096, ULONG length = 4) {
  DriverClassRequest r{};
  r.property = {{{KSPROPSETID_DriverUsbRequest, KSPROPERTY_DRIVERUSBREQUEST_CLASS_REQUEST, verb}}};
  r.tag = tag;
  r.request = 0x01;  // CUR
  r.value = 0x0100;  // sampling frequency
  // The high byte, 0x29, is the entity and the low byte, 1, the interface.
  r.index = 0x2901;  // the clock source, on the audio control interface
  r.length = length;
  return r;
}

TEST_P(MidiClientTest, ClassRequestsReachTheDeviceAndBadOnesAreRefusedBeforeAnythingIsSent) {
  Start(false);
  auto* data = static_cast<UCHAR*>(app_->Allocate(kClassRequestDataBytes));
  // The request goes in as the input buffer and the payload in the shared data buffer, which is
  // read for a SET and filled for a GET.
  auto send = [&](const DriverClassRequest& r) {
    auto* request = app_->New<DriverClassRequest>();
    *request = r;
    return app_->IoControl(control_, IOCTL_KS_PROPERTY, request, sizeof(*request), data, kClassRequestDataBytes);
  };
  // Drops the transfers logged while the device started, so that the count below covers this
  // request alone.
  Tessaro().ClearControlLog();
  EXPECT_EQ(send(ClockRateRequest(KSPROPERTY_TYPE_GET)), ERROR_SUCCESS);
  ULONG rate = 0;
  std::memcpy(&rate, data, 4);
  EXPECT_EQ(rate, 44100u);
  ASSERT_EQ(Tessaro().ControlLog().size(), 1u);
  EXPECT_EQ(Tessaro().ControlLog()[0].setup.wIndex, 0x2901);

  // The rate the device runs at, sent back to it.
  Tessaro().ClearControlLog();
  // The data buffer still holds the rate fetched by the GET above, so the payload logged by the
  // device must be those same four bytes.
  send(ClockRateRequest(KSPROPERTY_TYPE_SET));
  ASSERT_EQ(Tessaro().ControlLog().size(), 1u);
  EXPECT_EQ(Tessaro().ControlLog()[0].data, Bytes(data, data + 4));

  Tessaro().ClearControlLog();
  // A tag one below the default is enough for a refusal.
  EXPECT_EQ(send(ClockRateRequest(KSPROPERTY_TYPE_GET, 4095)), ERROR_GEN_FAILURE);
  EXPECT_NE(send(ClockRateRequest(KSPROPERTY_TYPE_SET, 4096, 129)), ERROR_SUCCESS);
  // A length this large would wrap a 32-bit sum it is added to, so it has to be refused by itself.
  EXPECT_NE(send(ClockRateRequest(KSPROPERTY_TYPE_GET, 4096, 0xFFFFFFFF)), ERROR_SUCCESS);
  // The refusals count only if nothing reached the device, which the empty log shows for all
  // three.
  EXPECT_TRUE(Tessaro().ControlLog().empty());
}

}  // namespace
