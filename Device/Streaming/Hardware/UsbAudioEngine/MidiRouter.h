// The device side of MIDI output.
//
// The streaming engine owns one MidiRouter. It holds the device's current
// MidiConfiguration and one MidiOutPortQueue per host-to-device port that the
// device reports. Client output streams write timestamped MIDI bytes into it
// (Write, through the MIDI port manager); the engine's 1 ms clock tick takes
// the packets that are due from each port's queue (Queue(port)->NextPacket).
// System-exclusive bytes are queued by reference: the router tells the port
// manager when a writer's buffer has been packed, and the writer must keep it
// until then. MIDI input does not pass through the router.
//
// Threads and locks: Write comes at PASSIVE_LEVEL or DISPATCH_LEVEL from the
// MIDI pins and the control filter's MIDI client session; the clock tick at
// DISPATCH_LEVEL. Lock order: the router's lock, then a queue's lock, then a
// list's or the pool's lock. The port manager's operations are called with
// these locks held and must take no lock but their own list lock.
//
// Memory: the router, its queues and its recycled events and segments come
// from non-paged pool ("PcNw"), the queue array with "AdPw". Each queue is
// bounded (MidiOutPortQueue::kMaxEvents, kMaxSegments); a write beyond the
// bound is refused whole with MIDI_E_QUEUE_FULL.
#pragma once

#include "HResult.h"
#include "MidiConfiguration.h"
#include "MidiEventPool.h"
#include "MidiOutPortQueue.h"
#include "NtStatus.h"
#include "WinKernel.h"

// The streaming engine as the router uses it.
class IMidiRouterEngine {
 public:
  // Runs the MIDI clock (value 0: start it when it is not running).
  virtual void SetMidiActive(LONG value) = 0;
  virtual bool IsClockActive() = 0;
  virtual void OnMidiConfigurationChanged(const MidiConfiguration& record) = 0;

 protected:
  ~IMidiRouterEngine() = default;
};

// The MIDI port manager as the router uses it. Called with the router's and
// a queue's locks held, at DISPATCH_LEVEL or below.
class IMidiRouterPortManager {
 public:
  virtual void OnConfigurationChanged(const MidiConfiguration& record) = 0;
  // The writer's buffer is no longer referenced by one of the events that
  // AddPendingWrite counted (or by the only one, when none were counted);
  // `dropped`: that event was released unsent.
  virtual void OnBufferPacked(PVOID writer, const UCHAR* buffer, bool dropped) = 0;
  // `count` events refer to the writer's buffer until each is packed.
  virtual void AddPendingWrite(PVOID writer, LONG count, const UCHAR* buffer) = 0;
  // The writer's state, or null when the writer is not an open output stream.
  virtual MidiWriterState* GetWriterState(PVOID writer) = 0;
  // What the engine's MIDI clock asks through the router, at DISPATCH_LEVEL
  // without the router's locks: one received event for the input streams
  // (negative when no stream runs or `key` is stale), and whether any MIDI
  // stream, input or output, runs. A manager that takes no input keeps
  // these: nothing runs.
  virtual LONG DeliverInput(ULONG /*key*/, LONGLONG /*timestamp*/, ULONG /*port*/, const UCHAR* /*event*/) {
    return -1;
  }
  virtual bool AnyStreamRunning() { return false; }

 protected:
  ~IMidiRouterPortManager() = default;
};

class MidiRouter {
 public:
  static constexpr ULONG kPoolTag = MAKEFOURCC('P', 'c', 'N', 'w');
  static constexpr ULONG kPortArrayTag = MAKEFOURCC('A', 'd', 'P', 'w');
  // Stale configuration key, or a port the configuration or device lacks.
  static constexpr HRESULT kStaleKeyOrPort = E_PENDING;  // 0x8000000A

  // A router with one queue per host-to-device port the device reports
  // (at most kMaxMidiPorts) and an empty configuration. PASSIVE_LEVEL.
  static NTSTATUS Create(IMidiRouterEngine* engine, ULONG outputPorts, MidiRouter** router);
  // Releases every queued event (telling the writers), the queues and the
  // pool. No write or tick may run. PASSIVE_LEVEL.
  static void Destroy(MidiRouter* router);

  // The port manager attaches itself when it is created and detaches (null)
  // before it goes away, while the engine's MIDI clock is stopped.
  void AttachPortManager(IMidiRouterPortManager* portManager);

  // The engine's clock tick and MIDI input, DISPATCH_LEVEL: passed to the
  // attached port manager; without one, -1 and false (nothing runs).
  LONG DeliverInput(ULONG key, LONGLONG timestamp, ULONG port, const UCHAR* event);
  bool AnyStreamRunning();

  virtual void KickClock();
  virtual void OnBufferPacked(PVOID writer, const UCHAR* buffer, bool dropped);
  virtual MidiWriterState* GetWriterState(PVOID writer);
  virtual void AddPendingWrite(PVOID writer, LONG count, const UCHAR* buffer);
  virtual ~MidiRouter();
  virtual void GetConfiguration(MidiConfiguration* record);
  // Queues output for `port` under configuration `key`, due at `timestamp`
  // (100-ns units). 1: the writer's buffer stays referenced until
  // OnBufferPacked; 0: nothing refers to it. kStaleKeyOrPort, E_INVALIDARG,
  // E_OUTOFMEMORY or MIDI_E_QUEUE_FULL: nothing was queued.
  virtual HRESULT Write(ULONG key, ULONG port, LONGLONG timestamp, const UCHAR* bytes, ULONG length, PVOID writer);
  // E_FAIL while the engine's MIDI clock runs; else copies the record and
  // tells the port manager and the engine.
  virtual HRESULT SetConfiguration(const MidiConfiguration& record);

  // When the device stops: drops the queued system-exclusive messages,
  // releasing their writers' buffers; short messages stay queued.
  void FlushOutput();
  // When an output stream closes: drops its system-exclusive and unfinished
  // messages (telling it about its buffers) and forgets its unfinished
  // message; its complete short messages stay and are sent.
  void RemoveWriter(PVOID writer);

  ULONG QueueCount() const { return queueCount_; }
  // The queue of a host-to-device port, or null.
  MidiOutPortQueue* Queue(ULONG port) const { return port < queueCount_ ? queues_[port] : nullptr; }

 private:
  explicit MidiRouter(IMidiRouterEngine* engine);
  // Read without the router's lock by the clock tick's packing reports.
  IMidiRouterPortManager* PortManager() const { return __atomic_load_n(&portManager_, __ATOMIC_ACQUIRE); }

  KSPIN_LOCK lock_;  // guards config_ and the writers' states, serialises writes and changes of portManager_
  IMidiRouterPortManager* portManager_ = nullptr;
  MidiConfiguration config_{};
  MidiOutPortQueue** queues_ = nullptr;  // queueCount_ entries, "AdPw"
  ULONG queueCount_ = 0;
  IMidiRouterEngine* engine_;
  MidiEventPool pool_;
};
