// Writers on their own threads and the clock tick on another, as on a
// multiprocessor: every message arrives whole, once, and in its writer's order.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "KernelTest.h"
#include "MidiRouter.h"
#include "MidiStreamOwnerDoubles.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Writer states are fixed before the threads start; the counts are changed
// under the router's locks (one port, so the queue lock orders them all).
class CountingPortManager final : public IMidiRouterPortManager {
 public:
  void OnConfigurationChanged(const MidiConfiguration&) override {}
  void OnBufferPacked(PVOID, const UCHAR* buffer, bool) override { --pending[buffer]; }
  void AddPendingWrite(PVOID, LONG count, const UCHAR* buffer) override { pending[buffer] += count; }
  MidiWriterState* GetWriterState(PVOID writer) override {
    auto it = states.find(writer);
    return it == states.end() ? nullptr : &it->second;
  }

  std::map<PVOID, MidiWriterState> states;
  std::map<const UCHAR*, LONG> pending;
};

class MidiRouterThreadTest : public WinKernel::KernelTest {};

TEST_F(MidiRouterThreadTest, ConcurrentWritersAndTickLoseAndReorderNothing) {
  constexpr int kWriters = 3;
  constexpr int kMessages = 3000;
  StillMidiEngine engine;
  CountingPortManager manager;
  MidiRouter* router = nullptr;
  ASSERT_EQ(MidiRouter::Create(&engine, 1, &router), STATUS_SUCCESS);
  router->AttachPortManager(&manager);
  MidiConfiguration config{};
  config.key = 1;
  config.hostToDevice.count = 1;
  ASSERT_EQ(router->SetConfiguration(config), S_OK);

  // Writer w sends, in turn: a note on channel w split over two writes, a
  // clock byte, and a system-exclusive message F0 w n F7 split over two writes.
  std::vector<std::vector<Bytes>> writes(kWriters);
  int writerIds[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    manager.states[&writerIds[w]] = MidiWriterState{0, nullptr};
    for (int i = 0; i < kMessages; ++i) {
      const UCHAR n = static_cast<UCHAR>(i % 128);
      switch (i % 3) {
        case 0:
          writes[w].push_back({static_cast<UCHAR>(0x90 | w), n});
          writes[w].push_back({0x7F});
          break;
        case 1:
          writes[w].push_back({0xF8});
          break;
        default:
          writes[w].push_back({0xF0, static_cast<UCHAR>(w), n});
          writes[w].push_back({0xF7});
          break;
      }
    }
  }

  std::atomic<int> writersDone{0};
  std::atomic<bool> tickStopped{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (const Bytes& b : writes[w]) {
        HRESULT hr;
        while ((hr = router->Write(1, 0, 0, b.data(), static_cast<ULONG>(b.size()), &writerIds[w])) ==
               MIDI_E_QUEUE_FULL &&
               !tickStopped) {
          std::this_thread::yield();
        }
        EXPECT_GE(hr, 0);
      }
      ++writersDone;
    });
  }
  std::vector<std::pair<int, int>> received[kWriters];  // (kind, n) per writer
  int clocks = 0;
  std::thread tick([&] {
    int sysexWriter = -1;  // whose message is being sent: it goes out before any other
    for (;;) {
      const bool last = writersDone == kWriters;
      UCHAR p[4];
      LONGLONG delay;
      bool any = false;
      for (;;) {
        router->Queue(0)->NextPacket(0, p, &delay);
        if (p[0] == 0xFF) break;
        any = true;
        if (p[0] == 0x0F) {
          EXPECT_EQ(p[1], 0xF8);
          ++clocks;
        } else if (p[0] == 0x09) {
          EXPECT_EQ(p[3], 0x7F);
          received[p[1] & 0x0F].push_back({0, p[2]});
        } else if (p[0] == 0x04) {  // F0 w n: three bytes, sent without waiting for the end
          EXPECT_EQ(sysexWriter, -1);
          EXPECT_EQ(p[1], 0xF0);
          sysexWriter = p[2];
          received[p[2]].push_back({1, p[3]});
        } else {
          EXPECT_EQ(p[0], 0x05);
          EXPECT_EQ(p[1], 0xF7);
          EXPECT_NE(sysexWriter, -1) << "an end without its start";
          if (sysexWriter >= 0) received[sysexWriter].push_back({2, -1});
          sysexWriter = -1;
        }
      }
      if (last && !any) break;
      if (::testing::Test::HasFailure()) break;
      std::this_thread::yield();
    }
    tickStopped = true;
  });
  for (std::thread& t : threads) t.join();
  tick.join();

  EXPECT_EQ(clocks, kWriters * (kMessages / 3));
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE(w);
    std::vector<std::pair<int, int>> expected;
    for (int i = 0; i < kMessages; ++i) {
      if (i % 3 == 0) expected.push_back({0, i % 128});
      if (i % 3 == 2) {
        expected.push_back({1, i % 128});
        expected.push_back({2, -1});
      }
    }
    EXPECT_EQ(received[w], expected);
  }
  for (const auto& [buffer, count] : manager.pending) EXPECT_EQ(count, 0);
  EXPECT_EQ(router->Queue(0)->QueuedEvents(), 0);
  MidiRouter::Destroy(router);
}

}  // namespace
