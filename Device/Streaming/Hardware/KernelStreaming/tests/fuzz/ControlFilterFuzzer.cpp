// Arbitrary property and event requests to the control filter through
// DeviceIoControl, from a 64-bit and a 32-bit process: any set, id, flags,
// request and data sizes and data. The driver is loaded once with the
// virtual Tessaro started; each input is one request on a handle of its own,
// closed after it. A contract violation of the kernel stand-in or a sanitizer
// report is a crash, and so is a write outside the caller's buffers (guard
// bytes before and after each), a write into the request, an answer larger
// than the buffer, or pool left behind once the handle closed (by tag; the
// device is first told again not to stream without a client).
//
// Input: byte 0 picks the process (bit 0: 32-bit), the control code (bits
// 1-2: property, enable event, disable event) and the set (bits 3-5: the
// driver's three sets, kernel streaming's general and pin sets, or the GUID
// in the input); byte 1 the id; byte 2 the flags; bytes 3-4 the request's
// extra bytes after the 24-byte header; bytes 5-6 the data size; the rest
// fills the request's extra bytes and the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Driver.h"
#include "IoApi.h"
#include "KsAdapter.h"
#include "KsGuids.h"
#include "UsbHostController.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

struct Machine {
  Machine() {
    WinKernel::UseVirtualTime(0);
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE,
                         const_cast<PWSTR>(kDriverSettingsPath));
    port = bus.Attach(&tessaro, VirtualTessaro::PortOptions(tessaro));
    NTSTATUS status = STATUS_SUCCESS;
    driver = WinKernel::LoadDriver(&DriverEntry, u"Tessaro", &status);
    WinKernel::AddDevice(driver, port->Pdo());
    WinKernel::SendPnp(port->Pdo(), IRP_MN_START_DEVICE);
    Clock::AdvanceBy(20 * Clock::kMillisecond);
    const auto paths = WinKernel::DeviceInterfacePaths(&KSCATEGORY_TOPOLOGY);
    if (!paths.empty()) path = paths[0];
    // The engine keeps its transfers once it streamed: they are part of the
    // machine every input starts from.
    Adapter()->Device()->SetRouterOption(1);
    Clock::AdvanceBy(200 * Clock::kMillisecond);
    Adapter()->Device()->SetRouterOption(0);
    Clock::AdvanceBy(200 * Clock::kMillisecond);
    for (int i = 0; i < 2; ++i) {
      processes[i] = WinKernel::CreateUserProcess(i == 0 ? 64 : 32, "fuzz");
      // The addresses in a request (ASIO halves) name the caller's
      // allocations or nothing, never the fuzzer's own memory.
      WinKernel::RestrictUserMemoryToAllocations(processes[i]);
      WinKernel::CurrentProcessScope scope(processes[i]);
      events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
  }

  KsAdapter* Adapter() const {
    return KsAdapter::FromDevice(KsGetDeviceForDeviceObject(port->Pdo()->AttachedDevice));
  }

  HANDLE Open(int which) const {
    WinKernel::CurrentProcessScope scope(processes[which]);
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }

  VirtualTessaro::Device tessaro;
  UsbHostController bus;
  UsbDevicePort* port = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  std::u16string path;
  PEPROCESS processes[2] = {};
  HANDLE events[2] = {};
};

Machine& TheMachine() {
  static Machine* machine = new Machine;  // lives as long as the fuzzing process
  return *machine;
}

constexpr std::size_t kGuard = 64;
constexpr UCHAR kCanary = 0xC3;

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// `size` bytes of the process's memory with kGuard canary bytes on each side.
struct Guarded {
  Guarded(PEPROCESS process, std::size_t size) : size(size) {
    base = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process, size + 2 * kGuard));
    if (base != nullptr) std::memset(base, kCanary, size + 2 * kGuard);
  }
  ~Guarded() {
    if (base != nullptr) WinKernel::FreeUserMemory(base);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  UCHAR* Data() const { return base + kGuard; }
  bool GuardsIntact() const {
    for (std::size_t i = 0; i < kGuard; ++i) {
      if (base[i] != kCanary || base[kGuard + size + i] != kCanary) return false;
    }
    return true;
  }
  UCHAR* base = nullptr;
  std::size_t size;
};

const GUID* const kSets[] = {
    &KSPROPSETID_DriverDevice, &KSPROPSETID_DriverAsio, &KSPROPSETID_DriverUsbRequest, &KSPROPSETID_DriverMidi,
    &KSPROPSETID_General,      &KSPROPSETID_Pin,        &KSPROPSETID_DriverDevice,     nullptr,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  Machine& m = TheMachine();
  const int which = data[0] & 1;
  const int code = (data[0] >> 1) & 3;
  const GUID* set = kSets[(data[0] >> 3) & 7];
  const ULONG extra = (data[3] | (data[4] << 8)) % 512;
  const ULONG dataSize = (data[5] | (data[6] << 8)) % 40000;
  const std::uint8_t* rest = data + 7;
  std::size_t restSize = size - 7;

  const std::string poolBefore = WinKernel::PoolSummary();
  {
    HANDLE handle = m.Open(which);
    if (handle == INVALID_HANDLE_VALUE) Fail("the control filter does not open");
    WinKernel::CurrentProcessScope scope(m.processes[which]);
    const ULONG requestSize = sizeof(KSPROPERTY) + extra;
    Guarded request(m.processes[which], requestSize);
    Guarded buffer(m.processes[which], dataSize);
    if (request.base == nullptr || buffer.base == nullptr) Fail("no user memory");
    KSPROPERTY property{};
    if (set != nullptr) {
      property.Set = *set;
    } else if (restSize >= sizeof(GUID)) {
      std::memcpy(&property.Set, rest, sizeof(GUID));
      rest += sizeof(GUID);
      restSize -= sizeof(GUID);
    }
    property.Id = data[1];
    property.Flags = data[2];
    // A notification wait stays pending until the client completes it: sent
    // synchronously it would never return.
    if (code != 1 && code != 2 && property.Set == KSPROPSETID_DriverAsio && property.Id == 13) {
      CloseHandle(handle);
      return 0;
    }
    std::memcpy(request.Data(), &property, sizeof(property));
    const std::size_t extraBytes = restSize < extra ? restSize : extra;
    std::memcpy(request.Data() + sizeof(property), rest, extraBytes);
    rest += extraBytes;
    restSize -= extraBytes;
    std::memcpy(buffer.Data(), rest, restSize < dataSize ? restSize : dataSize);
    // An event request names this process's event where its data holds a handle.
    if (code == 1 && dataSize >= 16) {
      const ULONG64 event = reinterpret_cast<ULONG_PTR>(m.events[which]);
      std::memcpy(buffer.Data() + 8, &event, which == 0 ? 8 : 4);
    }
    const std::vector<UCHAR> sent(request.Data(), request.Data() + requestSize);

    static constexpr ULONG kCodes[] = {IOCTL_KS_PROPERTY, IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT,
                                       IOCTL_KS_PROPERTY};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, kCodes[code], code == 2 ? buffer.Data() : request.Data(),
                                    code == 2 ? dataSize : requestSize,
                                    code == 2 ? nullptr : (dataSize > 0 ? buffer.Data() : nullptr),
                                    code == 2 ? 0 : dataSize, &returned, nullptr);
    // A size query may name more than was offered; an answer never holds more.
    if (ok && returned > dataSize) Fail("an answer larger than the buffer");
    if (!request.GuardsIntact() || !buffer.GuardsIntact()) Fail("a write outside the caller's buffers");
    if (std::memcmp(request.Data(), sent.data(), requestSize) != 0) Fail("the request was written");
    Clock::AdvanceBy(Clock::kMillisecond);
    CloseHandle(handle);
  }
  // What the handle held (its sessions, enabled events) went with it. The
  // one driver-wide wish that keeps pool (the device streaming with no
  // client) goes back to the start's, and the engine gets time to stop.
  if (UsbAudioDevice* device = m.Adapter()->Device(); device->GetRouterOption() != 0) {
    device->SetRouterOption(0);
    // A start still pending when the wish went is stopped once it ran.
    Clock::AdvanceBy(200 * Clock::kMillisecond);
    device->RequestStreaming(0);
    Clock::AdvanceBy(200 * Clock::kMillisecond);
  }
  WinKernel::RunPending();
  if (WinKernel::PoolSummary() != poolBefore) {
    std::fprintf(stderr, "pool before: %s\npool after:  %s\n", poolBefore.c_str(), WinKernel::PoolSummary().c_str());
    Fail("pool left behind by a request");
  }
  return 0;
}
