// The time-ordered output queue of one host-to-device MIDI port.
//
// Writers' bytes become MidiOutEvents here (Enqueue) and leave as USB-MIDI
// packets when the engine's 1 ms clock tick asks for them (NextPacket). Two
// lists, each ordered by time stamp and, for equal time stamps, by the order
// of writing: one for the events of a single real-time byte, always served
// first, and one for everything else. An event still being written stays in
// the list but is passed over, so it holds back no other writer; a
// system-exclusive message, once its first packet is out, is sent to its end
// before any other event of the list.
//
// Bound: a queue holds at most kMaxEvents events and kMaxSegments
// system-exclusive segments (one per message per write). A write that would
// need more is refused whole with MIDI_E_QUEUE_FULL (E_OUTOFMEMORY when the
// pool has no memory): nothing of it is queued, nothing queued before is
// lost, and its buffer is not referenced, so the writer may retry once the
// queue has drained. The writer of the system-exclusive message being sent
// may go kSenderAllowance beyond either bound: everything else waits for that
// message, so refusing its rest would block the queue for good. At the bound
// a queue holds about 200 KB.
//
// Locking: the queue lock is held through a whole Enqueue and by NextPacket
// while it looks at the event list; it is taken after the router's lock and
// before a list's own lock or the pool's. The real-time list is read by
// NextPacket under its own lock only. Everything runs at PASSIVE_LEVEL or
// DISPATCH_LEVEL, and the router's port manager is called with these locks held.
#pragma once

#include "HResult.h"
#include "MidiEventPool.h"
#include "MidiOutEvent.h"
#include "WinKernel.h"

class MidiRouter;

// A write refused because its port's queue is full (ERROR_NOT_ENOUGH_QUOTA).
constexpr HRESULT MIDI_E_QUEUE_FULL = HRESULT_FROM_WIN32(1816);

// What a writer (a client output stream) keeps between its writes.
struct MidiWriterState {
  UCHAR runningStatus;       // 0 = none
  MidiOutEvent* unfinished;  // the message its last write left open, in its port's queue
};

// A list of events ordered by time stamp, linked through their prev and next.
struct MidiEventList {
  MidiOutEvent* head;
  MidiOutEvent* tail;
  KSPIN_LOCK lock;  // guards head, tail and the links of the events in it

  void Initialize();
  // After every event with an equal or earlier time stamp; true when the
  // event became the head.
  bool Insert(MidiOutEvent* event);
  // Nothing when the event is not in the list.
  void Remove(MidiOutEvent* event);
};

class MidiOutPortQueue final : public IMidiOutEventOwner {
 public:
  static constexpr LONG kMaxEvents = 2048;
  static constexpr LONG kMaxSegments = 1024;
  static constexpr LONG kSenderAllowance = 64;
  static constexpr LONGLONG kNothingDue = 0x7FFFFFFFFFFFFFFF;

  MidiOutPortQueue(MidiRouter* router, MidiEventPool* pool);
  // Releases every queued event, telling the writers about their buffers.
  ~MidiOutPortQueue();
  MidiOutPortQueue(const MidiOutPortQueue&) = delete;
  MidiOutPortQueue& operator=(const MidiOutPortQueue&) = delete;

  // Queues a writer's bytes, due at `timestamp` (100-ns units). Returns 1 when
  // the writer's buffer stays referenced (the router reports it through
  // OnBufferPacked once packed), 0 when nothing refers to it any more, or an
  // error (E_INVALIDARG, E_OUTOFMEMORY, MIDI_E_QUEUE_FULL) with nothing queued.
  // Called by the router with its lock held.
  HRESULT Enqueue(LONGLONG timestamp, const UCHAR* bytes, ULONG length, PVOID writer);

  // The clock tick (DISPATCH_LEVEL), with now = the tick's deadline: writes at
  // most one packet due by then (FF 00 00 00 = none) and the time until the
  // queue next needs service (100-ns units; kNothingDue when nothing waits).
  HRESULT NextPacket(LONGLONG now, UCHAR* packet, LONGLONG* delay);

  // Drops every system-exclusive event, releasing the writers' buffers.
  void FlushSysEx();
  // Drops the writer's system-exclusive events and its unfinished messages;
  // its complete short messages stay queued and are sent, and so do the bytes
  // that the system-exclusive message being sent holds back, as its end.
  void RemoveWriter(PVOID writer);

  // Any thread, any IRQL up to DISPATCH_LEVEL.
  LONGLONG NextDueTime() const { return __atomic_load_n(&nextDue_, __ATOMIC_RELAXED); }
  LONG QueuedEvents() const { return __atomic_load_n(&eventsHeld_, __ATOMIC_RELAXED); }

  // IMidiOutEventOwner, called by the events with the queue lock held.
  void OnBufferPacked(PVOID writer, const UCHAR* buffer, bool dropped) override;
  void ReleaseSegment(MidiSysExSegment* segment) override;

 private:
  struct Walk;

  LONG Limit(const Walk& walk, LONG bound) const;
  MidiOutEvent* TakeEvent(Walk* walk);
  MidiSysExSegment* TakeSegment(Walk* walk);
  void ReleaseEvent(MidiOutEvent* event, const UCHAR* untold = nullptr);
  void ForgetUnfinished(MidiOutEvent* event);
  // Takes lock_: removes and releases every event of the main list for
  // which `which` (event) is true.
  template <class Which>
  void DropEvents(Which which);
  void Rollback(Walk* walk, const UCHAR* bytes);
  LONGLONG EventListDelay(LONGLONG now, LONGLONG delay);

  MidiEventList events_;    // guarded by lock_ (and its own lock)
  MidiEventList realTime_;  // guarded by its own lock
  MidiRouter* router_;
  MidiOutEvent* sending_ = nullptr;  // the system-exclusive event being sent; guarded by lock_
  LONGLONG nextDue_ = kNothingDue;   // 100-ns units; written under lock_, read by anyone
  KSPIN_LOCK lock_;
  MidiEventPool* pool_;
  LONG volatile eventsHeld_ = 0;    // events taken for this queue and not released
  LONG volatile segmentsHeld_ = 0;  // segments likewise
};
