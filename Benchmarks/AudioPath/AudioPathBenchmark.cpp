// One device period of the audio path at DISPATCH_LEVEL: the router's
// ProcessPeriod with the stream manager's fan-out to 0, 1 or 4 buffered
// client streams (the ASIO session's kind: 512-frame period, one buffer per
// channel, 4-byte samples), each capturing all six inputs and rendering four
// outputs, with the routing matrix at the identity or full (every client
// channel to every output at half gain). Periods alternate 44 and 45 frames
// as a full-speed device at 44100 Hz delivers them. Besides the time per
// period, "share_of_1ms" is that time as a fraction of the 1-ms USB period
// in which it must fit (printed with SI prefixes and an "s": "1.7ms" reads
// 0.0017, that is 0.17 % of the period).
//
// No pool allocation happens in a period: the streams' rings, the router's
// rings, matrix and meters are all allocated when they are configured.
// "pool_allocs_per_s" counts the pool blocks allocated while the periods
// ran, per second of streaming (one period per millisecond); the machine's
// balance is checked after each run.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "AudioStreamManager.h"
#include "WinKernel.h"

namespace {

constexpr ULONG kInputs = 6;
constexpr ULONG kOutputs = 4;
constexpr ULONG kPeriod = 512;

class BenchEngine final : public IRouterEngine {
 public:
  bool IsStreaming() override { return false; }
  void OnConfigurationChanged(const StreamConfiguration&) override {}
  HRESULT SetSampleRate(ULONG, ULONG) override { return S_OK; }
  void RequestStreaming(ULONG) override {}
  ULONG GetRingGuardFrames() override { return 400; }
  ULONG GetSafetyOffset() override { return 3; }
};

// A client like the ASIO session: at every completed capture buffer it
// starts the next and delivers the next output half.
class BenchClient final : public IClientStreamOwner {
 public:
  BenchClient(AudioStreamManager& manager, const StreamConfiguration& config) : manager_(manager) {
    for (auto& half : output_) half.assign(kOutputs, std::vector<LONG>(kPeriod, 0x01000000));
    for (auto& half : capture_) half.assign(kInputs, std::vector<LONG>(kPeriod));
    stream_ = manager.CreateBufferedStream(this);
    stream_->Configure(config, kPeriod, 4, 0, 0);
    Pointers(0);
    stream_->SetOutputHalf(out_[0]);
    stream_->ReadCapture(in_[0], 0);
    manager.SetStreamRunState(stream_, true);
  }
  ~BenchClient() { manager_.DestroyBufferedStream(stream_); }
  void OnPeriod(AudioStream*) override {
    half_ ^= 1;
    Pointers(half_);
    stream_->ReadCapture(in_[half_], 0);
    stream_->ClearOutputHalf();
    stream_->SetOutputHalf(out_[half_]);
  }
  void OnFormatChanged(AudioStream*, ULONG) override {}
  void OnStatus(AudioStream*, ULONG) override {}

 private:
  void Pointers(int half) {
    for (ULONG c = 0; c < kOutputs; ++c) out_[half][c] = output_[half][c].data();
    for (ULONG c = 0; c < kInputs; ++c) in_[half][c] = capture_[half][c].data();
  }
  AudioStreamManager& manager_;
  ClientAudioStream* stream_ = nullptr;
  std::vector<std::vector<LONG>> output_[2];
  std::vector<std::vector<LONG>> capture_[2];
  const void* out_[2][kOutputs] = {};
  void* in_[2][kInputs] = {};
  int half_ = 0;
};

void BM_RouterPeriod(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool fullMatrix = state.range(1) != 0;
  WinKernel::UseVirtualTime(10LL * 24 * 3600 * Clock::kSecond);
  WinKernel::ResetMachine();
  {
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    BenchEngine engine;
    AudioStreamRouter router(&engine);
    router.Configure(config);
    router.SetStartDelay(0);
    if (fullMatrix) {
      const ULONG columns = router.Matrix().Columns();
      std::vector<LONG64> gains(columns, RoutingMatrix::kUnityGain / 2);
      for (ULONG row = 0; row < kOutputs; ++row) router.SetRoutingGains(row, gains.data(), 0, columns);
    }
    AudioStreamManager manager(&router);
    std::vector<std::unique_ptr<BenchClient>> streams;
    for (int i = 0; i < clients; ++i) streams.push_back(std::make_unique<BenchClient>(manager, config));

    std::vector<LONG> input(45 * kInputs, 0x00100000);
    ULONG n = 0;
    const auto allocatedBefore = WinKernel::PoolAllocationCounts();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto _ : state) {
      const ULONG frames = (n++ % 10 == 0) ? 45 : 44;
      const void* buffers[ChannelRingBuffer::kMaxSlots] = {input.data()};
      benchmark::DoNotOptimize(router.ProcessPeriod(buffers, frames, 0, frames, 3 * 46));
    }
    KeLowerIrql(old);
    double allocated = 0;
    for (const auto& [tag, count] : WinKernel::PoolAllocationCounts()) {
      const auto before = allocatedBefore.find(tag);
      allocated += static_cast<double>(count - (before != allocatedBefore.end() ? before->second : 0));
    }
    const double seconds = static_cast<double>(state.iterations()) * 1e-3;
    state.counters["pool_allocs_per_s"] = seconds > 0 ? allocated / seconds : 0;
    streams.clear();
  }
  WinKernel::CheckTeardown();
  state.counters["share_of_1ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}
BENCHMARK(BM_RouterPeriod)
    ->ArgNames({"clients", "full_matrix"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1});

}  // namespace

BENCHMARK_MAIN();
