// The test minidriver on real time, in 64-bit and 32-bit processes: its
// render pin's writes from one thread against a STOP from another, a STOP
// waiting for a processing routine while other requests of the filter go
// on, its capture pin closed while its Process holds a frame, and its event
// enabled while another thread closes or disables it.
#include <atomic>
#include <chrono>
#include <thread>

#include "KsTest.h"
#include "TestMinidriver.h"
#include "WaitFor.h"

namespace ks_pin_race {

using namespace TestMinidriver;
using Ks::UserProcess;

KSDATAFORMAT_WAVEFORMATEX PcmFormat() {
  KSDATAFORMAT_WAVEFORMATEX f{};
  f.DataFormat = {sizeof(f), 0, 4, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  f.WaveFormatEx = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  return f;
}

class KsPinRaceTest : public Ks::KsTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    WinKernel::UseRealTime(2);
    Reset();
    LoadDriver(&DriverEntry);
    PlugIn();
    app_ = &NewProcess(GetParam());
    filter_ = app_->Open(FilterPath(KSCATEGORY_AUDIO));
    ASSERT_NE(filter_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    HoldRenderProcessing(false);
    HoldCaptureProcessing(false);
    HoldEventAdd(false);
    KsTest::TearDown();
    WinKernel::UseVirtualTime(KernelTest::kStartTime);
  }

  // One write of `used` bytes of `data`, overlapped on `overlapped`.
  DWORD Write(HANDLE pin, void* data, ULONG used, OVERLAPPED* overlapped) {
    return Stream(pin, IOCTL_KS_WRITE_STREAM, data, used, used, overlapped);
  }
  // One read into `extent` bytes of `data`.
  DWORD Read(HANDLE pin, void* data, ULONG extent, OVERLAPPED* overlapped) {
    return Stream(pin, IOCTL_KS_READ_STREAM, data, extent, 0, overlapped);
  }
  DWORD Stream(HANDLE pin, ULONG code, void* data, ULONG extent, ULONG used, OVERLAPPED* overlapped) {
    const bool is32 = app_->Bitness() == 32;
    const ULONG size = is32 ? sizeof(KSSTREAM_HEADER32) : sizeof(KSSTREAM_HEADER);
    void* h = app_->Allocate(size);
    if (is32) {
      *static_cast<KSSTREAM_HEADER32*>(h) = {size, 0, {0, 1, 1}, 0, extent, used,
                                             static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(data)), 0};
    } else {
      *static_cast<KSSTREAM_HEADER*>(h) = {size, 0, {0, 1, 1}, 0, extent, used, data, 0, 0};
    }
    return app_->IoControl(pin, code, nullptr, 0, h, size, nullptr, overlapped);
  }

  // Open instances of the filter's pin `id`.
  ULONG Instances(ULONG id) {
    auto* instances = app_->New<KSPIN_CINSTANCES>();
    const ULONG pin[2] = {id, 0};  // KSP_PIN's PinId and Reserved
    app_->Property(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CINSTANCES, KSPROPERTY_TYPE_GET, instances,
                   sizeof(*instances), nullptr, pin, sizeof(pin));
    const ULONG current = instances->CurrentCount;
    app_->Free(instances);
    return current;
  }

  bool Done(OVERLAPPED* o) {
    return app_->Run([&] { return WaitForSingleObject(o->hEvent, 0) == WAIT_OBJECT_0; });
  }

  UserProcess* app_ = nullptr;
  HANDLE filter_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Bitness, KsPinRaceTest, ::testing::Values(64, 32));

// A write that looked at the pin while it ran and queued its frame after the
// STOP emptied the queue would wait in the stopped pin (its caller hanging)
// and be rendered first at the next RUN, from before the stop. Every write is
// either emptied by the stop or refused after it.
TEST_P(KsPinRaceTest, AWriteAgainstAStopLeavesNothingPendingAndNothingStale) {
  const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
  HANDLE pin = nullptr;
  ASSERT_EQ(app_->CreatePin(filter_, 0, &format.DataFormat, &pin), static_cast<DWORD>(ERROR_SUCCESS));
  auto* data = static_cast<unsigned char*>(app_->Allocate(100));
  for (int i = 0; i < 100; ++i) data[i] = static_cast<unsigned char>(0xC0 + i % 16);
  int pendingAfterStop = 0;
  int staleAtRun = 0;
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), static_cast<DWORD>(ERROR_SUCCESS));
    auto* o = app_->New<OVERLAPPED>();
    o->hEvent = app_->CreateEvent(true);
    std::atomic<bool> go{false};
    std::thread writer([&] {
      while (!go.load()) std::this_thread::yield();
      for (int spin = 0; spin < round % 64; ++spin) std::this_thread::yield();
      Write(pin, data, 100, o);
    });
    go = true;
    ASSERT_EQ(app_->SetState(pin, KSSTATE_STOP), static_cast<DWORD>(ERROR_SUCCESS));
    writer.join();
    // The stop, or the refusal after it, completed the write.
    if (!Done(o)) ++pendingAfterStop;
    Rendered().clear();
    ASSERT_EQ(app_->SetState(pin, KSSTATE_RUN), static_cast<DWORD>(ERROR_SUCCESS));
    if (!Rendered().empty()) ++staleAtRun;
    ASSERT_EQ(app_->SetState(pin, KSSTATE_STOP), static_cast<DWORD>(ERROR_SUCCESS));
    app_->Close(o->hEvent);
  }
  EXPECT_EQ(pendingAfterStop, 0);
  EXPECT_EQ(staleAtRun, 0);
  app_->Close(pin);
}

// A STOP waits for the processing under way before it empties the queue. A
// processing routine that does not return holds up that STOP (and the pin's
// next change), but not the filter: a state change of another pin, which
// takes the filter's control lock the STOP took, goes through meanwhile.
TEST_P(KsPinRaceTest, AStopWaitingForProcessingHoldsUpNoOtherPinOfTheFilter) {
  const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
  HANDLE render = nullptr;
  HANDLE capture = nullptr;
  ASSERT_EQ(app_->CreatePin(filter_, 0, &format.DataFormat, &render), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(app_->CreatePin(filter_, 1, &format.DataFormat, &capture), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(app_->SetState(render, KSSTATE_RUN), static_cast<DWORD>(ERROR_SUCCESS));
  auto* data = static_cast<unsigned char*>(app_->Allocate(100));
  auto* o = app_->New<OVERLAPPED>();
  o->hEvent = app_->CreateEvent(true);
  HoldRenderProcessing(true);
  // The write starts processing on its own thread, which the routine keeps.
  std::thread writer([&] { Write(render, data, 100, o); });
  ASSERT_TRUE(WaitFor([] { return RenderProcessingWaits(); }, std::chrono::seconds(10)));
  std::atomic<bool> stopped{false};
  DWORD stop = ERROR_IO_PENDING;
  std::thread stopper([&] {
    stop = app_->SetState(render, KSSTATE_STOP);
    stopped = true;
  });
  // The STOP has stepped down and waits for the routine.
  auto* state = app_->New<KSSTATE>();
  EXPECT_TRUE(WaitFor(
      [&] {
        app_->Property(render, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, state,
                       sizeof(*state));
        return *state == KSSTATE_STOP;
      },
      std::chrono::seconds(10)));
  std::atomic<bool> otherDone{false};
  DWORD other = ERROR_IO_PENDING;
  std::thread otherPin([&] {
    other = app_->SetState(capture, KSSTATE_PAUSE);
    otherDone = true;
  });
  EXPECT_TRUE(WaitFor([&] { return otherDone.load(); }, std::chrono::seconds(10)))
      << "a state change of another pin waited for the STOP's wait for processing";
  EXPECT_FALSE(stopped.load()) << "the STOP did not wait for the processing under way";
  HoldRenderProcessing(false);
  otherPin.join();
  stopper.join();
  writer.join();
  EXPECT_EQ(other, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(stop, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(Done(o)) << "the write was left in the stopped pin";
  app_->Close(o->hEvent);
  app_->Close(capture);
  app_->Close(render);
}

// A format change sent while a STOP waits for the processing under way. The pin already reads STOP (a minidriver that takes a new format
// only when stopped takes it), yet its Process still runs and reads the
// connection format: the change must wait for the STOP to end.
TEST_P(KsPinRaceTest, AFormatChangeWaitsForTheStopsWaitForProcessing) {
  const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
  HANDLE render = nullptr;
  ASSERT_EQ(app_->CreatePin(filter_, 0, &format.DataFormat, &render), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(app_->SetState(render, KSSTATE_RUN), static_cast<DWORD>(ERROR_SUCCESS));
  auto* data = static_cast<unsigned char*>(app_->Allocate(100));
  auto* o = app_->New<OVERLAPPED>();
  o->hEvent = app_->CreateEvent(true);
  HoldRenderProcessing(true);
  std::thread writer([&] { Write(render, data, 100, o); });
  ASSERT_TRUE(WaitFor([] { return RenderProcessingWaits(); }, std::chrono::seconds(10)));
  std::thread stopper([&] { app_->SetState(render, KSSTATE_STOP); });
  auto* state = app_->New<KSSTATE>();
  ASSERT_TRUE(WaitFor(
      [&] {
        app_->Property(render, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, state,
                       sizeof(*state));
        return *state == KSSTATE_STOP;
      },
      std::chrono::seconds(10)));
  auto* next = app_->New<KSDATAFORMAT_WAVEFORMATEX>();
  *next = PcmFormat();
  next->WaveFormatEx.nSamplesPerSec = 44100;
  std::atomic<bool> formatDone{false};
  std::atomic<bool> changedUnderProcessing{false};
  std::thread formatter([&] {
    app_->Property(render, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, next,
                   sizeof(*next));
    changedUnderProcessing = RenderProcessingWaits();
    formatDone = true;
  });
  // Held back, the change is not through in this time; let through, it is at
  // once (on a machine too busy for it the test sees less, never fails).
  WaitFor([&] { return formatDone.load(); }, std::chrono::seconds(2));
  HoldRenderProcessing(false);
  formatter.join();
  stopper.join();
  writer.join();
  EXPECT_FALSE(changedUnderProcessing.load()) << "the format changed while the pin's Process still ran";
  app_->Close(o->hEvent);
  app_->Close(render);
}

// The format property read on one thread while another sets a new format on
// the same pin: each read is a whole format, never one the set freed.
TEST_P(KsPinRaceTest, AFormatReadWhileAnotherThreadSetsOneReadsAWholeFormat) {
  const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
  HANDLE render = nullptr;
  ASSERT_EQ(app_->CreatePin(filter_, 0, &format.DataFormat, &render), static_cast<DWORD>(ERROR_SUCCESS));
  auto* next = app_->New<KSDATAFORMAT_WAVEFORMATEX>();
  auto* read = app_->New<KSDATAFORMAT_WAVEFORMATEX>();
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 3000; ++i) {
      *next = PcmFormat();
      next->WaveFormatEx.nSamplesPerSec = i % 2 ? 44100 : 48000;
      app_->Property(render, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT, KSPROPERTY_TYPE_SET, next,
                     sizeof(*next));
    }
    done = true;
  });
  int torn = 0;
  while (!done.load()) {
    const DWORD got = app_->Property(render, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                                     KSPROPERTY_TYPE_GET, read, sizeof(*read));
    const ULONG rate = read->WaveFormatEx.nSamplesPerSec;
    if (got != ERROR_SUCCESS || read->DataFormat.FormatSize != sizeof(*read) || (rate != 44100 && rate != 48000)) {
      ++torn;
    }
  }
  EXPECT_EQ(torn, 0) << "reads that failed or copied no whole format";
  setter.join();
  app_->Close(render);
}

// The capture pin processes at PASSIVE_LEVEL, here in the reading thread.
// Its handle closes while Process holds the read's frame; when Process
// completes it, the completion drops the file's last reference, and the
// close that follows stops the pin, which waits for the processing under
// way: the reading thread's own. The close must come apart from that thread.
TEST_P(KsPinRaceTest, ACapturePinClosedWhileItsProcessHoldsAFrameClosesOnceProcessReturns) {
  const KSDATAFORMAT_WAVEFORMATEX format = PcmFormat();
  HANDLE capture = nullptr;
  ASSERT_EQ(app_->CreatePin(filter_, 1, &format.DataFormat, &capture), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(app_->SetState(capture, KSSTATE_RUN), static_cast<DWORD>(ERROR_SUCCESS));
  auto* data = static_cast<unsigned char*>(app_->Allocate(64));
  auto* o = app_->New<OVERLAPPED>();
  o->hEvent = app_->CreateEvent(true);
  HoldCaptureProcessing(true);
  std::atomic<bool> readReturned{false};
  std::thread reader([&] {
    Read(capture, data, 64, o);
    readReturned = true;
  });
  ASSERT_TRUE(WaitFor([] { return CaptureProcessingWaits(); }, std::chrono::seconds(10)));
  EXPECT_EQ(app_->Close(capture), static_cast<DWORD>(ERROR_SUCCESS));  // the read still holds the file
  HoldCaptureProcessing(false);
  const bool returned = WaitFor([&] { return readReturned.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(returned) << "the reading thread waits for its own Process in the close its completion started";
  if (!returned) {
    reader.detach();  // hung for good: nothing else can be checked
    return;
  }
  reader.join();
  EXPECT_TRUE(Done(o)) << "the read did not complete";
  EXPECT_TRUE(WaitFor([&] { return Instances(1) == 0; }, std::chrono::seconds(10))) << "the pin was never closed";
  app_->Close(o->hEvent);
}

// The filter's event is listed before its add handler runs (an event raised
// meanwhile finds it). A close or a disable on another thread while the
// handler runs takes it out of the list but leaves it to the enable, which
// frees it once the handler returned (a failing handler's entry as well):
// nothing is freed under the handler, or twice.
TEST_P(KsPinRaceTest, AnEventClosedOrDisabledWhileItsAddHandlerRunsIsFreedOnceAfterIt) {
  enum class Away { Close, Disable, DisableAll };
  const struct {
    const char* name;
    Away away;
    bool handlerFails;
  } rows[] = {
      {"closed", Away::Close, false},         {"closed, handler fails", Away::Close, true},
      {"disabled", Away::Disable, false},     {"disabled, handler fails", Away::Disable, true},
      {"all disabled", Away::DisableAll, false},
  };
  const bool is32 = app_->Bitness() == 32;
  app_->Close(filter_);  // each row opens the filter (exclusively) itself
  filter_ = nullptr;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HANDLE filter = app_->Open(FilterPath(KSCATEGORY_AUDIO));
    ASSERT_NE(filter, INVALID_HANDLE_VALUE);
    HANDLE event = app_->CreateEvent();
    auto* request = app_->New<KSEVENT>();
    request->Set = TEST_PROPSETID;
    request->Id = 0;
    request->Flags = KSEVENT_TYPE_ENABLE;
    const ULONG dataSize = is32 ? sizeof(KSEVENTDATA32) : sizeof(KSEVENTDATA);
    void* data = app_->Allocate(dataSize);
    if (is32) {
      *static_cast<KSEVENTDATA32*>(data) = {KSEVENTF_EVENT_HANDLE, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(event)), {}};
    } else {
      static_cast<KSEVENTDATA*>(data)->NotificationType = KSEVENTF_EVENT_HANDLE;
      static_cast<KSEVENTDATA*>(data)->EventHandle.Event = event;
    }
    FailEventAdd(row.handlerFails);
    HoldEventAdd(true);
    std::atomic<bool> enabled{false};
    DWORD enable = ERROR_IO_PENDING;
    std::thread enabler([&] {
      enable = app_->IoControl(filter, IOCTL_KS_ENABLE_EVENT, request, sizeof(*request), data, dataSize);
      enabled = true;
    });
    ASSERT_TRUE(WaitFor([] { return EventAddWaits(); }, std::chrono::seconds(10)));
    switch (row.away) {
      case Away::Close:
        EXPECT_EQ(app_->Close(filter), static_cast<DWORD>(ERROR_SUCCESS));
        break;
      case Away::Disable:
        EXPECT_EQ(app_->DisableEvent(filter, data), static_cast<DWORD>(ERROR_SUCCESS));
        break;
      case Away::DisableAll:
        EXPECT_EQ(app_->IoControl(filter, IOCTL_KS_DISABLE_EVENT, nullptr, 0, nullptr, 0),
                  static_cast<DWORD>(ERROR_SUCCESS));
        break;
    }
    HoldEventAdd(false);
    EXPECT_TRUE(WaitFor([&] { return enabled.load(); }, std::chrono::seconds(10)));
    enabler.join();
    if (row.handlerFails) {
      EXPECT_NE(enable, static_cast<DWORD>(ERROR_SUCCESS));
    } else {
      EXPECT_EQ(enable, static_cast<DWORD>(ERROR_SUCCESS));
    }
    FailEventAdd(false);
    if (row.away != Away::Close) {
      // Gone: nothing left to disable, and no event signalled through it.
      EXPECT_NE(app_->DisableEvent(filter, data), static_cast<DWORD>(ERROR_SUCCESS));
      RaiseEvent();
      app_->Run([&] { EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)); });
      app_->Close(filter);
    }
    app_->Close(event);
    app_->Free(request);
    app_->Free(data);
  }
}

}  // namespace ks_pin_race
