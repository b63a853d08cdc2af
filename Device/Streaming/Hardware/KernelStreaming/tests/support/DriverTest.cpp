#include "DriverTest.h"

namespace {

constexpr WCHAR kDriversKey[] = u"\\Registry\\Machine\\Software\\Wow6432Node\\Halvex\\Audio\\Drivers";

}  // namespace

void DriverTest::SetUp() {
  Ks::KsTest::SetUp();
  // The installer's part: the parent of the driver's settings key.
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kDriversKey));
  tessaro_ = std::make_unique<VirtualTessaro::Device>();
  bus_ = std::make_unique<UsbHostController>();
  port_ = bus_->Attach(tessaro_.get(), VirtualTessaro::PortOptions(*tessaro_));
}

void DriverTest::TearDown() {
  processes_.clear();
  if (Plugged()) UnplugTessaro();
  UnloadDriver();
  if (port_ != nullptr) bus_->Detach(port_);
  port_ = nullptr;
  bus_.reset();
  tessaro_.reset();
  KsAdapter::SetDeviceFactory(nullptr);
  Ks::KsTest::TearDown();
}

void DriverTest::PlugTessaro(bool start) {
  ASSERT_EQ(WinKernel::AddDevice(driver_, port_->Pdo()), STATUS_SUCCESS);
  if (start) {
    ASSERT_EQ(WinKernel::SendPnp(port_->Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    WinKernel::RunPending();
    AdvanceMs(20);
  }
}

void DriverTest::UnplugTessaro(bool surprise, KIRQL irql) {
  if (surprise) {
    port_->Unplug();
    WinKernel::SendPnp(port_->Pdo(), IRP_MN_SURPRISE_REMOVAL, irql);
  }
  WinKernel::SendPnp(port_->Pdo(), IRP_MN_REMOVE_DEVICE);
  WinKernel::RunPending();
}

KsAdapter* DriverTest::Adapter() const {
  PDEVICE_OBJECT fdo = port_->Pdo()->AttachedDevice;
  return fdo != nullptr ? KsAdapter::FromDevice(KsGetDeviceForDeviceObject(fdo)) : nullptr;
}

std::u16string DriverTest::ControlPath() { return FilterPath(KSCATEGORY_TOPOLOGY, kSystemGuidText); }

std::u16string DriverTest::AudioPath(const GUID& category, const std::u16string& reference) {
  return FilterPath(category, reference);
}
