// USB request blocks (URBs), the USBD status codes and the pipe and interface
// records that the USB driver stack fills in, with the platform's names,
// numeric values and 64-bit layouts.
//
// A client driver builds a URB in its own memory, puts it in argument 1 of an
// IRP_MJ_INTERNAL_DEVICE_CONTROL request with IOCTL_INTERNAL_USB_SUBMIT_URB
// and sends it to the device's physical device object. The stack writes
// UrbHeader.Status and the out fields before it completes the IRP. Sizes
// below are checked against the platform's: client code sizes URBs from them.
#pragma once

#include <cstddef>

#include "UsbDescriptors.h"
#include "WinTypes.h"

// ---------------------------------------------------------------------------
// USBD status codes. Bits 30-31: 00 success, 01 pending, 10 error, 11 halted.

using USBD_STATUS = LONG;
using PUSBD_STATUS = USBD_STATUS*;

constexpr USBD_STATUS UsbdStatusFromCode(ULONG code) { return static_cast<USBD_STATUS>(code); }

constexpr bool USBD_SUCCESS(USBD_STATUS s) { return s >= 0; }
constexpr bool USBD_PENDING(USBD_STATUS s) { return (static_cast<ULONG>(s) >> 30) == 1; }
constexpr bool USBD_ERROR(USBD_STATUS s) { return s < 0; }
constexpr bool USBD_HALTED(USBD_STATUS s) { return (static_cast<ULONG>(s) >> 30) == 3; }

constexpr USBD_STATUS USBD_STATUS_SUCCESS = UsbdStatusFromCode(0x00000000);
constexpr USBD_STATUS USBD_STATUS_PENDING = UsbdStatusFromCode(0x40000000);
constexpr USBD_STATUS USBD_STATUS_ERROR = UsbdStatusFromCode(0x80000000);
constexpr USBD_STATUS USBD_STATUS_HALTED = UsbdStatusFromCode(0xC0000000);

// Reported by the host controller for a transfer or an isochronous packet.
constexpr USBD_STATUS USBD_STATUS_CRC = UsbdStatusFromCode(0xC0000001);
constexpr USBD_STATUS USBD_STATUS_BTSTUFF = UsbdStatusFromCode(0xC0000002);
constexpr USBD_STATUS USBD_STATUS_DATA_TOGGLE_MISMATCH = UsbdStatusFromCode(0xC0000003);
constexpr USBD_STATUS USBD_STATUS_STALL_PID = UsbdStatusFromCode(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = UsbdStatusFromCode(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_PID_CHECK_FAILURE = UsbdStatusFromCode(0xC0000006);
constexpr USBD_STATUS USBD_STATUS_UNEXPECTED_PID = UsbdStatusFromCode(0xC0000007);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = UsbdStatusFromCode(0xC0000008);
constexpr USBD_STATUS USBD_STATUS_DATA_UNDERRUN = UsbdStatusFromCode(0xC0000009);
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = UsbdStatusFromCode(0xC000000C);
constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN = UsbdStatusFromCode(0xC000000D);
constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED = UsbdStatusFromCode(0xC000000F);
constexpr USBD_STATUS USBD_STATUS_FIFO = UsbdStatusFromCode(0xC0000010);
constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = UsbdStatusFromCode(0xC0000011);
constexpr USBD_STATUS USBD_STATUS_BABBLE_DETECTED = UsbdStatusFromCode(0xC0000012);
constexpr USBD_STATUS USBD_STATUS_DATA_BUFFER_ERROR = UsbdStatusFromCode(0xC0000013);
constexpr USBD_STATUS USBD_STATUS_ENDPOINT_HALTED = UsbdStatusFromCode(0xC0000030);

// Reported by the driver stack.
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = UsbdStatusFromCode(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = UsbdStatusFromCode(0x80000300);
constexpr USBD_STATUS USBD_STATUS_ERROR_BUSY = UsbdStatusFromCode(0x80000400);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = UsbdStatusFromCode(0x80000600);
constexpr USBD_STATUS USBD_STATUS_NO_BANDWIDTH = UsbdStatusFromCode(0x80000700);
constexpr USBD_STATUS USBD_STATUS_INTERNAL_HC_ERROR = UsbdStatusFromCode(0x80000800);
constexpr USBD_STATUS USBD_STATUS_ERROR_SHORT_TRANSFER = UsbdStatusFromCode(0x80000900);
constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = UsbdStatusFromCode(0xC0000A00);
constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = UsbdStatusFromCode(0xC0000B00);
constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_OWNED = UsbdStatusFromCode(0xC0000C00);
constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_NOT_OWNED = UsbdStatusFromCode(0xC0000D00);
constexpr USBD_STATUS USBD_STATUS_NOT_SUPPORTED = UsbdStatusFromCode(0xC0000E00);
constexpr USBD_STATUS USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR = UsbdStatusFromCode(0xC0000F00);
constexpr USBD_STATUS USBD_STATUS_INSUFFICIENT_RESOURCES = UsbdStatusFromCode(0xC0001000);
constexpr USBD_STATUS USBD_STATUS_SET_CONFIG_FAILED = UsbdStatusFromCode(0xC0002000);
constexpr USBD_STATUS USBD_STATUS_BUFFER_TOO_SMALL = UsbdStatusFromCode(0xC0003000);
constexpr USBD_STATUS USBD_STATUS_INTERFACE_NOT_FOUND = UsbdStatusFromCode(0xC0004000);
constexpr USBD_STATUS USBD_STATUS_INAVLID_PIPE_FLAGS = UsbdStatusFromCode(0xC0005000);
constexpr USBD_STATUS USBD_STATUS_TIMEOUT = UsbdStatusFromCode(0xC0006000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = UsbdStatusFromCode(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_STATUS_NOT_MAPPED = UsbdStatusFromCode(0xC0008000);
constexpr USBD_STATUS USBD_STATUS_HUB_INTERNAL_ERROR = UsbdStatusFromCode(0xC0009000);
constexpr USBD_STATUS USBD_STATUS_CANCELED = UsbdStatusFromCode(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = UsbdStatusFromCode(0xC0020000);
constexpr USBD_STATUS USBD_STATUS_ISO_TD_ERROR = UsbdStatusFromCode(0xC0030000);
constexpr USBD_STATUS USBD_STATUS_ISO_NA_LATE_USBPORT = UsbdStatusFromCode(0xC0040000);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_LATE = UsbdStatusFromCode(0xC0050000);
constexpr USBD_STATUS USBD_STATUS_BAD_DESCRIPTOR = UsbdStatusFromCode(0xC0100000);
constexpr USBD_STATUS USBD_STATUS_BAD_DESCRIPTOR_BLEN = UsbdStatusFromCode(0xC0100001);
constexpr USBD_STATUS USBD_STATUS_BAD_DESCRIPTOR_TYPE = UsbdStatusFromCode(0xC0100002);
constexpr USBD_STATUS USBD_STATUS_BAD_INTERFACE_DESCRIPTOR = UsbdStatusFromCode(0xC0100003);
constexpr USBD_STATUS USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR = UsbdStatusFromCode(0xC0100004);
constexpr USBD_STATUS USBD_STATUS_BAD_INTERFACE_ASSOC_DESCRIPTOR = UsbdStatusFromCode(0xC0100005);
constexpr USBD_STATUS USBD_STATUS_BAD_CONFIG_DESC_LENGTH = UsbdStatusFromCode(0xC0100006);
constexpr USBD_STATUS USBD_STATUS_BAD_NUMBER_OF_INTERFACES = UsbdStatusFromCode(0xC0100007);
constexpr USBD_STATUS USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS = UsbdStatusFromCode(0xC0100008);
constexpr USBD_STATUS USBD_STATUS_BAD_ENDPOINT_ADDRESS = UsbdStatusFromCode(0xC0100009);

// ---------------------------------------------------------------------------
// URB function codes (UrbHeader.Function).

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL = 0x0003;
constexpr USHORT URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL = 0x0004;
constexpr USHORT URB_FUNCTION_GET_FRAME_LENGTH = 0x0005;
constexpr USHORT URB_FUNCTION_SET_FRAME_LENGTH = 0x0006;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE = 0x000C;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL = 0x001E;
constexpr USHORT URB_FUNCTION_RESET_PIPE = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
constexpr USHORT URB_FUNCTION_CLASS_OTHER = 0x001F;
constexpr USHORT URB_FUNCTION_VENDOR_OTHER = 0x0020;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_OTHER = 0x0021;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_OTHER = 0x0022;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_OTHER = 0x0023;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT = 0x0024;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT = 0x0025;
constexpr USHORT URB_FUNCTION_GET_CONFIGURATION = 0x0026;
constexpr USHORT URB_FUNCTION_GET_INTERFACE = 0x0027;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE = 0x0028;
constexpr USHORT URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE = 0x0029;
constexpr USHORT URB_FUNCTION_GET_MS_FEATURE_DESCRIPTOR = 0x002A;
constexpr USHORT URB_FUNCTION_SYNC_RESET_PIPE = 0x0030;
constexpr USHORT URB_FUNCTION_SYNC_CLEAR_STALL = 0x0031;

// TransferFlags.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0x00000000;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x00000001;
constexpr ULONG USBD_TRANSFER_DIRECTION = 0x00000001;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x00000002;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x00000004;
constexpr ULONG USBD_DEFAULT_PIPE_TRANSFER = 0x00000008;

constexpr bool USBD_TRANSFER_DIRECTION_FLAG_IN(ULONG flags) { return (flags & USBD_TRANSFER_DIRECTION) != 0; }

// Accepted distance, in frames, between the current frame and the StartFrame
// of an isochronous URB.
constexpr ULONG USBD_ISO_START_FRAME_RANGE = 1024;

constexpr ULONG USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Handles and pipe and interface records.

using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

enum USBD_PIPE_TYPE : INT {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
};

// PipeFlags.
constexpr ULONG USBD_PF_CHANGE_MAX_PACKET = 0x00000001;

struct USBD_PIPE_INFORMATION {
  // Filled by the stack.
  USHORT MaximumPacketSize;  // bytes a transaction, additional transactions included
  UCHAR EndpointAddress;     // bit 7 set: IN
  UCHAR Interval;            // bInterval of the endpoint descriptor
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  // Set by the client before the request.
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
};
using PUSBD_PIPE_INFORMATION = USBD_PIPE_INFORMATION*;

// One interface of a SELECT_CONFIGURATION or SELECT_INTERFACE request; its
// Length covers the NumberOfPipes entries of Pipes (at least the one
// declared here).
struct USBD_INTERFACE_INFORMATION {
  USHORT Length;
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  // Filled by the stack.
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  USBD_PIPE_INFORMATION Pipes[1];
};
using PUSBD_INTERFACE_INFORMATION = USBD_INTERFACE_INFORMATION*;

struct USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
};
using PUSBD_INTERFACE_LIST_ENTRY = USBD_INTERFACE_LIST_ENTRY*;

struct USBD_ISO_PACKET_DESCRIPTOR {
  ULONG Offset;  // in: byte offset of the packet in TransferBuffer
  ULONG Length;  // out: bytes received (IN); not used for OUT
  USBD_STATUS Status;
};
using PUSBD_ISO_PACKET_DESCRIPTOR = USBD_ISO_PACKET_DESCRIPTOR*;

struct USBD_VERSION_INFORMATION {
  ULONG USBDI_Version;
  ULONG Supported_USB_Version;
};
using PUSBD_VERSION_INFORMATION = USBD_VERSION_INFORMATION*;

// ---------------------------------------------------------------------------
// URB structures.

union URB;
using PURB = URB*;

struct _URB_HEADER {
  USHORT Length;  // bytes of the whole URB
  USHORT Function;
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// Reserved for the host controller driver.
struct _URB_HCD_AREA {
  PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
  _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // null: unconfigure the device
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // first of the variable-length list
};

struct _URB_SELECT_INTERFACE {
  _URB_HEADER Hdr;
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

struct _URB_FRAME_LENGTH_CONTROL {
  _URB_HEADER Hdr;
};

struct _URB_GET_FRAME_LENGTH {
  _URB_HEADER Hdr;
  ULONG FrameLength;
  ULONG FrameNumber;
};

struct _URB_SET_FRAME_LENGTH {
  _URB_HEADER Hdr;
  LONG FrameLengthDelta;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
  _URB_HEADER Hdr;
  ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;  // ignored with USBD_DEFAULT_PIPE_TRANSFER
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // MDL of the buffer; the stand-in uses the virtual address
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: buffer size; out: bytes transferred
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // MDL of the buffer; the stand-in uses the virtual address
  URB* UrbLink;
  _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
  _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // MDL of the buffer; the stand-in uses the virtual address
  URB* UrbLink;
  _URB_HCD_AREA hca;
  ULONG StartFrame;       // in, or out with USBD_START_ISO_TRANSFER_ASAP
  ULONG NumberOfPackets;  // high speed: microframes, a multiple of 8 / period
  ULONG ErrorCount;       // out: packets that failed
  USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;  // in: bytes asked; out: bytes received
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // MDL of the buffer; the stand-in uses the virtual address
  URB* UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // MDL of the buffer; the stand-in uses the virtual address
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Index;
  USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved2;
  ULONG Reserved3;
  PVOID Reserved4;
  PVOID Reserved5;
  URB* UrbLink;
  _URB_HCD_AREA hca;
  USHORT Reserved0;
  USHORT FeatureSelector;
  USHORT Index;
  USHORT Reserved1;
};

// Vendor and class requests; the stack builds bmRequestType from the
// function code (recipient) and the direction flag.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: bytes asked or sent; out: bytes transferred
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // MDL of the buffer; the stand-in uses the virtual address
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_CONTROL_GET_INTERFACE_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // MDL of the buffer; the stand-in uses the virtual address
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Reserved1[4];
  USHORT Interface;
  USHORT Reserved2;
};

struct _URB_CONTROL_GET_CONFIGURATION_REQUEST {
  _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  PVOID TransferBufferMDL;  // MDL of the buffer; the stand-in uses the virtual address
  URB* UrbLink;
  _URB_HCD_AREA hca;
  UCHAR Reserved1[8];
};

union URB {
  _URB_HEADER UrbHeader;
  _URB_SELECT_INTERFACE UrbSelectInterface;
  _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
  _URB_PIPE_REQUEST UrbPipeRequest;
  _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
  _URB_GET_FRAME_LENGTH UrbGetFrameLength;
  _URB_SET_FRAME_LENGTH UrbSetFrameLength;
  _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
  _URB_CONTROL_TRANSFER UrbControlTransfer;
  _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
  _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
  _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
  _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
  _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
  _URB_CONTROL_GET_INTERFACE_REQUEST UrbControlGetInterfaceRequest;
  _URB_CONTROL_GET_CONFIGURATION_REQUEST UrbControlGetConfigurationRequest;
};

// The platform's 64-bit sizes, which client drivers use to size URBs.
static_assert(sizeof(_URB_HEADER) == 24);
static_assert(sizeof(_URB_HCD_AREA) == 64);
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(offsetof(USBD_INTERFACE_INFORMATION, Pipes) == 24);
static_assert(sizeof(USBD_INTERFACE_LIST_ENTRY) == 16);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
static_assert(sizeof(_URB_SELECT_CONFIGURATION) == 88);
static_assert(offsetof(_URB_SELECT_CONFIGURATION, Interface) == 40);
static_assert(sizeof(_URB_SELECT_INTERFACE) == 80);
static_assert(sizeof(_URB_PIPE_REQUEST) == 40);
static_assert(sizeof(_URB_GET_CURRENT_FRAME_NUMBER) == 32);
static_assert(sizeof(_URB_CONTROL_TRANSFER) == 136);
static_assert(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER) == 128);
static_assert(sizeof(_URB_ISOCH_TRANSFER) == 152);
static_assert(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) == 140);
static_assert(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 136);
static_assert(sizeof(_URB_CONTROL_FEATURE_REQUEST) == 136);
