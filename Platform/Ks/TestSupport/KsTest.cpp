/*
 * Drives a simulated driver through load, plug, unplug and unload, and issues Win32 and
 * kernel-streaming calls on behalf of simulated processes. Each call on a handle goes through Run,
 * so that it executes with its process current; property, event and state requests are first laid
 * out in that process's memory and end in IoControl. The process records its allocations under a
 * lock and frees the remaining ones when it is destroyed. Teardown releases processes, then
 * devices, then the driver, since each of these still depends on the next.
 */
#include "KsTest.h"

#include <cstring>

namespace Ks {

UserProcess::UserProcess(int bitness, const char* name) : process_(WinKernel::CreateUserProcess(bitness, name)) {}

UserProcess::~UserProcess() {
  // The process ends before its memory is freed, so requests still pending on its handles do not
  // outlive their buffers. memory_ is read without the lock, so no thread may still be using the
  // process.
  WinKernel::TerminateUserProcess(process_);
  for (void* m : memory_) WinKernel::FreeUserMemory(m);
}

void* UserProcess::Allocate(size_t size) {
  void* memory = WinKernel::AllocateUserMemory(process_, size);
  if (memory == nullptr) {
    // Each allocation maps a file of its own: a test that keeps too many
    // runs into the limit of open files.
    if (size != 0) ADD_FAILURE() << "the process could not allocate " << size << " bytes (too many allocations kept?)";
    return nullptr;
  }
  std::lock_guard lock(memoryLock_);
  memory_.push_back(memory);
  return memory;
}

void UserProcess::Free(void* memory) {
  {
    std::lock_guard lock(memoryLock_);
    // The entry goes before the memory does: freed first, the same address could be handed to
    // another thread's Allocate, and this erase would drop that thread's entry.
    std::erase(memory_, memory);
  }
  WinKernel::FreeUserMemory(memory);
}

HANDLE UserProcess::Open(const std::u16string& path, DWORD shareMode, DWORD flags, DWORD* error) {
  return Run([&] {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, shareMode, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    // Read inside Run, straight after the call, before anything else can change the thread's last
    // error.
    if (error != nullptr) *error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    return h;
  });
}

HANDLE UserProcess::CreateEvent(bool manualReset) {
  return Run([&] { return CreateEventW(nullptr, manualReset, FALSE, nullptr); });
}

DWORD UserProcess::Close(HANDLE handle) {
  return Run([&] { return CloseHandle(handle) ? ERROR_SUCCESS : GetLastError(); });
}

DWORD UserProcess::CreatePin(HANDLE filter, ULONG pinId, const KSDATAFORMAT* format, HANDLE* pin, ULONG sentBytes) {
  const bool is32 = Bitness() == 32;
  const size_t connectSize = is32 ? sizeof(KSPIN_CONNECT32) : sizeof(KSPIN_CONNECT);
  // A sentBytes below FormatSize sends a truncated format whose header still claims the full size;
  // a larger one needs that many readable bytes at format, since the copy below takes them all.
  const ULONG formatBytes = sentBytes != 0 ? sentBytes : format->FormatSize;
  auto* connect = static_cast<unsigned char*>(Allocate(connectSize + formatBytes));
  if (connect == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  KSPIN_CONNECT c{};
  c.Interface.Set = KSINTERFACESETID_Standard;
  c.Interface.Id = KSINTERFACE_STANDARD_STREAMING;
  c.Medium.Set = KSMEDIUMSETID_Standard;
  c.Medium.Id = KSMEDIUM_TYPE_ANYINSTANCE;
  c.PinId = pinId;
  c.Priority = {KSPRIORITY_NORMAL, 1};
  if (is32) {
    // The 0 is PinToHandle, which value-initialization leaves null in the 64-bit structure too:
    // the pin is not connected to another pin.
    KSPIN_CONNECT32 c32{c.Interface, c.Medium, c.PinId, 0, c.Priority};
    std::memcpy(connect, &c32, sizeof(c32));
  } else {
    std::memcpy(connect, &c, sizeof(c));
  }
  std::memcpy(connect + connectSize, format, formatBytes);
  const DWORD error = Run([&] {
    return KsCreatePin(filter, reinterpret_cast<PKSPIN_CONNECT>(connect), GENERIC_READ | GENERIC_WRITE, pin);
  });
  Free(connect);
  return error;
}

DWORD UserProcess::IoControl(HANDLE handle, ULONG code, void* in, ULONG inSize, void* out, ULONG outSize,
                             ULONG* returned, OVERLAPPED* overlapped) {
  return Run([&] {
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(handle, code, in, inSize, out, outSize, &bytes, overlapped);
    // Written on failure too. A pending overlapped request comes back as ERROR_IO_PENDING, and its
    // buffers must then stay allocated until it completes.
    if (returned != nullptr) *returned = bytes;
    return ok ? ERROR_SUCCESS : GetLastError();
  });
}

DWORD UserProcess::Property(HANDLE handle, const GUID& set, ULONG id, ULONG flags, void* data, ULONG size,
                            ULONG* returned, const void* extra, ULONG extraSize) {
  auto* request = static_cast<unsigned char*>(Allocate(sizeof(KSPROPERTY) + extraSize));
  if (request == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  KSPROPERTY property{};
  property.Set = set;
  property.Id = id;
  property.Flags = flags;
  std::memcpy(request, &property, sizeof(property));
  if (extraSize > 0) std::memcpy(request + sizeof(property), extra, extraSize);
  const DWORD error =
      IoControl(handle, IOCTL_KS_PROPERTY, request, sizeof(KSPROPERTY) + extraSize, data, size, returned);
  // The request is freed at once, so this suits requests that finish within the call; a pending
  // one needs IoControl and a request the caller keeps.
  Free(request);
  return error;
}

DWORD UserProcess::EnableEvent(HANDLE handle, const GUID& set, ULONG id, HANDLE event, void** eventData) {
  auto* request = New<KSEVENT>();
  if (request == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  request->Set = set;
  request->Id = id;
  request->Flags = KSEVENT_TYPE_ENABLE;
  ULONG size;
  void* data;
  if (Bitness() == 32) {
    auto* d = New<KSEVENTDATA32>();
    if (d == nullptr) {
      Free(request);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    d->NotificationType = KSEVENTF_EVENT_HANDLE;
    d->Event = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(event));
    data = d;
    size = sizeof(*d);
  } else {
    auto* d = New<KSEVENTDATA>();
    if (d == nullptr) {
      Free(request);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    d->NotificationType = KSEVENTF_EVENT_HANDLE;
    d->EventHandle.Event = event;
    data = d;
    size = sizeof(*d);
  }
  const DWORD error = IoControl(handle, IOCTL_KS_ENABLE_EVENT, request, sizeof(*request), data, size);
  // Only the request goes; the event data must keep its address for DisableEvent and is freed with
  // the process.
  Free(request);
  *eventData = data;
  return error;
}

DWORD UserProcess::DisableEvent(HANDLE handle, void* eventData) {
  const ULONG size = Bitness() == 32 ? sizeof(KSEVENTDATA32) : sizeof(KSEVENTDATA);
  return IoControl(handle, IOCTL_KS_DISABLE_EVENT, eventData, size, nullptr, 0);
}

DWORD UserProcess::SetState(HANDLE pin, KSSTATE state) {
  auto* value = New<KSSTATE>();
  if (value == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  *value = state;
  const DWORD error = Property(pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, value,
                               sizeof(*value));
  Free(value);
  return error;
}

void KsTest::TearDown() {
  processes_.clear();
  // Unplug erases from pdos_, so the loop walks a copy.
  for (PDEVICE_OBJECT pdo : std::vector<PDEVICE_OBJECT>(pdos_)) Unplug(pdo);
  UnloadDriver();
  SetDefaultReferenceClock(nullptr);
  WinKernel::KernelTest::TearDown();
}

void KsTest::LoadDriver(PDRIVER_INITIALIZE driverEntry, const std::u16string& service) {
  NTSTATUS status = STATUS_SUCCESS;
  driver_ = WinKernel::LoadDriver(driverEntry, service, &status);
  ASSERT_NE(driver_, nullptr) << "DriverEntry failed with 0x" << std::hex << status;
}

void KsTest::UnloadDriver() {
  if (driver_ != nullptr) {
    WinKernel::UnloadDriver(driver_);
    driver_ = nullptr;
  }
}

PDEVICE_OBJECT KsTest::PlugIn(const std::u16string& instanceId, bool start) {
  PDEVICE_OBJECT pdo = WinKernel::CreateTestPdo(instanceId, {});
  EXPECT_NE(pdo, nullptr);
  if (pdo == nullptr) return nullptr;
  // Recorded before AddDevice, so teardown removes the device object even when a later step fails.
  pdos_.push_back(pdo);
  EXPECT_EQ(WinKernel::AddDevice(driver_, pdo), STATUS_SUCCESS);
  if (start) {
    EXPECT_EQ(WinKernel::SendPnp(pdo, IRP_MN_START_DEVICE), STATUS_SUCCESS);
    WinKernel::RunPending();
  }
  return pdo;
}

void KsTest::Unplug(PDEVICE_OBJECT pdo, bool surprise, KIRQL surpriseIrql) {
  if (pdo->AttachedDevice != nullptr) {
    if (surprise) WinKernel::SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL, surpriseIrql);
    WinKernel::SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
  }
  WinKernel::RunPending();
  // The device object is deleted only once the driver has detached from it; otherwise it stays in
  // pdos_.
  if (pdo->AttachedDevice == nullptr) {
    std::erase(pdos_, pdo);
    WinKernel::DeleteTestPdo(pdo);
  }
}

void KsTest::AdvanceMs(int milliseconds) { Clock::AdvanceBy(static_cast<Clock::Time>(milliseconds) * Clock::kMillisecond); }

UserProcess& KsTest::NewProcess(int bitness, const char* name) {
  // Held by pointer, so references returned earlier stay valid when the vector grows.
  processes_.push_back(std::make_unique<UserProcess>(bitness, name));
  return *processes_.back();
}

std::u16string KsTest::FilterPath(const GUID& category, const std::u16string& reference) {
  for (const auto& path : WinKernel::DeviceInterfacePaths(&category)) {
    if (reference.empty()) return path;
    const size_t slash = path.rfind(u'\\');
    // For a path ending in \Late, four characters follow the last backslash, so a reference of
    // four is compared, folding a to z only: late matches Late.
    if (slash != std::u16string::npos && path.size() - slash - 1 == reference.size()) {
      bool same = true;
      for (size_t i = 0; i < reference.size(); ++i) {
        auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
        same = same && fold(path[slash + 1 + i]) == fold(reference[i]);
      }
      if (same) return path;
    }
  }
  return {};
}

PKSDEVICE KsTest::Device(PDEVICE_OBJECT pdo) const {
  return pdo->AttachedDevice != nullptr ? KsGetDeviceForDeviceObject(pdo->AttachedDevice) : nullptr;
}

}  // namespace Ks
