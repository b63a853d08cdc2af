/*
 * Holds up one simulated machine, from its time mode to its plugged-in device, and drains the
 * device's remove lock before those parts are destroyed in reverse order.
 */
#include "SimMachine.h"

#include "ProductRegistry.h"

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

const WCHAR* SimMachine::SettingsPath() { return kDriverOwnSettingsPath; }

SimMachine::Installed::Installed() {
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kDriverSettingsPath));
}

SimMachine::SimMachine(bool realTime) : time_(realTime), plugged_(u"\\Driver\\Tessaro") {}

// The remove lock is let go before the machine's parts go.
SimMachine::~SimMachine() { WaitForRemoveLock(); }

void SimMachine::Replug() {
  plugged_.bus.Detach(plugged_.port);
  plugged_.port = plugged_.bus.Attach(&plugged_.tessaro, VirtualTessaro::PortOptions(plugged_.tessaro));
  // Both link pointers must leave the old port's Pdo, which was detached above.
  plugged_.link.physicalDevice = plugged_.port->Pdo();
  plugged_.link.nextDevice = plugged_.port->Pdo();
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
  // IoReleaseRemoveLockAndWait needs an acquire of its own to release, and later acquires fail;
  // the flag keeps the destructor from trying again after an earlier call.
  IoAcquireRemoveLock(&plugged_.link.removeLock, nullptr);
  IoReleaseRemoveLockAndWait(&plugged_.link.removeLock, nullptr);
  removeLockReleased_ = true;
}
