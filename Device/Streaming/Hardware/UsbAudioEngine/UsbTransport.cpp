// UsbTransport, control half: descriptors, configuration, alternate settings,
// the pipe table and the synchronous requests. All of it runs at
// PASSIVE_LEVEL under the control mutex.
#include "UsbTransport.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "UsbTransportPool.h"

// Drives the control side of a USB audio device: it sends synchronous requests to the next lower
// driver and turns the device's descriptors into interface and pipe records for streaming.
// Initialize sets the order: the bus interface gives the speed, then come descriptors,
// configuration, alternate settings and clock entities, each step using what the one before
// stored. URBs pass through SendInternalRequestSync and SendIrpSync, which wait for completion and
// leave the IRP to its allocator. Changing an alternate setting replaces that interface's record
// and rebuilds the pipe table, so pointers to old audio or feedback pipes die there.
const AlternateSettingSelection kStreamingSelection = {
    .alternateSettings = {0, 1, 1, 0, 0, 0, 0, 0},
    .explicitFeedback = true,
};

namespace {

constexpr USHORT kEnglishUs = 0x0409;
constexpr ULONG kDescriptorAttempts = 11;
// Both timeouts are positive counts of 100 ns units, so 5 s is 50,000,000. They are negated where
// they are used, because the kernel reads a negative timeout as relative and a positive one as an
// absolute time.
constexpr LONGLONG kSyncTimeout100ns = 5 * 10'000'000LL;     // 5 s
constexpr LONGLONG kThrottleTimeout100ns = 15 * 10'000LL;    // 15 ms
constexpr UCHAR kRequestCur = 1;

// Holds the control mutex for a scope; the kernel mutex may be entered again
// by the thread that holds it.
class ControlMutexHold {
 public:
  // The wait has no timeout and is not alertable, so the constructor returns only as owner. Such a
  // wait is not allowed at DISPATCH_LEVEL, which rules out every path through this class there.
  explicit ControlMutexHold(KMUTEX* mutex) : mutex_(mutex) {
    KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
  }
  ~ControlMutexHold() { KeReleaseMutex(mutex_, FALSE); }
  ControlMutexHold(const ControlMutexHold&) = delete;
  ControlMutexHold& operator=(const ControlMutexHold&) = delete;

 private:
  KMUTEX* mutex_;
};

// Completion of a synchronous request: wakes the waiting thread and keeps the
// IRP, which the sender frees. Any IRQL up to DISPATCH_LEVEL.
NTSTATUS OnSyncRequestComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

UsbTransport::UsbTransport() {
  KeInitializeMutex(&controlMutex_, 0);
  // A notification event stays signalled until it is cleared, which is why CallLowerThrottled
  // clears it before waiting for a fresh completion.
  KeInitializeEvent(&completionEvent_, NotificationEvent, FALSE);
  KeInitializeSpinLock(&scheduleLock_);
  KeInitializeSpinLock(&cancelLock_);
}

UsbTransport::~UsbTransport() {
  // Transfers still out (a stream that ended on an error and was never
  // stopped) come back before their pipes go.
  if (masterPipe_ != nullptr || feedbackPipe_ != nullptr) StopStreaming();
  // Pipes go first, while the transport's other state still exists. The bus interface reference is
  // given back last, and only if a query obtained one.
  FreeAllPipes();
  FreeInterfaces();
  FreeDescriptors();
  if (busInterfaceHeld_ && busInterface_.InterfaceDereference) {
    busInterface_.InterfaceDereference(busInterface_.BusContext);
  }
}

// Lends the stored copy of the selected configuration; the transport keeps ownership and the
// pointer dies in FreeDescriptors. Before any configuration has been read the result is null with
// length 0.
const UCHAR* UsbTransport::ConfigurationDescriptor(ULONG* length) const {
  if (configurationCount_ == 0) {
    *length = 0;
    return nullptr;
  }
  *length = configurationLengths_[selectedConfiguration_];
  return configurations_[selectedConfiguration_];
}

// ---------------------------------------------------------------------------
// Synchronous requests.

NTSTATUS UsbTransport::CallLowerThrottled(PIRP irp) {
  ControlMutexHold hold(&controlMutex_);
  // Throttling applies only to a high-speed device that is streaming, and only at PASSIVE_LEVEL,
  // where this thread may block. Otherwise the request goes down at once.
  if (highSpeed_ && IsStreaming() && KeGetCurrentIrql() == PASSIVE_LEVEL) {
    // Control traffic is sent right after an isochronous completion. The
    // limit is negative for one millisecond a URB, so the wait always runs.
    const LONG c = static_cast<LONG>(kMillisecondsPerUrb);
    // Counted in units of 10 us. With 8 ms a URB the limit is (8 - 1 - 3) * 100 = 400, or 4 ms: a
    // request made within 4 ms of the last completion is sent directly, a later one waits for the
    // next completion. With 1 ms it is (1 - 0 - 3) * 100 = -200.
    const LONGLONG limit10us = static_cast<LONGLONG>(c - (c > 1 ? 1 : 0) - 3) * 100;
    const LONGLONG since10us = (CompletionTime100ns() - lastCompletionTime_.load()) / 100;
    if (since10us > limit10us) {
      // Clearing first makes the wait end on a new completion and not on one already signalled.
      // The result of the wait is ignored: after 15 ms without a completion the request is sent
      // anyway.
      KeClearEvent(&completionEvent_);
      LARGE_INTEGER timeout;
      timeout.QuadPart = -kThrottleTimeout100ns;
      KeWaitForSingleObject(&completionEvent_, Executive, KernelMode, FALSE, &timeout);
    }
  }
  return IoCallDriver(link_->nextDevice, irp);
}

// Sends an IRP the caller has filled in and returns its final status. The caller still owns the
// IRP afterwards and must free it, also when the remove lock could not be taken and nothing was
// sent.
NTSTATUS UsbTransport::SendIrpSync(PIRP irp, bool limitWait) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(irp, OnSyncRequestComplete, &done, TRUE, TRUE, TRUE);
  if (!AcquireRemoveLock(link_)) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = CallLowerThrottled(irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kSyncTimeout100ns;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, limitWait ? &timeout : nullptr) ==
        STATUS_TIMEOUT) {
      // The event lives on this stack and the caller frees the IRP on return, so a timeout cannot
      // simply leave. Cancelling asks the lower driver to finish early, and the second, unlimited
      // wait holds this frame until the completion routine has run.
      IoCancelIrp(irp);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      status = STATUS_IO_TIMEOUT;
    } else {
      status = irp->IoStatus.Status;
    }
  } else {
    // Without STATUS_PENDING the lower driver has already completed the request, and the
    // completion routine kept the IRP alive, so its status can be read without waiting.
    status = irp->IoStatus.Status;
  }
  ReleaseRemoveLock(link_);
  return status;
}

// Common path for the internal USB control codes. The argument is the URB, an output structure or
// null, depending on the code; it must stay valid until the call returns, which a stack variable
// does because the call is synchronous.
NTSTATUS UsbTransport::SendInternalRequestSync(ULONG ioControlCode, PVOID argument) {
  if (link_ == nullptr || link_->nextDevice == nullptr) return STATUS_UNSUCCESSFUL;
  // The mutex is held over the whole request, so control requests go out one at a time. Callers
  // that already hold it, such as Configure, enter again without blocking.
  ControlMutexHold hold(&controlMutex_);
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(link_->nextDevice->StackSize + 1), FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.Others.Argument1 = argument;
  const NTSTATUS status = SendIrpSync(irp, true);
  IoFreeIrp(irp);
  return status;
}

NTSTATUS UsbTransport::SubmitUrbSync(PURB urb) { return SendInternalRequestSync(IOCTL_INTERNAL_USB_SUBMIT_URB, urb); }

NTSTATUS UsbTransport::GetTopologyAddress(USB_TOPOLOGY_ADDRESS* address) {
  std::memset(address, 0, sizeof(*address));
  return SendInternalRequestSync(IOCTL_INTERNAL_USB_GET_TOPOLOGY_ADDRESS, address);
}

NTSTATUS UsbTransport::CyclePort() { return SendInternalRequestSync(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr); }

NTSTATUS UsbTransport::QueryBusInterface() {
  // A repeated query first returns the old reference, because the memset below would wipe the only
  // pointer through which it can be released.
  if (busInterfaceHeld_) {
    if (busInterface_.InterfaceDereference) busInterface_.InterfaceDereference(busInterface_.BusContext);
    busInterfaceHeld_ = false;
  }
  PIRP irp = IoAllocateIrp(static_cast<CCHAR>(link_->nextDevice->StackSize + 1), FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(&busInterface_, 0, sizeof(busInterface_));
  // A PnP IRP has to start as STATUS_NOT_SUPPORTED: drivers that do not know the request pass it
  // on unchanged, so an interface nobody supplies comes back as a failure and not as success.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&busInterface_);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  const NTSTATUS status = SendIrpSync(irp, false);
  IoFreeIrp(irp);
  if (NT_SUCCESS(status)) {
    // A successful query hands over a referenced interface. The flag records that debt for the
    // destructor or the next query to settle.
    busInterfaceHeld_ = true;
    highSpeed_ = busInterface_.IsDeviceHighSpeed && busInterface_.IsDeviceHighSpeed(busInterface_.BusContext);
  } else {
    // Without the interface the device is taken as full speed.
    highSpeed_ = false;
  }
  // A high-speed bus has 8 microframes a millisecond, a full-speed bus one frame. The URB limit
  // covers the same 4 ms in both cases: 32 / 8 and 4 / 1. These values must be set before pipes
  // are created, since the buffer sizes depend on them.
  packetsPerSecond_ = highSpeed_ ? 8000 : 1000;
  packetsPerFrame_ = highSpeed_ ? 8 : 1;
  maxPacketsPerUrb_ = highSpeed_ ? 32 : 4;
  return status;
}

// Reads one descriptor into a fresh pool block of exactly the requested length. On success the
// caller owns the block and frees it with kTagDescriptor; on failure the buffer pointer is null
// and the block is already freed.
NTSTATUS UsbTransport::GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length, PUCHAR* buffer,
                                     ULONG* received) {
  *buffer = nullptr;
  if (received) *received = 0;
  if (length == 0 || length > 0xFFFF) return STATUS_INVALID_PARAMETER;
  PUCHAR data = static_cast<PUCHAR>(PoolAllocate(length, kTagDescriptor));
  if (data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // What a short answer leaves unwritten must not look like descriptor bytes.
  std::memset(data, 0, length);
  // The header of the descriptor kind, which an answer must at least hold.
  const ULONG minimum = type == UsbDescriptorType::Device          ? kDeviceDescriptorLength
                        : type == UsbDescriptorType::Configuration ? std::min(length, kConfigurationHeaderLength)
                                                                   : 2;
  URB urb{};
  NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
  for (ULONG attempt = 0; attempt < kDescriptorAttempts; ++attempt) {
    // The URB is rebuilt for each attempt because the stack writes its status and the transferred
    // length into it; a reused one would ask for only as many bytes as the last answer held.
    std::memset(&urb, 0, sizeof(urb));
    auto& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    request.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    request.TransferBuffer = data;
    request.TransferBufferLength = length;
    request.Index = index;
    request.DescriptorType = type;
    request.LanguageId = language;
    status = SubmitUrbSync(&urb);
    const ULONG got = std::min(request.TransferBufferLength, length);
    // A device or configuration answer must also be long enough and carry its own type in byte 1,
    // or it is asked for again. A string answer is taken on status alone, and ReadString judges
    // its length byte.
    if (NT_SUCCESS(status) && USBD_SUCCESS(request.Hdr.Status) &&
        (type == UsbDescriptorType::String || (got >= minimum && data[1] == type))) {
      if (received) *received = got;
      *buffer = data;
      return STATUS_SUCCESS;
    }
    // Any rejected attempt counts as bad data, so after the last one callers see
    // STATUS_DEVICE_DATA_ERROR, whatever the lower driver returned.
    status = STATUS_DEVICE_DATA_ERROR;
  }
  PoolFree(data, kTagDescriptor);
  return status;
}

NTSTATUS UsbTransport::SendClassRequest(TransferDirection direction, const ClassRequest& request, PVOID data,
                                        ULONG* transferred) {
  // Cleared before the checks, so the count is 0 on each failing path, including a rejected
  // length.
  if (transferred) *transferred = 0;
  // wLength of a setup packet is 16-bit.
  if (request.length > 0xFFFF || (request.length > 0 && data == nullptr)) return STATUS_INVALID_PARAMETER;
  URB urb{};
  auto& r = urb.UrbControlVendorClassRequest;
  r.Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  r.Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
  // For reads a shorter answer than asked for counts as success, so a caller that needs the exact
  // size has to look at the transferred count. Writes carry no flags.
  r.TransferFlags = direction == TransferDirection::In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
  r.TransferBuffer = request.length ? data : nullptr;
  r.TransferBufferLength = request.length;
  r.Request = request.request;
  r.Value = request.value;
  r.Index = request.index;
  const NTSTATUS status = SubmitUrbSync(&urb);
  if (NT_SUCCESS(status) && transferred) *transferred = std::min(r.TransferBufferLength, request.length);
  return status;
}

// Sends a CUR request to an audio control entity. The index holds the entity id in its high byte
// and interface number 0 in the low byte: id 0x29 becomes 0x2900.
NTSTATUS UsbTransport::SendAudioControlRequest(USHORT value, USHORT index, PVOID data, ULONG length, bool set) {
  const ClassRequest request = {.request = kRequestCur, .value = value, .index = index, .length = length};
  return SendClassRequest(set ? TransferDirection::Out : TransferDirection::In, request, data);
}

NTSTATUS UsbTransport::SetClockRate(ULONG rate) {
  NTSTATUS status = STATUS_SUCCESS;
  // With no clock source, as on a full-speed device, or with a fixed internal one, nothing is sent
  // and only the stored rates change.
  if (clocks_.clockSourceId != 0 && !clocks_.clockSourceInternalFixed) {
    // The rate travels as four bytes, lowest first: 48000 is 0x0000BB80 and goes out as 80 BB 00
    // 00.
    UCHAR bytes[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8), static_cast<UCHAR>(rate >> 16),
                      static_cast<UCHAR>(rate >> 24)};
    status = SendAudioControlRequest(kSamplingFrequencyControl, static_cast<USHORT>(clocks_.clockSourceId << 8),
                                     bytes, sizeof(bytes), true);
  }
  if (NT_SUCCESS(status)) {
    // Reached only when the device took the rate or needed no request, so a refused rate leaves
    // the previous values in force. The measured rate starts at the nominal one.
    nominalRate_ = rate;
    measuredRate_ = rate;
    // Samples left over each second after giving every packet the same whole number: 44100 at 8000
    // packets gives 5 a packet and 4100 over, while 48000 divides evenly and gives 0. The test
    // avoids dividing by zero before the speed is known.
    fraction_ = packetsPerSecond_ ? rate % packetsPerSecond_ : 0;
  }
  return status;
}

NTSTATUS UsbTransport::SetClockSelector(UCHAR input) {
  // A device without a selector has nothing to switch, which counts as success so that callers
  // need no special case.
  if (clocks_.clockSelectorId == 0) return STATUS_SUCCESS;
  UCHAR byte = input;
  return SendAudioControlRequest(kSamplingFrequencyControl, static_cast<USHORT>(clocks_.clockSelectorId << 8), &byte,
                                 1, true);
}

NTSTATUS UsbTransport::SendPipeRequest(USHORT function, PipeRecord* pipe) {
  URB urb{};
  urb.UrbPipeRequest.Hdr.Length = sizeof(_URB_PIPE_REQUEST);
  urb.UrbPipeRequest.Hdr.Function = function;
  urb.UrbPipeRequest.PipeHandle = pipe->info.PipeHandle;
  return SubmitUrbSync(&urb);
}

NTSTATUS UsbTransport::AbortPipe(PipeRecord* pipe) { return SendPipeRequest(URB_FUNCTION_ABORT_PIPE, pipe); }

NTSTATUS UsbTransport::ResetPipe(PipeRecord* pipe) {
  // This function both clears the halt on the device's endpoint and resets the host side of the
  // pipe, so the two agree again after a stall.
  return SendPipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe);
}

NTSTATUS UsbTransport::GetCurrentFrameNumber(ULONG* frame) {
  *frame = 0;
  // The URB path waits on the control mutex and on completion, which DISPATCH_LEVEL forbids. There
  // the bus interface answers directly, or the call fails if that interface was never obtained.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    if (!busInterfaceHeld_ || busInterface_.QueryBusTime == nullptr) return STATUS_UNSUCCESSFUL;
    return busInterface_.QueryBusTime(busInterface_.BusContext, frame);
  }
  URB urb{};
  urb.UrbGetCurrentFrameNumber.Hdr.Length = sizeof(_URB_GET_CURRENT_FRAME_NUMBER);
  urb.UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
  const NTSTATUS status = SubmitUrbSync(&urb);
  if (NT_SUCCESS(status)) *frame = urb.UrbGetCurrentFrameNumber.FrameNumber;
  return status;
}

// ---------------------------------------------------------------------------
// Descriptors.

NTSTATUS UsbTransport::ReadString(UCHAR index, ULONG extra, PUCHAR* out) {
  *out = nullptr;
  PUCHAR head = nullptr;
  ULONG length = 0;
  // The first read asks for 4 bytes just to learn the length byte. Index 0 means the device has no
  // such string, so no request is sent and the empty block below is used.
  NTSTATUS status = index == 0 ? STATUS_NOT_FOUND : GetDescriptor(UsbDescriptorType::String, index, kEnglishUs, 4, &head, nullptr);
  if (NT_SUCCESS(status)) {
    length = head[0];
    PoolFree(head, kTagDescriptor);
    PUCHAR full = nullptr;
    // The buffer is the string's length plus extra, and extra must be at least 2 for the
    // terminator: a length of 18 with extra 2 gives 20 bytes, with zeros written at 18 and 19.
    status = length >= 2 ? GetDescriptor(UsbDescriptorType::String, index, kEnglishUs, length + extra, &full, nullptr)
                         : STATUS_DEVICE_DATA_ERROR;
    if (NT_SUCCESS(status)) {
      full[length] = 0;  // terminator after bLength bytes; the buffer holds bLength + extra
      full[length + 1] = 0;
      *out = full;
      return STATUS_SUCCESS;
    }
  }
  // A string that cannot be read is an empty block.
  PUCHAR empty = static_cast<PUCHAR>(PoolAllocate(4, kTagDescriptor));
  if (empty == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Four zero bytes read as length 0 followed by a terminated empty string, so callers get a
  // non-null block whenever this method succeeds. Only a failed allocation is reported as an
  // error.
  std::memset(empty, 0, 4);
  *out = empty;
  return STATUS_SUCCESS;
}

NTSTATUS UsbTransport::ReadDescriptors() {
  // A stop frees the table and a start fills it, while the ids may be asked
  // for at any time: the whole read runs in one hold.
  ControlMutexHold hold(&controlMutex_);
  // The device descriptor doubles as the mark that the table is filled. Each failing path below
  // calls FreeDescriptors, which clears it, so a later call starts over.
  if (deviceDescriptor_ != nullptr) return STATUS_SUCCESS;
  PUCHAR device = nullptr;
  NTSTATUS status =
      GetDescriptor(UsbDescriptorType::Device, 0, 0, kDeviceDescriptorLength, &device, nullptr);
  if (!NT_SUCCESS(status)) return status;
  deviceDescriptor_ = device;
  // Vendor id goes to bits 0-15, product id to 16-31 and release to 32-47, beside the known flag:
  // 0x1234, 0x5678 and 0x0100 give 0x010056781234. One atomic store means a reader without the
  // mutex never sees half an identity.
  identity_.store(kIdentityKnown | static_cast<ULONGLONG>(UsbDescriptors::ReadLe16(device + 12)) << 32 |
                  static_cast<ULONGLONG>(UsbDescriptors::ReadLe16(device + 10)) << 16 |
                  UsbDescriptors::ReadLe16(device + 8));

  status = ReadString(device[14], 2, &manufacturerString_);
  if (NT_SUCCESS(status)) status = ReadString(device[15], 4, &productString_);
  if (!NT_SUCCESS(status)) {
    FreeDescriptors();
    return status;
  }

  // The transport keeps at most four configurations; the last one read is selected.
  const ULONG count = std::min<ULONG>(device[17], kMaxConfigurations);
  if (count == 0) {
    FreeDescriptors();
    return STATUS_DEVICE_DATA_ERROR;
  }
  for (ULONG i = 0; i < count; ++i) {
    PUCHAR header = nullptr;
    // The header is read first because only it tells the total length, in bytes 2 and 3; the
    // second read then fetches the whole set.
    status = GetDescriptor(UsbDescriptorType::Configuration, static_cast<UCHAR>(i), 0, kConfigurationHeaderLength,
                           &header, nullptr);
    if (!NT_SUCCESS(status)) break;
    const ULONG total = UsbDescriptors::ReadLe16(header + 2);
    PoolFree(header, kTagDescriptor);
    // A total smaller than the header itself is rejected before it is used as a request length.
    if (total < kConfigurationHeaderLength) {
      status = STATUS_DEVICE_DATA_ERROR;
      break;
    }
    PUCHAR config = nullptr;
    ULONG received = 0;
    status = GetDescriptor(UsbDescriptorType::Configuration, static_cast<UCHAR>(i), 0, total, &config, &received);
    if (!NT_SUCCESS(status)) break;
    ULONG usable = 0;
    status = UsbDescriptors::ValidateConfiguration(config, received, &usable);
    if (!NT_SUCCESS(status)) {
      // This block is not in configurations_ yet, so FreeDescriptors would not find it and it has
      // to be freed here.
      PoolFree(config, kTagDescriptor);
      break;
    }
    // The stored copy claims only what arrived whole, so that every later
    // walk, ours or the stack's, stays inside it.
    config[2] = static_cast<UCHAR>(usable);
    config[3] = static_cast<UCHAR>(usable >> 8);
    configurations_[i] = config;
    configurationLengths_[i] = usable;
    configurationCount_ = i + 1;
    selectedConfiguration_ = i;
  }
  // One bad configuration discards all of them together with the strings, so the table is either
  // complete or empty.
  if (!NT_SUCCESS(status)) FreeDescriptors();
  return status;
}

// Frees whatever is present and may run on a partly filled or empty table. identity_ is left
// alone, so the ids can still be answered after a stop.
void UsbTransport::FreeDescriptors() {
  for (PUCHAR* p : {&deviceDescriptor_, &manufacturerString_, &productString_}) {
    if (*p) PoolFree(*p, kTagDescriptor);
    *p = nullptr;
  }
  for (ULONG i = 0; i < kMaxConfigurations; ++i) {
    if (configurations_[i]) PoolFree(configurations_[i], kTagDescriptor);
    configurations_[i] = nullptr;
    configurationLengths_[i] = 0;
  }
  configurationCount_ = 0;
  selectedConfiguration_ = 0;
}

NTSTATUS UsbTransport::ReadIdentity() {
  if ((identity_.load() & kIdentityKnown) != 0) return STATUS_SUCCESS;
  if (link_ == nullptr || link_->nextDevice == nullptr) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = ReadDescriptors();
  // The flag is tested again before the status, because ReadDescriptors may store the ids and then
  // fail on a string or configuration; the ids are good all the same.
  if ((identity_.load() & kIdentityKnown) != 0) return STATUS_SUCCESS;
  return NT_SUCCESS(status) ? STATUS_DEVICE_DATA_ERROR : status;
}

USHORT UsbTransport::IdentityField(ULONG shift) {
  ReadIdentity();
  const ULONGLONG identity = identity_.load();
  // The shift moves the wanted field to the bottom and the cast drops the rest: a shift of 16
  // yields the product id. An unknown identity gives 0, which is why the status of ReadIdentity is
  // not needed.
  return (identity & kIdentityKnown) != 0 ? static_cast<USHORT>(identity >> shift) : 0;
}

USHORT UsbTransport::GetVendorId() { return IdentityField(0); }
USHORT UsbTransport::GetProductId() { return IdentityField(16); }
USHORT UsbTransport::GetDeviceRelease() { return IdentityField(32); }

LONG UsbTransport::FindInterfaceOffset(LONG number, LONG alternate, LONG cls, LONG subclass) const {
  if (configurationCount_ == 0) return -1;
  return UsbDescriptors::FindInterface(configurations_[selectedConfiguration_],
                                       configurationLengths_[selectedConfiguration_], number, alternate, cls,
                                       subclass);
}

// Returns the live record, not a copy. SelectInterface frees and replaces it, so the pointer must
// not be kept across a change of alternate setting.
PUSBD_INTERFACE_INFORMATION UsbTransport::InterfaceInfo(UCHAR number) const {
  for (ULONG i = 0; i < interfaceCount_; ++i) {
    if (interfaces_[i] && interfaces_[i]->InterfaceNumber == number) return interfaces_[i];
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Configuration.

NTSTATUS UsbTransport::Initialize(const AlternateSettingSelection* selection) {
  if (link_ == nullptr || link_->nextDevice == nullptr) return STATUS_UNSUCCESSFUL;
  // A failed query does not stop the start: it leaves the full-speed values in place. It has to
  // come first because creating pipes uses packetsPerFrame_.
  QueryBusInterface();
  NTSTATUS status = ReadDescriptors();
  if (!NT_SUCCESS(status)) return status;
  status = Configure();
  if (NT_SUCCESS(status)) {
    ULONG inputs = 0;
    ULONG outputs = 0;
    // The counts are dropped here; the call is made for the alternate settings it selects and the
    // pipe table built along the way.
    SelectAndCountChannels(selection, &inputs, &outputs);
    if (highSpeed_) {
      clocks_ = UsbDescriptors::ParseClockEntities(configurations_[selectedConfiguration_],
                                                   configurationLengths_[selectedConfiguration_]);
    } else {
      clocks_ = {};
    }
  }
  return status;
}

NTSTATUS UsbTransport::Configure() {
  ControlMutexHold hold(&controlMutex_);
  // A new configuration puts every interface on alternate setting 0: the
  // remembered selection no longer describes the device.
  selection_ = nullptr;
  PUCHAR config = configurations_[selectedConfiguration_];
  // The list must end with an entry whose descriptor is null. The extra zeroed element provides it
  // even when all kMaxInterfaces places are taken.
  USBD_INTERFACE_LIST_ENTRY list[kMaxInterfaces + 1] = {};
  ULONG entries = 0;
  hasAudioStreaming_ = false;
  hasMidiStreaming_ = false;
  // Interface numbers need not be consecutive, so each possible value is tried and gaps are
  // skipped.
  for (LONG number = 0; number < 256 && entries < kMaxInterfaces; ++number) {
    const LONG at = FindInterfaceOffset(number, 0);
    if (at < 0) continue;
    const UCHAR* d = config + at;
    if (d[5] == kAudioClass && d[6] == kAudioStreamingSubclass) hasAudioStreaming_ = true;
    if (d[5] == kAudioClass && d[6] == kMidiStreamingSubclass) hasMidiStreaming_ = true;
    list[entries++].InterfaceDescriptor = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(config + at);
  }
  if (entries == 0) return STATUS_DEVICE_DATA_ERROR;

  PURB urb = USBD_CreateConfigurationRequestEx(reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config), list);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = SubmitUrbSync(urb);
  if (NT_SUCCESS(status)) {
    configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
    // The old records go only after the device accepted the configuration. Pipes are not created
    // here: the table stays empty until SelectInterface rebuilds it.
    FreeAllPipes();
    FreeInterfaces();
    for (ULONG i = 0; i < entries; ++i) {
      const PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
      if (info == nullptr) continue;
      auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(PoolAllocate(info->Length, kTagInterface));
      if (copy == nullptr) {
        FreeInterfaces();
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      // The list entries point into the URB, which is freed below, so each record is copied to a
      // block of its own.
      std::memcpy(copy, info, info->Length);
      interfaces_[interfaceCount_++] = copy;
    }
  }
  // The USB library allocated this URB from pool, so it goes back through ExFreePool and not
  // through PoolFree with a tag.
  ExFreePool(urb);
  return status;
}

void UsbTransport::ReleaseConfiguration() {
  ControlMutexHold hold(&controlMutex_);
  FreeAllPipes();
  FreeInterfaces();
  FreeDescriptors();
  selection_ = nullptr;
  configurationHandle_ = nullptr;
  URB urb{};
  urb.UrbSelectConfiguration.Hdr.Length = sizeof(_URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION);
  urb.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  // A null descriptor asks the stack to put the device in its unconfigured state. The length
  // leaves out the interface record because none follows, and the result is ignored as the local
  // state is already gone.
  urb.UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
  SubmitUrbSync(&urb);
}

void UsbTransport::FreeInterfaces() {
  for (ULONG i = 0; i < kMaxInterfaces; ++i) {
    if (interfaces_[i]) PoolFree(interfaces_[i], kTagInterface);
    interfaces_[i] = nullptr;
  }
  interfaceCount_ = 0;
}

// ---------------------------------------------------------------------------
// Alternate settings and the pipe table.

NTSTATUS UsbTransport::SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
  ControlMutexHold hold(&controlMutex_);
  const LONG at = FindInterfaceOffset(interfaceNumber, alternateSetting);
  PUSBD_INTERFACE_INFORMATION current = InterfaceInfo(interfaceNumber);
  // The setting must exist in the descriptors and the interface must belong to the current
  // configuration; otherwise nothing is sent or changed.
  if (at < 0 || current == nullptr) return STATUS_INVALID_PARAMETER;
  const UCHAR* d = configurations_[selectedConfiguration_] + at;
  const ULONG endpoints = d[4];
  const ULONG infoLength =
      offsetof(USBD_INTERFACE_INFORMATION, Pipes) + endpoints * sizeof(USBD_PIPE_INFORMATION);
  // The request ends in one pipe entry per endpoint, so its length varies. An alternate setting
  // without endpoints needs less than a full URB, hence the lower bound in the allocation.
  const ULONG urbLength = offsetof(_URB_SELECT_INTERFACE, Interface) + infoLength;
  PURB urb = static_cast<PURB>(PoolAllocate(std::max<ULONG>(urbLength, sizeof(URB)), kTagUrb));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(urb, 0, std::max<ULONG>(urbLength, sizeof(URB)));
  auto& r = urb->UrbSelectInterface;
  r.Hdr.Length = static_cast<USHORT>(urbLength);
  r.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
  r.ConfigurationHandle = configurationHandle_;
  r.Interface.Length = static_cast<USHORT>(infoLength);
  r.Interface.InterfaceNumber = interfaceNumber;
  r.Interface.AlternateSetting = alternateSetting;
  r.Interface.NumberOfPipes = endpoints;
  for (ULONG i = 0; i < endpoints; ++i) r.Interface.Pipes[i].MaximumTransferSize = 0xFFFFFFFF;
  NTSTATUS status = SubmitUrbSync(urb);

  // The interface's record follows the request: its new pipes, or none.
  auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
      PoolAllocate(std::max<ULONG>(infoLength, sizeof(USBD_INTERFACE_INFORMATION)), kTagInterface));
  if (copy == nullptr) {
    PoolFree(urb, kTagUrb);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    std::memcpy(copy, &r.Interface, infoLength);
    // The copy has room for just the endpoints of the descriptor, so a larger count from the stack
    // must not reach the loops that walk its pipes.
    copy->NumberOfPipes = std::min(copy->NumberOfPipes, endpoints);
  } else {
    // After a refusal the record keeps its number but has no pipes, and its zero class makes
    // RebuildPipes pass over it.
    std::memset(copy, 0, sizeof(USBD_INTERFACE_INFORMATION));
    copy->Length = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    copy->InterfaceNumber = interfaceNumber;
    copy->AlternateSetting = alternateSetting;
    copy->NumberOfPipes = 0;
  }
  PoolFree(urb, kTagUrb);
  for (ULONG i = 0; i < interfaceCount_; ++i) {
    if (interfaces_[i] == current) {
      PoolFree(current, kTagInterface);
      interfaces_[i] = copy;
    }
  }
  // Runs after a refusal too, so that audio pipes of the former setting do not linger. The
  // selection error takes precedence over an error from rebuilding.
  const NTSTATUS rebuilt = RebuildPipes();
  return NT_SUCCESS(status) ? rebuilt : status;
}

NTSTATUS UsbTransport::RebuildPipes() {
  // Audio-data and feedback pipes go; MIDI pipes stay.
  ULONG kept = 0;
  for (ULONG i = 0; i < pipeCount_; ++i) {
    PipeRecord* pipe = pipes_[i];
    if (pipe->IsAudioData() || pipe->IsFeedback()) {
      FreePipe(pipe);
    } else {
      // Kept pipes move down over the freed places, which leaves pipes_ dense from 0 to
      // pipeCount_.
      pipes_[kept++] = pipe;
    }
  }
  for (ULONG i = kept; i < kMaxPipes; ++i) pipes_[i] = nullptr;
  pipeCount_ = kept;
  for (ULONG d = 0; d < 2; ++d) {
    audioInterfaces_[d] = 0;
    channels_[d] = 0;
    midiInterfaces_[d] = 0;
  }

  const UCHAR* config = configurations_[selectedConfiguration_];
  const ULONG length = configurationLengths_[selectedConfiguration_];
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG i = 0; i < interfaceCount_; ++i) {
    const PUSBD_INTERFACE_INFORMATION info = interfaces_[i];
    if (info == nullptr) continue;
    if (info->Class != kAudioClass && info->Class != 3 && info->Class != kVendorClass) continue;
    const bool audioStreaming = info->SubClass == kAudioStreamingSubclass;
    // An idle audio-streaming interface is read at alternate setting 1, so that its format is known.
    LONG at = FindInterfaceOffset(info->InterfaceNumber,
                                  audioStreaming && info->AlternateSetting == 0 ? 1 : info->AlternateSetting);
    // An interface without the wanted setting falls back to alternate setting 0 and is skipped if
    // that is missing as well.
    if (at < 0) at = FindInterfaceOffset(info->InterfaceNumber, 0);
    if (at < 0) continue;
    // The format at endpoint 0 stands for the whole interface: it decides the direction, the
    // interface counters and the channel count.
    StreamFormatInfo first{};
    if (!NT_SUCCESS(UsbDescriptors::ParseStreamingDescriptors(config, length, static_cast<ULONG>(at), 0, &first))) {
      continue;
    }
    const ULONG direction = first.IsIn() ? kIn : kOut;
    ULONG channelOffset = 0;
    if (first.IsMidi()) {
      ++midiInterfaces_[direction];
    } else if (audioStreaming) {
      ++audioInterfaces_[direction];
      // The offset is the number of channels active before this interface. Two active outputs with
      // 2 and 4 channels get offsets 0 and 2 and a total of 6; an idle interface adds none.
      channelOffset = channels_[direction];
      if (info->AlternateSetting != 0) channels_[direction] += first.channels;
    }
    for (ULONG e = 0; e < info->NumberOfPipes && pipeCount_ < kMaxPipes; ++e) {
      StreamFormatInfo format{};
      if (!NT_SUCCESS(UsbDescriptors::ParseStreamingDescriptors(config, length, static_cast<ULONG>(at), e, &format))) {
        continue;
      }
      const bool audioData = audioStreaming && !format.IsFeedback() && !format.IsMidi();
      // Pipes that are neither audio data nor feedback are created only if none survived from the
      // previous table; otherwise each rebuild would add them a second time.
      if (audioData || format.IsFeedback() || kept == 0) {
        const NTSTATUS status = CreatePipeRecord(info->Pipes[e], info->InterfaceNumber, channelOffset, format);
        // One failed pipe does not stop the others; the first error is remembered and returned.
        if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
      }
    }
  }
  return result;
}

NTSTATUS UsbTransport::CreatePipeRecord(const USBD_PIPE_INFORMATION& info, UCHAR interfaceNumber,
                                        ULONG channelOffset, const StreamFormatInfo& format) {
  void* memory = PoolAllocate(sizeof(PipeRecord), kTagPipe);
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(memory, 0, sizeof(PipeRecord));
  // The object is constructed in pool memory, so it is never deleted: FreePipe calls the
  // destructor and then frees the block.
  PipeRecord* pipe = new (memory) PipeRecord();
  pipe->info = info;
  pipe->interfaceNumber = interfaceNumber;
  pipe->channelOffset = channelOffset;
  pipe->format = format;
  pipe->lastSlot = -1;
  pipe->lastFeedbackFrame = 0;
  pipe->feedbackScheduled = false;
  pipe->feedbackInterval = kFeedbackInterval;
  // The event starts signalled because a new pipe has no transfers out, so a wait for idle returns
  // at once.
  KeInitializeEvent(&pipe->idle, NotificationEvent, TRUE);
  // Bytes for one millisecond: a 200-byte packet gives 8 * 200 = 1600 at high speed and 200 at
  // full speed.
  pipe->bytesPerUsbFrame = packetsPerFrame_ * info.MaximumPacketSize;
  if (pipe->IsAudioData() && format.channels != 0) {
    const NTSTATUS status = AllocateTransferBuffers(pipe);
    if (!NT_SUCCESS(status)) {
      // The pipe is not in the table yet, so it must be freed here; FreePipe copes with buffers
      // that were only partly allocated.
      FreePipe(pipe);
      return status;
    }
  }
  // There is no bounds check here: RebuildPipes calls only while pipeCount_ is below kMaxPipes.
  pipes_[pipeCount_++] = pipe;
  return STATUS_SUCCESS;
}

NTSTATUS UsbTransport::AllocateTransferBuffers(PipeRecord* pipe) {
  const SIZE_T size = static_cast<SIZE_T>(pipe->bytesPerUsbFrame) * kFramesPerTransferBuffer;
  if (size == 0) return STATUS_SUCCESS;
  // Set before the first allocation, because FreePipe reads it to pick the matching free call even
  // when the loop stops halfway. Output buffers are physically contiguous and lie below 4 GB;
  // input buffers come from pool.
  pipe->contiguousBuffers = !pipe->IsIn();
  for (ULONG i = 0; i < kMaxSlots; ++i) {
    PUCHAR buffer;
    if (pipe->contiguousBuffers) {
      PHYSICAL_ADDRESS highest;
      highest.QuadPart = 0xFFFFFFFF;
      buffer = static_cast<PUCHAR>(MmAllocateContiguousMemory(size, highest));
    } else {
      buffer = static_cast<PUCHAR>(PoolAllocate(size, kTagData));
    }
    // Buffers already stored stay in the record, and the caller releases them through FreePipe.
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(buffer, 0, size);
    pipe->buffers[i] = buffer;
  }
  return STATUS_SUCCESS;
}

void UsbTransport::FreePipe(PipeRecord* pipe) {
  for (ULONG i = 0; i < kMaxSlots; ++i) {
    // Transfers go before the buffer of the same slot. Empty slots are skipped, so a record that
    // was never fully built can be freed too.
    if (pipe->transfers[i]) FreeTransfer(pipe->transfers[i]);
    pipe->transfers[i] = nullptr;
    if (pipe->buffers[i] == nullptr) continue;
    if (pipe->contiguousBuffers) {
      MmFreeContiguousMemory(pipe->buffers[i]);
    } else {
      PoolFree(pipe->buffers[i], kTagData);
    }
    pipe->buffers[i] = nullptr;
  }
  pipe->~PipeRecord();
  PoolFree(pipe, kTagPipe);
}

void UsbTransport::FreeAllPipes() {
  for (ULONG i = 0; i < pipeCount_; ++i) {
    FreePipe(pipes_[i]);
    pipes_[i] = nullptr;
  }
  pipeCount_ = 0;
  // Both pointers are cleared with the table, so that nothing, the destructor's check included,
  // takes a freed pipe for a live one.
  masterPipe_ = nullptr;
  feedbackPipe_ = nullptr;
}

NTSTATUS UsbTransport::SelectAllStreamingInterfaces(bool idle) {
  ControlMutexHold hold(&controlMutex_);
  const UCHAR alternate = idle ? 0 : 1;
  bool audioSelected = false;
  NTSTATUS result = STATUS_SUCCESS;
  UCHAR numbers[kMaxInterfaces];
  const ULONG count = interfaceCount_;
  // The numbers are copied first because SelectInterface replaces records in interfaces_ during
  // the loop.
  for (ULONG i = 0; i < count; ++i) numbers[i] = interfaces_[i] ? interfaces_[i]->InterfaceNumber : 0xFF;
  for (ULONG i = 0; i < count; ++i) {
    NTSTATUS status = STATUS_SUCCESS;
    if (FindInterfaceOffset(numbers[i], alternate, kAudioClass, kAudioStreamingSubclass) >= 0) {
      status = SelectInterface(numbers[i], alternate);
      // Once an audio-streaming interface has been selected, MIDI interfaces later in the table
      // are left as they are; those before it are set to alternate setting 0.
      audioSelected = true;
    } else if (!audioSelected && (FindInterfaceOffset(numbers[i], 0, kAudioClass, kMidiStreamingSubclass) >= 0 ||
                                  FindInterfaceOffset(numbers[i], 0, kVendorClass, kMidiStreamingSubclass) >= 0)) {
      status = SelectInterface(numbers[i], 0);
    }
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  return result;
}

NTSTATUS UsbTransport::SelectAlternateSettings(const AlternateSettingSelection* selection) {
  ControlMutexHold hold(&controlMutex_);
  // Selections are compared by address, so a selection object changed in place would not be
  // noticed. A null selection is carried out on each call.
  if (selection == selection_ && selection_ != nullptr) return STATUS_SUCCESS;
  // Everything goes idle first, so interfaces the selection does not name end up on alternate
  // setting 0.
  NTSTATUS result = SelectAllStreamingInterfaces(true);
  if (selection != nullptr) {
    for (UCHAR i = 0; i < 8; ++i) {
      // The array index is the interface number and 0 means leave it idle: kStreamingSelection
      // puts interfaces 1 and 2 on alternate setting 1 and touches no other here.
      if (selection->alternateSettings[i] == 0) continue;
      const NTSTATUS status = SelectInterface(i, selection->alternateSettings[i]);
      if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
    }
  } else {
    const NTSTATUS status = SelectAllStreamingInterfaces(false);
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) result = status;
  }
  // Only a selection the device took is remembered: after a failure the
  // next request selects again instead of counting the pipes it lacks.
  selection_ = NT_SUCCESS(result) ? selection : nullptr;
  return result;
}

NTSTATUS UsbTransport::SelectAndCountChannels(const AlternateSettingSelection* selection, ULONG* inputChannels,
                                              ULONG* outputChannels) {
  *inputChannels = 0;
  *outputChannels = 0;
  // Selecting would free the audio pipes that running transfers use, so a streaming transport
  // refuses.
  if (IsStreaming()) return STATUS_UNSUCCESSFUL;
  if (configurationCount_ == 0) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = SelectAlternateSettings(selection);
  explicitFeedback_ = selection != nullptr && selection->explicitFeedback;
  // The totals come from the pipes that exist now, so they are filled in even when the selection
  // failed in part, and the returned status tells whether they are complete.
  for (ULONG i = 0; i < pipeCount_; ++i) {
    const PipeRecord* pipe = pipes_[i];
    if (!pipe->IsAudioData()) continue;
    (pipe->IsIn() ? *inputChannels : *outputChannels) += pipe->format.channels;
  }
  return status;
}
