// One MIDI output port's queue. Enqueue runs at PASSIVE_LEVEL or
// DISPATCH_LEVEL under the router's lock; NextPacket runs in the engine's
// clock DPC at DISPATCH_LEVEL. Neither allocates once the pool is warm.
#include "MidiOutPortQueue.h"

#include "MidiRouter.h"

namespace {

// Time from now until `due`, 0 when due, in 100-ns units; saturates.
LONGLONG DelayUntil(LONGLONG due, LONGLONG now) {
  if (due <= now) return 0;
  const ULONGLONG difference = static_cast<ULONGLONG>(due) - static_cast<ULONGLONG>(now);
  return difference > static_cast<ULONGLONG>(MidiOutPortQueue::kNothingDue) ? MidiOutPortQueue::kNothingDue
                                                                           : static_cast<LONGLONG>(difference);
}

LONGLONG Min(LONGLONG a, LONGLONG b) { return a < b ? a : b; }

// now + delay, at most kNothingDue.
LONGLONG DueTime(LONGLONG now, LONGLONG delay) {
  if (delay >= MidiOutPortQueue::kNothingDue - (now > 0 ? now : 0)) return MidiOutPortQueue::kNothingDue;
  return now + delay;
}

// Caller holds the list's lock.
bool InsertLocked(MidiEventList* list, MidiOutEvent* event) {
  MidiOutEvent* before = list->tail;
  while (before != nullptr && before->timestamp > event->timestamp) before = before->prev;
  event->prev = before;
  event->next = before != nullptr ? before->next : list->head;
  if (event->next != nullptr) {
    event->next->prev = event;
  } else {
    list->tail = event;
  }
  if (before != nullptr) {
    before->next = event;
  } else {
    list->head = event;
  }
  return before == nullptr;
}

// Caller holds the list's lock.
void RemoveLocked(MidiEventList* list, MidiOutEvent* event) {
  if (event->prev == nullptr && list->head != event) return;  // not in this list
  if (event->prev != nullptr) {
    event->prev->next = event->next;
  } else {
    list->head = event->next;
  }
  if (event->next != nullptr) {
    event->next->prev = event->prev;
  } else {
    list->tail = event->prev;
  }
  event->prev = event->next = nullptr;
}

// The first event that may be sent: events still being written are passed over.
MidiOutEvent* FirstComplete(const MidiEventList& list) {
  MidiOutEvent* e = list.head;
  while (e != nullptr && !e->IsComplete()) e = e->next;
  return e;
}

// Delay before a system-exclusive event being sent has its next packet: 1
// (a tick) while it waits for more bytes of its writer, else 0.
LONGLONG SendingDelay(const MidiOutEvent& e) {
  return e.IsOpenSysEx() && e.PendingSysExBytes(3) < 3 ? 1 : 0;
}

}  // namespace

void MidiEventList::Initialize() {
  head = tail = nullptr;
  KeInitializeSpinLock(&lock);
}

bool MidiEventList::Insert(MidiOutEvent* event) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  const bool first = InsertLocked(this, event);
  KeReleaseInStackQueuedSpinLock(&handle);
  return first;
}

void MidiEventList::Remove(MidiOutEvent* event) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  RemoveLocked(this, event);
  KeReleaseInStackQueuedSpinLock(&handle);
}

// One Enqueue in progress: what it took, and what it changed in the writer's
// unfinished event, so that a refused write can be taken back whole.
struct MidiOutPortQueue::Walk {
  LONGLONG timestamp;
  PVOID writer;
  HRESULT failure = S_OK;
  MidiOutEvent* continued = nullptr;  // the writer's unfinished event, continued
  bool continuedDropped = false;      // cut short and to be released
  UCHAR savedState = 0;
  UCHAR savedStatus = 0;
  UCHAR savedData[2] = {};
  MidiSysExSegment* savedTail = nullptr;
  ULONG savedTailEnd = 0;
  MidiOutEvent* collected = nullptr;  // events made by this write, in order, linked through next
  MidiOutEvent* collectedTail = nullptr;
  MidiSysExSegment* spare = nullptr;

  void Collect(MidiOutEvent* e) {
    e->next = nullptr;
    if (collectedTail != nullptr) {
      collectedTail->next = e;
    } else {
      collected = e;
    }
    collectedTail = e;
  }
};

MidiOutPortQueue::MidiOutPortQueue(MidiRouter* router, MidiEventPool* pool) : router_(router), pool_(pool) {
  events_.Initialize();
  realTime_.Initialize();
  KeInitializeSpinLock(&lock_);
}

MidiOutPortQueue::~MidiOutPortQueue() {
  sending_ = nullptr;
  for (MidiEventList* list : {&events_, &realTime_}) {
    while (list->head != nullptr) {
      MidiOutEvent* e = list->head;
      RemoveLocked(list, e);
      ForgetUnfinished(e);
      ReleaseEvent(e);
    }
  }
}

void MidiOutPortQueue::OnBufferPacked(PVOID writer, const UCHAR* buffer, bool dropped) {
  router_->OnBufferPacked(writer, buffer, dropped);
}

void MidiOutPortQueue::ReleaseSegment(MidiSysExSegment* segment) {
  pool_->ReleaseSegment(segment);
  InterlockedDecrement(&segmentsHeld_);
}

// Caller holds lock_.
LONG MidiOutPortQueue::Limit(const Walk& walk, LONG bound) const {
  return sending_ != nullptr && sending_->writer == walk.writer ? bound + kSenderAllowance : bound;
}

MidiOutEvent* MidiOutPortQueue::TakeEvent(Walk* walk) {
  if (QueuedEvents() >= Limit(*walk, kMaxEvents)) {
    walk->failure = MIDI_E_QUEUE_FULL;
    return nullptr;
  }
  MidiOutEvent* e = pool_->TakeEvent();
  if (e == nullptr) {
    walk->failure = E_OUTOFMEMORY;
    return nullptr;
  }
  InterlockedIncrement(&eventsHeld_);
  e->owner = this;
  e->writer = walk->writer;
  e->timestamp = walk->timestamp;
  return e;
}

MidiSysExSegment* MidiOutPortQueue::TakeSegment(Walk* walk) {
  if (__atomic_load_n(&segmentsHeld_, __ATOMIC_RELAXED) >= Limit(*walk, kMaxSegments)) {
    walk->failure = MIDI_E_QUEUE_FULL;
    return nullptr;
  }
  walk->spare = pool_->TakeSegment();
  if (walk->spare == nullptr) {
    walk->failure = E_OUTOFMEMORY;
    return nullptr;
  }
  InterlockedIncrement(&segmentsHeld_);
  return walk->spare;
}

void MidiOutPortQueue::ReleaseEvent(MidiOutEvent* event, const UCHAR* untold) {
  event->DetachChain(untold);
  pool_->ReleaseEvent(event);
  InterlockedDecrement(&eventsHeld_);
}

void MidiOutPortQueue::ForgetUnfinished(MidiOutEvent* event) {
  MidiWriterState* state = router_->GetWriterState(event->writer);
  if (state != nullptr && state->unfinished == event) state->unfinished = nullptr;
}

HRESULT MidiOutPortQueue::Enqueue(LONGLONG timestamp, const UCHAR* bytes, ULONG length, PVOID writer) {
  if (router_ == nullptr || writer == nullptr || (bytes == nullptr && length != 0)) return E_INVALIDARG;
  MidiWriterState* state = router_->GetWriterState(writer);
  if (state == nullptr) return E_INVALIDARG;

  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  if (state->unfinished != nullptr && state->unfinished->owner != this) {
    KeReleaseInStackQueuedSpinLock(&lock);
    return E_INVALIDARG;  // the writer's message is open on another port
  }

  Walk walk{.timestamp = timestamp, .writer = writer};
  if (MidiOutEvent* c = state->unfinished; c != nullptr) {
    walk.continued = c;
    walk.savedState = c->state;
    walk.savedStatus = c->status;
    walk.savedData[0] = c->data[0];
    walk.savedData[1] = c->data[1];
    walk.savedTail = c->sysexTail;
    walk.savedTailEnd = c->sysexTail != nullptr ? c->sysexTail->end : 0;
  }
  UCHAR running = state->runningStatus;
  MidiOutEvent* open = walk.continued;
  ULONG cursor = 0;
  while (cursor < length) {
    const UCHAR b = bytes[cursor];
    if (IsMidiRealTime(b)) {
      if (StatusToCodeIndex(b) == kNoCodeIndex) {
        ++cursor;  // undefined real-time byte: dropped
        continue;
      }
      // Its own event, around whatever message is open.
      MidiOutEvent* rt = TakeEvent(&walk);
      if (rt == nullptr) break;
      rt->Parse(bytes, cursor + 1, &cursor, &running, &walk.spare);
      walk.Collect(rt);
      continue;
    }
    if (open == nullptr && (open = TakeEvent(&walk)) == nullptr) break;
    const int result = open->Parse(bytes, length, &cursor, &running, &walk.spare);
    if (result == kMidiParseOpen) continue;
    if (result == kMidiParseNoSegment) {
      if (TakeSegment(&walk) == nullptr) break;
      continue;
    }
    if (result == kMidiParseComplete || open->IsSysEx()) {
      // Complete, or a system-exclusive message cut short: sent as far as it went.
      if (open != walk.continued) walk.Collect(open);
    } else if (open == walk.continued) {
      walk.continuedDropped = true;  // an unfinished message cut by a status byte
    } else {
      ReleaseEvent(open);
    }
    open = nullptr;
  }

  if (FAILED(walk.failure)) {
    if (open != nullptr && open != walk.continued) ReleaseEvent(open, bytes);
    Rollback(&walk, bytes);
    KeReleaseInStackQueuedSpinLock(&lock);
    return walk.failure;
  }

  if (open != nullptr && open != walk.continued) {
    if (open->IsEmpty()) {
      ReleaseEvent(open);
      open = nullptr;
    } else {
      walk.Collect(open);  // left open: the writer's next write goes on with it
    }
  }
  state->runningStatus = running;
  state->unfinished = open;

  // Writers learn about a buffer once per event that refers to it.
  LONG users = 0;
  if (walk.continued != nullptr && !walk.continuedDropped && walk.continued->RefersTo(bytes)) ++users;
  for (MidiOutEvent* e = walk.collected; e != nullptr; e = e->next) {
    if (e->RefersTo(bytes)) ++users;
  }
  if (users > 0) router_->AddPendingWrite(writer, users, bytes);

  bool newHead = false;
  if (walk.continued != nullptr) {
    events_.Remove(walk.continued);
    if (walk.continuedDropped) {
      ReleaseEvent(walk.continued);
    } else {
      newHead |= events_.Insert(walk.continued);
    }
  }
  for (MidiOutEvent* e = walk.collected; e != nullptr;) {
    MidiOutEvent* next = e->next;
    newHead |= (e->IsRealTime() ? realTime_ : events_).Insert(e);
    e = next;
  }
  if (walk.spare != nullptr) ReleaseSegment(walk.spare);
  KeReleaseInStackQueuedSpinLock(&lock);

  if (newHead) router_->KickClock();
  return users > 0 ? 1 : 0;
}

// Takes back a refused write: the events it made go back to the pool and the
// writer's unfinished event is as it was before. Nothing is reported to the
// writer about `bytes`, which the caller learns is not referenced.
void MidiOutPortQueue::Rollback(Walk* walk, const UCHAR* bytes) {
  for (MidiOutEvent* e = walk->collected; e != nullptr;) {
    MidiOutEvent* next = e->next;
    ReleaseEvent(e, bytes);
    e = next;
  }
  if (MidiOutEvent* c = walk->continued; c != nullptr) {
    // Segments appended by this write all lie in `bytes`.
    MidiSysExSegment* s = walk->savedTail != nullptr ? walk->savedTail->next : c->sysex;
    while (s != nullptr) {
      MidiSysExSegment* next = s->next;
      ReleaseSegment(s);
      s = next;
    }
    if (walk->savedTail != nullptr) {
      walk->savedTail->next = nullptr;
      walk->savedTail->end = walk->savedTailEnd;
    } else {
      c->sysex = nullptr;
    }
    c->sysexTail = walk->savedTail;
    c->state = walk->savedState;
    c->status = walk->savedStatus;
    c->data[0] = walk->savedData[0];
    c->data[1] = walk->savedData[1];
  }
  if (walk->spare != nullptr) ReleaseSegment(walk->spare);
  walk->spare = nullptr;
}

// The delay of the event list without taking anything. Caller holds lock_.
LONGLONG MidiOutPortQueue::EventListDelay(LONGLONG now, LONGLONG delay) {
  if (sending_ != nullptr) return Min(delay, SendingDelay(*sending_));
  if (const MidiOutEvent* e = FirstComplete(events_); e != nullptr) delay = Min(delay, DelayUntil(e->timestamp, now));
  return delay;
}

HRESULT MidiOutPortQueue::NextPacket(LONGLONG now, UCHAR* packet, LONGLONG* delay) {
  packet[0] = 0xFF;
  packet[1] = packet[2] = packet[3] = 0;
  LONGLONG d = kNothingDue;

  // Real-time bytes first, under the real-time list's lock only.
  MidiOutEvent* sentRealTime = nullptr;
  {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&realTime_.lock, &lock);
    MidiOutEvent* head = realTime_.head;
    if (head != nullptr && head->timestamp <= now) {
      head->NextPacket(packet);
      RemoveLocked(&realTime_, head);
      sentRealTime = head;
    }
    if (realTime_.head != nullptr) d = DelayUntil(realTime_.head->timestamp, now);
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  if (sentRealTime != nullptr) ReleaseEvent(sentRealTime);

  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  if (sentRealTime != nullptr) {
    d = EventListDelay(now, d);
  } else if (sending_ != nullptr) {
    MidiOutEvent* e = sending_;
    if (e->NextPacket(packet) == 0) {
      events_.Remove(e);
      sending_ = nullptr;
      ReleaseEvent(e);
    } else if (packet[0] == 0xFF) {
      d = Min(d, 1);  // an open message waiting for its writer's bytes
    } else {
      d = Min(d, SendingDelay(*e));
    }
  } else if (MidiOutEvent* e = FirstComplete(events_); e != nullptr) {
    if (e->timestamp > now) {
      d = Min(d, DelayUntil(e->timestamp, now));
    } else if (!e->IsSysEx()) {
      e->NextPacket(packet);
      events_.Remove(e);
      ReleaseEvent(e);
      if (events_.head != nullptr) d = Min(d, DelayUntil(events_.head->timestamp, now));
    } else if (e->NextPacket(packet) == 0) {
      MidiOutEvent* after = e->next;
      events_.Remove(e);
      ReleaseEvent(e);
      if (after != nullptr) d = Min(d, DelayUntil(after->timestamp, now));
    } else {
      sending_ = e;
      d = packet[0] == 0xFF ? Min(d, 1) : Min(d, SendingDelay(*e));
    }
  }
  __atomic_store_n(&nextDue_, DueTime(now, d), __ATOMIC_RELAXED);
  KeReleaseInStackQueuedSpinLock(&lock);
  *delay = d;
  return S_OK;
}

template <class Which>
void MidiOutPortQueue::DropEvents(Which which) {
  KLOCK_QUEUE_HANDLE lock;
  KeAcquireInStackQueuedSpinLock(&lock_, &lock);
  for (MidiOutEvent* e = events_.head; e != nullptr;) {
    MidiOutEvent* next = e->next;
    if (which(*e)) {
      events_.Remove(e);
      if (sending_ == e) sending_ = nullptr;
      ForgetUnfinished(e);
      ReleaseEvent(e);
    }
    e = next;
  }
  KeReleaseInStackQueuedSpinLock(&lock);
}

void MidiOutPortQueue::FlushSysEx() {
  DropEvents([](const MidiOutEvent& e) { return e.IsSysEx(); });
}

void MidiOutPortQueue::RemoveWriter(PVOID writer) {
  {
    // The message being sent may hold back its last bytes (fewer than a
    // packet) for the writer's next write, whose buffers were told packed
    // with them: they end the message, sent as far as it went, rather than
    // being lost. What is still in the writer's buffers is dropped and told.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&lock_, &lock);
    if (MidiOutEvent* e = sending_; e != nullptr && e->writer == writer && e->HeldSysExBytes() > 0) {
      ForgetUnfinished(e);
      e->DetachChain();
      e->EndSysEx();
      e->writer = nullptr;  // no buffer of the writer's is left in it
    }
    KeReleaseInStackQueuedSpinLock(&lock);
  }
  DropEvents([writer](const MidiOutEvent& e) { return e.writer == writer && (e.IsSysEx() || !e.IsComplete()); });
}
