// The driver against careless and hostile hosts: a host that releases the
// driver from inside any call the driver makes into it, that waits in a
// message for a thread that is stopping the driver, that sets its rate from
// the rate notice, that frees its callbacks with its buffers, that calls init
// or createBuffers again, or that calls from two threads at once; and a host
// that does all of these from a seed.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "AsioComObject.h"
#include "AsioDriverFixture.h"
#include "AsioSessionStatus.h"
#include "BlockedThread.h"
#include "Clock.h"
#include "DllExports.h"
#include "Gate.h"
#include "RunningService.h"
#include "Soak.h"
#include "UserMemory.h"
#include "Win32Test.h"
#include "Windows.h"

namespace careless_host {

using namespace std::chrono_literals;

constexpr AsioLong kHostModeSelector = 0x50543035;  // 'PT05': the alternate host mode

class AsioCarelessHost : public AsioDriverFixture {
 protected:
  void TearDown() override {
    AsioDriverFixture::TearDown();
    if (kernel != nullptr) {
      kernel->onStartRequest = nullptr;
      kernel->onEventsSet = nullptr;
    }
    Clock::SetAutoAdvance(true);
  }
  // Started with buffers for every channel.
  void Stream(AsioLong frames = 512) {
    Start();
    ASSERT_EQ(CreateBuffers(6, 4, frames), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(1));
  }
  // One period, and the host's switch for it.
  void Period() {
    const std::size_t before = host.Switches().size();
    kernel->Period();
    ASSERT_TRUE(host.WaitForSwitches(before + 1));
  }
  std::vector<AsioLong> MessagesAfterSetUp() const {
    std::vector<AsioLong> selectors;
    for (const RecordingHost::Message& message : host.Messages()) {
      if (message.selector != kAsioSupportsTimeInfo) {
        selectors.push_back(message.selector);
      }
    }
    return selectors;
  }
  // Whether every buffer the host was given is still the process's memory.
  bool BuffersHeld(AsioLong frames) const {
    for (const ASIOBufferInfo& info : infos) {
      if (info.buffers[0] == nullptr ||
          !WinKernel::UserRangeAccessible(info.buffers[0], static_cast<SIZE_T>(frames) * 8, true)) {
        return false;
      }
    }
    return true;
  }
  // Buffers of the process not yet freed.
  static long Buffers() { return WinKernel::UserAllocations(PsGetCurrentProcess()); }
  // A fresh machine for the next row of a table.
  void NextRow() {
    if (driver != nullptr) {
      Destroy(driver);
      driver = nullptr;
    }
    host.onSwitch = nullptr;
    host.onMessage = nullptr;
    host.onRateChange = nullptr;
    kernel.reset();
    devices.clear();
    host.Clear();
  }
};

// Waits (real time, bounded) until no buffer-switch thread is left.
bool SwitchThreadsGone() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Win32Test::TimerPeriodRequests(1) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A host releases the driver from inside a call that the driver makes into
// it: the reset request of a refused half report, sent on the buffer-switch
// thread or from outputReady, or the switch itself. Nothing of the object is
// touched afterwards (the sanitizers would see it), the thread ends, and
// every handle and buffer of the stream is given back.
TEST_F(AsioCarelessHost, AHostMayReleaseTheDriverFromInsideAnyCallOfTheStream) {
  enum class Sender { ResetRequestOnTheSwitchThread, Switch, OutputReadyOnAHostThread, OutputReadyInsideTheSwitch };
  struct Row {
    const char* what;
    Sender sender;
  };
  const Row rows[] = {
      {"the switch thread's reset request", Sender::ResetRequestOnTheSwitchThread},
      {"the switch", Sender::Switch},
      {"outputReady's reset request on a host thread", Sender::OutputReadyOnAHostThread},
      {"outputReady's reset request inside the switch", Sender::OutputReadyInsideTheSwitch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const long handlesBefore = Win32Test::OpenKernelHandles();
    const long buffersBefore = Buffers();
    Stream();
    ASSERT_TRUE(kernel->WaitForHalfReports(1));
    AsioComObject* const released = driver;
    driver = nullptr;
    std::atomic<int> releases{0};
    std::atomic<pid_t> releasedOn{0};
    auto release = [&] {
      if (releases.fetch_add(1) == 0) {
        releasedOn = ThisThreadId();
        Destroy(released);
      }
    };
    const HookGuard hooks(*this);
    switch (row.sender) {
      case Sender::ResetRequestOnTheSwitchThread:
        host.onMessage = [&](AsioLong selector) {
          if (selector == kAsioResetRequest) release();
        };
        kernel->RaiseStatus(kAsioStatusResetWanted);
        kernel->Period();
        break;
      case Sender::Switch:
        host.onSwitch = [&](AsioLong) { release(); };
        kernel->Period();
        break;
      case Sender::OutputReadyOnAHostThread: {
        std::atomic<bool> reporting{false};
        host.onSwitch = [&](AsioLong) {
          if (!reporting.exchange(true)) released->outputReady();  // from now on the host reports the halves
        };
        kernel->Period();
        ASSERT_TRUE(kernel->WaitForHalfReports(2));
        host.onMessage = [&](AsioLong selector) {
          if (selector == kAsioResetRequest) release();
        };
        kernel->RaiseStatus(kAsioStatusResetWanted);
        EXPECT_EQ(released->outputReady(), ASE_OK);
        break;
      }
      case Sender::OutputReadyInsideTheSwitch:
        host.onMessage = [&](AsioLong selector) {
          if (selector == kAsioResetRequest) release();
        };
        host.onSwitch = [&](AsioLong) {
          if (releases == 0) released->outputReady();
        };
        kernel->RaiseStatus(kAsioStatusResetWanted);
        kernel->Period();
        break;
    }
    ASSERT_TRUE(WaitUntilAsleep(releasedOn, [&] { return releasedOn != 0; }));
    if (row.sender != Sender::OutputReadyOnAHostThread) {
      EXPECT_TRUE(WaitUntilGone(releasedOn)) << "the buffer-switch thread ends";
    }
    EXPECT_TRUE(SwitchThreadsGone()) << "no buffer-switch thread is left";
    EXPECT_EQ(releases.load(), 1);
    EXPECT_EQ(Win32Test::OpenKernelHandles(), handlesBefore) << "the thread's and the events' handles are closed";
    EXPECT_EQ(Buffers(), buffersBefore) << "every buffer is freed";
    EXPECT_EQ(ks.OpenHandles(), 0) << "the release closed the devices";
    const std::vector<AsioLong> messages = MessagesAfterSetUp();
    EXPECT_LE(messages.size(), 1u) << "nothing after the release";
    NextRow();
  }
}

// A host's handler of a message on the buffer-switch thread (also one sent
// from outputReady, which the host calls inside its switch, as hosts that
// use outputReady do), or of the reset watch's request, that waits for the
// host's thread, while that thread stops the driver, disposes of its buffers
// or releases it: the call returns within its bound, the handler goes on,
// and the thread ends once the handler returns. Until then the library is
// not unloaded under it. A switch that goes on after such a message still
// has its buffers and its time information (freed once the thread ends),
// and is still refused what is refused inside a switch. A clock-source
// change that switch announced is not announced again by the stream
// started after it.
TEST_F(AsioCarelessHost, AHostMessageThatWaitsForTheCallerDoesNotHoldStopDisposeOrRelease) {
  enum class Call { Stop, DisposeBuffers, Release };
  enum class Sender { SwitchThread, InsideTheSwitch, ResetWatch };
  struct Row {
    const char* what;
    Sender sender;
    Call call;
  };
  const Row rows[] = {
      {"stop, switch thread", Sender::SwitchThread, Call::Stop},
      {"disposeBuffers, switch thread", Sender::SwitchThread, Call::DisposeBuffers},
      {"release, switch thread", Sender::SwitchThread, Call::Release},
      {"stop, outputReady inside the switch", Sender::InsideTheSwitch, Call::Stop},
      {"disposeBuffers, outputReady inside the switch", Sender::InsideTheSwitch, Call::DisposeBuffers},
      {"release, outputReady inside the switch", Sender::InsideTheSwitch, Call::Release},
      {"release, reset watch", Sender::ResetWatch, Call::Release},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const long handlesBefore = Win32Test::OpenKernelHandles();
    const long memoryBefore = Buffers();
    Stream();
    ASSERT_TRUE(kernel->WaitForHalfReports(1));
    // Announced by the next switch, the one the message comes from (a
    // clock-source change, which leaves the stream as it runs).
    ASSERT_EQ(driver->setClockSource(0), ASE_OK);
    std::atomic<bool> returned{false};
    std::atomic<bool> sawReturn{false};
    std::atomic<HRESULT> unloadInside{S_OK};
    std::atomic<pid_t> handlerThread{0};
    std::atomic<int> calls{0};
    const HookGuard hooks(*this);
    host.onMessage = [&](AsioLong selector) {
      if (selector != kAsioResetRequest || calls.fetch_add(1) != 0) return;
      handlerThread = ThisThreadId();
      // The host's handler waits for its main thread (real time, bounded).
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      sawReturn = returned.load();
      unloadInside = DllCanUnloadNow();
    };
    std::atomic<int> buffersAfter{-1};  // the switch's buffers still held after the message
    std::atomic<ASIOError> refusedAfter{ASE_OK};
    const long buffersBefore = Buffers();
    if (row.sender == Sender::InsideTheSwitch) {
      AsioComObject* const outer = driver;
      host.onSwitch = [&, outer](AsioLong) {
        if (calls != 0) return;
        outer->outputReady();  // the refused report's request is sent inside the switch
        if (calls == 0) return;
        // The switch goes on and uses its buffers.
        buffersAfter = BuffersHeld(512) ? 1 : 0;
        if (row.call != Call::Release) refusedAfter = outer->disposeBuffers();
      };
    }
    if (row.sender != Sender::ResetWatch) {
      kernel->RaiseStatus(kAsioStatusResetWanted);
      kernel->Period();
    } else {
      kernel->SignalNotify();
    }
    ASSERT_TRUE(WaitUntilAsleep(handlerThread, [&] { return handlerThread != 0; }));
    switch (row.call) {
      case Call::Stop:
        EXPECT_EQ(driver->stop(), ASE_OK);
        break;
      case Call::DisposeBuffers:
        EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
        break;
      case Call::Release:
        Destroy(driver);
        driver = nullptr;
        break;
    }
    returned = true;
    ASSERT_TRUE(WaitUntilGone(handlerThread));
    EXPECT_TRUE(sawReturn) << "the call returned while the host's handler waited for it";
    if (row.sender == Sender::InsideTheSwitch) {
      EXPECT_EQ(buffersAfter.load(), 1) << "the buffers were freed under the host's switch";
      if (row.call != Call::Release) {
        EXPECT_EQ(refusedAfter.load(), ASE_InvalidMode) << "disposeBuffers from inside the switch";
      }
    }
    if (row.call == Call::DisposeBuffers) {
      EXPECT_EQ(Buffers(), buffersBefore - 10) << "the buffers are freed once the thread has ended";
    } else if (row.call == Call::Release) {
      EXPECT_EQ(Buffers(), memoryBefore) << "the buffers are freed once the thread has ended";
    }
    if (row.call == Call::Release) {
      EXPECT_EQ(unloadInside.load(), S_FALSE) << "the library is not unloaded under the handler";
      EXPECT_EQ(DllCanUnloadNow(), S_OK) << "and is once its thread has ended";
      EXPECT_EQ(Win32Test::OpenKernelHandles(), handlesBefore);
    } else {
      EXPECT_TRUE(SwitchThreadsGone());
      // The driver streams again.
      if (row.call == Call::DisposeBuffers) {
        ASSERT_EQ(CreateBuffers(6, 4, 512), ASE_OK);
      }
      host.onMessage = nullptr;
      host.onSwitch = nullptr;
      const std::size_t before = host.Switches().size();
      const std::vector<RecordingHost::Switch> earlier = host.Switches();
      EXPECT_TRUE(std::any_of(earlier.begin(), earlier.end(),
                              [](const RecordingHost::Switch& s) { return (s.flags & kClockSourceChanged) != 0; }))
          << "the change was announced";
      ASSERT_EQ(driver->start(), ASE_OK);
      ASSERT_TRUE(host.WaitForSwitches(before + 1));
      Period();
      const std::vector<RecordingHost::Switch> later = host.Switches();
      for (std::size_t i = before; i < later.size(); ++i) {
        EXPECT_EQ(later[i].flags & (kSampleRateChanged | kClockSourceChanged), 0u)
            << "switch " << i << " of the new stream announces the change again";
      }
    }
    NextRow();
  }
}

// A switch that stop let go of inside a message sent from it (outputReady
// inside the switch, its report refused) is no longer the stream's: once the
// host has started the stream again meanwhile, that switch's outputReady
// reports no half of the new stream.
TEST_F(AsioCarelessHost, ASwitchLetGoReportsNoHalfOfTheStreamStartedAfterIt) {
  Stream();
  ASSERT_TRUE(kernel->WaitForHalfReports(1));
  std::atomic<bool> restarted{false};
  std::atomic<pid_t> handlerThread{0};
  std::atomic<int> calls{0};
  std::atomic<long> lateReports{-1};
  AsioComObject* const outer = driver;
  const HookGuard hooks(*this);
  host.onMessage = [&](AsioLong selector) {
    if (selector != kAsioResetRequest || calls.fetch_add(1) != 0) return;
    handlerThread = ThisThreadId();
    // The host's handler waits for its main thread (real time, bounded).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!restarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  host.onSwitch = [&, outer](AsioLong) {
    if (calls != 0) return;
    outer->outputReady();  // the refused report's request is sent inside the switch
    if (calls == 0) return;
    std::size_t before = 0;
    {
      std::lock_guard hold(kernel->lock);
      before = kernel->halfReports.size();
    }
    outer->outputReady();
    std::lock_guard hold(kernel->lock);
    lateReports = static_cast<long>(kernel->halfReports.size() - before);
  };
  kernel->RaiseStatus(kAsioStatusResetWanted);
  kernel->Period();
  ASSERT_TRUE(WaitUntilAsleep(handlerThread, [&] { return handlerThread != 0; }));
  EXPECT_EQ(driver->stop(), ASE_OK);
  EXPECT_EQ(driver->start(), ASE_OK);
  restarted = true;
  ASSERT_TRUE(WaitUntilGone(handlerThread));
  EXPECT_EQ(lateReports.load(), 0) << "the switch let go reported a half of the new stream";
  EXPECT_EQ(driver->stop(), ASE_OK);
}

// A device comes back while the host has buffers: the service library's
// report asks the host to reset, and the host's handler waits for its main
// thread, which releases the driver meanwhile. The release returns within
// its bound, and the library is not unloaded until the report is out.
TEST_F(AsioCarelessHost, AResetRequestOfAReturningDeviceThatWaitsForTheCallerDoesNotHoldRelease) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheSecondHeld(6, 4));
  std::atomic<bool> returned{false};
  std::atomic<bool> sawReturn{false};
  std::atomic<HRESULT> unloadInside{S_OK};
  std::atomic<pid_t> handlerThread{0};
  host.onMessage = [&](AsioLong selector) {
    if (selector != kAsioResetRequest || handlerThread != 0) return;
    handlerThread = ThisThreadId();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!returned && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    sawReturn = returned.load();
    unloadInside = DllCanUnloadNow();
  };
  std::thread library([&] { ReportPresent("SIM:TESSARO:1"); });
  ASSERT_TRUE(WaitUntilAsleep(handlerThread, [&] { return handlerThread != 0; }));
  AsioComObject* const released = driver;
  driver = nullptr;
  auto release = std::async(std::launch::async, [&] { Destroy(released); });
  if (release.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the release waits for the report inside the host's call";
    std::fflush(nullptr);
    std::abort();  // the threads cannot be ended
  }
  returned = true;
  library.join();
  EXPECT_TRUE(sawReturn) << "the release returned while the host's handler waited for it";
  EXPECT_EQ(unloadInside.load(), S_FALSE) << "the library is not unloaded under the report";
  // The service library is let go on a thread of the driver once the report
  // is out.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (DllCanUnloadNow() != S_OK && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(DllCanUnloadNow(), S_OK) << "and is once the report is out";
  host.onMessage = nullptr;
}

// Release meets a device report that has counted itself and not yet said
// that it is inside the host's call. The report thread runs only when the
// releasing thread does not (one CPU, the report's thread idle-scheduled),
// so that destruction waits for the report before it enters the host; the
// host's reset handler then waits for the release. Entering the host wakes
// the waiting release, which gives the report its time-out.
TEST_F(AsioCarelessHost, AReleaseMeetingAReportAboutToCallTheHostIsNotHeldByIt) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheSecondHeld(6, 4));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  std::atomic<bool> armed{true};
  std::atomic<bool> inHook{false};
  std::atomic<pid_t> releasing{0};
  std::atomic<bool> released{false};
  std::atomic<bool> sawRelease{false};
  const std::string path = devices[1].path;
  const HookGuard hooks(*this);
  ks.Answer(0, KSPROPERTY_TYPE_GET, [&](const FakeKsRequest& request, BYTE* data) {
    if (ReadU32(request.request, 0) != 0x55A8C0F3u) return false;  // the clock sources: not asked here
    DriverDeviceDescription description{};
    description.inputChannels = 6;
    description.outputChannels = 4;
    std::strcpy(description.productName, "Tessaro");
    std::memcpy(data, &description, sizeof(description));
    if (request.path == path && armed.exchange(false)) {
      // The report, while it opens the device: it counts itself once this
      // returns, and runs only while the release sleeps.
      pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
      inHook = true;
      EXPECT_TRUE(WaitUntilAsleep(releasing, [] { return false; }));
      sched_param none{};
      EXPECT_EQ(pthread_setschedparam(pthread_self(), SCHED_IDLE, &none), 0);
    }
    return true;
  });
  host.onMessage = [&](AsioLong selector) {
    if (selector != kAsioResetRequest) return;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    sawRelease = released.load();
  };
  std::thread library([&] { ReportPresent("SIM:TESSARO:1"); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!inHook && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(inHook);
  AsioComObject* const gone = driver;
  driver = nullptr;
  auto release = std::async(std::launch::async, [&] {
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    releasing = ThisThreadId();
    Destroy(gone);
    released = true;
  });
  EXPECT_EQ(release.wait_for(5s), std::future_status::ready) << "the release waits for the report's handler";
  release.wait();
  library.join();
  EXPECT_TRUE(sawRelease) << "the release returned only once the handler gave up";
}

// A device report whose host releases the driver inside the reset request
// holds the driver's report block past the driver's end: it lets it go
// before it counts its thread out, so that at no count-out after which the
// library may be unloaded (DllCanUnloadNow answers S_OK) is the block still
// to be freed by the library's code. Seen at the report's count-out, once
// the binders' thread has counted itself out too.
namespace count_out {
std::atomic<pid_t> g_reporter{0};
std::atomic<long> g_blocksAtUnload{-1};
void AtCountOut() {
  if (ThisThreadId() != g_reporter) return;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (DllCanUnloadNow() != S_OK && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (DllCanUnloadNow() == S_OK) g_blocksAtUnload = AsioComObject::ReportBlocks();
}
}  // namespace count_out

TEST_F(AsioCarelessHost, AReportCountsItsThreadOutAfterItsLastActOnTheLibrary) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheSecondHeld(6, 4));
  const long blocksBefore = AsioComObject::ReportBlocks();
  count_out::g_reporter = 0;
  count_out::g_blocksAtUnload = -1;
  AsioComObject* const released = driver;
  driver = nullptr;
  host.onMessage = [&](AsioLong selector) {
    if (selector != kAsioResetRequest || count_out::g_reporter != 0) return;
    count_out::g_reporter = ThisThreadId();
    Destroy(released);
  };
  ComObjectBase::SetThreadEndedTestHook(&count_out::AtCountOut);
  ReportPresent("SIM:TESSARO:1");
  ComObjectBase::SetThreadEndedTestHook(nullptr);
  host.onMessage = nullptr;
  ASSERT_NE(count_out::g_reporter.load(), 0) << "the report asked the host to reset";
  EXPECT_EQ(count_out::g_blocksAtUnload.load(), blocksBefore - 1)
      << "the library could be unloaded while the report still held its block";
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

// A device report that finds no message callback when it reads it (the host
// disposed of its buffers, or changed its block, after the report saw
// callbacks) leaves the library's thread count as it found it: the library
// unloads once the driver is gone, and not while a report runs.
TEST_F(AsioCarelessHost, AReportThatFindsNoMessageCallbackLeavesTheThreadCountAsItWas) {
  ASSERT_NO_FATAL_FAILURE(StartWithTheSecondHeld(6, 4));
  const auto message = host.callbacks.asioMessage;
  host.callbacks.asioMessage = nullptr;  // as it reads after a disposeBuffers on another thread
  const LONG threadsBefore = ComObjectBase::ThreadCount();
  ReportPresent("SIM:TESSARO:1");
  EXPECT_EQ(ComObjectBase::ThreadCount(), threadsBefore) << "the report counted out a thread it never counted in";
  host.callbacks.asioMessage = message;
  Destroy(driver);
  driver = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), S_OK) << "the library never unloads";
}

// The rate the driver already runs at changes nothing: no stop of the
// stream, no notice; so a host that sets the rate again from the notice
// hears one notice per change.
TEST_F(AsioCarelessHost, TheSameRateChangesNothingAndANoticeIsSentOncePerChange) {
  Stream();
  std::atomic<int> depth{0};
  host.onRateChange = [&](double rate) {
    if (++depth < 5) {  // a bound, so that a recursion shows as notices, not as a crashed stack
      EXPECT_EQ(driver->setSampleRate(rate), ASE_OK);
    }
    --depth;
  };
  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
  EXPECT_EQ(host.RateChanges(), std::vector<double>{48000.0}) << "one notice for the one change";
  int stops = 0;
  {
    std::lock_guard hold(kernel->lock);
    stops = kernel->stops;
  }
  EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
  EXPECT_EQ(host.RateChanges().size(), 1u) << "the same rate: no notice";
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->stops, stops) << "the same rate: the stream is not stopped";
    EXPECT_TRUE(kernel->running);
  }
  Period();
  EXPECT_EQ(driver->setSampleRate(44100.0), ASE_OK);
  EXPECT_EQ(host.RateChanges(), (std::vector<double>{48000.0, 44100.0}));
}

// The callbacks belong to the buffers: a host may free them with the
// buffers, and nothing calls through them afterwards (the sanitizers would
// see it); start then has no buffers to stream.
TEST_F(AsioCarelessHost, NothingCallsTheHostThroughCallbacksItFreedWithItsBuffers) {
  enum class After { SetSampleRate, DeviceRemoved, DeviceReturns, Start };
  struct Row {
    const char* what;
    After after;
  };
  const Row rows[] = {
      {"setSampleRate", After::SetSampleRate},
      {"a device removed", After::DeviceRemoved},
      {"a device that returns", After::DeviceReturns},
      {"start", After::Start},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AddDevices(2);
    Publish();
    kernel = std::make_unique<FakeAsioKernel>(*this);
    KsDeviceHandle elsewhere;  // the second controller is another process's while the driver is made
    ASSERT_TRUE(elsewhere.Open(devices[1].path.c_str()));
    driver = Create();
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    std::int32_t word = 1;
    ASSERT_EQ(driver->future(kHostModeSelector, &word), ASE_SUCCESS);
    auto* callbacks = new ASIOCallbacks(host.callbacks);
    infos = {{.isInput = ASIOTrue, .channelNum = 0, .buffers = {}}, {.isInput = ASIOFalse, .channelNum = 0, .buffers = {}}};
    ASSERT_EQ(driver->createBuffers(infos.data(), 2, 512, callbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(1));
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    delete callbacks;
    elsewhere.Release();
    host.Clear();
    switch (row.after) {
      case After::SetSampleRate:
        EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK);
        break;
      case After::DeviceRemoved:
        kernel->SignalNotify();
        for (int i = 0; i < 2000 && ks.OpenHandles() != 0; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(ks.OpenHandles(), 0) << "the devices are closed";
        break;
      case After::DeviceReturns:
        ReportPresent("SIM:TESSARO:1");
        EXPECT_EQ(Channels(driver), std::make_pair(AsioLong{12}, AsioLong{8})) << "the device was taken back";
        break;
      case After::Start:
        EXPECT_EQ(driver->start(), ASE_NotPresent) << "no buffers";
        break;
    }
    EXPECT_TRUE(host.Messages().empty());
    EXPECT_TRUE(host.RateChanges().empty());
    NextRow();
  }
}

// A host that disposes of its buffers inside the first of the messages a
// sender sends in a row, and frees its callbacks with them: the messages
// after it are not sent through the freed block (the sanitizers would see
// it), neither by the reset watch (a reset request, then the device's
// removal) nor by outputReady on a host thread (a reset request, then the
// other rate).
TEST_F(AsioCarelessHost, NoSecondMessageGoesThroughCallbacksFreedInsideTheFirst) {
  enum class Sender { ResetWatch, OutputReady };
  struct Row {
    const char* what;
    Sender sender;
  };
  const Row rows[] = {
      {"reset watch", Sender::ResetWatch},
      {"outputReady on a host thread", Sender::OutputReady},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Start();
    std::int32_t word = 1;
    ASSERT_EQ(driver->future(kHostModeSelector, &word), ASE_SUCCESS);  // both send a second message
    auto* callbacks = new ASIOCallbacks(host.callbacks);
    infos = {{.isInput = ASIOTrue, .channelNum = 0, .buffers = {}}, {.isInput = ASIOFalse, .channelNum = 0, .buffers = {}}};
    ASSERT_EQ(driver->createBuffers(infos.data(), 2, 512, callbacks), ASE_OK);
    ASSERT_EQ(driver->start(), ASE_OK);
    ASSERT_TRUE(host.WaitForSwitches(1));
    std::atomic<bool> disposed{false};
    AsioComObject* const d = driver;
    const HookGuard hooks(*this);
    host.onMessage = [&, d, callbacks](AsioLong selector) {
      if (selector == kAsioResetRequest && !disposed.exchange(true)) {
        EXPECT_EQ(d->disposeBuffers(), ASE_OK);
        delete callbacks;  // the host frees its callbacks with its buffers
      }
    };
    if (row.sender == Sender::ResetWatch) {
      kernel->SignalNotify();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (ks.OpenHandles() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      EXPECT_EQ(ks.OpenHandles(), 0) << "the watch went through";
    } else {
      EXPECT_EQ(driver->outputReady(), ASE_OK);  // from now on the host reports the halves
      kernel->Period();
      ASSERT_TRUE(host.WaitForSwitches(2));
      kernel->RaiseStatus(kAsioStatusResetWanted | kAsioStatusOtherRate);
      EXPECT_EQ(driver->outputReady(), ASE_OK);
    }
    EXPECT_TRUE(disposed.load());
    std::vector<AsioLong> after;
    bool sawReset = false;
    for (const RecordingHost::Message& message : host.Messages()) {
      if (sawReset) after.push_back(message.selector);
      sawReset = sawReset || message.selector == kAsioResetRequest;
    }
    EXPECT_EQ(after, std::vector<AsioLong>{}) << "messages sent after the callbacks were disposed of";
    NextRow();
  }
}

// init on a driver that has buffers or a stream changes nothing of them:
// from inside the host's switch the stream goes on, and between
// createBuffers and start the buffer size stays the one created.
TEST_F(AsioCarelessHost, InitAgainKeepsTheBuffersAndTheStream) {
  Start();
  ASSERT_EQ(CreateBuffers(6, 4, 256), ASE_OK);
  EXPECT_EQ(driver->init(nullptr), ASIOTrue);
  std::atomic<int> inits{0};
  const HookGuard hooks(*this);
  host.onSwitch = [&](AsioLong) {
    if (inits.fetch_add(1) == 0) {
      EXPECT_EQ(driver->init(nullptr), ASIOTrue);
    }
  };
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(host.WaitForSwitches(1));
  for (int i = 0; i < 3; ++i) Period();
  const std::vector<RecordingHost::Switch> switches = host.Switches();
  ASSERT_EQ(switches.size(), 4u);
  for (std::size_t i = 0; i < switches.size(); ++i) {
    EXPECT_EQ(switches[i].position, 256u * (i + 1)) << i;
    EXPECT_TRUE(switches[i].timeInfo) << i;
  }
}

// A second createBuffers whose size the devices refuse leaves the first
// buffers to the host as they were: mapped, and streaming again at once.
TEST_F(AsioCarelessHost, ARefusedSecondCreateBuffersLeavesTheFirstBuffers) {
  Stream();
  const std::vector<ASIOBufferInfo> first = infos;
  ASSERT_EQ(CreateBuffers(6, 4, 100), ASE_InvalidParameter) << "not a step of the granularity";
  infos = first;
  EXPECT_TRUE(BuffersHeld(512));
  {
    std::lock_guard hold(kernel->lock);
    EXPECT_EQ(kernel->bufferSize, 512u);
    EXPECT_TRUE(kernel->inputsMapped);
    EXPECT_TRUE(kernel->outputsMapped);
  }
  const std::size_t before = host.Switches().size();
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(host.WaitForSwitches(before + 1));
  Period();
  EXPECT_EQ(host.Switches().back().position, 1024u);
}

// The devices are closed (the reset watch, after a removal) while
// createBuffers sets their buffer size: the refusal says the hardware is
// gone, not that the size was bad, and the host is left without buffers.
TEST_F(AsioCarelessHost, CreateBuffersWhoseDevicesAreClosedMeanwhileAnswersAHardwareFault) {
  Start();
  Gate closing;  // the watch is closing the devices; it goes on once the size is being set
  std::atomic<pid_t> watch{0};
  kernel->onReleaseNotify = [&] {
    if (watch != 0) return;
    watch = ThisThreadId();
    EXPECT_TRUE(closing.Wait());
  };
  std::atomic<int> asked{0};
  host.onMessage = [&](AsioLong selector) {
    // The question createBuffers asks before it takes its lock.
    if (selector != kAsioSupportsTimeInfo || asked.fetch_add(1) != 0) return;
    kernel->SignalNotify();
    EXPECT_TRUE(closing.WaitReached());
  };
  std::atomic<int> sizes{0};
  kernel->onBufferSizeRequest = [&] {
    if (sizes.fetch_add(1) != 0) return;
    closing.Open();
    EXPECT_TRUE(WaitUntilGone(watch)) << "the watch closed the devices";
  };
  const long buffersBefore = Buffers();
  EXPECT_EQ(CreateBuffers(6, 4, 512), ASE_HWMalfunction);
  kernel->onReleaseNotify = nullptr;
  kernel->onBufferSizeRequest = nullptr;
  EXPECT_EQ(ks.OpenHandles(), 0) << "the watch closed the devices";
  EXPECT_EQ(Buffers(), buffersBefore);
  EXPECT_EQ(driver->start(), ASE_HWMalfunction);
}

// Two host threads that start at once: one starts the stream, the other is
// told it runs already.
TEST_F(AsioCarelessHost, OfTwoStartsAtOnceOneStartsTheStream) {
  Start();
  ASSERT_EQ(CreateBuffers(6, 4, 512), ASE_OK);
  Gate gate;
  std::atomic<int> held{0};
  kernel->onEventsSet = [&] {
    if (held.fetch_add(1) == 0) {
      EXPECT_TRUE(gate.Wait());
    }
  };
  std::promise<ASIOError> first;
  std::thread one([&] { first.set_value(driver->start()); });
  ASSERT_TRUE(gate.WaitReached());
  std::atomic<pid_t> secondId{0};
  std::atomic<bool> secondDone{false};
  std::promise<ASIOError> second;
  std::thread two([&] {
    secondId = ThisThreadId();
    second.set_value(driver->start());
    secondDone = true;
  });
  EXPECT_TRUE(WaitUntilAsleep(secondId, [&] { return secondDone.load(); }));
  gate.Open();
  one.join();
  two.join();
  std::vector<ASIOError> answers = {first.get_future().get(), second.get_future().get()};
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<ASIOError>{ASE_InvalidMode, ASE_OK}));
  ASSERT_TRUE(host.WaitForSwitches(1));
  Period();
  std::lock_guard hold(kernel->lock);
  EXPECT_EQ(kernel->starts, 1);
}

// A rate change that races a stop on another thread never starts the
// stream again after the stop has returned.
TEST_F(AsioCarelessHost, ARateChangeDoesNotRestartAStreamStoppedMeanwhile) {
  Stream();
  Gate gate;
  kernel->onStartRequest = [&] { EXPECT_TRUE(gate.Wait()); };  // the restart after the new rate
  std::thread changer([&] { EXPECT_EQ(driver->setSampleRate(48000.0), ASE_OK); });
  ASSERT_TRUE(gate.WaitReached());
  std::atomic<pid_t> stopperId{0};
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopperId = ThisThreadId();
    EXPECT_EQ(driver->stop(), ASE_OK);
    stopped = true;
  });
  EXPECT_TRUE(WaitUntilAsleep(stopperId, [&] { return stopped.load(); }));
  gate.Open();
  changer.join();
  stopper.join();
  kernel->onStartRequest = nullptr;
  std::lock_guard hold(kernel->lock);
  EXPECT_FALSE(kernel->running) << "stopped after stop returned";
}

// Two host threads that set a private setting to opposite values at once:
// the device ends on the value the driver took last, so that a later
// change always reaches it (monitoring at once, routing at once, and
// routing through the worker against routing at once). The service library
// takes each value after a while of its own, so that a send decided first
// may arrive last.
TEST_F(AsioCarelessHost, OppositePrivateSettingsFromTwoThreadsLeaveTheDeviceOnTheLastTaken) {
  constexpr AsioLong kGd02 = 0x47643032;
  enum class Path { MonitorAtOnce, RoutingAtOnce, RoutingThroughTheWorker };
  struct Row {
    const char* what;
    Path path;
    std::int32_t id;
  };
  const Row rows[] = {
      {"monitoring, at once", Path::MonitorAtOnce, -240},
      {"routing, at once", Path::RoutingAtOnce, -241},
      {"routing, through the worker and at once", Path::RoutingThroughTheWorker, -241},
  };
  Start(2);
  // Every other value waits a while before the library takes it.
  onSend = [] {
    static std::atomic<unsigned> sends{0};
    if (sends.fetch_add(1) % 2 == 0) std::this_thread::sleep_for(20us);
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto atOnce = [&](bool value) {
      if (row.path == Path::MonitorAtOnce) {
        driver->SendParam240(value);
      } else {
        driver->SendParam241(value, true);
      }
    };
    for (int round = 0; round < 150; ++round) {
      const bool first = round % 2 == 0;
      std::atomic<int> ready{0};
      auto set = [&](bool value, bool viaWorker) {
        ++ready;
        while (ready < 2) std::this_thread::yield();
        if (viaWorker) {
          std::int32_t on = value ? 1 : 0;
          EXPECT_EQ(driver->future(kGd02, &on), ASE_SUCCESS);
        } else {
          atOnce(value);
        }
      };
      std::thread one(set, first, row.path == Path::RoutingThroughTheWorker);
      std::thread two(set, !first, false);
      one.join();
      two.join();
      // A later change reaches both devices (the worker may still hold a
      // change taken before it: real time, bounded).
      for (const bool value : {first, !first}) {
        atOnce(value);
        for (const char* device : {"SIM:TESSARO:0", "SIM:TESSARO:1"}) {
          PX::Variant sent;
          const auto deadline = std::chrono::steady_clock::now() + 10s;
          while ((!LastSent(device, row.id, &sent) || sent.GetBool() != value) &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
          }
          ASSERT_EQ(sent.GetBool(), value) << "round " << round << ", " << device << ": the device stays on the "
                                           << (value ? "false" : "true") << " sent before";
        }
      }
    }
  }
  onSend = nullptr;
}

// A host that calls the driver from its answer to whether it takes time
// information (a question createBuffers asks) finds the driver's lock free.
TEST_F(AsioCarelessHost, AHostMayCallTheDriverFromTheTimeInformationQuestion) {
  Start();
  std::atomic<int> asked{0};
  host.onMessage = [&](AsioLong selector) {
    if (selector == kAsioSupportsTimeInfo && asked.fetch_add(1) == 0) {
      EXPECT_EQ(driver->stop(), ASE_OK);
      EXPECT_EQ(driver->disposeBuffers(), ASE_OK);
    }
  };
  auto created = std::async(std::launch::async, [&] { return CreateBuffers(6, 4, 512); });
  if (created.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "createBuffers holds its lock while it asks the host";
    std::fflush(nullptr);
    std::abort();  // the thread cannot be ended
  }
  EXPECT_EQ(created.get(), ASE_OK);
  host.onMessage = nullptr;
  ASSERT_EQ(driver->start(), ASE_OK);
  ASSERT_TRUE(host.WaitForSwitches(1));
}

}  // namespace careless_host

namespace careless_host {

// What is wrong with the connections the service counts to each device
// (index by device) for the one driver left: each holds one, its own.
// Empty when nothing is.
std::string ConnectionsFault(const std::vector<std::size_t>& counts) {
  std::string fault;
  for (std::size_t n = 0; n < counts.size(); ++n) {
    if (counts[n] != 1) {
      fault += "device " + std::to_string(n) + ": " + std::to_string(counts[n]) +
               " connections, where the driver left holds one; ";
    }
  }
  return fault;
}

// The hostile host's answers from the driver, as the host judges them from
// what it asked. Each answers what is wrong, empty when nothing is.
//
// start: never from inside the host's switch; without buffers (known when no
// call changed them meanwhile) never started; with them never "no buffers".
enum class KnownBuffers { None, Some, Unknown };
std::string StartAnswerFault(bool onSwitchThread, KnownBuffers known, ASIOError e) {
  if (e != ASE_OK && e != ASE_InvalidMode && e != ASE_NotPresent && e != ASE_HWMalfunction) {
    return "start answered " + std::to_string(e);
  }
  if (onSwitchThread && e == ASE_OK) return "started from inside the switch";
  if (known == KnownBuffers::None && e != ASE_NotPresent && e != ASE_HWMalfunction) {
    return "started without buffers: " + std::to_string(e);
  }
  if (known == KnownBuffers::Some && e == ASE_NotPresent) return "started with buffers";
  return {};
}

// createBuffers: `frames` per half (none at 0 or below, 100 no step of the
// granularity), with channels that are `valid` or not, from inside the
// host's switch, or from a host thread's top (else inside a callback, where
// a message on the switch thread is refused as the switch).
struct CreateBuffersAsked {
  AsioLong frames;
  bool valid;
  bool onSwitchThread;
  bool top;
};
std::string CreateBuffersAnswerFault(const CreateBuffersAsked& asked, ASIOError e) {
  const std::string answered = " answered " + std::to_string(e);
  if (asked.frames <= 0) return e == ASE_InvalidParameter ? "" : "no size" + answered;
  if (asked.onSwitchThread) return e == ASE_InvalidMode ? "" : "from inside the switch" + answered;
  const bool insideAMessage = !asked.top && e == ASE_InvalidMode;
  if (!asked.valid) {
    return e == ASE_InvalidParameter || e == ASE_InvalidMode || e == ASE_HWMalfunction ? "" : "bad channels" + answered;
  }
  if (asked.frames == 100) {
    return e == ASE_InvalidParameter || e == ASE_HWMalfunction || e == ASE_NotPresent || insideAMessage
               ? ""
               : "a size off the granularity" + answered;
  }
  return e == ASE_OK || e == ASE_HWMalfunction || e == ASE_NotPresent || insideAMessage ? "" : "good buffers" + answered;
}

// disposeBuffers: refused inside the host's switch, done from a host
// thread's top, either inside a callback (a message on the switch thread).
std::string DisposeBuffersAnswerFault(bool onSwitchThread, bool top, ASIOError e) {
  const std::string answered = " answered " + std::to_string(e);
  if (onSwitchThread) return e == ASE_InvalidMode ? "" : "from inside the switch" + answered;
  if (top) return e == ASE_OK ? "" : "from a host thread" + answered;
  return e == ASE_OK || e == ASE_InvalidMode ? "" : "inside a callback" + answered;
}

// The calls a handler may wait for another host thread to make.
enum class HandlerCall { Stop, DisposeBuffers, Release, Remake };
constexpr const char* kHandlerCallNames[] = {"stop", "disposeBuffers", "Release", "Release and make again"};

// How long a handler waits for the call it asked of another thread: what
// the driver itself may wait for in that call (a buffer-switch thread, a
// report, a reset watch inside the host's calls, which it then gives up on),
// five times over for a loaded machine, and five seconds more for the rest
// of its work. A call still under way then is a deadlock.
std::chrono::milliseconds HandlerWaitBound(HandlerCall call) {
  const DWORD driverWaits = call == HandlerCall::Stop || call == HandlerCall::DisposeBuffers
                                ? kBufferSwitchStopMs
                                : kBufferSwitchStopMs + kReportStopMs + kResetWatchStopMs;
  return std::chrono::milliseconds(5 * driverWaits + 5000);
}
std::string HandlerWaitFault(HandlerCall call, bool returned, std::chrono::milliseconds waited) {
  if (returned) return {};
  return "a host's handler waited " + std::to_string(waited.count()) + " ms for " +
         kHandlerCallNames[static_cast<int>(call)] + " on another of its threads: a deadlock";
}

// A hostile host from a seed: one to three host threads call the operations
// in random order with valid and invalid arguments, and the host re-enters
// the driver from every callback on every thread (stop, start,
// disposeBuffers, setSampleRate, init, outputReady, Release), while the
// kernel refuses half reports with status, wakes the thread twice, and
// devices go and come back. A released driver is made again. The host never
// calls a driver it has released, nor releases one that another of its
// threads is calling (no driver can survive that).
//
// Some seeds run on the device service's own library and a running service,
// whose reports of a device that comes back reach the driver on the
// library's thread whenever they come: there the host also makes the driver
// again from inside a reset request (itself, or on another of its threads
// while the handler waits), and the driver left at the end must still be
// connected to every device (the service counts one connection each); a
// last round releases a driver from a reset request that came to a
// connection whose answer the service holds.
//
// The host frees each callback block it handed createBuffers once the
// driver is done with it (after a disposeBuffers, a createBuffers or a
// Release that followed it), so that a call through a forgotten block is a
// sanitizer report; its switch writes into the buffers it was given at its
// start and again at its end. Some of its message and rate handlers wait
// for another of its threads to stop the driver, dispose of the buffers or
// release the driver, with a deadline: a handler that waits past it is a
// deadlock, which fails the seed. Answers are checked against what the host
// knows of the driver's state when no other call may change it.
class HostileHost {
 public:
  // With `service`, the devices are the running service's, reached through
  // its own library.
  HostileHost(SimulatedMachine& machine, RecordingHost& host, std::uint32_t seed, RunningService* service = nullptr)
      : m_machine(machine), m_host(host), m_seed(seed), m_service(service) {}

  struct Counts {
    std::atomic<int> releases{0};
    std::atomic<int> releasesInCallbacks{0};  // from inside a call the driver made into the host
    std::atomic<int> releasesInSwitches{0};
    std::atomic<int> creations{0};
    std::atomic<int> switches{0};
    std::atomic<int> starts{0};
    std::atomic<int> blocksFreed{0};     // callback blocks the host freed before the end
    std::atomic<int> handlersWaited{0};  // handlers that waited for another host thread's call
    std::atomic<int> remadeInRequests{0};  // drivers made again inside a reset request, or while it waited
  };

  // A random number below n for this thread (each thread its own stream).
  // The driver's threads draw from streams of their own, seeded from the
  // seed and the thread.
  std::uint32_t Below(std::uint32_t n) {
    if (t_randomOwner != this) {
      t_randomOwner = this;
      t_random.seed(m_seed ^ (0x9E3779B9u * static_cast<std::uint32_t>(GetCurrentThreadId())));
    }
    return static_cast<std::uint32_t>(t_random() % n);
  }
  void UseStream(std::uint32_t stream) {
    t_random.seed(m_seed * 7919u + stream);
    t_randomOwner = this;
  }
  static void ForgetStream() { t_randomOwner = nullptr; }

  // A driver, made when there is none; the second controller held
  // elsewhere meanwhile when `holdSecond` says so, else as drawn.
  void Make(std::optional<bool> holdSecond = std::nullopt) {
    std::lock_guard hold(m_lock);
    if (m_driver != nullptr || m_inside != 0 || m_destroying != 0) return;
    m_elsewhere->Release();
    m_deviceBack = false;
    if (m_machine.devices.size() > 1 && holdSecond.value_or(Below(2) == 0)) {
      // The second controller is another process's while the driver is made.
      m_elsewhere->Open(m_machine.devices[1].path.c_str());
    }
    m_driver = m_machine.Create();
    ++m_generation;
    m_buffers.clear();
    m_bufferState = BufferState::None;
    ++counts.creations;
    EXPECT_NE(m_driver, nullptr);
    if (m_driver != nullptr) {
      EXPECT_EQ(m_driver->init(nullptr), ASIOTrue);
    }
  }

  // Runs `call` on the driver, unless there is none.
  template <typename Call>
  void On(Call call) {
    AsioComObject* driver = nullptr;
    {
      std::lock_guard hold(m_lock);
      if (m_driver == nullptr) return;
      driver = m_driver;
      ++m_inside;
    }
    ++t_made;
    ++t_depth;
    call(driver);
    --t_depth;
    std::lock_guard hold(m_lock);
    --m_inside;
  }

  // Releases the driver when no other thread of the host is calling it.
  void Release() {
    AsioComObject* driver = nullptr;
    int generation = 0;
    {
      std::lock_guard hold(m_lock);
      if (m_driver == nullptr || m_inside != t_depth) return;
      driver = m_driver;
      generation = m_generation;
      m_driver = nullptr;
      ++m_destroying;
      ++m_changing;
      ++m_changes;
    }
    ++t_made;
    SimulatedMachine::Destroy(driver);
    ++counts.releases;
    counts.releasesInCallbacks += t_inCallback ? 1 : 0;
    counts.releasesInSwitches += t_inSwitch ? 1 : 0;
    std::lock_guard hold(m_lock);
    FreeBlocks(generation, ~std::uint64_t{0});  // the driver is gone: none is used
    if (generation == m_generation) {
      m_buffers.clear();
      m_bufferState = BufferState::None;
    }
    --m_changing;
    --m_destroying;
  }

  // The host lets the driver go and makes it again, when it may.
  bool Remake(std::optional<bool> holdSecond = std::nullopt) {
    Release();
    {
      std::lock_guard hold(m_lock);
      if (m_driver != nullptr) return false;
    }
    Make(holdSecond);
    std::lock_guard hold(m_lock);
    return m_driver != nullptr;
  }

  // The device held elsewhere comes back.
  void DeviceBack() {
    if (m_service != nullptr) {
      {
        std::lock_guard hold(m_lock);
        if (m_driver == nullptr || m_deviceBack || !m_elsewhere->IsOpen()) return;
        m_elsewhere->Release();
        m_deviceBack = true;
      }
      // Reported on the library's thread, whenever it comes: the driver may
      // be released meanwhile, and another made.
      m_service->memory[1]->SetAttached(false);
      m_service->memory[1]->SetAttached(true);
      return;
    }
    {
      std::lock_guard hold(m_lock);
      if (m_driver == nullptr || m_deviceBack || !m_elsewhere->IsOpen()) return;
      m_elsewhere->Release();
      m_deviceBack = true;
      ++m_inside;  // the report calls the driver: it is not released meanwhile
    }
    ++t_depth;
    m_machine.ReportPresent("SIM:TESSARO:1");
    --t_depth;
    std::lock_guard hold(m_lock);
    --m_inside;
  }

  // One operation, as a host thread calls it (top) or from inside a callback.
  void Operation(bool top) {
    const bool onSwitchThread = t_inSwitch;
    switch (Below(top ? 20 : 9)) {
      case 0:
      case 13:
      case 14:
        On([&](AsioComObject* d) {
          const Known before = Quiet();
          const ASIOError e = d->start();
          // Unless a buffer changed meanwhile, the answer follows from whether there are any.
          KnownBuffers known = KnownBuffers::Unknown;
          if (const Known after = Quiet(); before.quiet && after.quiet && before.changes == after.changes) {
            known = before.state == BufferState::None   ? KnownBuffers::None
                    : before.state == BufferState::Some ? KnownBuffers::Some
                                                        : KnownBuffers::Unknown;
          }
          if (const std::string fault = StartAnswerFault(onSwitchThread, known, e); !fault.empty()) {
            ADD_FAILURE() << fault;
          }
          if (e == ASE_OK) ++counts.starts;
        });
        break;
      case 1:
        Stop();
        break;
      case 2:
        DisposeBuffers(onSwitchThread, top);
        break;
      case 3:
        On([&](AsioComObject* d) {
          const double rates[] = {44100.0, 48000.0, 96000.0, 0.0, -1.0};
          const double rate = rates[Below(5)];
          const ASIOError e = d->setSampleRate(rate);
          if (rate <= 0) {
            EXPECT_EQ(e, ASE_InvalidParameter);
          } else if (rate == 96000.0) {
            EXPECT_EQ(e, ASE_NoClock) << "a rate no device takes";
          } else {
            EXPECT_TRUE(e == ASE_OK || e == ASE_NoClock || e == ASE_HWMalfunction) << e;
          }
        });
        break;
      case 4:
        On([&](AsioComObject* d) { EXPECT_EQ(d->init(nullptr), ASIOTrue); });
        break;
      case 5:
        On([&](AsioComObject* d) { EXPECT_EQ(d->outputReady(), ASE_OK); });
        break;
      case 6:
        if (top ? Below(8) == 0 : Below(2) == 0) Release();
        break;
      case 7:
        On([&](AsioComObject* d) {
          ASIOSamples position{};
          ASIOTimeStamp stamp{};
          const ASIOError e = d->getSamplePosition(&position, &stamp);
          EXPECT_TRUE(e == ASE_OK || e == ASE_HWMalfunction) << e;  // the kernel's position, of a closed device
          EXPECT_EQ(d->getSamplePosition(nullptr, &stamp), ASE_InvalidParameter);
        });
        break;
      case 8:
        CreateBuffers(onSwitchThread, top);
        break;
      case 9:
        On([&](AsioComObject* d) {
          AsioLong in = 0, out = 0;
          EXPECT_EQ(d->getChannels(&in, &out), ASE_OK);
          EXPECT_TRUE((in == 6 && out == 4) || (in == 12 && out == 8) || (in == 0 && out == 0)) << in << '/' << out;
          EXPECT_EQ(d->getChannels(nullptr, &out), ASE_InvalidParameter);
          ASIOChannelInfo info{};
          info.channel = static_cast<AsioLong>(Below(16)) - 2;
          info.isInput = Below(2) == 0 ? ASIOTrue : ASIOFalse;
          const Known before = Quiet();
          const ASIOError e = d->getChannelInfo(&info);
          EXPECT_TRUE(e == ASE_OK || e == ASE_InvalidParameter) << e;
          if (info.channel < 0) {
            EXPECT_EQ(e, ASE_InvalidParameter);
          }
          if (const Known after = Quiet(); e == ASE_OK && before.quiet && after.quiet &&
                                            before.changes == after.changes && before.state != BufferState::Unknown) {
            EXPECT_EQ(info.isActive != ASIOFalse, before.HasBuffer(info.isInput != ASIOFalse, info.channel))
                << "a channel's buffers as created";
          }
        });
        break;
      case 10:
        On([&](AsioComObject* d) {
          const AsioLong selectors[] = {1, 3, 9, 0x44673031, 0x44673033, kHostModeSelector, 0x50543036, 12345};
          std::int32_t word = static_cast<std::int32_t>(Below(2));
          const AsioLong selector = selectors[Below(8)];
          const bool withParameter = Below(4) != 0;
          ASIOInputMonitor monitor{};
          monitor.input = static_cast<AsioLong>(Below(6)) - 1;
          monitor.state = static_cast<ASIOBool>(Below(2));
          monitor.gain = 0x20000000;
          monitor.pan = 0x3FFFFFFF;
          void* parameter = selector == 3 ? static_cast<void*>(&monitor) : static_cast<void*>(&word);
          const ASIOError e = d->future(selector, withParameter ? parameter : nullptr);
          if (selector == 12345) {
            EXPECT_EQ(e, ASE_NotPresent);
          }
          if (selector == 3 && !withParameter) {
            EXPECT_EQ(e, ASE_InvalidParameter);
          }
        });
        break;
      case 11:
        DeviceBack();
        break;
      case 12:
        On([&](AsioComObject* d) {
          AsioLong a = 0, b = 0, c = 0, g = 0;
          const ASIOError e = d->getBufferSize(&a, &b, &c, &g);
          EXPECT_TRUE(e == ASE_OK || e == ASE_HWMalfunction) << e;
          EXPECT_EQ(d->canSampleRate(std::nan("")), ASE_NoClock);
        });
        break;
      case 15:
      case 16:
      case 17:
        Make();  // when there is none
        break;
      default:
        Make();
        CreateBuffers(onSwitchThread, top);
        break;
    }
  }

  void CreateBuffers(bool onSwitchThread, bool top) {
    On([&](AsioComObject* d) {
      std::vector<ASIOBufferInfo> infos;
      const int inputs = static_cast<int>(Below(4));
      const int outputs = static_cast<int>(Below(4)) + (inputs == 0 ? 1 : 0);
      for (int i = 0; i < inputs; ++i) infos.push_back({.isInput = ASIOTrue, .channelNum = i, .buffers = {}});
      for (int i = 0; i < outputs; ++i) infos.push_back({.isInput = ASIOFalse, .channelNum = i, .buffers = {}});
      const AsioLong sizes[] = {512, 256, 64, 100, 0};
      const AsioLong frames = sizes[Below(5)];
      bool valid = frames > 0;
      switch (Below(8)) {
        case 0:  // a channel twice
          infos.push_back(infos.front());
          valid = false;
          break;
        case 1:  // a channel no device has
          infos.push_back({.isInput = ASIOFalse, .channelNum = 40, .buffers = {}});
          valid = false;
          break;
        default:
          break;
      }
      // A block of its own, which the host frees once the driver is done with it.
      auto* block = new ASIOCallbacks(m_host.callbacks);
      const Change begun = BeginChange();
      const ASIOError e = d->createBuffers(infos.data(), static_cast<AsioLong>(infos.size()), frames, block);
      const CreateBuffersAsked asked = {.frames = frames, .valid = valid, .onSwitchThread = onSwitchThread, .top = top};
      if (const std::string fault = CreateBuffersAnswerFault(asked, e); !fault.empty()) {
        ADD_FAILURE() << "createBuffers: " << fault;
      }
      std::vector<Buffer> given;
      std::lock_guard hold(m_lock);
      if (e == ASE_OK) {
        for (const ASIOBufferInfo& info : infos) {
          // Unless another call may have disposed of them meanwhile, the host's.
          for (void* half : info.buffers) {
            EXPECT_TRUE(half != nullptr &&
                        (!Alone(begun) || WinKernel::UserRangeAccessible(
                                              half, static_cast<SIZE_T>(frames) * sizeof(std::int32_t), true)))
                << "a buffer the host may not use";
          }
          given.push_back({.input = info.isInput != ASIOFalse, .channel = info.channelNum,
                           .halves = {info.buffers[0], info.buffers[1]}});
        }
      }
      const int generation = m_generation;
      if (e == ASE_OK) {
        FreeBlocks(generation, begun.begun);  // the earlier buffers' blocks
        m_blocks.push_back({.block = block, .generation = generation, .installed = ++m_clock});
      } else {
        delete block;  // not taken, or forgotten with the buffers it was to have
      }
      // A refusal with the earlier buffers kept changes nothing; after the
      // others the buffers are gone, or (a device that failed meanwhile) not known.
      const bool kept = e == ASE_InvalidParameter || e == ASE_InvalidMode || e == ASE_NotPresent;
      EndChange(begun,
                e == ASE_OK         ? BufferState::Some
                : e == ASE_NoMemory ? BufferState::None
                : kept              ? BufferState::Kept
                                    : BufferState::Unknown,
                std::move(given));
    });
  }

  void DisposeBuffers(bool onSwitchThread, bool top) {
    On([&](AsioComObject* d) {
      const Change begun = BeginChange();
      const ASIOError e = d->disposeBuffers();
      if (const std::string fault = DisposeBuffersAnswerFault(onSwitchThread, top, e); !fault.empty()) {
        ADD_FAILURE() << "disposeBuffers: " << fault;
      }
      std::lock_guard hold(m_lock);
      if (e == ASE_OK) {
        FreeBlocks(m_generation, begun.begun);  // the host frees its callbacks with its buffers
      }
      EndChange(begun, e == ASE_OK ? BufferState::None : BufferState::Kept, {});
    });
  }

  void Stop() {
    On([&](AsioComObject* d) {
      const ASIOError e = d->stop();
      EXPECT_TRUE(e == ASE_OK || e == ASE_HWMalfunction) << e;
    });
  }

  // A handler waits until another thread of the host has made one of the
  // calls a host makes when it is done with the stream (stop, disposeBuffers,
  // Release; with `remake`, also Release and make the driver again) and it
  // has returned. No thread free to make it within a while, or no driver to
  // make it on (or, for Release, another thread inside a call): the handler
  // goes on, and is not counted as one that waited. A call taken and not
  // returned within its bound (HandlerWaitBound) is a deadlock: the seed
  // fails with its replay line and the process ends (the threads cannot be
  // ended otherwise).
  void WaitForAnotherThread(bool remake = false) {
    auto request = std::make_shared<Request>();
    request->call = static_cast<HandlerCall>(Below(remake ? 4 : 3));
    std::unique_lock hold(m_mailLock);
    if (m_posted != nullptr || m_hostThreads < 2) return;
    m_posted = request;
    m_mail.notify_all();
    if (!m_mail.wait_for(hold, 2s, [&] { return request->taken; })) {
      m_posted = nullptr;
      return;
    }
    const auto taken = std::chrono::steady_clock::now();
    const bool returned = m_mail.wait_for(hold, HandlerWaitBound(request->call), [&] { return request->done; });
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - taken);
    if (const std::string fault = HandlerWaitFault(request->call, returned, waited); !fault.empty()) {
      ADD_FAILURE() << fault;
      std::fflush(nullptr);
      std::abort();  // the threads cannot be ended
    }
    if (request->made) ++counts.handlersWaited;
  }

  // A host thread between its operations: makes the call a handler waits
  // for, or sleeps for up to `micros` while none is asked.
  void Serve(std::uint32_t micros) {
    std::shared_ptr<Request> request;
    {
      std::unique_lock hold(m_mailLock);
      m_mail.wait_for(hold, std::chrono::microseconds(micros), [&] { return m_posted != nullptr; });
      if (m_posted == nullptr) return;
      request = std::move(m_posted);
      request->taken = true;
      m_mail.notify_all();
    }
    const int made = t_made;
    switch (request->call) {
      case HandlerCall::Stop:
        Stop();
        break;
      case HandlerCall::DisposeBuffers:
        DisposeBuffers(false, true);
        break;
      case HandlerCall::Release:
        Release();
        break;
      case HandlerCall::Remake:
        if (Remake()) ++counts.remadeInRequests;
        break;
    }
    std::lock_guard hold(m_mailLock);
    request->made = t_made != made;
    request->done = true;
    m_mail.notify_all();
  }

  // A host thread starts and ends.
  void HostThreadStarts() {
    t_hostThread = true;
    std::lock_guard hold(m_mailLock);
    ++m_hostThreads;
  }
  void HostThreadEnds() {
    t_hostThread = false;
    std::lock_guard hold(m_mailLock);
    --m_hostThreads;
  }

  // The callbacks: each may call the driver again.
  void Install() {
    m_host.supportsTimeInfo = Below(3) != 0 ? 1 : 0;
    m_host.acceptsBufferSizeChange = Below(2);
    m_host.onSwitch = [this](AsioLong half) {
      ++counts.switches;
      // The buffers of this switch, as the host knows them at its start.
      std::vector<void*> used;
      {
        std::lock_guard hold(m_lock);
        if (m_changing == 0 && m_bufferState == BufferState::Some && (half == 0 || half == 1)) {
          for (const Buffer& buffer : m_buffers) used.push_back(buffer.halves[static_cast<std::size_t>(half)]);
        }
      }
      Write(used);
      const bool outer = t_inSwitch;
      t_inSwitch = true;
      InCallback(2, 8);
      t_inSwitch = outer;
      Write(used);  // still the host's until its switch returns
    };
    m_host.onMessage = [this](AsioLong selector) {
      // A reset request on a thread of the driver's or the library's, outside
      // the host's switch: with the service's library, a careless host makes
      // the driver again, itself or on another thread while it waits.
      const bool remake = m_service != nullptr && selector == kAsioResetRequest && !t_hostThread && !t_inSwitch;
      if (remake && Below(3) == 0) {
        if (Remake()) ++counts.remadeInRequests;
        return;
      }
      if (Below(remake ? 3 : 8) == 0) WaitForAnotherThread(remake);
      InCallback(2, 4);
    };
    m_host.onRateChange = [this](double) {
      if (Below(4) == 0) WaitForAnotherThread();
      InCallback(3, 3);
    };
  }

  // The host writes a sample into each of the halves.
  static void Write(const std::vector<void*>& halves) {
    for (void* half : halves) {
      if (!WinKernel::UserRangeAccessible(half, sizeof(std::int32_t), true)) {
        ADD_FAILURE() << "the buffers were freed under the host's switch";
        return;
      }
      *static_cast<std::int32_t*>(half) = 0x1234;
    }
  }

  // One time in `oneIn`, while this thread's calls are fewer than `depth`:
  // an operation from inside the callback.
  void InCallback(int depth, std::uint32_t oneIn) {
    if (t_depth >= depth || Below(oneIn) != 0) return;
    const bool outer = t_inCallback;
    t_inCallback = true;
    Operation(false);
    t_inCallback = outer;
  }

  void Uninstall() {
    m_host.onSwitch = nullptr;
    m_host.onMessage = nullptr;
    m_host.onRateChange = nullptr;
  }

  // With the service's library: the driver left, if any, is connected to
  // every device once the ends of the drivers before it are over: once the
  // reports of those drivers have let their blocks go, which their binders'
  // ends come before (the service sees a connection close on its own thread,
  // later: real time, bounded).
  void CheckConnections() {
    if (m_service == nullptr) return;
    {
      std::lock_guard hold(m_lock);
      if (m_driver == nullptr) return;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (AsioComObject::ReportBlocks() != 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(AsioComObject::ReportBlocks(), 1) << "an old driver's report is still under way";
    std::vector<std::size_t> counts(m_machine.devices.size());
    for (std::size_t n = 0; n < counts.size(); ++n) {
      while ((counts[n] = m_service->service.ConnectionCount(m_machine.devices[n].id)) != 1 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (const std::string fault = ConnectionsFault(counts); !fault.empty()) {
      ADD_FAILURE() << "the driver lost its connections: " << fault;
    }
  }

  // A driver made while the second controller is held elsewhere, with
  // buffers for one input and one output.
  void MakeWithBuffers() {
    Make(true);
    On([&](AsioComObject* d) {
      std::vector<ASIOBufferInfo> infos = {{.isInput = ASIOTrue, .channelNum = 0, .buffers = {}},
                                           {.isInput = ASIOFalse, .channelNum = 0, .buffers = {}}};
      auto* block = new ASIOCallbacks(m_host.callbacks);
      EXPECT_EQ(d->createBuffers(infos.data(), 2, 512, block), ASE_OK);
      std::lock_guard hold(m_lock);
      m_blocks.push_back({.block = block, .generation = m_generation, .installed = ++m_clock});
    });
  }

  // The last round of a seed on the service's library, once nothing else
  // calls the host: a driver with buffers, made while the second controller
  // is held elsewhere, hears the controller come back; the host answers the
  // reset request by making the driver again while the request is inside its
  // handler (the handler itself, or this thread while the handler waits),
  // with the controller held elsewhere once more. The driver made then keeps
  // its connections after the old driver's end.
  void RemakeInAReport(bool insideTheHandler) {
    if (m_service == nullptr) return;
    {
      std::lock_guard hold(m_lock);
      m_elsewhere = std::make_unique<KsDeviceHandle>();  // End let the last one go
    }
    std::atomic<bool> asked{false};
    std::atomic<bool> remade{false};
    m_host.onMessage = [&](AsioLong selector) {
      if (selector != kAsioResetRequest || asked.exchange(true)) return;
      if (insideTheHandler) {
        remade = Remake(true);
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!remade && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    };
    MakeWithBuffers();
    DeviceBack();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!asked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(asked) << "the returning controller's report asked the host to reset";
    if (asked && !insideTheHandler) remade = Remake(true);
    while (!remade && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(remade) << "the driver was made again";
    if (remade) ++counts.remadeInRequests;
    CheckConnections();
    End();
    m_host.onMessage = nullptr;
  }

  // A round on the service's library, once nothing else calls the host: a
  // driver with buffers, made while the second controller is held
  // elsewhere, and another that finds both controllers taken. The other's
  // release makes the first connect again, and the service holds its answer
  // for the second controller; meanwhile the service tells the process that
  // controller is present: the waiting connection hears it, and the report
  // asks the host to reset, whose handler releases the driver (itself, or
  // on another thread while it waits). Both releases return within the
  // handler's bound, whatever became of the held answer.
  void ReleaseWhileAnAnswerIsHeld(bool insideTheHandler) {
    if (m_service == nullptr) return;
    {
      std::lock_guard hold(m_lock);
      m_elsewhere = std::make_unique<KsDeviceHandle>();  // End let the last one go
    }
    const auto bound = HandlerWaitBound(HandlerCall::Release);
    std::atomic<bool> asked{false};
    std::atomic<bool> released{false};
    m_host.onMessage = [&](AsioLong selector) {
      if (selector != kAsioResetRequest || asked.exchange(true)) return;
      if (insideTheHandler) {
        Release();
        released = true;
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + bound;
      while (!released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      if (const std::string fault = HandlerWaitFault(HandlerCall::Release, released, bound); !fault.empty()) {
        ADD_FAILURE() << fault;
        std::fflush(nullptr);
        std::abort();  // the threads cannot be ended
      }
    };
    MakeWithBuffers();
    AsioComObject* other = m_machine.Create();
    EXPECT_EQ(other->init(nullptr), ASIOFalse) << "both controllers are taken";
    m_service->memory[1]->HoldNext(HeldDevice::Operation::Connect);
    std::atomic<bool> otherGone{false};
    std::thread releasing([&] {
      SimulatedMachine::Destroy(other);
      otherGone = true;
    });
    EXPECT_TRUE(m_service->memory[1]->WaitHeld()) << "the driver connects the second controller again";
    {
      std::lock_guard hold(m_lock);
      m_elsewhere->Release();
    }
    m_service->SendPresent(1);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!asked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(asked) << "the returning controller's report asked the host to reset";
    std::thread another;
    if (asked && !insideTheHandler) {
      another = std::thread([&] {
        Release();
        released = true;
      });
    }
    while ((!otherGone || (asked && !released)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    if (!otherGone || (asked && !released)) {
      ADD_FAILURE() << "a release waits for a connection whose answer the service holds, and the connection's close "
                       "for the report inside the host: a deadlock";
      std::fflush(nullptr);
      std::abort();  // the threads cannot be ended
    }
    m_service->memory[1]->LetGo();
    releasing.join();
    if (another.joinable()) another.join();
    End();
    m_host.onMessage = nullptr;
  }

  // What is left at the end: the driver released (once no callback calls
  // it), the device given back.
  void End() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Release();
      std::lock_guard hold(m_lock);
      if (m_driver == nullptr && m_destroying == 0) {
        m_elsewhere.reset();  // its request page too
        for (const Block& block : m_blocks) delete block.block;
        m_blocks.clear();
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the driver is still called";
        return;
      }
    }
  }

  Counts counts;

 private:
  // What the host knows of the driver's buffers.
  enum class BufferState {
    None,     // none
    Some,     // those of m_buffers
    Unknown,  // a call changed them in a way the host cannot tell
    Kept,     // (for EndChange) as they were
  };
  struct Buffer {
    bool input;
    AsioLong channel;
    std::array<void*, 2> halves;
  };
  // What the host knew, when no call that changes the buffers was under way.
  struct Known {
    bool quiet = false;
    std::uint64_t changes = 0;
    BufferState state = BufferState::Unknown;
    std::vector<Buffer> buffers;
    bool HasBuffer(bool input, AsioLong channel) const {
      return std::any_of(buffers.begin(), buffers.end(),
                         [&](const Buffer& b) { return b.input == input && b.channel == channel; });
    }
  };
  Known Quiet() {
    std::lock_guard hold(m_lock);
    Known known;
    known.quiet = m_changing == 0;
    known.changes = m_changes;
    known.state = m_bufferState;
    if (known.quiet) known.buffers = m_buffers;
    return known;
  }
  // A call that may change the buffers begins.
  struct Change {
    std::uint64_t begun;    // m_clock
    std::uint64_t changes;  // m_changes, its own included
    bool alone;             // no other was under way
  };
  Change BeginChange() {
    std::lock_guard hold(m_lock);
    const bool alone = m_changing == 0;
    ++m_changing;
    return {.begun = ++m_clock, .changes = ++m_changes, .alone = alone};
  }
  // Whether no other call that may change the buffers overlapped it, so
  // far (m_lock held).
  bool Alone(const Change& change) const { return change.alone && m_changes == change.changes && m_changing == 1; }
  // ... and has ended, leaving them in `state` (m_lock held). What an
  // overlapped call left is not known.
  void EndChange(const Change& change, BufferState state, std::vector<Buffer> given) {
    const bool alone = Alone(change);
    --m_changing;
    if (state == BufferState::Kept) return;
    m_bufferState = alone ? state : BufferState::Unknown;
    m_buffers = alone ? std::move(given) : std::vector<Buffer>{};
  }
  // Frees the callback blocks of the driver `generation` handed over before
  // `before` (m_lock held): a call that began after them and let go of the
  // buffers has returned.
  void FreeBlocks(int generation, std::uint64_t before) {
    for (auto block = m_blocks.begin(); block != m_blocks.end();) {
      if (block->generation == generation && block->installed < before) {
        delete block->block;
        ++counts.blocksFreed;
        block = m_blocks.erase(block);
      } else {
        ++block;
      }
    }
  }
  struct Block {
    ASIOCallbacks* block;
    int generation;           // of the driver it was handed
    std::uint64_t installed;  // when createBuffers returned with it
  };
  // A call a handler waits for another host thread to make.
  struct Request {
    HandlerCall call = HandlerCall::Stop;
    bool taken = false;
    bool done = false;
    bool made = false;  // the call was made: a driver was there (and, for Release, no other call under way)
  };

  static thread_local int t_depth;  // calls of this thread into the driver under way
  static thread_local int t_made;   // calls (Release among them) this thread has made into the driver
  static thread_local bool t_inSwitch;  // inside the host's switch
  static thread_local bool t_inCallback;
  static thread_local bool t_hostThread;  // one of the host's own threads
  static thread_local std::mt19937 t_random;
  static thread_local const HostileHost* t_randomOwner;

  SimulatedMachine& m_machine;
  RecordingHost& m_host;
  const std::uint32_t m_seed;
  RunningService* const m_service;
  std::mutex m_lock;
  AsioComObject* m_driver = nullptr;
  int m_inside = 0;      // calls into the driver under way, of every thread
  int m_destroying = 0;  // releases under way
  std::unique_ptr<KsDeviceHandle> m_elsewhere = std::make_unique<KsDeviceHandle>();
  bool m_deviceBack = false;
  // Under m_lock: the driver made last, its buffers as the host knows them,
  // the calls changing them under way, and the callback blocks not yet freed.
  int m_generation = 0;
  std::vector<Buffer> m_buffers;
  BufferState m_bufferState = BufferState::None;
  int m_changing = 0;
  std::uint64_t m_changes = 0;
  std::uint64_t m_clock = 0;
  std::vector<Block> m_blocks;
  // The call a handler waits for, and the host threads that may make it.
  std::mutex m_mailLock;
  std::condition_variable m_mail;
  std::shared_ptr<Request> m_posted;
  int m_hostThreads = 0;
};

thread_local int HostileHost::t_depth = 0;
thread_local int HostileHost::t_made = 0;
thread_local bool HostileHost::t_inSwitch = false;
thread_local bool HostileHost::t_inCallback = false;
thread_local bool HostileHost::t_hostThread = false;
thread_local std::mt19937 HostileHost::t_random;
thread_local const HostileHost* HostileHost::t_randomOwner = nullptr;

TEST_F(AsioCarelessHost, AHostileHostFromASeedLeavesNothingBehind) {
  const SoakPlan plan = SoakPlan::Of("asio-hostile-host", {1, 2, 20261215}, 1.0);
  for (const std::uint32_t seed : plan.seeds) {
    SCOPED_TRACE(plan.Replay(seed));
    const long handlesBefore = Win32Test::OpenKernelHandles();
    const long buffersBefore = Buffers();
    // A quarter of the seeds (20261215 among the fixed ones) run on the
    // service's own library, with two devices.
    std::unique_ptr<RunningService> running;
    if (seed % 4 == 3) {
      running = std::make_unique<RunningService>(*this, RunningService::Library::InPlaceOfTheTestLibrary);
      AddDevices(2);
      ASSERT_TRUE(running->Start());
    } else {
      AddDevices(1 + static_cast<int>(seed % 2));
      Publish();
    }
    kernel = std::make_unique<FakeAsioKernel>(*this);
    HostileHost hostile(*this, host, seed, running.get());
    hostile.UseStream(0);
    hostile.Install();
    hostile.Make();

    // The kernel: periods, refused reports, doubled wake-ups, a removal now and then.
    std::atomic<bool> over{false};
    std::thread session([&] {
      std::mt19937 random(seed);
      while (!over) {
        kernel->Period();
        switch (random() % 64) {
          case 0:
            kernel->RaiseStatus(kAsioStatusResetWanted);
            break;
          case 1:
            kernel->RaiseStatus(kAsioStatusBufferSize);
            break;
          case 2:
            kernel->RaiseStatus(kAsioStatusOtherRate | kAsioStatusOutputLate);
            break;
          case 3:
            kernel->Signal(random() % 2);
            break;
          case 4:
            if (random() % 32 == 0) kernel->SignalNotify();
            break;
          default:
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100 + random() % 400));
      }
    });
    const int threads = 1 + static_cast<int>(seed % 3);
    const long long operations = plan.Scaled(1000) / threads;
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
      hosts.emplace_back([&, t] {
        hostile.UseStream(static_cast<std::uint32_t>(t + 1));
        hostile.HostThreadStarts();
        for (long long i = 0; i < operations; ++i) {
          hostile.Operation(true);
          // A while for the stream to run (1.5 ms on average), or a call a
          // handler waits for.
          hostile.Serve(hostile.Below(3000));
        }
        hostile.HostThreadEnds();
        HostileHost::ForgetStream();
      });
    }
    for (std::thread& h : hosts) h.join();
    over = true;
    session.join();
    hostile.CheckConnections();
    hostile.End();
    HostileHost::ForgetStream();
    // Nothing calls the host any more: the last rounds on the service's
    // library, each once the drivers before it are gone.
    if (running != nullptr) {
      const auto gone = [] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (DllCanUnloadNow() != S_OK && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      };
      gone();
      hostile.Uninstall();
      hostile.UseStream(0);
      hostile.RemakeInAReport(seed / 4 % 2 == 0);
      gone();
      hostile.ReleaseWhileAnAnswerIsHeld(seed / 8 % 2 == 0);
      HostileHost::ForgetStream();
    }

    // Every thread of the library has ended, every handle is closed, every
    // buffer freed and every device closed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (DllCanUnloadNow() != S_OK && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(DllCanUnloadNow(), S_OK) << "a thread of the library still runs";
    hostile.Uninstall();
    EXPECT_TRUE(SwitchThreadsGone());
    EXPECT_EQ(Win32Test::OpenKernelHandles(), handlesBefore) << "handles left open";
    EXPECT_EQ(Buffers(), buffersBefore) << "buffers left";
    EXPECT_EQ(ks.OpenHandles(), 0) << "devices left open";
    EXPECT_GT(hostile.counts.creations.load(), 0);
    std::printf("seed %u%s: %d host threads, %d drivers, %d releases (%d in callbacks, %d in switches), %d starts, "
                "%d switches, %d callback blocks freed, %d handlers waited for another thread, %d drivers made "
                "again in a reset request\n",
                seed, running != nullptr ? " (the service's library)" : "", threads, hostile.counts.creations.load(),
                hostile.counts.releases.load(), hostile.counts.releasesInCallbacks.load(),
                hostile.counts.releasesInSwitches.load(), hostile.counts.starts.load(), hostile.counts.switches.load(),
                hostile.counts.blocksFreed.load(), hostile.counts.handlersWaited.load(),
                hostile.counts.remadeInRequests.load());
    running.reset();
    kernel.reset();
    devices.clear();
    host.Clear();
    if (HasFailure()) break;
  }
}

// Each of the hostile host's checks fails on the fault it guards against
// (and passes what is sound): a refusal answered as done, a driver left
// without its connections, a handler's wait past its bound.
TEST(HostileHostChecks, EachCheckFailsOnTheFaultItGuardsAgainst) {
  struct Row {
    const char* what;
    std::string fault;
    bool fails;
  };
  const auto bound = HandlerWaitBound(HandlerCall::Release);
  const Row rows[] = {
      {"start inside the switch, done", StartAnswerFault(true, KnownBuffers::Unknown, ASE_OK), true},
      {"start inside the switch, refused", StartAnswerFault(true, KnownBuffers::Some, ASE_InvalidMode), false},
      {"start without buffers, done", StartAnswerFault(false, KnownBuffers::None, ASE_OK), true},
      {"createBuffers inside the switch, done",
       CreateBuffersAnswerFault({.frames = 512, .valid = true, .onSwitchThread = true, .top = false}, ASE_OK), true},
      {"createBuffers with bad channels, done",
       CreateBuffersAnswerFault({.frames = 512, .valid = false, .onSwitchThread = false, .top = true}, ASE_OK), true},
      {"createBuffers without a size, done",
       CreateBuffersAnswerFault({.frames = 0, .valid = true, .onSwitchThread = false, .top = true}, ASE_OK), true},
      {"createBuffers off the granularity, done",
       CreateBuffersAnswerFault({.frames = 100, .valid = true, .onSwitchThread = false, .top = true}, ASE_OK), true},
      {"createBuffers, done",
       CreateBuffersAnswerFault({.frames = 512, .valid = true, .onSwitchThread = false, .top = true}, ASE_OK), false},
      {"disposeBuffers inside the switch, done", DisposeBuffersAnswerFault(true, false, ASE_OK), true},
      {"disposeBuffers from a host thread, refused", DisposeBuffersAnswerFault(false, true, ASE_InvalidMode), true},
      {"a driver left without a connection", ConnectionsFault({1, 0}), true},
      {"a driver left with another's connection too", ConnectionsFault({2, 1}), true},
      {"a driver left with its connections", ConnectionsFault({1, 1}), false},
      {"a handler's wait past its bound", HandlerWaitFault(HandlerCall::Release, false, bound), true},
      {"a handler's call returned", HandlerWaitFault(HandlerCall::Release, true, bound / 2), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(!row.fault.empty(), row.fails) << row.what << ": " << row.fault;
  }
  EXPECT_GT(HandlerWaitBound(HandlerCall::Release), HandlerWaitBound(HandlerCall::Stop))
      << "a release may wait for more of the driver's threads than a stop";
}

}  // namespace careless_host
