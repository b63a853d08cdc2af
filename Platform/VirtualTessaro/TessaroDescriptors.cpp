// Descriptor sets of the virtual Tessaro. Formats: USB 2.0 chapter 9, USB
// Audio Class 2.0 (audio control and streaming), USB MIDI 1.0.

#include "TessaroDescriptors.h"

namespace VirtualTessaro {

namespace {

// Audio class codes.
constexpr UCHAR kSubclassAudioControl = 0x01;
constexpr UCHAR kSubclassAudioStreaming = 0x02;
constexpr UCHAR kSubclassMidiStreaming = 0x03;
// Used for the association and for the audio control and streaming interfaces; the MIDI interface
// is written with protocol 0 instead.
constexpr UCHAR kProtocolUac2 = 0x20;

// Class-specific audio control subtypes.
constexpr UCHAR kAcHeader = 0x01;
constexpr UCHAR kAcInputTerminal = 0x02;
constexpr UCHAR kAcOutputTerminal = 0x03;
constexpr UCHAR kAcClockSource = 0x0A;
constexpr UCHAR kAcClockSelector = 0x0B;

// Class-specific audio streaming subtypes.
constexpr UCHAR kAsGeneral = 0x01;
constexpr UCHAR kAsFormatType = 0x02;
constexpr UCHAR kEpGeneral = 0x01;

// MIDI streaming subtypes.
constexpr UCHAR kMsHeader = 0x01;
constexpr UCHAR kMsInJack = 0x02;
constexpr UCHAR kMsOutJack = 0x03;
constexpr UCHAR kMsGeneral = 0x01;
constexpr UCHAR kJackEmbedded = 0x01;
constexpr UCHAR kJackExternal = 0x02;

// Terminal types.
constexpr USHORT kTerminalUsbStreaming = 0x0101;
constexpr USHORT kTerminalLineConnector = 0x0603;

// Unit ids of the audio function.
constexpr UCHAR kPlaybackInputTerminal = 1;
constexpr UCHAR kLineOutTerminal = 2;
constexpr UCHAR kLineInTerminal = 3;
constexpr UCHAR kCaptureOutputTerminal = 4;
constexpr UCHAR kSecondPlaybackTerminal = 5;

// The endpoint count is taken on trust, so the caller must pass exactly the number of endpoint
// descriptors it writes after this one. The last byte, 0, means the interface has no name string.
void WriteInterface(DescriptorWriter& w, UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subClass,
                    UCHAR protocol) {
  w.Bytes({9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, subClass, protocol, 0});
}

void WriteEndpoint(DescriptorWriter& w, UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval) {
  w.Bytes({7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes}).Word(maxPacket).Byte(interval);
}

// USB MIDI 1.0 endpoints carry the two audio-class bytes bRefresh and bSynchAddress.
void WriteMidiEndpoint(DescriptorWriter& w, UCHAR address, UCHAR attributes, USHORT maxPacket, UCHAR interval) {
  w.Bytes({9, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes}).Word(maxPacket).Bytes({interval, 0, 0});
}

// The 17 in the length byte is the sum of the pieces: 4 + 2 for the type, 3 for association, clock
// and channels, 4 for the channel configuration, 1 for channel names, 2 for controls and 1 for the
// terminal name. Adding or dropping a field means changing that number too.
void WriteInputTerminal(DescriptorWriter& w, UCHAR id, USHORT type, UCHAR clock, UCHAR channels) {
  w.Bytes({17, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kAcInputTerminal, id}).Word(type);
  w.Bytes({0, clock, channels}).Dword(0).Byte(0).Word(0).Byte(0);
}

// Same hand-counted length as for the input terminal: 4 + 2 + 3 + 2 + 1 = 12. The source is the id
// of the terminal that feeds this one.
void WriteOutputTerminal(DescriptorWriter& w, UCHAR id, USHORT type, UCHAR source, UCHAR clock) {
  w.Bytes({12, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kAcOutputTerminal, id}).Word(type);
  w.Bytes({0, source, clock}).Word(0).Byte(0);
}

// Writes both alternates of one streaming interface. Alternate 0 has no endpoint and so reserves
// no bus time; the host selects alternate 1 to start streaming. The role comes from the interface
// number alone: whatever is not one of the two playback numbers is written as capture.
void WriteStreamingAlternate(DescriptorWriter& w, const TessaroDescriptorOptions& o, UCHAR interfaceNumber,
                             UCHAR terminalLink, UCHAR channels) {
  WriteInterface(w, interfaceNumber, 0, 0, USB_DEVICE_CLASS_AUDIO, kSubclassAudioStreaming, kProtocolUac2);
  const bool second = interfaceNumber == kSecondPlaybackInterface;
  const bool playback = interfaceNumber == kPlaybackInterface || second;
  // Only the first playback interface can get a feedback endpoint; the second one is written
  // without it whatever the option says.
  const bool feedback = interfaceNumber == kPlaybackInterface && o.feedbackEndpoint;
  // The endpoint count must agree with the feedback block at the end of this function, hence the
  // shared flag.
  WriteInterface(w, interfaceNumber, 1, feedback ? 2 : 1, USB_DEVICE_CLASS_AUDIO, kSubclassAudioStreaming,
                 kProtocolUac2);
  // General: link, controls, format type I, bmFormats PCM, channels, channel config, names.
  w.Bytes({16, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kAsGeneral, terminalLink, 0, 1}).Dword(1);
  w.Byte(channels).Dword(0).Byte(0);
  w.Bytes({6, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kAsFormatType, 1, o.subslotSize, o.bitResolution});
  // An override of 0 means the size is computed. The second playback interface has no override and
  // takes the computed size even when playbackMaxPacket is set.
  const USHORT maxPacket =
      second ? DataMaxPacket(o.highSpeed, kNominalRate, channels, o.subslotSize)
      : playback ? (o.playbackMaxPacket ? o.playbackMaxPacket
                                      : DataMaxPacket(o.highSpeed, kNominalRate, channels, o.subslotSize))
               : (o.captureMaxPacket ? o.captureMaxPacket
                                     : DataMaxPacket(o.highSpeed, kNominalRate, channels, o.subslotSize));
  const UCHAR async = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ASYNCHRONOUS;
  // Interval 1 asks for a packet in every microframe at high speed and in every frame at full
  // speed, the same packet rate DataMaxPacket divides by.
  WriteEndpoint(w, second ? kSecondPlaybackEndpoint : playback ? kPlaybackEndpoint : kCaptureEndpoint, async,
                maxPacket, 1);
  w.Bytes({8, USB_CS_ENDPOINT_DESCRIPTOR_TYPE, kEpGeneral, 0, 0, 0}).Word(0);
  // The packet size follows the number format: 16.16 fills 4 bytes, 10.14 fits in 3. The interval
  // is an exponent, so 4 means 2^(4-1) = 8 microframes and 1 means one frame; both are 1 ms.
  if (feedback) {
    // High speed: 16.16 frames a microframe, every 8 microframes; full speed: 10.14 frames a frame.
    WriteEndpoint(w, kFeedbackEndpoint,
                  USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT,
                  o.highSpeed ? 4 : 3, o.highSpeed ? 4 : 1);
  }
}

// Writes the descriptors in the order the host parses them. Three blocks are measured on the way:
// the whole configuration, the class-specific audio control part and the class-specific MIDI part.
// Their length fields go out as 0 and are patched when the block ends.
std::vector<UCHAR> BuildControllerConfiguration(const TessaroDescriptorOptions& o) {
  DescriptorWriter w;
  // The block must begin before the first byte is written, because offset 2 is counted from here
  // to the total length of the configuration descriptor.
  const size_t config = w.BeginBlock(2);
  // The optional second playback interface has number 4, so the numbers run without a gap from 0
  // to 3 or from 0 to 4.
  const UCHAR interfaces = o.secondPlaybackChannels != 0 ? 5 : 4;
  // The first two zeros are the total length patched at the end. The 1 after the interface count
  // is the configuration value that SET_CONFIGURATION selects, and 250 is the current in units of
  // 2 mA, 500 mA.
  w.Bytes({9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, interfaces, 1, 0, USB_CONFIG_BUS_POWERED, 250});
  if (o.interfaceAssociation) {
    w.Bytes({8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, 0, interfaces, USB_DEVICE_CLASS_AUDIO, 0, kProtocolUac2,
             0});
  }

  WriteInterface(w, kAudioControlInterface, 0, o.audioControlInterruptEndpoint ? 1 : 0, USB_DEVICE_CLASS_AUDIO,
                 kSubclassAudioControl, kProtocolUac2);
  // In the header that follows, length, type, subtype, version and category take bytes 0 to 5,
  // which puts the total length at offset 6.
  const size_t header = w.BeginBlock(6);
  // Header: bcdADC 2.00, category pro-audio, total length, controls.
  w.Bytes({9, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kAcHeader}).Word(0x0200).Byte(0x0A).Word(0).Byte(0);
  // Clock source: id, attributes, controls (frequency read/write, validity read), terminal, name.
  w.Bytes({8, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kAcClockSource, o.clockId, o.clockAttributes, 0x07, 0, 0});
  // The terminals name the clock entity they hang on: the source itself, 0x29 by default, or the
  // selector in front of it when there is one.
  UCHAR clock = o.clockId;
  if (o.clockSelectorId != 0) {
    // Selector with one input pin (the clock source), controls, name.
    w.Bytes({8, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kAcClockSelector, o.clockSelectorId, 1, o.clockId, 0x03, 0});
    clock = o.clockSelectorId;
  }
  WriteInputTerminal(w, kPlaybackInputTerminal, kTerminalUsbStreaming, clock, o.playbackChannels);
  WriteOutputTerminal(w, kLineOutTerminal, kTerminalLineConnector, kPlaybackInputTerminal, clock);
  WriteInputTerminal(w, kLineInTerminal, kTerminalLineConnector, clock, o.captureChannels);
  WriteOutputTerminal(w, kCaptureOutputTerminal, kTerminalUsbStreaming, kLineInTerminal, clock);
  // Closed before the interrupt endpoint, which is a standard descriptor and does not count
  // towards the class-specific length.
  w.EndBlock(header);
  if (o.audioControlInterruptEndpoint) {
    WriteEndpoint(w, kAudioControlInterruptEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 6, o.highSpeed ? 4 : 1);
  }

  WriteStreamingAlternate(w, o, kPlaybackInterface, kPlaybackInputTerminal, o.playbackChannels);
  WriteStreamingAlternate(w, o, kCaptureInterface, kCaptureOutputTerminal, o.captureChannels);

  WriteInterface(w, kMidiInterface, 0, 2, USB_DEVICE_CLASS_AUDIO, kSubclassMidiStreaming, 0);
  // The MIDI header has its total length at offset 5, since it carries no category byte.
  const size_t midi = w.BeginBlock(5);
  w.Bytes({7, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kMsHeader}).Word(0x0100).Word(0);
  // Jacks: 1 embedded IN (from the host), 2 external IN (the DIN socket),
  // 3 embedded OUT (to the host, from 2), 4 external OUT (the socket, from 1).
  w.Bytes({6, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kMsInJack, kJackEmbedded, 1, 0});
  w.Bytes({6, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kMsInJack, kJackExternal, 2, 0});
  // An OUT jack lists its inputs: here one pin, fed by pin 1 of jack 2. The next line does the
  // same with jack 1.
  w.Bytes({9, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kMsOutJack, kJackEmbedded, 3, 1, 2, 1, 0});
  w.Bytes({9, USB_CS_INTERFACE_DESCRIPTOR_TYPE, kMsOutJack, kJackExternal, 4, 1, 1, 1, 0});
  const USHORT midiPacket = o.midiMaxPacket ? o.midiMaxPacket : (o.highSpeed ? 512 : 64);
  // Only an interrupt endpoint needs a polling interval, 1 ms at either speed; for bulk it is 0.
  const UCHAR midiInterval = o.midiEndpointType == USB_ENDPOINT_TYPE_INTERRUPT ? (o.highSpeed ? 4 : 1) : 0;
  WriteMidiEndpoint(w, kMidiOutEndpoint, o.midiEndpointType, midiPacket, midiInterval);
  // Ties the endpoint to one embedded jack: jack 1 for data from the host, and below, jack 3 for
  // data to it.
  w.Bytes({5, USB_CS_ENDPOINT_DESCRIPTOR_TYPE, kMsGeneral, 1, 1});
  WriteMidiEndpoint(w, kMidiInEndpoint, o.midiEndpointType, midiPacket, midiInterval);
  w.Bytes({5, USB_CS_ENDPOINT_DESCRIPTOR_TYPE, kMsGeneral, 1, 3});
  // This block includes the endpoints: 7 + 6 + 6 + 9 + 9 + 9 + 5 + 9 + 5 = 65 bytes.
  w.EndBlock(midi);

  if (o.secondPlaybackChannels != 0) {
    WriteStreamingAlternate(w, o, kSecondPlaybackInterface, kSecondPlaybackTerminal, o.secondPlaybackChannels);
  }

  // Has to come after the last descriptor and before Take, which moves the bytes out. With the
  // default options the length is 292, stored as 0x24 0x01.
  w.EndBlock(config);
  return w.Take();
}

// Of the options only highSpeed matters here. The result is 9 + 9 + 7 = 25 bytes.
std::vector<UCHAR> BuildDisplayConfiguration(const TessaroDescriptorOptions& o) {
  DescriptorWriter w;
  const size_t config = w.BeginBlock(2);
  w.Bytes({9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, USB_CONFIG_BUS_POWERED, 100});
  WriteInterface(w, 0, 0, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0, 0);
  WriteEndpoint(w, kDisplayEndpoint, USB_ENDPOINT_TYPE_BULK, o.highSpeed ? 512 : 64, 0);
  w.EndBlock(config);
  return w.Take();
}

}  // namespace

TessaroDescriptorOptions ControllerOptions() { return {}; }

// Clearing the one flag is enough: packet sizes left at 0 are computed from it, as are the
// intervals and the feedback format.
TessaroDescriptorOptions FullSpeedControllerOptions() {
  TessaroDescriptorOptions o;
  o.highSpeed = false;
  return o;
}

TessaroDescriptorOptions DisplayOptions(USHORT productId) {
  TessaroDescriptorOptions o;
  o.kind = TessaroKind::Display;
  o.productId = productId;
  return o;
}

// The division drops the fraction, and the 2 extra frames make up for it and leave room for a
// packet above the average. At 44100 Hz and high speed, 44100 / 8000 gives 5, so 4 channels of 4
// bytes need 7 * 16 = 112 bytes; at full speed it is 46 * 16 = 736.
USHORT DataMaxPacket(bool highSpeed, ULONG rate, UCHAR channels, UCHAR subslotSize) {
  const ULONG packetsASecond = highSpeed ? 8000 : 1000;
  return static_cast<USHORT>((rate / packetsASecond + 2) * channels * subslotSize);
}

std::vector<UCHAR> BuildDeviceDescriptor(const TessaroDescriptorOptions& o) {
  DescriptorWriter w;
  // The class triple announces an association, so it must be set just when the configuration
  // contains one. Otherwise it is 0, and the class is given by each interface.
  const bool composite = o.kind == TessaroKind::Controller && o.interfaceAssociation;
  w.Bytes({18, USB_DEVICE_DESCRIPTOR_TYPE}).Word(0x0200);
  // With an interface association: class miscellaneous, subclass 2, protocol 1.
  w.Bytes({static_cast<UCHAR>(composite ? USB_DEVICE_CLASS_MISCELLANEOUS : 0), static_cast<UCHAR>(composite ? 2 : 0),
           static_cast<UCHAR>(composite ? 1 : 0), 64});
  w.Word(kVendorId).Word(o.productId).Word(o.bcdDevice);
  // Strings 1 and 2 are manufacturer and product, the indexes under which Device stores them; 0
  // means no serial number, and 1 is the number of configurations.
  w.Bytes({1, 2, 0, 1});
  return w.Take();
}

std::vector<UCHAR> BuildConfigurationDescriptor(const TessaroDescriptorOptions& o) {
  return o.kind == TessaroKind::Display ? BuildDisplayConfiguration(o) : BuildControllerConfiguration(o);
}

// Repeats the class triple of the device descriptor for the other speed; the two must be changed
// together.
std::vector<UCHAR> BuildDeviceQualifier(const TessaroDescriptorOptions& o) {
  DescriptorWriter w;
  w.Bytes({10, USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE}).Word(0x0200);
  const bool composite = o.kind == TessaroKind::Controller && o.interfaceAssociation;
  w.Bytes({static_cast<UCHAR>(composite ? USB_DEVICE_CLASS_MISCELLANEOUS : 0), static_cast<UCHAR>(composite ? 2 : 0),
           static_cast<UCHAR>(composite ? 1 : 0), 64, 1, 0});
  return w.Take();
}

std::vector<UCHAR> BuildStringDescriptor(const std::u16string& text) {
  DescriptorWriter w;
  // The length byte covers 2 header bytes and 2 per unit: 126 units give 254, while 127 would give
  // 256 and not fit. Longer text is cut.
  const size_t units = text.size() > 126 ? 126 : text.size();
  w.Bytes({static_cast<UCHAR>(2 + 2 * units), USB_STRING_DESCRIPTOR_TYPE});
  for (size_t i = 0; i < units; ++i) w.Word(static_cast<USHORT>(text[i]));
  return w.Take();
}

std::vector<UCHAR> BuildLanguageList() {
  DescriptorWriter w;
  w.Bytes({4, USB_STRING_DESCRIPTOR_TYPE}).Word(0x0409);
  return w.Take();
}

std::u16string ManufacturerName() { return u"Corvane DJ"; }

std::u16string ProductName(USHORT productId) {
  switch (productId) {
    case kDisplayLeftProductId:
      return u"Tessaro Display Left";
    case kDisplayRightProductId:
      return u"Tessaro Display Right";
    default:
      return u"Tessaro";
  }
}

DescriptorWriter& DescriptorWriter::Bytes(std::initializer_list<UCHAR> bytes) {
  bytes_.insert(bytes_.end(), bytes);
  return *this;
}

DescriptorWriter& DescriptorWriter::Byte(UCHAR b) {
  bytes_.push_back(b);
  return *this;
}

DescriptorWriter& DescriptorWriter::Word(USHORT w) {
  bytes_.push_back(static_cast<UCHAR>(w));
  bytes_.push_back(static_cast<UCHAR>(w >> 8));
  return *this;
}

DescriptorWriter& DescriptorWriter::Dword(ULONG d) {
  for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<UCHAR>(d >> (8 * i)));
  return *this;
}

DescriptorWriter& DescriptorWriter::Triple(ULONG v) {
  for (int i = 0; i < 3; ++i) bytes_.push_back(static_cast<UCHAR>(v >> (8 * i)));
  return *this;
}

// Hands out an index and not a pointer, because bytes_ may move as it grows. Entries are not
// removed by EndBlock, so indexes stay valid while blocks nest.
size_t DescriptorWriter::BeginBlock(size_t lengthOffset) {
  blocks_.emplace_back(bytes_.size(), lengthOffset);
  return blocks_.size() - 1;
}

// Measures from the start of the block to the current end, so it must be called right after the
// block's last byte. The at() calls throw for an unknown block or when the length field has not
// been written yet.
void DescriptorWriter::EndBlock(size_t block) {
  const auto [start, offset] = blocks_.at(block);
  const size_t length = bytes_.size() - start;
  UsbWriteLe16(&bytes_.at(start + offset), static_cast<USHORT>(length));
}

}  // namespace VirtualTessaro
