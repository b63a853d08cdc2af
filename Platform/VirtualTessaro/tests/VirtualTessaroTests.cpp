// The virtual Tessaro on its own, driven packet by packet without a bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "Usb.h"
#include "VirtualTessaro.h"

namespace VirtualTessaro {
namespace {

// Stands in for the bus side of a Device. Callbacks are recorded rather than acted on, so a test
// can compare `ready` with the exact list of endpoints announced, repeats included. Time stands
// still until a test changes `frame`.
struct FakeHost : IUsbDeviceHost {
  void EndpointReady(UCHAR endpoint) override { ready.push_back(endpoint); }
  void Unplug() override { ++unplugs; }
  ULONG CurrentFrame() const override { return frame; }
  // One frame is 1 ms, which is 10000 units of 100 ns: frame 77 reads as 770000. The cast comes
  // before the multiplication, so a large frame number does not wrap in 32 bits.
  LONGLONG CurrentTime() const override { return static_cast<LONGLONG>(frame) * 10000; }
  std::vector<UCHAR> ready;
  int unplugs = 0;
  ULONG frame = 0;
};

// The arguments follow the byte order of a USB setup packet. Bit 7 of `type` gives the direction:
// 0x80, 0x81 and 0xA1 read from the device, 0x00, 0x01, 0x21 and 0x40 write to it.
USB_DEFAULT_PIPE_SETUP_PACKET Request(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
  return {type, request, value, index, length};
}

// Sends a control request; returns the status and fills `out` with the answer.
USBD_STATUS Control(Device& d, const USB_DEFAULT_PIPE_SETUP_PACKET& s, std::vector<UCHAR>& out) {
  // Sized in both directions: a read needs room for the answer, and a write sends whatever `out`
  // already holds, cut or zero-filled to wLength. A vector reused from an earlier read therefore
  // supplies the data of the next write.
  out.resize(s.wLength);
  ULONG n = 0;
  const USBD_STATUS status = d.ControlTransfer(s, out.data(), &n);
  // A read keeps just the bytes the device reported. `n` starts at 0, so a refused read that
  // reports no length leaves `out` empty.
  if (s.bmRequestType & 0x80) out.resize(n);
  return status;
}

// wValue carries the descriptor type in its high byte and the index in its low byte: string (3)
// number 2 becomes 0x0302. wIndex, the language of a string, is left at 0.
USBD_STATUS GetDescriptor(Device& d, UCHAR type, UCHAR index, USHORT length, std::vector<UCHAR>& out) {
  return Control(d, Request(0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<USHORT>(type << 8 | index), 0, length), out);
}

// Writes the current sampling frequency as a USB Audio 2.0 clock request: four little-endian
// bytes, with the entity id in the high byte of wIndex and interface 0 in the low byte. Clock 0x29
// gives wIndex 0x2900. Passing another id addresses an entity that may not exist.
USBD_STATUS SetRate(Device& d, ULONG rate, UCHAR clock = 0x29) {
  std::vector<UCHAR> data(4);
  UsbWriteLe32(data.data(), rate);
  ULONG n = 0;
  return d.ControlTransfer(Request(0x21, 1, 0x0100, static_cast<USHORT>(clock << 8), 4), data.data(), &n);
}

// SET_CONFIGURATION has to come first, as an unconfigured device stalls SET_INTERFACE. Alternate
// setting 1 is the one with the streaming endpoints. A failed ASSERT leaves this helper but not
// the calling test.
void Configure(Device& d) {
  std::vector<UCHAR> out;
  ASSERT_EQ(Control(d, Request(0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0), out), USBD_STATUS_SUCCESS);
  ASSERT_EQ(Control(d, Request(0x01, USB_REQUEST_SET_INTERFACE, 1, kPlaybackInterface, 0), out), USBD_STATUS_SUCCESS);
  ASSERT_EQ(Control(d, Request(0x01, USB_REQUEST_SET_INTERFACE, 1, kCaptureInterface, 0), out), USBD_STATUS_SUCCESS);
}

// --- Descriptor sets ---------------------------------------------------------

struct WalkedConfiguration {
  // Cleared when a descriptor's length does not fit the bytes that are left. The other fields then
  // describe only the part walked before that point.
  bool whole = true;
  std::map<std::pair<int, int>, std::vector<std::vector<UCHAR>>> endpoints;  // (if, alt) -> endpoint descriptors
  // bNumEndpoints as the interface descriptor states it, kept apart from the endpoints actually
  // found so that the two can be compared.
  std::map<std::pair<int, int>, int> declaredEndpoints;
  // A set, so an interface with several alternate settings counts once, as it does in
  // bNumInterfaces.
  std::set<int> interfaces;
  std::map<std::pair<int, int>, int> channels;  // AS general bNrChannels
  // Bytes per sample slot (bSubslotSize), taken from the format type descriptor.
  std::map<std::pair<int, int>, int> subslot;
  bool csAfterEndpoint = false;  // a class-specific interface descriptor after an endpoint of its alt setting
};

// Goes through the configuration by each descriptor's own bLength and files what it finds under
// the latest interface and alternate setting. Descriptors ahead of the first interface would be
// filed under (-1, -1).
WalkedConfiguration Walk(const std::vector<UCHAR>& c) {
  WalkedConfiguration w;
  std::pair<int, int> current{-1, -1};
  bool sawEndpoint = false;
  size_t p = 0;
  while (p < c.size()) {
    // Two bytes are needed to read length and type. A length below 2 could not cover its own
    // header, and 0 would keep the loop on the same spot for ever. A length beyond the remaining
    // bytes would carry `p` past the end.
    if (c.size() - p < 2 || c[p] < 2 || c[p] > c.size() - p) {
      w.whole = false;
      break;
    }
    const UCHAR length = c[p], type = c[p + 1];
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE) {
      current = {c[p + 2], c[p + 3]};
      w.interfaces.insert(c[p + 2]);
      w.declaredEndpoints[current] = c[p + 4];
      // The order rule holds within one alternate setting, so each interface descriptor starts
      // afresh.
      sawEndpoint = false;
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) {
      // Copied out whole, so the result does not depend on `c` staying alive.
      w.endpoints[current].emplace_back(c.begin() + p, c.begin() + p + length);
      sawEndpoint = true;
    } else if (type == USB_CS_INTERFACE_DESCRIPTOR_TYPE) {
      // Only class-specific interface descriptors count here. Class-specific endpoint descriptors
      // have another type and rightly follow their endpoint.
      if (sawEndpoint) w.csAfterEndpoint = true;
      // Subtype numbers are reused between the audio subclasses, so the length is checked too: 16
      // bytes with subtype 1 is the streaming interface's general descriptor, while the audio
      // control header, also subtype 1, has 9.
      if (length == 16 && c[p + 2] == 1) w.channels[current] = c[p + 10];
      if (length == 6 && c[p + 2] == 2) w.subslot[current] = c[p + 4];
    }
    p += length;
  }
  return w;
}

struct VariantCase {
  const char* name;
  TessaroDescriptorOptions options;
};

// Each altered variant starts from fresh controller options, so its changes do not mix with
// another's. A variant added here is picked up by the well-formedness test, and by the streaming
// test too if its kind is Controller.
std::vector<VariantCase> Variants() {
  TessaroDescriptorOptions selector = ControllerOptions();
  selector.clockSelectorId = 0x28;
  TessaroDescriptorOptions interrupt = ControllerOptions();
  interrupt.midiEndpointType = USB_ENDPOINT_TYPE_INTERRUPT;
  interrupt.audioControlInterruptEndpoint = true;
  TessaroDescriptorOptions implicit = ControllerOptions();
  implicit.feedbackEndpoint = false;
  return {{"controller", ControllerOptions()},
          {"full speed", FullSpeedControllerOptions()},
          {"clock selector", selector},
          {"interrupt MIDI", interrupt},
          {"no feedback endpoint", implicit},
          {"display left", DisplayOptions(kDisplayLeftProductId)},
          {"display right", DisplayOptions(kDisplayRightProductId)}};
}

TEST(TessaroDescriptors, EveryVariantIsAWellFormedSet) {
  for (const VariantCase& v : Variants()) {
    SCOPED_TRACE(v.name);
    const auto device = BuildDeviceDescriptor(v.options);
    // Asserted, since the fixed offsets below reach up to byte 17. They are idVendor at 8,
    // idProduct at 10, bcdDevice at 12 and bNumConfigurations at 17.
    ASSERT_EQ(device.size(), 18u);
    EXPECT_EQ(device[0], 18);
    EXPECT_EQ(device[1], USB_DEVICE_DESCRIPTOR_TYPE);
    EXPECT_EQ(UsbReadLe16(&device[8]), kVendorId);
    EXPECT_EQ(UsbReadLe16(&device[10]), v.options.productId);
    EXPECT_EQ(UsbReadLe16(&device[12]), 0x0123);
    EXPECT_EQ(device[17], 1);

    const auto config = BuildConfigurationDescriptor(v.options);
    // wTotalLength must match the bytes built, because a host reads the 9-byte header first and
    // then asks for as many bytes as it names.
    EXPECT_EQ(UsbReadLe16(&config[2]), config.size());
    const WalkedConfiguration w = Walk(config);
    EXPECT_TRUE(w.whole);
    EXPECT_EQ(config[4], w.interfaces.size());
    for (const auto& [key, declared] : w.declaredEndpoints) {
      // A setting without endpoints has no entry in the map, and `at` would throw for it, hence
      // the lookup with `count` and 0 as the fallback.
      EXPECT_EQ(static_cast<size_t>(declared), w.endpoints.count(key) ? w.endpoints.at(key).size() : 0u)
          << "interface " << key.first << " alt " << key.second;
    }
    EXPECT_FALSE(w.csAfterEndpoint);
  }
}

TEST(TessaroDescriptors, ControllerStreamsFourOutAndSixInWithRoomInEveryPacket) {
  for (const VariantCase& v : Variants()) {
    if (v.options.kind != TessaroKind::Controller) continue;
    SCOPED_TRACE(v.name);
    const WalkedConfiguration w = Walk(BuildConfigurationDescriptor(v.options));
    // Integer division drops the fraction: 44100 / 8000 gives 5 at high speed and 44100 / 1000
    // gives 44 at full speed. The real packets alternate between this number and one more.
    const ULONG perPacket = kNominalRate / (v.options.highSpeed ? 8000 : 1000);
    int in = 0, out = 0;
    // Interfaces 1 and 2 are the two streaming directions. Which one is IN is read from the
    // endpoint address below, not assumed.
    for (int iface : {1, 2}) {
      const auto key = std::make_pair(iface, 1);
      ASSERT_TRUE(w.endpoints.count(key));
      const auto& data = w.endpoints.at(key)[0];  // the data endpoint comes first
      const int channels = w.channels.at(key);
      EXPECT_EQ(w.subslot.at(key), 4);
      EXPECT_EQ(data[3] & USB_ENDPOINT_TYPE_MASK, USB_ENDPOINT_TYPE_ISOCHRONOUS);
      // Usage bits of zero mark a plain data endpoint. The feedback endpoint differs here: its
      // attributes are 0x11, isochronous with feedback usage.
      EXPECT_EQ(data[3] & USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_MASK, 0);
      // Room for two frames above the rounded-down size: one for the larger regular packet and one
      // for a clock that runs fast. At high speed with six channels this is (5 + 2) * 6 * 4 = 168
      // bytes, with four channels 112.
      EXPECT_GE(UsbReadLe16(&data[4]), (perPacket + 2) * channels * 4);
      (USB_ENDPOINT_DIRECTION_IN(data[2]) ? in : out) += channels;
      // Alternate setting 0 is the idle one and must have no endpoints, so that an interface that
      // is not streaming reserves no bandwidth.
      EXPECT_FALSE(w.endpoints.count({iface, 0}));
    }
    EXPECT_EQ(in, 6);
    EXPECT_EQ(out, 4);
    const auto& playback = w.endpoints.at({1, 1});
    // With feedback switched off the data endpoint has to stand alone. With it on, the feedback
    // endpoint comes second, which the index 1 below relies on.
    ASSERT_EQ(playback.size(), v.options.feedbackEndpoint ? 2u : 1u);
    if (v.options.feedbackEndpoint) {
      EXPECT_EQ(playback[1][2], kFeedbackEndpoint);
      EXPECT_EQ(playback[1][3], 0x11);
      // Feedback is 16.16 fixed point in four bytes at high speed and 10.14 in three bytes at full
      // speed.
      EXPECT_EQ(UsbReadLe16(&playback[1][4]), v.options.highSpeed ? 4 : 3);
    }
    const auto& midi = w.endpoints.at({3, 0});
    ASSERT_EQ(midi.size(), 2u);
    EXPECT_EQ(midi[0][3], v.options.midiEndpointType);
  }
}

TEST(TessaroDescriptors, AudioControlHeaderCoversTheClockEntities) {
  auto config = BuildConfigurationDescriptor(ControllerOptions());
  auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config.data());
  // Looks for interface 0, alternate setting 0, audio class (1), audio control subclass (1); -1
  // accepts any protocol. Null means no match, so it is asserted before the pointer is used.
  auto* ac = USBD_ParseConfigurationDescriptorEx(c, c, 0, 0, 1, 1, -1);
  ASSERT_NE(ac, nullptr);
  // The class-specific header must follow the interface descriptor directly; the two asserts below
  // confirm that before its length field is trusted.
  const UCHAR* header = reinterpret_cast<UCHAR*>(ac) + ac->bLength;
  ASSERT_EQ(header[1], USB_CS_INTERFACE_DESCRIPTOR_TYPE);
  ASSERT_EQ(header[2], 1);
  // wTotalLength at offset 6 covers the header and the entity descriptors after it. If it were too
  // short the clock would fall outside the walk, and if too long the walk would run into interface
  // 1.
  const UCHAR* end = header + UsbReadLe16(header + 6);
  ASSERT_LE(end, config.data() + config.size());
  bool clock = false;
  for (const UCHAR* p = header; p < end; p += p[0]) {
    // Subtype 0x0A is a clock source. Its id must be 0x29, the one SetRate addresses by default,
    // and the low two attribute bits must both be set, which means an internal programmable clock.
    if (p[2] == 0x0A) {
      clock = true;
      EXPECT_EQ(p[3], 0x29);
      EXPECT_EQ(p[4] & 3, 3);
    }
  }
  EXPECT_TRUE(clock);
  EXPECT_EQ(end[1], USB_INTERFACE_DESCRIPTOR_TYPE);  // the block ends where interface 1 starts
}

// --- Control requests ---------------------------------------------------------

TEST(VirtualTessaro, DescriptorReadsHonourTheRequestedLength) {
  Device d;
  std::vector<UCHAR> out;
  struct Case {
    UCHAR type, index;
    USHORT length;
    size_t expected;
  };
  const size_t total = d.ConfigurationDescriptor().size();
  // The answer is the shorter of the request and the descriptor: 8 of the 18 device bytes, but
  // just `total` for a request of 0xFFFF. String 0 is a two-byte header plus one language id, and
  // string 2 is a header plus seven UTF-16 units, 16 bytes.
  const Case cases[] = {
      {USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, 18},
      {USB_DEVICE_DESCRIPTOR_TYPE, 0, 8, 8},
      {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, 9},
      {USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0xFFFF, total},
      {USB_STRING_DESCRIPTOR_TYPE, 0, 255, 4},
      {USB_STRING_DESCRIPTOR_TYPE, 1, 4, 4},
      {USB_STRING_DESCRIPTOR_TYPE, 2, 255, 2 + 2 * 7},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(GetDescriptor(d, k.type, k.index, k.length, out), USBD_STATUS_SUCCESS);
    EXPECT_EQ(out.size(), k.expected) << int(k.type) << "/" << int(k.index) << "/" << k.length;
    EXPECT_EQ(out[1], k.type);
  }
  // An index that does not exist is stalled rather than answered with an empty descriptor. Index 1
  // of the configuration type would be a second configuration.
  EXPECT_EQ(GetDescriptor(d, USB_STRING_DESCRIPTOR_TYPE, 9, 255, out), USBD_STATUS_STALL_PID);
  EXPECT_EQ(GetDescriptor(d, USB_CONFIGURATION_DESCRIPTOR_TYPE, 1, 9, out), USBD_STATUS_STALL_PID);
  ASSERT_EQ(GetDescriptor(d, USB_STRING_DESCRIPTOR_TYPE, 1, 255, out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 2), (out.size() - 2) / 2), u"Corvane DJ");
}

TEST(VirtualTessaro, DescriptorFaultsAffectOnlyTheirTypeAndCount) {
  Device d;
  std::vector<UCHAR> out;
  // The two kinds of fault last differently: this one is used up after two reads, while the
  // truncation below stays until it is cleared with nullopt.
  d.CorruptDescriptorType(USB_DEVICE_DESCRIPTOR_TYPE, 2);
  d.TruncateDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 8);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(GetDescriptor(d, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18, out), USBD_STATUS_SUCCESS);
    // True on both sides only for the third read, false on both for the first two, so one
    // comparison covers the faulty reads and the recovery.
    EXPECT_EQ(out[1] == USB_DEVICE_DESCRIPTOR_TYPE, i == 2) << i;
  }
  ASSERT_EQ(GetDescriptor(d, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(out.size(), 8u);
  d.TruncateDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, std::nullopt);
  ASSERT_EQ(GetDescriptor(d, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(out.size(), 9u);

  // A nine-byte configuration header whose wTotalLength claims 8, less than its own bLength. The
  // device must pass it on unaltered, so that a driver can be tested against it.
  d.ReplaceConfigurationDescriptor({9, 2, 8, 0, 0, 1, 0, 0x80, 50});
  ASSERT_EQ(GetDescriptor(d, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9, out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(UsbReadLe16(&out[2]), 8);
}

TEST(VirtualTessaro, ClockRequestsFollowTheClockSource) {
  struct Case {
    const char* name;
    UCHAR attributes;
    ULONG rate;
    USBD_STATUS expected;
  };
  // Attributes 0x03 describe a clock the host can set, 0x01 one that is fixed. The fixed clock
  // stalls even a request for the rate it already runs at.
  const Case cases[] = {
      {"programmable, supported rate", 0x03, 44100, USBD_STATUS_SUCCESS},
      {"programmable, other rate", 0x03, 48000, USBD_STATUS_STALL_PID},
      {"internal fixed", 0x01, 44100, USBD_STATUS_STALL_PID},
  };
  for (const Case& k : cases) {
    TessaroDescriptorOptions o;
    o.clockAttributes = k.attributes;
    // Options are given at construction, so each case builds its own device.
    Device d(o);
    EXPECT_EQ(SetRate(d, k.rate), k.expected) << k.name;
  }
  Device d;
  // Widens the accepted set: 48000 was stalled in the table above and succeeds from here on. The
  // read that follows shows that the new rate was stored and not just acknowledged.
  d.SetAcceptedRates({44100, 48000});
  ASSERT_EQ(SetRate(d, 48000), USBD_STATUS_SUCCESS);
  std::vector<UCHAR> out;
  ASSERT_EQ(Control(d, Request(0xA1, 1, 0x0100, 0x2900, 4), out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(UsbReadLe32(out.data()), 48000u);
  // The clock check addresses the clock on interface 1; it is answered as well.
  ASSERT_EQ(Control(d, Request(0xA1, 1, 0x0200, 0x2901, 1), out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(out, std::vector<UCHAR>{1});
  ASSERT_EQ(Control(d, Request(0xA1, 2, 0x0100, 0x2900, 256), out), USBD_STATUS_SUCCESS);
  // The range answer is a two-byte count followed by minimum, maximum and resolution for each
  // rate, four bytes each: 2 + 2 * 12 = 26, although 256 were asked for.
  ASSERT_EQ(out.size(), 2u + 24u);
  EXPECT_EQ(UsbReadLe16(out.data()), 2);
  // No selector on the reference device; another entity stalls.
  EXPECT_EQ(SetRate(d, 44100, 0x28), USBD_STATUS_STALL_PID);
  // A stalled request is logged as well. 0x2800 is entity 0x28 in the high byte and interface 0 in
  // the low byte.
  EXPECT_EQ(d.ControlLog().back().setup.wIndex, 0x2800);
}

TEST(VirtualTessaro, ClassAnswersControlRulesAndTheLog) {
  Device d;
  FakeHost host;
  host.frame = 77;
  d.Attach(&host);
  std::vector<UCHAR> out;
  EXPECT_EQ(Control(d, Request(0xA1, 0x42, 7, 0x0300, 8), out), USBD_STATUS_STALL_PID);
  // The answer is keyed by request, value and index. It is five bytes long so that the three-byte
  // read below shows the cut to wLength.
  d.SetClassAnswer(0x42, 7, 0x0300, {1, 2, 3, 4, 5});
  ASSERT_EQ(Control(d, Request(0xA1, 0x42, 7, 0x0300, 3), out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(out, (std::vector<UCHAR>{1, 2, 3}));
  // A write with the same request, value and index is accepted as well once an answer is
  // registered. Its data is what the previous read left in `out`.
  EXPECT_EQ(Control(d, Request(0x21, 0x42, 7, 0x0300, 2), out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(Control(d, Request(0x40, 0, 0, 0, 0), out), USBD_STATUS_STALL_PID);  // vendor reset refused

  // Both rules match a SetRate. The one added first acts first, and as each is good for one
  // request, three calls see no answer, then a stall, then the normal success. A request that is
  // not answered shows up as PENDING.
  d.AddControlRule({.bmRequestType = 0x21, .bRequest = 1, .action = ControlRule::Action::NeverAnswer, .times = 1});
  d.AddControlRule({.bRequest = 1, .action = ControlRule::Action::Stall, .times = 1});
  EXPECT_EQ(SetRate(d, 44100), USBD_STATUS_PENDING);
  EXPECT_EQ(SetRate(d, 44100), USBD_STATUS_STALL_PID);
  EXPECT_EQ(SetRate(d, 44100), USBD_STATUS_SUCCESS);

  const auto log = d.ControlLog();
  // Four class and vendor requests and three SetRate calls, whatever their outcome. Adding rules
  // and answers leaves no entry.
  ASSERT_EQ(log.size(), 7u);
  EXPECT_EQ(log[1].data, (std::vector<UCHAR>{1, 2, 3}));
  // 44100 is 0xAC44, low byte first. This is the SetRate that got past both rules.
  EXPECT_EQ(log[6].data, (std::vector<UCHAR>{0x44, 0xAC, 0, 0}));
  EXPECT_EQ(log[6].frame, 77u);
  // `host` is declared after `d` and so is destroyed before it; detaching keeps the device from
  // holding a pointer to a host that is gone.
  d.Attach(nullptr);
}

TEST(VirtualTessaro, SetInterfaceChecksTheConfiguration) {
  Device d;
  std::vector<UCHAR> out;
  // Refused because no configuration is set yet. The same request is part of Configure below,
  // where it succeeds.
  EXPECT_EQ(Control(d, Request(0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0), out), USBD_STATUS_STALL_PID);
  EXPECT_EQ(Control(d, Request(0x00, USB_REQUEST_SET_CONFIGURATION, 2, 0, 0), out), USBD_STATUS_STALL_PID);
  Configure(d);
  // Interface 1 has no alternate setting 2, and interface 3 has only setting 0, so 0 is accepted
  // there and 1 is not.
  EXPECT_EQ(Control(d, Request(0x01, USB_REQUEST_SET_INTERFACE, 2, 1, 0), out), USBD_STATUS_STALL_PID);
  EXPECT_EQ(Control(d, Request(0x01, USB_REQUEST_SET_INTERFACE, 1, 3, 0), out), USBD_STATUS_STALL_PID);
  EXPECT_EQ(Control(d, Request(0x01, USB_REQUEST_SET_INTERFACE, 0, 3, 0), out), USBD_STATUS_SUCCESS);
  // Interface 2 keeps the setting Configure gave it: requests to other interfaces, refused or
  // accepted, leave it alone.
  EXPECT_EQ(d.GetStats().alternateSetting[2], 1);
  ASSERT_EQ(Control(d, Request(0x81, USB_REQUEST_GET_INTERFACE, 0, 2, 1), out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(out, std::vector<UCHAR>{1});
  d.BusReset();
  EXPECT_EQ(d.GetStats().configuration, 0);
  // The reset takes the device back to unconfigured, but the statistics keep their count of
  // resets.
  EXPECT_EQ(d.GetStats().busResets, 1u);
}

// --- Isochronous data ----------------------------------------------------------

// Runs `seconds` of capture packets and returns the frame counts seen per packet.
std::map<ULONG, ULONG> CaptureHistogram(Device& d, ULONG packets, ULONG step) {
  // `step` is the number of microframes between packets: 1 at high speed, 8 at full speed, where
  // there is one packet a millisecond. A frame is six channels of four bytes, 24 bytes. Failures
  // are EXPECTs because a function that returns a value cannot use ASSERT.
  std::map<ULONG, ULONG> histogram;
  std::vector<UCHAR> buffer(2048);
  for (ULONG i = 0; i < packets; ++i) {
    ULONG length = 0;
    EXPECT_EQ(d.IsochronousPacket(kCaptureEndpoint, ULONGLONG{i} * step, buffer.data(), 2048, &length),
              USBD_STATUS_SUCCESS);
    EXPECT_EQ(length % 24, 0u);
    ++histogram[length / 24];
  }
  return histogram;
}

TEST(VirtualTessaro, CaptureRunsAtTheDeviceRate) {
  {
    Device d;
    const auto h = CaptureHistogram(d, 8000, 1);
    // One second must give exactly 44100 frames: 3900 * 5 + 4100 * 6 = 19500 + 24600. The
    // histogram pins the mix of sizes as well as the sum.
    EXPECT_EQ(h, (std::map<ULONG, ULONG>{{5, 3900}, {6, 4100}}));
  }
  {
    Device d(FullSpeedControllerOptions());
    const auto h = CaptureHistogram(d, 1000, 8);
    // Again one second, now in 1000 packets: 900 * 44 + 100 * 45 = 39600 + 4500 = 44100.
    EXPECT_EQ(h, (std::map<ULONG, ULONG>{{44, 900}, {45, 100}}));
  }
  {
    Device d;
    d.SetRatePpm(1000);  // 44144.1 Hz
    CaptureHistogram(d, 8000, 1);
    // The last 0.1 of a frame is not complete after one second and so is not sent.
    EXPECT_EQ(d.GetStats().inFramesSent, 44144u);
  }
}

TEST(VirtualTessaro, CaptureSamplesCountFramesAcrossPackets) {
  Device d;
  std::vector<UCHAR> buffer(192);
  // Runs on across packets and is not reset, so a device that restarted its count in any packet
  // would fail at that packet's first frame.
  ULONGLONG expected = 0;
  for (ULONGLONG m = 0; m < 64; ++m) {
    ULONG length = 0;
    ASSERT_EQ(d.IsochronousPacket(kCaptureEndpoint, m, buffer.data(), 192, &length), USBD_STATUS_SUCCESS);
    for (ULONG f = 0; f < length / 24; ++f, ++expected) {
      for (ULONG c = 0; c < 6; ++c) {
        ASSERT_EQ(static_cast<LONG>(UsbReadLe32(&buffer[f * 24 + c * 4])), Device::CaptureSample(expected, c));
      }
    }
  }
  // 352.8 frames are due after 64 microframes and 352 are complete. Without this check the loop
  // above would pass for a device that sent empty packets.
  EXPECT_EQ(expected, 64u * 44100 / 8000);
}

// A change of the device's rate between two capture packets neither repeats
// nor skips a frame: the count goes on from where the last packet ended.
TEST(VirtualTessaro, ARateChangeNeitherRepeatsNorSkipsACaptureFrame) {
  for (const double ppm : {1000.0, -1000.0, 250.0, -37.0}) {
    // A microframe is 5.5125 frames long, so each starting point catches the device with a
    // different fraction of a frame outstanding. That fraction is where a recalculated count could
    // jump forwards or back.
    for (ULONGLONG changeAt = 1; changeAt <= 16; ++changeAt) {
      SCOPED_TRACE(testing::Message() << ppm << " ppm before microframe " << changeAt);
      Device d;
      std::vector<UCHAR> buffer(192);
      ULONGLONG expected = 0;
      for (ULONGLONG m = 0; m < 40; ++m) {
        // Set before packet m is read, so m is the first packet at the new rate and m - 1 the last
        // at the old one.
        if (m == changeAt) d.SetRatePpm(ppm);
        ULONG length = 0;
        ASSERT_EQ(d.IsochronousPacket(kCaptureEndpoint, m, buffer.data(), 192, &length), USBD_STATUS_SUCCESS);
        for (ULONG f = 0; f < length / 24; ++f, ++expected) {
          // Channel 0 is enough here, as the frame number is what could go wrong.
          ASSERT_EQ(static_cast<LONG>(UsbReadLe32(&buffer[f * 24])), Device::CaptureSample(expected, 0))
              << "microframe " << m;
        }
      }
    }
  }
}

TEST(VirtualTessaro, CaptureFaultsShapeThePackets) {
  struct Case {
    const char* name;
    PacketFault fault;
    USBD_STATUS status;
    ULONG length;  // of the faulty (first) packet; the second one is whole
  };
  // The first packet normally holds five frames, so the odd length is 5 * 24 + 5 = 125. The
  // over-long case reports 200 bytes for a buffer of 192: the length alone tells the host of the
  // overrun.
  const Case cases[] = {
      {"error status", {.kind = PacketFault::Kind::ErrorStatus, .times = 1, .status = USBD_STATUS_XACT_ERROR},
       USBD_STATUS_XACT_ERROR, 0},
      {"empty", {.kind = PacketFault::Kind::Empty, .times = 1}, USBD_STATUS_SUCCESS, 0},
      {"short", {.kind = PacketFault::Kind::Short, .times = 1, .bytes = 30}, USBD_STATUS_SUCCESS, 30},
      {"odd length", {.kind = PacketFault::Kind::OddLength, .times = 1, .bytes = 5}, USBD_STATUS_SUCCESS, 5 * 24 + 5},
      {"over-long", {.kind = PacketFault::Kind::OverLong, .times = 1, .bytes = 8}, USBD_STATUS_SUCCESS, 192 + 8},
  };
  for (const Case& k : cases) {
    Device d;
    d.SetCaptureFault(k.fault);
    std::vector<UCHAR> buffer(192);
    ULONG length = 0;
    EXPECT_EQ(d.IsochronousPacket(kCaptureEndpoint, 0, buffer.data(), 192, &length), k.status) << k.name;
    // After an error status the length is left unchecked.
    if (k.status == USBD_STATUS_SUCCESS) {
      EXPECT_EQ(length, k.length) << k.name;
    }
    // Each fault above is set for one packet, so the next must be whole and must not be empty.
    ASSERT_EQ(d.IsochronousPacket(kCaptureEndpoint, 1, buffer.data(), 192, &length), USBD_STATUS_SUCCESS);
    EXPECT_EQ(length % 24, 0u) << k.name;
    EXPECT_GT(length, 0u) << k.name;
  }
  Device d;
  // No `times` here: the fault recurs on every fourth packet for the whole second, 8000 / 4 = 2000
  // empty ones.
  d.SetCaptureFault({.kind = PacketFault::Kind::Empty, .everyNth = 4});
  const auto h = CaptureHistogram(d, 8000, 1);
  EXPECT_EQ(h.at(0), 2000u);
}

TEST(VirtualTessaro, FeedbackCarriesTheRateRoundedUp) {
  struct Case {
    const char* name;
    bool highSpeed;
    double ppm;
    ULONG value;
    ULONG bytes;
  };
  // The exact value is rounded up to the next step. At high speed 5.5125 * 65536 = 361267.2
  // becomes 361268, 0x58334. At full speed 44.1 * 16384 = 722534.4 becomes 722535, 0xB0667. With
  // +1000 ppm 361628.47 becomes 361629, 0x5849D.
  const Case cases[] = {
      {"high speed nominal", true, 0, 0x00058334, 4},
      {"full speed nominal", false, 0, 0x000B0667, 3},
      {"high speed +1000 ppm", true, 1000, 0x0005849D, 4},
  };
  for (const Case& k : cases) {
    Device d(k.highSpeed ? ControllerOptions() : FullSpeedControllerOptions());
    d.SetRatePpm(k.ppm);
    UCHAR buffer[8] = {};
    ULONG length = 0;
    ASSERT_EQ(d.IsochronousPacket(kFeedbackEndpoint, 0, buffer, 8, &length), USBD_STATUS_SUCCESS) << k.name;
    EXPECT_EQ(length, k.bytes) << k.name;
    // Full-speed feedback has three bytes, so the fourth is masked out of the 32-bit read.
    EXPECT_EQ(UsbReadLe32(buffer) & (k.bytes == 4 ? 0xFFFFFFFF : 0xFFFFFF), k.value) << k.name;
  }
}

TEST(VirtualTessaro, FeedbackFaults) {
  struct Case {
    const char* name;
    FeedbackFault fault;
    USBD_STATUS status;
    ULONG length;
    ULONG value;
  };
  // 0x00070000 asks for 7.0 frames a microframe. The two-byte answer is the low half of the
  // nominal 0x00058334, and a silent endpoint succeeds with no data.
  const Case cases[] = {
      {"out of range", {.kind = FeedbackFault::Kind::Value, .value = 0x00070000}, USBD_STATUS_SUCCESS, 4, 0x00070000},
      {"two bytes", {.kind = FeedbackFault::Kind::Length, .length = 2}, USBD_STATUS_SUCCESS, 2, 0x8334},
      {"error", {.kind = FeedbackFault::Kind::ErrorStatus, .status = USBD_STATUS_CRC}, USBD_STATUS_CRC, 0, 0},
      {"silent", {.kind = FeedbackFault::Kind::Silent}, USBD_STATUS_SUCCESS, 0, 0},
  };
  for (const Case& k : cases) {
    Device d;
    d.SetFeedbackFault(k.fault);
    // Zeroed, because the value check reads four bytes even when the device wrote two or none.
    UCHAR buffer[8] = {};
    ULONG length = 0;
    EXPECT_EQ(d.IsochronousPacket(kFeedbackEndpoint, 0, buffer, 8, &length), k.status) << k.name;
    if (k.status != USBD_STATUS_SUCCESS) continue;
    EXPECT_EQ(length, k.length) << k.name;
    EXPECT_EQ(UsbReadLe32(buffer), k.value) << k.name;
  }
}

// Sends playback packets of the nominal size for `microframes`, skipping the listed ones.
void Play(Device& d, ULONGLONG from, ULONGLONG microframes, const std::set<ULONGLONG>& skip = {},
          ULONG extraFrames = 0) {
  // Sized for seven frames plus the extra ones, at four channels of four bytes each. The samples
  // are zero, since these tests watch FIFO levels and not the sound.
  std::vector<UCHAR> buffer(7 * 16 + extraFrames * 16);
  for (ULONGLONG m = from; m < from + microframes; ++m) {
    // The microframe number still advances, so the device sees time pass without data. The frames
    // of a skipped microframe are not made up for later.
    if (skip.count(m)) continue;
    // The difference of two rounded-down totals: microframe 0 gets 5 - 0 = 5 frames and microframe
    // 1 gets 11 - 5 = 6. No rounding error builds up, and 8000 microframes give exactly 44100.
    const ULONG frames =
        static_cast<ULONG>((m + 1) * 44100 / 8000 - m * 44100 / 8000) + extraFrames;
    // For OUT packets `length` carries the number of bytes sent, and the capacity argument is
    // passed as 0.
    ULONG length = frames * 16;
    ASSERT_EQ(d.IsochronousPacket(kPlaybackEndpoint, m, buffer.data(), 0, &length), USBD_STATUS_SUCCESS);
  }
}

TEST(VirtualTessaro, PlaybackFifoStaysLevelAtTheRightRate) {
  Device d;
  Configure(d);
  Play(d, 0, 8000 * 10);
  const Stats s = d.GetStats();
  EXPECT_TRUE(s.playing);
  EXPECT_EQ(s.fifoUnderruns, 0u);
  EXPECT_EQ(s.fifoOverflows, 0u);
  // The bounds leave 20 frames of play over ten seconds. A mismatch of even a few frames a second
  // would leave that band or cause an underrun.
  EXPECT_GE(s.fifoMin, 80);
  EXPECT_LE(s.fifoMax, 100);
  EXPECT_EQ(s.outFramesReceived, 441000u);
  EXPECT_EQ(s.outBadPackets, 0u);
}

TEST(VirtualTessaro, PlaybackFifoReportsGapsAndFloods) {
  {
    Device d;
    Configure(d);
    std::set<ULONGLONG> gap;
    // 40 microframes are 220.5 frames, more than the 80 to 100 the FIFO holds at a steady rate, so
    // it must run dry. The gap counts as one underrun, not one per missing packet.
    for (ULONGLONG m = 4000; m < 4040; ++m) gap.insert(m);  // 5 ms missing
    Play(d, 0, 8000, gap);
    EXPECT_EQ(d.GetStats().fifoUnderruns, 1u);
  }
  {
    Device d;
    Configure(d);
    Play(d, 0, 8000, {}, 1);  // one frame too many in every packet
    // One extra frame in each of 8000 packets is a surplus of 8000 frames in a second.
    EXPECT_GE(d.GetStats().fifoOverflows, 1u);
  }
  {
    Device d;
    Configure(d);
    std::vector<UCHAR> buffer(256);
    // Playback frames are 16 bytes, so 17 leaves one byte over. The call's status is ignored in
    // both cases; the statistics are what must tell.
    ULONG length = 17;  // not whole frames
    d.IsochronousPacket(kPlaybackEndpoint, 0, buffer.data(), 0, &length);
    length = 8 * 16;  // more than wMaxPacketSize
    d.IsochronousPacket(kPlaybackEndpoint, 1, buffer.data(), 0, &length);
    EXPECT_EQ(d.GetStats().outBadPackets, 2u);
  }
}

TEST(VirtualTessaro, AFastDeviceDrainsAHostThatIgnoresFeedback) {
  Device d;
  Configure(d);
  d.SetRatePpm(1000);  // 44.1 frames a second more than the host sends
  // Five seconds add up to about 220 frames of shortfall, more than the FIFO's steady level, so it
  // must run out at least once. It has no reason to overflow.
  Play(d, 0, 8000 * 5);
  const Stats s = d.GetStats();
  EXPECT_GE(s.fifoUnderruns, 1u);
  EXPECT_EQ(s.fifoOverflows, 0u);
}

TEST(VirtualTessaro, FeedbackPullsTheFifoBackToItsTarget) {
  Device d;
  Configure(d);
  // The host sends 10 extra frames once; the feedback then asks for less.
  Play(d, 0, 800);
  Play(d, 800, 1, {}, 10);
  UCHAR buffer[4];
  ULONG length = 0;
  d.IsochronousPacket(kFeedbackEndpoint, 801, buffer, 4, &length);
  // 0x00058334 is the nominal feedback value, 5.5125 in 16.16 rounded up. A smaller one asks the
  // host for fewer frames, which drains the surplus.
  EXPECT_LT(UsbReadLe32(buffer), 0x00058334u);
}

// Plays microframe m's frames (5 or 6) of a counter on the four playback
// channels: channel c of frame n is n * 16 + c, n counted from `next`.
void PlayCounter(Device& d, ULONGLONG m, std::vector<UCHAR>& out, LONG& next) {
  // The bound also tells the optimiser how many there are.
  const ULONG frames = std::min<ULONG>(static_cast<ULONG>((m + 1) * 44100 / 8000 - m * 44100 / 8000), 7);
  for (ULONG f = 0; f < frames; ++f) {
    for (ULONG c = 0; c < 4; ++c) UsbWriteLe32(&out[f * 16 + c * 4], static_cast<ULONG>(next * 16 + c));
    // The caller's counter advances only when frames are sent, so a microframe left out makes a
    // pause in time but no hole in the numbering.
    ++next;
  }
  ULONG length = frames * 16;
  d.IsochronousPacket(kPlaybackEndpoint, m, out.data(), 0, &length);
}

TEST(VirtualTessaro, AudioLoopbackFeedsPlaybackIntoCapture) {
  Device d;
  Configure(d);
  d.SetAudioLoopback(true);
  std::vector<LONG> recorded;
  // The recorder gets interleaved samples, four to a frame, so a block is `frames * 4` values
  // long.
  d.SetPlaybackRecorder([&](const LONG* s, ULONG frames) { recorded.insert(recorded.end(), s, s + frames * 4); });
  std::vector<UCHAR> out(7 * 16), in(192);
  LONG next = 1;
  std::vector<LONG> captured;
  for (ULONGLONG m = 0; m < 800; ++m) {
    // Playback goes first in each microframe, then capture, as the device handles both on the same
    // clock.
    PlayCounter(d, m, out, next);
    ULONG length = 0;
    d.IsochronousPacket(kCaptureEndpoint, m, in.data(), 192, &length);
    for (ULONG f = 0; f < length / 24; ++f) {
      for (ULONG c = 0; c < 6; ++c) captured.push_back(static_cast<LONG>(UsbReadLe32(&in[f * 24 + c * 4])));
    }
  }
  // The first looped frame is frame 1 of the playback; the rest follow in order.
  auto first = std::find(captured.begin(), captured.end(), 16);
  ASSERT_NE(first, captured.end());
  LONG frame = 1;
  for (auto it = first; it + 6 <= captured.end(); it += 6, ++frame) {
    for (LONG c = 0; c < 4; ++c) ASSERT_EQ(it[c], frame * 16 + c);
    // Playback has four channels and capture six; the two without a source must stay silent.
    EXPECT_EQ(it[4], 0);
    EXPECT_EQ(it[5], 0);
  }
  // About 4410 frames are sent in 800 microframes. The bound proves that the loop above compared a
  // long run and did not stop early.
  EXPECT_GT(frame, 3000);
  ASSERT_GE(recorded.size(), 8u);
  // The recorder starts with frame 1 and no silence ahead of it; index 4 is channel 0 of frame 2.
  EXPECT_EQ(recorded[0], 16);
  EXPECT_EQ(recorded[4], 32);
}

// Capture packets the host misses lose what was played meanwhile: the loop
// is as late after them as before (and not by what it kept for them).
TEST(VirtualTessaro, AudioLoopbackStaysAsLateAfterMissedCapturePackets) {
  Device d;
  Configure(d);
  d.SetAudioLoopback(true);
  std::vector<UCHAR> out(7 * 16), in(192);
  LONG next = 1;
  // Frames sent less the frame the last capture carried, per microframe.
  std::map<ULONGLONG, LONG> lag;
  for (ULONGLONG m = 0; m < 1600; ++m) {
    PlayCounter(d, m, out, next);
    // Playback goes on in these 400 microframes, and only the capture reads are left out.
    if (m >= 600 && m < 1000) continue;  // 50 ms without capture
    ULONG length = 0;
    d.IsochronousPacket(kCaptureEndpoint, m, in.data(), 192, &length);
    ASSERT_GE(length, 24u);
    // Channel 0 of the packet's last frame, 24 bytes before its end. Zero is the silence before
    // the loop starts, which is why counting begins at 1.
    const LONG last = static_cast<LONG>(UsbReadLe32(&in[length - 24]));
    if (last != 0) lag[m] = next - last / 16;
  }
  // Checked first, because `operator[]` would insert a lag of 0 for a missing entry and two
  // missing ones would compare as equal.
  ASSERT_TRUE(lag.count(599) && lag.count(1599));
  // The packet sizes repeat every 80 microframes (441 frames). 599 and 1599 end on such a
  // boundary, so their lags can be compared directly.
  EXPECT_NEAR(lag[599], lag[1599], 1);
  EXPECT_NEAR(lag[1000], lag[1599], 1) << "the loop goes on at once";
}

// A host that stops sending for a while and starts again with the interface
// left on (an engine restart) finds the FIFO as its first stream did: it ran
// dry in the pause and plays again once it holds its start level, so the
// loop is as late after the pause as before it.
TEST(VirtualTessaro, AFifoThatRanDryFillsToItsStartLevelBeforeItPlaysAgain) {
  Device d;
  Configure(d);
  d.SetAudioLoopback(true);
  std::vector<UCHAR> out(7 * 16), in(192);
  LONG next = 1;
  // Frames sent less the frame the last capture carried, per microframe.
  std::map<ULONGLONG, LONG> lag;
  for (ULONGLONG m = 0; m < 2400; ++m) {
    // 80 microframes are 441 frames, several times what the FIFO holds, so it empties well before
    // the pause ends.
    const bool paused = m >= 800 && m < 880;  // 10 ms without playback packets
    if (!paused) PlayCounter(d, m, out, next);
    ULONG length = 0;
    d.IsochronousPacket(kCaptureEndpoint, m, in.data(), 192, &length);
    ASSERT_GE(length, 24u);
    const LONG last = static_cast<LONG>(UsbReadLe32(&in[length - 24]));
    // Lags from the pause are left out, because `next` stands still then while the device plays
    // on.
    if (last != 0 && !paused) lag[m] = next - last / 16;
  }
  ASSERT_TRUE(lag.count(799) && lag.count(2399));
  EXPECT_NEAR(lag[2399], lag[799], 1) << "the FIFO's delay is back";
  EXPECT_EQ(d.GetStats().fifoUnderruns, 1u);
  // The minimum stays at the start level although the FIFO ran dry once, so the empty stretch is
  // reported by the underrun count and not by fifoMin.
  EXPECT_GE(d.GetStats().fifoMin, 80) << "played from its start level";
}

// The FIFO plays on the device's clock: what it holds when the host pauses
// its OUT stream (a stream restart, a refused transfer) is played when due,
// and the loop returns every frame played, in order, whatever the pause.
TEST(VirtualTessaro, APauseInThePlaybackLosesNoFramePlayedBeforeIt) {
  // 2 ms is 88 frames, about what the FIFO holds; 10 and 30 ms are 441 and 1323 frames and empty
  // it.
  for (const ULONGLONG pauseMs : {2ull, 10ull, 30ull}) {
    SCOPED_TRACE(testing::Message() << pauseMs << " ms pause");
    Device d;
    Configure(d);
    d.SetAudioLoopback(true);
    std::vector<UCHAR> out(7 * 16), in(192);
    LONG next = 1;
    std::vector<LONG> looped;  // the frame numbers capture carried, in order
    for (ULONGLONG m = 0; m < 2400; ++m) {
      const bool paused = m >= 800 && m < 800 + pauseMs * 8;
      if (!paused) PlayCounter(d, m, out, next);
      ULONG length = 0;
      d.IsochronousPacket(kCaptureEndpoint, m, in.data(), 192, &length);
      for (ULONG f = 0; f < length / 24; ++f) {
        const LONG value = static_cast<LONG>(UsbReadLe32(&in[f * 24]));
        // Silence is dropped, so the zeros played during the pause do not count as a hole. What
        // remains must be consecutive frame numbers.
        if (value != 0) looped.push_back(value / 16);
      }
    }
    ASSERT_FALSE(looped.empty());
    EXPECT_EQ(looped.front(), 1);
    ULONG lost = 0;
    for (size_t i = 1; i < looped.size(); ++i) {
      // Going from 10 to 13 adds 2. A repeated frame gives -1, which wraps to a huge ULONG and so
      // fails the check on its own.
      if (looped[i] != looped[i - 1] + 1) lost += static_cast<ULONG>(looped[i] - looped[i - 1] - 1);
    }
    EXPECT_EQ(lost, 0u);
    // Everything but the loop's delay and the FIFO came back.
    EXPECT_GT(looped.back(), next - 800);
  }
}

// The device's clock runs on while the interface stays on and no packet
// comes (virtual time that jumped): the frames of the gap are played as
// silence a bounded piece at a time, and the loop goes on after it.
TEST(VirtualTessaro, PlaybackAfterALongGapIsHandledInBoundedPieces) {
  Device d;
  Configure(d);
  d.SetAudioLoopback(true);
  ULONGLONG recordedFrames = 0;
  ULONG largestPiece = 0;
  // Just the sizes are kept: their sum shows that the gap was played in full, and their maximum
  // that it came in pieces.
  d.SetPlaybackRecorder([&](const LONG*, ULONG frames) {
    recordedFrames += frames;
    largestPiece = std::max(largestPiece, frames);
  });
  std::vector<UCHAR> out(7 * 16), in(192);
  LONG next = 1;
  for (ULONGLONG m = 0; m < 800; ++m) PlayCounter(d, m, out, next);
  // A minute without packets, then playing again.
  const ULONGLONG gap = 60 * 8000;
  // The gap is a jump in the microframe number, so a minute passes without 480000 calls. The first
  // packet after it makes the device catch up.
  for (ULONGLONG m = 800 + gap; m < 1600 + gap; ++m) PlayCounter(d, m, out, next);
  EXPECT_GE(recordedFrames, 60u * 44100);
  EXPECT_LE(largestPiece, 4096u);

  // Without a recorder only the loop's last second is made; ten minutes go
  // by and the loop carries the new frames.
  d.SetPlaybackRecorder(nullptr);
  const ULONGLONG later = 1600 + gap + 600 * 8000;
  LONG looped = 0;
  // Playback and capture both resume after the jump, and 800 microframes send 4410 new frames.
  for (ULONGLONG m = later; m < later + 800; ++m) {
    PlayCounter(d, m, out, next);
    ULONG length = 0;
    d.IsochronousPacket(kCaptureEndpoint, m, in.data(), 192, &length);
    // The largest value is the newest frame seen, and silence, being 0, does not displace it.
    if (length >= 24) looped = std::max(looped, static_cast<LONG>(UsbReadLe32(&in[length - 24])));
  }
  // The last 4410 frames were sent after the gap, so a frame less than 4000 behind `next` cannot
  // be one kept from before it.
  EXPECT_GT(looped / 16, next - 4000) << "the loop carries what was played after the gap";
}

// --- MIDI ------------------------------------------------------------------------

TEST(VirtualTessaro, MidiOutIsRecordedAndLoopedBack) {
  Device d;
  FakeHost host;
  d.Attach(&host);
  // USB-MIDI packets have four bytes, the first a code for the kind of event: a note on, then a
  // note off for the same key. The ninth byte begins no whole packet and must be dropped.
  UCHAR buffer[64] = {0x09, 0x90, 0x3C, 0x7F, 0x08, 0x80, 0x3C, 0x00, 0xFF};
  ULONG length = 9;  // two packets and a stray byte
  ASSERT_EQ(d.BulkOrInterruptTransfer(kMidiOutEndpoint, buffer, 0, &length), USBD_STATUS_SUCCESS);
  EXPECT_EQ(d.MidiOut().size(), 2u);
  // Without loopback nothing is waiting to be read, so the IN endpoint is not announced, and the
  // read below stays pending.
  EXPECT_TRUE(host.ready.empty());

  UCHAR in[64];
  EXPECT_EQ(d.BulkOrInterruptTransfer(kMidiInEndpoint, in, 64, &length), USBD_STATUS_PENDING);
  d.SetMidiLoopback(true);
  // Set anew because the device also writes `length`. Eight bytes are the two whole packets
  // without the stray one.
  length = 8;
  ASSERT_EQ(d.BulkOrInterruptTransfer(kMidiOutEndpoint, buffer, 0, &length), USBD_STATUS_SUCCESS);
  EXPECT_EQ(host.ready, std::vector<UCHAR>{kMidiInEndpoint});
  ASSERT_EQ(d.BulkOrInterruptTransfer(kMidiInEndpoint, in, 64, &length), USBD_STATUS_SUCCESS);
  // Eight bytes and not sixteen: packets sent before loopback was switched on do not come back.
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(std::vector<UCHAR>(in, in + 8), std::vector<UCHAR>(buffer, buffer + 8));
  d.Attach(nullptr);
}

TEST(VirtualTessaro, MidiOutRecorderHearsEveryPacketPastTheLogsBound) {
  Device d;
  FakeHost host;
  d.Attach(&host);
  std::vector<std::array<UCHAR, 4>> recorded;
  d.SetMidiOutRecorder([&](const std::array<UCHAR, 4>& packet) { recorded.push_back(packet); });
  // 16 packets a transfer, numbered in bytes 2 and 3: past the log's 65536.
  constexpr ULONG kTransfers = 4200;
  UCHAR buffer[64];
  for (ULONG t = 0; t < kTransfers; ++t) {
    for (ULONG p = 0; p < 16; ++p) {
      // The number is split into two seven-bit halves, as MIDI data bytes stop at 0x7F: 200
      // becomes 72 and 1, and 72 + 1 * 128 is 200 again. It repeats after 16384 packets, hence the
      // mask in the check.
      const ULONG n = t * 16 + p;
      buffer[p * 4] = 0x09;
      buffer[p * 4 + 1] = 0x90;
      buffer[p * 4 + 2] = static_cast<UCHAR>(n & 0x7F);
      buffer[p * 4 + 3] = static_cast<UCHAR>((n >> 7) & 0x7F);
    }
    ULONG length = 64;
    ASSERT_EQ(d.BulkOrInterruptTransfer(kMidiOutEndpoint, buffer, 0, &length), USBD_STATUS_SUCCESS);
  }
  // 4200 * 16 = 67200 packets were sent. The log stops growing at its bound while the recorder
  // gets the full number, in order.
  EXPECT_EQ(d.MidiOut().size(), 65536u);
  ASSERT_EQ(recorded.size(), kTransfers * 16);
  for (ULONG n = 0; n < recorded.size(); ++n) {
    ASSERT_EQ(recorded[n][2] | (recorded[n][3] << 7), static_cast<int>(n & 0x3FFF)) << "packet " << n;
  }
  // The recorder holds a reference to `recorded`. One more packet then shows that it is no longer
  // called.
  d.SetMidiOutRecorder(nullptr);
  ULONG length = 4;
  ASSERT_EQ(d.BulkOrInterruptTransfer(kMidiOutEndpoint, buffer, 0, &length), USBD_STATUS_SUCCESS);
  EXPECT_EQ(recorded.size(), kTransfers * 16) << "a recorder taken away hears nothing more";
  d.Attach(nullptr);
}

TEST(VirtualTessaro, MidiReadsCanFailOrCarryATail) {
  Device d;
  FakeHost host;
  d.Attach(&host);
  d.InjectMidiIn({{0x09, 0x90, 0x40, 0x40}, {0x09, 0x90, 0x41, 0x40}, {0x09, 0x90, 0x42, 0x40}});
  // Three packets injected together announce the endpoint once.
  EXPECT_EQ(host.ready, std::vector<UCHAR>{kMidiInEndpoint});
  // Failed reads must not use up queued events: the two reads after them still deliver the three
  // packets.
  d.FailMidiReads(2, USBD_STATUS_DEV_NOT_RESPONDING);
  UCHAR in[64];
  ULONG length = 0;
  EXPECT_EQ(d.BulkOrInterruptTransfer(kMidiInEndpoint, in, 64, &length), USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(d.BulkOrInterruptTransfer(kMidiInEndpoint, in, 64, &length), USBD_STATUS_DEV_NOT_RESPONDING);
  d.SetMidiReadTail(3);
  // The buffer has room for one packet of four bytes and for two of the three tail bytes. The
  // second packet is not split but waits for the next read.
  ASSERT_EQ(d.BulkOrInterruptTransfer(kMidiInEndpoint, in, 6, &length), USBD_STATUS_SUCCESS);
  EXPECT_EQ(length, 6u);  // one packet, two tail bytes that fit
  ASSERT_EQ(d.BulkOrInterruptTransfer(kMidiInEndpoint, in, 64, &length), USBD_STATUS_SUCCESS);
  EXPECT_EQ(length, 8u + 3u);
  // Byte 2 of the second packet in this read, which is the last one injected, so the order was
  // kept.
  EXPECT_EQ(in[4 + 2], 0x42);
  // Counts packets delivered, not the failed reads or the tail bytes.
  EXPECT_EQ(d.GetStats().midiInEvents, 3u);
  d.Attach(nullptr);
}

TEST(VirtualTessaro, HaltedEndpointStallsOnce) {
  Device d;
  UCHAR buffer[16];
  ULONG length = 4;
  d.HaltEndpoint(kMidiOutEndpoint);
  EXPECT_EQ(d.BulkOrInterruptTransfer(kMidiOutEndpoint, buffer, 0, &length), USBD_STATUS_STALL_PID);
  length = 4;
  // The stall clears the halt by itself, with no CLEAR_FEATURE request in between.
  EXPECT_EQ(d.BulkOrInterruptTransfer(kMidiOutEndpoint, buffer, 0, &length), USBD_STATUS_SUCCESS);
  // Isochronous endpoints have no handshake: the packet is lost, not stalled.
  d.HaltEndpoint(kCaptureEndpoint);
  UCHAR packet[192];
  length = 0;
  EXPECT_EQ(d.IsochronousPacket(kCaptureEndpoint, 0, packet, sizeof(packet), &length), USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(d.IsochronousPacket(kCaptureEndpoint, 1, packet, sizeof(packet), &length), USBD_STATUS_SUCCESS);
}

TEST(VirtualTessaro, DisplaysTakePicturesAndHaveNoAudio) {
  Device d(DisplayOptions(kDisplayLeftProductId));
  std::vector<UCHAR> out;
  ASSERT_EQ(GetDescriptor(d, USB_STRING_DESCRIPTOR_TYPE, 2, 255, out), USBD_STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(out.data() + 2), (out.size() - 2) / 2),
            u"Tessaro Display Left");
  // A display has no clock entity, so the request that works on a controller is refused.
  EXPECT_EQ(SetRate(d, 44100), USBD_STATUS_STALL_PID);
  UCHAR picture[512] = {};
  ULONG length = 512;
  ASSERT_EQ(d.BulkOrInterruptTransfer(kDisplayEndpoint, picture, 0, &length), USBD_STATUS_SUCCESS);
  // The bytes are counted as picture data, and a 512-byte transfer is taken in one piece.
  EXPECT_EQ(d.GetStats().displayBytes, 512u);
}

}  // namespace
}  // namespace VirtualTessaro
