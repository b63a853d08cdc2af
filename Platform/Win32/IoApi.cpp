/*
 * Carries Win32 device calls to the WinKernel entry points and turns the NTSTATUS that comes back
 * into a BOOL or handle plus the last error. An overlapped request spans several calls:
 * DeviceIoControl starts it with the caller's OVERLAPPED serving as the status block,
 * GetOverlappedResult later reads the outcome from that same memory, and CancelIoEx names the
 * request by that address. The OVERLAPPED is therefore shared state and must stay in place until
 * the request has ended.
 */
#include "IoApi.h"

#include "Win32Internal.h"

namespace {

struct StatusError {
  NTSTATUS status;
  ULONG error;
};

// The platform's mapping, for the statuses that reach user mode here.
constexpr StatusError kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PENDING, ERROR_IO_PENDING},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_PARAMETER_3, ERROR_INVALID_PARAMETER},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
    {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
    {STATUS_PROPSET_NOT_FOUND, ERROR_SET_NOT_FOUND},
    {STATUS_NO_MATCH, ERROR_NO_MATCH},
    {STATUS_DATATYPE_MISALIGNMENT, ERROR_NOACCESS},
};

// FALSE with the status's error, or TRUE.
BOOL Result(NTSTATUS status) {
  // STATUS_PENDING (0x103) has success severity, so NT_ERROR alone would let it through as TRUE.
  if (NT_ERROR(status) || status == STATUS_PENDING) {
    Win32Internal::SetLastErrorFromStatus(status);
    return FALSE;
  }
  if (NT_WARNING(status)) {
    // Warnings fail the call too (ERROR_MORE_DATA), with the data returned.
    Win32Internal::SetLastErrorFromStatus(status);
    return FALSE;
  }
  // Success and informational statuses leave the last error as it was.
  return TRUE;
}

}  // namespace

// The first matching row wins. A status without a row falls back on its severity: success and
// informational ones give ERROR_SUCCESS, warnings and errors ERROR_GEN_FAILURE.
ULONG RtlNtStatusToDosError(NTSTATUS Status) {
  for (const auto& entry : kStatusErrors) {
    if (entry.status == Status) return entry.error;
  }
  return NT_SUCCESS(Status) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

// The security attributes and the template handle are ignored.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (dwCreationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_ACCESS_DENIED);  // devices are opened, never created
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = nullptr;
  // The last argument asks for a synchronous handle, which is what a caller gets without
  // FILE_FLAG_OVERLAPPED.
  const NTSTATUS status = WinKernel::UserCreateFile(&handle, dwDesiredAccess, lpFileName, dwShareMode,
                                                    (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0);
  if (!NT_SUCCESS(status)) {
    Win32Internal::SetLastErrorFromStatus(status);
    return INVALID_HANDLE_VALUE;
  }
  // Clears whatever an earlier call left, so GetLastError after a successful open reads 0.
  SetLastError(ERROR_SUCCESS);
  return handle;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  // Checked before the conversion, which comes ahead of CreateFileW's own null check.
  if (lpFileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string wide = Win32Internal::ToUtf16(lpFileName);
  return CreateFileW(wide.c_str(), dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                     dwFlagsAndAttributes, hTemplateFile);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
  IO_STATUS_BLOCK ioStatus{};
  HANDLE event = nullptr;
  PIO_STATUS_BLOCK target = &ioStatus;
  if (lpOverlapped != nullptr) {
    event = lpOverlapped->hEvent;
    // Internal and InternalHigh lie where a status block has its status and byte count, so
    // completion is written straight into the caller's OVERLAPPED.
    target = reinterpret_cast<PIO_STATUS_BLOCK>(lpOverlapped);
  }
  // Without an OVERLAPPED the call waits for the request, whatever the handle.
  const NTSTATUS status = WinKernel::UserDeviceIoControl(hDevice, event, target, dwIoControlCode, lpInBuffer,
                                                         nInBufferSize, lpOutBuffer, nOutBufferSize,
                                                         lpOverlapped == nullptr);
  // The request still owns the OVERLAPPED here, so the byte count is left unwritten and
  // GetOverlappedResult delivers it later.
  if (status == STATUS_PENDING) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  // An overlapped request on a synchronous handle, or one completed at once,
  // has its result here too.
  const IO_STATUS_BLOCK& done = lpOverlapped != nullptr && target->Status != STATUS_PENDING ? *target : ioStatus;
  // An error reports 0 bytes, but a warning keeps its count: STATUS_BUFFER_OVERFLOW with 16 bytes
  // written gives FALSE, ERROR_MORE_DATA and 16.
  if (lpBytesReturned != nullptr) {
    *lpBytesReturned = static_cast<DWORD>(NT_ERROR(status) ? 0 : done.Information);
  }
  if (lpOverlapped != nullptr && target == &ioStatus) {
    lpOverlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
    lpOverlapped->InternalHigh = done.Information;
  }
  return Result(status);
}

// The file handle is not used: the status comes from the OVERLAPPED and the waiting is done on its
// event.
BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
  if (lpOverlapped == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto pending = [&] {
    // The acquire load keeps the later reads of the status and InternalHigh from moving ahead of
    // this check.
    return static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)) == STATUS_PENDING;
  };
  if (pending()) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    // Without an event there is nothing to wait on, so a null hEvent fails just as a failed wait
    // does.
    if (lpOverlapped->hEvent == nullptr || WaitForSingleObject(lpOverlapped->hEvent, INFINITE) != WAIT_OBJECT_0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // The event is set after the status block is written.
  }
  const auto status = static_cast<NTSTATUS>(lpOverlapped->Internal);
  if (lpNumberOfBytesTransferred != nullptr) {
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  }
  return Result(status);
}

BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  // The request is identified by the status block address that DeviceIoControl passed on. A null
  // OVERLAPPED makes the same call as CancelIo.
  const NTSTATUS status = WinKernel::UserCancelIo(hFile, reinterpret_cast<PIO_STATUS_BLOCK>(lpOverlapped));
  return Result(status);
}

BOOL CancelIo(HANDLE hFile) {
  const NTSTATUS status = WinKernel::UserCancelIo(hFile, nullptr);
  // Having nothing to cancel counts as success here, whereas CancelIoEx reports ERROR_NOT_FOUND.
  return status == STATUS_NOT_FOUND ? TRUE : Result(status);
}
