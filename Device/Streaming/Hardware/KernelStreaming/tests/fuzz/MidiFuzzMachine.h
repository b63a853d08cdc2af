// The machine of the MIDI fuzz targets: the driver loaded once with the
// virtual Tessaro started (MIDI looped back), a 64-bit and a 32-bit process,
// and the calls they make: opening filters, creating pins, setting states.
#pragma once

#include <cstring>
#include <string>

#include "Driver.h"
#include "IoApi.h"
#include "KsAdapter.h"
#include "KsGuids.h"
#include "KsUser.h"
#include "UsbHostController.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

// Requests run under a CurrentProcessScope of processes[which], so a handle from Open or Pin
// belongs to that process and goes back with the same `which`. The constructor does the whole
// bring-up in a fixed order, and the fuzz targets derive from this type to open their own handles
// once the device has started.
struct MidiFuzzMachine {
  // `factory`: the device of the adapter (null: the product).
  explicit MidiFuzzMachine(UsbAudioDeviceFactory factory = nullptr) {
    // Time turns virtual before anything starts, so the 20 ms below pass through AdvanceBy and not
    // by waiting.
    WinKernel::UseVirtualTime(0);
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE,
                         const_cast<PWSTR>(kDriverSettingsPath));
    // Must precede AddDevice and the start below, which bring up the adapter's device. The setting
    // is static, so it is not tied to this machine.
    KsAdapter::SetDeviceFactory(factory);
    tessaro.SetMidiLoopback(true);
    port = bus.Attach(&tessaro, VirtualTessaro::PortOptions(tessaro));
    NTSTATUS status = STATUS_SUCCESS;
    driver = WinKernel::LoadDriver(&DriverEntry, u"Tessaro", &status);
    WinKernel::AddDevice(driver, port->Pdo());
    WinKernel::SendPnp(port->Pdo(), IRP_MN_START_DEVICE);
    Clock::AdvanceBy(20 * Clock::kMillisecond);
    // Index 0 is the 64-bit process and index 1 the 32-bit one; the `which == 1` tests in Pin and
    // in the fuzz targets rely on this order.
    for (int i = 0; i < 2; ++i) processes[i] = WinKernel::CreateUserProcess(i == 0 ? 64 : 32, "fuzz");
  }

  // The interface of `category` whose reference string is `reference`.
  static std::u16string Path(const GUID& category, const std::u16string& reference) {
    // Compares everything after the last backslash, so a reference that is only the start of a
    // longer one does not match. The first match wins, and no match gives an empty path.
    for (const auto& path : WinKernel::DeviceInterfacePaths(&category)) {
      const size_t slash = path.rfind(u'\\');
      if (slash != std::u16string::npos && path.compare(slash + 1, std::u16string::npos, reference) == 0) return path;
    }
    return {};
  }

  // Runs as process `which`.
  HANDLE Open(int which, const std::u16string& path) {
    WinKernel::CurrentProcessScope scope(processes[which]);
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  }

  // Returns null when the pin is refused, which callers test for. The connect structure and its
  // data format travel in one user allocation, the format directly behind the structure.
  HANDLE Pin(int which, HANDLE filter, ULONG id, const GUID& subFormat) {
    WinKernel::CurrentProcessScope scope(processes[which]);
    const bool is32 = which == 1;
    const size_t connectSize = is32 ? sizeof(KSPIN_CONNECT32) : sizeof(KSPIN_CONNECT);
    // The extra 64 bytes are the KSDATAFORMAT: four 4-byte fields and three 16-byte GUIDs, the
    // same 64 it states as its own size.
    auto* connect = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(processes[which], connectSize + 64));
    KSPIN_CONNECT c{};
    c.Interface = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
    c.Medium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
    c.PinId = id;
    c.Priority = {KSPRIORITY_NORMAL, 1};
    if (is32) {
      // A 32-bit caller has a narrower handle field, so the fields are copied one by one into the
      // 32-bit layout; connectSize must agree with the layout chosen, as it places the format.
      const KSPIN_CONNECT32 c32{c.Interface, c.Medium, c.PinId, 0, c.Priority};
      std::memcpy(connect, &c32, sizeof(c32));
    } else {
      std::memcpy(connect, &c, sizeof(c));
    }
    const KSDATAFORMAT format = {64, 0, 0, 0, KSDATAFORMAT_TYPE_MUSIC, subFormat, KSDATAFORMAT_SPECIFIER_NONE};
    std::memcpy(connect + connectSize, &format, sizeof(format));
    HANDLE pin = nullptr;
    // KsCreatePin returns an error code, and the handle is reset so that whatever it left there is
    // not taken for a pin.
    if (KsCreatePin(filter, reinterpret_cast<PKSPIN_CONNECT>(connect), GENERIC_READ | GENERIC_WRITE, &pin) != 0) {
      pin = nullptr;
    }
    WinKernel::FreeUserMemory(connect);
    return pin;
  }

  // A property request of process `which` with `size` bytes of data.
  BOOL Property(int which, HANDLE handle, const GUID& set, ULONG id, ULONG flags, const void* data, ULONG size) {
    WinKernel::CurrentProcessScope scope(processes[which]);
    // Header and data share one block: for a 4-byte port the KSPROPERTY fills bytes 0-23 and the
    // port bytes 24-27. The header goes in as the input buffer and the data as the output buffer,
    // also for a set. Nothing is copied back to `data`, so the result of a get would be lost.
    auto* request = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(processes[which], sizeof(KSPROPERTY) + size));
    const KSPROPERTY property = {{{set, id, flags}}};
    std::memcpy(request, &property, sizeof(property));
    std::memcpy(request + sizeof(property), data, size);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle, IOCTL_KS_PROPERTY, request, sizeof(property), request + sizeof(property),
                                    size, &returned, nullptr);
    WinKernel::FreeUserMemory(request);
    return ok;
  }

  BOOL SetState(int which, HANDLE pin, KSSTATE state) {
    return Property(which, pin, KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET, &state,
                    sizeof(state));
  }

  // Declared before `bus`, and so destroyed after it, because the bus is given a pointer to it.
  VirtualTessaro::Device tessaro;
  UsbHostController bus;
  UsbDevicePort* port = nullptr;
  PDRIVER_OBJECT driver = nullptr;
  PEPROCESS processes[2] = {};
};
