// The device service of tessaro-sim. See SimService.h.
#include "SimService.h"

#include <unistd.h>

#include "ParlinkInstall.h"

namespace {

// The one controller this machine has.
constexpr GUID kInstanceKey = {0x00000001, 0x0000, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

}  // namespace

SimService::SimService()
    : device_(std::make_shared<Parlink::ControlFilterDevice>(kInstanceKey)),
      deviceId_(service_.AddDevice(device_)),
      server_(service_) {
  started_ = Parlink::InstallLibrary(TESSARO_PARLINK_LIBRARY) &&
             server_.Start("@tessaro-sim-parlink-" + std::to_string(getpid()));
  // The installer's part for the controller: where the ASIO driver finds its
  // control filter.
  if (started_) InstallDevicePath();
}

bool SimService::InstallDevicePath() {
  device_->Refresh();
  PX::DeviceInfo info{};
  const std::u16string path = device_->Path();
  return !path.empty() && device_->GetInfo(info) == 0 && Parlink::InstallDevicePath(info, path);
}

SimService::~SimService() {
  server_.Stop();
  service_.RemoveDevice(deviceId_);
}
