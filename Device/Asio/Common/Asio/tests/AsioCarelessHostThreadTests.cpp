// The driver against careless and hostile hosts: a host that releases the
// driver from inside any call the driver makes into it, that waits in a
// message for a thread that is stopping the driver, that sets its rate from
// the rate notice, that frees its callbacks with its buffers, that calls init
// or createBuffers again, or that calls from two threads at once; and a host
// that does all of these from a seed.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "AsioComObject.h"
#include "AsioDriverFixture.h"
#include "AsioSessionStatus.h"
#include "BlockedThread.h"
#include "Clock.h"
#include "DllExports.h"
#include "Soak.h"
#include "UserMemory.h"
#include "Win32Test.h"
#include "Windows.h"

namespace careless_host {

using namespace std::chrono_literals;

constexpr AsioLong kHostModeSelector = 0x50543035;  // 'PT05': the alternate host mode

// A gate that a callback waits at until the test opens it; Wait gives up
// (false) after 10 seconds of real time.
struct Gate {
  bool Wait() {
    std::unique_lock hold(lock);
    reached = true;
    changed.notify_all();
    return changed.wait_for(hold, 10s, [&] { return open; });
  }
  bool WaitReached() {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 10s, [&] { return reached; });
  }
  void Open() {
    std::lock_guard hold(lock);
    open = true;
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool open = false;
};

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

// A host's handler of a message on the buffer-switch thread (or of the
// reset watch's request) that waits for the host's thread, while that thread
// stops the driver, disposes of its buffers or releases it: the call returns
// within its bound, the handler goes on, and the thread ends once the
// handler returns. Until then the library is not unloaded under it.
TEST_F(AsioCarelessHost, AHostMessageThatWaitsForTheCallerDoesNotHoldStopDisposeOrRelease) {
  enum class Call { Stop, DisposeBuffers, Release };
  enum class Sender { SwitchThread, ResetWatch };
  struct Row {
    const char* what;
    Sender sender;
    Call call;
  };
  const Row rows[] = {
      {"stop, switch thread", Sender::SwitchThread, Call::Stop},
      {"disposeBuffers, switch thread", Sender::SwitchThread, Call::DisposeBuffers},
      {"release, switch thread", Sender::SwitchThread, Call::Release},
      {"release, reset watch", Sender::ResetWatch, Call::Release},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const long handlesBefore = Win32Test::OpenKernelHandles();
    Stream();
    ASSERT_TRUE(kernel->WaitForHalfReports(1));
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
    if (row.sender == Sender::SwitchThread) {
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
      const std::size_t before = host.Switches().size();
      ASSERT_EQ(driver->start(), ASE_OK);
      ASSERT_TRUE(host.WaitForSwitches(before + 1));
      Period();
    }
    NextRow();
  }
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

// Two host threads that start at once: one starts the stream, the other is
// told it runs already.
TEST_F(AsioCarelessHost, OfTwoStartsAtOnceOneStartsTheStream) {
  Start();
  ASSERT_EQ(CreateBuffers(6, 4, 512), ASE_OK);
  Gate gate;
  std::atomic<int> held{0};
  kernel->onEventsSet = [&] {
    if (held.fetch_add(1) == 0) gate.Wait();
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
  kernel->onStartRequest = [&] { gate.Wait(); };  // the restart after the new rate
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

// A hostile host from a seed: one to three host threads call the operations
// in random order with valid and invalid arguments, and the host re-enters
// the driver from every callback on every thread (stop, start,
// disposeBuffers, setSampleRate, init, outputReady, Release), while the
// kernel refuses half reports with status, wakes the thread twice, and
// devices go and come back. A released driver is made again. The host never
// calls a driver it has released, nor releases one that another of its
// threads is calling (no driver can survive that).
class HostileHost {
 public:
  HostileHost(SimulatedMachine& machine, RecordingHost& host, std::uint32_t seed)
      : m_machine(machine), m_host(host), m_seed(seed) {}

  struct Counts {
    std::atomic<int> releases{0};
    std::atomic<int> releasesInCallbacks{0};  // from inside a call the driver made into the host
    std::atomic<int> releasesInSwitches{0};
    std::atomic<int> creations{0};
    std::atomic<int> switches{0};
    std::atomic<int> starts{0};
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

  // A driver, made when there is none.
  void Make() {
    std::lock_guard hold(m_lock);
    if (m_driver != nullptr || m_inside != 0 || m_destroying != 0) return;
    m_elsewhere->Release();
    m_deviceBack = false;
    if (m_machine.devices.size() > 1 && Below(2) == 0) {
      // The second controller is another process's while the driver is made.
      m_elsewhere->Open(m_machine.devices[1].path.c_str());
    }
    m_driver = m_machine.Create();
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
    ++t_depth;
    call(driver);
    --t_depth;
    std::lock_guard hold(m_lock);
    --m_inside;
  }

  // Releases the driver when no other thread of the host is calling it.
  void Release() {
    AsioComObject* driver = nullptr;
    {
      std::lock_guard hold(m_lock);
      if (m_driver == nullptr || m_inside != t_depth) return;
      driver = m_driver;
      m_driver = nullptr;
      ++m_destroying;
    }
    SimulatedMachine::Destroy(driver);
    ++counts.releases;
    counts.releasesInCallbacks += t_inCallback ? 1 : 0;
    counts.releasesInSwitches += t_inSwitch ? 1 : 0;
    std::lock_guard hold(m_lock);
    --m_destroying;
  }

  // The device held elsewhere comes back.
  void DeviceBack() {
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
          const ASIOError e = d->start();
          EXPECT_TRUE(e == ASE_OK || e == ASE_InvalidMode || e == ASE_NotPresent || e == ASE_HWMalfunction) << e;
          if (onSwitchThread) {
            EXPECT_NE(e, ASE_OK) << "started from inside the switch";
          }
          if (e == ASE_OK) ++counts.starts;
        });
        break;
      case 1:
        On([&](AsioComObject* d) {
          const ASIOError e = d->stop();
          EXPECT_TRUE(e == ASE_OK || e == ASE_HWMalfunction) << e;
        });
        break;
      case 2:
        On([&](AsioComObject* d) {
          const ASIOError e = d->disposeBuffers();
          if (onSwitchThread) {
            EXPECT_EQ(e, ASE_InvalidMode) << "from inside the switch";
          } else if (top) {
            EXPECT_EQ(e, ASE_OK);
          } else {
            EXPECT_TRUE(e == ASE_OK || e == ASE_InvalidMode) << e;  // a message may come on the switch thread
          }
        });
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
          const ASIOError e = d->getChannelInfo(&info);
          EXPECT_TRUE(e == ASE_OK || e == ASE_InvalidParameter) << e;
          if (info.channel < 0) {
            EXPECT_EQ(e, ASE_InvalidParameter);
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
      const ASIOError e = d->createBuffers(infos.data(), static_cast<AsioLong>(infos.size()), frames, &m_host.callbacks);
      if (frames <= 0) {
        EXPECT_EQ(e, ASE_InvalidParameter) << "no size";
      } else if (onSwitchThread) {
        EXPECT_EQ(e, ASE_InvalidMode) << "from inside the switch";
      } else if (!valid) {
        EXPECT_TRUE(e == ASE_InvalidParameter || e == ASE_InvalidMode || e == ASE_HWMalfunction) << "bad channels: " << e;
      } else if (frames == 100) {
        EXPECT_TRUE(e == ASE_InvalidParameter || e == ASE_HWMalfunction || e == ASE_NotPresent ||
                    (!top && e == ASE_InvalidMode))
            << e;
      } else {
        // From a message on the switch thread: refused as from the switch.
        EXPECT_TRUE(e == ASE_OK || e == ASE_HWMalfunction || e == ASE_NotPresent || (!top && e == ASE_InvalidMode))
            << e;
      }
    });
  }

  // The callbacks: each may call the driver again.
  void Install() {
    m_host.supportsTimeInfo = Below(3) != 0 ? 1 : 0;
    m_host.acceptsBufferSizeChange = Below(2);
    m_host.onSwitch = [this](AsioLong) {
      ++counts.switches;
      t_inSwitch = true;
      InCallback(2, 8);
      t_inSwitch = false;
    };
    m_host.onMessage = [this](AsioLong) { InCallback(2, 4); };
    m_host.onRateChange = [this](double) { InCallback(3, 3); };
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

  // What is left at the end: the driver released (once no callback calls
  // it), the device given back.
  void End() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      Release();
      std::lock_guard hold(m_lock);
      if (m_driver == nullptr && m_destroying == 0) {
        m_elsewhere.reset();  // its request page too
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
  static thread_local int t_depth;  // calls of this thread into the driver under way
  static thread_local bool t_inSwitch;  // inside the host's switch
  static thread_local bool t_inCallback;
  static thread_local std::mt19937 t_random;
  static thread_local const HostileHost* t_randomOwner;

  SimulatedMachine& m_machine;
  RecordingHost& m_host;
  const std::uint32_t m_seed;
  std::mutex m_lock;
  AsioComObject* m_driver = nullptr;
  int m_inside = 0;      // calls into the driver under way, of every thread
  int m_destroying = 0;  // releases under way
  std::unique_ptr<KsDeviceHandle> m_elsewhere = std::make_unique<KsDeviceHandle>();
  bool m_deviceBack = false;
};

thread_local int HostileHost::t_depth = 0;
thread_local bool HostileHost::t_inSwitch = false;
thread_local bool HostileHost::t_inCallback = false;
thread_local std::mt19937 HostileHost::t_random;
thread_local const HostileHost* HostileHost::t_randomOwner = nullptr;

TEST_F(AsioCarelessHost, AHostileHostFromASeedLeavesNothingBehind) {
  const SoakPlan plan = SoakPlan::Of("asio-hostile-host", {1, 2, 20261215}, 1.0);
  for (const std::uint32_t seed : plan.seeds) {
    SCOPED_TRACE(plan.Replay(seed));
    const long handlesBefore = Win32Test::OpenKernelHandles();
    const long buffersBefore = Buffers();
    AddDevices(1 + static_cast<int>(seed % 2));
    Publish();
    kernel = std::make_unique<FakeAsioKernel>(*this);
    HostileHost hostile(*this, host, seed);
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
        for (long long i = 0; i < operations; ++i) {
          hostile.Operation(true);
          // A while for the stream to run (1.5 ms on average).
          std::this_thread::sleep_for(std::chrono::microseconds(hostile.Below(3000)));
        }
        HostileHost::ForgetStream();
      });
    }
    for (std::thread& h : hosts) h.join();
    over = true;
    session.join();
    hostile.End();
    HostileHost::ForgetStream();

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
    std::printf("seed %u: %d host threads, %d drivers, %d releases (%d in callbacks, %d in switches), %d starts, "
                "%d switches\n",
                seed, threads, hostile.counts.creations.load(), hostile.counts.releases.load(),
                hostile.counts.releasesInCallbacks.load(), hostile.counts.releasesInSwitches.load(),
                hostile.counts.starts.load(), hostile.counts.switches.load());
    kernel.reset();
    devices.clear();
    host.Clear();
    if (HasFailure()) break;
  }
}

}  // namespace careless_host
