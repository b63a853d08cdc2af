// The part of the simulated machine that every run of tessaro-sim shares: the
// machine's time (virtual or real), the USB bus with the virtual Tessaro
// plugged in, and the driver and device objects the engine is linked to.
//
// Use: make a SimMachine, set up its Tessaro(), build the engine on Link();
// when done, stop the engine, call WaitForRemoveLock() before the engine and
// its parts are freed (as removal does: a queued work item or a last
// completion may still hold the lock), then let the SimMachine go.
#pragma once

#include "Clock.h"
#include "PluggedTessaro.h"
#include "WinKernel.h"

class SimMachine {
 public:
  explicit SimMachine(bool realTime);
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  VirtualTessaro::Device& Tessaro() { return plugged_.tessaro; }
  AdapterLink& Link() { return plugged_.link; }
  UsbDevicePort& Port() { return *plugged_.port; }
  // The virtual Tessaro on a new port of the bus, the old one removed (once
  // the driver let go of it).
  void Replug();
  // The driver's settings key, whose parent the machine's installer made.
  static const WCHAR* SettingsPath();

  // Lets `delta` of machine time pass: sleeps on real time, advances the
  // clock (running everything due) on virtual time.
  void Wait(Clock::Time delta) const;

  // Returns once nothing holds the device's remove lock any more.
  void WaitForRemoveLock();

 private:
  // Switches the machine's time for the life of the run, back to virtual after.
  struct TimeMode {
    explicit TimeMode(bool realTime);
    ~TimeMode();
    bool realTime;
  };

  // The installer's part: the key under which the driver keeps its settings.
  struct Installed {
    Installed();
  };

  TimeMode time_;
  Installed installed_;
  PluggedTessaro plugged_;
  bool removeLockReleased_ = false;
};
