// The port manager's streams with the device side and the client on threads
// of their own, as on a multiprocessor: received messages reach the reader
// whole and in order; every written buffer is reported once, after it is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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
