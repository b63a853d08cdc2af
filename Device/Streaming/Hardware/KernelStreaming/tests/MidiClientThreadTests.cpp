// The MIDI client session with threads: a client thread opening, writing,
// reading and closing virtual ports while the machine's thread runs the MIDI
// clock and hands the port manager new tables, whose closing the session
// defers to a work item. Nothing races (ThreadSanitizer), no READ is left
// parked and every written buffer is handed back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "MidiClientProperties.h"
#include "MidiClientSession.h"
#include "MidiTest.h"

namespace {

using Bytes = std::vector<UCHAR>;

class MidiClientThreadTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    UseMidiPorts({{0, u"Tessaro"}, {-1, u"Virtual Out"}}, {{0, u"Tessaro"}, {-1, u"Virtual In"}});
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetMidiLoopback(true);
    app_ = &NewProcess(64);
    control_ = app_->Open(ControlPath(), FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_FLAG_OVERLAPPED);
    ASSERT_NE(control_, INVALID_HANDLE_VALUE);
  }

  DWORD Set(ULONG id, ULONG value) {
    auto* data = app_->New<ULONG>();
    *data = value;
    const DWORD e = app_->Property(control_, KSPROPSETID_DriverMidi, id, KSPROPERTY_TYPE_SET, data, 4);
    app_->Free(data);
    return e;
  }
  ULONG Get(ULONG id) {
    auto* data = app_->New<ULONG>();
    app_->Property(control_, KSPROPSETID_DriverMidi, id, KSPROPERTY_TYPE_GET, data, 4);
    const ULONG value = *data;
    app_->Free(data);
    return value;
  }

  Ks::UserProcess* app_ = nullptr;
  HANDLE control_ = nullptr;
};

TEST_F(MidiClientThreadTest, ConfigurationChangesCloseThePortsOutsideTheCallbacksWhileAClientWorksThem) {
  // A running capture pin keeps the MIDI clock going: the client's streams
  // never wait for it to start, which on virtual time only this thread's
  // advancing could finish.
  HANDLE filter = app_->Open(FilterPath(KSCATEGORY_AUDIO, u"TESSARO"));
  const KSDATAFORMAT format = MidiFormat();
  HANDLE pin = nullptr;
  ASSERT_EQ(app_->CreatePin(filter, 4, &format, &pin), ERROR_SUCCESS);
  ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), ERROR_SUCCESS);
  AdvanceMs(30);
  MidiPortManager* ports = Adapter()->MidiPorts();
  const MidiConfiguration original = ports->Configuration();
  struct Read {
    OVERLAPPED* overlapped;
    UCHAR* request;
    MidiReadResult* result;
    UCHAR* buffer;
  };
  std::vector<Read> reads;
  std::vector<UCHAR*> written;
  std::atomic<bool> done{false};
  std::atomic<int> progress{0};

  std::thread client([&] {
    const Bytes sysex = {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7};
    for (int i = 0; i < 60; ++i) {
      Set(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_PORT, 0);
      Set(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_PORT, 0);
      // A READ, parked or answered.
      Read r{app_->New<OVERLAPPED>(), static_cast<UCHAR*>(app_->Allocate(sizeof(MidiReadRequest))),
             app_->New<MidiReadResult>(), static_cast<UCHAR*>(app_->Allocate(64))};
      r.overlapped->hEvent = app_->CreateEvent(true);
      MidiReadRequest request{};
      request.property = {{{KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_READ, KSPROPERTY_TYPE_GET}}};
      request.buffer = reinterpret_cast<ULONG64>(r.buffer);
      request.length = 64;
      std::memcpy(r.request, &request, sizeof(request));
      app_->IoControl(control_, IOCTL_KS_PROPERTY, r.request, sizeof(request), r.result, sizeof(MidiReadResult),
                      nullptr, r.overlapped);
      reads.push_back(r);
      // A buffer the stream keeps until it is sent.
      auto* bytes = static_cast<UCHAR*>(app_->Allocate(sysex.size()));
      std::memcpy(bytes, sysex.data(), sysex.size());
      auto* data = app_->New<MidiWriteData>();
      *data = {0, 0, reinterpret_cast<ULONG64>(bytes), static_cast<ULONG>(sysex.size()), 0};
      if (app_->Property(control_, KSPROPSETID_DriverMidi, KSPROPERTY_DRIVERMIDI_WRITE, KSPROPERTY_TYPE_SET, data,
                         sizeof(*data)) == ERROR_SUCCESS) {
        written.push_back(bytes);
      }
      Get(KSPROPERTY_DRIVERMIDI_PENDING_INPUT_MASK);
      if (i % 3 == 2) Set(KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS, 0);
      progress = i;
    }
    Set(KSPROPERTY_DRIVERMIDI_CLOSE_ALL_PORTS, 0);
    done = true;
  });

  // The machine's thread: the MIDI clock, and tables with a new key now and
  // then (as the router hands them on), each answered later by the work item.
  ULONG key = original.key;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int ms = 0; !done.load(); ++ms) {
    AdvanceMs(1);
    if (ms % 4 == 0) {
      MidiConfiguration table = original;
      table.key = ++key;
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      ports->OnConfigurationChanged(table);
      KeLowerIrql(old);
    }
    WinKernel::RunPending();
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the client thread never finished; at " << progress.load();
      break;
    }
    std::this_thread::yield();
  }
  client.join();
  AdvanceMs(50);
  WinKernel::RunPending();

  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_INPUT_MASK), 0u);
  EXPECT_EQ(Get(KSPROPERTY_DRIVERMIDI_OPEN_OUTPUT_MASK), 0u);
  for (const Read& r : reads) EXPECT_TRUE(IsSignalled(*app_, r.overlapped->hEvent)) << "a READ left parked";
  // Each buffer was handed back marked done, once sent or when a close
  // dropped its message unsent (a held one would be a locked page at
  // teardown).
  for (UCHAR* b : written) EXPECT_EQ(b[0], 0x0F) << "a buffer never marked done, or changed otherwise";
}

}  // namespace
