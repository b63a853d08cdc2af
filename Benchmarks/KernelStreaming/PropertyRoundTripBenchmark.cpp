// A synchronous property GET round trip (DeviceIoControl with
// IOCTL_KS_PROPERTY, to the handler and back) from a 64-bit and a 32-bit
// simulated process, against the same request refused at the handle (the
// user-mode layer and the system call alone) and against the request sent
// straight to the driver's dispatch from kernel mode (kernel streaming
// alone, without the user-mode layer and its copies).
#include <benchmark/benchmark.h>

#include "DeviceInterface.h"
#include "IoApi.h"
#include "KernelMachine.h"
#include "Ks.h"
#include "PnpManager.h"
#include "TestMinidriver.h"
#include "UserMemory.h"

namespace {

// The minidriver loaded and started, one process with the filter open.
class Machine {
 public:
  explicit Machine(int bitness) {
    WinKernel::UseVirtualTime(0);
    WinKernel::ResetMachine();
    TestMinidriver::Reset();
    NTSTATUS status;
    driver_ = WinKernel::LoadDriver(&TestMinidriver::DriverEntry, u"Minidriver", &status);
    pdo_ = WinKernel::CreateTestPdo(u"ROOT\\BENCH\\0000", {});
    WinKernel::AddDevice(driver_, pdo_);
    WinKernel::SendPnp(pdo_, IRP_MN_START_DEVICE);
    WinKernel::RunPending();
    process_ = WinKernel::CreateUserProcess(bitness, "bench");
    scope_ = new WinKernel::CurrentProcessScope(process_);
    const std::u16string path = WinKernel::DeviceInterfacePaths(&KSCATEGORY_AUDIO).front();
    filter_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    request_ = static_cast<KSPROPERTY*>(WinKernel::AllocateUserMemory(process_, sizeof(KSPROPERTY)));
    request_->Set = TestMinidriver::TEST_PROPSETID;
    request_->Id = TestMinidriver::VALUE;
    request_->Flags = KSPROPERTY_TYPE_GET;
    value_ = static_cast<ULONG*>(WinKernel::AllocateUserMemory(process_, sizeof(ULONG)));
  }

  ~Machine() {
    CloseHandle(filter_);
    WinKernel::FreeUserMemory(request_);
    WinKernel::FreeUserMemory(value_);
    delete scope_;
    WinKernel::TerminateUserProcess(process_);
    WinKernel::SendPnp(pdo_, IRP_MN_REMOVE_DEVICE);
    WinKernel::DeleteTestPdo(pdo_);
    WinKernel::UnloadDriver(driver_);
  }

  bool Get(HANDLE handle) {
    DWORD returned = 0;
    return DeviceIoControl(handle, IOCTL_KS_PROPERTY, request_, sizeof(KSPROPERTY), value_, sizeof(ULONG), &returned,
                           nullptr) != FALSE;
  }

  HANDLE Filter() const { return filter_; }
  PDEVICE_OBJECT Top() const { return IoGetAttachedDevice(pdo_); }
  KSPROPERTY* Request() const { return request_; }
  ULONG* Value() const { return value_; }

 private:
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PEPROCESS process_ = nullptr;
  WinKernel::CurrentProcessScope* scope_ = nullptr;
  HANDLE filter_ = nullptr;
  KSPROPERTY* request_ = nullptr;
  ULONG* value_ = nullptr;
};

void PropertyGetRoundTrip(benchmark::State& state) {
  Machine machine(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!machine.Get(machine.Filter())) state.SkipWithError("the request failed");
  }
}
BENCHMARK(PropertyGetRoundTrip)->ArgName("bitness")->Arg(64)->Arg(32);

void RequestRefusedAtTheHandle(benchmark::State& state) {
  Machine machine(64);
  for (auto _ : state) {
    if (machine.Get(reinterpret_cast<HANDLE>(0x7FF0))) state.SkipWithError("an unknown handle was accepted");
  }
}
BENCHMARK(RequestRefusedAtTheHandle);

// The IRP built and sent as a kernel-mode caller would: kernel streaming's
// dispatch, buffering and completion without the user-mode layer.
void KernelModeDispatch(benchmark::State& state) {
  Machine machine(64);
  PVOID object = nullptr;
  ObReferenceObjectByHandle(machine.Filter(), 0, *IoFileObjectType, KernelMode, &object, nullptr);
  auto* file = static_cast<PFILE_OBJECT>(object);
  PDEVICE_OBJECT top = machine.Top();
  for (auto _ : state) {
    PIRP irp = WinKernel::AllocateIrpForCall(top);
    irp->RequestorMode = KernelMode;
    irp->UserBuffer = machine.Value();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->FileObject = file;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(KSPROPERTY);
    next->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
    next->Parameters.DeviceIoControl.Type3InputBuffer = machine.Request();
    if (!NT_SUCCESS(WinKernel::CallDriverAndWait(top, irp))) state.SkipWithError("the request failed");
  }
  ObDereferenceObject(object);
}
BENCHMARK(KernelModeDispatch);

}  // namespace

BENCHMARK_MAIN();
