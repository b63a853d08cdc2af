/*
 * Brings up the real client library and a real socket service for a test, with one HeldDevice for
 * each simulated device. The constructor makes the library findable, and Start then publishes the
 * machine's keys, adds the devices to the service under those same keys and opens the socket last,
 * so the machine's devices must be final before Start. HeldDevice lets a test stop one service
 * call midway through a one-shot hold that the test thread and the calling thread share under a
 * lock.
 */
#include "RunningService.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "DeviceParameters.h"
#include "ParlinkProtocol.h"
#include "Windows.h"

RunningService::RunningService(SimulatedMachine& machine, Library library) : m_machine(machine) {
  // No registry value is written here: Start hands the exports to the machine, which writes the
  // library's path itself.
  if (library == Library::InPlaceOfTheTestLibrary) {
    m_library = dlopen(PARLINK_LIBRARY, RTLD_NOW);
    EXPECT_NE(m_library, nullptr) << dlerror();
    return;
  }
  // SoftwarePath and DeviceInterfaceLib for the built library.
  const std::string path = PARLINK_LIBRARY;
  // The driver key holds folder and file name apart: "/a/b/x.so" is stored as "/a/b" and "x.so".
  const std::size_t slash = path.rfind('/');
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                            u"Software\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}", 0,
                            nullptr, 0, Win32Registry::KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& [name, text] : {std::pair{u"SoftwarePath", path.substr(0, slash)},
                                   std::pair{u"DeviceInterfaceLib", path.substr(slash + 1)}}) {
    const std::u16string wide(text.begin(), text.end());
    // The size is in bytes and includes the terminating null: "/a/b" takes (4 + 1) * 2 = 10.
    RegSetValueExW(key, name, 0, Win32Registry::REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
  }
  RegCloseKey(key);
}

// The server stops before the library is unloaded; it also refers to service, which is declared
// before it and so outlives it.
RunningService::~RunningService() {
  if (server != nullptr) {
    server->Stop();
  }
  if (m_library != nullptr) {
    dlclose(m_library);
  }
}

bool RunningService::Start() {
  if (m_library == nullptr) {
    m_machine.Publish(false);
  } else {
    std::map<std::string, void*> exports;
    for (const char* name : {"PLNK_FindDevices", "PLNK_FindRemoteDevices", "PLNK_ConnectDevice",
                             "PLNK_RequestParamRanges", "PLNK_RequestParamValues", "PLNK_GetParamRanges",
                             "PLNK_GetParamValues", "PLNK_GetParamValue", "PLNK_SetParamValue", "PLNK_SetParamValues",
                             "PLNK_DisconnectDevice", "PLNK_IsDeviceConnected", "PLNK_GetDeviceInfo",
                             "PLNK_ReleaseAll"}) {
      // A name the library does not export is stored as null.
      exports[name] = dlsym(m_library, name);
    }
    m_machine.Publish(std::move(exports));
  }
  for (std::size_t n = 0; n < m_machine.devices.size(); ++n) {
    GUID deviceKey;
    GUID instanceKey;
    std::uint8_t bytes[2][16];
    // The same bytes name device n's registry key, which ties the service's device to that key.
    SimulatedMachine::KeysOf(n, bytes[0], bytes[1]);
    std::memcpy(&deviceKey, bytes[0], 16);
    std::memcpy(&instanceKey, bytes[1], 16);
    memory.push_back(std::make_shared<HeldDevice>(deviceKey, instanceKey));
    // The service must give the device the id the machine uses, because SendPresent addresses it
    // by the machine's id.
    if (service.AddDevice(memory.back()) != m_machine.devices[n].id) {
      return false;
    }
  }
  // A socket of its own for each service the process starts.
  static std::atomic<int> started{0};
  server = std::make_unique<Parlink::ParlinkSocketServer>(service);
  // Process id and counter make the name unique: process 4321 gets "...-4321-1" for its first
  // start and "...-4321-2" for its second.
  return server->Start("@tessaro-sonvara-test-" + std::to_string(getpid()) + "-" + std::to_string(++started));
}

PX::Variant RunningService::ValueOf(std::size_t device, std::int32_t id) {
  PX::Variant value;
  EXPECT_EQ(memory[device]->GetValue(PX::ParamDescriptor(id), value), 0);
  return value;
}

void RunningService::SendPresent(std::size_t device) {
  PX::Variant id;
  id.SetString(m_machine.devices[device].id.c_str());
  PX::Variant present;
  present.SetBool(true);
  PX::ParamValues values;
  values.SetSingle(PX::ParamDescriptor(kHardwareAttachedId), present);
  service.SendRaw(Parlink::EncodeMessage(Parlink::MessageKind::Values, 0, {&id, &values}));
}

std::int32_t HeldDevice::GetInfo(PX::DeviceInfo& info) {
  // The hold comes before the base call, so the answer reflects the device's state at the time of
  // release.
  Pass(Operation::Info);
  return MemoryDevice::GetInfo(info);
}

std::int32_t HeldDevice::Connect() {
  Pass(Operation::Connect);
  return MemoryDevice::Connect();
}

// Arms a single hold and clears the marks of the last one; otherwise WaitHeld would return at once
// on the old m_holding.
void HeldDevice::HoldNext(Operation operation) {
  std::lock_guard hold(m_holdLock);
  m_armed = true;
  m_held = operation;
  m_holding = false;
  m_letGo = false;
}

bool HeldDevice::WaitHeld(std::chrono::milliseconds bound) {
  std::unique_lock hold(m_holdLock);
  return m_holdChanged.wait_for(hold, bound, [&] { return m_holding; });
}

void HeldDevice::LetGo() {
  std::lock_guard hold(m_holdLock);
  // Disarming as well means that a call which has not arrived yet passes freely.
  m_armed = false;
  m_letGo = true;
  m_holdChanged.notify_all();
}

// Only the first matching call is held, since it disarms the hold as it enters; calls of the other
// operation pass and leave it armed. The wait releases m_holdLock, so WaitHeld and LetGo can run
// meanwhile.
void HeldDevice::Pass(Operation operation) {
  std::unique_lock hold(m_holdLock);
  if (!m_armed || m_held != operation) return;
  m_armed = false;
  m_holding = true;
  m_holdChanged.notify_all();
  m_holdChanged.wait_for(hold, std::chrono::minutes(1), [&] { return m_letGo; });
}
