// A port of the host controller: the PDO's dispatch, the URB functions, the
// bus interface, cancellation and surprise removal.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "UsbBusInterface.h"
#include "UsbHostController.h"
#include "UsbPortInternal.h"
#include "Usbdlib.h"

namespace {

// Raises to DISPATCH_LEVEL for the scope when below it: completion routines
// of the stack run at DISPATCH_LEVEL.
class AtDispatchLevel {
 public:
  // A thread already at DISPATCH_LEVEL or above is left alone and raised_ stays false, so scopes
  // can nest: the outermost one that raised the level is the one that lowers it again.
  AtDispatchLevel() {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
      KeRaiseIrql(DISPATCH_LEVEL, &old_);
      raised_ = true;
    }
  }
  ~AtDispatchLevel() {
    if (raised_) KeLowerIrql(old_);
  }
  AtDispatchLevel(const AtDispatchLevel&) = delete;
  AtDispatchLevel& operator=(const AtDispatchLevel&) = delete;

 private:
  // Holds a level to return to when raised_ is true; otherwise it is just the initial value and
  // the destructor does not use it.
  KIRQL old_ = PASSIVE_LEVEL;
  bool raised_ = false;
};

// The IRP status the stack reports with a USBD status.
NTSTATUS NtStatusOf(USBD_STATUS usbd) {
  // Several USBD codes share one NTSTATUS, so the detail survives only in the URB header. Codes
  // not listed are split by USBD_SUCCESS: a stall, for instance, becomes STATUS_UNSUCCESSFUL,
  // while an unlisted success code still completes the IRP with STATUS_SUCCESS.
  switch (usbd) {
    case USBD_STATUS_SUCCESS:
      return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
      return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
      return STATUS_NO_SUCH_DEVICE;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
      return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
      return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
      return STATUS_NOT_SUPPORTED;
    default:
      return USBD_SUCCESS(usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  }
}

// A descriptor walk bounded by the buffer.
struct Walker {
  const UCHAR* p;
  const UCHAR* end;
  // The next whole descriptor, or null.
  const UCHAR* Next() {
    // Two bytes must remain before the length byte p[0] may be trusted, a length below 2 would
    // stop the walk from advancing past the header, and a length beyond the end would run out of
    // the buffer. With 5 bytes left, a descriptor that claims 9 ends the walk. p does not move on
    // null, so further calls return null too.
    if (end - p < 2 || p[0] < 2 || p[0] > end - p) return nullptr;
    const UCHAR* d = p;
    p += d[0];
    return d;
  }
};

// Widens each byte to one UTF-16 unit without decoding, so it suits seven-bit text such as the
// hardware ids built in Enumerate.
std::u16string Ascii(const char* text) { return std::u16string(text, text + std::strlen(text)); }

}  // namespace

// The model is asked for its speed once, here. Pipe sizes, packets per frame and microframe
// numbers are all computed from the kept value, so a model must not change its speed during the
// life of the port.
UsbDevicePort::UsbDevicePort(UsbHostController* controller, IUsbDeviceModel* model, const UsbPortOptions& options)
    : controller_(controller), model_(model), options_(options), highSpeed_(model->IsHighSpeed()) {}

UsbDevicePort::~UsbDevicePort() = default;

// The answer is a snapshot: Unplug may run as soon as the lock is released. Code that must act on
// the connection, such as Pend, tests connected_ inside its own critical section instead.
bool UsbDevicePort::IsConnected() const {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  return connected_;
}

// Unplug copies the handler under the lock and calls the copy after releasing it, so the handler
// may call the port, and replacing it does not disturb a call already under way.
void UsbDevicePort::SetRemovalHandler(std::function<void()> handler) {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  removalHandler_ = std::move(handler);
}

// OnCancel reads the mode at the moment of the cancel, so a change also applies to requests that
// are already pending.
void UsbDevicePort::SetCancelMode(CancelMode mode) {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  cancelMode_ = mode;
}

// Makes SubmitUrb refuse the next `count` URBs of the given function with this pair of statuses;
// function 0xFFFF matches any URB. Entries are consulted in the order they were added, and one
// with a count of zero is dropped without effect at a later submission.
void UsbDevicePort::InjectUrbFailure(USHORT function, ULONG count, USBD_STATUS usbdStatus, NTSTATUS status) {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  injections_.push_back({function, count, usbdStatus, status});
}

void UsbDevicePort::SetCyclePortHandler(std::function<void()> handler) {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  cyclePortHandler_ = std::move(handler);
}

// The observer runs inside QueueIsochronous with the controller lock held. It must be short and
// must not call methods of the port that take that lock, such as EndpointStats.
void UsbDevicePort::SetIsochronousObserver(IsochronousObserver observer) {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  isochronousObserver_ = std::move(observer);
}

// Statistics are keyed by endpoint address rather than by pipe, so they carry on when a new
// configuration or alternate setting replaces the pipe objects. An endpoint without any recorded
// activity yields a default record, and the lookup does not create an entry.
UsbEndpointStats UsbDevicePort::EndpointStats(UCHAR endpointAddress) const {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  auto it = stats_.find(endpointAddress);
  return it == stats_.end() ? UsbEndpointStats{} : it->second;
}

// Counts every tracked request, including reads that wait for the device without a due time and
// control requests that the device left unanswered.
ULONG UsbDevicePort::PendingRequests() const {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  return static_cast<ULONG>(requests_.size());
}

// The count rises with each successful IRP_MN_QUERY_INTERFACE for the USBDI interface as well as
// with the client's own InterfaceReference calls. It is back at its earlier value once each of
// them has been matched by a dereference.
LONG UsbDevicePort::BusInterfaceReferences() const {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  return busInterfaceReferences_;
}

ULONG UsbDevicePort::PortResets() const {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  return portResets_;
}

ULONG UsbDevicePort::PortCycles() const {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  return portCycles_;
}

UCHAR UsbDevicePort::CurrentConfiguration() const {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  return configurationValue_;
}

ULONG UsbDevicePort::CurrentFrame() const { return controller_->CurrentFrame(); }

LONGLONG UsbDevicePort::CurrentTime() const { return Clock::Now(); }

// --- Requests in flight ----------------------------------------------------------

UsbDevicePort::Request* UsbDevicePort::NewRequestLocked() {
  if (spareRequests_.empty()) return new Request;
  Request* request = spareRequests_.back().release();
  spareRequests_.pop_back();
  return request;
}

UsbDevicePort::Request* UsbDevicePort::NewRequest() {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  return NewRequestLocked();
}

// Takes ownership back into the spare list. The pipe reference is dropped here so that a pipe
// already removed by a new configuration or interface can be destroyed now instead of living on
// inside an idle request.
void UsbDevicePort::RecycleLocked(Request* request) {
  request->pipe.reset();
  spareRequests_.emplace_back(request);
}

// Enters the request in the table by its IRP, which is how the cancel routine finds it. The
// submission number comes from the controller's running sequence and lets TakeRequests restore the
// order of arrival. The lock must be held.
void UsbDevicePort::TrackLocked(Request* request) {
  request->submission = ++controller_->sequence_;
  RequestTable::node_type& node = request->tableNode;
  // A request that has not been tracked before has no node, so the map allocates one. Afterwards
  // ForgetLocked keeps the extracted node with the request, and the code below only rewrites its
  // key and value before linking it in again.
  if (node.empty()) {
    requests_[request->irp] = request;
    return;
  }
  node.key() = request->irp;
  node.mapped() = request;
  auto placed = requests_.insert(std::move(node));
  // If the IRP is already in the table, insert leaves the old entry in place and hands the node
  // back. The entry is then pointed at this request and the node is kept for the next use.
  if (!placed.inserted) {
    placed.position->second = request;
    node = std::move(placed.node);
  }
}

// Removes the request from the table, from both lists of its pipe and from the controller's
// schedule. Once this is done under the lock, neither a cancel nor the timer nor EndpointReady can
// reach it, so the caller is the one party that may complete it. Erasing from a list that does not
// hold the request does nothing.
void UsbDevicePort::ForgetLocked(Request* request) {
  if (auto node = requests_.extract(request->irp); !node.empty()) request->tableNode = std::move(node);
  if (request->pipe) {
    std::erase(request->pipe->pending, request);
    std::erase(request->pipe->waiting, request);
  }
  controller_->UnscheduleLocked(request);
}

// A null pipe takes the requests of the whole port, including control requests, which have no
// pipe. Matches are collected first because ForgetLocked removes entries from requests_, which
// would break the iteration. Callers hold the lock here, release it, and then pass the result to
// CompleteAll.
void UsbDevicePort::TakeRequests(Pipe* pipe, std::vector<Request*>* taken) {
  std::vector<Request*> found;
  for (const auto& [irp, request] : requests_) {
    if (pipe == nullptr || request->pipe.get() == pipe) found.push_back(request);
  }
  // In submission order, so that completions come in the order of the requests.
  std::sort(found.begin(), found.end(), [](const Request* a, const Request* b) { return a->submission < b->submission; });
  for (Request* r : found) {
    ForgetLocked(r);
    taken->push_back(r);
  }
}

// Ends a request that the caller has already removed from the table. It takes the controller lock
// itself, so it must be called without it. The URB results are written first, since the client may
// free or reuse both URB and IRP as soon as the IRP completes.
void UsbDevicePort::CompleteRequest(Request* request, USBD_STATUS usbd, NTSTATUS status, bool packetsRan) {
  PIRP irp = request->irp;
  PURB urb = request->urb;
  if (urb != nullptr) {
    urb->UrbHeader.Status = usbd;
    // Packets that ran keep each its own status and length, also when every
    // one of them failed; those of a transfer that never ran take its status.
    if (request->kind == Request::Kind::Isochronous && usbd != USBD_STATUS_SUCCESS && !packetsRan) {
      // A transfer that did not run reports the same failure in each packet and counts them all: 8
      // packets of a cancelled URB give 8 packets with USBD_STATUS_CANCELED, zero lengths and an
      // ErrorCount of 8.
      auto& iso = urb->UrbIsochronousTransfer;
      for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        iso.IsoPacket[i].Status = usbd;
        iso.IsoPacket[i].Length = 0;
      }
      iso.ErrorCount = iso.NumberOfPackets;
      if (request->pipe && request->pipe->In()) iso.TransferBufferLength = 0;
    } else if (request->kind == Request::Kind::Bulk && usbd != USBD_STATUS_SUCCESS) {
      urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
  }
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    if (usbd == USBD_STATUS_CANCELED && request->pipe) ++stats_[request->pipe->endpoint].cancelled;
    // Recycled before the IRP completes, so that a completion routine that submits its next URB at
    // once can use this very object. From here on the request may belong to another thread, which
    // is why irp and urb were copied to locals at the top.
    RecycleLocked(request);
  }
  irp->IoStatus.Status = status;
  // Transferred lengths are reported in the URB, not in the IRP.
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Completes requests that TakeRequests has removed, in their order, without the controller lock
// held. ClaimFromCancel must come before each completion, because a cancel routine may be running
// for the same IRP. The list is cleared because its pointers now belong to the spare list.
void UsbDevicePort::CompleteAll(std::vector<Request*>& requests, USBD_STATUS usbd, NTSTATUS status) {
  AtDispatchLevel raised;
  for (Request* r : requests) {
    ClaimFromCancel(r->irp);
    CompleteRequest(r, usbd, status);
  }
  requests.clear();
}

// Makes `request` pending in the port, cancellable, and (when `due` is given)
// scheduled. Returns STATUS_PENDING.
NTSTATUS UsbDevicePort::Pend(Request* request, Clock::Time due, bool in) {
  // Must precede the tracking below: once the lock is released, another thread may complete the
  // IRP, and marking it then would touch memory that belongs to the client again.
  IoMarkIrpPending(request->irp);
  bool cancelNow = false;
  bool gone = false;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    // Tested in the same critical section that tracks the request. Unplug clears connected_ and
    // takes all requests under this lock, so either it finds this request in the table or this
    // test sees that the device has gone; a request cannot slip between the two.
    if (!connected_) {
      gone = true;
    } else {
      TrackLocked(request);
      if (request->pipe) request->pipe->pending.push_back(request);
      // With a due time the controller will process the request then. With kNever a bulk or
      // interrupt request joins the waiting list that EndpointReady drains, while a control
      // request has no pipe and stays in the table alone until a cancel, an unplug, a port reset
      // or a configuration change takes it.
      if (due != Clock::kNever) {
        controller_->ScheduleLocked(request, due, in);
      } else {
        request->key.sequence = ++controller_->sequence_;
        if (request->pipe) request->pipe->waiting.push_back(request);
      }
      IoSetCancelRoutine(request->irp, &UsbDevicePort::CancelRoutine);
      // Cancelled before the routine was set: this thread completes it.
      if (__atomic_load_n(&request->irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(request->irp, nullptr) != nullptr) {
        ForgetLocked(request);
        cancelNow = true;
      }
    }
  }
  // Completion waits until the lock is released, because CompleteRequest takes it and a completion
  // routine may submit again.
  if (gone || cancelNow) {
    AtDispatchLevel raised;
    if (gone) {
      CompleteRequest(request, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
    } else {
      CompleteRequest(request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    }
  }
  // Returned even when the IRP was completed just above: an IRP marked pending must be answered
  // with STATUS_PENDING.
  return STATUS_PENDING;
}

// Anywhere within frame 12 the result is the start of frame 13 plus the controller's completion
// delay. Work is thus put off to a frame boundary and does not complete within the submitting
// call.
Clock::Time UsbDevicePort::NextFrameStart() const {
  return (controller_->FrameAbsolute(Clock::Now()) + 1) * Clock::kMillisecond + controller_->completionDelay_;
}

// Settles the race with a cancel before a completion. A null result can mean that IoCancelIrp has
// taken the routine and holds the cancel spin lock; acquiring that lock once waits until OnCancel
// has looked. The request must already be out of the table, or OnCancel would find it, and the
// controller lock must not be held, since OnCancel needs it.
void UsbDevicePort::ClaimFromCancel(PIRP irp) {
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
  }
}

// Cancel routine: called with the cancel spin lock held. The request is
// looked up by its IRP before that lock goes: a completion that took the
// request first waits for the lock (ClaimFromCancel), so the IRP cannot have
// been completed and sent again (a new request under the same address) when
// the routine looks.
void UsbDevicePort::CancelRoutine(PDEVICE_OBJECT device, PIRP irp) {
  // Read before the lookup, because the IRP may be completed by another thread once the cancel
  // spin lock is released.
  const KIRQL irql = irp->CancelIrql;
  UsbDevicePort* port = *static_cast<UsbDevicePort**>(device->DeviceExtension);
  Request* request = port->OnCancel(irp);
  IoReleaseCancelSpinLock(irql);
  if (request != nullptr) {
    AtDispatchLevel raised;
    port->CompleteRequest(request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  }
}

// Returns the request when the caller is to complete it now, and null when it is left to someone
// else. By this time the IRP's cancel routine has been cleared, so the request gets no second
// cancel call.
UsbDevicePort::Request* UsbDevicePort::OnCancel(PIRP irp) {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  auto it = requests_.find(irp);
  if (it == requests_.end()) return nullptr;  // already taken by its completion
  switch (cancelMode_) {
    case CancelMode::Immediate: {
      Request* request = it->second;
      ForgetLocked(request);
      return request;
    }
    // The request stays tracked and is put on the schedule for the next frame, where Process sees
    // the mark and completes it as cancelled. It has to leave the waiting list, or EndpointReady
    // would schedule it again.
    case CancelMode::NextFrame:
      it->second->cancelled = true;
      if (it->second->pipe) std::erase(it->second->pipe->waiting, it->second);
      controller_->ScheduleLocked(it->second, NextFrameStart(), true);
      return nullptr;
    // The request stays where it is and ends through its normal completion, or when something else
    // takes it, such as an unplug or an abort of its pipe.
    case CancelMode::Ignored:
      return nullptr;
  }
  return nullptr;
}

// The first call clears connected_ and takes every request in one critical section; later calls
// return at once, so the handler runs for one removal only. The handler comes after the
// completions, which means that the client has its outstanding URBs back by then.
void UsbDevicePort::Unplug() {
  std::vector<Request*> taken;
  std::function<void()> handler;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    if (!connected_) return;
    connected_ = false;
    TakeRequests(nullptr, &taken);
    handler = removalHandler_;
  }
  CompleteAll(taken, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
  if (handler) handler();
}

// Moves the waiting reads to the schedule in their order, all with the same due time. A read for
// which the device again has nothing returns to the waiting list through Process and Pend, so a
// call made too early costs a retry and loses no request.
void UsbDevicePort::EndpointReady(UCHAR endpointAddress) {
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  if (!connected_) return;
  const Clock::Time due = NextFrameStart();
  for (auto& [handle, pipe] : pipes_) {
    if (pipe->endpoint != endpointAddress) continue;
    while (!pipe->waiting.empty()) {
      Request* r = pipe->waiting.front();
      pipe->waiting.pop_front();
      controller_->ScheduleLocked(r, due, true);
    }
  }
}

// Carries out a request that has fallen due. It runs without the controller lock, because the
// model and the completion routines may call back into the port.
void UsbDevicePort::Process(Request* request) {
  bool connected;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    connected = connected_;
  }
  // The cancel mark is tested before the connection, so a request cancelled in NextFrame mode
  // reports the cancel even if the device has left since.
  if (request->cancelled) return CompleteRequest(request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  if (!connected) return CompleteRequest(request, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
  switch (request->kind) {
    case Request::Kind::Isochronous: {
      const USBD_STATUS usbd = RunIsochronous(request);
      return CompleteRequest(request, usbd, NtStatusOf(usbd), /*packetsRan=*/true);
    }
    case Request::Kind::Bulk: {
      USBD_STATUS usbd;
      // False means that the device answered NAK. Pend tracks the same request again, with a new
      // submission number, and also covers an unplug or a cancel that happened while the model was
      // being asked.
      if (!ServeBulk(request, &usbd)) {
        // No data yet: the read waits for the device.
        Pend(request, Clock::kNever, true);
        return;
      }
      return CompleteRequest(request, usbd, NtStatusOf(usbd));
    }
    // A control request is queued without a due time and can gain one from a deferred cancel,
    // which the test above has already handled. Anything else that gets here is ended as
    // cancelled.
    case Request::Kind::Control:
    default:
      return CompleteRequest(request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  }
}

// --- Dispatch --------------------------------------------------------------------

NTSTATUS UsbDevicePort::Finish(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status) {
  if (urb != nullptr) urb->UrbHeader.Status = usbd;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS UsbDevicePort::DispatchInternalIoctl(PIRP irp) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoCallDriver (USB)");
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  PVOID argument = stack->Parameters.Others.Argument1;
  bool connected;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    connected = connected_;
  }
  switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      // The connection is not tested here, because SubmitUrb does that under the lock and also has
      // to write the USBD status into the URB header.
      if (argument == nullptr) return Finish(irp, nullptr, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
      return SubmitUrb(irp, static_cast<PURB>(argument));
    case IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS:
      if (!connected) return Finish(irp, nullptr, 0, STATUS_NO_SUCH_DEVICE);
      if (argument == nullptr) return Finish(irp, nullptr, 0, STATUS_INVALID_PARAMETER);
      *static_cast<PUSB_TOPOLOGY_ADDRESS>(argument) = options_.topology;
      return Finish(irp, nullptr, 0, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
      // Unlike its neighbours this control succeeds when the device has gone: it then reports 0,
      // with neither the enabled nor the connected bit, which is how a client tells a removal from
      // a failed transfer.
      if (argument == nullptr) return Finish(irp, nullptr, 0, STATUS_INVALID_PARAMETER);
      *static_cast<PULONG>(argument) = connected ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
      return Finish(irp, nullptr, 0, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_RESET_PORT:
      if (!connected) return Finish(irp, nullptr, 0, STATUS_NO_SUCH_DEVICE);
      ResetPort();
      return Finish(irp, nullptr, 0, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
      std::function<void()> handler;
      {
        // The cycle is counted before the checks below, so PortCycles includes requests that are
        // refused because the device has gone or no handler is set.
        std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
        ++portCycles_;
        handler = cyclePortHandler_;
      }
      if (!connected) return Finish(irp, nullptr, 0, STATUS_NO_SUCH_DEVICE);
      if (!handler) return Finish(irp, nullptr, 0, STATUS_NOT_SUPPORTED);
      // The IRP completes before the handler runs, so a handler that takes the device down does
      // not find this request still outstanding. The status is kept in a local because the IRP may
      // be gone by then.
      const NTSTATUS status = Finish(irp, nullptr, 0, STATUS_SUCCESS);
      handler();
      return status;
    }
    default:
      return Finish(irp, nullptr, 0, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Refusals are decided in a fixed order: device gone, then injected failure, then a header that is
// too short. An injection can therefore also hit a malformed URB, but is not used up once the
// device has left. The sizes of the individual URB types are checked by their own handlers.
NTSTATUS UsbDevicePort::SubmitUrb(PIRP irp, PURB urb) {
  bool refuse = false;
  USBD_STATUS usbd = USBD_STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    if (!connected_) {
      refuse = true;
      usbd = USBD_STATUS_DEVICE_GONE;
      status = STATUS_NO_SUCH_DEVICE;
    } else {
      for (Injection& injection : injections_) {
        // One URB uses up one count of the first entry that matches. With a count of 2 for
        // isochronous transfers, the next two such URBs fail and the third goes through, while
        // other functions pass untouched unless another entry names them.
        if (injection.count != 0 && (injection.function == 0xFFFF || injection.function == urb->UrbHeader.Function)) {
          --injection.count;
          refuse = true;
          usbd = injection.usbd;
          status = injection.status;
          break;
        }
      }
      std::erase_if(injections_, [](const Injection& i) { return i.count == 0; });
    }
  }
  if (refuse) return Finish(irp, urb, usbd, status);
  if (urb->UrbHeader.Length < sizeof(_URB_HEADER)) {
    return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return SelectConfiguration(irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
      return SelectInterface(irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      return PipeRequest(irp, urb);
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      if (urb->UrbHeader.Length < sizeof(_URB_GET_CURRENT_FRAME_NUMBER)) {
        return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
      }
      // The same frame count that BusQueryBusTime returns, so a client may compute a StartFrame
      // from either.
      urb->UrbGetCurrentFrameNumber.FrameNumber = controller_->CurrentFrame();
      return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case URB_FUNCTION_ISOCH_TRANSFER:
      return IsochronousUrb(irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return BulkOrInterruptUrb(irp, urb);
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_GET_CONFIGURATION:
    case URB_FUNCTION_GET_INTERFACE:
      return ControlUrb(irp, urb);
    default:
      return Finish(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
  }
}

// --- Control transfers -------------------------------------------------------------

USBD_STATUS UsbDevicePort::SendControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred) {
  std::lock_guard<Clock::PiRecursiveMutex> guard(modelLock_);
  *transferred = 0;
  return model_->ControlTransfer(setup, data, transferred);
}

// Turns each kind of control URB into an eight-byte setup packet, sends it on the calling thread
// and completes the IRP at once, unless the model answers USBD_STATUS_PENDING.
NTSTATUS UsbDevicePort::ControlUrb(PIRP irp, PURB urb) {
  const USHORT function = urb->UrbHeader.Function;
  if (urb->UrbHeader.Length < sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST)) {
    return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  // Every control URB but the feature requests keeps its buffer at the same place.
  auto& common = urb->UrbControlVendorClassRequest;
  USB_DEFAULT_PIPE_SETUP_PACKET setup{};
  ULONG* lengthField = &common.TransferBufferLength;
  auto* buffer = static_cast<UCHAR*>(common.TransferBuffer);
  bool in = false;
  // The device, interface and endpoint variants of a function have consecutive codes, and the
  // recipients are numbered 0, 1 and 2 in the same order. SET_FEATURE_TO_INTERFACE is 0x000E and
  // the device variant 0x000D, which gives 1, the interface. The variants for other recipients lie
  // elsewhere and must not be passed in.
  auto recipientOf = [](USHORT f, USHORT device) { return static_cast<UCHAR>(f - device); };
  switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: {
      const auto& d = urb->UrbControlDescriptorRequest;
      UCHAR recipient = BMREQUEST_TO_DEVICE;
      if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE || function == URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE) {
        recipient = BMREQUEST_TO_INTERFACE;
      } else if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT ||
                 function == URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT) {
        recipient = BMREQUEST_TO_ENDPOINT;
      }
      in = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
           function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
           function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
      // Bit 7 is the direction and the low bits are the recipient; the type bits stay 0 for a
      // standard request. Reading a descriptor from an interface gives 0x80 | 1 = 0x81.
      setup.bmRequestType = static_cast<UCHAR>((in ? 0x80 : 0) | recipient);
      setup.bRequest = in ? USB_REQUEST_GET_DESCRIPTOR : USB_REQUEST_SET_DESCRIPTOR;
      // The type goes into the high byte and the index into the low byte: string descriptor (type
      // 3) number 2 becomes 0x0302.
      setup.wValue = USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index);
      setup.wIndex = d.LanguageId;
      break;
    }
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_SET_FEATURE_TO_OTHER:
    case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
      const auto& f = urb->UrbControlFeatureRequest;
      const bool set = function == URB_FUNCTION_SET_FEATURE_TO_DEVICE ||
                       function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
                       function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT || function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
      UCHAR recipient = BMREQUEST_TO_OTHER;
      // Relies on the numeric order of the codes: SET_FEATURE takes 0x000D to 0x000F and
      // CLEAR_FEATURE 0x0010 to 0x0012. Both variants for other recipients have higher codes,
      // match neither test and keep BMREQUEST_TO_OTHER.
      if (function <= URB_FUNCTION_SET_FEATURE_TO_ENDPOINT) {
        recipient = recipientOf(function, URB_FUNCTION_SET_FEATURE_TO_DEVICE);
      } else if (function <= URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT) {
        recipient = recipientOf(function, URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE);
      }
      setup.bmRequestType = recipient;
      setup.bRequest = set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE;
      setup.wValue = f.FeatureSelector;
      setup.wIndex = f.Index;
      // Feature requests have no data stage. The null pointers make the length 0 below and keep
      // the common buffer fields, which this URB type does not use, from being read or written.
      lengthField = nullptr;
      buffer = nullptr;
      break;
    }
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
      in = true;
      setup.bmRequestType = static_cast<UCHAR>(
          0x80 | (function == URB_FUNCTION_GET_STATUS_FROM_OTHER ? BMREQUEST_TO_OTHER
                                                                 : recipientOf(function, URB_FUNCTION_GET_STATUS_FROM_DEVICE)));
      setup.bRequest = USB_REQUEST_GET_STATUS;
      setup.wIndex = urb->UrbControlGetStatusRequest.Index;
      break;
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER: {
      const bool vendor = function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_VENDOR_ENDPOINT;
      UCHAR recipient = BMREQUEST_TO_OTHER;
      if (function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_VENDOR_ENDPOINT) {
        recipient = recipientOf(function, URB_FUNCTION_VENDOR_DEVICE);
      } else if (function >= URB_FUNCTION_CLASS_DEVICE && function <= URB_FUNCTION_CLASS_ENDPOINT) {
        recipient = recipientOf(function, URB_FUNCTION_CLASS_DEVICE);
      }
      const UCHAR type = (vendor || function == URB_FUNCTION_VENDOR_OTHER) ? BMREQUEST_VENDOR : BMREQUEST_CLASS;
      in = USBD_TRANSFER_DIRECTION_FLAG_IN(common.TransferFlags);
      // Direction in bit 7, type in bits 5 and 6, recipient in the low bits. A class request that
      // reads from an interface gives 0x80 | (1 << 5) | 1 = 0xA1. Bits that the client put into
      // RequestTypeReservedBits are merged in unchanged.
      setup.bmRequestType =
          static_cast<UCHAR>((in ? 0x80 : 0) | (type << 5) | recipient | common.RequestTypeReservedBits);
      setup.bRequest = common.Request;
      setup.wValue = common.Value;
      setup.wIndex = common.Index;
      break;
    }
    case URB_FUNCTION_GET_CONFIGURATION:
      in = true;
      setup.bmRequestType = 0x80;
      setup.bRequest = USB_REQUEST_GET_CONFIGURATION;
      break;
    case URB_FUNCTION_GET_INTERFACE:
      in = true;
      // 0x81 is a standard request, device to host, addressed to an interface; wIndex then names
      // the interface.
      setup.bmRequestType = 0x81;
      setup.bRequest = USB_REQUEST_GET_INTERFACE;
      setup.wIndex = urb->UrbControlGetInterfaceRequest.Interface;
      break;
    case URB_FUNCTION_CONTROL_TRANSFER: {
      const auto& c = urb->UrbControlTransfer;
      // The client supplies the complete setup packet here. The direction is taken from its bit 7
      // and not from the transfer flags.
      std::memcpy(&setup, c.SetupPacket, sizeof(setup));
      in = (setup.bmRequestType & 0x80) != 0;
      lengthField = &urb->UrbControlTransfer.TransferBufferLength;
      buffer = static_cast<UCHAR*>(c.TransferBuffer);
      break;
    }
    default:
      return Finish(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
  }
  ULONG length = lengthField ? *lengthField : 0;
  // The transfer is bounded by both the buffer and the setup packet: a wLength of 255 with an
  // 18-byte buffer gives 18, and a wLength of 18 with a 64-byte buffer also gives 18.
  if (function == URB_FUNCTION_CONTROL_TRANSFER) length = std::min<ULONG>(length, setup.wLength);
  if (length > 0xFFFF || (length != 0 && buffer == nullptr)) {
    return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  // Written back for all request types, because the model uses wLength as the limit of what it may
  // write to the buffer.
  setup.wLength = static_cast<USHORT>(length);

  ULONG transferred = 0;
  const USBD_STATUS usbd = SendControl(setup, buffer, &transferred);
  if (usbd == USBD_STATUS_PENDING) {
    // The device never answers: pending until cancelled or unplugged.
    Request* request = NewRequest();
    // Without a pipe the request is not matched when TakeRequests is called for a particular pipe,
    // so aborting a pipe leaves it pending.
    request->Reset(Request::Kind::Control, this, irp, urb, nullptr);
    return Pend(request, Clock::kNever, in);
  }
  // Reports what was moved: for a read the model's count, capped at the requested length; for a
  // write the full length; after a failure 0.
  if (lengthField != nullptr) {
    *lengthField = USBD_SUCCESS(usbd) ? (in ? std::min(transferred, length) : length) : 0;
  }
  return Finish(irp, urb, usbd, NtStatusOf(usbd));
}

// --- Configuration ------------------------------------------------------------------

USBD_STATUS UsbDevicePort::BuildInterface(const std::vector<UCHAR>& config, UCHAR number, UCHAR alternate,
                                          Interface* out) {
  // One walker serves both loops. The first stops at the wanted alternate setting, and the second
  // goes on from there, so it sees the endpoints of that setting. Handles are not assigned here
  // and the device is not contacted, so a failure leaves the port as it was; callers discard the
  // partly filled result.
  Walker walk{config.data(), config.data() + config.size()};
  const UCHAR* found = nullptr;
  while (const UCHAR* d = walk.Next()) {
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[0] >= sizeof(USB_INTERFACE_DESCRIPTOR) && d[2] == number &&
        d[3] == alternate) {
      found = d;
      break;
    }
  }
  if (found == nullptr) return USBD_STATUS_INTERFACE_NOT_FOUND;
  out->number = number;
  out->alternate = alternate;
  out->cls = found[5];
  out->subClass = found[6];
  out->protocol = found[7];
  const UCHAR endpoints = found[4];
  while (const UCHAR* d = walk.Next()) {
    // The next interface descriptor, even another alternate setting of the same interface, ends
    // this one. Other descriptors in between, such as class-specific ones, are skipped.
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    if (d[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) continue;
    // An endpoint descriptor that is too short, or one more than bNumEndpoints announced, refuses
    // the configuration. The comparison after the loop catches the opposite case of too few.
    if (d[0] < sizeof(USB_ENDPOINT_DESCRIPTOR) || out->pipes.size() == endpoints) {
      return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    }
    auto pipe = std::make_shared<Pipe>();
    pipe->endpoint = d[2];
    pipe->interfaceNumber = number;
    pipe->type = static_cast<USBD_PIPE_TYPE>(d[3] & USB_ENDPOINT_TYPE_MASK);
    // The low 11 bits hold the packet size and the next two the additional transactions per
    // microframe, which count for periodic pipes at high speed. 0x1400 means 1024 bytes and 2 more
    // transactions, so maxPacket becomes 3 * 1024 = 3072.
    const USHORT w = UsbReadLe16(d + 4);
    const bool periodic = pipe->type == UsbdPipeTypeIsochronous || pipe->type == UsbdPipeTypeInterrupt;
    pipe->maxPacket = static_cast<USHORT>(USB_ENDPOINT_MAX_PACKET_SIZE(w) *
                                          (highSpeed_ && periodic ? 1 + USB_ENDPOINT_ADDITIONAL_TRANSACTIONS(w) : 1));
    pipe->interval = d[6];
    if (pipe->type == UsbdPipeTypeIsochronous && highSpeed_) {
      // At high speed the interval is an exponent: 1 means every microframe, thus 8 packets per
      // frame; 2 gives 4 packets and 3 gives 2. From 4 on the period is held at 8 microframes, one
      // packet per frame. The clamp turns an interval of 0 into 1.
      const ULONG exponent = std::clamp<ULONG>(d[6], 1, 16) - 1;
      const ULONG period = exponent >= 3 ? 8 : (1u << exponent);  // microframes
      pipe->packetsPerFrame = 8 / period;
    }
    out->pipes.push_back(std::move(pipe));
  }
  if (out->pipes.size() != endpoints) return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
  return USBD_STATUS_SUCCESS;
}

// Writes one record per pipe without checking the room; callers have compared info->Length with
// the size for this number of pipes. The handles must be assigned before the call, since they are
// copied to the client here.
void UsbDevicePort::FillInterface(const Interface& iface, USBD_INTERFACE_INFORMATION* info) const {
  info->Class = iface.cls;
  info->SubClass = iface.subClass;
  info->Protocol = iface.protocol;
  info->Reserved = 0;
  info->InterfaceHandle = iface.handle;
  info->NumberOfPipes = static_cast<ULONG>(iface.pipes.size());
  for (size_t i = 0; i < iface.pipes.size(); ++i) {
    const Pipe& p = *iface.pipes[i];
    USBD_PIPE_INFORMATION& out = info->Pipes[i];
    out.MaximumPacketSize = p.maxPacket;
    out.EndpointAddress = p.endpoint;
    out.Interval = p.interval;
    out.PipeType = p.type;
    out.PipeHandle = p.handle;
  }
}

NTSTATUS UsbDevicePort::SelectConfiguration(PIRP irp, PURB urb) {
  auto& select = urb->UrbSelectConfiguration;
  if (urb->UrbHeader.Length < USBD_UNCONFIGURE_URB_SIZE) {
    return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  std::vector<Request*> taken;
  ULONG transferred = 0;
  // A null descriptor asks for the unconfigured state. The port drops its pipes and interfaces
  // whatever the device answers, and the answer becomes the status of the URB.
  if (select.ConfigurationDescriptor == nullptr) {
    const USBD_STATUS usbd = SendControl({0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}, nullptr, &transferred);
    {
      std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
      TakeRequests(nullptr, &taken);
      interfaces_.clear();
      pipes_.clear();
      configuration_.clear();
      configurationValue_ = 0;
      configurationHandle_ = nullptr;
    }
    CompleteAll(taken, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    select.ConfigurationHandle = nullptr;
    return Finish(irp, urb, usbd, NtStatusOf(usbd));
  }

  const auto* header = reinterpret_cast<const UCHAR*>(select.ConfigurationDescriptor);
  const USHORT total = UsbReadLe16(header + 2);
  if (header[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || header[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
      total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    return Finish(irp, urb, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR, STATUS_INVALID_PARAMETER);
  }
  // A copy, because SelectInterface looks up alternate settings in it later, when the client may
  // have freed its own descriptor.
  std::vector<UCHAR> config(header, header + total);

  // The interface records follow one another up to the end of the URB.
  std::vector<std::pair<USBD_INTERFACE_INFORMATION*, std::unique_ptr<Interface>>> selected;
  ULONG offset = USBD_UNCONFIGURE_URB_SIZE;
  const ULONG end = urb->UrbHeader.Length;
  while (offset + GET_USBD_INTERFACE_SIZE(0) <= end) {
    auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(urb) + offset);
    // A record shorter than the fixed part is refused, also because a Length of 0 would keep the
    // loop on the same record for good. A record must not reach past the URB either.
    if (info->Length < GET_USBD_INTERFACE_SIZE(0) || offset + info->Length > end) {
      return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    auto iface = std::make_unique<Interface>();
    // All records are checked before anything is sent to the device, so a URB refused in this loop
    // leaves the running configuration, its pipes and their requests untouched.
    const USBD_STATUS built = BuildInterface(config, info->InterfaceNumber, info->AlternateSetting, iface.get());
    if (!USBD_SUCCESS(built)) return Finish(irp, urb, built, NtStatusOf(built));
    if (info->Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(iface->pipes.size()))) {
      return Finish(irp, urb, USBD_STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER);
    }
    selected.emplace_back(info, std::move(iface));
    offset += info->Length;
  }

  // The configuration has to be set before any alternate setting, because SET_CONFIGURATION puts
  // each interface back to setting 0. That is also why interfaces that want setting 0 need no
  // request of their own.
  const UCHAR value = header[5];
  USBD_STATUS usbd = SendControl({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr, &transferred);
  if (!USBD_SUCCESS(usbd)) return Finish(irp, urb, USBD_STATUS_SET_CONFIG_FAILED, STATUS_UNSUCCESSFUL);
  for (auto& [info, iface] : selected) {
    if (iface->alternate == 0) continue;
    usbd = SendControl({0x01, USB_REQUEST_SET_INTERFACE, iface->alternate, iface->number, 0}, nullptr, &transferred);
    if (!USBD_SUCCESS(usbd)) return Finish(irp, urb, USBD_STATUS_SET_CONFIG_FAILED, STATUS_UNSUCCESSFUL);
  }

  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    TakeRequests(nullptr, &taken);
    interfaces_.clear();
    pipes_.clear();
    configuration_ = std::move(config);
    configurationValue_ = value;
    // Handles are a counter shifted left by 4: a counter of 5 gives 0x50 and the next one 0x60.
    // The counter is not set back here, so a handle from an earlier configuration is not found in
    // pipes_ and its URB is refused instead of reaching a new pipe.
    configurationHandle_ = reinterpret_cast<PVOID>(nextHandle_++ << 4);
    for (auto& [info, iface] : selected) {
      iface->handle = reinterpret_cast<PVOID>(nextHandle_++ << 4);
      for (auto& pipe : iface->pipes) {
        pipe->handle = reinterpret_cast<PVOID>(nextHandle_++ << 4);
        // The pipe is shared between its interface, this table and the requests that use it, so
        // removing it from the table does not invalidate requests still under way.
        pipes_[pipe->handle] = pipe;
      }
      FillInterface(*iface, info);
      interfaces_.push_back(std::move(iface));
    }
    select.ConfigurationHandle = configurationHandle_;
  }
  // Requests of the former configuration come back as cancelled, before the select URB itself
  // completes.
  CompleteAll(taken, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

NTSTATUS UsbDevicePort::SelectInterface(PIRP irp, PURB urb) {
  auto& select = urb->UrbSelectInterface;
  const ULONG infoOffset = offsetof(_URB_SELECT_INTERFACE, Interface);
  if (urb->UrbHeader.Length < GET_SELECT_INTERFACE_REQUEST_SIZE(0) ||
      select.Interface.Length < GET_USBD_INTERFACE_SIZE(0) ||
      infoOffset + select.Interface.Length > urb->UrbHeader.Length) {
    return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  auto iface = std::make_unique<Interface>();
  USBD_STATUS built = USBD_STATUS_INVALID_PARAMETER;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    // The handle must be that of the current configuration. A stale handle, or any handle while
    // unconfigured, leaves `built` at USBD_STATUS_INVALID_PARAMETER. The lookup stays under the
    // lock because configuration_ can be replaced by another thread.
    if (configurationHandle_ != nullptr && select.ConfigurationHandle == configurationHandle_) {
      built = BuildInterface(configuration_, select.Interface.InterfaceNumber, select.Interface.AlternateSetting,
                             iface.get());
    }
  }
  if (!USBD_SUCCESS(built)) return Finish(irp, urb, built, NtStatusOf(built));
  if (select.Interface.Length < GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(iface->pipes.size()))) {
    return Finish(irp, urb, USBD_STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER);
  }
  ULONG transferred = 0;
  // Sent before the port's own tables change, so a device that refuses the setting leaves the old
  // pipes and their handles in force.
  const USBD_STATUS usbd =
      SendControl({0x01, USB_REQUEST_SET_INTERFACE, iface->alternate, iface->number, 0}, nullptr, &transferred);
  if (!USBD_SUCCESS(usbd)) return Finish(irp, urb, usbd, NtStatusOf(usbd));

  std::vector<Request*> taken;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    // Replaces the interface with the same number and leaves the others alone with their pipes,
    // handles and requests. The requests of each old pipe are taken before its handle is erased,
    // and are completed once the lock is released.
    for (auto it = interfaces_.begin(); it != interfaces_.end();) {
      if ((*it)->number != iface->number) {
        ++it;
        continue;
      }
      for (auto& pipe : (*it)->pipes) {
        TakeRequests(pipe.get(), &taken);
        pipes_.erase(pipe->handle);
      }
      it = interfaces_.erase(it);
    }
    iface->handle = reinterpret_cast<PVOID>(nextHandle_++ << 4);
    for (auto& pipe : iface->pipes) {
      pipe->handle = reinterpret_cast<PVOID>(nextHandle_++ << 4);
      pipes_[pipe->handle] = pipe;
    }
    FillInterface(*iface, &select.Interface);
    interfaces_.push_back(std::move(iface));
  }
  CompleteAll(taken, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// Call with the controller lock held. The shared pointer keeps the pipe alive for the caller after
// the lock is gone, even if the pipe is deselected meanwhile; an unknown handle gives null.
std::shared_ptr<UsbDevicePort::Pipe> UsbDevicePort::FindPipe(USBD_PIPE_HANDLE handle) {
  auto it = pipes_.find(handle);
  return it == pipes_.end() ? nullptr : it->second;
}

NTSTATUS UsbDevicePort::PipeRequest(PIRP irp, PURB urb) {
  if (urb->UrbHeader.Length < sizeof(_URB_PIPE_REQUEST)) {
    return Finish(irp, urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  }
  const USHORT function = urb->UrbHeader.Function;
  std::vector<Request*> taken;
  std::shared_ptr<Pipe> pipe;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (pipe && function == URB_FUNCTION_ABORT_PIPE) {
      TakeRequests(pipe.get(), &taken);
    } else if (pipe) {
      // hasLast ties the next isochronous transfer to the end of the previous one, and halted
      // blocks bulk and interrupt transfers. SYNC_RESET_PIPE clears the first, SYNC_CLEAR_STALL
      // the second, and the combined function both.
      if (function != URB_FUNCTION_SYNC_CLEAR_STALL) pipe->hasLast = false;
      if (function != URB_FUNCTION_SYNC_RESET_PIPE) pipe->halted = false;
    }
  }
  if (!pipe) return Finish(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
  CompleteAll(taken, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  // The device has a halt state of its own, so clearing a stall also needs
  // CLEAR_FEATURE(ENDPOINT_HALT) on the wire. Isochronous endpoints have no handshake and no such
  // state. The request is sent after the lock is released, because the model may call back.
  if (function != URB_FUNCTION_ABORT_PIPE && function != URB_FUNCTION_SYNC_RESET_PIPE &&
      pipe->type != UsbdPipeTypeIsochronous) {
    ULONG transferred = 0;
    SendControl({BMREQUEST_TO_ENDPOINT, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe->endpoint, 0},
                nullptr, &transferred);
  }
  return Finish(irp, urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

// Records the configuration and the alternate settings under the lock, resets the device and then
// replays them. Interfaces at setting 0 are left out, since SET_CONFIGURATION selects that by
// itself, and an unconfigured device has nothing to replay.
void UsbDevicePort::ResetPort() {
  std::vector<Request*> taken;
  std::vector<std::pair<UCHAR, UCHAR>> alternates;
  UCHAR value;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    TakeRequests(nullptr, &taken);
    for (auto& [handle, pipe] : pipes_) {
      pipe->halted = false;
      pipe->hasLast = false;
    }
    for (const auto& iface : interfaces_) {
      if (iface->alternate != 0) alternates.emplace_back(iface->number, iface->alternate);
    }
    value = configurationValue_;
    ++portResets_;
  }
  CompleteAll(taken, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  // Held from the reset to the last restored setting, so that no transfer from another thread
  // reaches a model that is only half configured. The controller lock has been released before, as
  // the model may call its host.
  std::lock_guard<Clock::PiRecursiveMutex> guard(modelLock_);
  model_->BusReset();
  // The hub restores the device's configuration; the pipe handles stay valid.
  ULONG transferred = 0;
  if (value != 0) {
    model_->ControlTransfer({0x00, USB_REQUEST_SET_CONFIGURATION, value, 0, 0}, nullptr, &transferred);
    for (const auto& [number, alternate] : alternates) {
      model_->ControlTransfer({0x01, USB_REQUEST_SET_INTERFACE, alternate, number, 0}, nullptr, &transferred);
    }
  }
}

// Reads the device descriptor and appends two hardware ids, the more specific one with the
// revision first; ids already in the options stay ahead of them. Vendor, product and revision are
// the little-endian words at offsets 8, 10 and 12. Bytes that the device does not supply stay
// zero.
void UsbDevicePort::Enumerate() {
  UCHAR device[sizeof(USB_DEVICE_DESCRIPTOR)] = {};
  ULONG transferred = 0;
  SendControl({0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_DEVICE_DESCRIPTOR_TYPE, 0), 0,
               sizeof(device)},
              device, &transferred);
  char id[64];
  std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X&REV_%04X", UsbReadLe16(device + 8), UsbReadLe16(device + 10),
                UsbReadLe16(device + 12));
  options_.hardwareIds.push_back(Ascii(id));
  std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", UsbReadLe16(device + 8), UsbReadLe16(device + 10));
  options_.hardwareIds.push_back(Ascii(id));
}

// --- Isochronous, bulk and interrupt transfers ------------------------------------

NTSTATUS UsbDevicePort::IsochronousUrb(PIRP irp, PURB urb) {
  auto& iso = urb->UrbIsochronousTransfer;
  const ULONG packets = iso.NumberOfPackets;
  USBD_STATUS refused = USBD_STATUS_SUCCESS;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    refused = QueueIsochronous(irp, urb);
  }
  if (refused == USBD_STATUS_PENDING) return STATUS_PENDING;
  iso.ErrorCount = packets;
  return Finish(irp, urb, refused, NtStatusOf(refused));
}

// Checks and queues an isochronous URB (lock held). Returns USBD_STATUS_PENDING
// when queued, else the reason it was refused.
USBD_STATUS UsbDevicePort::QueueIsochronous(PIRP irp, PURB urb) {
  auto& iso = urb->UrbIsochronousTransfer;
  const ULONG packets = iso.NumberOfPackets;
  const std::shared_ptr<Pipe> pipe = FindPipe(iso.PipeHandle);
  if (!pipe || pipe->type != UsbdPipeTypeIsochronous) return USBD_STATUS_INVALID_PIPE_HANDLE;
  UsbEndpointStats& stats = stats_[pipe->endpoint];
  const ULONG maxPackets = highSpeed_ ? 1024 : 256;
  // A transfer must fill whole frames: with 8 packets per frame, 16 packets are accepted and 12
  // are not. The scheduling below counts in frames and relies on the division leaving no
  // remainder.
  if (packets == 0 || packets > maxPackets || urb->UrbHeader.Length < GET_ISO_URB_SIZE(packets) - 12 ||
      packets % pipe->packetsPerFrame != 0 || iso.TransferBuffer == nullptr || iso.TransferBufferLength == 0) {
    ++stats.invalidUrbs;
    return USBD_STATUS_INVALID_PARAMETER;
  }
  // Packet i spans [Offset(i), Offset(i + 1)); OUT packets must fit a transaction.
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG begin = iso.IsoPacket[i].Offset;
    const ULONG end = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
    // Offsets must not decrease or pass the end of the buffer; RunIsochronous and
    // ReadOutPacketsLocked depend on that when they subtract and copy. Offsets 0, 192 and 384 with
    // a length of 576 give three packets of 192 bytes. An IN slot may be larger than maxPacket,
    // because its capacity is cut down later.
    if (begin > end || end > iso.TransferBufferLength || (!pipe->In() && end - begin > pipe->maxPacket)) {
      ++stats.invalidUrbs;
      return USBD_STATUS_INVALID_PARAMETER;
    }
  }
  const ULONG frames = packets / pipe->packetsPerFrame;
  const ULONGLONG current = controller_->FrameAbsolute(Clock::Now());
  ULONGLONG start;
  if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
    // A stream goes on exactly where the previous transfer ends while that is still ahead, else it
    // starts in the next frame. In frame 100, a lastEnd of 108 starts at 108, and a lastEnd of 98
    // starts at 101.
    start = pipe->hasLast && pipe->lastEnd > current ? pipe->lastEnd : current + 1;
  } else {
    // The client's 32-bit frame number is converted to the controller's absolute count first. The
    // start has to lie in a later frame than the current one, and no further ahead than the
    // permitted range.
    start = controller_->ToAbsolute(iso.StartFrame);
    if (start <= current || start > current + USBD_ISO_START_FRAME_RANGE) {
      ++stats.badStartFrames;
      return USBD_STATUS_BAD_START_FRAME;
    }
  }
  for (const Request* other : pipe->pending) {
    // Both ranges exclude their end: frames 100 to 107 followed by a start at 108 do not collide,
    // while a start at 107 does.
    if (start < other->startFrame + other->frames && other->startFrame < start + frames) {
      ++stats.overlaps;
      return USBD_STATUS_BAD_START_FRAME;
    }
  }
  // Adds the base to get the number the client works with, cut to 32 bits; the scheduling itself
  // stays in absolute frames and is not disturbed by a wrap.
  const auto startNumber = static_cast<ULONG>(start + controller_->frameBase_);
  // Counts a transfer that starts later than the previous one ended, which means that frames in
  // between went by without data.
  if (pipe->hasLast && start > pipe->lastEnd) ++stats.gaps;
  if (!pipe->hasLast) stats.firstStartFrame = startNumber;
  stats.lastStartFrame = startNumber;
  ++stats.urbs;
  // After an abort or a reset the schedule starts afresh: the end of the
  // aborted one no longer counts.
  pipe->lastEnd = pipe->hasLast ? std::max(pipe->lastEnd, start + frames) : start + frames;
  pipe->hasLast = true;
  iso.StartFrame = startNumber;
  iso.ErrorCount = 0;
  if (isochronousObserver_) isochronousObserver_(pipe->endpoint, startNumber, frames);

  Request* request = NewRequestLocked();
  request->Reset(Request::Kind::Isochronous, this, irp, urb, pipe);
  request->startFrame = start;
  request->frames = frames;
  // The transfer completes when its last frame is over: 8 frames from frame 100 fall due at 108 ms
  // plus the completion delay.
  const Clock::Time due = static_cast<Clock::Time>(start + frames) * Clock::kMillisecond + controller_->completionDelay_;
  IoMarkIrpPending(irp);
  TrackLocked(request);
  pipe->pending.push_back(request);
  request->completionDue = due;
  if (pipe->In()) {
    controller_->ScheduleLocked(request, due, true);
  } else {
    // The packets' bytes are read as the controller reads them, each in its
    // own frame: what the client writes into a packet after its frame began
    // does not go out. Each frame begins at its number of milliseconds.
    request->reading = true;
    // The storage is not shrunk, so a recycled request of a steady stream needs no new allocation.
    request->outBytes.resize(std::max<size_t>(request->outBytes.size(), iso.TransferBufferLength));
    // The first event is the start of the first frame, not the completion. ReadOutPacketsLocked
    // then moves the request from frame to frame and finally to completionDue.
    controller_->ScheduleLocked(request, static_cast<Clock::Time>(start) * Clock::kMillisecond, false);
  }
  IoSetCancelRoutine(irp, &UsbDevicePort::CancelRoutine);
  // Unlike Pend, this path keeps the request tracked and leaves its completion to the controller,
  // because the lock is held here and completing needs it. The return value stays
  // USBD_STATUS_PENDING since the IRP is already marked.
  if (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled while it was being queued: it falls due at once, as cancelled.
    request->cancelled = true;
    controller_->ScheduleLocked(request, Clock::Now(), pipe->In());
  }
  return USBD_STATUS_PENDING;
}

namespace {

// The host controller reads an OUT packet by DMA while its transfer is
// outstanding, and the client driver may write the buffer meanwhile (to
// bring packets not yet sent up to date). On a real machine the processor's
// writes and the controller's reads do not order each other: the packet
// goes out as the buffer holds it when it is read. The copy is therefore the
// controller's, not an access of the program, and is kept out of the
// thread checker's view; the device model gets the copy. Without the
// checker it is a plain copy (the checker would see one of the library).
#if defined(__SANITIZE_THREAD__)
#define TESSARO_DMA_BYTEWISE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSARO_DMA_BYTEWISE 1
#endif
#endif
__attribute__((no_sanitize("thread"))) void DmaRead(UCHAR* to, const volatile UCHAR* from, ULONG length) {
#ifdef TESSARO_DMA_BYTEWISE
  for (ULONG i = 0; i < length; ++i) to[i] = from[i];
#else
  std::memcpy(to, const_cast<const UCHAR*>(from), length);
#endif
}

}  // namespace

// Copies each packet whose frame has begun by `now` and schedules the request for the next frame.
// With start frame 100 and 8 packets per frame, packets 0 to 7 are due at 100 ms and 8 to 15 at
// 101 ms; a call that comes late catches up on all of them in one go.
void UsbDevicePort::ReadOutPacketsLocked(Request* request, Clock::Time now) {
  auto& iso = request->urb->UrbIsochronousTransfer;
  const Pipe& pipe = *request->pipe;
  const ULONG packets = iso.NumberOfPackets;
  const auto* buffer = static_cast<const UCHAR*>(iso.TransferBuffer);
  const auto frameOf = [&](ULONG packet) { return request->startFrame + packet / pipe.packetsPerFrame; };
  while (request->packetsRead < packets &&
         static_cast<Clock::Time>(frameOf(request->packetsRead)) * Clock::kMillisecond <= now) {
    const ULONG i = request->packetsRead++;
    const ULONG begin = iso.IsoPacket[i].Offset;
    const ULONG end = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
    // outBytes has the same layout as the client's buffer, so RunIsochronous can use the packet
    // offsets unchanged.
    DmaRead(request->outBytes.data() + begin, buffer + begin, end - begin);
  }
  if (request->packetsRead < packets) {
    controller_->ScheduleLocked(
        request, static_cast<Clock::Time>(frameOf(request->packetsRead)) * Clock::kMillisecond, false);
  } else {
    // All packets are captured. From here the request waits for its completion time like an IN
    // transfer, and later writes by the client have no effect on it.
    request->reading = false;
    controller_->ScheduleLocked(request, request->completionDue, false);
  }
}

// Hands the packets to the model in bus-time order when the transfer is due, and writes each
// result into the URB. modelLock_ is held over the whole loop, so no other transfer comes between
// them; the controller lock is taken only at the end, for the statistics.
USBD_STATUS UsbDevicePort::RunIsochronous(Request* request) {
  auto& iso = request->urb->UrbIsochronousTransfer;
  Pipe& pipe = *request->pipe;
  auto* buffer = static_cast<UCHAR*>(iso.TransferBuffer);
  const ULONG packets = iso.NumberOfPackets;
  const ULONG step = 8 / pipe.packetsPerFrame;  // microframes between packets at high speed
  ULONG errors = 0;
  ULONG total = 0;
  UCHAR outPacket[3 * 2048];  // the largest packet a (micro)frame: three transactions of 2047 bytes
  {
    std::lock_guard<Clock::PiRecursiveMutex> guard(modelLock_);
    for (ULONG i = 0; i < packets; ++i) {
      USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[i];
      const ULONG begin = packet.Offset;
      const ULONG end = i + 1 < packets ? iso.IsoPacket[i + 1].Offset : iso.TransferBufferLength;
      // At high speed packets are `step` microframes apart: start frame 100 with 4 packets per
      // frame puts packet 3 at 800 + 3 * 2 = 806. At full speed there is one packet per frame, so
      // packet 3 is at 103 * 8 = 824.
      const ULONGLONG microframe =
          highSpeed_ ? request->startFrame * 8 + ULONGLONG{i} * step : (request->startFrame + i) * 8;
      ULONG length = end - begin;
      // An IN packet is limited by its slot and by the endpoint: a slot of 1024 bytes on an
      // endpoint of 192 has a capacity of 192. For IN the length starts at 0, so a model that sets
      // none has delivered nothing.
      const ULONG capacity = pipe.In() ? std::min<ULONG>(length, pipe.maxPacket) : length;
      if (pipe.In()) length = 0;
      UCHAR* data = buffer + begin;
      if (!pipe.In()) {
        // As read in the packet's frame; no longer than maxPacket, checked at submission.
        const UCHAR* read = i < request->packetsRead ? request->outBytes.data() + begin : data;
        // The model gets a private copy for OUT, so nothing it does to the data reaches the
        // client's buffer.
        std::memcpy(outPacket, read, length);
        data = outPacket;
      }
      USBD_STATUS status = model_->IsochronousPacket(pipe.endpoint, microframe, data, capacity, &length);
      // The length is cut to the capacity, and the failure branch below then reports the packet
      // with length 0.
      if (USBD_SUCCESS(status) && pipe.In() && length > capacity) {
        status = USBD_STATUS_DATA_OVERRUN;  // babble: the device sent more than the packet holds
        length = capacity;
      }
      if (!USBD_SUCCESS(status)) {
        ++errors;
        if (pipe.In()) length = 0;
      }
      packet.Status = status;
      // IN packets sit at their own offsets, so their lengths must be reported one by one; gaps
      // remain in the buffer where a packet came out short. For OUT the packet length is left as
      // it is, and just the bytes sent successfully are added up.
      if (pipe.In()) {
        packet.Length = length;
        total += length;
      } else if (USBD_SUCCESS(status)) {
        total += length;
      }
    }
  }
  iso.ErrorCount = errors;
  if (pipe.In()) iso.TransferBufferLength = total;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    UsbEndpointStats& stats = stats_[pipe.endpoint];
    stats.packets += packets;
    stats.packetErrors += errors;
    stats.bytes += total;
  }
  // A partly failed transfer still succeeds as a whole: 3 failures in 8 packets give success with
  // an ErrorCount of 3, and the client has to look at the packets. The URB fails when all of them
  // did. A count of zero cannot occur, as it was refused on submission.
  return errors == packets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
}

// Checks the URB and queues it for the next frame start; the model is not asked on the submitting
// thread. A read that finds others waiting gets no due time and joins them, otherwise it could
// take data meant for an earlier read.
NTSTATUS UsbDevicePort::BulkOrInterruptUrb(PIRP irp, PURB urb) {
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  std::shared_ptr<Pipe> pipe;
  bool queueBehind = false;
  USBD_STATUS refused = USBD_STATUS_SUCCESS;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    pipe = FindPipe(transfer.PipeHandle);
    if (!pipe || (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)) {
      refused = USBD_STATUS_INVALID_PIPE_HANDLE;
    } else if (urb->UrbHeader.Length < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) ||
               (transfer.TransferBufferLength != 0 && transfer.TransferBuffer == nullptr)) {
      ++stats_[pipe->endpoint].invalidUrbs;
      refused = USBD_STATUS_INVALID_PARAMETER;
    } else if (pipe->halted) {
      refused = USBD_STATUS_ENDPOINT_HALTED;
    } else {
      ++stats_[pipe->endpoint].urbs;
      // Reads stay in order: behind those that already wait for data.
      queueBehind = pipe->In() && !pipe->waiting.empty();
    }
  }
  if (refused != USBD_STATUS_SUCCESS) {
    transfer.TransferBufferLength = 0;
    return Finish(irp, urb, refused, NtStatusOf(refused));
  }
  Request* request = NewRequest();
  request->Reset(Request::Kind::Bulk, this, irp, urb, pipe);
  return Pend(request, queueBehind ? Clock::kNever : NextFrameStart(), pipe->In());
}

// Returns false when the device has nothing to send. The URB is then unchanged, so
// TransferBufferLength still holds the full capacity for the next attempt. On true, *usbd holds
// the result.
bool UsbDevicePort::ServeBulk(Request* request, USBD_STATUS* usbd) {
  auto& transfer = request->urb->UrbBulkOrInterruptTransfer;
  Pipe& pipe = *request->pipe;
  {
    std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
    // Tested again here because the pipe may have halted after the submission: when the first of
    // two queued transfers stalls, the second ends as halted without reaching the model.
    if (pipe.halted) {
      *usbd = USBD_STATUS_ENDPOINT_HALTED;
      return true;
    }
  }
  const ULONG capacity = transfer.TransferBufferLength;
  ULONG length = pipe.In() ? 0 : capacity;
  USBD_STATUS status;
  {
    std::lock_guard<Clock::PiRecursiveMutex> guard(modelLock_);
    status = model_->BulkOrInterruptTransfer(pipe.endpoint, static_cast<UCHAR*>(transfer.TransferBuffer), capacity,
                                             &length);
  }
  if (status == USBD_STATUS_PENDING) return false;
  if (USBD_SUCCESS(status) && length > capacity) {
    status = USBD_STATUS_DATA_OVERRUN;
    length = capacity;
  }
  transfer.TransferBufferLength = USBD_SUCCESS(status) ? length : 0;
  std::lock_guard<Clock::PiMutex> guard(controller_->lock_);
  // A stall is the one status that halts the pipe. Other errors, an overrun included, fail this
  // transfer and let the following ones through.
  if (status == USBD_STATUS_STALL_PID) pipe.halted = true;
  if (USBD_SUCCESS(status)) stats_[pipe.endpoint].bytes += length;
  *usbd = status;
  return true;
}

// --- Plug and play --------------------------------------------------------------------

namespace {

UsbDevicePort* PortOf(PVOID busContext) { return static_cast<UsbDevicePort*>(busContext); }

}  // namespace

// The functions of the bus interface are static and get the port as their context, the BusContext
// set in DispatchPnp.
void UsbDevicePort::BusInterfaceReference(PVOID context) {
  std::lock_guard<Clock::PiMutex> guard(PortOf(context)->controller_->lock_);
  ++PortOf(context)->busInterfaceReferences_;
}

// Just keeps count; reaching zero destroys nothing, so the lifetime of the port does not depend on
// it.
void UsbDevicePort::BusInterfaceDereference(PVOID context) {
  std::lock_guard<Clock::PiMutex> guard(PortOf(context)->controller_->lock_);
  --PortOf(context)->busInterfaceReferences_;
}

void UsbDevicePort::BusGetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
  USBD_GetUSBDIVersion(version);
  if (capabilities != nullptr) *capabilities = 0;
}

NTSTATUS UsbDevicePort::BusQueryBusTime(PVOID context, PULONG frame) {
  if (frame == nullptr) return STATUS_INVALID_PARAMETER;
  *frame = PortOf(context)->controller_->CurrentFrame();
  return STATUS_SUCCESS;
}

// Refused, so isochronous data goes out through URBs sent in IRPs.
NTSTATUS UsbDevicePort::BusSubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS UsbDevicePort::BusQueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

BOOLEAN UsbDevicePort::BusIsDeviceHighSpeed(PVOID context) { return PortOf(context)->highSpeed_ ? TRUE : FALSE; }

NTSTATUS UsbDevicePort::DispatchPnp(PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Starts from the status already in the IRP. Requests that are not handled here complete with it
  // unchanged, as the PnP rules ask of a bus driver.
  NTSTATUS status = irp->IoStatus.Status;
  switch (stack->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE: {
      const auto& q = stack->Parameters.QueryInterface;
      // A query for any other interface type is passed back with its status unchanged.
      if (q.InterfaceType == nullptr || !(*q.InterfaceType == USB_BUS_INTERFACE_USBDI_GUID)) break;
      if (q.Interface == nullptr || q.Size < sizeof(USB_BUS_INTERFACE_USBDI_V0)) {
        status = STATUS_INVALID_PARAMETER;
        break;
      }
      // Version 1 is given when the client asks for at least that version and also has room for
      // it. A client that asks for version 1 with a buffer of the version 0 size gets version 0.
      const bool v1 = q.Version >= USB_BUSIF_USBDI_VERSION_1 && q.Size >= sizeof(USB_BUS_INTERFACE_USBDI_V1);
      USB_BUS_INTERFACE_USBDI_V1 bus{};
      bus.Size = v1 ? sizeof(USB_BUS_INTERFACE_USBDI_V1) : sizeof(USB_BUS_INTERFACE_USBDI_V0);
      bus.Version = v1 ? USB_BUSIF_USBDI_VERSION_1 : USB_BUSIF_USBDI_VERSION_0;
      bus.BusContext = this;
      bus.InterfaceReference = &UsbDevicePort::BusInterfaceReference;
      bus.InterfaceDereference = &UsbDevicePort::BusInterfaceDereference;
      bus.GetUSBDIVersion = &UsbDevicePort::BusGetUsbdiVersion;
      bus.QueryBusTime = &UsbDevicePort::BusQueryBusTime;
      bus.SubmitIsoOutUrb = &UsbDevicePort::BusSubmitIsoOutUrb;
      bus.QueryBusInformation = &UsbDevicePort::BusQueryBusInformation;
      bus.IsDeviceHighSpeed = &UsbDevicePort::BusIsDeviceHighSpeed;
      // The structure of version 0 is the beginning of version 1, so one filled structure serves
      // both and bus.Size decides how much is copied. The client's buffer is not written beyond
      // that.
      std::memcpy(q.Interface, &bus, bus.Size);
      // An interface is handed out already referenced; the client releases it with
      // InterfaceDereference.
      BusInterfaceReference(this);
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_ID: {
      const BUS_QUERY_ID_TYPE type = stack->Parameters.QueryId.IdType;
      if (type != BusQueryHardwareIDs && type != BusQueryDeviceID) break;
      // REG_MULTI_SZ of the hardware ids (the device id: the first one alone).
      std::u16string text;
      // Each id ends with its own null, and the list with one more: ids A and B become A, null, B,
      // null, null. For the device id the loop stops after the first entry and no second null is
      // added.
      for (const auto& id : options_.hardwareIds) {
        text += id;
        text.push_back(u'\0');
        if (type == BusQueryDeviceID) break;
      }
      if (type == BusQueryHardwareIDs) text.push_back(u'\0');
      // The buffer passes to the requester through IoStatus.Information, and the requester frees
      // it. It has to come from pool, because the local string ends with this block.
      auto* buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, text.size() * sizeof(WCHAR), WinKernel::PoolTag("UsbI")));
      if (buffer == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
      irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(buffer);
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps != nullptr) {
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        caps->Address = options_.topology.RootHubPortNumber;
      }
      status = STATUS_SUCCESS;
      break;
    }
    // These need no work in the port. In particular the removal requests do not complete pending
    // URBs; Unplug does that when the device leaves the bus.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  // The local status is returned because the IRP must not be read after IoCompleteRequest.
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}
