/*
 * Generates a counting playback signal and checks captured audio for continuity. Filling a packet
 * and processing a period each compare with the position left by the call before, under one mutex,
 * and count a break where they differ. Both resets forget these positions, so the next packet or
 * sample starts a run uncounted, but the playback counter carries on through them.
 */
#include "RecordingRouter.h"

#include <cstring>

#include "VirtualTessaro.h"

RecordingRouter::RecordingRouter(ULONG captureChannels, ULONG playbackChannels)
    : captureChannels_(captureChannels), playbackChannels_(playbackChannels) {}

PUCHAR RecordingRouter::FillOutputPacket(ULONG startFrame, ULONG frames, ULONG, PUCHAR buffer, ULONG, ULONG,
                                         ULONG) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (haveOutput_ && startFrame != nextOutputFrame_) ++outputBreaks;
  haveOutput_ = true;
  // The expected start grows by one per packet, whatever `frames` is: after 7 comes 8.
  nextOutputFrame_ = startFrame + 1;
  // Every sample of a frame holds the frame's counter, channel in the low byte.
  // (Locals in the loop: the soak tests fill every packet of hours.)
  const ULONG channels = playbackChannels_;
  LONG counter = nextPlayback_;
  PUCHAR out = buffer;
  for (ULONG f = 0; f < frames; ++f, ++counter) {
    for (ULONG c = 0; c < channels; ++c, out += 4) {
      // Shifting as unsigned lets the counter's top bits fall away; counter 5 on channel 2 gives
      // 0x502.
      const LONG value = static_cast<LONG>((static_cast<ULONG>(counter) << 8) | c);
      std::memcpy(out, &value, 4);
    }
  }
  nextPlayback_ = counter;
  playedFrames += frames;
  return buffer;
}

void RecordingRouter::RemovePendingOutput(ULONG, ULONG, ULONG, PUCHAR) { ++outputsDone; }

LONG RecordingRouter::ProcessPeriod(const UCHAR* const* inputs, ULONG frames, ULONG statusFlags, ULONG, ULONG lead) {
  std::lock_guard<std::mutex> hold(mutex_);
  ++periods;
  capturedFrames += frames;
  flagsSeen |= statusFlags;
  if (statusFlags & kStatusRestarted) ++restartFlags;
  lastLead = lead;
  if (lead > maxLead) maxLead = lead;
  for (ULONG b = 1; b < inputBlocks; ++b) {
    if (inputs[b] != nullptr) loopbackEntriesNull = false;
  }
  const UCHAR* data = inputs[0];
  if (data == nullptr) return periodResult;
  // Forgetting the position makes the next sample the start of a new run instead of a break.
  if (statusFlags & (kStatusInEndpointError | kStatusRestarted)) haveCapture_ = false;
  for (ULONG f = 0; f < frames; ++f) {
    LONG sample;
    std::memcpy(&sample, data + f * captureChannels_ * 4, 4);
    const ULONGLONG frame = static_cast<ULONG>(sample) >> 8;
    if (sample == 0) {
      haveCapture_ = false;  // silence in place of a lost packet
      continue;
    }
    // A sample has room for 24 counter bits, so both sides are masked: after 0xFFFFFF the expected
    // 0x1000000 becomes 0, and the wrap is no break.
    if (haveCapture_ && (frame & 0xFFFFFF) != (nextCaptureFrame_ & 0xFFFFFF)) ++captureBreaks;
    haveCapture_ = true;
    nextCaptureFrame_ = frame + 1;
  }
  return periodResult;
}

void RecordingRouter::Reset(bool) {
  std::lock_guard<std::mutex> hold(mutex_);
  ++resets;
  haveCapture_ = false;
  haveOutput_ = false;
}

void RecordingRouter::ResetPositions(bool) {
  std::lock_guard<std::mutex> hold(mutex_);
  haveCapture_ = false;
  haveOutput_ = false;
}
