// The device side of the audio path.
//
// The router lives inside the streaming engine, which owns it and drives it
// from the USB completion routines; the audio stream manager attaches to it
// and receives one call per device period. It holds the current
// `StreamConfiguration` and two channel rings in the device's output format:
//
//   clients --RenderClientBuffers--+--> mixRing    (plain sum, for meters A)
//                                  |
//                      matrix rows +--> outputRing --FillOutputPacket--> OUT
//   IN transfers --ProcessPeriod--> MixInputMonitor (input rows) -^
//                        \--> manager OnPeriod --> client streams (capture)
//
// OUT transfers point into outputRing (physically contiguous memory) or get
// a copy when their bytes would cross a page; a copy is refreshed in place
// when the ring region it came from changes later. After every period the
// region the OUT pipe played is metered and silenced, so the next lap mixes
// into silence. Capture data is not stored here: the IN buffers go straight
// to the manager.
//
// Positions are frame indices modulo the ring capacity
// (3 x preferred buffer + the largest safety offset x last rate / 1000 frames).
//
// Locks (in-stack queued spin locks), in this order:
//   periodLock_ -> lock_          periodLock_ -> one meter lock
//   lock_ -> optionLock_
// lock_ guards the configuration, both rings, the matrix, the positions and
// the copied-packet records; meterLockA_/meterLockB_ the two meter arrays;
// optionLock_ the keep-streaming option. The manager's OnPeriod is called
// with periodLock_ held and lock_ released; its OnConfigurationChanged under
// lock_; NotifyRateChanged and NotifySettingsChanged with no router lock.
#pragma once

#include "ChannelLayout.h"
#include "ChannelRingBuffer.h"
#include "ContiguousAllocator.h"
#include "HResult.h"
#include "MeterArray.h"
#include "PoolAllocator.h"
#include "RoutingMatrix.h"
#include "WinKernel.h"
#include "StreamConfiguration.h"
#include "WinTypes.h"

// What the router asks of the streaming engine that owns it. Requests made
// under a router lock reach the engine at DISPATCH_LEVEL, where it queues
// them as work items.
class IRouterEngine {
 public:
  virtual bool IsStreaming() = 0;
  virtual void OnConfigurationChanged(const StreamConfiguration& config) = 0;
  // Negative when the engine refuses the rate.
  virtual HRESULT SetSampleRate(ULONG key, ULONG rateIndex) = 0;
  // 0 stop, any other value stream.
  // Negative when the request could not be made (no work item at
  // DISPATCH_LEVEL, say).
  virtual LONG RequestStreaming(ULONG mode) = 0;
  // Frames the rings mirror behind their end.
  virtual ULONG GetRingGuardFrames() = 0;
  // The largest isochronous safety offset the engine takes, milliseconds:
  // the rings are sized for it.
  virtual ULONG GetMaxSafetyOffset() = 0;

 protected:
  ~IRouterEngine() = default;
};

// What the router's manager passes on to the device context when the stream
// settings change: the rings were reset (kSettingsChanged), or streaming
// starts (kStreamingStarts).
constexpr ULONG kSettingsChanged = 0;
constexpr ULONG kStreamingStarts = 2;

// What the router tells the audio stream manager. All at DISPATCH_LEVEL.
class IRouterManager {
 public:
  // Under the router's lock: must not call back into the router.
  virtual void OnConfigurationChanged(const StreamConfiguration& config) = 0;
  // One device period: `frames` captured frames in `inputBuffers` (one per
  // input block of the configuration), clients render at `renderPosition`.
  // With periodLock_ held; may call RenderClientBuffers. A negative result
  // stops streaming.
  virtual LONG OnPeriod(ULONG key, const void* const* inputBuffers, ULONG frames, ULONG renderPosition,
                        ULONG statusFlags) = 0;
  virtual void NotifyRateChanged(ULONG key, ULONG rate) = 0;
  virtual bool IsStreaming() = 0;
  // kSettingsChanged or kStreamingStarts.
  virtual void NotifySettingsChanged(ULONG flag) = 0;

 protected:
  ~IRouterManager() = default;
};

class AudioStreamRouter {
 public:
  // RenderClientBuffers / MixInputMonitor results besides 0 and failures.
  static constexpr LONG kTooEarly = -1;  // no room yet: retry, position unchanged
  static constexpr LONG kTooLate = -2;   // region already playing: dropped, position advanced
  // The caller's configuration key is not the current one.
  static constexpr LONG kStaleKey = E_PENDING;
  // Configure: a ring could not be set up.
  static constexpr HRESULT kRingFailed = -3;
  // Status flag of the first period after a restart.
  static constexpr ULONG kStatusRestarted = 0x100;
  static constexpr ULONG kCopiedPacketSlots = 64;

  // Which meter array a control request reads.
  enum class Meters { kA, kB };

  explicit AudioStreamRouter(IRouterEngine* engine);
  ~AudioStreamRouter();
  AudioStreamRouter(const AudioStreamRouter&) = delete;
  AudioStreamRouter& operator=(const AudioStreamRouter&) = delete;

  // The manager stores itself here; never detached while streams run.
  void AttachManager(IRouterManager* manager) { manager_ = manager; }

  // --- Configuration (PASSIVE_LEVEL) ---

  // Takes a configuration: rings, matrix (identity for the client rows, no
  // monitoring), meters, rate. 0; E_FAIL while the engine streams;
  // kRingFailed; E_OUTOFMEMORY for the matrix (more than 32 rows) or meters.
  // The router goes on with what it could set up.
  HRESULT Configure(const StreamConfiguration& config);
  // Forgets manager, rate and engine; frees meters, matrix and rings.
  void Release();

  // --- Per period (DISPATCH_LEVEL) ---

  // One client period of `frames` frames at *position: mixed plainly into
  // mixRing and through the matrix rows from `firstOutputChannel` into
  // outputRing. `buffers`: one per channel (`interleavedChannels` 0, one
  // block per output channel) or one interleaved buffer of that many
  // channels; null entries are passed over.
  LONG RenderClientBuffers(ULONG key, ULONG* position, const void* const* buffers, ULONG frames, ULONG formatCode,
                           ULONG interleavedChannels, ULONG firstOutputChannel);
  // Where a client's frames mixed into outputRing end, kept by the client so
  // that placing it again never mixes over its own frames still to play:
  // the running total of frames played once they have played, and the
  // rings' generation (0: none; a new one whenever the rings are emptied or
  // streaming starts).
  struct MixMark {
    ULONG frame = 0;
    ULONG generation = 0;
  };
  // The mark of frames mixed up to ring position `end` (just written).
  MixMark MarkMixedEnd(ULONG end);
  // Where a client placed afresh at `renderPosition` starts: there, or after
  // its own frames of `mark` when those still reach beyond it.
  ULONG PlaceAfterMixed(ULONG renderPosition, const MixMark& mark);
  // Mixes the counted input blocks through the input rows of the matrix into
  // outputRing at *position (room checks as RenderClientBuffers).
  LONG MixInputMonitor(LONG* position, const void* const* inputBuffers, ULONG frames);
  // One device period: `captured` frames came in (`inputBuffers`, one per
  // input block; loopback blocks are pointed at outputRing here), the OUT
  // pipe took `played` frames for the same slot, `extraLead` is the safety
  // offset in frames. Returns the manager's result, 1 before the start-up
  // delay has passed, rate / 1000 with no running stream, -1 with no manager.
  LONG ProcessPeriod(const void** inputBuffers, ULONG captured, ULONG statusFlags, ULONG played, ULONG extraLead);
  // Gives one OUT transfer of output block `block` its data: *buffer is
  // pointed into outputRing, or the data is copied into the caller's
  // *buffer, or *buffer is set to null when there is nothing to send.
  void FillOutputPacket(ULONG startFrame, ULONG frames, ULONG block, BYTE** buffer, bool copy, ULONG previousStart,
                        ULONG previousFrames);
  // An OUT transfer whose data was copied completed: its record goes.
  void RemoveCopiedPacket(ULONG block, const BYTE* destination);

  // --- Streaming state (engine) ---

  // Every start of streaming: the counters, cursor and copy records start
  // over; `restart` marks a restart, flagged to the clients at the first
  // period when the start-up delay had passed before.
  void PrepareStart(bool restart);
  // Empties and silences both rings, rewinds the OUT cursor and tells the
  // manager the stream settings changed (kSettingsChanged).
  void ResetPositions(bool flag);
  // Tells the manager that streaming starts (kStreamingStarts); no router
  // lock is held. PASSIVE_LEVEL, engine mutex held.
  void NotifyStreamingStarts();
  void SetStartDelay(ULONG milliseconds) { startDelayMs_ = milliseconds; }

  // --- Control requests (PASSIVE_LEVEL) ---

  ULONG SetSampleRateIndex(ULONG* key, ULONG rateIndex);
  ULONG GetSampleRate(ULONG* key, ULONG* rateIndex);
  // 0 stop (unless the keep-streaming option holds the engine), 1 or 2
  // stream; E_FAIL for any other mode.
  HRESULT SetStreamingMode(ULONG mode);
  // The keep-streaming option byte: stored, and applied when it changed
  // (any value but 0 keeps the device streaming).
  // Negative when the engine could not be asked to stream or stop.
  LONG SetKeepStreaming(UCHAR option);
  UCHAR GetKeepStreaming();
  void SetOutputEnabled(bool enabled);
  // `count` gains of matrix row `row` from column `firstColumn`, written or
  // read; E_FAIL for a row or columns outside the matrix.
  HRESULT SetRoutingGains(ULONG row, const LONG64* gains, ULONG firstColumn, ULONG count);
  HRESULT GetRoutingGains(ULONG row, LONG64* gains, ULONG firstColumn, ULONG count);
  // Copies up to `count` peak words into `peaks` and clears every peak of
  // the array; returns how many were copied.
  ULONG ReadMeters(Meters which, ULONG* peaks, ULONG count);

  // --- State, for the engine and tests ---
  ULONG Capacity() const { return capacity_; }
  // A copy of the current configuration, taken under the lock.
  StreamConfiguration Configuration();
  ULONG RenderPosition() const { return renderPosition_; }
  // Frames the render position runs ahead of what the OUT pipe plays.
  // DISPATCH_LEVEL or below; takes lock_.
  ULONG RenderLead();
  ULONG PlayedPosition() const { return playedPosition_; }
  ULONG Deficit() const { return deficit_; }
  bool Started() const { return started_ != 0; }
  const ChannelRingBuffer& OutputRing() const { return outputRing_; }
  const ChannelRingBuffer& MixRing() const { return mixRing_; }
  const RoutingMatrix& Matrix() const { return matrix_; }
  ULONG PendingCopiedPackets() const { return (copiedHead_ + kCopiedPacketSlots - copiedTail_) % kCopiedPacketSlots; }

 private:
  struct CopiedPacket {
    ULONG block;
    const BYTE* source;      // ring address of the first part
    SIZE_T firstBytes;
    const BYTE* wrapped;     // ring address of the part that wrapped, or null
    SIZE_T wrappedBytes;
    BYTE* destination;       // the transfer's buffer
  };

  // With lock_ held: what clients mixed before is gone.
  void NextGeneration() { generation_ = generation_ + 1 == 0 ? 1 : generation_ + 1; }
  // Both with lock_ held.
  LONG CheckRoom(ULONG position, ULONG frames, ULONG* freeFrames);
  void RefreshCopiedPackets(ULONG position, ULONG frames);
  // Meters `frames` frames of every active run of `ring` at `position` into
  // `meters` (the caller holds its meter lock).
  void MeterRing(const ChannelRingBuffer& ring, ULONG position, ULONG frames, ULONG* peaks, ULONG count) const;
  void MeterInputs(const void* const* inputBuffers, ULONG frames);
  // optionLock_ held.
  LONG ApplyOutputEnabledLocked(bool enabled);
  ULONG CountedInputBlocks() const;

  KSPIN_LOCK lock_ = 0;
  KSPIN_LOCK periodLock_ = 0;
  IRouterManager* manager_ = nullptr;
  StreamConfiguration config_{};
  ULONG rateIndex_ = 0;
  ULONG currentRate_ = 0;
  ContiguousAllocator outputAllocator_;
  PoolAllocator mixAllocator_;
  ChannelRingBuffer outputRing_;           // lock_
  ChannelRingBuffer mixRing_;              // lock_
  IRouterEngine* engine_;
  ULONG capacity_ = 0;
  LONG monitorPosition_ = -1;              // periodLock_
  LONG loopbackPosition_ = -1;             // periodLock_
  ULONG playedPosition_ = 0;               // periodLock_
  ULONG deficit_ = 0;                      // periodLock_
  ULONG renderPosition_ = 0;               // lock_
  // OUT transfer cursor, lock_.
  ULONG lastFrame_ = 0xFFFFFFFF;
  ULONG lastFrames_ = 0;
  ULONG cursorPosition_ = 0;
  ULONG jumpFrame_ = 0xFFFFFFFF;
  ULONG jumpPosition_ = 0;
  ULONG capturedFrames_ = 0;               // a, lock_
  ULONG outputFrames_ = 0;                 // c, lock_
  ULONG generation_ = 1;                   // of the rings' contents, lock_
  UCHAR started_ = 0;
  ULONG startDelayMs_ = 0;
  CopiedPacket copiedPackets_[kCopiedPacketSlots] = {};  // lock_
  ULONG copiedHead_ = 0;
  ULONG copiedTail_ = 0;
  UCHAR restartPending_ = 0;
  RoutingMatrix matrix_;                   // lock_
  MeterArray metersA_;                     // meterLockA_: mix entries, then inputs
  MeterArray metersB_;                     // meterLockB_: one per usable output channel
  KSPIN_LOCK meterLockA_ = 0;
  KSPIN_LOCK meterLockB_ = 0;
  KSPIN_LOCK optionLock_ = 0;
  UCHAR keepStreaming_ = 0;                // optionLock_
  UCHAR keepStreamingActive_ = 0;          // optionLock_
};
