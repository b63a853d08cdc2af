// Many plug-in, streaming and unplug cycles of the virtual Tessaro. In each,
// a control-filter handle registers its notify event, an audio pin streams,
// an ASIO session streams and is running when the device is pulled; the
// cycle must end with the machine as it began: pool by tag, handles,
// references, locked pages, work items, DPCs, timers, IRPs, remove-lock
// references.
//
// A soak ("driver-cycles"): seed 0, the test command's, runs every cycle the
// same way; any other seed draws each cycle's shape (how long the pin
// plays, the ASIO buffer size, how long the session runs before the device
// is pulled). TESSARO_SOAK_SECONDS sets the count, 20 cycles a second (50
// for a thousand); without it the test runs cycles for about two seconds
// (at least three), so that it stays quick under the sanitizers, and says
// the count it reached (in seconds of 20 cycles), which a failure's replay
// line gives: a replay runs the same cycles on any machine. The run prints
// its cycles per second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <unistd.h>

#include "AsioTestClient.h"
#include "AudioPinClient.h"
#include "DriverTest.h"
#include "Soak.h"

namespace {

constexpr ULONG kCycleRate = 44100;
constexpr ULONG kCycleFramesPerMs = kCycleRate / 1000 + 1;
constexpr int kMinimumCycles = 3;
constexpr double kCyclesPerSecond = 20;
constexpr ULONG kLeftTag = 0x7466654C;  // 'Left': a block the check's test leaves behind

// How one cycle runs: seed 0's shape, or one drawn from the seed.
struct CycleShape {
  int renderMs = 20;       // what the render pin plays
  ULONG asioFrames = 256;  // the ASIO session's buffer
  int sessionMs = 30;      // how long the session runs before the device goes

  static CycleShape Of(std::uint32_t seed, int cycle) {
    CycleShape shape;
    if (seed == 0) return shape;
    std::mt19937 random(seed * 7919u + static_cast<std::uint32_t>(cycle));
    shape.renderMs = std::uniform_int_distribution<int>(5, 40)(random);
    static constexpr ULONG kFrames[] = {64, 128, 256, 512};
    shape.asioFrames = kFrames[std::uniform_int_distribution<int>(0, 3)(random)];
    // Long enough for three halves and the start.
    const int least = static_cast<int>(3 * shape.asioFrames * 1000 / kCycleRate) + 13;
    shape.sessionMs = std::uniform_int_distribution<int>(least, 90)(random);
    return shape;
  }
};

struct Leftover {
  WinKernel::Balance balance;
  std::string pool;  // by tag
};

Leftover Now() { return {WinKernel::CurrentBalance(), WinKernel::PoolSummary()}; }

// What differs, or empty.
std::string Difference(const Leftover& now, const Leftover& then) {
  std::string out;
  auto field = [&](const char* name, long a, long b) {
    if (a != b) out += std::string(name) + " " + std::to_string(b) + " -> " + std::to_string(a) + "; ";
  };
  const WinKernel::Balance& a = now.balance;
  const WinKernel::Balance& b = then.balance;
  field("spin locks held", a.spinLocksHeld, b.spinLocksHeld);
  field("remove-lock references", a.removeLockReferences, b.removeLockReferences);
  field("contiguous blocks", a.contiguousBlocks, b.contiguousBlocks);
  field("work items", a.workItemsAllocated, b.workItemsAllocated);
  field("queued work items", a.workItemsQueued, b.workItemsQueued);
  field("queued DPCs", a.dpcsQueued, b.dpcsQueued);
  field("timers", a.timersArmed, b.timersArmed);
  field("IRPs", a.irpsAllocated, b.irpsAllocated);
  field("device objects", a.deviceObjects, b.deviceObjects);
  field("registry handles", a.registryHandles, b.registryHandles);
  field("objects", a.objects, b.objects);
  field("process handles", a.processHandles, b.processHandles);
  field("locked MDLs", a.lockedMdls, b.lockedMdls);
  field("MDLs", a.mdls, b.mdls);
  if (now.pool != then.pool) out += "pool \"" + then.pool + "\" -> \"" + now.pool + "\"";
  return out;
}

class CycleTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    Ks::SetDefaultReferenceClock(&clock_);
  }

  // One cycle: plug, stream through a pin and then an ASIO session, pull the
  // device while the session runs, close everything, remove.
  // `app` (32-bit) holds the control handle and the session, `player`
  // (64-bit) the pin.
  void Cycle(Ks::UserProcess& app, Ks::UserProcess& player, int cycle, const CycleShape& shape) {
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
    HANDLE control = app.Open(ControlPath(), FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(control, INVALID_HANDLE_VALUE) << "cycle " << cycle;
    ControlClient client(app, control);
    HANDLE notify = app.CreateEvent(true);
    ULONG64 value = reinterpret_cast<ULONG_PTR>(notify);
    ASSERT_EQ(client.Set(KSPROPERTY_DRIVERDEVICE_NOTIFY_EVENT, &value, sizeof(value)), ERROR_SUCCESS);
    HANDLE changed = app.CreateEvent(false);
    void* eventData = nullptr;
    ASSERT_EQ(app.EnableEvent(control, KSEVENTSETID_DriverDevice, KSEVENT_DRIVERDEVICE_CHANGED, changed, &eventData),
              ERROR_SUCCESS);

    // A render pin plays for a while.
    HANDLE filter = player.Open(AudioPath(KSCATEGORY_AUDIO, u"CORVANEDJTESSAROOUT12"));
    ASSERT_NE(filter, INVALID_HANDLE_VALUE) << "cycle " << cycle;
    {
      PinClient render(player, filter, true, PcmFormat(2, kCycleRate, 32, 24), kCycleFramesPerMs, 4);
      ASSERT_EQ(render.CreateError(), ERROR_SUCCESS) << "cycle " << cycle;
      render.SetGenerator([](ULONGLONG frame, ULONG channel) { return static_cast<LONG>(frame << 8 | channel); },
                          shape.renderMs * kCycleFramesPerMs);
      ASSERT_EQ(render.SetState(KSSTATE_RUN), ERROR_SUCCESS) << "cycle " << cycle;
      // The engine starts streaming a little after the first request.
      const ULONGLONG bytes = ULONGLONG{kCycleFramesPerMs} * shape.renderMs * render.BlockAlign();
      for (int ms = 0; ms < 500 && render.CompletedBytes() < bytes; ++ms) {
        render.Fill(10 * kCycleFramesPerMs);
        AdvanceMs(1);
        render.Reap();
      }
      EXPECT_EQ(render.CompletedBytes(), bytes) << "cycle " << cycle;
      EXPECT_TRUE(render.Errors().empty()) << "cycle " << cycle;
      render.Close();
    }
    player.Close(filter);

    // An ASIO session runs, then the device goes while it runs.
    {
      AsioTestClient asio(app.Get(), ControlPath(), FILE_SHARE_READ | FILE_SHARE_WRITE);
      ASSERT_EQ(asio.OpenError(), ERROR_SUCCESS) << "cycle " << cycle;
      ASSERT_EQ(asio.Prepare(shape.asioFrames, AsioTestClient::Signal::Ramp), ERROR_SUCCESS) << "cycle " << cycle;
      ASSERT_EQ(asio.Start(), ERROR_SUCCESS) << "cycle " << cycle;
      for (int ms = 0; ms < shape.sessionMs; ++ms) {
        AdvanceMs(1);
        asio.Poll();
      }
      EXPECT_GT(asio.GetReport().halves, 2u) << "cycle " << cycle;
      ULONG streaming = 0;
      ASSERT_EQ(client.GetU32(KSPROPERTY_DRIVERDEVICE_STREAMING, &streaming), ERROR_SUCCESS);
      EXPECT_EQ(streaming, 1u) << "cycle " << cycle;

      UnplugTessaroSurprise();
      EXPECT_TRUE(IsSignalled(app, notify)) << "cycle " << cycle;
      asio.Stop();
      asio.Release();
    }
    app.Close(control);
    app.Close(notify);
    app.Close(changed);
    app.Free(eventData);
    UnplugTessaro();
  }

  Ks::MachineReferenceClock clock_;
};

// The cycles' check finds each kind of thing a cycle could leave behind:
// each row leaves one, sees the check name it, and takes it back.
TEST_F(CycleTest, TheCyclesCheckNamesEachThingACycleLeavesBehind) {
  Ks::UserProcess& app = NewProcess(32);
  static UCHAR buffer[64];
  KTIMER timer;
  KeInitializeTimer(&timer);
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
  // (what is left, the words the check names it by, leaving it: what takes it back)
  const struct {
    const char* what;
    const char* named;
    std::function<std::function<void()>()> leave;
  } cases[] = {
      {"a pool block", "pool",
       [&] {
         void* block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kLeftTag);
         return std::function<void()>([block] { ExFreePoolWithTag(block, kLeftTag); });
       }},
      {"an IRP", "IRPs",
       [&] {
         PIRP irp = IoAllocateIrp(1, FALSE);
         return std::function<void()>([irp] { IoFreeIrp(irp); });
       }},
      {"an MDL", "MDLs",
       [&] {
         PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
         return std::function<void()>([mdl] { IoFreeMdl(mdl); });
       }},
      {"an armed timer", "timers",
       [&] {
         KeSetTimer(&timer, LARGE_INTEGER{.QuadPart = -10'000'000}, nullptr);
         return std::function<void()>([&] { KeCancelTimer(&timer); });
       }},
      {"a queued DPC", "queued DPCs",
       [&] {
         KeInsertQueueDpc(&dpc, nullptr, nullptr);
         return std::function<void()>([&] { KeRemoveQueueDpc(&dpc); });
       }},
      {"a process's handle", "process handles",
       [&] {
         HANDLE event = app.CreateEvent(false);
         return std::function<void()>([&app, event] { app.Close(event); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Leftover before = Now();
    const std::function<void()> takeBack = c.leave();
    const std::string found = Difference(Now(), before);
    takeBack();
    EXPECT_NE(found.find(c.named), std::string::npos) << "the check found: \"" << found << '"';
    EXPECT_EQ(Difference(Now(), before), "") << "taken back";
  }
}

// Runs cycles while `more(cycle)`, each by `body(cycle)`, until one fails
// fatally; gives the count run. Each cycle says the count reached as it
// begins, before it runs, so that a run stopped inside cycle N (a crash, or
// ended as a hang) has said N, and its replay runs those N cycles.
template <typename More, typename Body>
int RunCycles(const SoakPlan& plan, std::uint32_t seed, More more, Body body) {
  int cycle = 0;
  for (; more(cycle); ++cycle) {
    plan.Reached(seed, (cycle + 1) / kCyclesPerSecond);
    body(cycle);
    if (::testing::Test::HasFatalFailure()) return cycle + 1;
  }
  return cycle;
}

// A cycle that crashes has said its count first: the replay line scripts/soak
// makes of the run's output runs up to that cycle.
TEST(DriverCyclesDeathTest, ACycleThatCrashesHasSaidItsCount) {
  const SoakPlan plan{"driver-cycles", {7}, 2.0};
  // (the cycle that crashes, the length said: the count of cycles begun)
  const struct {
    int crashing;
    const char* said;
  } cases[] = {{0, "0\\.05"}, {2, "0\\.15"}, {40, "2\\.05"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("crashing in cycle " + std::to_string(c.crashing));
    const int crashing = c.crashing;
    EXPECT_DEATH(
        {
          // What the run says goes where the death test reads it.
          dup2(2, 1);
          RunCycles(plan, 7, [](int) { return true; }, [crashing](int cycle) {
            if (cycle == crashing) std::abort();
          });
        },
        std::string("\\[soak\\] driver-cycles: seed 7 reached ") + c.said + " s\n");
  }
}

// A run's replay line gives the count of cycles it reached, and a replay at
// that length runs that many cycles, whatever the count.
TEST(DriverCyclesReplay, RunsTheCountOfCyclesReached) {
  const SoakPlan plan{"driver-cycles", {7}, 2.0};
  for (const int reached : {1, 3, 7, 13, 41, 229, 1000, 4097, 123457, 19999999}) {
    const std::string line = plan.Replay(7, reached / kCyclesPerSecond);
    const size_t at = line.find("TESSARO_SOAK_SECONDS=");
    ASSERT_NE(at, std::string::npos) << line;
    const SoakPlan replay{"driver-cycles", {7}, std::strtod(line.c_str() + at + 21, nullptr), true};
    EXPECT_EQ(replay.Scaled(kCyclesPerSecond), reached) << line;
  }
}

TEST_F(CycleTest, PlugStreamAndUnplugManyTimesLeavesNothingBehind) {
  LoadDriver(&DriverEntry, u"Tessaro");
  Ks::UserProcess& app = NewProcess(32);
  Ks::UserProcess& player = NewProcess(64);
  const SoakPlan plan = SoakPlan::Of("driver-cycles", {0}, 2.0);
  ASSERT_EQ(plan.seeds.size(), 1u) << "one seed a run";
  const std::uint32_t seed = plan.seeds[0];
  // Asked for a length: a count; else as many as fit in the time.
  const long long asked = plan.lengthGiven ? plan.Scaled(kCyclesPerSecond) : 0;
  const auto budget = std::chrono::duration<double>(plan.seconds);
  const auto begin = std::chrono::steady_clock::now();
  Leftover before{};
  const int cycles = RunCycles(plan, seed, [&](int cycle) {
    return asked > 0 ? cycle < asked
                     : cycle < kMinimumCycles || std::chrono::steady_clock::now() - begin < budget;
  }, [&](int cycle) {
    if (cycle > 0) Reattach();
    const CycleShape shape = CycleShape::Of(seed, cycle);
    SCOPED_TRACE(plan.Replay(seed, (cycle + 1) / kCyclesPerSecond));
    SCOPED_TRACE("cycle " + std::to_string(cycle) + ": render " + std::to_string(shape.renderMs) + " ms, ASIO " +
                 std::to_string(shape.asioFrames) + " frames for " + std::to_string(shape.sessionMs) + " ms");
    Cycle(app, player, cycle, shape);
    if (HasFatalFailure()) return;
    // The first cycle's one-time setup aside (the driver's registry keys,
    // the media-category names, the process's first handles).
    if (cycle == 0) {
      before = Now();
    } else {
      const std::string difference = Difference(Now(), before);
      ASSERT_TRUE(difference.empty()) << "cycle " << cycle << " left something behind: " << difference;
    }
  });
  if (::testing::Test::HasFatalFailure()) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("%d plug, stream and unplug cycles: %.0f cycles/s\n", cycles, cycles / seconds);
}

}  // namespace
