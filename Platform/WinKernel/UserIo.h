// The system calls behind user-mode I/O: opening a device by its interface
// path, device-control requests, cancelling, closing. The user-mode stand-in
// (CreateFile, DeviceIoControl, CancelIoEx, CloseHandle) calls these for the
// current simulated process; they run the driver's dispatch routines in the
// caller's thread, as the platform does.
//
// Opening. The path's interface must be enabled (else
// STATUS_OBJECT_NAME_NOT_FOUND). Share access is checked per interface as
// the platform checks it for a file: an open that the earlier opens' share
// modes do not allow, or whose own share mode excludes what they hold, fails
// with STATUS_SHARING_VIOLATION. IRP_MJ_CREATE goes to the top of the
// device's stack with the file object, whose FileName is "\<reference
// string>" (empty without one). A related open (OpenRelatedFile) names its
// parent file in RelatedFileObject and carries a binary name: kernel
// streaming's pin and clock creation.
//
// Requests. The IRP carries the process (IoIs32bitProcess), RequestorMode
// UserMode and the file object. Buffers by the code's method: METHOD_NEITHER
// passes the user pointers (Type3InputBuffer, UserBuffer); METHOD_BUFFERED
// copies through a system buffer; the direct methods lock the output buffer
// in an MDL. A 32-bit process's pointers and handles arrive sign-extended
// from their low 32 bits. A synchronous request waits for completion; an
// asynchronous one (a file opened for overlapped I/O, with an I/O status
// block) returns STATUS_PENDING and, at completion, writes the status block
// and sets the event.
//
// Closing the last handle of a file (D6): the IRPs still pending on it are
// cancelled, IRP_MJ_CLEANUP is sent; IRP_MJ_CLOSE follows when the file's
// last reference goes (after the cancelled IRPs complete).
#pragma once

#include <string>

#include "IoManager.h"
#include "ObjectManager.h"
#include "WinTypes.h"

constexpr ULONG FILE_SHARE_READ = 0x00000001;
constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
constexpr ULONG FILE_SHARE_DELETE = 0x00000004;

// The file object of a handle's stand-in: how it was opened.
constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;

namespace WinKernel {

// Opens a device-interface path (\\?\... or \??\...) for the current process.
NTSTATUS UserCreateFile(PHANDLE handle, ACCESS_MASK access, const std::u16string& path, ULONG shareAccess,
                        bool synchronous);
// Opens a file related to an open one (`related`, a handle of the current
// process), with a binary name of `nameBytes` bytes.
NTSTATUS UserOpenRelatedFile(PHANDLE handle, ACCESS_MASK access, HANDLE related, const void* name, ULONG nameBytes,
                             bool synchronous);

// A device-control request. `event` (may be null) is set at completion;
// `ioStatus` is where an asynchronous request's status goes (user memory).
// The request is synchronous on a file opened for synchronous I/O, or when
// `wait`: it returns the final status and fills *ioStatus.
NTSTATUS UserDeviceIoControl(HANDLE file, HANDLE event, PIO_STATUS_BLOCK ioStatus, ULONG ioControlCode,
                             PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                             bool wait = false);
// Cancels the current process's requests pending on the file: those whose
// status block is `request`, or all when it is null. STATUS_NOT_FOUND when
// there were none.
NTSTATUS UserCancelIo(HANDLE file, PIO_STATUS_BLOCK request);
// Closes a handle of the current process.
NTSTATUS UserClose(HANDLE handle);

// Whether `handle` names an open file (device) in the current process.
bool IsFileHandle(HANDLE handle);
// Requests pending now, in all processes.
long PendingUserRequests();

}  // namespace WinKernel
