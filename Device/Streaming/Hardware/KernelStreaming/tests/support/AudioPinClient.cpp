/*
 * Queues overlapped stream requests on one pin and takes them back in the order they were sent.
 * Fill builds requests and moves them to requests_, Reap moves the finished ones to spare_, and
 * Fill uses those again before it allocates. The events, headers and sample memory belong to the
 * simulated process and are released only in the destructor. submittedFrames_ only grows and
 * numbers the next frame to generate, while queuedFrames_ falls again as requests are reaped.
 */
#include "AudioPinClient.h"

#include <cstring>

// For 2 channels at 48000 Hz in 32-bit containers the block is 2 * 32 / 8 = 8 bytes and the byte
// rate 384000. Only stereo gets a speaker mask (front left and right); other channel counts leave
// it 0.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE PcmFormat(USHORT channels, ULONG rate, USHORT bits, USHORT validBits) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat = {sizeof(f), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  const USHORT block = static_cast<USHORT>(channels * bits / 8);
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, channels, rate, rate * block, block, bits, 22};
  f.WaveFormatExt.Samples.wValidBitsPerSample = validBits;
  f.WaveFormatExt.dwChannelMask = channels == 2 ? 3 : 0;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// A refused pin does not throw: the error stays in createError_ and pin_ is null, so callers check
// CreateError() first.
PinClient::PinClient(Ks::UserProcess& app, HANDLE filter, bool render, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format,
                     ULONG framesPerHeader, ULONG headersPerRequest, ULONG pinId)
    : app_(app),
      render_(render),
      block_(format.WaveFormatExt.Format.nBlockAlign),
      bytesPerSample_(format.WaveFormatExt.Format.wBitsPerSample / 8),
      channels_(format.WaveFormatExt.Format.nChannels),
      framesPerHeader_(framesPerHeader),
      headersPerRequest_(headersPerRequest) {
  createError_ = app_.CreatePin(filter, pinId, &format.DataFormat, &pin_);
  if (createError_ != ERROR_SUCCESS) pin_ = nullptr;
}

// Close has to come first, since its Reap moves the finished requests to spare_, the list freed
// here.
PinClient::~PinClient() {
  Close();
  // The requests' events and memory go with the client.
  for (const Request& r : spare_) {
    app_.Close(r.overlapped->hEvent);
    app_.Free(r.overlapped);
    app_.Free(r.headers);
    app_.Free(r.data);
  }
}

// Reap runs after the handle is closed, to collect the requests that the close completed. A second
// call does nothing.
void PinClient::Close() {
  if (pin_ == nullptr) return;
  app_.Close(pin_);
  pin_ = nullptr;
  Reap();
}

DWORD PinClient::SetState(KSSTATE state) { return app_.SetState(pin_, state); }

void PinClient::SetGenerator(Generator generator, ULONGLONG total) {
  generator_ = std::move(generator);
  total_ = total;
}

// Whole requests are queued, so the target is usually exceeded: with 441 frames per header and 4
// headers, Fill(1440) sends 1764 frames, then 1764 more to have two requests outstanding.
void PinClient::Fill(ULONG frames) {
  // At least two requests, so that one is queued while the other completes.
  while ((queuedFrames_ < frames || requests_.size() < 2) && submittedFrames_ < total_) {
    Request r{};
    // Any spare fits, because all requests of a client have the same buffer sizes.
    if (!spare_.empty()) {
      r = spare_.back();
      spare_.pop_back();
    } else {
      r.overlapped = app_.New<OVERLAPPED>();
      r.overlapped->hEvent = app_.CreateEvent(true);
      r.headers = static_cast<KSSTREAM_HEADER*>(app_.Allocate(sizeof(KSSTREAM_HEADER) * headersPerRequest_));
      r.data = static_cast<UCHAR*>(app_.Allocate(size_t{framesPerHeader_} * block_ * headersPerRequest_));
    }
    // A reused event is still signalled from its last completion; without the reset Reap would
    // take the request back at once.
    app_.Run([&] { ResetEvent(r.overlapped->hEvent); });
    const ULONG bytes = framesPerHeader_ * block_;
    ULONG headers = 0;
    r.frames = 0;
    // The end of the generator may cut a request short: 1000 frames in headers of 441 give 441,
    // 441 and 118, and the fourth header is not sent.
    for (; headers < headersPerRequest_ && submittedFrames_ + r.frames < total_; ++headers) {
      UCHAR* data = r.data + size_t{headers} * bytes;
      ULONG used = 0;
      if (render_) {
        for (ULONG f = 0; f < framesPerHeader_ && submittedFrames_ + r.frames < total_; ++f, ++r.frames) {
          for (ULONG c = 0; c < channels_; ++c) {
            const LONG sample = generator_(submittedFrames_ + r.frames, c);
            std::memcpy(data + used, &sample, bytesPerSample_);  // little-endian: the low bytes
            used += bytesPerSample_;
          }
        }
      } else {
        r.frames += framesPerHeader_;
      }
      // The extent is always the full header, while `used` counts the bytes generated; for capture
      // it is 0 and Reap reads the value found there on completion.
      r.headers[headers] = {sizeof(KSSTREAM_HEADER), 0, {0, 1, 1}, 0, bytes, used, data, 0, 0};
    }
    const DWORD error = app_.IoControl(pin_, render_ ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0,
                                       r.headers, sizeof(KSSTREAM_HEADER) * headers, nullptr, r.overlapped);
    // A refused request goes back to spare_ with the counters unchanged, so the next Fill
    // generates the same frames again.
    if (error != ERROR_IO_PENDING && error != ERROR_SUCCESS) {
      errors_.push_back(error);
      spare_.push_back(r);
      return;
    }
    // Only the headers sent count when the request is taken back.
    r.frames = render_ ? r.frames : headers * framesPerHeader_;
    // A zero Size ends the walk in Reap; without it, headers left from an earlier use of this
    // request would be counted again.
    std::memset(r.headers + headers, 0, sizeof(KSSTREAM_HEADER) * (headersPerRequest_ - headers));
    submittedFrames_ += r.frames;
    queuedFrames_ += r.frames;
    requests_.push_back(r);
  }
}

ULONG PinClient::Reap() {
  ULONG taken = 0;
  // Stops at the first unfinished request, so a later one that finished early waits its turn.
  while (!requests_.empty()) {
    Request r = requests_.front();
    DWORD bytes = 0;
    DWORD error = ERROR_SUCCESS;
    const bool done = app_.Run([&] {
      if (WaitForSingleObject(r.overlapped->hEvent, 0) != WAIT_OBJECT_0) return false;
      if (!GetOverlappedResult(pin_, r.overlapped, &bytes, FALSE)) error = GetLastError();
      return true;
    });
    if (!done) break;
    // A failed request is still accounted for below, with whatever DataUsed its headers hold.
    if (error != ERROR_SUCCESS) errors_.push_back(error);
    for (ULONG h = 0; h < headersPerRequest_ && r.headers[h].Size != 0; ++h) {
      const KSSTREAM_HEADER& header = r.headers[h];
      completedBytes_ += header.DataUsed;
      options_.push_back(header.OptionsFlags);
      if (render_) continue;
      const auto* data = static_cast<const UCHAR*>(header.Data);
      // With a sink, one scratch vector is refilled for each header, so the pointer handed over
      // holds good only during that call.
      std::vector<LONG>& samples = sink_ ? sinkSamples_ : captured_;
      if (sink_) samples.clear();
      for (ULONG at = 0; at + bytesPerSample_ <= header.DataUsed; at += bytesPerSample_) {
        // Zeroed because a 2-byte sample fills only the low half. It is not sign-extended: a
        // 16-bit -1 arrives as 65535.
        LONG sample = 0;
        std::memcpy(&sample, data + at, bytesPerSample_);
        samples.push_back(sample);
      }
      if (sink_) sink_(samples.data(), samples.size());
    }
    queuedFrames_ -= r.frames;
    requests_.pop_front();
    spare_.push_back(r);
    ++taken;
  }
  return taken;
}

KSAUDIO_POSITION PinClient::Position() {
  auto* position = app_.New<KSAUDIO_POSITION>();
  const DWORD error = app_.Property(pin_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, position,
                                    sizeof(*position));
  EXPECT_EQ(error, ERROR_SUCCESS) << "position";
  // Copied out before the process memory is freed. A failed request is reported by EXPECT_EQ, but
  // the function still returns a value.
  const KSAUDIO_POSITION value = *position;
  app_.Free(position);
  return value;
}

DWORD PinClient::SetPosition(const KSAUDIO_POSITION& value) {
  auto* position = app_.New<KSAUDIO_POSITION>();
  *position = value;
  const DWORD error = app_.Property(pin_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_SET, position,
                                    sizeof(*position));
  app_.Free(position);
  return error;
}
