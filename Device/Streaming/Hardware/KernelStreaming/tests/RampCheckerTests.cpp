// The looped ramp's rules, which every host of the tree judges its loop by.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "RampChecker.h"

namespace {

constexpr std::uint32_t kChannels = 2;
constexpr std::uint64_t kDelay = 1000;

// A loop of kDelay frames, checked over frames [from, to) on both channels.
void Loop(RampChecker& ramp, std::uint64_t from, std::uint64_t to, std::uint64_t delay = kDelay) {
  for (std::uint64_t frame = from; frame < to; ++frame) {
    for (std::uint32_t c = 0; c < kChannels; ++c) {
      ramp.Check(c, frame, frame >= delay ? RampChecker::Sample(frame - delay, c) : 0);
    }
  }
}

TEST(RampChecker, AWholeLoopAcrossTheRampsWrapHasNoErrors) {
  // Well past the point where the frame part starts again, on channel 0 too,
  // whose sample there was 0 when the ramp could be 0.
  for (std::uint64_t frame : {RampChecker::kRampPeriod - 1, RampChecker::kRampPeriod, std::uint64_t{1} << 23}) {
    EXPECT_NE(RampChecker::Sample(frame, 0), 0) << frame;
  }
  RampChecker ramp(kChannels);
  Loop(ramp, 0, 2000);
  Loop(ramp, RampChecker::kRampPeriod - 1000 + kDelay, RampChecker::kRampPeriod + kDelay + 1000);
  Loop(ramp, (std::uint64_t{1} << 24) - 500, (std::uint64_t{1} << 24) + 500);
  EXPECT_EQ(ramp.RoundTrip(), static_cast<std::int64_t>(kDelay));
  EXPECT_EQ(ramp.Errors(), 0u) << ramp.Gaps() << " gaps, " << ramp.Breaks() << " breaks, " << ramp.SamplesOff()
                               << " off";
  EXPECT_GT(ramp.SamplesBack(), 0u);
}

TEST(RampChecker, EachFaultCountsWhereItIs) {
  struct Case {
    const char* what;
    std::int32_t (*input)(std::uint64_t frame, std::uint32_t channel);
    std::uint64_t gaps, breaks, off;
  };
  // Frames 0-1999 of a kDelay loop, one fault at frame 1500 of channel 0.
  const Case cases[] = {
      {"a silent sample after the ramp came back is a gap",
       [](std::uint64_t f, std::uint32_t c) { return f == 1500 && c == 0 ? 0 : RampChecker::Sample(f - kDelay, c); }, 1,
       0, 0},
      {"another channel's sample is off the ramp",
       [](std::uint64_t f, std::uint32_t c) { return RampChecker::Sample(f - kDelay, f == 1500 && c == 0 ? 1 : c); },
       0, 0, 1},
      {"a loop that moves by a half breaks once",
       [](std::uint64_t f, std::uint32_t c) { return RampChecker::Sample(f - kDelay - (f >= 1500 && c == 0 ? 256 : 0), c); },
       0, 1, 0},
      {"two samples of the channel summed are off the ramp or a break",
       [](std::uint64_t f, std::uint32_t c) {
         const std::int32_t v = RampChecker::Sample(f - kDelay, c);
         const auto sum = static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(RampChecker::Sample(f - kDelay - 123, c));
         return f == 1500 && c == 1 ? static_cast<std::int32_t>(sum) : v;
       },
       0, 0, 1},
  };
  for (const Case& c : cases) {
    RampChecker ramp(kChannels);
    for (std::uint64_t frame = kDelay; frame < 2000; ++frame) {
      for (std::uint32_t ch = 0; ch < kChannels; ++ch) ramp.Check(ch, frame, c.input(frame, ch));
    }
    EXPECT_EQ(ramp.Gaps(), c.gaps) << c.what;
    EXPECT_EQ(ramp.Breaks(), c.breaks) << c.what;
    EXPECT_EQ(ramp.SamplesOff(), c.off) << c.what;
  }
}

TEST(RampChecker, SilenceBeforeTheRampCameBackIsTheLoopFilling) {
  RampChecker ramp(kChannels);
  Loop(ramp, 0, kDelay);
  EXPECT_EQ(ramp.RoundTrip(), -1);
  EXPECT_EQ(ramp.Errors(), 0u);
}

// A host that starts again (after a reset request, a buffer-size change)
// first hears the end of its last session, still in the loop: the round trip
// is measured on the new session's ramp alone, and nothing of the earlier
// one counts as a fault.
TEST(RampChecker, AnEarlierSessionsRampStillInTheLoopIsNotMeasured) {
  struct Case {
    const char* what;
    std::uint64_t previousFrom, previousTo;  // the frames the earlier session played
    std::uint64_t firstFrame;                // the new session's
    std::uint64_t delay;                     // the new session's loop
  };
  constexpr std::uint64_t kPeriod = RampChecker::kRampPeriod;
  const Case cases[] = {
      {"a long session, the host counting from 0 again", 0, 157000, 0, 1200},
      {"a long session, the host counting on", 0, 157000, 157000, 1200},
      {"a session shorter than the loop, the host counting on", 0, 300, 300, kDelay},
      {"a session that ended past the ramp's wrap, the host counting on", kPeriod - 100, kPeriod + 200, kPeriod + 200,
       kDelay},
  };
  for (const Case& c : cases) {
    RampChecker ramp(kChannels);
    ramp.Reset(kChannels, c.firstFrame);
    // The earlier session's last samples (at most a loop of them), then
    // silence until the new ramp comes back.
    const std::uint64_t tail = std::min(kDelay, c.previousTo - c.previousFrom);
    for (std::uint64_t frame = c.firstFrame; frame < c.firstFrame + c.delay + 2000; ++frame) {
      const std::uint64_t k = frame - c.firstFrame;
      for (std::uint32_t ch = 0; ch < kChannels; ++ch) {
        const std::int32_t in = k < tail                  ? RampChecker::Sample(c.previousTo - tail + k, ch)
                                : frame >= c.firstFrame + c.delay ? RampChecker::Sample(frame - c.delay, ch)
                                                                  : 0;
        ramp.Check(ch, frame, in);
      }
    }
    EXPECT_EQ(ramp.RoundTrip(), static_cast<std::int64_t>(c.delay)) << c.what;
    EXPECT_EQ(ramp.Errors(), 0u) << c.what << ": " << ramp.Gaps() << " gaps, " << ramp.Breaks() << " breaks, "
                                 << ramp.SamplesOff() << " off";
    EXPECT_EQ(ramp.SamplesBack(), 2000u * kChannels) << c.what;
  }
}

TEST(HalfOrder, AMissedHalfCountsOnce) {
  HalfOrder order;
  for (long half : {0, 1, 0, 0, 1, 0, 1, 0, 1}) order.Next(half);
  EXPECT_EQ(order.OutOfTurn(), 1u) << "the order goes on from the half out of turn";
}

}  // namespace
