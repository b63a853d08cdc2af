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

#include "MemoryDevice.h"
#include "Parlink.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The service with one device, its socket, and a client bound to it.
struct Machine {
  Parlink::ParlinkService service;
  std::shared_ptr<Parlink::MemoryDevice> memory = std::make_shared<Parlink::MemoryDevice>(
      GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}});
  Parlink::ParlinkSocketServer server{service};
  std::unique_ptr<PX::ParlinkInterface> parlink;
  PX::Variant device;

  std::mutex lock;
  std::condition_variable heard;
  int notices = 0;

  Machine() {
    device.SetString(service.AddDevice(memory).c_str());
    server.Start("@tessaro-parlink-bench-" + std::to_string(getpid()));
    parlink = std::make_unique<PX::ParlinkInterface>(PARLINK_LIBRARY);
  }
  ~Machine() {
    parlink.reset();
    server.Stop();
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

PX::Variant Frames(int i) {
  PX::Variant v;
  v.SetInt32(i % 2 == 0 ? 256 : 512);
  return v;
}

void SocketSetToNotice(benchmark::State& state) {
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
    const PX::Variant frames = Frames(i++);
    const auto start = Clock::now();
    int expected = 0;
    {
      std::lock_guard hold(machine.lock);
      expected = machine.notices + 1;
    }
    machine.parlink->SetParamValue(&machine.device, &buffer, &frames);
    std::unique_lock hold(machine.lock);
    machine.heard.wait(hold, [&] { return machine.notices >= expected; });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  machine.parlink->DisconnectDevice(&machine.device);
  Report(state, micros);
}
BENCHMARK(SocketSetToNotice)->UseRealTime()->Iterations(20000);

void SocketGetValue(benchmark::State& state) {
  Machine machine;
  const PX::ParamDescriptor rate(4);
  std::vector<double> micros;
  for (auto _ : state) {
    PX::Variant value;
    const auto start = Clock::now();
    machine.parlink->GetParamValue(&machine.device, &rate, &value);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  Report(state, micros);
}
BENCHMARK(SocketGetValue)->UseRealTime()->Iterations(20000);

// The service's own work for the same set, with a sender that only counts.
void ServiceSetToNotice(benchmark::State& state) {
  struct Counter : Parlink::ParlinkSender {
    int sent = 0;
    void Send(Parlink::ClientId, std::vector<std::uint8_t>) override { ++sent; }
  } counter;
  Parlink::ParlinkService service;
  auto memory = std::make_shared<Parlink::MemoryDevice>(GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
                                                        GUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}});
  PX::Variant device;
  device.SetString(service.AddDevice(memory).c_str());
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
