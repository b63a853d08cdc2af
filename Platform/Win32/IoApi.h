// Device I/O from user mode: opening a device interface, device-control
// requests, overlapped completion and cancelling.
//
//   HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
//   KSPROPERTY property{set, id, KSPROPERTY_TYPE_GET};
//   ULONG value = 0;
//   DWORD returned = 0;
//   if (!DeviceIoControl(h, IOCTL_KS_PROPERTY, &property, sizeof(property), &value, sizeof(value), &returned,
//                        nullptr)) {
//     DWORD error = GetLastError();  // the driver's status, mapped
//   }
//   CloseHandle(h);
//
// Paths are device-interface paths (\\?\...); nothing else opens here. A
// second open that the first one's share mode does not allow fails with
// ERROR_SHARING_VIOLATION; a disabled or missing interface with
// ERROR_FILE_NOT_FOUND. With FILE_FLAG_OVERLAPPED a request given an
// OVERLAPPED returns FALSE with ERROR_IO_PENDING while the driver holds it;
// GetOverlappedResult waits for it (on its hEvent, which must be set) and
// CancelIoEx cancels it. A failed request's status reaches GetLastError as
// the platform maps it (RtlNtStatusToDosError).
//
// The calls run in the caller's thread for the current simulated process
// (ObjectManager.h); they may block in the driver.
#pragma once

#include "Handles.h"
#include "SynchApi.h"
#include "UserIo.h"  // GENERIC_READ, FILE_SHARE_READ and the other access values
#include "WinTypes.h"

constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

struct OVERLAPPED {
  ULONG_PTR Internal;      // the status while pending and at completion
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  };
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
static_assert(sizeof(OVERLAPPED) == 32);

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// The narrow path is taken as UTF-8.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// FALSE with ERROR_NOT_FOUND when nothing of this process was pending there.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
BOOL CancelIo(HANDLE hFile);

// The platform's mapping of a status to an error code.
ULONG RtlNtStatusToDosError(NTSTATUS Status);
