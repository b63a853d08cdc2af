// The ASIO session's hot path, with the driver loaded into the simulated
// machine and the virtual Tessaro on its bus.
//
// BM_KernelWorkPerHalfSwitch (virtual time, nothing else running): what the
// kernel does per half of a 256-frame session with 6 inputs and 4 outputs:
// one period of captured input copied into the host's half by the stream,
// the session's switch (output hand-over, next capture half, the event set),
// and the host's HALF_DONE. Reports ns per switch and pool allocations per
// switch (goal: 0 once running).
//
// BM_HalfDoneThroughRequestPath (virtual time): the host's HALF_DONE as the
// ASIO driver sends it, from a simulated user process through
// DeviceIoControl, the I/O manager and kernel streaming to the session, on a
// running 256-frame session; the machine runs between requests, untimed.
// Reports ns per request (the mean, and median_ns) and, per half switch once
// warm, heap allocations, pool blocks and IRPs taken from the heap (goal: 0
// each).
//
// BM_TransferToHalfEventRealTime (real time, one minute): a host thread
// waiting on the half events of a running session; each wake-up is timed
// from the completion of the USB IN transfer that ended the half (the last
// capture packet the device model delivered before it). Median and 99.9th
// percentile in microseconds (goal: p99.9 < 100 us on an idle machine), with
// the machine's load average beside them. A wake-up later than one packet
// (1 ms) after its transfer would be timed from the next transfer: the
// figures hold below a millisecond. "late_halves" counts halves the host
// missed, "ramp_errors" the gaps, breaks and samples off the looped ramp
// (goal 0 for both).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "AsioSession.h"
#include "AsioTestClient.h"
#include "Clock.h"
#include "Driver.h"
#include "IoManager.h"
#include "KsAdapter.h"
#include "KsGuids.h"
#include "Pool.h"
#include "SynchApi.h"
#include "UsbHostController.h"
#include "TimedTessaro.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"
#include "CountingNew.h"

namespace {
}  // namespace

namespace {

using Steady = std::chrono::steady_clock;

// The driver loaded and the controller started, on virtual or real time.
class Machine {
 public:
  explicit Machine(bool realTime) : realTime_(realTime) {
    if (realTime) {
      WinKernel::UseRealTime(2);
    } else {
      WinKernel::UseVirtualTime(0);
    }
    WinKernel::ResetMachine();
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE,
                         const_cast<PWSTR>(kDriverSettingsPath));
    tessaro.device.SetAudioLoopback(true);
    bus_ = std::make_unique<UsbHostController>();
    port_ = bus_->Attach(&tessaro, VirtualTessaro::PortOptions(tessaro.device));
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = WinKernel::LoadDriver(&DriverEntry, u"Tessaro", &status);
    if (driver_ == nullptr || !NT_SUCCESS(WinKernel::AddDevice(driver_, port_->Pdo()))) return;
    WinKernel::SendPnp(port_->Pdo(), IRP_MN_START_DEVICE);
    WinKernel::RunPending();
    Wait(20);
    PDEVICE_OBJECT fdo = port_->Pdo()->AttachedDevice;
    adapter = fdo != nullptr ? KsAdapter::FromDevice(KsGetDeviceForDeviceObject(fdo)) : nullptr;
    process = WinKernel::CreateUserProcess(64, "benchmark host");
    for (const std::u16string& path : WinKernel::DeviceInterfacePaths(&KSCATEGORY_TOPOLOGY)) controlPath = path;
  }
  ~Machine() {
    if (process != nullptr) WinKernel::TerminateUserProcess(process);
    if (port_ != nullptr && port_->Pdo()->AttachedDevice != nullptr) WinKernel::SendPnp(port_->Pdo(), IRP_MN_REMOVE_DEVICE);
    WinKernel::RunPending();
    if (driver_ != nullptr) WinKernel::UnloadDriver(driver_);
    if (port_ != nullptr) bus_->Detach(port_);
    bus_.reset();
    if (realTime_) WinKernel::UseVirtualTime(0);
  }
  bool Ready() const { return adapter != nullptr && adapter->IsDeviceStarted() && !controlPath.empty(); }
  void Wait(int milliseconds) const {
    if (realTime_) {
      Clock::SleepUntil(Clock::Now() + milliseconds * Clock::kMillisecond);
    } else {
      Clock::AdvanceBy(milliseconds * Clock::kMillisecond);
    }
  }

  TimedTessaro tessaro;
  KsAdapter* adapter = nullptr;
  PEPROCESS process = nullptr;
  std::u16string controlPath;

 private:
  bool realTime_;
  std::unique_ptr<UsbHostController> bus_;
  UsbDevicePort* port_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
};

ULONGLONG PoolAllocations() {
  ULONGLONG total = 0;
  for (const auto& [tag, count] : WinKernel::PoolAllocationCounts()) total += count;
  return total;
}

void BM_KernelWorkPerHalfSwitch(benchmark::State& state) {
  constexpr ULONG kFrames = 256;
  Machine machine(false);
  if (!machine.Ready()) {
    state.SkipWithError("the driver did not start");
    return;
  }
  {
    // A session of this handle's kind, driven by hand: its stream takes one
    // period of input at a time, as the engine's period gives it.
    AsioClientSession session(machine.adapter);
    session.SetOwner(reinterpret_cast<PFILE_OBJECT>(&session));
    AsioBufferRequest table{};
    for (ULONG c = 0; c < 6; ++c) {
      for (ULONG h = 0; h < 2; ++h) {
        table.halves[c][h] = reinterpret_cast<ULONG_PTR>(WinKernel::AllocateUserMemory(machine.process, kFrames * 4));
      }
    }
    table.halfBytes = kFrames * 4;
    bool started = false;
    {
      WinKernel::CurrentProcessScope scope(machine.process);
      started = NT_SUCCESS(session.SetBufferSize(kFrames)) && NT_SUCCESS(session.MapInputBuffers(table)) &&
                NT_SUCCESS(session.MapOutputBuffers(table)) && NT_SUCCESS(session.Start());
    }
    ClientAudioStream* stream = session.Stream();
    if (!started || stream == nullptr) {
      state.SkipWithError("the session did not start");
    } else {
      const StreamConfiguration config = machine.adapter->Device()->GetStreamConfiguration();
      std::vector<LONG> captured(size_t{kFrames} * 16);
      std::vector<const void*> inputs(std::max<ULONG>(config.inputFormatCount, 1), captured.data());
      ULONG half = 0;
      auto halfSwitch = [&] {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        stream->WriteCapture(kFrames, inputs.data(), config.key);
        KeLowerIrql(irql);
        // The host hands back the half it was given.
        session.HalfDone(half);
        half ^= 1;
      };
      for (int i = 0; i < 8; ++i) halfSwitch();  // running
      const ULONGLONG before = PoolAllocations();
      for (auto _ : state) halfSwitch();
      state.counters["pool_allocations_per_switch"] =
          static_cast<double>(PoolAllocations() - before) / static_cast<double>(state.iterations());
    }
    WinKernel::CurrentProcessScope scope(machine.process);
    session.Stop();
    session.UnmapInputBuffers();
    session.UnmapOutputBuffers();
  }
}
BENCHMARK(BM_KernelWorkPerHalfSwitch);

void BM_HalfDoneThroughRequestPath(benchmark::State& state) {
  Machine machine(false);
  if (!machine.Ready()) {
    state.SkipWithError("the driver did not start");
    return;
  }
  AsioTestClient client(machine.process, machine.controlPath);
  if (client.Prepare(256, AsioTestClient::Signal::Ramp) != ERROR_SUCCESS || client.Start() != ERROR_SUCCESS) {
    state.SkipWithError("the session did not start");
    return;
  }
  int half = 1;  // the event the host waits for next; it then reports the other half
  // Runs the machine until the engine sets the next half's event (untimed).
  auto awaitHalf = [&] {
    for (int ms = 0; ms < 100; ++ms) {
      {
        WinKernel::CurrentProcessScope scope(machine.process);
        if (WaitForSingleObject(client.Event(half), 0) == WAIT_OBJECT_0) {
          ResetEvent(client.Event(half));
          return true;
        }
      }
      machine.Wait(1);
    }
    return false;
  };
  ULONGLONG refused = 0;
  auto halfDone = [&] {
    const bool ok = client.SetAsioU32(KSPROPERTY_DRIVERASIO_HALF_DONE, static_cast<ULONG>(1 - half)) == ERROR_SUCCESS;
    if (!ok) {
      ++refused;
      client.ReadStatus();  // lets the next one through
    }
    half ^= 1;
  };
  for (int i = 0; i < 16; ++i) {  // warm
    if (!awaitHalf()) break;
    halfDone();
  }
  refused = 0;
  unsigned long long heap = 0;
  ULONGLONG pool = 0;
  ULONGLONG irps = 0;
  std::vector<double> times;  // ns per request, for the median (a busy machine's preemptions skew the mean)
  times.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    if (!awaitHalf()) {
      state.SkipWithError("the engine set no half event");
      break;
    }
    // The pool's counts are read outside the heap's window: the copy of
    // them allocates.
    const ULONGLONG poolBefore = PoolAllocations();
    const ULONGLONG irpsBefore = WinKernel::IrpBlocksTaken();
    const unsigned long long heapBefore = BenchSupport::HeapAllocations();
    const Steady::time_point start = Steady::now();
    halfDone();
    const Steady::time_point end = Steady::now();
    heap += BenchSupport::HeapAllocations() - heapBefore;
    pool += PoolAllocations() - poolBefore;
    irps += WinKernel::IrpBlocksTaken() - irpsBefore;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (times.size() < times.capacity()) times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  if (!times.empty()) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    state.counters["median_ns"] = times[times.size() / 2];
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["heap_allocations_per_switch"] = static_cast<double>(heap) / n;
  state.counters["pool_allocations_per_switch"] = static_cast<double>(pool) / n;
  state.counters["irps_from_heap_per_switch"] = static_cast<double>(irps) / n;
  state.counters["refused"] = static_cast<double>(refused);
  client.Stop();
  client.Release();
}
BENCHMARK(BM_HalfDoneThroughRequestPath)->UseManualTime()->Iterations(4000);

void BM_TransferToHalfEventRealTime(benchmark::State& state) {
  const int seconds = std::getenv("ASIO_BENCH_SECONDS") != nullptr ? std::atoi(std::getenv("ASIO_BENCH_SECONDS")) : 60;
  Machine machine(true);
  if (!machine.Ready()) {
    state.SkipWithError("the driver did not start");
    return;
  }
  std::vector<double> latencies;
  latencies.reserve(size_t(seconds) * 200);
  for (auto _ : state) {
    AsioTestClient client(machine.process, machine.controlPath);
    if (client.Prepare(256, AsioTestClient::Signal::Ramp) != ERROR_SUCCESS || client.Start() != ERROR_SUCCESS) {
      state.SkipWithError("the session did not start");
      return;
    }
    client.SetWakeObserver([&] {
      const Steady::rep now = Steady::now().time_since_epoch().count();
      const Steady::rep completed = machine.tessaro.lastCapture.load();
      latencies.push_back(std::chrono::duration<double, std::micro>(Steady::duration(now - completed)).count());
    });
    client.StartHostThread();
    machine.Wait(seconds * 1000);
    client.StopHostThread();
    client.Stop();
    client.Release();
    state.counters["late_halves"] = static_cast<double>(client.GetReport().lateHalves);
    state.counters["halves"] = static_cast<double>(client.GetReport().halves);
    state.counters["ramp_errors"] = static_cast<double>(client.GetReport().rampErrors);  // goal 0
  }
  if (latencies.size() > 2) latencies.erase(latencies.begin(), latencies.begin() + 2);  // the start's
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
  };
  state.counters["median_us"] = percentile(0.5);
  state.counters["p99_9_us"] = percentile(0.999);
  state.counters["max_us"] = latencies.empty() ? 0.0 : latencies.back();
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load_average"] = load[0];
}
BENCHMARK(BM_TransferToHalfEventRealTime)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
