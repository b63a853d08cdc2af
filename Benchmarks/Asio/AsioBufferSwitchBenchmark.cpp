// The ASIO driver's buffer switch on real time, with the kernel driver loaded
// into the simulated machine, the virtual Tessaro on its bus and the device
// service running: the driver object found as a host finds it, streaming
// with every channel.
//
// BM_HalfEventToHalfDone/<frames> (real time; ASIO_BENCH_SECONDS, 60 by
// default): for every half that the kernel driver signals on half 1's event,
// the time from the event's signal (inside KeSetEvent) to the host's
// bufferSwitch, and to the end of the driver's half report (HALF_DONE)
// after it; and the time from the end of the USB capture transfer that
// ended the half (the last capture packet the device model delivered before
// the signal) to the signal. Median and 99.9th percentile in microseconds,
// the late switches the driver counted, the buffer-switch thread's CPU share,
// the scheduling the machine's threads got, and the machine's load average
// beside them. The host plays the ramp on every output and checks it in the
// inputs the loopback feeds: the breaks in the looped ramp (a half lost,
// played twice or placed elsewhere), the gaps and the samples off the ramp
// are counted over the measured seconds. A summary line per size prints
// them beside their goals (on an idle machine: half event to bufferSwitch
// p99.9 <= 200 us, transfer to half event p99.9 <= 100 us, no late switch,
// no break in the looped ramp).
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Asio.h"
#include "RampChecker.h"
#include "Clock.h"
#include "ThreadScheduling.h"
#include "ControlFilterDevice.h"
#include "DllExports.h"
#include "Driver.h"
#include "KsAdapter.h"
#include "KsGuids.h"
#include "KsDeviceHandle.h"
#include "KsSystemCallsPlatform.h"
#include "ParlinkInstall.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"
#include "UsbHostController.h"
#include "TimedTessaro.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr GUID kInstanceKey = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr ULONG kHalfDone = 9;
constexpr ULONG kBufferEvents = 5;
constexpr AsioLong kLateReports = 0x44673031;  // 'Dg01'
// The driver's class, which is also the id of its IASIO interface.
constexpr GUID kDriverClass = {0x2F2C3859, 0x81C9, 0x466E, {0x88, 0xC2, 0x23, 0xEF, 0x72, 0xC9, 0xEE, 0x7D}};

// The driver object as a host creates it.
IASIO* CreateDriver() {
  IClassFactory* factory = nullptr;
  if (DllGetClassObject(kDriverClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK) return nullptr;
  IASIO* asio = nullptr;
  factory->CreateInstance(nullptr, kDriverClass, reinterpret_cast<void**>(&asio));
  factory->Release();
  return asio;
}

double Microseconds(Steady::rep from, Steady::rep to) {
  return std::chrono::duration<double, std::micro>(Steady::duration(to - from)).count();
}

// What one run measures, filled from the driver's threads.
struct Timing {
  std::atomic<Steady::rep> signalled{0};  // half 1's event set, 0 when taken
  Steady::rep called = 0;                 // the host's switch for it
  bool measuring = false;                 // between the host's switch and its HALF_DONE
  std::mutex lock;
  std::vector<double> toHost;             // us
  std::vector<double> toHalfDone;         // us
  std::atomic<bool> recording{false};     // transfer-to-event times are kept
  std::vector<double> transferToEvent;    // us, by the setting thread while recording
  const TimedTessaro* tessaro = nullptr;
  clockid_t threadClock{};
  bool threadClockKnown = false;
  PEPROCESS process = nullptr;
  PKEVENT hooked = nullptr;
  // The looped ramp, played and checked on the buffer-switch thread; read
  // once the thread has ended.
  const std::vector<ASIOBufferInfo>* buffers = nullptr;
  ULONG frames = 0;
  ULONG64 hostSwitches = 0;
  RampChecker ramp{4};                   // outputs 1-4 come back on inputs 1-4
  std::atomic<bool> countRamp{false};    // set: the checks count afresh from the next switch
};
Timing* g_timing = nullptr;

// The driver's requests, with HALF_DONE timed and half 1's event hooked
// when the driver hands its events over.
BOOL TimedIoControl(HANDLE handle, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize, ULONG* returned) {
  ULONG id = 0;
  ULONG flags = 0;
  bool asio = false;
  if (inSize >= 24) {
    std::memcpy(&id, static_cast<BYTE*>(in) + 16, 4);
    std::memcpy(&flags, static_cast<BYTE*>(in) + 20, 4);
    asio = std::memcmp(in, &KSPROPSETID_DriverAsio, sizeof(GUID)) == 0;
  }
  Timing& t = *g_timing;
  if (asio && id == kBufferEvents && flags == KSPROPERTY_TYPE_SET && outSize >= 16) {
    HANDLE half1 = nullptr;
    std::memcpy(&half1, static_cast<BYTE*>(out) + 8, sizeof(half1));
    PVOID object = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(half1, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                             nullptr))) {
      t.hooked = static_cast<PKEVENT>(object);
      WinKernel::SetEventSetHook(t.hooked, [] {
        Timing& timing = *g_timing;
        const Steady::rep now = Steady::now().time_since_epoch().count();
        timing.signalled = now;
        const Steady::rep completed = timing.tessaro->lastCapture.load();
        if (timing.recording.load() && completed != 0 &&
            timing.transferToEvent.size() < timing.transferToEvent.capacity()) {
          timing.transferToEvent.push_back(Microseconds(completed, now));
        }
      });
    }
  }
  const BOOL result = PlatformKsSystemCalls().ioControl(handle, code, in, inSize, out, outSize, returned);
  if (asio && id == kHalfDone && t.measuring) {
    const Steady::rep now = Steady::now().time_since_epoch().count();
    const Steady::rep signalled = t.signalled.exchange(0);
    t.measuring = false;
    if (signalled != 0) {
      std::lock_guard hold(t.lock);
      t.toHost.push_back(Microseconds(signalled, t.called));
      t.toHalfDone.push_back(Microseconds(signalled, now));
    }
  }
  return result;
}

// The ramp on every output, checked in every looped input.
void PlayAndCheckRamp(Timing& t, AsioLong half) {
  if (t.countRamp.exchange(false)) t.ramp.ClearCounts();
  const ULONG64 first = t.hostSwitches * t.frames;
  for (const ASIOBufferInfo& info : *t.buffers) {
    auto* samples = static_cast<LONG*>(info.buffers[half]);
    const auto channel = static_cast<std::uint32_t>(info.channelNum);
    if (info.isInput == 0) {
      for (ULONG i = 0; i < t.frames; ++i) samples[i] = RampChecker::Sample(first + i, channel);
    } else {
      for (ULONG i = 0; i < t.frames; ++i) t.ramp.Check(channel, first + i, samples[i]);
    }
  }
  ++t.hostSwitches;
}

void HostSwitch(AsioLong half, ASIOBool) {
  Timing& t = *g_timing;
  if (!t.threadClockKnown) {
    t.threadClockKnown = pthread_getcpuclockid(pthread_self(), &t.threadClock) == 0;
  }
  if (half == 0 && t.signalled.load() != 0) {  // half 1's event: the host gets half 0
    t.called = Steady::now().time_since_epoch().count();
    t.measuring = true;
  }
  PlayAndCheckRamp(t, half);  // after the time of the call is taken
}
ASIOTime* HostSwitchWithTime(ASIOTime*, AsioLong half, ASIOBool direct) {
  HostSwitch(half, direct);
  return nullptr;
}
void HostRateChanged(ASIOSampleRate) {}
AsioLong HostMessage(AsioLong selector, AsioLong, void*, double*) { return selector == kAsioSupportsTimeInfo ? 1 : 0; }

// The driver loaded, the controller started and the device service running,
// on real time.
class Machine {
 public:
  Machine() {
    WinKernel::UseRealTime(2);
    WinKernel::ResetMachine();
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE,
                         const_cast<PWSTR>(u"\\Registry\\Machine\\Software\\Wow6432Node\\Halvex\\Audio\\Drivers"));
    tessaro.device.SetAudioLoopback(true);
    bus_ = std::make_unique<UsbHostController>();
    port_ = bus_->Attach(&tessaro, VirtualTessaro::PortOptions(tessaro.device));
    NTSTATUS status = STATUS_SUCCESS;
    driver_ = WinKernel::LoadDriver(&DriverEntry, u"Tessaro", &status);
    if (driver_ == nullptr || !NT_SUCCESS(WinKernel::AddDevice(driver_, port_->Pdo()))) return;
    WinKernel::SendPnp(port_->Pdo(), IRP_MN_START_DEVICE);
    Clock::SleepUntil(Clock::Now() + 50 * Clock::kMillisecond);
    device_ = std::make_shared<Parlink::ControlFilterDevice>(kInstanceKey);
    deviceId_ = service_.AddDevice(device_);
    PX::DeviceInfo info{};
    ready_ = Parlink::InstallLibrary(TESSARO_PARLINK_LIBRARY) &&
             server_.Start("@asio-benchmark-" + std::to_string(getpid())) && device_->GetInfo(info) == 0 &&
             Parlink::InstallDevicePath(info, device_->Path());
    process = WinKernel::CreateUserProcess(64, "benchmark host");
  }
  ~Machine() {
    server_.Stop();
    service_.RemoveDevice(deviceId_);
    device_.reset();
    if (process != nullptr) WinKernel::TerminateUserProcess(process);
    if (port_ != nullptr && port_->Pdo()->AttachedDevice != nullptr) WinKernel::SendPnp(port_->Pdo(), IRP_MN_REMOVE_DEVICE);
    Clock::SleepUntil(Clock::Now() + 20 * Clock::kMillisecond);
    if (driver_ != nullptr) WinKernel::UnloadDriver(driver_);
    if (port_ != nullptr) bus_->Detach(port_);
    bus_.reset();
    WinKernel::UseVirtualTime(0);
  }
  bool Ready() const { return ready_; }

  TimedTessaro tessaro;
  PEPROCESS process = nullptr;

 private:
  std::unique_ptr<UsbHostController> bus_;
  UsbDevicePort* port_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  Parlink::ParlinkService service_;
  std::shared_ptr<Parlink::ControlFilterDevice> device_;
  std::string deviceId_;
  Parlink::ParlinkSocketServer server_{service_};
  bool ready_ = false;
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void BM_HalfEventToHalfDone(benchmark::State& state) {
  const auto frames = static_cast<AsioLong>(state.range(0));
  const int seconds = std::getenv("ASIO_BENCH_SECONDS") != nullptr ? std::atoi(std::getenv("ASIO_BENCH_SECONDS")) : 60;
  Machine machine;
  if (!machine.Ready()) {
    state.SkipWithError("the driver or the service did not start");
    return;
  }
  Timing timing;
  timing.tessaro = &machine.tessaro;
  // Room for every half of the run, so that the hook does not allocate.
  timing.transferToEvent.reserve(static_cast<std::size_t>(seconds + 2) * 48000 / static_cast<std::size_t>(frames) + 64);
  g_timing = &timing;
  static const KsSystemCalls timed = {
      .open = PlatformKsSystemCalls().open, .ioControl = &TimedIoControl, .close = PlatformKsSystemCalls().close};
  SetKsSystemCalls(&timed);
  std::int32_t late = 0;
  double cpuShare = 0;
  {
    WinKernel::CurrentProcessScope scope(machine.process);
    IASIO* driver = CreateDriver();
    if (driver == nullptr) {
      state.SkipWithError("no driver object");
      return;
    }
    ASIOCallbacks callbacks = {.bufferSwitch = &HostSwitch,
                               .sampleRateDidChange = &HostRateChanged,
                               .asioMessage = &HostMessage,
                               .bufferSwitchTimeInfo = &HostSwitchWithTime};
    std::vector<ASIOBufferInfo> infos;
    for (AsioLong c = 0; c < 6; ++c) infos.push_back({ASIOTrue, c, {}});
    for (AsioLong c = 0; c < 4; ++c) infos.push_back({ASIOFalse, c, {}});
    timing.buffers = &infos;
    timing.frames = static_cast<ULONG>(frames);
    for (auto _ : state) {
      if (driver->init(nullptr) != ASIOTrue ||
          driver->createBuffers(infos.data(), static_cast<AsioLong>(infos.size()), frames, &callbacks) != ASE_OK ||
          driver->start() != ASE_OK) {
        state.SkipWithError("the driver did not stream");
        break;
      }
      Clock::SleepUntil(Clock::Now() + Clock::kSecond);  // past the start
      driver->future(kLateReports, &late);
      {
        std::lock_guard hold(timing.lock);
        timing.toHost.clear();
        timing.toHalfDone.clear();
      }
      timing.recording = true;
      timing.countRamp = true;
      timespec cpuBefore{};
      if (timing.threadClockKnown) clock_gettime(timing.threadClock, &cpuBefore);
      const auto wallBefore = Steady::now();
      Clock::SleepUntil(Clock::Now() + seconds * Clock::kSecond);
      timespec cpuAfter{};
      if (timing.threadClockKnown) clock_gettime(timing.threadClock, &cpuAfter);
      const double wall = std::chrono::duration<double>(Steady::now() - wallBefore).count();
      cpuShare = ((cpuAfter.tv_sec - cpuBefore.tv_sec) + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) * 1e-9) / wall;
      timing.recording = false;
      driver->future(kLateReports, &late);
      driver->stop();
      driver->disposeBuffers();
    }
    if (timing.hooked != nullptr) {
      WinKernel::SetEventSetHook(nullptr, nullptr);
      ObDereferenceObject(timing.hooked);
    }
    driver->Release();
  }
  SetKsSystemCalls(nullptr);
  g_timing = nullptr;
  std::lock_guard hold(timing.lock);
  state.counters["switches_timed"] = static_cast<double>(timing.toHalfDone.size());
  state.counters["to_host_median_us"] = Percentile(timing.toHost, 0.5);
  state.counters["to_host_p99_9_us"] = Percentile(timing.toHost, 0.999);
  state.counters["median_us"] = Percentile(timing.toHalfDone, 0.5);
  state.counters["p99_9_us"] = Percentile(timing.toHalfDone, 0.999);
  state.counters["max_us"] = timing.toHalfDone.empty() ? 0.0 : timing.toHalfDone.back();
  state.counters["late_switches"] = late;
  state.counters["ramp_breaks"] = static_cast<double>(timing.ramp.Breaks());
  state.counters["ramp_gaps"] = static_cast<double>(timing.ramp.Gaps());
  state.counters["ramp_samples_off"] = static_cast<double>(timing.ramp.SamplesOff());
  state.counters["thread_cpu_share_pct"] = cpuShare * 100;
  const double toHost = Percentile(timing.toHost, 0.999);
  const double toEvent = Percentile(timing.transferToEvent, 0.999);
  state.counters["transfer_to_event_median_us"] = Percentile(timing.transferToEvent, 0.5);
  state.counters["transfer_to_event_p99_9_us"] = toEvent;
  double load[3] = {0, 0, 0};
  const bool loadKnown = getloadavg(load, 3) == 3;
  if (loadKnown) state.counters["load_average"] = load[0];
  const std::string scheduling = Clock::SchedulingReport();
  std::printf("%d frames, %d s: half event to bufferSwitch p99.9 %.1f us (goal <= 200); transfer end to half event "
              "p99.9 %.1f us (goal <= 100); late switches %d (goal 0); breaks in the looped ramp %llu (goal 0; "
              "%llu gaps, %llu samples off, of %llu back); load average %.2f %.2f %.2f; scheduling: %s\n",
              static_cast<int>(frames), seconds, toHost, toEvent, static_cast<int>(late),
              static_cast<unsigned long long>(timing.ramp.Breaks()), static_cast<unsigned long long>(timing.ramp.Gaps()),
              static_cast<unsigned long long>(timing.ramp.SamplesOff()),
              static_cast<unsigned long long>(timing.ramp.SamplesBack()), load[0], load[1], load[2],
              scheduling.empty() ? "ordinary" : scheduling.c_str());
  std::fflush(stdout);
}
BENCHMARK(BM_HalfEventToHalfDone)->Arg(64)->Arg(512)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
