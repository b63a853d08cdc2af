/*
 * Runs a panel in the test's process against an in-memory device served over a real Parlink
 * socket, and records what passes between them. Values set by the panel go through
 * RecordingDevice, which notes them and hands them to the wrapped device; changes in that device
 * come back through the same object to the service's listener. RecordingMainControl notes what is
 * routed and sent on the panel's side. DevicePanelFixture ties these together: SetUp builds the
 * service, Open the panel, and the drain calls then deliver notifications while the test holds the
 * virtual clock still. ServiceForPrograms offers a similar service to separate processes.
 */
#include "DeviceServiceFixture.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include "Controls/FrameworkControlClasses.h"
#include "Clock.h"
#include "Common/DriverStandardPropertiesPanel.h"
#include "ControlBase/SkinDescriptors.h"
#include "DeviceView.h"
#include "ParlinkFixture.h"
#include "ParlinkInstall.h"
#include "RegistryHive.h"

namespace PanelTest {

namespace {

constexpr GUID kTessaroKey = {0x6b1b4a10, 0x3c55, 0x4d0e, {0x9a, 0x21, 0x5e, 0x0f, 0x11, 0x22, 0x33, 0x44}};
constexpr GUID kInstanceKey = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

}  // namespace

PX::Variant Int32(std::int32_t value) {
  PX::Variant v;
  v.SetInt32(value);
  return v;
}

PX::Variant Double(double value) {
  PX::Variant v;
  v.SetDouble(value);
  return v;
}

PX::Variant Bool(bool value) {
  PX::Variant v;
  v.SetBool(value);
  return v;
}

PX::Variant List(const std::vector<PX::Variant>& items) {
  PX::Variant v;
  v.SetPackedList(items.data(), static_cast<std::uint32_t>(items.size()));
  return v;
}

// ---- the recording device ----

void RecordingDevice::SetListener(Parlink::ParlinkDeviceListener* listener) {
  {
    // Held only for the assignment: the wrapped device's callbacks take the same lock.
    std::lock_guard hold(m_lock);
    m_listener = listener;
  }
  // The service knows this object: the changes are passed on as its own.
  m_device->SetListener(listener != nullptr ? this : nullptr);
}

std::int32_t RecordingDevice::SetValues(const std::vector<PX::ParamValue>& values) {
  {
    std::lock_guard hold(m_lock);
    // Noted before the device answers, so values it refuses are in the list too.
    m_sets.insert(m_sets.end(), values.begin(), values.end());
  }
  return m_device->SetValues(values);
}

std::int32_t RecordingDevice::GetValue(const PX::ParamDescriptor& descriptor, PX::Variant& value) {
  {
    std::lock_guard hold(m_lock);
    ++m_reads[descriptor.id];
  }
  return m_device->GetValue(descriptor, value);
}

int RecordingDevice::TakeReads(std::int32_t id) {
  std::lock_guard hold(m_lock);
  // Reading the count also sets it back to 0, so each call covers the reads since the previous one
  // for that id.
  return std::exchange(m_reads[id], 0);
}

std::vector<PX::ParamValue> RecordingDevice::Take() {
  std::lock_guard hold(m_lock);
  // The move leaves the list empty for the next call, and happens before the lock is let go.
  return std::move(m_sets);
}

void RecordingDevice::OnValuesChanged(Parlink::ParlinkDevice&, const PX::ParamValues& values) {
  Parlink::ParlinkDeviceListener* listener;
  {
    std::lock_guard hold(m_lock);
    listener = m_listener;
  }
  // Called with the lock released, so the listener may set or read values from here. It is given
  // this object, not the wrapped device, because this is the one the service was given.
  if (listener != nullptr) listener->OnValuesChanged(*this, values);
}

void RecordingDevice::OnDeviceGone(Parlink::ParlinkDevice&) {
  Parlink::ParlinkDeviceListener* listener;
  {
    std::lock_guard hold(m_lock);
    listener = m_listener;
  }
  if (listener != nullptr) listener->OnDeviceGone(*this);
}

// ---- the recording main control ----

PX::RCPtr<PX::LParameterizedModule> RecordingMainControl::GetParamModule(std::int32_t id) {
  // The parameter being applied is noted next to the routed id, before the base class looks up the
  // module.
  routed.push_back({id, GetApplyingParam().id});
  if (id == echoId) {
    // Both changes are reported while a value is still being applied: one for that same parameter,
    // one for another. Whichever leads to a send shows up in sent.
    ParamChanged(GetApplyingParam(), Int32(1));
    ParamChanged(PX::ParamDescriptor(otherId), Int32(2));
  }
  if (onRoute) onRoute(id);
  return PX::LMainControl::GetParamModule(id);
}

void RecordingMainControl::SendParamValue(const PX::ParamDescriptor& descriptor, const PX::Variant& value) {
  sent.push_back(descriptor.id);
  PX::LMainControl::SendParamValue(descriptor, value);
}

namespace {

// Moves the machine's clock to each sleeper's wake-up while alive, slowly
// enough in real time that the engine thread's calls to the service (real
// time) end long before a poll for its end gives up.
class ClockPacer {
 public:
  ClockPacer()
      : m_thread([this] {
          while (!m_done) {
            const Clock::Time due = Clock::NextSleeperWakeUp();
            if (due != Clock::kNever) Clock::AdvanceTo(due);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  ~ClockPacer() {
    m_done = true;
    m_thread.join();
  }

 private:
  // Declared before the thread, which reads it as soon as it starts.
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

}  // namespace

ServiceForPrograms::ServiceForPrograms(const std::string& folder) {
  if (!Parlink::InstallLibrary(ParlinkTest::LibraryPath())) return;
  m_service.AddDevice(std::make_shared<Parlink::MemoryDevice>(kTessaroKey, kInstanceKey));
  m_server = std::make_unique<Parlink::ParlinkSocketServer>(m_service);
  if (!m_server->Start(ParlinkTest::UniqueAddress())) return;
  // Saved after the library is installed and the server has started. Programs started from here on
  // inherit the variable naming this file; an early return above leaves m_started false.
  const std::string hive = folder + "/machine.hive";
  if (!Registry::Save(hive)) return;
  setenv("PX_MACHINE_HIVE", hive.c_str(), 1);
  m_started = true;
}

ServiceForPrograms::~ServiceForPrograms() {
  unsetenv("PX_MACHINE_HIVE");
  if (m_server) m_server->Stop();
}

// ---- the fixture ----

void DevicePanelFixture::SetUp() {
  Registry::Reset();
  Clock::UseVirtualTime();
  // The test paces the clock; the engine's threads wait on it.
  Clock::SetAutoAdvance(false);
  if (!m_withService) return;
  ParlinkTest::InstallLibrary();
  memory = std::make_shared<Parlink::MemoryDevice>(kTessaroKey, kInstanceKey);
  // The service gets the recorder, while tests change memory directly; such a change reaches the
  // panel through the recorder's callbacks.
  m_recorder = std::make_shared<RecordingDevice>(memory);
  m_service.AddDevice(m_recorder);
  m_server = std::make_unique<Parlink::ParlinkSocketServer>(m_service);
  ASSERT_TRUE(m_server->Start(ParlinkTest::UniqueAddress()));
}

void DevicePanelFixture::TearDown() {
  if (m_app != nullptr) {
    // The engine stops its thread on the way, polling the clock.
    ClockPacer pacer;
    m_app->RunApplicationShutdown();
    m_app = nullptr;
  }
  StopService();
  Clock::SetAutoAdvance(true);
}

void DevicePanelFixture::Open(const std::function<void(PX::LControlDescriptor& view)>& alter) {
  ASSERT_TRUE(Start());
  m_app = NewApplication();
  m_app->GetControlFactory()->RegisterControlCreateFunction(u"ControlPanel.MainControl", &PX::CreateFrameworkControl<RecordingMainControl>);
  ASSERT_EQ(m_app->RunApplicationStartup(), S_OK);
  // The descriptor is changed after start-up, when it can be found, and before the main control is
  // loaded.
  if (alter) {
    PX::RCPtr<PX::LControlDescriptor> main = m_app->GetControlFactory()->FindControlDescriptor(u"mainControl");
    ASSERT_NE(main, nullptr);
    PX::LControlDescriptor* view = ChildDescriptor(*main, u"viewDevice");
    ASSERT_NE(view, nullptr);
    alter(*view);
  }
  ASSERT_EQ(m_app->CreateMainWindow(m_app->GetRendererType()), S_OK);
  ASSERT_EQ(m_app->GetRootWindow(0)->LoadContentControl(u"mainControl"), S_OK);
  m_main = dynamic_cast<RecordingMainControl*>(m_app->GetRootWindow(0)->GetContentControl().Get());
  ASSERT_NE(m_main, nullptr);
  m_view = m_main->GetDeviceView();
  m_panel = m_view != nullptr ? m_view->GetDriverStandardPropertiesPanel() : nullptr;
  Drain();  // the engine's announcement of its defaults
  // The device's presence (-2) and first values come before anything it
  // reports later. (A main control without its device view hears nothing.)
  if (m_withService && m_view != nullptr) Barrier();
  // Tests start with empty records, without the traffic of the start.
  m_main->routed.clear();
  m_main->sent.clear();
}

bool DevicePanelFixture::DrainUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // The limit is in real time, as the virtual clock may stand still. The condition is checked
  // after a drain at least once, even with a limit of 0.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DevicePanelFixture::Drain() {
  // Stops early once a pass returns false; the bound of 8 keeps notifications that post new ones
  // from holding the test here.
  for (int i = 0; i < 8 && m_app->ProcessNotifications(true); ++i) {
  }
}

void DevicePanelFixture::Barrier() {
  ASSERT_NE(memory, nullptr);
  // Only entries routed from here on count: with 5 already there, the search starts at index 5.
  const std::size_t before = m_main->routed.size();
  memory->Update(kBarrierId, Int32(++m_barriers));
  ASSERT_TRUE(DrainUntil([&] {
    for (std::size_t i = before; i < m_main->routed.size(); ++i) {
      if (m_main->routed[i].first == kBarrierId) return true;
    }
    return false;
  }));
  // The barrier's own value is no part of what a test looks at.
  std::erase_if(m_main->routed, [](const auto& entry) { return entry.first == kBarrierId; });
}

void DevicePanelFixture::StopService() {
  if (m_server != nullptr) m_server->Stop();
  // Dropping the server lets a test stop the service itself; the call from TearDown then does
  // nothing.
  m_server.reset();
}

std::int32_t DevicePanelFixture::F() const { return m_app->GetRootModuleEngine()->GetFirstParamID(); }

std::string DevicePanelFixture::AttachedText() const { return Narrow(m_view->GetAttachedStateControl()->GetText()); }

std::string DevicePanelFixture::StreamingText() const { return Narrow(m_view->GetStreamingStatusControl()->GetText()); }

// Looks at direct children only and returns the first match, or null. The pointer is not owning,
// so the parent must outlive its use.
PX::LControlDescriptor* ChildDescriptor(PX::LControlDescriptor& parent, const char16_t* name) {
  for (std::uint32_t i = 0; i < parent.GetChildren().GetCount(); ++i) {
    PX::LControlDescriptor* child = parent.GetChildren().GetAt(i).Get();
    if (child != nullptr && child->GetName() == PX::WString(name)) return child;
  }
  return nullptr;
}

}  // namespace PanelTest
