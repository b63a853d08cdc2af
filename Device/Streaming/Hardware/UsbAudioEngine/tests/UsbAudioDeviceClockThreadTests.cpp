// The external clock checked from several threads at once, as the clock
// timer, the control filter's clock-state request and the sessions' half
// buffers do: one check runs at a time, the others get the last state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DeviceDoubles.h"
#include "TransportMachine.h"
#include "UsbAudioDevice.h"

namespace {

// Counts the checks telling it something at once; the first overlap stays.
class OverlapSink final : public IDeviceEventSink {
 public:
  void OnClockChanged(const ULONG*, ULONG, ULONG) override { Enter(); }
  void OnChannelLayoutChanged() override {}
  void OnRateChanged() override { Enter(); }
  void OnDeviceStarted() override {}

  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> notices{0};

 private:
  void Enter() {
    const int now = ++inside;
    if (now > most) most = now;
    ++notices;
    // Long enough for another check to arrive while this one runs.
    std::this_thread::yield();
    --inside;
  }
};

class ExternalClockThreadTest : public TransportTest {
 protected:
  void BeforeMachineGoes() override {
    if (device) device->Stop(kStopPnp);
    WinKernel::RunPending();
    device.reset();
  }
  void Answer(bool valid, ULONG rate) {
    machine->tessaro.SetClassAnswer(1, 0x0200, ExternalClockDevice::kClockControlIndex,
                                    {static_cast<UCHAR>(valid ? 1 : 0)});
    machine->tessaro.SetClassAnswer(1, 0x0100, ExternalClockDevice::kClockControlIndex,
                                    {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                                     static_cast<UCHAR>(rate >> 16), static_cast<UCHAR>(rate >> 24)});
  }

  std::unique_ptr<ExternalClockDevice> device;
};

TEST_F(ExternalClockThreadTest, ChecksFromSeveralThreadsRunOneAtATime) {
  OverlapSink sink;
  device = std::make_unique<ExternalClockDevice>(&machine->link, nullptr);
  device->SetEventSink(&sink);
  ASSERT_EQ(STATUS_SUCCESS, device->LoadSettings());
  ASSERT_EQ(STATUS_SUCCESS, device->Start());
  ASSERT_EQ(STATUS_SUCCESS, device->SetClockSource(1));
  Answer(true, 44100);

  constexpr int kCheckers = 4;
  constexpr int kChecks = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> badStates{0};
  // The clock comes and goes and its raw rate moves, so that checks have
  // something to tell.
  std::thread flipper([&] {
    for (ULONG i = 0; !stop; ++i) {
      Answer(i % 3 != 0, 44100 + i % 7);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> checkers;
  for (int t = 0; t < kCheckers; ++t) {
    checkers.emplace_back([&] {
      for (int i = 0; i < kChecks; ++i) {
        const ULONG state = device->UpdateClockState();
        if (state != kClockNotValid && state != kClockLocked) ++badStates;
      }
    });
  }
  for (std::thread& t : checkers) t.join();
  stop = true;
  flipper.join();

  EXPECT_EQ(0, badStates.load());
  EXPECT_GT(sink.notices.load(), 0);
  EXPECT_EQ(1, sink.most.load()) << "two checks ran at once";
  // The busy mark is cleared: a last check on this thread sees the last answer.
  Answer(false, 44100);
  EXPECT_EQ(kClockNotValid, device->UpdateClockState());
  Answer(true, 44100);
  EXPECT_EQ(kClockLocked, device->UpdateClockState());
}

}  // namespace
