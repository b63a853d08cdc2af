#include "SimMachine.h"

SimMachine::TimeMode::TimeMode(bool realTimeMode) : realTime(realTimeMode) {
  if (realTime) {
    WinKernel::UseRealTime(2);
  } else {
    WinKernel::UseVirtualTime(0);
  }
}

SimMachine::TimeMode::~TimeMode() {
  if (realTime) WinKernel::UseVirtualTime(0);
}

namespace {

constexpr WCHAR kDriversKey[] = u"\\Registry\\Machine\\Software\\Wow6432Node\\Halvex\\Audio\\Drivers";
constexpr WCHAR kSettingsKey[] =
    u"\\Registry\\Machine\\Software\\Wow6432Node\\Halvex\\Audio\\Drivers\\{2F2C3859-81C9-466E-88C2-23EF72C9EE7D}";

}  // namespace

const WCHAR* SimMachine::SettingsPath() { return kSettingsKey; }

SimMachine::SimMachine(bool realTime) : time_(realTime) {
  // The installer's part: the key under which the driver keeps its settings.
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kDriversKey));
  port_ = bus_.Attach(&tessaro_, VirtualTessaro::PortOptions(tessaro_));
  driver_ = WinKernel::CreateDriverObject(u"\\Driver\\Tessaro");
  IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_);
  link_.functionalDevice = fdo_;
  link_.physicalDevice = port_->Pdo();
  link_.nextDevice = port_->Pdo();
  IoInitializeRemoveLock(&link_.removeLock, WinKernel::PoolTag("EDXP"), 0, 1000);
  link_.runState = Started;
}

SimMachine::~SimMachine() {
  WaitForRemoveLock();
  bus_.Detach(port_);
  IoDeleteDevice(fdo_);
  WinKernel::DeleteDriverObject(driver_);
}

void SimMachine::Wait(Clock::Time delta) const {
  if (time_.realTime) {
    Clock::SleepUntil(Clock::Now() + delta);
  } else {
    Clock::AdvanceBy(delta);
  }
}

void SimMachine::WaitForRemoveLock() {
  if (removeLockReleased_) return;
  WinKernel::RunPending();
  IoAcquireRemoveLock(&link_.removeLock, nullptr);
  IoReleaseRemoveLockAndWait(&link_.removeLock, nullptr);
  removeLockReleased_ = true;
}
