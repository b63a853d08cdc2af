// The host controller with the virtual Tessaro plugged in, driven by a small
// test client through the platform's IRPs and URBs on virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "KernelTest.h"
#include "IsochronousStreamer.h"
#include "UsbTestClient.h"
#include "VirtualTessaro.h"

namespace VirtualTessaro {
namespace {

// Drives a virtual USB host controller with one virtual device attached and checks what a driver
// above it would see: URB results, start frames, completion times, cancels, stalls and removal.
// The fixture builds a controller, a device, its port and a test client before each test; a test
// sends URBs through the client, moves the virtual clock, and then compares the URB fields with
// the counters kept by the port and the device. Bus time passes as the clock is advanced, so start
// frames and completion times can be checked exactly. Tests that use the interface pipes must
// configure the device first. Plugging another device replaces device, port and client together,
// which ends the use of handles taken from the old ones.
class TessaroOnTheBus : public WinKernel::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    bus_ = std::make_unique<UsbHostController>();
    Plug(ControllerOptions());
  }

  // Starts with Unplug so that a test can call it again to swap the device set up by SetUp. The
  // bus gets a raw pointer to the device, which device_ keeps alive; the client is built last
  // because it talks to the port's Pdo.
  void Plug(const TessaroDescriptorOptions& options) {
    Unplug();
    device_ = std::make_unique<Device>(options);
    port_ = bus_->Attach(device_.get(), PortOptions(*device_));
    client_ = std::make_unique<UsbTestClient>(port_->Pdo());
  }

  // The order matters: the port is unplugged first and the pending work run, so that outstanding
  // transfers can end while their client still exists. The client goes before Detach because it
  // was built on the port's Pdo. Clearing port_ makes a second call do nothing. device_ stays
  // alive until the next Plug or the end of the fixture.
  void Unplug() {
    if (port_ == nullptr) return;
    port_->Unplug();
    WinKernel::RunPending();
    client_.reset();
    bus_->Detach(port_);
    port_ = nullptr;
  }

  // The device is detached before the controller is destroyed, and both happen before the kernel
  // environment that ran them is torn down.
  void TearDown() override {
    Unplug();
    bus_.reset();
    KernelTest::TearDown();
  }

  ULONG Frame() const { return bus_->CurrentFrame(); }

  // The frame counts of `packets` nominal packets from bus microframe `m`.
  static std::vector<ULONG> NominalOutLengths(ULONGLONG m, ULONG packets) {
    std::vector<ULONG> lengths;
    // Each length is the difference of two rounded-down running totals, so the rounding never adds
    // up. From m = 0 the totals are 0, 5, 11, 16, 22, 27, 33, 38, 44: packets of 5, 6, 5, 6 and so
    // on, 44 frames in the first eight. Times 16 bytes per frame this gives 80, 96, 80, 96. A
    // later call that starts at the next m continues the same pattern.
    for (ULONG i = 0; i < packets; ++i, ++m) lengths.push_back(static_cast<ULONG>((m + 1) * 44100 / 8000 - m * 44100 / 8000) * 16);
    return lengths;
  }

  std::unique_ptr<UsbHostController> bus_;
  std::unique_ptr<Device> device_;
  // Comes from Attach and goes back through Detach, so the fixture never deletes it. Null means
  // that nothing is plugged in.
  UsbDevicePort* port_ = nullptr;
  std::unique_ptr<UsbTestClient> client_;
};

TEST_F(TessaroOnTheBus, ConfigurationGivesThePipesOfTheSelectedAlternateSettings) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  struct Expected {
    UCHAR endpoint;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    UCHAR interval;
  };
  // The packet sizes leave one frame of room over the largest nominal packet of 6 frames: 7 * 16 =
  // 112 for playback and 7 * 24 = 168 for capture. At high speed an interval of 4 means 2^3 = 8
  // microframes, so feedback has one packet per frame where the audio pipes have eight.
  const Expected pipes[] = {
      {kPlaybackEndpoint, UsbdPipeTypeIsochronous, 112, 1}, {kFeedbackEndpoint, UsbdPipeTypeIsochronous, 4, 4},
      {kCaptureEndpoint, UsbdPipeTypeIsochronous, 168, 1},  {kMidiOutEndpoint, UsbdPipeTypeBulk, 512, 0},
      {kMidiInEndpoint, UsbdPipeTypeBulk, 512, 0},
  };
  for (const Expected& e : pipes) {
    // Asserted first because at() would throw on a missing endpoint. The endpoint is printed as an
    // int since a UCHAR would come out as a character.
    ASSERT_TRUE(client_->Pipes().count(e.endpoint)) << int(e.endpoint);
    const USBD_PIPE_INFORMATION& p = client_->Pipes().at(e.endpoint);
    EXPECT_EQ(p.PipeType, e.type) << int(e.endpoint);
    EXPECT_EQ(p.MaximumPacketSize, e.maxPacket) << int(e.endpoint);
    EXPECT_EQ(p.Interval, e.interval) << int(e.endpoint);
    EXPECT_NE(p.PipeHandle, nullptr);
  }
  // The selection is checked on both sides: the device must have received the requests, and the
  // port must have remembered the configuration.
  const Stats s = device_->GetStats();
  EXPECT_EQ(s.configuration, 1);
  EXPECT_EQ(s.alternateSetting[1], 1);
  EXPECT_EQ(s.alternateSetting[2], 1);
  EXPECT_EQ(port_->CurrentConfiguration(), 1);
}

TEST_F(TessaroOnTheBus, ReselectionAndUnconfigureInvalidateOldPipes) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  // Kept by value so that it can be compared, and misused, after the interface has been selected
  // again. Going to setting 0 and back to 1 must give the same endpoint a new handle.
  const USBD_PIPE_HANDLE old = client_->Pipe(kCaptureEndpoint);
  ASSERT_EQ(client_->SelectInterface(kCaptureInterface, 0), STATUS_SUCCESS);
  ASSERT_EQ(client_->SelectInterface(kCaptureInterface, 1), STATUS_SUCCESS);
  EXPECT_NE(client_->Pipe(kCaptureEndpoint), old);
  auto* stale = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, 0, true);
  // The URB is built whole and valid and then given the old handle, so the handle is the one thing
  // that can cause the refusal.
  stale->Urb()->UrbIsochronousTransfer.PipeHandle = old;
  EXPECT_EQ(client_->SendAndWait(stale), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(stale->UsbdStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);

  EXPECT_EQ(client_->SelectInterface(kCaptureInterface, 5), STATUS_UNSUCCESSFUL);
  ASSERT_EQ(client_->Unconfigure(), STATUS_SUCCESS);
  EXPECT_EQ(device_->GetStats().configuration, 0);
  EXPECT_EQ(client_->SendAndWait(client_->Isochronous(kCaptureEndpoint, 8, 168, {}, 0, true)),
            STATUS_INVALID_PARAMETER);
}

TEST_F(TessaroOnTheBus, BusInterfaceReportsSpeedAndTheFrameNumber) {
  USB_BUS_INTERFACE_USBDI_V1 bus{};
  ASSERT_EQ(client_->QueryBusInterface(&bus), STATUS_SUCCESS);
  // The 64-bit layout: two USHORTs padded to 8 bytes, then the context and seven function
  // pointers, 8 + 8 * 8 = 72.
  EXPECT_EQ(bus.Size, 72);
  EXPECT_EQ(bus.Version, USB_BUSIF_USBDI_VERSION_1);
  EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
  // The query itself takes a reference, which the caller has to give back through
  // InterfaceDereference; the count returns to 0 below.
  EXPECT_EQ(port_->BusInterfaceReferences(), 1);
  ULONG before = 0, after = 0;
  ASSERT_EQ(bus.QueryBusTime(bus.BusContext, &before), STATUS_SUCCESS);
  Clock::AdvanceBy(5 * Clock::kMillisecond);
  bus.QueryBusTime(bus.BusContext, &after);
  // Bus time counts frames of 1 ms, so 5 ms of virtual time must add exactly 5.
  EXPECT_EQ(after - before, 5u);
  bus.InterfaceDereference(bus.BusContext);
  EXPECT_EQ(port_->BusInterfaceReferences(), 0);

  auto* t = client_->NewTransfer(sizeof(_URB_GET_CURRENT_FRAME_NUMBER), 0);
  t->Urb()->UrbHeader.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
  t->Urb()->UrbHeader.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
  ASSERT_EQ(client_->SendAndWait(t), STATUS_SUCCESS);
  // The URB and the bus interface must read the same frame counter; the clock has not been moved
  // by the test in between.
  EXPECT_EQ(t->Urb()->UrbGetCurrentFrameNumber.FrameNumber, after);

  Plug(FullSpeedControllerOptions());
  // The interface is queried again because Plug has replaced the port that the earlier context
  // belonged to.
  ASSERT_EQ(client_->QueryBusInterface(&bus), STATUS_SUCCESS);
  EXPECT_FALSE(bus.IsDeviceHighSpeed(bus.BusContext));
  bus.InterfaceDereference(bus.BusContext);
}

TEST_F(TessaroOnTheBus, IsochronousStartFramesFollowTheSchedulingRules) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  // Taken once. The clock stands still during the whole loop below, so every offset is relative to
  // the same current frame.
  const ULONG f = Frame();
  struct Case {
    const char* name;
    LONG offset;  // start frame relative to now (ignored for ASAP)
    bool asap;
    USBD_STATUS usbd;
    LONG expectedOffset;
  };
  // Each case is submitted after the ones above it, on the capture pipe.
  const Case cases[] = {
      {"ASAP on an idle pipe: the next frame", 0, true, USBD_STATUS_SUCCESS, 1},
      {"ASAP again: right after the last URB", 0, true, USBD_STATUS_SUCCESS, 2},
      {"the current frame is too late", 0, false, USBD_STATUS_BAD_START_FRAME, 0},
      {"a past frame", -5, false, USBD_STATUS_BAD_START_FRAME, 0},
      {"a frame taken by a pending URB", 2, false, USBD_STATUS_BAD_START_FRAME, 0},
      {"beyond the window", 1025, false, USBD_STATUS_BAD_START_FRAME, 0},
      {"the last frame of the window", 1024, false, USBD_STATUS_SUCCESS, 1024},
      {"a free frame between pending URBs", 10, false, USBD_STATUS_SUCCESS, 10},
  };
  std::vector<UsbTestClient::Transfer*> pending;
  for (const Case& c : cases) {
    // A negative offset works through unsigned wrap-around: f + (-5) is five frames back. The two
    // ASAP URBs take f + 1 and f + 2, which is why the explicit f + 2 collides. The window reaches
    // to f + 1024 inclusive, so 1025 is refused.
    auto* t = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, f + c.offset, c.asap);
    const NTSTATUS status = client_->Send(t);
    if (c.usbd == USBD_STATUS_SUCCESS) {
      EXPECT_EQ(status, STATUS_PENDING) << c.name;
      EXPECT_EQ(t->Urb()->UrbIsochronousTransfer.StartFrame, f + c.expectedOffset) << c.name;
      pending.push_back(t);
    } else {
      EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << c.name;
      EXPECT_TRUE(t->done) << c.name;
      EXPECT_EQ(t->UsbdStatus(), c.usbd) << c.name;
    }
  }
  const UsbEndpointStats s = port_->EndpointStats(kCaptureEndpoint);
  // Offsets 0, -5 and 1025 count as bad start frames, while the collision at f + 2 is counted
  // apart as an overlap although its URB status is the same. The four URBs counted are the
  // accepted ones. Filling in f + 10 behind the URB at f + 1024 adds no second gap.
  EXPECT_EQ(s.badStartFrames, 3u);
  EXPECT_EQ(s.overlaps, 1u);
  EXPECT_EQ(s.gaps, 1u);  // the jump to the end of the window
  EXPECT_EQ(s.urbs, 4u);
  // Has to exceed the 1024 frames of the window, or the URB at its far end would still be pending.
  Clock::AdvanceBy(1100 * Clock::kMillisecond);
  for (auto* t : pending) EXPECT_EQ(t->status, STATUS_SUCCESS);

  // High speed: packets come in whole frames.
  auto* odd = client_->Isochronous(kCaptureEndpoint, 4, 168, {}, 0, true);
  // Four packets are half a frame of eight microframes, so the URB is refused even though it is
  // otherwise like the ones accepted above.
  EXPECT_EQ(client_->SendAndWait(odd), STATUS_INVALID_PARAMETER);
}

TEST_F(TessaroOnTheBus, UrbCompletesAtDispatchLevelWhenItsLastFrameHasPassed) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  for (Clock::Time delay : {Clock::Time{0}, 3 * Clock::kMillisecond}) {
    bus_->SetCompletionDelay(delay);
    const ULONG start = Frame() + 2;
    auto* t = client_->Isochronous(kCaptureEndpoint, 16, 168, {}, start, false);  // two frames
    ASSERT_EQ(client_->Send(t), STATUS_PENDING);
    // The division drops any part of a frame already passed. The URB starts two frames from now
    // and lasts two, so it ends four frame starts after the current one; the completion is due at
    // that point plus the configured delay.
    const Clock::Time end = (static_cast<Clock::Time>(Clock::Now() / Clock::kMillisecond) + 4) * Clock::kMillisecond;
    // One clock unit before the due time the URB must still be pending, and at the due time it
    // must be done. Together the two steps pin the completion to an exact instant.
    Clock::AdvanceTo(end + delay - 1);
    EXPECT_FALSE(t->done) << delay;
    Clock::AdvanceTo(end + delay);
    ASSERT_TRUE(t->done) << delay;
    EXPECT_EQ(t->irql, DISPATCH_LEVEL);
    EXPECT_EQ(t->completedAt, end + delay);
  }
}

// On a busy machine the controller's interrupt or DPC thread may run late:
// the frames of the isochronous URBs it then serves more than a frame after
// they fell due are counted, with the passes that served them and the worst
// lateness; a URB served within a frame is not.
TEST_F(TessaroOnTheBus, FramesServedMoreThanAFrameLateAreCounted) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  // The completion DPC cannot run while the thread that advances the clock
  // is at DISPATCH_LEVEL: it runs once that thread is back at PASSIVE_LEVEL.
  auto serveAt = [](Clock::Time t) {
    // Raising the IRQL holds the completion DPC back while the clock jumps, which is how the test
    // makes the service late by a chosen amount.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Clock::AdvanceTo(t);
    KeLowerIrql(old);
    WinKernel::RunPending();
  };
  auto nextFrameStart = [] { return (Clock::Now() / Clock::kMillisecond + 1) * Clock::kMillisecond; };

  // Due at the end of its two frames, served one frame after.
  Clock::Time end = nextFrameStart() + 3 * Clock::kMillisecond;
  auto* oneFrameLate = client_->Isochronous(kCaptureEndpoint, 16, 168, {}, Frame() + 2, false);
  ASSERT_EQ(client_->Send(oneFrameLate), STATUS_PENDING);
  // Exactly one frame late is the limit and still does not count; more than a frame is needed.
  serveAt(end + Clock::kMillisecond);
  ASSERT_TRUE(oneFrameLate->done);
  EXPECT_EQ(bus_->LateServed().frames, 0u);
  EXPECT_EQ(bus_->LateServed().passes, 0u);

  // Two frames due 4 ms and one frame due 3 ms before one pass serves them.
  end = nextFrameStart() + 3 * Clock::kMillisecond;
  auto* first = client_->Isochronous(kCaptureEndpoint, 16, 168, {}, Frame() + 2, false);
  // Starts in the frame right after the two of the first URB, so it falls due 1 ms later. Served
  // together at end + 4 ms, the URBs are 4 ms and 3 ms late: 2 + 1 = 3 frames in one pass, the
  // worst being 4 ms.
  auto* second = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, Frame() + 4, false);
  ASSERT_EQ(client_->Send(first), STATUS_PENDING);
  ASSERT_EQ(client_->Send(second), STATUS_PENDING);
  serveAt(end + 4 * Clock::kMillisecond);
  ASSERT_TRUE(first->done);
  ASSERT_TRUE(second->done);
  EXPECT_EQ(second->completedAt, end + 4 * Clock::kMillisecond);
  const UsbHostController::LateService late = bus_->LateServed();
  EXPECT_EQ(late.frames, 3u);
  EXPECT_EQ(late.passes, 1u);
  EXPECT_EQ(late.worst, 4 * Clock::kMillisecond);

  // Served on time: nothing more is counted.
  auto* onTime = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, Frame() + 2, false);
  ASSERT_EQ(client_->SendAndWait(onTime), STATUS_SUCCESS);
  // The counters are cumulative, so the 3 late frames from before must still stand unchanged.
  EXPECT_EQ(bus_->LateServed().frames, 3u);
}

TEST_F(TessaroOnTheBus, CaptureUrbCarriesTheDeviceFramesInPackets) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  auto* t = client_->Isochronous(kCaptureEndpoint, 80, 168, {}, Frame() + 1, false);  // 10 ms
  ASSERT_EQ(client_->SendAndWait(t), STATUS_SUCCESS);
  auto& iso = t->Urb()->UrbIsochronousTransfer;
  EXPECT_EQ(iso.ErrorCount, 0u);
  ULONG total = 0;
  // Minus one means that no frame has been seen yet; the counter may start at any value, and the
  // first frame is taken as the reference.
  LONGLONG previous = -1;
  for (ULONG i = 0; i < 80; ++i) {
    const ULONG length = iso.IsoPacket[i].Length;
    EXPECT_TRUE(length == 5 * 24 || length == 6 * 24) << i;
    total += length;
    for (ULONG f = 0; f < length / 24; ++f) {
      // Packets are shorter than the 168 bytes reserved for them, so the data has holes; each
      // packet must be found through its Offset and read for its Length. A capture frame is 24
      // bytes, and its first sample is read here.
      const LONG sample = static_cast<LONG>(UsbReadLe32(&t->buffer[iso.IsoPacket[i].Offset + f * 24]));
      // The device's frame counter sits in the upper 24 bits of the sample. The cast to ULONG
      // keeps the shift from copying the sign bit, and the mask below lets the counter wrap from
      // 0xFFFFFF to 0.
      const LONGLONG frame = static_cast<ULONG>(sample) >> 8;
      if (previous >= 0) {
        ASSERT_EQ(frame, (previous + 1) & 0xFFFFFF);
      }
      previous = frame;
    }
  }
  // On completion TransferBufferLength holds the bytes received, not the room offered. At 44100
  // frames per second, 10 ms bring exactly 441 frames.
  EXPECT_EQ(iso.TransferBufferLength, total);
  EXPECT_EQ(total / 24, 441u);
}

TEST_F(TessaroOnTheBus, FullSpeedPacketsAreFramesAndFeedbackIsThreeBytes) {
  Plug(FullSpeedControllerOptions());
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  // Taken from the pipe rather than written out, because the full-speed packet size differs from
  // the 168 used elsewhere. One packet now covers a whole millisecond, so ten packets make 10 ms
  // and each holds 44 or 45 frames.
  const ULONG room = client_->Pipes().at(kCaptureEndpoint).MaximumPacketSize;
  auto* capture = client_->Isochronous(kCaptureEndpoint, 10, room, {}, Frame() + 1, false);  // 10 ms
  auto* feedback = client_->Isochronous(kFeedbackEndpoint, 1, 8, {}, 0, true);
  client_->Send(feedback);
  ASSERT_EQ(client_->SendAndWait(capture), STATUS_SUCCESS);
  ASSERT_TRUE(feedback->done);
  auto& iso = capture->Urb()->UrbIsochronousTransfer;
  for (ULONG i = 0; i < 10; ++i) {
    EXPECT_TRUE(iso.IsoPacket[i].Length == 44 * 24 || iso.IsoPacket[i].Length == 45 * 24) << i;
  }
  EXPECT_EQ(iso.TransferBufferLength, 441u * 24);
  EXPECT_EQ(feedback->Urb()->UrbIsochronousTransfer.IsoPacket[0].Length, 3u);
  // Full-speed feedback is a 10.14 fixed-point number of frames per millisecond: 44.1 * 16384 =
  // 722534.4, rounded up to 722535 = 0x0B0667. The mask drops the fourth byte, which is not part
  // of the packet.
  EXPECT_EQ(UsbReadLe32(feedback->buffer.data()) & 0xFFFFFF, 0x0B0667u);
}

TEST_F(TessaroOnTheBus, FrameNumbersWrapAt32Bits) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  const ULONGLONG now = static_cast<ULONGLONG>(Clock::Now() / Clock::kMillisecond);
  // The base is chosen so that base plus the elapsed milliseconds gives 0xFFFFFFFE now, two frames
  // before the counter wraps to 0.
  bus_->SetFrameNumberBase(static_cast<ULONG>(0xFFFFFFFEull - now));
  EXPECT_EQ(Frame(), 0xFFFFFFFEu);
  std::vector<UsbTestClient::Transfer*> urbs;
  // Three consecutive frames across the wrap. The ASAP URB after them must land on 2, and no gap
  // may be counted, so the scheduler has to compare frame numbers by their wrapped difference.
  for (ULONG start : {0xFFFFFFFFu, 0u, 1u}) {
    urbs.push_back(client_->Isochronous(kCaptureEndpoint, 8, 168, {}, start, false));
    ASSERT_EQ(client_->Send(urbs.back()), STATUS_PENDING) << start;
  }
  auto* asap = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, 0, true);
  ASSERT_EQ(client_->Send(asap), STATUS_PENDING);
  EXPECT_EQ(asap->Urb()->UrbIsochronousTransfer.StartFrame, 2u);
  // Numerically large, but 14 frames behind 0xFFFFFFFE, so it is in the past and must be refused.
  auto* late = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, 0xFFFFFFF0u, false);
  EXPECT_EQ(client_->Send(late), STATUS_UNSUCCESSFUL);
  ASSERT_TRUE(client_->WaitFor(asap));
  for (auto* t : urbs) EXPECT_EQ(t->status, STATUS_SUCCESS);
  EXPECT_EQ(port_->EndpointStats(kCaptureEndpoint).gaps, 0u);
}

TEST_F(TessaroOnTheBus, MalformedIsochronousUrbsAreRefused) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  struct Case {
    const char* name;
    std::function<void(_URB_ISOCH_TRANSFER&)> spoil;
  };
  // An OUT packet reaches from its own offset to the next one. With packets of 80 and 96 bytes,
  // moving packet 1 to offset 0 stretches it to 176 bytes, over the limit of 112. Moving packet 3
  // to offset 1 puts it before packet 2.
  const Case cases[] = {
      {"OUT packet over wMaxPacketSize", [](_URB_ISOCH_TRANSFER& u) { u.IsoPacket[1].Offset = 0; }},
      {"offsets going backwards", [](_URB_ISOCH_TRANSFER& u) { u.IsoPacket[3].Offset = 1; }},
      {"no packets", [](_URB_ISOCH_TRANSFER& u) { u.NumberOfPackets = 0; }},
      {"URB shorter than its packets", [](_URB_ISOCH_TRANSFER& u) { u.Hdr.Length = 160; }},
      {"no buffer", [](_URB_ISOCH_TRANSFER& u) { u.TransferBuffer = nullptr; }},
  };
  for (const Case& c : cases) {
    // A fresh, valid URB for each case, so that one defect at a time is tested. Each must add
    // exactly one to the invalid count, five in all.
    auto* t = client_->Isochronous(kPlaybackEndpoint, 0, 0, NominalOutLengths(0, 8), 0, true);
    c.spoil(t->Urb()->UrbIsochronousTransfer);
    EXPECT_EQ(client_->SendAndWait(t), STATUS_INVALID_PARAMETER) << c.name;
    EXPECT_EQ(t->UsbdStatus(), USBD_STATUS_INVALID_PARAMETER) << c.name;
  }
  EXPECT_EQ(port_->EndpointStats(kPlaybackEndpoint).invalidUrbs, 5u);
}

TEST_F(TessaroOnTheBus, FeedbackUrbReturnsTheRate) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  auto* t = client_->Isochronous(kFeedbackEndpoint, 1, 8, {}, 0, true);
  ASSERT_EQ(client_->SendAndWait(t), STATUS_SUCCESS);
  EXPECT_EQ(t->Urb()->UrbIsochronousTransfer.IsoPacket[0].Length, 4u);
  // High-speed feedback is a 16.16 fixed-point number of frames per microframe: 5.5125 * 65536 =
  // 361267.2, rounded up to 361268 = 0x00058334.
  EXPECT_EQ(UsbReadLe32(t->buffer.data()), 0x00058334u);
}

TEST_F(TessaroOnTheBus, TenSecondsOfStreamingKeepTheSchedulesAndTheFifo) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  std::map<UCHAR, std::vector<ULONG>> starts;
  port_->SetIsochronousObserver([&](UCHAR ep, ULONG start, ULONG) { starts[ep].push_back(start); });
  ULONG played = 0;
  ULONG wrongSamples = 0;
  // The recorder's frame counter runs on across calls, so each sample is compared with the one
  // expected at that position in the whole stream. A lost or repeated frame would shift everything
  // after it and show up as many wrong samples.
  device_->SetPlaybackRecorder([&](const LONG* samples, ULONG frames) {
    for (ULONG f = 0; f < frames; ++f, ++played) {
      for (ULONG c = 0; c < 4; ++c) wrongSamples += samples[f * 4 + c] != IsochronousStreamer::PlaybackSample(played, c);
    }
  });
  IsochronousStreamer streamer(*client_, *bus_, 10);
  // Real time, taken for the printed figure at the end; no check depends on it, so a slow machine
  // cannot fail the test.
  const auto wallStart = std::chrono::steady_clock::now();
  Clock::AdvanceBy(10 * Clock::kSecond);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  streamer.Stop();
  // Gives the URBs still queued after Stop time to complete, which the check for zero pending
  // requests relies on.
  Clock::AdvanceBy(20 * Clock::kMillisecond);

  EXPECT_EQ(streamer.failures, 0u);
  // Ten seconds at 44100 Hz are 441000 frames; the margin of 1000 leaves room for the start of
  // playback. With URBs of one frame each, the same time needs at least 10000 URBs per pipe.
  EXPECT_GT(played, 440000u);
  EXPECT_EQ(wrongSamples, 0u);  // every played frame in order, none lost or repeated
  for (UCHAR ep : {kCaptureEndpoint, kPlaybackEndpoint}) {
    const UsbEndpointStats s = port_->EndpointStats(ep);
    EXPECT_EQ(s.gaps, 0u) << int(ep);
    EXPECT_EQ(s.overlaps, 0u) << int(ep);
    EXPECT_EQ(s.badStartFrames, 0u) << int(ep);
    EXPECT_GE(s.urbs, 10000u) << int(ep);
  }
  const Stats s = device_->GetStats();
  EXPECT_TRUE(s.playing);
  EXPECT_EQ(s.fifoUnderruns, 0u);
  EXPECT_EQ(s.fifoOverflows, 0u);
  EXPECT_EQ(s.outBadPackets, 0u);
  EXPECT_NEAR(static_cast<double>(s.inFramesSent), 441000.0, 500.0);
  EXPECT_EQ(port_->PendingRequests(), 0u);
  // Playback and capture must have been scheduled in lockstep, URB for URB, in the same frames.
  // Comparing the sizes first keeps a mismatch in count from printing both long lists.
  ASSERT_EQ(starts[kCaptureEndpoint].size(), starts[kPlaybackEndpoint].size());
  EXPECT_EQ(starts[kCaptureEndpoint], starts[kPlaybackEndpoint]);
  // The bus and the device alone must leave the driver most of the budget.
  std::printf("10 s of streaming took %.3f s (%.0fx real time)\n", wall, 10.0 / wall);
}

TEST_F(TessaroOnTheBus, CancellationFollowsTheCancelMode) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  struct Case {
    const char* name;
    UsbDevicePort::CancelMode mode;
    bool doneInsideCancel;
    NTSTATUS finalStatus;
  };
  const Case cases[] = {
      {"on the cancelling thread", UsbDevicePort::CancelMode::Immediate, true, STATUS_CANCELLED},
      {"at the next frame", UsbDevicePort::CancelMode::NextFrame, false, STATUS_CANCELLED},
      {"ignored: completes when due", UsbDevicePort::CancelMode::Ignored, false, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    port_->SetCancelMode(c.mode);
    // Five frames ahead, so the cancel always comes before the transfer's own frame. It would
    // complete by itself after 6 ms, inside the 10 ms allowed below.
    auto* t = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, Frame() + 5, false);
    ASSERT_EQ(client_->Send(t), STATUS_PENDING);
    // True means that a cancel routine was set and called. That holds in the Ignored mode too,
    // where the routine runs but the transfer still completes normally.
    EXPECT_TRUE(IoCancelIrp(t->irp)) << c.name;
    EXPECT_EQ(t->done, c.doneInsideCancel) << c.name;
    if (c.doneInsideCancel) {
      EXPECT_EQ(t->thread, std::this_thread::get_id()) << c.name;
    }
    ASSERT_TRUE(client_->WaitFor(t, 10 * Clock::kMillisecond)) << c.name;
    EXPECT_EQ(t->status, c.finalStatus) << c.name;
    if (c.finalStatus == STATUS_CANCELLED) {
      EXPECT_EQ(t->UsbdStatus(), USBD_STATUS_CANCELED) << c.name;
    }
  }
}

// IoCancelIrp takes a transfer's cancel routine just as the bus completes the
// transfer (on another processor: here inside the routine's first step), and
// the client sends the same IRP again from its completion. The cancel ends
// one submission only, whichever got there first: the one sent again, which
// the routine would find under the same IRP, completes as it should.
TEST_F(TessaroOnTheBus, ATransferCompletedAsItsCancelRoutineStartsIsNotCancelledWhenSentAgain) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  port_->SetCancelMode(UsbDevicePort::CancelMode::Immediate);
  auto* t = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, 0, true);
  t->onComplete = [this](UsbTestClient::Transfer& x) {
    // Sends the IRP again after its first completion and not after the second; without this check
    // it would circulate for ever.
    if (x.completions != 1) return;
    x.Urb()->UrbIsochronousTransfer.TransferBufferLength = 8 * 168;  // the room again, not the bytes read
    client_->Resubmit(&x);
  };
  ASSERT_EQ(client_->Send(t), STATUS_PENDING);
  bool hooked = false;
  // Runs in the middle of IoCancelIrp below, between the routine being taken and its search for
  // the transfer. Advancing the clock there lets the bus complete the transfer and the client
  // resubmit it before the cancel goes on.
  WinKernel::SetCancelSpinLockReleasedHook([&] {
    hooked = true;
    // The bus's frames pass meanwhile, up to the transfer's completion.
    for (int ms = 0; ms < 5 && t->completions == 0; ++ms) Clock::AdvanceBy(Clock::kMillisecond);
  });
  IoCancelIrp(t->irp);
  // Without this check the test could pass with the race never having been staged.
  ASSERT_TRUE(hooked);
  const auto twice = [&] { return t->completions == 2 && t->done; };
  for (int ms = 0; ms < 50 && !twice(); ++ms) Clock::AdvanceBy(Clock::kMillisecond);
  ASSERT_TRUE(twice()) << t->completions << " completion(s)";
  EXPECT_EQ(t->status, STATUS_SUCCESS) << "the submission sent again was cancelled";
  EXPECT_EQ(t->UsbdStatus(), USBD_STATUS_SUCCESS);
  // The IRP was submitted twice but cancelled by one call, so one cancellation is counted.
  EXPECT_EQ(port_->EndpointStats(kCaptureEndpoint).cancelled, 1u);
}

TEST_F(TessaroOnTheBus, ControlRequestTheDeviceNeverAnswersWaitsForCancel) {
  // Matches the request number 1 used in the URB below. The request goes to endpoint zero, so the
  // device need not be configured.
  device_->AddControlRule({.bRequest = 1, .action = ControlRule::Action::NeverAnswer});
  std::vector<UCHAR> rate = {0x44, 0xAC, 0, 0};
  auto* t = client_->NewTransfer(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 4);
  UsbBuildVendorRequest(t->Urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0, 0, 1,
                        0x0100, 0x2900, t->buffer.data(), nullptr, 4, nullptr);
  ASSERT_EQ(client_->Send(t), STATUS_PENDING);
  // The bus must not apply a timeout of its own: after 5 s the request is still pending, and the
  // cancel is what ends it.
  Clock::AdvanceBy(5 * Clock::kSecond);
  EXPECT_FALSE(t->done);
  EXPECT_EQ(port_->PendingRequests(), 1u);
  IoCancelIrp(t->irp);
  ASSERT_TRUE(t->done);
  EXPECT_EQ(t->status, STATUS_CANCELLED);
  EXPECT_EQ(port_->PendingRequests(), 0u);
}

TEST_F(TessaroOnTheBus, AbortPipeCompletesItsUrbsBeforeItReturns) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  std::vector<UsbTestClient::Transfer*> feedback;
  for (int i = 0; i < 2; ++i) {
    feedback.push_back(client_->Isochronous(kFeedbackEndpoint, 1, 8, {}, Frame() + 3 + i, false));
    ASSERT_EQ(client_->Send(feedback.back()), STATUS_PENDING);
  }
  // On another pipe in the same frames, to show that the abort is limited to the pipe it names.
  auto* capture = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, Frame() + 3, false);
  client_->Send(capture);
  ASSERT_EQ(client_->PipeRequest(URB_FUNCTION_ABORT_PIPE, kFeedbackEndpoint), STATUS_SUCCESS);
  for (auto* t : feedback) {
    // Checked with no clock step in between: the abort itself must have completed the URBs by the
    // time it returns.
    EXPECT_TRUE(t->done);
    EXPECT_EQ(t->status, STATUS_CANCELLED);
  }
  EXPECT_FALSE(capture->done);
  ASSERT_TRUE(client_->WaitFor(capture));
  EXPECT_EQ(capture->status, STATUS_SUCCESS);
  // After the abort the pipe's frames are free again.
  auto* again = client_->Isochronous(kFeedbackEndpoint, 1, 8, {}, Frame() + 3, false);
  EXPECT_EQ(client_->SendAndWait(again), STATUS_SUCCESS);
}

// An abort and a reset end the pipe's schedule: the transfers sent "as soon
// as possible" after them follow each other from the next frame, not from
// where the aborted schedule would have ended.
TEST_F(TessaroOnTheBus, AfterAnAbortAndAResetAsSoonAsPossibleTransfersFollowEachOther) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  for (int i = 0; i < 10; ++i) {
    // Fills ten frames, from the second to the eleventh after the current one. Had the abort left
    // that schedule in place, the ASAP URBs below would start at the twelfth instead of the next
    // frame.
    ASSERT_EQ(client_->Send(client_->Isochronous(kCaptureEndpoint, 8, 168, {}, Frame() + 2 + i, false)), STATUS_PENDING);
  }
  ASSERT_EQ(client_->PipeRequest(URB_FUNCTION_ABORT_PIPE, kCaptureEndpoint), STATUS_SUCCESS);
  ASSERT_EQ(client_->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, kCaptureEndpoint), STATUS_SUCCESS);
  const ULONG f = Frame();
  auto* first = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, 0, true);
  auto* second = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, 0, true);
  ASSERT_EQ(client_->Send(first), STATUS_PENDING);
  ASSERT_EQ(client_->Send(second), STATUS_PENDING);
  EXPECT_EQ(first->Urb()->UrbIsochronousTransfer.StartFrame, f + 1);
  EXPECT_EQ(second->Urb()->UrbIsochronousTransfer.StartFrame, f + 2);
  EXPECT_TRUE(client_->WaitFor(second));
}

// A transfer whose every packet failed fails as a whole, and each packet
// still tells how it failed.
TEST_F(TessaroOnTheBus, WhenEveryPacketFailsEachKeepsItsOwnStatus) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  device_->HaltEndpoint(kFeedbackEndpoint);
  auto* t = client_->Isochronous(kFeedbackEndpoint, 1, 8, {}, Frame() + 2, false);
  client_->SendAndWait(t);
  const auto& iso = t->Urb()->UrbIsochronousTransfer;
  // The URB has a single packet, so one failed packet is already every packet.
  EXPECT_EQ(t->UsbdStatus(), USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_EQ(iso.ErrorCount, 1u);
  // Isochronous transfers have no handshake, so a halted endpoint cannot answer with a stall here
  // as the bulk pipe does; the packet reports that nothing responded.
  EXPECT_EQ(iso.IsoPacket[0].Status, USBD_STATUS_DEV_NOT_RESPONDING);
}

TEST_F(TessaroOnTheBus, SurpriseRemovalCompletesEverythingAndRefusesMore) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  int removals = 0;
  port_->SetRemovalHandler([&] { ++removals; });
  auto* capture = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, Frame() + 3, false);
  // With no MIDI data in the device this read stays pending, so the removal has to end both a
  // scheduled transfer and one waiting without a due time.
  auto* read = client_->Bulk(kMidiInEndpoint, 64);
  client_->Send(capture);
  client_->Send(read);
  Clock::AdvanceBy(Clock::kMillisecond);
  EXPECT_FALSE(read->done);
  // Called on the device, not through the fixture: port and client stay in place and can be
  // questioned afterwards. The transfers and the removal handler must be finished when the call
  // returns.
  device_->Unplug();
  EXPECT_EQ(removals, 1);
  for (auto* t : {capture, read}) {
    ASSERT_TRUE(t->done);
    EXPECT_EQ(t->status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(t->UsbdStatus(), USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(t->irql, DISPATCH_LEVEL);
  }
  EXPECT_EQ(port_->PendingRequests(), 0u);
  std::vector<UCHAR> descriptor;
  EXPECT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &descriptor), STATUS_NO_SUCH_DEVICE);
  // Starts at a non-zero value, so the 0 checked below must have been written by the request. The
  // port status can still be read after the removal, unlike the descriptor.
  ULONG portStatus = 0xFF;
  EXPECT_EQ(client_->Ioctl(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus), STATUS_SUCCESS);
  EXPECT_EQ(portStatus, 0u);
  // Repeating the removal must not call the handler a second time.
  device_->Unplug();
  EXPECT_EQ(removals, 1);
}

TEST_F(TessaroOnTheBus, MidiReadsWaitForDataAndStallsHaltTheirPipe) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  auto* first = client_->Bulk(kMidiInEndpoint, 64);
  auto* second = client_->Bulk(kMidiInEndpoint, 64);
  client_->Send(first);
  // Two reads are queued, and one injected event may complete just the older one. Its 4 bytes end
  // a read with room for 64, because a short packet ends a bulk transfer.
  client_->Send(second);
  Clock::AdvanceBy(10 * Clock::kMillisecond);
  EXPECT_FALSE(first->done);
  device_->InjectMidiIn({{0x09, 0x90, 0x3C, 0x7F}});
  Clock::AdvanceBy(Clock::kMillisecond);
  ASSERT_TRUE(first->done);
  EXPECT_FALSE(second->done);
  EXPECT_EQ(first->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
  EXPECT_EQ(first->buffer[1], 0x90);

  device_->SetMidiLoopback(true);
  // With loopback on, the two 4-byte events written here come back as input and complete the
  // second read, still waiting from before, with 8 bytes.
  auto* write = client_->Bulk(kMidiOutEndpoint, 8);
  const UCHAR packets[8] = {0x09, 0x90, 0x40, 0x10, 0x08, 0x80, 0x40, 0x00};
  std::copy(packets, packets + 8, write->buffer.begin());
  ASSERT_EQ(client_->SendAndWait(write), STATUS_SUCCESS);
  ASSERT_TRUE(client_->WaitFor(second));
  EXPECT_EQ(second->Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
  EXPECT_EQ(device_->MidiOut().size(), 2u);

  device_->HaltEndpoint(kMidiOutEndpoint);
  auto* stalled = client_->Bulk(kMidiOutEndpoint, 4);
  EXPECT_EQ(client_->SendAndWait(stalled), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stalled->UsbdStatus(), USBD_STATUS_STALL_PID);
  // The first transfer meets the device's stall, which halts the pipe on the host side; the next
  // is refused for the halted pipe, with a different status. The reset with clear stall must undo
  // both before a write succeeds again.
  auto* halted = client_->Bulk(kMidiOutEndpoint, 4);
  EXPECT_EQ(client_->SendAndWait(halted), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(halted->UsbdStatus(), USBD_STATUS_ENDPOINT_HALTED);
  ASSERT_EQ(client_->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, kMidiOutEndpoint), STATUS_SUCCESS);
  EXPECT_EQ(client_->SendAndWait(client_->Bulk(kMidiOutEndpoint, 4)), STATUS_SUCCESS);
}

TEST_F(TessaroOnTheBus, InjectedUrbFailuresHitOnlyTheirFunctionAndCount) {
  // Fails the next two requests of this function with the given USBD and NT status; the third
  // identical request must get through.
  port_->InjectUrbFailure(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 2, USBD_STATUS_DEV_NOT_RESPONDING,
                          STATUS_UNSUCCESSFUL);
  std::vector<UCHAR> d;
  EXPECT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &d), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &d), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(client_->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &d), STATUS_SUCCESS);
  EXPECT_EQ(d.size(), 18u);
}

TEST_F(TessaroOnTheBus, CompletionOrderOfInAndOutInOneFrame) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  for (auto order : {UsbHostController::CompletionOrder::InFirst, UsbHostController::CompletionOrder::OutFirst}) {
    bus_->SetCompletionOrder(order);
    const ULONG start = Frame() + 2;
    std::vector<UCHAR> seen;
    // The OUT transfer is sent first in both rounds, so with InFirst the order seen cannot come
    // from the order of submission. Both URBs cover the same single frame and fall due together.
    auto* out = client_->Isochronous(kPlaybackEndpoint, 0, 0, NominalOutLengths(0, 8), start, false);
    auto* in = client_->Isochronous(kCaptureEndpoint, 8, 168, {}, start, false);
    out->onComplete = [&](UsbTestClient::Transfer&) { seen.push_back('O'); };
    in->onComplete = [&](UsbTestClient::Transfer&) { seen.push_back('I'); };
    client_->Send(out);
    client_->Send(in);
    Clock::AdvanceBy(5 * Clock::kMillisecond);
    const std::vector<UCHAR> expected =
        order == UsbHostController::CompletionOrder::InFirst ? std::vector<UCHAR>{'I', 'O'} : std::vector<UCHAR>{'O', 'I'};
    EXPECT_EQ(seen, expected);
  }
}

// The controller reads an OUT packet's bytes in the packet's own frame, not
// when its transfer completes: bytes the client writes after that frame
// began (a render too late) do not go out, however late the completion.
TEST_F(TessaroOnTheBus, OutPacketsAreReadInTheirOwnFrame) {
  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  // Keeps even the first transfer pending when the buffers are rewritten, so data read at
  // completion would be the new bytes and the difference would show.
  bus_->SetCompletionDelay(4 * Clock::kMillisecond);
  std::map<LONG, ULONG> played;  // sample value of channel 0: frames
  device_->SetPlaybackRecorder([&](const LONG* samples, ULONG frames) {
    for (ULONG f = 0; f < frames; ++f) ++played[samples[size_t{f} * 4]];
  });
  const ULONG start = Frame() + 2;
  std::vector<UsbTestClient::Transfer*> outs;
  ULONG framesOfFirstTwo = 0;
  ULONG framesOfTheRest = 0;
  for (ULONG i = 0; i < 6; ++i) {
    const std::vector<ULONG> lengths = NominalOutLengths(ULONGLONG{i} * 8, 8);
    auto* t = client_->Isochronous(kPlaybackEndpoint, 0, 0, lengths, start + i, false);
    std::fill(t->buffer.begin(), t->buffer.end(), UCHAR{0x11});
    // The first two transfers have 88 frames and the other four 176: 16 and 48 packets of the
    // nominal pattern, at 16 bytes per frame.
    for (ULONG length : lengths) (i < 2 ? framesOfFirstTwo : framesOfTheRest) += length / 16;
    ASSERT_EQ(client_->Send(t), STATUS_PENDING);
    outs.push_back(t);
  }
  // Half a millisecond into the second transfer's frame, the client writes
  // every buffer again.
  Clock::AdvanceTo(static_cast<Clock::Time>(Clock::Now() / Clock::kMillisecond + 3) * Clock::kMillisecond +
                   Clock::kMillisecond / 2);
  // The clock stands half a frame into start + 1. The frames of the first two transfers have
  // begun, so their 0x11 bytes have been read; the other four must go out with the new 0x22.
  for (auto* t : outs) {
    EXPECT_FALSE(t->done);
    std::fill(t->buffer.begin(), t->buffer.end(), UCHAR{0x22});
  }
  // Capture packets carry the device's clock on until the FIFO has played out.
  for (ULONG i = 0; i < 20; ++i) ASSERT_EQ(client_->Send(client_->Isochronous(kCaptureEndpoint, 8, 168, {}, start + 6 + i, false)), STATUS_PENDING);
  Clock::AdvanceBy(40 * Clock::kMillisecond);
  for (auto* t : outs) EXPECT_TRUE(t->done);
  // A buffer filled with one byte gives 32-bit samples of that byte four times over, so each
  // sample value tells which filling was read.
  EXPECT_EQ(played[0x11111111], framesOfFirstTwo);
  EXPECT_EQ(played[0x22222222], framesOfTheRest);
}

TEST_F(TessaroOnTheBus, PortRequestsAndHardwareIds) {
  USB_TOPOLOGY_ADDRESS t{};
  ASSERT_EQ(client_->Ioctl(IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, &t), STATUS_SUCCESS);
  EXPECT_EQ(t.PciDeviceNumber, 20u);
  EXPECT_EQ(t.RootHubPortNumber, 1);
  std::u16string ids;
  ASSERT_EQ(client_->QueryHardwareIds(&ids), STATUS_SUCCESS);
  // The list is made of NUL-terminated strings with one more NUL at the end, so the length must be
  // given: 36 + 1 + 27 + 1 + 1 = 66. Without it the string would stop at the first NUL.
  EXPECT_EQ(ids, std::u16string(u"USB\\VID_2A7C&PID_0C41&REV_0123&MI_00\0USB\\VID_2A7C&PID_0C41&MI_00\0\0", 66));

  ASSERT_EQ(client_->Configure(), STATUS_SUCCESS);
  ASSERT_EQ(client_->Ioctl(IOCTL_INTERNAL_USB_RESET_PORT, nullptr), STATUS_SUCCESS);
  const Stats s = device_->GetStats();
  // The device sees the reset, yet keeps its configuration and alternate settings from the
  // client's point of view, so the client can go on without configuring again.
  EXPECT_EQ(s.busResets, 1u);
  EXPECT_EQ(s.configuration, 1);  // restored by the hub
  EXPECT_EQ(s.alternateSetting[2], 1);
  // Cycling the port depends on a handler: with none set the request is refused, and once one is
  // set it is called and the request succeeds.
  EXPECT_EQ(client_->Ioctl(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_NOT_SUPPORTED);
  int cycles = 0;
  port_->SetCyclePortHandler([&] { ++cycles; });
  EXPECT_EQ(client_->Ioctl(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(cycles, 1);
}

TEST_F(TessaroOnTheBus, TwoDevicesOnDifferentPorts) {
  Device second;
  USB_TOPOLOGY_ADDRESS where = DefaultTopology();
  where.RootHubPortNumber = 2;
  where.HubPortNumber[0] = 3;
  UsbDevicePort* other = bus_->Attach(&second, PortOptions(second, where));
  {
    // The inner scope destroys this client before its port is detached, the same order as in the
    // fixture's Unplug. The device lives on the stack and must also be detached before the test
    // returns.
    UsbTestClient client(other->Pdo());
    USB_TOPOLOGY_ADDRESS t{};
    ASSERT_EQ(client.Ioctl(IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, &t), STATUS_SUCCESS);
    EXPECT_EQ(t.RootHubPortNumber, 2);
    EXPECT_EQ(t.HubPortNumber[0], 3);
    ASSERT_EQ(client.Configure(), STATUS_SUCCESS);
  }
  EXPECT_EQ(second.GetStats().configuration, 1);
  // Configuring one device must leave the other on the same bus untouched.
  EXPECT_EQ(device_->GetStats().configuration, 0);
  bus_->Detach(other);
}

TEST_F(TessaroOnTheBus, DisplayTakesPicturesOnItsBulkPipe) {
  Plug(DisplayOptions(kDisplayRightProductId));
  ASSERT_EQ(client_->Configure({}), STATUS_SUCCESS);
  ASSERT_EQ(client_->Pipes().size(), 1u);
  EXPECT_EQ(client_->Pipes().begin()->second.PipeType, UsbdPipeTypeBulk);
  EXPECT_EQ(client_->SendAndWait(client_->Bulk(kDisplayEndpoint, 4096)), STATUS_SUCCESS);
  EXPECT_EQ(device_->GetStats().displayBytes, 4096u);
  std::u16string ids;
  ASSERT_EQ(client_->QueryHardwareIds(&ids), STATUS_SUCCESS);
  // Only the first 30 characters are compared, which end after the revision, so the test does not
  // depend on what follows.
  EXPECT_EQ(ids.substr(0, 30), u"USB\\VID_2A7C&PID_0C43&REV_0123");
}

TEST_F(TessaroOnTheBus, ControlUrbsReachTheDeviceAsSetupPackets) {
  std::vector<UCHAR> d;
  ASSERT_EQ(client_->GetDescriptor(USB_STRING_DESCRIPTOR_TYPE, 2, 0x0409, 4, &d), STATUS_SUCCESS);
  EXPECT_EQ(d.size(), 4u);
  // The first byte is the descriptor's full length, 16, although just the 4 bytes asked for were
  // transferred.
  EXPECT_EQ(d[0], 16);
  // 44100 = 0xAC44 as a little-endian 32-bit number.
  std::vector<UCHAR> rate = {0x44, 0xAC, 0, 0};
  ASSERT_EQ(client_->ClassRequest(false, 1, 0x0100, 0x2900, &rate), STATUS_SUCCESS);
  std::vector<UCHAR> unknown(8);
  EXPECT_EQ(client_->ClassRequest(true, 0x42, 0, 0x0300, &unknown), STATUS_UNSUCCESSFUL);
  const auto log = device_->ControlLog();
  // The refused request is logged too, so all three are there. 0x80 is a standard read from the
  // device; 0x21 and 0xA1 are class requests to an interface, out and in. The wValue 0x0302 joins
  // descriptor type 3 and index 2.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].setup.bmRequestType, 0x80);
  EXPECT_EQ(log[0].setup.wValue, 0x0302);
  EXPECT_EQ(log[0].setup.wIndex, 0x0409);
  EXPECT_EQ(log[0].setup.wLength, 4);
  EXPECT_EQ(log[1].setup.bmRequestType, 0x21);
  EXPECT_EQ(log[1].data, rate);
  EXPECT_EQ(log[2].setup.bmRequestType, 0xA1);
  EXPECT_EQ(log[2].status, USBD_STATUS_STALL_PID);
}

}  // namespace
}  // namespace VirtualTessaro
