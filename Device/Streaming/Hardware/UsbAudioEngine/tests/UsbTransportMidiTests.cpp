// The MIDI transfers of the USB transport on virtual time, with a lower
// driver that keeps the bulk transfers for the test: OUT transfers that come
// back late after the stop's abort, and flushes refused while the device
// goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "HeldBulkLower.h"
#include "LinkedTransportTest.h"

namespace {

constexpr UCHAR kNote[4] = {0x09, 0x90, 0x3C, 0x64};

class MidiTransportTest : public LinkedTransportTest {
 protected:
  void MakeTransport() override {
    LinkedTransportTest::MakeTransport();
    ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
    lower = std::make_unique<HeldBulkLower>(&machine->link);
    lower->Attach();
    transport->SetMidiTransfersRunning();
  }
  void BeforeMachineGoes() override {
    if (transport) transport->StopMidiTransfers();
    lower.reset();
    LinkedTransportTest::BeforeMachineGoes();
  }
  // One full OUT transfer, sent; what AppendMidiOutPacket answered last.
  LONG SendFullTransfer() {
    return AtDispatch([&] {
      LONG result = 0;
      for (ULONG i = 0; i < transport->MidiOutPipe()->info.MaximumPacketSize / 4 && result == 0; ++i) {
        result = transport->AppendMidiOutPacket(kNote, 0);
      }
      return result;
    });
  }

  std::unique_ptr<HeldBulkLower> lower;
};

// The device takes nothing: the stop waits its second, aborts the pipe, and
// the transfer comes back only later (1.5 s after the abort). The stop
// returns once it is back, never while it is still out; its completion then
// finds the transfer and the transport in place.
TEST_F(MidiTransportTest, TheMidiStopWaitsForAnOutTransferThatComesBackLateAfterTheAbort) {
  lower->SetAbortDelay(1500 * Clock::kMillisecond);
  ASSERT_EQ(SendFullTransfer(), 1);
  ASSERT_EQ(lower->Held(false), 1u);
  const Clock::Time before = Clock::Now();
  transport->StopMidiTransfers();
  EXPECT_EQ(transport->MidiOutInFlight(), 0) << "the stop returned with a transfer out";
  EXPECT_EQ(lower->Held(false), 0u);
  EXPECT_GE(Clock::Now() - before, 2500 * Clock::kMillisecond);
  transport.reset();  // what a late completion would have written into
  TransportMachine::AdvanceMs(2000);
}

// A flush refused while the device goes away drops the packets of the
// transfer: the packet that filled it is answered as not sent, and the
// end-of-tick flush says so too.
TEST_F(MidiTransportTest, AFlushRefusedDuringRemovalIsNotAnsweredAsSent) {
  lower.reset();
  ASSERT_EQ(IoAcquireRemoveLock(&machine->link.removeLock, nullptr), STATUS_SUCCESS);
  IoReleaseRemoveLockAndWait(&machine->link.removeLock, nullptr);
  EXPECT_EQ(SendFullTransfer(), STATUS_DELETE_PENDING);
  EXPECT_EQ(AtDispatch([&] {
              transport->AppendMidiOutPacket(kNote, 0);
              return transport->FlushMidiOut();
            }),
            STATUS_DELETE_PENDING);
  EXPECT_EQ(transport->MidiOutInFlight(), 0);
  EXPECT_TRUE(machine->tessaro.MidiOut().empty());
}

// The MIDI IN endpoint stalls again and again, both reads ending on each
// stall; each recovery resets the pipe and starts the reads again, as the
// engine's work item does. One stall asks for one recovery. A quiet input
// whose reads stayed out a while before each stall keeps its input however
// often it stalls; a pipe that stalls again as soon as its reads are out is
// given up after the bound, and counted as lost.
std::atomic<int> gRecoveriesAsked{0};

TEST_F(MidiTransportTest, StallsOnAQuietInputAreRecoveredButAPipeThatStallsAtOnceIsGivenUp) {
  struct Case {
    const char* name;
    int stalls;
    LONG quietMs;  // how long the restarted reads wait for the device before the next stall
    bool givenUp;
  } cases[] = {
      {"a quiet input stalling now and then", 8, 1000, false},
      {"stalls soon after each restart, within the bound", static_cast<int>(UsbTransport::kMaxMidiInRestarts), 1,
       false},
      {"a pipe that stalls at once every time", static_cast<int>(UsbTransport::kMaxMidiInRestarts) + 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport->StopMidiTransfers();
    transport->SetMidiInData([](PVOID, const UCHAR*, ULONG) {}, nullptr, [](PVOID) { ++gRecoveriesAsked; });
    PipeRecord* in = transport->MidiInPipe();
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(transport->StartMidiInTransfers(in, 2), STATUS_SUCCESS);
    transport->SetMidiTransfersRunning();
    const ULONG lostBefore = transport->MidiInLost();
    NTSTATUS last = STATUS_SUCCESS;
    for (int stall = 0; stall < c.stalls; ++stall) {
      SCOPED_TRACE(stall);
      ASSERT_EQ(lower->Held(true), 2u);
      TransportMachine::AdvanceMs(c.quietMs);
      const int asked = gRecoveriesAsked.load();
      ASSERT_TRUE(lower->CompleteOldest(true, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID));
      ASSERT_TRUE(lower->CompleteOldest(true, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID));
      EXPECT_EQ(gRecoveriesAsked.load(), asked + 1) << "one stall of both reads asks for one recovery";
      last = transport->RestartMidiInTransfers();
      if (stall + 1 < c.stalls) ASSERT_EQ(last, STATUS_SUCCESS);
    }
    EXPECT_EQ(last, c.givenUp ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    EXPECT_EQ(lower->Held(true), c.givenUp ? 0u : 2u) << "reads out after the last stall";
    EXPECT_EQ(transport->MidiInLost() - lostBefore, c.givenUp ? 1u : 0u);
  }
}

}  // namespace
