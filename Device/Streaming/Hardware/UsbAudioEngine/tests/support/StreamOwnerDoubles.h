// Test doubles of the interfaces that the kernel-streaming side implements:
// a stream owner and a stream event sink that record what they hear and
// can act from inside a callback, as a pin or the ASIO session would.
#pragma once

#include <functional>
#include <vector>

#include "AudioStreamManager.h"

class RecordingStreamOwner final : public IClientStreamOwner {
 public:
  void OnPeriod(AudioStream* stream) override;
  void OnFormatChanged(AudioStream* stream, ULONG newKey) override;
  void OnStatus(AudioStream* stream, ULONG flags) override;

  // Called from inside the callbacks when set.
  std::function<void(AudioStream*)> onPeriod;
  std::function<void(AudioStream*, ULONG)> onFormatChanged;

  int periods = 0;
  std::vector<ULONG> formatChanges;  // new keys
  std::vector<ULONG> statuses;       // flags, in order
  int StatusCount(ULONG flag) const;
};

class RecordingStreamEventSink final : public IStreamEventSink {
 public:
  void OnRateChanged(ULONG key, ULONG rate) override { rates.push_back({key, rate}); }
  void OnStreamSettingsChanged(ULONG flag) override { settings.push_back(flag); }

  struct Rate {
    ULONG key, rate;
  };
  std::vector<Rate> rates;
  std::vector<ULONG> settings;
};
