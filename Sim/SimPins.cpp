// The audio-pin part of tessaro-sim. See SimPins.h.
#include "SimPins.h"

#include <cmath>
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
constexpr size_t kRequestsQueued = 8;

// The tone: 1 kHz at half scale, 24 valid bits in 32-bit containers; the
// right channel a quarter period behind.
LONG Tone(ULONGLONG frame, ULONG channel) {
  const double phase = 2 * M_PI * 1000.0 * static_cast<double>(frame) / kRate - channel * M_PI / 2;
  const LONG sample = static_cast<LONG>(std::lround(std::sin(phase) * 0x3FFFFF)) * 256;
  return sample != 0 ? sample : 256;  // never silence: the tone is told from what precedes it
}

KSDATAFORMAT_WAVEFORMATEXTENSIBLE StereoFormat() {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat = {sizeof(f), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                  KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, kChannels, kRate, kRate * kBlock, kBlock, 32, 22};
  f.WaveFormatExt.Samples.wValidBitsPerSample = 24;
  f.WaveFormatExt.dwChannelMask = 3;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// The interface of `category` whose reference string ends with `suffix`.
std::u16string FindFilter(const GUID& category, const std::u16string& suffix) {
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
  ClientPin(PEPROCESS process, const std::u16string& path, bool render) : process_(process), render_(render) {
    filter_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (filter_ == INVALID_HANDLE_VALUE) {
      error_ = GetLastError();
      return;
    }
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format = StereoFormat();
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
    if (error_ != ERROR_SUCCESS) pin_ = nullptr;
  }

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

  DWORD SetState(KSSTATE state) {
    auto* request = static_cast<KSPROPERTY*>(WinKernel::AllocateUserMemory(process_, sizeof(KSPROPERTY)));
    auto* value = static_cast<KSSTATE*>(WinKernel::AllocateUserMemory(process_, sizeof(KSSTATE)));
    *request = {{{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET}}};
    *value = state;
    DWORD returned = 0;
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
    KSAUDIO_POSITION position{};
    if (DeviceIoControl(pin_, IOCTL_KS_PROPERTY, request, sizeof(*request), value, sizeof(*value), &returned,
                        nullptr)) {
      position = *value;
    }
    WinKernel::FreeUserMemory(request);
    WinKernel::FreeUserMemory(value);
    return position;
  }

  // Keeps kRequestsQueued requests queued; render frames come from Tone.
  void Fill() {
    while (queued_.size() < kRequestsQueued) {
      Request r{};
      if (!free_.empty()) {
        r = free_.back();
        free_.pop_back();
      } else {
        r.overlapped = static_cast<OVERLAPPED*>(WinKernel::AllocateUserMemory(process_, sizeof(OVERLAPPED)));
        r.overlapped->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        r.header = static_cast<KSSTREAM_HEADER*>(
            WinKernel::AllocateUserMemory(process_, sizeof(KSSTREAM_HEADER) + kFramesPerRequest * kBlock));
      }
      ResetEvent(r.overlapped->hEvent);
      auto* data = reinterpret_cast<LONG*>(r.header + 1);
      ULONG used = 0;
      if (render_) {
        for (ULONG f = 0; f < kFramesPerRequest; ++f, ++frames_) {
          for (ULONG ch = 0; ch < kChannels; ++ch) data[f * kChannels + ch] = Tone(frames_, ch);
        }
        used = kFramesPerRequest * kBlock;
      }
      *r.header = {sizeof(KSSTREAM_HEADER), 0, {0, 1, 1}, 0, kFramesPerRequest * kBlock, used, data, 0, 0};
      const BOOL ok = DeviceIoControl(pin_, render_ ? IOCTL_KS_WRITE_STREAM : IOCTL_KS_READ_STREAM, nullptr, 0,
                                      r.header, sizeof(KSSTREAM_HEADER), nullptr, r.overlapped);
      if (!ok && GetLastError() != ERROR_IO_PENDING) {
        ++failed_;
        free_.push_back(r);
        return;
      }
      queued_.push_back(r);
    }
  }

  // Takes completed requests back in order; captured samples go to `captured`.
  void Reap(std::vector<LONG>* captured = nullptr) {
    while (!queued_.empty() && WaitForSingleObject(queued_.front().overlapped->hEvent, 0) == WAIT_OBJECT_0) {
      Request r = queued_.front();
      queued_.pop_front();
      DWORD bytes = 0;
      if (!GetOverlappedResult(pin_, r.overlapped, &bytes, FALSE)) ++failed_;
      completedBytes_ += r.header->DataUsed;
      if (captured != nullptr) {
        const auto* data = reinterpret_cast<const LONG*>(r.header + 1);
        captured->insert(captured->end(), data, data + r.header->DataUsed / 4);
      }
      free_.push_back(r);
    }
  }

  ULONGLONG CompletedFrames() const { return completedBytes_ / kBlock; }
  ULONG Failed() const { return failed_; }

 private:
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

int RunPins(std::FILE* out, const SimStreamingOptions& options) {
  SimMachine machine(options.realTime);
  machine.Tessaro().SetAudioLoopback(true);
  machine.Tessaro().SetRatePpm(options.ratePpm);
  SimDriver driver(machine);
  std::fprintf(out, "\nAudio pins (%s time): a 1 kHz tone through a render pin of \"Out 1-2\", back through a capture "
               "pin of \"In 1-2\" in loopback\n", options.realTime ? "real" : "virtual");
  if (!driver.Started()) {
    std::fprintf(out, "  the device did not start (0x%08X)\n", static_cast<unsigned>(driver.Status()));
    return 1;
  }
  int result = 1;
  PEPROCESS process = WinKernel::CreateUserProcess(64, "tessaro-sim audio client");
  {
    WinKernel::CurrentProcessScope scope(process);
    const std::u16string outPath = FindFilter(KSCATEGORY_RENDER, u"OUT12");
    const std::u16string inPath = FindFilter(KSCATEGORY_CAPTURE, u"IN12");
    ClientPin render(process, outPath, true);
    ClientPin capture(process, inPath, false);
    std::fprintf(out, "  format: 2 channels, 32-bit containers with 24 valid bits, %u Hz; %u-frame requests, %zu queued\n",
                 kRate, kFramesPerRequest, kRequestsQueued);
    if (render.Error() != ERROR_SUCCESS || capture.Error() != ERROR_SUCCESS) {
      std::fprintf(out, "  the pins could not be made (render error %u, capture error %u)\n",
                   static_cast<unsigned>(render.Error()), static_cast<unsigned>(capture.Error()));
    } else if (capture.SetState(KSSTATE_RUN) != ERROR_SUCCESS || render.SetState(KSSTATE_RUN) != ERROR_SUCCESS) {
      std::fprintf(out, "  the pins did not run\n");
    } else {
      std::vector<LONG> captured;
      const auto ms = static_cast<long>(options.seconds * 1000);
      for (long t = 0; t < ms; ++t) {
        render.Fill();
        capture.Fill();
        machine.Wait(Clock::kMillisecond);
        render.Reap();
        capture.Reap(&captured);
      }
      const KSAUDIO_POSITION played = render.Position();
      const KSAUDIO_POSITION recorded = capture.Position();
      // Where the tone begins in the recording, and how far it matches.
      size_t at = 0;
      while (at + 1 < captured.size() && captured[at] == 0 && captured[at + 1] == 0) at += 2;
      ULONGLONG exact = 0;
      while (at + exact * 2 + 1 < captured.size() && captured[at + exact * 2] == Tone(exact, 0) &&
             captured[at + exact * 2 + 1] == Tone(exact, 1)) {
        ++exact;
      }
      const ULONGLONG recordedFrames = captured.size() / kChannels;
      const ULONGLONG toneFrames = recordedFrames - at / kChannels;
      std::fprintf(out, "  render pin:  %llu frames played; position: play %llu, write %llu bytes\n",
                   static_cast<unsigned long long>(render.CompletedFrames()),
                   static_cast<unsigned long long>(played.PlayOffset), static_cast<unsigned long long>(played.WriteOffset));
      std::fprintf(out, "  capture pin: %llu frames recorded; position: play %llu, write %llu bytes\n",
                   static_cast<unsigned long long>(recordedFrames), static_cast<unsigned long long>(recorded.PlayOffset),
                   static_cast<unsigned long long>(recorded.WriteOffset));
      std::fprintf(out, "  the tone came back after %llu frames of silence; %llu of its %llu recorded frames sample-exact%s\n",
                   static_cast<unsigned long long>(at / kChannels), static_cast<unsigned long long>(exact),
                   static_cast<unsigned long long>(toneFrames), exact == toneFrames ? " (all)" : "");
      std::fprintf(out, "  failed requests: render %u, capture %u\n", render.Failed(), capture.Failed());
      result = exact > 0 && exact == toneFrames && render.Failed() == 0 && capture.Failed() == 0 ? 0 : 1;
    }
  }
  WinKernel::TerminateUserProcess(process);
  return result;
}
