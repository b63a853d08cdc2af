// The router between a completion thread and a control thread: a client
// renders every period through the matrix while another thread rewrites the
// client's gains and reads the meters. Every OUT packet must carry one of
// the values the two gains can give, never a torn or stale mixture, and the
// locks must keep both threads apart (ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "AudioStreamRouter.h"
#include "KernelTest.h"
#include "StubRouterEngine.h"
#include "SampleFormat.h"
#include "StreamConfiguration.h"

namespace {

using AudioStreamRouterThreads = WinKernel::KernelTest;

constexpr LONG64 kUnityGain = RoutingMatrix::kUnityGain;
constexpr LONG kValue = 0x200000;
constexpr ULONG kFrames = 44;

// Renders one period of a mono-on-channel-0 client at the router's render
// position, as a client stream would from inside the period.
class RenderingManager final : public IRouterManager {
 public:
  explicit RenderingManager(AudioStreamRouter* router) : router_(router), data_(kFrames * 4, 0) {
    for (ULONG f = 0; f < kFrames; ++f) {
      data_[f * 4] = kValue;
    }
  }
  void OnConfigurationChanged(const StreamConfiguration&) override {}
  LONG OnPeriod(ULONG key, const void* const*, ULONG frames, ULONG renderPosition, ULONG) override {
    const void* buffers[] = {data_.data()};
    ULONG position = renderPosition;
    const LONG result = router_->RenderClientBuffers(key, &position, buffers, frames, SAMPLE_INT32_LE, 4, 0);
    if (result != 0) {
      ++refused;
    }
    return 0;
  }
  void NotifyRateChanged(ULONG, ULONG) override {}
  bool IsStreaming() override { return true; }
  void NotifySettingsChanged(ULONG) override {}

  int refused = 0;

 private:
  AudioStreamRouter* router_;
  std::vector<LONG> data_;
};

TEST_F(AudioStreamRouterThreads, GainChangesAndMeterReadsDuringPeriodsNeverTearAPacket) {
  StubRouterEngine engine;
  AudioStreamRouter router(&engine);
  RenderingManager manager(&router);
  router.AttachManager(&manager);
  StreamConfiguration config{};
  ASSERT_EQ(S_OK, BuildStreamConfiguration(0, &config));
  ASSERT_EQ(S_OK, router.Configure(config));
  router.PrepareStart(false);

  std::atomic<bool> done{false};
  std::thread control([&] {
    // Row 0 alternates between the identity and one half to outputs 0 and 1.
    const LONG64 identity[] = {kUnityGain, 0, 0, 0};
    const LONG64 spread[] = {kUnityGain / 2, kUnityGain / 2, 0, 0};
    ULONG peaks[10];
    for (int i = 0; !done.load(); ++i) {
      router.SetRoutingGains(0, (i & 1) != 0 ? spread : identity, 0, 4);
      router.ReadMeters(AudioStreamRouter::Meters::kA, peaks, 10);
      router.ReadMeters(AudioStreamRouter::Meters::kB, peaks, 4);
      ULONG key = 0;
      ULONG index = 0;
      router.GetSampleRate(&key, &index);
      std::this_thread::yield();
    }
  });

  std::vector<LONG> input(kFrames * 6, 0);
  const void* inputs[] = {input.data()};
  int checked = 0;
  bool ok = true;
  for (ULONG period = 0; period < 3000 && ok; ++period) {
    BYTE* packet = nullptr;
    router.FillOutputPacket(period + 1, kFrames, 0, &packet, false, period, kFrames);
    ASSERT_NE(nullptr, packet);
    // The first render lands 228 frames in: what lies before is silence.
    if (period * kFrames >= 228 + kFrames) {
      for (ULONG f = 0; f < kFrames && ok; ++f) {
        LONG sample[4];
        std::memcpy(sample, packet + f * 16, 16);
        const bool identity = sample[0] == kValue && sample[1] == 0;
        const bool spread = sample[0] == kValue / 2 && sample[1] == kValue / 2;
        ok = (identity || spread) && sample[2] == 0 && sample[3] == 0;
        EXPECT_TRUE(ok) << "period " << period << " frame " << f << ": " << sample[0] << ", " << sample[1];
      }
      ++checked;
    }
    ASSERT_EQ(0, router.ProcessPeriod(inputs, kFrames, 0, kFrames, 3 * 46));
  }
  done = true;
  control.join();
  router.Release();
  EXPECT_GT(checked, 2900);
  EXPECT_EQ(0, manager.refused);
}

}  // namespace
