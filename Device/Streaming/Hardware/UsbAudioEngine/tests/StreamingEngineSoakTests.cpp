// An hour of streaming through the engine on virtual time, with the device's
// clock 100 ppm fast for one half and 100 ppm slow for the other: the
// schedule keeps every start frame, the device's playback FIFO neither runs
// dry nor overflows, capture and playback carry on without a break, and the
// safety offset follows the completions' lateness.
#include <gtest/gtest.h>

#include "RecordingEngineTest.h"

namespace {

class StreamingEngineSoakTest : public RecordingEngineTest {
 protected:
  void ExpectCleanStream(const char* phase, ULONGLONG allowedCaptureBreaks) {
    SCOPED_TRACE(phase);
    const auto stats = machine->tessaro.GetStats();
    EXPECT_EQ(stats.fifoUnderruns, 0u);
    EXPECT_EQ(stats.fifoOverflows, 0u);
    EXPECT_EQ(stats.outBadPackets, 0u);
    EXPECT_EQ(router->outputBreaks.load(), 0u);
    EXPECT_EQ(router->captureBreaks.load(), allowedCaptureBreaks);
    EXPECT_EQ(router->flagsSeen.load() & (kStatusInEndpointError | kStatusOutEndpointError), 0u);
    for (UCHAR endpoint : {VirtualTessaro::kPlaybackEndpoint, VirtualTessaro::kCaptureEndpoint}) {
      const UsbEndpointStats s = machine->port->EndpointStats(endpoint);
      EXPECT_EQ(s.gaps, 0u) << int(endpoint);
      EXPECT_EQ(s.overlaps, 0u) << int(endpoint);
      EXPECT_EQ(s.badStartFrames, 0u) << int(endpoint);
    }
    EXPECT_TRUE(engine->IsStreaming());
  }
};

// The hour runs as two tests of half an hour each, so that each stays well
// inside the time a test may take under the sanitizers.
constexpr LONGLONG kHalfHourMs = 30LL * 60 * 1000;

TEST_F(StreamingEngineSoakTest, HalfAnHourWithTheDevice100PpmFast) {
  machine->tessaro.SetRatePpm(+100);
  StartStreaming();
  EXPECT_EQ(engine->GetSafetyOffset(), 3);

  // Completions come one frame after their URB ends: once the five-second
  // start is over, a five-minute window of that lateness brings the offset to 1.
  TransportMachine::AdvanceMs(5000 + 300000 + 1000);
  EXPECT_EQ(engine->GetSafetyOffset(), 1);
  EXPECT_EQ(router->lastLead, 46u);  // 1 ms of the rate's packet frames

  const ULONGLONG played = router->playedFrames.load();
  TransportMachine::AdvanceMs(kHalfHourMs - 306000);
  ExpectCleanStream("fast", 0);
  // What the host sent follows the device's clock: 44104.41 frames a second.
  const double rate = static_cast<double>(router->playedFrames.load() - played) / ((kHalfHourMs - 306000) / 1000.0);
  EXPECT_NEAR(rate, 44104.41, 0.5);
  EXPECT_EQ(router->restartFlags.load(), 0u);
}

TEST_F(StreamingEngineSoakTest, ThenHalfAnHourWithTheDevice100PpmSlow) {
  machine->tessaro.SetRatePpm(+100);
  StartStreaming();
  TransportMachine::AdvanceMs(60000);
  ExpectCleanStream("fast minute", 0);

  // The device model rebases its capture counter when its rate changes: one
  // break at the change belongs to the device, none may follow.
  machine->tessaro.SetRatePpm(-100);
  TransportMachine::AdvanceMs(20);
  const ULONGLONG atChange = router->captureBreaks.load();
  EXPECT_LE(atChange, 1u);
  TransportMachine::AdvanceMs(10000);  // the feedback settles on the new rate
  const ULONGLONG played = router->playedFrames.load();
  TransportMachine::AdvanceMs(kHalfHourMs);
  ExpectCleanStream("slow", atChange);
  // 44095.59 frames a second.
  const double rate = static_cast<double>(router->playedFrames.load() - played) / (kHalfHourMs / 1000.0);
  EXPECT_NEAR(rate, 44095.59, 0.5);
  EXPECT_EQ(router->restartFlags.load(), 0u);
}

}  // namespace
