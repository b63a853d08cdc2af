// The user address space as the kernel sees it: probes, guarded copies,
// memory descriptor lists (MDLs) with locked pages and their kernel mappings.
//
// A probe failure raises, as the platform raises an exception into the
// driver's exception handler: here ExRaiseStatus throws KernelException,
// which the driver catches at its probe sites:
//
//   try {
//     MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
//   } catch (const KernelException& e) {
//     status = e.Status();  // STATUS_ACCESS_VIOLATION
//   }
//
// From UserMode a range fails when it wraps, when any byte lies at or above
// MM_USER_PROBE_ADDRESS, when it names memory that is not the current
// process's (a pool block, a kernel mapping, another process's allocation,
// memory freed; for a 32-bit process anything but its own allocations), when
// a page is not mapped, or (for write or modify access) when a page is
// read-only. Pages are tested without crashing the
// process: a fault inside a guarded access is caught and turned into the
// raise.
//
// Kernel mappings (MmMapLockedPagesSpecifyCache, MmGetSystemAddressForMdlSafe)
// of memory from WinKernel::AllocateUserMemory are a separate alias of the
// same pages. After MmUnlockPages (or MmUnmapLockedPages) the alias is made
// inaccessible, so that a use after unlock faults: on virtual time from the
// next instant of the clock on (the aliases unlocked within one instant are
// closed together, and at once when many wait), on real time at once. The
// addresses are kept for the next mapping of the same part of the same
// allocation (a streaming client's buffers come again and again; one mapped
// again within the instant costs nothing) and otherwise stay reserved and
// inaccessible. Other memory (the stack, the heap) is mapped at its own
// address.
//
// Locked MDLs and allocated MDLs are counted; one left at teardown is
// reported (PagesLocked).
#pragma once

#include <exception>

#include "IoManager.h"
#include "ObjectManager.h"
#include "Pool.h"  // PAGE_SIZE, MEMORY_CACHING_TYPE
#include "WinTypes.h"

constexpr ULONG_PTR MM_USER_PROBE_ADDRESS = 0x7FFFFFFF0000ULL;
extern const ULONG_PTR MmUserProbeAddress;
extern const PVOID MmHighestUserAddress;

inline ULONG_PTR PAGE_ALIGN_VALUE(ULONG_PTR va) { return va & ~ULONG_PTR{PAGE_SIZE - 1}; }
inline ULONG BYTE_OFFSET(const void* va) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1)); }
inline ULONG ADDRESS_AND_SIZE_TO_SPAN_PAGES(const void* va, SIZE_T size) {
  return static_cast<ULONG>((BYTE_OFFSET(va) + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// What ExRaiseStatus throws; the driver's handler reads the status.
class KernelException : public std::exception {
 public:
  explicit KernelException(NTSTATUS status) : status_(status) {}
  NTSTATUS Status() const { return status_; }
  const char* what() const noexcept override { return "kernel exception"; }

 private:
  NTSTATUS status_;
};
[[noreturn]] void ExRaiseStatus(NTSTATUS Status);

using PFN_NUMBER = ULONG_PTR;

constexpr CSHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr CSHORT MDL_PAGES_LOCKED = 0x0002;
constexpr CSHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;
constexpr CSHORT MDL_ALLOCATED_FIXED_SIZE = 0x0008;
constexpr CSHORT MDL_PARTIAL = 0x0010;
constexpr CSHORT MDL_WRITE_OPERATION = 0x0080;

struct _MDL {
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  struct _EPROCESS* Process;
  PVOID MappedSystemVa;
  PVOID StartVa;
  ULONG ByteCount;
  ULONG ByteOffset;
  // The page frame numbers follow.
};
using MDL = _MDL;
static_assert(sizeof(MDL) == 48);

enum LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
constexpr ULONG MdlMappingNoExecute = 0x40000000;

inline PVOID MmGetMdlVirtualAddress(PMDL Mdl) {
  return reinterpret_cast<PVOID>(reinterpret_cast<ULONG_PTR>(Mdl->StartVa) + Mdl->ByteOffset);
}
inline ULONG MmGetMdlByteCount(PMDL Mdl) { return Mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(PMDL Mdl) { return Mdl->ByteOffset; }

// Null when Length is 0 or larger than an MDL can describe, or by injection
// (FailCalls("IoAllocateMdl")). With an IRP and not SecondaryBuffer, becomes
// Irp->MdlAddress. Up to DISPATCH_LEVEL.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp);
void IoFreeMdl(PMDL Mdl);
// Raises STATUS_ACCESS_VIOLATION (see above), or STATUS_INSUFFICIENT_RESOURCES
// by injection (FailCalls("MmProbeAndLockPages")). Up to APC_LEVEL for user memory.
void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
void MmUnlockPages(PMDL MemoryDescriptorList);
void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Null on failure (injected with FailCalls("MmMapLockedPagesSpecifyCache")).
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority);
void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);
// The MDL's system mapping when it has one, else a new one (null on failure).
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);

// Raise STATUS_ACCESS_VIOLATION for a range that wraps, reaches
// MM_USER_PROBE_ADDRESS or is not the caller's (above),
// STATUS_DATATYPE_MISALIGNMENT for a misaligned one;
// nothing for Length 0. They test addresses only.
void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);

namespace WinKernel {

// Copies between kernel memory and the current process's memory as a
// driver's guarded copy does: the user range is probed (ProbeForRead/Write)
// and the copy raises STATUS_ACCESS_VIOLATION at an unmapped or read-only
// page instead of crashing. Part of the data may have been copied then.
void CopyFromUser(void* kernel, const void* user, SIZE_T length);
void CopyToUser(void* user, const void* kernel, SIZE_T length);
// The same without raising: false where the copy above would raise.
bool TryCopyFromUser(void* kernel, const void* user, SIZE_T length);
bool TryCopyToUser(void* user, const void* kernel, SIZE_T length);

// Whether the current process may pass the range and every page of it can
// be read (or written: a write that changes nothing), as a probe before a
// buffer sized by the range is committed. True for length 0.
bool UserRangeAccessible(const void* user, SIZE_T length, bool write);

// Memory of a simulated process whose pages can be aliased by kernel
// mappings: page-granular, zeroed, below 2 GiB for a 32-bit process.
// Null on failure.
void* AllocateUserMemory(PEPROCESS process, SIZE_T size);
void FreeUserMemory(void* memory);
// For harnesses whose input names addresses (fuzz targets): from now on the
// 64-bit `process` owns only its allocations, as a 32-bit one does, so that
// no address it names reaches this host process's stack or heap (the
// harness's own data, freed kernel memory). For the life of the process.
void RestrictUserMemoryToAllocations(PEPROCESS process);
// Changes the protection of the pages of a user allocation: what a probe
// sees of read-only pages and of pages with no access (as unmapped ones).
enum class PageAccess { ReadWrite, ReadOnly, None };
bool ProtectUserMemory(void* memory, SIZE_T size, PageAccess access);

long LockedMdls();
// Allocations of `process` (AllocateUserMemory) not yet freed.
long UserAllocations(PEPROCESS process);

}  // namespace WinKernel
