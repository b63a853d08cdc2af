// The streaming half of the USB transport against the virtual Tessaro: URBs
// in flight, packet sizes, feedback, lost packets, schedule errors, stop and
// unplug.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LinkedTransportTest.h"

namespace {

// Records what the transport hands its client; checks that the start frames
// of the master's completions follow each other.
class ClientRecorder final : public ITransportClient {
 public:
  PUCHAR FillOutput(ULONG startFrame, ULONG frames, ULONG, PUCHAR buffer, ULONG, ULONG, ULONG) override {
    if (haveFill && startFrame != nextFill) ++fillBreaks;
    haveFill = true;
    nextFill = startFrame + 1;
    filledFrames += frames;
    return buffer;
  }
  void OutputDone(ULONG, ULONG, ULONG, PUCHAR) override { ++outputsDone; }
  void TransferComplete(ULONG startFrame, ULONG frames, ULONG, const UCHAR*, ULONG flags, ULONG outFrames,
                        LONG safetyOffset) override {
    if (haveStart && startFrame != nextStart) ++startBreaks;
    haveStart = true;
    nextStart = startFrame + 1;
    ++completions;
    capturedFrames += frames;
    scheduledOutFrames += outFrames;
    flagLog.push_back(flags);
    lastSafetyOffset = safetyOffset;
  }
  void StreamError() override { ++streamErrors; }

  bool haveFill = false;
  ULONG nextFill = 0;
  ULONG fillBreaks = 0;
  bool haveStart = false;
  ULONG nextStart = 0;
  ULONG startBreaks = 0;
  ULONG completions = 0;
  ULONG outputsDone = 0;
  ULONGLONG capturedFrames = 0;
  ULONGLONG scheduledOutFrames = 0;
  ULONGLONG filledFrames = 0;
  std::vector<ULONG> flagLog;
  LONG lastSafetyOffset = -1;
  ULONG streamErrors = 0;
};

class UsbTransportIsoTest : public LinkedTransportTest {
 protected:
  void MakeTransport() override {
    LinkedTransportTest::MakeTransport();
    client = std::make_unique<ClientRecorder>();
    ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
    ASSERT_EQ(transport->SetClockRate(44100), STATUS_SUCCESS);
  }
  NTSTATUS Start() { return transport->StartStreaming(client.get()); }
  // A transport whose selection uses no explicit feedback endpoint.
  void UseImplicitFeedback() {
    static const AlternateSettingSelection kNoFeedback = {.alternateSettings = {0, 1, 1, 0, 0, 0, 0, 0},
                                                          .explicitFeedback = false};
    transport->ReleaseConfiguration();
    LinkedTransportTest::MakeTransport();
    ASSERT_EQ(transport->Initialize(&kNoFeedback), STATUS_SUCCESS);
    ASSERT_EQ(transport->SetClockRate(44100), STATUS_SUCCESS);
  }
  ULONG FlagsSeen() const {
    ULONG all = 0;
    for (ULONG f : client->flagLog) all |= f;
    return all;
  }

  std::unique_ptr<ClientRecorder> client;
};

TEST_F(UsbTransportIsoTest, KeepsSafetyOffsetPlusSevenUrbsInFlightAtMostFifteen) {
  struct Case {
    LONG offset;
    ULONG urbs;
  };
  for (const Case c : {Case{-5, 7}, Case{0, 7}, Case{3, 10}, Case{8, 15}, Case{20, 15}}) {
    SCOPED_TRACE(c.offset);
    transport->SetSafetyOffset(c.offset);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    EXPECT_EQ(transport->UrbsInFlight(), c.urbs);
    TransportMachine::AdvanceMs(1);
    EXPECT_EQ(machine->port->PendingRequests(), c.urbs + 2);  // and the two feedback URBs
    TransportMachine::AdvanceMs(50);
    transport->StopStreaming();
    EXPECT_EQ(machine->port->PendingRequests(), 0u);
  }
}

// With two OUT interfaces every OUT transfer is handed back under the output
// block its data was asked for (the router matches its copy records by it),
// not under the pipe's channel offset.
TEST_F(UsbTransportIsoTest, TwoOutInterfacesHandEachTransferBackUnderItsOutputBlock) {
  class BlockRecorder final : public ITransportClient {
   public:
    PUCHAR FillOutput(ULONG, ULONG, ULONG outputBlock, PUCHAR buffer, ULONG, ULONG, ULONG) override {
      blockOf[buffer] = outputBlock;
      ++filled[outputBlock & 1];
      return buffer;
    }
    void OutputDone(ULONG, ULONG, ULONG outputBlock, PUCHAR buffer) override {
      const auto found = blockOf.find(buffer);
      if (found == blockOf.end() || found->second != outputBlock) ++mismatches;
      ++done;
    }
    void TransferComplete(ULONG, ULONG, ULONG, const UCHAR*, ULONG, ULONG, LONG) override {}
    void StreamError() override { ++streamErrors; }

    std::map<PUCHAR, ULONG> blockOf;
    ULONG filled[2] = {};
    ULONG done = 0;
    ULONG mismatches = 0;
    ULONG streamErrors = 0;
  } recorder;
  auto options = VirtualTessaro::ControllerOptions();
  options.playbackChannels = 2;
  options.secondPlaybackChannels = 2;
  static const AlternateSettingSelection kBothOut = {.alternateSettings = {0, 1, 1, 0, 1, 0, 0, 0},
                                                      .explicitFeedback = true};
  transport->ReleaseConfiguration();
  Rebuild(options);
  LinkedTransportTest::MakeTransport();
  ASSERT_EQ(transport->Initialize(&kBothOut), STATUS_SUCCESS);
  ULONG inputs = 0, outputs = 0;
  ASSERT_EQ(transport->SelectAndCountChannels(&kBothOut, &inputs, &outputs), STATUS_SUCCESS);
  ASSERT_EQ(outputs, 4u);
  ASSERT_EQ(transport->SetClockRate(44100), STATUS_SUCCESS);
  ASSERT_EQ(transport->StartStreaming(&recorder), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(200);
  transport->StopStreaming();
  EXPECT_GT(recorder.filled[0], 150u);
  EXPECT_GT(recorder.filled[1], 150u);
  EXPECT_GT(recorder.done, 300u);
  EXPECT_EQ(recorder.mismatches, 0u);
  EXPECT_EQ(recorder.streamErrors, 0u);
  EXPECT_GT(machine->tessaro.GetStats().secondOutPackets, 1000u);
  EXPECT_EQ(machine->tessaro.GetStats().outBadPackets, 0u);
}

TEST_F(UsbTransportIsoTest, OneSecondCarriesTheNominalFramesInGaplessWholePackets) {
  machine->tessaro.SetFeedbackTracksFifo(false);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(100);  // past the first pass
  const ULONGLONG filledBefore = client->filledFrames;
  const ULONG completionsBefore = client->completions;
  TransportMachine::AdvanceMs(1000);
  EXPECT_EQ(client->completions - completionsBefore, 1000u);
  // 5 or 6 frames a microframe: 44100 a second, whatever the phase of the accumulator.
  EXPECT_NEAR(static_cast<double>(client->filledFrames - filledBefore), 44100.0, 6.0);
  EXPECT_EQ(client->startBreaks, 0u);
  EXPECT_EQ(client->fillBreaks, 0u);
  EXPECT_EQ(client->streamErrors, 0u);
  EXPECT_EQ(FlagsSeen(), 0u);
  for (UCHAR endpoint : {VirtualTessaro::kPlaybackEndpoint, VirtualTessaro::kCaptureEndpoint}) {
    const UsbEndpointStats stats = machine->port->EndpointStats(endpoint);
    EXPECT_EQ(stats.gaps, 0u) << int(endpoint);
    EXPECT_EQ(stats.overlaps, 0u) << int(endpoint);
    EXPECT_EQ(stats.badStartFrames, 0u) << int(endpoint);
    EXPECT_EQ(stats.invalidUrbs, 0u) << int(endpoint);
  }
  EXPECT_EQ(machine->tessaro.GetStats().outBadPackets, 0u);
  EXPECT_TRUE(transport->ExplicitFeedbackValid());
}

TEST_F(UsbTransportIsoTest, AcceptsFeedbackWithinItsRangeOnly) {
  using Kind = VirtualTessaro::FeedbackFault::Kind;
  struct Case {
    const char* name;
    ULONG value;  // 16.16 frames a microframe
    bool accepted;
    ULONG measured;
  };
  const Case cases[] = {
      {"44.1 kHz", 0x00058334, true, 44100},
      {"one step lower truncates", 0x00058333, true, 44099},
      {"5.5 frames", 0x00058000, true, 44000},
      {"7 frames", 0x00070000, false, 44100},
      {"4.9 frames", 0x0004E666, false, 44100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildWith(VirtualTessaro::ControllerOptions());
    machine->tessaro.SetFeedbackFault({.kind = Kind::Value, .value = c.value});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TransportMachine::AdvanceMs(5);
    EXPECT_EQ(transport->ExplicitFeedbackValid(), c.accepted);
    EXPECT_EQ(transport->MeasuredRate(), c.measured);
  }
}

TEST_F(UsbTransportIsoTest, FullSpeedFeedbackIsTenFourteen) {
  using Kind = VirtualTessaro::FeedbackFault::Kind;
  struct Case {
    ULONG value;
    bool accepted;
    ULONG measured;
  };
  for (const Case c : {Case{0x0B0667, true, 44100}, Case{0x0B0666, true, 44099}, Case{0x100000, false, 44100}}) {
    SCOPED_TRACE(c.value);
    RebuildWith(VirtualTessaro::FullSpeedControllerOptions());
    machine->tessaro.SetFeedbackFault({.kind = Kind::Value, .value = c.value});
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TransportMachine::AdvanceMs(5);
    EXPECT_EQ(transport->ExplicitFeedbackValid(), c.accepted);
    EXPECT_EQ(transport->MeasuredRate(), c.measured);
  }
}

TEST_F(UsbTransportIsoTest, LostInPacketsBecomeSilenceAndFlagTheNextPeriod) {
  using Kind = VirtualTessaro::PacketFault::Kind;
  for (const Kind kind : {Kind::Empty, Kind::ErrorStatus, Kind::Short, Kind::OddLength, Kind::OverLong}) {
    SCOPED_TRACE(static_cast<int>(kind));
    RebuildWith(VirtualTessaro::ControllerOptions());
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TransportMachine::AdvanceMs(50);
    client->flagLog.clear();
    const ULONGLONG before = client->capturedFrames;
    machine->tessaro.SetCaptureFault({.kind = kind, .everyNth = 1, .times = 1, .bytes = 7});
    TransportMachine::AdvanceMs(100);
    const ULONG flagged = static_cast<ULONG>(
        std::count_if(client->flagLog.begin(), client->flagLog.end(),
                      [](ULONG f) { return (f & kStatusInEndpointError) != 0; }));
    if (kind == Kind::Empty || kind == Kind::ErrorStatus || kind == Kind::Short) {
      EXPECT_EQ(flagged, 1u);  // a short packet of 7 bytes holds no whole frame
    } else {
      EXPECT_LE(flagged, 1u);  // whole frames of the packet are kept
    }
    // Nothing goes missing: a lost packet is replaced by as many frames.
    EXPECT_NEAR(static_cast<double>(client->capturedFrames - before), 4410.0, 8.0);
    EXPECT_EQ(client->streamErrors, 0u);
  }
}

TEST_F(UsbTransportIsoTest, AFailedOutTransferFlagsTheOutEndpointAndTheStreamGoesOn) {
  using Kind = VirtualTessaro::PacketFault::Kind;
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(50);
  client->flagLog.clear();
  // Every packet of one OUT URB fails: the URB fails as a whole.
  machine->tessaro.SetPlaybackFault({.kind = Kind::ErrorStatus, .everyNth = 1, .times = 8});
  TransportMachine::AdvanceMs(50);
  const ULONG flagged = static_cast<ULONG>(std::count_if(
      client->flagLog.begin(), client->flagLog.end(), [](ULONG f) { return (f & kStatusOutEndpointError) != 0; }));
  EXPECT_EQ(flagged, 1u);
  EXPECT_EQ(client->streamErrors, 0u);
  // The slot goes on: the OUT pipe still fills every frame.
  const ULONGLONG filled = client->filledFrames;
  TransportMachine::AdvanceMs(100);
  EXPECT_NEAR(static_cast<double>(client->filledFrames - filled), 4410.0, 8.0);
  EXPECT_EQ(client->fillBreaks, 0u);
}

TEST_F(UsbTransportIsoTest, CompletionsLateByMoreThanTheUrbsInFlightEndTheStream) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(50);
  machine->bus.SetCompletionDelay(20 * Clock::kMillisecond);
  TransportMachine::AdvanceMs(50);
  EXPECT_EQ(client->streamErrors, 1u);
  EXPECT_FALSE(transport->IsStreaming());
  machine->bus.SetCompletionDelay(0);
  transport->StopStreaming();
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
  // A restart streams again.
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(100);
  EXPECT_TRUE(transport->IsStreaming());
  EXPECT_EQ(client->streamErrors, 1u);
}

// The bus counts a frame a millisecond from the controller's start, in 32
// bits: past 2^31 (24.8 days) a frame number is as good as any, and at 2^32
// (49.7 days) it wraps. Each OUT transfer goes out at the frame its data was
// filled for, the feedback endpoint is polled at its interval, and a
// schedule that falls behind is still refused and restarted.
struct BusFrameRow {
  const char* name;
  ULONG frame;  // the bus's frame number when the stream starts
};

class UsbTransportBusFrameTest : public UsbTransportIsoTest, public ::testing::WithParamInterface<BusFrameRow> {};

// Notes the frames each OUT transfer was filled for and checks that it was
// done for the same frame.
class FrameCheckingClient final : public ITransportClient {
 public:
  PUCHAR FillOutput(ULONG startFrame, ULONG, ULONG, PUCHAR buffer, ULONG, ULONG, ULONG) override {
    filled.push_back(startFrame);
    return buffer;
  }
  void OutputDone(ULONG startFrame, ULONG, ULONG, PUCHAR) override {
    const auto at = std::find(filled.begin(), filled.end(), startFrame);
    if (at == filled.end()) {
      ++misplaced;
    } else {
      ++placed;
      filled.erase(filled.begin(), at + 1);
    }
  }
  void TransferComplete(ULONG, ULONG, ULONG, const UCHAR*, ULONG, ULONG, LONG) override {}
  void StreamError() override { ++streamErrors; }

  std::vector<ULONG> filled;
  ULONG placed = 0;
  ULONG misplaced = 0;
  ULONG streamErrors = 0;
};

TEST_P(UsbTransportBusFrameTest, TransfersGoAtTheirFramesFeedbackAtItsIntervalAndALateScheduleRestarts) {
  const BusFrameRow& row = GetParam();
  machine->bus.SetFrameNumberBase(0);
  machine->bus.SetFrameNumberBase(row.frame - machine->bus.CurrentFrame());
  ASSERT_EQ(machine->bus.CurrentFrame(), row.frame);
  std::vector<ULONG> feedbackFrames;
  machine->port->SetIsochronousObserver([&](UCHAR endpoint, ULONG startFrame, ULONG) {
    if (endpoint == VirtualTessaro::kFeedbackEndpoint) feedbackFrames.push_back(startFrame);
  });
  FrameCheckingClient checking;
  ASSERT_EQ(transport->StartStreaming(&checking), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(700);
  EXPECT_TRUE(transport->IsStreaming());
  EXPECT_EQ(checking.streamErrors, 0u);
  EXPECT_GT(checking.placed, 600u);
  EXPECT_EQ(checking.misplaced, 0u) << "OUT transfers played at frames they were not filled for";
  // One poll every seven frames after the first two, sent as soon as possible.
  EXPECT_NEAR(static_cast<double>(feedbackFrames.size()), 700.0 / 7, 3.0);
  for (size_t i = 3; i < feedbackFrames.size(); ++i) {
    EXPECT_EQ(feedbackFrames[i] - feedbackFrames[i - 1], 7u) << "poll " << i;
    if (feedbackFrames[i] - feedbackFrames[i - 1] != 7u) break;
  }
  EXPECT_TRUE(transport->ExplicitFeedbackValid());

  // Completions 20 ms late: the next transfers' frames have passed, the bus
  // refuses them, and the stream ends for its restart.
  machine->bus.SetCompletionDelay(20 * Clock::kMillisecond);
  TransportMachine::AdvanceMs(50);
  EXPECT_EQ(checking.streamErrors, 1u);
  EXPECT_FALSE(transport->IsStreaming());
  machine->bus.SetCompletionDelay(0);
  transport->StopStreaming();
  ASSERT_EQ(transport->StartStreaming(&checking), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(100);
  EXPECT_TRUE(transport->IsStreaming());
  EXPECT_EQ(checking.streamErrors, 1u);
  machine->port->SetIsochronousObserver(nullptr);
}

const BusFrameRow kBusFrameRows[] = {
    {"Early", 0x1000},
    {"PastBit31", 0x80001000},
    {"WrapsDuringTheRun", 0xFFFFFF00},
};
INSTANTIATE_TEST_SUITE_P(Frames, UsbTransportBusFrameTest, ::testing::ValuesIn(kBusFrameRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbTransportIsoTest, LatenessRaisesTheSafetyOffsetAtOnceAndPunctualityLowersItAfterFiveMinutes) {
  transport->SetSafetyOffset(3);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(6000);  // the adaptation starts after five seconds
  EXPECT_EQ(transport->SafetyOffset(), 3);
  machine->bus.SetCompletionDelay(4 * Clock::kMillisecond);  // completions 5 frames after their start
  TransportMachine::AdvanceMs(100);
  EXPECT_EQ(transport->SafetyOffset(), 5);
  EXPECT_EQ(client->lastSafetyOffset, 5);
  machine->bus.SetCompletionDelay(0);
  // The window that saw the lateness keeps the offset; the next one, punctual, lowers it.
  TransportMachine::AdvanceMs(300000);
  EXPECT_EQ(transport->SafetyOffset(), 5);
  TransportMachine::AdvanceMs(300000);
  EXPECT_EQ(transport->SafetyOffset(), 1);  // the window's largest lateness
  EXPECT_EQ(client->streamErrors, 0u);
}

// A safety offset of 0 takes the first completion's lateness, but never
// beyond the largest offset (the router's rings leave room for no more).
TEST_F(UsbTransportIsoTest, AnOffsetOfZeroTakesTheFirstLatenessUpToTheLargestOffset) {
  struct Case {
    int delayMs;
    LONG offset;
  };
  for (const Case c : {Case{4, 5}, Case{40, kMaxSafetyOffsetMs}}) {
    SCOPED_TRACE(c.delayMs);
    transport->SetSafetyOffset(0);
    machine->bus.SetCompletionDelay(c.delayMs * Clock::kMillisecond);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TransportMachine::AdvanceMs(100);
    EXPECT_EQ(transport->SafetyOffset(), c.offset);
    transport->StopStreaming();
    machine->bus.SetCompletionDelay(0);
  }
}

TEST_F(UsbTransportIsoTest, ALateFirstCompletionShiftsTheScheduleOnceAndTheStreamCarriesOn) {
  machine->bus.SetCompletionDelay(3 * Clock::kMillisecond);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(200);
  EXPECT_TRUE(transport->IsStreaming());
  EXPECT_EQ(client->streamErrors, 0u);
  EXPECT_EQ(client->startBreaks, 0u);
  const UsbEndpointStats capture = machine->port->EndpointStats(VirtualTessaro::kCaptureEndpoint);
  EXPECT_LE(capture.gaps, 1u);  // the one shift, between the first pass and the rest
  EXPECT_EQ(capture.overlaps, 0u);
  EXPECT_EQ(capture.badStartFrames, 0u);
}

TEST_F(UsbTransportIsoTest, ControlRequestsWhileStreamingGoOutRightAfterAnIsochronousCompletion) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(50);
  const Clock::Time before = Clock::Now();
  for (int i = 0; i < 20; ++i) {
    UCHAR rate[4] = {};
    const ClassRequest request = {.request = 1, .value = 0x0100, .index = 0x2900, .length = 4};
    ASSERT_EQ(transport->SendClassRequest(TransferDirection::In, request, rate), STATUS_SUCCESS);
  }
  // Each waits for the next completion of the master pipe: about a millisecond apiece.
  const Clock::Time took = Clock::Now() - before;
  EXPECT_GE(took, 19 * Clock::kMillisecond);
  EXPECT_LE(took, 21 * Clock::kMillisecond);
  EXPECT_EQ(client->streamErrors, 0u);

  // Not streaming: nothing to wait for.
  transport->StopStreaming();
  const Clock::Time idle = Clock::Now();
  UCHAR rate[4] = {};
  const ClassRequest request = {.request = 1, .value = 0x0100, .index = 0x2900, .length = 4};
  ASSERT_EQ(transport->SendClassRequest(TransferDirection::In, request, rate), STATUS_SUCCESS);
  EXPECT_EQ(Clock::Now(), idle);
}

TEST_F(UsbTransportIsoTest, FeedbackThatNeverArrivesRestartsAtMostTwelveTimes) {
  using Kind = VirtualTessaro::FeedbackFault::Kind;
  machine->tessaro.SetFeedbackFault({.kind = Kind::Silent});
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  for (int i = 0; i < 30; ++i) {
    TransportMachine::AdvanceMs(50);
    if (!transport->IsStreaming()) {
      transport->StopStreaming();
      ASSERT_EQ(Start(), STATUS_SUCCESS);
    }
  }
  EXPECT_EQ(client->streamErrors, 12u);
  EXPECT_TRUE(transport->IsStreaming());
  EXPECT_FALSE(transport->ExplicitFeedbackValid());
}

TEST_F(UsbTransportIsoTest, UnplugEndsTheStreamWithoutARestartAndDrains) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(30);
  machine->port->Unplug();
  TransportMachine::AdvanceMs(30);
  EXPECT_FALSE(transport->IsStreaming());
  EXPECT_EQ(client->streamErrors, 0u);
  transport->StopStreaming();
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
  for (ULONG i = 0; i < transport->PipeCount(); ++i) EXPECT_EQ(transport->Pipe(i)->outstanding.load(), 0);
}

TEST_F(UsbTransportIsoTest, WithoutExplicitFeedbackOutPacketsFollowTheCapturedOnes) {
  UseImplicitFeedback();
  machine->tessaro.SetRatePpm(+100);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(1000);
  EXPECT_FALSE(transport->ExplicitFeedbackValid());
  EXPECT_EQ(machine->tessaro.GetStats().feedbackPackets, 0u);

  // The host sends what the device captures, 44104.41 frames a second: a
  // minute of it would drain the device's FIFO at the nominal rate.
  const ULONGLONG filled = client->filledFrames;
  TransportMachine::AdvanceMs(60000);
  EXPECT_NEAR(static_cast<double>(client->filledFrames - filled) / 60.0, 44104.41, 0.5);
  // The rate measured over the last 1023 packets, to a packet's frame.
  EXPECT_NEAR(static_cast<double>(transport->MeasuredRate()), 44104.41, 8000.0 / 1023);
  const auto stats = machine->tessaro.GetStats();
  EXPECT_EQ(stats.fifoUnderruns, 0u);
  EXPECT_EQ(stats.fifoOverflows, 0u);
  EXPECT_EQ(stats.outBadPackets, 0u);
  EXPECT_EQ(client->streamErrors, 0u);
  EXPECT_EQ(client->startBreaks, 0u);
  EXPECT_EQ(client->fillBreaks, 0u);
}

TEST_F(UsbTransportIsoTest, ADeviceFarTooFastGetsNoPacketLargerThanItsEndpointTakes) {
  auto options = VirtualTessaro::ControllerOptions();
  options.captureMaxPacket = 8 * 24;
  RebuildWith(options);
  UseImplicitFeedback();
  // 30 % fast: capture packets of 7 or 8 frames, which the IN endpoint holds
  // and the OUT endpoint (room for 7) does not.
  machine->tessaro.SetRatePpm(+300000);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(1000);
  EXPECT_GT(transport->MeasuredRate(), 57000u);
  EXPECT_EQ(machine->tessaro.GetStats().outBadPackets, 0u);
  EXPECT_EQ(machine->port->EndpointStats(VirtualTessaro::kPlaybackEndpoint).invalidUrbs, 0u);
}

TEST_F(UsbTransportIsoTest, BrokenFeedbackIsCountedAndTheNominalRateKept) {
  using Kind = VirtualTessaro::FeedbackFault::Kind;
  struct Case {
    const char* name;
    VirtualTessaro::FeedbackFault fault;
  };
  const Case cases[] = {
      {"two bytes", {.kind = Kind::Length, .length = 2}},
      {"three bytes at high speed", {.kind = Kind::Length, .length = 3}},
      {"failing packets", {.kind = Kind::ErrorStatus}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildWith(VirtualTessaro::ControllerOptions());
    machine->tessaro.SetFeedbackFault(c.fault);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TransportMachine::AdvanceMs(8);
    EXPECT_FALSE(transport->ExplicitFeedbackValid());
    EXPECT_EQ(transport->MeasuredRate(), 44100u);
    // With no feedback ever accepted the stream asks for a restart.
    TransportMachine::AdvanceMs(30);
    EXPECT_EQ(client->streamErrors, 1u);
  }
}

TEST_F(UsbTransportIsoTest, AHaltedCaptureEndpointGivesSilenceNotACrash) {
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(50);
  client->flagLog.clear();
  const ULONGLONG before = client->capturedFrames;
  machine->tessaro.HaltEndpoint(VirtualTessaro::kCaptureEndpoint);
  TransportMachine::AdvanceMs(100);
  EXPECT_NE(FlagsSeen() & kStatusInEndpointError, 0u);
  // Every period still carries its frames, silent where the endpoint failed.
  EXPECT_NEAR(static_cast<double>(client->capturedFrames - before), 4410.0, 8.0);
  EXPECT_EQ(client->startBreaks, 0u);
}

TEST_F(UsbTransportIsoTest, StopAndRestartWhileStreamingLeaveNothingInFlight) {
  machine->port->SetCancelMode(UsbDevicePort::CancelMode::NextFrame);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    TransportMachine::AdvanceMs(20 + 7 * round);
    transport->StopStreaming();
    EXPECT_EQ(machine->port->PendingRequests(), 0u);
    EXPECT_EQ(WinKernel::LivePoolBlocks(WinKernel::PoolTag("TrOb")), 0);
  }
  EXPECT_EQ(client->streamErrors, 0u);
}

// A transfer of the chained pipe that fails in the stream's first lap leaves
// that pipe with nothing in flight for a moment; the next slots send theirs
// after it, and a stop still waits for those before it frees them.
TEST_F(UsbTransportIsoTest, AStopWaitsForChainedTransfersSentAfterOneEndedInTheFirstLap) {
  UseImplicitFeedback();
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  // The next isochronous URB is the chained pipe's first, sent when the
  // master's first URB completes.
  machine->port->InjectUrbFailure(URB_FUNCTION_ISOCH_TRANSFER, 1, USBD_STATUS_SUCCESS, STATUS_UNSUCCESSFUL);
  TransportMachine::AdvanceMs(40);
  ASSERT_TRUE(transport->IsStreaming());
  transport->StopStreaming();
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
  EXPECT_EQ(WinKernel::LivePoolBlocks(WinKernel::PoolTag("TrOb")), 0);
}

// Every transfer of the stream is made by the start (ten a data pipe at the
// default offset, the OUT pipe's first, then the two feedback transfers, then
// the master's): any of them missing fails the start with nothing sent and
// nothing left, and the next start streams.
TEST_F(UsbTransportIsoTest, ATransferThatCannotBeMadeFailsTheStartAndLeavesNothing) {
  struct Case {
    const char* name;
    bool irp;  // the IRPs fail, else the transfer records
    ULONG count;
    ULONG skip;
  } cases[] = {
      {"first OUT transfer", false, 1, 0},
      {"first feedback transfer", false, 1, 10},
      {"second feedback transfer", false, 1, 11},
      {"last master transfer", false, 1, 21},
      {"every IRP", true, WinKernel::kAlways, 0},
  };
  constexpr ULONG kTransferObject = WinKernel::PoolTag("TrOb");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.irp) {
      WinKernel::FailCalls("IoAllocateIrp", c.count, c.skip);
    } else {
      WinKernel::FailPoolAllocations(kTransferObject, c.count, c.skip);
    }
    EXPECT_EQ(Start(), STATUS_INSUFFICIENT_RESOURCES);
    WinKernel::ClearFaults();
    EXPECT_FALSE(transport->IsStreaming());
    TransportMachine::AdvanceMs(5);
    EXPECT_EQ(machine->port->PendingRequests(), 0u);
    EXPECT_EQ(WinKernel::LivePoolBlocks(kTransferObject), 0);
    EXPECT_EQ(WinKernel::LivePoolBlocks(WinKernel::PoolTag("Urb ")), 0);
  }
  const ULONG before = client->completions;
  ASSERT_EQ(Start(), STATUS_SUCCESS);
  TransportMachine::AdvanceMs(30);
  EXPECT_GT(client->completions, before + 10);
  EXPECT_GT(client->outputsDone, 0u);
  transport->StopStreaming();
  EXPECT_EQ(client->streamErrors, 0u);
}

TEST_F(UsbTransportIsoTest, RefusesToStreamWhatItsPacketsCannotCarry) {
  struct Case {
    const char* name;
    USHORT playbackMaxPacket;
    UCHAR subslot;
  };
  const Case cases[] = {
      {"OUT packet too small for seven frames", 16, 4},
      {"samples of zero bytes", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = VirtualTessaro::ControllerOptions();
    options.playbackMaxPacket = c.playbackMaxPacket;
    options.subslotSize = c.subslot;
    RebuildWith(options);
    EXPECT_EQ(Start(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_FALSE(transport->IsStreaming());
    EXPECT_EQ(machine->port->PendingRequests(), 0u);
  }
}

}  // namespace
