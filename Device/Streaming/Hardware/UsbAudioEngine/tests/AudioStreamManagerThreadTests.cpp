// The stream manager between a completion thread and a control thread: the
// router's periods run at DISPATCH_LEVEL on one thread, with a long-lived
// client stream recording every captured frame and rendering its output,
// while another thread opens, starts, stops and closes client streams,
// capture pins' streams and playback pins' streams, at PASSIVE_LEVEL and at
// DISPATCH_LEVEL by turns. Every client buffer must hold consecutive frames
// of the captured counter, the long-lived stream must lose nothing, the
// engine must hear only the edges of the running count, a playback pin's
// stop must not return while a period is still taking the pin's data, and
// the locks must keep the threads apart (ThreadSanitizer). And a playback
// pin stopped from another thread while its offer asks the engine to stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioStreamManager.h"
#include "KernelTest.h"
#include "StubRouterEngine.h"
#include "StreamConfiguration.h"
#include "StreamOwnerDoubles.h"

namespace {

using AudioStreamManagerThreads = WinKernel::KernelTest;

constexpr ULONG kDeviceInputs = 6;
constexpr ULONG kDeviceFrames = 44;  // one device period
constexpr ULONG kFormat32 = 0x80000003;  // 32-bit samples

LONG TaggedSample(ULONG frame, ULONG channel) { return static_cast<LONG>(((frame & 0xFFFFFF) << 8) | channel); }

// A client of all six inputs interleaved in two buffers of one period,
// switching at every OnPeriod (on the period thread). Every buffer it gets
// back must continue the counter from the one before; a rendering client
// (the ASIO session's) also hands in its next output half each time.
class CaptureOwner final : public IClientStreamOwner {
 public:
  CaptureOwner(ULONG period, bool renders) : period_(period), renders_(renders) {
    for (auto& half : capture_) half.assign(static_cast<size_t>(period) * kDeviceInputs, 0);
    // The output half has the stream's layout too: the router takes the
    // channels that the outputs have.
    for (auto& half : output_) half.assign(static_cast<size_t>(period) * kDeviceInputs, 0x1000);
  }
  // Before the stream runs: the stream, its first buffer and output half.
  void Prime(ClientAudioStream* stream) {
    stream_ = stream;
    pointer_[0] = capture_[0].data();
    EXPECT_EQ(S_OK, stream_->ReadCapture(pointer_, 0));
    if (renders_) {
      outPointer_[0] = output_[0].data();
      stream_->SetOutputHalf(outPointer_);
    }
  }

  void OnPeriod(AudioStream*) override {
    const std::vector<LONG>& done = capture_[current_];
    for (ULONG f = 0; f < period_; ++f) {
      const ULONG frame = static_cast<ULONG>(done[f * kDeviceInputs]) >> 8;
      bool whole = true;
      for (ULONG c = 0; c < kDeviceInputs; ++c) whole = whole && done[f * kDeviceInputs + c] == TaggedSample(frame, c);
      if (!whole || (started_ && frame != (next_ & 0xFFFFFF))) ++breaks;
      next_ = frame + 1;
      started_ = true;
    }
    current_ ^= 1;
    pointer_[0] = capture_[current_].data();
    if (stream_->ReadCapture(pointer_, 0) != S_OK) ++refusedReads;
    if (renders_) {
      stream_->ClearOutputHalf();
      outPointer_[0] = output_[current_].data();
      stream_->SetOutputHalf(outPointer_);
    }
    periods.fetch_add(1);
  }
  void OnFormatChanged(AudioStream*, ULONG) override { formatChanges.fetch_add(1); }
  void OnStatus(AudioStream*, ULONG flags) override {
    if ((flags & kStatusCaptureOverflow) != 0) overflows.fetch_add(1);
  }

  std::atomic<int> periods{0};
  std::atomic<int> overflows{0};
  std::atomic<int> formatChanges{0};
  // Written on the period thread; read once the stream is unlinked.
  int breaks = 0;
  int refusedReads = 0;

 private:
  ClientAudioStream* stream_ = nullptr;
  ULONG period_;
  bool renders_;
  std::vector<LONG> capture_[2];
  std::vector<LONG> output_[2];
  void* pointer_[1] = {};
  const void* outPointer_[1] = {};
  int current_ = 0;
  ULONG next_ = 0;
  bool started_ = false;
};

// A playback pin's owner: counts the offers that periods took. When armed,
// it holds the period inside the taking of the offer (which runs with the
// data just read) for up to 20 ms, and counts it when the pin's stop
// returned meanwhile: the pin would free that data once stopped.
class PinOwner final : public IClientStreamOwner {
 public:
  void OnPeriod(AudioStream*) override {
    taken.fetch_add(1);
    if (!armed.load()) return;
    inTaking = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (!stopReturned.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (stopReturned.load()) takenAcrossStop.fetch_add(1);
  }
  void OnFormatChanged(AudioStream*, ULONG) override {}
  void OnStatus(AudioStream*, ULONG) override {}
  std::atomic<int> taken{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> inTaking{false};
  std::atomic<bool> stopReturned{false};
  std::atomic<int> takenAcrossStop{0};
};

// Runs `body` at DISPATCH_LEVEL when `dispatch` is set, as a pin's
// processing or a DPC would.
template <typename Body>
auto AtLevel(bool dispatch, Body body) {
  KIRQL old = PASSIVE_LEVEL;
  if (dispatch) KeRaiseIrql(DISPATCH_LEVEL, &old);
  auto result = body();
  if (dispatch) KeLowerIrql(old);
  return result;
}

TEST_F(AudioStreamManagerThreads, StreamsComingAndGoingBesideRunningPeriodsLoseAndTearNothing) {
  constexpr int kRounds = 150;
  StubRouterEngine engine;
  AudioStreamRouter router(&engine);
  StreamConfiguration config{};
  ASSERT_EQ(S_OK, BuildStreamConfiguration(0, &config));
  ASSERT_EQ(S_OK, router.Configure(config));
  router.PrepareStart(false);
  auto manager = std::make_unique<AudioStreamManager>(&router);

  // The long-lived stream runs from before the first period to after the last.
  CaptureOwner steadyOwner(128, true);
  ClientAudioStream* steady = manager->CreateBufferedStream(&steadyOwner);
  ASSERT_NE(nullptr, steady);
  ASSERT_EQ(S_OK, steady->Configure(config, 128, 4, kDeviceInputs, 0));
  steadyOwner.Prime(steady);
  ASSERT_EQ(S_OK, manager->SetStreamRunState(steady, true));

  // The completion thread: one device period of the captured counter at a time.
  std::atomic<bool> done{false};
  std::atomic<ULONG> periodsRun{0};
  std::thread completions([&] {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    std::vector<LONG> input(static_cast<size_t>(kDeviceFrames) * kDeviceInputs);
    ULONG frame = 0;
    for (ULONG period = 0; !done.load(); ++period) {
      for (ULONG f = 0; f < kDeviceFrames; ++f) {
        for (ULONG c = 0; c < kDeviceInputs; ++c) input[f * kDeviceInputs + c] = TaggedSample(frame + f, c);
      }
      frame += kDeviceFrames;
      BYTE* packet = nullptr;
      router.FillOutputPacket(period + 1, kDeviceFrames, 0, &packet, false, period, kDeviceFrames);
      const void* inputs[] = {input.data()};
      router.ProcessPeriod(inputs, kDeviceFrames, 0, kDeviceFrames, 3 * 46);
      periodsRun.fetch_add(1);
      std::this_thread::yield();
    }
    KeLowerIrql(old);
  });
  // Ends the completion thread however the test leaves.
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join{done, completions};
  // Waits until `holds` is true, for at most 5000 periods.
  auto waitFor = [&](auto holds) {
    const ULONG limit = periodsRun.load() + 5000;
    while (!holds() && periodsRun.load() < limit) std::this_thread::yield();
    return holds();
  };

  constexpr ULONG kPeriods[] = {64, 96, 256, 512};
  int pinOffersTaken = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool dispatch = (round / 3) % 2 == 1;
    const ULONG period = kPeriods[round % 4];
    switch (round % 3) {
      case 0:    // the ASIO session's stream: renders and records
      case 1: {  // a capture pin's stream: linked and owned by the pin, records only
        const bool buffered = round % 3 == 0;
        CaptureOwner owner(period, buffered);
        std::unique_ptr<ClientAudioStream> own;
        ClientAudioStream* stream = nullptr;
        if (buffered) {
          stream = manager->CreateBufferedStream(&owner);
        } else {
          own = std::make_unique<ClientAudioStream>();
          own->Initialize(&owner);
          stream = own.get();
        }
        ASSERT_NE(nullptr, stream);
        ASSERT_EQ(S_OK, stream->Configure(config, period, 4, kDeviceInputs, 0));
        owner.Prime(stream);
        if (!buffered) manager->LinkStream(stream);
        ASSERT_EQ(S_OK, AtLevel(dispatch, [&] { return manager->SetStreamRunState(stream, true); }));
        EXPECT_TRUE(waitFor([&] { return owner.periods.load() >= 3; })) << owner.periods.load() << " buffers";
        EXPECT_EQ(S_OK, AtLevel(dispatch, [&] { return manager->SetStreamRunState(stream, false); }));
        if (buffered) {
          manager->DestroyBufferedStream(stream);
        } else {
          manager->RemoveBufferedStream(stream);
        }
        // Unlinked: no callback runs any more.
        EXPECT_EQ(0, owner.breaks);
        EXPECT_EQ(0, owner.overflows.load());
        break;
      }
      default: {  // a playback pin offering a few transfers, stopped with the last one pending
        PinOwner owner;
        PinAudioStream* pin = manager->AddPinStream(&owner);
        ASSERT_NE(nullptr, pin);
        pin->SetFormat(config.key, kFormat32, 2, true, 0);
        auto data = std::make_unique<std::vector<LONG>>(64 * 2, 0x100);
        const void* buffers[1] = {data->data()};
        LONG answer = 0;
        for (int offer = 0; offer < 4; ++offer) {
          // A new transfer only once the last one was taken, as a pin does.
          pin->SetTransfer(buffers, 64);
          const int before = owner.taken.load();
          owner.armed = offer == 3;
          answer = AtLevel(dispatch, [&] { return manager->ProcessPinStream(pin); });
          ASSERT_NE(E_FAIL, answer) << "no offer was pending";
          if (answer == AudioStreamRouter::kStaleKey && offer < 3) {
            ASSERT_TRUE(waitFor([&] { return owner.taken.load() > before; })) << "offer " << offer;
          }
        }
        // The pin pauses while a period takes its last offer, and frees
        // the data once stopped, as a pin's stop does.
        if (answer == AudioStreamRouter::kStaleKey) {
          EXPECT_TRUE(waitFor([&] { return owner.inTaking.load(); }));
        }
        EXPECT_EQ(S_OK, AtLevel(dispatch, [&] { return manager->StopPinStream(pin); }));
        owner.stopReturned = true;
        data.reset();
        manager->RemovePinStream(pin);
        EXPECT_EQ(0, owner.takenAcrossStop.load()) << "the pin's stop returned while a period took its data";
        pinOffersTaken += owner.taken.load();
        break;
      }
    }
    EXPECT_EQ(1, manager->RunningCount()) << "only the long-lived stream";
  }
  EXPECT_GT(pinOffersTaken, 0);

  EXPECT_EQ(S_OK, manager->SetStreamRunState(steady, false));
  done = true;
  completions.join();
  manager->DestroyBufferedStream(steady);
  EXPECT_EQ(0, steadyOwner.breaks);
  EXPECT_EQ(0, steadyOwner.refusedReads);
  EXPECT_EQ(0, steadyOwner.overflows.load());
  EXPECT_GT(steadyOwner.periods.load(), 2 * kRounds);
  EXPECT_EQ(0, steadyOwner.formatChanges.load());

  // The engine heard the first start, requests to stream while others ran,
  // and the last stop only at the end.
  const std::vector<ULONG> requests = engine.StreamingRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(1u, requests.front());
  EXPECT_EQ(0u, requests.back());
  for (size_t i = 0; i + 1 < requests.size(); ++i) EXPECT_NE(0u, requests[i]) << "request " << i;

  manager.reset();
  router.Release();
}

// A playback pin's request cancelled (its stream stopped from another
// thread) while the pin's offer asks the engine to stream, for the stream's
// first start or, later, for a period to place it in: the stop does not
// wait for the offer, takes it back (nothing stays pending, so the pin's
// next offer is taken rather than refused), and the engine, asked to stream
// for a stream no longer running, is told to stop again. When another
// stream starts just before that stop reaches the engine, the engine is
// told to stream again after it.
TEST_F(AudioStreamManagerThreads, APinStoppedWhileItsOfferAsksTheEngineToStreamLeavesNothingPendingOrStreaming) {
  struct Row {
    const char* name;
    bool placedBefore;  // the stream ran and lost its place (a restart of the device's stream)
    ULONG stopInside;   // the engine request inside which the other thread stops the stream
    bool otherStarts;   // another pin's stream starts before the engine hears the offer's own stop request
  };
  const Row rows[] = {
      {"stopped inside the first request to stream", false, 1, false},
      {"stopped inside the request for a period to place it", true, 2, false},
      {"another stream starts before the stop reaches the engine", false, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StubRouterEngine engine;
    AudioStreamRouter router(&engine);
    StreamConfiguration config{};
    ASSERT_EQ(S_OK, BuildStreamConfiguration(0, &config));
    ASSERT_EQ(S_OK, router.Configure(config));
    auto manager = std::make_unique<AudioStreamManager>(&router);
    std::vector<LONG> input(static_cast<size_t>(kDeviceFrames) * kDeviceInputs, 0);
    const auto period = [&](ULONG flags = 0) {
      const void* buffers[1] = {input.data()};
      manager->OnPeriod(config.key, buffers, kDeviceFrames, router.RenderPosition(), flags);
    };
    RecordingStreamOwner owner;
    PinAudioStream* pin = manager->AddPinStream(&owner);
    ASSERT_NE(nullptr, pin);
    std::vector<LONG> data(64 * 2, 0x100);
    const void* buffers[1] = {data.data()};
    pin->SetFormat(config.key, kFormat32, 2, true, 0);
    pin->SetTransfer(buffers, 64);
    if (row.placedBefore) {
      ASSERT_EQ(AudioStreamRouter::kStaleKey, manager->ProcessPinStream(pin));
      period();
      ASSERT_EQ(1, owner.periods);
      period(AudioStreamRouter::kStatusRestarted);
      ASSERT_EQ(-1, pin->Position());
      pin->SetTransfer(buffers, 64);
    }
    engine.ClearStreamingRequests();

    std::thread stopper;
    std::atomic<bool> stopped{false};
    bool stoppedInside = false;
    engine.onStreamingRequest = [&](ULONG mode) {
      if (mode != row.stopInside || stopper.joinable()) return;
      stopper = std::thread([&] {
        manager->StopPinStream(pin);
        stopped = true;
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!stopped.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      stoppedInside = stopped.load();
    };
    RecordingStreamOwner otherOwner;
    PinAudioStream* other = manager->AddPinStream(&otherOwner);
    ASSERT_NE(nullptr, other);
    other->SetFormat(config.key, kFormat32, 2, true, 0);
    other->SetTransfer(buffers, 64);
    bool otherStarted = false;
    if (row.otherStarts) {
      // The offer's own request to stop, after it looked again (the stop's
      // request on the other thread is heard as it comes).
      const std::thread::id offering = std::this_thread::get_id();
      engine.beforeStreamingRequest = [&, offering](ULONG mode) {
        if (mode != 0 || otherStarted || std::this_thread::get_id() != offering) return;
        otherStarted = true;
        manager->ProcessPinStream(other);
      };
    }
    const LONG answer = manager->ProcessPinStream(pin);
    engine.onStreamingRequest = nullptr;
    engine.beforeStreamingRequest = nullptr;
    EXPECT_EQ(row.otherStarts, otherStarted);
    const LONG othersRunning = otherStarted ? 1 : 0;
    ASSERT_TRUE(stopper.joinable()) << "the offer asked the engine for nothing";
    stopper.join();
    EXPECT_TRUE(stoppedInside) << "the stop waited for the offer";
    EXPECT_EQ(AudioStreamRouter::kStaleKey, answer);
    EXPECT_FALSE(pin->IsPending()) << "the stopped stream kept the offer";
    EXPECT_FALSE(pin->IsRunning());
    EXPECT_EQ(othersRunning, manager->RunningCount());
    ASSERT_FALSE(engine.StreamingRequests().empty());
    if (otherStarted) {
      EXPECT_NE(0u, engine.StreamingRequests().back()) << "the engine stopped while a stream runs";
    } else {
      EXPECT_EQ(0u, engine.StreamingRequests().back()) << "the engine streams for no stream";
    }

    // The pin's next offer is taken, and its data at the next period.
    const int periodsBefore = owner.periods;
    EXPECT_EQ(AudioStreamRouter::kStaleKey, manager->ProcessPinStream(pin));
    EXPECT_TRUE(pin->IsPending());
    EXPECT_EQ(othersRunning + 1, manager->RunningCount());
    period();
    EXPECT_FALSE(pin->IsPending());
    EXPECT_EQ(periodsBefore + 1, owner.periods);
    manager->RemovePinStream(other);
    manager->RemovePinStream(pin);
    manager.reset();
    router.Release();
  }
}

}  // namespace
