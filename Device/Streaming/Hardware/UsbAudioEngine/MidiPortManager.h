// The kernel-streaming side's view of MIDI: the port streams of the MIDI
// pins and of the control filter's MIDI client session.
//
// The device context creates one MidiPortManager per device; it attaches
// itself to the device's MidiRouter. A MidiOutPortStream writes MIDI bytes to
// one host-to-device port through the router; a MidiInPortStream receives the
// messages of one device-to-host port, handed straight to its owner or queued
// in a 256-entry ring until the owner reads them. The manager keeps the
// stream lists and running counts, starts the engine's MIDI clock when the
// first stream runs, takes every MIDI event that the engine receives
// (DeliverInput) and tells writers when their buffers are no longer used.
//
// Locks (in-stack queued spin locks): listLock_, then a ring's lock or a
// stream's record lock; runLock_, then a stream's lock. The
// router calls OnBufferPacked, AddPendingWrite and GetWriterState with its own
// and a queue's lock held, so those take only listLock_ and a record lock.
// configLock_ comes last: alone, or inside listLock_.
// Owner callbacks run at DISPATCH_LEVEL with listLock_ held (and, for output
// streams, the router's locks): owners must not open or close streams from
// them.
//
// Memory: streams, rings' system-exclusive queues and pending-write records
// come from non-paged pool ("PcNw"; system-exclusive chunk data "BxSw").
#pragma once

#include "HResult.h"
#include "MidiConfiguration.h"
#include "MidiOutPortQueue.h"
#include "MidiRouter.h"
#include "StreamingEngine.h"
#include "WinKernel.h"

class MidiPortManager;
class MidiInPortStream;
class MidiOutPortStream;

// The owner of an output stream (a MIDI pin or the MIDI client session).
// DISPATCH_LEVEL, locks held as above; must not block or open/close streams.
class IMidiOutStreamOwner {
 public:
  // The buffer given to a write is no longer referenced; `dropped`: not all
  // of its bytes were sent (a stop, a close or a configuration change
  // dropped the message they belong to).
  virtual void OnOutputDone(MidiOutPortStream* stream, const UCHAR* buffer, bool dropped) = 0;
  virtual void OnConfigurationChanged(MidiOutPortStream* stream, ULONG newKey) = 0;

 protected:
  ~IMidiOutStreamOwner() = default;
};

// The owner of an input stream. DISPATCH_LEVEL, listLock_ held.
class IMidiInStreamOwner {
 public:
  // One message or system-exclusive piece, time-stamped in 100-ns units;
  // `complete` is clear for system-exclusive pieces. 0: the owner took it;
  // anything else: queue it in the stream's ring.
  virtual LONG OnInputEvent(MidiInPortStream* stream, ULONGLONG timestamp, const UCHAR* bytes, ULONG length,
                            bool complete) = 0;
  // The ring went from nothing readable to something readable.
  virtual void OnInputAvailable(MidiInPortStream* stream) = 0;
  virtual void OnConfigurationChanged(MidiInPortStream* stream, ULONG newKey) = 0;

 protected:
  ~IMidiInStreamOwner() = default;
};

// The bytes of one received system-exclusive message: a queue of 256-byte
// chunks (four at creation, one more whenever the writer reaches the end of
// the last; read chunks go back to the end of the list). Guarded by the
// ring's lock. Holds at most kMaxBytes; further bytes other than the closing
// 0xF7 are dropped, so that a device cannot grow it without bound.
class MidiSysExBuffer {
 public:
  static constexpr ULONG kChunkBytes = 256;
  static constexpr ULONG kInitialChunks = 4;
  static constexpr ULONG kMaxBytes = 64 * 1024;

  // Null when the memory is not there.
  static MidiSysExBuffer* Create();
  static void Destroy(MidiSysExBuffer* buffer);

  // Copies the bytes in; false when a chunk could not be had (the bytes
  // before it are kept). Sets the closed flag on a final 0xF7.
  bool Append(const UCHAR* bytes, ULONG length);
  // Copies up to `size` bytes from the read position; sets the read-end flag
  // when the last byte read is 0xF7.
  ULONG Read(UCHAR* out, ULONG size);
  bool ReadOut() const { return readChunk_ == writeChunk_ && readOffset_ == writeOffset_; }
  bool Closed() const { return closed_; }
  bool ReadEnded() const { return readEnded_; }
  ULONG Held() const { return held_; }

 private:
  struct Chunk {
    Chunk* next;
    UCHAR* data;  // kChunkBytes, "BxSw"
  };
  static Chunk* NewChunk();
  static void FreeChunk(Chunk* chunk);

  Chunk* first_ = nullptr;  // = the read chunk
  Chunk* last_ = nullptr;
  Chunk* readChunk_ = nullptr;
  Chunk* writeChunk_ = nullptr;
  ULONG readOffset_ = 0;
  ULONG writeOffset_ = 0;
  ULONG held_ = 0;  // bytes appended and not read
  bool closed_ = false;
  bool readEnded_ = false;
};

// The input stream's queue of received messages: 256 entries, at most 255
// held; a full ring drops its oldest entry. The system-exclusive bytes not
// yet read are bounded too, over all entries: a message whose bytes would go
// beyond kMaxSysExBytes drops the oldest entries before it, as a full ring
// does, so that a device cannot fill kernel memory for a reader that does not
// read. With the chunks of each message this keeps a stream's input below
// about 600 KB.
struct MidiInEventRing {
  static constexpr ULONG kEntries = 256;
  static constexpr ULONG kMaxSysExBytes = 256 * 1024;
  struct Entry {
    ULONGLONG timestamp;  // 100-ns units
    UCHAR length;         // bytes of a short message held inline
    UCHAR bytes[3];
    MidiSysExBuffer* sysex;  // system-exclusive data; null for a short message
  };
  Entry entries[kEntries];
  ULONG read;   // 0-255
  ULONG write;  // 0-255
  ULONG sysexBytes;  // system-exclusive bytes held and not read, all entries
  ULONG dropped;     // entries dropped unread to make room (wraps around)
  KSPIN_LOCK lock;

  void Initialize();
  bool Empty() const { return read == write; }
  ULONG Count() const { return (write - read) & (kEntries - 1); }
  // Returns the entries held after the push.
  ULONG Push(ULONGLONG timestamp, const UCHAR* bytes, ULONG length, bool complete);
  // Up to `size` bytes of the oldest entry's system-exclusive buffer.
  ULONG ReadSysEx(UCHAR* out, ULONG size);
  // Removes the oldest entry, releasing its buffer.
  void DropOldest();
  // The same for an entry nobody read: counted in `dropped`.
  void DropOldestUnread();
  void Clear();

 private:
  Entry* TakeNew();
  void ClearEntry(Entry* entry);
};

// Common part of the two port streams.
class MidiPortStream {
 public:
  static constexpr ULONG kMarker = 0xABCD1234;
  // The running flag, read under the stream's lock. Any IRQL up to DISPATCH_LEVEL.
  bool IsRunning();
  ULONG Key() const { return __atomic_load_n(&key_, __ATOMIC_ACQUIRE); }
  // The owner's answer to IMidi*StreamOwner::OnConfigurationChanged: the
  // configuration key the stream works under from now on.
  void SetKey(ULONG key) { __atomic_store_n(&key_, key, __ATOMIC_RELEASE); }
  ULONG Port() const { return port_; }

 protected:
  friend class MidiPortManager;
  ULONG key_ = 0;   // the manager's configuration key at creation
  ULONG port_ = 0;
  UCHAR running_ = 0;  // guarded by lock_ (and the manager's runLock_ for changes)
  ULONG marker_ = 0;   // kMarker while initialised
  KSPIN_LOCK lock_;
  MidiPortManager* manager_ = nullptr;
};

class MidiOutPortStream final : public MidiPortStream {
 public:
  // Pending-write records a stream may hold at once: writes beyond it are
  // refused with MIDI_E_QUEUE_FULL until the device has sent earlier ones.
  static constexpr ULONG kMaxRecords = 1024;

  // PASSIVE_LEVEL or DISPATCH_LEVEL, one writer at a time. Queues `length`
  // bytes due at `timestamp` (100-ns units). 1: the buffer stays referenced
  // until IMidiOutStreamOwner::OnOutputDone; 0: it is not referenced; an
  // error (MidiRouter::kStaleKeyOrPort, E_INVALIDARG, E_OUTOFMEMORY,
  // MIDI_E_QUEUE_FULL): nothing was queued.
  HRESULT Write(LONGLONG timestamp, const UCHAR* buffer, ULONG length);
  // What the writer's client is told of a Write that returned `written`:
  // success for 0 and 1; STATUS_INSUFFICIENT_RESOURCES when it was refused
  // for want of room (MIDI_E_QUEUE_FULL, E_OUTOFMEMORY), so that the client
  // may send the same bytes again later; STATUS_UNSUCCESSFUL for any other
  // refusal (a stale configuration key, a port the device lacks, bad bytes).
  static NTSTATUS ClientStatus(HRESULT written);

 private:
  friend class MidiPortManager;
  struct Record {
    const UCHAR* buffer;
    LONG remaining;  // events that still refer to the buffer
    bool dropped;    // one of them was released unsent
    Record* next;
  };
  bool ReserveRecord();

  IMidiOutStreamOwner* owner_ = nullptr;
  MidiOutPortStream* next_ = nullptr;  // in the manager's list, guarded by its listLock_
  LONGLONG lastTimestamp_ = 0;
  const UCHAR* lastBuffer_ = nullptr;
  ULONG lastLength_ = 0;
  MidiWriterState writerState_{};
  Record* pending_ = nullptr;    // guarded by recordLock_
  Record* free_ = nullptr;       // guarded by recordLock_
  ULONG records_ = 0;            // pending and free; guarded by recordLock_
  KSPIN_LOCK recordLock_;
};

class MidiInPortStream final : public MidiPortStream {
 public:
  // A message is readable (a short one, or system-exclusive bytes not read yet).
  bool HasPendingEvent();
  // Reads the oldest message: a short message whole (E_INVALIDARG and nothing
  // lost when `size` is smaller), or up to `size` system-exclusive bytes.
  // Returns the bytes read; an empty ring gives 0 with time stamp 0.
  // `dropped`, when given, gets the count of EventsDropped() as it stood
  // when the message was read: a reader that sees it change knows that
  // messages were lost before this one.
  HRESULT ReadEvent(ULONGLONG* timestamp, UCHAR* buffer, ULONG size, bool* isShort, ULONG* dropped = nullptr);
  LONG EventsReceived() const { return __atomic_load_n(&received_, __ATOMIC_RELAXED); }
  // Messages (or system-exclusive entries) dropped unread, oldest first, to
  // make room for newer ones: the ring was full, or held too many
  // system-exclusive bytes. Wraps around.
  ULONG EventsDropped();

  // DISPATCH_LEVEL, from DeliverInput with the manager's listLock_ held.
  void OnUsbMidiEvent(ULONGLONG timestamp, const UCHAR* event);

  // A point at which a test may act on the delivering thread, to bring about
  // an interleaving: a message the owner did not take is about to be pushed
  // into the ring. Runs at DISPATCH_LEVEL with listLock_ held, for every
  // stream; null for none.
  using PushTestHook = void (*)(MidiInPortStream* stream);
  static void SetPushTestHook(PushTestHook hook);

 private:
  friend class MidiPortManager;
  bool Readable();  // ring lock held

  IMidiInStreamOwner* owner_ = nullptr;
  MidiInPortStream* next_ = nullptr;
  MidiInEventRing ring_;
  LONG deliveries_ = 0;  // in progress; interlocked
  LONG received_ = 0;    // interlocked
};

class MidiPortManager final : public IMidiRouterPortManager, public IMidiInputSink {
 public:
  // PASSIVE_LEVEL. Attaches to the router and copies its configuration;
  // `engine` runs the MIDI clock.
  MidiPortManager(MidiRouter* router, IMidiRouterEngine* engine);
  // Detaches from the router. Every stream must be destroyed first.
  ~MidiPortManager();
  MidiPortManager(const MidiPortManager&) = delete;
  MidiPortManager& operator=(const MidiPortManager&) = delete;

  // IMidiRouterPortManager and IMidiInputSink, DISPATCH_LEVEL or below.
  void OnConfigurationChanged(const MidiConfiguration& record) override;
  LONG DeliverInput(ULONG key, LONGLONG timestamp, ULONG port, const UCHAR* event) override;
  bool AnyStreamRunning() override;
  bool AnyVirtualStreamRunning();
  bool AnyVirtualStreamOpen();
  void OnBufferPacked(PVOID writer, const UCHAR* buffer, bool dropped) override;
  void AddPendingWrite(PVOID writer, LONG count, const UCHAR* buffer) override;
  MidiWriterState* GetWriterState(PVOID writer) override;

  // Streams, stopped at creation; null when the port is outside the
  // configuration or the memory is not there. PASSIVE_LEVEL or DISPATCH_LEVEL.
  MidiOutPortStream* CreateOutputStream(IMidiOutStreamOwner* owner, ULONG port);
  MidiInPortStream* CreateInputStream(IMidiInStreamOwner* owner, ULONG port);
  void DestroyOutputStream(MidiOutPortStream* stream);
  void DestroyInputStream(MidiInPortStream* stream);
  // 1 when the stream was not running (nothing done), 0 when it stopped.
  LONG StopOutputStream(MidiOutPortStream* stream);
  // 0 when the stream already was in that state, 1 when it changed.
  LONG SetInputStreamState(MidiInPortStream* stream, bool run);

  // A copy of the port table, taken under the configuration lock: a new
  // table may arrive from the router on another processor meanwhile.
  MidiConfiguration Configuration() const;
  MidiRouter* Router() const { return router_; }
  // Input messages dropped unread by any input stream since the manager
  // was made (see MidiInPortStream::EventsDropped).
  ULONGLONG InputEventsDropped() const { return __atomic_load_n(&inputDropped_, __ATOMIC_RELAXED); }

 private:
  friend class MidiOutPortStream;
  friend class MidiInPortStream;
  void ChangeRunning(MidiPortStream* stream, bool run, bool input, bool isVirtual);
  bool IsVirtual(bool input, ULONG port) const;
  MidiOutPortStream* FindOutput(PVOID writer) const;  // listLock_ held

  MidiConfiguration config_{};  // configLock_
  MidiRouter* router_;
  IMidiRouterEngine* engine_;
  MidiInPortStream* inputStreams_ = nullptr;    // newest first; listLock_
  MidiOutPortStream* outputStreams_ = nullptr;  // newest first; listLock_
  LONG runningOutputs_ = 0;  // runLock_
  LONG runningInputs_ = 0;
  LONG openVirtualOutputs_ = 0;  // listLock_
  LONG openVirtualInputs_ = 0;
  LONG runningVirtualOutputs_ = 0;  // runLock_
  LONG runningVirtualInputs_ = 0;
  ULONGLONG inputDropped_ = 0;  // interlocked
  KSPIN_LOCK listLock_;
  KSPIN_LOCK runLock_;
  mutable KSPIN_LOCK configLock_;
};
