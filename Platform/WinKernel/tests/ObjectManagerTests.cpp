// Objects, handles and simulated processes: the checks of
// ObReferenceObjectByHandle, references outliving handles, a 32-bit
// process's values, and what teardown reports.
#include <gtest/gtest.h>

#include "KernelTest.h"

namespace {

using WinKernel::Violation;
using WinKernel::ViolationCapture;

class ObjectManager : public WinKernel::KernelTest {};

NTSTATUS Reference(HANDLE handle, ACCESS_MASK access, KPROCESSOR_MODE mode, PVOID* object) {
  return ObReferenceObjectByHandle(handle, access, *ExEventObjectType, mode, object, nullptr);
}

TEST_F(ObjectManager, ReferencesByHandleAreCheckedAsThePlatformChecksThem) {
  PEPROCESS process = WinKernel::CreateUserProcess(64, "app");
  WinKernel::CurrentProcessScope scope(process);
  PKEVENT event = WinKernel::CreateEventObject(NotificationEvent, FALSE);
  HANDLE full = WinKernel::InsertHandle(process, event, EVENT_ALL_ACCESS);
  HANDLE queryOnly = WinKernel::InsertHandle(process, event, EVENT_QUERY_STATE);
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
    PVOID object = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(Reference(c.handle, EVENT_MODIFY_STATE, c.mode, &object), c.status) << c.name;
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(object, event) << c.name;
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
  EXPECT_EQ(WinKernel::ObjectReferences(event), 1);
  KeSetEvent(static_cast<PKEVENT>(held), IO_NO_INCREMENT, FALSE);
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
  EXPECT_EQ(WinKernel::FromUser32(0x1234567880001000ULL), 0xFFFFFFFF80001000ULL);
  EXPECT_EQ(reinterpret_cast<HANDLE>(WinKernel::FromUser32(0xFFFFFFFFu)), NtCurrentProcess());
  PEPROCESS process = WinKernel::CreateUserProcess(32, "app32");
  {
    WinKernel::CurrentProcessScope scope(process);
    EXPECT_TRUE(IoIs32bitProcess(nullptr));
    EXPECT_EQ(WinKernel::FromCurrentProcess(0x180000000ULL), 0xFFFFFFFF80000000ULL);
    // Its buffers are its own allocations below 2 GiB; nothing else is its memory.
    auto* mine = static_cast<unsigned char*>(WinKernel::AllocateUserMemory(process, 64));
    EXPECT_LT(reinterpret_cast<ULONG_PTR>(mine), 0x80000000ULL);
    unsigned char local[4] = {1, 2, 3, 4};
    EXPECT_TRUE(WinKernel::TryCopyToUser(mine, local, sizeof(local)));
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
  const Case cases[] = {
      {"wraps", ~ULONG_PTR{0} - 3, 8},
      {"reaches the user limit", MM_USER_PROBE_ADDRESS - 4, 8},
      {"a kernel address", 0xFFFFF80000000000ULL, 4},
  };
  unsigned char buffer[8] = {};
  for (const Case& c : cases) {
    EXPECT_FALSE(WinKernel::TryCopyFromUser(buffer, reinterpret_cast<void*>(c.address), c.length)) << c.name;
    EXPECT_THROW(ProbeForRead(reinterpret_cast<void*>(c.address), c.length, 1), KernelException) << c.name;
  }
  EXPECT_THROW(ProbeForWrite(buffer + 1, 4, 4), KernelException);  // misaligned
  EXPECT_NO_THROW(ProbeForRead(nullptr, 0, 4));                    // nothing to probe
  PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(0xFFFFF80000000000ULL), 16, FALSE, FALSE, nullptr);
  try {
    MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
    ADD_FAILURE() << "a kernel address was locked for user mode";
  } catch (const KernelException& e) {
    EXPECT_EQ(e.Status(), STATUS_ACCESS_VIOLATION);
  }
  IoFreeMdl(mdl);
  EXPECT_EQ(IoAllocateMdl(buffer, 0, FALSE, FALSE, nullptr), nullptr);
}

TEST_F(ObjectManager, LockedPagesAndMdlsLeftAreReported) {
  ViolationCapture capture;
  unsigned char buffer[64];
  PMDL mdl = IoAllocateMdl(buffer, sizeof(buffer), FALSE, FALSE, nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  EXPECT_EQ(WinKernel::LockedMdls(), 1);
  EXPECT_EQ(WinKernel::CheckTeardown(), 2);
  EXPECT_EQ(capture.Count(Violation::PagesLocked), 2u);
  std::free(mdl);  // forgotten by the check; freed here so the test leaks nothing
}

}  // namespace
