// The virtual Tessaro's data paths: isochronous playback and capture at the
// device's own rate, explicit feedback, and USB-MIDI on the bulk endpoints.
//
// Called by the host controller from its completion DPC (DISPATCH_LEVEL), one
// packet at a time in bus-time order per endpoint; the work per packet is a
// few arithmetic steps and the copy of its samples.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>

#include "VirtualTessaro.h"

namespace VirtualTessaro {

namespace {

// Audio loopback: capture of device frame n carries what was played at frame
// n - kLoopbackDelayFrames: the converters' delay, 310 frames each way (the
// extra latency the device states for its output and its input at 44100 Hz),
// so that a round trip through the loop can be held against the latencies
// the driver reports. (It also covers capture of a millisecond running
// before the playback of that millisecond.) A played frame that no capture
// packet took when its time came is gone, as on the device: capture packets
// the host missed do not make the loop later. One second of played frames at
// most is kept.
constexpr size_t kLoopbackLimitFrames = kNominalRate;
// The most played frames handled in one piece (recorder and loopback).
constexpr ULONGLONG kPlaybackPieceFrames = 4096;
constexpr ULONGLONG kLoopbackDelayFrames = 2 * kConverterDelayFrames;
// Feedback correction: frames a second per frame of FIFO error, and its limit.
constexpr LONGLONG kCorrectionDivisor = 4;
constexpr LONGLONG kCorrectionLimitHz = 50;
// MIDI packets kept for observation.
constexpr size_t kMidiOutLimit = 1 << 16;

void WriteSample(UCHAR* p, LONG value, UCHAR bytes) {
  // Little-endian, byte by byte: no buffer of its own to copy from (every
  // sample of hours of packets in the soak tests).
  const auto v = static_cast<ULONG>(value);
  const UCHAR kept = std::min<UCHAR>(bytes, 4);
  for (UCHAR i = 0; i < kept; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
  if (bytes > 4) std::memset(p + 4, 0, bytes - 4u);
}

LONG ReadSample(const UCHAR* p, UCHAR bytes) {
  ULONG v = 0;
  for (UCHAR i = 0; i < bytes && i < 4; ++i) v |= static_cast<ULONG>(p[i]) << (8 * i);
  return static_cast<LONG>(v);
}

// `count` samples of `bytes` each, side by side, read into `out` as
// ReadSample reads one. Four-byte subslots are the usual ones.
void ReadSamples(const UCHAR* p, UCHAR bytes, size_t count, LONG* out) {
  if (bytes == 4) {
    std::memcpy(out, p, count * 4);
    return;
  }
  for (size_t i = 0; i < count; ++i) out[i] = ReadSample(p + i * bytes, bytes);
}

}  // namespace

void Device::SetRatePpm(double ppm) {
  std::lock_guard<std::mutex> guard(lock_);
  ratePpm_ = ppm;
  ApplyRate();
}

void Device::ApplyRate() {
  // Rebase so that the frame count stays continuous across the change: at
  // the end of the last capture packet (its frames counted at the old rate),
  // else at the last packet's time.
  const ULONGLONG at = captured_ ? std::max(captureEndMicroframe_, rateBaseMicroframe_) : lastMicroframe_;
  if (at > rateBaseMicroframe_) {
    rateBaseUnits_ += (at - rateBaseMicroframe_) * rateMilliHz_;
    rateBaseMicroframe_ = at;
  }
  rateMilliHz_ =
      static_cast<ULONGLONG>(std::llround(static_cast<double>(stats_.sampleRate) * 1000.0 * (1.0 + ratePpm_ / 1e6)));
}

ULONGLONG Device::FramesBefore(ULONGLONG microframe) const {
  // 8000 microframes a second, rate in mHz.
  if (microframe <= rateBaseMicroframe_) return rateBaseUnits_ / 8'000'000;
  return (rateBaseUnits_ + (microframe - rateBaseMicroframe_) * rateMilliHz_) / 8'000'000;
}

bool Device::TakeFault(const PacketFault& fault, ULONGLONG& counter, ULONG& remaining) {
  if (fault.kind == PacketFault::Kind::None) return false;
  ++counter;
  if (fault.everyNth > 1 && counter % fault.everyNth != 0) return false;
  if (fault.times != 0) {
    if (remaining == 0) return false;
    --remaining;
  }
  return true;
}

void Device::ResetPlayback() {
  fifoFrames_ = 0;
  fifoSamples_.Clear();
  loopbackSamples_.Clear();
  stats_.playing = false;
  stats_.fifoLevel = 0;
  underrunning_ = false;
}

void Device::AdvancePlayback(ULONGLONG microframe) {
  if (!stats_.playing) return;
  // Playing starts with the (micro)frame after the one that filled the FIFO;
  // a packet of another endpoint in that frame comes before it.
  const ULONGLONG now = FramesBefore(microframe);
  if (now <= playStartFrame_) return;
  const ULONGLONG due = now - playStartFrame_;
  if (due <= stats_.outFramesPlayed) return;
  const ULONGLONG wanted = due - stats_.outFramesPlayed;
  const ULONGLONG available = static_cast<ULONGLONG>(fifoFrames_);
  const ULONGLONG played = std::min(wanted, available);
  if (played < wanted) {
    if (!underrunning_) ++stats_.fifoUnderruns;
    underrunning_ = true;
  } else {
    underrunning_ = false;
  }
  fifoFrames_ -= static_cast<LONGLONG>(played);
  const ULONGLONG firstFrame = playStartFrame_ + stats_.outFramesPlayed;
  stats_.outFramesPlayed = due;  // the device's clock does not wait for data
  if (keepSamples_) {
    const size_t channels = options_.playbackChannels;
    // The device's clock may have run on far (virtual time that jumped
    // while the interface stayed on): the frames are handled a bounded piece
    // at a time, and silence that neither a recorder nor the loopback would
    // keep is not made at all.
    ULONGLONG frame = firstFrame;
    ULONGLONG left = wanted;
    ULONGLONG fromFifo = played;  // the first frames come from the FIFO
    if (!recorder_ && left > kLoopbackLimitFrames) {
      const ULONGLONG skipped = left - kLoopbackLimitFrames;
      const ULONGLONG skippedFromFifo = std::min(skipped, fromFifo);
      fifoSamples_.DropFront(static_cast<size_t>(skippedFromFifo) * channels);
      fromFifo -= skippedFromFifo;
      frame += skipped;
      left -= skipped;
    }
    while (left > 0) {
      const ULONGLONG piece = std::min<ULONGLONG>(left, kPlaybackPieceFrames);
      const ULONGLONG pieceFromFifo = std::min(piece, fromFifo);
      const size_t samples = std::min<size_t>(static_cast<size_t>(pieceFromFifo) * channels, fifoSamples_.Size());
      // Frames the FIFO did not have are played as silence.
      recordScratch_.assign(static_cast<size_t>(piece) * channels, 0);
      fifoSamples_.PopInto(recordScratch_.data(), samples);
      if (recorder_) recorder_(recordScratch_.data(), static_cast<ULONG>(piece));
      if (audioLoopback_) KeepForLoopback(frame);
      frame += piece;
      left -= piece;
      fromFifo -= pieceFromFifo;
    }
  }
  stats_.fifoLevel = static_cast<LONG>(fifoFrames_);
  stats_.fifoMin = std::min(stats_.fifoMin, stats_.fifoLevel);
  stats_.fifoMax = std::max(stats_.fifoMax, stats_.fifoLevel);
}

// The frames just played (recordScratch_), from device frame `firstFrame` on.
void Device::KeepForLoopback(ULONGLONG firstFrame) {
  const size_t channels = options_.playbackChannels;
  if (channels == 0) return;
  // Frames that follow those kept after a while of silence (playing started
  // again after the FIFO ran dry) come after that silence: what was played
  // before it stays for the capture that has not taken it yet. Anything else
  // (a gap longer than the loop keeps) replaces them.
  const ULONGLONG keptEnd = loopbackFrontFrame_ + loopbackSamples_.Size() / channels;
  if (loopbackSamples_.Size() != 0 && firstFrame > keptEnd && firstFrame - keptEnd <= kLoopbackLimitFrames) {
    static constexpr LONG kSilence[256] = {};
    for (size_t left = static_cast<size_t>(firstFrame - keptEnd) * channels; left > 0;) {
      const size_t n = std::min(left, std::size(kSilence));
      loopbackSamples_.PushN(kSilence, n);
      left -= n;
    }
  } else if (keptEnd != firstFrame) {
    loopbackSamples_.Clear();
  }
  if (loopbackSamples_.Size() == 0) loopbackFrontFrame_ = firstFrame;
  loopbackSamples_.PushN(recordScratch_.data(), recordScratch_.size());
  if (loopbackSamples_.Size() > kLoopbackLimitFrames * channels) {
    const size_t dropped = loopbackSamples_.Size() / channels - kLoopbackLimitFrames;
    loopbackSamples_.DropFront(dropped * channels);
    loopbackFrontFrame_ += dropped;
  }
}

// Takes the played frames that capture frames `frame` to `frame + count - 1`
// carry into `samples` (playback channels a frame), silence for those not
// kept; frames played before them are gone.
void Device::TakeLoopbackFrames(ULONGLONG frame, ULONG count, LONG* samples) {
  const size_t channels = options_.playbackChannels;
  if (channels == 0) return;
  for (ULONG f = 0; f < count;) {
    if (frame + f < kLoopbackDelayFrames) {
      std::fill_n(samples + f * channels, channels, 0);
      ++f;
      continue;
    }
    const ULONGLONG played = frame + f - kLoopbackDelayFrames;
    const ULONGLONG kept = loopbackSamples_.Size() / channels;
    if (loopbackFrontFrame_ < played) {
      const ULONGLONG missed = std::min(played - loopbackFrontFrame_, kept);
      loopbackSamples_.DropFront(static_cast<size_t>(missed) * channels);
      loopbackFrontFrame_ += missed;
    }
    if (loopbackFrontFrame_ != played || loopbackSamples_.Size() < channels) {
      std::fill_n(samples + f * channels, channels, 0);
      ++f;
      continue;
    }
    // The frames that follow are kept in order: as many as there are at once.
    const ULONG run = static_cast<ULONG>(std::min<ULONGLONG>(count - f, loopbackSamples_.Size() / channels));
    loopbackSamples_.PopInto(samples + f * channels, size_t{run} * channels);
    loopbackFrontFrame_ += run;
    f += run;
  }
}

USBD_STATUS Device::PlaybackPacket(ULONGLONG microframe, const UCHAR* data, ULONG length) {
  ++stats_.outPackets;
  AdvancePlayback(microframe);
  // A FIFO that ran dry (the host stopped sending, or its packets came too
  // late) starts again as it first started: it plays once it holds its start
  // level again, so that the stream that follows has the FIFO's delay.
  if (stats_.playing && underrunning_) stats_.playing = false;
  if (TakeFault(playbackFault_, playbackPacketCount_, playbackFaultsLeft_) &&
      playbackFault_.kind == PacketFault::Kind::ErrorStatus) {
    return playbackFault_.status;
  }
  const ULONG frameBytes = PlaybackFrameBytes();
  const ULONG frames = frameBytes ? length / frameBytes : 0;
  const USHORT maxPacket = options_.playbackMaxPacket
                               ? options_.playbackMaxPacket
                               : DataMaxPacket(options_.highSpeed, kNominalRate, options_.playbackChannels,
                                               options_.subslotSize);
  if (frameBytes == 0 || length % frameBytes != 0 || length > maxPacket) ++stats_.outBadPackets;
  stats_.outFramesReceived += frames;
  fifoFrames_ += frames;
  if (keepSamples_ && frames > 0) {
    const size_t samples = size_t{frames} * options_.playbackChannels;
    packetScratch_.resize(std::max(packetScratch_.size(), samples));
    ReadSamples(data, options_.subslotSize, samples, packetScratch_.data());
    fifoSamples_.PushN(packetScratch_.data(), samples);
  }
  if (fifoFrames_ > static_cast<LONGLONG>(fifoCapacityFrames_)) {
    ++stats_.fifoOverflows;
    const LONGLONG excess = fifoFrames_ - fifoCapacityFrames_;
    fifoFrames_ = fifoCapacityFrames_;
    if (keepSamples_) {
      fifoSamples_.DropBack(static_cast<size_t>(excess) * options_.playbackChannels);
    }
  }
  if (!stats_.playing && fifoFrames_ >= static_cast<LONGLONG>(fifoStartFrames_) && fifoFrames_ > 0) {
    // Playing starts with the next (micro)frame.
    stats_.playing = true;
    underrunning_ = false;
    playStartFrame_ = FramesBefore(microframe + (options_.highSpeed ? 1 : 8));
    stats_.outFramesPlayed = 0;
    stats_.fifoMin = stats_.fifoMax = static_cast<LONG>(fifoFrames_);
  }
  stats_.fifoLevel = static_cast<LONG>(fifoFrames_);
  if (stats_.playing) {
    stats_.fifoMin = std::min(stats_.fifoMin, stats_.fifoLevel);
    stats_.fifoMax = std::max(stats_.fifoMax, stats_.fifoLevel);
  }
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS Device::CapturePacket(ULONGLONG microframe, UCHAR* data, ULONG capacity, ULONG* length) {
  ++stats_.inPackets;
  const ULONGLONG end = microframe + (options_.highSpeed ? 1 : 8);
  const ULONGLONG first = FramesBefore(microframe);
  ULONG frames = static_cast<ULONG>(FramesBefore(end) - first);
  captured_ = true;
  captureEndMicroframe_ = std::max(captureEndMicroframe_, end);
  const ULONG frameBytes = CaptureFrameBytes();
  ULONG extra = 0;
  bool overLong = false;
  if (TakeFault(captureFault_, capturePacketCount_, captureFaultsLeft_)) {
    switch (captureFault_.kind) {
      case PacketFault::Kind::ErrorStatus:
        return captureFault_.status;
      case PacketFault::Kind::Empty:
        return USBD_STATUS_SUCCESS;
      case PacketFault::Kind::Short:
        frames = frameBytes ? std::min(frames, captureFault_.bytes / frameBytes) : 0;
        extra = frameBytes ? captureFault_.bytes % frameBytes : 0;
        break;
      case PacketFault::Kind::OddLength:
        extra = captureFault_.bytes;
        break;
      case PacketFault::Kind::OverLong:
        overLong = true;
        break;
      default:
        break;
    }
  }
  const ULONG room = frameBytes ? capacity / frameBytes : 0;
  const ULONG written = std::min(frames, room);
  const ULONG playbackChannels = options_.playbackChannels;
  if (audioLoopback_) {
    packetScratch_.resize(std::max<size_t>(packetScratch_.size(), size_t{written} * playbackChannels));
    TakeLoopbackFrames(first, written, packetScratch_.data());
  }
  const ULONG captureChannels = options_.captureChannels;
  const UCHAR subslot = options_.subslotSize;
  if (audioLoopback_ && subslot == 4) {
    // The played channels as they are, silence in the others.
    const ULONG shared = std::min(captureChannels, playbackChannels);
    for (ULONG f = 0; f < written; ++f) {
      // Sample by sample: a frame is a few samples, too short for a string copy.
      UCHAR* frame = data + f * frameBytes;
      const LONG* played = packetScratch_.data() + size_t{f} * playbackChannels;
      ULONG c = 0;
      for (; c < shared; ++c) std::memcpy(frame + c * 4, played + c, 4);
      for (; c < captureChannels; ++c) std::memset(frame + c * 4, 0, 4);
    }
  } else {
    // Every sample of every packet of hours in the soak tests: the loop reads
    // locals only.
    const bool loopback = audioLoopback_;
    const LONG* played = packetScratch_.data();
    for (ULONG f = 0; f < written; ++f) {
      UCHAR* frame = data + f * frameBytes;
      for (ULONG c = 0; c < captureChannels; ++c) {
        const LONG value = !loopback                ? CaptureSample(first + f, c)
                           : c < playbackChannels ? played[size_t{f} * playbackChannels + c]
                                                  : 0;
        WriteSample(frame + c * subslot, value, subslot);
      }
    }
  }
  ULONG bytes = written * frameBytes;
  const ULONG tail = std::min(extra, capacity - bytes);
  std::memset(data + bytes, 0xA5, tail);
  bytes += tail;
  stats_.inFramesSent += written;
  *length = overLong ? capacity + std::max<ULONG>(captureFault_.bytes, 1) : bytes;
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS Device::FeedbackPacket(UCHAR* data, ULONG capacity, ULONG* length) {
  ++stats_.feedbackPackets;
  const bool highSpeed = options_.highSpeed;
  // The device's rate, pulled towards the FIFO's target level.
  LONGLONG milliHz = static_cast<LONGLONG>(rateMilliHz_);
  if (feedbackTracksFifo_ && stats_.playing) {
    const LONGLONG error = static_cast<LONGLONG>(fifoStartFrames_) - fifoFrames_;
    milliHz += std::clamp(error / kCorrectionDivisor, -kCorrectionLimitHz, kCorrectionLimitHz) * 1000;
  }
  // High speed 16.16 frames a microframe, full speed 10.14 frames a frame; rounded up.
  const LONGLONG scale = highSpeed ? 65536 : 16384;
  const LONGLONG per = highSpeed ? 8'000'000 : 1'000'000;
  ULONG value = static_cast<ULONG>((milliHz * scale + per - 1) / per);
  ULONG bytes = highSpeed ? 4 : 3;
  const bool faulty = feedbackFault_.kind != FeedbackFault::Kind::None &&
                      (feedbackFault_.times == 0 || feedbackFaultsLeft_ != 0);
  if (faulty) {
    if (feedbackFault_.times != 0) --feedbackFaultsLeft_;
    switch (feedbackFault_.kind) {
      case FeedbackFault::Kind::Value:
        value = feedbackFault_.value;
        break;
      case FeedbackFault::Kind::Length:
        bytes = feedbackFault_.length;
        break;
      case FeedbackFault::Kind::ErrorStatus:
        return feedbackFault_.status;
      case FeedbackFault::Kind::Silent:
        bytes = 0;
        break;
      default:
        break;
    }
  }
  stats_.lastFeedbackValue = value;
  UCHAR raw[8] = {};
  UsbWriteLe32(raw, value);
  const ULONG n = std::min<ULONG>({bytes, capacity, static_cast<ULONG>(sizeof(raw))});
  std::memcpy(data, raw, n);
  *length = n;
  return USBD_STATUS_SUCCESS;
}

USBD_STATUS Device::IsochronousPacket(UCHAR endpointAddress, ULONGLONG microframe, UCHAR* data, ULONG capacity,
                                      ULONG* length) {
  std::lock_guard<std::mutex> guard(lock_);
  lastMicroframe_ = std::max(lastMicroframe_, microframe);
  // The FIFO plays on the device's own clock, whether OUT packets come or
  // not: every packet of any endpoint brings it up to its time first, so
  // that what it held before a pause in the host's OUT stream is played
  // when it is due (and looped back in time), not when the next OUT packet
  // comes.
  if (options_.kind == TessaroKind::Controller) AdvancePlayback(microframe);
  if (auto it = std::find(haltNext_.begin(), haltNext_.end(), endpointAddress); it != haltNext_.end()) {
    // An isochronous endpoint has no handshake and cannot stall: the packet
    // it fails to answer is lost, and the next one goes on.
    haltNext_.erase(it);
    if (USB_ENDPOINT_DIRECTION_IN(endpointAddress)) *length = 0;
    return USBD_STATUS_DEV_NOT_RESPONDING;
  }
  if (options_.kind != TessaroKind::Controller) {
    if (USB_ENDPOINT_DIRECTION_IN(endpointAddress)) *length = 0;
    return USBD_STATUS_SUCCESS;
  }
  switch (endpointAddress) {
    case kPlaybackEndpoint:
      return PlaybackPacket(microframe, data, *length);
    case kCaptureEndpoint:
      return CapturePacket(microframe, data, capacity, length);
    case kFeedbackEndpoint:
      return FeedbackPacket(data, capacity, length);
    case kSecondPlaybackEndpoint:
      if (options_.secondPlaybackChannels != 0) {
        const ULONG frameBytes = ULONG{options_.secondPlaybackChannels} * options_.subslotSize;
        const USHORT maxPacket =
            DataMaxPacket(options_.highSpeed, kNominalRate, options_.secondPlaybackChannels, options_.subslotSize);
        ++stats_.secondOutPackets;
        stats_.secondOutFrames += *length / frameBytes;
        if (*length % frameBytes != 0 || *length > maxPacket) ++stats_.outBadPackets;
      }
      return USBD_STATUS_SUCCESS;
    default:
      if (USB_ENDPOINT_DIRECTION_IN(endpointAddress)) *length = 0;
      return USBD_STATUS_SUCCESS;
  }
}

USBD_STATUS Device::MidiRead(UCHAR* data, ULONG capacity, ULONG* length) {
  if (midiReadFailures_ != 0) {
    --midiReadFailures_;
    ++stats_.midiReads;
    return midiReadFailure_;
  }
  if (midiIn_.empty()) return USBD_STATUS_PENDING;
  ++stats_.midiReads;
  ULONG n = static_cast<ULONG>(std::min<size_t>(capacity, midiIn_.size())) & ~3u;
  std::copy(midiIn_.begin(), midiIn_.begin() + n, data);
  midiIn_.erase(midiIn_.begin(), midiIn_.begin() + n);
  stats_.midiInEvents += n / 4;
  const ULONG tail = std::min(midiReadTail_, capacity - n);
  std::memset(data + n, 0xFD, tail);
  *length = n + tail;
  return USBD_STATUS_SUCCESS;
}

void Device::MidiWrite(const UCHAR* data, ULONG length) {
  for (ULONG i = 0; i + 4 <= length; i += 4) {
    std::array<UCHAR, 4> packet;
    std::copy(data + i, data + i + 4, packet.begin());
    ++stats_.midiOutEvents;
    if (midiOut_.size() < kMidiOutLimit) midiOut_.push_back(packet);
    if (midiOutRecorder_) midiOutRecorder_(packet);
    if (midiLoopback_) midiIn_.insert(midiIn_.end(), packet.begin(), packet.end());
  }
}

USBD_STATUS Device::BulkOrInterruptTransfer(UCHAR endpointAddress, UCHAR* data, ULONG capacity, ULONG* length) {
  bool wake = false;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  IUsbDeviceHost* host;
  {
    std::lock_guard<std::mutex> guard(lock_);
    host = host_;
    if (auto it = std::find(haltNext_.begin(), haltNext_.end(), endpointAddress); it != haltNext_.end()) {
      haltNext_.erase(it);
      *length = 0;
      return USBD_STATUS_STALL_PID;
    }
    if (options_.kind == TessaroKind::Display) {
      if (USB_ENDPOINT_DIRECTION_IN(endpointAddress)) return USBD_STATUS_PENDING;
      stats_.displayBytes += *length;
      return USBD_STATUS_SUCCESS;
    }
    if (endpointAddress == kMidiInEndpoint) {
      status = MidiRead(data, capacity, length);
    } else if (endpointAddress == kMidiOutEndpoint) {
      const bool hadInput = !midiIn_.empty();
      MidiWrite(data, *length);
      wake = midiLoopback_ && !hadInput && !midiIn_.empty();
    } else if (USB_ENDPOINT_DIRECTION_IN(endpointAddress)) {
      status = USBD_STATUS_PENDING;
    }
  }
  if (wake && host != nullptr) host->EndpointReady(kMidiInEndpoint);
  return status;
}

}  // namespace VirtualTessaro
