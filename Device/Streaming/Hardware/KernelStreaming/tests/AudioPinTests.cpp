// The streaming pins of the audio filters, driven as a Windows audio client
// drives them: render and capture through the virtual Tessaro's loopback,
// states, positions, formats, and the device going away while they stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "AudioPin.h"
#include "AudioPinClient.h"
#include "AsioTestClient.h"
#include "DriverTest.h"
#include "PerfCounterTime.h"
#include "Soak.h"
#include "TestUsbDevice.h"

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
    constexpr ULONGLONG kRendered = kRate / 10;  // 100 ms
    render->SetGenerator(&Ramp, kRendered);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS) << what;
    // The capture client stops queueing for its last 80 ms: all it queued completes.
    for (int ms = 0; ms < 300; ++ms) {
      render->Fill(30 * kFramesPerMs);
      if (ms < 220) capture->Fill(30 * kFramesPerMs);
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

// A format of its own bytes: FormatSize as given, `bits` containers and
// `block` bytes a frame, as a careless or hostile caller may send it.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE RawFormat(USHORT tag, USHORT channels, ULONG rate, USHORT bits, USHORT block,
                                            ULONG formatSize = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE)) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f = PcmFormat(channels == 0 ? 2 : channels, rate, bits, bits);
  f.WaveFormatExt.Format = {tag, channels, rate, rate * block, block, bits,
                            static_cast<USHORT>(tag == WAVE_FORMAT_EXTENSIBLE ? 22 : 0)};
  f.DataFormat.FormatSize = formatSize;
  return f;
}

TEST_F(AudioPinTest, APinTakesOnlyFormatsWhoseFieldsAgreeAndReadsNoFurtherThanTheirSize) {
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE in = OpenFilter(u"CORVANEDJTESSAROIN12");
  constexpr ULONG kPlain = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
  auto dsound = PcmFormat(2, kRate, 32, 24);
  dsound.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
  auto badAverage = PcmFormat(2, kRate, 32, 24);
  badAverage.WaveFormatExt.Format.nAvgBytesPerSec = 1;
  auto validAboveContainer = PcmFormat(2, kRate, 16, 24);
  struct Case {
    const char* what;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format;
    DWORD error;
  };
  const Case kCases[] = {
      {"extensible 32-bit stereo", PcmFormat(2, kRate, 32, 24), ERROR_SUCCESS},
      {"plain 16-bit stereo", RawFormat(WAVE_FORMAT_PCM, 2, kRate, 16, 4, kPlain), ERROR_SUCCESS},
      {"packed 24-bit samples", RawFormat(WAVE_FORMAT_PCM, 2, kRate, 24, 6, kPlain), ERROR_NO_MATCH},
      {"24 bits in a block of 8", RawFormat(WAVE_FORMAT_PCM, 2, kRate, 24, 8, kPlain), ERROR_NO_MATCH},
      {"16 bits in a block of 6", RawFormat(WAVE_FORMAT_PCM, 2, kRate, 16, 6, kPlain), ERROR_NO_MATCH},
      {"no channels", RawFormat(WAVE_FORMAT_PCM, 0, kRate, 16, 0, kPlain), ERROR_NO_MATCH},
      {"one channel", RawFormat(WAVE_FORMAT_PCM, 1, kRate, 16, 2, kPlain), ERROR_NO_MATCH},
      {"a rate the device does not have", PcmFormat(2, 48000, 32, 24), ERROR_NO_MATCH},
      {"average bytes that do not add up", badAverage, ERROR_NO_MATCH},
      {"valid bits above the container", validAboveContainer, ERROR_NO_MATCH},
      {"extensible, cut off after the plain wave format", RawFormat(WAVE_FORMAT_EXTENSIBLE, 2, kRate, 32, 8, kPlain),
       ERROR_NO_MATCH},
      {"a format without a wave format", RawFormat(WAVE_FORMAT_PCM, 2, kRate, 16, 4, sizeof(KSDATAFORMAT)),
       ERROR_NO_MATCH},
      {"PCM for DirectSound", dsound, ERROR_NO_MATCH},
  };
  for (HANDLE filter : {out, in}) {
    for (const Case& c : kCases) {
      HANDLE pin = nullptr;
      // Exactly FormatSize bytes are sent: reading past them is caught.
      EXPECT_EQ(app_->CreatePin(filter, 0, &c.format.DataFormat, &pin), c.error)
          << c.what << (filter == out ? " (render)" : " (capture)");
      if (pin != nullptr && c.error == ERROR_SUCCESS) app_->Close(pin);
    }
  }
  app_->Close(out);
  app_->Close(in);
}

TEST_F(AudioPinTest, TheFormatChangesOnlyWhileThePinIsStoppedAndOnlyToOneItTakes) {
  Tessaro().SetAudioLoopback(true);
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  auto render = NewPin(out, true, 441);
  auto* format = app_->New<KSDATAFORMAT_WAVEFORMATEXTENSIBLE>();
  auto change = [&](const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& f) {
    *format = f;
    return app_->Property(render->Pin(), KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                          KSPROPERTY_TYPE_SET, format, f.DataFormat.FormatSize);
  };
  const auto sixteen = PcmFormat(2, kRate, 16, 16);
  ASSERT_EQ(render->SetState(KSSTATE_PAUSE), ERROR_SUCCESS);
  EXPECT_EQ(change(sixteen), ERROR_BAD_COMMAND) << "not stopped";
  ASSERT_EQ(render->SetState(KSSTATE_STOP), ERROR_SUCCESS);
  EXPECT_EQ(change(RawFormat(WAVE_FORMAT_PCM, 2, kRate, 24, 8, sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))),
            ERROR_NO_MATCH);
  EXPECT_EQ(change(sixteen), ERROR_SUCCESS);
  // It streams in the new format (the client's bytes taken as 16-bit frames).
  render->SetGenerator(&Ramp, 4410);
  ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS);
  for (int ms = 0; ms < 400; ++ms) {
    render->Fill(30 * kFramesPerMs);
    AdvanceMs(1);
    render->Reap();
  }
  EXPECT_TRUE(render->Errors().empty());
  EXPECT_EQ(render->Outstanding(), 0u);
  EXPECT_EQ(render->Position().PlayOffset, 4410u * 8);
  app_->Free(format);
  render->Close();
  app_->Close(out);
}

TEST_F(AudioPinTest, CreationWaitsForTheDeviceAndAFailedCreationLeavesNothingLinked) {
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  const auto format = PcmFormat(2, kRate, 32, 24);
  HANDLE pin = nullptr;
  // A filter rebuild is pending (deferred from DISPATCH_LEVEL, its work item held).
  WinKernel::PauseWorkItems(true);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Adapter()->BuildAudioFilters();
  KeLowerIrql(old);
  EXPECT_EQ(app_->CreatePin(out, 0, &format.DataFormat, &pin), ERROR_NO_SYSTEM_RESOURCES);
  WinKernel::PauseWorkItems(false);
  WinKernel::RunPending();
  // No memory for the copy of the wave format: nothing stays linked to the filter.
  WinKernel::FailPoolAllocations(AudioPin::kWaveFormatTag);
  EXPECT_EQ(app_->CreatePin(out, 0, &format.DataFormat, &pin), ERROR_NO_SYSTEM_RESOURCES);
  {
    auto render = NewPin(out, true, 441);
    render->SetGenerator(&Ramp, ~0ULL);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS);
    render->Fill(441);
    AdvanceMs(20);
    // The walk over the filter's pins meets only the live one.
    EXPECT_TRUE(Adapter()->AnyAudioPinRunning());
    EXPECT_TRUE(Adapter()->IsSampleRateLocked());
    ASSERT_EQ(render->SetState(KSSTATE_PAUSE), ERROR_SUCCESS);
    EXPECT_FALSE(Adapter()->AnyAudioPinRunning());
    EXPECT_FALSE(Adapter()->IsSampleRateLocked());
  }
  app_->Close(out);
}

TEST_F(AudioPinTest, ARunningCaptureWithoutFramesKeepsTryingAndATickQueuedAtCloseFindsThePin) {
  HANDLE in = OpenFilter(u"CORVANEDJTESSAROIN12");
  auto capture = NewPin(in, false, 32);
  ASSERT_EQ(capture->SetState(KSSTATE_RUN), ERROR_SUCCESS);
  AdvanceMs(10);
  // Kernel streaming does not start a capture pin's processing when frames
  // arrive: the 1 ms timer finds them.
  capture->Fill(64);
  AdvanceMs(100);
  EXPECT_GT(capture->Reap(), 0u);
  EXPECT_EQ(capture->Errors(), std::vector<DWORD>{});
  // The queue runs dry: the timer runs again. One tick waits in the work
  // queue as the pin closes; the close waits for it.
  AdvanceMs(20);
  capture->Reap();
  ASSERT_EQ(capture->Outstanding(), 0u);
  WinKernel::PauseWorkItems(true);
  AdvanceMs(1);
  EXPECT_GT(WinKernel::WorkItemsQueued(), 0);
  WinKernel::PauseWorkItems(false);
  capture->Close();
  EXPECT_EQ(WinKernel::WorkItemsQueued(), 0);
  app_->Close(in);
}

TEST_F(AudioPinTest, SurpriseRemovalCompletesOutstandingFramesAndTheCapturePositionMovesOn) {
  Tessaro().SetAudioLoopback(true);
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE in = OpenFilter(u"CORVANEDJTESSAROIN12");
  auto render = NewPin(out, true, 441);
  auto capture = NewPin(in, false, 441);
  render->SetGenerator(&Ramp, ~0ULL);
  ASSERT_EQ(capture->SetState(KSSTATE_RUN), ERROR_SUCCESS);
  ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS);
  for (int ms = 0; ms < 50; ++ms) {
    render->Fill(30 * kFramesPerMs);
    capture->Fill(30 * kFramesPerMs);
    AdvanceMs(1);
    render->Reap();
    capture->Reap();
  }
  ASSERT_TRUE(render->Errors().empty());
  ASSERT_TRUE(capture->Errors().empty());

  UnplugTessaroSurprise();
  const KSAUDIO_POSITION before = capture->Position();
  AdvanceMs(10);
  const KSAUDIO_POSITION later = capture->Position();
  EXPECT_GT(later.PlayOffset, before.PlayOffset);
  EXPECT_LE(later.PlayOffset, later.WriteOffset);
  AdvanceMs(2000);
  EXPECT_EQ(capture->Position().PlayOffset, capture->Position().WriteOffset) << "held at what was queued";

  ASSERT_EQ(capture->SetState(KSSTATE_STOP), ERROR_SUCCESS);
  ASSERT_EQ(render->SetState(KSSTATE_STOP), ERROR_SUCCESS);
  capture->Reap();
  render->Reap();
  EXPECT_EQ(capture->Outstanding(), 0u);
  EXPECT_EQ(render->Outstanding(), 0u);
  // Every capture frame was held by a clone; the render frame on offer was.
  ASSERT_FALSE(capture->Errors().empty());
  for (DWORD e : capture->Errors()) EXPECT_EQ(e, ERROR_DEVICE_NOT_CONNECTED);
  ASSERT_FALSE(render->Errors().empty());
  EXPECT_EQ(render->Errors().front(), ERROR_DEVICE_NOT_CONNECTED);
  render->Close();
  capture->Close();
  app_->Close(out);
  app_->Close(in);
}

TEST_F(AudioPinTest, PositionSetKeepsTheWriteOffsetOnWholeFrames) {
  // Both kinds answer the position through the pin's own GET and SET.
  const KSPROPERTY_SET& set = AudioPin::Automation().PropertySets[0];
  ASSERT_EQ(set.PropertiesCount, 1u);
  EXPECT_EQ(set.PropertyItem[0].PropertyId, ULONG{KSPROPERTY_AUDIO_POSITION});
  EXPECT_EQ(set.PropertyItem[0].GetPropertyHandler, &AudioPin::GetPosition);
  EXPECT_EQ(set.PropertyItem[0].SetPropertyHandler, &AudioPin::SetPosition);

  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  auto render = NewPin(out, true, 441);
  ASSERT_EQ(render->SetState(KSSTATE_PAUSE), ERROR_SUCCESS);
  EXPECT_EQ(render->SetPosition({1001, 1003}), ERROR_SUCCESS);
  const KSAUDIO_POSITION position = render->Position();
  EXPECT_EQ(position.PlayOffset, 1001u);
  EXPECT_EQ(position.WriteOffset, 1000u) << "down to whole 8-byte frames";
  EXPECT_EQ(render->SetPosition({~0ULL, ~0ULL}), ERROR_SUCCESS);
  EXPECT_EQ(render->Position().WriteOffset, ~0ULL - 7);
  render->Close();
  app_->Close(out);
}

// Follows a captured stream of Ramp frames: silence first, then every frame
// in order; counts what matched and what did not.
struct RampFollower {
  ULONGLONG next = 0;      // the ramp frame expected next
  bool started = false;
  ULONGLONG mismatches = 0;
  std::string firstMismatch;

  void Take(const LONG* samples, size_t count) {
    for (size_t i = 0; i + 1 < count; i += 2) {
      if (!started && samples[i] == 0 && samples[i + 1] == 0) continue;
      started = true;
      if (samples[i] != Ramp(next, 0) || samples[i + 1] != Ramp(next, 1)) {
        if (mismatches++ == 0) {
          firstMismatch = "frame " + std::to_string(next) + ": " + std::to_string(samples[i]) + " instead of " +
                          std::to_string(Ramp(next, 0));
        }
      }
      ++next;
    }
  }
};

// The drift run's checks of one direction, from what it saw: the ramp came
// back whole (no frame lost, repeated, late or foreign), at least
// `leastFrames` of it, and the device's FIFO, from `settled` on, neither ran
// dry nor over. Each fault found, for the failure message; none when sound.
std::vector<std::string> DriftFaults(const RampFollower& follower, ULONGLONG leastFrames,
                                     const VirtualTessaro::Stats& settled, const VirtualTessaro::Stats& after) {
  std::vector<std::string> faults;
  if (follower.mismatches != 0) {
    faults.push_back(std::to_string(follower.mismatches) + " frames out of the ramp, first at " +
                     follower.firstMismatch);
  }
  if (follower.next < leastFrames) {
    faults.push_back(std::to_string(follower.next) + " frames, fewer than " + std::to_string(leastFrames));
  }
  if (after.fifoUnderruns != settled.fifoUnderruns) {
    faults.push_back(std::to_string(after.fifoUnderruns - settled.fifoUnderruns) + " FIFO underruns");
  }
  if (after.fifoOverflows != settled.fifoOverflows) {
    faults.push_back(std::to_string(after.fifoOverflows - settled.fifoOverflows) + " FIFO overflows");
  }
  return faults;
}

std::string Joined(const std::vector<std::string>& faults) {
  std::string text;
  for (const std::string& fault : faults) text += (text.empty() ? "" : "; ") + fault;
  return text;
}

// The drift run's checks fail on each fault of its kind planted in a ramp
// that is otherwise whole: 200 frames after some silence, the FIFO steady.
TEST(PinDriftCheck, FailsOnEachPlantedFault) {
  constexpr ULONGLONG kFrames = 200;
  constexpr ULONGLONG kAt = 120;  // where a fault is planted
  const auto ramp = [](ULONGLONG frame) { return std::vector<LONG>{Ramp(frame, 0), Ramp(frame, 1)}; };
  // (what, the frames captured after the silence, the FIFO's counts at the end)
  struct Case {
    const char* what;
    std::vector<std::vector<LONG>> frames;
    ULONG underruns = 0;
    ULONG overflows = 0;
  };
  const auto whole = [&] {
    std::vector<std::vector<LONG>> frames;
    for (ULONGLONG n = 0; n < kFrames; ++n) frames.push_back(ramp(n));
    return frames;
  };
  const auto planted = [&](auto change) {
    std::vector<std::vector<LONG>> frames = whole();
    change(frames);
    return frames;
  };
  const std::vector<Case> cases = {
      {"a frame lost", planted([&](auto& f) { f.erase(f.begin() + kAt); })},
      {"a frame repeated", planted([&](auto& f) { f.insert(f.begin() + kAt, ramp(kAt)); })},
      {"a frame late, silence before it, no underrun counted",
       planted([&](auto& f) { f.insert(f.begin() + kAt, {0, 0}); })},
      {"a frame late, silence before it, the underrun counted",
       planted([&](auto& f) { f.insert(f.begin() + kAt, {0, 0}); }), 1},
      {"two frames swapped", planted([&](auto& f) { std::swap(f[kAt], f[kAt + 1]); })},
      {"a channel's sample changed", planted([&](auto& f) { f[kAt][1] ^= 0x100; })},
      {"the stream ended early", planted([&](auto& f) { f.resize(kFrames / 2); })},
      {"the FIFO ran dry, the frames whole", whole(), 1},
      {"the FIFO went over, the frames whole", whole(), 0, 1},
  };
  const auto check = [&](const std::vector<std::vector<LONG>>& frames, ULONG underruns, ULONG overflows) {
    RampFollower follower;
    const LONG silence[8] = {};
    follower.Take(silence, std::size(silence));
    for (const std::vector<LONG>& frame : frames) follower.Take(frame.data(), frame.size());
    VirtualTessaro::Stats settled{};
    settled.fifoUnderruns = 3;
    settled.fifoOverflows = 2;
    VirtualTessaro::Stats after = settled;
    after.fifoUnderruns += underruns;
    after.fifoOverflows += overflows;
    return DriftFaults(follower, kFrames, settled, after);
  };
  EXPECT_EQ(Joined(check(whole(), 0, 0)), "") << "a whole ramp";
  for (const Case& c : cases) {
    EXPECT_NE(Joined(check(c.frames, c.underruns, c.overflows)), "") << c.what;
  }
}

// A soak ("pin-drift"): TESSARO_SOAK_SECONDS sets the virtual seconds of each
// run (20 by default, so that the suite stays quick under the sanitizers; 600
// for the ten-minute run, which `ctest -L soak` runs). Seed 0, the test
// command's, runs the device's clock 1000 ppm fast, then slow; any other seed
// draws the two offsets (one fast, one slow, up to 1000 ppm).
TEST_F(AudioPinTest, ALongRunWithTheDevicesClockDriftingLosesNoFrameAndRepeatsNone) {
  const SoakPlan plan = SoakPlan::Of("pin-drift", {0}, 20);
  const int seconds = static_cast<int>(std::max(2LL, plan.Scaled(1)));
  Tessaro().SetAudioLoopback(true);
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE in = OpenFilter(u"CORVANEDJTESSAROIN12");
  for (const std::uint32_t seed : plan.seeds) {
    SCOPED_TRACE(plan.Replay(seed));
    std::mt19937 random(seed);
    const double fast = seed == 0 ? 1000.0 : std::uniform_real_distribution<double>(1, 1000)(random);
    const double slow = seed == 0 ? -1000.0 : -std::uniform_real_distribution<double>(1, 1000)(random);
    for (double ppm : {fast, slow}) {
      const std::string what = std::to_string(ppm) + " ppm";
      Tessaro().SetRatePpm(ppm);
      VirtualTessaro::Stats stats{};
      auto render = NewPin(out, true, 4410, 4);
      auto capture = NewPin(in, false, 4410, 4);
      RampFollower follower;
      capture->SetCaptureSink([&](const LONG* samples, size_t count) { follower.Take(samples, count); });
      render->SetGenerator(&Ramp, ~0ULL);
      ASSERT_EQ(capture->SetState(KSSTATE_RUN), ERROR_SUCCESS);
      ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS);
      for (int step = 0; step < seconds * 10; ++step) {
        if (step == 10) stats = Tessaro().GetStats();  // streaming has settled
        render->Fill(kRate / 4);
        capture->Fill(kRate / 4);
        AdvanceMs(100);
        render->Reap();
        capture->Reap();
      }
      // A slow device clock gives fewer frames in the same time: over a long
      // run, more than the second allowed for the start.
      const auto least = static_cast<ULONGLONG>(kRate * (seconds - 1) * (1 - std::abs(ppm) * 1e-6)) + 1;
      EXPECT_EQ(Joined(DriftFaults(follower, least, stats, Tessaro().GetStats())), "") << what;
      EXPECT_TRUE(render->Errors().empty()) << what;
      EXPECT_TRUE(capture->Errors().empty()) << what;
      const KSAUDIO_POSITION played = render->Position();
      EXPECT_GE(played.PlayOffset, render->CompletedBytes()) << what;
      EXPECT_LE(played.WriteOffset - played.PlayOffset, 512u * 8) << what << ": at most one submission outstanding";
      render->Close();
      capture->Close();
    }
  }
  Tessaro().SetRatePpm(0);
  app_->Close(out);
  app_->Close(in);
}

// What the device played of a Ramp, frame by frame: after the ramp began,
// every frame is the next one, a later one (frames lost), an earlier one
// (frames repeated), silence, or none of these. Each break is noted with the
// device frame where it fell.
struct PlayedRamp {
  ULONGLONG frames = 0;    // device frames played so far
  ULONGLONG next = 0;      // the ramp frame expected next
  bool started = false;
  bool inSilence = false;
  ULONGLONG silent = 0, lost = 0, repeated = 0, foreign = 0;
  ULONG breaks = 0;        // runs of silence, jumps and foreign frames
  ULONGLONG resumedAt = 0; // the device frame that ended the last silence
  std::string where;       // the first few breaks, for the failure message

  void Note(const std::string& what) {
    ++breaks;
    if (where.size() < 400) where += what + " at device frame " + std::to_string(frames) + "; ";
  }
  void Take(LONG left, LONG right) {
    const ULONGLONG at = frames++;
    if (!started && left == 0 && right == 0) return;
    started = true;
    if (left == 0 && right == 0) {
      if (!inSilence) Note("silence");
      inSilence = true;
      ++silent;
      return;
    }
    if (inSilence) resumedAt = at;
    inSilence = false;
    const ULONGLONG named = (static_cast<ULONG>(left) >> 8) - 1;
    if ((left & 0xFF) != 1 || right != Ramp(named, 1)) {
      ++foreign;
      Note("a foreign frame");
      return;
    }
    if (named > next) {
      lost += named - next;
      Note(std::to_string(named - next) + " lost");
    } else if (named < next) {
      repeated += next - named;
      Note(std::to_string(next - named) + " repeated");
    }
    next = named + 1;
  }
};

// A render pin playing a ramp from 8 queued requests of 441 frames meets,
// 3 s into a 10 s run, an engine restart (whose emptied rings lose what the
// device had not played yet) or a client that stalls until the device has
// played all it had, so that the router answers that the pin's place is
// already playing. From the moment the device can take its data again, the
// pin plays within one request's time, and every frame from then on in
// order: one run of silence, nothing repeated, and (after a stall) nothing
// lost. With the safety offset raised first, the same.
struct BreakCase {
  const char* name;
  LONG safetyOffset;  // 0: as the device starts
  int stallMs;        // 0: an engine restart instead
};

class RenderBreakTest : public AudioPinTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(RenderBreakTest, ARenderPinIsWholeAgainWithinOneRequest) {
  constexpr ULONG kRequest = 441;
  const BreakCase& c = GetParam();
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  if (c.safetyOffset != 0) {
    ASSERT_EQ(Adapter()->Device()->SetSafetyOffset(c.safetyOffset), STATUS_SUCCESS);
  }
  AudioStreamRouter& router = Adapter()->Device()->GetRouter();
  PlayedRamp played;
  Tessaro().SetPlaybackRecorder([&](const LONG* samples, ULONG frames) {
    for (ULONG f = 0; f < frames; ++f) played.Take(samples[f * 4], samples[f * 4 + 1]);
  });
  auto render = NewPin(out, true, kRequest, 1);
  render->SetGenerator(&Ramp, ~0ULL);
  ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS);
  ULONGLONG ready = 0;      // the device frame from which it could take the pin's data again
  ULONG leadBefore = 0;
  bool waiting = false;
  for (int ms = 0; ms < 10000; ++ms) {
    if (ms == 3000 && c.stallMs == 0) {
      leadBefore = router.RenderLead();
      ASSERT_EQ(Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, false), kRequestDone);
      waiting = true;
    }
    const bool stalled = c.stallMs != 0 && ms >= 3000 && ms < 3000 + c.stallMs;
    if (!stalled) {
      if (c.stallMs != 0 && ms == 3000 + c.stallMs) ready = played.frames + router.RenderLead();
      render->Fill(8 * kRequest);
    }
    AdvanceMs(1);
    if (waiting && router.Started()) {
      // The start-up delay is over: the first period places the pin.
      waiting = false;
      ready = played.frames + router.RenderLead();
    }
    render->Reap();
  }
  Tessaro().SetPlaybackRecorder(nullptr);
  EXPECT_TRUE(render->Errors().empty());
  ASSERT_NE(ready, 0u);
  EXPECT_EQ(played.breaks, c.stallMs == 0 ? 2u : 1u) << played.where;
  EXPECT_LE(played.resumedAt, ready + kRequest) << played.where;
  EXPECT_EQ(played.repeated, 0u) << played.where;
  EXPECT_EQ(played.foreign, 0u) << played.where;
  if (c.stallMs == 0) {
    // What the router held when its rings were emptied: its lead, and the
    // pin's transfer ahead of it.
    EXPECT_LE(played.lost, leadBefore + kRequest + Adapter()->StreamManager()->GetMinPeriodFrames()) << played.where;
  } else {
    EXPECT_EQ(played.lost, 0u) << played.where;
  }
  EXPECT_GT(played.next, 9ull * kRate) << played.where;
  render->Close();
  app_->Close(out);
}

INSTANTIATE_TEST_SUITE_P(Breaks, RenderBreakTest,
                         ::testing::Values(BreakCase{"Restart", 0, 0}, BreakCase{"RestartAt6ms", 6, 0},
                                           BreakCase{"RestartAt10ms", 10, 0}, BreakCase{"RestartAt15ms", 15, 0},
                                           BreakCase{"Stall100ms", 0, 100}, BreakCase{"Stall110ms", 0, 110},
                                           BreakCase{"Stall125ms", 0, 125}, BreakCase{"Stall150ms", 0, 150},
                                           BreakCase{"Stall600ms", 0, 600}, BreakCase{"Stall125msAt15ms", 15, 125}),
                         [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.name); });

// A capture client that stops queueing frames for a while, then an engine
// restart: the frame that takes the first data after each gap, and only
// that one, is marked as a data discontinuity. The device's inputs carry
// their frame number, so a gap shows in the recording.
TEST_F(AudioPinTest, TheFirstCaptureFrameAfterAGapIsMarkedAsADiscontinuity) {
  HANDLE in = OpenFilter(u"CORVANEDJTESSAROIN12");
  auto capture = NewPin(in, false, 441, 1);
  struct Recorded {
    bool empty;         // completed without data (at the close)
    ULONG first, last;  // device frame numbers (24 bits)
  };
  std::vector<Recorded> frames;
  capture->SetCaptureSink([&](const LONG* samples, size_t count) {
    if (count < 2) return frames.push_back({true, 0, 0});
    frames.push_back({false, static_cast<ULONG>(samples[0]) >> 8, static_cast<ULONG>(samples[count - 2]) >> 8});
  });
  ASSERT_EQ(capture->SetState(KSSTATE_RUN), ERROR_SUCCESS);
  for (int ms = 0; ms < 1500; ++ms) {
    if (ms == 1000) {
      ASSERT_EQ(Adapter()->Device()->GetEngine().RequestStreamState(kStreamRestart, false), kRequestDone);
    }
    // A 200 ms stall of the client: its queue runs dry.
    if (ms < 400 || ms >= 600) capture->Fill(4 * 441);
    AdvanceMs(1);
    capture->Reap();
  }
  EXPECT_TRUE(capture->Errors().empty());
  const std::vector<ULONG>& options = capture->CompletedOptions();
  ASSERT_EQ(options.size(), frames.size());
  ULONG marked = 0;
  ULONG breaks = 0;
  const Recorded* previous = nullptr;
  for (size_t i = 0; i < frames.size(); ++i) {
    const bool mark = (options[i] & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY) != 0;
    marked += mark;
    if (frames[i].empty) continue;
    // A frame that does not follow on holds the gap, at its start or (the
    // restart's, which stops the input while the frame fills) inside it.
    const bool broken = (previous != nullptr && frames[i].first != ((previous->last + 1) & 0xFFFFFF)) ||
                        ((frames[i].last - frames[i].first) & 0xFFFFFF) != 440;
    breaks += broken;
    EXPECT_EQ(mark, broken) << "frame " << i << ": device frames " << frames[i].first << " to " << frames[i].last
                            << (previous != nullptr ? " after " + std::to_string(previous->last) : "");
    previous = &frames[i];
  }
  EXPECT_EQ(breaks, 2u) << "the stall and the restart";
  EXPECT_EQ(marked, 2u);
  capture->Close();
  app_->Close(in);
}

// The controller with its outputs 3-4 as an S/PDIF pair (so that "Out 3-4"
// has the pass-through pin), whose configuration takes a new key at every
// start: a power-up changes the configuration under running streams.
class SpdifDevice final : public TestUsbDevice {
 public:
  using TestUsbDevice::TestUsbDevice;

  NTSTATUS Start() override {
    if (engine_.GetMidiRouter() == nullptr) {
      if (const NTSTATUS created = engine_.CreateMidiRouter(kMidiOutputPorts); !NT_SUCCESS(created)) return created;
    }
    static const ULONG kOutputTypes[] = {ChannelGroupType("line"), ChannelGroupType("line"), ChannelGroupType("spdf"),
                                         ChannelGroupType("spdf")};
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    config.key = 100 + starts_++;
    config.outputGroupTypes = kOutputTypes;
    applied_ = ApplyStreamConfiguration(config);
    return StartBase();
  }
  HRESULT Applied() const { return applied_; }

 private:
  ULONG starts_ = 0;
  HRESULT applied_ = E_FAIL;
};

class SpdifPinTest : public AudioPinTest {
 protected:
  void SetUp() override {
    KsAdapter::SetDeviceFactory(&CreateTestUsbDevice<SpdifDevice>);
    AudioPinTest::SetUp();
    Tessaro().SetAudioLoopback(true);
  }
  void TearDown() override {
    asio_.reset();
    AudioPinTest::TearDown();
  }
  // AC-3 over S/PDIF: 16-bit words in stereo frames.
  static KSDATAFORMAT_WAVEFORMATEX Ac3Format() {
    KSDATAFORMAT_WAVEFORMATEX f{};
    f.DataFormat = {sizeof(f), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_DOLBY_AC3_SPDIF,
                    KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
    f.WaveFormatEx = {0x0092, 2, kRate, kRate * 4, 4, 16, 0};
    return f;
  }
  DWORD NewPassThrough(HANDLE filter, HANDLE* pin) {
    const KSDATAFORMAT_WAVEFORMATEX format = Ac3Format();
    *pin = nullptr;
    return app_->CreatePin(filter, 1, &format.DataFormat, pin);
  }
  // Runs the clock, keeping the pins' queues filled.
  void Stream(std::initializer_list<PinClient*> pins, int milliseconds) {
    for (int ms = 0; ms < milliseconds; ++ms) {
      for (PinClient* p : pins) p->Fill(30 * kFramesPerMs);
      AdvanceMs(1);
      if (asio_ != nullptr) asio_->Poll();
      for (PinClient* p : pins) p->Reap();
    }
  }

  std::unique_ptr<AsioTestClient> asio_;
};

TEST_F(SpdifPinTest, ThePassThroughPinHasTheDeviceToItselfAndAPinLocksTheRate) {
  HANDLE spdif = OpenFilter(u"CORVANEDJTESSAROOUT34");
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE passThrough = nullptr;
  // Alone, it opens and runs.
  ASSERT_EQ(NewPassThrough(spdif, &passThrough), ERROR_SUCCESS);
  EXPECT_EQ(app_->SetState(passThrough, KSSTATE_RUN), ERROR_SUCCESS);
  EXPECT_EQ(app_->SetState(passThrough, KSSTATE_STOP), ERROR_SUCCESS);
  // Another client streams: an open pass-through pin cannot take its
  // stream, and none can be made.
  auto refusedWhileStreaming = [&](const char* what) {
    EXPECT_TRUE(Adapter()->IsSampleRateLocked()) << what;
    EXPECT_EQ(app_->SetState(passThrough, KSSTATE_ACQUIRE), ERROR_GEN_FAILURE) << what;
    app_->Close(passThrough);
    EXPECT_EQ(NewPassThrough(spdif, &passThrough), ERROR_NO_MATCH) << what;
  };

  {
    auto render = NewPin(out, true, 441);
    render->SetGenerator(&Ramp, ~0ULL);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS);
    Stream({render.get()}, 20);
    refusedWhileStreaming("a PCM pin runs");
    ASSERT_EQ(render->SetState(KSSTATE_STOP), ERROR_SUCCESS);
    EXPECT_FALSE(Adapter()->IsSampleRateLocked());
  }
  ASSERT_EQ(NewPassThrough(spdif, &passThrough), ERROR_SUCCESS);

  asio_ = std::make_unique<AsioTestClient>(NewProcess(64).Get(), ControlPath());
  ASSERT_EQ(asio_->Prepare(256, AsioTestClient::Signal::Ramp), ERROR_SUCCESS);
  ASSERT_EQ(asio_->Start(), ERROR_SUCCESS);
  Stream({}, 50);
  ASSERT_TRUE(Adapter()->IsAsioStreamRunning());
  refusedWhileStreaming("an ASIO session runs");
  ASSERT_EQ(asio_->Stop(), ERROR_SUCCESS);
  ASSERT_EQ(NewPassThrough(spdif, &passThrough), ERROR_SUCCESS);
  EXPECT_EQ(app_->SetState(passThrough, KSSTATE_ACQUIRE), ERROR_SUCCESS);
  app_->Close(passThrough);
  ASSERT_EQ(asio_->Release(), ERROR_SUCCESS);
  app_->Close(spdif);
  app_->Close(out);
}

// Follows a ramp across gaps: after a gap it takes up the frame the samples name.
struct RampResync {
  ULONGLONG frames = 0;   // ramp frames that followed their predecessor
  ULONG gaps = 0;
  LONG last = 0;
  void Take(const LONG* samples, size_t count) {
    for (size_t i = 0; i + 1 < count; i += 2) {
      if (samples[i] == 0) continue;
      const bool follows = last != 0 && samples[i] == Ramp((static_cast<ULONG>(last) >> 8), 0) &&
                           samples[i + 1] == Ramp((static_cast<ULONG>(last) >> 8), 1);
      if (follows) ++frames;
      else if (last != 0) ++gaps;
      last = samples[i];
    }
  }
};

TEST_F(SpdifPinTest, PinsThatMeetANewConfigurationWhenTheyRunStreamOn) {
  HANDLE out = OpenFilter(u"CORVANEDJTESSAROOUT12");
  HANDLE in = OpenFilter(u"CORVANEDJTESSAROIN12");
  auto render = NewPin(out, true, 441);
  auto capture = NewPin(in, false, 441);
  RampResync follower;
  capture->SetCaptureSink([&](const LONG* samples, size_t count) { follower.Take(samples, count); });
  render->SetGenerator(&Ramp, ~0ULL);
  // Their streams take the configuration at ACQUIRE; a power-down and -up
  // then applies one of a new key before they run.
  ASSERT_EQ(capture->SetState(KSSTATE_PAUSE), ERROR_SUCCESS);
  ASSERT_EQ(render->SetState(KSSTATE_PAUSE), ERROR_SUCCESS);
  WinKernel::SendDevicePower(Pdo(), IRP_MN_SET_POWER, PowerDeviceD3);
  WinKernel::RunPending();
  WinKernel::SendDevicePower(Pdo(), IRP_MN_SET_POWER, PowerDeviceD0);
  WinKernel::RunPending();
  AdvanceMs(20);
  ASSERT_EQ(static_cast<SpdifDevice*>(Adapter()->Device())->Applied(), S_OK);
  ASSERT_EQ(capture->SetState(KSSTATE_RUN), ERROR_SUCCESS);
  ASSERT_EQ(render->SetState(KSSTATE_RUN), ERROR_SUCCESS);
  Stream({render.get(), capture.get()}, 500);
  EXPECT_GT(follower.frames, 15000u) << "the capture stream is set up again and the ramp comes back";
  EXPECT_LE(follower.gaps, 1u);
  EXPECT_GT(render->CompletedBytes(), 15000u * 8);
  render->Close();
  capture->Close();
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
