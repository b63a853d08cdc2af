// Descriptor reading of the USB transport: what the device's configuration
// descriptor says about its streaming interfaces, endpoints and clocks.
//
// Everything here reads bytes that came from the device. A configuration is
// checked once by ValidateConfiguration (every descriptor inside the bytes
// received, long enough for its type); the parsers below run only on a checked
// configuration and still bound every read by the length of the descriptor
// they read. Multi-byte fields are little-endian and read byte by byte, never
// through casts of unaligned pointers.
//
// Pure functions on byte buffers: callable at any IRQL, they allocate nothing.
#pragma once

#include "NtStatus.h"
#include "WinTypes.h"

namespace UsbDescriptorType {
constexpr UCHAR Device = 1;
constexpr UCHAR Configuration = 2;
constexpr UCHAR String = 3;
constexpr UCHAR Interface = 4;
constexpr UCHAR Endpoint = 5;
constexpr UCHAR ClassInterface = 0x24;  // class-specific interface descriptor
constexpr UCHAR ClassEndpoint = 0x25;   // class-specific endpoint descriptor
}  // namespace UsbDescriptorType

// Sizes of the standard descriptors.
constexpr ULONG kDeviceDescriptorLength = 18;
constexpr ULONG kConfigurationHeaderLength = 9;
constexpr ULONG kInterfaceDescriptorLength = 9;
constexpr ULONG kEndpointDescriptorLength = 7;

// Audio class codes of an interface descriptor.
constexpr UCHAR kAudioClass = 1;
constexpr UCHAR kHidClass = 3;
constexpr UCHAR kVendorClass = 0xFF;
constexpr UCHAR kAudioControlSubclass = 1;
constexpr UCHAR kAudioStreamingSubclass = 2;
constexpr UCHAR kMidiStreamingSubclass = 3;

// Flags of a StreamFormatInfo.
enum StreamFormatFlag : ULONG {
  kFormatIn = 0x01,
  kFormatOut = 0x02,
  kFormatMidi = 0x04,
  kFormatValid = 0x08,  // a format-type descriptor was read for the endpoint
  kFormatHid = 0x10,
  kFormatFeedback = 0x20,  // isochronous IN endpoint with feedback usage
};

constexpr ULONG kMaxDiscreteRates = 10;

// Format of one endpoint of one alternate setting.
struct StreamFormatInfo {
  UCHAR terminalLink;
  UCHAR delay;         // frames, UAC1 only
  USHORT formatTag;    // UAC1 only
  ULONG channels;
  ULONG subframeSize;  // bytes a sample of one channel
  ULONG bitResolution;
  ULONG rateCount;     // discrete rates held in rates; 0 = continuous (rates[0..1] = lower, upper)
  ULONG rates[kMaxDiscreteRates];  // Hz
  ULONG flags;         // StreamFormatFlag

  ULONG BytesPerFrame() const { return channels * subframeSize; }
  bool IsIn() const { return (flags & kFormatIn) != 0; }
  bool IsFeedback() const { return (flags & kFormatFeedback) != 0; }
  bool IsMidi() const { return (flags & kFormatMidi) != 0; }
};

// The UAC2 clock entities of the audio-control interface; ids are 0 when absent.
struct ClockEntities {
  UCHAR clockSourceId;
  bool clockSourceInternalFixed;
  UCHAR clockSelectorId;
};

namespace UsbDescriptors {

inline USHORT ReadLe16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
inline ULONG ReadLe24(const UCHAR* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) | (static_cast<ULONG>(p[2]) << 16);
}

// Checks a configuration descriptor of which `received` bytes arrived. On
// success *usableLength is the number of bytes the parsers may read: the
// smaller of wTotalLength and what arrived, cut back to the last whole
// descriptor. Fails with STATUS_DEVICE_DATA_ERROR, naming the failing field
// in *failingField when given, for a header that is not a configuration
// header, a wTotalLength below 9, a descriptor with bLength below 2 or running
// past the end, or a standard descriptor shorter than its type requires.
NTSTATUS ValidateConfiguration(const UCHAR* data, ULONG received, ULONG* usableLength,
                               const char** failingField = nullptr);

// Offset of the interface descriptor with that number and alternate setting
// in a checked configuration, or -1. The class and subclass filters are
// ignored when negative.
LONG FindInterface(const UCHAR* config, ULONG length, LONG interfaceNumber, LONG alternateSetting,
                   LONG interfaceClass = -1, LONG interfaceSubclass = -1);

// Reads the format of endpoint `endpointIndex` (counted from 0) of the
// interface descriptor at `interfaceOffset`: the interface's class decides
// MIDI and HID, its class-specific audio-streaming descriptors placed before
// that endpoint give channels, subframe size and rates, the endpoint gives
// the direction and feedback usage. A descriptor of another kind, a class
// descriptor too short for what it must hold, or reaching the next interface
// or the end before the endpoint fails with STATUS_UNSUCCESSFUL. At most ten
// discrete rates are kept. *info is cleared first; *endpointOffset (when
// given) receives the offset of the endpoint descriptor.
NTSTATUS ParseStreamingDescriptors(const UCHAR* config, ULONG length, ULONG interfaceOffset,
                                   ULONG endpointIndex, StreamFormatInfo* info,
                                   ULONG* endpointOffset = nullptr);

// The first clock source and the first clock selector inside the class-
// specific descriptors of the audio-control interface (class 1 subclass 1),
// bounded by both the header's wTotalLength and the configuration.
ClockEntities ParseClockEntities(const UCHAR* config, ULONG length);

}  // namespace UsbDescriptors
