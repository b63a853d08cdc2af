// The checked reading of configuration descriptors: what the transport learns
// about formats, endpoints and clocks, and what it refuses.
#include <gtest/gtest.h>

#include <string>

#include "ConfigurationBuilder.h"
#include "UsbTransportDescriptors.h"

using namespace UsbDescriptors;
using Bytes = ConfigurationBuilder::Bytes;

namespace {

// Runs the validation that the reading helpers expect first and hands back the usable length it
// reports, which bounds every later walk. The starting 0 is what callers get if validation stores
// nothing, and EXPECT lets the test carry on after a failure.
ULONG Checked(const Bytes& config) {
  ULONG usable = 0;
  EXPECT_EQ(ValidateConfiguration(config.data(), static_cast<ULONG>(config.size()), &usable), STATUS_SUCCESS);
  return usable;
}

// Validates, locates the interface and alternate setting, then parses from that offset. `endpoint`
// is a zero-based index within the alternate setting, not an endpoint address. The info starts
// zeroed, so fields the parser leaves alone read as 0.
StreamFormatInfo Parse(const Bytes& config, int number, int alternate, ULONG endpoint, NTSTATUS expected) {
  const ULONG length = Checked(config);
  const LONG at = FindInterface(config.data(), length, number, alternate);
  EXPECT_GE(at, 0);
  StreamFormatInfo info{};
  EXPECT_EQ(ParseStreamingDescriptors(config.data(), length, static_cast<ULONG>(at), endpoint, &info), expected);
  return info;
}

}  // namespace

TEST(UsbTransportDescriptors, ReadsTheControllersEndpoints) {
  const Bytes config = ConfigurationBuilder::Controller().Build();
  StreamFormatInfo out = Parse(config, 1, 1, 0, STATUS_SUCCESS);
  // The whole flag word is compared, so an unexpected extra bit fails as well as a missing one.
  EXPECT_EQ(out.flags, ULONG(kFormatOut | kFormatValid));
  EXPECT_EQ(out.channels, 4u);
  EXPECT_EQ(out.subframeSize, 4u);
  EXPECT_EQ(out.bitResolution, 24u);
  EXPECT_EQ(out.terminalLink, 1);
  // 4 channels times 4 subframe bytes gives 16; the 24-bit resolution does not enter into it.
  EXPECT_EQ(out.BytesPerFrame(), 16u);

  // The class descriptors sit before endpoint 0, so the feedback endpoint carries no format.
  StreamFormatInfo feedback = Parse(config, 1, 1, 1, STATUS_SUCCESS);
  EXPECT_EQ(feedback.flags, ULONG(kFormatIn | kFormatFeedback));
  EXPECT_EQ(feedback.channels, 0u);

  StreamFormatInfo in = Parse(config, 2, 1, 0, STATUS_SUCCESS);
  EXPECT_EQ(in.flags, ULONG(kFormatIn | kFormatValid));
  EXPECT_EQ(in.channels, 6u);

  // Both MIDI endpoints sit in alternate setting 0, and their flags do not include kFormatValid.
  StreamFormatInfo midiOut = Parse(config, 3, 0, 0, STATUS_SUCCESS);
  EXPECT_EQ(midiOut.flags, ULONG(kFormatMidi | kFormatOut));
  StreamFormatInfo midiIn = Parse(config, 3, 0, 1, STATUS_SUCCESS);
  EXPECT_EQ(midiIn.flags, ULONG(kFormatMidi | kFormatIn));
}

TEST(UsbTransportDescriptors, ImplicitFeedbackDataEndpointIsNotAFeedbackEndpoint) {
  ConfigurationBuilder b;
  // Address 0x82 has the IN bit set. In attributes 0x25, bits 4 and 5 hold the usage type 2,
  // implicit feedback data; an explicit feedback endpoint would have 1 there. Such an endpoint
  // still carries audio, so its format must stay valid.
  b.Interface(0, 1, 1, 1, 2).Uac2General(1, 2).Uac2Format(4, 32).Endpoint(0x82, 0x25, 64);
  EXPECT_EQ(Parse(b.Build(), 0, 1, 0, STATUS_SUCCESS).flags, ULONG(kFormatIn | kFormatValid));
}

TEST(UsbTransportDescriptors, ReadsUac1FormatsAndKeepsAtMostTenRates) {
  struct Case {
    std::initializer_list<std::uint32_t> rates;
    ULONG rateCount;
    ULONG firstRate;
    ULONG lastKeptRate;
  };
  const Case cases[] = {
      {{44100}, 1, 44100, 44100},
      {{}, 0, 8000, 48000},  // continuous: lower and upper bound
      {{8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000}, 10, 8000, 96000},
  };
  for (const Case& c : cases) {
    ConfigurationBuilder b;
    b.Interface(0, 1, 1, 1, 2).Uac1General(3, 1, 0x0001).Uac1Format(2, 3, 24, c.rates).Endpoint(0x01, 0x09, 200);
    const StreamFormatInfo info = Parse(b.Build(), 0, 1, 0, STATUS_SUCCESS);
    SCOPED_TRACE(c.rateCount);
    EXPECT_EQ(info.terminalLink, 3);
    EXPECT_EQ(info.delay, 1);
    EXPECT_EQ(info.formatTag, 1);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.subframeSize, 3u);
    EXPECT_EQ(info.rateCount, c.rateCount);
    EXPECT_EQ(info.rates[0], c.firstRate);
    // With no discrete rates, slot 1 holds the upper bound. Otherwise the last kept rate is at
    // rateCount - 1: for the twelve-rate list that is slot 9, 96000, and 176400 and 192000 are
    // dropped.
    EXPECT_EQ(info.rates[c.rateCount == 0 ? 1 : c.rateCount - 1], c.lastKeptRate);
  }
}

TEST(UsbTransportDescriptors, RefusesMalformedStreamingDescriptors) {
  struct Case {
    const char* name;
    ConfigurationBuilder builder;
  };
  // The auto return type yields a builder by value, so each case extends its own copy and not a
  // reference to the expired temporary.
  auto as = [] { return ConfigurationBuilder().Interface(0, 1, 1, 1, 2); };
  // The general descriptor stops at 5 bytes, before its format tag is complete. The UAC1 format
  // claims 3 rates of 3 bytes, but after its 8 fixed bytes only one fits in the 11.
  Case cases[] = {
      {"HID descriptor inside the walk",
       ConfigurationBuilder().Interface(0, 1, 1, 1, 2).Raw({9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x40, 0}).Endpoint(0x81, 3, 8)},
      {"general descriptor too short for its fields", as().Raw({5, 0x24, 0x01, 1, 0}).Endpoint(0x01, 5, 64)},
      {"UAC1 format listing more rates than it holds",
       as().Raw({11, 0x24, 0x02, 0x01, 2, 2, 16, 3, 0x44, 0xAC, 0x00}).Endpoint(0x01, 5, 64)},
      {"fewer endpoints than declared", as().Uac2General(1, 2).Uac2Format(4, 24).Interface(1, 0, 0, 1, 1)},
      {"no endpoint before the end", as().Uac2General(1, 2)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parse also expects validation to succeed, so these configurations are well formed as a
    // descriptor chain and must be refused by the streaming parser itself.
    Parse(c.builder.Build(), 0, 1, 0, STATUS_UNSUCCESSFUL);
  }
}

TEST(UsbTransportDescriptors, ClassDescriptorsAfterTheEndpointDoNotDescribeIt) {
  ConfigurationBuilder b;
  // Builder calls append in order, which puts the format after the endpoint. Parsing still
  // succeeds; the endpoint just gets no format.
  b.Interface(0, 1, 1, 1, 2).Endpoint(0x01, 5, 64).Uac2General(1, 2).Uac2Format(4, 24);
  const StreamFormatInfo info = Parse(b.Build(), 0, 1, 0, STATUS_SUCCESS);
  EXPECT_EQ(info.channels, 0u);
  EXPECT_EQ(info.flags & kFormatValid, 0u);
}

TEST(UsbTransportDescriptors, ValidationNamesTheFailingFieldAndCutsOffAnIncompleteTail) {
  const Bytes good = ConfigurationBuilder::Controller().Build();
  struct Case {
    const char* name;
    Bytes bytes;
    // Length passed to the validator, kept apart from `bytes` so a case can simulate a short
    // transfer without changing the data.
    ULONG received;
    NTSTATUS status;
    std::string field;
  };
  Bytes zeroLength = good;
  // Offset 9 is the bLength of the first descriptor after the 9-byte configuration header. A 0
  // there would never advance a walk.
  zeroLength[9] = 0;
  Bytes shortInterface = good;
  // Nonzero, so the walk could advance, but shorter than the 9 bytes of an interface descriptor.
  shortInterface[9] = 5;
  Bytes wrongType = good;
  wrongType[1] = 1;
  Bytes tinyTotal = good;
  // Offsets 2 and 3 are the little-endian wTotalLength; 8 is one less than the header itself.
  tinyTotal[2] = 8;
  tinyTotal[3] = 0;
  const Case cases[] = {
      {"bLength 0", zeroLength, ULONG(good.size()), STATUS_DEVICE_DATA_ERROR, "bLength"},
      {"interface too short", shortInterface, ULONG(good.size()), STATUS_DEVICE_DATA_ERROR, "interface bLength"},
      {"not a configuration", wrongType, ULONG(good.size()), STATUS_DEVICE_DATA_ERROR, "configuration bDescriptorType"},
      {"wTotalLength 8", tinyTotal, ULONG(good.size()), STATUS_DEVICE_DATA_ERROR, "configuration wTotalLength"},
      {"header only", good, 8, STATUS_DEVICE_DATA_ERROR, "configuration length"},
      {"whole", good, ULONG(good.size()), STATUS_SUCCESS, ""},
      {"last descriptor cut", good, ULONG(good.size() - 2), STATUS_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value other than 0 shows whether a successful call really stores the length.
    ULONG usable = 1234;
    const char* field = "";
    EXPECT_EQ(ValidateConfiguration(c.bytes.data(), c.received, &usable, &field), c.status);
    EXPECT_EQ(std::string(field), c.field);
    if (c.status == STATUS_SUCCESS) {
      EXPECT_LE(usable, c.received);
      // Cutting 2 bytes leaves 3 of the final 5-byte descriptor, so that whole descriptor is
      // dropped and the usable length ends where it began.
      EXPECT_EQ(usable, c.received == good.size() ? c.received : good.size() - 5);  // last is 5 bytes long
    }
  }
}

TEST(UsbTransportDescriptors, FindsTheClockEntitiesOfTheAudioControlInterface) {
  struct Case {
    const char* name;
    ConfigurationBuilder builder;
    ClockEntities expected;
  };
  // An id of 0 in the expected values means no such entity was found. A header total of 9 covers
  // just the header, hiding the source behind it, while 0xFFFF is bounded by the configuration and
  // the source is still found. Later sources and selectors, 0x11 and 0x30, do not replace the
  // first ones.
  Case cases[] = {
      {"internal programmable", ConfigurationBuilder::Controller(), {0x29, false, 0}},
      {"internal fixed", ConfigurationBuilder().Interface(0, 0, 0, 1, 1).AcHeader().ClockSource(0x10, 0x01),
       {0x10, true, 0}},
      {"with selector, first of each",
       ConfigurationBuilder().Interface(0, 0, 0, 1, 1).AcHeader().ClockSource(0x10, 0x03).ClockSelector(0x28)
           .ClockSource(0x11, 0x01).ClockSelector(0x30),
       {0x10, false, 0x28}},
      {"outside the header's length",
       ConfigurationBuilder().Interface(0, 0, 0, 1, 1).AcHeader(9).ClockSource(0x10, 0x03), {0, false, 0}},
      {"header length beyond the configuration",
       ConfigurationBuilder().Interface(0, 0, 0, 1, 1).AcHeader(0xFFFF).ClockSource(0x10, 0x03), {0x10, false, 0}},
      {"no audio-control interface", ConfigurationBuilder().Interface(0, 0, 0, 1, 2).AcHeader().ClockSource(5, 3),
       {0, false, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes config = c.builder.Build();
    const ClockEntities clocks = ParseClockEntities(config.data(), Checked(config));
    EXPECT_EQ(clocks.clockSourceId, c.expected.clockSourceId);
    EXPECT_EQ(clocks.clockSourceInternalFixed, c.expected.clockSourceInternalFixed);
    EXPECT_EQ(clocks.clockSelectorId, c.expected.clockSelectorId);
  }
}
