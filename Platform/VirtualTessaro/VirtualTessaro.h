// The virtual Tessaro: the controller (a USB Audio Class 2 interface with 4
// playback and 6 capture channels of 4-byte samples at 44100 Hz, explicit
// feedback and one USB-MIDI port) or one of its two displays, answering at the
// USB level what the driver sends it.
//
// What it does:
//   - descriptors (TessaroDescriptors.h), the standard requests, and the UAC2
//     clock requests: SET/GET CUR sampling frequency (wValue 0x0100) and GET
//     CUR clock valid (0x0200) on the clock source, GET RANGE of the
//     frequency, SET/GET CUR of the clock selector when there is one; other
//     class requests answer from a table set by the test, or stall;
//   - isochronous OUT: the samples go into a FIFO that the device plays at its
//     own rate (44100 Hz off by the ppm knob), from when it holds its start
//     level (again after it ran dry); the level is observable;
//   - isochronous IN: frames produced at the device's rate, 5 or 6 a
//     microframe (44 or 45 a frame at full speed). Each sample holds a
//     counter: CaptureSample(frame, channel). In audio loopback mode capture
//     channel i carries what playback channel i played 2 x 310 frames
//     before (i < 4: the converters' delay each way), the rest 0;
//   - explicit feedback: the device's rate, 16.16 frames a microframe (4
//     bytes) at high speed, 10.14 frames a frame (3 bytes) at full speed,
//     rounded up, corrected by the FIFO's distance from its target level;
//   - bulk (or interrupt) USB-MIDI: OUT event packets are recorded (and, in
//     MIDI loopback mode, sent back); IN packets are what the test injects.
//
// Faults, one knob each (all off by default; each may be limited to a count):
// wrong descriptor type byte, truncated descriptors, replaced descriptors,
// control requests stalled or never answered, per-packet error status, empty,
// short, odd-length or over-long IN packets, OUT packet errors, a rate off by
// some ppm, feedback out of range / of the wrong length / failing / silent,
// MIDI reads that fail, MIDI reads with a tail that is not a whole packet,
// halted endpoints, unplugging.
//
// Threads: every method may be called from any thread; one lock guards the
// state. The host controller calls the IUsbDeviceModel methods.
//
// Example:
//   UsbHostController bus;
//   VirtualTessaro::Device tessaro;
//   UsbDevicePort* port = bus.Attach(&tessaro, {});   // port->Pdo() for the driver
//   tessaro.SetRatePpm(+100);
//   Clock::AdvanceBy(Clock::kSecond);
//   EXPECT_EQ(tessaro.GetStats().fifoUnderruns, 0u);
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "SampleRing.h"
#include "TessaroDescriptors.h"
#include "UsbDeviceModel.h"
#include "UsbHostController.h"

namespace VirtualTessaro {

// Frames the controller's converters delay its audio, each way (its stated
// extra latency at 44100 Hz): the audio loopback is 2 x this late.
constexpr ULONGLONG kConverterDelayFrames = 310;

// One control request as the device saw it.
struct ControlRecord {
  LONGLONG time;  // machine time, 100 ns
  ULONG frame;    // USB frame
  USB_DEFAULT_PIPE_SETUP_PACKET setup;
  std::vector<UCHAR> data;  // OUT: the bytes received; IN: the bytes answered
  USBD_STATUS status;
};

// What to do with control requests that match every field that is not -1.
struct ControlRule {
  enum class Action { Stall, NeverAnswer, Fail };
  int bmRequestType = -1;
  int bRequest = -1;
  int wValue = -1;
  int wIndex = -1;
  Action action = Action::Stall;
  USBD_STATUS status = USBD_STATUS_DEV_NOT_RESPONDING;  // for Fail
  ULONG times = 0;                                      // 0: every time
};

// A fault applied to the packets of one isochronous data endpoint.
struct PacketFault {
  enum class Kind {
    None,
    ErrorStatus,  // the packet fails with `status`, no data
    Empty,        // the packet carries no data
    Short,        // at most `bytes` bytes (whatever the frames)
    OddLength,    // `bytes` more bytes than whole frames (IN) or received as is (OUT)
    OverLong,     // `bytes` more than the packet's room
  };
  Kind kind = Kind::None;
  ULONG everyNth = 1;  // every n-th packet of the endpoint
  ULONG times = 0;     // 0: for ever
  USBD_STATUS status = USBD_STATUS_CRC;
  ULONG bytes = 0;
};

struct FeedbackFault {
  enum class Kind {
    None,
    Value,        // send `value` (raw, in the speed's format)
    Length,       // send `length` bytes of the right value
    ErrorStatus,  // the packet fails with `status`
    Silent,       // empty packets
  };
  Kind kind = Kind::None;
  ULONG value = 0;
  ULONG length = 0;
  USBD_STATUS status = USBD_STATUS_CRC;
  ULONG times = 0;  // 0: for ever
};

struct Stats {
  // Configuration state.
  UCHAR configuration = 0;
  std::array<UCHAR, 8> alternateSetting{};
  ULONG sampleRate = kNominalRate;
  // Playback.
  ULONGLONG outPackets = 0;
  ULONGLONG outFramesReceived = 0;
  ULONGLONG outFramesPlayed = 0;
  ULONGLONG outBadPackets = 0;  // not whole frames, or longer than wMaxPacketSize
  ULONGLONG secondOutPackets = 0;  // packets of the second playback interface, if any
  ULONGLONG secondOutFrames = 0;
  LONG fifoLevel = 0;           // frames
  LONG fifoMin = 0;
  LONG fifoMax = 0;
  ULONG fifoUnderruns = 0;  // times the FIFO ran dry while playing
  ULONG fifoOverflows = 0;  // times it went over its capacity (frames dropped)
  bool playing = false;
  // Capture and feedback.
  ULONGLONG inPackets = 0;
  ULONGLONG inFramesSent = 0;
  ULONGLONG feedbackPackets = 0;
  ULONG lastFeedbackValue = 0;
  // MIDI.
  ULONGLONG midiOutEvents = 0;
  ULONGLONG midiInEvents = 0;
  ULONGLONG midiReads = 0;
  // Displays.
  ULONGLONG displayBytes = 0;
  // Resets seen.
  ULONG busResets = 0;
};

class Device final : public IUsbDeviceModel {
 public:
  explicit Device(const TessaroDescriptorOptions& options = ControllerOptions());
  ~Device() override;

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const TessaroDescriptorOptions& Options() const { return options_; }

  // The value of capture channel `channel` in device frame `frame` (frames
  // counted from the bus's start at the device's rate): the frame number in
  // bits 8-31, the channel in bits 0-7.
  static LONG CaptureSample(ULONGLONG frame, ULONG channel);

  // --- Descriptors -------------------------------------------------------
  std::vector<UCHAR> DeviceDescriptor() const;
  std::vector<UCHAR> ConfigurationDescriptor() const;
  // Replace what the device answers (wrong descriptors).
  void ReplaceDeviceDescriptor(std::vector<UCHAR> bytes);
  void ReplaceConfigurationDescriptor(std::vector<UCHAR> bytes);
  void ReplaceString(UCHAR index, std::vector<UCHAR> bytes);

  // --- Fault knobs ----------------------------------------------------------
  // The next `times` answers to GET_DESCRIPTOR of `type` carry a wrong type byte.
  void CorruptDescriptorType(UCHAR type, ULONG times);
  // Answers to GET_DESCRIPTOR of `type` carry at most `bytes` bytes (nullopt: off).
  void TruncateDescriptor(UCHAR type, std::optional<ULONG> bytes);
  void AddControlRule(const ControlRule& rule);
  void ClearControlRules();
  // Answers for class requests: IN requests with these fields get `answer`
  // (cut to wLength); OUT requests with these fields are accepted.
  void SetClassAnswer(UCHAR bRequest, USHORT wValue, USHORT wIndex, std::vector<UCHAR> answer);
  void SetAcceptedRates(std::vector<ULONG> rates);
  // The device's clock runs off its nominal rate by `ppm` parts per million.
  void SetRatePpm(double ppm);
  void SetCaptureFault(const PacketFault& fault);
  void SetPlaybackFault(const PacketFault& fault);
  void SetFeedbackFault(const FeedbackFault& fault);
  // Feedback follows the FIFO level back to its target (on by default).
  void SetFeedbackTracksFifo(bool on);
  // The next `times` MIDI reads fail with `status` (0: none).
  void FailMidiReads(ULONG times, USBD_STATUS status);
  // MIDI reads carry `bytes` extra bytes after their whole event packets.
  void SetMidiReadTail(ULONG bytes);
  // The next transfer on the endpoint stalls and halts it; on an isochronous
  // endpoint, which cannot stall, its next packet is not answered.
  void HaltEndpoint(UCHAR endpointAddress);
  // Leaves the bus (surprise removal through the host).
  void Unplug();

  // --- Modes ----------------------------------------------------------------
  void SetAudioLoopback(bool on);
  void SetMidiLoopback(bool on);
  // FIFO: playing starts once `startFrames` were received, and again so
  // after it ran dry; more than `capacityFrames` overflow.
  void SetPlaybackFifo(ULONG startFrames, ULONG capacityFrames);

  // --- Observation ----------------------------------------------------------
  Stats GetStats() const;
  std::vector<ControlRecord> ControlLog() const;
  void ClearControlLog();
  // MIDI event packets received on the OUT endpoint, in order: the first
  // 65536 of them.
  std::vector<std::array<UCHAR, 4>> MidiOut() const;
  // Called with every MIDI event packet received on the OUT endpoint, in
  // order and without a bound, under the device's lock (it must not call the
  // device). Empty: nothing recorded.
  void SetMidiOutRecorder(std::function<void(const std::array<UCHAR, 4>& packet)> recorder);
  // Called with the setup packet of every control request, before the
  // device answers it, on the thread that sent it and outside the device's
  // lock (the host's lock of the device may be held): it may wait, for a
  // test that acts while the sender is inside the request, but must not
  // call the device. Set before the requests it is to see; empty: none.
  void SetControlObserver(std::function<void(const USB_DEFAULT_PIPE_SETUP_PACKET& setup)> observer);
  // Queues USB-MIDI event packets (whole 4-byte packets) for the IN endpoint.
  void InjectMidiIn(const std::vector<std::array<UCHAR, 4>>& packets);
  // Called with every played block of playback frames (4 channels each,
  // interleaved), in order. Empty: nothing recorded.
  void SetPlaybackRecorder(std::function<void(const LONG* samples, ULONG frames)> recorder);

  // --- IUsbDeviceModel --------------------------------------------------------
  void Attach(IUsbDeviceHost* host) override;
  bool IsHighSpeed() const override;
  USBD_STATUS ControlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred) override;
  USBD_STATUS IsochronousPacket(UCHAR endpointAddress, ULONGLONG microframe, UCHAR* data, ULONG capacity,
                                ULONG* length) override;
  USBD_STATUS BulkOrInterruptTransfer(UCHAR endpointAddress, UCHAR* data, ULONG capacity, ULONG* length) override;
  void BusReset() override;

 private:
  struct ClassAnswer {
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    std::vector<UCHAR> answer;
  };

  // All below run with lock_ held.
  USBD_STATUS StandardRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred);
  USBD_STATUS ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred);
  USBD_STATUS GetDescriptor(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred);
  std::optional<ControlRule> MatchRule(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
  bool InterfaceExists(UCHAR number, UCHAR alternate) const;
  static bool TakeFault(const PacketFault& fault, ULONGLONG& counter, ULONG& remaining);
  void ResetPlayback();
  void ApplyRate();
  // Device frames produced up to bus time `microframe` (exclusive).
  ULONGLONG FramesBefore(ULONGLONG microframe) const;
  void AdvancePlayback(ULONGLONG microframe);
  void KeepForLoopback(ULONGLONG firstFrame);
  void TakeLoopbackFrames(ULONGLONG frame, ULONG count, LONG* samples);
  USBD_STATUS PlaybackPacket(ULONGLONG microframe, const UCHAR* data, ULONG length);
  USBD_STATUS CapturePacket(ULONGLONG microframe, UCHAR* data, ULONG capacity, ULONG* length);
  USBD_STATUS FeedbackPacket(UCHAR* data, ULONG capacity, ULONG* length);
  USBD_STATUS MidiRead(UCHAR* data, ULONG capacity, ULONG* length);
  void MidiWrite(const UCHAR* data, ULONG length);
  void Record(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, const UCHAR* data, ULONG length, USBD_STATUS status);
  UCHAR PlaybackFrameBytes() const { return static_cast<UCHAR>(options_.playbackChannels * options_.subslotSize); }
  UCHAR CaptureFrameBytes() const { return static_cast<UCHAR>(options_.captureChannels * options_.subslotSize); }

  const TessaroDescriptorOptions options_;
  mutable std::mutex lock_;
  IUsbDeviceHost* host_ = nullptr;

  std::vector<UCHAR> deviceDescriptor_;
  std::vector<UCHAR> configurationDescriptor_;
  std::vector<std::pair<UCHAR, std::vector<UCHAR>>> strings_;

  // Knobs.
  UCHAR corruptType_ = 0;
  ULONG corruptTimes_ = 0;
  std::vector<std::pair<UCHAR, ULONG>> truncations_;
  std::vector<ControlRule> rules_;
  std::vector<ClassAnswer> classAnswers_;
  std::vector<ULONG> acceptedRates_{kNominalRate};
  double ratePpm_ = 0;
  ULONGLONG rateMilliHz_ = ULONGLONG{kNominalRate} * 1000;  // device rate, mHz
  PacketFault captureFault_;
  PacketFault playbackFault_;
  FeedbackFault feedbackFault_;
  ULONGLONG capturePacketCount_ = 0;
  ULONGLONG playbackPacketCount_ = 0;
  ULONG captureFaultsLeft_ = 0;
  ULONG playbackFaultsLeft_ = 0;
  ULONG feedbackFaultsLeft_ = 0;
  bool feedbackTracksFifo_ = true;
  ULONG midiReadFailures_ = 0;
  USBD_STATUS midiReadFailure_ = USBD_STATUS_SUCCESS;
  ULONG midiReadTail_ = 0;
  std::vector<UCHAR> haltNext_;
  bool audioLoopback_ = false;
  bool midiLoopback_ = false;
  ULONG fifoStartFrames_ = 88;  // 2 ms at 44100 Hz
  ULONG fifoCapacityFrames_ = 1024;

  // State.
  Stats stats_;
  // The device's frame count, in 1/8000000 frames (exact: no fraction is
  // lost at a rate change), is rateBaseUnits_ at bus time rateBaseMicroframe_
  // and grows at rateMilliHz_ a microframe from there.
  ULONGLONG rateBaseMicroframe_ = 0;
  ULONGLONG rateBaseUnits_ = 0;
  ULONGLONG lastMicroframe_ = 0;
  // Bus time at which the last capture packet's frames ended; a rate change
  // takes effect from there, so that the next packet goes on where it ended.
  bool captured_ = false;
  ULONGLONG captureEndMicroframe_ = 0;
  bool underrunning_ = false;
  UCHAR clockSelectorInput_ = 1;
  // Playback FIFO: frames received and not yet played (playback samples, 4
  // channels interleaved, only kept for loopback and the recorder).
  LONGLONG fifoFrames_ = 0;
  SampleRing fifoSamples_;
  bool keepSamples_ = false;
  ULONGLONG playStartFrame_ = 0;  // device frame count when playing started
  SampleRing loopbackSamples_;      // played frames waiting for capture
  ULONGLONG loopbackFrontFrame_ = 0;  // device frame count of the first of them
  std::function<void(const LONG*, ULONG)> recorder_;
  std::vector<LONG> recordScratch_;
  std::vector<LONG> packetScratch_;  // one packet's samples
  std::vector<ControlRecord> log_;
  std::vector<std::array<UCHAR, 4>> midiOut_;
  std::function<void(const std::array<UCHAR, 4>&)> midiOutRecorder_;
  std::function<void(const USB_DEFAULT_PIPE_SETUP_PACKET&)> controlObserver_;
  std::deque<UCHAR> midiIn_;
};

// Where a Tessaro is plugged in by default: PCI 0:20.0, root hub port 1.
USB_TOPOLOGY_ADDRESS DefaultTopology();

// The port options for `device`: its topology and the hardware ids the hub
// gives it ("USB\VID_2A7C&PID_0C41&REV_0123&MI_00", "USB\VID_2A7C&PID_0C41&MI_00"
// for the controller's audio function; no "&MI_00" for the displays).
UsbPortOptions PortOptions(const Device& device, const USB_TOPOLOGY_ADDRESS& topology = DefaultTopology());

}  // namespace VirtualTessaro
