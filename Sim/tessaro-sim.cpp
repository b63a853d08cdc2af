// tessaro-sim: plugs the virtual Tessaro into the simulated machine, loads the
// driver and runs what the system can do so far, printing a short report.
//
// So far: the controller's stream configuration, as the driver builds it for
// the controller's USB product id, and the latencies it reports; the driver
// loaded through its entry points with the filters it publishes and their
// pins; a few seconds of isochronous streaming of the engine alone with the
// virtual Tessaro; a client stream through the loaded driver and the virtual
// Tessaro's audio loopback; a count of frames played through a render pin
// of the loaded driver and recorded back through a capture pin, also across
// an engine restart; then a MIDI message sent through the loaded
// driver's device and the virtual Tessaro's MIDI loopback and read back; then
// the control panel's device model connected through the device service to
// the loaded driver, setting a buffer size and asking for the rate; then, on
// real time, an ASIO host loading libSonvara.so and streaming through it.
//
// Usage: tessaro-sim [--seconds N] [--host-seconds N] [--real-time] [--ppm P] [--model] [--pins] [--asio]
//                    [--asio-host] [--midi]
//   --seconds N   seconds of streaming (5)
//   --host-seconds N  seconds of the ASIO host's run, on real time (5)
//   --real-time   stream on the machine's real clock instead of virtual time
//   --ppm P       the device's clock off its nominal rate, parts per million
//   --model       only the device model's run
//   --pins        only the audio pins' run
//   --midi        only the MIDI filter's run
//   --asio        only the ASIO session's run
//   --asio-host   only the ASIO host's run
//
//        tessaro-sim serve [--folder DIR]
//   keeps the machine, its device service and an ASIO host running for
//   other processes (the control panel) until told to stop; see SimServe.h.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <time.h>

#include "Clock.h"
#include "SimAsioHost.h"
#include "ThreadScheduling.h"
#include "SimDriver.h"
#include "SimAsioSession.h"
#include "SimLoopback.h"
#include "SimMidi.h"
#include "SimPins.h"
#include "SimModel.h"
#include "SimServe.h"
#include "SimStreaming.h"

#include "SampleFormat.h"
#include "StreamConfiguration.h"
#include "TextEncoding.h"
#include "UsbTransport.h"

namespace {

constexpr USHORT kControllerProductId = 0x0C41;
constexpr ULONG kSafetyOffsetMs = 3;  // the engine's default isochronous safety offset
constexpr ULONG kReportedBufferFrames[] = {64, 256, 512, 1024, 4096};

// UTF-16 to UTF-8, for printing the driver's wide names.
std::string Narrow(const WCHAR* text) { return WinTypes::Utf16ToUtf8(text); }

// A group type as its four characters ('line').
std::string GroupTypeText(ULONG type) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((type >> shift) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

const char* FormatText(ULONG code) {
  switch (code) {
    case SAMPLE_INT16_LE: return "16-bit LE";
    case SAMPLE_INT24_LE: return "24-bit LE";
    case SAMPLE_INT32_LE: return "32-bit LE";
    case SAMPLE_INT16_BE: return "16-bit BE";
    case SAMPLE_INT24_BE: return "24-bit BE";
    case SAMPLE_INT24_BE_TAGGED:
    case SAMPLE_INT24_BE_TAGGED2: return "tagged 24-bit BE";
    default: return "unknown format";
  }
}

// One direction: channel counts, the USB blocks, the channels grouped by
// group type with their names, and the named groups.
void ReportDirection(std::FILE* out, const char* title, ULONG deviceChannels, ULONG channels, const ULONG* groupTypes,
                     const WCHAR* const* names, ULONG namedGroupCount, const WCHAR* const* namedGroupNames,
                     const ULONG* namedGroupChannels, ChannelLayout layout) {
  std::fprintf(out, "  %s: %u channels (%u on the USB side)\n", title, channels, deviceChannels);
  for (ULONG b = 0; b < layout.blockCount; ++b) {
    std::fprintf(out, "    USB block %u: %u x %s\n", b, layout.blocks[b].channels,
                 FormatText(layout.blocks[b].formatCode));
  }
  ULONG c = 0;
  while (c < channels) {
    const ULONG type = groupTypes != nullptr ? groupTypes[c] : 0;
    std::string line;
    ULONG end = c;
    for (; end < channels && (groupTypes != nullptr ? groupTypes[end] : 0) == type; ++end) {
      line += (end == c ? "" : ", ") + (names != nullptr ? Narrow(names[end]) : std::to_string(end + 1));
    }
    std::fprintf(out, "    group '%s': %s\n", GroupTypeText(type).c_str(), line.c_str());
    c = end;
  }
  if (namedGroupCount == 0) {
    std::fprintf(out, "    named groups: none\n");
  }
  for (ULONG g = 0; g < namedGroupCount; ++g) {
    std::fprintf(out, "    named group \"%s\": %u channels\n",
                 Narrow(namedGroupNames != nullptr ? namedGroupNames[g] : nullptr).c_str(),
                 namedGroupChannels != nullptr ? namedGroupChannels[g] : 0);
  }
}

void ReportStreamConfiguration(std::FILE* out, USHORT productId) {
  const ULONG index = SelectStreamConfigurationIndex(productId);
  StreamConfiguration config;
  if (FAILED(BuildStreamConfiguration(index, &config))) {
    std::fprintf(out, "Stream configuration %u could not be built\n", index);
    return;
  }
  std::fprintf(out, "Stream configuration (USB product %04X, configuration %u)\n", productId, index);
  ReportDirection(out, "Outputs", config.outputDeviceChannels, config.outputChannels, config.outputGroupTypes,
                  config.outputNames, config.outputNamedGroupCount, config.outputNamedGroupNames,
                  config.outputNamedGroupChannels, OutputLayout(config));
  ReportDirection(out, "Inputs", config.inputDeviceChannels, config.inputChannels, config.inputGroupTypes,
                  config.inputNames, config.inputNamedGroupCount, config.inputNamedGroupNames,
                  config.inputNamedGroupChannels, InputLayout(config));

  for (ULONG r = 0; r < config.rateCount; ++r) {
    const ULONG rate = config.rates[r];
    std::fprintf(out, "  Sample rate %u Hz: up to %u frames per 1-ms USB frame\n", rate, config.packetFrames[r]);
    std::fprintf(out, "    buffer sizes: min %u, preferred %u, max %u frames, in steps of %u\n",
                 config.minBufferFrames[r], config.preferredBufferFrames, config.maxBufferFrames,
                 GetBufferGranularity(config, r));
    std::fprintf(out, "    latencies with a %u ms safety offset:\n", kSafetyOffsetMs);
    std::fprintf(out, "      %8s  %18s  %18s\n", "buffer", "input", "output");
    for (ULONG frames : kReportedBufferFrames) {
      ULONG in = 0;
      ULONG outFrames = 0;
      GetLatencies(config, config, kSafetyOffsetMs, UrbsForSafetyOffset(kSafetyOffsetMs), rate, frames, &in,
                   &outFrames);
      std::fprintf(out, "      %8u  %7u (%6.1f ms)  %7u (%6.1f ms)\n", frames, in, 1000.0 * in / rate, outFrames,
                   1000.0 * outFrames / rate);
    }
  }
}

// A number given on the command line: the whole text, nothing before or
// after it. NaN for anything else, which every range check refuses.
double Number(const char* text) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && *end == 0 ? value : std::nan("");
}

// Processor time of the whole process so far, in seconds.
double ProcessorSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs one part; on virtual time, says how fast its time ran against the
// wall clock (each part's machine starts its clock at 0), and how much
// processor time it took (which a busy machine does not stretch).
template <class Part>
int Timed(bool realTime, Part part) {
  const auto start = std::chrono::steady_clock::now();
  const double startProcessor = ProcessorSeconds();
  const int result = part();
  if (!realTime && Clock::CurrentMode() == Clock::Mode::Virtual) {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double processor = ProcessorSeconds() - startProcessor;
    const double simulated = static_cast<double>(Clock::Now()) / Clock::kSecond;
    const double rate = wall > 0 ? simulated / wall : 0.0;
    std::printf("  virtual time: %.3f s in %.3f s of wall time (%.*fx real time), %.3f s of processor time\n",
                simulated, wall, rate < 10 ? 1 : 0, rate, processor);
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
    SimServeOptions serve;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) {
        serve.folder = argv[++i];
      } else {
        std::fprintf(stderr, "usage: tessaro-sim serve [--folder DIR]\n");
        return 2;
      }
    }
    return RunServe(stdout, 0, serve);
  }
  SimStreamingOptions streaming;
  bool modelOnly = false;
  bool pinsOnly = false;
  bool asioOnly = false;
  bool asioHostOnly = false;
  bool midiOnly = false;
  SimAsioOptions asioHost{.seconds = 5, .bufferFrames = 512};
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--real-time") == 0) {
      streaming.realTime = true;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && hasValue) {
      streaming.seconds = Number(argv[++i]);
    } else if (std::strcmp(argv[i], "--host-seconds") == 0 && hasValue) {
      asioHost.seconds = Number(argv[++i]);
    } else if (std::strcmp(argv[i], "--ppm") == 0 && hasValue) {
      streaming.ratePpm = Number(argv[++i]);
    } else if (std::strcmp(argv[i], "--model") == 0) {
      modelOnly = true;
    } else if (std::strcmp(argv[i], "--pins") == 0) {
      pinsOnly = true;
    } else if (std::strcmp(argv[i], "--asio") == 0) {
      asioOnly = true;
    } else if (std::strcmp(argv[i], "--asio-host") == 0) {
      asioHostOnly = true;
    } else if (std::strcmp(argv[i], "--midi") == 0) {
      midiOnly = true;
    } else {
      std::fprintf(stderr,
                   "usage: tessaro-sim [--seconds N] [--host-seconds N] [--real-time] [--ppm P] [--model] [--pins] "
                   "[--asio] [--asio-host] [--midi]\n"
                   "       tessaro-sim serve [--folder DIR]\n");
      return 2;
    }
  }
  // Streaming runs and reports whole seconds: fewer than one would show nothing.
  if (!(streaming.seconds >= 1 && streaming.seconds <= 3600)) {
    std::fprintf(stderr, "tessaro-sim: --seconds takes a number of seconds from 1 to 3600\n");
    return 2;
  }
  if (!(asioHost.seconds >= 1 && asioHost.seconds <= 3600)) {
    std::fprintf(stderr, "tessaro-sim: --host-seconds takes a number of seconds from 1 to 3600\n");
    return 2;
  }
  if (!(streaming.ratePpm >= -1000 && streaming.ratePpm <= 1000)) {
    std::fprintf(stderr, "tessaro-sim: --ppm takes -1000 to 1000\n");
    return 2;
  }
  std::printf("tessaro-sim: the simulated machine\n\n");
  // What the machine's time-critical threads got on real time, said once.
  const auto reported = [](int code) {
    const std::string scheduling = Clock::SchedulingReport();
    if (!scheduling.empty()) std::printf("\nScheduling on real time: %s\n", scheduling.c_str());
    return code;
  };
  const bool real = streaming.realTime;
  const auto model = [&] { return RunModel(stdout, real); };
  const auto pins = [&] { return RunPins(stdout, streaming); };
  const auto asio = [&] { return RunAsioSession(stdout, streaming); };
  const auto midi = [&] { return RunMidi(stdout, streaming); };
  if (modelOnly) return reported(Timed(real, model));
  if (pinsOnly) return reported(Timed(real, pins));
  if (asioOnly) return reported(Timed(real, asio));
  if (asioHostOnly) return reported(RunAsioHost(stdout, asioHost));
  if (midiOnly) return reported(Timed(real, midi));
  ReportStreamConfiguration(stdout, kControllerProductId);
  const int loaded = RunDriver(stdout, real);
  const int streamed = Timed(real, [&] { return RunStreaming(stdout, streaming); });
  const int looped = Timed(real, [&] { return RunLoopback(stdout, streaming); });
  const int pinsRun = Timed(real, pins);
  const int asioRun = Timed(real, asio);
  const int midiRun = Timed(real, midi);
  const int modelRun = Timed(real, model);
  const int hosted = RunAsioHost(stdout, asioHost);
  return reported(loaded != 0 || streamed != 0 || looped != 0 || pinsRun != 0 || asioRun != 0 || midiRun != 0 ||
                          modelRun != 0 || hosted != 0
                      ? 1
                      : 0);
}
