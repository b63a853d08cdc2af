// The host controller and root hub of the simulated machine: it owns the USB
// frame counter on the machine clock, gives every attached device a physical
// device object (PDO) to which a client driver sends its IRPs, runs the URBs
// against the device's model (UsbDeviceModel.h) and completes them.
//
// Time: frame n is the millisecond [n, n + 1) ms of machine time (plus a
// settable base, so that tests can run across the 32-bit wrap); at high speed
// each frame has 8 microframes of 125 us. An isochronous URB occupies
// NumberOfPackets / (packets a frame) frames from its StartFrame and
// completes, from a DPC at DISPATCH_LEVEL, when its last frame has passed
// (plus the completion delay knob, which models DPC latency). Its packets are
// exchanged with the device model at that time, in bus-time order. An OUT
// buffer is read as the controller's DMA reads it: the client may write it
// while the URB is outstanding, and each packet goes out as it was then.
//
// Isochronous scheduling rules:
//   - StartFrame must lie in [current + 1, current + USBD_ISO_START_FRAME_RANGE]
//     and must not overlap a URB still pending on the same pipe; otherwise the
//     URB fails at once with USBD_STATUS_BAD_START_FRAME (STATUS_UNSUCCESSFUL).
//   - USBD_START_ISO_TRANSFER_ASAP: right after the pipe's last URB when that
//     ends in the future, else current + 1; the chosen frame is written back.
//   - High speed: NumberOfPackets must be a multiple of the endpoint's packets
//     a frame (8 for bInterval 1); full speed: one packet a frame.
//   - OUT packet i spans [Offset(i), Offset(i + 1)) of the buffer (the last
//     to TransferBufferLength); a packet larger than wMaxPacketSize fails the
//     URB with USBD_STATUS_INVALID_PARAMETER.
//   - IN packet i may fill [Offset(i), Offset(i + 1)) up to wMaxPacketSize;
//     Length and Status are set per packet, ErrorCount counts failed packets,
//     TransferBufferLength becomes the sum of the lengths.
// Control requests run at once inside IoCallDriver (a request the device never
// answers stays pending until it is cancelled). Bulk and interrupt OUT
// transfers complete at the next frame; IN transfers complete at the first
// frame at which the device has data.
//
// Cancellation (IoCancelIrp): completes the IRP with STATUS_CANCELLED and
// USBD_STATUS_CANCELED on the cancelling thread, or at the next frame, or
// never (the cancel mode knob). ABORT_PIPE cancels every URB of the pipe
// before it completes. Surprise removal (Unplug) completes everything pending
// with STATUS_NO_SUCH_DEVICE and USBD_STATUS_DEVICE_GONE and fails every later
// request the same way.
//
// Plug and play on the PDO: IRP_MN_QUERY_INTERFACE hands out the USBDI bus
// interface (one reference each, dropped by InterfaceDereference);
// IRP_MN_QUERY_ID answers BusQueryHardwareIDs and BusQueryDeviceID with a
// REG_MULTI_SZ in paged pool (tag "UsbI") that the caller frees with
// ExFreePool; start, stop, remove and their queries succeed; the rest keep
// the status they came with.
//
// Threads: any thread may submit (up to DISPATCH_LEVEL); the controller's
// lock is never held while a completion routine or the device model runs.
// Attach, Detach and the knobs: PASSIVE_LEVEL.
//
// Example (on virtual time):
//   UsbHostController bus;
//   VirtualTessaro::Device tessaro;
//   UsbDevicePort* port = bus.Attach(&tessaro, VirtualTessaro::PortOptions(tessaro));
//   ... the driver sends URBs to port->Pdo() ...
//   Clock::AdvanceBy(10 * Clock::kMillisecond);   // frames pass, URBs complete
//   port->Unplug();                               // surprise removal
//   bus.Detach(port);                             // after the driver let go
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Clock.h"
#include "PiMutex.h"
#include "UsbDeviceModel.h"
#include "UsbIoctl.h"
#include "WinKernel.h"

class UsbHostController;

struct UsbPortOptions {
  USB_TOPOLOGY_ADDRESS topology{};
  // Hardware ids of the PDO, most specific first. Empty: built from the
  // device descriptor ("USB\VID_xxxx&PID_xxxx&REV_xxxx", "USB\VID_xxxx&PID_xxxx"),
  // which the port then reads from the device when it is attached.
  std::vector<std::u16string> hardwareIds;
};

// Per-endpoint record of what the controller saw; for tests.
struct UsbEndpointStats {
  ULONGLONG urbs = 0;            // URBs accepted
  ULONGLONG packets = 0;         // isochronous packets exchanged
  ULONGLONG packetErrors = 0;    // packets completed with an error status
  ULONGLONG bytes = 0;           // bytes moved
  ULONG firstStartFrame = 0;     // of the first isochronous URB since the last reset
  ULONG lastStartFrame = 0;
  ULONGLONG gaps = 0;            // isochronous URBs that left frames empty after the previous one
  ULONGLONG overlaps = 0;        // refused: frames already taken by a pending URB
  ULONGLONG badStartFrames = 0;  // refused: outside the accepted window
  ULONGLONG invalidUrbs = 0;     // refused: malformed (packet layout, lengths)
  ULONGLONG cancelled = 0;
};

class UsbDevicePort final : public IUsbDeviceHost {
 public:
  enum class CancelMode { Immediate, NextFrame, Ignored };

  // The device object a client driver attaches to and sends its requests to.
  PDEVICE_OBJECT Pdo() const { return pdo_; }
  IUsbDeviceModel* Model() const { return model_; }
  const UsbPortOptions& Options() const { return options_; }
  bool IsConnected() const;

  // Surprise removal: the device leaves the bus. Calls the removal handler
  // (the plug-and-play side decides what to send to the driver). Any IRQL up
  // to DISPATCH_LEVEL.
  void Unplug() override;
  void SetRemovalHandler(std::function<void()> handler);

  // --- Knobs ---------------------------------------------------------------
  void SetCancelMode(CancelMode mode);
  // The next `count` URBs of `function` (0xFFFF: any) fail at once with these statuses.
  void InjectUrbFailure(USHORT function, ULONG count, USBD_STATUS usbdStatus, NTSTATUS status);
  // Called for IOCTL_INTERNAL_USB_CYCLE_PORT (which then succeeds); null: the request fails.
  void SetCyclePortHandler(std::function<void()> handler);
  // Called for every isochronous URB the port accepts, with its endpoint, its
  // start frame and its frames, on the submitting thread, with the
  // controller's lock held: it must only record.
  using IsochronousObserver = std::function<void(UCHAR endpointAddress, ULONG startFrame, ULONG frames)>;
  void SetIsochronousObserver(IsochronousObserver observer);

  // --- Observation -----------------------------------------------------------
  UsbEndpointStats EndpointStats(UCHAR endpointAddress) const;
  ULONG PendingRequests() const;
  LONG BusInterfaceReferences() const;
  ULONG PortResets() const;
  ULONG PortCycles() const;
  UCHAR CurrentConfiguration() const;  // bConfigurationValue, 0 unconfigured

  // --- IUsbDeviceHost ---------------------------------------------------------
  void EndpointReady(UCHAR endpointAddress) override;
  ULONG CurrentFrame() const override;
  LONGLONG CurrentTime() const override;

 private:
  friend class UsbHostController;
  struct Pipe;
  struct Interface;
  struct Request;

  UsbDevicePort(UsbHostController* controller, IUsbDeviceModel* model, const UsbPortOptions& options);
  ~UsbDevicePort();

  // Dispatch, up to DISPATCH_LEVEL.
  NTSTATUS DispatchInternalIoctl(PIRP irp);
  NTSTATUS DispatchPnp(PIRP irp);
  NTSTATUS SubmitUrb(PIRP irp, PURB urb);
  NTSTATUS Finish(PIRP irp, PURB urb, USBD_STATUS usbd, NTSTATUS status);

  // URB functions.
  NTSTATUS ControlUrb(PIRP irp, PURB urb);
  NTSTATUS SelectConfiguration(PIRP irp, PURB urb);
  NTSTATUS SelectInterface(PIRP irp, PURB urb);
  NTSTATUS PipeRequest(PIRP irp, PURB urb);
  NTSTATUS IsochronousUrb(PIRP irp, PURB urb);
  USBD_STATUS QueueIsochronous(PIRP irp, PURB urb);
  NTSTATUS BulkOrInterruptUrb(PIRP irp, PURB urb);

  USBD_STATUS SendControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR* data, ULONG* transferred);
  void FillInterface(const Interface& iface, USBD_INTERFACE_INFORMATION* info) const;
  USBD_STATUS BuildInterface(const std::vector<UCHAR>& config, UCHAR number, UCHAR alternate, Interface* out);
  std::shared_ptr<Pipe> FindPipe(USBD_PIPE_HANDLE handle);  // lock held
  // Takes out of the port every request of `pipe` (all when null), lock held.
  void TakeRequests(Pipe* pipe, std::vector<Request*>* taken);
  void CompleteAll(std::vector<Request*>& requests, USBD_STATUS usbd, NTSTATUS status);
  // `packetsRan`: an isochronous transfer whose packets ran keeps their statuses.
  void CompleteRequest(Request* request, USBD_STATUS usbd, NTSTATUS status, bool packetsRan = false);
  void ResetPort();
  void Enumerate();
  // Takes `request` out of the port's tables (lock held); the caller then owns it.
  void ForgetLocked(Request* request);
  // Request records come from the port's pool and go back to it once their IRP
  // is completed (lock held): a stream that keeps as many requests in flight
  // allocates nothing per request. A record also keeps its place in the
  // schedule and in the table of requests for its next use.
  Request* NewRequestLocked();  // its fields as a new record's
  Request* NewRequest();
  void RecycleLocked(Request* request);
  void TrackLocked(Request* request);  // into the table of requests
  // Completes a request that fell due (DPC, DISPATCH_LEVEL).
  void Process(Request* request);

  // Completion work for requests that fell due, run by the controller's DPC.
  USBD_STATUS RunIsochronous(Request* request);
  // Isochronous OUT, controller lock held: reads the bytes of the packets whose
  // frame has begun by `now`; when the last is read, the request falls due
  // for its completion, else for the next packet's frame.
  void ReadOutPacketsLocked(Request* request, Clock::Time now);
  bool ServeBulk(Request* request, USBD_STATUS* usbd);  // false: the device has no data yet
  NTSTATUS Pend(Request* request, Clock::Time due, bool in);
  Clock::Time NextFrameStart() const;

  // The bus interface (USB_BUS_INTERFACE_USBDI_V1); the context is the port.
  static void BusInterfaceReference(PVOID context);
  static void BusInterfaceDereference(PVOID context);
  static void BusGetUsbdiVersion(PVOID context, PUSBD_VERSION_INFORMATION version, PULONG capabilities);
  static NTSTATUS BusQueryBusTime(PVOID context, PULONG frame);
  static NTSTATUS BusSubmitIsoOutUrb(PVOID context, PURB urb);
  static NTSTATUS BusQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG length, PULONG actual);
  static BOOLEAN BusIsDeviceHighSpeed(PVOID context);

  static DRIVER_CANCEL CancelRoutine;
  // The cancel routine's lookup, with the cancel spin lock still held: the
  // request the routine completes (CancelMode::Immediate), else null.
  Request* OnCancel(PIRP irp);
  // Clears the cancel routine of a request this port took out of its table.
  // Where a cancel had already taken the routine, waits until the routine has
  // looked the IRP up (it then finds nothing to do), so that the IRP is not
  // completed, and maybe sent again, before that lookup.
  static void ClaimFromCancel(PIRP irp);

  UsbHostController* const controller_;
  IUsbDeviceModel* const model_;
  UsbPortOptions options_;
  PDEVICE_OBJECT pdo_ = nullptr;
  bool highSpeed_;

  // Guarded by the controller's lock.
  bool connected_ = true;
  CancelMode cancelMode_ = CancelMode::Immediate;
  UCHAR configurationValue_ = 0;
  std::vector<UCHAR> configuration_;  // copy of the selected configuration descriptor
  PVOID configurationHandle_ = nullptr;
  std::vector<std::unique_ptr<Interface>> interfaces_;
  std::unordered_map<PVOID, std::shared_ptr<Pipe>> pipes_;  // by handle
  using RequestTable = std::unordered_map<PIRP, Request*>;
  RequestTable requests_;
  std::vector<std::unique_ptr<Request>> spareRequests_;
  std::map<UCHAR, UsbEndpointStats> stats_;
  struct Injection {
    USHORT function;
    ULONG count;
    USBD_STATUS usbd;
    NTSTATUS status;
  };
  std::vector<Injection> injections_;
  LONG busInterfaceReferences_ = 0;
  ULONG portResets_ = 0;
  ULONG portCycles_ = 0;
  ULONGLONG nextHandle_ = 0x1000;
  std::function<void()> removalHandler_;
  std::function<void()> cyclePortHandler_;
  IsochronousObserver isochronousObserver_;

  // Serialises calls into the model (recursive: a model may unplug itself).
  // Taken by the DPC thread for every isochronous pass and by ordinary
  // threads for control, bulk and interrupt transfers and bus resets: it
  // lends priority (PiMutex.h).
  Clock::PiRecursiveMutex modelLock_{"the USB port's model lock"};
};

class UsbHostController {
 public:
  enum class CompletionOrder { Submission, InFirst, OutFirst };

  UsbHostController();
  ~UsbHostController();
  UsbHostController(const UsbHostController&) = delete;
  UsbHostController& operator=(const UsbHostController&) = delete;

  // Plugs `model` into a new port (PASSIVE_LEVEL). The model must outlive the port.
  UsbDevicePort* Attach(IUsbDeviceModel* model, const UsbPortOptions& options = {});
  // Removes the port and deletes its PDO, once the driver no longer uses it
  // (its device detached from the PDO, its bus interface dereferenced).
  // Whatever is still pending completes as after surprise removal.
  void Detach(UsbDevicePort* port);

  // The frame number (32-bit, wraps) and the bus time in microframes.
  ULONG CurrentFrame() const;
  ULONGLONG CurrentMicroframe() const;

  // How punctually the controller's timer served the isochronous schedule
  // since the controller was made. A URB counts as served late when its
  // completion ran more than one frame after it fell due (the end of its
  // last frame plus the completion delay): on real time, the interrupt or
  // the DPC thread did not run in time. Any thread, no lock.
  struct LateService {
    ULONGLONG frames = 0;     // frames of the isochronous URBs served late
    ULONGLONG passes = 0;     // completion passes that served any URB late
    Clock::Time worst = 0;    // the largest lateness seen, 100 ns units
  };
  LateService LateServed() const;

  // --- Knobs (PASSIVE_LEVEL) ---------------------------------------------------
  // Frame number at machine time 0 (frame numbers are time in ms + base).
  void SetFrameNumberBase(ULONG base);
  // Extra time between the end of a URB's last frame and its completion.
  void SetCompletionDelay(Clock::Time delay);
  // Order of IN and OUT completions that fall due at the same time.
  void SetCompletionOrder(CompletionOrder order);

 public:
  // Order of the schedule: due time, then the IN/OUT rank, then submission.
  struct ScheduleKey {
    Clock::Time due;
    int rank;
    ULONGLONG sequence;
    bool operator<(const ScheduleKey& o) const {
      if (due != o.due) return due < o.due;
      if (rank != o.rank) return rank < o.rank;
      return sequence < o.sequence;
    }
  };
  using Schedule = std::map<ScheduleKey, UsbDevicePort::Request*>;

 private:
  friend class UsbDevicePort;

  static DRIVER_DISPATCH DispatchInternalIoctl;
  static DRIVER_DISPATCH DispatchPnp;
  static DRIVER_DISPATCH DispatchOther;
  static void OnAlarm(Clock::Alarm* alarm, void* context);
  static KDEFERRED_ROUTINE OnDpc;
  void RunDue();
  // Counts an isochronous URB that RunDue serves `lateness` after it fell
  // due; `passLate` notes the pass's first late one.
  void NoteServedLateness(Clock::Time lateness, ULONG frames, bool* passLate);
  // Lock held.
  void ScheduleLocked(UsbDevicePort::Request* request, Clock::Time due, bool in);
  void UnscheduleLocked(UsbDevicePort::Request* request);
  void ArmLocked();
  ULONGLONG FrameAbsolute(Clock::Time t) const;
  ULONGLONG ToAbsolute(ULONG frame) const;  // the absolute frame nearest to now with this number

  // Taken by the interrupt thread (the clock alarm), the DPC thread and the
  // submitting threads: it lends priority (PiMutex.h).
  mutable Clock::PiMutex lock_{"the USB host controller's lock"};
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<UsbDevicePort*> ports_;
  Schedule schedule_;
  ULONGLONG sequence_ = 0;
  ULONG frameBase_ = 0;
  Clock::Time completionDelay_ = 0;
  CompletionOrder order_ = CompletionOrder::Submission;
  Clock::Alarm alarm_{};
  Clock::Time armedFor_ = Clock::kNever;
  bool running_ = false;  // RunDue is completing requests
  bool closing_ = false;  // the destructor runs: nothing is armed again
  KDPC dpc_{};

  // Written by RunDue only; see LateServed.
  std::atomic<ULONGLONG> lateFrames_{0};
  std::atomic<ULONGLONG> latePasses_{0};
  std::atomic<Clock::Time> worstLateness_{0};
};
