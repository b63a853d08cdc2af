// The audio stream router, driven directly through its per-period entry
// points with synthetic IN packets, fake engine and fake manager: room
// checks, routing through the matrix, input monitoring, retiring and
// metering, the start-up delay, and the OUT transfer cursor with its copies.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "AudioStreamRouter.h"
#include "KernelTest.h"
#include "StubRouterEngine.h"
#include "SampleFormat.h"
#include "StreamConfiguration.h"

namespace {

constexpr LONG64 kUnity = RoutingMatrix::kUnityGain;
constexpr ULONG kKey = 0;
constexpr ULONG kCapacity = 1668;  // 3 x 512 + 3 ms x 44100 / 1000
constexpr ULONG kLead = 3 * 46;    // what the engine passes as extra lead

class FakeManager final : public IRouterManager {
 public:
  struct Period {
    ULONG key, frames, renderPosition, flags;
    std::vector<const void*> inputs;
  };
  void OnConfigurationChanged(const StreamConfiguration&) override { ++configurations; }
  LONG OnPeriod(ULONG key, const void* const* inputs, ULONG frames, ULONG renderPosition, ULONG flags) override {
    periods.push_back({key, frames, renderPosition, flags, std::vector<const void*>(inputs, inputs + 1)});
    if (onPeriod) {
      return onPeriod(renderPosition);
    }
    return 0;
  }
  void NotifyRateChanged(ULONG key, ULONG rate) override { rateChanges.push_back({key, rate}); }
  bool IsStreaming() override { return streaming; }
  void NotifySettingsChanged(ULONG flag) override { settingsChanged.push_back(flag); }

  bool streaming = true;
  int configurations = 0;
  std::vector<Period> periods;
  std::vector<std::pair<ULONG, ULONG>> rateChanges;
  std::vector<ULONG> settingsChanged;
  std::function<LONG(ULONG)> onPeriod;
};

LONG Sample(const ChannelRingBuffer& ring, ULONG frame, ULONG channel) {
  LONG value;
  std::memcpy(&value, ring.SlotBuffer(0) + (static_cast<SIZE_T>(frame) * 4 + channel) * 4, 4);
  return value;
}

class RouterTest : public WinKernel::KernelTest {
 protected:
  void SetUp() override {
    WinKernel::KernelTest::SetUp();
    ASSERT_EQ(S_OK, BuildStreamConfiguration(0, &config));
    router.AttachManager(&manager);
    ASSERT_EQ(S_OK, router.Configure(config));
    router.PrepareStart(false);
  }
  // The kernel's teardown check runs before the members go: release first.
  void TearDown() override {
    router.Release();
    WinKernel::KernelTest::TearDown();
  }

  // Captured input: 6 interleaved 32-bit channels, sample = base + 100 x channel + frame.
  std::vector<LONG> Input(ULONG frames, LONG base) {
    std::vector<LONG> data(frames * 6);
    for (ULONG f = 0; f < frames; ++f) {
      for (ULONG c = 0; c < 6; ++c) {
        data[f * 6 + c] = base + 100 * static_cast<LONG>(c) + static_cast<LONG>(f);
      }
    }
    return data;
  }

  LONG Period(ULONG captured, ULONG played, const void* input = nullptr, ULONG flags = 0) {
    const void* inputs[] = {input};
    return router.ProcessPeriod(inputs, captured, flags, played, kLead);
  }

  StubRouterEngine engine;
  FakeManager manager;
  AudioStreamRouter router{&engine};
  StreamConfiguration config{};
};

// --- Configuration ---

TEST_F(RouterTest, ConfigureSetsUpRingsMatrixAndMetersForTheProduct) {
  EXPECT_EQ(kCapacity, router.Capacity());
  EXPECT_EQ(kCapacity, router.OutputRing().LengthFrames());
  EXPECT_EQ(399u, router.OutputRing().GuardFrames());
  EXPECT_EQ(0u, router.OutputRing().SlotAllocatedBytes(0) % 4096);
  EXPECT_EQ(kCapacity, router.MixRing().LengthFrames());
  EXPECT_EQ(16u, router.MixRing().SlotFrameBytes(0));
  // 4 client rows (identity) then 6 input rows (silent), 4 output columns.
  EXPECT_EQ(10u, router.Matrix().Rows());
  EXPECT_EQ(4u, router.Matrix().Columns());
  EXPECT_EQ(0x00Fu, router.Matrix().IdentityRows());
  EXPECT_EQ(0x3F0u, router.Matrix().SilentRows());
  ULONG peaks[16];
  EXPECT_EQ(10u, router.ReadMeters(AudioStreamRouter::Meters::kA, peaks, 16));
  EXPECT_EQ(4u, router.ReadMeters(AudioStreamRouter::Meters::kB, peaks, 16));

  EXPECT_EQ(1, manager.configurations);
  EXPECT_EQ(1, engine.ConfigurationsChanged());
  ASSERT_EQ(1u, manager.rateChanges.size());  // 0 -> 44100
  EXPECT_EQ(44100u, manager.rateChanges[0].second);
  ASSERT_EQ(S_OK, router.Configure(config));
  EXPECT_EQ(1u, manager.rateChanges.size());  // same rate: no notice
}

TEST_F(RouterTest, ConfigureRefusalsAndFailures) {
  engine.streaming = true;
  EXPECT_EQ(E_FAIL, router.Configure(config));
  engine.streaming = false;

  std::vector<ChannelBlock> manyBlocks(33, ChannelBlock{SAMPLE_INT32_LE, 1, 0, 0});
  StreamConfiguration tooManyBlocks = config;
  tooManyBlocks.outputFormatCount = 33;
  tooManyBlocks.outputFormats = manyBlocks.data();
  EXPECT_EQ(AudioStreamRouter::kRingFailed, router.Configure(tooManyBlocks));
  EXPECT_EQ(0u, router.OutputRing().LengthFrames());
  // Without rings, clients and packets get nothing and nothing breaks.
  ULONG position = 0;
  const LONG data[4 * 8] = {};
  const void* buffers[] = {data};
  EXPECT_EQ(0, router.RenderClientBuffers(kKey, &position, buffers, 8, SAMPLE_INT32_LE, 4, 0));
  BYTE* packet = reinterpret_cast<BYTE*>(1);
  router.FillOutputPacket(1, 44, 0, &packet, false, 0, 44);
  EXPECT_EQ(nullptr, packet);

  // 30 client channels and 6 inputs need 36 matrix rows: more than 32.
  const ChannelBlock wide{SAMPLE_INT32_LE, 30, 0, 0};
  StreamConfiguration tooManyRows = config;
  tooManyRows.outputChannels = 30;
  tooManyRows.outputFormats = &wide;
  EXPECT_EQ(E_OUTOFMEMORY, router.Configure(tooManyRows));
  EXPECT_EQ(0u, router.Matrix().Rows());
  EXPECT_EQ(kCapacity, router.OutputRing().LengthFrames());

  ASSERT_EQ(S_OK, router.Configure(config));
  EXPECT_EQ(10u, router.Matrix().Rows());

  // A router that gets no contiguous memory for outputRing, one that gets
  // no ring memory at all, one that gets no matrix or meters.
  struct Case {
    const char* what;
    const char* site;
    ULONG tag;
    HRESULT result;
  };
  const Case cases[] = {
      {"no contiguous memory", "MmAllocateContiguousMemorySpecifyCache", 0, AudioStreamRouter::kRingFailed},
      {"no mix ring", "ExAllocatePoolWithTag", WinKernel::PoolTag("XiMw"), AudioStreamRouter::kRingFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AudioStreamRouter fresh(&engine);
    if (c.tag != 0) {
      WinKernel::FailPoolAllocations(c.tag);
    } else {
      WinKernel::FailCalls(c.site);
    }
    EXPECT_EQ(c.result, fresh.Configure(config));
    WinKernel::ClearFaults();
    EXPECT_EQ(0u, fresh.OutputRing().LengthFrames());
    EXPECT_EQ(0u, fresh.MixRing().LengthFrames());
    fresh.Release();
  }
  for (ULONG skip = 2; skip < 8; ++skip) {
    SCOPED_TRACE(::testing::Message() << "pool allocation " << skip + 1 << " fails");
    AudioStreamRouter fresh(&engine);
    // The two channel maps come first; then the matrix's four blocks and the
    // two meter arrays.
    WinKernel::FailPoolAllocations(WinKernel::PoolTag("PcNw"), 1, skip);
    EXPECT_EQ(E_OUTOFMEMORY, fresh.Configure(config));
    WinKernel::ClearFaults();
    EXPECT_EQ(kCapacity, fresh.OutputRing().LengthFrames());
    fresh.Release();
  }
}

// --- Rendering clients ---

TEST_F(RouterTest, RoomChecksTable) {
  // The ring is empty at 0: free frames from p are 1667 - p. Periods of 64
  // frames, preferred buffer 512.
  struct Case {
    ULONG position;
    LONG result;
    ULONG positionAfter;
  };
  const Case cases[] = {
      {1200, AudioStreamRouter::kTooLate, 1264},  // 467 free: being played, dropped
      {1156, AudioStreamRouter::kTooLate, 1220},  // 511 free
      {1155, AudioStreamRouter::kTooEarly, 1155}, // 512 free, less than 64 + 512
      {1092, AudioStreamRouter::kTooEarly, 1092}, // 575 free
      {1091, 0, 1155},                            // 576 free: just fits
      {0, 0, 64},
      {kCapacity + 5, 0, 69},                     // taken modulo the capacity
  };
  const LONG data[64 * 4] = {};
  const void* buffers[] = {data};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "position " << c.position);
    router.ResetPositions(false);
    ULONG position = c.position;
    const ULONG freeFrames = router.OutputRing().FreeFrames(static_cast<LONG>(c.position % kCapacity));
    SCOPED_TRACE(::testing::Message() << "free " << freeFrames);
    EXPECT_EQ(c.result, router.RenderClientBuffers(kKey, &position, buffers, 64, SAMPLE_INT32_LE, 4, 0));
    EXPECT_EQ(c.positionAfter, position);
  }
  ULONG position = 0;
  EXPECT_EQ(AudioStreamRouter::kStaleKey,
            router.RenderClientBuffers(kKey + 1, &position, buffers, 64, SAMPLE_INT32_LE, 4, 0));
  EXPECT_EQ(E_INVALIDARG, router.RenderClientBuffers(kKey, &position, buffers, 64, 0x80000007, 4, 0));
  EXPECT_EQ(0u, position);
}

class RouterRenderTest : public RouterTest {
 protected:
  static constexpr ULONG kFrames = 32;
  static constexpr ULONG kAt = 100;

  // A 16-bit stereo client: left = 0x100 x (frame + 1), right = its negative.
  void RenderStereo(ULONG firstOutputChannel, ULONG at = kAt) {
    std::vector<SHORT> data(kFrames * 2);
    for (ULONG f = 0; f < kFrames; ++f) {
      data[2 * f] = static_cast<SHORT>(0x100 * (f + 1));
      data[2 * f + 1] = static_cast<SHORT>(-0x100 * static_cast<LONG>(f + 1));
    }
    const void* buffers[] = {data.data()};
    ULONG position = at;
    ASSERT_EQ(0, router.RenderClientBuffers(kKey, &position, buffers, kFrames, SAMPLE_INT16_LE, 2, firstOutputChannel));
    ASSERT_EQ(at + kFrames, position);
  }
  static LONG Left(ULONG f) { return 0x1000000 * static_cast<LONG>(f + 1); }
};

TEST_F(RouterRenderTest, IdentityMatrixPutsTheClientAtItsFirstOutputChannel) {
  RenderStereo(2);
  for (ULONG f = 0; f < kFrames; ++f) {
    for (const ChannelRingBuffer* ring : {&router.OutputRing(), &router.MixRing()}) {
      EXPECT_EQ(0, Sample(*ring, kAt + f, 0));
      EXPECT_EQ(0, Sample(*ring, kAt + f, 1));
      EXPECT_EQ(Left(f), Sample(*ring, kAt + f, 2));
      EXPECT_EQ(-Left(f), Sample(*ring, kAt + f, 3));
    }
  }
  EXPECT_EQ(kAt + kFrames, router.OutputRing().WriteFrame());
}

TEST_F(RouterRenderTest, SilentRowsKeepTheClientOutOfTheOutputButNotTheMix) {
  const LONG64 zeros[4] = {};
  ASSERT_EQ(S_OK, router.SetRoutingGains(2, zeros, 0, 4));
  ASSERT_EQ(S_OK, router.SetRoutingGains(3, zeros, 0, 4));
  RenderStereo(2);
  for (ULONG f = 0; f < kFrames; ++f) {
    EXPECT_EQ(0, Sample(router.OutputRing(), kAt + f, 2));
    EXPECT_EQ(0, Sample(router.OutputRing(), kAt + f, 3));
    EXPECT_EQ(Left(f), Sample(router.MixRing(), kAt + f, 2));
  }
  EXPECT_EQ(kAt + kFrames, router.OutputRing().WriteFrame());
}

TEST_F(RouterRenderTest, GainRowsSpreadAndScaleAndTwoClientsSum) {
  // Client channel 0 (row 0): half to outputs 0 and 1; channel 1 (row 1):
  // inverted to output 3.
  const LONG64 row0[] = {kUnity / 2, kUnity / 2, 0, 0};
  const LONG64 row1[] = {0, 0, 0, -kUnity};
  ASSERT_EQ(S_OK, router.SetRoutingGains(0, row0, 0, 4));
  ASSERT_EQ(S_OK, router.SetRoutingGains(1, row1, 0, 4));
  RenderStereo(0);
  RenderStereo(0);  // a second client over the same region
  for (ULONG f = 0; f < kFrames; ++f) {
    const ChannelRingBuffer& out = router.OutputRing();
    EXPECT_EQ(Left(f), Sample(out, kAt + f, 0));  // 2 x one half
    EXPECT_EQ(Left(f), Sample(out, kAt + f, 1));
    EXPECT_EQ(0, Sample(out, kAt + f, 2));
    EXPECT_EQ(2 * Left(f), Sample(out, kAt + f, 3));  // 2 x -(-left)
    // The mix ring is the plain sum, whatever the matrix.
    EXPECT_EQ(2 * Left(f), Sample(router.MixRing(), kAt + f, 0));
    EXPECT_EQ(-2 * Left(f), Sample(router.MixRing(), kAt + f, 1));
  }
}

TEST_F(RouterRenderTest, ClientChannelsBeyondTheOutputsReachNoInputRows) {
  // Input row 4 routes to every output: a client at output 3 with two
  // channels must use row 3 only, never row 4.
  const LONG64 loud[] = {kUnity, kUnity, kUnity, kUnity};
  ASSERT_EQ(S_OK, router.SetRoutingGains(4, loud, 0, 4));
  RenderStereo(3);
  for (ULONG f = 0; f < kFrames; ++f) {
    EXPECT_EQ(0, Sample(router.OutputRing(), kAt + f, 0));
    EXPECT_EQ(Left(f), Sample(router.OutputRing(), kAt + f, 3));
  }
  // A first channel past the outputs routes nothing and still advances.
  std::vector<SHORT> data(kFrames * 2, 0x1234);
  const void* buffers[] = {data.data()};
  ULONG position = 300;
  EXPECT_EQ(0, router.RenderClientBuffers(kKey, &position, buffers, kFrames, SAMPLE_INT16_LE, 2, 7));
  EXPECT_EQ(300 + kFrames, position);
  EXPECT_EQ(0, Sample(router.OutputRing(), 300, 3));
}

// --- The device period ---

TEST_F(RouterTest, RenderPositionFollowsCaptureLeadEvenWhenOutRunsAhead) {
  router.SetStartDelay(0);
  EXPECT_EQ(0, Period(44, 44));
  EXPECT_EQ(44u + kLead + 46, router.RenderPosition());

  // The OUT pipe runs 38 periods ahead of capture (a = 0): the read position
  // wraps to 4 while capture is 1672 frames behind.
  router.PrepareStart(false);
  router.ResetPositions(false);
  for (int i = 0; i < 38; ++i) {
    Period(0, 44);
  }
  EXPECT_EQ(4u, router.OutputRing().ReadFrame());
  // -1672 + 4 + 138 + 46 = -1484, which is 184 modulo 1668.
  EXPECT_EQ(184u, router.RenderPosition());
}

TEST_F(RouterTest, RetiredFramesFollowTheDeficitTable) {
  struct Case {
    ULONG captured, played, deficitBefore, retired, deficitAfter;
  };
  const Case cases[] = {
      {48, 44, 2, 46, 0}, {44, 48, 0, 44, 4}, {46, 46, 3, 46, 3}, {50, 44, 2, 46, 0}, {45, 44, 3, 45, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "a " << c.captured << " c " << c.played << " deficit " << c.deficitBefore);
    router.PrepareStart(false);
    if (c.deficitBefore != 0) {
      Period(0, c.deficitBefore);
    }
    ASSERT_EQ(c.deficitBefore, router.Deficit());
    const ULONG before = router.PlayedPosition();
    Period(c.captured, c.played);
    EXPECT_EQ(c.retired, (router.PlayedPosition() + kCapacity - before) % kCapacity);
    EXPECT_EQ(c.deficitAfter, router.Deficit());
  }
}

TEST_F(RouterTest, ManagerIsFirstCalledOnceTheStartDelayHasPassed) {
  router.SetStartDelay(15);  // 15 x 44100 / 1000 = 661 frames
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(1, Period(44, 44));  // 660 frames: not yet
  }
  EXPECT_TRUE(manager.periods.empty());
  EXPECT_EQ(0, Period(1, 1));
  ASSERT_EQ(1u, manager.periods.size());
  EXPECT_EQ(1u, manager.periods[0].frames);
  EXPECT_TRUE(router.Started());

  // A restart after the delay had passed flags the first period once.
  router.PrepareStart(true);
  for (int i = 0; i < 17; ++i) {
    Period(44, 44, nullptr, 0x1);
  }
  ASSERT_EQ(3u, manager.periods.size());
  EXPECT_EQ(0x101u, manager.periods[1].flags);
  EXPECT_EQ(0x1u, manager.periods[2].flags);

  // A manager's failure stops streaming, but not the -1 of a manager whose
  // last stream stopped during the period: that asks for another millisecond
  // like a period with no running stream.
  manager.onPeriod = [](ULONG) { return -1; };
  EXPECT_EQ(-1, Period(44, 44));
  manager.onPeriod = [this](ULONG) {
    manager.streaming = false;
    return -1;
  };
  EXPECT_EQ(44, Period(44, 44));
  manager.onPeriod = nullptr;
  // With no running stream the result asks for another millisecond; with
  // no manager at all it stops streaming.
  manager.streaming = false;
  EXPECT_EQ(44, Period(44, 44));
  router.AttachManager(nullptr);
  EXPECT_EQ(-1, Period(44, 44));
}

TEST_F(RouterTest, MonitoredInputIsMixedThroughTheInputRows) {
  router.SetStartDelay(0);
  // Input 0 (row 4) to output 0 at unity, input 1 (row 5) to outputs 1 and 2
  // at one half.
  const LONG64 row4[] = {kUnity, 0, 0, 0};
  const LONG64 row5[] = {0, kUnity / 2, kUnity / 2, 0};
  ASSERT_EQ(S_OK, router.SetRoutingGains(4, row4, 0, 4));
  ASSERT_EQ(S_OK, router.SetRoutingGains(5, row5, 0, 4));

  const std::vector<LONG> first = Input(44, 1000);
  const std::vector<LONG> second = Input(44, 5000);
  Period(44, 44, first.data());
  const ULONG monitorAt = 44 + kLead + 46;  // the first render position
  Period(44, 44, second.data());
  const ChannelRingBuffer& out = router.OutputRing();
  for (ULONG f = 0; f < 88; ++f) {
    const std::vector<LONG>& in = f < 44 ? first : second;
    const ULONG g = f % 44;
    const ULONG frame = (monitorAt + f) % kCapacity;
    EXPECT_EQ(in[g * 6 + 0], Sample(out, frame, 0)) << f;
    // One half, rounded half up.
    EXPECT_EQ((in[g * 6 + 1] + 1) / 2, Sample(out, frame, 1)) << f;
    EXPECT_EQ((in[g * 6 + 1] + 1) / 2, Sample(out, frame, 2)) << f;
    EXPECT_EQ(0, Sample(out, frame, 3)) << f;
  }
  // The input meters saw the loudest frame of each channel.
  ULONG peaks[10];
  ASSERT_EQ(10u, router.ReadMeters(AudioStreamRouter::Meters::kA, peaks, 10));
  for (ULONG c = 0; c < 6; ++c) {
    EXPECT_EQ(static_cast<ULONG>(5000 + 100 * c + 43), peaks[4 + c]) << c;
  }
  // Read and cleared.
  router.ReadMeters(AudioStreamRouter::Meters::kA, peaks, 10);
  EXPECT_EQ(0u, peaks[4]);
}

TEST_F(RouterTest, WithoutMonitoringTheOutputStaysSilent) {
  router.SetStartDelay(0);
  const std::vector<LONG> input = Input(44, 1000);
  Period(44, 44, input.data());
  Period(44, 44, input.data());
  for (ULONG f = 0; f < kCapacity; ++f) {
    for (ULONG c = 0; c < 4; ++c) {
      ASSERT_EQ(0, Sample(router.OutputRing(), f, c)) << f;
    }
  }
}

TEST_F(RouterTest, PlayedFramesAreMeteredThenSilenced) {
  router.SetStartDelay(0);
  // A client renders at the played position; the next period plays,
  // meters and clears it.
  std::vector<LONG> data(44 * 4);
  for (ULONG f = 0; f < 44; ++f) {
    data[f * 4 + 0] = 0x1000 + static_cast<LONG>(f);
    data[f * 4 + 1] = -0x2000;
    data[f * 4 + 2] = static_cast<LONG>(0x80000000);  // full scale negative
  }
  const void* buffers[] = {data.data()};
  ULONG position = 0;
  ASSERT_EQ(0, router.RenderClientBuffers(kKey, &position, buffers, 44, SAMPLE_INT32_LE, 4, 0));
  Period(44, 44);

  ULONG a[10];
  ULONG b[4];
  router.ReadMeters(AudioStreamRouter::Meters::kA, a, 10);
  router.ReadMeters(AudioStreamRouter::Meters::kB, b, 4);
  const ULONG expected[4] = {0x1000 + 43, 0x1FFF, 0x7FFFFFFF, 0};
  for (ULONG c = 0; c < 4; ++c) {
    EXPECT_EQ(expected[c], a[c]) << c;
    EXPECT_EQ(expected[c], b[c]) << c;
  }
  for (ULONG f = 0; f < 44; ++f) {
    EXPECT_EQ(0, Sample(router.OutputRing(), f, 0));
    EXPECT_EQ(0, Sample(router.MixRing(), f, 2));
  }
}

TEST_F(RouterTest, RetiredRegionThatWrapsIsMeteredInTwoParts) {
  router.SetStartDelay(0);
  // Play up to 20 frames before the end, then render 40 frames there.
  for (ULONG played = 0; played < kCapacity - 20; played += 44) {
    Period(std::min(44u, kCapacity - 20 - played), std::min(44u, kCapacity - 20 - played));
  }
  ASSERT_EQ(kCapacity - 20, router.PlayedPosition());
  std::vector<LONG> data(40 * 4, 0);
  data[5 * 4] = 0x100;    // before the end
  data[30 * 4] = 0x300;   // after the wrap
  data[30 * 4 + 1] = 0x7;
  const void* buffers[] = {data.data()};
  ULONG position = kCapacity - 20;
  ASSERT_EQ(0, router.RenderClientBuffers(kKey, &position, buffers, 40, SAMPLE_INT32_LE, 4, 0));
  ULONG b[4];
  router.ReadMeters(AudioStreamRouter::Meters::kB, b, 4);
  Period(40, 40);
  router.ReadMeters(AudioStreamRouter::Meters::kB, b, 4);
  EXPECT_EQ(0x300u, b[0]);
  EXPECT_EQ(0x7u, b[1]);
  EXPECT_EQ(20u, router.PlayedPosition());
}

// --- OUT transfers ---

class RouterOutputTest : public RouterTest {
 protected:
  // Frame offset of a packet pointer in outputRing.
  LONG FrameOf(const BYTE* pointer) {
    if (pointer == nullptr) {
      return -1;
    }
    return static_cast<LONG>((pointer - router.OutputRing().SlotBuffer(0)) / 16);
  }
  LONG Fill(ULONG start, ULONG frames, ULONG previousStart, ULONG previousFrames, ULONG block = 0) {
    BYTE* packet = nullptr;
    router.FillOutputPacket(start, frames, block, &packet, false, previousStart, previousFrames);
    return FrameOf(packet);
  }
};

TEST_F(RouterOutputTest, CursorTable) {
  struct Step {
    ULONG start, frames, previousStart, previousFrames, block;
    LONG frame;  // -1: nothing to send
  };
  const Step steps[] = {
      {10, 44, 9, 44, 0, 0},     // first transfer: at the cursor
      {10, 44, 9, 44, 1, 0},     // another block of the same transfer (block 1 counts as 0)
      {11, 45, 10, 44, 0, 44},   // next transfer: on by the frames served last
      {12, 0, 11, 45, 0, 89},    // 0 frames counts as 1
      {13, 44, 12, 1, 0, 90},
      {20, 44, 18, 44, 0, 178},  // a jump: jump position 134 (= 90 + 44), served after it
      {18, 44, 17, 44, 0, 134},  // the older transfer at the jump frame
      {15, 44, 14, 44, 0, -1},   // any other older one: nothing
      {21, 44, 20, 44, 0, 222},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "transfer " << s.start << " block " << s.block);
    EXPECT_EQ(s.frame, Fill(s.start, s.frames, s.previousStart, s.previousFrames, s.block));
  }
}

TEST_F(RouterOutputTest, PacketsCrossingAPageAreCopiedAndRefreshedUntilTheyComplete) {
  // 16-byte frames: a page holds 256. Serve a transfer at frames 240-283.
  ASSERT_EQ(0, Fill(1, 240, 0, 240));
  std::vector<BYTE> transfer(44 * 16, 0xEE);
  BYTE* packet = transfer.data();
  router.FillOutputPacket(2, 44, 0, &packet, false, 1, 240);
  EXPECT_EQ(transfer.data(), packet);
  EXPECT_EQ(1u, router.PendingCopiedPackets());
  EXPECT_EQ(0, std::memcmp(transfer.data(), router.OutputRing().SlotBuffer(0) + 240 * 16, transfer.size()));

  // A client writes over part of that region: the copy follows.
  std::vector<LONG> data(16 * 4, 0x5A5A);
  const void* buffers[] = {data.data()};
  ULONG position = 250;
  ASSERT_EQ(0, router.RenderClientBuffers(kKey, &position, buffers, 16, SAMPLE_INT32_LE, 4, 0));
  LONG copied;
  std::memcpy(&copied, transfer.data() + (250 - 240) * 16, 4);
  EXPECT_EQ(0x5A5A, copied);

  // Once the transfer completed, its buffer is left alone.
  router.RemoveCopiedPacket(0, transfer.data());
  EXPECT_EQ(0u, router.PendingCopiedPackets());
  position = 270;
  ASSERT_EQ(0, router.RenderClientBuffers(kKey, &position, buffers, 8, SAMPLE_INT32_LE, 4, 0));
  std::memcpy(&copied, transfer.data() + (270 - 240) * 16, 4);
  EXPECT_EQ(0, copied);
}

// A block beyond the ring's slots is served from the first slot, and its copy
// record goes when the transfer completes under the same block.
TEST_F(RouterOutputTest, ACopyRecordOfABlockBeyondTheSlotsGoesWhenItsTransferCompletes) {
  std::vector<BYTE> transfer(44 * 16, 0xEE);
  BYTE* packet = transfer.data();
  router.FillOutputPacket(1, 44, 1, &packet, true, 0, 44);
  EXPECT_EQ(1u, router.PendingCopiedPackets());
  router.RemoveCopiedPacket(1, transfer.data());
  EXPECT_EQ(0u, router.PendingCopiedPackets());
}

TEST_F(RouterOutputTest, PacketsWithinAPagePointIntoTheRingUnlessACopyIsAsked) {
  std::vector<BYTE> transfer(44 * 16, 0xEE);
  BYTE* packet = transfer.data();
  router.FillOutputPacket(1, 44, 0, &packet, false, 0, 44);
  EXPECT_EQ(router.OutputRing().SlotBuffer(0), packet);
  EXPECT_EQ(0u, router.PendingCopiedPackets());

  packet = transfer.data();
  router.FillOutputPacket(2, 44, 0, &packet, true, 1, 44);
  EXPECT_EQ(transfer.data(), packet);
  EXPECT_EQ(1u, router.PendingCopiedPackets());
}

TEST_F(RouterOutputTest, CopyAcrossTheRingEndReadsThroughTheMirror) {
  for (int i = 0; i < 13; ++i) {
    Period(44, 44);  // read position 572: room at the end of the ring
  }
  std::vector<LONG> data(44 * 4);
  for (ULONG i = 0; i < data.size(); ++i) {
    data[i] = static_cast<LONG>(i + 1);
  }
  const void* buffers[] = {data.data()};
  ULONG position = kCapacity - 10;
  ASSERT_EQ(0, router.RenderClientBuffers(kKey, &position, buffers, 44, SAMPLE_INT32_LE, 4, 0));
  // The transfer after one of 1658 frames starts 10 frames before the end.
  ASSERT_EQ(0, Fill(1, kCapacity - 10, 0, kCapacity - 10));
  std::vector<BYTE> transfer(44 * 16, 0);
  BYTE* packet = transfer.data();
  router.FillOutputPacket(2, 44, 0, &packet, true, 1, kCapacity - 10);
  ASSERT_EQ(transfer.data(), packet);
  EXPECT_EQ(0, std::memcmp(transfer.data(), data.data(), transfer.size()));
}

TEST_F(RouterOutputTest, FullCopyRecordsFallBackToTheRing) {
  std::vector<std::vector<BYTE>> transfers(64, std::vector<BYTE>(16 * 16));
  ULONG start = 1;
  for (ULONG i = 0; i < 63; ++i, ++start) {
    BYTE* packet = transfers[i].data();
    router.FillOutputPacket(start, 16, 0, &packet, true, start - 1, 16);
    ASSERT_EQ(transfers[i].data(), packet);
  }
  EXPECT_EQ(63u, router.PendingCopiedPackets());
  BYTE* packet = transfers[63].data();
  router.FillOutputPacket(start, 16, 0, &packet, true, start - 1, 16);
  EXPECT_EQ(router.OutputRing().SlotBuffer(0) + 63 * 16 * 16, packet);
  EXPECT_EQ(63u, router.PendingCopiedPackets());

  // A completion in the middle closes the gap; the others stay matched.
  router.RemoveCopiedPacket(0, transfers[10].data());
  EXPECT_EQ(62u, router.PendingCopiedPackets());
  router.RemoveCopiedPacket(0, transfers[10].data());
  EXPECT_EQ(62u, router.PendingCopiedPackets());
  router.RemoveCopiedPacket(0, transfers[62].data());
  router.RemoveCopiedPacket(0, transfers[0].data());
  EXPECT_EQ(60u, router.PendingCopiedPackets());
}

// --- Rate and streaming requests ---

TEST_F(RouterTest, RateRequestsThatChangeNothing) {
  const ULONG rates[] = {44100, 48000};
  const ULONG packets[] = {46, 49};
  const ULONG minimum[] = {64, 64};
  StreamConfiguration two = config;
  two.rateCount = 2;
  two.rates = rates;
  two.packetFrames = packets;
  two.minBufferFrames = minimum;
  ASSERT_EQ(S_OK, router.Configure(two));
  manager.rateChanges.clear();

  struct Case {
    const char* what;
    ULONG key, index;
  };
  const Case cases[] = {{"same index", kKey, 0}, {"out of range", kKey, 2}, {"stale key", kKey + 7, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG key = c.key;
    EXPECT_EQ(44100u, router.SetSampleRateIndex(&key, c.index));
    EXPECT_EQ(kKey, key);
  }
  EXPECT_TRUE(engine.RateRequests().empty());
  EXPECT_TRUE(manager.rateChanges.empty());

  engine.rateResult = E_FAIL;
  ULONG key = kKey;
  EXPECT_EQ(44100u, router.SetSampleRateIndex(&key, 1));
  EXPECT_TRUE(manager.rateChanges.empty());

  engine.rateResult = S_OK;
  EXPECT_EQ(48000u, router.SetSampleRateIndex(&key, 1));
  ULONG index = 0;
  EXPECT_EQ(48000u, router.GetSampleRate(&key, &index));
  EXPECT_EQ(1u, index);
  ASSERT_EQ(1u, manager.rateChanges.size());
  EXPECT_EQ(48000u, manager.rateChanges[0].second);
}

TEST_F(RouterTest, StreamingModesAndTheKeepStreamingOption) {
  EXPECT_EQ(E_FAIL, router.SetStreamingMode(3));
  EXPECT_EQ(S_OK, router.SetStreamingMode(1));
  EXPECT_EQ(S_OK, router.SetStreamingMode(0));
  EXPECT_EQ((std::vector<ULONG>{1, 0}), engine.StreamingRequests());

  engine.ClearStreamingRequests();
  router.SetKeepStreaming(true);  // holds the engine streaming
  EXPECT_EQ(S_OK, router.SetStreamingMode(0));
  EXPECT_EQ((std::vector<ULONG>{1}), engine.StreamingRequests());

  engine.ClearStreamingRequests();
  manager.streaming = true;
  router.SetKeepStreaming(false);  // a client still runs: no stop
  EXPECT_TRUE(engine.StreamingRequests().empty());
  manager.streaming = false;
  router.SetOutputEnabled(false);
  EXPECT_EQ((std::vector<ULONG>{0}), engine.StreamingRequests());
}

}  // namespace
