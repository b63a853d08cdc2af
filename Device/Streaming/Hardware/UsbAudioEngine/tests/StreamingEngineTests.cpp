// The streaming engine with the virtual Tessaro and a recording router:
// stream requests and their answers, the deferred first start, device stop
// and start, restarts after transport errors, work items that cannot run.
#include <gtest/gtest.h>

#include "RecordingEngineTest.h"
#include "SampleFormat.h"

namespace {

class StreamingEngineTest : public RecordingEngineTest {
 protected:
  ULONG RateRequests() const {
    ULONG n = 0;
    for (const auto& r : machine->tessaro.ControlLog()) {
      if (r.setup.bmRequestType == 0x21 && r.setup.bRequest == 1 && r.setup.wValue == 0x0100) ++n;
    }
    return n;
  }
};

TEST_F(StreamingEngineTest, FirstStartSendsTheRateAndStreamsFromAWorkItem) {
  EXPECT_EQ(engine->RequestStreamState(kStreamStart, false), kRequestNotStarted);
  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  EXPECT_EQ(RateRequests(), 0u);
  // The rate equals the transport's nominal rate after the clock request, yet the first start sends it.
  EXPECT_EQ(engine->RequestStreamState(kStreamStart, false), kRequestDone);
  EXPECT_EQ(RateRequests(), 1u);
  EXPECT_FALSE(engine->IsStreaming());
  TransportMachine::AdvanceMs(1);
  EXPECT_TRUE(engine->IsStreaming());
  TransportMachine::AdvanceMs(200);
  EXPECT_GT(router->periods.load(), 150u);
  EXPECT_EQ(RateRequests(), 1u);
}

TEST_F(StreamingEngineTest, AnswersStreamRequestsAsTheStateRequires) {
  StartStreaming();
  TransportMachine::AdvanceMs(50);
  EXPECT_EQ(engine->RequestStreamState(kStreamStart, false), kRequestNothingToDo);
  // A stop 50 ms after the last start is too soon: streaming goes on until
  // the stop's time, 100 ms after the start.
  EXPECT_EQ(engine->RequestStreamState(kStreamStop, false), kRequestTooSoon);
  EXPECT_TRUE(engine->IsStreaming());
  TransportMachine::AdvanceMs(100);
  EXPECT_FALSE(engine->IsStreaming());
  EXPECT_EQ(engine->RequestStreamState(kStreamStop, false), kRequestNothingToDo);
  EXPECT_EQ(engine->RequestStreamState(kStreamRestart, false), kRequestNothingToDo);

  // At DISPATCH_LEVEL a start is queued; two restarts in a row: the second is already pending.
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreamState(kStreamStart, false); }), kRequestQueued);
  TransportMachine::AdvanceMs(1);
  EXPECT_TRUE(engine->IsStreaming());
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreamState(kStreamRestart, false); }), kRequestQueued);
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreamState(kStreamRestart, false); }), kRequestAlreadyPending);
  TransportMachine::AdvanceMs(200);
  EXPECT_TRUE(engine->IsStreaming());
  EXPECT_EQ(router->outputBreaks.load(), 0u);
  // Long enough after the last start, a stop is carried out at once.
  EXPECT_EQ(engine->RequestStreamState(kStreamStop, false), kRequestDone);
  EXPECT_FALSE(engine->IsStreaming());
}

TEST_F(StreamingEngineTest, DeviceStopAndStartResumeTheStreamWithTheRestartFlagOnce) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  engine->Stop();
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
  EXPECT_EQ(machine->port->CurrentConfiguration(), 0);
  TransportMachine::AdvanceMs(50);

  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(300);
  EXPECT_TRUE(engine->IsStreaming());
  EXPECT_TRUE(engine->Transport().IsStreaming());
  // The second start selected the streaming alternate settings again.
  const auto stats = machine->tessaro.GetStats();
  EXPECT_EQ(stats.alternateSetting[1], 1);
  EXPECT_EQ(stats.alternateSetting[2], 1);
  EXPECT_EQ(router->restartFlags.load(), 1u);
}

TEST_F(StreamingEngineTest, ATransportErrorRestartsTheStreamOnce) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  const ULONG resets = router->resets.load();
  machine->bus.SetCompletionDelay(30 * Clock::kMillisecond);
  TransportMachine::AdvanceMs(40);
  machine->bus.SetCompletionDelay(0);
  TransportMachine::AdvanceMs(300);
  EXPECT_TRUE(engine->IsStreaming());
  EXPECT_TRUE(engine->Transport().IsStreaming());
  EXPECT_EQ(router->resets.load(), resets + 1);
  const ULONGLONG periods = router->periods.load();
  TransportMachine::AdvanceMs(100);
  EXPECT_NEAR(static_cast<double>(router->periods.load() - periods), 100.0, 1.0);
}

// A loaded machine: the bus refuses transfers as they are sent while the
// stream starts again, which ends the stream on the starting thread. The
// transport is not stopped under its own start; the stream restarts from a
// work item and runs.
TEST_F(StreamingEngineTest, TransfersRefusedWhileTheStreamStartsRestartItFromAWorkItem) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  for (ULONG refused : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(refused);
    const ULONG resets = router->resets.load();
    machine->port->InjectUrbFailure(URB_FUNCTION_ISOCH_TRANSFER, refused, USBD_STATUS_BAD_START_FRAME,
                                    STATUS_UNSUCCESSFUL);
    EXPECT_EQ(engine->RequestStreamState(kStreamRestart, false), kRequestDone);
    TransportMachine::AdvanceMs(300);
    EXPECT_TRUE(engine->IsStreaming());
    ASSERT_TRUE(engine->Transport().IsStreaming());
    EXPECT_GE(router->resets.load(), resets + 1);
    const ULONGLONG periods = router->periods.load();
    TransportMachine::AdvanceMs(100);
    EXPECT_NEAR(static_cast<double>(router->periods.load() - periods), 100.0, 1.0);
  }
}

// Overload in the first seconds of a stream, before the lateness adapts the
// safety offset: every restart for a schedule that fell behind starts with
// one millisecond more, up to 15.
TEST_F(StreamingEngineTest, ARestartForFallingBehindRaisesTheSafetyOffset) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  ASSERT_EQ(engine->GetSafetyOffset(), 3);
  for (LONG expected = 4; expected <= 6; ++expected) {
    const ULONG resets = router->resets.load();
    machine->bus.SetCompletionDelay(30 * Clock::kMillisecond);
    TransportMachine::AdvanceMs(40);
    machine->bus.SetCompletionDelay(0);
    TransportMachine::AdvanceMs(300);
    ASSERT_TRUE(engine->Transport().IsStreaming());
    EXPECT_EQ(router->resets.load(), resets + 1);
    EXPECT_EQ(engine->GetSafetyOffset(), expected);
  }
  engine->SetSafetyOffset(15);
  machine->bus.SetCompletionDelay(30 * Clock::kMillisecond);
  TransportMachine::AdvanceMs(40);
  machine->bus.SetCompletionDelay(0);
  TransportMachine::AdvanceMs(300);
  EXPECT_EQ(engine->GetSafetyOffset(), 15);
}

TEST_F(StreamingEngineTest, APendingFlagNeverOutlivesItsRequest) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);

  // No work item: the request is dropped, and the next one is not refused as pending.
  WinKernel::FailCalls("IoAllocateWorkItem");
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreamState(kStreamRestart, false); }), kRequestNotStarted);
  WinKernel::ClearFaults();
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreamState(kStreamRestart, false); }), kRequestQueued);
  TransportMachine::AdvanceMs(10);

  // A work item that runs while the device is not started does nothing, but ends its request.
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreamState(kStreamRestart, false); }), kRequestQueued);
  machine->link.runState = StopPending;
  WinKernel::RunPending();
  machine->link.runState = Started;
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreamState(kStreamRestart, false); }), kRequestQueued);
  TransportMachine::AdvanceMs(200);
  EXPECT_TRUE(engine->Transport().IsStreaming());
}

// The streaming work item of a request to stream has read the request, and
// before it carries it out the last stream stops, at DISPATCH_LEVEL: that
// stop stands. Once both work items ran, the device does not stream.
TEST_F(StreamingEngineTest, AStreamingStopAskedWhileTheWorkItemCarriesOutTheRequestBeforeItStands) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  static StreamingEngine* gEngine;
  static int gStops;
  gEngine = engine.get();
  gStops = 0;
  StreamingEngine::SetTestHook([](StreamingEngine::TestPoint point) {
    if (point != StreamingEngine::TestPoint::kStreamingRequestRead || gStops++ != 0) return;
    AtDispatch([] { return gEngine->RequestStreaming(0); });
  });
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreaming(1); }), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(300);
  StreamingEngine::SetTestHook(nullptr);
  EXPECT_EQ(gStops, 2) << "the stop's own work item read the request";
  EXPECT_FALSE(engine->IsStreaming());
  EXPECT_FALSE(engine->Transport().IsStreaming()) << "the device streams on with no stream running";
}

// A stop asked within 100 ms of the stream's start is too soon for the
// device; it waits for its time and is carried out then, so that the device
// does not stream on with no stream running, nor resumes streaming after a
// device stop and start in between, nor when its time comes in a query-stop
// or query-remove that is cancelled, or while no work item can be had. A
// start asked after it, before its time, wins (also one asked while the stop
// is read to be deferred or carried out): the stream goes on, never stopped
// and started again.
TEST_F(StreamingEngineTest, AStopAskedTooSoonAfterTheStartIsCarriedOutOnceItsTimeComesUnlessAStartFollowsIt) {
  enum class Asker { RouterAtPassive, RouterAtDispatch, Period };
  // StartAtOnce: at PASSIVE_LEVEL, before the stop's work item ran.
  // StartWhileRead: at DISPATCH_LEVEL, once the stop was read, before it is
  // deferred (through the streaming request or the stop's work item).
  enum class Then {
    Nothing,
    StartAgain,
    StartAtOnce,
    StartWhileRead,
    DeviceStopAndStart,
    QueryStopCancelled,
    QueryRemoveCancelled,
    NoWorkItemAtItsTime,
  };
  struct Row {
    const char* name;
    Asker stop;
    Then then;
  };
  const Row rows[] = {
      {"the router stops at PASSIVE_LEVEL", Asker::RouterAtPassive, Then::Nothing},
      {"the router stops at DISPATCH_LEVEL", Asker::RouterAtDispatch, Then::Nothing},
      {"a period asks for a stop", Asker::Period, Then::Nothing},
      {"the router stops and starts again at PASSIVE_LEVEL", Asker::RouterAtPassive, Then::StartAgain},
      {"the router stops and starts again at DISPATCH_LEVEL", Asker::RouterAtDispatch, Then::StartAgain},
      {"a period asks for a stop, then the router for streaming", Asker::Period, Then::StartAgain},
      {"the router stops at DISPATCH_LEVEL and starts at once", Asker::RouterAtDispatch, Then::StartAtOnce},
      {"the router stops, then the device stops and starts", Asker::RouterAtPassive, Then::DeviceStopAndStart},
      {"a period asks for a stop, then the device stops and starts", Asker::Period, Then::DeviceStopAndStart},
      {"the router stops at PASSIVE_LEVEL and starts as the stop is read", Asker::RouterAtPassive, Then::StartWhileRead},
      {"the router stops at DISPATCH_LEVEL and starts as the stop is read", Asker::RouterAtDispatch,
       Then::StartWhileRead},
      {"a period asks for a stop, the router for streaming as the stop is read", Asker::Period, Then::StartWhileRead},
      {"the router stops, and its time comes in a cancelled query-stop", Asker::RouterAtPassive,
       Then::QueryStopCancelled},
      {"a period asks for a stop, and its time comes in a cancelled query-remove", Asker::Period,
       Then::QueryRemoveCancelled},
      {"the router stops, and no work item can be had at its time", Asker::RouterAtPassive, Then::NoWorkItemAtItsTime},
      {"a period asks for a stop, and no work item can be had at its time", Asker::Period, Then::NoWorkItemAtItsTime},
  };
  static StreamingEngine* gEngine;
  static StreamingEngine::TestPoint gStartAt;
  static bool gStartDue;
  static bool gStartAsked;
  StreamingEngine::SetTestHook([](StreamingEngine::TestPoint point) {
    if (point != gStartAt || !gStartDue) return;
    gStartDue = false;
    gStartAsked = true;
    AtDispatch([] { return gEngine->RequestStreaming(1); });
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (engine->IsStarted()) engine->Stop();
    WinKernel::RunPending();
    MakeEngine();
    StartStreaming();
    const ULONG starts = router->starts.load();
    TransportMachine::AdvanceMs(20);
    gEngine = engine.get();
    gStartAt = row.stop == Asker::Period ? StreamingEngine::TestPoint::kDueStopRead
                                         : StreamingEngine::TestPoint::kStreamingRequestRead;
    gStartDue = row.then == Then::StartWhileRead;
    gStartAsked = false;
    const auto askStreaming = [&](ULONG value) {
      const bool dispatch = row.stop != Asker::RouterAtPassive;
      EXPECT_EQ(dispatch ? AtDispatch([&] { return engine->RequestStreaming(value); }) : engine->RequestStreaming(value),
                STATUS_SUCCESS);
    };
    if (row.stop == Asker::Period) {
      router->periodResult = -1;
      TransportMachine::AdvanceMs(1);
      router->periodResult = 0;
    } else {
      askStreaming(0);
    }
    if (row.then == Then::StartAtOnce) {
      EXPECT_EQ(engine->RequestStreaming(1), STATUS_SUCCESS);
    }
    TransportMachine::AdvanceMs(10);
    EXPECT_TRUE(engine->Transport().IsStreaming()) << "a stop 30 ms after the start was carried out at once";
    EXPECT_EQ(gStartAsked, row.then == Then::StartWhileRead) << "the stop was not read to be deferred";
    if (row.then == Then::StartAgain) askStreaming(1);
    if (row.then == Then::DeviceStopAndStart) {
      engine->Stop();
      TransportMachine::AdvanceMs(10);
      ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
    }
    if (row.then == Then::QueryStopCancelled || row.then == Then::QueryRemoveCancelled) {
      machine->link.runState = row.then == Then::QueryStopCancelled ? StopPending : RemovePending;
      TransportMachine::AdvanceMs(200);
      machine->link.runState = Started;
    }
    if (row.then == Then::NoWorkItemAtItsTime) {
      WinKernel::FailCalls("IoAllocateWorkItem");
      TransportMachine::AdvanceMs(200);
      WinKernel::ClearFaults();
    }
    TransportMachine::AdvanceMs(500);
    const bool streams =
        row.then == Then::StartAgain || row.then == Then::StartAtOnce || row.then == Then::StartWhileRead;
    EXPECT_EQ(engine->IsStreaming(), streams);
    EXPECT_EQ(engine->Transport().IsStreaming(), streams)
        << (streams ? "the stop stopped the stream asked for after it" : "the device streams with no stream running");
    EXPECT_EQ(router->starts.load(), starts) << "the stream was started again";
  }
  StreamingEngine::SetTestHook(nullptr);
}

// A stop queued from DISPATCH_LEVEL (a period asked for it) and overtaken by
// a request to stream before its work item ran leaves the stream running.
TEST_F(StreamingEngineTest, AStopQueuedFromDispatchLevelLeavesAStreamAskedForBeforeItsWorkItemRan) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  const ULONG starts = router->starts.load();
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreamState(kStreamStop, false); }), kRequestQueued);
  EXPECT_EQ(engine->RequestStreaming(1), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(200);
  EXPECT_TRUE(engine->IsStreaming());
  EXPECT_TRUE(engine->Transport().IsStreaming()) << "the stop stopped the stream asked for after it";
  EXPECT_EQ(router->starts.load(), starts);
}

// Too soon after the start, a stop queued from DISPATCH_LEVEL and overtaken
// by a request to stream does not wait for its time; a stop a period asks
// while the streaming work item reads that request still does.
TEST_F(StreamingEngineTest, AStopAskedWhileAnOvertakenQueuedStopIsReadWaitsForItsTime) {
  StartStreaming();
  TransportMachine::AdvanceMs(20);
  const ULONG starts = router->starts.load();
  static StreamingEngine* gEngine;
  static bool gStopDue;
  gEngine = engine.get();
  gStopDue = true;
  StreamingEngine::SetTestHook([](StreamingEngine::TestPoint point) {
    if (point != StreamingEngine::TestPoint::kStreamingRequestRead || !gStopDue) return;
    gStopDue = false;
    EXPECT_EQ(AtDispatch([] { return gEngine->RequestStreamState(kStreamStop, false); }), kRequestQueued);
  });
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreaming(0); }), STATUS_SUCCESS);
  EXPECT_EQ(AtDispatch([&] { return engine->RequestStreaming(1); }), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(500);
  StreamingEngine::SetTestHook(nullptr);
  EXPECT_FALSE(gStopDue) << "the period's stop was not asked";
  EXPECT_FALSE(engine->IsStreaming());
  EXPECT_FALSE(engine->Transport().IsStreaming()) << "the device streams on with no stream running";
  EXPECT_EQ(router->starts.load(), starts);
}

TEST_F(StreamingEngineTest, ANegativePeriodResultStopsTheStream) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  router->periodResult = -1;
  TransportMachine::AdvanceMs(20);
  EXPECT_FALSE(engine->IsStreaming());
  EXPECT_FALSE(engine->Transport().IsStreaming());
}

TEST_F(StreamingEngineTest, UnplugWhileStreamingRequestsNoRestartAndStopsClean) {
  StartStreaming();
  TransportMachine::AdvanceMs(100);
  const ULONG resets = router->resets.load();
  machine->port->Unplug();
  TransportMachine::AdvanceMs(100);
  EXPECT_FALSE(engine->Transport().IsStreaming());
  EXPECT_EQ(router->resets.load(), resets);
  engine->Stop();
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
}

TEST_F(StreamingEngineTest, AChannelLayoutOtherThanTheConfigurationsRefusesToStream) {
  auto options = VirtualTessaro::ControllerOptions();
  options.captureChannels = 2;
  Rebuild(options);
  MakeEngine();
  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  EXPECT_EQ(engine->RequestStreamState(kStreamStart, false), kRequestDone);
  TransportMachine::AdvanceMs(10);
  EXPECT_FALSE(engine->IsStreaming());
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
}

// A rate request with a stale key is refused at any level; one at
// DISPATCH_LEVEL is answered at once, and its work item sends nothing when
// the rate is in force already.
TEST_F(StreamingEngineTest, SetSampleRateRefusesAStaleKeyAndDefersFromDispatchLevel) {
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  const ULONG before = RateRequests();
  EXPECT_EQ(engine->SetSampleRate(7, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(AtDispatch([&] { return engine->SetSampleRate(7, 0); }), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(AtDispatch([&] { return engine->SetSampleRate(0, 0); }), STATUS_SUCCESS);
  WinKernel::RunPending();
  TransportMachine::AdvanceMs(10);
  EXPECT_EQ(RateRequests(), before);
  EXPECT_TRUE(engine->Transport().IsStreaming());
}

// A loopback input block has no pipe of its own: periods go on with the
// device's block alone, and the loopback block's entry left for the router.
TEST_F(StreamingEngineTest, ALoopbackInputBlockDoesNotHoldThePeriodsBack) {
  StreamConfiguration config;
  BuildStreamConfiguration(0, &config);
  const ChannelBlock blocks[] = {config.inputFormats[0], {.formatCode = SAMPLE_INT32_LE, .channels = 4, .reservedChannels = 0, .skipMask = 0}};
  config.key = 1;
  config.inputFormats = blocks;
  config.inputFormatCount = 2;
  config.inputChannels = config.inputDeviceChannels + 4;
  engine->OnConfigurationChanged(config);
  router->inputBlocks = 2;
  StartStreaming();
  TransportMachine::AdvanceMs(200);
  EXPECT_GT(router->periods.load(), 150u);
  EXPECT_EQ(router->captureBreaks.load(), 0u);
  EXPECT_TRUE(router->loopbackEntriesNull.load());
}

// Samples of 4 bytes carried in 3- or 2-byte subslots would be misread: the
// device start is refused and leaves the device unconfigured.
TEST_F(StreamingEngineTest, ASubslotOtherThanTheConfigurationsSampleSizeRefusesTheStart) {
  for (const UCHAR subslot : {UCHAR{3}, UCHAR{2}}) {
    SCOPED_TRACE(static_cast<int>(subslot));
    engine.reset();
    auto options = VirtualTessaro::ControllerOptions();
    options.subslotSize = subslot;
    options.bitResolution = static_cast<UCHAR>(subslot * 8);
    Rebuild(options);
    MakeEngine();
    EXPECT_EQ(engine->Start(), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(engine->IsStarted());
    EXPECT_EQ(engine->RequestStreamState(kStreamStart, false), kRequestNotStarted);
    TransportMachine::AdvanceMs(10);
    EXPECT_EQ(router->periods.load(), 0u);
    EXPECT_EQ(machine->port->CurrentConfiguration(), 0);
  }
}

TEST_F(StreamingEngineTest, ARateTheDeviceRefusesKeepsTheStreamOff) {
  machine->tessaro.AddControlRule({.bmRequestType = 0x21, .bRequest = 1, .wValue = 0x0100});
  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  const ULONG resets = router->resets.load();
  EXPECT_EQ(engine->RequestStreamState(kStreamStart, false), kRequestDone);
  TransportMachine::AdvanceMs(10);
  EXPECT_FALSE(engine->IsStreaming());
  EXPECT_EQ(router->resets.load(), resets + 1);
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
}

TEST_F(StreamingEngineTest, TheStoredSafetyOffsetIsRangeChecked) {
  struct Case {
    const char* name;
    ULONG type;
    std::vector<UCHAR> data;
    LONG expected;
  };
  const Case cases[] = {
      {"DWORD 5", 4, {5, 0, 0, 0}, 5},
      {"DWORD 0", 4, {0, 0, 0, 0}, 0},
      {"DWORD 15", 4, {15, 0, 0, 0}, 15},
      {"DWORD 16", 4, {16, 0, 0, 0}, kDefaultSafetyOffsetMs},
      {"DWORD -1", 4, {0xFF, 0xFF, 0xFF, 0xFF}, kDefaultSafetyOffsetMs},
      {"two bytes", 4, {5, 0}, kDefaultSafetyOffsetMs},
      {"a string", 1, {'5', 0, 0, 0}, kDefaultSafetyOffsetMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine->LoadSettings(c.type, c.data.data(), static_cast<ULONG>(c.data.size()));
    EXPECT_EQ(engine->GetSafetyOffset(), c.expected);
  }
  EXPECT_EQ(engine->SetSafetyOffset(-1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(engine->SetSafetyOffset(16), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(engine->SetSafetyOffset(8), STATUS_SUCCESS);
  EXPECT_EQ(engine->GetSafetyOffset(), 8);
}

TEST_F(StreamingEngineTest, FirmwareVersionFromTheDeviceRelease) {
  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  ULONG v[4];
  engine->GetFirmwareVersion(true, v);
  EXPECT_EQ((std::vector<ULONG>{v[0], v[1], v[2], v[3]}), (std::vector<ULONG>{1, 2, 3, 0}));
  engine->GetFirmwareVersion(false, v);
  EXPECT_EQ((std::vector<ULONG>{v[0], v[1], v[2], v[3]}), (std::vector<ULONG>{0, 12, 3, 0}));
}

TEST_F(StreamingEngineTest, ClockStatusReadsValidityThenTheRate) {
  machine->tessaro.SetRatePpm(+100);
  StartStreaming();
  TransportMachine::AdvanceMs(200);  // the feedback has measured the device's rate
  const ULONG measured = engine->Transport().MeasuredRate();
  ASSERT_NE(measured, 44100u);
  struct Case {
    const char* name;
    ULONG clockSource;
    bool stallRate;
    bool valid;
    ULONG rate;
  };
  const Case cases[] = {
      {"the clock source", 0, false, true, 44100},
      {"a clock source the device lacks", 1, false, false, measured},
      {"a rate that cannot be read", 0, true, false, measured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine->tessaro.ClearControlRules();
    if (c.stallRate) machine->tessaro.AddControlRule({.bRequest = 1, .wValue = 0x0100, .wIndex = 0x2901});
    machine->tessaro.ClearControlLog();
    bool valid = !c.valid;
    ULONG rate = 0;
    EXPECT_EQ(NT_SUCCESS(engine->GetClockStatus(c.clockSource, &valid, &rate)), c.valid);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(rate, c.rate);
    // Clock valid first, on the clock source entity of audio-streaming interface 1.
    const auto log = machine->tessaro.ControlLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].setup.bmRequestType, 0xA1);
    EXPECT_EQ(log[0].setup.wValue, 0x0200);
    EXPECT_EQ(log[0].setup.wIndex, ((0x29 + c.clockSource) << 8) | 1);
    EXPECT_EQ(log[0].setup.wLength, 1);
  }
  bool valid = true;
  ULONG rate = 0;
  EXPECT_EQ(engine->GetClockStatus(0x100, &valid, &rate), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(valid);
}

TEST_F(StreamingEngineTest, VendorResetSendsItsRequestAndCyclesThePortThreeTimes) {
  ASSERT_EQ(engine->Start(), STATUS_SUCCESS);
  machine->tessaro.SetClassAnswer(0, 5, 4, {});
  int cycles = 0;
  machine->port->SetCyclePortHandler([&cycles] { ++cycles; });
  machine->tessaro.ClearControlLog();

  EXPECT_EQ(engine->SendVendorReset(5, 0, false), STATUS_SUCCESS);
  const auto log = machine->tessaro.ControlLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].setup.bmRequestType, 0x21);
  EXPECT_EQ(log[0].setup.bRequest, 0);
  EXPECT_EQ(log[0].setup.wValue, 5);
  EXPECT_EQ(log[0].setup.wIndex, 4);  // interface 4 when none is given
  EXPECT_EQ(log[0].setup.wLength, 0);
  EXPECT_EQ(cycles, 0);

  EXPECT_EQ(engine->SendVendorReset(5, 0, true), STATUS_SUCCESS);
  EXPECT_EQ(cycles, 3);
  // A request the device refuses is reported; the port is cycled all the same.
  EXPECT_FALSE(NT_SUCCESS(engine->SendVendorReset(7, 2, true)));
  EXPECT_EQ(cycles, 6);
  // A hub that cannot cycle the port: its failure is reported.
  machine->port->SetCyclePortHandler(nullptr);
  EXPECT_FALSE(NT_SUCCESS(engine->SendVendorReset(5, 4, true)));
}

}  // namespace
