// Controllers as the driver object discovers them: a device service library
// in place of Parlink.dll that lists them, their registry keys with the
// control filter paths, and control filters (FakeKsSystem) that answer like
// the kernel driver's: 6 inputs and 4 outputs, 44100 Hz, buffer size 512,
// one clock source, a working driver version.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "AsioComObject.h"
#include "FakeKsSystem.h"
#include "ParlinkInterface.h"

struct SimulatedDevice {
  std::string id;      // the library's name for it
  std::string path;    // its control filter
  ULONG inputs = 6;
  ULONG outputs = 4;
  bool registered = true;  // its key holds LastPath
  bool filter = true;      // its control filter exists
  bool describable = true; // the library answers its DeviceInfo
  bool refusesRate = false;
  bool rateUnknown = false;   // refuses the rate-list requests
  bool rateUnsettled = false; // its two rate answers never carry one stamp
  ULONG version = 1;       // word 0 of its version answer
};

// One PLNK_SetParamValue call, decoded.
struct SentParam {
  std::string device;
  std::int32_t id;
  PX::Variant value;              // a copy of the value sent
  std::int32_t type = 0;          // its type as sent
  std::vector<std::uint8_t> block;  // the bytes of a block value
};

// The machine of simulated devices; `fakeFilters` false leaves the control
// filters to the machine's own kernel streaming (the test publishes them).
class SimulatedMachine {
 public:
  explicit SimulatedMachine(bool fakeFilters = true);
  virtual ~SimulatedMachine();

  // Devices "SIM:TESSARO:0" .. n-1 at "filter-0" ..; the test may change
  // them before Publish.
  void AddDevices(int count);
  // Writes the registry, the filters and (withLibrary) a library in place
  // of the service's as the devices say.
  void Publish(bool withLibrary = true);
  // ... with `exports` at the library's path in place of the test's own
  // (the service's own library, which the test has loaded).
  void Publish(std::map<std::string, void*> exports);
  // The two keys by which device n's registry key is named (DeviceInfo
  // bytes 0-15 and 152-167): bytes all n, and all 0xA0 + n.
  static void KeysOf(std::size_t n, std::uint8_t deviceKey[16], std::uint8_t instanceKey[16]);
  // The library vanishes: LoadLibrary finds nothing at its path.
  void RemoveLibrary();

  // A driver object created directly, with one reference; null when none.
  AsioComObject* Create();
  static void Destroy(AsioComObject* driver);
  // getChannels: {inputs, outputs}.
  static std::pair<AsioLong, AsioLong> Channels(AsioComObject* driver);

  // What the library saw.
  std::vector<std::string> Connected();
  std::vector<SentParam> Sent();
  // The value last sent for `id` to the device; false when none was.
  bool LastSent(const std::string& device, std::int32_t id, PX::Variant* value);
  int ReleaseAllCalls();
  // Reports the device present (-2 true) to every connection for it, on a
  // thread of its own as the library does, and waits for the report's end.
  void ReportPresent(const std::string& id);

  std::vector<SimulatedDevice> devices;
  const bool fakeFilters;
  ULONG clockSources = 1;  // what the filters report; names "Clock 0", ...
  // Runs as the library takes each PLNK_SetParamValue, before it records
  // the value, with no lock held.
  std::function<void()> onSend;
  FakeKsSystem ks;

 private:
  struct Connection {
    std::string device;
    PX::PLNK_ValuesCallback callback;
    void* context;
  };
  friend struct SimulatedLibrary;
  void PublishLibrary(std::map<std::string, void*> exports);
  void PublishFilters();

  std::mutex m_lock;
  std::vector<Connection> m_connections;
  std::vector<SentParam> m_sent;
  int m_releaseAll = 0;
};

class SimulatedDevices : public ::testing::Test, public SimulatedMachine {};
