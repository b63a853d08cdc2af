// The descriptor sets of the virtual Tessaro and of its two displays, built
// from a few named options, and a small writer for hand-made descriptor sets
// (test fixtures and fuzz seeds).
//
// Controller, high speed (the reference device), one configuration:
//
//   IAD (interfaces 0-3, audio class, protocol 0x20)
//   if 0 alt 0  audio control, protocol 0x20
//               header (wTotalLength of the class-specific block)
//               clock source 0x29 (internal, programmable)
//               IT 1 USB streaming (4 ch) -> OT 2 line out
//               IT 3 line in (6 ch)       -> OT 4 USB streaming
//   if 1 alt 0  audio streaming, no endpoints
//   if 1 alt 1  audio streaming: general (link 1, 4 ch), format I (4-byte subslot)
//               ep 0x01 iso OUT async data, ep 0x81 iso IN feedback
//   if 2 alt 0  audio streaming, no endpoints
//   if 2 alt 1  audio streaming: general (link 4, 6 ch), format I (4-byte subslot)
//               ep 0x82 iso IN async data
//   if 3 alt 0  MIDI streaming: header, jacks, ep 0x03 bulk OUT, ep 0x83 bulk IN
//   if 4        (only with secondPlaybackChannels) a second playback interface:
//               alt 0 no endpoints; alt 1 general (link 5), format I,
//               ep 0x04 iso OUT async data
//
// Displays (product ids 0x0C42, 0x0C43): one vendor-specific interface with a
// bulk OUT endpoint for pictures.
#pragma once

#include <string>
#include <vector>

#include "UsbDescriptors.h"
#include "WinTypes.h"

namespace VirtualTessaro {

constexpr USHORT kVendorId = 0x2A7C;
constexpr USHORT kControllerProductId = 0x0C41;
constexpr USHORT kDisplayLeftProductId = 0x0C42;
constexpr USHORT kDisplayRightProductId = 0x0C43;
constexpr ULONG kNominalRate = 44100;

// Endpoint addresses of the controller.
constexpr UCHAR kPlaybackEndpoint = 0x01;
constexpr UCHAR kFeedbackEndpoint = 0x81;
constexpr UCHAR kCaptureEndpoint = 0x82;
constexpr UCHAR kMidiOutEndpoint = 0x03;
constexpr UCHAR kSecondPlaybackEndpoint = 0x04;
constexpr UCHAR kMidiInEndpoint = 0x83;
constexpr UCHAR kAudioControlInterruptEndpoint = 0x84;
constexpr UCHAR kDisplayEndpoint = 0x01;

// Interface numbers of the controller.
constexpr UCHAR kAudioControlInterface = 0;
constexpr UCHAR kPlaybackInterface = 1;
constexpr UCHAR kCaptureInterface = 2;
constexpr UCHAR kMidiInterface = 3;
constexpr UCHAR kSecondPlaybackInterface = 4;

enum class TessaroKind { Controller, Display };

struct TessaroDescriptorOptions {
  TessaroKind kind = TessaroKind::Controller;
  USHORT productId = kControllerProductId;
  USHORT bcdDevice = 0x0123;  // firmware 1.2.3
  bool highSpeed = true;
  // Audio control.
  UCHAR clockId = 0x29;
  UCHAR clockAttributes = 0x03;  // bits 0-1: 1 internal fixed, 3 internal programmable
  UCHAR clockSelectorId = 0;     // 0: no clock selector
  bool audioControlInterruptEndpoint = false;
  bool interfaceAssociation = true;
  // Audio streaming.
  UCHAR playbackChannels = 4;
  // Channels of a second playback interface after the MIDI one (0: none).
  // Its packets are checked and counted, not played.
  UCHAR secondPlaybackChannels = 0;
  UCHAR captureChannels = 6;
  UCHAR subslotSize = 4;
  UCHAR bitResolution = 24;
  bool feedbackEndpoint = true;
  USHORT playbackMaxPacket = 0;  // 0: room for the nominal frames + 2 of a packet
  USHORT captureMaxPacket = 0;
  // MIDI streaming.
  UCHAR midiEndpointType = USB_ENDPOINT_TYPE_BULK;  // or USB_ENDPOINT_TYPE_INTERRUPT
  USHORT midiMaxPacket = 0;                          // 0: 512 at high speed, 64 at full speed
};

// The options of the reference controller, its full-speed variant and the displays.
TessaroDescriptorOptions ControllerOptions();
TessaroDescriptorOptions FullSpeedControllerOptions();
TessaroDescriptorOptions DisplayOptions(USHORT productId);

// Bytes a packet for `channels` channels needs at `rate`: (frames a packet + 2) x bytes a frame.
USHORT DataMaxPacket(bool highSpeed, ULONG rate, UCHAR channels, UCHAR subslotSize);

std::vector<UCHAR> BuildDeviceDescriptor(const TessaroDescriptorOptions& options);
std::vector<UCHAR> BuildConfigurationDescriptor(const TessaroDescriptorOptions& options);
std::vector<UCHAR> BuildDeviceQualifier(const TessaroDescriptorOptions& options);
// String descriptor of `text` (UTF-8, ASCII expected), and string 0: the language list {0x0409}.
std::vector<UCHAR> BuildStringDescriptor(const std::u16string& text);
std::vector<UCHAR> BuildLanguageList();

std::u16string ManufacturerName();
std::u16string ProductName(USHORT productId);

// Writes descriptors one after another; Begin/End of a block patch a 16-bit
// total length at a given offset of the block's first descriptor.
class DescriptorWriter {
 public:
  DescriptorWriter& Bytes(std::initializer_list<UCHAR> bytes);
  DescriptorWriter& Byte(UCHAR b);
  DescriptorWriter& Word(USHORT w);
  DescriptorWriter& Dword(ULONG d);
  DescriptorWriter& Triple(ULONG v);  // 24-bit little-endian

  // Remembers the current position as the start of a block whose 16-bit total
  // length sits at `lengthOffset` from it; EndBlock writes that length.
  size_t BeginBlock(size_t lengthOffset);
  void EndBlock(size_t block);

  size_t Size() const { return bytes_.size(); }
  std::vector<UCHAR>& Data() { return bytes_; }
  std::vector<UCHAR> Take() { return std::move(bytes_); }

 private:
  std::vector<UCHAR> bytes_;
  std::vector<std::pair<size_t, size_t>> blocks_;
};

}  // namespace VirtualTessaro
