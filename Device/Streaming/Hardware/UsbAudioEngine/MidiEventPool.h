// The recycled MidiOutEvents and system-exclusive segments of one MIDI router,
// shared by its port queues.
//
// Taking an item pops its free list, or allocates from non-paged pool (tag
// "PcNw") when the list is empty; a released item goes back to its list and
// is freed only when the pool is destroyed, so steady MIDI traffic allocates
// nothing. How many items may be out at once is bounded by the port queues.
//
// Any IRQL up to DISPATCH_LEVEL; each list has its own spin lock, held only
// for one push or pop (taken after the router's and the queue's locks).
#pragma once

#include "MidiOutEvent.h"
#include "WinKernel.h"

class MidiEventPool {
 public:
  static constexpr ULONG kPoolTag = MAKEFOURCC('P', 'c', 'N', 'w');

  MidiEventPool();
  // Frees the free lists; every item must have been released.
  ~MidiEventPool();
  MidiEventPool(const MidiEventPool&) = delete;
  MidiEventPool& operator=(const MidiEventPool&) = delete;

  // An empty event, or null when no memory is left.
  MidiOutEvent* TakeEvent();
  // The event's chain must have been detached (MidiOutEvent::DetachChain).
  void ReleaseEvent(MidiOutEvent* event);

  MidiSysExSegment* TakeSegment();
  void ReleaseSegment(MidiSysExSegment* segment);

 private:
  KSPIN_LOCK eventLock_;
  MidiOutEvent* freeEvents_ = nullptr;  // linked through next; guarded by eventLock_
  KSPIN_LOCK segmentLock_;
  MidiSysExSegment* freeSegments_ = nullptr;  // linked through next; guarded by segmentLock_
};
