// Descriptor reading of the USB transport. See UsbTransportDescriptors.h.
#include "UsbTransportDescriptors.h"

#include <algorithm>
#include <iterator>

namespace UsbDescriptors {
namespace {

// Smallest bLength each standard descriptor type may have; the class-specific
// ones need their subtype byte.
struct MinimumLength {
  UCHAR type;
  UCHAR length;
  // Handed back through failingField when a descriptor of this type is shorter than `length`.
  const char* field;
};
// Types missing from this table only have to pass the general bLength check of 2. The
// class-specific minimum of 3 guarantees that the subtype at d[2] can be read.
constexpr MinimumLength kMinimumLengths[] = {
    {.type = UsbDescriptorType::Configuration, .length = kConfigurationHeaderLength,
     .field = "configuration bLength"},
    {.type = UsbDescriptorType::Interface, .length = kInterfaceDescriptorLength, .field = "interface bLength"},
    {.type = UsbDescriptorType::Endpoint, .length = kEndpointDescriptorLength, .field = "endpoint bLength"},
    {.type = UsbDescriptorType::ClassInterface, .length = 3, .field = "class interface bLength"},
    {.type = UsbDescriptorType::ClassEndpoint, .length = 3, .field = "class endpoint bLength"},
};

// Subtypes of the class-specific interface descriptors read here.
constexpr UCHAR kAsGeneral = 0x01;      // audio streaming: general (terminal link, channels)
constexpr UCHAR kAsFormatType = 0x02;   // audio streaming: format type
constexpr UCHAR kAcHeader = 0x01;       // audio control: header (wTotalLength at 6-7)
constexpr UCHAR kAcClockSource = 0x0A;  // audio control: clock source
constexpr UCHAR kAcClockSelector = 0x0B;

// These two lengths select the layout, since the reader is given no protocol version: a general
// descriptor of exactly 16 bytes has its channel count at byte 10, and any other length is read in
// the UAC1 layout.
constexpr ULONG kUac2GeneralLength = 16;
constexpr ULONG kUac2FormatLength = 6;

bool IsUac1FormatType(UCHAR type) { return type == 1 || type == 3 || type == 15; }

// Reads one class-specific audio-streaming interface descriptor into info.
// Returns false when the descriptor is too short for what it must hold.
bool ReadAudioStreamingDescriptor(const UCHAR* d, ULONG length, StreamFormatInfo* info) {
  const UCHAR subtype = d[2];
  if (subtype == kAsGeneral) {
    if (length == kUac2GeneralLength) {
      info->terminalLink = d[3];
      info->channels = d[10];
    } else {
      if (length < 7) return false;
      info->terminalLink = d[3];
      info->delay = d[4];
      info->formatTag = ReadLe16(d + 5);
    }
    return true;
  }
  // Other subtypes are accepted and leave info as it was; only a descriptor that is read but too
  // short is an error.
  if (subtype != kAsFormatType) return true;
  if (length < 4) return false;
  const UCHAR formatType = d[3];
  // This form carries neither channels nor rates: channels stay as the general descriptor set them
  // and rateCount stays 0.
  if (length == kUac2FormatLength && formatType == 1) {
    info->subframeSize = d[4];
    info->bitResolution = d[5];
    info->flags |= kFormatValid;
    return true;
  }
  if (!IsUac1FormatType(formatType)) return true;
  if (length < 8) return false;
  const ULONG declared = d[7];
  const ULONG listed = declared == 0 ? 2 : declared;  // continuous: lower and upper
  // Bounds the writes into info->rates; rates beyond the table are dropped, and the length check
  // below covers only those kept. With two kept, the descriptor needs 8 + 3 * 2 = 14 bytes.
  const ULONG kept = std::min(listed, kMaxDiscreteRates);
  if (length < 8 + 3 * kept) return false;
  info->channels = d[4];
  info->subframeSize = d[5];
  info->bitResolution = d[6];
  // Stays 0 for a continuous range, although rates[0] and rates[1] then hold its lower and upper
  // bounds.
  info->rateCount = std::min(declared, kMaxDiscreteRates);
  for (ULONG i = 0; i < kept; ++i) info->rates[i] = ReadLe24(d + 8 + 3 * i);
  info->flags |= kFormatValid;
  return true;
}

}  // namespace

// Walks the descriptors by bLength and returns in usableLength the bytes made up of whole
// descriptors, which may be fewer than were received. failingField may be null and is written only
// on failure.
NTSTATUS ValidateConfiguration(const UCHAR* data, ULONG received, ULONG* usableLength, const char** failingField) {
  auto fail = [&](const char* field) {
    if (failingField) *failingField = field;
    *usableLength = 0;
    return STATUS_DEVICE_DATA_ERROR;
  };
  if (data == nullptr || received < kConfigurationHeaderLength) return fail("configuration length");
  if (data[1] != UsbDescriptorType::Configuration) return fail("configuration bDescriptorType");
  if (data[0] < kConfigurationHeaderLength) return fail("configuration bLength");
  const ULONG total = ReadLe16(data + 2);
  if (total < kConfigurationHeaderLength) return fail("configuration wTotalLength");
  // wTotalLength may exceed what was read, and the buffer may run past the configuration, so the
  // smaller one bounds the walk.
  const ULONG end = std::min(total, received);
  ULONG pos = 0;
  while (pos + 2 <= end) {
    const UCHAR length = data[pos];
    const UCHAR type = data[pos + 1];
    // A bLength of 0 would never advance pos, and the loop would not end.
    if (length < 2) return fail("bLength");
    // With 40 bytes received and a 9-byte descriptor at 36, the walk stops and usableLength is 36.
    if (pos + length > end) break;  // the tail did not arrive whole: parse what did
    for (const MinimumLength& m : kMinimumLengths) {
      if (m.type == type && length < m.length) return fail(m.field);
    }
    pos += length;
  }
  *usableLength = pos;
  return STATUS_SUCCESS;
}

// Returns the offset of the first interface descriptor that matches; a negative argument matches
// any value, and -1 means none was found.
LONG FindInterface(const UCHAR* config, ULONG length, LONG interfaceNumber, LONG alternateSetting,
                   LONG interfaceClass, LONG interfaceSubclass) {
  ULONG pos = 0;
  while (pos + 2 <= length && config[pos] >= 2 && pos + config[pos] <= length) {
    const UCHAR* d = config + pos;
    // The length test comes before the class and subclass bytes are read, so a short descriptor is
    // passed over.
    if (d[1] == UsbDescriptorType::Interface && d[0] >= kInterfaceDescriptorLength &&
        (interfaceNumber < 0 || d[2] == interfaceNumber) && (alternateSetting < 0 || d[3] == alternateSetting) &&
        (interfaceClass < 0 || d[5] == interfaceClass) && (interfaceSubclass < 0 || d[6] == interfaceSubclass)) {
      return static_cast<LONG>(pos);
    }
    pos += d[0];
  }
  return -1;
}

// Describes one endpoint of the interface at interfaceOffset; endpointIndex counts from 0 in
// descriptor order. info is cleared first and may be partly filled on failure, so it counts only
// on success. endpointOffset may be null and is set only on success.
NTSTATUS ParseStreamingDescriptors(const UCHAR* config, ULONG length, ULONG interfaceOffset, ULONG endpointIndex,
                                   StreamFormatInfo* info, ULONG* endpointOffset) {
  *info = {};
  if (interfaceOffset + kInterfaceDescriptorLength > length) return STATUS_UNSUCCESSFUL;
  const UCHAR* iface = config + interfaceOffset;
  if (iface[1] != UsbDescriptorType::Interface || iface[0] < kInterfaceDescriptorLength ||
      interfaceOffset + iface[0] > length) {
    return STATUS_UNSUCCESSFUL;
  }
  const UCHAR cls = iface[5];
  const UCHAR subclass = iface[6];
  bool audioStreaming = false;
  // Vendor-class interfaces are read by the same subclass rules as audio ones.
  if (cls == kAudioClass || cls == kVendorClass) {
    if (subclass == kMidiStreamingSubclass) info->flags |= kFormatMidi;
    audioStreaming = subclass == kAudioStreamingSubclass;
  } else if (cls == kHidClass) {
    info->flags |= kFormatHid;
  }

  ULONG endpointCount = 0;
  ULONG pos = interfaceOffset + iface[0];
  while (pos + 2 <= length) {
    const UCHAR* d = config + pos;
    const ULONG dLength = d[0];
    if (dLength < 2 || pos + dLength > length) return STATUS_UNSUCCESSFUL;
    switch (d[1]) {
      case UsbDescriptorType::Interface:
        // The interface declared more endpoints than it has.
        return STATUS_UNSUCCESSFUL;
      case UsbDescriptorType::Endpoint:
        if (dLength < kEndpointDescriptorLength) return STATUS_UNSUCCESSFUL;
        if (endpointCount == endpointIndex) {
          const UCHAR address = d[2];
          const UCHAR attributes = d[3];
          if (address & 0x80) {
            info->flags |= kFormatIn;
            // Bit 0 is set for isochronous and interrupt endpoints, bit 4 for feedback usage.
            // Attributes 0x11 give a feedback endpoint, while 0x05 & 0x11 is 0x01, a data
            // endpoint. Only IN endpoints are tested.
            if ((attributes & 0x11) == 0x11) info->flags |= kFormatFeedback;
          } else {
            info->flags |= kFormatOut;
          }
          if (endpointOffset) *endpointOffset = pos;
          return STATUS_SUCCESS;
        }
        ++endpointCount;
        break;
      case UsbDescriptorType::ClassInterface:
        // Only the descriptors directly ahead of the wanted endpoint count. For index 1 those
        // before the first endpoint are skipped, so a feedback endpoint listed second does not
        // take on the data endpoint's format.
        if (endpointCount == endpointIndex && audioStreaming) {
          if (dLength < 3 || !ReadAudioStreamingDescriptor(d, dLength, info)) return STATUS_UNSUCCESSFUL;
        }
        break;
      case UsbDescriptorType::ClassEndpoint:
        break;
      // A descriptor of any other type ahead of the endpoint fails the whole parse.
      default:
        return STATUS_UNSUCCESSFUL;
    }
    pos += dLength;
  }
  return STATUS_UNSUCCESSFUL;
}

// Looks only at the first audio-control interface. An id stays 0 when its entity is not found, and
// the first source and first selector win over later ones.
ClockEntities ParseClockEntities(const UCHAR* config, ULONG length) {
  ClockEntities clocks{};
  const LONG control = FindInterface(config, length, -1, -1, kAudioClass, kAudioControlSubclass);
  if (control < 0) return clocks;
  ULONG pos = static_cast<ULONG>(control) + config[control];
  ULONG end = length;
  bool headerSeen = false;
  bool sourceSeen = false;
  bool selectorSeen = false;
  while (pos + 3 <= end) {
    const UCHAR* d = config + pos;
    const ULONG dLength = d[0];
    if (dLength < 2 || pos + dLength > end) break;
    // The next interface or endpoint ends the class-specific block, even if the header's total
    // length reaches further.
    if (d[1] == UsbDescriptorType::Interface || d[1] == UsbDescriptorType::Endpoint) break;
    if (d[1] == UsbDescriptorType::ClassInterface) {
      const UCHAR subtype = d[2];
      // Entities count only after the header, which sets where the walk ends.
      if (!headerSeen) {
        if (subtype == kAcHeader && dLength >= 8) {
          headerSeen = true;
          // The total length counts from the header itself: a header at offset 40 with a total of
          // 64 ends the walk at 104. The minimum keeps an overlong total within the configuration.
          end = std::min<ULONG>(end, pos + ReadLe16(d + 6));
        }
      } else if (subtype == kAcClockSource && dLength >= 5 && !sourceSeen) {
        sourceSeen = true;
        clocks.clockSourceId = d[3];
        // The low two bits give the clock type, 1 being an internal clock of fixed rate; the
        // higher bits are masked off.
        clocks.clockSourceInternalFixed = (d[4] & 3) == 1;
      } else if (subtype == kAcClockSelector && dLength >= 4 && !selectorSeen) {
        selectorSeen = true;
        clocks.clockSelectorId = d[3];
      }
    }
    pos += dLength;
  }
  return clocks;
}

}  // namespace UsbDescriptors
