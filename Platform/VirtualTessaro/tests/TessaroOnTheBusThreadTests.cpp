// The host controller on real time: completions on the kernel's DPC thread
// while the test thread sends control requests, cancels and unplugs.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "IsochronousStreamer.h"
#include "KernelTest.h"
#include "OneCoreContention.h"
#include "UsbTestClient.h"
#include "VirtualTessaro.h"

namespace VirtualTessaro {
namespace {

class TessaroOnTheBusThreads : public WinKernel::KernelTest {};

// Waits on real time, at most `seconds`, for `ready`.
template <typename Ready>
bool WaitReal(Ready ready, double seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST_F(TessaroOnTheBusThreads, StreamingWhileControlRequestsCancelAndUnplugRace) {
  Device device;
  auto bus = std::make_unique<UsbHostController>();
  UsbDevicePort* port = bus->Attach(&device, PortOptions(device));
  {
    UsbTestClient client(port->Pdo());
    ASSERT_EQ(client.Configure(), STATUS_SUCCESS);
    WinKernel::UseRealTime(2);
    IsochronousStreamer streamer(client, *bus, 10);
    for (int i = 0; i < 20; ++i) {
      std::vector<UCHAR> rate(4);
      EXPECT_EQ(client.ClassRequest(true, 1, 0x0100, 0x2900, &rate), STATUS_SUCCESS);
      EXPECT_EQ(UsbReadLe32(rate.data()), 44100u);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WaitReal([&] { return streamer.completions > 200; }));
    // Real time under a sanitizer may miss a deadline now and then: a late
    // resubmission is refused as BAD_START_FRAME, which is the bus's job.
    if (streamer.failures != 0) {
      EXPECT_EQ(streamer.firstFailure, USBD_STATUS_BAD_START_FRAME);
    }
    // Aborts on this thread race with completions and resubmissions on the DPC thread.
    streamer.StopResubmitting();
    EXPECT_EQ(client.PipeRequest(URB_FUNCTION_ABORT_PIPE, kCaptureEndpoint), STATUS_SUCCESS);
    EXPECT_EQ(client.PipeRequest(URB_FUNCTION_ABORT_PIPE, kFeedbackEndpoint), STATUS_SUCCESS);
    device.Unplug();
    EXPECT_TRUE(WaitReal([&] { return streamer.AllDone(); }));
    EXPECT_EQ(port->PendingRequests(), 0u);
    WinKernel::UseVirtualTime(KernelTest::kStartTime);
  }
  bus->Detach(port);
  bus.reset();
}

// The bus is freed while its completion DPC is still inside a completion
// routine: the destructor waits for that DPC before anything of the bus goes.
TEST_F(TessaroOnTheBusThreads, FreeingTheBusWaitsForItsRunningCompletionDpc) {
  Device device;
  auto bus = std::make_unique<UsbHostController>();
  UsbDevicePort* port = bus->Attach(&device, PortOptions(device));
  auto client = std::make_unique<UsbTestClient>(port->Pdo());
  ASSERT_EQ(client->Configure(), STATUS_SUCCESS);
  WinKernel::UseRealTime(2);
  std::mutex mutex;
  std::condition_variable changed;
  bool inDpc = false;
  bool release = false;
  UsbTestClient::Transfer* transfer = client->Bulk(kMidiOutEndpoint, 4);
  transfer->onComplete = [&](UsbTestClient::Transfer&) {
    std::unique_lock lock(mutex);
    inDpc = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
  };
  client->Send(transfer);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return inDpc; }));
  }
  std::atomic<bool> freed{false};
  std::thread freeing([&] {
    bus.reset();
    freed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(freed.load()) << "the bus went while its completion DPC was still running";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  freeing.join();
  EXPECT_TRUE(transfer->done);
  client.reset();
  WinKernel::UseVirtualTime(KernelTest::kStartTime);
}

// A client driver may write an OUT transfer's buffer while the transfer is
// outstanding (bringing packets not yet sent up to date): the controller
// reads it by DMA, unordered with the processor's writes, and the transfer
// completes with whatever the buffer held when it was read.
TEST_F(TessaroOnTheBusThreads, AnOutBufferWrittenWhileItsTransferIsOutstandingIsReadAsByDma) {
  Device device;
  device.SetAudioLoopback(true);  // the device reads every sample
  auto bus = std::make_unique<UsbHostController>();
  UsbDevicePort* port = bus->Attach(&device, PortOptions(device));
  {
    UsbTestClient client(port->Pdo());
    ASSERT_EQ(client.Configure(), STATUS_SUCCESS);
    WinKernel::UseRealTime(2);
    std::vector<ULONG> lengths(8, 5 * 16);  // five 16-byte frames a microframe
    for (int round = 0; round < 3; ++round) {
      UsbTestClient::Transfer* out = client.Isochronous(kPlaybackEndpoint, 0, 0, lengths, 0, true);
      ASSERT_EQ(client.Send(out), STATUS_PENDING);
      // Rewritten on this thread until the DPC thread has completed it.
      for (UCHAR value = 0; !out->done.load(); ++value) {
        for (UCHAR& byte : out->buffer) byte = value;
      }
      EXPECT_EQ(out->status, STATUS_SUCCESS);
      EXPECT_EQ(out->Urb()->UrbIsochronousTransfer.ErrorCount, 0u);
    }
    WinKernel::UseVirtualTime(KernelTest::kStartTime);
  }
  bus->Detach(port);
  bus.reset();
}

// The controller's lock is taken by the interrupt and DPC threads as well as
// by submitting threads: a real-time thread that needs it while an ordinary
// submitter holds it gets it, however busy its processor is.
TEST_F(TessaroOnTheBusThreads, ARealTimeThreadGetsTheControllersLockFromAnOrdinarySubmitter) {
  Device device;
  UsbHostController bus;
  UsbDevicePort* port = bus.Attach(&device, PortOptions(device));
  WinKernel::OneCoreContentionResult result;
  {
    UsbTestClient client(port->Pdo());
    ASSERT_EQ(client.Configure(), STATUS_SUCCESS);
    // Called with the controller's lock held, on the submitting thread.
    std::function<void()> whileHeld;
    port->SetIsochronousObserver([&](UCHAR, ULONG, ULONG) {
      if (whileHeld) whileHeld();
    });
    UsbTestClient::Transfer* transfer = client.Isochronous(kCaptureEndpoint, 8, 168, {}, 0, true);
    result = WinKernel::ContendOnOneCore(
        [&](const std::function<void()>& inside) {
          whileHeld = inside;
          client.Send(transfer);
          whileHeld = nullptr;
        },
        [&] { (void)bus.CurrentFrame(); });
    port->SetIsochronousObserver(nullptr);
    if (transfer->sent) {
      EXPECT_TRUE(client.WaitFor(transfer));
    }
  }
  bus.Detach(port);
  if (!result.refused.empty()) GTEST_SKIP() << result.refused;
  EXPECT_TRUE(result.tookInTime) << "the waiter had the lock after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(result.waited).count()
                                 << " ms";
}

// A model that runs `duringControl` inside each control transfer, with the
// port's model lock held, and is the virtual Tessaro otherwise.
class ControlHook final : public IUsbDeviceModel {
 public:
  explicit ControlHook(Device& device) : device_(device) {}
  std::function<void()> duringControl;

  void Attach(IUsbDeviceHost* host) override { device_.Attach(host); }
  bool IsHighSpeed() const override { return device_.IsHighSpeed(); }
  USBD_STATUS ControlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data,
                              ULONG* transferred) override {
    if (duringControl) duringControl();
    return device_.ControlTransfer(setup, data, transferred);
  }
  USBD_STATUS IsochronousPacket(UCHAR endpointAddress, ULONGLONG microframe, UCHAR* data, ULONG capacity,
                                ULONG* length) override {
    return device_.IsochronousPacket(endpointAddress, microframe, data, capacity, length);
  }
  USBD_STATUS BulkOrInterruptTransfer(UCHAR endpointAddress, UCHAR* data, ULONG capacity, ULONG* length) override {
    return device_.BulkOrInterruptTransfer(endpointAddress, data, capacity, length);
  }
  void BusReset() override { device_.BusReset(); }

 private:
  Device& device_;
};

// The port's model lock is taken by the DPC thread for every isochronous
// pass and by ordinary threads for control transfers: a real-time pass that
// needs it while an ordinary thread's control transfer holds it is served,
// however busy its processor is.
TEST_F(TessaroOnTheBusThreads, ARealTimeIsochronousPassGetsTheModelLockFromAnOrdinaryControlTransfer) {
  Device device;
  ControlHook model(device);
  UsbHostController bus;
  UsbDevicePort* port = bus.Attach(&model, PortOptions(device));
  WinKernel::OneCoreContentionResult result;
  {
    UsbTestClient client(port->Pdo());
    ASSERT_EQ(client.Configure(), STATUS_SUCCESS);
    UsbTestClient::Transfer* transfer = client.Isochronous(kCaptureEndpoint, 8, 168, {}, 0, true);
    ASSERT_EQ(client.Send(transfer), STATUS_PENDING);
    result = WinKernel::ContendOnOneCore(
        [&](const std::function<void()>& inside) {
          model.duringControl = inside;
          std::vector<UCHAR> rate(4);
          EXPECT_EQ(client.ClassRequest(true, 1, 0x0100, 0x2900, &rate), STATUS_SUCCESS);
          model.duringControl = nullptr;
        },
        // On virtual time the pass runs on the thread that advances the clock.
        [&] { EXPECT_TRUE(client.WaitFor(transfer)); });
    if (!transfer->done) {
      EXPECT_TRUE(client.WaitFor(transfer));
    }
    EXPECT_EQ(transfer->status, STATUS_SUCCESS);
  }
  bus.Detach(port);
  if (!result.refused.empty()) GTEST_SKIP() << result.refused;
  EXPECT_TRUE(result.tookInTime) << "the isochronous pass ran after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(result.waited).count()
                                 << " ms";
}

}  // namespace
}  // namespace VirtualTessaro
