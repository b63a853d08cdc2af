// The USBD helpers: bounded walks over a configuration descriptor.

#include "Usbdlib.h"

#include "UsbBusInterface.h"
#include "WinKernel.h"

namespace {

// The bytes [begin, end) of a configuration descriptor and a cursor in them.
struct DescriptorWalk {
  // The range is half-open: end is one past the last byte, so a cursor equal to end has no
  // descriptor left.
  const UCHAR* begin;
  const UCHAR* end;

  // The descriptor at p when it is whole, else null.
  const USB_COMMON_DESCRIPTOR* At(const UCHAR* p) const {
    // The range check comes before any read, and two bytes must remain because bLength and
    // bDescriptorType are both read by the callers.
    if (p < begin || p >= end || end - p < 2) return nullptr;
    const UCHAR length = p[0];
    // A length of 0 would leave the callers' loops on the same byte forever. A length equal to the
    // remaining bytes is accepted, so a last descriptor of 7 bytes with 7 left is whole.
    if (length < 2 || length > end - p) return nullptr;
    return reinterpret_cast<const USB_COMMON_DESCRIPTOR*>(p);
  }
};

DescriptorWalk WalkOf(const USB_CONFIGURATION_DESCRIPTOR* configuration) {
  const auto* begin = reinterpret_cast<const UCHAR*>(configuration);
  return {begin, begin + UsbReadLe16(&configuration->wTotalLength)};
}

// The criterion is a LONG so that -1 stays distinct from every byte value: 255 matches only a
// field of 0xFF.
bool Matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; }

}  // namespace

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol) {
  if (configurationDescriptor == nullptr || startPosition == nullptr) return nullptr;
  const DescriptorWalk walk = WalkOf(configurationDescriptor);
  for (const UCHAR* p = static_cast<const UCHAR*>(startPosition);;) {
    const USB_COMMON_DESCRIPTOR* d = walk.At(p);
    if (d == nullptr) return nullptr;
    // An interface descriptor shorter than its structure is stepped over, not treated as the end,
    // so a later match can still be found.
    if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && d->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* i = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(const_cast<UCHAR*>(p));
      if (Matches(interfaceNumber, i->bInterfaceNumber) && Matches(alternateSetting, i->bAlternateSetting) &&
          Matches(interfaceClass, i->bInterfaceClass) && Matches(interfaceSubClass, i->bInterfaceSubClass) &&
          Matches(interfaceProtocol, i->bInterfaceProtocol)) {
        // The result points into the caller's buffer. The start position itself is tested too, so
        // a search for the next match must begin beyond this descriptor.
        return i;
      }
    }
    // At has checked that bLength is at least 2 and fits, so p moves forward and lands on end at
    // the furthest, where the next At returns null.
    p += d->bLength;
  }
}

PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType) {
  if (descriptorBuffer == nullptr || startPosition == nullptr) return nullptr;
  const auto* begin = static_cast<const UCHAR*>(descriptorBuffer);
  const DescriptorWalk walk{begin, begin + totalLength};
  for (const UCHAR* p = static_cast<const UCHAR*>(startPosition);;) {
    const USB_COMMON_DESCRIPTOR* d = walk.At(p);
    if (d == nullptr) return nullptr;
    // There is no wildcard here: a descriptorType of -1 equals no byte and finds nothing.
    if (d->bDescriptorType == descriptorType) return const_cast<PUSB_COMMON_DESCRIPTOR>(d);
    p += d->bLength;
  }
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList) {
  if (configurationDescriptor == nullptr || interfaceList == nullptr) return nullptr;
  ULONG size = USBD_UNCONFIGURE_URB_SIZE;
  ULONG count = 0;
  // This first pass only sizes the URB: 40 fixed bytes, plus 24 for each interface and 24 for each
  // of its endpoints. One interface with one endpoint gives 40 + 24 + 24 = 88.
  for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry, ++count) {
    size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
  }
  // The limit comes from the URB header's Length, a USHORT; a larger size would be cut by the cast
  // below.
  if (count == 0 || size > 0xFFFF) return nullptr;
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, WinKernel::PoolTag("USBD")));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, size);
  UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), configurationDescriptor);
  auto* record = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  for (auto* entry = interfaceList; entry->InterfaceDescriptor != nullptr; ++entry) {
    const UCHAR endpoints = entry->InterfaceDescriptor->bNumEndpoints;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(record);
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(endpoints));
    info->InterfaceNumber = entry->InterfaceDescriptor->bInterfaceNumber;
    info->AlternateSetting = entry->InterfaceDescriptor->bAlternateSetting;
    info->NumberOfPipes = endpoints;
    for (UCHAR i = 0; i < endpoints; ++i) {
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      info->Pipes[i].PipeFlags = 0;
    }
    // The entry borrows memory inside the URB, so this pointer is valid only until the URB is
    // freed.
    entry->Interface = info;
    // Records lie back to back with differing sizes, so the step is the record's own Length, not
    // the size of the structure. Both passes must use the same size formula, or the records would
    // overrun the block.
    record += info->Length;
  }
  return urb;
}

ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor, PUCHAR bufferEnd) {
  if (interfaceDescriptor == nullptr || bufferEnd == nullptr) return 0;
  const auto* begin = reinterpret_cast<const UCHAR*>(interfaceDescriptor);
  const DescriptorWalk walk{begin, bufferEnd};
  const USB_COMMON_DESCRIPTOR* first = walk.At(begin);
  if (first == nullptr) return 0;
  // The first descriptor is stepped over before the loop, since the loop stops at an interface
  // descriptor and would otherwise return 0 at once.
  const UCHAR* p = begin + first->bLength;
  for (;;) {
    const USB_COMMON_DESCRIPTOR* d = walk.At(p);
    // A broken descriptor further on also ends the count, and the bytes before it are still
    // returned.
    if (d == nullptr || d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE) break;
    p += d->bLength;
  }
  return static_cast<ULONG>(p - begin);
}

void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION versionInformation) {
  if (versionInformation == nullptr) return;
  versionInformation->USBDI_Version = USBDI_VERSION;
  versionInformation->Supported_USB_Version = USB_VERSION_2_0;
}
