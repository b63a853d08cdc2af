// The USBD helper functions and the URB builders of the platform.
//
// The parse helpers walk a configuration descriptor up to its wTotalLength,
// so the caller must hold that many bytes (a caller that received fewer must
// lower wTotalLength or reject the descriptor). Within that range they are
// safe on hostile descriptors: they stop at a descriptor whose bLength is
// below 2 or that runs past the end, and read the fields of an interface
// descriptor only when its bLength covers them.
//
// IRQL: every helper may run at or below DISPATCH_LEVEL.
#pragma once

#include <cstring>

#include "Urb.h"
#include "UsbDescriptors.h"
#include "WinTypes.h"

// Sizes of variable-length URBs and interface records.
// An interface record holds the pipes that follow its fixed part (24 bytes).
constexpr ULONG GET_USBD_INTERFACE_SIZE(ULONG numEndpoints) {
  return static_cast<ULONG>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + sizeof(USBD_PIPE_INFORMATION) * numEndpoints);
}
constexpr ULONG GET_SELECT_INTERFACE_REQUEST_SIZE(ULONG totalPipes) {
  return static_cast<ULONG>(offsetof(_URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(totalPipes));
}
constexpr ULONG GET_SELECT_CONFIGURATION_REQUEST_SIZE(ULONG totalInterfaces, ULONG totalPipes) {
  return static_cast<ULONG>(offsetof(_URB_SELECT_CONFIGURATION, Interface) +
                            offsetof(USBD_INTERFACE_INFORMATION, Pipes) * totalInterfaces +
                            sizeof(USBD_PIPE_INFORMATION) * totalPipes);
}
constexpr ULONG GET_ISO_URB_SIZE(ULONG numberOfPackets) {
  return static_cast<ULONG>(sizeof(_URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * numberOfPackets);
}
// A SELECT_CONFIGURATION URB with no configuration descriptor (unconfigure).
constexpr ULONG USBD_UNCONFIGURE_URB_SIZE = offsetof(_URB_SELECT_CONFIGURATION, Interface);

// Finds the first interface descriptor at or after startPosition that matches
// every criterion that is not -1. Returns null when there is none, when
// startPosition lies outside the descriptor, or when the walk meets a broken
// descriptor first.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol);

// Finds the first descriptor of descriptorType at or after startPosition
// within descriptorBuffer[0, totalLength). Null when there is none.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                             LONG descriptorType);

// Builds a SELECT_CONFIGURATION URB for the interfaces of interfaceList (ended
// by an entry with a null InterfaceDescriptor), one USBD_INTERFACE_INFORMATION
// each sized by its bNumEndpoints, with every pipe's MaximumTransferSize set
// to USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE, and points each entry's Interface at
// its record inside the URB. The URB is one non-paged pool block (tag
// "USBD"), freed by the caller with ExFreePool. Null when the list is empty,
// the URB would exceed 65535 bytes, or the allocation fails.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY interfaceList);

// Bytes from the interface descriptor to the next interface descriptor (or
// the end of the configuration), class-specific and endpoint descriptors
// included. 0 when the descriptor is broken.
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR interfaceDescriptor, PUCHAR bufferEnd);

void USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION versionInformation);

// URB builders. Each clears the function's URB and fills the named fields.

inline void UsbBuildGetDescriptorRequest(PURB urb, USHORT length, UCHAR descriptorType, UCHAR descriptorIndex,
                                         USHORT languageId, PVOID transferBuffer, PVOID transferBufferMDL,
                                         ULONG transferBufferLength, PURB link) {
  std::memset(urb, 0, length);
  urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  urb->UrbHeader.Length = length;
  auto& r = urb->UrbControlDescriptorRequest;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMDL;
  r.TransferBuffer = transferBuffer;
  r.DescriptorType = descriptorType;
  r.Index = descriptorIndex;
  r.LanguageId = languageId;
  r.UrbLink = link;
}

inline void UsbBuildSelectConfigurationRequest(PURB urb, USHORT length,
                                               PUSB_CONFIGURATION_DESCRIPTOR configurationDescriptor) {
  std::memset(urb, 0, length);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  urb->UrbHeader.Length = length;
  urb->UrbSelectConfiguration.ConfigurationDescriptor = configurationDescriptor;
}

// The caller fills urb->UrbSelectInterface.Interface (Length, NumberOfPipes
// and each pipe's MaximumTransferSize) after this call.
inline void UsbBuildSelectInterfaceRequest(PURB urb, USHORT length, USBD_CONFIGURATION_HANDLE configurationHandle,
                                           UCHAR interfaceNumber, UCHAR alternateSetting) {
  std::memset(urb, 0, length);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;
  urb->UrbHeader.Length = length;
  urb->UrbSelectInterface.ConfigurationHandle = configurationHandle;
  urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
  urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;
}

inline void UsbBuildInterruptOrBulkTransferRequest(PURB urb, USHORT length, USBD_PIPE_HANDLE pipeHandle,
                                                   PVOID transferBuffer, PVOID transferBufferMDL,
                                                   ULONG transferBufferLength, ULONG transferFlags, PURB link) {
  std::memset(urb, 0, length);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbHeader.Length = length;
  auto& r = urb->UrbBulkOrInterruptTransfer;
  r.PipeHandle = pipeHandle;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMDL;
  r.TransferBuffer = transferBuffer;
  r.TransferFlags = transferFlags;
  r.UrbLink = link;
}

// cmd: URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* (the recipient).
inline void UsbBuildVendorRequest(PURB urb, USHORT cmd, USHORT length, ULONG transferFlags, UCHAR reservedBits,
                                  UCHAR request, USHORT value, USHORT index, PVOID transferBuffer,
                                  PVOID transferBufferMDL, ULONG transferBufferLength, PURB link) {
  std::memset(urb, 0, length);
  urb->UrbHeader.Function = cmd;
  urb->UrbHeader.Length = length;
  auto& r = urb->UrbControlVendorClassRequest;
  r.TransferBufferLength = transferBufferLength;
  r.TransferBufferMDL = transferBufferMDL;
  r.TransferBuffer = transferBuffer;
  r.RequestTypeReservedBits = reservedBits;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  r.TransferFlags = transferFlags;
  r.UrbLink = link;
}

// op: URB_FUNCTION_SET_FEATURE_TO_* or URB_FUNCTION_CLEAR_FEATURE_TO_*.
inline void UsbBuildFeatureRequest(PURB urb, USHORT op, USHORT featureSelector, USHORT index, PURB link) {
  std::memset(urb, 0, sizeof(_URB_CONTROL_FEATURE_REQUEST));
  urb->UrbHeader.Function = op;
  urb->UrbHeader.Length = sizeof(_URB_CONTROL_FEATURE_REQUEST);
  urb->UrbControlFeatureRequest.FeatureSelector = featureSelector;
  urb->UrbControlFeatureRequest.Index = index;
  urb->UrbControlFeatureRequest.UrbLink = link;
}
