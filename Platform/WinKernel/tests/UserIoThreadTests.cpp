// User-mode requests on real time: two requests on one file completed at
// once at DISPATCH_LEVEL after the file's last handle closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "DeviceInterface.h"
#include "KernelTest.h"
#include "PnpManager.h"
#include "UserIo.h"
#include "UserMemory.h"
#include "WaitFor.h"

namespace user_io_threads {

// {6A1D3C70-5E2B-4F1A-9C11-2B7E00000001}
constexpr GUID kInterface = {0x6A1D3C70, 0x5E2B, 0x4F1A, {0x9C, 0x11, 0x2B, 0x7E, 0x00, 0x00, 0x00, 0x01}};
constexpr ULONG kParkCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS);

// A plain driver whose device controls wait, with no cancel routine, until
// the test completes them; its close routine is pageable code.
struct Driver {
  PDEVICE_OBJECT fdo = nullptr;
  PDEVICE_OBJECT lower = nullptr;
  UNICODE_STRING link{};
  std::mutex lock;
  std::vector<PIRP> parked;  // guarded by lock
  std::atomic<int> closes{0};
};
Driver* driver = nullptr;

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS DispatchCreateCleanup(PDEVICE_OBJECT, PIRP irp) { return CompleteIrp(irp, STATUS_SUCCESS); }

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
  PAGED_CODE();
  ++driver->closes;
  return CompleteIrp(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
  IoMarkIrpPending(irp);
  std::lock_guard lock(driver->lock);
  driver->parked.push_back(irp);
  return STATUS_PENDING;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT, PIRP irp) {
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  PDEVICE_OBJECT lower = driver->lower;
  if (minor == IRP_MN_REMOVE_DEVICE) IoSetDeviceInterfaceState(&driver->link, FALSE);
  IoSkipCurrentIrpStackLocation(irp);
  const NTSTATUS status = IoCallDriver(lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    RtlFreeUnicodeString(&driver->link);
    IoDetachDevice(lower);
    IoDeleteDevice(driver->fdo);
  }
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT object, PDEVICE_OBJECT pdo) {
  NTSTATUS status = IoCreateDevice(object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &driver->fdo);
  if (!NT_SUCCESS(status)) return status;
  driver->lower = IoAttachDeviceToDeviceStack(driver->fdo, pdo);
  status = IoRegisterDeviceInterface(pdo, &kInterface, nullptr, &driver->link);
  if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&driver->link, TRUE);
  driver->fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

void Unload(PDRIVER_OBJECT) {}

NTSTATUS DriverEntry(PDRIVER_OBJECT object, PUNICODE_STRING) {
  object->MajorFunction[IRP_MJ_CREATE] = &DispatchCreateCleanup;
  object->MajorFunction[IRP_MJ_CLEANUP] = &DispatchCreateCleanup;
  object->MajorFunction[IRP_MJ_CLOSE] = &DispatchClose;
  object->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &DispatchControl;
  object->MajorFunction[IRP_MJ_PNP] = &DispatchPnp;
  object->DriverExtension->AddDevice = &AddDevice;
  object->DriverUnload = &Unload;
  return STATUS_SUCCESS;
}

class UserIoThreadTest : public WinKernel::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    WinKernel::UseRealTime(2);
    driver = new Driver;
    NTSTATUS status = STATUS_SUCCESS;
    object_ = WinKernel::LoadDriver(&DriverEntry, u"ParkingDriver", &status);
    ASSERT_NE(object_, nullptr);
    pdo_ = WinKernel::CreateTestPdo(u"ROOT\\PARKING\\0000", {});
    ASSERT_EQ(WinKernel::AddDevice(object_, pdo_), STATUS_SUCCESS);
    ASSERT_EQ(WinKernel::SendPnp(pdo_, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    process_ = WinKernel::CreateUserProcess(64);
  }
  void TearDown() override {
    if (process_ != nullptr) WinKernel::TerminateUserProcess(process_);
    if (pdo_ != nullptr) {
      WinKernel::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE);
      WinKernel::DeleteTestPdo(pdo_);
    }
    if (object_ != nullptr) WinKernel::UnloadDriver(object_);
    KernelTest::TearDown();
    WinKernel::UseVirtualTime(KernelTest::kStartTime);
    delete driver;
    driver = nullptr;
  }

  PDRIVER_OBJECT object_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PEPROCESS process_ = nullptr;
};

// Each pending request holds a reference to its file; with the handle closed
// they hold the last two. Completed at once at DISPATCH_LEVEL on two
// processors, each may see the other's reference still there: the one that
// drops the last must still leave the file's close to a worker at
// PASSIVE_LEVEL (a close routine is pageable), and the file must close once.
// The two completions pass the file's request lock one after the other; the
// second's event (signalled on the way) holds it until the first is past that
// lock, then for a delay swept over the rounds, so that in some round the two
// reach their last reference at the same moment.
TEST_F(UserIoThreadTest, TwoRequestsCompletedAtOnceAtDispatchLevelCloseTheirFileOnceAtPassiveLevel) {
  const std::u16string path = WinKernel::DeviceInterfacePaths(&kInterface).at(0);
  auto* statuses = static_cast<IO_STATUS_BLOCK*>(WinKernel::AllocateUserMemory(process_, 2 * sizeof(IO_STATUS_BLOCK)));
  PKEVENT events[2] = {WinKernel::CreateEventObject(NotificationEvent, FALSE),
                       WinKernel::CreateEventObject(NotificationEvent, FALSE)};
  HANDLE eventHandles[2] = {WinKernel::InsertHandle(process_, events[0], EVENT_ALL_ACCESS),
                            WinKernel::InsertHandle(process_, events[1], EVENT_ALL_ACCESS)};
  constexpr int kRounds = 1024;  // the delay takes each of its 512 values twice
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    HANDLE file = nullptr;
    {
      WinKernel::CurrentProcessScope as(process_);
      ASSERT_EQ(WinKernel::UserCreateFile(&file, GENERIC_READ | GENERIC_WRITE, path, 0, false), STATUS_SUCCESS);
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(WinKernel::UserDeviceIoControl(file, eventHandles[i], &statuses[i], kParkCode, nullptr, 0, nullptr,
                                                 0, false),
                  STATUS_PENDING);
      }
      // No cancel routine: the requests stay pending past the close.
      ASSERT_EQ(WinKernel::UserClose(file), STATUS_SUCCESS);
    }
    std::vector<PIRP> irps;
    {
      std::lock_guard lock(driver->lock);
      irps.swap(driver->parked);
    }
    ASSERT_EQ(irps.size(), 2u);
    const int delay = (round * 7) % 512;
    WinKernel::SetEventSetHook(events[1], [delay] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (WinKernel::PendingUserRequests() > 0 && std::chrono::steady_clock::now() < deadline) {
      }
      for (int i = 0; i < delay; ++i) __builtin_ia32_pause();
    });
    std::atomic<int> ready{0};
    auto complete = [&](PIRP irp) {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      ++ready;
      while (ready.load() < 2) {
      }
      CompleteIrp(irp, STATUS_SUCCESS);
      KeLowerIrql(old);
    };
    std::thread other(complete, irps[1]);
    complete(irps[0]);
    other.join();
    WinKernel::SetEventSetHook(nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return driver->closes.load() == round + 1; }, std::chrono::seconds(10)))
        << "round " << round << ": the file was not closed";
  }
  EXPECT_EQ(driver->closes.load(), kRounds);
  EXPECT_EQ(WinKernel::PendingUserRequests(), 0);
  for (HANDLE h : eventHandles) WinKernel::CloseHandleIn(process_, h);
  for (PKEVENT e : events) ObDereferenceObject(e);
  WinKernel::FreeUserMemory(statuses);
}

}  // namespace user_io_threads
