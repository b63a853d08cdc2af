// The kernel-streaming side's view of the audio engine.
//
// One AudioStreamManager per device, attached to the device's router. It
// keeps the client streams, counts the running ones to start and stop the
// device's streaming, fans every device period out to them, and passes
// configuration, rate and settings changes on. Two stream kinds:
//
//   ClientAudioStream  a client buffer of one period, filled with captured
//                      input straight from the IN transfers (through its own
//                      ring only when the input runs ahead of the client);
//                      a buffered one (the ASIO session's) also renders the
//                      client's output half once per client period.
//   PinAudioStream     a playback pin's transfers, written into the router
//                      as soon as the device has room.
//
//   router ProcessPeriod --OnPeriod--> pin streams   --RenderClientBuffers-->
//                                  \-> client streams --WriteCapture--> client
//                                                     \-RenderClientBuffers->
//
// Every stream has an owner (IClientStreamOwner) that hears of completed
// periods, configuration changes and status flags.
//
// Locks (in-stack queued spin locks), in this order:
//   listLock_ -> runLock_ -> a stream's lock;  configLock_ alone.
// listLock_ guards both lists; runLock_ the running flags, positions and
// runningCount_; a stream's lock its buffers and fill state. Owner callbacks
// from the period run with listLock_ held (owners must not create, destroy
// or link streams from them); those of client streams also hold runLock_,
// except OnFormatChanged (runLock_ released: the owner may stop its stream)
// and OnPeriod (the stream's lock released: the owner may start its next
// buffer with ReadCapture).
//
// Callers: the router's period at DISPATCH_LEVEL (OnPeriod and the other
// IRouterManager calls); pins and the control filter at DISPATCH_LEVEL or
// PASSIVE_LEVEL for the rest. Creating, configuring and destroying streams
// allocate and run at PASSIVE_LEVEL.
#pragma once

#include <atomic>

#include "AudioStreamRouter.h"
#include "ChannelRingBuffer.h"
#include "HResult.h"
#include "PoolAllocator.h"
#include "StreamConfiguration.h"
#include "WinKernel.h"
#include "WinTypes.h"

class AudioStream;

// What the owner of a stream (an audio pin or the ASIO session) hears, at
// DISPATCH_LEVEL with the manager's list lock held.
class IClientStreamOwner {
 public:
  // A client period is complete: the capture buffer is full, or the pin's
  // data was taken.
  virtual void OnPeriod(AudioStream* stream) = 0;
  // The device configuration changed under the running stream, whose
  // position was reset.
  virtual void OnFormatChanged(AudioStream* stream, ULONG newKey) = 0;
  // Status flags: kStatusOutputLate, kStatusCaptureOverflow, and the router's
  // period flags (the engine's endpoint error flags, 0x100 restart).
  virtual void OnStatus(AudioStream* stream, ULONG flags) = 0;

 protected:
  ~IClientStreamOwner() = default;
};

// What the device context hears of stream settings (implemented by the
// kernel-streaming side).
class IStreamEventSink {
 public:
  virtual void OnRateChanged(ULONG key, ULONG rate) = 0;
  // The stream settings changed: kSettingsChanged when the router's rings
  // were reset, kStreamingStarts when streaming starts.
  virtual void OnStreamSettingsChanged(ULONG flag) = 0;

 protected:
  ~IStreamEventSink() = default;
};

// Status flags the manager sets.
constexpr ULONG kStatusOutputLate = 1;       // an output period was missed or dropped
constexpr ULONG kStatusCaptureOverflow = 2;  // captured frames did not fit and were dropped

// Written while a stream is initialised, cleared when it is released.
constexpr ULONG kStreamMarker = 0xABCD1234;

// Fields common to both stream kinds. The owner fills the format fields
// while the stream is stopped.
class AudioStream {
 public:
  IClientStreamOwner* Owner() const { return owner_; }
  LONG Key() const { return key_; }
  bool IsRunning() const { return running_ != 0; }
  LONG Position() const { return position_; }
  ULONG Marker() const { return marker_; }

 protected:
  friend class AudioStreamManager;
  AudioStream() = default;
  ~AudioStream() = default;

  LONG key_ = -1;                       // configuration key, -1 until set
  UCHAR running_ = 0;                   // runLock_
  const void* const* buffers_ = nullptr;  // the client's buffer pointers (one per block)
  ULONG formatCode_ = 0;                // sample format code of the client's buffers
  ULONG channelCount_ = 0;
  UCHAR interleaved_ = 0;
  ULONG firstChannel_ = 0;              // first device channel of the stream
  LONG position_ = -1;                  // in the router's rings; -1 = not placed (runLock_)
  ULONG marker_ = 0;
  KSPIN_LOCK lock_ = 0;
  IClientStreamOwner* owner_ = nullptr;
};

// A playback pin's direct stream. The pin sets key, format, channels,
// interleaved flag and first channel before the first ProcessPinStream, and
// the buffers and frames before each.
class PinAudioStream final : public AudioStream {
 public:
  PinAudioStream() = default;
  void SetFormat(ULONG key, ULONG formatCode, ULONG channels, bool interleaved, ULONG firstChannel) {
    key_ = static_cast<LONG>(key);
    formatCode_ = formatCode;
    channelCount_ = channels;
    interleaved_ = interleaved ? 1 : 0;
    firstChannel_ = firstChannel;
  }
  void SetTransfer(const void* const* buffers, ULONG frames) {
    buffers_ = buffers;
    frames_ = frames;
  }
  LONG QueuedFrames() const { return queued_; }
  bool IsPending() const { return pending_ != 0; }
  bool RestartSeen() const { return restart_ != 0; }

 private:
  friend class AudioStreamManager;

  ULONG frames_ = 0;          // frames of the pending transfer
  LONG queued_ = 0;           // handed to the router and not yet played (runLock_)
  PinAudioStream* next_ = nullptr;
  UCHAR pending_ = 0;         // data offered and not yet taken
  UCHAR restart_ = 0;         // a period carried the restart flag
};

// A ring-buffered client stream with a client buffer of one period.
class ClientAudioStream final : public AudioStream {
 public:
  // Most blocks of the client's layout: one per channel.
  static constexpr ULONG kMaxClientBlocks = 32;

  // Initialises the stream for `owner`: key -1, no buffers, empty ring,
  // filled = "before the first buffer". PASSIVE_LEVEL.
  void Initialize(IClientStreamOwner* owner);
  // While stopped: takes the configuration's key and input layout, the
  // format (bytes per sample 2-4), the period, the channels (the interleaved
  // count, or 0 for one buffer per input channel) and the first input
  // channel, and sets the ring up for one period. E_FAIL while running,
  // E_INVALIDARG for a bad format, period or channel range, the ring's
  // failure (the stream is then left without a period and a key: it can't
  // be started until a Configure succeeds). PASSIVE_LEVEL.
  HRESULT Configure(const StreamConfiguration& config, ULONG periodFrames, ULONG bytesPerSample,
                    ULONG interleavedChannels, ULONG firstChannel);
  // Starts the next client capture buffer (one pointer per client block),
  // with a new period when not 0: takes up to a period of queued frames into
  // it. E_FAIL while the current buffer is not full. A held buffer is
  // released first. The stream copies the pointers (not the array's
  // address): the caller may rewrite its array at once. Any IRQL up to
  // DISPATCH.
  HRESULT ReadCapture(void* const* buffers, ULONG newPeriod);
  // As ReadCapture, for a buffer the client may still be reading (a
  // buffered stream's host that has not yet reported the half done): the
  // period's frames are kept in the ring, counted as captured as far as the
  // ring holds them (the rest is an overflow), until
  // ReleaseCapture (or the next ReadCapture or HoldCapture) writes them into
  // it, so that a host late by less than a period still reads its input
  // whole. Any IRQL up to DISPATCH.
  HRESULT HoldCapture(void* const* buffers);
  // Writes the frames kept for a held buffer into it; from then on the
  // period's frames go straight in. Nothing when no buffer is held. Frames
  // that cannot be read into it are dropped and reported as an overflow
  // (here, or by the ReadCapture or HoldCapture that releases the buffer).
  // Any IRQL up to DISPATCH.
  void ReleaseCapture();
  // One device period of captured input at the configuration's input layout.
  // Returns the frames given, 1 when the capture layout has no usable
  // channels for a stream with channels, 0 for 0 frames, E_FAIL for a stale
  // key or missing input. DISPATCH_LEVEL.
  LONG WriteCapture(ULONG frames, const void* const* inputBuffers, ULONG key);
  // Frames waiting in the ring for the next client buffer.
  ULONG GetQueuedFrames();
  // Clears the owner and releases the ring. PASSIVE_LEVEL.
  void Release();

  // The buffered stream's output half (ASIO session): delivered, ready to be
  // rendered at the stream's next period; cleared when the session switches
  // halves.
  void SetOutputHalf(const void* const* buffers);
  void ClearOutputHalf();

  ULONG PeriodFrames() const { return period_; }
  ULONG Filled() const { return filled_; }
  ULONG RenderState() const { return renderState_; }
  bool IsBuffered() const { return buffered_ != 0; }
  const ChannelRingBuffer& Ring() const { return ring_; }

  ClientAudioStream() : allocator_(NonPagedPoolNx, MAKEFOURCC('A', 'S', 'C', 'C')), ring_(&allocator_, 0) {}

 private:
  friend class AudioStreamManager;
  // Render state of the output half.
  static constexpr ULONG kNoOutput = 0;
  static constexpr ULONG kOutputReady = 1;
  static constexpr ULONG kOutputRendered = 2;
  // `filled_` before the first client buffer: counts as full.
  static constexpr ULONG kBeforeFirstBuffer = 0xFFFFFFFF;

  bool IsFull() const { return filled_ >= period_; }
  // Every field but the lock as a new stream of `owner` has it (stopped, no
  // format, empty ring), with `marker`. The stream is stopped and unlinked.
  void Reset(IClientStreamOwner* owner, ULONG marker);
  // Queued frames recomputed from the ring; lock_ held.
  ULONG GetQueuedFramesLocked();
  // The client buffer's pointers copied into clientBuffers_, and buffers_
  // pointed at the copy; lock_ held.
  void TakeClientBuffers(void* const* buffers);
  // ReleaseCapture with lock_ held. False when the held frames could not be
  // read into the buffer: they are dropped, and the caller reports an
  // overflow once lock_ is free.
  bool ReleaseCaptureLocked();
  // ReadCapture and HoldCapture under lock_; `lost` as ReleaseCaptureLocked.
  HRESULT ReadCaptureLocked(void* const* buffers, ULONG newPeriod, bool* lost);
  HRESULT HoldCaptureLocked(void* const* buffers, bool* lost);

  ULONG period_ = 0;           // frames of one client buffer
  ULONG filled_ = kBeforeFirstBuffer;  // frames in the current client buffer (lock_)
  PoolAllocator allocator_;    // "ASCC"
  ChannelRingBuffer ring_;     // captured input ahead of the client (lock_)
  ClientAudioStream* next_ = nullptr;
  ChannelLayout captureLayout_{};  // the configuration's input layout
  ChannelLayout clientLayout_{};
  ChannelBlock clientBlocks_[kMaxClientBlocks] = {};
  // The current client buffer's pointers, one per client block (lock_): a
  // held buffer keeps where it lies while the owner moves its own pointers
  // on to the next buffer.
  void* clientBuffers_[kMaxClientBlocks] = {};
  UCHAR buffered_ = 0;         // the ASIO session's stream: also renders
  const void* const* outputBuffers_ = nullptr;  // output half to render (lock_)
  ULONG renderState_ = kNoOutput;  // lock_
  // Where the frames this stream mixed into the router end: kept across a
  // stop, so that a new start on a device that kept streaming follows them.
  AudioStreamRouter::MixMark mixed_{};  // the period (router's periodLock)
  ULONG queued_ = 0;           // frames in the ring, or counted without one (lock_)
  // A held buffer: its first filled_ frames wait at the ring's read
  // position, ahead of any queued after them (lock_).
  UCHAR held_ = 0;
  // The engine restarted its streaming under the running stream: its output
  // is placed nowhere until its owner begins it again or stops it (runLock_).
  UCHAR awaitingRestart_ = 0;
};

class AudioStreamManager final : public IRouterManager {
 public:
  // Becomes `router`'s manager and copies its configuration. PASSIVE_LEVEL.
  explicit AudioStreamManager(AudioStreamRouter* router);
  // Detaches from the router. Every stream must be gone.
  ~AudioStreamManager();
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;

  void SetEventSink(IStreamEventSink* sink) { sink_ = sink; }

  // --- Streams (PASSIVE_LEVEL) ---

  // Null when the stream cannot be allocated (nothing is linked then).
  PinAudioStream* AddPinStream(IClientStreamOwner* owner);
  void RemovePinStream(PinAudioStream* stream);
  ClientAudioStream* CreateBufferedStream(IClientStreamOwner* owner);
  void DestroyBufferedStream(ClientAudioStream* stream);
  // A capture pin's own stream (initialised by the pin): linked and unlinked
  // here, owned by the pin.
  void LinkStream(ClientAudioStream* stream);
  void RemoveBufferedStream(ClientAudioStream* stream);

  // --- Running ---

  // 1 when already in that state; E_FAIL for a start with a period below
  // the minimum; otherwise 0. The first start and the last stop reach the
  // engine through the router. A stop empties the stream's ring and leaves it
  // as before its first client buffer: the next ReadCapture succeeds.
  HRESULT SetStreamRunState(ClientAudioStream* stream, bool run);
  // A running stream begins again as a stop and a start would leave it
  // (ring emptied, before its first client buffer, placed afresh) while it
  // stays counted as running: the engine's streaming is neither stopped nor
  // started, so nothing here waits. 1 when the stream is not running.
  // Any IRQL up to DISPATCH.
  HRESULT RestartStream(ClientAudioStream* stream);
  // Stops a pin stream and takes back its pending offer, whether or not it
  // ran: 1 when it was not running, else 0.
  HRESULT StopPinStream(PinAudioStream* stream);
  // A playback pin offers its transfer: E_FAIL while one is pending, the
  // router's answer when it was written at once, or kStaleKey while the
  // offer waits for a later period. A stop while the offer asks the engine
  // to stream takes the offer back (nothing stays pending) and, when no
  // stream runs any more, the engine stops again.
  LONG ProcessPinStream(PinAudioStream* stream);

  // While streaming only reports the current rate; otherwise sets it.
  ULONG SetSampleRateIndex(ULONG* key, ULONG rateIndex);
  ULONG GetMinPeriodFrames();
  LONG RunningCount();
  // A copy of the manager's configuration; any IRQL up to DISPATCH_LEVEL,
  // also inside the owner callbacks.
  StreamConfiguration Configuration();

  // --- IRouterManager (DISPATCH_LEVEL, from the router) ---
  void OnConfigurationChanged(const StreamConfiguration& config) override;
  LONG OnPeriod(ULONG key, const void* const* inputBuffers, ULONG frames, ULONG renderPosition,
                ULONG statusFlags) override;
  void NotifyRateChanged(ULONG key, ULONG rate) override;
  bool IsStreaming() override;
  void NotifySettingsChanged(ULONG flag) override;

  // --- Observation (any thread, no lock) ---

  // Periods in which a buffered client stream's output was late (its owner
  // heard kStatusOutputLate): not delivered in time, or delivered for a
  // place already playing. Counted since the manager was made.
  ULONG64 LateClientPeriods() const { return lateClientPeriods_.load(std::memory_order_relaxed); }
  // Periods that carried the router's restart flag: the device's stream
  // started again under running streams.
  ULONG64 RestartedPeriods() const { return restartedPeriods_.load(std::memory_order_relaxed); }

 private:
  // Pin data transfer, listLock_ held; returns the router's answer, or
  // kStaleKey while the offer waits. `renderPosition` is the period's (the
  // stream is placed there when it has no place, or lost it), or -1 outside
  // a period (it then waits for one). The engine is asked to stream for a
  // period when the stream needs one to be placed: at once, or, with
  // `wantsStreaming`, by the caller once listLock_ is free (set to true).
  LONG TransferPinData(PinAudioStream* stream, LONG renderPosition, bool* wantsStreaming = nullptr);
  // Asks the engine for `mode` (0 stop, else stream), then for the mode the
  // running count gives, as long as the two differ: a request decided
  // before another thread's start or stop, and sent after that thread's
  // own, is followed by the current one. No lock held; any IRQL (at
  // DISPATCH_LEVEL the engine queues the request).
  void RequestStreamingMode(ULONG mode);
  // What a stop leaves of a client stream's buffer and place; runLock_ and
  // the stream's lock held.
  static void ForgetClientBuffer(ClientAudioStream* stream);
  // Places a pin stream at the render position; listLock_ held.
  void PlacePinStream(PinAudioStream* stream, ULONG renderPosition);
  // True when the OUT pipe has played past the stream's place; listLock_ held.
  bool PinStreamFellBehind(PinAudioStream* stream);
  // Every pin stream loses its place: the router's rings were emptied.
  void UnplacePinStreams();
  // Renders a buffered stream's output half (state ready) at its position;
  // the stream's lock held. True when the output was late.
  bool RenderOutputHalf(ClientAudioStream* stream, ULONG key);
  void UnlinkClient(ClientAudioStream* stream);
  ULONG CurrentKey();

  IStreamEventSink* sink_ = nullptr;
  StreamConfiguration config_{};              // configLock_
  AudioStreamRouter* router_;
  ClientAudioStream* clientStreams_ = nullptr;  // newest first, listLock_
  PinAudioStream* pinStreams_ = nullptr;        // newest first, listLock_
  LONG runningCount_ = 0;                     // runLock_
  KSPIN_LOCK listLock_ = 0;
  KSPIN_LOCK runLock_ = 0;
  KSPIN_LOCK configLock_ = 0;
  std::atomic<ULONG64> lateClientPeriods_{0};  // written by the period only
  std::atomic<ULONG64> restartedPeriods_{0};   // written by the period only
};
