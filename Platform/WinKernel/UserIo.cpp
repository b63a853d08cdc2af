/*
 * Turns user-mode open, control, cancel and close calls into IRPs sent to a device's driver. An
 * open builds a FileBody, claims share access, sends IRP_MJ_CREATE and hands out a handle. A
 * control request travels as an IoRequest tied to an IRP: it joins the file's pending list before
 * the driver sees it, OnUserRequestDone finishes it on the completing thread, and Release frees it
 * once the last hold goes. Closing the last handle cancels what is pending and sends
 * IRP_MJ_CLEANUP, while IRP_MJ_CLOSE waits for the last object reference, which requests in flight
 * also hold. The share table and the pending lists have separate locks.
 */
#include "UserIo.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "DeviceInterface.h"
#include "KernelInternal.h"
#include "NtStatus.h"
#include "Pool.h"
#include "UserMemory.h"
#include "WorkItem.h"

namespace {

struct IoRequest;

// The stand-in's file object: the platform's FILE_OBJECT first, so that the
// object's body is the FILE_OBJECT drivers see.
struct FileBody {
  FILE_OBJECT file{};
  PDEVICE_OBJECT device = nullptr;
  PFILE_OBJECT related = nullptr;  // referenced for the file's life
  std::u16string shareKey;         // empty: no share access held
  bool sharedRead = false;
  bool sharedWrite = false;
  bool readAccess = false;
  bool writeAccess = false;
  bool opened = false;  // IRP_MJ_CREATE succeeded: IRP_MJ_CLOSE is owed
  std::vector<WCHAR> name;
  Clock::PiMutex lock{"a file's request lock"};
  std::vector<IoRequest*> pending;  // guarded by lock
};

// Valid only for objects built by NewFile. Callers that start from a handle pass IoFileObjectType
// when they look it up, and the cast relies on that type check.
FileBody* BodyOf(PVOID object) { return reinterpret_cast<FileBody*>(object); }

// Totals over the opens of one interface. None of the other counts exceeds opens, so sharedRead <
// opens means that at least one holder refuses to share reading.
struct ShareState {
  ULONG opens = 0;
  ULONG readers = 0;
  ULONG writers = 0;
  ULONG sharedRead = 0;
  ULONG sharedWrite = 0;
};

Clock::PiMutex shareLock{"the share table's lock"};
std::map<std::u16string, ShareState> shares;  // guarded by shareLock
std::atomic<long> pendingRequests{0};

// Replaces generic rights with the specific bits that the share check and the control-code check
// test. GENERIC_READ becomes FILE_READ_DATA, READ_CONTROL and SYNCHRONIZE; without this step a
// file opened with it would count as having no read access.
ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & (GENERIC_READ | GENERIC_ALL)) mapped |= FILE_READ_DATA | READ_CONTROL | SYNCHRONIZE;
  if (access & (GENERIC_WRITE | GENERIC_ALL)) mapped |= FILE_WRITE_DATA | READ_CONTROL | SYNCHRONIZE;
  if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
  return mapped;
}

// IoCheckShareAccess and IoSetShareAccess in one step.
NTSTATUS TakeShareAccess(FileBody* f, const std::u16string& key, ACCESS_MASK access, ULONG shareMode) {
  const bool read = (access & FILE_READ_DATA) != 0;
  const bool write = (access & FILE_WRITE_DATA) != 0;
  const bool shareRead = (shareMode & FILE_SHARE_READ) != 0;
  const bool shareWrite = (shareMode & FILE_SHARE_WRITE) != 0;
  std::lock_guard lock(shareLock);
  ShareState& s = shares[key];
  // The first two tests ask whether the holders allow this open, the last two whether this open
  // allows the holders. Example: a reader sharing only reads leaves opens 1, readers 1, sharedRead
  // 1, sharedWrite 0. A second open that wants to write fails because 0 < 1; one that reads and
  // shares reading passes.
  if ((read && s.sharedRead < s.opens) || (write && s.sharedWrite < s.opens) || (!shareRead && s.readers > 0) ||
      (!shareWrite && s.writers > 0)) {
    if (s.opens == 0) shares.erase(key);
    return STATUS_SHARING_VIOLATION;
  }
  ++s.opens;
  s.readers += read ? 1 : 0;
  s.writers += write ? 1 : 0;
  s.sharedRead += shareRead ? 1 : 0;
  s.sharedWrite += shareWrite ? 1 : 0;
  // A non-empty key marks the claim as held. The four flags record what was counted, so that
  // ReleaseShareAccess subtracts exactly the same amounts.
  f->shareKey = key;
  f->readAccess = read;
  f->writeAccess = write;
  f->sharedRead = shareRead;
  f->sharedWrite = shareWrite;
  return STATUS_SUCCESS;
}

// May run twice for one file, at the last handle's close and again at deletion; the cleared key
// makes the second call do nothing. Related files never claim share access, so they return at once
// too.
void ReleaseShareAccess(FileBody* f) {
  if (f->shareKey.empty()) return;
  std::lock_guard lock(shareLock);
  ShareState& s = shares[f->shareKey];
  --s.opens;
  s.readers -= f->readAccess ? 1 : 0;
  s.writers -= f->writeAccess ? 1 : 0;
  s.sharedRead -= f->sharedRead ? 1 : 0;
  s.sharedWrite -= f->sharedWrite ? 1 : 0;
  if (s.opens == 0) shares.erase(f->shareKey);
  f->shareKey.clear();
}

// Sends a create, cleanup or close IRP and waits for the driver's answer. These IRPs bypass the
// pending list, so CancelRequests never finds them.
NTSTATUS SendFileIrp(FileBody* f, UCHAR major, ULONG shareAccess = 0) {
  PIRP irp = WinKernel::AllocateIrpForCall(f->device);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = &f->file;
  WinKernel::SetIrpIssuer(irp, PsGetCurrentProcess());
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = &f->file;
  if (major == IRP_MJ_CREATE) {
    next->Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
  }
  return WinKernel::CallDriverAndWait(f->device, irp);
}

// The last reference: IRP_MJ_CLOSE when the open succeeded.
void DeleteFile(PVOID body) {
  // A file whose create failed or was never sent has opened false, so the driver gets no close for
  // a file it did not accept.
  FileBody* f = BodyOf(body);
  if (f->opened) {
    SendFileIrp(f, IRP_MJ_CLOSE);
    // The device's count of open files, as the platform keeps it in the
    // device object: a removal may wait for it to reach 0.
    if (InterlockedDecrement(&f->device->ReferenceCount) == 0) WinKernel::OnLastFileClosed(f->device);
  }
  ReleaseShareAccess(f);
  // The parent is let go only after this file's IRP_MJ_CLOSE, so a driver handling that close can
  // still reach RelatedFileObject. Dropping it may in turn delete the parent.
  if (f->related != nullptr) {
    ObDereferenceObject(f->related);
  }
  // NewFile constructed the body in place inside the object's storage, so the destructor has to be
  // called by hand; the vectors and strings would leak otherwise.
  f->~FileBody();
}

struct IoRequest {
  PIRP irp = nullptr;
  FileBody* file = nullptr;
  PKEVENT userEvent = nullptr;         // referenced; set at completion
  PIO_STATUS_BLOCK userIosb = nullptr;  // user memory (asynchronous requests)
  bool synchronous = true;
  ULONG outputLength = 0;
  IO_STATUS_BLOCK result{};
  KEVENT done;                // synchronous requests: set when released
  // Starts at 1 for the IRP. A canceller raises it under the file's lock while the request is
  // still listed, so the count cannot have reached 0 by then.
  std::atomic<int> holds{1};  // the IRP, and each canceller while it cancels
};

void DereferenceFileWork(PDEVICE_OBJECT, PVOID context);

// Carries the work item along with the file, because the work routine must free the item itself.
struct DeferredDereference {
  PIO_WORKITEM item;
  PVOID file;
};

// Drops a request's file reference. The last one (which sends IRP_MJ_CLOSE)
// waits for a work item, as on the platform, where the completion's end
// runs apart from the driver that completes: the completing thread may be
// inside the driver (a pin's Process completing a frame), and the close,
// which stops the pin, would wait for that very routine. Whether it is the
// last is decided in one step with the count: two requests completing at
// once on two processors would each see the other's reference, and the
// later would close the file where it completes.
void DereferenceFile(FileBody* f) {
  if (WinKernel::DereferenceUnlessLast(f)) return;
  PIO_WORKITEM item = IoAllocateWorkItem(f->device);
  auto* deferred = item != nullptr ? new (std::nothrow) DeferredDereference{item, f} : nullptr;
  if (deferred == nullptr) {
    // With no memory to defer, the reference is dropped on this thread, so that the file is not
    // leaked.
    if (item != nullptr) IoFreeWorkItem(item);
    ObDereferenceObject(f);
    return;
  }
  IoQueueWorkItem(item, &DereferenceFileWork, DelayedWorkQueue, deferred);
}

void DereferenceFileWork(PDEVICE_OBJECT, PVOID context) {
  auto* deferred = static_cast<DeferredDereference*>(context);
  ObDereferenceObject(deferred->file);
  IoFreeWorkItem(deferred->item);
  delete deferred;
}

void Release(IoRequest* request) {
  // fetch_sub returns the count before the decrement: 2 means that another holder remains, 1 that
  // this caller was the last and must tear the request down.
  if (request->holds.fetch_sub(1) != 1) return;
  IoFreeIrp(request->irp);
  // Read before the event or the delete below, since after either of them the request may no
  // longer exist.
  FileBody* file = request->file;
  if (request->synchronous) {
    KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);  // the waiter owns the request from here
  } else {
    delete request;
  }
  DereferenceFile(file);
}

// Completion of a user request: the I/O manager's part, then release.
NTSTATUS OnUserRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* request = static_cast<IoRequest*>(context);
  // The copies go to the issuer's memory, whichever thread completes.
  WinKernel::CurrentProcessScope issuer(WinKernel::IrpProcess(irp));
  IO_STATUS_BLOCK status = irp->IoStatus;
  if (irp->Flags & IRP_BUFFERED_IO) {
    // Only METHOD_BUFFERED requests with an output buffer carry IRP_INPUT_OPERATION; for the
    // direct methods the system buffer holds input alone. NT_ERROR excludes warnings, so a driver
    // that returns STATUS_BUFFER_OVERFLOW still gets its partial data delivered.
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status.Status) && irp->UserBuffer != nullptr) {
      // Caps the copy at the caller's buffer: a driver reporting 100 bytes for a 64-byte buffer
      // has 64 copied.
      const ULONG_PTR n = std::min<ULONG_PTR>(status.Information, request->outputLength);
      // An output buffer the caller cannot have written (read-only, freed)
      // fails the request: no bytes were returned.
      if (!WinKernel::TryCopyToUser(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, n)) {
        status.Status = STATUS_ACCESS_VIOLATION;
        status.Information = 0;
      }
    }
    if (irp->Flags & IRP_DEALLOCATE_BUFFER) {
      ExFreePool(irp->AssociatedIrp.SystemBuffer);
    }
    irp->AssociatedIrp.SystemBuffer = nullptr;
    irp->Flags &= ~(IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION);
  }
  if (irp->MdlAddress != nullptr) {
    // Unlocking comes first, because IoFreeMdl reports a violation for an MDL whose pages are
    // still locked.
    MmUnlockPages(irp->MdlAddress);
    IoFreeMdl(irp->MdlAddress);
    irp->MdlAddress = nullptr;
  }
  request->result = status;
  {
    std::lock_guard lock(request->file->lock);
    // Must precede Release. Once the request is off the list no new canceller can take a hold, so
    // the count can only fall from here.
    std::erase(request->file->pending, request);
  }
  --pendingRequests;
  if (!request->synchronous && request->userIosb != nullptr) {
    WinKernel::TryCopyToUser(request->userIosb, &status, sizeof(status));
  }
  // Signalled after the status block is written, so that a thread woken by the event reads the
  // final status and not STATUS_PENDING.
  if (request->userEvent != nullptr) {
    KeSetEvent(request->userEvent, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(request->userEvent);
    request->userEvent = nullptr;
  }
  Release(request);
  // Stops the I/O manager from processing the IRP further: Release may already have freed it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Cancels the requests pending on a file that `select` picks; returns how many.
template <class Select>
int CancelRequests(FileBody* f, Select select) {
  // Works in two passes because IoCancelIrp can complete the IRP on this very thread, and
  // OnUserRequestDone then takes the file's lock. The holds taken in the first pass keep requests
  // and IRPs alive until the second has dealt with them.
  std::vector<IoRequest*> chosen;
  {
    std::lock_guard lock(f->lock);
    for (IoRequest* r : f->pending) {
      if (select(r)) {
        r->holds.fetch_add(1);
        chosen.push_back(r);
      }
    }
  }
  for (IoRequest* r : chosen) {
    IoCancelIrp(r->irp);
    Release(r);
  }
  // Counts the requests picked, including any that completed by themselves before the cancel
  // reached them.
  return static_cast<int>(chosen.size());
}

// The last handle closed: pending requests cancelled, then IRP_MJ_CLEANUP.
void CloseLastFileHandle(PVOID body) {
  FileBody* f = BodyOf(body);
  CancelRequests(f, [](IoRequest*) { return true; });
  if (f->opened) {
    SendFileIrp(f, IRP_MJ_CLEANUP);
  }
  // Share access ends with the last handle, not the last reference, so the interface can be opened
  // again while cancelled requests still keep this file alive.
  ReleaseShareAccess(f);
}

PVOID NewFile(PDEVICE_OBJECT device) {
  PVOID body = WinKernel::CreateObject(*IoFileObjectType, sizeof(FileBody), &DeleteFile);
  if (body == nullptr) return nullptr;
  // Constructed before anything can drop the reference, since DeleteFile reads the fields and runs
  // the destructor.
  auto* f = new (body) FileBody;
  f->device = device;
  f->file.Type = 5;
  f->file.Size = sizeof(FILE_OBJECT);
  f->file.DeviceObject = device;
  return body;
}

void SetName(FileBody* f, const void* bytes, ULONG length) {
  // Rounds an odd byte count up and adds a zero WCHAR. A 3-byte name gets (3 + 1) / 2 + 1 = 3
  // WCHARs, so Length is 3 and MaximumLength 6; an empty name still has a valid buffer.
  f->name.assign((length + 1) / sizeof(WCHAR) + 1, 0);
  std::memcpy(f->name.data(), bytes, length);
  f->file.FileName.Buffer = f->name.data();
  f->file.FileName.Length = static_cast<USHORT>(length);
  f->file.FileName.MaximumLength = static_cast<USHORT>(f->name.size() * sizeof(WCHAR));
}

// Consumes the caller's reference to the body, whatever the outcome. If the create fails, dropping
// it deletes the file and gives back its share access.
NTSTATUS OpenFile(PVOID body, PHANDLE handle, ACCESS_MASK access, ULONG shareAccess) {
  FileBody* f = BodyOf(body);
  NTSTATUS status = SendFileIrp(f, IRP_MJ_CREATE, shareAccess);
  if (NT_SUCCESS(status)) {
    // Set before the handle is inserted: should that fail, the driver has already accepted the
    // file and is still owed both the cleanup sent here and the close sent by DeleteFile.
    f->opened = true;
    InterlockedIncrement(&f->device->ReferenceCount);
    *handle = WinKernel::InsertHandle(PsGetCurrentProcess(), body, access);
    if (*handle == nullptr) {
      CloseLastFileHandle(body);
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  ObDereferenceObject(body);  // the creation's reference: the handle holds its own
  return status;
}

void InstallCloseProcedure() {
  static std::once_flag once;
  std::call_once(once, [] { WinKernel::SetObjectTypeCloseProcedure(*IoFileObjectType, &CloseLastFileHandle); });
}

}  // namespace

namespace WinKernel {

NTSTATUS UserCreateFile(PHANDLE handle, ACCESS_MASK access, const std::u16string& path, ULONG shareAccess,
                        bool synchronous) {
  if (!RequireIrql(PASSIVE_LEVEL, "NtCreateFile")) return STATUS_INVALID_DEVICE_STATE;
  InstallCloseProcedure();
  *handle = nullptr;
  InterfaceTarget target;
  NTSTATUS status = ResolveDeviceInterface(path, &target);
  if (!NT_SUCCESS(status)) return status;
  PVOID body = NewFile(target.device);
  if (body == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  FileBody* f = BodyOf(body);
  if (synchronous) f->file.Flags |= FO_SYNCHRONOUS_IO;
  const std::u16string name = target.referenceString.empty() ? std::u16string() : u"\\" + target.referenceString;
  SetName(f, name.data(), static_cast<ULONG>(name.size() * sizeof(WCHAR)));
  const ACCESS_MASK granted = MapGenericAccess(access);
  // Claimed before the create is sent, so the driver never sees an open that the share modes
  // forbid.
  status = TakeShareAccess(f, target.identity, granted, shareAccess);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(body);
    return status;
  }
  return OpenFile(body, handle, granted, shareAccess);
}

NTSTATUS UserOpenRelatedFile(PHANDLE handle, ACCESS_MASK access, HANDLE related, const void* name, ULONG nameBytes,
                             bool synchronous) {
  if (!RequireIrql(PASSIVE_LEVEL, "NtCreateFile")) return STATUS_INVALID_DEVICE_STATE;
  InstallCloseProcedure();
  *handle = nullptr;
  // Keeps the sizes within a USHORT: the largest name, 65520 bytes, makes SetName allocate 32761
  // WCHARs, a MaximumLength of 65522.
  if (nameBytes > 0xFFF0) return STATUS_OBJECT_NAME_INVALID;
  std::vector<unsigned char> bytes(nameBytes);
  // The name comes from the user-mode library's own buffer (a 32-bit caller's
  // is thunked to this layout on the way), not from the caller's memory.
  if (nameBytes > 0 && name == nullptr) return STATUS_ACCESS_VIOLATION;
  if (nameBytes > 0) std::memcpy(bytes.data(), name, nameBytes);
  PVOID parent = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(FromCurrentProcess(reinterpret_cast<ULONG_PTR>(related))),
                                              0, *IoFileObjectType, UserMode, &parent, nullptr);
  if (!NT_SUCCESS(status)) return status;
  PVOID body = NewFile(BodyOf(parent)->device);
  if (body == nullptr) {
    ObDereferenceObject(parent);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  FileBody* f = BodyOf(body);
  // The parent's reference passes to the new file here; DeleteFile drops it, so later failures
  // must not.
  f->related = static_cast<PFILE_OBJECT>(parent);
  f->file.RelatedFileObject = f->related;
  if (synchronous) f->file.Flags |= FO_SYNCHRONOUS_IO;
  SetName(f, bytes.data(), nameBytes);
  return OpenFile(body, handle, MapGenericAccess(access), FILE_SHARE_READ | FILE_SHARE_WRITE);
}

NTSTATUS UserDeviceIoControl(HANDLE file, HANDLE event, PIO_STATUS_BLOCK ioStatus, ULONG ioControlCode,
                             PVOID inputBuffer, ULONG inputLength, PVOID outputBuffer, ULONG outputLength,
                             bool wait) {
  if (!RequireIrql(PASSIVE_LEVEL, "NtDeviceIoControlFile")) return STATUS_INVALID_DEVICE_STATE;
  file = reinterpret_cast<HANDLE>(FromCurrentProcess(reinterpret_cast<ULONG_PTR>(file)));
  event = reinterpret_cast<HANDLE>(FromCurrentProcess(reinterpret_cast<ULONG_PTR>(event)));
  inputBuffer = PointerFromCurrentProcess(inputBuffer);
  outputBuffer = PointerFromCurrentProcess(outputBuffer);
  PVOID object = nullptr;
  ACCESS_MASK granted = 0;
  OBJECT_HANDLE_INFORMATION info{};
  NTSTATUS status = ObReferenceObjectByHandle(file, 0, *IoFileObjectType, UserMode, &object, &info);
  if (!NT_SUCCESS(status)) return status;
  granted = info.GrantedAccess;
  FileBody* f = BodyOf(object);
  // Bits 14 and 15 of a control code state the access it needs, bits 0 and 1 its buffer method.
  // Code 0x22C004 gives 3 here, so the handle needs both read and write data access, and method 0,
  // METHOD_BUFFERED.
  const ULONG requiredAccess = (ioControlCode >> 14) & 3;
  if (((requiredAccess & FILE_READ_ACCESS) && !(granted & FILE_READ_DATA)) ||
      ((requiredAccess & FILE_WRITE_ACCESS) && !(granted & FILE_WRITE_DATA))) {
    ObDereferenceObject(object);
    return STATUS_ACCESS_DENIED;
  }
  PKEVENT userEvent = nullptr;
  if (event != nullptr) {
    status = ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                       reinterpret_cast<PVOID*>(&userEvent), nullptr);
    if (!NT_SUCCESS(status)) {
      ObDereferenceObject(object);
      return status;
    }
    // Cleared before the request is sent, so that a signal left by an earlier request is not taken
    // for this one's completion.
    KeClearEvent(userEvent);
  }
  const bool synchronous = wait || (f->file.Flags & FO_SYNCHRONOUS_IO) != 0;
  auto fail = [&](NTSTATUS s) {
    if (userEvent != nullptr) ObDereferenceObject(userEvent);
    ObDereferenceObject(object);
    return s;
  };
  if (!synchronous) {
    // Written before the driver is called. The request may complete inside IoCallDriver, and
    // writing STATUS_PENDING afterwards would overwrite the final status.
    const IO_STATUS_BLOCK pending{{STATUS_PENDING}, 0};
    if (ioStatus == nullptr || !TryCopyToUser(ioStatus, &pending, sizeof(pending))) {
      return fail(STATUS_ACCESS_VIOLATION);
    }
  }

  IoRequest local;
  // A synchronous request lives in this stack frame, so the function must not return once the IRP
  // is sent until done is set.
  IoRequest* request = synchronous ? &local : new (std::nothrow) IoRequest;
  if (request == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
  // Undoes a request that has not been sent. After IoCallDriver the same cleanup belongs to
  // OnUserRequestDone and Release.
  auto discard = [&](NTSTATUS s) {
    if (PIRP irp = request->irp) {
      if (irp->MdlAddress != nullptr) IoFreeMdl(irp->MdlAddress);
      if (irp->AssociatedIrp.SystemBuffer != nullptr) ExFreePool(irp->AssociatedIrp.SystemBuffer);
      IoFreeIrp(irp);
    }
    if (!synchronous) delete request;
    return fail(s);
  };
  request->file = f;
  request->synchronous = synchronous;
  request->userEvent = userEvent;
  // Null for synchronous requests, so completion writes no block and UserCancelIo does not match
  // them by status block.
  request->userIosb = synchronous ? nullptr : ioStatus;
  request->outputLength = outputLength;
  KeInitializeEvent(&request->done, NotificationEvent, FALSE);
  PIRP irp = AllocateIrpForCall(f->device);
  if (irp == nullptr) return discard(STATUS_INSUFFICIENT_RESOURCES);
  request->irp = irp;

  const ULONG method = ioControlCode & 3;
  if (method == METHOD_NEITHER) {
    irp->UserBuffer = outputBuffer;
  } else {
    // METHOD_BUFFERED shares one buffer for both directions: 16 bytes in and 64 out need 64. The
    // direct methods buffer only the input, here 16.
    const ULONG length = method == METHOD_BUFFERED ? std::max(inputLength, outputLength) : inputLength;
    if (length > 0) {
      PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, length, PoolTag("IoSb"));
      if (buffer == nullptr) return discard(STATUS_INSUFFICIENT_RESOURCES);
      irp->AssociatedIrp.SystemBuffer = buffer;
      irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
      if (!TryCopyFromUser(buffer, inputBuffer, inputLength)) return discard(STATUS_ACCESS_VIOLATION);
    }
    if (method == METHOD_BUFFERED) {
      const auto out = reinterpret_cast<ULONG_PTR>(outputBuffer);
      // The first comparison catches a sum that wraps: 0xFFFFFFFFFFFFFFF0 + 0x20 gives 0x10. Only
      // the address range is tested here; whether the pages can be written shows at completion.
      if (outputLength > 0 && (out + outputLength < out || out + outputLength > MM_USER_PROBE_ADDRESS)) {
        return discard(STATUS_ACCESS_VIOLATION);
      }
      if (outputLength > 0) irp->Flags |= IRP_INPUT_OPERATION;
    } else if (outputLength > 0) {
      // Passing the IRP makes IoAllocateMdl store the MDL in MdlAddress, where discard and the
      // completion routine find it.
      PMDL mdl = IoAllocateMdl(outputBuffer, outputLength, FALSE, FALSE, irp);
      if (mdl == nullptr) return discard(STATUS_INSUFFICIENT_RESOURCES);
      try {
        // For METHOD_IN_DIRECT the driver reads from this buffer, so read access is enough;
        // METHOD_OUT_DIRECT needs it writable. A bad buffer raises an exception, turned into the
        // returned status below.
        MmProbeAndLockPages(mdl, UserMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
      } catch (const KernelException& e) {
        return discard(e.Status());
      }
    }
    irp->UserBuffer = outputBuffer;
  }
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = &f->file;
  SetIrpIssuer(irp, PsGetCurrentProcess());
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->FileObject = &f->file;
  next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  next->Parameters.DeviceIoControl.Type3InputBuffer = method == METHOD_NEITHER ? inputBuffer : nullptr;
  // The three TRUE values ask for the routine on success, error and cancellation alike, as it is
  // what frees the request.
  IoSetCompletionRoutine(irp, &OnUserRequestDone, request, TRUE, TRUE, TRUE);
  {
    std::lock_guard lock(f->lock);
    // Listed before the call, since completion may happen inside it. Adding the request afterwards
    // could leave a pointer to a finished request in the list.
    f->pending.push_back(request);
  }
  ++pendingRequests;
  // The request holds the file's reference from here; the event's too.
  status = IoCallDriver(f->device, irp);
  // An asynchronous request may already be deleted by now, so nothing here may touch it.
  if (!synchronous) {
    return status;
  }
  // Waits even when the driver completed at once: a canceller may still hold the request, and done
  // is set only when the last hold is gone.
  KeWaitForSingleObject(&request->done, Executive, UserMode, FALSE, nullptr);
  if (ioStatus != nullptr) {
    *ioStatus = request->result;
  }
  return request->result.Status;
}

NTSTATUS UserCancelIo(HANDLE file, PIO_STATUS_BLOCK request) {
  file = reinterpret_cast<HANDLE>(FromCurrentProcess(reinterpret_cast<ULONG_PTR>(file)));
  request = PointerFromCurrentProcess(request);
  PVOID object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(file, 0, *IoFileObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  // Requests that another process issued through the same file are left alone.
  const int cancelled = CancelRequests(BodyOf(object), [&](IoRequest* r) {
    return r->irp != nullptr && IrpProcess(r->irp) == PsGetCurrentProcess() &&
           (request == nullptr || r->userIosb == request);
  });
  ObDereferenceObject(object);
  return cancelled > 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS UserClose(HANDLE handle) {
  handle = reinterpret_cast<HANDLE>(FromCurrentProcess(reinterpret_cast<ULONG_PTR>(handle)));
  // Refuses handles with the top bit set before any lookup. A 32-bit process's 0x80000004 is
  // sign-extended to 0xFFFFFFFF80000004 and is refused as well.
  if ((reinterpret_cast<ULONG_PTR>(handle) >> 63) != 0) return STATUS_INVALID_HANDLE;
  return CloseHandleIn(PsGetCurrentProcess(), handle);
}

bool IsFileHandle(HANDLE handle) {
  PVOID object = nullptr;
  if (!NT_SUCCESS(ReferenceHandle(PsGetCurrentProcess(), handle, &object, nullptr))) return false;
  // The reference taken above keeps the object alive while its type is read, even if another
  // thread closes the handle meanwhile.
  const bool file = ObjectTypeOf(object) == *IoFileObjectType;
  ObDereferenceObject(object);
  return file;
}

long PendingUserRequests() { return pendingRequests.load(); }

}  // namespace WinKernel
