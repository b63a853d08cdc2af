// The loopback part of tessaro-sim. See SimLoopback.h.
#include "SimLoopback.h"
#include "SimDriver.h"
#include "SimMachine.h"

#include <memory>
#include <string>
#include <vector>

#include "AudioStreamManager.h"
#include "UsbAudioDevice.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

constexpr ULONG kOutputs = 4;
constexpr ULONG kInputs = 6;
constexpr ULONG kPeriod = 512;
constexpr LONG kImpulse = 0x7F000000;

// Plays a counter on outputs 1-3 and one impulse on output 0, two halves;
// checks what comes back. Runs in the stream's callbacks (DISPATCH_LEVEL).
class LoopClient final : public IClientStreamOwner {
 public:
  // Prepares both directions before the stream runs: output half 0 gets frames 0 to 511 and
  // capture half 0 is handed over, so the first OnPeriod finds half_ at 0 with data to check. On a
  // null stream or a failed Configure nothing is filled.
  LoopClient(AudioStreamManager& manager, const StreamConfiguration& config, ULONGLONG impulseFrame)
      : manager_(manager), impulseFrame_(impulseFrame) {
    for (auto& half : output_) half.assign(kOutputs, std::vector<LONG>(kPeriod));
    for (auto& half : capture_) half.assign(kInputs, std::vector<LONG>(kPeriod));
    stream_ = manager.CreateBufferedStream(this);
    if (stream_ == nullptr || FAILED(stream_->Configure(config, kPeriod, 4, 0, 0))) return;
    Fill(0);
    stream_->SetOutputHalf(OutPointers(0));
    stream_->ReadCapture(InPointers(0), 0);
  }
  // The manager must outlive this object; RunLoopback declares the client in a block inside the
  // driver's scope for that.
  ~LoopClient() {
    if (stream_ != nullptr) manager_.DestroyBufferedStream(stream_);
  }
  bool Start() { return stream_ != nullptr && manager_.SetStreamRunState(stream_, true) == S_OK; }

  void OnPeriod(AudioStream*) override {
    // Checks the captured half before the flip, then works on the other one. Trace: the first call
    // checks capture half 0, turns half_ to 1, asks for capture into half 1 and plays frames 512
    // to 1023 from output half 1; the second checks half 1 and goes back to half 0.
    Check(half_);
    half_ ^= 1;
    stream_->ReadCapture(InPointers(half_), 0);
    stream_->ClearOutputHalf();
    Fill(half_);
    stream_->SetOutputHalf(OutPointers(half_));
  }
  void OnFormatChanged(AudioStream*, ULONG) override { ++formatChanges; }
  void OnStatus(AudioStream*, ULONG flags) override {
    if (flags & kStatusOutputLate) ++late;
    if (flags & kStatusCaptureOverflow) ++overflows;
  }

  ULONGLONG framesPlayed = 0;
  ULONGLONG framesBack = 0;   // counter frames that came back, in order
  ULONGLONG breaks = 0;       // samples that did not continue the counter
  LONGLONG roundTrip = -1;    // frames, impulse out to impulse in
  ULONG late = 0;
  ULONG overflows = 0;
  ULONG formatChanges = 0;

 private:
  // The frame number modulo 2^24, plus one, sits above a low byte that holds the channel: frame 0
  // on channel 1 is 0x101, frame 1 is 0x201. With a channel from 1 to 3 the value is not 0, which
  // Check relies on to tell leading silence from data.
  static LONG Counter(ULONGLONG frame, ULONG channel) {
    return static_cast<LONG>((((frame & 0xFFFFFF) + 1) << 8) | channel);
  }
  void Fill(int half) {
    for (ULONG f = 0; f < kPeriod; ++f, ++framesPlayed) {
      output_[half][0][f] = framesPlayed == impulseFrame_ ? kImpulse : 0;
      for (ULONG c = 1; c < kOutputs; ++c) output_[half][c][f] = Counter(framesPlayed, c);
    }
  }
  void Check(int half) {
    for (ULONG f = 0; f < kPeriod; ++f, ++captured_) {
      // captured_ counts from the first frame recorded, as framesPlayed does from the first
      // played, so the difference is the delay: an impulse played at 10247 and seen at 11783 gives
      // 1536. The test for a negative roundTrip keeps the first sighting.
      if (capture_[half][0][f] == kImpulse && roundTrip < 0) {
        roundTrip = static_cast<LONGLONG>(captured_) - static_cast<LONGLONG>(impulseFrame_);
      }
      const LONG got = capture_[half][1][f];
      if (!started_) {
        // Silence ahead of the first counter value is skipped; after it, a zero counts as a break.
        if (got == 0) continue;
        started_ = true;
        expected_ = got;
      }
      if (got != expected_) ++breaks;
      else ++framesBack;
      // Goes on from the value received, not the one expected, so a single jump costs one break.
      // The mask and the 32-bit shift wrap as Counter does: after 0xFFFFFF01 comes 0x00000001,
      // then 0x101.
      expected_ = static_cast<LONG>(((((static_cast<ULONG>(got) >> 8) & 0xFFFFFF) + 1) << 8) | 1);
    }
  }
  const void* const* OutPointers(int half) {
    for (ULONG c = 0; c < kOutputs; ++c) outPointers_[half][c] = output_[half][c].data();
    return outPointers_[half];
  }
  void* const* InPointers(int half) {
    for (ULONG c = 0; c < kInputs; ++c) inPointers_[half][c] = capture_[half][c].data();
    return inPointers_[half];
  }

  AudioStreamManager& manager_;
  ClientAudioStream* stream_ = nullptr;
  const ULONGLONG impulseFrame_;
  std::vector<std::vector<LONG>> output_[2];
  std::vector<std::vector<LONG>> capture_[2];
  const void* outPointers_[2][kOutputs] = {};
  void* inPointers_[2][kInputs] = {};
  int half_ = 0;
  ULONGLONG captured_ = 0;
  bool started_ = false;
  LONG expected_ = 0;
};

}  // namespace

int RunLoopback(std::FILE* out, const SimStreamingOptions& options) {
  int result = 0;
  {
    SimMachine machine(options.realTime);
    VirtualTessaro::Device& tessaro = machine.Tessaro();
    tessaro.SetRatePpm(options.ratePpm);
    tessaro.SetAudioLoopback(true);
    SimDriver driver(machine);
    UsbAudioDevice* device = driver.Adapter() != nullptr ? driver.Adapter()->Device() : nullptr;
    AudioStreamManager* manager = driver.Adapter() != nullptr ? driver.Adapter()->StreamManager() : nullptr;
    if (device == nullptr || manager == nullptr) {
      std::fprintf(out, "\nLoopback: the driver did not load (0x%08X)\n", static_cast<unsigned>(driver.Status()));
      return 1;
    }
    const NTSTATUS started = driver.Started() ? STATUS_SUCCESS : driver.Status();
    ULONG in = 0;
    ULONG outLatency = 0;
    device->GetLatencies(44100, kPeriod, &in, &outLatency);
    std::fprintf(out, "\nLoopback (%s time, device clock %+.0f ppm): one client stream of %u frames\n",
                 options.realTime ? "real" : "virtual", options.ratePpm, kPeriod);
    {
      // The impulse goes out at frame 20 * 512 + 7 = 10247, at offset 7 of the 21st half filled.
      LoopClient client(*manager, device->GetStreamConfiguration(), 20 * kPeriod + 7);
      if (!NT_SUCCESS(started) || !client.Start()) {
        std::fprintf(out, "  the stream did not start (device 0x%08X)\n", static_cast<unsigned>(started));
        result = 1;
      } else {
        // Drops the fraction: 2.9 seconds wait 2, and less than 1 waits not at all.
        const int whole = static_cast<int>(options.seconds);
        for (int s = 0; s < whole; ++s) machine.Wait(Clock::kSecond);
        const auto stats = tessaro.GetStats();
        // This client renders each period as soon as it is captured: it
        // saves both of a host's buffers.
        std::fprintf(out,
                     "  round trip: reported %u frames (input %u + output %u), %u without both buffers; "
                     "measured %lld frames\n",
                     in + outLatency, in, outLatency, in + outLatency - 2 * kPeriod,
                     static_cast<long long>(client.roundTrip));
        std::fprintf(out, "  frames played %llu, came back in order %llu; dropouts: %llu broken samples, "
                          "%u late periods, %u capture overflows, %u FIFO underruns\n",
                     static_cast<unsigned long long>(client.framesPlayed),
                     static_cast<unsigned long long>(client.framesBack),
                     static_cast<unsigned long long>(client.breaks), client.late, client.overflows,
                     stats.fifoUnderruns);
        // Capture overflows and FIFO underruns are printed but do not decide the result by
        // themselves. framesPlayed is not compared with framesBack, since frames still on their
        // way at the end are played but not back.
        if (client.breaks != 0 || client.roundTrip < 0 || client.late != 0) result = 1;
      }
    }
  }
  return result;
}
