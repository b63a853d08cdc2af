/*
 * Stands in for everything the driver finds on a machine with controllers: registry keys, client
 * library and control filters, all driven by one list of devices. Publish writes the keys and
 * registers the exports and filter answers; the driver's calls then come back through g_devices,
 * which leads the static exports to the current machine. Connections and sent values are recorded
 * under m_lock, from which the test reads them or reports a device present. Devices are added
 * before Publish, and one machine exists at a time.
 */
#include "SimulatedDevices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "RegistryHive.h"
#include "Win32Test.h"
#include "Windows.h"

namespace {

// Must equal SoftwarePath, a backslash and DeviceInterfaceLib as PublishLibrary writes them, or
// the driver looks for the library elsewhere.
constexpr char16_t kLibraryPath[] = u"C:\\Sim\\Parlink.dll";
constexpr char16_t kDriverKey[] = u"Software\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}";

// The exports are plain functions whose arguments name no machine, so they reach it here. Set by
// the constructor and null again after the destructor.
SimulatedMachine* g_devices = nullptr;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Creates the key when it is absent. A failed assertion leaves only this function, and the caller
// goes on.
void SetText(const std::u16string& keyPath, const char16_t* name, const std::u16string& text) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
  RegCloseKey(key);
}


// Spells a 16-byte key whose bytes are all equal: 0xA1 gives "A1" sixteen times, 32 digits in all.
std::u16string HexOf(std::uint8_t byte) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text;
  for (int i = 0; i < 16; ++i) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// Searches at each request, so a test's change to a device's channels, version or rate flags shows
// in the next answer without another Publish.
const SimulatedDevice* DeviceAt(const std::string& path) {
  for (const SimulatedDevice& device : g_devices->devices) {
    if (device.path == path) {
      return &device;
    }
  }
  return nullptr;
}

}  // namespace

// The exports of the library in place of Parlink.dll.
struct SimulatedLibrary {
  // Lists the devices in order and ignores the filter.
  static std::int32_t FindDevices(const GUID*, std::uint32_t, PX::Variant* list) {
    std::vector<PX::Variant> ids(g_devices->devices.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      ids[i].SetString(g_devices->devices[i].id.c_str());
    }
    list->SetPackedList(ids.data(), static_cast<std::uint32_t>(ids.size()));
    return 0;
  }
  // A known device that is not describable answers -6, an unknown id -2; info is written only on
  // success.
  static std::int32_t GetDeviceInfo(const PX::Variant* device, PX::DeviceInfo* info) {
    for (std::size_t i = 0; i < g_devices->devices.size(); ++i) {
      if (g_devices->devices[i].id == device->GetString()) {
        if (!g_devices->devices[i].describable) {
          return -6;
        }
        SimulatedMachine::KeysOf(i, info->deviceKey, info->instanceKey);
        info->available = 1;
        return 0;
      }
    }
    return -2;
  }
  // Each call adds an entry, so a device connected twice is listed twice by Connected and called
  // back twice by ReportPresent.
  static std::int32_t ConnectDevice(const PX::Variant* device, PX::PLNK_ValuesCallback callback, void* context) {
    std::lock_guard hold(g_devices->m_lock);
    g_devices->m_connections.push_back({device->GetString(), callback, context});
    return 0;
  }
  static std::int32_t SetParamValue(const PX::Variant* device, const PX::ParamDescriptor* descriptor,
                                    const PX::Variant* value) {
    // Runs before the lock is taken, so the hook may itself call Sent or LastSent, which lock
    // m_lock.
    if (g_devices->onSend) {
      g_devices->onSend();
    }
    std::lock_guard hold(g_devices->m_lock);
    SentParam sent{device->GetString(), descriptor->id, {}, value->GetType(), {}};
    // For these two types the bytes are copied into block and value stays empty; other types are
    // copied as a whole.
    if (sent.type == PX::Variant::kBorrowedElements || sent.type == PX::Variant::kBorrowedBlock) {
      std::uint32_t size = 0;
      const auto* data = static_cast<const std::uint8_t*>(value->GetData(size));
      sent.block.assign(data, data + size);
    } else {
      sent.value = *value;
    }
    g_devices->m_sent.push_back(sent);
    return 0;
  }
  static std::int32_t ReleaseAll() {
    std::lock_guard hold(g_devices->m_lock);
    ++g_devices->m_releaseAll;
    // No callback is reachable after this, so a later ReportPresent calls nobody; the sent values
    // stay.
    g_devices->m_connections.clear();
    return 0;
  }
};

SimulatedMachine::SimulatedMachine(bool fakeFilters) : fakeFilters(fakeFilters), ks(fakeFilters) {
  g_devices = this;
  // Starts from an empty registry, so keys of an earlier test cannot be discovered.
  Registry::Reset();
  Win32Test::TakeMessageBoxes();
}

SimulatedMachine::~SimulatedMachine() {
  Win32Test::RemoveTestModule(kLibraryPath);
  g_devices = nullptr;
}

// Numbering starts at 0 on each call, so a second call would repeat the ids and paths of the
// first.
void SimulatedMachine::AddDevices(int count) {
  for (int n = 0; n < count; ++n) {
    SimulatedDevice device;
    device.id = "SIM:TESSARO:" + std::to_string(n);
    device.path = "filter-" + std::to_string(n);
    devices.push_back(device);
  }
}

// Device 1 gets sixteen bytes 01 and sixteen bytes A1. PublishFilters spells the same bytes as key
// names, so the two must change together.
void SimulatedMachine::KeysOf(std::size_t n, std::uint8_t deviceKey[16], std::uint8_t instanceKey[16]) {
  std::memset(deviceKey, static_cast<int>(n), 16);
  std::memset(instanceKey, static_cast<int>(0xA0 + n), 16);
}

void SimulatedMachine::Publish(bool withLibrary) {
  if (withLibrary) {
    PublishLibrary({
        {"PLNK_FindDevices", reinterpret_cast<void*>(&SimulatedLibrary::FindDevices)},
        {"PLNK_GetDeviceInfo", reinterpret_cast<void*>(&SimulatedLibrary::GetDeviceInfo)},
        {"PLNK_ConnectDevice", reinterpret_cast<void*>(&SimulatedLibrary::ConnectDevice)},
        {"PLNK_SetParamValue", reinterpret_cast<void*>(&SimulatedLibrary::SetParamValue)},
        {"PLNK_ReleaseAll", reinterpret_cast<void*>(&SimulatedLibrary::ReleaseAll)},
    });
  }
  PublishFilters();
}

void SimulatedMachine::Publish(std::map<std::string, void*> exports) {
  PublishLibrary(std::move(exports));
  PublishFilters();
}

void SimulatedMachine::PublishLibrary(std::map<std::string, void*> exports) {
  // The library's path, in the native view, as the installer writes it.
  SetText(kDriverKey, u"SoftwarePath", u"C:\\Sim");
  SetText(kDriverKey, u"DeviceInterfaceLib", u"Parlink.dll");
  Win32Test::AddTestModule(kLibraryPath, Win32Test::TestModule{.exports = std::move(exports), .onUnload = {}});
}

void SimulatedMachine::PublishFilters() {
  for (std::size_t n = 0; n < devices.size(); ++n) {
    const SimulatedDevice& device = devices[n];
    if (device.registered) {
      // Device 1's path is stored under the driver key at "0101...\Instances\A1A1...".
      SetText(std::u16string(kDriverKey) + u"\\" + HexOf(static_cast<std::uint8_t>(n)) + u"\\Instances\\" +
                  HexOf(static_cast<std::uint8_t>(0xA0 + n)),
              u"LastPath", Wide(device.path));
    }
    if (device.filter && fakeFilters) {
      ks.AddFilter(device.path);
    }
  }

  // Builds an answer that returns one fixed 32-bit value for any path.
  auto word = [](ULONG value) {
    return [value](const FakeKsRequest&, BYTE* data) {
      std::memcpy(data, &value, sizeof(value));
      return true;
    };
  };
  ks.Answer(0, KSPROPERTY_TYPE_GET, [this](const FakeKsRequest& request, BYTE* data) {
    // Answers are found by item id and flags alone, and two property sets use item 0, so the first
    // word of the request's set GUID tells them apart.
    if (ReadU32(request.request, 0) != 0x55A8C0F3u) {  // the clock sources of the ASIO set
      KsClockSourceList list{};
      list.count = clockSources;
      // At most 12 entries are filled, and the first is the current source.
      for (ULONG i = 0; i < std::min<ULONG>(clockSources, 12); ++i) {
        list.sources[i] = {.index = static_cast<AsioLong>(i), .associatedChannel = 0, .associatedGroup = 0,
                           .isCurrentSource = i == 0 ? 1 : 0, .name = {}};
        std::snprintf(list.sources[i].name, sizeof(list.sources[i].name), "%s", i == 0 ? "Internal" : "External");
      }
      std::memcpy(data, &list, sizeof(list));
      return true;
    }
    DriverDeviceDescription description{};
    const SimulatedDevice* device = DeviceAt(request.path);
    description.inputChannels = device->inputs;
    description.outputChannels = device->outputs;
    std::strcpy(description.productName, "Tessaro");
    std::memcpy(data, &description, sizeof(description));
    return true;
  });
  ks.Answer(1, KSPROPERTY_TYPE_GET, [](const FakeKsRequest& request, BYTE* data) {
    // The words not listed are zero.
    ULONG words[9] = {DeviceAt(request.path)->version, 0, 0, 3504};
    std::memcpy(data, words, sizeof(words));
    return true;
  });
  ks.Answer(4, KSPROPERTY_TYPE_SET,
            [](const FakeKsRequest& request, BYTE*) { return !DeviceAt(request.path)->refusesRate; });
  ks.Answer(5, KSPROPERTY_TYPE_GET, word(512));
  ks.Answer(6, KSPROPERTY_TYPE_SET, word(1));  // release events
  ks.Answer(14, KSPROPERTY_TYPE_GET, [](const FakeKsRequest& request, BYTE* data) {
    // Counts up from 100, so an unsettled device sends 101, 102 and so on, which never match the
    // stamp 7 that item 15 sends with each rate.
    static ULONG unsettled = 100;
    const SimulatedDevice* device = DeviceAt(request.path);
    if (device->rateUnknown) {
      return false;
    }
    // Three rates with index 0 current means 44100, the first entry of item 15's table.
    const ULONG state[4] = {device->rateUnsettled ? ++unsettled : 7, 3, 0, 0};  // stamp, rates, current index
    std::memcpy(data, state, sizeof(state));
    return true;
  });
  ks.Answer(15, KSPROPERTY_TYPE_GET, [](const FakeKsRequest& request, BYTE* data) {
    const ULONG rates[] = {44100, 48000, 96000};
    // The index follows the 24-byte property header (set GUID 16, id 4, flags 4). Index 1 returns
    // {7, 1, 48000}; 3 and above fail.
    const ULONG index = ReadU32(request.request, 24);
    if (index >= 3) {
      return false;
    }
    const ULONG entry[3] = {7, index, rates[index]};
    std::memcpy(data, entry, sizeof(entry));
    return true;
  });
  ks.Answer(16, KSPROPERTY_TYPE_GET, [](const FakeKsRequest& request, BYTE* data) {
    // Zeroed first, so the copied name ends in a null. Channel 2 of the first device is
    // "filter-0/in 2".
    AsioChannelInfo info{};
    const std::string name = request.path + "/in " + std::to_string(ReadU32(request.request, 24));
    std::copy(name.begin(), name.end(), info.name);
    std::memcpy(data, &info, sizeof(info));
    return true;
  });
}

void SimulatedMachine::RemoveLibrary() { Win32Test::RemoveTestModule(kLibraryPath); }

AsioComObject* SimulatedMachine::Create() {
  auto* driver = static_cast<AsioComObject*>(AsioComObject::CreateInstance(nullptr, nullptr));
  // This is the reference that Destroy releases.
  driver->NonDelegatingAddRef();
  return driver;
}

void SimulatedMachine::Destroy(AsioComObject* driver) { driver->NonDelegatingRelease(); }

std::pair<AsioLong, AsioLong> SimulatedMachine::Channels(AsioComObject* driver) {
  // A count that getChannels leaves unwritten shows as -1, distinct from a real 0.
  AsioLong inputs = -1;
  AsioLong outputs = -1;
  driver->getChannels(&inputs, &outputs);
  return {inputs, outputs};
}

std::vector<std::string> SimulatedMachine::Connected() {
  std::lock_guard hold(m_lock);
  std::vector<std::string> ids;
  for (const Connection& connection : m_connections) {
    ids.push_back(connection.device);
  }
  return ids;
}

std::vector<SentParam> SimulatedMachine::Sent() {
  std::lock_guard hold(m_lock);
  return m_sent;
}

bool SimulatedMachine::LastSent(const std::string& device, std::int32_t id, PX::Variant* value) {
  std::lock_guard hold(m_lock);
  // Searches from the newest entry back. When nothing matches, value stays as it was; for a block
  // it becomes empty, and the bytes are found through Sent.
  for (auto sent = m_sent.rbegin(); sent != m_sent.rend(); ++sent) {
    if (sent->device == device && sent->id == id) {
      *value = sent->value;
      return true;
    }
  }
  return false;
}

int SimulatedMachine::ReleaseAllCalls() {
  std::lock_guard hold(m_lock);
  return m_releaseAll;
}

void SimulatedMachine::ReportPresent(const std::string& id) {
  std::vector<Connection> connections;
  {
    std::lock_guard hold(m_lock);
    // The callbacks run on a copy without m_lock, because a callback that sends a value or
    // connects comes back into the exports, which take that lock.
    connections = m_connections;
  }
  PX::Variant device;
  device.SetString(id.c_str());
  PX::ParamValue present;
  present.descriptor.id = -2;
  present.value.SetBool(true);
  PX::ParamValues values;
  values.SetFromArray(&present, 1);
  std::thread library([&] {
    for (const Connection& connection : connections) {
      if (connection.device == id) {
        connection.callback(connection.context, &device, &values);
      }
    }
  });
  // The thread uses this function's locals by reference, so it must end before they go.
  library.join();
}
