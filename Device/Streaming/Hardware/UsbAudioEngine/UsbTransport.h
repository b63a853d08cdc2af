// UsbTransport: the streaming engine's view of the USB device.
//
// Control half (UsbTransport.cpp): reads the descriptors, configures the
// device, selects the alternate settings of the audio-streaming interfaces,
// builds the table of pipes with the audio format of each endpoint, allocates
// the isochronous transfer buffers and performs every synchronous request.
// Streaming half (UsbTransportIso.cpp): keeps a fixed number of isochronous
// URBs in flight on the audio pipes, sizes every OUT packet from the device's
// feedback, watches the schedule and hands every completed transfer to its
// client (ITransportClient).
//
// Ownership: embedded in the StreamingEngine, which owns it and outlives every
// request it sends. Every IRP in flight holds a reference of the device
// context's remove lock. StopStreaming returns only when every transfer of
// the stream has come back and no completion uses the transport any more;
// the last completion still releases its remove-lock reference afterwards,
// so the device context waits for its remove lock before it goes.
//
// Execution context:
//   - Initialize, ReleaseConfiguration, the Select* operations, every
//     synchronous request, StartStreaming and StopStreaming: PASSIVE_LEVEL.
//     Synchronous requests and configuration changes hold the control mutex
//     for their whole duration; the engine mutex, when held, is taken first.
//   - The completion routines: DISPATCH_LEVEL, any processor; they allocate
//     nothing (every transfer is made at the start and reused), and take the
//     schedule and cancel spin locks briefly.
//   - GetCurrentFrameNumber: any IRQL up to DISPATCH_LEVEL.
#pragma once

#include <algorithm>
#include <atomic>

#include "AdapterLink.h"
#include "Usb.h"
#include "UsbTransportDescriptors.h"
#include "WinKernel.h"

// The isochronous safety offset's range: beyond 8 ms the URBs in flight no
// longer grow, and no schedule survives a lateness above 15 ms. The offset
// never leaves it, however it is set or adapts; the router's rings leave room
// for the largest.
constexpr LONG kDefaultSafetyOffsetMs = 3;
constexpr LONG kMaxSafetyOffsetMs = 15;
inline LONG HeldSafetyOffset(LONG milliseconds) { return std::clamp<LONG>(milliseconds, 0, kMaxSafetyOffsetMs); }

// Which alternate setting each of the interfaces 0-7 streams on (0 = leave the
// interface alone), and whether an explicit feedback endpoint is used. The
// transport compares selections by identity.
struct AlternateSettingSelection {
  UCHAR alternateSettings[8];
  bool explicitFeedback;
};

// The controller's streaming selection: interfaces 1 and 2 on alternate
// setting 1, with explicit feedback.
extern const AlternateSettingSelection kStreamingSelection;

// A class-specific request to an interface of the device.
struct ClassRequest {
  UCHAR request;  // bRequest
  USHORT value;   // wValue
  USHORT index;   // wIndex: entity or interface
  ULONG length;   // bytes of data, at most 0xFFFF
};

enum class TransferDirection { In, Out };

// Status flags handed to TransferComplete.
constexpr ULONG kStatusOutEndpointError = 0x4;
constexpr ULONG kStatusInEndpointError = 0x8;

// What the transport calls while it streams. Every method is called at
// DISPATCH_LEVEL from a completion routine and must neither block nor wait.
class ITransportClient {
 public:
  // An OUT URB is being prepared: returns the data to send, `frames` sample
  // frames starting at the transfer's start frame; `buffer` is the slot's own
  // buffer, which the client may fill and return.
  virtual PUCHAR FillOutput(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer, ULONG copyFlag,
                            ULONG previousStartFrame, ULONG previousFrames) = 0;
  // An OUT transfer that FillOutput prepared has completed; `outputBlock` as
  // FillOutput was given it.
  virtual void OutputDone(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer) = 0;
  // A transfer of the master pipe completed. `data` holds `frames` captured
  // sample frames, packed (null when the master is an OUT pipe); `outFrames`
  // are the frames the OUT pipe was given for the same start frame.
  virtual void TransferComplete(ULONG startFrame, ULONG frames, ULONG channelOffset, const UCHAR* data,
                                ULONG statusFlags, ULONG outFrames, LONG safetyOffsetMs) = 0;
  // Streaming ended on an error that a restart mends.
  virtual void StreamError() = 0;

 protected:
  ~ITransportClient() = default;
};

class UsbTransport;

// Bounds of the tables.
constexpr ULONG kMaxPipes = 30;
constexpr ULONG kMaxSlots = 15;              // URBs in flight a pipe, at most
constexpr ULONG kMaxPacketsPerUrb = 32;
// URBs a pipe keeps in flight when streaming starts at a safety offset.
inline ULONG UrbsForSafetyOffset(LONG milliseconds) {
  return std::min<ULONG>(static_cast<ULONG>(std::max<LONG>(milliseconds, 0)) + 7, kMaxSlots);
}
constexpr ULONG kFramesPerTransferBuffer = 4;  // ms of data a transfer buffer holds
constexpr ULONG kMillisecondsPerUrb = 1;       // USB frames an isochronous URB spans
// wValue of the UAC2 sampling frequency control (SendAudioControlRequest).
constexpr USHORT kSamplingFrequencyControl = 0x0100;
constexpr ULONG kMaxConfigurations = 4;
constexpr ULONG kMaxInterfaces = 32;
constexpr ULONG kFeedbackInterval = 7;  // USB frames between two feedback URBs

struct PipeRecord;

// One isochronous URB with its IRP (pool tag "TrOb"). Every audio pipe keeps
// one per slot, the feedback pipe two, made at the start of a stream and
// reused by their completions until it stops.
struct IsoTransfer {
  PIRP irp;
  PURB urb;               // pool tag "Urb ", 152 + 12 x maximum packets bytes
  ULONG urbLength;
  ULONG slot;
  // USB frame of the transfer's first packet, unless `asap`. Frame numbers
  // are the bus's 32-bit count, which wraps after 49.7 days: every value is
  // a frame, and frames are compared modulo 2^32 only.
  ULONG startFrame;
  bool asap;              // as soon as possible after what the pipe has queued
  PipeRecord* pipe;
  UsbTransport* transport;
  ULONG generation;       // completion count of the slot this transfer carries
  LONG firstPass;         // 1 until the transfer has completed once
  ULONG frames;           // sample frames this URB carries
  std::atomic<bool> inFlight;  // sent and not finally completed; cleared under the cancel spin lock
  UCHAR feedback[8];      // feedback URBs: the value as received
};

// One endpoint of a selected interface (pool tag "Pipe").
struct PipeRecord {
  USBD_PIPE_INFORMATION info;  // as returned by the stack
  UCHAR interfaceNumber;
  ULONG channelOffset;  // channels of the earlier audio-streaming interfaces of the same direction
  StreamFormatInfo format;
  std::atomic<LONG> outstanding;  // IRPs of this pipe in the lower driver
  KEVENT idle;                    // notification event, set when outstanding drops to 0
  PUCHAR buffers[kMaxSlots];      // isochronous data pipes only
  bool contiguousBuffers;         // OUT: physically contiguous memory below 4 GB
  ULONG bytesPerUsbFrame;         // packets a USB frame x maximum packet size

  // Streaming half.
  bool master;
  // Slot of the last completion, -1 before the first. A cancelled master URB
  // completes on the stopping thread while others complete on the DPC thread.
  std::atomic<LONG> lastSlot;
  ULONG completions[kMaxSlots];        // completion count per slot
  IsoTransfer* transfers[kMaxSlots];   // the slot transfers (feedback: the two feedback transfers)
  // OUT: the start frame (high half) and frames (low half) of the URB filled
  // last, exchanged whole: two completions of the pipe may fill at once (one
  // refused as it was sent runs on the sending thread).
  std::atomic<ULONG64> lastFill;
  ULONG lastFeedbackFrame;             // valid once feedbackScheduled
  bool feedbackScheduled;              // a feedback URB was scheduled at a frame of its own
  ULONG feedbackInterval;
  UCHAR feedback[8];                   // the last feedback value received

  bool IsAudioData() const {
    return info.PipeType == UsbdPipeTypeIsochronous && !format.IsFeedback() && !format.IsMidi();
  }
  bool IsFeedback() const { return info.PipeType == UsbdPipeTypeIsochronous && format.IsFeedback(); }
  bool IsIn() const { return USB_ENDPOINT_DIRECTION_IN(info.EndpointAddress); }
};

// One bulk or interrupt transfer of a MIDI pipe (pool tag "TrOb"): its IRP,
// its URB (kBulkUrbBytes, "Urb ") and a data buffer of the pipe's maximum
// packet size ("Data"). MIDI IN keeps two for as long as the MIDI transfers
// run; MIDI OUT makes one per transfer and frees it on completion.
struct BulkTransfer {
  PIRP irp;
  PURB urb;
  PipeRecord* pipe;
  UsbTransport* transport;
  PUCHAR data;
  ULONG capacity;  // bytes of data: the pipe's maximum packet size
  ULONG used;      // OUT: bytes of event packets placed so far
  ULONG failures;  // IN: failed completions in a row
  LONG ended;      // IN: 1 once the read ended and is no longer sent
};

// MIDI IN data: a completed read's buffer and the bytes received. Called at
// DISPATCH_LEVEL from the read's completion; must not block.
using MidiInDataCallback = void (*)(PVOID context, const UCHAR* buffer, ULONG bytes);
// A MIDI IN read ended on a stalled endpoint or on failures past the count:
// the owner calls RestartMidiInTransfers at PASSIVE_LEVEL. Called at
// DISPATCH_LEVEL under the transport's cancel lock; must not block.
using MidiInRecoveryCallback = void (*)(PVOID context);

class UsbTransport {
 public:
  UsbTransport();
  ~UsbTransport();
  UsbTransport(const UsbTransport&) = delete;
  UsbTransport& operator=(const UsbTransport&) = delete;

  // The device context's link; set once before the first Initialize.
  void SetAdapterLink(AdapterLink* link) { link_ = link; }

  // ---- Control half (PASSIVE_LEVEL) ----

  // Queries the bus interface, reads the descriptors, configures the device,
  // selects the alternate settings and finds the clock entities.
  NTSTATUS Initialize(const AlternateSettingSelection* selection);
  // Frees descriptors, interface copies, pipe records and buffers and leaves
  // the device unconfigured.
  void ReleaseConfiguration();

  NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, PUCHAR* buffer,
                         ULONG* received);
  NTSTATUS SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting);
  NTSTATUS SelectAllStreamingInterfaces(bool idle);
  NTSTATUS SelectAlternateSettings(const AlternateSettingSelection* selection);
  NTSTATUS SelectAndCountChannels(const AlternateSettingSelection* selection, ULONG* inputChannels,
                                  ULONG* outputChannels);

  NTSTATUS SubmitUrbSync(PURB urb);
  // `data` holds request.length bytes; *transferred (when given) receives the bytes moved.
  NTSTATUS SendClassRequest(TransferDirection direction, const ClassRequest& request, PVOID data,
                            ULONG* transferred = nullptr);
  NTSTATUS SendAudioControlRequest(USHORT value, USHORT index, PVOID data, ULONG length, bool set);
  NTSTATUS SetClockRate(ULONG rate);
  NTSTATUS SetClockSelector(UCHAR input);
  NTSTATUS AbortPipe(PipeRecord* pipe);
  NTSTATUS ResetPipe(PipeRecord* pipe);
  NTSTATUS GetCurrentFrameNumber(ULONG* frame);
  NTSTATUS GetTopologyAddress(USB_TOPOLOGY_ADDRESS* address);
  // IOCTL_INTERNAL_USB_CYCLE_PORT: the hub takes the device off the port and
  // enumerates it again.
  NTSTATUS CyclePort();

  // From the device descriptor: the ids the transport learnt from the first
  // descriptor read that succeeded, which a stop or a power-down does not
  // forget; until then the descriptors are read first (under the control
  // mutex). 0 when they cannot be read. PASSIVE_LEVEL.
  USHORT GetVendorId();
  USHORT GetProductId();
  USHORT GetDeviceRelease();
  // Reads the device descriptor unless its ids are known already; success
  // once they are.
  NTSTATUS ReadIdentity();

  // ---- Streaming half ----

  // PASSIVE_LEVEL, engine mutex held.
  NTSTATUS StartStreaming(ITransportClient* client);
  void StopStreaming();

  bool IsStreaming() const { return streaming_.load(std::memory_order_acquire); }
  bool IsHighSpeed() const { return highSpeed_; }
  ULONG NominalRate() const { return nominalRate_; }
  ULONG MeasuredRate() const { return measuredRate_; }
  LONG SafetyOffset() const { return safetyOffsetMs_.load(); }
  // Held within 0..kMaxSafetyOffsetMs: at least seven URBs stay in flight.
  void SetSafetyOffset(LONG milliseconds) { safetyOffsetMs_ = HeldSafetyOffset(milliseconds); }
  bool ExplicitFeedbackValid() const { return explicitFeedbackValid_.load(); }
  ULONG UrbsInFlight() const { return urbCount_; }
  LONGLONG TotalFrames() const { return totalFrames_.load(); }
  ULONG InputChannels() const { return channels_[kIn]; }
  ULONG OutputChannels() const { return channels_[kOut]; }
  ULONG RestartCount() const { return restartCount_; }

  // Pipes, for the engine and for tests.
  ULONG PipeCount() const { return pipeCount_; }
  PipeRecord* Pipe(ULONG index) const { return index < pipeCount_ ? pipes_[index] : nullptr; }
  const UCHAR* ConfigurationDescriptor(ULONG* length) const;
  const UCHAR* ProductString() const { return productString_; }
  ClockEntities Clocks() const { return clocks_; }

  // ---- MIDI transfers (UsbTransportMidi.cpp) ----

  static constexpr ULONG kBulkUrbBytes = 128;
  // Reads that fail this many times in a row (on a bus error, say) end and
  // ask for a recovery, as a read on a stalled endpoint does at once.
  static constexpr ULONG kMaxMidiReadFailures = 8;
  // Recoveries in a row, with no read done in between and each soon after
  // the last (the restarted reads failed at once), before the input is given
  // up for lost.
  static constexpr ULONG kMaxMidiInRestarts = 4;

  // The MIDI pipes of the selected interfaces: the MIDI IN pipe, and the last
  // MIDI OUT pipe; null when the device has none.
  PipeRecord* MidiInPipe() const;
  PipeRecord* MidiOutPipe() const;
  // Set before the reads start; the callbacks are read in every completion.
  void SetMidiInData(MidiInDataCallback callback, PVOID context, MidiInRecoveryCallback recovery = nullptr);
  // PASSIVE_LEVEL or DISPATCH_LEVEL. Starts `count` (at most 2) reads on an
  // IN MIDI pipe of type bulk or interrupt.
  NTSTATUS StartMidiInTransfers(PipeRecord* pipe, ULONG count);
  // DISPATCH_LEVEL, from the MIDI clock tick only (which serialises them).
  // Places a 4-byte event packet with `port` as its cable number in the
  // pending OUT transfer; 1 when that filled the transfer and it was sent,
  // 0 when it waits, or a negative NTSTATUS (STATUS_UNSUCCESSFUL without a
  // MIDI OUT pipe, STATUS_INSUFFICIENT_RESOURCES, STATUS_INVALID_PARAMETER for
  // a port above 15) with nothing placed, or STATUS_DELETE_PENDING when the
  // transfer it filled was dropped because the device is going away.
  LONG AppendMidiOutPacket(const UCHAR* packet, ULONG port);
  // Sends the pending OUT transfer when it holds data; STATUS_DELETE_PENDING
  // when the device is going away and its packets were dropped.
  NTSTATUS FlushMidiOut();
  // MIDI OUT transfers in flight on the last MIDI OUT pipe.
  LONG MidiOutInFlight() const;
  // PASSIVE_LEVEL: cancels the reads and waits for them; waits at most 1 s
  // for the OUT transfers, then aborts the pipe (again, until an abort goes
  // down) and waits until every one has come back.
  void StopMidiTransfers();
  // PASSIVE_LEVEL, engine mutex held, while the MIDI transfers run: stops the
  // reads, resets the MIDI IN pipe and starts the reads again. Refused, and
  // counted as lost, after kMaxMidiInRestarts in a row with no read done,
  // each soon after the last.
  NTSTATUS RestartMidiInTransfers();
  // MIDI IN reads lost for good: ended on a failure with no recovery to ask,
  // given up after the restarts, or a restart that failed.
  ULONG MidiInLost() const { return midiInLost_.load(std::memory_order_relaxed); }
  // Any IRQL: a recovery that its owner could not carry out.
  void NoteMidiInLost() { midiInLost_.fetch_add(1, std::memory_order_relaxed); }
  bool MidiTransfersRunning() const { return midiRunning_; }
  void SetMidiTransfersRunning() { midiRunning_ = true; }

  static NTSTATUS OnBulkInComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  static NTSTATUS OnMidiOutComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  // Completion routines (DISPATCH_LEVEL), trampolines to the methods below.
  static NTSTATUS OnIsoTransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  static NTSTATUS OnIsoTransferCompleteChained(PDEVICE_OBJECT device, PIRP irp, PVOID context);
  static NTSTATUS OnFeedbackTransferComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);

  // Packets a slot's URB carries and their frames, from the measured rate and
  // the implicit-feedback ring. Exposed for tests of the packet sizes.
  ULONG NextPacketFrames();

 private:
  enum Direction { kIn = 0, kOut = 1 };

  // One URB slot's schedule, guarded by scheduleLock_.
  struct SlotSchedule {
    UCHAR packetFrames[kMaxPacketsPerUrb];  // sample frames of each packet of the slot's next URB
    ULONG packetCount;
    ULONG frames;      // sample frames of the next URB
    ULONG startFrame;  // USB frame of the next URB
    ULONG generation;  // completion count it last scheduled
    struct {
      ULONG startFrame;
      ULONG frames;
    } history[2];      // the slot's last two URBs, newest first
  };

  // Control half.
  NTSTATUS QueryBusInterface();
  NTSTATUS ReadDescriptors();
  NTSTATUS ReadString(UCHAR index, ULONG extra, PUCHAR* out);
  NTSTATUS Configure();
  NTSTATUS RebuildPipes();
  NTSTATUS CreatePipeRecord(const USBD_PIPE_INFORMATION& info, UCHAR interfaceNumber, ULONG channelOffset,
                            const StreamFormatInfo& format);
  NTSTATUS AllocateTransferBuffers(PipeRecord* pipe);
  void FreePipe(PipeRecord* pipe);
  void FreeAllPipes();
  void FreeInterfaces();
  void FreeDescriptors();
  NTSTATUS CallLowerThrottled(PIRP irp);
  // PASSIVE_LEVEL: aborts the MIDI OUT pipe until an abort goes down, and
  // waits until every transfer of the pipe has come back.
  void AbortMidiOut(PipeRecord* out);
  NTSTATUS SendIrpSync(PIRP irp, bool limitWait);
  // An internal device control request down the stack, waited for (within
  // the synchronous timeout); `argument` goes in Argument1. PASSIVE_LEVEL.
  NTSTATUS SendInternalRequestSync(ULONG ioControlCode, PVOID argument);
  NTSTATUS SendPipeRequest(USHORT function, PipeRecord* pipe);
  LONG FindInterfaceOffset(LONG number, LONG alternate, LONG cls = -1, LONG subclass = -1) const;
  PUSBD_INTERFACE_INFORMATION InterfaceInfo(UCHAR number) const;

  // Streaming half.
  PipeRecord* FindMasterPipe() const;
  PipeRecord* FindFeedbackPipe() const;
  bool HasOutPipe() const;
  ULONG OutputBlockOf(const PipeRecord* pipe) const;
  void ComputeSlotPackets(SlotSchedule* slot);
  ULONG AccumulatorFrames(ULONG* accumulator) const;
  IsoTransfer* CreateTransfer(PipeRecord* pipe, ULONG slot);
  void FreeTransfer(IsoTransfer* transfer);
  void FreeIdleTransfers();
  void FillIsoUrb(IsoTransfer* transfer);
  NTSTATUS SubmitTransfer(IsoTransfer* transfer, PIO_COMPLETION_ROUTINE routine, bool alreadyCounted);
  NTSTATUS ProcessTransfer(IsoTransfer* transfer);
  bool AdaptToLatenessLocked(const IsoTransfer* transfer, ULONG start, ULONG urbFrames, ULONG now, LONG lateness);
  void ProcessOut(IsoTransfer* transfer);
  void ProcessIn(IsoTransfer* transfer);
  void ScheduleSlot(IsoTransfer* transfer);
  void NoteSlotCompletion(IsoTransfer* transfer);
  void EndStream(bool notify);
  // Ends the stream for a schedule that fell behind: one ms more of safety
  // offset (up to 15), then StreamError.
  void EndStreamBehind();
  void FinalCompletion(IsoTransfer* transfer);
  void DropOutstanding(PipeRecord* pipe);
  void DropOutstandingLocked(PipeRecord* pipe);
  // Counts one more transfer of the pipe in flight, clearing its idle event
  // when it was idle; under the cancel lock, as DropOutstanding.
  void RaiseOutstanding(PipeRecord* pipe);
  NTSTATUS StartFeedback(PipeRecord* pipe);
  // `asap`: as soon as possible, `startFrame` unused.
  NTSTATUS SubmitFeedback(IsoTransfer* transfer, ULONG startFrame, bool asap, bool again);
  void StopPipe(PipeRecord* pipe);
  LONGLONG CompletionTime100ns() const;
  void BusFrameNumber(ULONG* frame) const;
  static bool IsFinalStatus(NTSTATUS status);

  BulkTransfer* CreateBulkTransfer(PipeRecord* pipe);
  void FreeBulkTransfer(BulkTransfer* transfer);
  void FillBulkUrb(BulkTransfer* transfer);
  void SubmitBulk(BulkTransfer* transfer, PIO_COMPLETION_ROUTINE routine);
  NTSTATUS CompleteBulkIn(PIRP irp, BulkTransfer* transfer);
  NTSTATUS CompleteMidiOut(PIRP irp, BulkTransfer* transfer);
  void WaitForMidiCompletions();
  void StopMidiInTransfers();

  NTSTATUS CompleteMaster(PIRP irp, IsoTransfer* transfer);
  NTSTATUS CompleteChained(PIRP irp, IsoTransfer* transfer);
  NTSTATUS CompleteFeedback(PIRP irp, IsoTransfer* transfer);

  AdapterLink* link_ = nullptr;
  KMUTEX controlMutex_;    // serialises every control request and configuration change
  KEVENT completionEvent_;  // notification; set after each master-pipe completion
  std::atomic<LONGLONG> lastCompletionTime_{0};  // 100-ns units

  // Bus speed constants.
  bool highSpeed_ = false;
  ULONG packetsPerSecond_ = 1000;
  ULONG packetsPerFrame_ = 1;
  ULONG maxPacketsPerUrb_ = 4;

  // Descriptors; read, kept and freed under the control mutex.
  PUCHAR deviceDescriptor_ = nullptr;  // 18 bytes, "PUSB"
  // The device's ids once a device descriptor was read: bit 48 set, the
  // release in bits 32-47, the product in 16-31, the vendor in 0-15. Kept
  // for the life of the transport, read without the mutex.
  static constexpr ULONGLONG kIdentityKnown = 1ULL << 48;
  std::atomic<ULONGLONG> identity_{0};
  USHORT IdentityField(ULONG shift);
  PUCHAR manufacturerString_ = nullptr;
  PUCHAR productString_ = nullptr;
  PUCHAR configurations_[kMaxConfigurations] = {};
  ULONG configurationLengths_[kMaxConfigurations] = {};
  ULONG configurationCount_ = 0;
  ULONG selectedConfiguration_ = 0;
  USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
  PUSBD_INTERFACE_INFORMATION interfaces_[kMaxInterfaces] = {};  // "Info"
  ULONG interfaceCount_ = 0;
  USB_BUS_INTERFACE_USBDI_V1 busInterface_{};
  bool busInterfaceHeld_ = false;

  // Pipe table; changed only under the control mutex while not streaming.
  PipeRecord* pipes_[kMaxPipes] = {};
  ULONG pipeCount_ = 0;
  const AlternateSettingSelection* selection_ = nullptr;

  bool hasAudioStreaming_ = false;
  bool hasMidiStreaming_ = false;
  bool explicitFeedback_ = false;
  ULONG audioInterfaces_[2] = {};
  ULONG channels_[2] = {};
  ULONG midiInterfaces_[2] = {};
  ClockEntities clocks_{};

  // Rates.
  ULONG nominalRate_ = 0;
  ULONG measuredRate_ = 0;
  ULONG fraction_ = 0;  // measured rate mod packets a second: extra frames over packetsPerSecond_ packets

  // Streaming state.
  ITransportClient* client_ = nullptr;
  std::atomic<bool> streaming_{false};
  std::atomic<ULONG> statusFlags_{0};
  // Start frame of the first OUT transfer of this stream whose data the
  // client filled; OUT transfers before it (the silent first pass) took no
  // frames from the client. Set in the OUT path, read in the IN completion.
  std::atomic<bool> clientOutputStarted_{false};
  std::atomic<ULONG> firstClientOutputFrame_{0};
  ULONG packetAccumulator_ = 0;   // OUT packet sizes; guarded by scheduleLock_
  ULONG silenceAccumulator_ = 0;  // silence in place of empty IN packets; guarded by scheduleLock_
  ULONG urbCount_ = 0;            // URBs in flight a pipe: one a slot
  ULONG framesPerMs_ = 0;
  ULONG usbFramesInFlight_ = 0;   // sum over the slots of USB frames a URB; guarded by scheduleLock_
  // The first frame the master's schedule planned, or kNoFrame before it;
  // set under scheduleLock_, read by the feedback completion.
  static constexpr ULONGLONG kNoFrame = ~0ULL;
  std::atomic<ULONGLONG> firstScheduledFrame_{kNoFrame};
  SlotSchedule slots_[kMaxSlots] = {};
  PipeRecord* masterPipe_ = nullptr;
  PipeRecord* feedbackPipe_ = nullptr;
  std::atomic<LONGLONG> totalFrames_{0};

  // Implicit feedback: recorded IN packet sizes (frames); written by the
  // master completion and read by the slot scheduling, both under scheduleLock_.
  USHORT implicitRing_[1024] = {};
  ULONG implicitWrite_ = 0;
  ULONG implicitRead_ = 0;
  ULONG implicitSum_ = 0;    // of the last 1023 entries at most
  ULONG implicitCount_ = 0;

  // Master completions may run on two processors at once (one refused while
  // it was sent, on the sending thread): the offset is changed, and the
  // correction and the adaptation are read and changed, under scheduleLock_.
  std::atomic<LONG> safetyOffsetMs_{3};
  LONG correction_ = -1;  // -1 until the first completion after a start
  LONG adaptationTimerMs_ = 0;
  LONG windowMaximum_ = 1;
  ULONG restartCount_ = 0;
  ULONG feedbackFailures_ = 0;
  std::atomic<bool> explicitFeedbackValid_{false};  // set by the feedback completion, read by the IN completions

  // MIDI. midiReads_ change at PASSIVE_LEVEL only (start and stop);
  // pendingOut_ belongs to the clock tick.
  MidiInDataCallback midiInData_ = nullptr;
  MidiInRecoveryCallback midiInRecovery_ = nullptr;
  PVOID midiInContext_ = nullptr;
  std::atomic<ULONG> midiInRestarts_{0};  // recoveries in a row, each soon after the last, no read done
  ULONGLONG midiInRestartTime_ = 0;       // of the last recovery; PASSIVE_LEVEL, engine mutex held
  std::atomic<ULONG> midiInLost_{0};
  BulkTransfer* midiReads_[2] = {};
  BulkTransfer* pendingOut_ = nullptr;
  bool midiRunning_ = false;
  bool midiStopping_ = false;  // no MIDI IN read is sent again; guarded by the cancel lock
  bool midiInRecoveryAsked_ = false;  // by a read of this start; guarded by the cancel lock

  KSPIN_LOCK scheduleLock_;
  KSPIN_LOCK cancelLock_;
  std::atomic<PKTHREAD> cancelOwner_{nullptr};  // the thread that holds cancelLock_ while it cancels or resubmits

  // Holds the cancel lock for a scope, unless this thread holds it already: a
  // completion that a stop's cancel (or a resubmission) runs inline on the
  // thread that holds the lock. Any IRQL up to DISPATCH_LEVEL.
  class CancelLockHold {
   public:
    explicit CancelLockHold(UsbTransport* transport)
        : taken_(transport->cancelOwner_.load() != KeGetCurrentThread()) {
      if (taken_) KeAcquireInStackQueuedSpinLock(&transport->cancelLock_, &handle_);
    }
    ~CancelLockHold() {
      if (taken_) KeReleaseInStackQueuedSpinLock(&handle_);
    }
    CancelLockHold(const CancelLockHold&) = delete;
    CancelLockHold& operator=(const CancelLockHold&) = delete;

   private:
    const bool taken_;
    KLOCK_QUEUE_HANDLE handle_;
  };
};
