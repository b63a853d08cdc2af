// Pool and contiguous memory: accounting by tag, fill patterns, failure
// injection, bad frees.
#include <gtest/gtest.h>

#include "KernelTest.h"

namespace {

using WinKernel::KernelTest;
using WinKernel::PoolTag;
using WinKernel::Violation;
using WinKernel::ViolationCapture;

// Exercises the simulated pool and contiguous-memory calls and compares them with the counters and
// reports WinKernel exposes. Blocks are charged to the tag they were allocated under, so two tags
// are enough to tell a per-tag count from the total. Misuse does not stop a test: a
// ViolationCapture in scope collects the reports, which the test then counts. Expected balances
// are exact, so a block that stayed allocated would upset them.
constexpr ULONG kTagA = PoolTag("PcNw");
constexpr ULONG kTagB = PoolTag("Queu");

class Pool : public KernelTest {};

TEST_F(Pool, TagReadsAsItsFourCharactersInMemory) {
  const ULONG tag = PoolTag("PcNw");
  // The first character has to sit at the lowest address. On a little-endian machine that makes
  // the value 0x774E6350, with 'P' (0x50) in the low byte.
  EXPECT_EQ(std::memcmp(&tag, "PcNw", 4), 0);
  EXPECT_EQ(WinKernel::PoolTagText(tag), "PcNw");
}

TEST_F(Pool, BlocksAreCountedByTagAndFilledWithANonZeroPattern) {
  auto* a = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTagA));
  auto* b = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 16, kTagA));
  void* c = ExAllocatePoolWithTag(PagedPool, 1, kTagB);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(a) % 16, 0u);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(a[i], WinKernel::kFreshPoolFill);
  }
  EXPECT_EQ(WinKernel::LivePoolBlocks(kTagA), 2);
  EXPECT_EQ(WinKernel::LivePoolBlocks(kTagB), 1);
  EXPECT_EQ(WinKernel::LivePoolBlocks(), 3);
  EXPECT_EQ(WinKernel::PoolSummary(), "PcNw:2 Queu:1");
  ExFreePoolWithTag(a, kTagA);
  // ExFreePool is given no tag, yet the count for kTagA must still drop, so the tag has to come
  // from the block itself.
  ExFreePool(b);
  ExFreePoolWithTag(c, kTagB);
  EXPECT_EQ(WinKernel::LivePoolBlocks(), 0);
  EXPECT_EQ(WinKernel::PoolSummary(), "");
}

TEST_F(Pool, InjectedFailuresHitTheRightAllocations) {
  // The plan arguments are tag, number of failures and number of matching allocations to let
  // through first; tag 0 matches any tag. With (kTagA, 2, 1) the first A passes, the second fails,
  // B is not counted, and the last A fails: "ynyn".
  struct Case {
    const char* name;
    void (*plan)();
    const char* expected;  // which of the allocations A A B A succeed
  };
  const Case cases[] = {
      {"the next allocation of tag B", [] { WinKernel::FailPoolAllocations(kTagB); }, "yyny"},
      {"the second allocation of any tag", [] { WinKernel::FailPoolAllocations(0, 1, 1); }, "ynyy"},
      {"every allocation of tag A", [] { WinKernel::FailPoolAllocations(kTagA, WinKernel::kAlways); }, "nnyn"},
      {"two allocations of tag A after one", [] { WinKernel::FailPoolAllocations(kTagA, 2, 1); }, "ynyn"},
  };
  for (const Case& c : cases) {
    // Without this the kAlways plan would still be failing tag A when the next case runs.
    WinKernel::ClearFaults();
    c.plan();
    const ULONG tags[] = {kTagA, kTagA, kTagB, kTagA};
    std::string got;
    for (ULONG tag : tags) {
      void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, tag);
      got += p != nullptr ? 'y' : 'n';
      if (p != nullptr) ExFreePool(p);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(Pool, BadFreesAreReportedAndLeaveTheBlockAlone) {
  ViolationCapture capture;
  void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTagA);
  ExFreePoolWithTag(p, kTagB);  // wrong tag
  EXPECT_EQ(capture.Count(Violation::PoolBadFree), 1u);
  EXPECT_EQ(WinKernel::LivePoolBlocks(kTagA), 1);
  ExFreePoolWithTag(p, kTagA);
  alignas(16) char notPool[64] = {};
  // The address is 16-byte aligned like a real block's and has 48 bytes of the array before it, so
  // a look at a header in front of it stays inside the array.
  ExFreePool(notPool + 48);
  EXPECT_EQ(capture.Count(Violation::PoolBadFree), 2u);
  ExFreePool(nullptr);
  EXPECT_EQ(capture.Count(Violation::PoolBadFree), 3u);
}

TEST_F(Pool, ContiguousMemoryIsPageAlignedCountedAndCanFail) {
  PHYSICAL_ADDRESS low{}, high{}, boundary{};
  high.QuadPart = 0xFFFFFFFF;
  void* block = MmAllocateContiguousMemorySpecifyCache(10000, low, high, boundary, MmCached);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(block) % PAGE_SIZE, 0u);
  EXPECT_EQ(static_cast<UCHAR*>(block)[9999], WinKernel::kFreshPoolFill);
  EXPECT_EQ(WinKernel::CurrentBalance().contiguousBlocks, 1);
  // The fault is planned under the longer name but hits MmAllocateContiguousMemory below, so both
  // entry points answer to the same fault name.
  WinKernel::FailCalls("MmAllocateContiguousMemorySpecifyCache");
  EXPECT_EQ(MmAllocateContiguousMemory(4096, high), nullptr);
  MmFreeContiguousMemory(block);
  EXPECT_EQ(WinKernel::CurrentBalance().contiguousBlocks, 0);
  ViolationCapture capture;
  MmFreeContiguousMemory(block);
  EXPECT_TRUE(capture.Saw(Violation::PoolBadFree));
}

}  // namespace
