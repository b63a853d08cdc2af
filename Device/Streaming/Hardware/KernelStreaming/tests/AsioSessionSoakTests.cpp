// The ASIO session driven from a seed through the virtual Tessaro's audio
// loopback on the virtual clock: a host whose HALF_DONE comes on time, late
// within a sub-period, late past one or more sub-periods or past a whole
// half, bus passes that serve two periods at once, and restarts (each at a
// new buffer size of one, two or four sub-periods), with every frame
// accounted both ways:
//   - each input frame the host reads is the captured ramp at its position
//     (or silence the loop brings back), unless the host's HALF_DONE for that
//     half was refused and the host read the status that says why;
//   - each output frame the host delivered before its sub-period began to
//     play comes back through the loopback, at the session's one delay.
// TESSARO_ASIO_SOAK_SECONDS sets the virtual seconds of each seed's run (3).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "AsioTestClient.h"
#include "DriverTest.h"
#include "Handles.h"
#include "SynchApi.h"

namespace {

constexpr ULONG kSoakPreferredFrames = 512;  // the configuration's preferred buffer: one sub-period
constexpr ULONG kSoakLoopedChannels = 4;     // outputs 1-4 come back on inputs 1-4
constexpr ULONG kSoakRate = 44100;

// The buffer sizes a session takes: one sub-period (at and below the
// preferred size), two and four.
constexpr ULONG kSoakBufferSizes[] = {64, 256, 512, 1024, 2048};

// Frames of the whole run, numbered on across the host's sessions so that a
// session never mistakes an earlier one's frames still in the loop for its
// own: 0 not seen, else what became of the frame.
enum SoakFrame : std::uint8_t { kUnseen = 0, kSeen = 1, kSeenAccounted = 2 };

struct SoakTally {
  ULONG64 inputChecked = 0;   // ramp samples of this session's frames read
  ULONG64 inputFaults = 0;    // off the ramp or at another delay, the host not told
  ULONG64 inputAccounted = 0;  // the same in halves whose HALF_DONE was refused
  ULONG64 outputRequired = 0;  // output frames that had to come back and could be seen
  ULONG64 outputLost = 0;      // of them, the ones that did not come back
  ULONG64 halves = 0;
  ULONG64 lateHalves = 0;
  ULONG64 restarts = 0;
  std::string firstFault;
};

// One host and its bookkeeping for the run of one seed.
class SoakHost {
 public:
  explicit SoakHost(AsioTestClient& client) : client_(client) {}

  DWORD StartSession(ULONG frames) {
    frames_ = frames;
    if (DWORD e = client_.Prepare(frames, AsioTestClient::Signal::Ramp); e != ERROR_SUCCESS) return e;
    // A new session starts past every frame of the sessions before it.
    sessionBase_ = nextBase_;
    delay_ = -1;
    firstBack_ = -1;
    nextHalf_ = 1;
    delivered_.clear();
    return client_.Start();
  }

  // Stops the session and accounts its output.
  void EndSession(SoakTally& tally) {
    EXPECT_EQ(client_.Stop(), ERROR_SUCCESS);
    EXPECT_EQ(client_.Release(), ERROR_SUCCESS);
    AccountOutput(tally);
  }

  // The engine switched to the half the host handles next.
  bool SwitchPending() {
    WinKernel::CurrentProcessScope scope(client_.Process());
    HANDLE event = client_.Event(nextHalf_);
    return event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  }

  // Handles the next half when its event is set; false when none is.
  bool Poll(SoakTally& tally) {
    HANDLE event = client_.Event(nextHalf_);
    {
      WinKernel::CurrentProcessScope scope(client_.Process());
      if (event == nullptr || WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return false;
      ResetEvent(event);
    }
    // The engine's place: switch n spans frames [nB, (n + 1)B) since START,
    // and its half is (n + 1) mod 2 (START makes half 1 current).
    const ULONG64 position = Position();
    ULONG64 now = position / frames_;
    // The latest switch to the event's half: a host late past a whole half
    // catches up with it.
    if ((now + 1) % 2 != static_cast<ULONG64>(nextHalf_)) {
      if (now == 0) return false;
      --now;
    }
    const ULONG64 switchIndex = now;
    const int mine = 1 - nextHalf_;
    nextHalf_ = mine;
    ++tally.halves;

    // Input of `mine`, frames labelled [base + nB, base + (n + 1)B); its
    // output plays at switch n + 1.
    const ULONG64 first = sessionBase_ + switchIndex * frames_;
    std::vector<ULONG64> faults;
    ULONG64 checked = 0;
    ReadInput(mine, first, &faults, &checked);
    Fill(mine, first);
    delivered_.push_back({first, position});

    const DWORD done = client_.SetAsioU32(KSPROPERTY_DRIVERASIO_HALF_DONE, static_cast<ULONG>(mine));
    bool told = false;
    if (done != ERROR_SUCCESS) {
      ++tally.lateHalves;
      told = client_.ReadStatus() != 0xFFFFFFFF;
    }
    tally.inputChecked += checked;
    for (ULONG64 label : faults) {
      if (told) {
        ++tally.inputAccounted;
        continue;
      }
      ++tally.inputFaults;
      if (tally.firstFault.empty()) {
        tally.firstFault = "input label " + std::to_string(label) + " of a " + std::to_string(frames_) +
                           "-frame session off the ramp or its delay " + std::to_string(delay_);
      }
    }
    Mark(first, told || !faults.empty() ? kSeenAccounted : kSeen);
    nextBase_ = std::max(nextBase_, first + 2 * frames_);
    return true;
  }

  ULONG Frames() const { return frames_; }

 private:
  struct Delivery {
    ULONG64 first;     // first output frame of the half
    ULONG64 position;  // the engine's position at the host's HALF_DONE
  };

  ULONG64 Position() {
    AsioPosition position{};
    EXPECT_EQ(client_.GetAsio(KSPROPERTY_DRIVERASIO_POSITION, &position, sizeof(position)), ERROR_SUCCESS);
    return position.position;
  }

  void ReadInput(int half, ULONG64 first, std::vector<ULONG64>* faults, ULONG64* checked) {
    for (ULONG c = 0; c < kSoakLoopedChannels; ++c) {
      const LONG* in = client_.InputHalf(half, c);
      for (ULONG i = 0; i < frames_; ++i) {
        const auto bits = static_cast<ULONG>(in[i]);
        if (bits == 0) continue;  // silence: what the loop brings back (the output side accounts for it)
        const ULONG64 label = first + i;
        const ULONG64 played = (bits >> 8) - 1;
        if ((bits & 0xFF) != c || (bits >> 8) == 0 || played >= label) {
          faults->push_back(label);
          continue;
        }
        if (played < sessionBase_) continue;  // an earlier session's, still in the loop
        const auto delay = static_cast<LONG64>(label - played);
        if (delay_ < 0) delay_ = delay;
        if (delay != delay_) {
          faults->push_back(label);
          continue;
        }
        ++*checked;
        if (c == 0) {
          Back(played);
          if (firstBack_ < 0) firstBack_ = static_cast<LONG64>(played);
        }
      }
    }
  }

  void Fill(int half, ULONG64 first) {
    for (ULONG c = 0; c < kSoakLoopedChannels; ++c) {
      LONG* out = client_.OutputHalf(half, c);
      for (ULONG i = 0; i < frames_; ++i) out[i] = AsioTestClient::RampSample(first + i, c);
    }
  }

  void Grow(ULONG64 end) {
    if (labels_.size() < end) labels_.resize(end, kUnseen);
    if (back_.size() < end) back_.resize(end, 0);
  }
  void Mark(ULONG64 first, SoakFrame state) {
    Grow(first + frames_);
    for (ULONG i = 0; i < frames_; ++i) labels_[first + i] = state;
  }
  void Back(ULONG64 frame) {
    Grow(frame + 1);
    back_[frame] = 1;
  }

  // Every output frame delivered before its sub-period began must have come
  // back, where the host read the input it comes back in cleanly.
  void AccountOutput(SoakTally& tally) {
    if (delay_ < 0 || firstBack_ < 0) return;
    const ULONG sub = std::min(frames_, kSoakPreferredFrames);
    for (const Delivery& d : delivered_) {
      const ULONG64 plays = (d.first - sessionBase_) / frames_ + 1;  // the switch that plays it
      const ULONG64 start = plays * frames_;
      ULONG from = 0;
      if (d.position >= start + frames_) continue;  // the whole half was late
      if (d.position >= start) from = static_cast<ULONG>((d.position - start) / sub + 1) * sub;
      for (ULONG i = from; i < frames_; ++i) {
        const ULONG64 frame = d.first + i;
        if (static_cast<LONG64>(frame) < firstBack_) continue;  // the loop still filling
        const ULONG64 label = frame + static_cast<ULONG64>(delay_);
        if (label >= labels_.size() || labels_[label] != kSeen) continue;  // not read, or read late
        ++tally.outputRequired;
        if (frame < back_.size() && back_[frame] != 0) continue;
        ++tally.outputLost;
        if (tally.firstFault.empty()) {
          tally.firstFault = "output frame " + std::to_string(frame) + " of a " + std::to_string(frames_) +
                             "-frame session, delivered at position " + std::to_string(d.position) +
                             " for the switch at " + std::to_string(start) + ", did not come back";
        }
      }
    }
  }

  AsioTestClient& client_;
  ULONG frames_ = 0;
  ULONG64 sessionBase_ = 0;
  ULONG64 nextBase_ = 0;
  LONG64 delay_ = -1;      // input label less output frame, for this session
  LONG64 firstBack_ = -1;  // the first of the session's output frames that came back
  int nextHalf_ = 1;
  std::vector<Delivery> delivered_;
  std::vector<std::uint8_t> labels_;  // by input label: SoakFrame
  std::vector<std::uint8_t> back_;          // by output frame: came back
};

class AsioSessionSoakTest : public DriverTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver(&DriverEntry, u"Tessaro");
    PlugTessaro();
    Tessaro().SetAudioLoopback(true);
  }

  // A bus pass that serves two milliseconds at once: the completion DPC
  // cannot run while this thread, which advances the clock, is at
  // DISPATCH_LEVEL.
  void AdvanceTwoMsInOnePass() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    AdvanceMs(2);
    KeLowerIrql(old);
    WinKernel::RunPending();
  }

  SoakTally RunSeed(std::uint32_t seed, int milliseconds) {
    SoakTally tally;
    int ms = 0;
    std::mt19937 random(seed);
    Ks::UserProcess& process = NewProcess(GetParam());
    AsioTestClient client(process.Get(), ControlPath());
    SoakHost host(client);
    const auto pickSize = [&] { return kSoakBufferSizes[random() % std::size(kSoakBufferSizes)]; };
    EXPECT_EQ(host.StartSession(pickSize()), ERROR_SUCCESS);
    int sessionMs = 0;
    // The host's lateness for the next switch: it handles the half this
    // many milliseconds after the engine switched.
    int lateMs = 0;
    bool switched = false;
    const auto advance = [&](int step) {
      AdvanceMs(step);
      ms += step;
      sessionMs += step;
    };
    for (ms = 0; ms < milliseconds;) {
      if (lateMs > 0) {
        switched = switched || host.SwitchPending();
        if (switched) --lateMs;
        advance(1);
        continue;
      }
      switched = false;
      while (host.Poll(tally)) {
        const ULONG frames = host.Frames();
        const int subMs = static_cast<int>(std::min(frames, kSoakPreferredFrames) * 1000 / kSoakRate);
        const int halfMs = static_cast<int>(frames * 1000 / kSoakRate);
        // What the host does at its next half.
        const std::uint32_t r = random() % 100;
        if (r < 10) {
          lateMs = 1 + static_cast<int>(random() % std::max(1, subMs));  // within a sub-period, or about
        } else if (r < 18) {
          lateMs = subMs + 1 + static_cast<int>(random() % std::max(1, halfMs));  // past one or more sub-periods
        } else if (r < 21) {
          lateMs = halfMs + 1 + static_cast<int>(random() % std::max(1, halfMs));  // past a whole half
        } else if (r < 26) {
          AdvanceTwoMsInOnePass();
          ms += 2;
          sessionMs += 2;
        } else if (r < 27 && sessionMs > 400) {
          host.EndSession(tally);
          ++tally.restarts;
          EXPECT_EQ(host.StartSession(pickSize()), ERROR_SUCCESS);
          sessionMs = 0;
        }
        if (lateMs != 0) break;
      }
      advance(1);
    }
    while (host.Poll(tally)) {
    }
    host.EndSession(tally);
    return tally;
  }
};

INSTANTIATE_TEST_SUITE_P(Bitness, AsioSessionSoakTest, ::testing::Values(64, 32),
                         [](const auto& info) { return "Caller" + std::to_string(info.param); });

TEST_P(AsioSessionSoakTest, ARandomlyLateHostReadsEveryInputFrameAndHearsEveryOutputFrameOrIsTold) {
  const char* text = std::getenv("TESSARO_ASIO_SOAK_SECONDS");
  const int seconds = text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 3;
  for (const std::uint32_t seed : {1u, 86u, 20261214u}) {
    const SoakTally tally = RunSeed(seed, seconds * 1000);
    const std::string what = "seed " + std::to_string(seed) + " (" + std::to_string(tally.halves) + " halves, " +
                             std::to_string(tally.lateHalves) + " refused, " + std::to_string(tally.restarts) +
                             " restarts): ";
    EXPECT_EQ(tally.inputFaults, 0u) << what << tally.firstFault;
    EXPECT_EQ(tally.outputLost, 0u) << what << "of " << tally.outputRequired << " required; " << tally.firstFault;
    // The run reached what it is for.
    EXPECT_GT(tally.inputChecked, 4ull * kSoakRate * seconds / 4) << what;
    EXPECT_GT(tally.outputRequired, 1ull * kSoakRate * seconds / 4) << what;
    EXPECT_GT(tally.lateHalves, 0u) << what;
    EXPECT_GT(tally.restarts, 0u) << what;
    if (HasFailure()) break;
  }
}

}  // namespace
