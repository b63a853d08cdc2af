// Test doubles of what the device context gives the USB audio device: its
// event sink (recording every call) and the driver's settings key (values
// in memory, by name, as the registry would keep them).
#pragma once

#include <map>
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

  struct Clock {
    ULONG source, state, rate;
  };
  std::vector<Clock> clockChanges;
  int layoutChanges = 0;
  int rateChanges = 0;
  int starts = 0;
};

class MemorySettingsStore final : public IDeviceSettingsStore {
 public:
  struct Value {
    ULONG type;
    std::vector<UCHAR> data;
  };
  NTSTATUS QueryValue(const std::u16string& name, ULONG* type, void* data, ULONG capacity, ULONG* length) override;
  NTSTATUS SetDwordValue(const std::u16string& name, ULONG value) override;

  // Stores a value of any type and bytes, as a hand-edited registry might.
  void Put(const std::u16string& name, ULONG type, std::vector<UCHAR> bytes) { values[name] = {type, std::move(bytes)}; }
  // The DWORD under `name`, or -1 when there is none.
  LONGLONG Dword(const std::u16string& name) const;

  std::map<std::u16string, Value> values;
};
