// The port manager's streams with the device side and the client on threads
// of their own, as on a multiprocessor: received messages reach the reader
// whole and in order; a reader that reads only when told is told of every
// message that waits; every written buffer is reported once, after it is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KernelTest.h"
#include "MidiPortManager.h"
#include "MidiStreamOwnerDoubles.h"

namespace {

using Bytes = std::vector<UCHAR>;

class MidiPortManagerThreadTest : public WinKernel::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(MidiRouter::Create(&engine, 1, &router), STATUS_SUCCESS);
    MidiConfiguration config{};
    config.key = 1;
    config.deviceToHost.count = 1;
    config.hostToDevice.count = 1;
    ASSERT_EQ(router->SetConfiguration(config), S_OK);
    manager = std::make_unique<MidiPortManager>(router, &engine);
  }
  void TearDown() override {
    manager.reset();
    MidiRouter::Destroy(router);
    KernelTest::TearDown();
  }

  StillMidiEngine engine;
  MidiRouter* router = nullptr;
  std::unique_ptr<MidiPortManager> manager;
};

TEST_F(MidiPortManagerThreadTest, AReaderOnItsOwnThreadGetsEveryMessageWholeAndInOrder) {
  constexpr int kMessages = 20000;
  RecordingMidiInOwner owner;
  MidiInPortStream* in = manager->CreateInputStream(&owner, 0);
  ASSERT_NE(in, nullptr);
  manager->SetInputStreamState(in, true);
  std::atomic<int> delivered{0};
  std::atomic<int> read{0};
  // Message i: a note with i in its data bytes, or every fifth a system
  // exclusive F0 (i) x 5 F7 in three events.
  std::thread device([&] {
    for (int i = 0; i < kMessages; ++i) {
      while (delivered - read > 100) std::this_thread::yield();  // the ring holds 255
      const UCHAR a = static_cast<UCHAR>(i & 0x7F);
      const UCHAR b = static_cast<UCHAR>((i >> 7) & 0x7F);
      if (i % 5 == 4) {
        const UCHAR e1[4] = {0x04, 0xF0, a, b};
        const UCHAR e2[4] = {0x04, a, b, a};
        const UCHAR e3[4] = {0x06, b, 0xF7, 0};
        for (const UCHAR* e : {e1, e2, e3}) EXPECT_EQ(manager->DeliverInput(1, i, 0, e), 0);
      } else {
        const UCHAR e[4] = {0x09, 0x90, a, b};
        EXPECT_EQ(manager->DeliverInput(1, i, 0, e), 0);
      }
      ++delivered;
    }
  });
  std::thread reader([&] {
    Bytes sysex;
    int next = 0;
    while (next < kMessages && !::testing::Test::HasFailure()) {
      UCHAR buffer[4];
      ULONGLONG t;
      bool isShort;
      const HRESULT n = in->ReadEvent(&t, buffer, sizeof buffer, &isShort);
      if (n <= 0) {
        std::this_thread::yield();
        continue;
      }
      const UCHAR a = static_cast<UCHAR>(next & 0x7F);
      const UCHAR b = static_cast<UCHAR>((next >> 7) & 0x7F);
      if (isShort) {
        ASSERT_EQ(Bytes(buffer, buffer + n), (Bytes{0x90, a, b})) << "message " << next;
        ASSERT_EQ(t, static_cast<ULONGLONG>(next));
        ++next;
        ++read;
        continue;
      }
      sysex.insert(sysex.end(), buffer, buffer + n);
      if (sysex.back() == 0xF7) {
        ASSERT_EQ(sysex, (Bytes{0xF0, a, b, a, b, a, b, 0xF7})) << "message " << next;
        sysex.clear();
        ++next;
        ++read;
      }
    }
  });
  device.join();
  reader.join();
  EXPECT_EQ(read.load(), kMessages);
  manager->DestroyInputStream(in);
}

// An owner that keeps every message in the ring and counts the notices
// that something became readable (DISPATCH_LEVEL, locks held: it only counts).
class NoticeCountingInOwner final : public IMidiInStreamOwner {
 public:
  LONG OnInputEvent(MidiInPortStream*, ULONGLONG, const UCHAR*, ULONG, bool) override { return 1; }
  void OnInputAvailable(MidiInPortStream*) override { notices.fetch_add(1); }
  void OnConfigurationChanged(MidiInPortStream*, ULONG) override {}

  std::atomic<ULONG> notices{0};
};

TEST_F(MidiPortManagerThreadTest, AReaderThatReadsOnlyWhenToldIsToldOfEveryMessageThatWaits) {
  // The reader empties the ring after each notice and then waits for the
  // next one, as a parked READ does; the device side delivers with random
  // pauses, so that the reader empties the ring at every moment of a
  // delivery. One notice lost leaves the reader waiting for good.
  constexpr int kMessages = 20000;
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    NoticeCountingInOwner owner;
    MidiInPortStream* in = manager->CreateInputStream(&owner, 0);
    ASSERT_NE(in, nullptr);
    manager->SetInputStreamState(in, true);
    std::atomic<ULONG> handled{0};  // notices the reader has drained after
    std::atomic<bool> stop{false};
    ULONG read = 0;
    std::thread reader([&] {
      ULONG seen = 0;
      while (!stop.load()) {
        const ULONG now = owner.notices.load();
        if (now == seen) {
          std::this_thread::yield();
          continue;
        }
        seen = now;
        for (;;) {
          UCHAR buffer[4];
          ULONGLONG t;
          bool isShort;
          if (in->ReadEvent(&t, buffer, sizeof buffer, &isShort) <= 0) break;
          ++read;
        }
        handled.store(seen);
      }
    });
    std::thread device([&] {
      std::mt19937 random(seed);
      for (int i = 0; i < kMessages; ++i) {
        const UCHAR e[4] = {0x09, 0x90, static_cast<UCHAR>(i & 0x7F), 0x40};
        EXPECT_EQ(manager->DeliverInput(1, i, 0, e), 0);
        for (unsigned pause = random() % 4; pause > 0; --pause) std::this_thread::yield();
      }
    });
    device.join();
    // At rest: the reader has drained after the last notice.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handled.load() != owner.notices.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    const bool drained = handled.load() == owner.notices.load();
    stop = true;
    reader.join();
    EXPECT_TRUE(drained) << "the reader never caught up with the notices";
    EXPECT_FALSE(in->HasPendingEvent()) << "a message waits with no notice coming for it";
    EXPECT_EQ(read + in->EventsDropped(), static_cast<ULONG>(kMessages)) << "read " << read;
    manager->DestroyInputStream(in);
  }
}

TEST_F(MidiPortManagerThreadTest, AWriterAndTheClockTickOnTwoThreadsReportEveryBufferOnceAfterItIsSent) {
  constexpr int kWrites = 5000;
  RecordingMidiOutOwner owner;
  MidiOutPortStream* out = manager->CreateOutputStream(&owner, 0);
  ASSERT_NE(out, nullptr);
  std::vector<Bytes> writes;
  for (int i = 0; i < kWrites; ++i) {
    const UCHAR n = static_cast<UCHAR>(i & 0x7F);
    writes.push_back(i % 2 ? Bytes{0xF0, n, 0xF7, 0xF0, n, n, n, n, 0xF7} : Bytes{0x90, n, 0x40, 0xF0, n, 0xF7});
  }
  std::atomic<bool> written{false};
  std::atomic<int> sysexSent{0};
  std::thread writer([&] {
    for (const Bytes& b : writes) {
      HRESULT hr;
      while ((hr = out->Write(0, b.data(), static_cast<ULONG>(b.size()))) == MIDI_E_QUEUE_FULL) {
        std::this_thread::yield();
      }
      EXPECT_GE(hr, 0);
    }
    written = true;
  });
  std::thread tick([&] {
    for (;;) {
      const bool last = written;
      bool any = false;
      for (;;) {
        UCHAR p[4] = {0xFF, 0, 0, 0};
        LONGLONG delay;
        router->Queue(0)->NextPacket(0x7FFFFFFFFFFF, p, &delay);
        if (p[0] == 0xFF) break;
        any = true;
        if ((p[0] & 0x0F) >= 0x5 && (p[0] & 0x0F) <= 0x7) ++sysexSent;
      }
      if (last && !any) break;
      std::this_thread::yield();
    }
  });
  writer.join();
  tick.join();
  EXPECT_EQ(sysexSent.load(), kWrites / 2 * 2 + kWrites / 2);
  ASSERT_EQ(owner.done.size(), static_cast<size_t>(kWrites));
  for (const Bytes& b : writes) EXPECT_EQ(owner.DoneCount(b.data()), 1u);
  manager->DestroyOutputStream(out);
}

}  // namespace
