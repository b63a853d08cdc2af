// Virtual seconds of streaming per wall-clock second for the whole pipeline:
// the streaming engine and the USB transport on the kernel stand-in, the host
// controller and the virtual Tessaro (6 in, 4 out, 44100 Hz, high speed,
// explicit feedback), with a router that fills each OUT packet and reads each
// captured period. The peer is real time: "virtual_per_wall" is the factor by
// which the simulation outruns it.
//
// The completion routines' own cost is measured with callgrind over a fixed
// run of ten virtual seconds (BM_TenVirtualSecondsForCallgrind):
//
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect='UsbTransport::OnIsoTransferComplete(*'
//     --toggle-collect='UsbTransport::OnIsoTransferCompleteChained(*'
//     --toggle-collect='UsbTransport::OnFeedbackTransferComplete(*'
//     StreamingBenchmark --benchmark_filter=Callgrind
//
// and the total Ir divided by the milliseconds streamed while collecting:
// the completions of the set-up's second count too, so about 11000 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "PluggedTessaro.h"
#include "StreamingEngine.h"
#include "WinKernel.h"

namespace {

// Fills every OUT packet with a running counter and sums the first captured
// sample of each period: the least a router does with the data.
class TouchingRouter final : public IStreamRouter {
 public:
  PUCHAR FillOutputPacket(ULONG, ULONG frames, ULONG, PUCHAR buffer, ULONG, ULONG, ULONG) override {
    for (ULONG i = 0; i < frames * 4; ++i) {
      const LONG v = counter_++;
      std::memcpy(buffer + i * 4, &v, 4);
    }
    return buffer;
  }
  void RemovePendingOutput(ULONG, ULONG, ULONG, PUCHAR) override {}
  LONG ProcessPeriod(const UCHAR* const* inputs, ULONG frames, ULONG, ULONG, ULONG) override {
    if (inputs[0] != nullptr && frames > 0) {
      LONG v;
      std::memcpy(&v, inputs[0], 4);
      sum_ += v;
    }
    ++periods;
    return 0;
  }
  void Reset(bool) override {}
  void ResetPositions(bool) override {}
  void NotifyStreamingStarts() override {}
  ULONG CurrentRate() const override { return 44100; }
  ULONG CurrentRateIndex() const override { return 0; }
  ULONG CurrentKey() const override { return 0; }

  ULONGLONG periods = 0;

 private:
  LONG counter_ = 0;
  LONGLONG sum_ = 0;
};

// The machine, streaming.
class Pipeline {
 public:
  Pipeline() {
    WinKernel::UseVirtualTime(10LL * 24 * 3600 * Clock::kSecond);
    WinKernel::ResetMachine();
    machine_ = std::make_unique<PluggedTessaro>(u"\\Driver\\StreamingBenchmark");
    engine_ = std::make_unique<StreamingEngine>();
    engine_->SetAdapterLink(&machine_->link);
    engine_->SetRouter(&router_);
    StreamConfiguration config;
    BuildStreamConfiguration(0, &config);
    engine_->OnConfigurationChanged(config);
    engine_->Start();
    engine_->RequestStreamState(kStreamStart, false);
    Clock::AdvanceBy(Clock::kSecond);  // past the deferred start and the first pass
  }
  ~Pipeline() {
    engine_->Stop();
    WinKernel::RunPending();
    engine_.reset();
    machine_.reset();
    WinKernel::CheckTeardown();
  }
  bool Streaming() const { return engine_->IsStreaming(); }
  ULONGLONG Periods() const { return router_.periods; }

 private:
  std::unique_ptr<PluggedTessaro> machine_;
  TouchingRouter router_;
  std::unique_ptr<StreamingEngine> engine_;
};

void BM_VirtualSecondsOfStreaming(benchmark::State& state) {
  Pipeline pipeline;
  if (!pipeline.Streaming()) {
    state.SkipWithError("the pipeline does not stream");
    return;
  }
  const ULONGLONG before = pipeline.Periods();
  const auto allocatedBefore = WinKernel::PoolAllocationCounts();
  for (auto _ : state) Clock::AdvanceBy(Clock::kSecond);
  // One period a millisecond: every virtual second must have run whole.
  if (pipeline.Periods() - before != static_cast<ULONGLONG>(state.iterations()) * 1000) {
    state.SkipWithError("periods were lost");
  }
  // Pool blocks taken while streaming (the transport reuses its transfers:
  // 0 expected), per millisecond of virtual time, and the tags that took any.
  double allocated = 0;
  std::string tags;
  for (const auto& [tag, count] : WinKernel::PoolAllocationCounts()) {
    const auto was = allocatedBefore.find(tag);
    const ULONGLONG taken = count - (was != allocatedBefore.end() ? was->second : 0);
    if (taken == 0) continue;
    allocated += static_cast<double>(taken);
    if (!tags.empty()) tags += ' ';
    tags.append(WinKernel::PoolTagText(tag)).append(":").append(std::to_string(taken));
  }
  const double ms = static_cast<double>(state.iterations()) * 1000;
  state.counters["pool_allocs_per_ms"] = allocated / ms;
  state.SetLabel(tags.empty() ? "no pool block taken while streaming" : "pool blocks taken: " + tags);
  // A rate over wall time: the run is timed on the real clock (UseRealTime),
  // not on this thread's CPU time, which leaves out the time it waits.
  state.counters["virtual_per_wall"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VirtualSecondsOfStreaming)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_TenVirtualSecondsForCallgrind(benchmark::State& state) {
  Pipeline pipeline;
  for (auto _ : state) Clock::AdvanceBy(10 * Clock::kSecond);
}
BENCHMARK(BM_TenVirtualSecondsForCallgrind)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
