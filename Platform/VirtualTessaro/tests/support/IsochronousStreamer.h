// A test client's streaming: `depth` one-millisecond URBs in flight on the
// virtual Tessaro's playback and capture pipes, consecutive and sharing their
// start frames, and two on the feedback pipe; each is resubmitted from its
// completion routine. Playback packets carry the device's own frames of each
// microframe, so that its FIFO stays level; playback frame n carries
// PlaybackSample(n, channel) on its four channels.
#pragma once

#include <atomic>
#include <vector>

#include "UsbTestClient.h"
#include "VirtualTessaro.h"

class IsochronousStreamer {
 public:
  IsochronousStreamer(UsbTestClient& client, UsbHostController& bus, ULONG depth);

  // Stops resubmitting and cancels what is in flight (single thread only:
  // IoCancelIrp must not race with a resubmission of the same IRP).
  void Stop();
  // Stops resubmitting; what is in flight completes on its own.
  void StopResubmitting() { stopping_ = true; }
  bool AllDone() const;

  // Nominal OUT packet sizes of frame `frame` (frame numbers with base 0).
  static std::vector<ULONG> Lengths(ULONG frame);
  static LONG PlaybackSample(ULONG frame, ULONG channel) {
    return static_cast<LONG>(((frame & 0xFFFFFF) << 8) | 0x80 | channel);
  }

  std::atomic<ULONG> completions{0};
  std::atomic<ULONG> failures{0};  // before Stop
  std::atomic<LONG> firstFailure{0};  // USBD status of the first failure

 private:
  void Add(UsbTestClient::Transfer* t, ULONG step);
  void FillPlayback(UsbTestClient::Transfer& t);

  UsbTestClient& client_;
  std::vector<UsbTestClient::Transfer*> transfers_;
  std::atomic<bool> stopping_{false};
  std::atomic<ULONG> nextPlaybackFrame_{0};
};
