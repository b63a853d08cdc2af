// The object manager and the simulated processes: objects with reference
// counts and types, per-process handle tables, and the current process of
// each thread.
//
// Objects. An object is a body (a KEVENT, a FILE_OBJECT, a process) behind a
// header that holds its type, its references and its handles. The body
// pointer is what the platform hands out (ObReferenceObjectByHandle's
// Object); ObDereferenceObject of the last reference runs the object's
// delete procedure and frees it. Every live object is counted: one left at
// teardown is reported with its type and counts.
//
// Processes. A simulated user process has a bitness (64 or 32) and a handle
// table; the process of a thread is set with CurrentProcessScope (default:
// the machine's first 64-bit user process, made on first use). A 32-bit
// process's handles and pointers reach the kernel as their low 32 bits,
// sign-extended (WinKernel::FromUser32): 0xFFFFFFFF becomes the pseudo-handle
// -1, a buffer at 0x80000000 becomes a kernel address that every probe refuses.
//
// Handles are multiples of 4 from 4 upwards in each process. Kernel handles
// (OBJ_KERNEL_HANDLE) live in the system process, have the high bits set and
// are refused from UserMode. Closing the last handle of an object calls its
// type's close procedure (a file object's cleanup); its references keep it
// alive after that.
//
// ObReferenceObjectByHandle answers as the platform does:
//   unknown, closed, or (from UserMode) kernel handle   STATUS_INVALID_HANDLE
//   pseudo-handle -1/-2, or an object of another type   STATUS_OBJECT_TYPE_MISMATCH
//   UserMode without the desired access on the handle  STATUS_ACCESS_DENIED
// All calls here may be made up to DISPATCH_LEVEL except handle creation and
// closing (PASSIVE_LEVEL).
#pragma once

#include "Dispatcher.h"
#include "Irql.h"
#include "WinTypes.h"

using ACCESS_MASK = ULONG;
using PACCESS_MASK = ACCESS_MASK*;

constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
constexpr ACCESS_MASK EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3;
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF;

struct _OBJECT_TYPE;
using POBJECT_TYPE = _OBJECT_TYPE*;
struct _EPROCESS;
using PEPROCESS = _EPROCESS*;
using PKPROCESS = _EPROCESS*;

// The types drivers name, as the platform exports them: pointers to the type.
extern POBJECT_TYPE* ExEventObjectType;
extern POBJECT_TYPE* IoFileObjectType;
extern POBJECT_TYPE* PsProcessType;

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

inline HANDLE NtCurrentProcess() { return reinterpret_cast<HANDLE>(LONG_PTR{-1}); }
inline HANDLE NtCurrentThread() { return reinterpret_cast<HANDLE>(LONG_PTR{-2}); }
#define ZwCurrentProcess() NtCurrentProcess()

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation);
NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                    KPROCESSOR_MODE AccessMode);
LONG_PTR ObfReferenceObject(PVOID Object);
LONG_PTR ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)

PEPROCESS PsGetCurrentProcess();
HANDLE PsGetCurrentProcessId();
#define IoGetCurrentProcess PsGetCurrentProcess

namespace WinKernel {

// Kinds of objects, for CreateObject and the type checks.
struct ObjectTypeInfo {
  const char* name;
  // Called (PASSIVE_LEVEL) when the last handle to an object is closed.
  void (*closeLastHandle)(PVOID body);
};
// A type of a stand-in's own (the user-mode side's generic objects).
POBJECT_TYPE CreateObjectType(const ObjectTypeInfo& info);
const char* ObjectTypeName(POBJECT_TYPE type);
// Sets what closing an object's last handle does (the user-mode I/O
// stand-in's file cleanup).
void SetObjectTypeCloseProcedure(POBJECT_TYPE type, void (*closeLastHandle)(PVOID body));

// A new object of `type` with a zeroed body of `bodySize` bytes and one
// reference; `deleteProcedure` (may be null) runs before the memory is freed.
PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize, void (*deleteProcedure)(PVOID body));
POBJECT_TYPE ObjectTypeOf(PVOID body);
LONG_PTR ObjectReferences(PVOID body);
// Drops one reference unless it is the last, in one step with the count
// (false then, and the reference stays the caller's): what a holder that may
// not run the object's deletion where it is (at raised IRQL) does before it
// hands the last reference to a worker.
bool DereferenceUnlessLast(PVOID body);
LONG ObjectHandles(PVOID body);

// A notification or synchronization event object with one reference.
PKEVENT CreateEventObject(EVENT_TYPE type, BOOLEAN state);

// Processes.
PEPROCESS CreateUserProcess(int bitness, const char* name = "user");
// Closes every handle of the process (each a leak when `reportLeaks`), then
// drops the creator's reference.
void TerminateUserProcess(PEPROCESS process, bool reportLeaks = false);
PEPROCESS SystemProcess();
int ProcessBitness(PEPROCESS process);
bool Is32BitProcess(PEPROCESS process);
long ProcessHandleCount(PEPROCESS process);

// The process a CurrentProcessScope set on this thread (null: none, the
// default process is current). A thread started by a simulated process runs
// as that process.
PEPROCESS ScopedProcess();

// Makes `process` the current process of this thread while it lives.
class CurrentProcessScope {
 public:
  explicit CurrentProcessScope(PEPROCESS process);
  ~CurrentProcessScope();
  CurrentProcessScope(const CurrentProcessScope&) = delete;
  CurrentProcessScope& operator=(const CurrentProcessScope&) = delete;

 private:
  PEPROCESS previous_;
};

// A handle for `body` in `process`'s table (SystemProcess(): a kernel
// handle), with `access` granted; takes a reference of its own. Null when
// the table is full (injected with FailCalls("ObInsertObject")).
HANDLE InsertHandle(PEPROCESS process, PVOID body, ACCESS_MASK access);
// Removes the handle; STATUS_INVALID_HANDLE when it names nothing.
NTSTATUS CloseHandleIn(PEPROCESS process, HANDLE handle);
// A reference to the object a handle names in `process`, with its granted
// access; STATUS_INVALID_HANDLE when it names nothing.
NTSTATUS ReferenceHandle(PEPROCESS process, HANDLE handle, PVOID* body, ACCESS_MASK* granted);

// What a 32-bit process's value becomes in the kernel: the low 32 bits,
// sign-extended.
inline ULONG_PTR FromUser32(ULONG_PTR value) {
  return static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<LONG>(static_cast<ULONG>(value))));
}
// A value passed by the current process to the kernel: unchanged from a
// 64-bit process, FromUser32 from a 32-bit one.
ULONG_PTR FromCurrentProcess(ULONG_PTR value);
template <class T>
T* PointerFromCurrentProcess(T* pointer) {
  return reinterpret_cast<T*>(FromCurrentProcess(reinterpret_cast<ULONG_PTR>(pointer)));
}

}  // namespace WinKernel
