#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "KernelTest.h"

namespace {
// Allocations through operator new on this thread while counting.
thread_local bool removeLockTestCounting = false;
thread_local long removeLockTestAllocations = 0;
}  // namespace

// Out of line, so that the compiler does not pair an inlined malloc with the
// free below and warn of a mismatch.
__attribute__((noinline)) void* operator new(std::size_t size) {
  if (removeLockTestCounting) ++removeLockTestAllocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The non-throwing form too: the library's own would pair ASan's allocation
// with the free above (the user-mode I/O stand-in allocates its requests so).
__attribute__((noinline)) void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (removeLockTestCounting) ++removeLockTestAllocations;
  return std::malloc(size == 0 ? 1 : size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using WinKernel::KernelTest;
using WinKernel::PoolTag;
using WinKernel::Violation;
using WinKernel::ViolationCapture;

class RemoveLock : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    IoInitializeRemoveLock(&lock_, PoolTag("EDXP"), 0, 1000);
  }
  IO_REMOVE_LOCK lock_;
};

TEST_F(RemoveLock, CountsReferencesAndRefusesThemOnceRemovalBegan) {
  EXPECT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::RemoveLockReferences(&lock_), 2);
  IoReleaseRemoveLock(&lock_, nullptr);
  IoReleaseRemoveLockAndWait(&lock_, nullptr);
  EXPECT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_DELETE_PENDING);
  EXPECT_EQ(WinKernel::RemoveLockReferences(&lock_), 0);
  EXPECT_EQ(lock_.Common.IoCount, 0);
}

// The transport acquires and releases at DISPATCH_LEVEL for every transfer:
// neither allocates.
TEST_F(RemoveLock, AcquireAndReleaseAllocateNothing) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  removeLockTestAllocations = 0;
  removeLockTestCounting = true;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_SUCCESS);
    IoReleaseRemoveLock(&lock_, nullptr);
  }
  removeLockTestCounting = false;
  KeLowerIrql(old);
  EXPECT_EQ(removeLockTestAllocations, 0);
  EXPECT_EQ(WinKernel::RemoveLockReferences(&lock_), 0);
}

TEST_F(RemoveLock, ReleaseAndWaitReturnsOnlyAfterAQueuedHolderReleased) {
  struct Holder {
    IO_REMOVE_LOCK* lock;
    PIO_WORKITEM item;
    Clock::Time releasedAt;
  } holder{&lock_, IoAllocateWorkItem(nullptr), 0};
  ASSERT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_SUCCESS);  // the work item's reference
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimer(&timer);
  // The work item is queued 20 ms from now, from a DPC, and releases then.
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* h = static_cast<Holder*>(c);
        IoQueueWorkItem(
            h->item,
            [](PDEVICE_OBJECT, PVOID c2) {
              auto* h2 = static_cast<Holder*>(c2);
              h2->releasedAt = Clock::Now();
              IoReleaseRemoveLock(h2->lock, nullptr);
              IoFreeWorkItem(h2->item);
            },
            DelayedWorkQueue, h);
      },
      &holder);
  LARGE_INTEGER due;
  due.QuadPart = -20 * Clock::kMillisecond;
  KeSetTimer(&timer, due, &dpc);
  const Clock::Time start = Clock::Now();
  ASSERT_EQ(IoAcquireRemoveLock(&lock_, nullptr), STATUS_SUCCESS);  // the remover's own
  IoReleaseRemoveLockAndWait(&lock_, nullptr);
  EXPECT_EQ(holder.releasedAt, start + 20 * Clock::kMillisecond);
  EXPECT_EQ(Clock::Now(), holder.releasedAt);
}

TEST_F(RemoveLock, MisuseIsReported) {
  struct Case {
    const char* name;
    void (*misuse)(IO_REMOVE_LOCK*);
    Violation expected;
  };
  const Case cases[] = {
      {"release without acquire", [](IO_REMOVE_LOCK* l) { IoReleaseRemoveLock(l, nullptr); },
       Violation::RemoveLockUnbalanced},
      {"release and wait without acquire", [](IO_REMOVE_LOCK* l) { IoReleaseRemoveLockAndWait(l, nullptr); },
       Violation::RemoveLockUnbalanced},
      {"above the high watermark",
       [](IO_REMOVE_LOCK* l) {
         IoInitializeRemoveLock(l, 0, 0, 2);
         for (int i = 0; i < 3; ++i) IoAcquireRemoveLock(l, nullptr);
         for (int i = 0; i < 3; ++i) IoReleaseRemoveLock(l, nullptr);
       },
       Violation::RemoveLockOverflow},
  };
  for (const Case& c : cases) {
    IoInitializeRemoveLock(&lock_, PoolTag("EDXP"), 0, 1000);
    ViolationCapture capture;
    c.misuse(&lock_);
    EXPECT_EQ(capture.Count(c.expected), 1u) << c.name;
  }
}

}  // namespace
