// Objects, handles and simulated processes: the checks of
// ObReferenceObjectByHandle, references outliving handles, a 32-bit
// process's values, and what teardown reports.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "KernelTest.h"

namespace {

using WinKernel::Violation;
using WinKernel::ViolationCapture;

// Checks how handles, objects, process address spaces and MDLs behave when driver code uses them.
// An object starts with its creator's reference, each handle to it adds one, and so does a
// successful lookup by handle; the tests drop these by hand and watch when the object goes away.
// CurrentProcessScope decides whose handles and memory a lookup or copy is resolved against, so it
// is set up before such calls. Tests that leave something behind on purpose hold a
// ViolationCapture while CheckTeardown runs.
class ObjectManager : public WinKernel::KernelTest {};

// Fixes the expected type to event and asks for no handle information, so callers vary just the
// handle, access and mode.
NTSTATUS Reference(HANDLE handle, ACCESS_MASK access, KPROCESSOR_MODE mode, PVOID* object) {
  return ObReferenceObjectByHandle(handle, access, *ExEventObjectType, mode, object, nullptr);
}

TEST_F(ObjectManager, ReferencesByHandleAreCheckedAsThePlatformChecksThem) {
  PEPROCESS process = WinKernel::CreateUserProcess(64, "app");
  WinKernel::CurrentProcessScope scope(process);
  PKEVENT event = WinKernel::CreateEventObject(NotificationEvent, FALSE);
  HANDLE full = WinKernel::InsertHandle(process, event, EVENT_ALL_ACCESS);
  HANDLE queryOnly = WinKernel::InsertHandle(process, event, EVENT_QUERY_STATE);
  // Inserted in the system process's table, which makes it a kernel handle: usable with KernelMode
  // even while "app" is current, but refused for UserMode.
  HANDLE kernel = WinKernel::InsertHandle(WinKernel::SystemProcess(), event, EVENT_ALL_ACCESS);
  PVOID file = WinKernel::CreateObject(*IoFileObjectType, 8, nullptr);
  HANDLE other = WinKernel::InsertHandle(process, file, FILE_ALL_ACCESS);
  HANDLE closed = WinKernel::InsertHandle(process, event, EVENT_ALL_ACCESS);
  EXPECT_EQ(WinKernel::CloseHandleIn(process, closed), STATUS_SUCCESS);
  EXPECT_EQ(WinKernel::CloseHandleIn(process, closed), STATUS_INVALID_HANDLE);
  struct Case {
    const char* name;
    HANDLE handle;
    KPROCESSOR_MODE mode;
    NTSTATUS status;
  };
  // Every row asks for an event with EVENT_MODIFY_STATE. KernelMode skips the access check, so
  // queryOnly passes there, but it does not skip the type check: the current-thread row still
  // fails. The pseudo-handles name a real process and thread, which is why they give a type
  // mismatch and not an invalid handle.
  const Case cases[] = {
      {"full access", full, UserMode, STATUS_SUCCESS},
      {"without EVENT_MODIFY_STATE", queryOnly, UserMode, STATUS_ACCESS_DENIED},
      {"without it from the kernel", queryOnly, KernelMode, STATUS_SUCCESS},
      {"a kernel handle from user mode", kernel, UserMode, STATUS_INVALID_HANDLE},
      {"a kernel handle from the kernel", kernel, KernelMode, STATUS_SUCCESS},
      {"closed", closed, UserMode, STATUS_INVALID_HANDLE},
      {"never issued", reinterpret_cast<HANDLE>(0x4000), UserMode, STATUS_INVALID_HANDLE},
      {"another type", other, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
      {"the current process", NtCurrentProcess(), UserMode, STATUS_OBJECT_TYPE_MISMATCH},
      {"the current thread", NtCurrentThread(), KernelMode, STATUS_OBJECT_TYPE_MISMATCH},
  };
  for (const Case& c : cases) {
    // Starts as a non-null value so that the null check in the failing cases proves the call
    // itself cleared the output.
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(Reference(c.handle, EVENT_MODIFY_STATE, c.mode, &object), c.status) << c.name;
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(object, event) << c.name;
      // Drops the reference the lookup added; otherwise the exact count checked after the loop
      // would be too high.
      ObDereferenceObject(object);
    } else {
      EXPECT_EQ(object, nullptr) << c.name;
    }
  }
  // A referenced object outlives its handles.
  PVOID held = nullptr;
  ASSERT_EQ(Reference(full, EVENT_MODIFY_STATE, UserMode, &held), STATUS_SUCCESS);
  WinKernel::CloseHandleIn(process, full);
  WinKernel::CloseHandleIn(process, queryOnly);
  WinKernel::CloseHandleIn(WinKernel::SystemProcess(), kernel);
  ObDereferenceObject(event);
  // Before the closes there are five references: the creation's, three open handles' and held's.
  // Three closes and the creator's dereference leave the one behind held.
  EXPECT_EQ(WinKernel::ObjectReferences(event), 1);
  // With no handle left, the event must still be usable through the held pointer.
  KeSetEvent(static_cast<PKEVENT>(held), IO_NO_INCREMENT, FALSE);
  // Taken just before the last dereference and compared as a difference, because the file object
  // is still alive and counts too.
  const long objects = WinKernel::CurrentBalance().objects;
  ObDereferenceObject(held);
  EXPECT_EQ(WinKernel::CurrentBalance().objects, objects - 1);
  WinKernel::CloseHandleIn(process, other);
  ObDereferenceObject(file);
  WinKernel::TerminateUserProcess(process);
}

TEST_F(ObjectManager, ThirtyTwoBitValuesArriveSignExtended) {
  EXPECT_EQ(WinKernel::FromUser32(0x7FFFFFFCu), 0x7FFFFFFCu);
  EXPECT_EQ(WinKernel::FromUser32(0x80000000u), 0xFFFFFFFF80000000ULL);
  // The upper 32 bits are discarded before bit 31 is extended: 0x1234567880001000 becomes
  // 0x80001000 and then 0xFFFFFFFF80001000.
  EXPECT_EQ(WinKernel::FromUser32(0x1234567880001000ULL), 0xFFFFFFFF80001000ULL);
  // All 32 bits set extend to -1, the value of the current-process pseudo-handle, so a 32-bit
  // caller can pass it as well.
  EXPECT_EQ(reinterpret_cast<HANDLE>(WinKernel::FromUser32(0xFFFFFFFFu)), NtCurrentProcess());
  PEPROCESS process = WinKernel::CreateUserProcess(32, "app32");
  {
    WinKernel::CurrentProcessScope scope(process);
    // A null IRP asks about the current process, so the answer follows the scope: true here, false
    // once the scope has closed.
    EXPECT_TRUE(IoIs32bitProcess(nullptr));
    // Converts according to the current process's bitness. The low half of 0x180000000 is
    // 0x80000000, whose top bit is set, so the result is sign-extended.
    EXPECT_EQ(WinKernel::FromCurrentProcess(0x180000000ULL), 0xFFFFFFFF80000000ULL);
    // Its buffers are its own allocations below 2 GiB; nothing else is its memory.
    auto* mine = static_cast<unsigned char*>(WinKernel::AllocateUserMemory(process, 64));
    EXPECT_LT(reinterpret_cast<ULONG_PTR>(mine), 0x80000000ULL);
    unsigned char local[4] = {1, 2, 3, 4};
    EXPECT_TRUE(WinKernel::TryCopyToUser(mine, local, sizeof(local)));
    // The same local array was accepted as the kernel side of the copy above; named as a user
    // address it is refused, since a 32-bit process owns only its own allocations.
    EXPECT_FALSE(WinKernel::TryCopyFromUser(local, local + 1, 1));
    WinKernel::FreeUserMemory(mine);
  }
  EXPECT_FALSE(IoIs32bitProcess(nullptr));
  WinKernel::TerminateUserProcess(process);
}

TEST_F(ObjectManager, TeardownReportsHandlesObjectsAndProcessesLeftBehind) {
  ViolationCapture capture;
  PEPROCESS process = WinKernel::CreateUserProcess(64, "forgotten");
  PKEVENT event = WinKernel::CreateEventObject(SynchronizationEvent, FALSE);
  WinKernel::InsertHandle(process, event, EVENT_ALL_ACCESS);
  // At least one report each for the handle, the event and the process. The lower bound leaves
  // room for further reports about the same leftovers.
  EXPECT_GE(WinKernel::CheckTeardown(), 3);
  EXPECT_TRUE(capture.Saw(Violation::HandleLeak));
  EXPECT_TRUE(capture.Saw(Violation::ObjectReferenceLeak));
  EXPECT_EQ(WinKernel::CheckTeardown(), 0);  // forgotten once reported
  ObDereferenceObject(event);  // the handle's reference and the creation's: freed after all
  ObDereferenceObject(event);
}

TEST_F(ObjectManager, ProbesRefuseWhatIsNotTheCallersMemory) {
  struct Case {
    const char* name;
    ULONG_PTR address;
    SIZE_T length;
  };
  // Each range breaks a different rule. The first starts at 0xFFFFFFFFFFFFFFFC, so adding 8
  // overflows to 4, and a check of the end address alone would let it through. The second starts 4
  // bytes below the limit and ends 4 bytes above it, so a check of the start alone would miss it.
  const Case cases[] = {
      {"wraps", ~ULONG_PTR{0} - 3, 8},
      {"reaches the user limit", MM_USER_PROBE_ADDRESS - 4, 8},
      {"a kernel address", 0xFFFFF80000000000ULL, 4},
  };
  unsigned char buffer[8] = {};
  for (const Case& c : cases) {
    EXPECT_FALSE(WinKernel::TryCopyFromUser(buffer, reinterpret_cast<void*>(c.address), c.length)) << c.name;
    // The same refusal in its two forms: the Try functions return false, while the probes throw
    // KernelException.
    EXPECT_THROW(ProbeForRead(reinterpret_cast<void*>(c.address), c.length, 1), KernelException) << c.name;
  }
  EXPECT_THROW(ProbeForWrite(buffer + 1, 4, 4), KernelException);  // misaligned
  EXPECT_NO_THROW(ProbeForRead(nullptr, 0, 4));                    // nothing to probe
  // Describing a kernel address in an MDL is not refused. The check comes when the pages are
  // locked for UserMode.
  PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(0xFFFFF80000000000ULL), 16, FALSE, FALSE, nullptr);
  try {
    MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
    // Reached only if nothing was thrown. It records a failure without leaving the test, so the
    // MDL is still freed below.
    ADD_FAILURE() << "a kernel address was locked for user mode";
  } catch (const KernelException& e) {
    EXPECT_EQ(e.Status(), STATUS_ACCESS_VIOLATION);
  }
  IoFreeMdl(mdl);
  EXPECT_EQ(IoAllocateMdl(buffer, 0, FALSE, FALSE, nullptr), nullptr);
}

// What a user address may name, from either bitness: its own allocations
// (and, for a 64-bit process, the rest of its memory), never the kernel's
// blocks and mappings, another process's memory or memory it freed.
TEST_F(ObjectManager, AUserAddressNamesOnlyMemoryTheCallerOwns) {
  PEPROCESS other = WinKernel::CreateUserProcess(64, "other");
  void* pool = ExAllocatePoolWithTag(NonPagedPoolNx, 64, WinKernel::PoolTag("Test"));
  PHYSICAL_ADDRESS highest;
  // All bits set: no upper limit on the physical address.
  highest.QuadPart = -1;
  void* contiguous = MmAllocateContiguousMemory(PAGE_SIZE, highest);
  void* othersMemory = WinKernel::AllocateUserMemory(other, 64);
  // The pool block, the contiguous block and the other process's memory are made once and serve
  // both passes; everything belonging to the process under test is rebuilt for each bitness.
  for (int bitness : {64, 32}) {
    PEPROCESS process = WinKernel::CreateUserProcess(bitness, "app");
    WinKernel::CurrentProcessScope scope(process);
    auto* own = static_cast<unsigned char*>(WinKernel::AllocateUserMemory(process, PAGE_SIZE));
    // Freed, and the addresses taken by something else since.
    void* freed = WinKernel::AllocateUserMemory(process, PAGE_SIZE);
    WinKernel::FreeUserMemory(freed);
    // Puts an ordinary readable and writable mapping where the freed block was, so a refusal has
    // to come from ownership and not from the page being absent. MAP_FIXED_NOREPLACE asks for that
    // exact address without replacing a mapping already there.
    void* reused = mmap(freed, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                        -1, 0);
    ASSERT_EQ(reused, freed);
    // The kernel's mapping of the process's own locked pages.
    PMDL mdl = IoAllocateMdl(own, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(mdl, UserMode, IoWriteAccess);
    // A second address for the same pages. The process owns the pages but not this address, so it
    // must be refused when passed as a user pointer.
    void* alias = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    ASSERT_NE(alias, nullptr);
    unsigned char stack[8] = {};
    struct Case {
      const char* name;
      const void* address;
      SIZE_T length;
      bool mine;
    };
    // A range must lie wholly inside one allocation: the second row has its first 8 bytes in the
    // block and the last 8 past its end, and is refused entirely. The pool block's header, 16
    // bytes before the pointer, is refused like the block. The stack counts as the process's
    // memory only for 64-bit, where more than its tracked allocations belongs to it.
    const Case cases[] = {
        {"its own allocation", own + 8, 16, true},
        {"past the end of its own allocation", own + PAGE_SIZE - 8, 16, false},
        {"a pool block", pool, 8, false},
        {"a pool block's header", static_cast<char*>(pool) - 16, 8, false},
        {"a contiguous block", contiguous, 8, false},
        {"another process's allocation", othersMemory, 8, false},
        {"memory it freed", freed, 8, false},
        {"the kernel's mapping of its pages", alias, 8, false},
        {"its stack (no 32-bit process's memory)", stack, sizeof(stack), bitness == 64},
    };
    unsigned char buffer[16];
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(bitness) + "-bit");
      EXPECT_EQ(WinKernel::TryCopyFromUser(buffer, c.address, c.length), c.mine);
      EXPECT_EQ(WinKernel::TryCopyToUser(const_cast<void*>(c.address), buffer, c.length), c.mine);
      if (c.mine) {
        EXPECT_NO_THROW(ProbeForRead(c.address, c.length, 1));
      } else {
        EXPECT_THROW(ProbeForWrite(const_cast<void*>(c.address), c.length, 1), KernelException);
      }
    }
    // Teardown runs in reverse: the pages are unlocked before their MDL is freed, and the MDL goes
    // before the memory it describes. The process is ended last, when nothing of its own is left
    // to report.
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    munmap(reused, PAGE_SIZE);
    WinKernel::FreeUserMemory(own);
    WinKernel::TerminateUserProcess(process);
  }
  WinKernel::FreeUserMemory(othersMemory);
  MmFreeContiguousMemory(contiguous);
  ExFreePoolWithTag(pool, WinKernel::PoolTag("Test"));
  WinKernel::TerminateUserProcess(other);
}

TEST_F(ObjectManager, LockedPagesAndMdlsLeftAreReported) {
  ViolationCapture capture;
  unsigned char buffer[64];
  PMDL mdl = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
  // KernelMode locks the buffer without asking whether a user process owns it, so the test's own
  // stack will do.
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  EXPECT_EQ(WinKernel::LockedMdls(), 1);
  // One report for the pages still locked and one for the MDL never freed. Both are filed as
  // PagesLocked, hence the count of 2 below.
  EXPECT_EQ(WinKernel::CheckTeardown(), 2);
  EXPECT_EQ(capture.Count(Violation::PagesLocked), 2u);
  std::free(mdl);  // forgotten by the check; freed here so the test leaks nothing
}

}  // namespace
