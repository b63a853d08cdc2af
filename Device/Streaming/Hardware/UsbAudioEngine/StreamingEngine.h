// StreamingEngine: ties the USB transport to the audio stream router and the
// MIDI router.
//
// It brings the USB configuration up and down with the device, starts, stops
// and restarts isochronous streaming on request of the router and after
// transport errors, sets the sample rate on the device, and hands every
// completed transfer to the router without copying. Its 1 ms MIDI clock takes
// the MIDI router's due output to the MIDI OUT pipe and gives MIDI input to
// the port manager attached to that router.
//
// Ownership: embedded in the USB audio device, which sets the adapter link
// and the router and creates the MIDI router before the first Start. The
// engine owns its transport and its MIDI router; a port manager attached to
// the MIDI router must be gone before the engine.
//
// Execution context: requests that arrive at DISPATCH_LEVEL are queued as I/O
// work items (pool tag "Queu"); each holds a remove-lock reference of the
// device context until it ends and acts only while the run state is Started.
// Everything that changes the stream state runs at PASSIVE_LEVEL under the
// engine mutex (a kernel mutex, which its owner may enter again); the
// transport's control mutex is taken only inside it. The transport callbacks
// run at DISPATCH_LEVEL in completion routines. The engine starts no thread.
#pragma once

#include <atomic>

#include "AdapterLink.h"
#include "ClockTimer.h"
#include "HResult.h"
#include "MidiRouter.h"
#include "StreamConfiguration.h"
#include "UsbTransport.h"
#include "WinKernel.h"

// What the engine needs of the audio stream router. Called at the IRQL given
// per method; the router must not call back into the engine's stream-state
// operations from the DISPATCH_LEVEL ones other than RequestStreaming.
class IStreamRouter {
 public:
  // DISPATCH_LEVEL, from the OUT completion: the data for an OUT URB.
  virtual PUCHAR FillOutputPacket(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer, ULONG copyFlag,
                                  ULONG previousStartFrame, ULONG previousFrames) = 0;
  // DISPATCH_LEVEL: the OUT transfer of FillOutputPacket completed.
  virtual void RemovePendingOutput(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer) = 0;
  // DISPATCH_LEVEL: one device period; inputs holds one pointer per input
  // block (null for a block without data). A negative result asks for a stop.
  virtual LONG ProcessPeriod(const UCHAR* const* inputs, ULONG frames, ULONG statusFlags, ULONG outFrames,
                             ULONG leadFrames) = 0;
  // PASSIVE_LEVEL, engine mutex held.
  virtual void Reset(bool keepState) = 0;
  virtual void ResetPositions(bool markClientsForRestart) = 0;
  virtual void NotifyStreamingStarts() = 0;
  // Any IRQL.
  virtual ULONG CurrentRate() const = 0;
  virtual ULONG CurrentRateIndex() const = 0;
  virtual ULONG CurrentKey() const = 0;

 protected:
  ~IStreamRouter() = default;
};

// What the MIDI clock needs of the MIDI router: the output queue of each
// host-to-device port. Called at DISPATCH_LEVEL from the clock tick.
class IMidiClockSource {
 public:
  // Writes into packet[4] (preset to FF 00 00 00 = none) at most one packet
  // of `port` due by `deadline` (100-ns units) and *delay, the time until the
  // port next needs service (100-ns units). A failure ends the port for the tick.
  virtual HRESULT NextPacket(ULONG port, LONGLONG deadline, UCHAR* packet, LONGLONG* delay) = 0;

 protected:
  ~IMidiClockSource() = default;
};

// What the MIDI clock needs of the MIDI port manager. DISPATCH_LEVEL.
class IMidiInputSink {
 public:
  // One received event (byte 0 the code index, bytes 1-3 as received) of
  // device-to-host port `port`, time-stamped in 100-ns units; negative when
  // no stream runs or `key` is stale.
  virtual LONG DeliverInput(ULONG key, LONGLONG timestamp, ULONG port, const UCHAR* event) = 0;
  // Whether any MIDI stream, input or output, runs.
  virtual bool AnyStreamRunning() = 0;

 protected:
  ~IMidiInputSink() = default;
};

// The MIDI router as the clock sees it: its output queues are the source,
// and MIDI input goes to the port manager attached to it.
class MidiRouterLink final : public IMidiClockSource, public IMidiInputSink {
 public:
  explicit MidiRouterLink(MidiRouter* router) : router_(router) {}
  HRESULT NextPacket(ULONG port, LONGLONG deadline, UCHAR* packet, LONGLONG* delay) override {
    MidiOutPortQueue* queue = router_->Queue(port);
    return queue != nullptr ? queue->NextPacket(deadline, packet, delay) : E_INVALIDARG;
  }
  LONG DeliverInput(ULONG key, LONGLONG timestamp, ULONG port, const UCHAR* event) override {
    return router_->DeliverInput(key, timestamp, port, event);
  }
  bool AnyStreamRunning() override { return router_->AnyStreamRunning(); }

 private:
  MidiRouter* router_;
};

// MIDI clock states.
enum MidiClockState : LONG { kClockStopping = 0, kClockStopped = 1, kClockStarting = 2, kClockRunning = 3 };

// RequestStreamState kinds and results.
enum StreamRequest : LONG { kStreamStop = 0, kStreamStart = 1, kStreamRestart = 2 };
constexpr LONG kRequestNotStarted = -1;
constexpr LONG kRequestDone = 0;
constexpr LONG kRequestNothingToDo = 1;
constexpr LONG kRequestAlreadyPending = 2;
constexpr LONG kRequestTooSoon = 3;
constexpr LONG kRequestQueued = 4;

// StartStreaming's answer when the stream starts later from a work item,
// after the device took the rate.
constexpr NTSTATUS kStartDeferred = static_cast<NTSTATUS>(0x60000001);

// Status flag of the first completed transfer after a restart.
constexpr ULONG kStatusRestarted = 0x100;

class StreamingEngine final : private ITransportClient, public IMidiRouterEngine {
 public:
  StreamingEngine();
  ~StreamingEngine();
  StreamingEngine(const StreamingEngine&) = delete;
  StreamingEngine& operator=(const StreamingEngine&) = delete;

  void SetAdapterLink(AdapterLink* link);
  void SetRouter(IStreamRouter* router) { router_ = router; }

  // PASSIVE_LEVEL (or DISPATCH_LEVEL, which defers the restart). Brings the
  // USB configuration up; resumes streaming that was wanted before the last
  // stop. STATUS_NOT_SUPPORTED, the configuration released again, when the
  // streaming alternate settings carry samples of another size than the
  // applied stream configuration.
  NTSTATUS Start();
  // The engine's part of the device's stop, PASSIVE_LEVEL: streaming stops
  // but stays wanted, the MIDI clock stops but keeps its state, the engine
  // is no longer started and the configuration is released. With
  // `dropQueuedSysEx` (the device was removed) the MIDI router's queues let
  // go of their system-exclusive messages, releasing the writers' buffers;
  // short messages stay queued.
  void Stop(bool dropQueuedSysEx = false);

  // Any IRQL up to DISPATCH_LEVEL; see the result codes above. A stop
  // answered kRequestTooSoon is not dropped: it waits for its time (100 ms
  // after the last start) and is carried out then, unless a start is asked
  // before, which wins over it. The same holds for a stop queued from
  // DISPATCH_LEVEL: a start asked before its work item ran wins.
  LONG RequestStreamState(LONG kind, bool keep);
  NTSTATUS SetSampleRate(ULONG key, ULONG rateIndex);
  NTSTATUS RequestStreaming(ULONG value);
  // PASSIVE_LEVEL: a new stream configuration; a record with the held key is ignored.
  void OnConfigurationChanged(const StreamConfiguration& record);

  bool IsStreaming() const { return streaming_.load(); }
  bool IsStarted() const { return started_; }
  LONGLONG GetTotalFrames() const { return transport_.TotalFrames(); }
  static constexpr ULONG GetRingGuardFrames() { return 400; }
  LONG GetSafetyOffset() const { return transport_.SafetyOffset(); }
  // The OUT transfers in flight: those of the running stream, or, stopped,
  // those a start at the current safety offset would keep.
  ULONG GetOutputTransfers() const {
    return IsStreaming() ? transport_.UrbsInFlight() : UrbsForSafetyOffset(GetSafetyOffset());
  }
  // Offsets outside 0-15 ms are refused with STATUS_INVALID_PARAMETER.
  NTSTATUS SetSafetyOffset(LONG milliseconds);
  // The stored offset (REG_DWORD) as read from the registry: anything other
  // than a DWORD value within range gives the default.
  void LoadSettings(ULONG type, const void* data, ULONG length);
  USHORT GetVendorId() { return transport_.GetVendorId(); }
  USHORT GetProductId() { return transport_.GetProductId(); }
  NTSTATUS ClassRequestIn(const ClassRequest& request, PVOID data, ULONG* transferred);
  NTSTATUS ClassRequestOut(const ClassRequest& request, PVOID data);
  // Four values from bcdDevice: major, minor, build, 0.
  NTSTATUS GetFirmwareVersion(bool decimalMajor, ULONG values[4]);
  // PASSIVE_LEVEL, for external clocks (the controller has none): whether
  // clock source `clockSourceIndex` (entity 0x29 + index) is valid and, when
  // it is, the rate it reports; otherwise *rate is the measured rate. A
  // failed read reports the clock as not valid and is returned.
  NTSTATUS GetClockStatus(ULONG clockSourceIndex, bool* valid, ULONG* rate);
  // PASSIVE_LEVEL: the vendor reset, a class request with bRequest 0 and no
  // data to interface `index` (4 when 0); with `cyclePort` the port is then
  // cycled three times. Returns the first failure, else STATUS_SUCCESS.
  NTSTATUS SendVendorReset(USHORT value, USHORT index, bool cyclePort);

  // ---- MIDI clock (StreamingEngineMidi.cpp) ----

  // PASSIVE_LEVEL, before the first Start: the engine's own MIDI router,
  // with one output queue per host-to-device port of the device (at most
  // kMaxMidiPorts). The clock then serves its queues and gives MIDI input to
  // the port manager attached to it. Once; a second call changes nothing.
  NTSTATUS CreateMidiRouter(ULONG outputPorts);
  // Null until CreateMidiRouter succeeded.
  MidiRouter* GetMidiRouter() const { return midiRouter_; }
  // Another source of output and sink of input for the clock, in place of
  // the MIDI router's (set before the first Start); the clock runs only
  // with both.
  void SetMidiRouter(IMidiClockSource* source) { midiSource_ = source; }
  void SetMidiPortManager(IMidiInputSink* sink) { midiSink_ = sink; }
  // Any IRQL up to DISPATCH_LEVEL: starts the clock when it is not running.
  void SetMidiActive(LONG value) override;
  // A stopping clock counts as active: its ticks may still run until the
  // stop's work item has stopped the timer, so the router must not change
  // the configuration (and the pacing table with it) under them.
  bool IsClockActive() override { return clockState_.load() != kClockStopped; }
  // The router's configuration, possibly at DISPATCH_LEVEL under its lock
  // (the clock is stopped then).
  void OnMidiConfigurationChanged(const MidiConfiguration& record) override;
  LONG ClockState() const { return clockState_.load(); }
  // PASSIVE_LEVEL: a new MIDI configuration (key, host-to-device ports and
  // their pacing rates in bytes a second, 0 = not paced); the held key is
  // ignored. Stops the clock; the next write or started stream starts it.
  NTSTATUS OnMidiConfigurationChanged(ULONG key, ULONG outputPorts, const ULONG* pacingRates);
  // Start (true) or stop; see the clock states. Only while started.
  void SetClockState(bool start, bool keep);
  ULONG MidiKey() const { return midiKey_; }

  // Look-ahead of MIDI output and the age given to MIDI input, 100-ns units.
  static constexpr LONGLONG kMidiLookAhead100ns = 20000;
  static constexpr LONGLONG kMidiInputOffset100ns = 20000;
  // MIDI OUT transfers in flight at most.
  static constexpr LONG kMaxMidiOutTransfers = 8;
  // A paced port sends while its credit is at most this many bytes.
  static constexpr LONGLONG kPacingCreditLimit = 12;

  UsbTransport& Transport() { return transport_; }

  // A point at which a test may act on a request's thread, to bring about an
  // interleaving: a streaming request (or its work item) has read, under the
  // engine mutex, the request that stands and not yet carried it out
  // (kStreamingRequestRead); a stop's work item has read the stop that waits
  // for it and not yet carried it out (kDueStopRead). Null for none.
  enum class TestPoint { kStreamingRequestRead, kDueStopRead };
  using TestHook = void (*)(TestPoint point);
  static void SetTestHook(TestHook hook);

 private:
  enum WorkKind : LONG {
    kWorkStop = 0,
    kWorkStart = 1,
    kWorkRestart = 2,
    kWorkRate = 3,
    kWorkStreaming = 4,
    kWorkClock = 5,  // argument1: 1 start, 0 stop
    kWorkMidiIn = 6,  // the MIDI IN pipe is reset and its reads started again
  };
  // Pacing of one host-to-device port ("PcNw"); credit in bytes and 10^-7 bytes.
  struct MidiPacing {
    LONGLONG bytesPerTick;
    LONGLONG fractionPerTick;  // 10^-7 bytes
    LONGLONG credit;
    LONGLONG creditFraction;
    bool Paced() const { return bytesPerTick != 0 || fractionPerTick != 0; }
  };
  struct WorkBlock;
  struct CollectSlot {
    ULONG startFrame;
    ULONG reported;  // bit per input block
    ULONG flags;
    ULONG frames;
    ULONG outFrames;
    ULONGLONG age;
  };

  // ITransportClient, DISPATCH_LEVEL.
  PUCHAR FillOutput(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer, ULONG copyFlag,
                    ULONG previousStartFrame, ULONG previousFrames) override;
  void OutputDone(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer) override;
  void TransferComplete(ULONG startFrame, ULONG frames, ULONG channelOffset, const UCHAR* data, ULONG statusFlags,
                        ULONG outFrames, LONG safetyOffsetMs) override;
  void StreamError() override;

  // `restartAfterRun`: the start restarts a stream that ran, and the
  // router's clients are marked for a restart notice.
  NTSTATUS StartStreaming(ULONG rate, ULONG packetFrames, bool restartAfterRun);
  NTSTATUS ApplyRate(ULONG rate);
  // STATUS_NOT_SUPPORTED when an audio pipe of the selected alternate
  // settings carries samples of another size than its channel block of the
  // configuration (a 3- or 2-byte subslot against 4-byte samples, say).
  NTSTATUS CheckSampleSizes() const;
  LONG RestartLocked();
  // The state requests behind RequestStreamState; a stop is one read when
  // startsAsked_ was startsAsked (see stopDue_).
  LONG ChangeStreamState(LONG kind, bool keep, ULONGLONG startsAsked);
  // A stop read when startsAsked_ was startsAsked stands, unless a start was
  // asked since (a newer stop that stands already stays).
  void MarkStopDue(ULONGLONG startsAsked);
  bool StopDue() const { return stopDue_.load() == startsAsked_.load(); }
  // Engine mutex held: a stop refused as too soon waits for its time.
  void DeferStop(ULONGLONG startsAsked);
  // Any IRQL up to DISPATCH_LEVEL: the stop timer fires after delayMs.
  void ArmStopTimer(ULONGLONG delayMs);
  // A stop's work item that was skipped or could not be queued: a stop that
  // still stands is tried again later, as long as the engine runs.
  void RetryDueStop();
  // PASSIVE_LEVEL: the wait of a deferred stop ends (the stop itself stays due).
  void CancelStopTimer();
  // DISPATCH_LEVEL, context = the engine: the time of a deferred stop came.
  static KDEFERRED_ROUTINE OnStopTimerDpc;
  // A stop's work item (PASSIVE_LEVEL): carries out the stop that stands.
  void CarryOutStop(bool keep);
  // The streaming request that stands, carried out (PASSIVE_LEVEL).
  void CarryOutStreamingRequest();
  bool QueueWork(WorkKind kind, bool keep, ULONG argument1 = 0, ULONG argument2 = 0);
  std::atomic<bool>* PendingFlag(WorkKind kind);
  static void OnWorkItem(PDEVICE_OBJECT device, PVOID context);
  void RunWork(WorkBlock* block);
  ULONGLONG NowMs() const;
  ULONG PacketFramesOf(ULONG rateIndex) const;
  void FreeCollectTables();

  NTSTATUS ApplyMidiConfiguration(ULONG key, ULONG outputPorts, const ULONG* pacingRates);
  NTSTATUS StartClock();
  void StopClock();
  void RunClockWork(bool start);
  void FreePacing();
  static void OnClockTickThunk(PVOID context);
  static void OnMidiInThunk(PVOID context, const UCHAR* buffer, ULONG bytes);
  static void OnMidiInRecoveryThunk(PVOID context);
  void RunMidiInRecovery();
  void OnClockTick();
  void OnMidiIn(const UCHAR* buffer, ULONG bytes);
  static LONGLONG Now100ns();

  AdapterLink* link_ = nullptr;
  IStreamRouter* router_ = nullptr;
  class StateHold;
  // The engine mutex: guards every change of the stream state. Only a
  // StateHold takes it, so that no holder can let go of it without running
  // the restart a work item left for it.
  class StateMutex {
   public:
    StateMutex() { KeInitializeMutex(&mutex_, 0); }
    StateMutex(const StateMutex&) = delete;
    StateMutex& operator=(const StateMutex&) = delete;

   private:
    friend class StateHold;
    KMUTEX mutex_;
  };
  StateMutex mutex_;
  // mutex_ held for a scope (PASSIVE_LEVEL); on its release, a restart that
  // a work item left for the holder (restartDeferred_) runs.
  class StateHold {
   public:
    explicit StateHold(StreamingEngine* engine);
    ~StateHold();
    StateHold(const StateHold&) = delete;
    StateHold& operator=(const StateHold&) = delete;
    // Runs a restart left for the holder while mutex_ is free; otherwise
    // leaves it to the holder, whose release comes after it was left.
    static void RunDeferredRestart(StreamingEngine* engine);

   private:
    StreamingEngine* engine_;
  };
  // The restart a work item found mutex_ held for: the work item does not
  // wait for the holder (whose transport calls may wait for the very clock
  // that runs work items), the holder runs it once it lets go.
  std::atomic<bool> restartDeferred_{false};

  bool started_ = false;     // the USB configuration is up
  bool firstStart_ = false;  // forces the first rate request after a start
  bool configured_ = false;
  StreamConfiguration configuration_{};
  ULONG inputBlockCount_ = 0;
  ULONG extraInputBlocks_ = 0;
  // Input blocks of a configuration at most (the router's ring slots).
  static constexpr ULONG kMaxInputBlocks = 32;
  const UCHAR** collectTables_[4] = {};  // "PcNw"; only with two or more device input blocks
  CollectSlot collectSlots_[4] = {};
  ULONGLONG collectAge_ = 0;
  KSPIN_LOCK collectLock_;

  std::atomic<bool> streaming_{false};      // wanted and running
  std::atomic<bool> restartNotify_{false};  // turns into kStatusRestarted once
  // The last RequestStreaming value asked: a request queued at DISPATCH_LEVEL
  // carries out the one that stands when its work item runs, not its own
  // (a stop queued by the last stream's stop is no stop of a stream started
  // since, which carried that stop out itself).
  std::atomic<ULONG> streamingAsked_{0};
  std::atomic<bool> stopQueued_{false};  // a stop asked at DISPATCH_LEVEL, not carried out yet
  // A stop without keep that was asked and is neither carried out nor
  // overtaken: asked at DISPATCH_LEVEL and waiting for its work item, or
  // refused as too soon after the last start and waiting for stopTimer_.
  // It holds the count of starts asked (startsAsked_) when the stop was
  // read, 0 for none: a start asked since counts on, and the later request
  // wins however late the stop is marked. Set before stopPending_ is looked
  // at, and read by a stop's work item only after it cleared stopPending_,
  // so that a stop left to a pending work item is seen.
  std::atomic<ULONGLONG> stopDue_{0};
  // Starts asked (RequestStreaming, RequestStreamState): counted after the
  // request is stored, and read by a streaming work item before the request.
  std::atomic<ULONGLONG> startsAsked_{1};
  // Fires once a deferred stop may be carried out; its DPC queues the stop's
  // work item. Armed under the engine mutex, it holds a remove-lock
  // reference, which its DPC (or the cancel that took it off) releases.
  KTIMER stopTimer_;
  KDPC stopDpc_;
  std::atomic<bool> stopTimerArmed_{false};
  std::atomic<bool> stopPending_{false};
  std::atomic<bool> startPending_{false};
  std::atomic<bool> restartPending_{false};
  std::atomic<bool> midiInRecoveryPending_{false};
  // The transport is being started; a stream error came meanwhile.
  std::atomic<bool> starting_{false};
  std::atomic<bool> errorWhileStarting_{false};
  ULONGLONG lastStartTick_ = 0;  // ms
  ULONGLONG lastRateTick_ = 0;   // ms
  ULONG minStartInterval_ = 0;   // ms a start waits after a rate request
  bool externalClock_ = false;   // the product has its internal clock only

  // MIDI clock. clockState_ changes under the mutex at PASSIVE_LEVEL or by
  // exchange at DISPATCH_LEVEL; the pacing table and lastPort_ belong to the
  // tick and change only while the clock is stopped (mutex held).
  IMidiClockSource* midiSource_ = nullptr;
  IMidiInputSink* midiSink_ = nullptr;
  std::atomic<LONG> clockState_{kClockStopped};
  ClockTimer clockTimer_{};
  KEVENT tickDone_;  // notification; clear while a tick runs
  bool timerResolutionRaised_ = false;
  bool midiConfigured_ = false;
  ULONG midiKey_ = 0;
  ULONG midiOutputPorts_ = 0;
  MidiPacing* pacing_ = nullptr;  // midiOutputPorts_ records, or null
  ULONG lastPort_ = 0;            // the output port served last
  MidiRouter* midiRouter_ = nullptr;  // owned; "PcNw"
  MidiRouterLink midiRouterLink_{nullptr};

  UsbTransport transport_;
};
