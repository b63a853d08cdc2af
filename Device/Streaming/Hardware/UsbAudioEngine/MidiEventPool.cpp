// Recycling of MIDI output events and segments. Up to DISPATCH_LEVEL.
#include "MidiEventPool.h"

#include "KernelLocks.h"

#include <new>

MidiEventPool::MidiEventPool() {
  KeInitializeSpinLock(&eventLock_);
  KeInitializeSpinLock(&segmentLock_);
}

// Walks both lists without their locks, so no other thread may still be using the pool.
MidiEventPool::~MidiEventPool() {
  while (freeEvents_ != nullptr) {
    MidiOutEvent* e = freeEvents_;
    freeEvents_ = e->next;
    // Events are built with placement new, so the destructor is called by hand before the memory
    // goes back; segments are plain data.
    e->~MidiOutEvent();
    ExFreePoolWithTag(e, kPoolTag);
  }
  while (freeSegments_ != nullptr) {
    MidiSysExSegment* s = freeSegments_;
    freeSegments_ = s->next;
    ExFreePoolWithTag(s, kPoolTag);
  }
}

MidiOutEvent* MidiEventPool::TakeEvent() {
  MidiOutEvent* e;
  {
    QueuedLock hold(&eventLock_);
    e = freeEvents_;
    if (e != nullptr) freeEvents_ = e->next;
  }
  // The lock is already released here, so it is not held across the pool allocation.
  if (e == nullptr) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(MidiOutEvent), kPoolTag);
    if (memory == nullptr) return nullptr;
    e = new (memory) MidiOutEvent();
  }
  // Reset keeps owner and links, and a recycled event's next still points into the free list, so
  // they are cleared separately.
  e->Reset();
  e->owner = nullptr;
  e->prev = e->next = nullptr;
  return e;
}

void MidiEventPool::ReleaseEvent(MidiOutEvent* event) {
  // Reset nulls the chain pointers without handing segments back; a chain still attached here
  // would leak.
  event->Reset();
  event->owner = nullptr;
  event->prev = nullptr;
  QueuedLock hold(&eventLock_);
  event->next = freeEvents_;
  freeEvents_ = event;
}

MidiSysExSegment* MidiEventPool::TakeSegment() {
  MidiSysExSegment* s;
  {
    QueuedLock hold(&segmentLock_);
    s = freeSegments_;
    if (s != nullptr) freeSegments_ = s->next;
  }
  if (s == nullptr) {
    s = static_cast<MidiSysExSegment*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MidiSysExSegment), kPoolTag));
    if (s == nullptr) return nullptr;
  }
  *s = {.buffer = nullptr, .read = 0, .end = 0, .next = nullptr};
  return s;
}

void MidiEventPool::ReleaseSegment(MidiSysExSegment* segment) {
  // read and end stay stale on the free list; TakeSegment rewrites the whole segment.
  segment->buffer = nullptr;
  QueuedLock hold(&segmentLock_);
  segment->next = freeSegments_;
  freeSegments_ = segment;
}
