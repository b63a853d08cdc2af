// The MIDI transfers of the USB transport on virtual time, with a lower
// driver that keeps the bulk transfers for the test: OUT transfers that come
// back late after the stop's abort, and flushes refused while the device
// goes away.
#include <gtest/gtest.h>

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

}  // namespace
