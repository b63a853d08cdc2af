// A Windows-audio-style client of one streaming audio pin, in a simulated
// user process: it opens the pin on an audio filter with a PCM format, keeps
// stream requests queued (each request a few stream headers of a fixed
// number of sample frames), and takes the completed ones back in order.
//
//   PinClient render(app, filter, /*render=*/true, StereoFormat(), 441, 4);
//   render.Run();
//   render.Fill(ms(30), [](ULONGLONG frame, ULONG channel) { return ...; });
//   AdvanceMs(1); render.Reap();
//
// Render requests carry samples from a generator; capture requests hand
// their samples to Captured(). Only 64-bit callers; one sample container of
// 4 or 2 bytes per channel.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "KsTest.h"

// An extensible PCM format of `channels` at `rate` in `bits`-bit containers.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT bits, USHORT validBits);

class PinClient {
 public:
  using Generator = std::function<LONG(ULONGLONG frame, ULONG channel)>;

  PinClient(Ks::UserProcess& app, HANDLE filter, bool render, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format,
            ULONG framesPerHeader, ULONG headersPerRequest, ULONG pinId = 0);
  ~PinClient();
  PinClient(const PinClient&) = delete;
  PinClient& operator=(const PinClient&) = delete;

  DWORD CreateError() const { return createError_; }
  HANDLE Pin() const { return pin_; }
  DWORD SetState(KSSTATE state);
  // Closes the pin (the requests still queued complete first).
  void Close();

  // Queues requests until `frames` sample frames and at least two requests
  // are outstanding, or (render) the generator's end is reached.
  void Fill(ULONG frames);
  // Render: samples of frame n, channel c; `total` frames in all.
  void SetGenerator(Generator generator, ULONGLONG total);
  // Capture: completed samples go to `sink` instead of Captured().
  void SetCaptureSink(std::function<void(const LONG* samples, size_t count)> sink) { sink_ = std::move(sink); }
  // Takes the completed requests back, in order; the number taken.
  ULONG Reap();

  // KSPROPERTY_AUDIO_POSITION.
  KSAUDIO_POSITION Position();
  DWORD SetPosition(const KSAUDIO_POSITION& position);

  ULONG BlockAlign() const { return block_; }
  ULONGLONG QueuedFrames() const { return queuedFrames_; }
  ULONGLONG SubmittedFrames() const { return submittedFrames_; }
  // Bytes of the requests completed so far (DataUsed of their headers).
  ULONGLONG CompletedBytes() const { return completedBytes_; }
  // Capture: every completed sample, in order, interleaved.
  const std::vector<LONG>& Captured() const { return captured_; }
  // The options flags of every completed stream header, in order.
  const std::vector<ULONG>& CompletedOptions() const { return options_; }
  // Errors the completed requests reported (ERROR_SUCCESS excluded).
  const std::vector<DWORD>& Errors() const { return errors_; }
  size_t Outstanding() const { return requests_.size(); }

 private:
  struct Request {
    OVERLAPPED* overlapped;
    KSSTREAM_HEADER* headers;
    UCHAR* data;
    ULONG frames;
  };

  Ks::UserProcess& app_;
  bool render_;
  HANDLE pin_ = nullptr;
  DWORD createError_ = ERROR_SUCCESS;
  ULONG block_;
  ULONG bytesPerSample_;
  ULONG channels_;
  ULONG framesPerHeader_;
  ULONG headersPerRequest_;
  Generator generator_;
  ULONGLONG total_ = ~0ULL;
  ULONGLONG submittedFrames_ = 0;
  ULONGLONG queuedFrames_ = 0;
  ULONGLONG completedBytes_ = 0;
  std::deque<Request> requests_;
  std::vector<Request> spare_;
  std::vector<LONG> captured_;
  std::function<void(const LONG*, size_t)> sink_;
  std::vector<LONG> sinkSamples_;
  std::vector<DWORD> errors_;
  std::vector<ULONG> options_;
};
