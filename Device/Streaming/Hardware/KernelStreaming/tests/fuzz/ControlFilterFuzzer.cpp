// Arbitrary property and event requests to the control filter through
// DeviceIoControl, from a 64-bit and a 32-bit process: any set, id, flags,
// request and data sizes and data. The driver is loaded once with the
// virtual Tessaro started; each input is one request. A contract violation of
// the kernel stand-in or a sanitizer report is a crash.
//
// Input: byte 0 picks the process (bit 0: 32-bit), the control code (bits
// 1-2: property, enable event, disable event) and the set (bits 3-5: the
// driver's three sets, kernel streaming's general and pin sets, or the GUID
// in the input); byte 1 the id; byte 2 the flags; bytes 3-4 the request's
// extra bytes after the 24-byte header; bytes 5-6 the data size; the rest
// fills the request's extra bytes and the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Driver.h"
#include "IoApi.h"
#include "KsGuids.h"
#include "UsbHostController.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

struct Machine {
  Machine() {
    WinKernel::UseVirtualTime(0);
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE,
                         const_cast<PWSTR>(u"\\Registry\\Machine\\Software\\Wow6432Node\\Halvex\\Audio\\Drivers"));
    port = bus.Attach(&tessaro, VirtualTessaro::PortOptions(tessaro));
    NTSTATUS status = STATUS_SUCCESS;
    driver = WinKernel::LoadDriver(&DriverEntry, u"Tessaro", &status);
    WinKernel::AddDevice(driver, port->Pdo());
    WinKernel::SendPnp(port->Pdo(), IRP_MN_START_DEVICE);
    Clock::AdvanceBy(20 * Clock::kMillisecond);
    const auto paths = WinKernel::DeviceInterfacePaths(&KSCATEGORY_TOPOLOGY);
    for (int i = 0; i < 2; ++i) {
      processes[i] = WinKernel::CreateUserProcess(i == 0 ? 64 : 32, "fuzz");
      WinKernel::CurrentProcessScope scope(processes[i]);
      handles[i] = CreateFileW(paths.empty() ? u"" : paths[0].c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
      events[i] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
  }

  VirtualTessaro::Device tessaro;
  UsbHostController bus;
  UsbDevicePort* port = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  PEPROCESS processes[2] = {};
  HANDLE handles[2] = {};
  HANDLE events[2] = {};
};

Machine& TheMachine() {
  static Machine* machine = new Machine;  // lives as long as the fuzzing process
  return *machine;
}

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

  WinKernel::CurrentProcessScope scope(m.processes[which]);
  const ULONG requestSize = sizeof(KSPROPERTY) + extra;
  auto* request = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(m.processes[which], requestSize));
  auto* buffer = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(m.processes[which], dataSize + 1));
  if (request == nullptr || buffer == nullptr) {
    if (request != nullptr) WinKernel::FreeUserMemory(request);
    if (buffer != nullptr) WinKernel::FreeUserMemory(buffer);
    return 0;
  }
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
    WinKernel::FreeUserMemory(request);
    WinKernel::FreeUserMemory(buffer);
    return 0;
  }
  std::memcpy(request, &property, sizeof(property));
  const std::size_t extraBytes = restSize < extra ? restSize : extra;
  std::memcpy(request + sizeof(property), rest, extraBytes);
  rest += extraBytes;
  restSize -= extraBytes;
  std::memcpy(buffer, rest, restSize < dataSize ? restSize : dataSize);
  // An event request names this process's event where its data holds a handle.
  if (code == 1 && dataSize >= 16) {
    const ULONG64 handle = reinterpret_cast<ULONG_PTR>(m.events[which]);
    std::memcpy(buffer + 8, &handle, which == 0 ? 8 : 4);
  }

  static constexpr ULONG kCodes[] = {IOCTL_KS_PROPERTY, IOCTL_KS_ENABLE_EVENT, IOCTL_KS_DISABLE_EVENT,
                                     IOCTL_KS_PROPERTY};
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(m.handles[which], kCodes[code], code == 2 ? buffer : request, code == 2 ? dataSize : requestSize,
                  code == 2 ? nullptr : (dataSize > 0 ? buffer : nullptr), code == 2 ? 0 : dataSize, &returned,
                  nullptr);
  // A size query may name more than was offered; an answer never holds more.
  if (ok && returned > dataSize) std::abort();
  Clock::AdvanceBy(Clock::kMillisecond);
  WinKernel::FreeUserMemory(request);
  WinKernel::FreeUserMemory(buffer);
  return 0;
}
