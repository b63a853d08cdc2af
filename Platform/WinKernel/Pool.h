// Pool and contiguous memory, and the Rtl memory helpers.
//
// Every pool block is counted by its tag until it is freed, so that a test
// can check what a path allocated and the teardown check can name the tags
// of leaked blocks. Fresh blocks are filled with 0xA5, not zeros: code that
// relies on zeroed memory it did not clear fails. Freed blocks are poisoned
// (0xDD) before they are released. Allocations can be made to fail by tag or
// by count (WinKernel::FailPoolAllocations).
#pragma once

#include <cstring>
#include <map>
#include <string>

#include "Irql.h"
#include "WinTypes.h"

enum POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  MaxPoolType = 7,
  NonPagedPoolSession = 32,
  PagedPoolSession = 33,
  NonPagedPoolNx = 512,
  NonPagedPoolSessionNx = 544,
};

// NonPagedPool*: up to DISPATCH_LEVEL; PagedPool*: up to APC_LEVEL.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

using PHYSICAL_ADDRESS = LARGE_INTEGER;
using PPHYSICAL_ADDRESS = LARGE_INTEGER*;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2, MmHardwareCoherentCached = 3 };

constexpr ULONG PAGE_SIZE = 4096;
constexpr ULONG PAGE_SHIFT = 12;

// Page-aligned blocks, PASSIVE_LEVEL only; filled like pool blocks. The
// physical address limits are accepted and ignored.
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType);
void MmFreeContiguousMemory(PVOID BaseAddress);
// The stand-in's "physical" address of a block: its virtual address.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);

inline void RtlZeroMemory(PVOID Destination, SIZE_T Length) { std::memset(Destination, 0, Length); }
inline void RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill) { std::memset(Destination, Fill, Length); }
inline void RtlCopyMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
  std::memcpy(Destination, Source, Length);
}
inline void RtlMoveMemory(PVOID Destination, const VOID* Source, SIZE_T Length) {
  std::memmove(Destination, Source, Length);
}
// The number of leading bytes that are equal.
inline SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  const auto* a = static_cast<const UCHAR*>(Source1);
  const auto* b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) ++i;
  return i;
}
inline bool RtlEqualMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  return std::memcmp(Source1, Source2, Length) == 0;
}

namespace WinKernel {
inline constexpr UCHAR kFreshPoolFill = 0xA5;
// Live pool blocks with `tag`, or with any tag for 0.
long LivePoolBlocks(ULONG tag = 0);
// The live blocks by tag, as "PcNw:2 Queu:1".
std::string PoolSummary();
// How many pool blocks were allocated so far, by tag (for counting the
// allocations of a stretch of work: take the difference of two calls).
std::map<ULONG, ULONGLONG> PoolAllocationCounts();
}  // namespace WinKernel
