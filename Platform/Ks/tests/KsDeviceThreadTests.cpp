// A kernel-streaming device on real time: its post-start work item on a
// worker while plug and play starts the device again on another thread.
#include <atomic>
#include <chrono>
#include <thread>

#include "KsTest.h"
#include "WaitFor.h"

namespace ks_device_threads {

// The signals between the test and the post-start routine are relaxed on
// purpose: they order nothing, so that ThreadSanitizer sees only what the
// stand-in itself orders between the worker and the plug-and-play thread.
std::atomic<int> postStarts{0};
std::atomic<bool> firstEntered{false};
std::atomic<bool> releaseFirst{false};

NTSTATUS Start(PKSDEVICE, PIRP, PCM_RESOURCE_LIST, PCM_RESOURCE_LIST) { return STATUS_SUCCESS; }

// The first run stays until the test lets it go (or 10 s pass).
NTSTATUS PostStart(PKSDEVICE) {
  if (postStarts.fetch_add(1, std::memory_order_relaxed) == 0) {
    firstEntered.store(true, std::memory_order_relaxed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!releaseFirst.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
  return STATUS_SUCCESS;
}

const KSDEVICE_DISPATCH kDispatch = {.Start = &Start, .PostStart = &PostStart};
const KSDEVICE_DESCRIPTOR kDevice = {.Dispatch = &kDispatch, .Version = KSDEVICE_DESCRIPTOR_VERSION};

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  return KsInitializeDriver(driver, path, &kDevice);
}

class KsDeviceThreadTest : public Ks::KsTest {
 protected:
  void SetUp() override {
    KsTest::SetUp();
    WinKernel::UseRealTime(2);
    postStarts = 0;
    firstEntered = false;
    releaseFirst = false;
  }
  void TearDown() override {
    releaseFirst = true;
    KsTest::TearDown();
    WinKernel::UseVirtualTime(KernelTest::kStartTime);
  }
};

// The post-start item of the first start reads which device it runs for while
// a stop and a second start, on another thread, store the device for the item
// they queue: the store is made under the lock the item reads under, so the
// second start waits for the first routine to end.
TEST_F(KsDeviceThreadTest, AStartAgainStoresTheDeviceForItsPostStartItemUnderTheItemsLock) {
  LoadDriver(&DriverEntry);
  PDEVICE_OBJECT pdo = PlugIn();
  ASSERT_TRUE(WaitFor([] { return firstEntered.load(std::memory_order_relaxed); }, std::chrono::seconds(10)))
      << "the post-start routine did not run";
  std::atomic<bool> restarted{false};
  NTSTATUS stop = STATUS_PENDING;
  NTSTATUS start = STATUS_PENDING;
  std::thread pnp([&] {
    stop = WinKernel::SendPnp(pdo, IRP_MN_STOP_DEVICE);
    start = WinKernel::SendPnp(pdo, IRP_MN_START_DEVICE);
    restarted = true;
  });
  // Without the lock the second start is through at once; with it, it waits
  // for the first routine, which the test lets go after a while either way.
  WaitFor([&] { return restarted.load(); }, std::chrono::milliseconds(300));
  releaseFirst.store(true, std::memory_order_relaxed);
  pnp.join();
  EXPECT_EQ(stop, STATUS_SUCCESS);
  EXPECT_EQ(start, STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return postStarts.load(std::memory_order_relaxed) == 2; }, std::chrono::seconds(10)))
      << "the second start's post-start routine did not run";
  EXPECT_TRUE(Device(pdo)->Started);
  Unplug(pdo);
}

}  // namespace ks_device_threads
