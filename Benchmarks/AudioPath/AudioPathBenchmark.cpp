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
// The tail that a mean hides: "p99_us", "p99.9_us" and "max_us", in
// microseconds, from each period timed on its own (BM_RouterPeriodTail, see
// MeasureTail), with the mean of the same periods ("mean_us"). The goals:
// with four clients and the full matrix, at most 10 us at the 99.9th
// percentile; with one client, at most 0.8 us on average. The labels print
// the goals beside the figures: in BM_RouterPeriodTail from the periods'
// shortest times, in BM_RouterPeriod from the thread's CPU time a period
// ("mean_cpu_us"), which a loaded machine still inflates.
//
// No pool allocation happens in a period: the streams' rings, the router's
// rings, matrix and meters are all allocated when they are configured.
// "pool_allocs_per_s" counts the pool blocks allocated while the periods
// ran, per second of streaming (one period per millisecond); the machine's
// balance is checked after each run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <time.h>
#include <vector>

#include "AudioStreamManager.h"
#include "StubRouterEngine.h"
#include "UsbTransport.h"
#include "WinKernel.h"

namespace {

constexpr ULONG kInputs = 6;
constexpr ULONG kOutputs = 4;
constexpr ULONG kPeriod = 512;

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

// The router, the stream manager and `clients` client streams, configured
// as the product configures them; the routing matrix at the identity or full.
class AudioPath {
 public:
  AudioPath(int clients, bool fullMatrix) : router_(&engine_) {
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    router_.Configure(config);
    router_.SetStartDelay(0);
    if (fullMatrix) {
      const ULONG columns = router_.Matrix().Columns();
      std::vector<LONG64> gains(columns, RoutingMatrix::kUnityGain / 2);
      for (ULONG row = 0; row < kOutputs; ++row) router_.SetRoutingGains(row, gains.data(), 0, columns);
    }
    manager_ = std::make_unique<AudioStreamManager>(&router_);
    for (int i = 0; i < clients; ++i) streams_.push_back(std::make_unique<BenchClient>(*manager_, config));
  }
  ~AudioPath() {
    streams_.clear();
    manager_.reset();
  }

  // The next period: 44 frames, every tenth 45, as a full-speed device at
  // 44100 Hz delivers them. Call at DISPATCH_LEVEL.
  LONG Period() {
    const ULONG frames = (n_++ % 10 == 0) ? 45 : 44;
    const void* buffers[ChannelRingBuffer::kMaxSlots] = {input_.data()};
    return router_.ProcessPeriod(buffers, frames, 0, frames, 3 * 46);
  }

 private:
  // Rings sized as the device's engine sizes them.
  StubRouterEngine engine_{static_cast<ULONG>(kMaxSafetyOffsetMs)};
  AudioStreamRouter router_;
  std::unique_ptr<AudioStreamManager> manager_;
  std::vector<std::unique_ptr<BenchClient>> streams_;
  std::vector<LONG> input_ = std::vector<LONG>(45 * kInputs, 0x00100000);
  ULONG n_ = 0;
};

// The tail of the period's cost: the same sequence of periods is run from a
// fresh path several times, each period timed on its own. Two views:
//   best of runs  each period keeps its shortest time over the runs, so a
//                 period that an interrupt or another process cut into in one
//                 run is measured by the others: what the path itself costs;
//   single runs   the percentiles of each run on its own, as a stream meets
//                 them: the median run's and the worst run's p99.9. The goal
//                 is held against the median run.
struct Tail {
  double mean = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
  double runP999 = 0;       // median over the runs of each run's own p99.9
  double worstRunP999 = 0;  // the largest of them
};

Tail MeasureTail(int clients, bool fullMatrix) {
  constexpr int kRuns = 5;
  constexpr size_t kPeriods = 20000;
  std::vector<double> shortest(kPeriods, 1e300);
  std::vector<double> times(kPeriods);
  std::vector<double> runP999;
  const auto at = [](const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
  };
  for (int run = 0; run < kRuns; ++run) {
    AudioPath path(clients, fullMatrix);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (size_t i = 0; i < kPeriods; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(path.Period());
      const auto took = std::chrono::steady_clock::now() - start;
      times[i] = std::chrono::duration<double, std::micro>(took).count();
      shortest[i] = std::min(shortest[i], times[i]);
    }
    KeLowerIrql(old);
    std::sort(times.begin(), times.end());
    runP999.push_back(at(times, 0.999));
  }
  std::sort(shortest.begin(), shortest.end());
  std::sort(runP999.begin(), runP999.end());
  double sum = 0;
  for (double t : shortest) sum += t;
  return {sum / kPeriods,          at(shortest, 0.99),        at(shortest, 0.999), shortest.back(),
          runP999[runP999.size() / 2], runP999.back()};
}

std::string Goal(const char* what, double figure, double goal) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %.2f us, goal <= %.1f us: %s", what, figure, goal,
                figure <= goal ? "met" : "MISSED");
  return text;
}

// CPU time of this thread, in microseconds.
double ThreadCpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

void BM_RouterPeriod(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool fullMatrix = state.range(1) != 0;
  WinKernel::UseVirtualTime(10LL * 24 * 3600 * Clock::kSecond);
  WinKernel::ResetMachine();
  double cpu = 0;
  {
    AudioPath path(clients, fullMatrix);
    const auto allocatedBefore = WinKernel::PoolAllocationCounts();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const double cpuBefore = ThreadCpuMicroseconds();
    for (auto _ : state) {
      benchmark::DoNotOptimize(path.Period());
    }
    cpu = ThreadCpuMicroseconds() - cpuBefore;
    KeLowerIrql(old);
    double allocated = 0;
    for (const auto& [tag, count] : WinKernel::PoolAllocationCounts()) {
      const auto before = allocatedBefore.find(tag);
      allocated += static_cast<double>(count - (before != allocatedBefore.end() ? before->second : 0));
    }
    const double seconds = static_cast<double>(state.iterations()) * 1e-3;
    state.counters["pool_allocs_per_s"] = seconds > 0 ? allocated / seconds : 0;
  }
  WinKernel::CheckTeardown();
  state.counters["share_of_1ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 1e-3, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
  // The mean in CPU time of the thread: what the periods cost, without the
  // time that other processes took from it.
  const double mean = cpu / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["mean_cpu_us"] = mean;
  if (clients == 1) state.SetLabel(Goal("mean", mean, 0.8));
}
BENCHMARK(BM_RouterPeriod)
    ->ArgNames({"clients", "full_matrix"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1});

// The tail, once per shape (see MeasureTail); its time is that of the whole
// measurement, the figures are the counters.
void BM_RouterPeriodTail(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const bool fullMatrix = state.range(1) != 0;
  WinKernel::UseVirtualTime(10LL * 24 * 3600 * Clock::kSecond);
  WinKernel::ResetMachine();
  Tail tail;
  for (auto _ : state) {
    tail = MeasureTail(clients, fullMatrix);
  }
  WinKernel::CheckTeardown();
  state.counters["mean_us"] = tail.mean;
  state.counters["p99_us"] = tail.p99;
  state.counters["p99.9_us"] = tail.p999;
  state.counters["max_us"] = tail.max;
  state.counters["run_p99.9_us"] = tail.runP999;
  state.counters["worst_run_p99.9_us"] = tail.worstRunP999;
  if (clients == 4 && fullMatrix) state.SetLabel(Goal("single-run p99.9", tail.runP999, 10.0));
  if (clients == 1) state.SetLabel(Goal("mean", tail.mean, 0.8));
}
BENCHMARK(BM_RouterPeriodTail)
    ->ArgNames({"clients", "full_matrix"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
