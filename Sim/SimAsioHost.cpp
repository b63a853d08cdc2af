// The ASIO host run of tessaro-sim. See SimAsioHost.h.
#include "SimAsioHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Asio.h"
#include "ProductRegistry.h"
#include "RampChecker.h"
#include "SimDriver.h"
#include "SimMachine.h"
#include "SimService.h"

namespace {

// The driver's class, which is also the id of its IASIO interface.
constexpr const GUID& kDriverClass = kSystemGuid;
// The COM id of IClassFactory, the interface asked of DllGetClassObject.
constexpr GUID kClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr AsioLong kLateReports = 0x44673031;  // 'Dg01': read and cleared
// The installer's name for the driver (HKEY_LOCAL_MACHINE, as the user side sees
// it), from which the driver makes its own.
const std::u16string kDriverKey = std::u16string(u"\\Registry\\Machine\\") + kPackageKey;
// An array and not a pointer, so that sizeof gives the registry write its length in bytes with the
// ending null: 8 units, 16 bytes.
constexpr WCHAR kDriverName[] = u"Tessaro";
// REG_SZ, which the kernel's and the user side's headers both declare here.
constexpr ULONG kTextValue = 1;

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNow = HRESULT (*)();

// The host's side of the stream, called on the driver's buffer-switch thread.
struct Session {
  // Switch holds it for a whole half and Message while it records, so Host must not hold it across
  // a call into the driver that can lead to a callback.
  std::mutex lock;
  std::condition_variable changed;
  // Inputs first, then outputs. createBuffers fills in the two half pointers of each entry, which
  // Switch picks by its half index.
  std::vector<ASIOBufferInfo> buffers;
  ULONG frames = 0;
  ULONG64 switches = 0;
  HalfOrder halves;  // halves other than the one due, each miss once
  RampChecker ramp;  // the looped inputs
  std::vector<AsioLong> messages;
};
// ASIO callbacks carry no context pointer, so they find the session here. It is set before
// createBuffers and cleared once no callback can come.
Session* g_session = nullptr;

// Plays the ramp on the outputs and checks what the inputs bring, for one half. All channels share
// one start position, and the count moves on only after the last of them, so they stay aligned.
void Switch(AsioLong half, ASIOBool) {
  Session& s = *g_session;
  std::lock_guard hold(s.lock);
  // The host counts its frames by switches: a half that the host or the
  // device missed moves every later sample by a whole buffer, one break.
  const ULONG64 first = s.switches * s.frames;
  s.halves.Next(half);
  for (const ASIOBufferInfo& info : s.buffers) {
    // Both directions are handled as 32-bit integer samples.
    auto* samples = static_cast<LONG*>(info.buffers[half]);
    const auto channel = static_cast<ULONG>(info.channelNum);
    if (info.isInput == 0) {
      // With 512 frames the fourth switch, at a count of 3, writes positions 1536 to 2047.
      for (ULONG i = 0; i < s.frames; ++i) samples[i] = RampChecker::Sample(first + i, channel);
      continue;
    }
    // An input sample is checked at the position where it arrives, not where it was played; the
    // distance between the two is the round trip.
    for (ULONG i = 0; i < s.frames; ++i) s.ramp.Check(channel, first + i, samples[i]);
  }
  ++s.switches;
  s.changed.notify_all();
}

// The form a driver calls when the host supports time info. The time is not used, and the null
// result hands none back.
ASIOTime* SwitchWithTime(ASIOTime*, AsioLong half, ASIOBool direct) {
  Switch(half, direct);
  return nullptr;
}

// The callback table needs an entry; the report keeps the rate read before the stream.
void RateChanged(ASIOSampleRate) {}

// Keeps each selector for the report and says yes only to time info. The 0 for the others tells
// the driver that the host did not act on them.
AsioLong Message(AsioLong selector, AsioLong, void*, double*) {
  {
    std::lock_guard hold(g_session->lock);
    g_session->messages.push_back(selector);
  }
  return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

const char* ResultText(ASIOError e) {
  switch (e) {
    case ASE_OK: return "ok";
    // ASIO has two good results: future answers with this one where other calls give ASE_OK.
    case ASE_SUCCESS: return "success";
    case ASE_NotPresent: return "not present";
    case ASE_HWMalfunction: return "hardware malfunction";
    case ASE_InvalidParameter: return "invalid parameter";
    case ASE_InvalidMode: return "invalid mode";
    case ASE_NoClock: return "no clock";
    case ASE_NoMemory: return "no memory";
    default: return "unknown result";
  }
}

// The session with a driver object, from init to release. Returns 0 when
// the ramp came back.
int Host(std::FILE* out, IASIO* asio, const SimAsioOptions& options) {
  // init answers with an ASIOBool and not an ASIOError, so the reason for a failure has to come
  // from getErrorMessage.
  if (asio->init(nullptr) != ASIOTrue) {
    char message[128] = {};
    asio->getErrorMessage(message);
    std::fprintf(out, "  init failed: %s\n", message);
    return 1;
  }
  char name[32] = {};
  asio->getDriverName(name);
  std::fprintf(out, "  driver: \"%s\", version %d\n", name, asio->getDriverVersion());
  AsioLong inputs = 0, outputs = 0;
  asio->getChannels(&inputs, &outputs);
  std::fprintf(out, "  channels: %d in, %d out\n", inputs, outputs);
  // The counter doubles as the isInput flag: 1 lists the inputs, then 0 the outputs.
  for (int input = 1; input >= 0; --input) {
    std::string names;
    for (AsioLong c = 0; c < (input != 0 ? inputs : outputs); ++c) {
      ASIOChannelInfo info{.channel = c, .isInput = input, .isActive = 0, .channelGroup = 0, .type = 0, .name = {}};
      if (asio->getChannelInfo(&info) == ASE_OK) names += std::string(c == 0 ? "" : ", ") + "\"" + info.name + "\"";
    }
    std::fprintf(out, "    %s: %s\n", input != 0 ? "inputs" : "outputs", names.c_str());
  }
  AsioLong sizes[4] = {};
  asio->getBufferSize(&sizes[0], &sizes[1], &sizes[2], &sizes[3]);
  // getBufferSize fills minimum, maximum, preferred and granularity in that order, so index 3 is
  // printed before index 2.
  std::fprintf(out, "  buffer sizes: %d to %d frames in steps of %d, %d preferred\n", sizes[0], sizes[1], sizes[3],
               sizes[2]);
  ASIOSampleRate rate = 0;
  asio->getSampleRate(&rate);
  ASIOClockSource clocks[4] = {};
  // In: the room in the array. Out: the number of clock sources.
  AsioLong clockCount = 4;
  asio->getClockSources(clocks, &clockCount);
  std::fprintf(out, "  sample rate: %.0f Hz; 48000 Hz: %s; clock: \"%s\" of %d\n", rate,
               ResultText(asio->canSampleRate(48000.0)), clockCount > 0 ? clocks[0].name : "", clockCount);

  // It lives in this stack frame while the driver's thread reaches it through g_session, so each
  // return below comes after that pointer is cleared.
  Session session;
  g_session = &session;
  // The driver may keep a pointer to this table until disposeBuffers, so it must last as long as
  // the session.
  ASIOCallbacks callbacks = {.bufferSwitch = &Switch,
                             .sampleRateDidChange = &RateChanged,
                             .asioMessage = &Message,
                             .bufferSwitchTimeInfo = &SwitchWithTime};
  for (AsioLong c = 0; c < inputs; ++c) session.buffers.push_back({ASIOTrue, c, {}});
  for (AsioLong c = 0; c < outputs; ++c) session.buffers.push_back({ASIOFalse, c, {}});
  // Has to be set before the stream starts, as Switch takes both its positions and its loop length
  // from it.
  session.frames = options.bufferFrames;
  session.ramp.Reset(static_cast<std::uint32_t>(std::min(inputs, outputs)));  // inputs an output plays into
  const ASIOError created = asio->createBuffers(session.buffers.data(), static_cast<AsioLong>(session.buffers.size()),
                                                static_cast<AsioLong>(options.bufferFrames), &callbacks);
  if (created != ASE_OK) {
    std::fprintf(out, "  createBuffers (%lu frames): %s\n", options.bufferFrames, ResultText(created));
    g_session = nullptr;
    return 1;
  }
  AsioLong inputLatency = 0, outputLatency = 0;
  asio->getLatencies(&inputLatency, &outputLatency);
  // A total of 1024 frames at 44100 Hz prints as 23.22 ms. The fallback rate keeps the division
  // valid when the driver gave no rate.
  std::fprintf(out, "  latencies at %lu frames: %d in, %d out (round trip %d frames, %.2f ms)\n", options.bufferFrames,
               inputLatency, outputLatency, inputLatency + outputLatency,
               (inputLatency + outputLatency) * 1000.0 / (rate > 0 ? rate : 44100.0));

  // Read again after stop, so the elapsed time includes both calls and the switches due come out
  // slightly high.
  const auto started = std::chrono::steady_clock::now();
  const ASIOError start = asio->start();
  // A failed start skips the wait but still goes through stop and disposeBuffers, so the buffers
  // are given back and both results printed.
  if (start == ASE_OK) {
    std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  }
  // Stays 0 in the report if the driver does not answer the selector.
  std::int32_t late = 0;
  asio->future(kLateReports, &late);
  const ASIOError stop = asio->stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  asio->disposeBuffers();
  // Taken only after disposeBuffers: the driver may wait there for a switch in progress, which
  // needs this lock to finish.
  std::lock_guard hold(session.lock);
  g_session = nullptr;
  std::fprintf(out, "  start: %s, stop: %s\n", ResultText(start), ResultText(stop));
  // For 5 s at 48000 Hz with 512 frames this is 468.75, printed as 469.
  const double due = elapsed * (rate > 0 ? rate : 44100.0) / options.bufferFrames;
  std::fprintf(out, "  buffer switches: %llu in %.1f s (%.0f due), %llu out of turn, %d late\n",
               static_cast<unsigned long long>(session.switches), elapsed, due,
               static_cast<unsigned long long>(session.halves.OutOfTurn()), late);
  const RampChecker& ramp = session.ramp;
  // A negative round trip means the ramp was never found, so there is nothing to compare with the
  // reported latency.
  if (ramp.RoundTrip() < 0) {
    std::fprintf(out, "  round trip: the ramp did not come back\n");
    return 1;
  }
  const LONG64 reported = inputLatency + outputLatency;
  // The signed figure is measured minus reported: above zero, the loop took longer than the driver
  // said.
  std::fprintf(out, "  round trip: %lld frames measured through the loopback, %lld reported (%+lld)\n",
               static_cast<long long>(ramp.RoundTrip()), static_cast<long long>(reported),
               static_cast<long long>(ramp.RoundTrip() - reported));
  std::fprintf(out, "  ramp: %llu samples back, %llu gaps, %llu breaks in the loop, %llu samples off the ramp\n",
               static_cast<unsigned long long>(ramp.SamplesBack()), static_cast<unsigned long long>(ramp.Gaps()),
               static_cast<unsigned long long>(ramp.Breaks()), static_cast<unsigned long long>(ramp.SamplesOff()));
  std::string messages;
  // The time info question is an ordinary part of setting up, so only other selectors are listed.
  for (AsioLong m : session.messages) {
    if (m != kAsioSupportsTimeInfo) messages.append(" ").append(std::to_string(m));
  }
  if (!messages.empty()) std::fprintf(out, "  host messages:%s\n", messages.c_str());
  // On real time a busy machine costs the loop halves: reported, not judged.
  return 0;
}

}  // namespace

// Lifetimes nest here: the machine outlasts the driver, the driver outlasts the service, and the
// service outlasts the user process that hosts the library. The inner braces enforce this, so keep
// new objects at the right depth.
int RunAsioHost(std::FILE* out, const SimAsioOptions& options) {
  SimMachine machine(true);
  SimDriver driver(machine);
  std::fprintf(out, "\nASIO host (real time): libSonvara.so loaded as a host loads it, on the loaded driver's\n"
                    "control filter and the virtual Tessaro's audio loopback\n");
  if (!driver.Started()) {
    std::fprintf(out, "  the device did not start (0x%08X)\n", static_cast<unsigned>(driver.Status()));
    return 1;
  }
  machine.Tessaro().SetAudioLoopback(true);
  // Stays a failure unless Host runs and says otherwise, which covers a library that does not load
  // or gives no object.
  int result = 1;
  {
    SimService service;
    if (!service.Started()) {
      std::fprintf(out, "  the service did not start\n");
      return 1;
    }
    // Beside the service's values, which made the driver's key.
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kDriverKey.c_str(), kDriverNameValue, kTextValue,
                          const_cast<WCHAR*>(kDriverName), sizeof(kDriverName));
    PEPROCESS process = WinKernel::CreateUserProcess(64, "tessaro-sim asio host");
    {
      // Calls into the library on this thread count as the user process's own; the scope closes
      // before that process is ended.
      WinKernel::CurrentProcessScope scope(process);
      // RTLD_NOW makes a missing symbol fail here and not in the middle of the stream; RTLD_LOCAL
      // keeps the library's symbols out of later lookups.
      void* library = dlopen(TESSARO_SONVARA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
      const auto getClassObject =
          library != nullptr ? reinterpret_cast<GetClassObject>(dlsym(library, "DllGetClassObject")) : nullptr;
      const auto canUnloadNow =
          library != nullptr ? reinterpret_cast<CanUnloadNow>(dlsym(library, "DllCanUnloadNow")) : nullptr;
      IClassFactory* factory = nullptr;
      IASIO* asio = nullptr;
      if (getClassObject != nullptr && getClassObject(kDriverClass, kClassFactory, reinterpret_cast<void**>(&factory)) == S_OK) {
        factory->CreateInstance(nullptr, kDriverClass, reinterpret_cast<void**>(&asio));
        // Released at once, so that the factory does not hold the library when DllCanUnloadNow is
        // asked below.
        factory->Release();
      }
      // One test for all the steps above: the pointer stays null if the library, the export, the
      // factory or the object was not to be had.
      if (asio == nullptr) {
        std::fprintf(out, "  libSonvara.so: %s\n", library == nullptr ? dlerror() : "no driver object");
      } else {
        result = Host(out, asio, options);
        // Must come before the unload question, which counts live objects, and before dlclose,
        // which can take away the code that Release runs.
        asio->Release();
        std::fprintf(out, "  released; the library %s be unloaded\n",
                     canUnloadNow != nullptr && canUnloadNow() == S_OK ? "may" : "may NOT");
      }
      if (library != nullptr) dlclose(library);
    }
    WinKernel::TerminateUserProcess(process);
  }
  return result;
}
