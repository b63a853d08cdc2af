// A stand-in for the audio stream router that records what the engine hands
// it and checks the stream on the way:
//   - every OUT packet it fills continues the previous one (start frames
//     consecutive, no gap, no overlap) and carries a counter per frame, so
//     that what the device plays can be checked for continuity;
//   - every captured period continues the virtual device's capture counter
//     (a period whose flags say silence or a restart starts a new run).
// It also answers the engine's questions about rate and key.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "StreamingEngine.h"

class RecordingRouter final : public IStreamRouter {
 public:
  // channels of one captured frame and of one played frame, 4 bytes a sample.
  RecordingRouter(ULONG captureChannels = 6, ULONG playbackChannels = 4);

  PUCHAR FillOutputPacket(ULONG startFrame, ULONG frames, ULONG outputBlock, PUCHAR buffer, ULONG copyFlag,
                          ULONG previousStartFrame, ULONG previousFrames) override;
  void RemovePendingOutput(ULONG startFrame, ULONG frames, ULONG channelOffset, PUCHAR buffer) override;
  LONG ProcessPeriod(const UCHAR* const* inputs, ULONG frames, ULONG statusFlags, ULONG outFrames,
                     ULONG leadFrames) override;
  void Reset(bool keepState) override;
  void ResetPositions(bool markClientsForRestart) override;
  void NotifyStreamingStarts() override { ++starts; }
  ULONG CurrentRate() const override { return rate; }
  ULONG CurrentRateIndex() const override { return 0; }
  ULONG CurrentKey() const override { return 0; }

  // Settings.
  ULONG rate = 44100;
  LONG periodResult = 0;  // what ProcessPeriod answers

  // What was seen.
  std::atomic<ULONGLONG> periods{0};
  std::atomic<ULONGLONG> capturedFrames{0};
  std::atomic<ULONGLONG> playedFrames{0};  // frames handed out in OUT packets
  std::atomic<ULONGLONG> outputsDone{0};
  std::atomic<ULONGLONG> captureBreaks{0};  // captured frames that did not continue the counter
  std::atomic<ULONGLONG> outputBreaks{0};   // OUT packets whose start frame did not follow the last
  std::atomic<ULONG> flagsSeen{0};
  std::atomic<ULONG> restartFlags{0};
  std::atomic<ULONG> starts{0};
  std::atomic<ULONG> resets{0};
  ULONG lastLead = 0;
  // Input blocks of the configuration, and whether every period gave the
  // blocks after the first (loopback blocks) no data.
  ULONG inputBlocks = 1;
  std::atomic<bool> loopbackEntriesNull{true};
  ULONG maxLead = 0;

  // The playback counter of the next frame handed out.
  LONG NextPlaybackValue() const { return nextPlayback_; }

 private:
  std::mutex mutex_;
  const ULONG captureChannels_;
  const ULONG playbackChannels_;
  bool haveCapture_ = false;
  ULONGLONG nextCaptureFrame_ = 0;
  bool haveOutput_ = false;
  ULONG nextOutputFrame_ = 0;
  LONG nextPlayback_ = 1;
  std::vector<UCHAR> packet_;
};
