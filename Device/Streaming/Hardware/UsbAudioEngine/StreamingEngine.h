// StreamingEngine: ties the USB transport to the audio stream router.
//
// It brings the USB configuration up and down with the device, starts, stops
// and restarts isochronous streaming on request of the router and after
// transport errors, sets the sample rate on the device, and hands every
// completed transfer to the router without copying.
//
// Ownership: embedded in the USB audio device, which sets the adapter link
// and the router before the first Start. The engine owns its transport.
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
  virtual void RemovePendingOutput(ULONG startFrame, ULONG frames, ULONG channelOffset, PUCHAR buffer) = 0;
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

// The isochronous safety offset's range: beyond 8 ms the URBs in flight no
// longer grow, and no schedule survives a lateness above 15 ms.
constexpr LONG kDefaultSafetyOffsetMs = 3;
constexpr LONG kMaxSafetyOffsetMs = 15;

class StreamingEngine final : private ITransportClient {
 public:
  StreamingEngine();
  ~StreamingEngine();
  StreamingEngine(const StreamingEngine&) = delete;
  StreamingEngine& operator=(const StreamingEngine&) = delete;

  void SetAdapterLink(AdapterLink* link);
  void SetRouter(IStreamRouter* router) { router_ = router; }

  // PASSIVE_LEVEL (or DISPATCH_LEVEL, which defers the restart). Brings the
  // USB configuration up; resumes streaming that was wanted before the last stop.
  NTSTATUS Start();
  // The engine's part of the device's stop, PASSIVE_LEVEL: streaming stops
  // but stays wanted, the engine is no longer started and the configuration
  // is released.
  void Stop();

  // Any IRQL up to DISPATCH_LEVEL; see the result codes above.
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

  UsbTransport& Transport() { return transport_; }
  KMUTEX* Mutex() { return &mutex_; }

 private:
  enum WorkKind : LONG { kWorkStop = 0, kWorkStart = 1, kWorkRestart = 2, kWorkRate = 3, kWorkStreaming = 4 };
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
  void OutputDone(ULONG startFrame, ULONG frames, ULONG channelOffset, PUCHAR buffer) override;
  void TransferComplete(ULONG startFrame, ULONG frames, ULONG channelOffset, const UCHAR* data, ULONG statusFlags,
                        ULONG outFrames, LONG safetyOffsetMs) override;
  void StreamError() override;

  NTSTATUS StartStreaming(ULONG rate, ULONG packetFrames, bool restart);
  NTSTATUS ApplyRate(ULONG rate);
  LONG RestartLocked();
  bool QueueWork(WorkKind kind, bool keep, ULONG argument1 = 0, ULONG argument2 = 0);
  std::atomic<bool>* PendingFlag(WorkKind kind);
  static void OnWorkItem(PDEVICE_OBJECT device, PVOID context);
  void RunWork(WorkBlock* block);
  ULONGLONG NowMs() const;
  ULONG PacketFramesOf(ULONG rateIndex) const;
  void FreeCollectTables();

  AdapterLink* link_ = nullptr;
  IStreamRouter* router_ = nullptr;
  KMUTEX mutex_;  // guards every change of the stream state

  bool started_ = false;     // the USB configuration is up
  bool firstStart_ = false;  // forces the first rate request after a start
  bool configured_ = false;
  StreamConfiguration configuration_{};
  ULONG inputBlockCount_ = 0;
  ULONG extraInputBlocks_ = 0;
  const UCHAR** collectTables_[4] = {};  // "PcNw"; only with two or more input blocks
  CollectSlot collectSlots_[4] = {};
  ULONGLONG collectAge_ = 0;
  KSPIN_LOCK collectLock_;

  std::atomic<bool> streaming_{false};      // wanted and running
  std::atomic<bool> restartNotify_{false};  // turns into kStatusRestarted once
  std::atomic<bool> stopPending_{false};
  std::atomic<bool> startPending_{false};
  std::atomic<bool> restartPending_{false};
  ULONGLONG lastStartTick_ = 0;  // ms
  ULONGLONG lastRateTick_ = 0;   // ms
  ULONG minStartInterval_ = 0;   // ms a start waits after a rate request
  bool externalClock_ = false;   // the product has its internal clock only

  UsbTransport transport_;
};
