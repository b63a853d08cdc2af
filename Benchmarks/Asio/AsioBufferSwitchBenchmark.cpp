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
// the signal) to the signal. The host plays the ramp on every output and
// checks it in the inputs the loopback feeds: the breaks in the looped ramp
// (a half lost, played twice or placed elsewhere), the gaps and the samples
// off the ramp are counted over the measured seconds, beside the late
// switches the driver counted.
//
// A break is one disruption of the loop: the looped channels that break
// together, and the halves after the first that break again within one
// round trip of the loop, are the same break. Each is put down to what
// happened within the round trip before it was heard (the loop carries its
// cause no longer than that), in this order: the bus's own timer (the
// simulated bus served isochronous frames more than a frame late: the
// machine's interrupt or DPC thread did not run in time; with or without a
// late switch in the same round trip), a restart of the device's stream, a
// late switch (the engine's stream found a period of the host's output
// missing or too late to play), or something else. The
// channel breaks (each looped channel's count, as the ramp checker counts
// them) are printed beside. ASIO_BENCH_BREAKS=1 lists the breaks one by one.
//
// The machine's own limit, measured right after in the same program, on the
// same cores, for as many seconds and with the same scheduling (the policy
// and priority of the thread that set the half event, and of the
// buffer-switch thread): a plain thread woken through a condition variable
// once a period by a thread that sleeps to each period's start, and a timed
// sleep to the end of each period. A summary line per size prints ours and
// the reference at median, p99 and p99.9, their ratios (goal: within 1.3x at
// median and p99 on an idle machine), the late switches beside the
// reference's wake-ups later than one period (what the machine alone would
// have broken; goal: no more late switches than those), the breaks, and the
// load average.
//
// Beside the ratios: for what share of the half event to bufferSwitch the
// buffer-switch thread was ready to run without a core (the kernel's
// run-queue delay), beside the reference waiter's share, and the median and
// p99 without those waits. A SCHED_FIFO thread waits for a core while
// threads ranking at or above it hold every core it may run on, or, on a
// kernel without full preemption, until an ordinary thread running kernel
// code on a core gives it up.
//
// The numbers mean nothing when the threads the machine raises run
// unraised (avrt.dll missing, no right to a real-time class): the benchmark
// then refuses to report. TESSARO_TRACE_WAITS=1 adds what the buffer-switch
// thread waited on between the half event and bufferSwitch.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Asio.h"
#include "RampChecker.h"
#include "Clock.h"
#include "RealTimeTrace.h"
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
constexpr const GUID& kDriverClass = kSystemGuid;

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

// How a thread is scheduled, as the kernel holds it.
struct Scheduling {
  int policy = -1;  // -1: not seen
  int priority = 0;
  int nice = 0;
};

pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

Scheduling ThisThreadScheduling() {
  Scheduling s;
  const pid_t self = ThisThreadId();
  sched_param param{};
  const int policy = sched_getscheduler(self);
  if (policy < 0 || sched_getparam(self, &param) != 0) return s;
  s.policy = policy & ~SCHED_RESET_ON_FORK;
  s.priority = param.sched_priority;
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  s.nice = errno == 0 ? nice : 0;
  return s;
}

// The calling thread takes `s` (the reference's threads take what the
// machine's threads got).
void TakeScheduling(const Scheduling& s) {
  const pid_t self = ThisThreadId();
  sched_param param{};
  param.sched_priority = s.priority;
  sched_setscheduler(self, s.policy, &param);
  if (s.policy == SCHED_OTHER) setpriority(PRIO_PROCESS, static_cast<id_t>(self), s.nice);
}

std::string Describe(const Scheduling& s) {
  switch (s.policy) {
    case SCHED_FIFO:
      return "SCHED_FIFO " + std::to_string(s.priority);
    case SCHED_RR:
      return "SCHED_RR " + std::to_string(s.priority);
    case -1:
      return "not seen";
    default:
      return "ordinary, nice " + std::to_string(s.nice);
  }
}

// Raised as the machine raises its time-critical threads: a real-time class
// where the machine got one for any of them, else at least a lower nice value.
bool Raised(const Scheduling& s, bool realTimeClass) {
  if (s.policy == SCHED_FIFO || s.policy == SCHED_RR) return true;
  return !realTimeClass && s.policy >= 0 && s.nice < 0;
}

// The breaks in the looped ramp, each put down to a cause. Fed by the
// buffer-switch thread at every switch; read once it has ended. Allocates
// nothing.
class BreakAccount {
 public:
  // The machine's counters at a switch.
  struct Marks {
    ULONGLONG busLateFrames = 0;  // frames the bus served more than a frame late
    ULONG64 restarts = 0;         // periods flagged as the device stream's restart
    ULONG64 latePeriods = 0;      // periods whose host output came late
  };
  enum Cause { kBusTimer, kBusTimerAndLateSwitch, kRestart, kLateSwitch, kOther, kCauses };
  static constexpr const char* kCauseName[kCauses] = {"bus timer", "bus timer and late switch", "stream restart",
                                                      "late switch", "other"};
  // A break heard at a switch is put down to what happened at most this
  // many switches before.
  static constexpr ULONG64 kHistory = 4096;
  // The breaks listed one by one (ASIO_BENCH_BREAKS=1), the first ones.
  static constexpr std::size_t kListed = 256;
  struct Listed {
    ULONG64 at = 0;            // the switch, counted from the start of the counting
    std::uint64_t channels = 0;  // channel breaks at that switch
    std::int64_t delayBefore = -1;
    std::int64_t delayAfter = -1;
    Marks since{};             // the counters' change over the window before it
    Cause cause = kOther;
  };

  // Counting starts afresh at the switch `index`.
  void Clear(ULONG64 index) {
    first_ = index;
    breakStart_ = 0;
    anyBreak_ = false;
    breaks_ = channelBreaks_ = brokenSwitches_ = 0;
    caused_.fill(0);
    listed_ = 0;
  }
  // At switch `index`, before its inputs are checked.
  void Mark(ULONG64 index, const Marks& marks) { history_[index % kHistory] = marks; }
  // After the checks of switch `index`: `channelBreaks` broke on its looped
  // channels, `window` switches hold the loop's round trip.
  void Note(ULONG64 index, std::uint64_t channelBreaks, ULONG64 window, std::int64_t delayBefore,
            std::int64_t delayAfter) {
    if (channelBreaks == 0) return;
    channelBreaks_ += channelBreaks;
    ++brokenSwitches_;
    // One disruption is heard within a round trip of its first break.
    if (anyBreak_ && index - breakStart_ <= window) return;
    breakStart_ = index;
    anyBreak_ = true;
    ++breaks_;
    window = std::min<ULONG64>(window, kHistory - 1);
    const ULONG64 from = index - std::min(window, index - first_);
    const Marks& now = history_[index % kHistory];
    const Marks& then = history_[from % kHistory];
    const Marks since{.busLateFrames = now.busLateFrames - then.busLateFrames,
                      .restarts = now.restarts - then.restarts,
                      .latePeriods = now.latePeriods - then.latePeriods};
    const Cause cause = since.busLateFrames != 0 ? (since.latePeriods != 0 ? kBusTimerAndLateSwitch : kBusTimer)
                        : since.restarts != 0    ? kRestart
                        : since.latePeriods != 0 ? kLateSwitch
                                                 : kOther;
    ++caused_[cause];
    if (listed_ < kListed) {
      list_[listed_++] = {.at = index - first_,
                          .channels = channelBreaks,
                          .delayBefore = delayBefore,
                          .delayAfter = delayAfter,
                          .since = since,
                          .cause = cause};
    }
  }

  std::uint64_t Breaks() const { return breaks_; }
  std::uint64_t ChannelBreaks() const { return channelBreaks_; }
  std::uint64_t BrokenSwitches() const { return brokenSwitches_; }
  std::uint64_t Caused(Cause cause) const { return caused_[cause]; }
  std::size_t ListedCount() const { return listed_; }
  const Listed& ListedAt(std::size_t i) const { return list_[i]; }

 private:
  std::array<Marks, kHistory> history_{};
  ULONG64 first_ = 0;
  ULONG64 breakStart_ = 0;  // the switch of the current break's first channel break
  bool anyBreak_ = false;
  std::uint64_t breaks_ = 0;
  std::uint64_t channelBreaks_ = 0;
  std::uint64_t brokenSwitches_ = 0;
  std::array<std::uint64_t, kCauses> caused_{};
  std::array<Listed, kListed> list_{};
  std::size_t listed_ = 0;
};

// What one run measures, filled from the driver's threads.
struct Timing {
  std::atomic<Steady::rep> signalled{0};  // half 1's event set, 0 when taken
  Steady::rep called = 0;                 // the host's switch for it
  bool measuring = false;                 // between the host's switch and its HALF_DONE
  std::mutex lock;
  std::vector<double> toHost;             // us
  std::vector<double> toHalfDone;         // us
  // Of each toHost window: the time the buffer-switch thread was ready to
  // run without a core (the kernel's run-queue delay, from the end of the
  // previous switch to this call), us.
  std::vector<double> waitedForCore;
  int runQueueFile = -1;                  // the buffer-switch thread's schedstat
  std::int64_t runDelayAfterSwitch = -1;  // ns, read at the end of the last switch
  double windowWaitedForCore = 0;         // us, of the window being measured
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
  std::atomic<bool> checking{true};      // cleared: the counts stand (the ramp is still played)
  // What the breaks are put down to, read at every switch.
  const UsbHostController* bus = nullptr;
  const AudioStreamManager* engine = nullptr;
  BreakAccount breaks;
  // The scheduling of the thread that set half 1's event (seen at the first
  // half measured; the start's first half is set by the host's thread) and of
  // the buffer-switch thread.
  std::atomic<bool> setterSeen{false};
  Scheduling setter;
  bool switcherSeen = false;
  Scheduling switcher;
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
        if (timing.recording.load() && !timing.setterSeen.load(std::memory_order_relaxed)) {
          timing.setter = ThisThreadScheduling();
          timing.setterSeen.store(true, std::memory_order_release);
        }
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
      if (t.toHost.size() < t.toHost.capacity()) {  // room reserved: nothing allocated here
        t.toHost.push_back(Microseconds(signalled, t.called));
        t.toHalfDone.push_back(Microseconds(signalled, now));
        t.waitedForCore.push_back(t.windowWaitedForCore);
      }
    }
  }
  return result;
}

// The ramp on every output, checked in every looped input.
void PlayAndCheckRamp(Timing& t, AsioLong half) {
  const bool checking = t.checking.load(std::memory_order_relaxed);
  if (t.countRamp.exchange(false)) {
    t.ramp.ClearCounts();
    t.breaks.Clear(t.hostSwitches);
  }
  BreakAccount::Marks marks;
  if (t.bus != nullptr) marks.busLateFrames = t.bus->LateServed().frames;
  if (t.engine != nullptr) {
    marks.restarts = t.engine->RestartedPeriods();
    marks.latePeriods = t.engine->LateClientPeriods();
  }
  t.breaks.Mark(t.hostSwitches, marks);
  const std::uint64_t breaksBefore = t.ramp.Breaks();
  const std::int64_t delayBefore = t.ramp.Delay(0);
  const ULONG64 first = t.hostSwitches * t.frames;
  for (const ASIOBufferInfo& info : *t.buffers) {
    auto* samples = static_cast<LONG*>(info.buffers[half]);
    const auto channel = static_cast<std::uint32_t>(info.channelNum);
    if (info.isInput == 0) {
      for (ULONG i = 0; i < t.frames; ++i) samples[i] = RampChecker::Sample(first + i, channel);
    } else if (checking) {
      for (ULONG i = 0; i < t.frames; ++i) t.ramp.Check(channel, first + i, samples[i]);
    }
  }
  // The loop's round trip in switches, and two for the halves around it.
  const std::int64_t roundTrip = std::max<std::int64_t>(t.ramp.RoundTrip(), 0);
  const ULONG64 window = (static_cast<ULONG64>(roundTrip) + t.frames - 1) / t.frames + 2;
  t.breaks.Note(t.hostSwitches, t.ramp.Breaks() - breaksBefore, window, delayBefore, t.ramp.Delay(0));
  ++t.hostSwitches;
}

// The calling thread's time ready to run without a core so far (ns), from
// `file` (its /proc/thread-self/schedstat); -1 when unknown. Allocates nothing.
std::int64_t RunQueueDelay(int file) {
  if (file < 0) return -1;
  char text[96];
  const ssize_t got = pread(file, text, sizeof(text) - 1, 0);
  if (got <= 0) return -1;
  text[got] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);  // time on a core
  const unsigned long long waited = std::strtoull(end, nullptr, 10);
  return static_cast<std::int64_t>(waited);
}

void HostSwitch(AsioLong half, ASIOBool) {
  Timing& t = *g_timing;
  const std::int64_t runDelay = RunQueueDelay(t.runQueueFile);
  if (!t.threadClockKnown) {
    t.threadClockKnown = pthread_getcpuclockid(pthread_self(), &t.threadClock) == 0;
  }
  if (!t.switcherSeen) {
    t.switcher = ThisThreadScheduling();
    t.switcherSeen = true;
    Clock::Trace::TraceThisThread();
    t.runQueueFile = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  }
  const Steady::rep signalled = t.signalled.load();
  if (half == 0 && signalled != 0) {  // half 1's event: the host gets half 0
    t.called = Steady::now().time_since_epoch().count();
    t.measuring = true;
    t.windowWaitedForCore = runDelay >= 0 && t.runDelayAfterSwitch >= 0
                                ? static_cast<double>(runDelay - t.runDelayAfterSwitch) / 1000.0
                                : 0.0;
    if (t.recording.load(std::memory_order_relaxed)) Clock::Trace::CloseWindow(signalled, t.called);
  }
  PlayAndCheckRamp(t, half);  // after the time of the call is taken
  t.runDelayAfterSwitch = RunQueueDelay(t.runQueueFile);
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
                         const_cast<PWSTR>(kDriverSettingsPath));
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
    PDEVICE_OBJECT fdo = port_->Pdo()->AttachedDevice;
    KsAdapter* adapter = fdo != nullptr ? KsAdapter::FromDevice(KsGetDeviceForDeviceObject(fdo)) : nullptr;
    engine_ = adapter != nullptr ? adapter->StreamManager() : nullptr;
    ready_ = ready_ && engine_ != nullptr;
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
  const UsbHostController* Bus() const { return bus_.get(); }
  const AudioStreamManager* Engine() const { return engine_; }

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
  const AudioStreamManager* engine_ = nullptr;
  bool ready_ = false;
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// What the machine alone does at one period.
struct Reference {
  std::vector<double> wake;       // us: from a condition variable's signal to its waiter running
  std::vector<double> overshoot;  // us: a timed sleep's end past its due time
  std::uint64_t wakeLate = 0;     // wake-ups later than one period after their signal
  std::uint64_t sleepLate = 0;    // sleeps that ended more than one period late
  double waitedForCoreShare = 0;  // of the wake-ups' time, the waiter was ready to run without a core
};

timespec AsTimespec(Steady::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return {.tv_sec = static_cast<time_t>(ns / 1'000'000'000), .tv_nsec = static_cast<long>(ns % 1'000'000'000)};
}

// Sleeps to `t` on the clock steady_clock reads.
void SleepUntil(Steady::time_point t) {
  const timespec due = AsTimespec(t);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

// For `seconds`: a thread with the setter's scheduling sleeps to the start of
// each period and signals a condition variable, on which a thread with the
// buffer-switch thread's scheduling waits; a third thread, scheduled as
// that one, sleeps to the middle of each period (apart from the other two's
// wake-ups, so that on two cores the three do not queue for one).
Reference MeasureReference(std::chrono::nanoseconds period, int seconds, const Scheduling& setter,
                           const Scheduling& switcher) {
  Reference r;
  const auto periods = static_cast<std::size_t>(std::chrono::seconds(seconds) / period) + 16;
  r.wake.reserve(periods);
  r.overshoot.reserve(periods);
  const double periodUs = std::chrono::duration<double, std::micro>(period).count();
  const Steady::time_point start = Steady::now() + std::chrono::milliseconds(20);
  const Steady::time_point end = start + std::chrono::seconds(seconds);

  std::mutex lock;
  std::condition_variable signal;
  constexpr std::uint64_t kRing = 64;
  Steady::rep signalledAt[kRing] = {};  // lock: by signal number
  std::uint64_t signals = 0;            // lock
  bool done = false;                    // lock

  std::thread waiter([&] {
    TakeScheduling(switcher);
    const int runQueue = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    double woken = 0;   // us, the first signal's wake-up of each
    double waited = 0;  // us, of those without a core
    std::unique_lock hold(lock);
    std::uint64_t seen = 0;
    for (;;) {
      const std::int64_t before = RunQueueDelay(runQueue);
      signal.wait(hold, [&] { return done || signals != seen; });
      const Steady::rep now = Steady::now().time_since_epoch().count();
      const std::int64_t after = RunQueueDelay(runQueue);
      if (seen < signals && signals - seen <= kRing) {
        const double us = Microseconds(signalledAt[seen % kRing], now);
        woken += us;
        if (before >= 0 && after >= 0) waited += std::clamp(static_cast<double>(after - before) / 1000.0, 0.0, us);
      }
      // Every signal given since the last wake-up is woken now.
      for (; seen < signals; ++seen) {
        const double us = signals - seen > kRing ? 2 * periodUs : Microseconds(signalledAt[seen % kRing], now);
        if (r.wake.size() < r.wake.capacity()) r.wake.push_back(us);
        if (us > periodUs) ++r.wakeLate;
      }
      if (done) {
        if (runQueue >= 0) close(runQueue);
        r.waitedForCoreShare = woken > 0 ? waited / woken : 0.0;
        return;
      }
    }
  });
  std::thread setterThread([&] {
    TakeScheduling(setter);
    for (Steady::time_point next = start; next < end; next += period) {
      SleepUntil(next);
      const Steady::rep now = Steady::now().time_since_epoch().count();
      {
        std::lock_guard hold(lock);
        signalledAt[signals % kRing] = now;
        ++signals;
      }
      signal.notify_one();
    }
    {
      std::lock_guard hold(lock);
      done = true;
    }
    signal.notify_one();
  });
  std::thread sleeper([&] {
    TakeScheduling(switcher);
    for (Steady::time_point next = start + period / 2; next < end; next += period) {
      SleepUntil(next);
      const double us = std::chrono::duration<double, std::micro>(Steady::now() - next).count();
      if (r.overshoot.size() < r.overshoot.capacity()) r.overshoot.push_back(us);
      if (us > periodUs) ++r.sleepLate;
    }
  });
  setterThread.join();
  waiter.join();
  sleeper.join();
  return r;
}

// The cores this program may run on, e.g. "0,1" or "0-7".
std::string Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "?";
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
    if (last > cpu) text.append("-").append(std::to_string(last));
    cpu = last;
  }
  return text;
}

// What the breaks come from, beside the goals that the machine's own
// lateness sets: breaks a minute no more than the reference's late wake-ups
// and late sleeps a minute, late switches no more than its late wake-ups.
void PrintBreakAccount(int frames, double minutes, const BreakAccount& breaks,
                       const UsbHostController::LateService& busLate, ULONG64 latePeriods, ULONG64 restarts,
                       std::uint64_t lateSwitches, const Reference& reference) {
  auto perMinute = [minutes](std::uint64_t n) { return minutes > 0 ? static_cast<double>(n) / minutes : 0.0; };
  auto count = [](std::uint64_t n) { return static_cast<unsigned long long>(n); };
  const std::uint64_t machineLate = reference.wakeLate + reference.sleepLate;
  std::printf(
      "%d frames, breaks: %llu (%.1f a minute; %llu channel breaks at %llu switches) put down to the bus timer "
      "%llu (with a late switch %llu), a stream restart %llu, a late switch %llu, other %llu; the bus served %llu frames more than a frame "
      "late in %llu passes (worst %.2f ms), the engine's stream found %llu periods of the host's output late, the "
      "device's stream restarted %llu times; goals: breaks a minute %.1f <= reference's late wake-ups and sleeps "
      "%.1f: %s; late switches %llu <= reference's late wake-ups %llu: %s\n",
      frames, count(breaks.Breaks()), perMinute(breaks.Breaks()), count(breaks.ChannelBreaks()),
      count(breaks.BrokenSwitches()),
      count(breaks.Caused(BreakAccount::kBusTimer) + breaks.Caused(BreakAccount::kBusTimerAndLateSwitch)),
      count(breaks.Caused(BreakAccount::kBusTimerAndLateSwitch)), count(breaks.Caused(BreakAccount::kRestart)), count(breaks.Caused(BreakAccount::kLateSwitch)),
      count(breaks.Caused(BreakAccount::kOther)), count(busLate.frames), count(busLate.passes),
      static_cast<double>(busLate.worst) / static_cast<double>(Clock::kMillisecond), count(latePeriods),
      count(restarts), perMinute(breaks.Breaks()), perMinute(machineLate),
      breaks.Breaks() <= machineLate ? "met" : "not met", count(lateSwitches), count(reference.wakeLate),
      lateSwitches <= reference.wakeLate ? "met" : "not met");
  const char* list = std::getenv("ASIO_BENCH_BREAKS");
  if (list == nullptr || std::strcmp(list, "1") != 0) return;
  for (std::size_t i = 0; i < breaks.ListedCount(); ++i) {
    const BreakAccount::Listed& b = breaks.ListedAt(i);
    std::printf(
        "  break at switch %llu: %llu channel breaks, delay %lld -> %lld frames; in the round trip before: bus "
        "frames late %llu, restarts %llu, late periods %llu: %s\n",
        count(b.at), count(b.channels), static_cast<long long>(b.delayBefore), static_cast<long long>(b.delayAfter),
        count(b.since.busLateFrames), count(b.since.restarts), count(b.since.latePeriods),
        BreakAccount::kCauseName[b.cause]);
  }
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
  timing.bus = machine.Bus();
  timing.engine = machine.Engine();
  // Room for every half of the run, so that the hook does not allocate.
  const std::size_t halves = static_cast<std::size_t>(seconds + 2) * 48000 / static_cast<std::size_t>(frames) + 64;
  timing.transferToEvent.reserve(halves);
  timing.toHost.reserve(halves);
  timing.toHalfDone.reserve(halves);
  timing.waitedForCore.reserve(halves);
  g_timing = &timing;
  static const KsSystemCalls timed = {
      .open = PlatformKsSystemCalls().open, .ioControl = &TimedIoControl, .close = PlatformKsSystemCalls().close};
  SetKsSystemCalls(&timed);
  std::int32_t late = 0;
  double cpuShare = 0;
  UsbHostController::LateService busLate;  // over the measured seconds (worst: since the start)
  ULONG64 latePeriods = 0;
  ULONG64 restarts = 0;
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
      Clock::Trace::Clear();
      {
        std::lock_guard hold(timing.lock);
        timing.toHost.clear();
        timing.toHalfDone.clear();
        timing.waitedForCore.clear();
      }
      timing.recording = true;
      timing.countRamp = true;
      const UsbHostController::LateService busBefore = machine.Bus()->LateServed();
      const ULONG64 latePeriodsBefore = machine.Engine()->LateClientPeriods();
      const ULONG64 restartsBefore = machine.Engine()->RestartedPeriods();
      timespec cpuBefore{};
      if (timing.threadClockKnown) clock_gettime(timing.threadClock, &cpuBefore);
      const auto wallBefore = Steady::now();
      Clock::SleepUntil(Clock::Now() + seconds * Clock::kSecond);
      timespec cpuAfter{};
      if (timing.threadClockKnown) clock_gettime(timing.threadClock, &cpuAfter);
      const double wall = std::chrono::duration<double>(Steady::now() - wallBefore).count();
      cpuShare = ((cpuAfter.tv_sec - cpuBefore.tv_sec) + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) * 1e-9) / wall;
      timing.recording = false;
      timing.checking = false;
      driver->future(kLateReports, &late);
      const UsbHostController::LateService busAfter = machine.Bus()->LateServed();
      busLate = {.frames = busAfter.frames - busBefore.frames,
                 .passes = busAfter.passes - busBefore.passes,
                 .worst = busAfter.worst};
      latePeriods = machine.Engine()->LateClientPeriods() - latePeriodsBefore;
      restarts = machine.Engine()->RestartedPeriods() - restartsBefore;
      driver->stop();
      driver->disposeBuffers();
    }
    if (timing.hooked != nullptr) {
      WinKernel::SetEventSetHook(nullptr, nullptr);
      ObDereferenceObject(timing.hooked);
    }
    driver->Release();
  }
  if (timing.runQueueFile >= 0) close(timing.runQueueFile);
  SetKsSystemCalls(nullptr);
  g_timing = nullptr;
  std::lock_guard hold(timing.lock);

  // Measured with the threads the machine raises unraised, the figures would
  // say nothing of the driver: refused.
  const std::string scheduling = Clock::SchedulingReport();
  const bool realTimeClass = scheduling.find("SCHED_FIFO") != std::string::npos;
  if (!timing.setterSeen.load(std::memory_order_acquire) || !timing.switcherSeen) {
    state.SkipWithError("no half was signalled and switched");
    return;
  }
  if (!Raised(timing.setter, realTimeClass) || !Raised(timing.switcher, realTimeClass)) {
    const std::string why = "a thread the machine raises ran unraised (half event set on " + Describe(timing.setter) +
                            ", buffer switch on " + Describe(timing.switcher) + "; machine: " +
                            (scheduling.empty() ? "nothing raised" : scheduling) +
                            "): is avrt.dll built beside the Win32 library, and may the program raise threads?";
    std::printf("%d frames: no report: %s\n", static_cast<int>(frames), why.c_str());
    std::fflush(stdout);
    state.SkipWithError(why.c_str());
    return;
  }

  // The machine alone, for as long and as the driver's threads were scheduled.
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(frames) * 1'000'000'000 / 44100);
  Reference reference = MeasureReference(period, seconds, timing.setter, timing.switcher);

  // The windows without the time the buffer-switch thread waited for a
  // core, and that time's share of them all.
  double windows = 0;
  double waited = 0;
  std::vector<double> ranWhenItCould;
  ranWhenItCould.reserve(timing.toHost.size());
  for (std::size_t i = 0; i < timing.toHost.size() && i < timing.waitedForCore.size(); ++i) {
    // A switch that was already under way when the event came has a window
    // below zero: it waited for nothing.
    const double window = std::max(0.0, timing.toHost[i]);
    const double wait = std::clamp(timing.waitedForCore[i], 0.0, window);
    windows += window;
    waited += wait;
    ranWhenItCould.push_back(timing.toHost[i] - wait);
  }
  const double waitedShare = windows > 0 ? waited / windows : 0.0;
  const double withoutWaitMedian = Percentile(ranWhenItCould, 0.5);
  const double withoutWaitP99 = Percentile(ranWhenItCould, 0.99);
  const double oursMedian = Percentile(timing.toHost, 0.5);
  const double oursP99 = Percentile(timing.toHost, 0.99);
  const double oursP999 = Percentile(timing.toHost, 0.999);
  const double refMedian = Percentile(reference.wake, 0.5);
  const double refP99 = Percentile(reference.wake, 0.99);
  const double refP999 = Percentile(reference.wake, 0.999);
  auto ratio = [](double ours, double ref) { return ref > 0 ? ours / ref : 0.0; };
  state.counters["switches_timed"] = static_cast<double>(timing.toHalfDone.size());
  state.counters["to_host_median_us"] = oursMedian;
  state.counters["to_host_p99_us"] = oursP99;
  state.counters["to_host_p99_9_us"] = oursP999;
  state.counters["reference_median_us"] = refMedian;
  state.counters["reference_p99_us"] = refP99;
  state.counters["reference_p99_9_us"] = refP999;
  state.counters["ratio_median"] = ratio(oursMedian, refMedian);
  state.counters["ratio_p99"] = ratio(oursP99, refP99);
  state.counters["ratio_p99_9"] = ratio(oursP999, refP999);
  state.counters["reference_late_wakeups"] = static_cast<double>(reference.wakeLate);
  state.counters["reference_late_sleeps"] = static_cast<double>(reference.sleepLate);
  state.counters["median_us"] = Percentile(timing.toHalfDone, 0.5);
  state.counters["p99_9_us"] = Percentile(timing.toHalfDone, 0.999);
  state.counters["max_us"] = timing.toHalfDone.empty() ? 0.0 : timing.toHalfDone.back();
  state.counters["late_switches"] = late;
  const BreakAccount& breaks = timing.breaks;
  state.counters["ramp_breaks"] = static_cast<double>(breaks.Breaks());
  state.counters["ramp_channel_breaks"] = static_cast<double>(timing.ramp.Breaks());
  state.counters["breaks_bus_timer"] = static_cast<double>(breaks.Caused(BreakAccount::kBusTimer));
  state.counters["breaks_bus_timer_late_switch"] =
      static_cast<double>(breaks.Caused(BreakAccount::kBusTimerAndLateSwitch));
  state.counters["breaks_stream_restart"] = static_cast<double>(breaks.Caused(BreakAccount::kRestart));
  state.counters["breaks_late_switch"] = static_cast<double>(breaks.Caused(BreakAccount::kLateSwitch));
  state.counters["breaks_other"] = static_cast<double>(breaks.Caused(BreakAccount::kOther));
  state.counters["bus_late_frames"] = static_cast<double>(busLate.frames);
  state.counters["engine_late_periods"] = static_cast<double>(latePeriods);
  state.counters["ramp_gaps"] = static_cast<double>(timing.ramp.Gaps());
  state.counters["ramp_samples_off"] = static_cast<double>(timing.ramp.SamplesOff());
  state.counters["thread_cpu_share_pct"] = cpuShare * 100;
  state.counters["transfer_to_event_median_us"] = Percentile(timing.transferToEvent, 0.5);
  state.counters["transfer_to_event_p99_9_us"] = Percentile(timing.transferToEvent, 0.999);
  double load[3] = {0, 0, 0};
  const bool loadKnown = getloadavg(load, 3) == 3;
  if (loadKnown) state.counters["load_average"] = load[0];
  const double minutes = seconds / 60.0;
  std::printf(
      "%d frames, %d s, cores %s: half event to bufferSwitch median/p99/p99.9 %.1f/%.1f/%.1f us, reference "
      "(condition variable) %.1f/%.1f/%.1f us, ratio %.2f/%.2f/%.2f (goal <= 1.3 at median and p99); timed sleep "
      "overshoot %.1f/%.1f/%.1f us; late switches %d, reference wake-ups later than one period %llu (sleeps %llu) "
      "(goal: late switches <= reference's); breaks in the looped ramp %llu (%.1f a minute; %llu channel breaks; "
      "%llu gaps, %llu samples off, of %llu back); load average %.2f %.2f %.2f; scheduling: %s (half event set on "
      "%s, buffer switch on %s)\n",
      static_cast<int>(frames), seconds, Cores().c_str(), oursMedian, oursP99, oursP999, refMedian, refP99, refP999,
      ratio(oursMedian, refMedian), ratio(oursP99, refP99), ratio(oursP999, refP999),
      Percentile(reference.overshoot, 0.5), Percentile(reference.overshoot, 0.99),
      Percentile(reference.overshoot, 0.999), static_cast<int>(late),
      static_cast<unsigned long long>(reference.wakeLate), static_cast<unsigned long long>(reference.sleepLate),
      static_cast<unsigned long long>(breaks.Breaks()),
      minutes > 0 ? static_cast<double>(breaks.Breaks()) / minutes : 0.0,
      static_cast<unsigned long long>(timing.ramp.Breaks()), static_cast<unsigned long long>(timing.ramp.Gaps()), static_cast<unsigned long long>(timing.ramp.SamplesOff()),
      static_cast<unsigned long long>(timing.ramp.SamplesBack()), load[0], load[1], load[2], scheduling.c_str(),
      Describe(timing.setter).c_str(), Describe(timing.switcher).c_str());
  state.counters["waited_for_core_pct"] = waitedShare * 100;
  state.counters["to_host_without_core_wait_median_us"] = withoutWaitMedian;
  state.counters["to_host_without_core_wait_p99_us"] = withoutWaitP99;
  std::printf(
      "%d frames, half event to bufferSwitch: %.1f%% of it the buffer-switch thread waited for a core (ready to "
      "run, its cores held by threads ranking at or above it or by kernel code; the reference's waiter %.1f%% of its "
      "wake-ups); "
      "without those waits median/p99 %.1f/%.1f us, ratio %.2f/%.2f to the reference\n",
      static_cast<int>(frames), waitedShare * 100, reference.waitedForCoreShare * 100, withoutWaitMedian,
      withoutWaitP99,
      ratio(withoutWaitMedian, refMedian), ratio(withoutWaitP99, refP99));
  PrintBreakAccount(static_cast<int>(frames), minutes, breaks, busLate, latePeriods, restarts,
                    static_cast<std::uint64_t>(std::max(late, 0)), reference);
  if (Clock::Trace::Enabled()) std::printf("%s", Clock::Trace::Report().c_str());
  std::fflush(stdout);
}
BENCHMARK(BM_HalfEventToHalfDone)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
