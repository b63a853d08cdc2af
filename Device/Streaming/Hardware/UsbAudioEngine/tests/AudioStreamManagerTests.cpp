// The audio stream manager and its client streams, driven through the
// manager's period entry with synthetic captured input (each sample a
// counter of frame and channel) and a router on a fake engine: run states
// and the engine requests they make, capture continuity across client
// buffers, the ring that holds input running ahead, late output, format
// changes, pin streams, and allocation failures.
#include <gtest/gtest.h>

#include <vector>

#include "AudioStreamManager.h"
#include "KernelTest.h"
#include "StubRouterEngine.h"
#include "StreamConfiguration.h"
#include "StreamOwnerDoubles.h"

namespace {

constexpr ULONG kInputs = 6;

LONG Sample(ULONG frame, ULONG channel) { return static_cast<LONG>((frame << 8) | channel); }

class AudioStreamManagerTest : public WinKernel::KernelTest {
 protected:
  void SetUp() override {
    WinKernel::KernelTest::SetUp();
    ASSERT_EQ(S_OK, BuildStreamConfiguration(0, &config));
    ASSERT_EQ(S_OK, router.Configure(config));
    manager = std::make_unique<AudioStreamManager>(&router);
  }
  void TearDown() override {
    manager.reset();
    router.Release();
    WinKernel::KernelTest::TearDown();
  }

  // One device period of `frames` captured frames continuing the counter.
  LONG Period(ULONG frames, ULONG flags = 0) {
    input.resize(static_cast<size_t>(frames) * kInputs);
    for (ULONG f = 0; f < frames; ++f) {
      for (ULONG c = 0; c < kInputs; ++c) input[f * kInputs + c] = Sample(nextFrame + f, c);
    }
    nextFrame += frames;
    const void* buffers[1] = {input.data()};
    return manager->OnPeriod(config.key, buffers, frames, router.RenderPosition(), flags);
  }

  // A running buffered stream of 64-frame periods, one 32-bit buffer a
  // channel; its owner's half is halfPointers.
  ClientAudioStream* RunningBufferedStream(IClientStreamOwner* owner) {
    ClientAudioStream* stream = manager->CreateBufferedStream(owner);
    EXPECT_EQ(S_OK, stream->Configure(config, 64, 4, 0, 0));
    EXPECT_EQ(S_OK, manager->SetStreamRunState(stream, true));
    for (ULONG c = 0; c < kInputs; ++c) halfPointers[c] = halfChannels[c].data();
    return stream;
  }

  // A capture pin's stream: linked here, owned by the fixture.
  ClientAudioStream* CaptureStream(IClientStreamOwner* owner) {
    captureStream.Initialize(owner);
    manager->LinkStream(&captureStream);
    return &captureStream;
  }

  StreamConfiguration config{};
  ClientAudioStream captureStream;
  StubRouterEngine engine;
  AudioStreamRouter router{&engine};
  std::unique_ptr<AudioStreamManager> manager;
  std::vector<LONG> input;
  ULONG nextFrame = 0;
  std::vector<std::vector<LONG>> halfChannels = std::vector<std::vector<LONG>>(kInputs, std::vector<LONG>(64));
  void* halfPointers[kInputs] = {};
};

// A capture client with two interleaved buffers of all six inputs, switching
// at every OnPeriod, that checks every frame it receives continues the
// counter: nothing lost, doubled or reordered.
struct CaptureClient {
  explicit CaptureClient(ULONG period) : halves{std::vector<LONG>(period * kInputs), std::vector<LONG>(period * kInputs)} {}
  void Check(const ClientAudioStream& stream) {
    const std::vector<LONG>& done = halves[current];
    for (ULONG f = 0; f < stream.PeriodFrames(); ++f) {
      for (ULONG c = 0; c < kInputs; ++c) {
        if (done[f * kInputs + c] != Sample(expected, c)) ++breaks;
      }
      ++expected;
    }
  }
  std::vector<LONG> halves[2];
  int current = 0;
  void* pointer[1] = {};
  ULONG expected = 0;
  int breaks = 0;
};

TEST_F(AudioStreamManagerTest, RunStatesCountStreamsAndAskTheEngineOnlyAtTheEdges) {
  RecordingStreamOwner a, b;
  ClientAudioStream* first = manager->CreateBufferedStream(&a);
  ClientAudioStream* second = manager->CreateBufferedStream(&b);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(kStreamMarker, first->Marker());

  ASSERT_EQ(S_OK, first->Configure(config, 32, 4, 0, 0));
  EXPECT_EQ(E_FAIL, manager->SetStreamRunState(first, true)) << "below the 64-frame minimum";
  ASSERT_EQ(S_OK, first->Configure(config, 512, 4, 0, 0));
  ASSERT_EQ(S_OK, second->Configure(config, 64, 4, 2, 4));

  EXPECT_EQ(S_OK, manager->SetStreamRunState(first, true));
  EXPECT_EQ(1, manager->SetStreamRunState(first, true));
  EXPECT_EQ(E_FAIL, first->Configure(config, 256, 4, 0, 0)) << "configured while running";
  EXPECT_EQ(S_OK, manager->SetStreamRunState(second, true));
  EXPECT_EQ(2, manager->RunningCount());
  EXPECT_EQ(S_OK, manager->SetStreamRunState(first, false));
  EXPECT_EQ(1, manager->SetStreamRunState(first, false));
  EXPECT_EQ(S_OK, manager->SetStreamRunState(second, false));
  EXPECT_FALSE(manager->IsStreaming());
  // Start (1), start while running (2), last stop (0); the stop that left
  // one running asked nothing.
  EXPECT_EQ((std::vector<ULONG>{1, 2, 0}), engine.StreamingRequests());

  manager->DestroyBufferedStream(second);
  manager->DestroyBufferedStream(first);
}

TEST_F(AudioStreamManagerTest, ConfigureRejectsChannelsOutsideTheInputs) {
  ClientAudioStream stream;
  RecordingStreamOwner owner;
  stream.Initialize(&owner);
  struct Case {
    ULONG period, bytes, interleaved, first;
    HRESULT result;
  } cases[] = {
      {512, 4, 6, 0, S_OK},       {512, 4, 2, 4, S_OK},        {512, 4, 2, 5, E_INVALIDARG},
      {512, 4, 0, 1, E_INVALIDARG}, {512, 0, 2, 0, E_INVALIDARG}, {512, 5, 2, 0, E_INVALIDARG},
      {0, 4, 2, 0, E_INVALIDARG},  {512, 4, 7, 0, E_INVALIDARG}, {512, 2, 0, 0, S_OK},
      {512, 3, 2, 0, S_OK},       {512, 1, 2, 0, E_INVALIDARG},  // one byte a sample is no format
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, stream.Configure(config, c.period, c.bytes, c.interleaved, c.first))
        << c.period << " " << c.bytes << " " << c.interleaved << " " << c.first;
  }
  stream.Release();
  EXPECT_EQ(0u, stream.Marker());
}

TEST_F(AudioStreamManagerTest, CaptureArrivesInOrderAcrossBuffersWithTheRestQueued) {
  RecordingStreamOwner owner;
  ClientAudioStream* stream = CaptureStream(&owner);
  ASSERT_EQ(S_OK, stream->Configure(config, 512, 4, kInputs, 0));
  CaptureClient client(512);
  owner.onPeriod = [&](AudioStream*) {
    client.Check(*stream);
    client.current ^= 1;
    client.pointer[0] = client.halves[client.current].data();
    EXPECT_EQ(S_OK, stream->ReadCapture(client.pointer, 0));
  };
  ASSERT_EQ(S_OK, manager->SetStreamRunState(stream, true));
  client.pointer[0] = client.halves[0].data();
  ASSERT_EQ(S_OK, stream->ReadCapture(client.pointer, 0)) << "the first buffer counts as after a full one";
  EXPECT_EQ(E_FAIL, stream->ReadCapture(client.pointer, 0)) << "the buffer is not full yet";
  EXPECT_EQ(0u, stream->Filled());

  // 46-frame periods: the 512th frame arrives in the 12th period (552
  // frames), and the 40 after it wait in the ring.
  for (int i = 0; i < 11; ++i) Period(46);
  EXPECT_EQ(0, owner.periods);
  Period(46);
  EXPECT_EQ(1, owner.periods);
  EXPECT_EQ(40u, stream->Filled()) << "the queued frames went into the next buffer";
  EXPECT_EQ(0, client.breaks);
  // Minutes of periods of varying length (44 to 48 frames).
  for (int i = 0; i < 60000; ++i) Period(44 + static_cast<ULONG>(i % 5));
  EXPECT_EQ(0, client.breaks);
  EXPECT_GT(owner.periods, 5000);
  EXPECT_EQ(0, owner.StatusCount(kStatusCaptureOverflow));
  manager->RemoveBufferedStream(stream);
}

TEST_F(AudioStreamManagerTest, AShorterPeriodThanWhatIsQueuedNeitherLosesFramesNorStopsTheDevice) {
  RecordingStreamOwner owner;
  ClientAudioStream* stream = CaptureStream(&owner);
  ASSERT_EQ(S_OK, stream->Configure(config, 512, 4, 1, 0));
  std::vector<LONG> buffer(512);
  void* pointer[1] = {buffer.data()};
  ASSERT_EQ(S_OK, manager->SetStreamRunState(stream, true));
  ASSERT_EQ(S_OK, stream->ReadCapture(pointer, 0));
  // Fill the buffer and queue 150 frames behind it.
  Period(400);
  Period(262);
  EXPECT_EQ(150u, stream->GetQueuedFrames());
  // The next buffer has 100 frames: it is full at once and 50 stay queued.
  ASSERT_EQ(S_OK, stream->ReadCapture(pointer, 100));
  EXPECT_EQ(100u, stream->Filled());
  EXPECT_EQ(50u, stream->GetQueuedFrames());
  EXPECT_EQ(Sample(512, 0), buffer[0]);
  EXPECT_EQ(Sample(611, 0), buffer[99]);
  // A period with 150 queued and a period of 100: the result stays
  // positive, so the router does not stop the engine.
  const int before = owner.periods;
  const LONG result = Period(100);
  EXPECT_GT(result, 0);
  EXPECT_EQ(before + 1, owner.periods) << "a full buffer notifies the owner";
  EXPECT_EQ(150u, stream->GetQueuedFrames());
  manager->RemoveBufferedStream(stream);
}

TEST_F(AudioStreamManagerTest, InputThatOverflowsTheRingIsReportedAndDropped) {
  RecordingStreamOwner owner;
  ClientAudioStream* stream = CaptureStream(&owner);
  ASSERT_EQ(S_OK, stream->Configure(config, 64, 4, 2, 0));
  ASSERT_EQ(S_OK, manager->SetStreamRunState(stream, true));
  Period(40);  // before the first buffer: all queued
  Period(40);  // the ring holds 63: 17 dropped
  EXPECT_EQ(1, owner.StatusCount(kStatusCaptureOverflow));
  EXPECT_EQ(63u, stream->GetQueuedFrames());
  manager->RemoveBufferedStream(stream);
}

// A buffer held for a client that may still read it, whose period's frames
// overflow the ring: only the frames kept count as captured, the overflow
// is reported, and once the buffer is released the frames after the lost
// ones fill its end (it never keeps an earlier round's input there).
TEST_F(AudioStreamManagerTest, AHeldBufferWhoseInputOverflowsTheRingCountsOnlyTheFramesKept) {
  RecordingStreamOwner owner;
  ClientAudioStream* stream = CaptureStream(&owner);
  ASSERT_EQ(S_OK, stream->Configure(config, 64, 4, 1, 0));  // a ring of 64 frames: 63 usable
  std::vector<LONG> buffer(64, 0x5A5A5A5A);  // the earlier round's input
  void* pointer[1] = {buffer.data()};
  ASSERT_EQ(S_OK, manager->SetStreamRunState(stream, true));
  Period(40);  // frames 0-39, before the first buffer: queued
  ASSERT_EQ(S_OK, stream->HoldCapture(pointer));
  EXPECT_EQ(40u, stream->Filled());
  const int periods = owner.periods;
  Period(40);  // frames 40-79: 23 kept, the rest lost
  EXPECT_EQ(1, owner.StatusCount(kStatusCaptureOverflow));
  EXPECT_EQ(63u, stream->Filled()) << "frames lost counted as captured";
  EXPECT_EQ(periods, owner.periods) << "the buffer counted as full";
  stream->ReleaseCapture();
  EXPECT_EQ(Sample(0, 0), buffer[0]);
  EXPECT_EQ(Sample(62, 0), buffer[62]);
  Period(40);  // frames 80-119: the first ends the buffer
  EXPECT_EQ(periods + 1, owner.periods);
  EXPECT_EQ(Sample(80, 0), buffer[63]) << "the buffer's end kept an earlier round's input";
  manager->RemoveBufferedStream(stream);
}

TEST_F(AudioStreamManagerTest, OutputNotDeliveredInTimeIsSkippedAndReportedLate) {
  RecordingStreamOwner owner;
  ClientAudioStream* stream = RunningBufferedStream(&owner);
  void* const* pointers = halfPointers;
  owner.onPeriod = [&](AudioStream*) { stream->ReadCapture(pointers, 0); };
  EXPECT_EQ(1, Period(46)) << "placed at the render position, no output yet";
  const LONG placed = stream->Position();
  ASSERT_GE(placed, 0);
  Period(46);  // the buffer fills up in this period, no output half
  EXPECT_EQ(1, owner.StatusCount(kStatusOutputLate));
  EXPECT_EQ(1u, manager->LateClientPeriods());
  EXPECT_EQ(static_cast<LONG>((placed + 64) % router.Capacity()), stream->Position());
  manager->DestroyBufferedStream(stream);
}

// A restart of the device's stream empties the rings: what a buffered
// stream mixed ahead of the device goes unplayed, and its owner hears of it
// as late output in the restart's period, whether or not that period has a
// half of the owner's to render (here: the owner's last half was rendered in
// the period before, and it has none ready for the next).
TEST_F(AudioStreamManagerTest, OutputARestartDropsIsReportedLateEvenWithNoHalfToRender) {
  RecordingStreamOwner owner;
  ClientAudioStream* stream = RunningBufferedStream(&owner);
  void* const* pointers = halfPointers;
  bool ready = true;  // the owner has its next half ready
  owner.onPeriod = [&](AudioStream*) {
    if (ready) {
      stream->SetOutputHalf(pointers);
    } else {
      stream->ClearOutputHalf();
    }
    stream->ReadCapture(pointers, 0);
  };
  for (int i = 0; i < 6; ++i) Period(64);
  EXPECT_GE(stream->Position(), 0) << "placed, and mixing";
  // The first period, before the owner had a half, was late; none since.
  const int late = owner.StatusCount(kStatusOutputLate);
  Period(64);
  EXPECT_EQ(late, owner.StatusCount(kStatusOutputLate));
  ready = false;
  Period(64, AudioStreamRouter::kStatusRestarted);
  EXPECT_EQ(late + 1, owner.StatusCount(kStatusOutputLate));
  EXPECT_EQ(1, owner.StatusCount(AudioStreamRouter::kStatusRestarted));
  manager->DestroyBufferedStream(stream);
}

TEST_F(AudioStreamManagerTest, ACaptureStreamOfAPinNeverRendersNorIsLate) {
  RecordingStreamOwner owner;
  ClientAudioStream stream;
  stream.Initialize(&owner);
  ASSERT_EQ(S_OK, stream.Configure(config, 64, 2, 2, 0));
  manager->LinkStream(&stream);
  ASSERT_EQ(S_OK, manager->SetStreamRunState(&stream, true));
  std::vector<SHORT> buffer(128);
  void* pointer[1] = {buffer.data()};
  owner.onPeriod = [&](AudioStream*) { stream.ReadCapture(pointer, 0); };
  for (int i = 0; i < 100; ++i) EXPECT_GT(Period(46), 0);
  EXPECT_EQ(0, owner.StatusCount(kStatusOutputLate));
  EXPECT_EQ(0u, manager->LateClientPeriods());
  EXPECT_GT(owner.periods, 60);
  manager->RemoveBufferedStream(&stream);
  EXPECT_EQ(0u, stream.Marker());
}

TEST_F(AudioStreamManagerTest, AFormatChangeResetsRunningStreamsAndTheOwnerMayStopFromThere) {
  RecordingStreamOwner owner;
  ClientAudioStream* stream = manager->CreateBufferedStream(&owner);
  ASSERT_EQ(S_OK, stream->Configure(config, 64, 4, 2, 0));
  ASSERT_EQ(S_OK, manager->SetStreamRunState(stream, true));
  owner.onFormatChanged = [&](AudioStream*, ULONG) { EXPECT_EQ(S_OK, manager->SetStreamRunState(stream, false)); };
  StreamConfiguration changed = config;
  changed.key = 7;
  manager->OnConfigurationChanged(changed);
  EXPECT_EQ((std::vector<ULONG>{7}), owner.formatChanges);
  EXPECT_FALSE(stream->IsRunning());
  EXPECT_EQ(-1, stream->Position());
  manager->DestroyBufferedStream(stream);
}

TEST_F(AudioStreamManagerTest, APeriodWithTheStaleKeyResetsTheStreamThroughItsOwner) {
  RecordingStreamOwner owner;
  ClientAudioStream* stream = manager->CreateBufferedStream(&owner);
  ASSERT_EQ(S_OK, stream->Configure(config, 64, 4, 2, 0));
  ASSERT_EQ(S_OK, manager->SetStreamRunState(stream, true));
  owner.onFormatChanged = [&](AudioStream*, ULONG) { manager->SetStreamRunState(stream, false); };
  // The stream holds key 0 while the device period carries key 0 but the
  // stream was configured for another key.
  StreamConfiguration other = config;
  other.key = 3;
  manager->SetStreamRunState(stream, false);
  ASSERT_EQ(S_OK, stream->Configure(other, 64, 4, 2, 0));
  ASSERT_EQ(S_OK, manager->SetStreamRunState(stream, true));
  Period(46);
  EXPECT_EQ((std::vector<ULONG>{config.key}), owner.formatChanges);
  EXPECT_FALSE(manager->IsStreaming());
  manager->DestroyBufferedStream(stream);
}

TEST_F(AudioStreamManagerTest, PinStreamStartsOnItsFirstOfferAndTakesDataOnceItsQueueRunsDown) {
  RecordingStreamOwner owner;
  PinAudioStream* pin = manager->AddPinStream(&owner);
  ASSERT_NE(nullptr, pin);
  std::vector<LONG> data(64 * 2, 0x100);
  const void* buffers[1] = {data.data()};
  pin->SetFormat(config.key, 0x80000003, 2, true, 0);
  pin->SetTransfer(buffers, 64);
  // Not placed yet: the offer waits, the engine is asked to stream.
  EXPECT_EQ(AudioStreamRouter::kStaleKey, manager->ProcessPinStream(pin));
  EXPECT_TRUE(pin->IsPending());
  EXPECT_EQ(E_FAIL, manager->ProcessPinStream(pin));
  EXPECT_EQ(1u, engine.StreamingRequests().front());
  Period(46);  // places the pin and transfers its data
  EXPECT_FALSE(pin->IsPending());
  EXPECT_EQ(1, owner.periods);
  // A restart flag marks the pin and takes its place (the rings were
  // emptied): its next offer is placed at the next period's render position.
  pin->SetTransfer(buffers, 64);
  manager->ProcessPinStream(pin);
  EXPECT_EQ(0u, manager->RestartedPeriods());
  Period(46, AudioStreamRouter::kStatusRestarted);
  EXPECT_TRUE(pin->RestartSeen());
  EXPECT_EQ(1u, manager->RestartedPeriods());
  EXPECT_EQ(-1, pin->Position());
  EXPECT_EQ(AudioStreamRouter::kStaleKey, manager->ProcessPinStream(pin));
  Period(46);
  EXPECT_FALSE(pin->IsPending());
  EXPECT_EQ(static_cast<LONG>(router.RenderPosition()) + 64, pin->Position());
  EXPECT_EQ(S_OK, manager->StopPinStream(pin));
  EXPECT_EQ(1, manager->StopPinStream(pin));
  EXPECT_EQ(0u, engine.StreamingRequests().back());
  manager->RemovePinStream(pin);
}

TEST_F(AudioStreamManagerTest, AllocationFailureLinksNothing) {
  RecordingStreamOwner owner;
  WinKernel::FailPoolAllocations(MAKEFOURCC('P', 'c', 'N', 'w'), 2);
  EXPECT_EQ(nullptr, manager->AddPinStream(&owner));
  EXPECT_EQ(nullptr, manager->CreateBufferedStream(&owner));
  EXPECT_EQ(-1, Period(46)) << "no stream runs";
  // The client ring's allocation fails: Configure reports it and the stream
  // stays empty but usable.
  ClientAudioStream* stream = manager->CreateBufferedStream(&owner);
  ASSERT_NE(nullptr, stream);
  WinKernel::FailPoolAllocations(MAKEFOURCC('A', 'S', 'C', 'C'), 1);
  EXPECT_EQ(E_OUTOFMEMORY, stream->Configure(config, 64, 4, 2, 0));
  EXPECT_EQ(0u, stream->GetQueuedFrames());
  manager->DestroyBufferedStream(stream);
}

TEST_F(AudioStreamManagerTest, RateAndSettingsReachTheSinkAndARunningStreamKeepsTheRate) {
  RecordingStreamEventSink sink;
  manager->SetEventSink(&sink);
  router.ResetPositions(true);
  ASSERT_EQ(1u, sink.settings.size());
  EXPECT_EQ(1u, sink.settings[0]);
  RecordingStreamOwner owner;
  ClientAudioStream* stream = manager->CreateBufferedStream(&owner);
  ASSERT_EQ(S_OK, stream->Configure(config, 64, 4, 2, 0));
  ASSERT_EQ(S_OK, manager->SetStreamRunState(stream, true));
  ULONG key = config.key;
  EXPECT_EQ(44100u, manager->SetSampleRateIndex(&key, 1));
  EXPECT_EQ(64u, manager->GetMinPeriodFrames());
  manager->DestroyBufferedStream(stream);
}

}  // namespace
