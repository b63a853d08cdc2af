// The streaming pins of the MIDI filters.
//
// A render pin (MIDI byte stream or DirectMusic) reads the events of each
// frame and writes them, at their times, to its MidiOutPortStream; a frame
// completes once the stream no longer refers to its bytes (a clone of the
// leading edge per event that the stream keeps). A capture pin clones the
// frames that arrive and fills them, one event each, from its
// MidiInPortStream: KSMUSICFORMAT records for the byte stream,
// DMUS_EVENTHEADER records for DirectMusic.
//
// Frames come from user mode: every header and payload is bounded by the
// frame's size before it is read or written. An event that a capture frame
// cannot hold stays in the stream and the frame completes empty with
// STATUS_BUFFER_TOO_SMALL; a render frame whose events run past its data
// completes with STATUS_INVALID_PARAMETER after the events before that.
//
// Threads: states, creation and closing at PASSIVE_LEVEL under the pin's
// control mutex; processing at DISPATCH_LEVEL; the port stream's callbacks
// at DISPATCH_LEVEL with the port manager's list lock held; capture fills at
// PASSIVE_LEVEL, in the caller or in a work item ("MiCq") that holds the
// remove lock. cloneLock_ serialises the walks over the pin's clones; the
// busy counter lets one fill (or one direct write) at a time use them.
// Kernel streaming does not hold a state change back while a Process runs
// on another processor: the pin lets Process use its port stream only from
// RUN until it leaves RUN, and a state change that ends that waits for the
// Process (and, at STOP, the fill) under way before it stops or destroys
// the stream or completes frames.
#pragma once

#include <atomic>

#include "Ks.h"
#include "KsMedia.h"
#include "MidiPortManager.h"
#include "WinKernel.h"

class KsAdapter;
struct MidiFilterContext;

// A DirectMusic event in a frame.
#pragma pack(push, 4)
struct DMUS_EVENTHEADER {
  ULONG cbEvent;
  ULONG dwChannelGroup;
  LONGLONG rtDelta;
  ULONG dwFlags;
};
#pragma pack(pop)
static_assert(sizeof(DMUS_EVENTHEADER) == 20);
constexpr ULONG DMUS_EVENT_STRUCTURED = 0x00000001;

class MidiPin final : public IMidiInStreamOwner, public IMidiOutStreamOwner {
 public:
  enum Format : ULONG { kByteStream = 0, kDirectMusic = 1 };
  static constexpr ULONG kWorkTag = 0x7143694D;  // 'MiCq'
  static constexpr ULONG kMaxClonesPerPass = 128;

  static const KSPIN_DISPATCH kCaptureDispatch;
  static const KSPIN_DISPATCH kRenderDispatch;
  static NTSTATUS IntersectFormat(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                                  PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);

  // The port stream exists and runs. Any IRQL up to DISPATCH_LEVEL.
  bool IsRunning();
  bool HasStream() const;
  bool IsCapture() const { return capture_; }
  Format StreamFormat() const { return format_; }

  // IMidiInStreamOwner (capture pins).
  LONG OnInputEvent(MidiInPortStream* stream, ULONGLONG timestamp, const UCHAR* bytes, ULONG length,
                    bool complete) override;
  void OnInputAvailable(MidiInPortStream* stream) override;
  void OnConfigurationChanged(MidiInPortStream* stream, ULONG key) override;
  // IMidiOutStreamOwner (render pins).
  void OnOutputDone(MidiOutPortStream* stream, const UCHAR* buffer, bool dropped) override;
  void OnConfigurationChanged(MidiOutPortStream* stream, ULONG key) override;

  // Deletes `clone` when it still is one of this pin's (a cancelled frame's).
  void DeleteCloneIfListed(PKSSTREAM_POINTER clone);

  // Moments at which a test may hold the thread that reaches them, to bring
  // about an interleaving; without a hook nothing happens there.
  enum class TestPoint {
    kWriteEventHasStream,  // a render Process holds its stream and the event's clone, about to write
    kFillHasStream,        // a capture fill holds its stream and is about to read from it
    kStateChangeWaits,     // a state change waits for a Process or a fill under way
    kFillEnds,             // a capture fill has counted the clones left and is about to let busy_ go
  };
  using TestHook = void (*)(TestPoint point, MidiPin* pin);
  static void SetTestHook(TestHook hook);

  MidiPin* next_ = nullptr;  // in the filter's list, under its pin lock

 private:
  MidiPin(PKSPIN pin, KsAdapter* adapter, MidiFilterContext* filter, bool capture, Format format, ULONG port);
  ~MidiPin();
  static void Free(PVOID pin);
  static NTSTATUS Create(PKSPIN pin, PIRP irp, bool capture);
  static NTSTATUS CreateCapture(PKSPIN pin, PIRP irp) { return Create(pin, irp, true); }
  static NTSTATUS CreateRender(PKSPIN pin, PIRP irp) { return Create(pin, irp, false); }
  static NTSTATUS Close(PKSPIN pin, PIRP irp);
  static NTSTATUS SetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes,
                                const KSDATARANGE* range, const KSATTRIBUTE_LIST* attributeRange);
  static NTSTATUS SetCaptureState(PKSPIN pin, KSSTATE to, KSSTATE from);
  static NTSTATUS SetRenderState(PKSPIN pin, KSSTATE to, KSSTATE from);
  static NTSTATUS ProcessCapture(PKSPIN pin);
  static NTSTATUS ProcessRender(PKSPIN pin);
  static MidiPin* From(PKSPIN pin) { return static_cast<MidiPin*>(pin->Context); }

  bool DeviceGone() const;
  // Capture.
  enum class Fill { kWritten, kNoEvent, kTooSmall };
  void FillCaptureFrames();
  // Writes the oldest clone from the stream, or from the given event when
  // `bytes` is not null; cloneLock_ held.
  Fill WriteOldestClone(const UCHAR* bytes, ULONGLONG timestamp, ULONG length, bool complete);
  void QueueFill();
  static void FillWorkItem(PDEVICE_OBJECT device, PVOID context);
  void WaitForFills();
  // Processing: a Process counts itself under way (ProcessUse) before it
  // looks whether it may use the stream.
  class ProcessUse;
  // From here on no Process uses the stream; returns once none that did is
  // under way. PASSIVE_LEVEL.
  void CloseProcessing();
  // Deletes every clone, each frame with `status` (success keeps its own).
  void DeleteClones(NTSTATUS status);
  // Render.
  NTSTATUS WriteEvent(PKSSTREAM_POINTER leading, LONGLONG time, const UCHAR* bytes, ULONG length);

  PKSPIN pin_;
  KsAdapter* adapter_;
  MidiFilterContext* filter_;
  bool capture_;
  Format format_;
  ULONG port_;
  std::atomic<MidiInPortStream*> input_{nullptr};
  std::atomic<MidiOutPortStream*> output_{nullptr};
  std::atomic<MidiOutPortStream*> closingOutput_{nullptr};  // being destroyed by a stop
  PIKSREFERENCECLOCK clock_ = nullptr;
  LONGLONG startTime_ = 0;     // 100-ns units, at RUN
  ULONG byteLimit_ = 0;        // the largest event one capture frame takes
  ULONG framesPerPass_ = 0;
  ULONG systemVersion_ = 0;
  std::atomic<LONG> processing_{0};       // Process calls under way
  std::atomic<bool> processOpen_{false};  // a Process may use the stream: from RUN until it is left
  std::atomic<LONG> busy_{0};  // 1 while a fill or OnInputEvent writes into the clones
  std::atomic<LONG> pendingWork_{0};
  std::atomic<bool> fillQueued_{false};
  std::atomic<bool> fillAgain_{false};  // a fill was asked for; whoever lets busy_ go next queues it
  std::atomic<bool> stopping_{false};
  KSPIN_LOCK cloneLock_ = 0;
  // The input stream's EventsDropped() as of the last message written into
  // a frame; cloneLock_.
  ULONG droppedSeen_ = 0;
};
