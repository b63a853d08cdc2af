// Test doubles of what the device context gives the USB audio device: its
// event sink (recording every call) and the driver's settings key in the
// machine's hive; and the controller with a second, external clock source.
#pragma once

#include <string>
#include <vector>

#include "UsbAudioDevice.h"

class RecordingDeviceEventSink final : public IDeviceEventSink {
 public:
  void OnClockChanged(const ULONG* info, ULONG clockState, ULONG rate) override {
    clockChanges.push_back({info[2], clockState, rate});
  }
  void OnChannelLayoutChanged() override { ++layoutChanges; }
  void OnRateChanged() override { ++rateChanges; }
  void OnDeviceStarted() override { ++starts; }
  void OnDeviceStateChanged() override { ++stateChanges; }

  struct Clock {
    ULONG source, state, rate;
  };
  std::vector<Clock> clockChanges;
  int layoutChanges = 0;
  int rateChanges = 0;
  int starts = 0;
  int stateChanges = 0;
};

// The driver's settings key in the machine's hive, where the installer would
// have made its parent: values put and read by name, as a hand-edited
// registry might hold them.
class SettingsKey {
 public:
  // The key's absolute path (its parent exists, the key itself not yet).
  static constexpr const WCHAR* kPath = u"\\Registry\\Machine\\Software\\Corvane\\Drivers\\Settings";

  // Makes the key's parent, as the installer does.
  void Install();
  // Stores a value of any type and bytes (creating the key).
  void Put(const std::u16string& name, ULONG type, const std::vector<UCHAR>& bytes);
  // The DWORD under `name`, or -1 when there is none.
  LONGLONG Dword(const std::u16string& name) const;
};

// The controller with a second clock source (index 1, entity 0x2A) that a
// test selects. Selecting it starts no 750-ms check unless WithClockTimer was
// called, so that each check in a test is one the test ran.
class ExternalClockDevice final : public ProductUsbDevice {
 public:
  using ProductUsbDevice::ProductUsbDevice;
  NTSTATUS SetClockSource(LONG index) override {
    clockSource_ = index;
    if (withTimer_) UpdateClockTimer();
    return STATUS_SUCCESS;
  }
  void WithClockTimer() { withTimer_ = true; }

  // wIndex of the external clock's controls (entity 0x2A, interface 1).
  static constexpr USHORT kClockControlIndex = 0x2A01;

 private:
  bool withTimer_ = false;
};
