// A parameter set from a client of the device service to the kernel driver
// and its change notice back, as a control panel control that follows the
// device sees it, on the simulated machine with the driver loaded and the
// virtual Tessaro plugged in:
//
//   DriverSetToNotice   the client (libParlink.so) sets the buffer size; the
//                       service sets it through the control filter, reads
//                       the driver again and sends what changed; the time
//                       runs until the client's callback has the notice.
//   DriverGetValue      a synchronous read of the buffer size over the
//                       socket, which the service reads from the driver.
//
// The in-memory device's round trip (ParlinkRoundTripBenchmark) is the peer.
// Each round trip is timed on its own; the counters give the median and the
// 99th percentile in microseconds (goal for the set and its notice: under
// 1 ms, so that a panel control follows the device at once).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlFilterDevice.h"
#include "Driver.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"
#include "PluggedTessaro.h"
#include "WinKernel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr WCHAR kDriversKey[] = u"\\Registry\\Machine\\Software\\Wow6432Node\\Halvex\\Audio\\Drivers";

// The machine with the driver started on the virtual Tessaro, the service on
// its control filter, and a client bound to the service.
struct Machine {
  std::unique_ptr<PluggedTessaro> plugged;
  PDRIVER_OBJECT driver = nullptr;
  Parlink::ParlinkService service;
  std::shared_ptr<Parlink::ControlFilterDevice> filter;
  Parlink::ParlinkSocketServer server{service};
  std::unique_ptr<PX::ParlinkInterface> parlink;
  PX::Variant device;

  std::mutex lock;
  std::condition_variable heard;
  int notices = 0;

  Machine() {
    WinKernel::UseVirtualTime(0);
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kDriversKey));
    plugged = std::make_unique<PluggedTessaro>(u"\\Driver\\TessaroBench");
    NTSTATUS status = STATUS_SUCCESS;
    driver = WinKernel::LoadDriver(&DriverEntry, u"Tessaro", &status);
    WinKernel::AddDevice(driver, plugged->port->Pdo());
    WinKernel::SendPnp(plugged->port->Pdo(), IRP_MN_START_DEVICE);
    WinKernel::RunPending();
    ::Clock::AdvanceBy(20 * ::Clock::kMillisecond);  // the engine's deferred start
    filter = std::make_shared<Parlink::ControlFilterDevice>(GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}});
    device.SetString(service.AddDevice(filter).c_str());
    server.Start("@tessaro-parlink-driver-bench-" + std::to_string(getpid()));
    parlink = std::make_unique<PX::ParlinkInterface>(PARLINK_LIBRARY);
  }
  ~Machine() {
    parlink.reset();
    server.Stop();
    service.RemoveDevice(device.GetString());
    filter.reset();
    WinKernel::SendPnp(plugged->port->Pdo(), IRP_MN_REMOVE_DEVICE);
    WinKernel::RunPending();
    WinKernel::UnloadDriver(driver);
    plugged.reset();
  }

  static void OnValues(void* context, const PX::Variant*, const PX::Variant*) {
    auto* self = static_cast<Machine*>(context);
    std::lock_guard hold(self->lock);
    ++self->notices;
    self->heard.notify_all();
  }
};

void Report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void DriverSetToNotice(benchmark::State& state) {
  Machine machine;
  if (machine.parlink->ConnectDevice(&machine.device, &Machine::OnValues, &machine) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  {
    std::unique_lock hold(machine.lock);
    machine.heard.wait(hold, [&] { return machine.notices == 1; });  // the presence notice
  }
  const PX::ParamDescriptor buffer(2);
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    PX::Variant frames;
    frames.SetInt32(i++ % 2 == 0 ? 256 : 512);
    const auto start = Clock::now();
    int expected = 0;
    {
      std::lock_guard hold(machine.lock);
      expected = machine.notices + 1;
    }
    if (machine.parlink->SetParamValue(&machine.device, &buffer, &frames) != 0) {
      state.SkipWithError("the driver refused the size");
      break;
    }
    std::unique_lock hold(machine.lock);
    machine.heard.wait(hold, [&] { return machine.notices >= expected; });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  machine.parlink->DisconnectDevice(&machine.device);
  Report(state, micros);
}
BENCHMARK(DriverSetToNotice)->UseRealTime()->Iterations(5000);

void DriverGetValue(benchmark::State& state) {
  Machine machine;
  const PX::ParamDescriptor buffer(2);
  std::vector<double> micros;
  for (auto _ : state) {
    PX::Variant value;
    const auto start = Clock::now();
    machine.parlink->GetParamValue(&machine.device, &buffer, &value);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, micros);
}
BENCHMARK(DriverGetValue)->UseRealTime()->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
