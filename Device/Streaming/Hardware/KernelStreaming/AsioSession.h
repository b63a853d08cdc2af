// The ASIO client session of one control-filter handle.
//
// A host's double buffers (two halves for each of up to 20 input and 20
// output channels) are locked and mapped into system space once, when the
// client registers them; the session then owns a buffered client stream of
// the stream manager while both directions are mapped. Once per client
// period, at DISPATCH_LEVEL, the stream calls OnPeriod: the session moves on
// to the next half (or the next sub-period of a half), gives the engine the
// output half the host has finished, starts the capture of the new half and
// signals the new half's event, which wakes the host's buffer-switch thread.
// The host reports each half it has filled with HalfDone. A half that
// becomes current again before the host reported it (the host woke late, or
// a late bus pass brought two periods at once) is still the host's: its new
// input waits in the stream until HalfDone, at the latest until the next
// period, instead of being written under the host's reading. Written under
// it, that input is lost to the host, and the status says so at once; the
// host's report of that half, current still or not, is refused for it as
// well, so that a host that took the status at its report of the other
// half, before it read this one, hears of this one too.
// A report that comes once its half's turn has passed unreported, before
// the host took the event that asked for the half again, is the answer to
// the older ask: its output is meant for a slot that has gone, and is not
// played in a later one; the report is refused for late output.
//
//        START: prime          period          period
//   half  0 ----------> 1 ------------> 0 ------------> 1 ...
//   event                 set 1           set 0           set 1
//   host                  fills 0,        fills 1,        fills 0, ...
//                         HalfDone(0)     HalfDone(1)
//
// Buffers larger than the configuration's preferred size are split into 2^k
// sub-periods: the stream runs at the sub-period and the half flips (and its
// event is set) once every 2^k periods.
//
// The session also keeps the driver's buffer-size rules: its own buffer size
// (kept apart from the driver-wide one once it has an owner), the rounding
// of sizes to what the device takes, and the status word that tells the
// client of late output, errors, clock trouble and buffer-size changes.
//
// Safety: the stream's period never exceeds the mapped half size, whatever
// buffer size the client set, so no period reaches past a mapping; and
// buffers are released only after the stream that reads them is gone.
//
// Locks: opLock_ (a kernel mutex, re-entrant for its owner) serialises the
// property handlers' operations on the session, whatever threads the client
// sends them from: buffers, events, start, stop, sizes. A kernel mutex lends
// its owner no priority, and any of the client's threads may hold it: the
// buffer-switch thread's two requests, HalfDone and Position, never take it
// (but for a restart the stream asked for, which HalfDone runs and which
// may wait). halfLock_ guards the half bookkeeping (current half, half
// ready, sub-period index and pointers, the stream's output hand-over)
// between HalfDone in the client's thread and OnPeriod at DISPATCH_LEVEL;
// it is taken before a stream's lock. Spin locks lend the holder the
// priority of a thread that waits for them. queueLock_ guards the parked
// notification requests. The status word, the position, the run state and
// the latencies told at START are atomics read and written at any level.
// Kernel streaming serialises nothing between the client's threads: a
// client that sends buffer requests from two threads at once gets them in
// some order, and nothing it can send unmaps memory that a period still
// uses.
#pragma once

#include <atomic>

#include "AsioProperties.h"
#include "AudioStreamManager.h"
#include "Ks.h"
#include "StreamConfiguration.h"
#include "WinKernel.h"

class KsAdapter;

// A buffer table as the handlers read it: addresses widened to 64 bits.
struct AsioBufferRequest {
  ULONG64 halves[kAsioMaxChannels][2];
  ULONG halfBytes;
};

class AsioClientSession final : public IClientStreamOwner {
 public:
  // The session allocates only through the stream manager (its stream) and
  // the MDL calls. A null adapter gives a session that refuses everything.
  explicit AsioClientSession(KsAdapter* adapter);
  // Session end: parked requests completed, stream stopped and destroyed,
  // buffers released, events dereferenced. PASSIVE_LEVEL.
  ~AsioClientSession();
  AsioClientSession(const AsioClientSession&) = delete;
  AsioClientSession& operator=(const AsioClientSession&) = delete;

  // --- Property handlers (PASSIVE_LEVEL, the client's thread) ---

  // The handle that registered buffers or events: from then on the
  // session's buffer size is its own.
  void SetOwner(PFILE_OBJECT owner) { owner_ = owner; }
  bool HasOwner() const { return owner_ != nullptr; }
  void SetAlternateHostMode() { alternateHostMode_ = 1; }

  // Locks and maps the halves of the caller's process. Inputs: refused while
  // mapped; outputs: success without change while mapped. A half that can't
  // be locked is left unmapped.
  NTSTATUS MapInputBuffers(const AsioBufferRequest& table);
  NTSTATUS MapOutputBuffers(const AsioBufferRequest& table);
  // The stream goes first (stopped and destroyed), then the pages.
  NTSTATUS UnmapInputBuffers();
  NTSTATUS UnmapOutputBuffers();
  // Handles of the caller's process; the first pair registered stays.
  NTSTATUS SetBufferEvents(ULONG64 handle0, ULONG64 handle1);
  NTSTATUS ReleaseBufferEvents();

  NTSTATUS Start();
  NTSTATUS Stop();
  // The host has filled `half`. Takes no kernel mutex (see Locks above).
  NTSTATUS HalfDone(ULONG half);

  // Returns the status flags and clears them.
  ULONG TakeStatus() { return status_.exchange(0); }
  // Any IRQL.
  void AddStatus(ULONG flags) { status_.fetch_or(flags); }
  // Frames since START; 0 while the stream is missing or stopped (START
  // zeroes the count before the session runs). Takes no lock.
  ULONG64 Position();
  bool IsStreamRunning() const { return running_.load() != 0; }

  // The size BUFFER_SIZE GET answers: the session's own when it has an
  // owner and one, else the driver-wide size.
  ULONG ReportedBufferSize() const;
  // What LATENCIES answers this session now: input in the high half, output
  // in the low half; 0 without a device.
  ULONG64 CurrentLatencies() const;
  // n rounded to a size the device takes now (0: none).
  ULONG RoundBufferSize(ULONG frames);
  // A change of the driver-wide size raises status 0x10 on the other
  // sessions, and on this one too when the change was not its client's
  // (`byClient` false: a new sample rate made it).
  NTSTATUS SetBufferSize(ULONG frames, bool byClient = true);
  // The driver-wide rate became `rate`; the session's size follows when it
  // no longer fits.
  void SetRequestedSampleRate(ULONG rate);

  // WAIT_NOTIFICATION parks the request (STATUS_PENDING), at most
  // kMaxParkedNotifications at once (beyond: STATUS_INSUFFICIENT_RESOURCES);
  // COMPLETE completes the oldest parked one with success and no data.
  static constexpr ULONG kMaxParkedNotifications = 64;
  NTSTATUS ParkNotification(PIRP irp);
  // False when none was parked.
  bool CompleteNotification();

  // --- IClientStreamOwner (DISPATCH_LEVEL, the stream manager's period) ---
  void OnPeriod(AudioStream* stream) override;
  void OnFormatChanged(AudioStream* stream, ULONG newKey) override;
  void OnStatus(AudioStream* stream, ULONG flags) override;

  // Points at which a test may act on a request's thread, to bring about an
  // interleaving: HalfDone has taken a restart the stream asked for and not
  // yet run it (kRestartTaken); Position has found the session stopped and
  // not yet answered (kPositionStopped); HalfDone has found the session
  // running and not yet taken the half lock (kHalfDoneRunning); a new
  // stream has just been stored (kStreamStored). No lock is held but
  // opLock_ at kStreamStored; null for none.
  enum class TestPoint {
    kRestartTaken,
    kPositionStopped,
    kHalfDoneRunning,
    kStreamStored,
    kStreamRestarted,   // a restart began the stream again, its halves not yet
    kFormatConfigured,  // a configuration change stopped the running stream and configured it
  };
  using TestHook = void (*)(TestPoint point);
  static void SetTestHook(TestHook hook);

  // State, for tests and benchmarks.
  ClientAudioStream* Stream() const { return stream_; }
  ULONG HalfFrames() const { return halfFrames_; }
  ULONG SubPeriodCount() const { return subPeriodCount_; }
  ULONG ReadyBits() const { return readyBits_; }

 private:
  static constexpr ULONG kInputsMapped = 1;
  static constexpr ULONG kOutputsMapped = 2;
  static constexpr ULONG kEventsRegistered = 4;
  // Entries of the pointer arrays handed to the stream: one per device
  // channel the stream may address, null past the mapped channels.
  static constexpr ULONG kSlots = ClientAudioStream::kMaxClientBlocks;

  NTSTATUS MapBuffers(bool outputs, const AsioBufferRequest& table);
  void UnmapBuffers(bool outputs);
  void AddReadyBits(ULONG bits);
  void ClearReadyBits(ULONG bits);
  void UpdateSubPeriods();
  // halfLock_ held.
  void ComputeSubPeriodPointers();
  // The next period (or sub-period): the half bookkeeping, the stream's
  // output and capture buffers, the event of a new half. Takes halfLock_.
  void NextPeriod(ClientAudioStream* stream);
  // The output pointers of the current half (or sub-period); halfLock_ held.
  const void* const* CurrentOutputs() const;
  void* const* CurrentInputs() const;
  // The stream's period for the session's buffer size, or 0 when none fits
  // the mapped halves.
  ULONG PeriodFrames() const;
  // The frames of each half that the sub-periods split: the buffer size, or
  // the mapped halves when they are smaller (they are never split beyond).
  ULONG SplitFrames() const;
  // Run state Started and a started device.
  bool DeviceRuns() const;
  void StopStream();
  // The host's START.
  NTSTATUS StartStream();
  // The halves from the beginning (half 1 current, its event set) and the
  // position from 0, for a stream that runs or is about to. `inputTorn`: the
  // halves held input of a run the host did not end (a restart of the
  // engine's), so half 0, which the host reads next, holds part of it.
  void BeginHalves(bool inputTorn);
  // The restart the engine asked for, on a running stream (opLock_ taken).
  void RestartRunningStream();
  void RaiseDeviceEvent();
  AudioStreamManager* Manager() const;

  KsAdapter* adapter_;
  KMUTEX opLock_{};
  ClientAudioStream* stream_ = nullptr;  // while both directions are mapped (written under opLock_ and halfLock_)
  std::atomic<PFILE_OBJECT> owner_{nullptr};
  UCHAR alternateHostMode_ = 0;
  ULONG readyBits_ = 0;
  PMDL mdls_[4 * kAsioMaxChannels] = {};  // input i half j at 2i + j, outputs from 40
  ULONG halfFrames_ = 0;                  // smallest mapped half, frames; 0: none mapped
  ULONG64 eventHandles_[2] = {};
  PRKEVENT events_[2] = {};
  std::atomic<ULONG> status_{0};
  std::atomic<ULONG64> position_{0};
  std::atomic<UCHAR> running_{0};
  std::atomic<ULONG> hostRuns_{0};  // counts STOPs and the STARTs that begin a run (under opLock_)
  // A restart the engine asked for: the host's run it was asked in, plus 1
  // (RestartTag); 0 for none. Only a HALF_DONE of that run takes it: a run
  // the host began since starts afresh, and keeps a restart asked in it
  // from a HALF_DONE of an earlier run.
  std::atomic<ULONG64> restartPending_{0};
  static ULONG64 RestartTag(ULONG run) { return ULONG64{run} + 1; }
  std::atomic<ULONG64> startLatencies_{0};  // what LATENCIES answered the session at START
  StreamConfiguration configuration_{};  // the session's copy; key -1 until the first format change
  std::atomic<ULONG> bufferSize_{0};     // frames; 0: none of its own (written under opLock_)

  // Half bookkeeping (halfLock_).
  KSPIN_LOCK halfLock_ = 0;
  LONG currentHalf_ = 0;
  ULONG halfReady_[2] = {};
  ULONG subPeriodCount_ = 1;
  ULONG subPeriodIndex_ = 0;
  bool outputHandedOver_ = false;  // the stream has the current half's (or sub-period's) output
  bool captureHeld_ = false;       // the stream holds the current half's input for the host's report
  bool inputLost_[2] = {};         // held input went into the half before the host's report of it
  bool reportOwed_[2] = {};        // the half is current and the host has not reported it for this turn
  bool turnPassed_[2] = {};        // the half's turn passed before the host reported it for that turn
  void* inputs_[2][kSlots] = {};   // system addresses of the halves, [half][channel]
  void* outputs_[2][kSlots] = {};
  void* subInputs_[kSlots] = {};   // the current sub-period of the current half
  void* subOutputs_[kSlots] = {};

  // Parked WAIT_NOTIFICATION requests (queueLock_).
  LIST_ENTRY notifications_{};
  KSPIN_LOCK queueLock_ = 0;
  KSPIN_LOCK parkLock_ = 0;  // taken before queueLock_, around counting and parking
};
