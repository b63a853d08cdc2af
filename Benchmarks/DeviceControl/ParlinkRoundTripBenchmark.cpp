// A parameter set from a client of the device service and its change notice
// back to that client, as a control panel control that follows the device
// sees it:
//
//   SocketSetToNotice   the client (libParlink.so, bound like the panel binds
//                       it) sets the buffer size; the time runs until its
//                       callback has the change notice. Over the Unix-domain
//                       socket, through the service and the in-memory device.
//   SocketGetValue      a synchronous read of one value over the socket.
//   ServiceSetToNotice  the peer: the service handles the same set message
//                       in this thread, without the socket and the
//                       library's threads.
//   DriverSetToNotice   the same set as SocketSetToNotice, with the service's
//                       device on the kernel driver (loaded into the
//                       simulated machine with the virtual Tessaro plugged
//                       in): the service sets the size through the control
//                       filter and reads back what the set changed before it
//                       reports; requests_per_set counts the property
//                       requests on the filter per set (goal: at most 3).
//   DriverGetValue      SocketGetValue with the value read from the driver.
//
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
#include "MemoryDevice.h"
#include "Parlink.h"
#include "ParlinkInterface.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"
#include "PluggedTessaro.h"
#include "ProductRegistry.h"
#include "WinKernel.h"

namespace {

using Clock = std::chrono::steady_clock;

// The service with one device, its socket, and a client bound to it.
struct Machine {
  Parlink::ParlinkService service;
  Parlink::ParlinkSocketServer server{service};
  std::unique_ptr<PX::ParlinkInterface> parlink;
  PX::Variant device;

  std::mutex lock;
  std::condition_variable heard;
  int notices = 0;

  explicit Machine(std::shared_ptr<Parlink::ParlinkDevice> served) {
    device.SetString(service.AddDevice(std::move(served)).c_str());
    server.Start("@tessaro-parlink-bench-" + std::to_string(getpid()));
    parlink = std::make_unique<PX::ParlinkInterface>(PARLINK_LIBRARY);
  }
  ~Machine() {
    parlink.reset();
    server.Stop();
    service.RemoveDevice(device.GetString());
  }

  static void OnValues(void* context, const PX::Variant*, const PX::Variant*) {
    auto* self = static_cast<Machine*>(context);
    std::lock_guard hold(self->lock);
    ++self->notices;
    self->heard.notify_all();
  }
};

std::shared_ptr<Parlink::ParlinkDevice> NewMemoryDevice() {
  return std::make_shared<Parlink::MemoryDevice>(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
                                                 GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}});
}

// The machine's kernel with the driver started on the virtual Tessaro; it
// outlives the service's device on the driver's control filter.
struct LoadedDriver {
  std::unique_ptr<PluggedTessaro> plugged;
  PDRIVER_OBJECT driver = nullptr;

  LoadedDriver() {
    WinKernel::UseVirtualTime(0);
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kDriverSettingsPath));
    plugged = std::make_unique<PluggedTessaro>(u"\\Driver\\TessaroBench");
    NTSTATUS status = STATUS_SUCCESS;
    driver = WinKernel::LoadDriver(&DriverEntry, u"Tessaro", &status);
    WinKernel::AddDevice(driver, plugged->port->Pdo());
    WinKernel::SendPnp(plugged->port->Pdo(), IRP_MN_START_DEVICE);
    WinKernel::RunPending();
    ::Clock::AdvanceBy(20 * ::Clock::kMillisecond);  // the engine's deferred start
  }
  ~LoadedDriver() {
    WinKernel::SendPnp(plugged->port->Pdo(), IRP_MN_REMOVE_DEVICE);
    WinKernel::RunPending();
    WinKernel::UnloadDriver(driver);
  }

  std::shared_ptr<Parlink::ParlinkDevice> NewDevice() {
    return std::make_shared<Parlink::ControlFilterDevice>(GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}});
  }
};

void Report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

PX::Variant Frames(int i) {
  PX::Variant v;
  v.SetInt32(i % 2 == 0 ? 256 : 512);
  return v;
}

void SetToNotice(benchmark::State& state, Machine& machine) {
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
    const PX::Variant frames = Frames(i++);
    const auto start = Clock::now();
    int expected = 0;
    {
      std::lock_guard hold(machine.lock);
      expected = machine.notices + 1;
    }
    if (machine.parlink->SetParamValue(&machine.device, &buffer, &frames) != 0) {
      state.SkipWithError("the device refused the size");
      break;
    }
    std::unique_lock hold(machine.lock);
    machine.heard.wait(hold, [&] { return machine.notices >= expected; });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  machine.parlink->DisconnectDevice(&machine.device);
  Report(state, micros);
}

void GetValue(benchmark::State& state, Machine& machine, std::int32_t id) {
  const PX::ParamDescriptor descriptor(id);
  std::vector<double> micros;
  for (auto _ : state) {
    PX::Variant value;
    const auto start = Clock::now();
    machine.parlink->GetParamValue(&machine.device, &descriptor, &value);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, micros);
}

void SocketSetToNotice(benchmark::State& state) {
  Machine machine(NewMemoryDevice());
  SetToNotice(state, machine);
}
BENCHMARK(SocketSetToNotice)->UseRealTime()->Iterations(20000);

void SocketGetValue(benchmark::State& state) {
  Machine machine(NewMemoryDevice());
  GetValue(state, machine, 4);
}
BENCHMARK(SocketGetValue)->UseRealTime()->Iterations(20000);

void DriverSetToNotice(benchmark::State& state) {
  LoadedDriver driver;
  const auto device = std::static_pointer_cast<Parlink::ControlFilterDevice>(driver.NewDevice());
  Machine machine(device);
  const std::uint64_t before = device->PropertyRequests();
  SetToNotice(state, machine);
  // The filter's requests per set, the device's own re-reads included (goal: 3).
  state.counters["requests_per_set"] =
      static_cast<double>(device->PropertyRequests() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(DriverSetToNotice)->UseRealTime()->Iterations(5000);

void DriverGetValue(benchmark::State& state) {
  LoadedDriver driver;
  Machine machine(driver.NewDevice());
  GetValue(state, machine, 2);
}
BENCHMARK(DriverGetValue)->UseRealTime()->Iterations(5000);

// The service's own work for the same set, with a sender that only counts.
void ServiceSetToNotice(benchmark::State& state) {
  struct Counter : Parlink::ParlinkSender {
    int sent = 0;
    void Send(Parlink::ClientId, std::vector<std::uint8_t>) override { ++sent; }
  } counter;
  Parlink::ParlinkService service;
  PX::Variant device;
  device.SetString(service.AddDevice(NewMemoryDevice()).c_str());
  service.SetSender(&counter);
  const Parlink::ClientId client = service.AddClient();
  const auto connect = Parlink::EncodeMessage(Parlink::MessageKind::Connect, 1, {&device});
  service.Receive(client, connect.data(), connect.size());
  std::vector<std::vector<std::uint8_t>> sets;
  for (int i = 0; i < 2; ++i) {
    PX::ParamValues values;
    values.SetSingle(PX::ParamDescriptor(2), Frames(i));
    sets.push_back(Parlink::EncodeMessage(Parlink::MessageKind::SetValues, 2, {&device, &values}));
  }
  std::vector<double> micros;
  int i = 0;
  for (auto _ : state) {
    const auto& message = sets[static_cast<std::size_t>(i++ % 2)];
    const auto start = Clock::now();
    service.Receive(client, message.data(), message.size());
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, micros);
}
BENCHMARK(ServiceSetToNotice)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
