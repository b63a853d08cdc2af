// The fixture of the driver's tests: the driver loaded into the simulated
// machine through DriverEntry, the virtual Tessaro on the USB bus, and
// simulated user processes that open the driver's filters.
//
//   LoadDriver(&DriverEntry);
//   PlugTessaro();                 // AddDevice, START, the engine running
//   HANDLE control = app.Open(ControlPath());
//   ...
//   UnplugTessaro(/*surprise=*/true);
//
// Teardown closes the processes' handles, removes the device when it is
// still there, unloads the driver and then fails the test for anything left
// over (pool, handles, references, locked pages, work items, KS objects).
#pragma once

#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "Driver.h"
#include "KsAdapter.h"
#include "KsGuids.h"
#include "KsTest.h"
#include "UsbHostController.h"
#include "VirtualTessaro.h"

class DriverTest : public Ks::KsTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // AddDevice and, when `start`, START on the virtual Tessaro's port, then
  // time for the engine's deferred start.
  void PlugTessaro(bool start = true);
  // REMOVE (after SURPRISE_REMOVAL at `irql` when `surprise`) and the device
  // leaves the bus.
  void UnplugTessaro(bool surprise = false, KIRQL irql = PASSIVE_LEVEL);
  // The device leaves the bus and the driver hears SURPRISE_REMOVAL; REMOVE comes later.
  void UnplugTessaroSurprise(KIRQL irql = PASSIVE_LEVEL);
  bool Plugged() const { return port_ != nullptr && port_->Pdo()->AttachedDevice != nullptr; }
  PDEVICE_OBJECT Pdo() const { return port_->Pdo(); }
  KsAdapter* Adapter() const;
  UsbDevicePort* Port() const { return port_; }
  VirtualTessaro::Device& Tessaro() { return *tessaro_; }

  // Puts the virtual Tessaro on the bus again after it left (a new port).
  void Reattach();
  // A client stream on the device's stream manager, running: the engine streams.
  void StartStreaming();
  void StopStreaming();

  // The control filter's interface path; empty when not enabled.
  std::u16string ControlPath();
  // The path of the audio filter whose reference string is `reference`.
  std::u16string AudioPath(const GUID& category, const std::u16string& reference);

 private:
  std::unique_ptr<VirtualTessaro::Device> tessaro_;
  std::unique_ptr<UsbHostController> bus_;
  UsbDevicePort* port_ = nullptr;

  // Owns the client stream; hears its periods and does nothing with them.
  class IdleOwner final : public IClientStreamOwner {
   public:
    void OnPeriod(AudioStream*) override {}
    void OnFormatChanged(AudioStream*, ULONG) override {}
    void OnStatus(AudioStream*, ULONG) override {}
  };
  IdleOwner owner_;
  ClientAudioStream* stream_ = nullptr;
  AudioStreamManager* streamManager_ = nullptr;
  std::vector<SHORT> capture_ = std::vector<SHORT>(256);
  // The stream keeps the pointer it was given while it runs.
  void* capturePointer_[1] = {};
};

// A handle of a user process on the control filter, with requests whose data
// lies in the process's memory followed by guard bytes that no answer may
// touch.
class ControlClient {
 public:
  ControlClient(Ks::UserProcess& process, HANDLE handle) : process_(process), handle_(handle) {}
  Ks::UserProcess& Process() const { return process_; }
  HANDLE Handle() const { return handle_; }

  // A device-set request with `size` bytes of data starting as `in` (zeros
  // when null); the data as the driver left it in *out. `index` >= 0 sends
  // an indexed request. Returns the caller's error; fails the test when the
  // guard after the data changed.
  DWORD Request(ULONG id, ULONG verb, const void* in, ULONG size, std::vector<UCHAR>* out = nullptr,
                LONG64 index = -1, ULONG* returned = nullptr, const GUID& set = KSPROPSETID_DriverDevice);
  DWORD Get(ULONG id, void* out, ULONG size, LONG64 index = -1);
  DWORD Set(ULONG id, const void* in, ULONG size);
  DWORD GetU32(ULONG id, ULONG* value) { return Get(id, value, sizeof(*value)); }
  DWORD SetU32(ULONG id, ULONG value) { return Set(id, &value, sizeof(value)); }

 private:
  Ks::UserProcess& process_;
  HANDLE handle_;
};

// True when the event (a handle of `process`) is signalled.
bool IsSignalled(Ks::UserProcess& process, HANDLE event);
