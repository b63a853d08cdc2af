// Kernel streaming's objects as the stand-in keeps them; not for minidrivers.
//
// Every public object (KSDEVICE, KSFILTERFACTORY, KSFILTER, KSPIN) sits in a
// Shell right after a Common header, so that any public pointer leads to its
// kind and its owner. The tree (device → factories → filters → pins) is
// guarded by TreeLock(); each object's control mutex is KsAcquireControl's.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Ks.h"
#include "WorkItem.h"
#include "TimerDpc.h"

namespace Ks {

enum class Kind : ULONG { Device = 1, Factory, Filter, Pin };
constexpr ULONG kMagic = 0x4B534F42;

struct Common {
  ULONG magic;
  Kind kind;
  void* self;  // the Device, Factory, Filter or Pin
};

template <class Pub>
struct Shell {
  Common common;
  Pub pub;
};
constexpr size_t kPubOffset = offsetof(Shell<KSDEVICE>, pub);
static_assert(offsetof(Shell<KSPIN>, pub) == kPubOffset && offsetof(Shell<KSFILTER>, pub) == kPubOffset &&
              offsetof(Shell<KSFILTERFACTORY>, pub) == kPubOffset);

// The Common of a public object; null (and a report) when it is none.
Common* CommonOf(const void* pub);

struct Bag {
  std::mutex lock;
  std::vector<std::pair<PVOID, PFNKSFREE>> items;  // guarded by lock
};
// Frees every item (newest first) and empties the bag.
void FreeBag(Bag& bag);

struct Device;
struct Factory;
struct Filter;
struct Pin;

// Enabled events of a filter or pin.
struct EventEntry {
  PKEVENT event;        // referenced
  PVOID userEventData;  // the caller's KSEVENTDATA address: what disabling names
  KSEVENTDATA data;     // the kernel's copy
  // The platform's entry, followed by the item's ExtraEntryData.
  KSEVENT_ENTRY* entry;
  // Guarded by the list's lock. While its add handler runs, the entry is
  // listed (an event generated meanwhile finds it) but owned by the enable:
  // a disable or a cleanup meanwhile takes it out of the list and leaves it
  // to the enable to free (`dropped`).
  bool adding;
  bool dropped;
};
struct EventList {
  KSPIN_LOCK lock = 0;
  std::vector<EventEntry*> entries;  // guarded by lock
};

// What a queued post-start work item holds of its device: the device may be
// removed and deleted before the item runs, and then the item runs nothing.
struct PostStartGate {
  std::mutex lock;          // held while the driver's post-start routine runs
  PKSDEVICE device;         // null once the device was removed; guarded by lock
};

struct Device {
  Shell<KSDEVICE> shell;
  Bag bag;
  KMUTEX mutex;  // KsAcquireDevice
  std::vector<Factory*> factories;  // creation order, guarded by TreeLock()
  bool surpriseRemoved = false;
  bool stopped = true;
  // Shared with the post-start work items queued and not yet run.
  std::shared_ptr<PostStartGate> postStart;
};

struct Factory {
  Shell<KSFILTERFACTORY> shell;
  Device* device;
  Bag bag;
  std::u16string reference;
  ULONG createFlags = 0;
  bool fromDescriptor = false;
  bool createItemLive = true;
  std::vector<UNICODE_STRING> links;  // one per category
  std::vector<Filter*> filters;       // guarded by TreeLock()
};

struct Filter {
  Shell<KSFILTER> shell;
  Factory* factory;
  Bag bag;
  KMUTEX control;
  PFILE_OBJECT file;
  std::vector<Pin*> pins;        // guarded by TreeLock()
  std::vector<ULONG> instances;  // open pins per pin id, guarded by TreeLock()
  EventList events;
};

// One stream header of a read or write request, and what refers to it.
struct FrameRequest;
struct Frame {
  FrameRequest* request;
  ULONG offset;  // bytes the leading edge has used
  KSSTREAM_HEADER header;  // the kernel's copy
  PMDL mdl;
  PUCHAR data;        // the kernel's mapping of header.Data
  ULONG references;   // stream pointers on it (leading edge and clones)
  bool passed;        // the leading edge has left it
  bool done;
  NTSTATUS status;
};
// A read or write IRP: its frames complete it when all are done.
struct FrameRequest {
  PIRP irp;
  Pin* pin;
  PVOID userHeaders;  // where the headers go back
  ULONG headerSize;   // of one header as the caller lays it out
  ULONG count;
  ULONG outstanding;
  bool cancelled;  // the cancel routine found it pending
  bool is32;
  std::vector<Frame*> frames;
  // Its last frame is done while its cancel routine, taken by the I/O
  // manager, has not looked it up yet: it stays listed for that routine to
  // complete, so that the routine never names a request completed and freed
  // (or another allocated where it was).
  bool awaitingCancel = false;
};

struct StreamPointer {
  KSSTREAM_POINTER pub;  // first: the public pointer is this
  Pin* pin;
  Frame* frame;          // null: nothing under it
  ULONG offset;          // bytes of the frame behind it
  bool clone;
  bool locked;
  PFNKSSTREAMPOINTER cancelCallback;
  std::vector<unsigned char> context;
  // A cancellation about to call back holds the clone: deleted meanwhile,
  // it is freed when the last hold goes (both guarded by the queue lock).
  int holds = 0;
  bool deleted = false;
};

struct Pin {
  Shell<KSPIN> shell;
  Filter* filter;
  Bag bag;
  // Held by a change of state from its first step to the end of the STOP's
  // flush, so that the changes of one pin follow one another while the
  // filter's control lock (which the pin shares) may be let go in between.
  KMUTEX stateChange;
  PFILE_OBJECT file;
  std::vector<unsigned char> format;  // the connection format
  EventList events;
  // Streaming, guarded by queueLock.
  KSPIN_LOCK queueLock = 0;
  std::deque<Frame*> queue;  // frames not yet completed, in arrival order
  size_t leading = 0;        // index in queue of the leading edge's frame
  StreamPointer leadingEdge{};
  std::vector<StreamPointer*> clones;  // creation order
  std::vector<FrameRequest*> requests;  // not yet completed
  // Processing, guarded by queueLock.
  bool processing = false;
  bool again = false;
  KDPC dpc;
  PIO_WORKITEM workItem = nullptr;
  bool attemptQueued = false;
  ULONG attemptsRunning = 0;  // queued attempts taken off the queue and not yet done with the pin
  bool closing = false;
  IKsReferenceClock* clock = nullptr;  // attached by a test; referenced
};

std::mutex& TreeLock();
Device* DeviceOf(PDEVICE_OBJECT fdo);

// Dispatch pieces, by object file.
NTSTATUS CreateFilter(Device* device, PIRP irp);
NTSTATUS CreatePin(Filter* filter, PIRP irp);
void CloseFilter(Filter* filter, PIRP irp);
void ClosePin(Pin* pin, PIRP irp);
void DestroyFactory(Factory* factory);
// IOCTL_KS_* on a filter or pin file: completes the IRP unless it is pending.
NTSTATUS DeviceControl(Common* object, PIRP irp);
// Cleanup of a file: its event entries go.
void RemoveEventsOfFile(EventList& events, PFILE_OBJECT file);
// The first of the pin's ranges that the format falls in; null when none.
const KSDATARANGE* MatchRange(const KSPIN_DESCRIPTOR_EX& pin, const KSDATAFORMAT& format);
// Streaming.
NTSTATUS SubmitFrames(Pin* pin, PIRP irp, bool write);
NTSTATUS SetPinState(Pin* pin, KSSTATE target);
void FlushQueue(Pin* pin, NTSTATUS status);
void InitializeStreaming(Pin* pin);
void ShutDownStreaming(Pin* pin);

// Completes an IRP with `status` (unless STATUS_PENDING) and returns it.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// Counts for the teardown check.
void CountObject(Kind kind, int delta);
void CountStreamPointers(int delta);
void CountEventEntries(int delta);

}  // namespace Ks
