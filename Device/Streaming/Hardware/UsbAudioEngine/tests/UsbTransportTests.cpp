// The control half of the USB transport against the virtual Tessaro:
// descriptors, configuration, alternate settings, pipes, clock requests and
// the synchronous request path.
#include <gtest/gtest.h>

#include "LinkedTransportTest.h"
#include "UsbTransportPool.h"

namespace {

using VirtualTessaro::ControlRule;

// Starts the transport against a simulated device and checks both sides of each call: the status
// and values the transport reports, and what the device and port recorded, such as control
// requests, alternate settings, the current configuration and live pool blocks. Wrong descriptors
// and allocation faults are put in place before Initialize, since that is the call that meets
// them. Tests that walk a table of cases rebuild the machine for each case, so no fault, log entry
// or remembered selection carries over. Tests about later requests initialize first, then compare
// the request log against a count taken earlier or against a cleared log.
class UsbTransportTest : public LinkedTransportTest {
 protected:
  // Goes through the whole control log and matches only the request type and code, not wValue or
  // wIndex. A SET_INTERFACE for any interface therefore counts, and callers compare two readings
  // instead of relying on one total.
  ULONG Requests(UCHAR bmRequestType, UCHAR bRequest) const {
    ULONG n = 0;
    for (const auto& r : machine->tessaro.ControlLog()) {
      if (r.setup.bmRequestType == bmRequestType && r.setup.bRequest == bRequest) ++n;
    }
    return n;
  }
};

TEST_F(UsbTransportTest, InitializeConfiguresTheControllerAndBuildsItsPipes) {
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  EXPECT_TRUE(transport->IsHighSpeed());
  EXPECT_EQ(transport->GetVendorId(), VirtualTessaro::kVendorId);
  EXPECT_EQ(transport->GetProductId(), VirtualTessaro::kControllerProductId);
  EXPECT_EQ(transport->GetDeviceRelease(), 0x0123);
  EXPECT_EQ(transport->InputChannels(), 6u);
  EXPECT_EQ(transport->OutputChannels(), 4u);
  EXPECT_EQ(transport->Clocks().clockSourceId, 0x29);
  EXPECT_FALSE(transport->Clocks().clockSourceInternalFixed);

  const auto stats = machine->tessaro.GetStats();
  EXPECT_EQ(stats.alternateSetting[1], 1);
  EXPECT_EQ(stats.alternateSetting[2], 1);

  struct Expected {
    UCHAR address;
    bool audio;
    bool feedback;
    ULONG channels;
  };
  // The loop below compares by index, so this table fixes the order of the pipes as well as their
  // properties. Bit 7 of an address marks an IN endpoint: 0x01 is audio OUT, 0x82 audio IN, and
  // 0x81 the feedback endpoint.
  const Expected expected[] = {
      {0x03, false, false, 0}, {0x83, false, false, 0},  // MIDI, kept from the configuration
      {0x01, true, false, 4},  {0x81, false, true, 0},  {0x82, true, false, 6},
  };
  // Has to be an ASSERT: with more pipes than rows, the loop would read past the end of the table.
  ASSERT_EQ(transport->PipeCount(), std::size(expected));
  for (ULONG i = 0; i < transport->PipeCount(); ++i) {
    const PipeRecord* pipe = transport->Pipe(i);
    SCOPED_TRACE(i);
    EXPECT_EQ(pipe->info.EndpointAddress, expected[i].address);
    EXPECT_EQ(pipe->IsAudioData(), expected[i].audio);
    EXPECT_EQ(pipe->IsFeedback(), expected[i].feedback);
    EXPECT_EQ(pipe->format.channels, expected[i].channels);
    // Only audio data pipes own transfer buffers; the MIDI and feedback pipes must have none in
    // the first slot.
    EXPECT_EQ(pipe->buffers[0] != nullptr, expected[i].audio);
  }
}

TEST_F(UsbTransportTest, RetriesADescriptorOfTheWrongTypeTenTimesOnly) {
  struct Case {
    ULONG wrongAnswers;
    NTSTATUS expected;
  };
  // The limit lies between 10 and 11: ten wrong answers still leave one more try that succeeds, so
  // there is one first request and ten retries. The eleventh wrong answer uses up the last try.
  for (const Case c : {Case{1, STATUS_SUCCESS}, Case{10, STATUS_SUCCESS}, Case{11, STATUS_DEVICE_DATA_ERROR}}) {
    SCOPED_TRACE(c.wrongAnswers);
    RebuildWith(VirtualTessaro::ControllerOptions());
    machine->tessaro.CorruptDescriptorType(USB_DEVICE_DESCRIPTOR_TYPE, c.wrongAnswers);
    EXPECT_EQ(transport->Initialize(&kStreamingSelection), c.expected);
    if (!NT_SUCCESS(c.expected)) {
      EXPECT_EQ(WinKernel::LivePoolBlocks(kTagDescriptor), 0);
    }
  }
}

TEST_F(UsbTransportTest, ShortDeviceDescriptorIsNotTakenForAWholeOne) {
  // Eight bytes still include the correct type in byte 1, so a check of the type alone would
  // accept them. The vendor id, which starts at byte 8 of the 18, would be missing.
  machine->tessaro.TruncateDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 8);
  EXPECT_EQ(transport->Initialize(&kStreamingSelection), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(WinKernel::LivePoolBlocks(kTagDescriptor), 0);
}

TEST_F(UsbTransportTest, StringsTheDeviceGetsWrongAreReadAsEmptyOrAsFarAsTheyCame) {
  struct Case {
    const char* name;
    std::vector<UCHAR> answer;  // the product string as the device sends it; empty: it stalls
    std::vector<UCHAR> kept;    // what the transport holds, from byte 0
  };
  const Case cases[] = {
      {"a string of bLength 0", {0, 3}, {0, 0, 0, 0}},
      {"a string the device does not have", {}, {0, 0, 0, 0}},
      {"a string shorter than it claims", {12, 3, 'T', 0}, {12, 3, 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildWith(VirtualTessaro::ControllerOptions());
    // Byte 15 of a device descriptor is iProduct, the index under which the product string is
    // requested.
    const UCHAR productIndex = machine->tessaro.DeviceDescriptor()[15];
    if (c.answer.empty()) {
      // The type sits in the high byte of wValue and the index in the low byte, so the rule hits
      // the product string alone and the other descriptors are still answered.
      machine->tessaro.AddControlRule({.bmRequestType = 0x80, .bRequest = USB_REQUEST_GET_DESCRIPTOR,
                                       .wValue = (USB_STRING_DESCRIPTOR_TYPE << 8) | productIndex});
    } else {
      machine->tessaro.ReplaceString(productIndex, c.answer);
    }
    ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
    const UCHAR* product = transport->ProductString();
    ASSERT_NE(product, nullptr);
    // Comparing all of the kept bytes also checks the zeros after the answer. In the last case the
    // string claims 12 bytes and 4 arrive, so the other 10 of the 14 compared must be zero, not
    // leftover memory.
    EXPECT_EQ(std::vector<UCHAR>(product, product + c.kept.size()), c.kept);
    // A bad string must not cost the device its audio: the channels are still found.
    EXPECT_EQ(transport->InputChannels(), 6u);
  }
}

TEST_F(UsbTransportTest, ADeviceWithoutAConfigurationIsRefused) {
  std::vector<UCHAR> device = machine->tessaro.DeviceDescriptor();
  device[17] = 0;  // bNumConfigurations
  machine->tessaro.ReplaceDeviceDescriptor(device);
  EXPECT_EQ(transport->Initialize(&kStreamingSelection), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(WinKernel::LivePoolBlocks(kTagDescriptor), 0);
  // Configuration value 0 means unconfigured, so the refusal has to come before any configuration
  // is selected.
  EXPECT_EQ(machine->port->CurrentConfiguration(), 0);
}

TEST_F(UsbTransportTest, RefusesAConfigurationWithABrokenDescriptor) {
  std::vector<UCHAR> config = machine->tessaro.ConfigurationDescriptor();
  // The header takes bytes 0 to 8, so byte 9 is the next descriptor's length. A walk that advances
  // by bLength would never get past a length of 0.
  config[9] = 0;  // bLength of the first descriptor after the header
  machine->tessaro.ReplaceConfigurationDescriptor(config);
  EXPECT_EQ(transport->Initialize(&kStreamingSelection), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(machine->port->CurrentConfiguration(), 0);
}

TEST_F(UsbTransportTest, SameSelectionTwiceSendsNothingButANewConfigurationSelectsAgain) {
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  const ULONG setInterface = Requests(0x01, USB_REQUEST_SET_INTERFACE);
  // Without this, the comparison below would also hold if no request had ever been sent.
  EXPECT_GT(setInterface, 0u);
  ULONG in = 0;
  ULONG out = 0;
  EXPECT_EQ(transport->SelectAndCountChannels(&kStreamingSelection, &in, &out), STATUS_SUCCESS);
  EXPECT_EQ(Requests(0x01, USB_REQUEST_SET_INTERFACE), setInterface);

  // A device stop and start: the configuration is new, so is every alternate setting.
  transport->ReleaseConfiguration();
  EXPECT_EQ(machine->port->CurrentConfiguration(), 0);
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  EXPECT_EQ(transport->InputChannels(), 6u);
  EXPECT_EQ(transport->OutputChannels(), 4u);
  const auto stats = machine->tessaro.GetStats();
  EXPECT_EQ(stats.alternateSetting[1], 1);
  EXPECT_EQ(stats.alternateSetting[2], 1);
}

TEST_F(UsbTransportTest, ASelectionTheDeviceRefusedIsSentAgainNextTime) {
  // Every SELECT_INTERFACE of the first selection fails: no audio pipe.
  machine->port->InjectUrbFailure(URB_FUNCTION_SELECT_INTERFACE, 4, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
  // Refused interfaces do not fail Initialize. It succeeds with zero channels, so a caller must
  // look at the channel counts before streaming.
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  EXPECT_EQ(transport->InputChannels(), 0u);
  EXPECT_EQ(transport->OutputChannels(), 0u);
  const ULONG before = Requests(0x01, USB_REQUEST_SET_INTERFACE);

  // The same selection again is sent again, and now the channels are there.
  ULONG in = 0;
  ULONG out = 0;
  EXPECT_EQ(transport->SelectAndCountChannels(&kStreamingSelection, &in, &out), STATUS_SUCCESS);
  // Measured from the count taken after the failures, so it does not matter whether the refused
  // requests reached the device's log.
  EXPECT_EQ(Requests(0x01, USB_REQUEST_SET_INTERFACE), before + 4);
  EXPECT_EQ(in, 6u);
  EXPECT_EQ(out, 4u);
  // Taken once, it is remembered.
  EXPECT_EQ(transport->SelectAndCountChannels(&kStreamingSelection, &in, &out), STATUS_SUCCESS);
  EXPECT_EQ(Requests(0x01, USB_REQUEST_SET_INTERFACE), before + 4);
}

TEST_F(UsbTransportTest, SetsTheRateOnlyOnAProgrammableClockAndTheSelectorWhenThereIsOne) {
  struct Case {
    const char* name;
    UCHAR clockAttributes;
    UCHAR selectorId;
    ULONG rateRequests;
    ULONG selectorRequests;
  };
  const Case cases[] = {
      {"programmable", 0x03, 0, 1, 0},
      {"internal fixed", 0x01, 0, 0, 0},
      {"with a selector", 0x03, 0x28, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = VirtualTessaro::ControllerOptions();
    options.clockAttributes = c.clockAttributes;
    options.clockSelectorId = c.selectorId;
    RebuildWith(options);
    ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
    // Drops whatever Initialize sent, so the counts below belong to the two clock calls alone.
    machine->tessaro.ClearControlLog();
    EXPECT_EQ(transport->SetClockRate(44100), STATUS_SUCCESS);
    EXPECT_EQ(transport->SetClockSelector(0), STATUS_SUCCESS);
    // Holds for the fixed clock too: the call succeeds and the nominal rate changes although no
    // rate request goes out.
    EXPECT_EQ(transport->NominalRate(), 44100u);
    ULONG rate = 0;
    ULONG selector = 0;
    for (const auto& r : machine->tessaro.ControlLog()) {
      // 0x21 is a class request to an interface, host to device, and request 1 sets the current
      // value.
      if (r.setup.bmRequestType != 0x21 || r.setup.bRequest != 1) continue;
      // The high byte of wIndex names the addressed unit, here clock source 0x29, and the low byte
      // is interface 0.
      if (r.setup.wIndex == 0x2900) {
        ++rate;
        EXPECT_EQ(r.setup.wValue, 0x0100);
        ASSERT_EQ(r.data.size(), 4u);
        // The rate travels low byte first: 44100 is 0xAC44, so the data begins 44 AC 00.
        EXPECT_EQ(UsbDescriptors::ReadLe24(r.data.data()), 44100u);
      } else if (r.setup.wIndex == (c.selectorId << 8)) {
        ++selector;
        EXPECT_EQ(r.data.size(), 1u);
      }
    }
    EXPECT_EQ(rate, c.rateRequests);
    EXPECT_EQ(selector, c.selectorRequests);
  }
}

TEST_F(UsbTransportTest, AFullSpeedDeviceSendsNoClockRequest) {
  RebuildWith(VirtualTessaro::FullSpeedControllerOptions());
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  EXPECT_FALSE(transport->IsHighSpeed());
  machine->tessaro.ClearControlLog();
  EXPECT_EQ(transport->SetClockRate(44100), STATUS_SUCCESS);
  // The log was cleared after Initialize, so success here has to come without a single control
  // request.
  EXPECT_TRUE(machine->tessaro.ControlLog().empty());
}

TEST_F(UsbTransportTest, ARequestTheDeviceNeverAnswersTimesOutAfterFiveSeconds) {
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  // Added only after Initialize, so that no request made during the start can run into the rule.
  // 0xA1 is the device-to-host form of the class request.
  machine->tessaro.AddControlRule({.bmRequestType = 0xA1, .bRequest = 0x01, .action = ControlRule::Action::NeverAnswer});
  const Clock::Time before = Clock::Now();
  UCHAR data[4] = {};
  const ClassRequest request = {.request = 1, .value = 0x0100, .index = 0x2900, .length = 4};
  EXPECT_EQ(transport->SendClassRequest(TransferDirection::In, request, data), STATUS_IO_TIMEOUT);
  const Clock::Time waited = Clock::Now() - before;
  EXPECT_GE(waited, 5 * Clock::kSecond);
  EXPECT_LT(waited, 5 * Clock::kSecond + 100 * Clock::kMillisecond);
  // The timed-out request must have been taken back from the port by the time the call returns,
  // not merely given up on.
  EXPECT_EQ(machine->port->PendingRequests(), 0u);
}

TEST_F(UsbTransportTest, ClassRequestLongerThanASetupPacketCarriesIsRefused) {
  ASSERT_EQ(transport->Initialize(&kStreamingSelection), STATUS_SUCCESS);
  UCHAR data[4] = {};
  // A setup packet holds the length in 16 bits, where 0x10000 would be cut to 0. 0xFFFF is the
  // largest value that fits.
  const ClassRequest request = {.request = 1, .value = 0, .index = 0, .length = 0x10000};
  EXPECT_EQ(transport->SendClassRequest(TransferDirection::Out, request, data), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbTransportTest, AllocationFailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    ULONG tag;    // 0: the contiguous OUT buffers
    ULONG count;  // WinKernel::kAlways: every allocation of the kind
    // Allocations of the kind that succeed before the failures begin: a skip of 6 fails the
    // seventh descriptor buffer, a skip of 2 the third pipe record.
    ULONG skip;
    bool streams;  // the channels are whole when asked again, once memory is back
  };
  const Case cases[] = {
      {"first descriptor buffer", kTagDescriptor, 1, 0, false},
      {"a later descriptor buffer", kTagDescriptor, 1, 6, false},
      {"every interface copy", kTagInterface, WinKernel::kAlways, 0, false},
      // A selection that failed is not remembered: the next request selects again.
      {"every select-interface URB", kTagUrb, WinKernel::kAlways, 0, true},
      {"every pipe record", kTagPipe, WinKernel::kAlways, 0, true},
      {"one pipe record", kTagPipe, 1, 2, true},
      {"every IN buffer", kTagData, WinKernel::kAlways, 0, true},
      {"every OUT buffer", 0, WinKernel::kAlways, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RebuildWith(VirtualTessaro::ControllerOptions());
    if (c.tag != 0) {
      WinKernel::FailPoolAllocations(c.tag, c.count, c.skip);
    } else {
      WinKernel::FailCalls("MmAllocateContiguousMemorySpecifyCache", c.count, c.skip);
    }
    const NTSTATUS status = transport->Initialize(&kStreamingSelection);
    // Memory must be back before the selection below, which is the retry that the last column
    // describes.
    WinKernel::ClearFaults();
    // What the engine checks before it streams: the channels of the audio pipes.
    ULONG in = 0;
    ULONG out = 0;
    // The status is not needed: both counts start at 0, so a selection that fails without filling
    // them leaves the result not whole.
    transport->SelectAndCountChannels(&kStreamingSelection, &in, &out);
    // Initialize itself must have succeeded as well, so a case marked true also shows that the
    // failed allocation did not fail the start.
    const bool whole = NT_SUCCESS(status) && in == 6 && out == 4;
    EXPECT_EQ(whole, c.streams) << std::hex << status;
    transport->ReleaseConfiguration();
    // Checks each pool tag in every case, not just the one that failed, because a failure halfway
    // can strand blocks allocated earlier under another tag.
    for (ULONG tag : {kTagDescriptor, kTagPipe, kTagData, kTagInterface, kTagUrb}) {
      EXPECT_EQ(WinKernel::LivePoolBlocks(tag), 0);
    }
  }
}

}  // namespace
