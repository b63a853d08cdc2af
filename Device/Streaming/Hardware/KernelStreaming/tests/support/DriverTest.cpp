/*
 * Sets up a simulated USB bus with the virtual device attached, and moves the driver through plug,
 * start, streaming, surprise removal and removal. SetUp only attaches the device; a test calls
 * PlugTessaro before anything that needs the adapter. TearDown undoes whatever state the test
 * left, from the clients down to the device. ControlClient sends property requests from a user
 * process and checks that the driver stays within the data it was given.
 */
#include "DriverTest.h"

#include <cstring>

#include "ProductRegistry.h"

void DriverTest::SetUp() {
  Ks::KsTest::SetUp();
  // The installer's part: the parent of the driver's settings key.
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kDriverSettingsPath));
  tessaro_ = std::make_unique<VirtualTessaro::Device>();
  bus_ = std::make_unique<UsbHostController>();
  port_ = bus_->Attach(tessaro_.get(), VirtualTessaro::PortOptions(*tessaro_));
}

// The order matters: client processes go first, then the stream, while its adapter still exists,
// then the device and the driver. The bus is destroyed before the device it was given a pointer
// to.
void DriverTest::TearDown() {
  processes_.clear();
  StopStreaming();
  if (Plugged()) UnplugTessaro();
  UnloadDriver();
  if (port_ != nullptr) bus_->Detach(port_);
  port_ = nullptr;
  bus_.reset();
  tessaro_.reset();
  // These settings are static and would otherwise carry over into the next test.
  KsAdapter::SetDeviceFactory(nullptr);
  WinKernel::SetSystemVersion(0x0A000000);
  Ks::KsTest::TearDown();
}

// With `start` false the device is added but gets no start request, for tests that send it
// themselves or need an unstarted device.
void DriverTest::PlugTessaro(bool start) {
  ASSERT_EQ(WinKernel::AddDevice(driver_, port_->Pdo()), STATUS_SUCCESS);
  if (start) {
    ASSERT_EQ(WinKernel::SendPnp(port_->Pdo(), IRP_MN_START_DEVICE), STATUS_SUCCESS);
    WinKernel::RunPending();
    AdvanceMs(20);
  }
}

// The port is unplugged before the request is sent, so the device is already gone when the driver
// handles the removal.
void DriverTest::UnplugTessaroSurprise(KIRQL irql) {
  port_->Unplug();
  WinKernel::SendPnp(port_->Pdo(), IRP_MN_SURPRISE_REMOVAL, irql);
  WinKernel::RunPending();
}

// `irql` applies to the surprise removal only; the final remove is sent without it.
void DriverTest::UnplugTessaro(bool surprise, KIRQL irql) {
  if (surprise) UnplugTessaroSurprise(irql);
  WinKernel::SendPnp(port_->Pdo(), IRP_MN_REMOVE_DEVICE);
  WinKernel::RunPending();
}

// The same virtual device gets a new port, so port_->Pdo() changes and PlugTessaro has to be
// called again.
void DriverTest::Reattach() {
  if (port_ != nullptr) bus_->Detach(port_);
  port_ = bus_->Attach(tessaro_.get(), VirtualTessaro::PortOptions(*tessaro_));
}

// Needs a plugged device, as Adapter() is used unchecked, and allows one stream at a time. If a
// step after the creation fails, stream_ stays set and TearDown destroys it.
void DriverTest::StartStreaming() {
  ASSERT_EQ(stream_, nullptr);
  streamManager_ = Adapter()->StreamManager();
  stream_ = streamManager_->CreateBufferedStream(&owner_);
  ASSERT_NE(stream_, nullptr);
  ASSERT_EQ(stream_->Configure(Adapter()->Device()->GetStreamConfiguration(), 128, 2, 2, 0), S_OK);
  capturePointer_[0] = capture_.data();
  // The first capture buffer is handed over before the stream is set running.
  ASSERT_EQ(stream_->ReadCapture(capturePointer_, 0), S_OK);
  ASSERT_EQ(streamManager_->SetStreamRunState(stream_, true), S_OK);
}

// Stops the stream before destroying it; without a stream it does nothing, so TearDown can call it
// every time.
void DriverTest::StopStreaming() {
  if (stream_ == nullptr) return;
  streamManager_->SetStreamRunState(stream_, false);
  streamManager_->DestroyBufferedStream(stream_);
  stream_ = nullptr;
}

// Null while no driver device is attached to the port's device object.
KsAdapter* DriverTest::Adapter() const {
  PDEVICE_OBJECT fdo = port_->Pdo()->AttachedDevice;
  return fdo != nullptr ? KsAdapter::FromDevice(KsGetDeviceForDeviceObject(fdo)) : nullptr;
}

std::u16string DriverTest::ControlPath() { return FilterPath(KSCATEGORY_TOPOLOGY, kSystemGuidText); }

std::u16string DriverTest::AudioPath(const GUID& category, const std::u16string& reference) {
  return FilterPath(category, reference);
}

namespace {

constexpr ULONG kGuardBytes = 32;
constexpr UCHAR kGuard = 0xCD;

}  // namespace

// The data is followed by 32 guard bytes: for a size of 8 they fill bytes 8-39, and a write past
// the data shows up there. A size of 0 passes a null pointer. A negative index sends no extra
// bytes; index 3 sends {3, 0}. `out` is filled even when the request fails.
DWORD ControlClient::Request(ULONG id, ULONG verb, const void* in, ULONG size, std::vector<UCHAR>* out, LONG64 index,
                             ULONG* returned, const GUID& set) {
  auto* data = static_cast<UCHAR*>(process_.Allocate(size + kGuardBytes));
  if (in != nullptr) std::memcpy(data, in, size);
  std::memset(data + size, kGuard, kGuardBytes);
  ULONG extra[2] = {static_cast<ULONG>(index), 0};
  const DWORD error = process_.Property(handle_, set, id, verb, size > 0 ? data : nullptr, size, returned,
                                        index >= 0 ? extra : nullptr, index >= 0 ? sizeof(extra) : 0);
  for (ULONG i = 0; i < kGuardBytes; ++i) {
    EXPECT_EQ(data[size + i], kGuard) << "byte " << i << " after the data of item " << id << " was written";
  }
  if (out != nullptr) out->assign(data, data + size);
  process_.Free(data);
  return error;
}

// `out` is also sent as the initial data, so bytes the driver leaves alone come back unchanged.
DWORD ControlClient::Get(ULONG id, void* out, ULONG size, LONG64 index) {
  std::vector<UCHAR> bytes;
  const DWORD error = Request(id, KSPROPERTY_TYPE_GET, out, size, &bytes, index);
  std::memcpy(out, bytes.data(), size);
  return error;
}

DWORD ControlClient::Set(ULONG id, const void* in, ULONG size) { return Request(id, KSPROPERTY_TYPE_SET, in, size); }

// Polls without waiting. As with any successful wait, this resets an auto-reset event.
bool IsSignalled(Ks::UserProcess& process, HANDLE event) {
  return process.Run([&] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; });
}
