// The loaded driver of tessaro-sim. See SimDriver.h.
#include "SimDriver.h"

#include <string>
#include <vector>

#include "Driver.h"
#include "IoApi.h"
#include "KsGuids.h"
#include "TextEncoding.h"
#include "WinKernel.h"

// Brings the driver up in the order PnP would: load, add, start. A step that fails ends the
// constructor early with its status kept; the destructor copes with each of these partial states.
SimDriver::SimDriver(SimMachine& machine) : machine_(machine) {
  driver_ = WinKernel::LoadDriver(&DriverEntry, u"Tessaro", &status_);
  if (driver_ == nullptr) return;
  PDEVICE_OBJECT pdo = machine_.Port().Pdo();
  status_ = WinKernel::AddDevice(driver_, pdo);
  // A good status with nothing attached above the physical device also ends here, as there would
  // be no device to take the adapter from.
  if (!NT_SUCCESS(status_) || pdo->AttachedDevice == nullptr) return;
  // A borrowed pointer: the adapter belongs to the device, so Unplug and Plug clear it when the
  // device goes.
  adapter_ = KsAdapter::FromDevice(KsGetDeviceForDeviceObject(pdo->AttachedDevice));
  status_ = WinKernel::SendPnp(pdo, IRP_MN_START_DEVICE);
  // Runs the work the start has queued before the clock is moved on.
  WinKernel::RunPending();
  machine_.Wait(20 * Clock::kMillisecond);  // the engine's deferred start
}

// Follows the course of a pulled cable: the hardware goes first, then the driver hears of the
// surprise removal, then of the remove. Without an attached device it does nothing. The removal
// may still be held on return, which Removing tells.
void SimDriver::Unplug() {
  PDEVICE_OBJECT pdo = machine_.Port().Pdo();
  if (pdo->AttachedDevice == nullptr) return;
  machine_.Port().Unplug();
  WinKernel::SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL);
  adapter_ = nullptr;  // freed with the device, whenever the removal goes
  WinKernel::SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
  WinKernel::RunPending();
}

// True while a removal already sent waits to finish, for instance on a client that has not let go.
bool SimDriver::Removing() const { return WinKernel::RemovalHeld(machine_.Port().Pdo()); }

// Puts a fresh device under the driver object the constructor loaded, so DriverEntry does not run
// again. It works after Unplug and also with a device still attached, which is first removed in
// order. It refuses while an earlier removal is held, as the old stack is still in use.
bool SimDriver::Plug() {
  if (Removing()) return false;
  PDEVICE_OBJECT old = machine_.Port().Pdo();
  if (old->AttachedDevice != nullptr) WinKernel::SendPnp(old, IRP_MN_REMOVE_DEVICE);
  WinKernel::RunPending();
  adapter_ = nullptr;
  machine_.Replug();
  // Fetched again, since the old pointer belongs to the device before the replug.
  PDEVICE_OBJECT pdo = machine_.Port().Pdo();
  status_ = WinKernel::AddDevice(driver_, pdo);
  if (!NT_SUCCESS(status_) || pdo->AttachedDevice == nullptr) return false;
  adapter_ = KsAdapter::FromDevice(KsGetDeviceForDeviceObject(pdo->AttachedDevice));
  status_ = WinKernel::SendPnp(pdo, IRP_MN_START_DEVICE);
  WinKernel::RunPending();
  machine_.Wait(20 * Clock::kMillisecond);  // the engine's deferred start
  return Started();
}

// Waits for a held removal in steps of 1 ms of the machine's time, 5000 at most, so a client that
// never lets go cannot hang the program.
SimDriver::~SimDriver() {
  // The clients are gone by now: a removal held for them goes on a worker.
  for (int waited = 0; Removing() && waited < 5000; ++waited) machine_.Wait(Clock::kMillisecond);
  PDEVICE_OBJECT pdo = machine_.Port().Pdo();
  // A removal still held after the wait must not be sent a second time.
  if (pdo->AttachedDevice != nullptr && !Removing()) WinKernel::SendPnp(pdo, IRP_MN_REMOVE_DEVICE);
  WinKernel::RunPending();
  // With a removal still held the driver stays loaded, because the rest of that removal has to run
  // in its code.
  if (driver_ != nullptr && !Removing()) WinKernel::UnloadDriver(driver_);
}

namespace {

std::string Narrow(const std::u16string& text) { return WinTypes::Utf16ToUtf8(text.c_str()); }

// The value of an interface's key, or empty.
std::u16string InterfaceValue(const std::u16string& path, const char16_t* value) {
  std::u16string key = WinKernel::DeviceInterfaceKeyPath(path);
  // The lengths count bytes, hence the doubling, and the structure only points at the string,
  // which must stay alive and unchanged through the open.
  UNICODE_STRING keyName{static_cast<USHORT>(key.size() * 2), static_cast<USHORT>(key.size() * 2), key.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(ZwOpenKey(&handle, 0x20019, &attributes))) return {};
  std::u16string name(value);
  UNICODE_STRING valueName{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  // The value's header takes 12 bytes, which leaves 588 for the data, or 294 UTF-16 units. A
  // longer value fails the query and reads as empty.
  UCHAR buffer[600] = {};
  ULONG length = 0;
  std::u16string text;
  if (NT_SUCCESS(ZwQueryValueKey(handle, &valueName, KeyValuePartialInformation, buffer, sizeof(buffer), &length))) {
    const auto* info = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    // DataLength is in bytes and may include the ending null: 8 bytes give 4 units, and the loop
    // below trims them to 3 letters.
    text.assign(reinterpret_cast<const char16_t*>(info->Data), info->DataLength / 2);
    while (!text.empty() && text.back() == 0) text.pop_back();
  }
  ZwClose(handle);
  return text;
}

// A GET of the pin set on `filter` for `pin` into user memory; its bytes.
std::vector<UCHAR> PinProperty(PEPROCESS process, HANDLE filter, ULONG id, ULONG pin, ULONG size) {
  // Both buffers are in the user process's memory, as a real client's would be, so the caller must
  // be inside that process's scope.
  auto* request = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process, sizeof(KSP_PIN)));
  auto* data = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process, size));
  KSP_PIN p{};
  p.Property.Set = KSPROPSETID_Pin;
  p.Property.Id = id;
  p.Property.Flags = KSPROPERTY_TYPE_GET;
  p.PinId = pin;
  std::memcpy(request, &p, sizeof(p));
  DWORD returned = 0;
  std::vector<UCHAR> result;
  if (DeviceIoControl(filter, IOCTL_KS_PROPERTY, request, sizeof(p), data, size, &returned, nullptr)) {
    // Only the bytes returned are kept, and a failed call gives an empty vector. Callers must
    // check the size before they cast.
    result.assign(data, data + returned);
  }
  WinKernel::FreeUserMemory(request);
  WinKernel::FreeUserMemory(data);
  return result;
}

const char* CategoryText(const GUID& category) {
  if (category == KSCATEGORY_TOPOLOGY) return "control";
  if (category == KSCATEGORY_RENDER) return "render";
  if (category == KSCATEGORY_CAPTURE) return "capture";
  return "audio";
}

}  // namespace

// Walks from category to interface to pin, opening each filter as a user program would. A filter
// that cannot be opened is reported and skipped.
void SimDriver::ReportFilters(std::FILE* out) const {
  PEPROCESS process = WinKernel::CreateUserProcess(64, "tessaro-sim");
  {
    // The scope makes the handles and buffers below the process's own, and ends before the process
    // is terminated.
    WinKernel::CurrentProcessScope scope(process);
    for (const GUID* category : {&KSCATEGORY_TOPOLOGY, &KSCATEGORY_RENDER, &KSCATEGORY_CAPTURE}) {
      for (const std::u16string& path : WinKernel::DeviceInterfacePaths(category)) {
        // Keeps what follows the last backslash. With none, rfind gives npos, the addition wraps
        // to 0 and the whole path stays.
        const std::u16string reference = path.substr(path.rfind(u'\\') + 1);
        // The values sit on the factory's first interface, its KSCATEGORY_AUDIO one.
        std::u16string name;
        for (const std::u16string& audio : WinKernel::DeviceInterfacePaths(&KSCATEGORY_AUDIO)) {
          // A filter registered in several categories has the same reference string in each, which
          // ties this path to its audio one.
          if (audio.substr(audio.rfind(u'\\') + 1) == reference) name = InterfaceValue(audio, u"FriendlyName");
        }
        const std::string quoted = name.empty() ? std::string() : std::string(1, '"').append(Narrow(name)).append(1, '"');
        if (quoted.empty()) {
          std::fprintf(out, "  %-7s %s\n", CategoryText(*category), Narrow(reference).c_str());
        } else {
          std::fprintf(out, "  %-7s %-40s %s\n", CategoryText(*category), Narrow(reference).c_str(), quoted.c_str());
        }
        HANDLE filter = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (filter == INVALID_HANDLE_VALUE) {
          std::fprintf(out, "          (cannot be opened: error %u)\n", static_cast<unsigned>(GetLastError()));
          continue;
        }
        auto* count = static_cast<ULONG*>(WinKernel::AllocateUserMemory(process, sizeof(ULONG)));
        KSPROPERTY p{};
        p.Set = KSPROPSETID_Pin;
        p.Id = KSPROPERTY_PIN_CTYPES;
        p.Flags = KSPROPERTY_TYPE_GET;
        auto* request = static_cast<KSPROPERTY*>(WinKernel::AllocateUserMemory(process, sizeof(p)));
        *request = p;
        DWORD returned = 0;
        // A failed request counts as no pins, so the loop below does not run. The count is copied
        // here because its user memory is freed next.
        const ULONG pins = DeviceIoControl(filter, IOCTL_KS_PROPERTY, request, sizeof(p), count, sizeof(ULONG),
                                           &returned, nullptr)
                               ? *count
                               : 0;
        WinKernel::FreeUserMemory(request);
        WinKernel::FreeUserMemory(count);
        for (ULONG pin = 0; pin < pins; ++pin) {
          // The direction is seen from the filter: a pin that takes a playback stream is an "in"
          // pin.
          const auto flow = PinProperty(process, filter, KSPROPERTY_PIN_DATAFLOW, pin, sizeof(KSPIN_DATAFLOW));
          const auto ranges = PinProperty(process, filter, KSPROPERTY_PIN_DATARANGES, pin, 2048);
          const bool in = flow.size() == sizeof(KSPIN_DATAFLOW) &&
                          *reinterpret_cast<const KSPIN_DATAFLOW*>(flow.data()) == KSPIN_DATAFLOW_IN;
          std::string text;
          // The reply is a KSMULTIPLE_ITEM header followed by the ranges. The first range alone is
          // described, while the count covers them all; a shorter reply leaves the text empty.
          if (ranges.size() >= sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE)) {
            const auto* items = reinterpret_cast<const KSMULTIPLE_ITEM*>(ranges.data());
            const auto* first = reinterpret_cast<const KSDATARANGE*>(ranges.data() + sizeof(KSMULTIPLE_ITEM));
            if (first->MajorFormat == KSDATAFORMAT_TYPE_MUSIC) {
              const bool bus = first->SubFormat == KSDATAFORMAT_SUBTYPE_MIDI_BUS;
              text = std::to_string(items->Count) + (bus ? " range(s), MIDI bus (bridge)" : " range(s), MIDI");
            } else if (first->MajorFormat == KSDATAFORMAT_TYPE_AUDIO && first->FormatSize >= sizeof(KSDATARANGE_AUDIO) &&
                       ranges.size() >= sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO)) {
              // The cast holds because both the range's own size and the bytes received were found
              // large enough for the longer audio structure.
              const auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(first);
              char line[160];
              std::snprintf(line, sizeof(line), "%u ranges, PCM up to %u channels, %u-%u bits, %u-%u Hz",
                            items->Count, audio->MaximumChannels, audio->MinimumBitsPerSample,
                            audio->MaximumBitsPerSample, audio->MinimumSampleFrequency,
                            audio->MaximumSampleFrequency);
              text = line;
            } else {
              // Also taken by an audio range too short to hold the audio fields.
              text = std::to_string(items->Count) + " range(s), no stream (bridge)";
            }
          }
          std::fprintf(out, "          pin %u: %-3s %s\n", pin, in ? "in" : "out", text.c_str());
        }
        CloseHandle(filter);
      }
    }
  }
  WinKernel::TerminateUserProcess(process);
}

// The driver is declared after the machine, so it is removed and unloaded while the machine still
// exists, on the failure path too.
int RunDriver(std::FILE* out, bool realTime) {
  SimMachine machine(realTime);
  SimDriver driver(machine);
  std::fprintf(out, "\nDriver: loaded through DriverEntry, the virtual Tessaro added and started\n");
  if (!driver.Started()) {
    std::fprintf(out, "  the device did not start (0x%08X)\n", static_cast<unsigned>(driver.Status()));
    return 1;
  }
  driver.ReportFilters(out);
  return 0;
}
