// NTSTATUS codes with the platform's values, and the test on them.
// Add a code here, in numeric order within its severity, when a caller needs it.
#pragma once

#include "WinTypes.h"

// True for both success and information codes, whose top bit is clear. STATUS_PENDING and
// STATUS_TIMEOUT therefore pass; a caller that must know whether the work finished has to compare
// with those codes.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// The severity is the top two bits. The cast to ULONG makes the shift fill with zeros; a negative
// status shifted as signed would keep its sign and never equal 2 or 3 in the tests below. Here
// 0x40000000 >> 30 is 1.
constexpr bool NT_INFORMATION(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 1; }
// 0x80000005 >> 30 is 2. A warning is negative, so it fails NT_SUCCESS although it is not an
// NT_ERROR.
constexpr bool NT_WARNING(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 2; }
// 0xC0000001 >> 30 is 3. This is narrower than !NT_SUCCESS, which also takes in warnings.
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

// Lets the table below be written with unsigned literals; those with the top bit set come out
// negative, which is what NT_SUCCESS relies on.
constexpr NTSTATUS NtStatusFromCode(ULONG code) { return static_cast<NTSTATUS>(code); }

// Success and information.
constexpr NTSTATUS STATUS_SUCCESS = NtStatusFromCode(0x00000000);
// Equal to STATUS_SUCCESS, so the two cannot both be case labels in one switch.
constexpr NTSTATUS STATUS_WAIT_0 = NtStatusFromCode(0x00000000);
// A wait for any of several objects returns STATUS_WAIT_0 plus the index of the object that
// satisfied it; this is index 1.
constexpr NTSTATUS STATUS_WAIT_1 = NtStatusFromCode(0x00000001);
constexpr NTSTATUS STATUS_ABANDONED = NtStatusFromCode(0x00000080);
constexpr NTSTATUS STATUS_ALERTED = NtStatusFromCode(0x00000101);
// A wait that ran out of time still passes NT_SUCCESS, so test for this value by name.
constexpr NTSTATUS STATUS_TIMEOUT = NtStatusFromCode(0x00000102);
// Not a final result: the request was accepted and its real status comes on completion.
constexpr NTSTATUS STATUS_PENDING = NtStatusFromCode(0x00000103);
constexpr NTSTATUS STATUS_REPARSE = NtStatusFromCode(0x00000104);
constexpr NTSTATUS STATUS_MORE_ENTRIES = NtStatusFromCode(0x00000105);
constexpr NTSTATUS STATUS_NOT_ALL_ASSIGNED = NtStatusFromCode(0x00000106);
constexpr NTSTATUS STATUS_SOME_NOT_MAPPED = NtStatusFromCode(0x00000107);
// Information severity: passes both NT_SUCCESS and NT_INFORMATION.
constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS = NtStatusFromCode(0x40000000);

// Warnings.
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NtStatusFromCode(0x80000005);
// Negative, so a loop that runs while NT_SUCCESS holds ends here; STATUS_MORE_ENTRIES is positive
// and keeps it going.
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NtStatusFromCode(0x8000001A);

// Errors.
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NtStatusFromCode(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NtStatusFromCode(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = NtStatusFromCode(0xC0000003);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = NtStatusFromCode(0xC0000004);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = NtStatusFromCode(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NtStatusFromCode(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NtStatusFromCode(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NtStatusFromCode(0xC000000E);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NtStatusFromCode(0xC0000010);
constexpr NTSTATUS STATUS_END_OF_FILE = NtStatusFromCode(0xC0000011);
constexpr NTSTATUS STATUS_NO_MEMORY = NtStatusFromCode(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NtStatusFromCode(0xC0000022);
// By convention no data was returned, whereas the warning STATUS_BUFFER_OVERFLOW goes with data
// cut to fit.
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NtStatusFromCode(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = NtStatusFromCode(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NtStatusFromCode(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NtStatusFromCode(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NtStatusFromCode(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NtStatusFromCode(0xC000003A);
constexpr NTSTATUS STATUS_DATA_OVERRUN = NtStatusFromCode(0xC000003C);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = NtStatusFromCode(0xC0000043);
constexpr NTSTATUS STATUS_DELETE_PENDING = NtStatusFromCode(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NtStatusFromCode(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NtStatusFromCode(0xC00000A3);
constexpr NTSTATUS STATUS_IO_TIMEOUT = NtStatusFromCode(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NtStatusFromCode(0xC00000BB);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = NtStatusFromCode(0xC00000E5);
// The suffix is the position of the rejected argument, counted from one.
constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = NtStatusFromCode(0xC00000EF);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = NtStatusFromCode(0xC00000F0);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_3 = NtStatusFromCode(0xC00000F1);
constexpr NTSTATUS STATUS_CANCELLED = NtStatusFromCode(0xC0000120);
constexpr NTSTATUS STATUS_CANNOT_DELETE = NtStatusFromCode(0xC0000121);
constexpr NTSTATUS STATUS_KEY_DELETED = NtStatusFromCode(0xC000017C);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NtStatusFromCode(0xC0000184);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = NtStatusFromCode(0xC000009C);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NtStatusFromCode(0xC000009D);
constexpr NTSTATUS STATUS_NOT_FOUND = NtStatusFromCode(0xC0000225);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NtStatusFromCode(0xC0000016);
constexpr NTSTATUS STATUS_DEVICE_BUSY = NtStatusFromCode(0x80000011);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = NtStatusFromCode(0xC0000206);
constexpr NTSTATUS STATUS_BAD_DESCRIPTOR_FORMAT = NtStatusFromCode(0xC00000E7);
constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = NtStatusFromCode(0xC0000095);
