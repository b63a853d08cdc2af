// The MIDI client session of one control-filter handle: the client MIDI
// ports (the device's virtual ports, those with negative identifiers,
// numbered per direction 0, 1, 2 ... in table order), opened, read and
// written through the MIDI property set (MidiClientProperties.h).
//
// READ locks the caller's buffer (at most 4096 bytes) and either reads the
// waiting event into it at once or parks the request, one per port, in a
// cancelable queue until the next event reaches the port's empty ring or
// the port closes. WRITE locks the caller's bytes into one of 16 slots of
// the port while the stream refers to them; when the driver is done with a
// buffer its first byte is inverted, which is how the client learns it. A
// write the stream refuses (its queue full, no memory, a stale configuration,
// or all 16 slots held) fails and leaves the buffer as it was: none of its
// bytes were taken. A kept buffer whose message is dropped unsent (its port
// closes, a configuration change closes it, the device is removed) is let go
// as it was too.
//
// Threads and locks: requests come at PASSIVE_LEVEL and are serialised by
// mutex_; the owner callbacks come from the MIDI router and the port
// manager at up to DISPATCH_LEVEL with the manager's list lock held. lock_
// (taken after the list lock, never before it) guards the streams' slots,
// the read buffers, the write slots and the notify event; a read queue's
// own lock guards its queue. No stream is created, destroyed or written
// with lock_ held. A configuration change reported by a callback closes
// every port later, at PASSIVE_LEVEL, in a work item (and before the next
// request), since the callback may not destroy streams.
#pragma once

#include <atomic>

#include "DriverRecords.h"
#include "Ks.h"
#include "MidiPortManager.h"
#include "WinKernel.h"

class KsAdapter;

class MidiClientSession final : public IMidiInStreamOwner, public IMidiOutStreamOwner {
 public:
  static constexpr ULONG kPorts = 32;
  static constexpr ULONG kWriteSlots = 16;
  static constexpr ULONG kMaxReadBytes = 4096;

  explicit MidiClientSession(KsAdapter* adapter);
  // Closes every port, tells every open control filter that the device
  // changed and drops the notify event. PASSIVE_LEVEL.
  ~MidiClientSession();
  MidiClientSession(const MidiClientSession&) = delete;
  MidiClientSession& operator=(const MidiClientSession&) = delete;

  // Requests, PASSIVE_LEVEL in the caller's thread.
  ULONG GetOutputPortCount();
  ULONG GetInputPortCount();
  // Registers the event of `handle` (a second registration keeps the first).
  void SetNotifyEvent(ULONG64 handle);
  void ReleaseNotifyEvent();
  NTSTATUS OpenOutputPort(ULONG n);
  NTSTATUS OpenInputPort(ULONG n);
  void CloseOutputPort(ULONG n);
  void CloseInputPort(ULONG n);
  void CloseAllPorts();
  ULONG OpenOutputMask();
  ULONG OpenInputMask();
  ULONG PendingInputMask();
  // `irp` is the READ request, `result` its data (the 16-byte answer).
  // Success (answered), STATUS_PENDING (parked) or STATUS_UNSUCCESSFUL.
  NTSTATUS Read(PIRP irp, ULONG n, ULONG64 address, ULONG length, MidiReadResult* result);
  NTSTATUS Write(ULONG n, ULONG64 address, ULONG length);

  // IMidiInStreamOwner.
  LONG OnInputEvent(MidiInPortStream* stream, ULONGLONG timestamp, const UCHAR* bytes, ULONG length,
                    bool complete) override;
  void OnInputAvailable(MidiInPortStream* stream) override;
  void OnConfigurationChanged(MidiInPortStream* stream, ULONG key) override;
  // IMidiOutStreamOwner.
  void OnOutputDone(MidiOutPortStream* stream, const UCHAR* buffer, bool dropped) override;
  void OnConfigurationChanged(MidiOutPortStream* stream, ULONG key) override;

 private:
  struct ReadBuffer {
    PMDL mdl;
    ULONG length;
  };
  struct WriteSlot {
    PMDL mdl;
    UCHAR* address;
  };

  MidiPortManager* Ports() const;
  // Copies the port table when none was copied yet (or `force`). mutex_ held.
  void CopyPortTable(bool force);
  // The table index of client port n of a direction; -1 when there is none.
  LONG TableIndex(bool input, ULONG n) const;
  ULONG CountVirtual(bool input) const;
  // Closes every port once a callback reported a configuration change. mutex_ held.
  void ApplyConfigurationChange();
  void QueueConfigurationWork();
  static void ConfigurationWorkItem(PDEVICE_OBJECT device, PVOID context);
  // Reads the waiting event of `stream` into the locked buffer and fills `result`.
  static void ReadInto(MidiInPortStream* stream, PMDL mdl, ULONG length, MidiReadResult* result);
  // Completes the READ parked on port n, with the next event when `stream`
  // is not null, else with nothing.
  void CompleteParkedRead(ULONG n, MidiInPortStream* stream);
  static void CancelRead(PDEVICE_OBJECT device, PIRP irp);
  // Unlocks and frees a write slot's buffer, its first byte inverted first.
  static void FinishWrite(const WriteSlot& slot);
  // The request's status for what MidiOutPortStream::Write returned.
  NTSTATUS WriteStatus(MidiOutPortStream* stream, HRESULT written);
  void SignalNotify();

  KsAdapter* adapter_;
  KMUTEX mutex_{};
  KSPIN_LOCK lock_ = 0;
  MidiInPortStream* inputs_[kPorts] = {};    // lock_ (changed with mutex_ held)
  MidiOutPortStream* outputs_[kPorts] = {};  // lock_ (changed with mutex_ held)
  LIST_ENTRY readQueues_[kPorts];
  KSPIN_LOCK readQueueLocks_[kPorts] = {};
  ReadBuffer readBuffers_[kPorts] = {};                // lock_
  WriteSlot writeSlots_[kPorts][kWriteSlots] = {};     // lock_
  ULONG64 notifyHandle_ = 0;                           // lock_
  PRKEVENT notifyEvent_ = nullptr;                     // lock_
  MidiConfiguration table_{};                          // mutex_
  std::atomic<ULONG> tableKey_{0xFFFFFFFF};            // -1 until copied
  std::atomic<bool> configurationChanged_{false};
  std::atomic<bool> workQueued_{false};
  std::atomic<LONG> pendingWork_{0};
  std::atomic<bool> ending_{false};
};
