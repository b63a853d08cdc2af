// The panel in this process against the device service with its in-memory
// device, as the program reaches it: the engine binds the built service
// library through the installer's registry values, connects to the device,
// and its values arrive on the library's thread, go through the engine's
// receive path and reach the panel at the idle pass of the test thread.
//
// The machine's clock is virtual and only the test moves it: the engine
// thread's device-list polls stay asleep, the values need no clock. What
// reaches the device is recorded at the device itself.
//
//   Open();                                        // the window, then the device's first values
//   memory->Update(8, ModelTest::Int32(2));        // the device changes by itself
//   ASSERT_TRUE(DrainUntil([&] { return ...; }));  // shown within a deadline
//   EXPECT_TRUE(TakeSets().empty());               // and nothing was sent back
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MainControl.h"
#include "MemoryDevice.h"
#include "ParlinkService.h"
#include "ParlinkSocketServer.h"
#include "PanelTestSupport.h"

namespace PX {
class LDeviceView;
class LDriverStandardPropertiesPanel;
class LControlDescriptor;
}  // namespace PX

namespace PanelTest {

// The id the device reports for Barrier: one that nobody owns, so the
// engine keeps no copy of it (every report is passed on) and the main
// control looks for its owner in vain.
inline constexpr std::int32_t kBarrierId = -100;

PX::Variant Int32(std::int32_t value);
PX::Variant Double(double value);
PX::Variant Bool(bool value);
PX::Variant List(const std::vector<PX::Variant>& items);

// The in-memory device, with every set that reaches it recorded.
class RecordingDevice : public Parlink::ParlinkDevice, private Parlink::ParlinkDeviceListener {
 public:
  explicit RecordingDevice(std::shared_ptr<Parlink::MemoryDevice> device) : m_device(std::move(device)) {}

  void SetListener(Parlink::ParlinkDeviceListener* listener) override;
  std::int32_t GetInfo(PX::DeviceInfo& info) override { return m_device->GetInfo(info); }
  std::int32_t Connect() override { return m_device->Connect(); }
  std::vector<std::int32_t> GetIds() override { return m_device->GetIds(); }
  std::int32_t GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) override;
  std::int32_t SetValues(const std::vector<PX::ParamValue>& values) override;
  std::int32_t Request() override { return m_device->Request(); }

  // The values set so far (taken away).
  std::vector<PX::ParamValue> Take();
  // How often the value of id was read since the last call.
  int TakeReads(std::int32_t id);

 private:
  void OnValuesChanged(Parlink::ParlinkDevice&, const PX::ParamValues& values) override;
  void OnDeviceGone(Parlink::ParlinkDevice&) override;

  std::shared_ptr<Parlink::MemoryDevice> m_device;
  std::mutex m_lock;
  std::vector<PX::ParamValue> m_sets;                      // m_lock
  std::map<std::int32_t, int> m_reads;                     // m_lock
  Parlink::ParlinkDeviceListener* m_listener = nullptr;    // m_lock
};

// The main control of the shipped skin; records, for every value it routes,
// the id and the parameter marked as being applied, and while a value of
// echoId is applied offers back that value (an echo) and a change of
// otherId; onRoute, when set, runs for each value routed (it may throw, as
// a failing view would). Everything it passes on goes to the engine as
// usual.
class RecordingMainControl : public PX::LMainControl {
 public:
  using PX::LMainControl::LMainControl;
  using PX::LParameterizedModule::GetParamModule;
  PX::RCPtr<PX::LParameterizedModule> GetParamModule(std::int32_t id) override;
  void SendParamValue(const PX::ParamDescriptor& descriptor, const PX::Variant& value) override;

  std::vector<std::pair<std::int32_t, std::int32_t>> routed;  // id, applying id
  std::vector<std::int32_t> sent;
  std::int32_t echoId = -100;
  std::int32_t otherId = -100;
  std::function<void(std::int32_t id)> onRoute;
};

// The device service with its in-memory device while the object lives, for
// the panels a test runs in this process or starts as programs: its library
// and address are written to the machine's registry, which is also saved in
// `folder` and named in PX_MACHINE_HIVE, as the installer and the service
// leave them.
class ServiceForPrograms {
 public:
  explicit ServiceForPrograms(const std::string& folder);
  ~ServiceForPrograms();
  ServiceForPrograms(const ServiceForPrograms&) = delete;
  ServiceForPrograms& operator=(const ServiceForPrograms&) = delete;
  bool Started() const { return m_started; }

 private:
  Parlink::ParlinkService m_service;
  std::unique_ptr<Parlink::ParlinkSocketServer> m_server;
  bool m_started = false;
};

// The whole panel with or without the device service.
class DevicePanelFixture : public PanelFixture {
 protected:
  // withService: the service with the in-memory device is up before the
  // panel starts; without, the engine finds no service.
  explicit DevicePanelFixture(bool withService = true) : m_withService(withService) {}
  void SetUp() override;
  void TearDown() override;

  // The window with its content; alter may change the device view's skin
  // first. With the service, returns once the device's first values are
  // applied (the panel shows it attached).
  void Open(const std::function<void(PX::LControlDescriptor& view)>& alter = {});
  // Runs the idle passes (as the program's UI thread does) until done
  // holds, waiting in real time up to limit for the engine's threads.
  bool DrainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Drain();
  // Waits until every report the device made before is applied: the
  // device reports kBarrierId once more and the main control routes it.
  void Barrier();
  // The service stops (its socket closes) under the connected panel.
  void StopService();
  // What reached the device since the last call.
  std::vector<PX::ParamValue> TakeSets() { return m_recorder->Take(); }
  // How often the device was asked for the value of id since the last call.
  int TakeReads(std::int32_t id) { return m_recorder->TakeReads(id); }
  std::int32_t F() const;

  std::string AttachedText() const;
  std::string StreamingText() const;

  std::shared_ptr<Parlink::MemoryDevice> memory;
  PX::RCPtr<PX::LApplication> m_app;
  RecordingMainControl* m_main = nullptr;
  PX::LDeviceView* m_view = nullptr;
  PX::LDriverStandardPropertiesPanel* m_panel = nullptr;

 private:
  bool m_withService;
  Parlink::ParlinkService m_service;
  std::shared_ptr<RecordingDevice> m_recorder;
  std::unique_ptr<Parlink::ParlinkSocketServer> m_server;
  std::int32_t m_barriers = 0;
};

PX::LControlDescriptor* ChildDescriptor(PX::LControlDescriptor& parent, const char16_t* name);

}  // namespace PanelTest
