/*
 * Backs the pool and contiguous-memory allocators with the C heap while keeping books that expose
 * bad frees, leaks and addresses inside allocated blocks. A pool allocation puts a header before
 * the caller's memory, links it into a live list and counts it by tag; freeing steps back to that
 * header, checks its magic and tag, then undoes the same entries. Contiguous blocks carry no
 * header and are known only by their address in a set. The shared tables are guarded by poolLock,
 * and violations are reported with it released. The teardown report empties the leak accounting,
 * so balances have to be read before it.
 */
#include "Pool.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "KernelInternal.h"

namespace {

constexpr std::uint64_t kLiveMagic = 0x6C6F6F50'65766C4CULL;  // "LvlePool"
constexpr std::uint64_t kFreedMagic = 0x6C6F6F50'64656546ULL;
// A block reported as leaked and no longer counted; freeing it later is fine.
constexpr std::uint64_t kForgottenMagic = 0x6C6F6F50'74677446ULL;
constexpr UCHAR kFreedFill = 0xDD;
constexpr ULONG kNoTag = WinKernel::PoolTag("None");

// In front of every pool block; 48 bytes keep the block 16-byte aligned.
struct alignas(16) BlockHeader {
  // Goes from live to freed, or from live through forgotten to freed; FreeBlock picks its path by
  // this value before it relies on the tag or the links.
  std::uint64_t magic;
  ULONG tag;
  POOL_TYPE type;
  SIZE_T size;
  BlockHeader* previous;
  BlockHeader* next;
};
static_assert(sizeof(BlockHeader) == 48);

// Live blocks, a list through their headers; `poolLock` guards it, the
// per-tag counts and the contiguous set.
Clock::PiMutex poolLock{"the pool's lock"};
BlockHeader* liveBlocks = nullptr;
std::map<ULONG, long> liveByTag;
long liveCount = 0;
// Only ever grows: frees and the teardown report leave it alone, and contiguous allocations are
// not counted here.
std::map<ULONG, ULONGLONG> allocatedByTag;  // every allocation that succeeded
std::set<void*> contiguousBlocks;
// Where every block lies (its header included), by start: what a user
// address must not name. Forgotten blocks stay until they are freed.
std::map<ULONG_PTR, ULONG_PTR> blockRanges;  // start -> end

// The stored end is exclusive, so a block at 0x1000 of length 0x40 is kept as 0x1000 -> 0x1040 and
// does not include 0x1040.
void AddRange(const void* start, SIZE_T length) {
  const auto at = reinterpret_cast<ULONG_PTR>(start);
  blockRanges[at] = at + length;
}
void RemoveRange(const void* start) { blockRanges.erase(reinterpret_cast<ULONG_PTR>(start)); }

// The low bit of a pool type marks paged memory, which may be allocated only up to APC_LEVEL;
// other types are allowed up to DISPATCH_LEVEL.
bool IsPaged(POOL_TYPE type) { return (type & 1) != 0 && type != NonPagedPoolCacheAlignedMustS; }

// A null `expectedTag` accepts whatever tag the block has. The IRQL check's result is not used, so
// the free goes ahead even after a failed check.
void FreeBlock(PVOID P, const ULONG* expectedTag, const char* caller) {
  if (P == nullptr) {
    WinKernel::ReportViolation(WinKernel::Violation::PoolBadFree, std::string(caller) + " of a null pointer");
    return;
  }
  WinKernel::RequireIrql(DISPATCH_LEVEL, caller);
  auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(P) - sizeof(BlockHeader));
  {
    std::lock_guard lock(poolLock);
    if (header->magic == kForgottenMagic) {
      header->magic = kFreedMagic;
      RemoveRange(header);
      // The lock is dropped by hand for the slow work and must be taken again before returning,
      // because the lock_guard's destructor unlocks it once more. A forgotten block is already out
      // of the list and the counts, so only its range had to go.
      poolLock.unlock();
      std::memset(P, kFreedFill, header->size);
      std::free(header);
      poolLock.lock();
      return;
    }
    if (header->magic != kLiveMagic) {
      poolLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::PoolBadFree,
                                 std::string(caller) + " of " + WinKernel::PointerText(P) +
                                     (header->magic == kFreedMagic ? ", a block already freed" : ", not a pool block"));
      poolLock.lock();
      return;
    }
    // A tag mismatch refuses the free: the block stays linked and counted, and shows up as a leak
    // too unless it is later freed properly.
    if (expectedTag != nullptr && *expectedTag != header->tag) {
      const ULONG actual = header->tag;
      poolLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::PoolBadFree,
                                 std::string(caller) + " of " + WinKernel::PointerText(P) + " with tag " +
                                     WinKernel::PoolTagText(*expectedTag) + ", allocated with tag " +
                                     WinKernel::PoolTagText(actual));
      poolLock.lock();
      return;
    }
    if (header->previous != nullptr) {
      header->previous->next = header->next;
    } else {
      liveBlocks = header->next;
    }
    if (header->next != nullptr) {
      header->next->previous = header->previous;
    }
    // A tag whose count reaches zero is erased, so an empty liveByTag means no live pool blocks;
    // PoolSummary and the leak report depend on that.
    if (--liveByTag[header->tag] == 0) {
      liveByTag.erase(header->tag);
    }
    --liveCount;
    header->magic = kFreedMagic;
    RemoveRange(header);
  }
  std::memset(P, kFreedFill, header->size);
  std::free(header);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  if (!WinKernel::RequireIrql(IsPaged(PoolType) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag")) {
    return nullptr;
  }
  if (WinKernel::ShouldFail("ExAllocatePoolWithTag", Tag)) {
    return nullptr;
  }
  // Bounding the size also keeps the sum for `span` below from wrapping round to a small
  // allocation.
  if (NumberOfBytes > (SIZE_T{1} << 40)) {
    return nullptr;
  }
  // Rounds header plus body up to a multiple of 16, as aligned_alloc wants: 100 bytes give 48 +
  // 100 = 148, so 160. A request for 0 bytes still gets a 48-byte span and a non-null block.
  const SIZE_T span = (sizeof(BlockHeader) + NumberOfBytes + 15) & ~SIZE_T{15};
  auto* header = static_cast<BlockHeader*>(std::aligned_alloc(16, span));
  if (header == nullptr) {
    return nullptr;
  }
  header->magic = kLiveMagic;
  header->tag = Tag;
  header->type = PoolType;
  header->size = NumberOfBytes;
  header->previous = nullptr;
  void* block = header + 1;
  std::memset(block, WinKernel::kFreshPoolFill, NumberOfBytes);
  // The block is filled before the lock is taken; from here on the list, the counts and the range
  // change together, so readers never see them disagree.
  std::lock_guard lock(poolLock);
  header->next = liveBlocks;
  if (liveBlocks != nullptr) {
    liveBlocks->previous = header;
  }
  liveBlocks = header;
  ++liveByTag[Tag];
  ++liveCount;
  ++allocatedByTag[Tag];
  AddRange(header, span);
  return block;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return ExAllocatePoolWithTag(PoolType, NumberOfBytes, kNoTag);
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { FreeBlock(P, &Tag, "ExFreePoolWithTag"); }

void ExFreePool(PVOID P) { FreeBlock(P, nullptr, "ExFreePool"); }

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
  PHYSICAL_ADDRESS zero;
  zero.QuadPart = 0;
  return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, zero, HighestAcceptableAddress, zero, MmCached);
}

// The address limits, the boundary and the cache type have no effect on where or how the block is
// placed.
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS,
                                             PHYSICAL_ADDRESS, MEMORY_CACHING_TYPE) {
  if (!WinKernel::RequireIrql(PASSIVE_LEVEL, "MmAllocateContiguousMemorySpecifyCache")) {
    return nullptr;
  }
  if (NumberOfBytes == 0 || NumberOfBytes > (SIZE_T{1} << 32) ||
      WinKernel::ShouldFail("MmAllocateContiguousMemorySpecifyCache")) {
    return nullptr;
  }
  // Whole pages are allocated, filled and recorded as the range: with 4096-byte pages, 5000 bytes
  // become 8192.
  const SIZE_T rounded = (NumberOfBytes + PAGE_SIZE - 1) & ~SIZE_T{PAGE_SIZE - 1};
  void* block = std::aligned_alloc(PAGE_SIZE, rounded);
  if (block == nullptr) {
    return nullptr;
  }
  std::memset(block, WinKernel::kFreshPoolFill, rounded);
  std::lock_guard lock(poolLock);
  contiguousBlocks.insert(block);
  AddRange(block, rounded);
  return block;
}

void MmFreeContiguousMemory(PVOID BaseAddress) {
  WinKernel::RequireIrql(PASSIVE_LEVEL, "MmFreeContiguousMemory");
  {
    std::lock_guard lock(poolLock);
    // Erasing from the set is both the lookup and the removal, so a second free, a pool block or
    // null is reported and not passed to std::free.
    if (contiguousBlocks.erase(BaseAddress) == 0) {
      poolLock.unlock();
      WinKernel::ReportViolation(WinKernel::Violation::PoolBadFree,
                                 "MmFreeContiguousMemory of " + WinKernel::PointerText(BaseAddress) + ", not a contiguous block");
      poolLock.lock();
      return;
    }
    RemoveRange(BaseAddress);
  }
  std::free(BaseAddress);
}

// Physical addresses equal virtual ones here, and nothing checks that the address belongs to a
// block.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
  PHYSICAL_ADDRESS address;
  address.QuadPart = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(BaseAddress));
  return address;
}

namespace WinKernel {

// Tag 0 asks for the total over all tags. The lookup uses find, as operator[] would add a zero
// entry to liveByTag.
long LivePoolBlocks(ULONG tag) {
  std::lock_guard lock(poolLock);
  if (tag == 0) {
    return liveCount;
  }
  const auto it = liveByTag.find(tag);
  return it == liveByTag.end() ? 0 : it->second;
}

bool PoolOverlaps(ULONG_PTR start, SIZE_T length) {
  std::lock_guard lock(poolLock);
  // Finds the first block starting after `start`; the one before it is the only earlier block that
  // can reach over `start`, as blocks do not overlap. With a block 0x1000 -> 0x1040, start 0x1020
  // hits it, while 0x1040 falls through to the check of the next block.
  auto it = blockRanges.upper_bound(start);
  if (it != blockRanges.begin() && std::prev(it)->second > start) {
    return true;
  }
  return it != blockRanges.end() && it->first < start + length;
}

std::map<ULONG, ULONGLONG> PoolAllocationCounts() {
  std::lock_guard lock(poolLock);
  return allocatedByTag;
}

std::string PoolSummary() {
  std::map<std::string, long> byText;
  {
    std::lock_guard lock(poolLock);
    for (const auto& [tag, count] : liveByTag) {
      // Adds rather than assigns, so that different tags with the same text share one entry.
      byText[PoolTagText(tag)] += count;
    }
  }
  std::string text;
  for (const auto& [tag, count] : byText) {
    if (!text.empty()) text += ' ';
    text += tag + ":" + std::to_string(count);
  }
  return text;
}

void AddPoolBalance(Balance& balance) {
  std::lock_guard lock(poolLock);
  balance.poolBlocks += liveCount;
  balance.contiguousBlocks += static_cast<long>(contiguousBlocks.size());
}

int ReportPoolLeftovers() {
  int reports = 0;
  // Taken before the lock below, since PoolSummary locks poolLock itself, and before the counts it
  // reads are cleared.
  std::string summary = PoolSummary();
  std::string largest;
  size_t contiguous;
  {
    std::lock_guard lock(poolLock);
    // The leaked blocks stay allocated (a leak checker should see them too);
    // the stand-in only stops counting them.
    for (BlockHeader* h = liveBlocks; h != nullptr;) {
      // Saved first because the links are cleared on the way; FreeBlock later frees such a block
      // without using them.
      BlockHeader* next = h->next;
      h->magic = kForgottenMagic;
      h->previous = h->next = nullptr;
      h = next;
    }
    liveBlocks = nullptr;
    liveByTag.clear();
    liveCount = 0;
    contiguous = contiguousBlocks.size();
    for (void* block : contiguousBlocks) {
      // Unlike forgotten pool blocks, these keep no mark: a later MmFreeContiguousMemory of one is
      // reported as not a contiguous block.
      RemoveRange(block);  // no longer freed by anyone
    }
    contiguousBlocks.clear();
  }
  if (!summary.empty()) {
    ReportViolation(Violation::PoolLeak, "pool blocks leaked at teardown, by tag: " + summary);
    ++reports;
  }
  if (contiguous > 0) {
    ReportViolation(Violation::PoolLeak, std::to_string(contiguous) + " contiguous block(s) leaked at teardown");
    ++reports;
  }
  return reports;
}

}  // namespace WinKernel

namespace WinKernel {

std::string PointerText(const void* p) {
  std::ostringstream text;
  text << p;
  return text.str();
}

}  // namespace WinKernel
