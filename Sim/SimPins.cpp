// The audio-pin part of tessaro-sim. See SimPins.h.
#include "SimPins.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "IoApi.h"
#include "KsUser.h"
#include "SimDriver.h"
#include "SimMachine.h"
#include "TextEncoding.h"
#include "VirtualTessaro.h"
#include "WinKernel.h"

namespace {

constexpr ULONG kRate = 44100;
constexpr ULONG kChannels = 2;
constexpr ULONG kBlock = kChannels * 4;      // 32-bit containers
constexpr ULONG kFramesPerRequest = 441;     // 10 ms, one stream header each
// Eight requests of 441 frames are 3528 frames, so 80 ms of audio stand queued after a full Fill.
constexpr size_t kRequestsQueued = 8;

// The signal: a count of frames, one step a frame, 24 valid bits in 32-bit
// containers; the low byte names the channel. Never silence, and no frame
// like another within 2^23 frames (3 minutes), so that a lost or repeated
// request shows, whatever its size.
constexpr ULONGLONG kCountMask = 0x7FFFFF;
// Frame 0 gives 0x101 on the left and 0x102 on the right. The 1 added to the frame keeps the upper
// 24 bits from being zero, so they run from 1 to 0x800000; the last of them makes the LONG
// negative. CountFollower tests the low byte too, so the path has to carry all 32 bits unchanged.
LONG Count(ULONGLONG frame, ULONG channel) {
  return static_cast<LONG>(((frame & kCountMask) + 1) << 8 | (channel + 1));
}

// Follows the recorded count: silence until it begins, then every frame
// should be the next. Each break (a run of silence, frames lost or repeated,
// a frame that is no count) is noted with the recorded frame where it fell.
class CountFollower {
 public:
  // For a silent break `frames` is the length of the run and grows as the run goes on; for lost
  // and repeated ones it is the size of the jump, and for a foreign frame it is 1.
  struct Break {
    ULONGLONG at;      // recorded frame
    const char* what;  // "silent", "lost", "repeated", "foreign"
    ULONGLONG frames;
  };

  // `samples` is interleaved and `count` is in samples, not frames; an odd last sample is ignored.
  // Every frame looked at moves recorded_ on, leading silence included, because each `continue`
  // still passes through the loop's increment. State is kept between calls, so a recording may be
  // handed over in pieces of any length.
  void Take(const LONG* samples, size_t count) {
    for (size_t i = 0; i + 1 < count; i += kChannels, ++recorded_) {
      const LONG left = samples[i];
      const LONG right = samples[i + 1];
      // Silence before the first count is the delay of the path and makes no break. Both channels
      // must be zero: a frame with one of them set starts the count and is then judged like any
      // other.
      if (!started_ && left == 0 && right == 0) {
        ++leading_;
        continue;
      }
      started_ = true;
      if (left == 0 && right == 0) {
        // A silent frame lengthens the last break when it follows directly on it: a run at 1000
        // with 5 frames takes in frame 1005, but not 1006. next_ stays where it was during
        // silence, so frames that silence replaced show up as lost once the count returns, while
        // silence that was merely inserted is followed by the expected frame.
        if (breaks_.empty() || breaks_.back().what != kSilent || breaks_.back().at + breaks_.back().frames != recorded_) {
          breaks_.push_back({recorded_, kSilent, 0});
        }
        ++breaks_.back().frames;
        ++silent_;
        continue;
      }
      // The count names a frame modulo 2^23: it is the frame nearest to the
      // one expected with that name, lost ones ahead of it, repeated ones
      // behind.
      const ULONGLONG named = ((static_cast<ULONG>(left) >> 8) - 1) & kCountMask;
      // The right sample must name the same frame as the left, so channels that are swapped or
      // shifted against each other are foreign. next_ does not move here: a foreign frame in the
      // place of a counted one is followed by one lost frame.
      if ((left & 0xFF) != 1 || right != Count(named, 1)) {
        breaks_.push_back({recorded_, kForeign, 1});
        ++foreign_;
        continue;
      }
      // The difference is taken modulo 2^23, so next_ may grow past the mask. With next_ at 1000,
      // a frame named 1441 is 441 ahead: 441 are lost and 1442 is expected next. A frame named 559
      // gives 2^23 - 441, which is more than half the circle, so it is 441 behind: 441 are
      // repeated and 560 is expected next.
      const ULONGLONG ahead = (named - next_) & kCountMask;
      if (ahead == 0) {
        // Frames that end a jump are not counted here, so InOrder() is the number that came
        // exactly when expected.
        ++inOrder_;
        ++next_;
      } else if (ahead <= kCountMask / 2) {
        breaks_.push_back({recorded_, kLost, ahead});
        lost_ += ahead;
        next_ += ahead + 1;
      } else {
        const ULONGLONG behind = kCountMask + 1 - ahead;
        breaks_.push_back({recorded_, kRepeated, behind});
        repeated_ += behind;
        next_ = next_ - behind + 1;
      }
    }
  }

  bool Started() const { return started_; }
  ULONGLONG Leading() const { return leading_; }
  ULONGLONG Recorded() const { return recorded_; }
  ULONGLONG InOrder() const { return inOrder_; }
  ULONGLONG Silent() const { return silent_; }
  ULONGLONG Lost() const { return lost_; }
  ULONGLONG Repeated() const { return repeated_; }
  ULONGLONG Foreign() const { return foreign_; }
  const std::vector<Break>& Breaks() const { return breaks_; }

  // Breaks are told apart by comparing these pointers, not the text, so a Break has to be made
  // with one of these constants and never with a literal of the same spelling.
  static constexpr const char* kSilent = "silent";
  static constexpr const char* kLost = "lost";
  static constexpr const char* kRepeated = "repeated";
  static constexpr const char* kForeign = "foreign";

 private:
  bool started_ = false;
  ULONGLONG recorded_ = 0;
  ULONGLONG leading_ = 0;
  // The frame expected next. It begins at 0, so a recording whose first count is frame 10 starts
  // with a break of 10 lost frames.
  ULONGLONG next_ = 0;
  ULONGLONG inOrder_ = 0, silent_ = 0, lost_ = 0, repeated_ = 0, foreign_ = 0;
  std::vector<Break> breaks_;
};

KSDATAFORMAT_WAVEFORMATEXTENSIBLE StereoFormat() {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat = {sizeof(f), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  // The byte rate is 44100 * 8 = 352800. The last field, 22, is the number of bytes that the
  // extensible format adds after the plain WAVEFORMATEX.
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, kChannels, kRate, kRate * kBlock, kBlock, 32, 22};
  f.WaveFormatExt.Samples.wValidBitsPerSample = 24;
  f.WaveFormatExt.dwChannelMask = 3;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// The interface of `category` whose reference string ends with `suffix`.
std::u16string FindFilter(const GUID& category, const std::u16string& suffix) {
  // The first match is taken and the comparison is case-sensitive. An empty string means that no
  // interface of the category ends with the suffix.
  for (const std::u16string& path : WinKernel::DeviceInterfacePaths(&category)) {
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return path;
    }
  }
  return {};
}

// One streaming pin of the client, with its requests in the process's memory.
class ClientPin {
 public:
  // Opens the filter, then makes a pin on it. A failure of either step stays in error_ and leaves
  // pin_ null, so the caller has to look at Error() before it uses the pin.
  ClientPin(PEPROCESS process, const std::u16string& path, bool render) : process_(process), render_(render) {
    filter_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (filter_ == INVALID_HANDLE_VALUE) {
      error_ = GetLastError();
      return;
    }
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = StereoFormat();
    // The data format must follow the KSPIN_CONNECT directly in memory, so both go into one block
    // in the process's memory, which is needed just for the length of the call.
    auto* connect = static_cast<UCHAR*>(WinKernel::AllocateUserMemory(process_, sizeof(KSPIN_CONNECT) + sizeof(format)));
    KSPIN_CONNECT c{};
    c.Interface = {{{KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0}}};
    c.Medium = {{{KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0}}};
    c.PinId = 0;
    c.Priority = {KSPRIORITY_NORMAL, 1};
    std::memcpy(connect, &c, sizeof(c));
    std::memcpy(connect + sizeof(c), &format, sizeof(format));
    error_ = KsCreatePin(filter_, reinterpret_cast<PKSPIN_CONNECT>(connect), GENERIC_READ | GENERIC_WRITE, &pin_);
    WinKernel::FreeUserMemory(connect);
    // Whatever the failed call left in pin_ is dropped, since the destructor takes a non-null pin_
    // for a handle to stop and close.
    if (error_ != ERROR_SUCCESS) pin_ = nullptr;
  }

  // The order matters: the pin is stopped, finished requests are moved to free_, and the pin is
  // closed before their events and memory are released. The filter handle goes last because the
  // pin was made on it.
  ~ClientPin() {
    if (pin_ != nullptr) {
      SetState(KSSTATE_STOP);
      Reap();
      CloseHandle(pin_);
    }
    for (Request& r : free_) {
      CloseHandle(r.overlapped->hEvent);
      WinKernel::FreeUserMemory(r.overlapped);
      WinKernel::FreeUserMemory(r.header);
    }
    if (filter_ != INVALID_HANDLE_VALUE) CloseHandle(filter_);
  }

  DWORD Error() const { return error_; }

  // Request and value both lie in the process's memory, as the call is made on behalf of that
  // process. No OVERLAPPED is passed, so the result is known on return. Gives ERROR_SUCCESS or the
  // error of the call.
  DWORD SetState(KSSTATE state) {
    auto* request = static_cast<KSPROPERTY*>(WinKernel::AllocateUserMemory(process_, sizeof(KSPROPERTY)));
    auto* value = static_cast<KSSTATE*>(WinKernel::AllocateUserMemory(process_, sizeof(KSSTATE)));
    *request = {{{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}}};
    *value = state;
    DWORD returned = 0;
    // GetLastError is read here, ahead of the two frees, so that they cannot change it.
    const DWORD error = DeviceIoControl(pin_, IOCTL_KS_PROPERTY, request, sizeof(*request), value, sizeof(*value),
                                        &returned, nullptr)
                            ? ERROR_SUCCESS
                            : GetLastError();
    WinKernel::FreeUserMemory(request);
    WinKernel::FreeUserMemory(value);
    return error;
  }

  KSAUDIO_POSITION Position() {
    auto* request = static_cast<KSPROPERTY*>(WinKernel::AllocateUserMemory(process_, sizeof(KSPROPERTY)));
    auto* value = static_cast<KSAUDIO_POSITION*>(WinKernel::AllocateUserMemory(process_, sizeof(KSAUDIO_POSITION)));
    *request = {{{KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET}}};
    DWORD returned = 0;
    // Stays zero when the query fails, so a failed query reads as position 0. The value is copied
    // out before its block is freed.
    KSAUDIO_POSITION position{};
    if (DeviceIoControl(pin_, IOCTL_KS_PROPERTY, request, sizeof(*request), value, sizeof(*value), &returned,
                        nullptr)) {
      position = *value;
    }
    WinKernel::FreeUserMemory(request);
    WinKernel::FreeUserMemory(value);
    return position;
  }

  // Keeps kRequestsQueued requests queued; render frames come from Count.
  void Fill() {
    while (queued_.size() < kRequestsQueued) {
      Request r{};
      // Requests taken back by Reap are used again with their event and memory; new ones are made
      // when free_ has run out, at first for the whole queue.
      if (!free_.empty()) {
        r = free_.back();
        free_.pop_back();
      } else {
        r.overlapped = static_cast<OVERLAPPED*>(WinKernel::AllocateUserMemory(process_, sizeof(OVERLAPPED)));
        // A manual-reset event: Reap's test with a zero wait does not clear it, so it stays set
        // until the request is used again.
        r.overlapped->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        r.header = static_cast<KSSTREAM_HEADER*>(
            WinKernel::AllocateUserMemory(process_, sizeof(KSSTREAM_HEADER) + kFramesPerRequest * kBlock));
      }
      // An event still set from the last use would make Reap take the new request for a finished
      // one.
      ResetEvent(r.overlapped->hEvent);
      auto* data = reinterpret_cast<LONG*>(r.header + 1);
      // A capture request goes out with no bytes used; Reap then reads from the same field how
      // many were recorded. A render request goes out full.
      ULONG used = 0;
      if (render_) {
        // frames_ runs on across requests: the first holds counts 0 to 440, the second 441 to 881.
        // A seam between two requests therefore looks to the follower like any other step of one.
        for (ULONG f = 0; f < kFramesPerRequest; ++f, ++frames_) {
          for (ULONG ch = 0; ch < kChannels; ++ch) data[f * kChannels + ch] = Count(frames_, ch);
        }
        used = kFramesPerRequest * kBlock;
      }
      *r.header = {sizeof(KSSTREAM_HEADER), 0, {0, 1, 1}, 0, kFramesPerRequest * kBlock, used, data, 0, 0};
      const BOOL ok = DeviceIoControl(pin_, render_ ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0,
                                      r.header, sizeof(KSSTREAM_HEADER), nullptr, r.overlapped);
      // ERROR_IO_PENDING is the normal answer of an overlapped call and counts as queued. On any
      // other error the request goes back to free_ and Fill gives up until its next call, so a pin
      // that refuses requests cannot keep the loop spinning.
      if (!ok && GetLastError() != ERROR_IO_PENDING) {
        ++failed_;
        free_.push_back(r);
        return;
      }
      queued_.push_back(r);
    }
  }

  // Takes completed requests back in order; captured samples go to `captured`.
  void Reap(CountFollower* captured = nullptr) {
    // Looks at the oldest request alone and does not wait. A later request that finishes first
    // stays queued until its turn, which keeps the captured samples in recorded order for the
    // follower.
    while (!queued_.empty() && WaitForSingleObject(queued_.front().overlapped->hEvent, 0) == WAIT_OBJECT_0) {
      Request r = queued_.front();
      queued_.pop_front();
      DWORD bytes = 0;
      if (!GetOverlappedResult(pin_, r.overlapped, &bytes, FALSE)) ++failed_;
      completedBytes_ += r.header->DataUsed;
      if (captured != nullptr) {
        const auto* data = reinterpret_cast<const LONG*>(r.header + 1);
        // DataUsed is in bytes and Take wants samples of 4 bytes: a full request of 3528 bytes is
        // 882 samples, or 441 frames.
        captured->Take(data, r.header->DataUsed / 4);
      }
      free_.push_back(r);
    }
  }

  ULONGLONG CompletedFrames() const { return completedBytes_ / kBlock; }
  ULONG Failed() const { return failed_; }

 private:
  // Both pointers belong to the ClientPin. Between calls a request is in queued_ or in free_,
  // never in both.
  struct Request {
    OVERLAPPED* overlapped;
    KSSTREAM_HEADER* header;  // followed by the frame's data
  };

  PEPROCESS process_;
  bool render_;
  HANDLE filter_ = INVALID_HANDLE_VALUE;
  HANDLE pin_ = nullptr;
  DWORD error_ = ERROR_SUCCESS;
  ULONGLONG frames_ = 0;  // rendered so far
  ULONGLONG completedBytes_ = 0;
  ULONG failed_ = 0;
  std::deque<Request> queued_;
  std::vector<Request> free_;
};

}  // namespace

// One run of the pins: both open, RUN, `seconds` of streaming (with an
// engine restart halfway when `restart`), the report. 0 when the count came
// back whole (across the restart: one break, no longer than the restart's).
int RunPinPass(std::FILE* out, SimMachine& machine, SimDriver& driver, PEPROCESS process,
               const SimStreamingOptions& options, bool restart) {
  const std::u16string outPath = FindFilter(KSCATEGORY_RENDER, u"OUT12");
  const std::u16string inPath = FindFilter(KSCATEGORY_CAPTURE, u"IN12");
  ClientPin render(process, outPath, true);
  ClientPin capture(process, inPath, false);
  if (render.Error() != ERROR_SUCCESS || capture.Error() != ERROR_SUCCESS) {
    std::fprintf(out, "  the pins could not be made (render error %u, capture error %u)\n",
                 static_cast<unsigned>(render.Error()), static_cast<unsigned>(capture.Error()));
    return 1;
  }
  // Capture is set running ahead of render, so that recording is under way before the first count
  // is played; what it hears until then falls under Leading(). If capture fails, render is not
  // asked to run.
  if (capture.SetState(KSSTATE_RUN) != ERROR_SUCCESS || render.SetState(KSSTATE_RUN) != ERROR_SUCCESS) {
    std::fprintf(out, "  the pins did not run\n");
    return 1;
  }
  UsbAudioDevice* device = driver.Adapter()->Device();
  AudioStreamRouter& router = device->GetRouter();
  CountFollower follower;
  const auto ms = static_cast<long>(options.seconds * 1000);
  long restartMs = -1;
  long readyMs = -1;          // the restarted engine took data again
  ULONGLONG restartAt = 0;    // recorded frames then
  ULONG held = 0;             // frames the router held ahead of the OUT pipe then
  ULONG lead = 0;             // the render lead when it took data again
  for (long t = 0; t < ms; ++t) {
    // These values are taken before the restart is requested, as the engine's restart empties the
    // router's rings and the lead could not be read afterwards.
    if (restart && t == ms / 2) {
      restartAt = follower.Recorded();
      held = router.RenderLead();
      device->GetEngine().RequestStreamState(kStreamRestart, false);
      restartMs = t;
    }
    // Requests are queued before the millisecond passes and taken back after it, so both pins have
    // buffers while time runs and each Fill finds the finished ones free again.
    render.Fill();
    capture.Fill();
    machine.Wait(Clock::kMillisecond);
    // The first millisecond after the restart at whose end the router runs. It is t + 1 since the
    // wait of step t is already over: a restart at t = 5000 seen running after step 5049 gives
    // 5050, a pause of 50 ms.
    if (restartMs >= 0 && readyMs < 0 && router.Started()) {
      readyMs = t + 1;
      lead = router.RenderLead();
    }
    render.Reap();
    capture.Reap(&follower);
  }
  // Both positions are read while the pins still run; their destructors stop them at the end of
  // the pass.
  const KSAUDIO_POSITION played = render.Position();
  const KSAUDIO_POSITION recorded = capture.Position();
  std::fprintf(out, "  render pin:  %llu frames played; position: play %llu, write %llu bytes\n",
               static_cast<unsigned long long>(render.CompletedFrames()),
               static_cast<unsigned long long>(played.PlayOffset), static_cast<unsigned long long>(played.WriteOffset));
  std::fprintf(out, "  capture pin: %llu frames recorded; position: play %llu, write %llu bytes\n",
               static_cast<unsigned long long>(follower.Recorded()),
               static_cast<unsigned long long>(recorded.PlayOffset),
               static_cast<unsigned long long>(recorded.WriteOffset));
  std::fprintf(out, "  the count came back after %llu frames of silence: %llu frames in order, %llu lost, %llu repeated, "
               "%llu silent, %llu foreign\n",
               static_cast<unsigned long long>(follower.Leading()), static_cast<unsigned long long>(follower.InOrder()),
               static_cast<unsigned long long>(follower.Lost()), static_cast<unsigned long long>(follower.Repeated()),
               static_cast<unsigned long long>(follower.Silent()), static_cast<unsigned long long>(follower.Foreign()));
  // At most ten breaks are listed, so that a badly broken run does not flood the report; the rest
  // are given as a number.
  const size_t shown = std::min<size_t>(follower.Breaks().size(), 10);
  for (size_t i = 0; i < shown; ++i) {
    const CountFollower::Break& b = follower.Breaks()[i];
    std::fprintf(out, "    at recorded frame %llu (%.3f s): %llu %s\n", static_cast<unsigned long long>(b.at),
                 static_cast<double>(b.at) / kRate, static_cast<unsigned long long>(b.frames), b.what);
  }
  if (shown < follower.Breaks().size()) {
    std::fprintf(out, "    and %zu breaks more\n", follower.Breaks().size() - shown);
  }
  std::fprintf(out, "  failed requests: render %u, capture %u\n", render.Failed(), capture.Failed());
  // Lost and silent frames are not judged here because a restart may cause them. The plain run
  // rules them out below by asking for no breaks at all.
  bool whole = follower.Started() && follower.InOrder() > 0 && render.Failed() == 0 && capture.Failed() == 0 &&
               follower.Repeated() == 0 && follower.Foreign() == 0;
  if (!restart) {
    whole = whole && follower.Breaks().empty();
    if (whole) std::fprintf(out, "  every frame in order (all)\n");
    return whole ? 0 : 1;
  }
  // Across the restart: the device plays nothing from the restart until its
  // start-up delay is over and then the render lead; the pin may take up to
  // one request more. What the router held when it emptied its rings is
  // lost, and so is what the device looped back while its input was stopped.
  const ULONGLONG gap = readyMs < 0 ? 0 : (readyMs - restartMs) * ULONGLONG{kRate} / 1000 + lead;
  // Summed over the breaks rather than taken from the follower's totals; the constants are
  // compared by address, as in Take.
  ULONGLONG silent = 0;
  ULONGLONG lost = 0;
  for (const CountFollower::Break& b : follower.Breaks()) {
    if (b.what == CountFollower::kSilent) silent += b.frames;
    if (b.what == CountFollower::kLost) lost += b.frames;
  }
  // One interruption can leave two entries: the run of silence, then the frames found lost when
  // the count resumes. No break at all passes as well, since all_of holds for an empty list.
  const bool oneBreak = follower.Breaks().size() <= 2 &&
                        std::all_of(follower.Breaks().begin(), follower.Breaks().end(), [&](const auto& b) {
                          // With a pause of 50 ms and a lead of 500 frames, gap is 50 * 44100 /
                          // 1000 + 500 = 2705, so a break may begin up to 3146 recorded frames
                          // after restartAt. One that begins earlier or later was not caused by
                          // the restart and fails the pass.
                          return b.at >= restartAt && b.at <= restartAt + gap + kFramesPerRequest;
                        });
  std::fprintf(out, "  restart at %.3f s (recorded frame %llu), streaming again after %ld ms with a lead of %u frames: "
               "%llu frames of silence (at most %llu), %llu lost (the router held %u)\n",
               restartMs / 1000.0, static_cast<unsigned long long>(restartAt), readyMs - restartMs, lead,
               static_cast<unsigned long long>(silent), static_cast<unsigned long long>(gap + kFramesPerRequest),
               static_cast<unsigned long long>(lost), held);
  // A router that never started again leaves readyMs at -1 and fails here, whatever the breaks
  // say. The bound on lost frames is wider than the one on silence by what the router held.
  whole = whole && readyMs >= 0 && oneBreak && silent <= gap + kFramesPerRequest &&
          lost <= held + gap + kFramesPerRequest;
  if (whole) std::fprintf(out, "  whole again after the restart, then every frame in order\n");
  return whole ? 0 : 1;
}

// Both passes share one machine and one driver, but each makes new pins and a new follower, so the
// count begins at 0 again in the second. The driver is declared after the machine it uses and is
// therefore destroyed before it.
int RunPins(std::FILE* out, const SimStreamingOptions& options) {
  SimMachine machine(options.realTime);
  machine.Tessaro().SetAudioLoopback(true);
  machine.Tessaro().SetRatePpm(options.ratePpm);
  SimDriver driver(machine);
  std::fprintf(out, "\nAudio pins (%s time): a count of frames through a render pin of \"Out 1-2\", back through a "
               "capture pin of \"In 1-2\" in loopback\n", options.realTime ? "real" : "virtual");
  if (!driver.Started()) {
    std::fprintf(out, "  the device did not start (0x%08X)\n", static_cast<unsigned>(driver.Status()));
    return 1;
  }
  std::fprintf(out, "  format: 2 channels, 32-bit containers with 24 valid bits, %u Hz; %u-frame requests, %zu queued\n",
               kRate, kFramesPerRequest, kRequestsQueued);
  int result = 0;
  PEPROCESS process = WinKernel::CreateUserProcess(64, "tessaro-sim audio client");
  {
    // The client's process is the current one while the passes run. The scope ends before the
    // process is terminated, and the pins are gone by then too.
    WinKernel::CurrentProcessScope scope(process);
    std::fprintf(out, "  a run of %.0f s:\n", options.seconds);
    // The results are or-ed, so the second pass runs even when the first failed, and a failure of
    // either is kept.
    result |= RunPinPass(out, machine, driver, process, options, false);
    std::fprintf(out, "  a run of %.0f s with an engine restart halfway:\n", options.seconds);
    result |= RunPinPass(out, machine, driver, process, options, true);
  }
  WinKernel::TerminateUserProcess(process);
  return result;
}
