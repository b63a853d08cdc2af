// Discovery through the device service's own library (libParlink.so) and a
// running service with in-memory devices: the library's thread, its reports
// and its release, as the driver meets them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AsioComObject.h"
#include "Clock.h"
#include "DllExports.h"
#include "FakeAsioKernel.h"
#include "RunningService.h"
#include "SimulatedDevices.h"
#include "Windows.h"

namespace {

class ServiceDiscovery : public SimulatedDevices {
 protected:
  ServiceDiscovery() { Clock::UseVirtualTime(); }

  void StartService(int count) {
    AddDevices(count);
    ASSERT_TRUE(running.Start());
  }
  PX::Variant ValueOf(int device, std::int32_t id) { return running.ValueOf(static_cast<std::size_t>(device), id); }
  // A driver with buffers (as CreateBuffers makes them), made while another
  // process holds the second controller through `elsewhere`; null when it
  // could not be made so.
  AsioComObject* MadeWithTheSecondHeld(KsDeviceHandle& elsewhere,
                                       AsioLong (*message)(AsioLong, AsioLong, void*, double*)) {
    if (!elsewhere.Open(devices[1].path.c_str())) {
      ADD_FAILURE() << "the second controller could not be taken";
      return nullptr;
    }
    AsioComObject* driver = Create();
    if (driver->init(nullptr) != ASIOTrue || CreateBuffers(driver, message) != ASE_OK) {
      ADD_FAILURE() << "the driver was not made with buffers";
      Destroy(driver);
      return nullptr;
    }
    return driver;
  }
  // Whether the library's code runs no more (its threads have ended, a
  // driver's report among them), waiting up to 10 s of real time for it.
  static bool LibraryLetGo() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (DllCanUnloadNow() != S_OK && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return DllCanUnloadNow() == S_OK;
  }
  // Buffers for one input and one output, for a host whose switches and
  // rate notices do nothing and whose messages go to `message`.
  ASIOError CreateBuffers(AsioComObject* driver, AsioLong (*message)(AsioLong, AsioLong, void*, double*)) {
    callbacks = {};
    callbacks.bufferSwitch = [](AsioLong, ASIOBool) {};
    callbacks.sampleRateDidChange = [](ASIOSampleRate) {};
    callbacks.asioMessage = message;
    std::vector<ASIOBufferInfo> infos = {{.isInput = ASIOTrue, .channelNum = 0, .buffers = {}},
                                         {.isInput = ASIOFalse, .channelNum = 0, .buffers = {}}};
    return driver->createBuffers(infos.data(), 2, 512, &callbacks);
  }

  RunningService running{*this, RunningService::Library::InPlaceOfTheTestLibrary};
  Parlink::ParlinkService& service = running.service;
  std::vector<std::shared_ptr<HeldDevice>>& memory = running.memory;
  ASIOCallbacks callbacks{};
};

TEST_F(ServiceDiscovery, FindsTheServicesDevicesAndTellsThemItsSettings) {
  StartService(2);
  AsioComObject* driver = Create();
  EXPECT_EQ(driver->init(nullptr), ASIOTrue);
  EXPECT_EQ(Channels(driver), std::make_pair(12, 8));
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(service.ConnectionCount(devices[static_cast<std::size_t>(n)].id), 1u) << n;
    EXPECT_EQ(ValueOf(n, -240).GetType(), PX::Variant::kBool) << n;
    EXPECT_FALSE(ValueOf(n, -241).GetBool()) << n;
  }

  EXPECT_EQ(driver->SendMonitorGains(-3.0, -6.0, 7), ASE_SUCCESS);
  const PX::Variant gains = ValueOf(1, -242);
  std::uint32_t size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(gains.GetData(size));
  ASSERT_EQ(size, 24u);
  std::int32_t channel = -1;
  std::memcpy(&channel, bytes + 16, 4);
  EXPECT_EQ(channel, 1);

  Destroy(driver);
  // The service sees the library's sockets close on its own thread, later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service.ConnectionCount(devices[0].id) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(service.ConnectionCount(devices[0].id), 0u) << "the library was let go";
}

TEST_F(ServiceDiscovery, WithoutARunningServiceTheDriverFindsNoHardware) {
  AddDevices(1);
  Publish(false);
  AsioComObject* driver = Create();
  EXPECT_EQ(driver->init(nullptr), ASIOFalse);
  char message[128] = {};
  driver->getErrorMessage(message);
  EXPECT_STREQ(message, "No hardware found or already in use!");
  EXPECT_EQ(ks.Opens(), 0);
  Destroy(driver);
}

TEST_F(ServiceDiscovery, AHeldDeviceJoinsWhenItComesBackAndReportsStopWithTheDriver) {
  StartService(2);
  KsDeviceHandle elsewhere;
  ASSERT_TRUE(elsewhere.Open(devices[1].path.c_str()));
  AsioComObject* driver = Create();
  EXPECT_EQ(Channels(driver).first, 6);
  const int opens = ks.Opens();
  elsewhere.Release();

  // Unplugged and plugged in again: the service reports it present.
  memory[1]->SetAttached(false);
  memory[1]->SetAttached(true);
  ASSERT_TRUE(ks.WaitForOpens(opens + 1));
  // The channel maps are rebuilt on the library's thread after the open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Channels(driver) != std::make_pair(12, 8) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Channels(driver), std::make_pair(12, 8));

  Destroy(driver);
  // Reports after the release reach nobody.
  memory[1]->SetAttached(false);
  memory[1]->SetAttached(true);
  EXPECT_EQ(ks.OpenHandles(), 0);
}


// A returning device's reset request, sent on the service library's own
// thread, reaches a host that releases the driver: on its main thread while
// the handler waits for that release, or from inside the handler. The
// release returns within its bound (the library's end waits for its running
// callback, so it is not ended on the releasing thread while the report is
// inside the host), nothing reaches the freed driver, and the library is let
// go once the report is out.
namespace release_in_reset {
struct Host {
  void Reset(bool inside) {
    releaseInside = inside;
    inHandler = false;
    released = false;
    sawRelease = false;
  }
  std::atomic<bool> releaseInside{false};
  std::atomic<AsioComObject*> driver{nullptr};
  std::atomic<bool> inHandler{false};
  std::atomic<bool> released{false};
  std::atomic<bool> sawRelease{false};
};
Host g_host;
AsioLong Message(AsioLong selector, AsioLong, void*, double*) {
  if (selector != kAsioResetRequest || g_host.inHandler.exchange(true)) return 0;
  if (g_host.releaseInside) {
    SimulatedMachine::Destroy(g_host.driver.exchange(nullptr));
    g_host.released = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_host.released && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_host.sawRelease = g_host.released.load();
  return 0;
}
}  // namespace release_in_reset

// A row of the host that releases the driver its report asks it to reset:
// the driver made while `elsewhere` holds the second controller.
class ServiceDiscoveryRelease : public ServiceDiscovery {
 protected:
  bool BeginRow(bool inside, KsDeviceHandle& elsewhere) {
    release_in_reset::g_host.Reset(inside);
    release_in_reset::g_host.driver = MadeWithTheSecondHeld(elsewhere, &release_in_reset::Message);
    return release_in_reset::g_host.driver.load() != nullptr;
  }
};

TEST_F(ServiceDiscoveryRelease, AReleaseMeetingAReturningDevicesResetRequestIsNotHeldByItsHandler) {
  using namespace release_in_reset;
  StartService(2);
  FakeAsioKernel kernel(*this);
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "released inside the handler" : "released while the handler waits for it");
    KsDeviceHandle elsewhere;
    ASSERT_TRUE(BeginRow(inside, elsewhere));
    const int opens = ks.Opens();
    elsewhere.Release();
    memory[1]->SetAttached(false);
    memory[1]->SetAttached(true);
    ASSERT_TRUE(ks.WaitForOpens(opens + 1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_host.inHandler && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(g_host.inHandler) << "the report asked the host to reset";
    if (!inside) {
      auto release = std::async(std::launch::async, [&] {
        Destroy(g_host.driver.exchange(nullptr));
        g_host.released = true;
      });
      EXPECT_EQ(release.wait_for(std::chrono::seconds(5)), std::future_status::ready)
          << "Release waits for the report inside the host's reset request";
      release.wait();
    }
    // The library is let go once the report is out of the host's call; the
    // driver's thread that ends it is counted until then.
    EXPECT_TRUE(LibraryLetGo());
    EXPECT_TRUE(g_host.sawRelease) << "the release returned only once the host's handler gave up";
    // The connections were closed: a device that comes and goes again reaches
    // nobody.
    memory[1]->SetAttached(false);
    memory[1]->SetAttached(true);
    const auto closed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ks.OpenHandles() != 0 && std::chrono::steady_clock::now() < closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ks.OpenHandles(), 0);
  }
}

// A returning device's reset request reaches a host that makes the driver
// again while the request is inside its handler: the handler returns at
// once, or waits while the host's main thread releases the driver and makes
// a new one, or does both itself. The old driver's binders end once the
// report is out of the host, each releasing the service library, which
// closes every connection of the process: the new driver still hears its
// own device come back, and the service counts its connections.
namespace remade_in_reset {
enum class Remade { AfterTheHandler, WhileTheHandlerWaits, InsideTheHandler };
struct Host {
  std::atomic<Remade> remade{Remade::AfterTheHandler};
  std::atomic<AsioComObject*> driver{nullptr};
  std::atomic<bool> inHandler{false};
  std::atomic<bool> made{false};
  SimulatedMachine* machine = nullptr;
  KsDeviceHandle* elsewhere = nullptr;  // another process's handle on the second controller
  const char* path = nullptr;
};
Host g_host;
// The host lets the old driver go and makes the new one, while another
// process takes the second controller again.
void Remake() {
  SimulatedMachine::Destroy(g_host.driver.exchange(nullptr));
  EXPECT_TRUE(g_host.elsewhere->Open(g_host.path));
  AsioComObject* const made = g_host.machine->Create();
  EXPECT_EQ(made->init(nullptr), ASIOTrue);
  g_host.driver = made;
  g_host.made = true;
}
AsioLong Message(AsioLong selector, AsioLong, void*, double*) {
  if (selector != kAsioResetRequest || g_host.inHandler.exchange(true)) return 0;
  if (g_host.remade == Remade::InsideTheHandler) {
    Remake();
  } else if (g_host.remade == Remade::WhileTheHandlerWaits) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_host.made && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}
}  // namespace remade_in_reset

TEST_F(ServiceDiscovery, ADriverMadeAgainInsideAReturningDevicesResetRequestKeepsItsConnections) {
  using namespace remade_in_reset;
  StartService(2);
  FakeAsioKernel kernel(*this);
  struct Row {
    const char* what;
    Remade remade;
  };
  const Row rows[] = {
      {"the handler returns at once", Remade::AfterTheHandler},
      {"the handler waits for the new driver", Remade::WhileTheHandlerWaits},
      {"the handler makes the new driver", Remade::InsideTheHandler},
  };
  const LONG threadsBefore = ComObjectBase::ThreadCount();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KsDeviceHandle elsewhere;
    g_host.remade = row.remade;
    g_host.inHandler = false;
    g_host.made = false;
    g_host.machine = this;
    g_host.elsewhere = &elsewhere;
    g_host.path = devices[1].path.c_str();
    g_host.driver = MadeWithTheSecondHeld(elsewhere, &Message);
    ASSERT_NE(g_host.driver.load(), nullptr);
    elsewhere.Release();
    memory[1]->SetAttached(false);
    memory[1]->SetAttached(true);
    const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_host.inHandler && std::chrono::steady_clock::now() < asked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(g_host.inHandler) << "the report asked the host to reset";
    if (row.remade != Remade::InsideTheHandler) {
      Remake();
    }
    // The report is out, the old driver's binders have ended: only the new
    // driver's reset watch is left of the library's threads.
    const auto out = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!g_host.made || ComObjectBase::ThreadCount() != threadsBefore + 1) &&
           std::chrono::steady_clock::now() < out) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(g_host.made);
    AsioComObject* const remade = g_host.driver;
    EXPECT_EQ(ComObjectBase::ThreadCount(), threadsBefore + 1) << "the old driver's threads have ended";
    EXPECT_EQ(Channels(remade), std::make_pair(6, 4)) << "made while the second controller was held";

    // The second controller comes back: the new driver takes it.
    elsewhere.Release();
    memory[1]->SetAttached(false);
    memory[1]->SetAttached(true);
    const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Channels(remade) != std::make_pair(12, 8) && std::chrono::steady_clock::now() < back) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(Channels(remade), std::make_pair(12, 8)) << "the new driver heard its device come back";
    for (std::size_t n = 0; n < 2; ++n) {
      // The service sees the closed sessions on its own thread, later.
      const auto counted = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (service.ConnectionCount(devices[n].id) != 1 && std::chrono::steady_clock::now() < counted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(service.ConnectionCount(devices[n].id), 1u) << "the new driver's connection to device " << n;
    }

    Destroy(g_host.driver.exchange(nullptr));
    EXPECT_TRUE(LibraryLetGo());
    EXPECT_EQ(ks.OpenHandles(), 0);
    if (HasFailure()) break;
  }
}

// A driver connects again after another driver's end released the service
// library, and the service holds its answer to the connection of the second
// controller (past the library's limit, unless a release cuts it short).
// Meanwhile the service tells the process that controller is present: the
// connection waiting for its answer hears it, and the driver's report asks
// the host to reset; the host releases the driver from inside its handler,
// or on its main thread while the handler waits. Both releases return: the
// connection is made outside the lock that a release takes (its close, once
// the library gave up on the answer, waits for that very report).
TEST_F(ServiceDiscoveryRelease, AConnectionWhoseAnswerTheServiceHoldsDoesNotHoldTheReleaseItsReportAsksFor) {
  using namespace release_in_reset;
  StartService(2);
  FakeAsioKernel kernel(*this);
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "released inside the handler" : "released while the handler waits for it");
    KsDeviceHandle elsewhere;
    ASSERT_TRUE(BeginRow(inside, elsewhere));
    // Another driver of the process, which finds both controllers taken.
    AsioComObject* other = Create();
    EXPECT_EQ(other->init(nullptr), ASIOFalse);

    memory[1]->HoldNext(HeldDevice::Operation::Connect);
    auto otherGone = std::async(std::launch::async, [&] { Destroy(other); });
    EXPECT_TRUE(memory[1]->WaitHeld()) << "the driver connects the second controller again";
    elsewhere.Release();
    running.SendPresent(1);
    const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_host.inHandler && std::chrono::steady_clock::now() < asked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(g_host.inHandler) << "the report asked the host to reset";
    std::future<void> driverGone;
    if (!inside) {
      driverGone = std::async(std::launch::async, [&] {
        Destroy(g_host.driver.exchange(nullptr));
        g_host.released = true;
      });
    }
    // Well within the library's limit, which the held answer passes: the
    // release on the main thread gives the report inside the host its
    // time-out.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const bool returned = otherGone.wait_until(bound) == std::future_status::ready &&
                          (inside || driverGone.wait_until(bound) == std::future_status::ready);
    if (!returned) {
      ADD_FAILURE() << "a release waits for a connection whose answer the service holds, and the connection's close "
                       "for the report inside the host: a deadlock";
      std::fflush(nullptr);
      std::abort();  // the threads cannot be ended
    }
    memory[1]->LetGo();
    EXPECT_TRUE(LibraryLetGo());
    EXPECT_EQ(ks.OpenHandles(), 0);
    if (HasFailure()) break;
  }
}

// A driver made while an older driver's binders end on another thread
// discovers its devices meanwhile: the end releases the service library,
// which fails every call of the process under way. The service holds the
// new driver's first discovery call until the old driver's release has
// returned: the new driver asks again, and finds both controllers.
TEST_F(ServiceDiscovery, ADriverMadeWhileAnotherReleasesTheLibraryFindsItsDevices) {
  StartService(2);
  AsioComObject* old = Create();
  ASSERT_EQ(old->init(nullptr), ASIOTrue);
  memory[0]->HoldNext(HeldDevice::Operation::Info);
  auto made = std::async(std::launch::async, [&] { return Create(); });
  EXPECT_TRUE(memory[0]->WaitHeld()) << "the new driver asks the service";
  Destroy(old);
  memory[0]->LetGo();
  AsioComObject* const driver = made.get();
  EXPECT_EQ(driver->init(nullptr), ASIOTrue);
  EXPECT_EQ(Channels(driver), std::make_pair(12, 8));
  Destroy(driver);
  EXPECT_EQ(ks.OpenHandles(), 0);
}

// A driver released while a connection of it is being made (another
// driver's end released the service library, and the driver connects
// again, outside the lock): the connection opens once the driver is gone,
// and the service's report of the device's presence, which follows its
// answer, reaches nothing of the freed driver (the sanitizers would report
// the use).
namespace gone_while_connecting {
struct State {
  std::atomic<const void*> driver{nullptr};
  std::atomic<bool> released{false};
  std::atomic<bool> reported{false};
};
State g_state;
void Hook(AsioComObject::ServiceTestPoint point, const void* driver) {
  if (driver == nullptr || driver != g_state.driver.load()) return;
  switch (point) {
    case AsioComObject::ServiceTestPoint::kConnecting:
      // The host releases the driver on another of its threads.
      if (!g_state.released.exchange(true)) {
        std::thread([driver] { SimulatedMachine::Destroy(static_cast<AsioComObject*>(const_cast<void*>(driver))); })
            .join();
      }
      break;
    case AsioComObject::ServiceTestPoint::kConnected: {
      // The report that follows the answer comes before the connection's
      // maker ends the binder (which closes it).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!g_state.reported && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      break;
    }
    case AsioComObject::ServiceTestPoint::kValuesReceived:
      g_state.reported = true;
      break;
  }
}
struct HookGuard {
  HookGuard() { AsioComObject::SetServiceTestHook(&Hook); }
  ~HookGuard() { AsioComObject::SetServiceTestHook(nullptr); }
};
}  // namespace gone_while_connecting

TEST_F(ServiceDiscovery, AReportToAConnectionMadeForADriverReleasedMeanwhileReachesNothingOfIt) {
  using namespace gone_while_connecting;
  StartService(1);
  AsioComObject* driver = Create();
  ASSERT_EQ(driver->init(nullptr), ASIOTrue);
  // Another driver of the process, which finds the controller taken.
  AsioComObject* other = Create();
  EXPECT_EQ(other->init(nullptr), ASIOFalse);
  g_state.driver = driver;
  {
    const HookGuard hook;
    Destroy(other);
  }
  EXPECT_TRUE(g_state.released) << "the driver was connected again";
  EXPECT_TRUE(g_state.reported) << "the service reported the presence to the connection made";
  const auto out = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((DllCanUnloadNow() != S_OK || service.ConnectionCount(devices[0].id) != 0) &&
         std::chrono::steady_clock::now() < out) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  EXPECT_EQ(service.ConnectionCount(devices[0].id), 0u) << "the connection made for the freed driver was closed";
  EXPECT_EQ(ks.OpenHandles(), 0);
}

}  // namespace
