// The driver loaded into the simulated machine as the system loads it:
// DriverEntry, AddDevice on the virtual Tessaro's port, START; and at the end
// REMOVE and unload. The runs of tessaro-sim that need the device take it
// from the driver's device context.
#pragma once

#include <cstdio>

#include "KsAdapter.h"
#include "SimMachine.h"

class SimDriver {
 public:
  // Loads the driver and starts the device on `machine`'s port; Started()
  // tells whether that worked.
  explicit SimDriver(SimMachine& machine);
  // REMOVE (or the end of a removal held since Unplug, for a while), then
  // unload.
  ~SimDriver();
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  // The virtual Tessaro leaves the bus: surprise removal, then REMOVE, which
  // the machine holds until the last handle on the device is closed (the
  // clients let go once they hear of the removal).
  void Unplug();
  // The device that left is not removed yet: a handle on it is still open.
  bool Removing() const;
  // Plugged in again, on a new port: AddDevice, START. True when the device
  // started; false, doing nothing, while the old device is Removing().
  bool Plug();

  bool Started() const { return adapter_ != nullptr && adapter_->IsDeviceStarted(); }
  // The device's context; null once it left.
  KsAdapter* Adapter() const { return adapter_; }
  NTSTATUS Status() const { return status_; }

  // The filters the driver publishes, as a user process sees them: each
  // interface with its name, then its pins with their flows and ranges.
  void ReportFilters(std::FILE* out) const;

 private:
  SimMachine& machine_;
  PDRIVER_OBJECT driver_ = nullptr;
  KsAdapter* adapter_ = nullptr;
  NTSTATUS status_ = STATUS_SUCCESS;
};

// Loads the driver, reports what it publishes and unloads it.
int RunDriver(std::FILE* out, bool realTime);
