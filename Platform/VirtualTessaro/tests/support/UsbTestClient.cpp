/*
 * Sends URBs and PnP requests straight to a device object and records how they complete. Transfers
 * made by NewTransfer belong to the client, which keeps their URB, buffer and IRP until it is
 * destroyed, so a caller can inspect or resend them. Send and Resubmit pass through Prepare to the
 * driver, OnComplete stores the result, and WaitFor moves the test clock until it arrives.
 * Configure has to succeed before transfers on an endpoint can find a handle, since it and
 * SelectInterface fill pipes_.
 */
#include "UsbTestClient.h"

#include <gtest/gtest.h>

#include <cstring>

UsbTestClient::UsbTestClient(PDEVICE_OBJECT pdo) : pdo_(pdo) {}

UsbTestClient::~UsbTestClient() {
  for (auto& t : transfers_) {
    if (t->irp == nullptr) continue;
    if (t->sent && !t->done) {
      ADD_FAILURE() << "a transfer is still pending when the client goes away";
      continue;  // the stack still holds it: leaking is safer than freeing
    }
    IoFreeIrp(t->irp);
  }
}

// Each Transfer has its own heap allocation, so the returned pointer stays valid while transfers_
// grows. URB and buffer start zeroed, which lets callers set just the fields they need.
UsbTestClient::Transfer* UsbTestClient::NewTransfer(ULONG urbSize, ULONG bufferSize) {
  auto t = std::make_unique<Transfer>();
  t->urbBytes.assign(urbSize, 0);
  t->buffer.assign(bufferSize, 0);
  // The IRP goes directly to pdo_, so its stack size is enough and the client needs no location of
  // its own.
  t->irp = IoAllocateIrp(pdo_->StackSize, FALSE);
  transfers_.push_back(std::move(t));
  return transfers_.back().get();
}

// Runs for every IRP of this class, including those whose record is a local variable. It stores
// the results before setting done, so whoever sees done also finds the status, thread and time
// filled in.
NTSTATUS UsbTestClient::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* t = static_cast<Transfer*>(context);
  ++t->completions;
  t->status = irp->IoStatus.Status;
  t->irql = KeGetCurrentIrql();
  t->completedAt = Clock::Now();
  t->thread = std::this_thread::get_id();
  t->done = true;
  // Comes after done is set, because the callback may resubmit the transfer, and Prepare then
  // clears done for the next round. Setting done afterwards would mark a transfer in flight as
  // finished.
  if (t->onComplete) t->onComplete(*t);
  // Stops the I/O manager from processing the IRP further, so it still belongs to the client,
  // which can reuse or free it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Fills the next stack location anew for every submission, since the previous trip down the stack
// and IoReuseIrp leave nothing there to rely on.
void UsbTestClient::Prepare(Transfer* t) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = t->Urb();
  IoSetCompletionRoutine(t->irp, &UsbTestClient::OnComplete, t, TRUE, TRUE, TRUE);
  // Reset before IoCallDriver, because the driver may complete the IRP inside that call; a later
  // reset would wipe out the result.
  t->done = false;
  t->sent = true;
  t->status = STATUS_PENDING;
}

NTSTATUS UsbTestClient::Send(Transfer* t) {
  Prepare(t);
  return IoCallDriver(pdo_, t->irp);
}

NTSTATUS UsbTestClient::Resubmit(Transfer* t) {
  IoReuseIrp(t->irp, STATUS_SUCCESS);
  Prepare(t);
  return IoCallDriver(pdo_, t->irp);
}

// Runs work that is already due first, so a transfer that needs no time completes without moving
// the clock. After that time advances in steps of one millisecond, until the transfer is done or
// the limit is reached.
bool UsbTestClient::WaitFor(Transfer* t, Clock::Time limit) {
  const Clock::Time end = Clock::Now() + limit;
  WinKernel::RunPending();
  while (!t->done && Clock::Now() < end) Clock::AdvanceBy(Clock::kMillisecond);
  return t->done;
}

NTSTATUS UsbTestClient::SendAndWait(Transfer* t, Clock::Time limit) {
  Send(t);
  // STATUS_PENDING here means that the limit ran out; the transfer is still in flight and is not
  // cancelled.
  if (!WaitFor(t, limit)) return STATUS_PENDING;
  return t->status;
}

// Expects the driver to complete the request before IoCallDriver returns: nothing waits here, the
// record lives on this stack frame and the IRP is freed at once.
NTSTATUS UsbTestClient::Ioctl(ULONG code, PVOID argument) {
  PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.Others.Argument1 = argument;
  Transfer record;
  IoSetCompletionRoutine(irp, &UsbTestClient::OnComplete, &record, TRUE, TRUE, TRUE);
  IoCallDriver(pdo_, irp);
  const NTSTATUS status = record.status;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS UsbTestClient::QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* out, USHORT version, USHORT size) {
  PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
  // PnP requests start out as not supported, so one that no driver handles comes back with this
  // status instead of an apparent success.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = size;
  next->Parameters.QueryInterface.Version = version;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(out);
  Transfer record;
  IoSetCompletionRoutine(irp, &UsbTestClient::OnComplete, &record, TRUE, TRUE, TRUE);
  IoCallDriver(pdo_, irp);
  // The status is read from the record, not from the IRP, so freeing the IRP first does no harm.
  IoFreeIrp(irp);
  return record.status;
}

NTSTATUS UsbTestClient::QueryHardwareIds(std::u16string* multiSz) {
  PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_ID;
  next->Parameters.QueryId.IdType = BusQueryHardwareIDs;
  Transfer record;
  IoSetCompletionRoutine(irp, &UsbTestClient::OnComplete, &record, TRUE, TRUE, TRUE);
  IoCallDriver(pdo_, irp);
  if (NT_SUCCESS(record.status)) {
    // On success Information holds a pool block that now belongs to the requester, hence the
    // ExFreePool after copying. On failure multiSz is left untouched.
    auto* text = reinterpret_cast<const WCHAR*>(irp->IoStatus.Information);
    size_t n = 0;
    while (text[n] != 0 || text[n + 1] != 0) ++n;
    // n is the index of the first of the two closing nulls, and both are kept: the list "A", null,
    // null stops at n = 1 and gives 3 characters.
    multiSz->assign(text, n + 2);
    ExFreePool(const_cast<WCHAR*>(text));
  }
  IoFreeIrp(irp);
  return record.status;
}

NTSTATUS UsbTestClient::GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length,
                                      std::vector<UCHAR>* out) {
  Transfer* t = NewTransfer(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), length);
  UsbBuildGetDescriptorRequest(t->Urb(), sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language,
                               t->buffer.data(), nullptr, length, nullptr);
  const NTSTATUS status = SendAndWait(t);
  // The stack writes the transferred byte count back to TransferBufferLength, so a descriptor
  // shorter than the requested length yields a shorter vector.
  out->assign(t->buffer.begin(), t->buffer.begin() + t->Urb()->UrbControlDescriptorRequest.TransferBufferLength);
  return status;
}

// The size of data sets the request length in both directions. For an IN request the caller sizes
// it to the number of bytes wanted, and it is then replaced by what was received.
NTSTATUS UsbTestClient::ClassRequest(bool in, UCHAR request, USHORT value, USHORT index, std::vector<UCHAR>* data) {
  Transfer* t = NewTransfer(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), static_cast<ULONG>(data->size()));
  std::copy(data->begin(), data->end(), t->buffer.begin());
  UsbBuildVendorRequest(t->Urb(), URB_FUNCTION_CLASS_INTERFACE, sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, 0, request, value, index,
                        t->buffer.data(), nullptr, static_cast<ULONG>(data->size()), nullptr);
  const NTSTATUS status = SendAndWait(t);
  if (in) {
    data->assign(t->buffer.begin(),
                 t->buffer.begin() + t->Urb()->UrbControlVendorClassRequest.TransferBufferLength);
  }
  return status;
}

NTSTATUS UsbTestClient::Configure(const std::vector<UCHAR>& streamingInterfaces) {
  std::vector<UCHAR> head;
  NTSTATUS status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, &head);
  if (!NT_SUCCESS(status) || head.size() < 9) return STATUS_UNSUCCESSFUL;
  // The 9-byte header holds the total length of the whole configuration at offset 2, low byte
  // first: 0x40, 0x01 asks for 320 bytes. The result stays in configuration_, where
  // SelectInterface parses it again.
  status = GetDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, UsbReadLe16(&head[2]), &configuration_);
  if (!NT_SUCCESS(status)) return status;
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
  std::vector<USBD_INTERFACE_LIST_ENTRY> list;
  // Tries every possible interface number at alternate setting 0, so gaps in the numbering do not
  // matter.
  for (LONG number = 0; number < 256; ++number) {
    auto* iface = USBD_ParseConfigurationDescriptorEx(config, config, number, 0, -1, -1, -1);
    if (iface != nullptr) list.push_back({iface, nullptr});
  }
  // The entry with a null descriptor ends the list for USBD_CreateConfigurationRequestEx.
  list.push_back({nullptr, nullptr});
  PURB urb = USBD_CreateConfigurationRequestEx(config, list.data());
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  Transfer* t = NewTransfer(urb->UrbHeader.Length, 0);
  std::memcpy(t->Urb(), urb, urb->UrbHeader.Length);
  ExFreePool(urb);
  // The interface records now live in the transfer's copy.
  t->Urb()->UrbSelectConfiguration.ConfigurationDescriptor = config;
  status = SendAndWait(t);
  if (!NT_SUCCESS(status)) return status;
  configurationHandle_ = t->Urb()->UrbSelectConfiguration.ConfigurationHandle;
  // Handles from an earlier configuration are no longer valid, so the map is rebuilt from this
  // reply.
  pipes_.clear();
  auto* record = reinterpret_cast<UCHAR*>(&t->Urb()->UrbSelectConfiguration.Interface);
  const UCHAR* end = t->urbBytes.data() + t->urbBytes.size();
  // The interface records lie back to back and vary in size with their pipe count, so each one's
  // Length leads to the next.
  while (record < end) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) pipes_[info->Pipes[i].EndpointAddress] = info->Pipes[i];
    record += info->Length;
  }
  for (UCHAR number : streamingInterfaces) {
    status = SelectInterface(number, 1);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS UsbTestClient::SelectInterface(UCHAR number, UCHAR alternate) {
  auto* config = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
  auto* iface = configuration_.empty()
                    ? nullptr
                    : USBD_ParseConfigurationDescriptorEx(config, config, number, alternate, -1, -1, -1);
  // An unknown interface or alternate setting counts as having no endpoints, and the request is
  // still sent, so the status comes from the driver.
  const ULONG endpoints = iface ? iface->bNumEndpoints : 0;
  const ULONG size = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints);
  Transfer* t = NewTransfer(size, 0);
  UsbBuildSelectInterfaceRequest(t->Urb(), static_cast<USHORT>(size), configurationHandle_, number, alternate);
  auto& info = t->Urb()->UrbSelectInterface.Interface;
  // The build macro does not set the record's length, which must cover all pipe entries for the
  // driver to fill them in.
  info.Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
  for (ULONG i = 0; i < endpoints; ++i) info.Pipes[i].MaximumTransferSize = 0xFFFFFFFF;
  const NTSTATUS status = SendAndWait(t);
  if (NT_SUCCESS(status)) {
    for (ULONG i = 0; i < info.NumberOfPipes; ++i) pipes_[info.Pipes[i].EndpointAddress] = info.Pipes[i];
  }
  return status;
}

NTSTATUS UsbTestClient::Unconfigure() {
  Transfer* t = NewTransfer(USBD_UNCONFIGURE_URB_SIZE, 0);
  // A null configuration descriptor asks for the unconfigured state.
  UsbBuildSelectConfigurationRequest(t->Urb(), USBD_UNCONFIGURE_URB_SIZE, nullptr);
  return SendAndWait(t);
}

// Serves any URB function that uses the pipe request layout, such as a pipe reset or abort.
NTSTATUS UsbTestClient::PipeRequest(USHORT function, UCHAR endpoint) {
  Transfer* t = NewTransfer(sizeof(_URB_PIPE_REQUEST), 0);
  t->Urb()->UrbHeader.Length = sizeof(_URB_PIPE_REQUEST);
  t->Urb()->UrbHeader.Function = function;
  t->Urb()->UrbPipeRequest.PipeHandle = Pipe(endpoint);
  return SendAndWait(t);
}

// Builds the transfer without sending it. For OUT endpoints the number of packets comes from
// outLengths, and packets and packetRoom are ignored.
UsbTestClient::Transfer* UsbTestClient::Isochronous(UCHAR endpoint, ULONG packets, ULONG packetRoom,
                                                    const std::vector<ULONG>& outLengths, ULONG startFrame,
                                                    bool asap) {
  const bool in = USB_ENDPOINT_DIRECTION_IN(endpoint);
  if (!in) packets = static_cast<ULONG>(outLengths.size());
  ULONG total = 0;
  for (ULONG i = 0; i < packets; ++i) total += in ? packetRoom : outLengths[i];
  const ULONG size = GET_ISO_URB_SIZE(packets);
  // At least one byte is allocated, so that even an empty transfer has a buffer address.
  Transfer* t = NewTransfer(size, total == 0 ? 1 : total);
  auto& iso = t->Urb()->UrbIsochronousTransfer;
  iso.Hdr.Length = static_cast<USHORT>(size);
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = Pipe(endpoint);
  iso.TransferFlags = (in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0) |
                      (asap ? USBD_START_ISO_TRANSFER_ASAP : 0);
  iso.TransferBuffer = t->buffer.data();
  iso.TransferBufferLength = total;
  iso.StartFrame = startFrame;
  iso.NumberOfPackets = packets;
  ULONG offset = 0;
  for (ULONG i = 0; i < packets; ++i) {
    // Offsets are running sums, and an OUT packet ends where the next begins: lengths 80, 96 and
    // 80 give offsets 0, 80 and 176, and the total of 256 ends the last.
    iso.IsoPacket[i].Offset = offset;
    offset += in ? packetRoom : outLengths[i];
  }
  return t;
}

UsbTestClient::Transfer* UsbTestClient::Bulk(UCHAR endpoint, ULONG length) {
  Transfer* t = NewTransfer(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), length);
  const bool in = USB_ENDPOINT_DIRECTION_IN(endpoint);
  UsbBuildInterruptOrBulkTransferRequest(t->Urb(), sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), Pipe(endpoint),
                                         t->buffer.data(), nullptr, length,
                                         in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, nullptr);
  return t;
}

USBD_PIPE_HANDLE UsbTestClient::Pipe(UCHAR endpoint) const {
  auto it = pipes_.find(endpoint);
  // An endpoint that is not in the map yields a null handle, which the builders above put into the
  // URB unchanged.
  return it == pipes_.end() ? nullptr : it->second.PipeHandle;
}
