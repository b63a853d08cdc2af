// The streaming pins of the audio filters: Windows audio between the
// kernel-streaming frames of a pin's queue and the device's stream manager.
//
//   capture pin (data out of the filter)       render pin (data into the filter)
//   ClientAudioStream --period--> scratch       leading edge --clone--> frame data
//        scratch --copy--> clones' frames            PinAudioStream --> router
//        clone full --> frame completed         transferred --> clone deleted
//
// The capture pin owns a ClientAudioStream that fills the pin's scratch
// buffer one minimum period at a time; every filled period is copied into
// the frames that processing has cloned (oldest first), and a frame whose
// clone is full completes with the reference clock's time. While no frame
// waits, a 1 ms timer keeps attempting processing. The render pin owns a
// PinAudioStream: processing hands it the whole sample frames of the
// leading edge's frame (at most the configuration's preferred buffer), one
// submission at a time; a clone keeps each submitted frame until the
// manager has taken its data.
//
// Both report KSAUDIO_POSITION in bytes: the write offset counts what was
// queued to the device side, the play offset what the device side took.
//
// Who calls what:
//   - kernel streaming: Create, Close, SetDataFormat and SetDeviceState at
//     PASSIVE_LEVEL; Process at DISPATCH_LEVEL; the position property at
//     PASSIVE_LEVEL;
//   - the stream manager: the IClientStreamOwner calls at DISPATCH_LEVEL
//     with its list lock held (the capture period also with its run lock):
//     they never create, stop or remove streams;
//   - the capture pin's timer: its tick at PASSIVE_LEVEL.
//
// Locks: a pin's own lock_ guards its frame bookkeeping (clones, counters,
// position); it is taken after the manager's locks and never held while
// calling into the manager, except the capture pin's ReadCapture (the
// stream's own lock, innermost). The filter's pin lock guards the filter's
// pin lists; the adapter walks them under its audio-list lock.
#pragma once

#include "AudioStreamManager.h"
#include "Ks.h"
#include "KsMedia.h"
#include "PeriodicTimer.h"
#include "StreamConfiguration.h"
#include "WinTypes.h"

class KsAdapter;
struct AudioFilterContext;
struct AudioPinNode;

class AudioPin : public IClientStreamOwner {
 public:
  static constexpr ULONG kTag = 0x774E6350;            // 'PcNw'
  static constexpr ULONG kWaveFormatTag = 0x58454657;  // 'WFEX'

  // The dispatch table of the capture or render kind, and the automation
  // table (KSPROPERTY_AUDIO_POSITION) of both.
  static const KSPIN_DISPATCH& Dispatch(bool capture);
  static const KSAUTOMATION_TABLE& Automation();
  // KSPROPERTY_AUDIO_POSITION GET and SET (16 bytes, both kinds), which
  // kernel streaming calls at PASSIVE_LEVEL: GET answers Position(); SET
  // takes both offsets, the write offset aligned down to the block.
  static NTSTATUS GetPosition(PIRP irp, PKSIDENTIFIER request, PVOID data);
  static NTSTATUS SetPosition(PIRP irp, PKSIDENTIFIER request, PVOID data);

  // Zero-filled from non-paged pool (tag PcNw); null when the pool is empty.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* block) noexcept;

  virtual ~AudioPin();
  // The pin object a KSPIN carries as its context, as the kind the caller
  // knows it to be.
  template <class Pin = AudioPin>
  static Pin* Of(PKSPIN pin) {
    return static_cast<Pin*>(static_cast<AudioPin*>(pin->Context));
  }
  // The stream exists and runs. Up to DISPATCH_LEVEL.
  virtual bool IsRunning() = 0;
  virtual bool IsCapture() const = 0;
  virtual bool HasStream() const = 0;
  virtual void SetFirstChannel(ULONG channel) { firstChannel_ = channel; }

  // The offsets in bytes; a capture pin whose device went away extrapolates
  // its play offset. PASSIVE_LEVEL or DISPATCH_LEVEL.
  KSAUDIO_POSITION Position();
  const WAVEFORMATEXTENSIBLE& WaveFormat() const { return *waveFormat_; }
  ULONG BlockAlign() const { return waveFormat_->Format.nBlockAlign; }

  // Whether `format` (read only within its FormatSize) is one a pin of this
  // kind takes within `range`: STATUS_SUCCESS, STATUS_NO_MATCH, or
  // STATUS_INSUFFICIENT_RESOURCES while the device is not ready.
  static NTSTATUS CheckFormat(PKSPIN pin, const KSDATAFORMAT* format, const KSDATARANGE* range);
  // The streaming pins' intersect handler (PASSIVE_LEVEL; the context is
  // the filter): the format a pin offers within the caller's range.
  static NTSTATUS IntersectFormat(PVOID context, PIRP irp, PKSP_PIN pin, PKSDATARANGE callerRange,
                                  PKSDATARANGE descriptorRange, ULONG bufferSize, PVOID data, PULONG dataSize);

 protected:
  explicit AudioPin(PKSPIN pin);

  // Puts a new pin object into the pin's object bag (which deletes it) and
  // makes it the pin's context; deletes it when the bag refuses.
  static NTSTATUS Register(AudioPin* self, PKSPIN pin);
  // The adapter is there, its device started, no filter rebuild pending.
  static bool IsDeviceReady(KsAdapter* adapter);
  KsAdapter* Adapter() const;
  // No adapter, or its run state is past Started (stopped, removed).
  bool DeviceGone() const;

  // Copies the connection's wave format (tag WFEX). STATUS_NO_MATCH when it
  // holds none the pins know, STATUS_INSUFFICIENT_RESOURCES without pool.
  NTSTATUS CopyWaveFormat();
  // Takes the channels of the factory's description and links the pin into
  // its filter's list; the last step of a create, so that a failed create
  // leaves nothing linked.
  NTSTATUS Attach();
  // Unlinks the pin (Close).
  void Detach();
  // The pin's reference clock, held from ACQUIRE to STOP (none when it has none).
  void TakeClock();
  void ReleaseClock();
  LONGLONG ClockTime();
  // Deletes every clone; their frames complete with `status` when it is an error.
  void DeleteClones(NTSTATUS status);
  // lock_ held: `clone` is still one of the pin's clones (a cancellation
  // may call back for a clone that processing deleted just before).
  bool HasClone(PKSSTREAM_POINTER clone) const;
  // A state change (PASSIVE_LEVEL, the pin's control mutex held). Going
  // down, the new state is set first and processing that began before it is
  // waited for; then the kind's step for the new state runs (ACQUIRE only
  // from STOP, PAUSE only from RUN; a STOP ends with the position reset, the
  // clock released and the stream removed). The state stays the new one
  // when the step succeeded, else it returns to the old one.
  NTSTATUS ChangeState(KSSTATE to, KSSTATE from);
  // The kinds' steps. ACQUIRE from STOP: the clock taken, the stream made
  // and configured (nothing is left behind when that fails).
  virtual NTSTATUS Acquire() = 0;
  // PAUSE from RUN.
  virtual NTSTATUS Pause() = 0;
  // RUN, with the state already RUN so that processing may begin.
  virtual NTSTATUS Run() = 0;
  // STOP: the stream stopped and every frame given back.
  virtual void Stop() = 0;
  virtual void RemoveStream() = 0;
  // What the frames given back at a pause or stop complete with: the device
  // is gone, or success.
  NTSTATUS ReturnedFrameStatus() const { return DeviceGone() ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS; }
  // Processing counts itself in while the pin runs; a state change down
  // from RUN waits until no processing that began before it is left.
  // Kernel streaming may run Process on another processor as the state changes.
  bool EnterProcessing();
  void LeaveProcessing() { InterlockedDecrement(&processing_); }
  void WaitForProcessing();
  // lock_ held: the time the position was last moved.
  void RecordPeriodTime();
  void ResetPosition();

  PKSPIN pin_;
  WAVEFORMATEXTENSIBLE* waveFormat_ = nullptr;  // WFEX; 18 or 40 bytes meaningful
  KSAUDIO_POSITION position_{};                 // lock_
  ULONGLONG positionTime_ = 0;                  // 100 ns, last SET or capture period (lock_)
  PIKSREFERENCECLOCK clock_ = nullptr;
  StreamConfiguration config_{};  // a copy of the device's, refreshed at PASSIVE_LEVEL
  ULONG firstChannel_ = 0;
  ULONG channelCount_ = 0;
  volatile LONG deviceState_ = KSSTATE_STOP;  // the last state set
  volatile LONG processing_ = 0;              // processing calls in flight
  KSPIN_LOCK lock_ = 0;

 private:
  static NTSTATUS SetDataFormat(PKSPIN pin, PKSDATAFORMAT oldFormat, const KSDATARANGE* range);
  static NTSTATUS SetDataFormatDispatch(PKSPIN pin, PKSDATAFORMAT oldFormat, PKSMULTIPLE_ITEM oldAttributes,
                                        const KSDATARANGE* range, const KSATTRIBUTE_LIST* attributeRange);
  static void Reset(PKSPIN pin);
  static NTSTATUS SetState(PKSPIN pin, KSSTATE to, KSSTATE from);
  NTSTATUS StorePosition(const KSAUDIO_POSITION& position);
  AudioFilterContext* FilterContext() const;

  AudioPinNode* node_ = nullptr;  // in the filter's list while linked
};

class CaptureAudioPin final : public AudioPin {
 public:
  // The capture kind's dispatch (kernel streaming).
  static NTSTATUS Create(PKSPIN pin, PIRP irp);
  static NTSTATUS Close(PKSPIN pin, PIRP irp);
  static NTSTATUS Process(PKSPIN pin);

  ~CaptureAudioPin() override;
  bool IsRunning() override { return linked_ && stream_.IsRunning(); }
  bool IsCapture() const override { return true; }
  bool HasStream() const override { return linked_; }

  // IClientStreamOwner.
  void OnPeriod(AudioStream* stream) override;
  void OnFormatChanged(AudioStream* stream, ULONG newKey) override;
  void OnStatus(AudioStream* stream, ULONG flags) override;

  ULONG StatusFlags() const { return statusFlags_; }
  // Captured frames that found no frame to take them.
  ULONGLONG DroppedFrames() const { return droppedFrames_; }

 private:
  // What a clone of a capture frame carries (its context).
  struct CloneState {
    ULONG filled;    // bytes copied into the frame so far
    ULONG capacity;  // the frame's whole sample frames, in bytes
  };

  explicit CaptureAudioPin(PKSPIN pin) : AudioPin(pin) {}
  // The rest of a create: wave format, scratch buffer, timer, then linked.
  NTSTATUS Initialize();
  NTSTATUS Acquire() override;
  // The timer stopped, the stream set up afresh, the clones released.
  NTSTATUS Pause() override;
  // Processing attempted at once.
  NTSTATUS Run() override;
  void Stop() override;
  // PASSIVE_LEVEL: initialises the stream, links it into the manager and
  // configures it from a fresh copy of the configuration.
  NTSTATUS LinkStream();
  // PASSIVE_LEVEL: a stopped stream starts again only from a fresh set-up.
  NTSTATUS ResetStream();
  void StopStream();
  void RemoveStream() override;
  void StopTimer();
  // Deletes every clone; a frame keeps only what was filled.
  void ReleaseClones(NTSTATUS status);
  NTSTATUS ProcessFrames();
  // lock_ held: clones every frame from the leading edge on and moves the
  // edge past them; false when there was none (the timer then runs).
  bool CloneFrames();
  // lock_ held: copies captured bytes into the clones, oldest first,
  // completing the full ones; what no frame takes is dropped.
  void Deliver(const UCHAR* data, ULONG bytes);
  void CompleteClone(PKSSTREAM_POINTER clone, const CloneState& state);
  static void OnCloneCancelled(PKSSTREAM_POINTER clone);
  static void OnTimer(PVOID context);
  void Tick();

  ClientAudioStream stream_;
  bool linked_ = false;          // stream_ is in the manager's list
  UCHAR* scratch_ = nullptr;     // PcNw
  ULONG scratchBytes_ = 0;
  void* bufferPointer_[1] = {};  // the stream's one interleaved buffer: scratch_
  ULONG periodFrames_ = 0;       // frames the stream fills per period: the minimum
  PeriodicTimer* timer_ = nullptr;  // 1 ms; started and stopped under lock_
  ULONG systemVersion_ = 0;
  volatile LONG reconfigure_ = 0;  // a configuration change stopped the stream
  volatile LONG restart_ = 0;      // the router restarted
  // Captured frames were dropped, or the engine restarted: the next frame
  // that takes captured data is marked as a data discontinuity.
  volatile LONG gap_ = 0;
  ULONG statusFlags_ = 0;          // ORed atomically
  ULONGLONG droppedFrames_ = 0;    // lock_
};

class RenderAudioPin final : public AudioPin {
 public:
  // The render kind's dispatch (kernel streaming).
  static NTSTATUS Create(PKSPIN pin, PIRP irp);
  static NTSTATUS Close(PKSPIN pin, PIRP irp);
  static NTSTATUS Process(PKSPIN pin);

  bool IsRunning() override;
  bool IsCapture() const override { return false; }
  bool HasStream() const override { return stream_ != nullptr; }
  void SetFirstChannel(ULONG channel) override;

  // IClientStreamOwner.
  void OnPeriod(AudioStream* stream) override;
  void OnFormatChanged(AudioStream* stream, ULONG newKey) override;
  void OnStatus(AudioStream* stream, ULONG flags) override;

  ULONG StatusFlags() const { return statusFlags_; }

 private:
  explicit RenderAudioPin(PKSPIN pin) : AudioPin(pin) {}
  ULONG FormatCode() const;
  NTSTATUS Acquire() override;
  // The stream stopped; its submission is offered again at the next run.
  NTSTATUS Pause() override;
  // The rate settled, then processing attempted.
  NTSTATUS Run() override;
  void Stop() override;
  HRESULT Configure();
  NTSTATUS SettleRate();
  void StopStream();
  void RemoveStream() override;
  NTSTATUS ProcessFrames();
  // Offers the leading edge's frames, one submission at a time (counted in
  // as processing).
  NTSTATUS ProcessSubmissions();
  // lock_ held: the outstanding submission was taken.
  void Retire();
  static void OnCloneCancelled(PKSSTREAM_POINTER clone);

  PinAudioStream* stream_ = nullptr;       // set and cleared under lock_
  bool passThrough_ = false;               // pin 1: compressed S/PDIF
  const void* bufferPointer_[1] = {};      // the outstanding submission's data
  PKSSTREAM_POINTER submitted_ = nullptr;  // its clone (lock_)
  ULONG submittedBytes_ = 0;               // lock_
  ULONG submission_ = 0;                   // count of offers (lock_)
  bool withdrawn_ = false;                 // the stream stopped under the submission (lock_)
  ULONG statusFlags_ = 0;                  // ORed atomically
};
