#include "UserMemory.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "KernelInternal.h"
#include "NtStatus.h"
#include "ObjectManager.h"

const ULONG_PTR MmUserProbeAddress = MM_USER_PROBE_ADDRESS;
const PVOID MmHighestUserAddress = reinterpret_cast<PVOID>(MM_USER_PROBE_ADDRESS - 0x10001);

namespace {

// --- Guarded access -------------------------------------------------------
// A fault inside a guarded access jumps back to its start; any other fault
// goes to the handler that was installed before ours.

thread_local sigjmp_buf* guardJump = nullptr;
struct sigaction previousSegv;
struct sigaction previousBus;

void OnFault(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* jump = guardJump) {
    guardJump = nullptr;
    siglongjmp(*jump, 1);
  }
  const struct sigaction& previous = signal == SIGSEGV ? previousSegv : previousBus;
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler != SIG_IGN && previous.sa_handler != SIG_DFL) {
    previous.sa_handler(signal);
    return;
  }
  // Default: let the fault happen again with no handler.
  ::signal(signal, SIG_DFL);
}

void InstallFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &OnFault;
    // SA_NODEFER: the jump out of the handler leaves the signal unblocked.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
  });
}

// Copies with one instruction that no sanitizer instruments: the user memory
// may be anything, and a fault is expected.
inline void RawCopy(void* to, const void* from, size_t n) {
  asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(n) : : "memory");
}

inline void TouchRead(const void* p) {
  unsigned char value;
  asm volatile("movb (%1), %0" : "=q"(value) : "r"(p) : "memory");
  (void)value;
}

// A locked OR of zero: a write that changes nothing, even under other writers.
inline void TouchWrite(void* p) { asm volatile("lock orb $0, (%0)" : : "r"(p) : "memory", "cc"); }

// Runs `access` and returns false when it faulted.
template <class Access>
bool Guarded(Access access) {
  InstallFaultHandler();
  sigjmp_buf jump;
  sigjmp_buf* volatile outer = guardJump;
  if (sigsetjmp(jump, 0) != 0) {
    guardJump = outer;
    return false;
  }
  guardJump = &jump;
  access();
  guardJump = outer;
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
// The address sanitizer's shadow memory (and the gap inside it) is mapped in
// this process but belongs to no simulated process.
constexpr ULONG_PTR kShadowStart = 0x00007FFF8000ULL;
constexpr ULONG_PTR kShadowEnd = 0x10007FFF8000ULL;

bool OwnedOrUnclaimed(PEPROCESS process, ULONG_PTR start, SIZE_T length, bool mustBeOwned);

// Whether the range is the current process's to pass: below the user limit,
// not wrapping, and naming nothing that belongs to someone else: no pool
// block, no kernel mapping, no other process's allocation, no memory freed.
// A 32-bit process owns only its allocations (nothing else is mapped in its
// address space); a 64-bit one also the rest of this process's memory (its
// stack and heap stand for the process's own).
bool RangeIsUser(ULONG_PTR start, SIZE_T length) {
  if (length == 0) {
    return true;
  }
  const ULONG_PTR end = start + length;
  if (end <= start || end > MM_USER_PROBE_ADDRESS) {
    return false;
  }
  if (kAddressSanitizer && start < kShadowEnd && end > kShadowStart) {
    return false;
  }
  if (WinKernel::PoolOverlaps(start, length)) {
    return false;
  }
  PEPROCESS process = PsGetCurrentProcess();
  return OwnedOrUnclaimed(process, start, length, WinKernel::Is32BitProcess(process));
}

bool PagesAccessible(const void* address, SIZE_T length, bool write) {
  if (length == 0) {
    return true;
  }
  const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(address);
  const ULONG_PTR last = start + length - 1;
  return Guarded([&] {
    for (ULONG_PTR page = PAGE_ALIGN_VALUE(start); page <= last; page += PAGE_SIZE) {
      const ULONG_PTR at = page < start ? start : page;
      if (write) {
        TouchWrite(reinterpret_cast<void*>(at));
      } else {
        TouchRead(reinterpret_cast<const void*>(at));
      }
      if (page + PAGE_SIZE < page) break;
    }
  });
}

// --- User allocations and kernel aliases ----------------------------------

struct UserAllocation {
  ULONG_PTR base;
  SIZE_T size;
  int fd;
  PEPROCESS owner;
  unsigned long long id;  // unique for the life of the process
};

// A kernel alias of part of one allocation: `span` bytes of its file from
// `offset`, mapped at `base`.
struct Alias {
  ULONG_PTR allocationBase;
  unsigned long long allocation;  // the allocation's id: the base may be taken again
  SIZE_T offset;
  SIZE_T span;
  PVOID base;
};

Clock::PiMutex memoryLock{"the user memory's lock"};
// The process-wide records below are never destroyed: a thread that outlives
// main (one a test let end by itself) may have used them last.
std::set<PEPROCESS>& restrictedProcesses = *new std::set<PEPROCESS>;  // own only their allocations; memoryLock
std::map<ULONG_PTR, UserAllocation>& allocations = *new std::map<ULONG_PTR, UserAllocation>;  // by base, guarded by memoryLock
std::set<PMDL>& lockedMdls = *new std::set<PMDL>;                        // guarded by memoryLock
std::map<PMDL, Alias>& aliases = *new std::map<PMDL, Alias>;                    // the alias of each aliased MDL, guarded by memoryLock
// Kernel aliases, mapped or parked, start -> end: never user memory.
// Guarded by memoryLock.
std::map<ULONG_PTR, ULONG_PTR>& aliasRanges = *new std::map<ULONG_PTR, ULONG_PTR>;
long mdlCount = 0;  // guarded by memoryLock
unsigned long long allocationIds = 0;  // the last id given, guarded by memoryLock

// Unlocked aliases are closed in batches. An alias whose MDL is unmapped
// waits, still accessible, until the machine's virtual time moves on: then
// every alias that waits from an earlier instant is made inaccessible
// (PROT_NONE), so that a use after unlock faults from the next instant on.
// On real time, or when more than kWaitingAliases wait, they close at once.
// Closing a page that was in use costs the host a flush of the address
// translations of every processor running this process; a streaming client
// sends the same buffers again and again, and its buffer is usually mapped
// again within the instant it was unlocked: a waiting alias of the same part
// of the same allocation is taken back with no system call at all.
// Oldest first; guarded by memoryLock.
struct WaitingAlias {
  Alias alias;
  Clock::Time unlocked;
};
constexpr size_t kWaitingAliases = 64;
std::deque<WaitingAlias>& waitingAliases = *new std::deque<WaitingAlias>;
std::atomic<size_t> waitingCount{0};  // waitingAliases.size(), read without the lock

// Closed aliases, inaccessible, kept for the next mapping of the same part of
// the same allocation: opening one again costs one mprotect where a new alias
// cost a mapping, its page faults and its retirement. The oldest beyond
// kParkedAliases, and those of an allocation that is freed, are retired.
// Newest last; guarded by memoryLock.
constexpr size_t kParkedAliases = 256;
std::deque<Alias>& parkedAliases = *new std::deque<Alias>;

// Ranges of freed allocations and retired aliases, start -> end, the most
// recent kFreedRemembered of them (oldest first in freedOrder): a dangling
// address stays refused even when something else is mapped there later.
// A new allocation over one forgets it. Guarded by memoryLock.
constexpr size_t kFreedRemembered = 4096;
std::map<ULONG_PTR, ULONG_PTR>& freedRanges = *new std::map<ULONG_PTR, ULONG_PTR>;
std::deque<ULONG_PTR>& freedOrder = *new std::deque<ULONG_PTR>;

void RememberFreed(ULONG_PTR start, SIZE_T length) {
  freedRanges[start] = start + length;
  freedOrder.push_back(start);
  while (freedOrder.size() > kFreedRemembered) {
    freedRanges.erase(freedOrder.front());
    freedOrder.pop_front();
  }
}

// Forgets the freed ranges that a new mapping at [start, end) covers.
void ForgetFreed(ULONG_PTR start, ULONG_PTR end) {
  auto it = freedRanges.upper_bound(start);
  if (it != freedRanges.begin() && std::prev(it)->second > start) {
    --it;
  }
  while (it != freedRanges.end() && it->first < end) {
    it = freedRanges.erase(it);  // its entry in freedOrder erases nothing later
  }
}

// Whether [start, end) meets a range of `ranges` (start -> end, disjoint).
bool Overlaps(const std::map<ULONG_PTR, ULONG_PTR>& ranges, ULONG_PTR start, ULONG_PTR end) {
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin() && std::prev(it)->second > start) {
    return true;
  }
  return it != ranges.end() && it->first < end;
}

// The allocation that holds the whole range, if any.
const UserAllocation* AllocationHolding(ULONG_PTR start, SIZE_T length) {
  auto it = allocations.upper_bound(start);
  if (it == allocations.begin()) {
    return nullptr;
  }
  --it;
  const UserAllocation& a = it->second;
  return start >= a.base && start + length <= a.base + a.size ? &a : nullptr;
}

// The range lies in one allocation of `process`, or (unless mustBeOwned) in
// memory that no allocation, kernel mapping or freed range claims.
bool OwnedOrUnclaimed(PEPROCESS process, ULONG_PTR start, SIZE_T length, bool mustBeOwned) {
  const ULONG_PTR end = start + length;
  std::lock_guard lock(memoryLock);
  if (const UserAllocation* a = AllocationHolding(start, length)) {
    return a->owner == process;
  }
  if (mustBeOwned || restrictedProcesses.count(process) != 0) {
    return false;
  }
  auto it = allocations.upper_bound(start);
  if (it != allocations.begin()) {
    const UserAllocation& before = std::prev(it)->second;
    if (before.base + before.size > start) {
      return false;
    }
  }
  if (it != allocations.end() && it->first < end) {
    return false;
  }
  return !Overlaps(aliasRanges, start, end) && !Overlaps(freedRanges, start, end);
}

// Retires an alias for good: its addresses stay reserved and
// inaccessible, so that a use after the unmapping faults rather than reaching
// whatever is mapped there next, and the allocation's pages are no longer
// held. With memoryLock held.
void RetireParkedAlias(const Alias& alias) {
  mmap(alias.base, alias.span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  const auto range = aliasRanges.find(reinterpret_cast<ULONG_PTR>(alias.base));
  if (range != aliasRanges.end()) {
    aliasRanges.erase(range);
  }
  RememberFreed(reinterpret_cast<ULONG_PTR>(alias.base), alias.span);
}

// Closes an alias: inaccessible and parked, or retired when it cannot be
// closed. With memoryLock held.
void ParkAlias(const Alias& alias) {
  if (mprotect(alias.base, alias.span, PROT_NONE) != 0) {
    RetireParkedAlias(alias);
    return;
  }
  parkedAliases.push_back(alias);
  if (parkedAliases.size() > kParkedAliases) {
    RetireParkedAlias(parkedAliases.front());
    parkedAliases.pop_front();
  }
}

// Closes the waiting aliases that `closes` picks, in one mprotect for each
// run of them that lies side by side. With memoryLock held.
template <class Picks>
void CloseWaitingAliases(Picks closes) {
  std::vector<Alias> closing;
  for (auto it = waitingAliases.begin(); it != waitingAliases.end();) {
    if (closes(*it)) {
      closing.push_back(it->alias);
      it = waitingAliases.erase(it);
    } else {
      ++it;
    }
  }
  waitingCount.store(waitingAliases.size(), std::memory_order_relaxed);
  std::sort(closing.begin(), closing.end(), [](const Alias& a, const Alias& b) { return a.base < b.base; });
  for (size_t first = 0; first < closing.size();) {
    size_t end = first + 1;
    auto* runEnd = static_cast<char*>(closing[first].base) + closing[first].span;
    while (end < closing.size() && closing[end].base == runEnd) {
      runEnd += closing[end].span;
      ++end;
    }
    auto* runStart = static_cast<char*>(closing[first].base);
    const bool closed = mprotect(runStart, static_cast<size_t>(runEnd - runStart), PROT_NONE) == 0;
    for (size_t i = first; i < end; ++i) {
      if (closed) {
        parkedAliases.push_back(closing[i]);
      } else {
        ParkAlias(closing[i]);
      }
    }
    first = end;
  }
  while (parkedAliases.size() > kParkedAliases) {
    RetireParkedAlias(parkedAliases.front());
    parkedAliases.pop_front();
  }
}

// After each instant of virtual time: closes the aliases unlocked at an
// earlier one (or before the clock was set back).
bool CloseAliasesOnClockStep(void*) {
  if (waitingCount.load(std::memory_order_relaxed) == 0) {
    return false;
  }
  const Clock::Time now = Clock::Now();
  std::lock_guard lock(memoryLock);
  CloseWaitingAliases([now](const WaitingAlias& waiting) { return waiting.unlocked != now; });
  return false;
}

struct StepHookRegistration {
  StepHookRegistration() { Clock::AddStepHook(&CloseAliasesOnClockStep, nullptr); }
} stepHookRegistration;

// An alias of the same part of the allocation that waits or is parked, made
// accessible again, or null. With memoryLock held.
PVOID TakeBackAlias(unsigned long long allocation, SIZE_T offset, SIZE_T span) {
  const auto same = [&](const Alias& alias) {
    return alias.allocation == allocation && alias.offset == offset && alias.span == span;
  };
  for (auto it = waitingAliases.rbegin(); it != waitingAliases.rend(); ++it) {
    if (same(it->alias)) {
      const PVOID base = it->alias.base;
      waitingAliases.erase(std::next(it).base());
      waitingCount.store(waitingAliases.size(), std::memory_order_relaxed);
      return base;
    }
  }
  for (auto it = parkedAliases.rbegin(); it != parkedAliases.rend(); ++it) {
    if (same(*it)) {
      const Alias alias = *it;
      parkedAliases.erase(std::next(it).base());
      if (mprotect(alias.base, alias.span, PROT_READ | PROT_WRITE) == 0) {
        return alias.base;
      }
      RetireParkedAlias(alias);
      return nullptr;
    }
  }
  return nullptr;
}

// Whether the alias's allocation is still there. With memoryLock held.
bool AllocationLives(const Alias& alias) {
  const auto it = allocations.find(alias.allocationBase);
  return it != allocations.end() && it->second.id == alias.allocation;
}

void UnmapSystemAddress(PMDL mdl) {
  const bool realTime = Clock::CurrentMode() == Clock::Mode::Real;
  {
    std::lock_guard lock(memoryLock);
    const auto it = aliases.find(mdl);
    if (it != aliases.end()) {
      const Alias alias = it->second;
      aliases.erase(it);
      if (!AllocationLives(alias)) {
        RetireParkedAlias(alias);
      } else if (realTime) {
        ParkAlias(alias);
      } else {
        waitingAliases.push_back(WaitingAlias{alias, Clock::Now()});
        waitingCount.store(waitingAliases.size(), std::memory_order_relaxed);
        if (waitingAliases.size() > kWaitingAliases) {
          CloseWaitingAliases([](const WaitingAlias&) { return true; });
        }
      }
    }
  }
  mdl->MappedSystemVa = nullptr;
  mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

constexpr ULONG kMaximumMdlLength = 0xFFFFFFFF - PAGE_SIZE;

}  // namespace

void ExRaiseStatus(NTSTATUS Status) { throw KernelException(Status); }

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment) {
  if (Length == 0) {
    return;
  }
  const auto start = reinterpret_cast<ULONG_PTR>(Address);
  if (Alignment > 1 && (start & (Alignment - 1)) != 0) {
    ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
  }
  if (!RangeIsUser(start, Length)) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  }
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment) {
  ProbeForRead(Address, Length, Alignment);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoAllocateMdl");
  if (Length == 0 || Length > kMaximumMdlLength || WinKernel::ShouldFail("IoAllocateMdl")) {
    return nullptr;
  }
  const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
  const size_t size = sizeof(MDL) + size_t{pages} * sizeof(PFN_NUMBER);
  auto* mdl = static_cast<PMDL>(std::calloc(1, size));
  if (mdl == nullptr) {
    return nullptr;
  }
  mdl->Size = static_cast<CSHORT>(size > 0x7FFF ? 0x7FFF : size);
  mdl->StartVa = reinterpret_cast<PVOID>(PAGE_ALIGN_VALUE(reinterpret_cast<ULONG_PTR>(VirtualAddress)));
  mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
  mdl->ByteCount = Length;
  mdl->Process = PsGetCurrentProcess();
  if (Irp != nullptr && !SecondaryBuffer) {
    Irp->MdlAddress = mdl;
  }
  std::lock_guard lock(memoryLock);
  ++mdlCount;
  return mdl;
}

void IoFreeMdl(PMDL Mdl) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "IoFreeMdl");
  if (Mdl == nullptr) {
    return;
  }
  bool locked;
  {
    std::lock_guard lock(memoryLock);
    locked = lockedMdls.erase(Mdl) > 0;
    --mdlCount;
  }
  if (locked) {
    WinKernel::ReportViolation(WinKernel::Violation::PagesLocked, "IoFreeMdl of an MDL whose pages are still locked");
  }
  if (Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
    UnmapSystemAddress(Mdl);
  }
  std::free(Mdl);
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
  PMDL mdl = MemoryDescriptorList;
  WinKernel::RequireIrql(AccessMode == UserMode ? APC_LEVEL : DISPATCH_LEVEL, "MmProbeAndLockPages");
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
    WinKernel::ReportViolation(WinKernel::Violation::MdlMisuse, "MmProbeAndLockPages of an MDL already locked");
    return;
  }
  if (WinKernel::ShouldFail("MmProbeAndLockPages")) {
    ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  }
  const auto start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
  if (AccessMode == UserMode && !RangeIsUser(start, mdl->ByteCount)) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  }
  const bool write = Operation != IoReadAccess;
  if (!PagesAccessible(reinterpret_cast<const void*>(start), mdl->ByteCount, write)) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  }
  auto* pfns = reinterpret_cast<PFN_NUMBER*>(mdl + 1);
  const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
  for (ULONG i = 0; i < pages; ++i) {
    pfns[i] = (reinterpret_cast<ULONG_PTR>(mdl->StartVa) >> PAGE_SHIFT) + i;
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED | (write ? MDL_WRITE_OPERATION : 0);
  mdl->Process = PsGetCurrentProcess();
  std::lock_guard lock(memoryLock);
  lockedMdls.insert(mdl);
}

void MmUnlockPages(PMDL MemoryDescriptorList) {
  PMDL mdl = MemoryDescriptorList;
  WinKernel::RequireIrql(DISPATCH_LEVEL, "MmUnlockPages");
  {
    std::lock_guard lock(memoryLock);
    if (lockedMdls.erase(mdl) == 0) {
      WinKernel::ReportViolation(WinKernel::Violation::MdlMisuse, "MmUnlockPages of an MDL whose pages are not locked");
      return;
    }
  }
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
    UnmapSystemAddress(mdl);
  }
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
  MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE,
                                   PVOID, ULONG, ULONG) {
  PMDL mdl = MemoryDescriptorList;
  WinKernel::RequireIrql(AccessMode == KernelMode ? DISPATCH_LEVEL : APC_LEVEL, "MmMapLockedPagesSpecifyCache");
  if (mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) {
    return mdl->MappedSystemVa;
  }
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
    WinKernel::ReportViolation(WinKernel::Violation::MdlMisuse, "MmMapLockedPagesSpecifyCache of an MDL not locked");
    return nullptr;
  }
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
    WinKernel::ReportViolation(WinKernel::Violation::MdlMisuse, "MmMapLockedPagesSpecifyCache of an MDL already mapped");
    return mdl->MappedSystemVa;
  }
  if (WinKernel::ShouldFail("MmMapLockedPagesSpecifyCache")) {
    return nullptr;
  }
  const auto start = reinterpret_cast<ULONG_PTR>(mdl->StartVa);
  const SIZE_T span = static_cast<SIZE_T>(ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount))
                      << PAGE_SHIFT;
  PVOID system = MmGetMdlVirtualAddress(mdl);
  {
    std::lock_guard lock(memoryLock);
    if (const UserAllocation* a = AllocationHolding(start, span)) {
      const SIZE_T offset = start - a->base;
      void* alias = TakeBackAlias(a->id, offset, span);
      if (alias == nullptr) {
        alias = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, a->fd, static_cast<off_t>(offset));
        if (alias == MAP_FAILED) {
          return nullptr;
        }
        const auto aliasStart = reinterpret_cast<ULONG_PTR>(alias);
        aliasRanges[aliasStart] = aliasStart + span;
        ForgetFreed(aliasStart, aliasStart + span);
      }
      aliases[mdl] = Alias{a->base, a->id, offset, span, alias};
      system = static_cast<char*>(alias) + mdl->ByteOffset;
    }
  }
  mdl->MappedSystemVa = system;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return system;
}

void MmUnmapLockedPages(PVOID, PMDL MemoryDescriptorList) {
  WinKernel::RequireIrql(DISPATCH_LEVEL, "MmUnmapLockedPages");
  if (!(MemoryDescriptorList->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
    WinKernel::ReportViolation(WinKernel::Violation::MdlMisuse, "MmUnmapLockedPages of an MDL not mapped");
    return;
  }
  UnmapSystemAddress(MemoryDescriptorList);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    return Mdl->MappedSystemVa;
  }
  return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

namespace WinKernel {

bool TryCopyFromUser(void* kernel, const void* user, SIZE_T length) {
  if (length == 0) return true;
  if (!RangeIsUser(reinterpret_cast<ULONG_PTR>(user), length)) return false;
  return Guarded([&] { RawCopy(kernel, user, length); });
}

bool TryCopyToUser(void* user, const void* kernel, SIZE_T length) {
  if (length == 0) return true;
  if (!RangeIsUser(reinterpret_cast<ULONG_PTR>(user), length)) return false;
  return Guarded([&] { RawCopy(user, kernel, length); });
}

bool UserRangeAccessible(const void* user, SIZE_T length, bool write) {
  return RangeIsUser(reinterpret_cast<ULONG_PTR>(user), length) && PagesAccessible(user, length, write);
}

void CopyFromUser(void* kernel, const void* user, SIZE_T length) {
  if (!TryCopyFromUser(kernel, user, length)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

void CopyToUser(void* user, const void* kernel, SIZE_T length) {
  if (!TryCopyToUser(user, kernel, length)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

void* AllocateUserMemory(PEPROCESS process, SIZE_T size) {
  if (size == 0) {
    return nullptr;
  }
  const SIZE_T span = (size + PAGE_SIZE - 1) & ~SIZE_T{PAGE_SIZE - 1};
  const int fd = memfd_create("user-memory", MFD_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  if (ftruncate(fd, static_cast<off_t>(span)) != 0) {
    close(fd);
    return nullptr;
  }
  int flags = MAP_SHARED;
  if (Is32BitProcess(process)) {
    flags |= MAP_32BIT;
  }
  void* memory = mmap(nullptr, span, PROT_READ | PROT_WRITE, flags, fd, 0);
  if (memory == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  const auto base = reinterpret_cast<ULONG_PTR>(memory);
  std::lock_guard lock(memoryLock);
  allocations[base] = UserAllocation{base, span, fd, process, ++allocationIds};
  ForgetFreed(base, base + span);
  return memory;
}

void RestrictUserMemoryToAllocations(PEPROCESS process) {
  std::lock_guard lock(memoryLock);
  restrictedProcesses.insert(process);
}

void FreeUserMemory(void* memory) {
  UserAllocation a{};
  {
    std::lock_guard lock(memoryLock);
    const auto it = allocations.find(reinterpret_cast<ULONG_PTR>(memory));
    if (it == allocations.end()) {
      return;
    }
    a = it->second;
    allocations.erase(it);
    RememberFreed(a.base, a.size);
    // Its waiting and parked aliases go with it: they hold its pages, and a
    // new allocation may take its file's descriptor.
    for (auto waiting = waitingAliases.begin(); waiting != waitingAliases.end();) {
      if (waiting->alias.allocation == a.id) {
        RetireParkedAlias(waiting->alias);
        waiting = waitingAliases.erase(waiting);
      } else {
        ++waiting;
      }
    }
    waitingCount.store(waitingAliases.size(), std::memory_order_relaxed);
    for (auto parked = parkedAliases.begin(); parked != parkedAliases.end();) {
      if (parked->allocation == a.id) {
        RetireParkedAlias(*parked);
        parked = parkedAliases.erase(parked);
      } else {
        ++parked;
      }
    }
  }
  munmap(memory, a.size);
  close(a.fd);
}

bool ProtectUserMemory(void* memory, SIZE_T size, PageAccess access) {
  const int protection = access == PageAccess::ReadWrite  ? PROT_READ | PROT_WRITE
                         : access == PageAccess::ReadOnly ? PROT_READ
                                                          : PROT_NONE;
  return mprotect(memory, (size + PAGE_SIZE - 1) & ~SIZE_T{PAGE_SIZE - 1}, protection) == 0;
}

long LockedMdls() {
  std::lock_guard lock(memoryLock);
  return static_cast<long>(lockedMdls.size());
}

long UserAllocations(PEPROCESS process) {
  std::lock_guard lock(memoryLock);
  long count = 0;
  for (const auto& entry : allocations) {
    count += entry.second.owner == process ? 1 : 0;
  }
  return count;
}

void AddUserMemoryBalance(Balance& balance) {
  std::lock_guard lock(memoryLock);
  balance.lockedMdls += static_cast<long>(lockedMdls.size());
  balance.mdls += mdlCount;
}

int ReportUserMemoryLeftovers() {
  long locked;
  long allocated;
  {
    std::lock_guard lock(memoryLock);
    locked = static_cast<long>(lockedMdls.size());
    allocated = mdlCount;
    lockedMdls.clear();
    mdlCount = 0;
  }
  int reports = 0;
  if (locked > 0) {
    ReportViolation(Violation::PagesLocked, std::to_string(locked) + " MDL(s) with locked pages at teardown");
    ++reports;
  }
  if (allocated > 0) {
    ReportViolation(Violation::PagesLocked, std::to_string(allocated) + " MDL(s) not freed at teardown");
    ++reports;
  }
  return reports;
}

}  // namespace WinKernel
