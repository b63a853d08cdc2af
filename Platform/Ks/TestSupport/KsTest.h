// The harness for tests that run a kernel-streaming minidriver in the
// simulated machine and call it from simulated user processes.
//
// KsTest (a KernelTest: virtual time, contract violations fail the test)
// loads a driver through its DriverEntry, plugs devices (a test bus's
// physical device object, AddDevice, START), advances virtual time, unplugs
// (REMOVE, or SURPRISE_REMOVAL then REMOVE) and unloads. At teardown it
// closes every handle its processes still hold, removes the devices still
// plugged, unloads the driver, and then the kernel's teardown check fails
// the test for anything left: pool blocks, locked pages and MDLs, objects
// and handles, IRPs, work items, DPCs, kernel-streaming objects, clone
// stream pointers and enabled events.
//
// UserProcess is one simulated process (64- or 32-bit) with its handles and
// memory; its calls run as that process on the calling thread:
//
//   TEST_F(MyMinidriverTest, ReadsTheValue) {
//     LoadDriver(&DriverEntry);
//     PlugIn();
//     UserProcess& app = NewProcess(32);
//     HANDLE filter = app.Open(FilterPath(KSCATEGORY_AUDIO));
//     auto* value = app.New<ULONG>();  // below 2 GiB: a 32-bit process's memory
//     EXPECT_EQ(app.Property(filter, MY_SET, MY_ID, KSPROPERTY_TYPE_GET, value, sizeof(*value)), ERROR_SUCCESS);
//   }
//
// Requests return the error the caller's GetLastError would give
// (ERROR_SUCCESS on success).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IoApi.h"
#include "KernelTest.h"
#include "Ks.h"
#include "KsStandIn.h"
#include "KsUser.h"
#include "WinKernel.h"

namespace Ks {

class UserProcess {
 public:
  explicit UserProcess(int bitness, const char* name = "user");
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  PEPROCESS Get() const { return process_; }
  int Bitness() const { return WinKernel::ProcessBitness(process_); }

  // Runs `f` as this process on this thread.
  template <class F>
  auto Run(F f) {
    WinKernel::CurrentProcessScope scope(process_);
    return f();
  }

  // Zeroed memory of this process (below 2 GiB for a 32-bit one), freed with
  // it; any thread of the process may allocate and free. nullptr, and a
  // failed test, when it cannot be had (each allocation holds an open file
  // until freed); the requests below then answer ERROR_NOT_ENOUGH_MEMORY.
  void* Allocate(size_t size);
  template <class T>
  T* New() {
    return static_cast<T*>(Allocate(sizeof(T)));
  }
  void Free(void* memory);

  // CreateFileW (OPEN_EXISTING, read and write); INVALID_HANDLE_VALUE on failure.
  HANDLE Open(const std::u16string& path, DWORD shareMode = 0, DWORD flags = 0, DWORD* error = nullptr);
  HANDLE CreateEvent(bool manualReset = false);
  DWORD Close(HANDLE handle);
  // KsCreatePin with a connection to pin `pinId` and `format`: FormatSize
  // bytes of it, or `sentBytes` when not 0.
  DWORD CreatePin(HANDLE filter, ULONG pinId, const KSDATAFORMAT* format, HANDLE* pin, ULONG sentBytes = 0);

  // DeviceIoControl as this process; the error GetLastError would give.
  DWORD IoControl(HANDLE handle, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize,
                  ULONG* returned = nullptr, OVERLAPPED* overlapped = nullptr);
  // An IOCTL_KS_PROPERTY request: the KSPROPERTY (and `extra` after it, for
  // KSP_PIN or indexed items) is built in this process's memory.
  DWORD Property(HANDLE handle, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size,
                 ULONG* returned = nullptr, const void* extra = nullptr, ULONG extraSize = 0);
  // Enables an event signalling `event`; the KSEVENTDATA (this process's
  // layout) is kept in this process's memory, *eventData, for disabling.
  DWORD EnableEvent(HANDLE handle, const GUID& set, ULONG id, HANDLE event, void** eventData);
  DWORD DisableEvent(HANDLE handle, void* eventData);
  DWORD SetState(HANDLE pin, KSSTATE state);

 private:
  PEPROCESS process_;
  std::mutex memoryLock_;  // threads of the process allocate and free at once
  std::vector<void*> memory_;
};

class KsTest : public WinKernel::KernelTest {
 protected:
  void TearDown() override;

  // DriverEntry with service name `service`; fails the test when it fails.
  void LoadDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& service = u"Minidriver");
  void UnloadDriver();
  // A device of the test bus: AddDevice and (when `start`) START.
  PDEVICE_OBJECT PlugIn(const std::u16string& instanceId = u"ROOT\\KSTEST\\0000", bool start = true);
  // REMOVE (after SURPRISE_REMOVAL at `surpriseIrql` when `surprise`), then the
  // device is deleted.
  void Unplug(PDEVICE_OBJECT pdo, bool surprise = false, KIRQL surpriseIrql = PASSIVE_LEVEL);
  void AdvanceMs(int milliseconds);
  UserProcess& NewProcess(int bitness, const char* name = "user");
  // The path of the enabled interface of `category` whose reference string is
  // `reference` (any when empty); empty when there is none.
  std::u16string FilterPath(const GUID& category, const std::u16string& reference = u"");
  PKSDEVICE Device(PDEVICE_OBJECT pdo) const;

  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> pdos_;
  std::vector<std::unique_ptr<UserProcess>> processes_;
};

}  // namespace Ks
