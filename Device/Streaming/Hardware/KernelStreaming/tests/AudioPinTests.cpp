// The streaming pins of the audio filters, driven as a Windows audio client
// drives them: render and capture through the virtual Tessaro's loopback,
// states, positions, formats, and the device going away while they stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AudioPinClient.h"
#include "DriverTest.h"
#include "PerfCounterTime.h"

namespace {

constexpr ULONG kRate = 44100;
constexpr ULONG kFramesPerMs = kRate / 1000 + 1;

// The ramp a render test plays: frame n, channel c; never 0, and unique
// over 2^23 frames.
LONG Ramp(ULONGLONG frame, ULONG channel) {
  return static_cast<LONG>(((frame & 0x7FFFFF) + 1) << 8 | (channel + 1));
}

class AudioPinTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Ks::SetDefaultReferenceClock(&clock_);
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    app_ = &NewProcess(64);
  }
  HANDLE OpenFilter(const char16_t* reference) {
    HANDLE h = app_->Open(AudioPath(KSCATEGORY_AUDIO, reference));
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "filter";
    return h;
  }
  std::unique_ptr<PinClient> NewPin(HANDLE filter, bool render, ULONG framesPerHeader, ULONG headers = 4,
                                    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format = PcmFormat(2, kRate, 32, 24)) {
    auto pin = std::make_unique<PinClient>(*app_, filter, render, format, framesPerHeader, headers);
    EXPECT_EQ(pin->CreateError(), ERROR_SUCCESS) << (render ? "render pin" : "capture pin");
    return pin;
  }

  Ks::MachineReferenceClock clock_;
  Ks::UserProcess* app_ = nullptr;
};

// The captured stream of a loopback run: silence, then exactly the ramp's
// `frames` frames (both channels, none lost, none repeated), then silence.
void ExpectRampInCapture(const std::vector<LONG>& captured, ULONGLONG frames, const std::string& what) {
  size_t at = 0;
  while (at + 1 < captured.size() && captured[at] == 0 && captured[at + 1] == 0) at += 2;
  ASSERT_GE(captured.size() - at, frames * 2) << what << ": the ramp did not come back whole";
  for (ULONGLONG n = 0; n < frames; ++n) {
    for (ULONG c = 0; c < 2; ++c) {
      ASSERT_EQ(captured[at + n * 2 + c], Ramp(n, c)) << what << ": frame " << n << " channel " << c;
    }
  }
  for (size_t i = at + frames * 2; i < captured.size(); ++i) {
    ASSERT_EQ(captured[i], 0) << what << ": after the ramp, sample " << i;
  }
}

TEST_F(AudioPinTest, RenderAndCaptureThroughTheLoopbackAreSampleExactForEveryFrameSize) {
  Tessaro().SetAudioLoopback(true);
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE in = OpenFilter(u"CORVANEDJTESSAROIN12");
  for (ULONG size : {441u, 32u, 1u}) {
    const std::string what = std::to_string(size) + "-frame frames";
    const ULONG headers = size == 1 ? 64 : 4;
    // What the device played on channels 1-2; channels 3-4 stay silent.
    std::vector<LONG> device;
    ULONG others = 0;
    Tessaro().SetPlaybackRecorder([&](const LONG* samples, ULONG frames) {
      for (ULONG f = 0; f < frames; ++f) {
        device.push_back(samples[f * 4]);
        device.push_back(samples[f * 4 + 1]);
        others += samples[f * 4 + 2] != 0 || samples[f * 4 + 3] != 0;
      }
    });
    auto render = NewPin(out, true, size, headers);
    auto capture = NewPin(in, false, size, headers);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), ERROR_SUCCESS) << what;
    constexpr ULONGLONG kRendered = kRate / 5;  // 200 ms
    render->SetGenerator(&Ramp, kRendered);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS) << what;
    // The capture client stops queueing for its last 100 ms: all it queued completes.
    for (int ms = 0; ms < 500; ++ms) {
      render->Fill(30 * kFramesPerMs);
      if (ms < 400) capture->Fill(30 * kFramesPerMs);
      AdvanceMs(1);
      render->Reap();
      capture->Reap();
    }
    EXPECT_TRUE(render->Errors().empty()) << what;
    EXPECT_TRUE(capture->Errors().empty()) << what;
    EXPECT_EQ(render->Outstanding(), 0u) << what;
    EXPECT_EQ(capture->Outstanding(), 0u) << what;
    const KSAUDIO_POSITION played = render->Position();
    EXPECT_EQ(played.PlayOffset, kRendered * 8) << what;
    EXPECT_EQ(played.WriteOffset, kRendered * 8) << what;
    const KSAUDIO_POSITION captured = capture->Position();
    EXPECT_EQ(captured.PlayOffset, capture->CompletedBytes()) << what;
    EXPECT_EQ(captured.WriteOffset, capture->CompletedBytes()) << what;
    EXPECT_EQ(capture->CompletedBytes(), capture->SubmittedFrames() * 8) << what;
    Tessaro().SetPlaybackRecorder(nullptr);
    ExpectRampInCapture(device, kRendered, what + " played");
    EXPECT_EQ(others, 0u) << what;
    ExpectRampInCapture(capture->Captured(), kRendered, what);
    ASSERT_EQ(render->SetState(KSSTATE_STOP), ERROR_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_STOP), ERROR_SUCCESS);
    EXPECT_EQ(render->Position().PlayOffset, 0u) << what << ": STOP starts the position over";
    render->Close();
    capture->Close();
  }
  app_->Close(out);
  app_->Close(in);
}

TEST(PerfCounterTimeTest, ConvertsExactlyWithoutOverflowAfterWeeks) {
  struct Case {
    ULONGLONG counter, frequency, expected100ns, expectedNs;
  };
  constexpr ULONGLONG kWeek = 7ULL * 24 * 3600;
  const Case kCases[] = {
      {0, 10'000'000, 0, 0},
      {1, 10'000'000, 1, 100},
      {10'000'000, 10'000'000, 10'000'000, 1'000'000'000},
      {3, 3, 10'000'000, 1'000'000'000},
      // Six weeks of a 10 MHz counter: counter x 10^9 is far past 2^64.
      {6 * kWeek * 10'000'000 + 7, 10'000'000, 6 * kWeek * 10'000'000 + 7, (6 * kWeek * 10'000'000 + 7) * 100},
      // Six weeks of a 3 GHz counter, with a remainder.
      {6 * kWeek * 3'000'000'000ULL + 1'500'000'001ULL, 3'000'000'000ULL, 6 * kWeek * 10'000'000 + 5'000'000,
       6 * kWeek * 1'000'000'000ULL + 500'000'000ULL},
      {12345, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PerfCounterTo100ns(c.counter, c.frequency), c.expected100ns) << c.counter << " at " << c.frequency;
    EXPECT_EQ(PerfCounterToNs(c.counter, c.frequency), c.expectedNs) << c.counter << " at " << c.frequency;
  }
}

}  // namespace
